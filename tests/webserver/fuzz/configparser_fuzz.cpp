// Fuzz target: one configuration text through the tokenizer and the grammar,
// then the key conversion and, for every condition context it built, the
// condition check and the captures against a fixed request.
//
// Includes resolve under a directory that does not exist and include_shell
// runs /bin/false, so no input reads files or runs commands.

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "webserver/base.h"
#include "webserver/configfile.h"

// libFuzzer calls this once before the first input, so SHELL is in place for every parse. The
// final 1 replaces an inherited value.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("SHELL", "/bin/false", 1);
    return 0;
}

namespace {

// Expects a configuration that config_insert has accepted. The connection borrows sock from this
// stack frame, so both are finished with before returning.
void check_request(server *srv) {
    server_socket sock{};
    sock.srv_token = buffer_init_string(":8080");
    sock.addr.ipv4.sin_family = AF_INET;
    sock.addr.ipv4.sin_port = htons(8080);

    connection *con = new connection();
    con->srv_socket = &sock;
    con->uri.scheme = buffer_init_string("http");
    con->uri.authority = buffer_init_string("phone.example:8080");
    con->uri.path = buffer_init_string("/dav/alice/a.txt");
    con->uri.path_raw = buffer_init_string("/dav/alice/a.txt");
    con->uri.query = buffer_init_string("a=1");
    con->request.headers = array_init();
    con->request.http_method = 4;
    con->remote_addr_buf = buffer_init_string("10.1.2.3");
    con->remote_addr.ipv4.sin_family = AF_INET;
    // The client address is held as text and in binary, and the two must name the same host.
    inet_pton(AF_INET, "10.1.2.3", &con->remote_addr.ipv4.sin_addr);
    con->scratch_buf = buffer_init();
    con->server_name = buffer_init();
    // One cache slot per context. The same count is passed when the cache is freed, so no context
    // may be added in between.
    con->cond_cache = static_cast<cond_cache_t *>(calloc(srv->config_context->used, sizeof(cond_cache_t)));

    config_cond_cache_reset(srv, con);
    config_setup_connection(srv, con);
    for (int k = COND_SERVER_SOCKET; k < COND_LAST_ELEMENT; k++)
        config_patch_connection(srv, con, static_cast<cond_kind>(k));
    buffer *b = buffer_init();
    // Starts at 1 because entry 0 is the global context, set up before the parse, which has no
    // condition to check.
    for (size_t i = 1; i < srv->config_context->used; i++) {
        data_config *dc = static_cast<data_config *>(srv->config_context->data[i]);
        config_check_cond(srv, con, dc);
        // Captures are asked for only after the check has run the match. 0 is the whole match, and
        // 10 goes one past what a single digit can name.
        for (int n = 0; n < 11; n++)
            config_append_cond_match_buffer(con, dc, b, n);
    }
    config_cond_cache_reset_item(srv, con, COND_HTTP_URL);
    buffer_free(b);

    config_cond_cache_free(con->cond_cache, srv->config_context->used);
    buffer_free(con->server_name);
    buffer_free(con->scratch_buf);
    buffer_free(con->remote_addr_buf);
    array_free(con->request.headers);
    buffer_free(con->uri.query);
    buffer_free(con->uri.path_raw);
    buffer_free(con->uri.path);
    buffer_free(con->uri.authority);
    buffer_free(con->uri.scheme);
    delete con;
    buffer_free(sock.srv_token);
}

} // namespace

// Each input gets a fresh server, so nothing parsed from one input can affect the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    server *srv = server_init();
    config_parse_context ctx;
    config_parse_context_init(&ctx, srv);
    buffer_copy_string(ctx.base_directory, "/nonexistent-tarn-fuzz/");

    int r = config_global_context_init(srv, &ctx);
    if (r == 0) {
        buffer *source = buffer_init_string("fuzz");
        config_tokenizer_t t;
        // The length is passed along because fuzz data has no terminating NUL and may hold NUL
        // bytes inside.
        config_tokenizer_init(&t, source, reinterpret_cast<const char *>(data), size);
        r = config_parse(srv, &ctx, &t);
        buffer_free(source);
    }
    // Freed on failure too, and before the configuration is used, so whatever the later steps need
    // must already live in srv.
    config_parse_context_free(&ctx);

    if (r == 0 && config_insert(srv) == 0)
        check_request(srv);

    server_free(srv);
    return 0;
}

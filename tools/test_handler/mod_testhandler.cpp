/*
 * Answers web requests from a plugin's hooks, whose table mod_testhandler_plugin_init fills in.
 * The URI hook handles the fixed paths: answer queues the body and marks the response finished,
 * and for the echo echo_body first runs the queued request body through testhandler_checksum. The
 * request header hook marks the echo's connection as wanting its body, which echo_body needs in
 * the request queue. The subrequest hook serves regular files through the stat cache. A hook
 * returns HANDLER_GO_ON for a request it does not take and HANDLER_FINISHED once the response is
 * complete.
 */
#include "tools/test_handler/mod_testhandler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "webserver/base.h"
#include "webserver/etag.h"
#include "webserver/http_chunk.h"
#include "webserver/keyvalue.h"
#include "webserver/response.h"
#include "webserver/stat_cache.h"

namespace {

struct testhandler_data {
    int id;
};

void *testhandler_init(void) { return calloc(1, sizeof(testhandler_data)); }

handler_result testhandler_cleanup(server *srv, void *p_d) {
    (void)srv;
    free(p_d);
    return HANDLER_GO_ON;
}

// Compares the whole path, so "/hello/" is not "/hello".
bool path_is(const connection *con, const char *p) { return buffer_is_equal_string(con->uri.path, p, strlen(p)); }

// The body is copied into the write queue, so the caller's buffer, such as the local text in
// echo_body, may go away on return.
handler_result answer(server *srv, connection *con, const char *body, size_t len, const char *type) {
    buffer *b = chunkqueue_get_append_buffer(con->write_queue);
    buffer_copy_string_len(b, body, len);
    response_header_overwrite(srv, con, CONST_STR_LEN("Content-Type"), type, strlen(type));
    con->http_status_code = 200;
    con->content_finished = 1;
    return HANDLER_FINISHED;
}

// Walks the chunks in order and carries one running sum through them, so the checksum does not
// depend on how the body was split between memory and files.
handler_result echo_body(server *srv, connection *con) {
    unsigned long long sum = TESTHANDLER_CHECKSUM_START;
    long long length = 0;
    int files = 0;
    for (chunk *c = con->request_content_queue->first; c; c = c->next) {
        if (c->type == MEM_CHUNK) {
            // The used count includes the terminating zero: "hello" has 6 used and 5 bytes of
            // body. An empty buffer has 0, which must not wrap below zero.
            size_t n = c->mem->used ? c->mem->used - 1 : 0;
            sum = testhandler_checksum(c->mem->ptr, n, sum);
            length += (long long)n;
        } else if (c->type == FILE_CHUNK) {
            files++;
            int fd = open(c->file.name->ptr, O_RDONLY | O_CLOEXEC);
            if (fd < 0) return HANDLER_ERROR;
            char block[65536];
            ssize_t n;
            off_t pos = c->file.start;
            off_t left = c->file.length;
            // Reads just the chunk's own range of the file: 150000 bytes go as 65536, 65536 and
            // 18928. If the file ends early, the loop stops and the length covers what was read.
            while (left > 0 && (n = pread(fd, block, (size_t)(left < (off_t)sizeof(block) ? left : (off_t)sizeof(block)), pos)) > 0) {
                sum = testhandler_checksum(block, (size_t)n, sum);
                length += n;
                pos += n;
                left -= n;
            }
            close(fd);
        }
    }
    char text[128];
    // The longest possible line is well under 128 characters, so n is the true length of the text.
    int n = snprintf(text, sizeof(text), "length=%lld files=%d sum=%llu\n", length, files, sum);
    return answer(srv, con, text, (size_t)n, "text/plain");
}

handler_result testhandler_uri_clean(server *srv, connection *con, void *p_d) {
    (void)p_d;
    int m = con->request.http_method;
    if ((m == HTTP_METHOD_GET || m == HTTP_METHOD_HEAD) && path_is(con, "/hello"))
        return answer(srv, con, CONST_STR_LEN("hello\n"), "text/plain");
    if ((m == HTTP_METHOD_GET || m == HTTP_METHOD_HEAD) && path_is(con, "/1k")) {
        static char k[1024];
        if (k[0] != 'x') memset(k, 'x', sizeof(k));
        return answer(srv, con, k, sizeof(k), "text/plain");
    }
    if ((m == HTTP_METHOD_POST || m == HTTP_METHOD_PUT) && path_is(con, "/echo")) return echo_body(srv, con);
    return HANDLER_GO_ON;
}

// The echo takes the body it answers with.
handler_result testhandler_request_header(server *srv, connection *con, void *p_d) {
    (void)srv;
    (void)p_d;
    int m = con->request.http_method;
    if ((m == HTTP_METHOD_POST || m == HTTP_METHOD_PUT) && path_is(con, "/echo")) con->body_wanted = 1;
    return HANDLER_GO_ON;
}

handler_result testhandler_subrequest_start(server *srv, connection *con, void *p_d) {
    (void)p_d;
    int m = con->request.http_method;
    if (m != HTTP_METHOD_GET && m != HTTP_METHOD_HEAD) return HANDLER_GO_ON;
    stat_cache_held sce(srv);
    if (sce.get(con, con->physical.path) != HANDLER_GO_ON) return HANDLER_GO_ON;
    // Directories and other special files are left to other handlers.
    if (!S_ISREG(sce->st.st_mode)) return HANDLER_GO_ON;
    buffer *mtime = strftime_cache_get(srv, sce->st.st_mtime);
    response_header_overwrite(srv, con, CONST_STR_LEN("Last-Modified"), CONST_BUF_LEN(mtime));
    etag_mutate(con->physical.etag, sce->etag);
    response_header_overwrite(srv, con, CONST_STR_LEN("ETag"), CONST_BUF_LEN(con->physical.etag));
    // Both validators must be set before this call, which can finish the request by itself; no
    // file is queued then.
    if (http_response_handle_cachable(srv, con, mtime) == HANDLER_FINISHED) return HANDLER_FINISHED;
    // A used count of 1 is just the terminator, an empty type, and sets no header.
    if (sce->content_type->used > 1)
        response_header_overwrite(srv, con, CONST_STR_LEN("Content-Type"), CONST_BUF_LEN(sce->content_type));
    http_chunk_append_file(srv, con, con->physical.path, 0, sce->st.st_size);
    con->http_status_code = 200;
    con->content_finished = 1;
    return HANDLER_FINISHED;
}

} // namespace

// Passing the last result back in as sum continues the same checksum, and an empty block returns
// it unchanged.
unsigned long long testhandler_checksum(const char *bytes, size_t len, unsigned long long sum) {
    for (size_t i = 0; i < len; i++) {
        // The cast keeps a byte such as 0xFF from being sign-extended and flipping all the upper
        // bits. The product wraps at 64 bits, as the hash expects.
        sum ^= (unsigned char)bytes[i];
        sum *= 1099511628211ULL;
    }
    return sum;
}

int mod_testhandler_plugin_init(plugin *p) {
    p->version = PLUGIN_VERSION;
    p->name = buffer_init_string("testhandler");
    p->init = testhandler_init;
    p->cleanup = testhandler_cleanup;
    p->handle_uri_clean = testhandler_uri_clean;
    p->handle_request_header = testhandler_request_header;
    p->handle_subrequest_start = testhandler_subrequest_start;
    p->data = nullptr;
    return 0;
}

#pragma once
// Helpers for the configuration tests: a server record, configuration texts
// written to a temporary directory and read with config_read, the messages a
// reading wrote (rule messages to standard error, reports to the error log,
// which is standard error here), and connection records with just the fields
// condition evaluation and the settings overlay use.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "webserver/base.h"
#include "webserver/configfile.h"
#include "tests/support/temp_dir.h"

// A server whose configuration is read from a file of the temp directory.
struct ConfigServer {
    server *srv = server_init();
    TempDir dir;
    std::string messages; // what the last read wrote to standard error

    ConfigServer() = default;
    ConfigServer(const ConfigServer &) = delete;
    ConfigServer &operator=(const ConfigServer &) = delete;
    ~ConfigServer() { server_free(srv); }

    int read_file(const std::string &name) {
        std::string path = dir.file(name);
        testing::internal::CaptureStderr();
        int r = config_read(srv, path.c_str());
        messages = testing::internal::GetCapturedStderr();
        return r;
    }

    int read_text(const std::string &text) {
        dir.write("main.conf", text);
        return read_file("main.conf");
    }

    data_config *context(size_t i) const {
        return static_cast<data_config *>(srv->config_context->data[i]);
    }

    // A setting of the global block, or of context i.
    data_value *value(const char *key, size_t i = 0) const {
        if (srv->config_context->used <= i)
            return nullptr;
        return array_get_element(context(i)->value, key);
    }
    std::string string_value(const char *key, size_t i = 0) const {
        data_value *du = value(key, i);
        if (du == nullptr || du->type != TYPE_STRING)
            return "<not a string>";
        const buffer *b = static_cast<data_string *>(du)->value;
        return b->used ? std::string(b->ptr, b->used - 1) : std::string();
    }
    int int_value(const char *key, size_t i = 0) const {
        data_value *du = value(key, i);
        EXPECT_TRUE(du != nullptr && du->type == TYPE_INTEGER) << key;
        return du != nullptr && du->type == TYPE_INTEGER ? static_cast<data_integer *>(du)->value : -1;
    }
};

inline std::string text_of(const buffer *b) {
    return b != nullptr && b->used ? std::string(b->ptr, b->used - 1) : std::string();
}

// A listening socket as conditions see it.
struct TestSocket {
    server_socket sock{};
    explicit TestSocket(const char *token, unsigned short port) {
        sock.srv_token = buffer_init_string(token);
        sock.addr.ipv4.sin_family = AF_INET;
        sock.addr.ipv4.sin_port = htons(port);
        sock.fd = -1;
        sock.fde_ndx = -1;
    }
    ~TestSocket() { buffer_free(sock.srv_token); }
    TestSocket(const TestSocket &) = delete;
    TestSocket &operator=(const TestSocket &) = delete;
};

// A connection record with the fields of a request that conditions compare
// and the settings overlay fills; freed with the object.
struct TestConnection {
    connection *con = new connection();
    server *srv;

    explicit TestConnection(server *s) : srv(s) {
        con->uri.scheme = buffer_init_string("http");
        con->uri.authority = buffer_init();
        con->uri.path = buffer_init();
        con->uri.path_raw = buffer_init();
        con->uri.query = buffer_init();
        con->request.headers = array_init();
        con->request.http_method = HTTP_METHOD_GET;
        con->remote_addr_buf = buffer_init_string("127.0.0.1");
        con->remote_addr.ipv4.sin_family = AF_INET;
        con->remote_addr.ipv4.sin_addr.s_addr = htonl(0x7f000001);
        con->scratch_buf = buffer_init();
        con->server_name = buffer_init();
        size_t n = srv->config_context->used ? srv->config_context->used : 1;
        con->cond_cache = static_cast<cond_cache_t *>(calloc(n, sizeof(cond_cache_t)));
        cond_count = n;
    }
    size_t cond_count = 0;
    ~TestConnection() {
        buffer_free(con->uri.scheme);
        buffer_free(con->uri.authority);
        buffer_free(con->uri.path);
        buffer_free(con->uri.path_raw);
        buffer_free(con->uri.query);
        array_free(con->request.headers);
        buffer_free(con->remote_addr_buf);
        buffer_free(con->scratch_buf);
        buffer_free(con->server_name);
        config_cond_cache_free(con->cond_cache, cond_count);
        delete con;
    }
    TestConnection(const TestConnection &) = delete;
    TestConnection &operator=(const TestConnection &) = delete;

    void set(buffer *field, const char *text) {
        if (text == nullptr)
            buffer_reset(field);
        else
            buffer_copy_string(field, text);
    }
    void header(const char *name, const char *value) {
        data_string *ds = data_string_init();
        buffer_copy_string(ds->key, name);
        buffer_copy_string(ds->value, value);
        array_insert_unique(con->request.headers, ds);
    }
    void client_ipv4(const char *text) {
        buffer_copy_string(con->remote_addr_buf, text);
        con->remote_addr = sock_addr{};
        con->remote_addr.ipv4.sin_family = AF_INET;
        inet_pton(AF_INET, text, &con->remote_addr.ipv4.sin_addr);
    }
    void client_ipv6(const char *text) {
        buffer_copy_string(con->remote_addr_buf, text);
        con->remote_addr = sock_addr{};
        con->remote_addr.ipv6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &con->remote_addr.ipv6.sin6_addr);
    }

    // What request preparation does: forget, load the global settings, then
    // overlay the kinds in the response pipeline's order.
    void prepare() {
        config_cond_cache_reset(srv, con);
        config_setup_connection(srv, con);
        static const cond_kind order[] = {COND_SERVER_SOCKET,    COND_HTTP_SCHEME,        COND_HTTP_HOST,
                                          COND_HTTP_REMOTEIP,    COND_HTTP_REFERER,       COND_HTTP_USERAGENT,
                                          COND_HTTP_COOKIE,      COND_HTTP_REQUEST_METHOD, COND_HTTP_URL,
                                          COND_HTTP_QUERYSTRING};
        for (cond_kind k : order)
            config_patch_connection(srv, con, k);
    }

    std::string capture(data_config *dc, int n) {
        buffer *b = buffer_init();
        int r = config_append_cond_match_buffer(con, dc, b, n);
        std::string s = r ? text_of(b) : "<none>";
        buffer_free(b);
        return s;
    }
};

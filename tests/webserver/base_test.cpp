/*
 * Checks the central records of the web server: what server_init puts into a fresh server, that
 * server_free releases one filled by hand, and which sizes and start values a connection has. The
 * first two tests pair server_init with server_free. The second one adds contexts and their
 * settings records itself, because a fresh server has no config_storage. The last test needs no
 * server and looks only at a zeroed connection and its field sizes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "webserver/base.h"

namespace {

// Unlike an empty result, "<no text>" keeps a buffer with used 0 apart from one that holds "".
std::string text(const buffer *b) { return b->used ? std::string(b->ptr, b->used - 1) : "<no text>"; }

} // namespace

TEST(ServerRecord, InitialValues) {
    // The clock is read on both sides of server_init, since a second may pass in between and an
    // exact comparison would then fail.
    time_t before = time(nullptr);
    server *srv = server_init();
    time_t after = time(nullptr);

    // Descriptor 0 is a valid one, so -1 stands for no open log.
    EXPECT_EQ(-1, srv->errorlog_fd);
    EXPECT_EQ(0, srv->errorlog_mode);
    EXPECT_EQ(0, srv->chunked_request_count);
    EXPECT_EQ(0, srv->connection_threads);
    EXPECT_GE(srv->cur_ts, before);
    EXPECT_LE(srv->cur_ts, after);
    EXPECT_EQ(srv->cur_ts, srv->startup_ts);

    // Every buffer exists without text, except the empty string.
    const buffer *no_text[] = {srv->errorlog_buf,   srv->parse_full_path, srv->response_header,
                               srv->response_range, srv->tmp_buf,         srv->tmp_chunk_len,
                               srv->cond_check_buf, srv->ts_debug_str,    srv->ts_date_str,
                               srv->srvconf.bindhost, srv->srvconf.errorlog_file, srv->srvconf.pid_file,
                               srv->srvconf.event_handler, srv->srvconf.network_backend};
    for (const buffer *b : no_text) {
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(0u, b->used);
    }
    EXPECT_EQ(1u, srv->empty_string->used) << "holds the empty text";
    EXPECT_EQ("/usr/local/lib", text(srv->srvconf.modules_dir));

    for (const auto &mc : srv->mtime_cache) {
        // Zero is itself a valid time, so an unused entry holds -1.
        EXPECT_EQ(-1, mc.mtime);
        ASSERT_NE(nullptr, mc.str);
    }
    for (const auto &e : srv->inet_ntop_cache) EXPECT_EQ(0, e.ts);

    const array *arrays[] = {srv->config_context, srv->config_touched, srv->split_vals, srv->srvconf.modules,
                             srv->srvconf.upload_tempdirs};
    for (const array *a : arrays) {
        ASSERT_NE(nullptr, a);
        EXPECT_EQ(0u, a->used);
    }
    const connections *lists[] = {srv->conns, srv->joblist, srv->fdwaitqueue};
    for (const connections *l : lists) {
        ASSERT_NE(nullptr, l);
        EXPECT_EQ(0u, l->used);
        // The lists start without storage: the pointer stays null as long as nothing has been
        // added.
        EXPECT_EQ(nullptr, l->ptr);
    }
    EXPECT_EQ(0, srv->srvconf.port);
    EXPECT_EQ(nullptr, srv->config_storage);
    EXPECT_EQ(nullptr, srv->stat_cache);
    server_free(srv);
}

TEST(ServerRecord, FreeReleasesContextRecords) {
    server *srv = server_init();
    // Two contexts with settings records, as the configuration code leaves them.
    for (int i = 0; i < 2; i++) {
        data_config *dc = data_config_init();
        buffer_copy_string(dc->key, i ? "HTTP[\"url\"]" : "global");
        dc->context_ndx = i;
        array_insert_unique(srv->config_context, dc);
    }
    // One entry for each context, at the index stored in its context_ndx.
    srv->config_storage = static_cast<context_config **>(calloc(2, sizeof(context_config *)));
    for (int i = 0; i < 2; i++) {
        // Zeroed memory leaves the fields that are not set below null when the record is released.
        context_config *s = static_cast<context_config *>(calloc(1, sizeof(context_config)));
        s->document_root = buffer_init_string("/www");
        s->mimetypes = array_init();
        s->server_tag = buffer_init();
        // Points into the same record rather than to an allocation of its own, so it must not be
        // freed separately.
        s->global_bytes_per_second_cnt_ptr = &s->global_bytes_per_second_cnt;
        srv->config_storage[i] = s;
    }
    server_free(srv); // the leak checker reports anything left behind
}

TEST(ConnectionRecord, FieldKindsTheOtherCodeRelyOn) {
    connection con{};
    // Value-initialised records start in CON_STATE_CONNECT with no status.
    EXPECT_EQ(CON_STATE_CONNECT, con.state);
    EXPECT_EQ(0, con.http_status_code);
    // Pins CON_STATE_CLOSE to 10, so a state inserted before it is noticed here.
    EXPECT_EQ(11, CON_STATE_CLOSE + 1);
    // One int for each condition kind, so a kind can be used directly as the index.
    EXPECT_EQ(COND_LAST_ELEMENT, static_cast<int>(sizeof(con.conditional_is_valid) / sizeof(int)));
    EXPECT_EQ(8u, sizeof(con.bytes_written)) << "64-bit counters";
    EXPECT_EQ(8u, sizeof(con.response.content_length));
    // The field has to hold an IPv6 address as well as the shorter IPv4 one.
    EXPECT_GE(sizeof(con.remote_addr), sizeof(sockaddr_in6));
}

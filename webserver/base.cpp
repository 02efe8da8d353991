/*
 * Builds and tears down the single server record and frees the per-context settings records it
 * carries. server_init allocates a zeroed record, gives it empty buffers, arrays and connection
 * lists, and aborts the run when memory for the record or a list is short. server_free first waits
 * until connection_threads is 0, checking once a second and without a time limit, then releases
 * the members and finally the record.
 */
#include "webserver/base.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <unistd.h>

#include "webserver/stat_cache.h"

// The record comes from calloc, hence free() at the end. global_bytes_per_second_cnt_ptr is left
// alone because it points at a counter inside a context record, not at a block of its own.
void context_config_free(context_config *s) {
    if (!s) return;
    array_free(s->mimetypes);
    buffer_free(s->document_root);
    buffer_free(s->server_name);
    buffer_free(s->error_handler);
    buffer_free(s->server_tag);
    buffer_free(s->errorfile_prefix);
    buffer_free(s->ssl_pemfile);
    buffer_free(s->ssl_ca_file);
    buffer_free(s->ssl_cipher_list);
    free(s);
}

namespace {

// calloc leaves ptr NULL and the counts 0, so a list that was never filled can still go through
// free(ptr) in server_free.
connections *connections_list_init(void) {
    connections *l = static_cast<connections *>(calloc(1, sizeof(connections)));
    if (!l) {
        fputs("out of memory\n", stderr);
        abort();
    }
    return l;
}

} // namespace

server *server_init(void) {
    // The parentheses zero every plain member, so pointers not set below, such as config_storage
    // and stat_cache, are NULL when server_free tests them. A record made with new must end in
    // delete, not free().
    server *srv = new (std::nothrow) server();
    if (!srv) {
        fputs("did this really happen?\n", stderr);
        abort();
    }

    // 0 would be a valid descriptor, so the zeroed value cannot stand for "none".
    srv->errorlog_fd = -1;
    srv->errorlog_mode = ERRORLOG_STDERR;
    srv->errorlog_buf = buffer_init();

    srv->parse_full_path = buffer_init();
    srv->response_header = buffer_init();
    srv->response_range = buffer_init();
    srv->tmp_buf = buffer_init();
    srv->tmp_chunk_len = buffer_init();
    srv->empty_string = buffer_init_string("");
    srv->cond_check_buf = buffer_init();
    srv->ts_debug_str = buffer_init();
    srv->ts_date_str = buffer_init();

    for (auto &mc : srv->mtime_cache) {
        // A zeroed slot would look like a cached entry for time 0, the epoch.
        mc.mtime = -1;
        mc.str = buffer_init();
    }

    srv->split_vals = array_init();
    srv->config_context = array_init();
    srv->config_touched = array_init();

    srv->cur_ts = time(nullptr);
    srv->startup_ts = srv->cur_ts;

    srv->conns = connections_list_init();
    srv->joblist = connections_list_init();
    srv->fdwaitqueue = connections_list_init();

    server_config &sc = srv->srvconf;
    sc.bindhost = buffer_init();
    sc.errorlog_file = buffer_init();
    sc.changeroot = buffer_init();
    sc.username = buffer_init();
    sc.groupname = buffer_init();
    sc.pid_file = buffer_init();
    sc.event_handler = buffer_init();
    sc.network_backend = buffer_init();
    sc.modules_dir = buffer_init_string("/usr/local/lib");
    sc.modules = array_init();
    sc.upload_tempdirs = array_init();

    // These are the real ids of the process, not the effective ones.
    srv->uid = getuid();
    srv->gid = getgid();

    srv->chunked_request_count = 0;
    srv->connection_threads = 0;
    return srv;
}

void server_free(server *srv) {
    if (!srv) return;

    // Connection threads still use the record.
    while (srv->connection_threads > 0) sleep(1);

    for (auto &mc : srv->mtime_cache) buffer_free(mc.str);

    buffer_free(srv->errorlog_buf);
    buffer_free(srv->parse_full_path);
    buffer_free(srv->response_header);
    buffer_free(srv->response_range);
    buffer_free(srv->tmp_buf);
    buffer_free(srv->tmp_chunk_len);
    buffer_free(srv->empty_string);
    buffer_free(srv->cond_check_buf);
    buffer_free(srv->ts_debug_str);
    buffer_free(srv->ts_date_str);

    server_config &sc = srv->srvconf;
    buffer_free(sc.bindhost);
    buffer_free(sc.errorlog_file);
    buffer_free(sc.changeroot);
    buffer_free(sc.username);
    buffer_free(sc.groupname);
    buffer_free(sc.pid_file);
    buffer_free(sc.event_handler);
    buffer_free(sc.network_backend);
    buffer_free(sc.modules_dir);
    array_free(sc.modules);
    array_free(sc.upload_tempdirs);

    // config_context supplies the record count, so this must run before that array is freed: with
    // used = 3, records 0 to 2 go, then the vector.
    if (srv->config_storage) {
        size_t n = srv->config_context ? srv->config_context->used : 0;
        for (size_t i = 0; i < n; i++) context_config_free(srv->config_storage[i]);
        free(srv->config_storage);
    }

    array_free(srv->config_touched);
    array_free(srv->config_context);
    array_free(srv->split_vals);

    // Only the pointer vector and the list head are released here, not the connections it points
    // to.
    if (srv->conns) {
        free(srv->conns->ptr);
        free(srv->conns);
    }
    if (srv->joblist) {
        joblist_free(srv, srv->joblist);
        free(srv->joblist);
    }
    if (srv->fdwaitqueue) {
        fdwaitqueue_free(srv, srv->fdwaitqueue);
        free(srv->fdwaitqueue);
    }

    if (srv->stat_cache) stat_cache_free(srv->stat_cache);

    delete srv;
}

#pragma once
// Per-path file status, content type and ETag, computed at most once per path
// and second and shared by every connection thread.

#include <sys/stat.h>
#include <ctime>

#include "webserver/plugin.h" // handler_result

struct buffer;
struct server;
struct connection;

struct stat_cache_entry {
    buffer *name;         // the path the entry was made for
    buffer *etag;         // base text (etag_create); empty for other than files and directories
    struct stat st;       // status following links
    time_t stat_ts;       // server second (cur_ts) when st was taken
    int is_symlink;       // the path or a parent is a link (only checked when links are not followed)
    buffer *content_type; // regular files: from conf.mimetypes; empty when no suffix matched
};

// Opaque; one per server.
struct stat_cache;

stat_cache *stat_cache_init(void);
void stat_cache_free(stat_cache *sc);

// HANDLER_GO_ON with *sce set, or HANDLER_ERROR with *sce NULL and errno set by
// the failed check (EACCES, ENOENT, ENOTDIR, ...).
//
// The entry handed out is the calling thread's own copy, so the per-second
// cleanup on the main loop cannot free it under the caller. It stays valid
// until the same thread has looked up STAT_CACHE_THREAD_COPIES other paths.
handler_result stat_cache_get_entry(server *srv, connection *con, buffer *name, stat_cache_entry **sce);

// Drops entries older than 2 seconds; the main loop calls it once a second.
handler_result stat_cache_trigger_cleanup(server *srv);

enum { STAT_CACHE_THREAD_COPIES = 16 };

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
// The entry handed out is held for the caller: it stays valid, and never
// changes, until the caller gives it back with stat_cache_release_entry,
// whatever other lookups (on any thread) and cleanups run meanwhile. A later
// lookup of the same path in a new second gets a new entry. Every successful
// lookup needs its own release; entries still held when the cache is freed
// go with it.
handler_result stat_cache_get_entry(server *srv, connection *con, buffer *name, stat_cache_entry **sce);
// Gives back an entry of stat_cache_get_entry; a NULL entry is ignored.
void stat_cache_release_entry(server *srv, stat_cache_entry *sce);

// Drops unheld entries older than 2 seconds; the main loop calls it once a second.
handler_result stat_cache_trigger_cleanup(server *srv);

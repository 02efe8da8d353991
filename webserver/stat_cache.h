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
    // Regular files: the file opened read-only when st was taken (st is
    // that file's status), or -1 (too many kept open). Shared by every
    // holder and closed when the entry is freed: read it with pread or
    // sendfile at an offset, never close it.
    int fd;
};

// At most this many entries keep their file open, and no more than a
// sixteenth of a server's descriptor limit (max_fds) where one is set.
enum { STAT_CACHE_MAX_OPEN = 64 };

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

// Holds one entry of stat_cache_get_entry for the rest of a scope and gives it
// back on the way out, whichever return is taken; a new lookup through the
// same holder first gives back the entry it held.
class stat_cache_held {
public:
    explicit stat_cache_held(server *srv) : srv_(srv) {}
    ~stat_cache_held() { stat_cache_release_entry(srv_, sce_); }
    stat_cache_held(const stat_cache_held &) = delete;
    stat_cache_held &operator=(const stat_cache_held &) = delete;

    handler_result get(connection *con, buffer *name) {
        stat_cache_release_entry(srv_, sce_);
        return stat_cache_get_entry(srv_, con, name, &sce_);
    }
    // Hands the held entry over to the caller, who gives it back; the holder
    // holds nothing after it.
    stat_cache_entry *take() {
        stat_cache_entry *e = sce_;
        sce_ = nullptr;
        return e;
    }
    stat_cache_entry *operator->() const { return sce_; }
    stat_cache_entry *entry() const { return sce_; }

private:
    server *srv_;
    stat_cache_entry *sce_ = nullptr;
};

// Drops unheld entries older than 2 seconds; the main loop calls it once a second.
handler_result stat_cache_trigger_cleanup(server *srv);

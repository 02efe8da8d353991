// The stat cache: status, readability, link flag, content type and ETag of a
// path, taken at most once per path and server second.
//
// Entries are found through a splay tree keyed by a hash of the path, but an
// entry belongs to exactly one path: every tree node holds the chain of
// entries whose paths share the hash, and a lookup compares the whole path.
// A crafted path whose hash matches another file's can therefore never be
// answered with that file's size, type or ETag.
//
// One lock guards the tree for a whole lookup-or-fill, for the whole cleanup
// and for the hold counts. An entry handed out is held until the caller
// releases it, and a held entry never changes: a newer status of its path
// goes into a fresh entry that takes its place in the tree, and the old one
// is retired, to be freed by its last release. Cleanup skips held entries.
//
// A regular file is opened anyway to check that it can be read; up to
// STAT_CACHE_MAX_OPEN entries keep that descriptor, so that a file served
// many times a second is not opened and closed for each response. It is
// the file the status describes, and lives as long as the entry.

#include "webserver/stat_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "webserver/base.h"
#include "webserver/buffer.h"
#include "webserver/etag.h"
#include "webserver/log.h"
#include "webserver/mutex_spin.h"
#include "webserver/splaytree.h"

namespace {

// One cached path (with one link-following setting).
struct sc_item {
    stat_cache_entry e; // first: a handed-out entry is the address of its item
    unsigned short follow_symlink;
    int holds;          // handed out and not yet released
    bool retired;       // replaced in the tree; freed by the last release
    sc_item *next;      // further paths with the same hash, or further retired items
};
static_assert(std::is_standard_layout_v<sc_item>, "entries are turned back into items");

sc_item *item_of(stat_cache_entry *sce) { return reinterpret_cast<sc_item *>(sce); }

sc_item *sc_item_init(const buffer *path, unsigned short follow) {
    sc_item *it = new sc_item{};
    it->e.fd = -1;
    it->e.name = buffer_init_buffer(path);
    it->e.etag = buffer_init();
    it->e.content_type = buffer_init();
    it->follow_symlink = follow;
    return it;
}

// Descriptors kept by the entries of every cache: descriptors are the
// process's.
std::atomic<int> open_kept{0};

// Keeps fd in it when fewer than the limit are kept, else closes it.
void keep_open(const server *srv, sc_item *it, int fd) {
    const int limit = srv->max_fds > 0 ? std::min<int>(STAT_CACHE_MAX_OPEN, srv->max_fds / 16) : STAT_CACHE_MAX_OPEN;
    if (open_kept.fetch_add(1, std::memory_order_relaxed) < limit) {
        it->e.fd = fd;
        return;
    }
    open_kept.fetch_sub(1, std::memory_order_relaxed);
    close(fd);
}

void close_kept(sc_item *it) {
    if (it->e.fd < 0) return;
    close(it->e.fd);
    it->e.fd = -1;
    open_kept.fetch_sub(1, std::memory_order_relaxed);
}

void sc_item_free(sc_item *it) {
    close_kept(it);
    buffer_free(it->e.name);
    buffer_free(it->e.etag);
    buffer_free(it->e.content_type);
    delete it;
}

void sc_chain_free(sc_item *it) {
    while (it != nullptr) {
        sc_item *next = it->next;
        sc_item_free(it);
        it = next;
    }
}

// Keys are hashed from the path followed by the follow-symlink setting, so
// the same path has separate entries with and without link checking.
int hash_key(const buffer *key) {
    uint32_t h = 5381;
    for (size_t i = 0; i + 1 < key->used; ++i) {
        h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key->ptr[i])));
    }
    return static_cast<int>(h & 0x7FFFFFFFu);
}

std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// 1 when the path or one of its parent directories (not the root) is a
// symbolic link.
int path_has_symlink(server *srv, const buffer *path) {
    struct stat lst;
    if (lstat(path->ptr, &lst) == 0 && S_ISLNK(lst.st_mode)) return 1;

    std::string prefix(path->ptr, path->used - 1);
    if (prefix.size() <= 1) return 0;
    for (;;) {
        size_t slash = prefix.rfind('/');
        if (slash == std::string::npos || slash == 0) return 0;
        prefix.resize(slash);
        if (lstat(prefix.c_str(), &lst) != 0) {
            std::string err = error_text(errno);
            log_error_write(srv, __FILE__, __LINE__, "sss", "lstat failed for:", prefix.c_str(), err.c_str());
            continue;
        }
        if (S_ISLNK(lst.st_mode)) return 1;
    }
}

bool ends_with_caseless(const buffer *path, const buffer *suffix) {
    size_t plen = path->used - 1, slen = suffix->used - 1;
    const char *p = path->ptr + (plen - slen);
    for (size_t i = 0; i < slen; ++i) {
        unsigned char a = static_cast<unsigned char>(p[i]), b = static_cast<unsigned char>(suffix->ptr[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a | 0x20);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b | 0x20);
        if (a != b) return false;
    }
    return true;
}

// The first mimetype.assign suffix, in written order, that ends the path.
void assign_content_type(buffer *content_type, const buffer *path, const array *mimetypes) {
    buffer_copy_string(content_type, "");
    if (mimetypes == nullptr) return;
    for (size_t i = 0; i < mimetypes->used; ++i) {
        const data_value *dv = mimetypes->data[i];
        if (dv->type != TYPE_STRING) continue;
        const data_string *ds = static_cast<const data_string *>(dv);
        const buffer *suffix = ds->key;
        if (buffer_is_empty(suffix) || suffix->used == 1) continue;
        if (suffix->used > path->used) continue;
        if (!ends_with_caseless(path, suffix)) continue;
        buffer_copy_string_buffer(content_type, ds->value);
        return;
    }
}

} // namespace

struct stat_cache {
    splay_tree *files;
    buffer *hash_key;
    sc_item *retired; // replaced while held, linked through next
    std::mutex lock;
};

stat_cache *stat_cache_init(void) {
    stat_cache *sc = new stat_cache{};
    // Taken twice by every request for a file, for a lookup each time.
    mutex_spins_first(sc->lock);
    sc->files = nullptr;
    sc->hash_key = buffer_init();
    return sc;
}

void stat_cache_free(stat_cache *sc) {
    if (sc == nullptr) return;
    while (sc->files != nullptr) {
        int key = sc->files->key;
        sc_chain_free(static_cast<sc_item *>(sc->files->data));
        sc->files = splaytree_delete(sc->files, key);
    }
    sc_chain_free(sc->retired);
    buffer_free(sc->hash_key);
    delete sc;
}

namespace {

// Runs under the cache lock. On failure *err holds the failed call's errno.
handler_result lookup_locked(server *srv, connection *con, stat_cache *sc, buffer *name, stat_cache_entry **sce,
                             int *err) {
    const unsigned short follow = con->conf.follow_symlink;
    const time_t now = srv->cur_ts; // read once: the main loop may advance it

    buffer_copy_string_buffer(sc->hash_key, name);
    buffer_append_long(sc->hash_key, follow);
    const int key = hash_key(sc->hash_key);

    sc->files = splaytree_splay(sc->files, key);
    sc_item *item = nullptr;
    sc_item *prev = nullptr; // the item before it in its chain
    if (sc->files != nullptr && sc->files->key == key) {
        for (sc_item *it = static_cast<sc_item *>(sc->files->data); it != nullptr; prev = it, it = it->next) {
            if (it->follow_symlink == follow && buffer_is_equal(it->e.name, name)) {
                item = it;
                break;
            }
        }
    }

    if (item != nullptr && srv->srvconf.stat_cache_engine == STAT_CACHE_ENGINE_SIMPLE &&
        item->e.stat_ts == now) {
        item->holds++;
        *sce = &item->e;
        return HANDLER_GO_ON;
    }

    struct stat st;
    if (stat(name->ptr, &st) == -1) {
        *err = errno;
        return HANDLER_ERROR;
    }

    int fd = -1;
    if (S_ISREG(st.st_mode)) {
        // Readability is checked by opening, without waiting: a pipe put in
        // the file's place meanwhile must not hold the cache's lock.
        fd = open(name->ptr, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd == -1) {
            *err = errno;
            return HANDLER_ERROR;
        }
        // Replaced between the two calls: the path names the opened file
        // now, and the entry describes that one (a file kept open with its
        // own status, or no longer a file).
        struct stat opened;
        if (fstat(fd, &opened) != 0) {
            close(fd);
            fd = -1;
        } else if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            st = opened;
            if (!S_ISREG(st.st_mode)) {
                close(fd);
                fd = -1;
            }
        }
    }

    if (item != nullptr && item->holds > 0) {
        // Someone still reads the old status: a fresh entry takes its place.
        sc_item *fresh = sc_item_init(name, follow);
        fresh->next = item->next;
        if (prev != nullptr) {
            prev->next = fresh;
        } else {
            sc->files->data = fresh;
        }
        item->retired = true;
        item->next = sc->retired;
        sc->retired = item;
        item = fresh;
    } else if (item == nullptr) {
        item = sc_item_init(name, follow);
        if (sc->files != nullptr && sc->files->key == key) {
            // Another path with the same hash: chain it, never share.
            item->next = static_cast<sc_item *>(sc->files->data);
            sc->files->data = item;
        } else {
            sc->files = splaytree_insert(sc->files, key, item);
        }
    }

    // An unheld entry is filled again in place: its old file goes.
    close_kept(item);
    if (fd >= 0) keep_open(srv, item, fd);
    item->e.st = st;
    item->e.stat_ts = now;
    item->e.is_symlink = 0;

    if (!follow) item->e.is_symlink = path_has_symlink(srv, name);

    // A refilled entry may have been another kind of file: only files carry a
    // content type, only files and directories an ETag.
    buffer_copy_string(item->e.content_type, "");
    buffer_copy_string(item->e.etag, "");
    if (S_ISREG(st.st_mode)) {
        assign_content_type(item->e.content_type, name, con->conf.mimetypes);
        etag_create(item->e.etag, &st, con->etag_flags);
    } else if (S_ISDIR(st.st_mode)) {
        etag_create(item->e.etag, &st, con->etag_flags);
    }

    item->holds++;
    *sce = &item->e;
    return HANDLER_GO_ON;
}

} // namespace

handler_result stat_cache_get_entry(server *srv, connection *con, buffer *name, stat_cache_entry **sce) {
    *sce = nullptr;
    if (buffer_is_empty(name)) {
        errno = ENOENT;
        return HANDLER_ERROR;
    }

    stat_cache *sc = srv->stat_cache;
    int err = 0;
    handler_result r;
    {
        std::lock_guard<std::mutex> guard(sc->lock);
        r = lookup_locked(srv, con, sc, name, sce, &err);
    }
    if (r == HANDLER_ERROR) errno = err;
    return r;
}

void stat_cache_release_entry(server *srv, stat_cache_entry *sce) {
    if (sce == nullptr) return;
    stat_cache *sc = srv->stat_cache;
    std::lock_guard<std::mutex> guard(sc->lock);
    sc_item *it = item_of(sce);
    if (--it->holds > 0 || !it->retired) return;
    for (sc_item **link = &sc->retired; *link != nullptr; link = &(*link)->next) {
        if (*link == it) {
            *link = it->next;
            sc_item_free(it);
            return;
        }
    }
}

handler_result stat_cache_trigger_cleanup(server *srv) {
    stat_cache *sc = srv->stat_cache;
    if (sc == nullptr) return HANDLER_GO_ON;
    std::lock_guard<std::mutex> guard(sc->lock);
    const time_t now = srv->cur_ts;

    // Collect first: the tree reshapes itself on every splay.
    std::vector<int> keys;
    std::vector<const splay_tree *> todo;
    if (sc->files != nullptr) todo.push_back(sc->files);
    while (!todo.empty()) {
        const splay_tree *t = todo.back();
        todo.pop_back();
        if (t->left) todo.push_back(t->left);
        if (t->right) todo.push_back(t->right);
        for (const sc_item *it = static_cast<const sc_item *>(t->data); it != nullptr; it = it->next) {
            if (now - it->e.stat_ts > 2 && it->holds == 0) {
                keys.push_back(t->key);
                break;
            }
        }
    }

    for (int key : keys) {
        sc->files = splaytree_splay(sc->files, key);
        if (sc->files == nullptr || sc->files->key != key) continue;
        sc_item *head = static_cast<sc_item *>(sc->files->data);
        sc_item **link = &head;
        while (*link != nullptr) {
            sc_item *it = *link;
            if (now - it->e.stat_ts > 2 && it->holds == 0) {
                *link = it->next;
                sc_item_free(it);
            } else {
                link = &it->next;
            }
        }
        sc->files->data = head;
        if (head == nullptr) sc->files = splaytree_delete(sc->files, key);
    }
    return HANDLER_GO_ON;
}

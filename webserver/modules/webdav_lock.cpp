// The WebDAV module's locks: LOCK (new or refresh), UNLOCK, the lock
// discovery answer and the lock check of the writing methods.
//
// A lock lasts the time-out it announces (600 s on the module's clock), a
// refresh restarting it. A Depth-infinity lock on a folder covers every
// member, present or added later. A resource covered by a lock is changed only
// by a request that submits one of the covering tokens in an "If" list that
// holds; the "If" header itself is evaluated on every request, locked or not.
// The conflict check and the insert of a LOCK run under one hold of the
// database.

#include <libxml/tree.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cstring>
#include <strings.h>

#include "webserver/buffer.h"
#include "webserver/etag.h"
#include "webserver/log.h"
#include "webserver/modules/mod_auth.h"
#include "webserver/modules/webdav_if.h"
#include "webserver/modules/webdav_private.h"
#include "webserver/response.h"

namespace {

const char LOG_SOURCE[] = "mod_webdav.c";
const int LOCK_TIMEOUT = 600; // seconds

time_t system_now(void) { return time(nullptr); }
std::atomic<time_t (*)(void)> clock_fn{system_now};

struct lock_row {
    std::string token, resource, scope;
    int depth;
};

std::string bare_path(const std::string &rel_path) {
    std::string bare = rel_path;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    return bare;
}

void purge_expired(webdav_db *db) {
    sqlite3_reset(db->lock_purge);
    sqlite3_bind_int64(db->lock_purge, 1, (sqlite3_int64)webdav_now());
    sqlite3_step(db->lock_purge);
    sqlite3_reset(db->lock_purge);
}

std::string column_text(sqlite3_stmt *st, int col) {
    const unsigned char *t = sqlite3_column_text(st, col);
    return t ? std::string(reinterpret_cast<const char *>(t), (size_t)sqlite3_column_bytes(st, col)) : std::string();
}

// The locks stored on a path. A path names the same resource with or without
// its closing slash (a file is reached either way, a folder is written both
// ways by clients), so locks stored under either spelling count. The caller
// holds the database and has purged it.
std::vector<lock_row> locks_on(webdav_db *db, const std::string &bare) {
    std::vector<std::string> spellings = {bare};
    if (bare != "/") spellings.push_back(bare + "/");
    std::vector<lock_row> rows;
    sqlite3_stmt *s = db->lock_select_by_resource;
    for (const std::string &path : spellings) {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        sqlite3_bind_text(s, 1, path.data(), (int)path.size(), SQLITE_TRANSIENT);
        while (sqlite3_step(s) == SQLITE_ROW)
            rows.push_back({column_text(s, 0), column_text(s, 1), column_text(s, 2), sqlite3_column_int(s, 5)});
        sqlite3_reset(s);
    }
    return rows;
}

// The live locks whose scope covers a path: those on the path itself and the
// Depth-infinity locks of every folder above it. The caller holds the
// database.
std::vector<lock_row> covering_locks(webdav_db *db, const std::string &rel_path) {
    purge_expired(db);
    std::string p = bare_path(rel_path);
    std::vector<lock_row> rows = locks_on(db, p);
    while (p != "/" && !p.empty()) {
        size_t cut = p.rfind('/');
        p = cut == 0 || cut == std::string::npos ? "/" : p.substr(0, cut);
        for (lock_row &row : locks_on(db, p))
            if (row.depth != 0) rows.push_back(std::move(row));
    }
    return rows;
}

// The live locks strictly below a folder. The caller holds the database.
std::vector<lock_row> locks_below(webdav_db *db, const std::string &rel_path) {
    purge_expired(db);
    std::string low = bare_path(rel_path);
    if (low != "/") low += '/';
    std::string high = low;
    high.back() = '/' + 1;
    std::vector<lock_row> rows;
    sqlite3_stmt *s = db->lock_select_below;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    sqlite3_bind_text(s, 1, low.data(), (int)low.size(), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, high.data(), (int)high.size(), SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) rows.push_back({column_text(s, 0), column_text(s, 1), column_text(s, 2), 0});
    sqlite3_reset(s);
    return rows;
}

bool submitted(const webdav_request *rq, const std::string &token) {
    for (const std::string &t : rq->if_tokens)
        if (t == token) return true;
    return false;
}

// The entity tag a GET of the path would carry; empty when there is none.
std::string etag_of(const connection *con, const std::string &rel_path) {
    if (con->etag_flags == 0 || rel_path.empty() || rel_path[0] != '/') return "";
    webdav_resource r;
    r.rel_path = rel_path;
    r.basedir.assign(CONST_BUF_LEN(con->physical.doc_root));
    if (r.basedir.empty() || r.basedir.back() != '/') r.basedir += '/';
    r.path = r.basedir + rel_path.substr(1);
    struct stat st;
    if (webdav_lstat(r, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return "";
    buffer *base = buffer_init();
    buffer *tag = buffer_init();
    etag_create(base, &st, con->etag_flags);
    etag_mutate(tag, base);
    std::string out = tag->used > 1 ? std::string(CONST_BUF_LEN(tag)) : std::string();
    buffer_free(base);
    buffer_free(tag);
    return out;
}

void webdav_lockdiscovery(webdav_request *rq, const std::string &token, const std::string &scope, const char *type,
                          int depth) {
    response_header_overwrite(rq->srv, rq->con, CONST_STR_LEN("Lock-Token"), token.data(), token.size());
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                       "<D:prop xmlns:D=\"DAV:\" xmlns:ns0=\"urn:uuid:c2f41010-65b3-11d1-a29f-00aa00c14882/\">\n"
                       "<D:lockdiscovery>\n<D:activelock>\n<D:lockscope><D:";
    webdav_xml_escape(&body, scope.data(), scope.size());
    body += "/></D:lockscope>\n<D:locktype><D:";
    body += type;
    body += "/></D:locktype>\n<D:depth>";
    body += depth != 0 ? "infinity" : "0";
    body += "</D:depth>\n<D:timeout>Second-600</D:timeout>\n<D:owner></D:owner>\n<D:locktoken><D:href>";
    webdav_xml_escape(&body, token.data(), token.size());
    body += "</D:href></D:locktoken>\n</D:activelock>\n</D:lockdiscovery>\n</D:prop>\n";
    webdav_send_xml(rq, body);
}

handler_result answer(webdav_request *rq, int status) {
    rq->con->http_status_code = status;
    rq->con->content_finished = 1;
    return HANDLER_FINISHED;
}

// A LOCK without a body refreshes a lock whose scope covers the resource
// (its own, or a folder's Depth-infinity lock reached through a member) and
// whose token an "If" list that holds names; the header was evaluated before.
handler_result lock_refresh(webdav_request *rq, const std::string &rel) {
    const char *if_header = webdav_header(rq->con, "If");
    if (if_header == nullptr || strlen(if_header) < 5) return answer(rq, 400);
    webdav_db *db = rq->conf.db;
    if (db == nullptr) return answer(rq, 412);
    lock_row found{"", "", "", 0};
    {
        std::lock_guard<std::mutex> hold(db->lock);
        for (const lock_row &row : covering_locks(db, rel)) {
            if (submitted(rq, row.token)) {
                found = row;
                break;
            }
        }
        if (found.token.empty()) return answer(rq, 412);
        sqlite3_stmt *s = db->lock_refresh;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        sqlite3_bind_int64(s, 1, (sqlite3_int64)(webdav_now() + LOCK_TIMEOUT));
        sqlite3_bind_text(s, 2, found.token.data(), (int)found.token.size(), SQLITE_TRANSIENT);
        if (sqlite3_step(s) != SQLITE_DONE)
            log_error_write(rq->srv, LOG_SOURCE, __LINE__, "ss", "refresh lock:", sqlite3_errmsg(db->sql));
        sqlite3_reset(s);
    }
    webdav_lockdiscovery(rq, found.token, found.scope, "write", found.depth);
    return answer(rq, 200);
}

} // namespace

void webdav_set_clock(time_t (*now)(void)) { clock_fn = now ? now : system_now; }

time_t webdav_now(void) { return clock_fn.load()(); }

int webdav_if_check(webdav_request *rq) {
    rq->if_tokens.clear();
    const char *if_header = webdav_header(rq->con, "If");
    if (if_header == nullptr) return 0;
    std::vector<webdav_if_list> lists;
    if (webdav_if_parse(if_header, strlen(if_header), &lists) != 0) return 400;
    webdav_db *db = rq->conf.db;
    const connection *con = rq->con;
    std::string rel(CONST_BUF_LEN(con->uri.path));
    while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
    auto state_of = [&](const std::string &path) {
        webdav_if_state st;
        // A resource the request may not reach has no state it could test: an
        // entity tag or lock token of a protected file is not confirmed to a
        // client without its realm's credentials.
        if (path != rel && !http_auth_path_allowed(rq->srv, rq->con, path)) return st;
        st.etag = etag_of(con, path);
        if (db != nullptr) {
            std::lock_guard<std::mutex> hold(db->lock);
            for (const lock_row &row : covering_locks(db, path)) st.tokens.push_back(row.token);
        }
        return st;
    };
    return webdav_if_evaluate(lists, rel.c_str(), state_of, &rq->if_tokens) ? 0 : 412;
}

bool webdav_has_lock(webdav_request *rq, const std::string &rel_path) {
    webdav_db *db = rq->conf.db;
    if (db == nullptr) return true;
    std::vector<lock_row> rows;
    {
        std::lock_guard<std::mutex> hold(db->lock);
        rows = covering_locks(db, rel_path);
    }
    if (rows.empty()) return true;
    for (const lock_row &row : rows)
        if (submitted(rq, row.token)) return true;
    return false;
}

bool webdav_members_unlocked(webdav_request *rq, const std::string &rel_path) {
    webdav_db *db = rq->conf.db;
    if (db == nullptr) return true;
    std::vector<lock_row> below;
    {
        std::lock_guard<std::mutex> hold(db->lock);
        below = locks_below(db, rel_path);
    }
    for (const lock_row &row : below)
        if (!submitted(rq, row.token)) return false;
    return true;
}

bool webdav_parent_unlocked(webdav_request *rq, const std::string &rel_path) {
    webdav_db *db = rq->conf.db;
    std::string p = bare_path(rel_path);
    if (db == nullptr || p == "/" || p.empty()) return true;
    size_t cut = p.rfind('/');
    std::string parent = cut == 0 || cut == std::string::npos ? "/" : p.substr(0, cut);
    std::vector<lock_row> rows;
    {
        std::lock_guard<std::mutex> hold(db->lock);
        purge_expired(db);
        rows = locks_on(db, parent);
    }
    if (rows.empty()) return true;
    for (const lock_row &row : rows)
        if (submitted(rq, row.token)) return true;
    return false;
}

handler_result webdav_lock(webdav_request *rq) {
    connection *con = rq->con;
    // A lock covers the resource alone (0) or a whole tree (infinity, also
    // when no Depth is given); nothing else is a lock depth.
    int depth = -1;
    if (const char *d = webdav_header(con, "Depth")) {
        if (strcmp(d, "0") == 0) depth = 0;
        else if (strcasecmp(d, "infinity") != 0) return answer(rq, 400);
    }
    std::string rel(CONST_BUF_LEN(con->uri.path));
    if (con->request.content_length == 0) return lock_refresh(rq, rel);

    xmlDoc *doc = nullptr;
    webdav_parse_result pr = webdav_parse_chunkqueue(rq, &doc);
    if (pr != WEBDAV_XML_OK) return webdav_body_status(rq, pr);
    std::string scope, type;
    int rc = webdav_lockinfo_read(doc, &scope, &type);
    xmlFreeDoc(doc);
    if (rc < 0) return answer(rq, 400);
    webdav_db *db = rq->conf.db;
    // Nothing to lock with: a bare 200, nothing created.
    if (rc > 0 || scope.empty() || type.empty() || db == nullptr) return answer(rq, 200);

    uuid_t id;
    char text[37];
    uuid_generate(id);
    uuid_unparse(id, text);
    std::string token = std::string("opaquelocktoken:") + text;
    {
        std::lock_guard<std::mutex> hold(db->lock);
        // Every lock whose scope meets the new one's: on the path, on a folder
        // above it that covers its members, and for a tree lock anywhere below.
        std::vector<lock_row> met = covering_locks(db, rel);
        if (depth != 0) {
            std::vector<lock_row> below = locks_below(db, rel);
            met.insert(met.end(), below.begin(), below.end());
        }
        for (const lock_row &row : met)
            if (row.scope == "exclusive" || scope == "exclusive") return answer(rq, 423);
        sqlite3_stmt *s = db->lock_insert;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        const std::string owner;
        sqlite3_bind_text(s, 1, token.data(), (int)token.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, rel.data(), (int)rel.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 3, scope.data(), (int)scope.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 4, type.data(), (int)type.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 5, owner.data(), 0, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 6, depth);
        sqlite3_bind_int64(s, 7, (sqlite3_int64)(webdav_now() + LOCK_TIMEOUT));
        if (sqlite3_step(s) != SQLITE_DONE)
            log_error_write(rq->srv, LOG_SOURCE, __LINE__, "ss", "create lock:", sqlite3_errmsg(db->sql));
        sqlite3_reset(s);
    }
    webdav_lockdiscovery(rq, token, scope, "write", depth);
    return answer(rq, 201);
}

handler_result webdav_unlock(webdav_request *rq) {
    const char *value = webdav_header(rq->con, "Lock-Token");
    if (value == nullptr) return answer(rq, 400);
    size_t len = strlen(value);
    if (len < 3) return answer(rq, 400);
    std::string token(value + 1, len - 2);
    webdav_db *db = rq->conf.db;
    if (db == nullptr) return answer(rq, 401);
    int removed = 0;
    {
        std::lock_guard<std::mutex> hold(db->lock);
        sqlite3_stmt *s = db->lock_delete;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        sqlite3_bind_text(s, 1, token.data(), (int)token.size(), SQLITE_TRANSIENT);
        if (sqlite3_step(s) != SQLITE_DONE)
            log_error_write(rq->srv, LOG_SOURCE, __LINE__, "ss", "remove lock:", sqlite3_errmsg(db->sql));
        else removed = sqlite3_changes(db->sql);
        sqlite3_reset(s);
    }
    return answer(rq, removed > 0 ? 204 : 401);
}

// The WebDAV module's properties: the SQLite database of dead properties and
// locks, XML request bodies, PROPFIND and PROPPATCH.
//
// Statements are shared by the requests of a context; a request holds the
// database's mutex from a statement's reset to its last step. Every value
// reaches SQLite as a bound parameter.

#include <dirent.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "webserver/kana.h"
#include "webserver/log.h"
#include "webserver/modules/modules.h"
#include "webserver/modules/webdav_private.h"
#include "webserver/partial_file.h"

namespace {

// Answers property requests as WebDAV multistatus XML: live properties are computed from a file's
// stat record, dead ones are stored in an SQLite table keyed by resource, name and namespace. A
// request body goes through the XML parser into plain lists, and the document is freed before any
// answer is built. For PROPFIND these lists drive one response entry per resource, while PROPPATCH
// turns them into updates inside one transaction. The connection and its prepared statements,
// those for locks included, are opened here and shared by the requests of a context, so they are
// used under the database's mutex, which is not recursive.
const char DAV_NS[] = "DAV:";
const char LOG_SOURCE[] = "mod_webdav.c";

// The order here is the order of the live part of an answer that lists properties without being
// given names. A name for which get_live_property has no branch is left out of such a listing, and
// goes to the 404 group when asked for by name. A new live property therefore needs both an entry
// here and a branch there.
const char *const live_properties[] = {
    "creationdate", "displayname", "getcontentlanguage", "getcontentlength", "getcontenttype", "getetag",
    "getlastmodified", "resourcetype", "lockdiscovery", "source", "supportedlock",
};

// Resets, binds the texts as copies and steps to the end. SQLITE_DONE on
// success. The caller holds the database.
int db_run(sqlite3_stmt *st, std::initializer_list<std::string_view> texts) {
    // Binding to a statement that has been stepped and not reset fails, so the reset comes first.
    // Clearing then turns the old texts into NULL, so a call that passes too few texts cannot
    // reuse those of an earlier request.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    int i = 1;
    for (std::string_view t : texts) sqlite3_bind_text(st, i++, t.data(), (int)t.size(), SQLITE_TRANSIENT);
    int rc;
    // Rows are discarded, so this suits statements run for their effect. The loop ends on
    // SQLITE_DONE or on an error, and that code is kept in rc because the reset below also ends
    // the statement's hold on the database file.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    return rc;
}

// Call it under the same hold of the mutex as the failed statement: SQLite keeps one message per
// connection, and another request's call would replace it. The logged line number is that of this
// helper, so the text in what is what tells the callers apart.
void db_log(server *srv, const char *what, sqlite3 *sql) {
    log_error_write(srv, LOG_SOURCE, __LINE__, "ss", what, sqlite3_errmsg(sql));
}

std::string text_of(sqlite3_stmt *st, int col) {
    // The text is fetched before its byte count, since fetching may convert the value and the
    // count has to be that of the converted form. The result is a copy because SQLite's pointer
    // ends with the next step or reset. A NULL column gives an empty string.
    const unsigned char *t = sqlite3_column_text(st, col);
    return t ? std::string(reinterpret_cast<const char *>(t), (size_t)sqlite3_column_bytes(st, col)) : std::string();
}

std::string gmt(time_t t, const char *fmt) {
    struct tm tm;
    // gmtime_r fills a local record instead of the shared static one, so threads do not disturb
    // each other. With the creationdate format, a time of 0 gives 1970-01-01T00:00:00Z.
    gmtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof(text), fmt, &tm);
    return text;
}

// ---- PROPFIND ----

// A live property of a resource whose lstat is st. false when missing.
bool get_live_property(webdav_request *rq, const std::string &path, const struct stat &st, const char *name,
                       std::string *found) {
    // Every branch that returns false does so before it appends, so after a false the caller can
    // list the name as missing without having to cut anything from found.
    if (strcmp(name, "resourcetype") == 0) {
        if (!S_ISDIR(st.st_mode)) return false;
        *found += "<D:resourcetype><D:collection/></D:resourcetype>";
    } else if (strcmp(name, "getcontenttype") == 0) {
        if (S_ISDIR(st.st_mode)) {
            *found += "<D:getcontenttype>httpd/unix-directory</D:getcontenttype>";
        } else {
            if (!S_ISREG(st.st_mode)) return false;
            const array *types = rq->con->conf.mimetypes;
            const data_string *hit = nullptr;
            // The type is chosen by comparing the end of the path with each key, case included,
            // and the first hit wins. With the keys ".gz" and ".tar.gz" in that order, "a.tar.gz"
            // gets the type of ".gz", so the more specific key has to come first.
            for (size_t i = 0; types && i < types->used && hit == nullptr; i++) {
                const data_string *ds = static_cast<const data_string *>(types->data[i]);
                // A buffer's used counts the closing NUL: ".gz" has used 4 and klen 3. An empty
                // key is passed over below, since it would match every path.
                size_t klen = ds->key->used ? ds->key->used - 1 : 0;
                if (klen > 0 && path.size() >= klen && path.compare(path.size() - klen, klen, ds->key->ptr) == 0)
                    hit = ds;
            }
            if (hit == nullptr) return false;
            *found += "<D:getcontenttype>";
            webdav_xml_escape(found, CONST_BUF_LEN(hit->value));
            *found += "</D:getcontenttype>";
        }
    } else if (strcmp(name, "creationdate") == 0) {
        *found += "<D:creationdate ns0:dt=\"dateTime.tz\">" + gmt(st.st_ctime, "%Y-%m-%dT%H:%M:%SZ") +
                  "</D:creationdate>";
    } else if (strcmp(name, "getlastmodified") == 0) {
        *found += "<D:getlastmodified ns0:dt=\"dateTime.rfc1123\">" + gmt(st.st_mtime, "%a, %d %b %Y %H:%M:%S GMT") +
                  "</D:getlastmodified>";
    } else if (strcmp(name, "getcontentlength") == 0) {
        *found += "<D:getcontentlength>" + std::to_string((long long)st.st_size) + "</D:getcontentlength>";
    } else if (strcmp(name, "getcontentlanguage") == 0) {
        *found += "<D:getcontentlanguage>en</D:getcontentlanguage>";
    } else {
        return false;
    }
    return true;
}

// The element carries its namespace as the default one, so no prefix has to be declared for it. A
// null value writes an empty element, as needed for name listings and missing properties; an empty
// but non-null value still gets an opening and a closing tag. The value is escaped, so markup
// characters stored in it come back as text.
void gen_dead_prop(std::string *out, const std::string &name, const std::string &ns, const std::string *value) {
    *out += '<';
    webdav_xml_escape(out, name.data(), name.size());
    *out += " xmlns=\"";
    webdav_xml_escape(out, ns.data(), ns.size());
    if (value == nullptr) {
        *out += "\"/>";
        return;
    }
    *out += "\">";
    webdav_xml_escape(out, value->data(), value->size());
    *out += "</";
    webdav_xml_escape(out, name.data(), name.size());
    *out += '>';
}

// Found and missing properties of one resource.
void get_props(webdav_request *rq, const webdav_resource &r, const struct stat &st, webdav_propfind_kind kind,
               const std::vector<webdav_prop_name> &names, std::string *found, std::string *missing) {
    // Named properties are sorted into found and missing one by one. The other kinds fill found
    // alone, because they list what exists and so have nothing to report as missing.
    webdav_db *db = rq->conf.db;
    if (kind == PROPFIND_PROP) {
        for (const webdav_prop_name &n : names) {
            bool ok = false;
            // Names in the DAV: namespace are answered from the stat record alone. Other names are
            // looked up in the database, and without one they all count as missing.
            if (n.ns == DAV_NS) {
                ok = get_live_property(rq, r.path, st, n.name.c_str(), found);
            } else if (db) {
                // The mutex is taken anew for each name and released after the statement's reset.
                // The table's primary key covers resource, name and namespace, so the loop below
                // sees at most one row.
                std::lock_guard<std::mutex> hold(db->lock);
                sqlite3_stmt *s = db->prop_select;
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
                sqlite3_bind_text(s, 1, r.rel_path.data(), (int)r.rel_path.size(), SQLITE_TRANSIENT);
                sqlite3_bind_text(s, 2, n.name.data(), (int)n.name.size(), SQLITE_TRANSIENT);
                sqlite3_bind_text(s, 3, n.ns.data(), (int)n.ns.size(), SQLITE_TRANSIENT);
                while (sqlite3_step(s) == SQLITE_ROW) {
                    std::string value = text_of(s, 0);
                    gen_dead_prop(found, n.name, n.ns, &value);
                    ok = true;
                }
                sqlite3_reset(s);
            }
            if (!ok) gen_dead_prop(missing, n.name, n.ns, nullptr);
        }
        return;
    }
    for (const char *name : live_properties) {
        std::string one;
        // The property is built even when just its name is wanted, because the result of the call
        // tells whether this resource has it. A folder lists resourcetype, for example, and a
        // plain file does not.
        if (!get_live_property(rq, r.path, st, name, &one)) continue;
        if (kind == PROPFIND_PROPNAME) *found += std::string("<D:") + name + "/>";
        else *found += one;
    }
    if (kind == PROPFIND_LIVE || db == nullptr) return;
    // Dead properties: all of them with their values, or their names.
    std::lock_guard<std::mutex> hold(db->lock);
    // The names are collected and this statement is reset before any value is read, so the two
    // shared statements are not open together. One hold of the mutex spans both steps, which keeps
    // other requests of the context from removing a property between the listing and the reading
    // of its value.
    sqlite3_stmt *s = db->prop_names_select;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    sqlite3_bind_text(s, 1, r.rel_path.data(), (int)r.rel_path.size(), SQLITE_TRANSIENT);
    std::vector<webdav_prop_name> dead;
    while (sqlite3_step(s) == SQLITE_ROW) dead.push_back({text_of(s, 0), text_of(s, 1)});
    sqlite3_reset(s);
    for (const webdav_prop_name &n : dead) {
        if (kind == PROPFIND_PROPNAME) {
            gen_dead_prop(found, n.name, n.ns, nullptr);
            continue;
        }
        sqlite3_stmt *v = db->prop_select;
        sqlite3_reset(v);
        sqlite3_clear_bindings(v);
        sqlite3_bind_text(v, 1, r.rel_path.data(), (int)r.rel_path.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(v, 2, n.name.data(), (int)n.name.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(v, 3, n.ns.data(), (int)n.ns.size(), SQLITE_TRANSIENT);
        while (sqlite3_step(v) == SQLITE_ROW) {
            std::string value = text_of(v, 0);
            gen_dead_prop(found, n.name, n.ns, &value);
        }
        sqlite3_reset(v);
    }
}

void gen_response(webdav_request *rq, const webdav_resource &r, const struct stat &st, webdav_propfind_kind kind,
                  const std::vector<webdav_prop_name> &names, std::string *body) {
    connection *con = rq->con;
    std::string found, missing;
    // get_props has released the database by the time it returns, so the text below is put
    // together without holding up other requests.
    get_props(rq, r, st, kind, names, &found, &missing);
    buffer *href = buffer_init();
    buffer_copy_string_buffer(href, con->uri.scheme);
    buffer_append_string_len(href, CONST_STR_LEN("://"));
    buffer_append_string_buffer(href, con->uri.authority);
    buffer_append_string_encoded(href, r.rel_path.data(), r.rel_path.size(), ENCODING_REL_URI);
    // A folder is named with its closing slash, as clients compare it so.
    if (S_ISDIR(st.st_mode) && (r.rel_path.empty() || r.rel_path.back() != '/'))
        buffer_append_string_len(href, CONST_STR_LEN("/"));
    *body += "<D:response>\n<D:href>";
    webdav_xml_escape(body, CONST_BUF_LEN(href));
    *body += "</D:href>\n";
    buffer_free(href);
    // A group is written when it has members. With both empty, the response consists of the
    // address alone.
    if (!found.empty())
        *body += "<D:propstat>\n<D:prop>\n" + found + "</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n";
    if (!missing.empty())
        *body += "<D:propstat>\n<D:prop>\n" + missing +
                 "</D:prop>\n<D:status>HTTP/1.1 404 Not Found</D:status>\n</D:propstat>\n";
    *body += "</D:response>\n";
}

} // namespace

// ---- the database ----

int webdav_db_open(server *srv, webdav_config *s) {
    webdav_db *db = new webdav_db;
    // The record is attached to the settings before anything can fail. After a -1 the caller still
    // reaches it there, and webdav_db_close can release it half filled, as SQLite accepts null
    // statements and a null connection.
    s->db = db;
    // SQLite would make the file readable by all (less the umask); its
    // journals take the database's own rights, so made here they stay private.
    if (s->sqlite_db_name->ptr[0] != ':') {
        // A name that starts with a colon, such as ":memory:", is no file and is not created. A
        // failed open is not reported here, because sqlite3_open below meets the same path and
        // logs its own error.
        int fd = open(s->sqlite_db_name->ptr, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
    }
    if (sqlite3_open(s->sqlite_db_name->ptr, &db->sql) != SQLITE_OK) {
        log_error_write(srv, LOG_SOURCE, __LINE__, "sbs", "sqlite3_open failed for", s->sqlite_db_name,
                        db->sql ? sqlite3_errmsg(db->sql) : "out of memory");
        return -1;
    }
    // The wait is in milliseconds: a statement that finds the file locked by another connection
    // retries for up to 10 seconds before it fails as busy. The request holds the context's mutex
    // during that time.
    sqlite3_busy_timeout(db->sql, 10000);
    auto create = [&](const char *sql, const char *exists) {
        char *err = nullptr;
        if (sqlite3_exec(db->sql, sql, nullptr, nullptr, &err) == SQLITE_OK) return 0;
        // A table left by an earlier start counts as success, recognised by SQLite's exact
        // message, so the text passed in has to name the same table as the statement. An existing
        // table keeps its columns: editing a CREATE text below does not alter a database that is
        // already there.
        bool ok = err && strcmp(err, exists) == 0;
        if (!ok) log_error_write(srv, LOG_SOURCE, __LINE__, "ss", "can't open transaction:", err ? err : "");
        sqlite3_free(err);
        return ok ? 0 : -1;
    };
    // st points at the field of webdav_db that receives the statement, so one table of rows can
    // fill the whole record.
    struct stmt_row {
        sqlite3_stmt **st;
        const char *sql;
        const char *log;
    };
    // Preparing checks the tables and columns a statement names, so each group runs after its
    // table has been created. The first failure ends the loop, and the remaining fields stay null.
    auto prepare = [&](std::initializer_list<stmt_row> rows) {
        for (const stmt_row &r : rows) {
            if (sqlite3_prepare_v2(db->sql, r.sql, -1, r.st, nullptr) != SQLITE_OK) {
                log_error_write(srv, LOG_SOURCE, __LINE__, "ss", r.log, sqlite3_errmsg(db->sql));
                return -1;
            }
        }
        return 0;
    };
    if (create("CREATE TABLE properties (  resource TEXT NOT NULL,  prop TEXT NOT NULL,  ns TEXT NOT NULL,  value "
               "TEXT NOT NULL,  PRIMARY KEY(resource, prop, ns))",
               "table properties already exists") != 0)
        return -1;
    // Parameters are bound by position, so the order of the question marks is a contract with the
    // callers: resource, name, namespace, then the value. prop_names_select returns the namespace
    // before the name, the order in which get_props fills a webdav_prop_name.
    if (prepare({
            {&db->prop_select, "SELECT value FROM properties WHERE resource = ? AND prop = ? AND ns = ?",
             "sqlite3_prepare failed:"},
            {&db->prop_names_select, "SELECT ns, prop FROM properties WHERE resource = ?", "sqlite3_prepare failed:"},
            {&db->prop_replace, "REPLACE INTO properties (resource, prop, ns, value) VALUES (?, ?, ?, ?)",
             "sqlite3_prepare failed:"},
            {&db->prop_delete, "DELETE FROM properties WHERE resource = ? AND prop = ? AND ns = ?",
             "sqlite3_prepare failed"},
            {&db->resource_props_delete, "DELETE FROM properties WHERE resource = ?", "sqlite3_prepare failed"},
            {&db->resource_props_copy, "INSERT INTO properties SELECT ?, prop, ns, value FROM properties WHERE resource = ?",
             "sqlite3_prepare failed"},
            {&db->resource_props_move, "UPDATE properties SET resource = ? WHERE resource = ?", "sqlite3_prepare failed"},
        }) != 0)
        return -1;
    // The depth column holds 0, or -1 for infinity, which is why its readers test for non-zero. A
    // lock made at second 1000 is stored with 1600 and purged from second 1600 on. The lock code
    // reads the selected columns by position (token, resource, scope and, at index 5, depth), so
    // their order in the statements below must stay.
    if (create("CREATE TABLE locks (  locktoken TEXT NOT NULL,  resource TEXT NOT NULL,  lockscope TEXT NOT NULL,  "
               "locktype TEXT NOT NULL,  owner TEXT NOT NULL,  depth INT NOT NULL,  timeout TIMESTAMP NOT NULL,  "
               "PRIMARY KEY(locktoken))",
               "table locks already exists") != 0)
        return -1;
    // The time-out column holds the second (of the module's clock) at which a
    // lock ends; expired rows are purged before every lock look-up.
    return prepare({
        {&db->lock_insert,
         "INSERT INTO locks (locktoken, resource, lockscope, locktype, owner, depth, timeout) VALUES (?,?,?,?,?,?,?)",
         "sqlite3_prepare failed"},
        {&db->lock_delete, "DELETE FROM locks WHERE locktoken = ?", "sqlite3_prepare failed"},
        {&db->lock_select_by_token,
         "SELECT locktoken, resource, lockscope, locktype, owner, depth, timeout FROM locks WHERE locktoken = ?",
         "sqlite3_prepare failed"},
        {&db->lock_select_by_resource,
         "SELECT locktoken, resource, lockscope, locktype, owner, depth, timeout FROM locks WHERE resource = ?",
         "sqlite3_prepare failed"},
        {&db->lock_refresh, "UPDATE locks SET timeout = ? WHERE locktoken = ?", "sqlite3_prepare failed"},
        {&db->lock_purge, "DELETE FROM locks WHERE timeout <= ?", "sqlite3_prepare failed"},
        // Locks strictly below a folder: resources between "/f/" and "/f0".
        {&db->lock_select_below, "SELECT locktoken, resource, lockscope FROM locks WHERE resource > ? AND resource < ?",
         "sqlite3_prepare failed"},
    });
}

// All 14 statements must be finalised before the connection closes, as sqlite3_close refuses while
// one is left; a statement added to webdav_db has to be added here too. The statement fields keep
// their old values, so this may run once per database. The record itself is not deleted here.
void webdav_db_close(webdav_db *db) {
    sqlite3_stmt *all[] = {db->prop_select,  db->prop_names_select,       db->prop_replace,
                           db->prop_delete,  db->resource_props_delete,   db->resource_props_copy,
                           db->resource_props_move, db->lock_insert,      db->lock_delete,
                           db->lock_select_by_token, db->lock_select_by_resource, db->lock_refresh,
                           db->lock_purge, db->lock_select_below};
    for (sqlite3_stmt *st : all) sqlite3_finalize(st);
    sqlite3_close(db->sql);
    db->sql = nullptr;
}

// The key is compared exactly, so the properties of a folder's members stay; a caller that removes
// a tree has to call this for each resource.
void webdav_props_delete(webdav_request *rq, const std::string &rel_path) {
    webdav_db *db = rq->conf.db;
    if (db == nullptr) return;
    std::lock_guard<std::mutex> hold(db->lock);
    if (db_run(db->resource_props_delete, {rel_path}) != SQLITE_DONE) db_log(rq->srv, "sql-delete failed:", db->sql);
}

// A plain INSERT, so the destination must not hold any of the source's properties beforehand: one
// clash with the primary key makes the statement fail as a whole, and nothing is copied.
void webdav_props_copy(webdav_request *rq, const std::string &dst, const std::string &src) {
    webdav_db *db = rq->conf.db;
    if (db == nullptr) return;
    std::lock_guard<std::mutex> hold(db->lock);
    db_run(db->resource_props_copy, {dst, src});
}

// Rewrites the key of the rows stored under exactly src, so members of a moved folder are not
// carried along. A clash with a property already stored at dst makes the update fail as a whole.
void webdav_props_move(webdav_request *rq, const std::string &dst, const std::string &src) {
    webdav_db *db = rq->conf.db;
    if (db == nullptr) return;
    std::lock_guard<std::mutex> hold(db->lock);
    if (db_run(db->resource_props_move, {dst, src}) != SQLITE_DONE) db_log(rq->srv, "sql-move failed:", db->sql);
}

webdav_parse_result webdav_parse_chunkqueue(webdav_request *rq, xmlDoc **doc) {
    *doc = nullptr;
    // The announced length is tested before a parser exists; a body of exactly WEBDAV_BODY_MAX
    // passes.
    if (rq->con->request.content_length > WEBDAV_BODY_MAX) return WEBDAV_XML_TOO_LARGE;
    webdav_xml_parser *p = webdav_xml_begin();
    if (p == nullptr) return WEBDAV_XML_BAD;
    webdav_parse_result result = WEBDAV_XML_OK;
    // The body is fed to the parser piece by piece, so it is never gathered in one string. A
    // non-zero return from the function stops the walk, and result keeps the reason.
    int rc = webdav_body_each(rq, [&](const char *bytes, size_t len) {
        if (rq->conf.log_xml) webdav_log_xml(rq, "XML-request-body:", std::string(bytes, len));
        result = webdav_xml_feed(p, bytes, len);
        if (result == WEBDAV_XML_BAD) {
            log_error_write(rq->srv, LOG_SOURCE, __LINE__, "sodd", "xmlParseChunk failed at:",
                            (int64_t)rq->con->request_content_queue->bytes_out, (int)len, webdav_xml_error_code(p));
        }
        return result == WEBDAV_XML_OK ? 0 : 1;
    });
    // The function returns 0 or 1, so a negative rc can only mean that the body could not be read,
    // and it overrides the parser's result. Finishing is tried only after a clean feed, while the
    // parser is freed either way. On WEBDAV_XML_OK the caller owns *doc and frees it with
    // xmlFreeDoc.
    if (rc < 0) result = WEBDAV_XML_UNREADABLE;
    if (result == WEBDAV_XML_OK) result = webdav_xml_finish(p, doc);
    webdav_xml_free(p);
    return result;
}

// Meant for failures only: WEBDAV_XML_OK would be answered with 400 as well. The unreadable case
// leaves the status alone and hands the error on to the server.
handler_result webdav_body_status(webdav_request *rq, webdav_parse_result r) {
    if (r == WEBDAV_XML_UNREADABLE) return HANDLER_ERROR;
    rq->con->http_status_code = r == WEBDAV_XML_TOO_LARGE ? 413 : 400;
    rq->con->content_finished = 1;
    return HANDLER_FINISHED;
}

handler_result webdav_propfind(webdav_request *rq) {
    connection *con = rq->con;
    webdav_resource r;
    r.path.assign(CONST_BUF_LEN(con->physical.path));
    r.basedir.assign(CONST_BUF_LEN(con->physical.basedir));
    r.rel_path.assign(CONST_BUF_LEN(con->uri.path));
    // PROPFIND describes what GET serves. Where the server follows links, a
    // link is what it leads to: a linked folder is a collection that clients
    // can open. Where it does not, GET refuses them and they are described
    // as links, never entered. Changes still never pass a link (webdav_fs).
    const bool follow = con->conf.follow_symlink != 0;
    struct stat st;
    // Both ways yield 0 or an errno value. st is filled only when e is 0, so the code that builds
    // responses tests e before it reads st.
    int e = follow ? (stat(r.path.c_str(), &st) == 0 ? 0 : errno) : webdav_lstat(r, &st);
    if (e == ENOENT || e == ENOTDIR || e == ELOOP) {
        con->http_status_code = 404;
        return HANDLER_FINISHED;
    }

    // A request without a body keeps this default and gets the live properties, with no look into
    // the database.
    webdav_propfind_kind kind = PROPFIND_LIVE;
    std::vector<webdav_prop_name> names;
    if (con->request.content_length != 0) {
        xmlDoc *doc = nullptr;
        webdav_parse_result pr = webdav_parse_chunkqueue(rq, &doc);
        if (pr != WEBDAV_XML_OK) return webdav_body_status(rq, pr);
        int rc = webdav_propfind_read(doc, &kind, &names);
        xmlFreeDoc(doc);
        if (rc != 0) {
            // Relies on webdav_propfind_read leaving the offending name last in names, which must
            // not be empty here.
            log_error_write(rq->srv, LOG_SOURCE, __LINE__, "ss", "no name space for:", names.back().name.c_str());
            con->http_status_code = 400;
            return HANDLER_FINISHED;
        }
    }

    // The ns0 prefix is declared on the root because the date properties carry an ns0:dt
    // attribute; without it the answer would not be well-formed for a namespace-aware parser.
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                       "<D:multistatus xmlns:D=\"DAV:\" xmlns:ns0=\"urn:uuid:c2f41010-65b3-11d1-a29f-00aa00c14882/\">\n";
    // At depth 1 a resource that is not a folder has no members and is
    // answered alone, as at depth 0; clients list a file that way.
    if (e == 0 && (rq->depth == 0 || (rq->depth == 1 && !S_ISDIR(st.st_mode)))) {
        gen_response(rq, r, st, kind, names, &body);
    } else if (e == 0 && rq->depth == 1 && S_ISDIR(st.st_mode)) {
        if (DIR *d = follow ? opendir(r.path.c_str()) : webdav_open_dir(r)) {
            // Clients take the first response for the folder itself, so it
            // leads whatever place "." has in the directory's order.
            struct stat self_st;
            // The folder is examined through the open stream's descriptor, so its entry describes
            // the same folder that is being listed, even if the path is renamed meanwhile.
            if (fstat(dirfd(d), &self_st) == 0) gen_response(rq, webdav_child(r, ""), self_st, kind, names, &body);
            std::vector<char> composed;
            while (struct dirent *de = readdir(d)) {
                if (strcmp(de->d_name, "..") == 0 || strcmp(de->d_name, ".") == 0) continue;
                // A file still being written is not a resource yet.
                if (partial_file_name(de->d_name)) continue;
                // The entry is looked up relative to the open folder. When links are not followed,
                // the first call is skipped and the second describes the link itself. An entry
                // removed since readdir fails both and is left out.
                struct stat est;
                // A link that leads nowhere is listed as the link it is.
                if ((!follow || fstatat(dirfd(d), de->d_name, &est, 0) != 0) &&
                    fstatat(dirfd(d), de->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                size_t n = strlen(de->d_name);
                // The buffer is reused and sized for the name on disk plus its NUL: 6 bytes for a
                // 5-byte name. What toNFC writes must therefore not be longer than its input.
                composed.resize(n + 1);
                toNFC(composed.data(), de->d_name);
                webdav_resource child = webdav_child(r, composed.data());
                // The two names part here: the URI path, which is also the database key, takes the
                // converted name, while the file path keeps the spelling on disk.
                child.path = webdav_child(r, de->d_name).path;
                gen_response(rq, child, est, kind, names, &body);
            }
            closedir(d);
        }
    }
    body += "</D:multistatus>\n";
    webdav_send_xml(rq, body);
    con->http_status_code = 207;
    con->content_finished = 1;
    return HANDLER_FINISHED;
}

handler_result webdav_proppatch(webdav_request *rq) {
    connection *con = rq->con;
    std::string rel(CONST_BUF_LEN(con->uri.path));
    auto answer = [&](int status) {
        con->http_status_code = status;
        con->content_finished = 1;
        return HANDLER_FINISHED;
    };
    // The check comes before the body is read, so a locked resource is refused without parsing. It
    // takes the database's mutex itself, so it must stay outside the hold taken further down, or
    // the request would wait for itself.
    if (!webdav_has_lock(rq, rel)) return answer(423);
    if (con->request.content_length == 0) return answer(501);
    xmlDoc *doc = nullptr;
    webdav_parse_result pr = webdav_parse_chunkqueue(rq, &doc);
    if (pr != WEBDAV_XML_OK) return webdav_body_status(rq, pr);
    std::vector<webdav_prop_update> updates;
    int rc = webdav_proppatch_read(doc, &updates);
    xmlFreeDoc(doc);
    if (rc == 1) return answer(501);
    webdav_db *db = rq->conf.db;
    if (db == nullptr) return answer(501);

    int status;
    if (rc < 0) {
        log_error_write(rq->srv, LOG_SOURCE, __LINE__, "ss", "no name space for:", updates.back().prop.name.c_str());
        status = 400;
    } else {
        // The transaction belongs to the shared connection, not to this request. Without one hold
        // from BEGIN to the end, statements of other requests would become part of it.
        std::lock_guard<std::mutex> hold(db->lock);
        char *err = nullptr;
        if (sqlite3_exec(db->sql, "BEGIN TRANSACTION", nullptr, nullptr, &err) != SQLITE_OK) {
            log_error_write(rq->srv, LOG_SOURCE, __LINE__, "ss", "can't open transaction:", err ? err : "");
            sqlite3_free(err);
            return answer(501);
        }
        // Updates run in list order, so when a property is named twice the later one decides.
        // Removing a property that is not stored still ends in SQLITE_DONE and counts as success.
        for (const webdav_prop_update &u : updates) {
            int r = u.set ? db_run(db->prop_replace, {rel, u.prop.name, u.prop.ns, u.value})
                          : db_run(db->prop_delete, {rel, u.prop.name, u.prop.ns});
            if (r != SQLITE_DONE) db_log(rq->srv, "sql-set failed:", db->sql);
        }
        if (sqlite3_exec(db->sql, "COMMIT", nullptr, nullptr, &err) != SQLITE_OK) {
            log_error_write(rq->srv, LOG_SOURCE, __LINE__, "ss", "can't commit transaction:", err ? err : "");
            sqlite3_free(err);
            // A failed COMMIT can leave the transaction open, and the next BEGIN on this
            // connection would then be refused. The rollback clears it while the mutex is still
            // held.
            sqlite3_exec(db->sql, "ROLLBACK", nullptr, nullptr, nullptr);
            return answer(501);
        }
        status = 200;
    }

    const char *ua = webdav_header(con, "User-Agent");
    // Just the first 16 characters are compared, the length of the prefix, so whatever follows the
    // name in the header does not matter.
    bool windows = ua && strncmp(ua, "Microsoft-WebDAV", 16) == 0;
    if (windows) {
        std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                           "<D:multistatus xmlns:D=\"DAV:\" xmlns:ns1=\"urn:schemas-microsoft-com:\" xmlns:ns0=\"DAV:\">\n"
                           "<D:response>\n<D:href>";
        webdav_append_href(&body, rel);
        body += "</D:href>\n<D:propstat>\n<D:prop>\n<ns1:Win32CreationTime/>\n<ns1:Win32LastAccessTime/>\n"
                "<ns1:Win32LastModifiedTime/>\n<ns1:Win32FileAttributes/>\n</D:prop>\n<D:status>";
        // The code is appended directly to the result, so webdav_http_version has to end with a
        // blank.
        body += webdav_http_version(con);
        body += "200 OK</D:status>\n</D:propstat>\n</D:response>\n</D:multistatus>\n";
        webdav_send_xml(rq, body);
        // Only a success becomes 207; a 400 for a missing name space keeps its status.
        if (status == 200) status = 207;
    }
    return answer(status);
}

// WebDAV: the tenth module. OPTIONS headers in handle_uri_clean; whether a
// PUT reads its own body in handle_request_header; every WebDAV method in
// handle_physical, once physical.path is known and before
// the core checks that the file exists. This file holds the settings, the
// dispatch and the resource methods (MKCOL, DELETE, PUT, COPY, MOVE); the
// property methods are in webdav_props.cpp, the lock methods in
// webdav_lock.cpp, the file-system walk in webdav_fs.cpp.

#include "webserver/modules/mod_webdav.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libxml/parser.h>

#include "webserver/buffer.h"
#include "webserver/configfile.h"
#include "webserver/keyvalue.h"
#include "webserver/log.h"
#include "webserver/modules/mod_auth.h"
#include "webserver/modules/modules.h"
#include "webserver/modules/modules_util.h"
#include "webserver/modules/webdav_private.h"
#include "webserver/modules/webdav_put.h"
#include "webserver/partial_file.h"
#include "webserver/response.h"

namespace {

// Serves WebDAV through three hooks that each work out the request's settings with
// mod_webdav_patch_connection. The OPTIONS hook adds headers, the request header hook decides who
// reads the body, and mod_webdav_subrequest_handler checks the read-only setting and the client's
// conditions before it calls one function per method. These functions test locks before they
// change files, work on files through an opened folder and a name, and update the stored
// properties alongside. COPY and MOVE also work out where the destination lies and whether this
// client may write there.
const char WEBDAV_ACTIVATE[] = "webdav.activate";
const char WEBDAV_READONLY[] = "webdav.is-readonly";
const char WEBDAV_DB_NAME[] = "webdav.sqlite-db-name";
const char WEBDAV_LOG_XML[] = "webdav.log-xml";

void *mod_webdav_init(void) {
    // The XML library's global set-up, once, before connection threads run.
    xmlInitParser();
    // Zeroed, so config_storage is null and nconfig is 0 until the settings are read.
    return calloc(1, sizeof(webdav_plugin_data));
}

// A record owns its database handle and name buffer, so the handle is closed and then deleted
// here. Copies of the settings made for requests only borrow them. A record without a database has
// a null db, which delete accepts.
handler_result mod_webdav_free(server *srv, void *p_d) {
    (void)srv;
    return plugin_data_free(static_cast<webdav_plugin_data *>(p_d), [](webdav_config *s) {
        if (s->db) webdav_db_close(s->db);
        delete s->db;
        buffer_free(s->sqlite_db_name);
    });
}

handler_result mod_webdav_set_defaults(server *srv, void *p_d) {
    webdav_plugin_data *p = static_cast<webdav_plugin_data *>(p_d);
    size_t n = config_storage_alloc(srv, p);
    for (size_t i = 0; i < n; i++) {
        // Zeroed memory is also the default: WebDAV off, writable, no XML log and no database.
        webdav_config *s = static_cast<webdav_config *>(calloc(1, sizeof(webdav_config)));
        s->sqlite_db_name = buffer_init();
        // Stored before the steps that can fail, so the record stays reachable through
        // config_storage on an early return.
        p->config_storage[i] = s;
        config_key_entry cv[] = {
            {WEBDAV_ACTIVATE, &s->enabled, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
            {WEBDAV_READONLY, &s->is_readonly, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
            {WEBDAV_DB_NAME, s->sqlite_db_name, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
            {WEBDAV_LOG_XML, &s->log_xml, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
            {nullptr, nullptr, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET},
        };
        data_config *dc = config_context_at(srv, i);
        if (config_insert_values_global(srv, dc->value, cv) != 0) return HANDLER_ERROR;
        // Only a record that names a database opens one. A failure makes the whole set-up fail, so
        // the server does not run with WebDAV missing its store.
        if (!buffer_string_is_empty(s->sqlite_db_name) && webdav_db_open(srv, s) != 0) return HANDLER_ERROR;
    }
    return HANDLER_GO_ON;
}

// The settings of this request: the global record, then every matching
// context's own keys. The database travels with its file name.
void mod_webdav_patch_connection(server *srv, connection *con, const webdav_plugin_data *p, webdav_config *out) {
    *out = *p->config_storage[0];
    for (size_t i = 1; i < p->nconfig && i < srv->config_context->used; i++) {
        data_config *dc = config_context_at(srv, i);
        if (!config_check_cond(srv, con, dc)) continue;
        const webdav_config *s = p->config_storage[i];
        for (size_t j = 0; j < dc->value->used; j++) {
            const buffer *key = dc->value->data[j]->key;
            if (buffer_is_equal_string(key, CONST_STR_LEN(WEBDAV_ACTIVATE))) out->enabled = s->enabled;
            else if (buffer_is_equal_string(key, CONST_STR_LEN(WEBDAV_READONLY))) out->is_readonly = s->is_readonly;
            else if (buffer_is_equal_string(key, CONST_STR_LEN(WEBDAV_LOG_XML))) out->log_xml = s->log_xml;
            else if (buffer_is_equal_string(key, CONST_STR_LEN(WEBDAV_DB_NAME))) {
                // Name and handle must move together. authorise_destination compares the handles
                // to tell whether two paths use the same database.
                out->sqlite_db_name = s->sqlite_db_name;
                out->db = s->db;
            }
        }
    }
}

// Adds headers and returns HANDLER_GO_ON, without setting a status or a body of its own.
handler_result mod_webdav_uri_handler(server *srv, connection *con, void *p_d) {
    if (buffer_string_is_empty(con->uri.path)) return HANDLER_GO_ON;
    webdav_config conf;
    mod_webdav_patch_connection(srv, con, static_cast<webdav_plugin_data *>(p_d), &conf);
    if (!conf.enabled || con->request.http_method != HTTP_METHOD_OPTIONS) return HANDLER_GO_ON;
    response_header_overwrite(srv, con, CONST_STR_LEN("DAV"), CONST_STR_LEN("1,2"));
    response_header_overwrite(srv, con, CONST_STR_LEN("MS-Author-Via"), CONST_STR_LEN("DAV"));
    if (conf.is_readonly)
        response_header_insert(srv, con, CONST_STR_LEN("Allow"), CONST_STR_LEN("PROPFIND"));
    else
        response_header_insert(srv, con, CONST_STR_LEN("Allow"),
                               CONST_STR_LEN("PROPFIND, DELETE, MKCOL, PUT, MOVE, COPY, LOCK, UNLOCK"));
    return HANDLER_GO_ON;
}

// The dispatch in mod_webdav_subrequest_handler relies on this list: a method that is true here
// but has no case there would run as a COPY or MOVE.
bool is_webdav_method(int method) {
    switch (method) {
    case HTTP_METHOD_PROPFIND:
    case HTTP_METHOD_PROPPATCH:
    case HTTP_METHOD_LOCK:
    case HTTP_METHOD_UNLOCK:
    case HTTP_METHOD_MKCOL:
    case HTTP_METHOD_DELETE:
    case HTTP_METHOD_PUT:
    case HTTP_METHOD_COPY:
    case HTTP_METHOD_MOVE: return true;
    default: return false;
    }
}

// The WebDAV methods where WebDAV is on take their bodies. A PUT of a whole
// file with a length has its body read by the PUT itself, once its checks
// have passed, straight into the file that replaces the target: written
// once, not first to the core's spool files and then copied. A read-only
// context reads nothing itself (its refusal comes after the body, as
// before), and a PUT at an offset writes the file in place from the spooled
// body.
handler_result mod_webdav_request_header(server *srv, connection *con, void *p_d) {
    // Runs for each request, so the cheap method test comes before the settings are worked out.
    if (!is_webdav_method(con->request.http_method) || buffer_string_is_empty(con->uri.path)) return HANDLER_GO_ON;
    webdav_config conf;
    mod_webdav_patch_connection(srv, con, static_cast<webdav_plugin_data *>(p_d), &conf);
    if (!conf.enabled) return HANDLER_GO_ON;
    con->body_wanted = 1;
    if (con->request.http_method == HTTP_METHOD_PUT && !con->is_chunked_request && con->request.content_length != 0 &&
        webdav_header(con, "Content-Range") == nullptr && !conf.is_readonly)
        con->body_left_to_handler = 1;
    return HANDLER_GO_ON;
}

// Returns the handler result as well, so that callers can set the status and leave in one
// statement.
handler_result finish(webdav_request *rq, int status) {
    rq->con->http_status_code = status;
    rq->con->content_finished = 1;
    return HANDLER_FINISHED;
}

// Copies the strings, so the resource stays the same while authorise_destination has the
// connection look at another URI path.
webdav_resource request_resource(const connection *con) {
    webdav_resource r;
    r.path.assign(CONST_BUF_LEN(con->physical.path));
    r.basedir.assign(CONST_BUF_LEN(con->physical.basedir));
    r.rel_path.assign(CONST_BUF_LEN(con->uri.path));
    return r;
}

// ---- MKCOL ----

handler_result webdav_mkcol(webdav_request *rq) {
    // A request body for MKCOL is not understood, so its presence alone is refused.
    if (rq->con->request.content_length != 0) return finish(rq, 415);
    webdav_resource r = request_resource(rq->con);
    // Making a folder changes its parent's list of members, so a lock on the parent counts as well
    // as one on the path itself.
    if (!webdav_has_lock(rq, r.rel_path) || !webdav_parent_unlocked(rq, r.rel_path)) return finish(rq, 423);
    webdav_at at;
    int e = webdav_open_at(r, &at);
    if (e == 0 && mkdirat(at.dirfd, at.name.c_str(), 0700) == 0) return finish(rq, 201);
    // From here e holds the error of whichever step failed, opening the parent or making the
    // folder, and one switch answers for both.
    if (e == 0) e = errno;
    switch (e) {
    case ENOENT:
    // A missing parent, or one that is not a folder, is a conflict: MKCOL does not create the
    // folders in between.
    case ENOTDIR: return finish(rq, 409);
    case EPERM:
    case EACCES:
    case ELOOP: return finish(rq, 403);
    // Includes EEXIST, when something of that name is already there.
    default: return finish(rq, 405);
    }
}

// ---- DELETE ----

void send_multistatus(webdav_request *rq, const std::string &entries) {
    // Wraps response elements that the caller has already built. The status is not set here; the
    // caller sets it with finish.
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
    body += entries;
    body += "</D:multistatus>\n";
    webdav_send_xml(rq, body);
}

// Goes from checks to removal to properties. The properties are deleted after the file or folder
// is gone, so a failed removal keeps them.
handler_result webdav_delete(webdav_request *rq) {
    webdav_resource r = request_resource(rq->con);
    if (!webdav_has_lock(rq, r.rel_path) || !webdav_parent_unlocked(rq, r.rel_path)) return finish(rq, 423);
    struct stat st;
    int e = webdav_lstat(r, &st);
    if (e != 0) return finish(rq, e == ENOENT || e == ENOTDIR ? 404 : 403);
    webdav_at at;
    if ((e = webdav_open_at(r, &at)) != 0) return finish(rq, 403);
    if (S_ISDIR(st.st_mode)) {
        // Asked before the first member is removed, so a locked file deep in the tree stops the
        // request with nothing deleted.
        if (!webdav_members_unlocked(rq, r.rel_path)) return finish(rq, 423);
        std::string ms;
        // A non-zero result means that some members could not be removed. The folder is then kept
        // and ms goes out as the body of the 207.
        if (webdav_delete_dir(rq, r, &ms) != 0) {
            send_multistatus(rq, ms);
            return finish(rq, 207);
        }
        // AT_REMOVEDIR makes this an rmdir, which succeeds only on an empty folder. A member added
        // since the walk makes it fail.
        if (unlinkat(at.dirfd, at.name.c_str(), AT_REMOVEDIR) != 0)
            return finish(rq, errno == ENOENT ? 404 : 501);
        webdav_props_delete(rq, r.rel_path);
        return finish(rq, 204);
    }
    if (unlinkat(at.dirfd, at.name.c_str(), 0) != 0)
        return finish(rq, errno == EPERM || errno == EACCES ? 403 : errno == ENOENT ? 404 : 501);
    webdav_props_delete(rq, r.rel_path);
    return finish(rq, 204);
}

// ---- PUT ----

// The offset of a "bytes N-..." Content-Range; false when it does not parse.
bool content_range_offset(const char *v, off_t *offset) {
    if (strncmp(v, "bytes ", 6) != 0) return false;
    v += 6;
    while (*v == ' ' || *v == '\t') v++;
    if (*v < '0' || *v > '9') return false;
    unsigned long long n = 0;
    for (; *v >= '0' && *v <= '9'; v++) {
        unsigned d = (unsigned)(*v - '0');
        // Tested before multiplying, so n cannot overflow and always fits a signed 64-bit offset.
        if (n > (0x7fffffffffffffffULL - d) / 10) return false;
        n = n * 10 + d;
    }
    if (*v != '-') return false;
    *offset = (off_t)n;
    return true;
}

// Chooses between three ways of writing: a chunked body, a part at an offset, or the whole file.
// The last two return a negative number for an internal error, 0 for success, or the status to
// answer.
handler_result webdav_put(webdav_request *rq) {
    connection *con = rq->con;
    webdav_resource r = request_resource(con);
    if (!webdav_has_lock(rq, r.rel_path)) return finish(rq, 423);
    // A path with a closing slash names a collection, which PUT neither
    // writes nor makes: it would otherwise make a file of that name.
    if (!r.rel_path.empty() && r.rel_path.back() == '/') {
        struct stat st;
        // An existing folder gives 405, and a name that is no folder gives 409.
        return finish(rq, webdav_lstat(r, &st) == 0 && S_ISDIR(st.st_mode) ? 405 : 409);
    }
    // A new file is a new member of its folder.
    struct stat existing;
    // Replacing a file leaves the folder's members as they are, so the parent's lock matters only
    // if the file cannot be found.
    if (webdav_lstat(r, &existing) != 0 && !webdav_parent_unlocked(rq, r.rel_path)) return finish(rq, 423);
    // Tested before Content-Range, so that header is not looked at here for a chunked body. The
    // streamed handler gives the result itself.
    if (con->is_chunked_request) return webdav_streamed_put(rq->srv, con);
    if (const char *range = webdav_header(con, "Content-Range")) {
        off_t offset;
        if (!content_range_offset(range, &offset)) return finish(rq, 501);
        int st = webdav_put_range(rq, r, offset);
        if (st < 0) return HANDLER_ERROR;
        return finish(rq, st ? st : 200);
    }
    bool created = false;
    // created is set by the writer and tells a new file, 201, from a replaced one, 200.
    int st = webdav_put_whole(rq, r, &created);
    if (st < 0) return HANDLER_ERROR;
    return finish(rq, st ? st : created ? 201 : 200);
}

// ---- COPY and MOVE ----

// The URI path of a destination's raw path (after the authority's slash),
// cut at a question mark, decoded and simplified.
std::string destination_path(const char *raw_path) {
    // The order matters. Cutting before decoding keeps an encoded question mark, %3F, as part of
    // the name. Decoding before simplifying means that "%2e%2e" is treated as the ".." segment it
    // stands for.
    const char *q = strchr(raw_path, '?');
    size_t raw_len = q ? (size_t)(q - raw_path) : strlen(raw_path);
    buffer *raw = buffer_init();
    buffer *clean = buffer_init();
    buffer_copy_string_len(raw, raw_path, raw_len);
    buffer_urldecode_path(raw);
    buffer_path_simplify(clean, raw);
    std::string out(CONST_BUF_LEN(clean));
    buffer_free(raw);
    buffer_free(clean);
    return out;
}

// No copy or move lands under a name reserved for files being written,
// whatever form its destination takes; the client hears why.
bool refuse_reserved_destination(webdav_request *rq, const std::string &rel_path) {
    // Sets the explained answer on the connection when it refuses; the caller only has to stop and
    // pass on the 403.
    if (!path_names_partial_file(rel_path)) return false;
    http_response_refuse(rq->srv, rq->con, 403, RESERVED_NAME_REASON);
    return true;
}

// Reads the Destination header into dst. 0, or the status to answer.
int parse_destination(webdav_request *rq, const char *dest, webdav_resource *dst) {
    // Fills basedir, path and rel_path just as request_resource does for the source, so that the
    // two can be compared and used alike.
    connection *con = rq->con;
    const char *sep = strstr(dest, "://");
    if (sep == nullptr) {
        // Only a whole URL is taken; a bare path that names a reserved name
        // is refused for that reason, which no form of it would mend.
        if (dest[0] == '/' && refuse_reserved_destination(rq, destination_path(dest + 1))) return 403;
        return 400;
    }
    const char *authority = sep + 3;
    const char *slash = strchr(authority, '/');
    if (slash == nullptr) return 400;
    // The port is part of the comparison. A destination on another server is answered with 502, as
    // nothing is copied between servers.
    if (!buffer_is_equal_string(con->uri.authority, authority, (size_t)(slash - authority))) return 502;
    dst->rel_path = destination_path(slash + 1);
    if (refuse_reserved_destination(rq, dst->rel_path)) return 403;
    // The destination goes where a request for its own path would: through
    // an alias when one applies, else below the document root.
    buffer *alias_base = buffer_init();
    buffer *alias_path = buffer_init();
    // Above 0 means that an alias gave the path, 0 that none applies, and below 0 that the path is
    // refused. The buffers are freed before the result is tested, so no return leaks them.
    int mapped = mod_alias_map_path(rq->srv, con, dst->rel_path.data(), dst->rel_path.size(), alias_base, alias_path);
    if (mapped > 0) {
        dst->basedir.assign(CONST_BUF_LEN(alias_base));
        dst->path.assign(CONST_BUF_LEN(alias_path));
    }
    buffer_free(alias_base);
    buffer_free(alias_path);
    if (mapped < 0) return 403;
    if (mapped > 0) return 0;
    dst->basedir.assign(CONST_BUF_LEN(con->physical.doc_root));
    if (dst->basedir.empty() || dst->basedir.back() != '/') dst->basedir += '/';
    // basedir ends in a slash by now, so the one that opens rel_path is left out: "/srv/www/" and
    // "/a/b" give "/srv/www/a/b".
    dst->path = dst->basedir + dst->rel_path.substr(1);
    return 0;
}

// The destination gets the decisions its own URI path would get: this
// module's settings for it and the authentication module's. 0 or a status
// (the authentication module may have set its challenge).
int authorise_destination(webdav_request *rq, const webdav_plugin_data *p, const webdav_resource &dst) {
    // Makes the connection look as if it had asked for the destination, runs the checks, and puts
    // everything back. Between the begin and end calls there must be no return, or the connection
    // would keep the other path.
    server *srv = rq->srv;
    connection *con = rq->con;
    // The authentication check may put another user name on the connection, so the current one is
    // saved and copied back at the end.
    buffer *authed = buffer_init_buffer(con->authed_user);
    config_other_uri_path saved;
    config_other_uri_path_begin(srv, con, dst.rel_path.data(), dst.rel_path.size(), &saved);
    webdav_config dconf;
    mod_webdav_patch_connection(srv, con, p, &dconf);
    int status = 0;
    // Source and destination must share a database, since properties are copied and moved within
    // the one of the request.
    if (!dconf.enabled || dconf.is_readonly || dconf.db != rq->conf.db) {
        status = 403;
    } else {
        // This saved is the status code and hides the outer saved inside this branch. Restoring it
        // leaves the return value as the only carrier of the decision.
        int saved = con->http_status_code;
        if (mod_auth_check_request(srv, con) != HANDLER_GO_ON) status = con->http_status_code ? con->http_status_code : 403;
        con->http_status_code = saved;
    }
    config_other_uri_path_end(srv, con, &saved);
    buffer_copy_string_buffer(con->authed_user, authed);
    buffer_free(authed);
    return status;
}

// The added slash keeps "/ab" from counting as below "/a", while "/a/b" does. A path is not below
// itself, because it must be longer than the folder with its slash.
bool is_below(const std::string &path, const std::string &dir) {
    std::string d = dir;
    if (d.empty() || d.back() != '/') d += '/';
    return path.size() > d.size() && path.compare(0, d.size(), d) == 0;
}

// Stops at one character, so the root stays "/" instead of becoming empty.
std::string without_slash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// First finds the final destination, then makes the checks, then changes files. A file move tries
// a rename and falls back to copy and delete; a folder is copied and, for a move, deleted
// afterwards.
handler_result webdav_copy_move(webdav_request *rq, const webdav_plugin_data *p) {
    connection *con = rq->con;
    bool move = con->request.http_method == HTTP_METHOD_MOVE;
    webdav_resource src = request_resource(con);
    // A copy leaves the source as it is, so only a move needs the source's locks.
    if (move && (!webdav_has_lock(rq, src.rel_path) || !webdav_parent_unlocked(rq, src.rel_path)))
        return finish(rq, 423);

    const char *dest = webdav_header(con, "Destination");
    if (dest == nullptr) return finish(rq, 400);
    // A missing Overwrite header means yes. A present one must be exactly "T" or "F": used is 2
    // for one letter and its closing NUL.
    bool overwrite = true;
    if (const data_string *ow = static_cast<const data_string *>(array_get_element(con->request.headers, "Overwrite"))) {
        if (ow->value->used != 2) return finish(rq, 400);
        if (ow->value->ptr[0] == 'F') overwrite = false;
        else if (ow->value->ptr[0] != 'T') return finish(rq, 400);
    }
    webdav_resource dst;
    if (int st = parse_destination(rq, dest, &dst)) return finish(rq, st);

    struct stat sst;
    int e = webdav_lstat(src, &sst);
    if (e != 0) return finish(rq, e == ENOENT || e == ENOTDIR ? 404 : 403);

    if (!S_ISDIR(sst.st_mode)) {
        // A file copied onto a folder lands inside it.
        struct stat dst_st;
        // Copying /a/x.txt onto the folder /b makes the destination /b/x.txt. This has to come
        // before the lock and permission checks, which must see the final name.
        if (webdav_lstat(dst, &dst_st) == 0 && S_ISDIR(dst_st.st_mode)) {
            const char *name = strrchr(src.rel_path.c_str(), '/');
            name = name ? name + 1 : src.rel_path.c_str();
            dst = webdav_child(dst, name);
        }
    }
    // Nothing is touched before these answers.
    std::string s = without_slash(src.rel_path), d = without_slash(dst.rel_path);
    // File paths are compared as well as URI paths, because an alias can give one file two URIs.
    if (s == d || without_slash(src.path) == without_slash(dst.path)) return finish(rq, 403);
    // A folder copied into itself would keep meeting its own copy.
    if (is_below(d, s) || is_below(without_slash(dst.path), without_slash(src.path))) return finish(rq, 409);
    if (int st = authorise_destination(rq, p, dst)) return finish(rq, st);
    if (!webdav_has_lock(rq, dst.rel_path) || !webdav_parent_unlocked(rq, dst.rel_path)) return finish(rq, 423);
    // A folder moved away, or merged into an existing folder, changes what
    // is below them too.
    if (S_ISDIR(sst.st_mode)) {
        struct stat dst_st;
        // A copy does not change the source's members, so their locks matter only for a move. The
        // destination's members matter for both when the folder exists.
        if (move && !webdav_members_unlocked(rq, src.rel_path)) return finish(rq, 423);
        if (webdav_lstat(dst, &dst_st) == 0 && S_ISDIR(dst_st.st_mode) && !webdav_members_unlocked(rq, dst.rel_path))
            return finish(rq, 423);
    }

    if (!S_ISDIR(sst.st_mode)) {
        struct stat dst_st;
        int status;
        e = webdav_lstat(dst, &dst_st);
        if (e != 0) {
            // Something on the way to the destination is a file, so no name can exist below it.
            // Other errors are taken as a new file, and the steps below fail if it cannot be made.
            if (e == ENOTDIR) return finish(rq, 409);
            status = 201;
        } else {
            if (!overwrite) return finish(rq, 412);
            status = 204;
        }
        if (move) {
            webdav_at from, to;
            if (webdav_open_at(src, &from) == 0 && webdav_open_at(dst, &to) == 0) {
                // Without overwriting, the kernel itself refuses an existing target. This covers a
                // file that appears after the webdav_lstat above; EEXIST then gives the same 412.
                unsigned flags = overwrite ? 0 : RENAME_NOREPLACE;
                if (renameat2(from.dirfd, from.name.c_str(), to.dirfd, to.name.c_str(), flags) == 0) {
                    // The replaced file's properties go first, so they do not mix with those that
                    // arrive from the source.
                    webdav_props_delete(rq, dst.rel_path);
                    webdav_props_move(rq, dst.rel_path, src.rel_path);
                    return finish(rq, status);
                }
                if (errno == EEXIST) return finish(rq, 412);
            }
        }
        // Reached by each copy, and by a move whose rename did not work, for example between two
        // file systems.
        if (int st = webdav_copy_file(rq, src, dst, overwrite)) return finish(rq, st);
        if (move) {
            webdav_at at;
            // The source's properties are dropped only once the source itself is gone.
            if (webdav_open_at(src, &at) == 0 && unlinkat(at.dirfd, at.name.c_str(), 0) == 0)
                webdav_props_delete(rq, src.rel_path);
        }
        return finish(rq, status);
    }

    // A folder.
    {
        struct stat dst_st;
        webdav_at to;
        e = webdav_lstat(dst, &dst_st);
        if (e == 0 && !S_ISDIR(dst_st.st_mode)) {
            if (!overwrite) return finish(rq, 409);
            if (webdav_open_at(dst, &to) != 0 || unlinkat(to.dirfd, to.name.c_str(), 0) != 0) return finish(rq, 403);
            webdav_props_delete(rq, dst.rel_path);
            // The file in the way has been removed, so the code below goes on as if nothing had
            // been there and makes the folder.
            e = ENOENT;
        }
        if (e != 0) {
            if (e == ENOTDIR) return finish(rq, 409);
            // The parent may already be open from removing the file above; a negative dirfd means
            // that it is not.
            if (to.dirfd < 0 && webdav_open_at(dst, &to) != 0) return finish(rq, 409);
            if (mkdirat(to.dirfd, to.name.c_str(), 0700) != 0) return finish(rq, errno == ENOENT ? 409 : 403);
        }
    }
    webdav_props_copy(rq, dst.rel_path, src.rel_path);
    // An error returns before the delete step, so a failed move leaves the source folder in place.
    if (int st = webdav_copy_dir(rq, src, dst, overwrite)) return finish(rq, st);
    if (move) {
        std::string ignored;
        // The source folder itself is removed only after its members are gone. The list of
        // failures is not sent to the client.
        if (webdav_delete_dir(rq, src, &ignored) == 0) {
            webdav_at at;
            if (webdav_open_at(src, &at) == 0 && unlinkat(at.dirfd, at.name.c_str(), AT_REMOVEDIR) == 0)
                webdav_props_delete(rq, src.rel_path);
        }
    }
    return finish(rq, 201);
}

// Used to refuse changes in a read-only context. A new method that writes files or properties has
// to be added here as well as to is_webdav_method.
bool is_writing(int method) {
    switch (method) {
    case HTTP_METHOD_MKCOL:
    case HTTP_METHOD_DELETE:
    case HTTP_METHOD_PUT:
    case HTTP_METHOD_COPY:
    case HTTP_METHOD_MOVE:
    case HTTP_METHOD_PROPPATCH: return true;
    default: return false;
    }
}

// The checks run from general to particular: module on, method known, context writable, client's
// conditions met. Method functions can therefore assume all four and test only locks and the
// resource itself.
handler_result mod_webdav_subrequest_handler(server *srv, connection *con, void *p_d) {
    webdav_plugin_data *p = static_cast<webdav_plugin_data *>(p_d);
    webdav_request rq{srv, con, {}, -1, {}};
    mod_webdav_patch_connection(srv, con, p, &rq.conf);
    if (!rq.conf.enabled || buffer_string_is_empty(con->physical.path)) return HANDLER_GO_ON;
    int method = con->request.http_method;
    if (!is_webdav_method(method)) return HANDLER_GO_ON;
    if (const char *depth = webdav_header(con, "Depth")) {
        long d = strtol(depth, nullptr, 10);
        // Clamped while still a long, so the cast to int loses nothing: 5000 becomes 1000 and -3
        // becomes 0.
        rq.depth = d < 0 ? 0 : d > 1000 ? 1000 : (int)d;
    }
    if (is_writing(method) && rq.conf.is_readonly) return finish(&rq, 403);
    // A client whose lock or entity tag is stale must not change anything,
    // whether or not the resource is locked now.
    if (int status = webdav_if_check(&rq)) return finish(&rq, status);
    switch (method) {
    case HTTP_METHOD_PROPFIND: return webdav_propfind(&rq);
    case HTTP_METHOD_PROPPATCH: return webdav_proppatch(&rq);
    case HTTP_METHOD_LOCK: return webdav_lock(&rq);
    case HTTP_METHOD_UNLOCK: return webdav_unlock(&rq);
    case HTTP_METHOD_MKCOL: return webdav_mkcol(&rq);
    case HTTP_METHOD_DELETE: return webdav_delete(&rq);
    case HTTP_METHOD_PUT: return webdav_put(&rq);
    // Only COPY and MOVE are left at this point. They also need p, to work out the settings that
    // apply at the destination.
    default: return webdav_copy_move(&rq, p);
    }
}

} // namespace

// Absent and empty headers both give null, so callers treat them alike. The pointer is into the
// request's own header list and must not be freed.
const char *webdav_header(const connection *con, const char *name) {
    const data_string *ds = static_cast<const data_string *>(array_get_element(con->request.headers, name));
    return ds && !buffer_string_is_empty(ds->value) ? ds->value->ptr : nullptr;
}

void webdav_log_xml(webdav_request *rq, const char *what, const std::string &text) {
    if (!rq->conf.log_xml) return;
    log_error_write(rq->srv, "mod_webdav.c", __LINE__, "ss", what, text.c_str());
}

// Appends to the write queue and sets the type, but neither the status nor content_finished;
// callers do that with finish.
void webdav_send_xml(webdav_request *rq, const std::string &body) {
    response_header_overwrite(rq->srv, rq->con, CONST_STR_LEN("Content-Type"),
                              CONST_STR_LEN("text/xml; charset=\"utf-8\""));
    buffer *b = chunkqueue_get_append_buffer(rq->con->write_queue);
    buffer_copy_string_len(b, body.data(), body.size());
    webdav_log_xml(rq, "XML-response-body:", body);
}

// The trailing space is part of the text, so that the status number can follow directly.
const char *webdav_http_version(const connection *con) {
    return con->request.http_version == HTTP_VERSION_1_1 ? "HTTP/1.1 " : "HTTP/1.0 ";
}

// Encodes twice, for two readers: first as a URI, then for XML, where characters such as an
// ampersand would break the document.
void webdav_append_href(std::string *out, const std::string &rel_path) {
    buffer *href = buffer_init();
    buffer_append_string_encoded(href, rel_path.data(), rel_path.size(), ENCODING_REL_URI);
    // used counts the closing NUL, so more than 1 means that there is text to add.
    if (href->used > 1) webdav_xml_escape(out, CONST_BUF_LEN(href));
    buffer_free(href);
}

// Appends to ms, so calls for several members build up one list for send_multistatus. The status
// line reads, for example, "HTTP/1.1 423 Locked".
void webdav_gen_response_status_tag(webdav_request *rq, const std::string &rel_path, int status, std::string *ms) {
    *ms += "<D:response xmlns:ns0=\"urn:uuid:c2f41010-65b3-11d1-a29f-00aa00c14882/\">\n<D:href>\n";
    webdav_append_href(ms, rel_path);
    *ms += "</D:href>\n<D:status>\n";
    *ms += webdav_http_version(rq->con);
    *ms += std::to_string(status);
    *ms += ' ';
    // A status without a known name gives null, and the line then ends after the number and a
    // space.
    const char *reason = get_http_status_name(status);
    *ms += reason ? reason : "";
    *ms += "</D:status>\n</D:response>\n";
}

// Lets code outside this module ask whether the request may change rel_path. The answer is 1 for
// yes and 0 for no, and 1 if this module is not loaded, as there are then no locks to respect.
// With membership set, a lock on the parent folder counts too.
int webdav_lock_allows_change(server *srv, connection *con, const std::string &rel_path, bool membership) {
    for (size_t i = 0; i < srv->plugins.used; i++) {
        plugin *pl = srv->plugins.ptr[i];
        // The module is recognised by its hook function, which no other module can have since it
        // is local to this file.
        if (pl->handle_physical != mod_webdav_subrequest_handler || pl->data == nullptr) continue;
        webdav_request rq{srv, con, {}, -1, {}};
        mod_webdav_patch_connection(srv, con, static_cast<const webdav_plugin_data *>(pl->data), &rq.conf);
        if (!webdav_has_lock(&rq, rel_path)) return 0;
        return membership && !webdav_parent_unlocked(&rq, rel_path) ? 0 : 1;
    }
    return 1;
}

// The order in which the hooks run for a request is clean URI, headers, then physical path; the
// last one relies on the body decision made in the second.
int mod_webdav_plugin_init(plugin *p) {
    p->version = PLUGIN_VERSION;
    p->name = buffer_init_string("webdav");
    p->init = mod_webdav_init;
    p->set_defaults = mod_webdav_set_defaults;
    p->cleanup = mod_webdav_free;
    p->handle_uri_clean = mod_webdav_uri_handler;
    p->handle_request_header = mod_webdav_request_header;
    p->handle_physical = mod_webdav_subrequest_handler;
    p->data = nullptr;
    return 0;
}

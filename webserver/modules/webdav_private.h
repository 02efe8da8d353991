#pragma once
// What the WebDAV module's files share: the settings record, the database
// and its statements, the resource record and the safe file-system walk.
// Not for other modules.

#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "webserver/base.h"
#include "webserver/modules/mod_webdav.h"

// The property and lock database of one condition context. Requests hold
// `lock` from a statement's reset to its last step (a PROPPATCH from BEGIN to
// COMMIT, a LOCK from its conflict check to its insert).
struct webdav_db {
    sqlite3 *sql = nullptr;
    std::mutex lock;
    sqlite3_stmt *prop_select = nullptr;
    sqlite3_stmt *prop_names_select = nullptr;
    sqlite3_stmt *prop_replace = nullptr;
    sqlite3_stmt *prop_delete = nullptr;
    sqlite3_stmt *resource_props_delete = nullptr;
    sqlite3_stmt *resource_props_copy = nullptr;
    sqlite3_stmt *resource_props_move = nullptr;
    sqlite3_stmt *lock_insert = nullptr;
    sqlite3_stmt *lock_delete = nullptr;
    sqlite3_stmt *lock_select_by_token = nullptr;
    sqlite3_stmt *lock_select_by_resource = nullptr;
    sqlite3_stmt *lock_refresh = nullptr;
    sqlite3_stmt *lock_purge = nullptr;
    sqlite3_stmt *lock_select_below = nullptr;
};

// Settings of one condition context; the merged copy of a request is a
// value on its stack.
struct webdav_config {
    unsigned short enabled;
    unsigned short is_readonly;
    unsigned short log_xml;
    buffer *sqlite_db_name;
    webdav_db *db; // nullptr when the context names no database
};

struct webdav_plugin_data {
    int id;
    webdav_config **config_storage;
    size_t nconfig;
};

// A resource named twice: its file path, the folder its path is walked from
// (nothing above it is checked for links), and its URI path relative to the
// document root, decoded (the database key).
struct webdav_resource {
    std::string path;
    std::string basedir;
    std::string rel_path;
};

// One request's view: the server, the connection and the merged settings.
struct webdav_request {
    server *srv;
    connection *con;
    webdav_config conf;
    int depth; // -1 without a Depth header
    // Lock tokens named in the lists of the "If" header that hold: the
    // tokens this request has shown it knows (webdav_if_check).
    std::vector<std::string> if_tokens;
};

// ---- webdav_fs.cpp: every file-system change goes through these ----

// An open folder and a name in it ("." for the folder itself). The folder was
// reached from the resource's basedir one component at a time without
// following any link, so whatever is done to `name` stays below basedir.
struct webdav_at {
    int dirfd = -1;
    std::string name;
    webdav_at() = default;
    webdav_at(const webdav_at &) = delete;
    webdav_at &operator=(const webdav_at &) = delete;
    ~webdav_at();
};

// 0, or an errno value (ELOOP for a link on the way, ENOENT/ENOTDIR for a
// missing or non-folder parent, EACCES for a path outside basedir).
int webdav_open_at(const webdav_resource &r, webdav_at *at);
// lstat of the resource (never follows a link). 0 or errno.
int webdav_lstat(const webdav_resource &r, struct stat *st);
// A directory stream of the resource (a folder, not a link), or nullptr.
DIR *webdav_open_dir(const webdav_resource &r);
// The resource's path and URI path with a child name appended.
webdav_resource webdav_child(const webdav_resource &r, const char *name);

// Adds a multistatus response entry with one status.
void webdav_gen_response_status_tag(webdav_request *rq, const std::string &rel_path, int status, std::string *ms);
// Deletes a tree below (not including) the folder; failures become entries.
// Non-zero when something was not deleted.
int webdav_delete_dir(webdav_request *rq, const webdav_resource &dir, std::string *ms);
// Copies a file through a temporary file in the destination folder and a
// rename; the properties follow. 0 or an HTTP status.
int webdav_copy_file(webdav_request *rq, const webdav_resource &src, const webdav_resource &dst, bool overwrite);
// Copies the contents of a folder into an existing folder. 0 or a status.
int webdav_copy_dir(webdav_request *rq, const webdav_resource &src, const webdav_resource &dst, bool overwrite);
// Writes a whole request body to a temporary file beside the target and
// renames it into place. 0 or an HTTP status; -1 when a spooled part of the
// body cannot be read (HANDLER_ERROR).
int webdav_put_whole(webdav_request *rq, const webdav_resource &r, bool *created);
// Writes the request body into an existing file at an offset. 0 or a status.
int webdav_put_range(webdav_request *rq, const webdav_resource &r, off_t offset);

// Hands each unsent piece of the request body to fn in order, marking it
// sent. 0; -1 when a spooled part cannot be read; else fn's non-zero result.
// With a sink descriptor, spooled parts are copied to it inside the kernel
// where the file systems allow, and only the rest goes through fn.
int webdav_body_each(webdav_request *rq, const std::function<int(const char *, size_t)> &fn, int sink = -1);

// ---- webdav_props.cpp ----

int webdav_db_open(server *srv, webdav_config *s);
void webdav_db_close(webdav_db *db);
// The database statements that keep properties in step with files.
void webdav_props_delete(webdav_request *rq, const std::string &rel_path);
void webdav_props_copy(webdav_request *rq, const std::string &dst, const std::string &src);
void webdav_props_move(webdav_request *rq, const std::string &dst, const std::string &src);
// Parses the request body. WEBDAV_XML_OK with *doc set, or another result.
webdav_parse_result webdav_parse_chunkqueue(webdav_request *rq, xmlDoc **doc);
handler_result webdav_propfind(webdav_request *rq);
handler_result webdav_proppatch(webdav_request *rq);
// Sets the answer's status and XML body; a body read failure gives
// HANDLER_ERROR. Shared by the property and lock methods.
handler_result webdav_body_status(webdav_request *rq, webdav_parse_result r);

// ---- webdav_lock.cpp ----

time_t webdav_now(void);
// Evaluates the request's "If" header against the resources it names, every
// request alike: 0 when there is none or it holds (the tokens of its lists
// that hold go to rq->if_tokens), 400 when it is malformed, 412 when no list
// holds.
int webdav_if_check(webdav_request *rq);
// True when the request may change the resource at rel_path: no lock covers
// it (a lock on the path itself, or a Depth-infinity lock on a folder above
// it), or the request submitted the token of one that does.
bool webdav_has_lock(webdav_request *rq, const std::string &rel_path);
// True when the request may change everything below the folder at rel_path:
// no lock lies below it, or the request submitted the token of each one.
bool webdav_members_unlocked(webdav_request *rq, const std::string &rel_path);
// True when the request may add the member at rel_path to its folder or take
// it away: no lock lies on the folder itself (whatever its depth, as a lock
// on a folder also guards which members it has), or the request submitted the
// token of one that does.
bool webdav_parent_unlocked(webdav_request *rq, const std::string &rel_path);
handler_result webdav_lock(webdav_request *rq);
handler_result webdav_unlock(webdav_request *rq);

// ---- mod_webdav.cpp ----

const char *webdav_header(const connection *con, const char *name);
void webdav_log_xml(webdav_request *rq, const char *what, const std::string &text);
// Appends a decoded URI path as the text of an href element: percent-encoded
// (a backslash too, which clients would read as a slash), then escaped for XML.
void webdav_append_href(std::string *out, const std::string &rel_path);
// Queues an XML body with its content type.
void webdav_send_xml(webdav_request *rq, const std::string &body);
const char *webdav_http_version(const connection *con);

// Browser upload: the seventh module, in handle_read_post,
// handle_subrequest_start and connection_reset. A multipart POST to a folder
// streams its file part into a file of that folder while the body arrives;
// an URL-encoded POST deletes each ticked file ("eid" values). The
// directory page then answers the POST with the refreshed listing.
//
// Both happen before the request's own handling, so the module asks the
// authentication module's decision itself, on the same decoded and
// simplified path with the same condition settings, before it creates,
// writes or deletes anything. A browser sends the owner's credentials with
// any page's form, so a form posted from a page of another origin is
// refused (403) before anything is touched. The configuration's guards are
// decided on each target file's own address, not only on the folder's the
// form was posted to, and no form ever writes or removes a user file of the
// authentication module. Files are made and removed relative to the
// target folder's descriptor, and a name is always one path component, so
// nothing outside the folder is reached; a symbolic link at the name is
// never followed. Neither form can show a WebDAV lock token, so what a
// WebDAV client has locked is neither written nor deleted.
//
// An upload is written to a file without a name and put in place of its
// target only once the whole file part has arrived and was written, so a
// full disk or a cut connection leaves a file of the same name as it was,
// and a file still arriving is never listed nor served. An upload that was
// not stored answers with a failure status over the folder's page (507 when
// the disk is full, 423 for a name a WebDAV client has locked, 403 for a
// guarded name, and 403 where the folder takes no uploads at all), and that
// page, the answer to this request alone, says why. An upload stores the
// first file of its form; the page names each other file as not stored.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <string_view>
#include <vector>

#include "webserver/base.h"
#include "webserver/configfile.h"
#include "webserver/httpd_api.h"
#include "webserver/log.h"
#include "webserver/modules/mod_auth.h"
#include "webserver/modules/mod_postfile.h"
#include "webserver/modules/file_replace.h"
#include "webserver/modules/mod_webdav.h"
#include "webserver/modules/modules.h"
#include "webserver/modules/modules_util.h"
#include "webserver/modules/postfile_parse.h"
#include "webserver/modules/upload_registry.h"
#include "webserver/partial_file.h"
#include "webserver/response.h"
#include "webserver/stat_cache.h"

static_assert(offsetof(upload_ctx, path) == 0, "the app reads the path at the record's start");

namespace {

const char POSTFILE_DIR[] = "postfile.dir";
const char FORM_URLENCODED[] = "application/x-www-form-urlencoded";

struct plugin_config {
    buffer *dir;
};

struct plugin_data {
    int id;
    plugin_config **config_storage;
    size_t nconfig;
};

// POST_FOREIGN: a form posted by a page of another origin, answered 403.
enum postfile_kind { POST_IGNORED, POST_UPLOAD, POST_DELETE, POST_FOREIGN };

// What the module keeps per connection, from the first body piece to the
// connection's reset. The upload record comes first so that its address is
// the one handed to the close callback.
struct postfile_conn {
    upload_ctx rec{};
    postfile_kind kind = POST_IGNORED;
    int dirfd = -1;          // the target folder
    std::string folder;      // the decoded, simplified request path, ending in "/"
    std::string doc_root;    // without a closing slash
    bool create_fired = false, close_fired = false, write_failed = false;
    replace_file file;       // the upload's new content until it is in place
    int failed_status = 0;   // the answer when the file part was taken but not stored
    upload_notice notice = UPLOAD_NOTICE_NONE; // what the answering page says about it
    std::string notice_name; // the file's name for that notice
    std::vector<std::string> not_stored; // the form's later files, named in the answer
    size_t not_stored_bytes = 0, not_stored_more = 0;
    upload_parser parser;
    form_reader form;
    server *srv = nullptr;
    connection *con = nullptr;
    plugin_data *p = nullptr;
};

void *mod_postfile_init(void) { return calloc(1, sizeof(plugin_data)); }

handler_result mod_postfile_free(server *srv, void *p_d) {
    (void)srv;
    return plugin_data_free(static_cast<plugin_data *>(p_d), [](plugin_config *s) { buffer_free(s->dir); });
}

handler_result mod_postfile_set_defaults(server *srv, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    size_t n = config_storage_alloc(srv, p);
    for (size_t i = 0; i < n; i++) {
        plugin_config *s = static_cast<plugin_config *>(calloc(1, sizeof(plugin_config)));
        s->dir = buffer_init();
        p->config_storage[i] = s;
        config_key_entry cv[] = {
            {POSTFILE_DIR, s->dir, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
            {nullptr, nullptr, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET},
        };
        if (config_insert_values_global(srv, config_context_at(srv, i)->value, cv) != 0) return HANDLER_ERROR;
    }
    return HANDLER_GO_ON;
}

int mod_postfile_patch_connection(server *srv, connection *con, const plugin_data *p, plugin_config *out) {
    *out = *p->config_storage[0];
    for (size_t i = 1; i < p->nconfig && i < srv->config_context->used; i++) {
        data_config *dc = config_context_at(srv, i);
        if (!config_check_cond(srv, con, dc)) continue;
        for (size_t j = 0; j < dc->value->used; j++) {
            if (buffer_is_equal_string(dc->value->data[j]->key, CONST_STR_LEN(POSTFILE_DIR)))
                out->dir = p->config_storage[i]->dir;
        }
    }
    return 0;
}

// One path component: not empty, not "." or "..", no slash, no NUL.
bool single_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Whether an errno value says there is no room for the file (a full disk,
// a quota, a file size limit): those alone show the full-disk notice.
bool disk_full(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG; }

// The answer to an upload that could not be stored, for an errno value.
int failure_status(int e) { return disk_full(e) ? 507 : 500; }

// Gives up the upload's file (its temporary file goes; the target stays as
// it was) and fires the close callback, once per created file. After the
// new content was put in place this only fires the callback. The record's
// `stored` tells the app whether the file under that path is the upload or
// still the old one.
void finish_file(postfile_conn *pc) {
    replace_file_discard(&pc->file);
    pc->rec.fd = -1;
    if (pc->create_fired && !pc->close_fired) {
        pc->close_fired = true;
        execCloseCallback(&pc->rec);
    }
}

// Whether the WebDAV locks let a form change the member `name` of the target
// folder. The form shows no lock token, so a file under a lock (its own, or a
// folder's Depth-infinity lock) is left alone, and so is the membership of a
// folder that is locked itself: a name is added or removed only when no
// lock lies on the folder.
bool lock_allows(postfile_conn *pc, const std::string &name) {
    struct stat st;
    bool present = fstatat(pc->dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return webdav_lock_allows_change(pc->srv, pc->con, pc->folder + name, !present || pc->kind == POST_DELETE);
}

// Whether the member `name` of the target folder is one that no form may
// write or remove: a user file of the authentication module, or a name
// whose own address the configuration keeps this module away from (the
// guards match addresses; the form names its files in the body).
bool target_guarded(postfile_conn *pc, const std::string &name) {
    if (http_auth_is_user_file(pc->srv, pc->dirfd, name.c_str())) return true;
    // The name of a file still being written is the writer's alone.
    if (partial_file_name(name)) return true;
    const std::string target = pc->folder + name;
    config_other_uri_path saved;
    config_other_uri_path_begin(pc->srv, pc->con, target.data(), target.size(), &saved);
    plugin_config conf;
    mod_postfile_patch_connection(pc->srv, pc->con, pc->p, &conf);
    bool guarded = buffer_string_is_empty(conf.dir);
    config_other_uri_path_end(pc->srv, pc->con, &saved);
    return guarded;
}

// The file part is not stored, for a reason the answering page tells.
void refuse_upload(postfile_conn *pc, int status, upload_notice notice, std::string_view name) {
    pc->failed_status = status;
    pc->notice = notice;
    pc->notice_name.assign(name);
}

// The scheme and authority (host and port) of an origin or URL text: what
// comes before "://", and what lies between it and the next "/", "?" or
// "#"; both empty when there is no "://".
struct url_origin {
    std::string_view scheme, authority;
};

url_origin url_origin_of(std::string_view url) {
    size_t sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    std::string_view rest = url.substr(sep + 3);
    return {url.substr(0, sep), rest.substr(0, rest.find_first_of("/?#"))};
}

std::string_view buffer_view(const buffer *b) {
    return buffer_string_is_empty(b) ? std::string_view() : std::string_view(b->ptr, b->used - 1);
}

bool same_text_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether the form comes from a page of another origin than this server's
// own (the scheme it is reached by, and the request's Host): its Origin
// header, or without one its Referer, names another scheme, host or port,
// or is the opaque "null". A page served over https is another origin even
// when it names the same host and port, since a port that speaks plain
// http is not where that page came from. A request with neither header (a
// client that is not a browser) is not refused here.
bool from_other_origin(connection *con) {
    const data_string *origin = static_cast<const data_string *>(array_get_element(con->request.headers, "Origin"));
    const data_string *referer = static_cast<const data_string *>(array_get_element(con->request.headers, "Referer"));
    const data_string *named = origin != nullptr ? origin : referer;
    if (named == nullptr) return false;
    std::string_view own_scheme = buffer_view(con->uri.scheme);
    std::string_view own = buffer_view(con->uri.authority);
    url_origin theirs = url_origin_of(buffer_view(named->value));
    // uri.authority is kept in lower case; schemes and host names compare
    // without case.
    return own.empty() || own_scheme.empty() || !same_text_nocase(theirs.scheme, own_scheme) ||
           !same_text_nocase(theirs.authority, own);
}

// ---- upload ----

int on_file_begin(void *ctx, std::string_view name) {
    postfile_conn *pc = static_cast<postfile_conn *>(ctx);
    if (!single_component(name)) return -1;
    std::string path = pc->doc_root + pc->folder + std::string(name);
    if (path.size() >= sizeof(pc->rec.path)) return -1;
    if (target_guarded(pc, std::string(name))) {
        log_error_write(pc->srv, __FILE__, __LINE__, "ss", "upload refused: a guarded name:", path.c_str());
        refuse_upload(pc, 403, UPLOAD_NOTICE_GUARDED, name);
        return -1;
    }
    if (!lock_allows(pc, std::string(name))) {
        log_error_write(pc->srv, __FILE__, __LINE__, "ss", "upload refused: locked by a WebDAV client:", path.c_str());
        refuse_upload(pc, 423, UPLOAD_NOTICE_LOCKED, name);
        return -1;
    }
    memcpy(pc->rec.path, path.c_str(), path.size() + 1);

    std::string target = pc->folder + std::string(name);
    buffer_copy_string_len(pc->con->upload_target_path, target.data(), target.size());
    pc->con->upload_bytes_written = 0;
    upload_registry_set(pc->con, target, pc->con->request.content_length);

    pc->create_fired = true;
    execFileCreateCallback(pc->rec.path);
    // The name is one component in the folder's descriptor. Only a regular
    // file is replaced: a symbolic link planted under that name, or a
    // folder, is refused as it was never followed.
    std::string n(name);
    struct stat st;
    if (fstatat(pc->dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        log_error_write(pc->srv, __FILE__, __LINE__, "ss", "upload: cannot create, not a file:", pc->rec.path);
        // The folder's page answers a 403 and lists the link under the
        // name, so it says the file was not stored; a 409 gets the core's page.
        if (S_ISDIR(st.st_mode)) pc->failed_status = 409;
        else refuse_upload(pc, 403, UPLOAD_NOTICE_GUARDED, name);
        return 0;
    }
    if (int e = replace_file_open(&pc->file, pc->dirfd, n)) {
        log_error_write(pc->srv, __FILE__, __LINE__, "sss", "upload: cannot create", pc->rec.path, strerror(e));
        pc->failed_status = failure_status(e);
        if (disk_full(e)) {
            pc->notice = UPLOAD_NOTICE_DISK_FULL;
            setTooLarge(1);
        }
        return 0;
    }
    pc->rec.fd = pc->file.fd;
    return 0;
}

// A write or the final rename failed: the old file stays, the temporary
// file goes, and when the disk is full the folder's page says so.
void upload_failed(postfile_conn *pc, const char *what, int e) {
    log_error_write(pc->srv, __FILE__, __LINE__, "ssss", "upload:", what, pc->rec.path, strerror(e));
    pc->write_failed = true;
    pc->failed_status = failure_status(e);
    finish_file(pc);
    if (disk_full(e)) {
        pc->notice = UPLOAD_NOTICE_DISK_FULL;
        setTooLarge(1);
    }
}

void on_file_data(void *ctx, const char *bytes, size_t len) {
    postfile_conn *pc = static_cast<postfile_conn *>(ctx);
    if (pc->file.fd < 0 || pc->write_failed) return;
    if (int e = replace_file_write(&pc->file, bytes, len)) return upload_failed(pc, "write failed", e);
    pc->con->upload_bytes_written += (off_t)len;
}

// The whole file part has arrived and was written: it takes its name,
// unless a WebDAV client has locked the name while the body arrived.
void on_file_end(void *ctx) {
    postfile_conn *pc = static_cast<postfile_conn *>(ctx);
    if (pc->file.fd < 0 || pc->write_failed) return;
    pc->rec.fd = -1;
    if (!lock_allows(pc, pc->file.name)) {
        log_error_write(pc->srv, __FILE__, __LINE__, "ss", "upload refused: locked by a WebDAV client:", pc->rec.path);
        pc->write_failed = true;
        refuse_upload(pc, 423, UPLOAD_NOTICE_LOCKED, pc->file.name);
        finish_file(pc);
        return;
    }
    if (int e = replace_file_commit(&pc->file)) return upload_failed(pc, "cannot put in place", e);
    pc->rec.stored = 1;
}

// A file of the form after the first: not stored, but named in the answer.
// A form of many tiny parts keeps only so many names; the rest are counted.
void on_file_skipped(void *ctx, std::string_view name) {
    postfile_conn *pc = static_cast<postfile_conn *>(ctx);
    constexpr size_t NAMES_KEPT_BYTES = 4096;
    if (pc->not_stored_bytes + name.size() > NAMES_KEPT_BYTES) {
        pc->not_stored_more++;
        return;
    }
    pc->not_stored_bytes += name.size();
    pc->not_stored.emplace_back(name);
}

const upload_parser_events UPLOAD_EVENTS = {on_file_begin, on_file_data, on_file_end, on_file_skipped};

// The boundary text of a multipart Content-Type: after "boundary=", without
// quotes, up to a ";" or blank. False when there is none.
bool content_type_boundary(std::string_view ct, std::string_view *out) {
    size_t at = ct.find("boundary=");
    if (at == std::string_view::npos) return false;
    std::string_view b = ct.substr(at + 9);
    if (!b.empty() && b.front() == '"') {
        b.remove_prefix(1);
        b = b.substr(0, b.find('"'));
    } else {
        b = b.substr(0, b.find_first_of("; \t"));
    }
    *out = b;
    return !b.empty();
}

// ---- delete ----

void on_delete_value(void *ctx, const std::string &name) {
    postfile_conn *pc = static_cast<postfile_conn *>(ctx);
    if (name.size() > 1023 || !single_component(name)) return;
    std::string path = pc->doc_root + pc->folder + name;
    if (target_guarded(pc, name)) {
        log_error_write(pc->srv, __FILE__, __LINE__, "ss", "delete refused: a guarded name:", path.c_str());
        buffer_copy_string_len(pc->con->delete_failed_path, path.data(), path.size());
        return;
    }
    if (!lock_allows(pc, name)) {
        log_error_write(pc->srv, __FILE__, __LINE__, "ss", "delete refused: locked by a WebDAV client:", path.c_str());
        buffer_copy_string_len(pc->con->delete_failed_path, path.data(), path.size());
        return;
    }
    // unlinkat without AT_REMOVEDIR leaves folders alone, and removes a
    // symbolic link itself, never what it points to.
    if (unlinkat(pc->dirfd, name.c_str(), 0) != 0) {
        buffer_copy_string_len(pc->con->delete_failed_path, path.data(), path.size());
    } else {
        buffer_reset(pc->con->delete_failed_path);
    }
}

// ---- hooks ----

// Everything the first body piece decides: whether this POST is ours, what
// it does, whether the authentication module would allow it, and the
// target folder.
void postfile_start(server *srv, connection *con, plugin_data *p, postfile_conn *pc) {
    pc->srv = srv;
    pc->con = con;
    pc->p = p;
    pc->rec.fd = -1;

    // The request's view as the core will build it after the body, so that
    // the settings and the authentication decision are those of the
    // request's own handling.
    http_response_split_uri(srv, con);
    http_response_clean_uri(srv, con);
    plugin_config conf;
    mod_postfile_patch_connection(srv, con, p, &conf);
    if (buffer_string_is_empty(conf.dir)) return;

    const char *ct = con->request.http_content_type;
    postfile_kind kind = POST_IGNORED;
    std::string_view boundary;
    if (ct != nullptr && strcmp(ct, FORM_URLENCODED) == 0) {
        kind = POST_DELETE;
    } else if (ct != nullptr && content_type_boundary(ct, &boundary)) {
        if (boundary.size() >= sizeof(pc->rec.boundary)) return;
        kind = POST_UPLOAD;
    } else {
        return;
    }

    if (!http_auth_request_allowed(srv, con)) {
        log_error_write(srv, __FILE__, __LINE__, "sb", "upload or delete refused: not authenticated for", con->uri.path);
        return;
    }
    if (from_other_origin(con)) {
        log_error_write(srv, __FILE__, __LINE__, "sb", "upload or delete refused: posted from another origin to",
                        con->uri.path);
        pc->kind = POST_FOREIGN;
        return;
    }

    std::string folder(con->uri.path->ptr, con->uri.path->used - 1);
    if (folder.empty() || folder.back() != '/') folder += '/';
    if (path_names_partial_file(folder)) return; // no resource: the core answers 404
    std::string root = buffer_string_is_empty(con->conf.document_root)
                           ? std::string()
                           : std::string(con->conf.document_root->ptr, con->conf.document_root->used - 1);
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (root.empty()) return;

    buffer *dir = buffer_init_string((root + folder).c_str());
    if (!con->conf.follow_symlink) {
        // The core refuses a path through a symbolic link when links are not
        // followed; the folder of an upload is held to the same rule.
        stat_cache_held sce(srv);
        bool refused = sce.get(con, dir) != HANDLER_GO_ON || sce->is_symlink;
        if (refused) {
            buffer_free(dir);
            return;
        }
    }
    pc->dirfd = open(dir->ptr, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    buffer_free(dir);
    if (pc->dirfd < 0) return;

    pc->folder = folder;
    pc->doc_root = root;
    pc->kind = kind;
    if (kind == POST_UPLOAD) {
        memcpy(pc->rec.boundary, boundary.data(), boundary.size());
        pc->rec.boundary[boundary.size()] = '\0';
        upload_parser_init(&pc->parser, boundary);
        con->upload_bytes_written = 0;
    }
}

handler_result mod_postfile_read_post(server *srv, connection *con, void *p_d, const char *bytes, size_t len) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    if (con->request.http_method != HTTP_METHOD_POST) return HANDLER_GO_ON;
    postfile_conn *pc = static_cast<postfile_conn *>(con->plugin_ctx[p->id]);
    if (pc == nullptr) {
        pc = new postfile_conn();
        con->plugin_ctx[p->id] = pc;
        postfile_start(srv, con, p, pc);
    }
    if (pc->kind == POST_IGNORED || pc->kind == POST_FOREIGN) return HANDLER_GO_ON;

    bool last = (size_t)pc->rec.bytes_seen + len >= con->request.content_length;
    if (pc->kind == POST_UPLOAD) {
        upload_parser_feed(&pc->parser, bytes, len, &UPLOAD_EVENTS, pc);
        pc->rec.state = pc->parser.state;
    } else {
        form_reader_feed(&pc->form, bytes, len, last, on_delete_value, pc);
    }
    pc->rec.bytes_seen += (off_t)len;

    if (last && pc->kind == POST_UPLOAD && pc->create_fired) {
        // A file part whose closing delimiter never came is not stored.
        if (pc->file.fd >= 0) {
            log_error_write(srv, __FILE__, __LINE__, "ss", "upload: the file part did not end:", pc->rec.path);
            pc->failed_status = 400;
        }
        finish_file(pc);
        // A request-header field of the access log can show the stored file;
        // an X-Sendfile header the client sent itself does not stand in for it.
        data_string *ds = static_cast<data_string *>(array_get_element(con->request.headers, "X-Sendfile"));
        if (ds != nullptr) {
            buffer_copy_string(ds->value, pc->rec.path);
        } else {
            ds = data_string_init();
            buffer_copy_string(ds->key, "X-Sendfile");
            buffer_copy_string(ds->value, pc->rec.path);
            array_insert_unique(con->request.headers, ds);
        }
    }
    return HANDLER_GO_ON;
}

// The body of an upload or a delete form is this module's where "postfile.dir"
// is set; any other POST body is read by nobody.
handler_result mod_postfile_request_header(server *srv, connection *con, void *p_d) {
    if (con->request.http_method != HTTP_METHOD_POST) return HANDLER_GO_ON;
    plugin_config conf;
    mod_postfile_patch_connection(srv, con, static_cast<plugin_data *>(p_d), &conf);
    if (buffer_string_is_empty(conf.dir)) return HANDLER_GO_ON;
    const char *ct = con->request.http_content_type;
    std::string_view boundary;
    if (ct != nullptr && (strcmp(ct, FORM_URLENCODED) == 0 || content_type_boundary(ct, &boundary)))
        con->body_wanted = 1;
    return HANDLER_GO_ON;
}

handler_result mod_postfile_subrequest_start(server *srv, connection *con, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    postfile_conn *pc = static_cast<postfile_conn *>(con->plugin_ctx[p->id]);
    if (pc != nullptr && pc->kind == POST_FOREIGN) {
        con->http_status_code = 403;
        con->content_finished = 1;
        return HANDLER_FINISHED;
    }
    if (pc == nullptr || pc->kind != POST_UPLOAD) return HANDLER_GO_ON;
    // The folder's page still answers, under a status that says the upload
    // was not stored.
    if (pc->failed_status != 0) con->http_status_code = pc->failed_status;
    plugin_config conf;
    mod_postfile_patch_connection(srv, con, p, &conf);
    if (!buffer_string_is_empty(conf.dir) && (size_t)pc->rec.bytes_seen == con->request.content_length)
        con->request.content_length = 0; // the body has been consumed here
    return HANDLER_GO_ON;
}

handler_result mod_postfile_connection_reset(server *srv, connection *con, void *p_d) {
    (void)srv;
    plugin_data *p = static_cast<plugin_data *>(p_d);
    postfile_conn *pc = static_cast<postfile_conn *>(con->plugin_ctx[p->id]);
    if (pc == nullptr) return HANDLER_GO_ON;
    // A body cut short: its unfinished file goes and the close is reported
    // once, before the progress answer can say the upload is over.
    finish_file(pc);
    upload_registry_clear(con);
    if (pc->dirfd >= 0) close(pc->dirfd);
    delete pc;
    con->plugin_ctx[p->id] = nullptr;
    return HANDLER_GO_ON;
}

plugin_data *postfile_data(server *srv) {
    for (size_t i = 0; i < srv->plugins.used; i++) {
        const plugin *pl = srv->plugins.ptr[i];
        if (pl->handle_read_post == mod_postfile_read_post && pl->data != nullptr)
            return static_cast<plugin_data *>(pl->data);
    }
    return nullptr;
}

bool takes_uploads(server *srv, connection *con, plugin_data *p) {
    plugin_config conf;
    mod_postfile_patch_connection(srv, con, p, &conf);
    return !buffer_string_is_empty(conf.dir);
}

upload_report request_report(server *srv, connection *con) {
    upload_report report;
    plugin_data *p = postfile_data(srv);
    if (p == nullptr || con->request.http_method != HTTP_METHOD_POST) return report;
    const postfile_conn *pc = static_cast<const postfile_conn *>(con->plugin_ctx[p->id]);
    if (pc == nullptr || pc->kind == POST_IGNORED) {
        // An upload form posted where uploads are off: its body is not even
        // read, and the answer says the file was not stored.
        const char *ct = con->request.http_content_type;
        std::string_view boundary;
        if (ct != nullptr && content_type_boundary(ct, &boundary) && !takes_uploads(srv, con, p))
            report.notice = UPLOAD_NOTICE_OFF;
        return report;
    }
    if (pc->kind != POST_UPLOAD) return report;
    report.notice = pc->notice;
    report.name = pc->notice_name;
    report.not_stored = pc->not_stored;
    report.not_stored_more = pc->not_stored_more;
    return report;
}

bool request_takes_uploads(server *srv, connection *con) {
    plugin_data *p = postfile_data(srv);
    return p != nullptr && takes_uploads(srv, con, p);
}

} // namespace

upload_report postfile_request_report(server *srv, connection *con) { return request_report(srv, con); }

bool postfile_takes_uploads(server *srv, connection *con) { return request_takes_uploads(srv, con); }

int mod_postfile_plugin_init(plugin *p) {
    p->version = PLUGIN_VERSION;
    p->name = buffer_init_string("postfile");
    p->init = mod_postfile_init;
    p->set_defaults = mod_postfile_set_defaults;
    p->cleanup = mod_postfile_free;
    p->handle_request_header = mod_postfile_request_header;
    p->handle_read_post = mod_postfile_read_post;
    p->handle_subrequest_start = mod_postfile_subrequest_start;
    p->connection_reset = mod_postfile_connection_reset;
    p->data = nullptr;
    return 0;
}

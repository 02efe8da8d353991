// Directory page: the eighth module, in handle_subrequest_start. Answers a
// folder address (ending in a slash) with a page listing the folder, with
// the upload and delete forms that post back to the same address.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "webserver/base.h"
#include "webserver/configfile.h"
#include "webserver/httpd_api.h"
#include "webserver/kana.h"
#include "webserver/log.h"
#include "webserver/partial_file.h"
#include "webserver/modules/mod_postfile.h"
#include "webserver/modules/modules.h"
#include "webserver/modules/modules_util.h"
#include "webserver/response.h"
#include "webserver/stat_cache.h"

namespace {

// Each value is the row of its setting in BOOL_KEYS and its slot in both flags arrays, so the two
// lists must keep the same order. A value added here without a string there leaves a null entry,
// which reads as the end marker in set_defaults and goes to strlen in patch_connection.
enum key_index {
    K_ACTIVATE, K_HIDE_DOTFILES, K_SHOW_README, K_HIDE_README, K_SHOW_HEADER, K_HIDE_HEADER, K_SERVER_DIRLISTING,
    K_SHOW_UPLOAD, K_BOOL_COUNT
};
const char *const BOOL_KEYS[K_BOOL_COUNT] = {
    "dir-listing.activate",        "dir-listing.hide-dotfiles",    "dir-listing.show-readme",
    "dir-listing.hide-readme-file", "dir-listing.show-header",      "dir-listing.hide-header-file",
    "server.dir-listing",          "dir-listing.show-upload",
};
// Indexes TEXT_KEYS and the texts arrays, under the same rule as the list above: one string per
// value, in the same order, with the count last.
enum text_index {
    T_EXTERNAL_CSS, T_ENCODING, T_FOOTER, T_HEADER, T_SPACER, T_UPICON, T_DELETE_LABEL, T_RELOAD_LABEL,
    T_UPLOAD_LABEL, T_STATUS_MESS, T_DELETE_MESS, T_UPLOAD_MESS, T_FULL_MESS, T_UPLOAD_FL_LABEL, T_TEXT_COUNT
};
const char *const TEXT_KEYS[T_TEXT_COUNT] = {
    "dir-listing.external-css", "dir-listing.encoding",     "dir-listing.set-footer",   "dir-listing.set-header",
    "dir-listing.spacer",       "dir-listing.upicon",       "dir-listing.delete-label", "dir-listing.reload-label",
    "dir-listing.upload-label", "dir-listing.status-mess",  "dir-listing.delete-mess",  "dir-listing.upload-mess",
    "dir-listing.full-mess",    "dir-listing.upload-fl-label",
};
// Kept apart from the two tables because its value is a list of patterns to compile, which
// excludes_buffer_append reads from the configuration itself.
const char DIRLISTING_EXCLUDE[] = "dir-listing.exclude";

// Where the page's scripts and images come from, and the relay web host
// whose name in the page address selects the relay status image.
const char ASSET_SITE_URL[] = "";
const char RELAY_WEB_HOST[] = "tarnwick.net";
// Last choice for the foot of the page, used when neither the footer setting nor the server tag
// has text.
const char DEFAULT_FOOTER[] = "twkhttpd/1.4.19";

// One compiled exclude pattern. The struct has no destructor and copies share the regex pointer,
// so the code is freed once, in mod_dirlisting_free, through the plugin_config that holds it.
struct exclude_item {
    pcre2_code *regex;
    std::string source;
};

// The settings of one configuration context, as read at startup. It owns its regexes and text
// buffers; requests only borrow them through merged_config.
struct plugin_config {
    std::vector<exclude_item> excludes;
    unsigned short flags[K_BOOL_COUNT];
    buffer *texts[T_TEXT_COUNT];
};

// Comes from calloc and goes back through free, so no constructor or destructor runs: members must
// stay plain types for which all-zero bytes are a good start.
struct plugin_data {
    int id;
    // One slot per configuration context, with the global context at index 0.
    plugin_config **config_storage;
    size_t nconfig;
};

// The settings that hold for one request. The excludes and texts point into the plugin_config
// objects, so it must not outlive them and must not free them.
struct merged_config {
    const std::vector<exclude_item> *excludes;
    unsigned short flags[K_BOOL_COUNT];
    const buffer *texts[T_TEXT_COUNT];
    // Gives an empty string for a setting that is unset or empty, so callers test empty() and need
    // no null check.
    std::string text(text_index i) const {
        return buffer_string_is_empty(texts[i]) ? std::string() : std::string(texts[i]->ptr);
    }
};

// The zeroed block has nconfig 0 and a null config_storage, so mod_dirlisting_free can take it
// even when set_defaults was not run.
void *mod_dirlisting_init(void) { return calloc(1, sizeof(plugin_data)); }

handler_result mod_dirlisting_free(server *srv, void *p_d) {
    (void)srv;
    plugin_data *p = static_cast<plugin_data *>(p_d);
    if (p == nullptr) return HANDLER_GO_ON;
    for (size_t i = 0; i < p->nconfig; i++) {
        plugin_config *s = p->config_storage[i];
        // set_defaults fills the slots one by one and can return at an error, so a slot without an
        // object is stepped over.
        if (s == nullptr) continue;
        // The vector frees only its own memory, so the compiled patterns have to go before the
        // delete below, while they can still be reached.
        for (exclude_item &e : s->excludes) pcre2_code_free(e.regex);
        for (buffer *b : s->texts) buffer_free(b);
        delete s;
    }
    free(p->config_storage);
    free(p);
    return HANDLER_GO_ON;
}

// Compiles one context's exclude list into out. A missing key leaves the list empty. A value of
// the wrong type or a pattern that does not compile is logged and skipped, and startup goes on
// with the remaining patterns.
void excludes_buffer_append(server *srv, const array *ca, std::vector<exclude_item> *out) {
    const data_value *du = array_get_element(ca, DIRLISTING_EXCLUDE);
    if (du == nullptr) return;
    if (du->type != TYPE_ARRAY) {
        log_error_write(srv, __FILE__, __LINE__, "sss", "unexpected type for key: ", DIRLISTING_EXCLUDE,
                        "array of strings");
        return;
    }
    const array *list = static_cast<const data_array *>(du)->value;
    for (size_t j = 0; j < list->used; j++) {
        const data_value *el = list->data[j];
        if (el->type != TYPE_STRING) {
            log_error_write(srv, __FILE__, __LINE__, "sssbs", "unexpected type for key: ", DIRLISTING_EXCLUDE, "[",
                            el->key, "](string)");
            continue;
        }
        const buffer *pat = static_cast<const data_string *>(el)->value;
        int err = 0;
        PCRE2_SIZE off = 0;
        // The buffer's used count includes the closing NUL, so the pattern length is used - 1, or
        // 0 for a buffer never filled. No options are given: matching is case-sensitive, and a
        // pattern may match anywhere in a name unless it anchors itself.
        pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat->ptr ? pat->ptr : ""),
                                       pat->used ? pat->used - 1 : 0, 0, &err, &off, nullptr);
        if (re == nullptr) {
            log_error_write(srv, __FILE__, __LINE__, "sb", "pcre-compile failed for", pat);
            continue;
        }
        out->push_back({re, pat->ptr ? pat->ptr : ""});
    }
}

// Builds one plugin_config per context. The table cv ties each key to the place its value is
// stored, config_insert_values_global fills those places, and the exclude list is compiled
// afterwards. An error from the insert stops the setup with HANDLER_ERROR; what was built so far
// stays in config_storage for mod_dirlisting_free.
handler_result mod_dirlisting_set_defaults(server *srv, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    size_t n = config_storage_alloc(srv, p);
    for (size_t i = 0; i < n; i++) {
        // The empty braces zero the flags and text pointers, so a switch that the context does not
        // name stays off.
        plugin_config *s = new plugin_config{};
        // Stored before anything can fail, so that the cleanup finds the object after an early
        // return.
        p->config_storage[i] = s;
        std::vector<config_key_entry> cv;
        // Has no destination: this entry only names the key, and its value is compiled below.
        cv.push_back({DIRLISTING_EXCLUDE, nullptr, T_CONFIG_LOCAL, T_CONFIG_SCOPE_CONNECTION});
        for (int k = 0; k < K_BOOL_COUNT; k++)
            cv.push_back({BOOL_KEYS[k], &s->flags[k], T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION});
        for (int k = 0; k < T_TEXT_COUNT; k++) {
            // The buffer must exist before its address goes into cv. This loop ends before the
            // insert can fail, so a context that fails there still has a buffer in every text
            // slot.
            s->texts[k] = buffer_init();
            cv.push_back({TEXT_KEYS[k], s->texts[k], T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION});
        }
        // A null key ends the table.
        cv.push_back({nullptr, nullptr, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET});
        data_config *dc = config_context_at(srv, i);
        if (config_insert_values_global(srv, dc->value, cv.data()) != 0) return HANDLER_ERROR;
        excludes_buffer_append(srv, dc->value, &s->excludes);
    }
    return HANDLER_GO_ON;
}

// Starts from the global context and lays each matching context over it in configuration order, so
// the last one that names a key wins. Only keys written in a context are taken from it. If the
// global context sets a footer and a matching one sets only the spacer, the footer stays and the
// spacer changes.
void mod_dirlisting_patch_connection(server *srv, connection *con, const plugin_data *p, merged_config *out) {
    const plugin_config *g = p->config_storage[0];
    out->excludes = &g->excludes;
    std::copy(g->flags, g->flags + K_BOOL_COUNT, out->flags);
    std::copy(g->texts, g->texts + T_TEXT_COUNT, out->texts);
    for (size_t i = 1; i < p->nconfig && i < srv->config_context->used; i++) {
        data_config *dc = config_context_at(srv, i);
        // Conditions are checked against the connection as it stands now, so the result holds for
        // this request only.
        if (!config_check_cond(srv, con, dc)) continue;
        const plugin_config *s = p->config_storage[i];
        for (size_t j = 0; j < dc->value->used; j++) {
            const buffer *key = dc->value->data[j]->key;
            // The list is replaced as a whole, not added to: a context with its own exclude list
            // drops the global patterns for its requests.
            if (buffer_is_equal_string(key, CONST_STR_LEN(DIRLISTING_EXCLUDE))) out->excludes = &s->excludes;
            for (int k = 0; k < K_BOOL_COUNT; k++)
                if (buffer_is_equal_string(key, BOOL_KEYS[k], strlen(BOOL_KEYS[k]))) out->flags[k] = s->flags[k];
            for (int k = 0; k < T_TEXT_COUNT; k++)
                if (buffer_is_equal_string(key, TEXT_KEYS[k], strlen(TEXT_KEYS[k]))) out->texts[k] = s->texts[k];
        }
    }
    // "server.dir-listing" is the same setting as "dir-listing.activate".
    if (out->flags[K_SERVER_DIRLISTING]) out->flags[K_ACTIVATE] = 1;
}

// ---- escaping: each place a text goes gets its own ----

// Element text and attribute values (double- or single-quoted).
std::string html(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#x22;"; break;
        case '\'': out += "&#x27;"; break;
        default:
            // The cast matters where char is signed: a UTF-8 byte such as 0xE3 would be negative
            // there, and would pass for a control character. With it, bytes from 0x80 up are
            // copied unchanged by the last branch.
            if ((unsigned char)c < 0x20 || c == 0x7f) {
                // The longest reference is six characters, such as "&#x1f;", so eight bytes hold
                // it with the closing NUL. Line feeds also take this path and become "&#xa;",
                // which still breaks the line inside the readme's pre element.
                char ref[8];
                snprintf(ref, sizeof(ref), "&#x%x;", (unsigned char)c);
                out += ref;
            } else {
                out += c;
            }
        }
    }
    return out;
}

// A path segment inside a URL (the slash encoded too).
std::string url_part(std::string_view s) {
    buffer *b = buffer_init();
    buffer_copy_string_len(b, "", 0);
    buffer_append_string_encoded(b, s.data(), s.size(), ENCODING_REL_URI_PART);
    std::string out = b->ptr ? b->ptr : "";
    buffer_free(b);
    return out;
}

// A JavaScript string literal's contents: only letters, digits and a few
// harmless marks stay; everything else becomes \xHH or \uHHHH, so neither a
// quote nor "</script>" can end the literal or the element.
std::string js(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '.' || c == ':' || c == '/' || c == '-' || c == '_' || c == '%' || c == ' ' ||
            c >= 0x80) {
            if (c >= 0x80) {
                char esc[8];
                snprintf(esc, sizeof(esc), "\\x%02x", c);
                out += esc;
            } else {
                out += (char)c;
            }
        } else {
            // Four characters and a NUL. A single quote becomes \x27 and a less-than sign \x3c, so
            // the result has no quote or angle bracket of its own.
            char esc[8];
            snprintf(esc, sizeof(esc), "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

// One row of the listing. The name is the composed (NFC) form made in http_list_directory, which
// can differ in bytes from the name on disk.
struct dir_entry {
    std::string name;
    time_t mtime;
    off_t size;
};

// Comb sort by name in byte order.
void http_dirls_sort(std::vector<dir_entry> &ent) {
    size_t gap = ent.size();
    bool swapped = true;
    // Sorting ends only after a pass at gap 1 that swapped nothing, since that alone proves
    // neighbours are in order. An empty list makes one idle pass and leaves.
    while (gap > 1 || swapped) {
        if (gap > 1) {
            gap = gap * 10 / 13;
            // Gaps of 9 and 10 are replaced by 11, the known comb sort refinement that gives a
            // better run down to 1. For 16 entries the gaps are 12, 11, 8, 6, 4, 3, 2, 1: 12 * 10
            // / 13 gives 9, which becomes 11.
            if (gap == 9 || gap == 10) gap = 11;
            if (gap < 1) gap = 1;
        }
        swapped = false;
        for (size_t i = 0; i + gap < ent.size(); i++) {
            // Strictly greater, so equal names are never swapped; otherwise two equal neighbours
            // would keep the loop running for ever.
            if (strcmp(ent[i].name.c_str(), ent[i + gap].name.c_str()) > 0) {
                std::swap(ent[i], ent[i + gap]);
                swapped = true;
            }
        }
    }
}

} // namespace

// Writes a size with one decimal and a unit, the smallest unit being K. The first division already
// gives K, so u starts there and moves on one letter per further division. 1536 gives 1 with 512
// left over, hence "1.5K"; 1048576 takes two rounds and gives "1.0M". buf must have room for 32
// bytes, and the length from snprintf is returned.
int http_list_directory_sizefmt(char *buf, off_t size) {
    static const char units[] = "KMGTPE";
    const char *u = units;
    // Lifts small files so that they do not show as 0.0K: 1 byte becomes 100 and prints as "0.1K".
    // An empty file becomes 99, which the next line turns back into 0, so only that one prints
    // "0.0K".
    if (size < 100) size += 99;
    if (size < 100) size = 0;
    off_t remain;
    while (true) {
        remain = size % 1024;
        size /= 1024;
        if (size < 1024 || u[1] == '\0') break;
        u++;
    }
    // Turns the remainder of 0 to 1023 into a decimal digit by hundreds, not exact tenths. 1000
    // and above would give 10, so it is held at 9: 1023 bytes print as "0.9K".
    remain /= 100;
    if (remain > 9) remain = 9;
    // Keeps the number to three digits before the point. 1024000 bytes are 1000 K, which is
    // printed as "0.9M".
    if (size > 999) {
        size = 0;
        remain = 9;
        if (u[1] != '\0') u++;
    }
    return snprintf(buf, 32, "%lld.%lld%c", (long long)size, (long long)remain, *u);
}

namespace {

// Finds the type by comparing the end of the name with each configured key, ignoring case, so
// "photo.JPG" matches a key ".jpg". The first match in the list's order wins: with ".gz" ahead of
// ".tar.gz", the longer key is not reached.
std::string content_type_of(const connection *con, const std::string &name) {
    const array *mt = con->conf.mimetypes;
    for (size_t i = 0; mt && i < mt->used; i++) {
        const data_string *ds = static_cast<const data_string *>(mt->data[i]);
        // Empty keys are skipped because an empty suffix would match every name.
        if (ds->type != TYPE_STRING || ds->key->used <= 1) continue;
        size_t klen = ds->key->used - 1;
        if (klen > name.size()) continue;
        if (strncasecmp(name.c_str() + name.size() - klen, ds->key->ptr, klen) == 0)
            return ds->value->ptr ? ds->value->ptr : "";
    }
    return "application/octet-stream";
}

// Formats in the server's local time zone, for example "2024-Jan-05 09:03:07".
std::string time_text(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char out[64];
    strftime(out, sizeof(out), "%Y-%b-%d %H:%M:%S", &tm);
    return out;
}

// The row icon: the spacer picture, drawn by the style sheet per class. With
// no picture configured the class sits on an empty span instead (an empty
// src would be one more request for the page itself).
std::string row_icon(const merged_config &conf, const std::string &cls) {
    if (conf.text(T_SPACER).empty()) return "<span class=\"" + html(cls) + "\"></span>";
    return "<img src=\"" + html(conf.text(T_SPACER)) + "\" class=\"" + html(cls) + "\">";
}

// The delete and reload buttons, written above and below the table. Both delete buttons are
// submits of the same form under the same name, so the post looks the same whichever is pressed;
// reload is a plain button and posts nothing.
std::string buttons(const merged_config &conf, bool bottom) {
    std::string out = bottom ? "<p><input type=\"submit\" name=delete value=\""
                             : "<p><input type=\"submit\" name=\"delete\" value=\"";
    out += html(conf.text(T_DELETE_LABEL)) + "\" class=\"btn\" >\n";
    out += "<input type=\"button\" value=\"" + html(conf.text(T_RELOAD_LABEL)) +
           "\" aligh=\"right\" onclick=\"location.reload()\" class=\"btn\" >\n";
    out += "<div class=\"clear\"></div></p>\n";
    return out;
}

// What the page says about the upload this request made, when it was not
// stored; nothing for a page that answers any other request.
std::string upload_notice_markup(const upload_report &report, const merged_config &conf) {
    std::string out;
    switch (report.notice) {
    case UPLOAD_NOTICE_DISK_FULL: out = conf.text(T_FULL_MESS); break; // markup of the configuration
    case UPLOAD_NOTICE_LOCKED:
        out = "<p class=\"notice\">" + html(report.name) + " is locked and was not stored.</p>\n";
        break;
    case UPLOAD_NOTICE_GUARDED:
        out = "<p class=\"notice\">" + html(report.name) + " is protected and was not stored.</p>\n";
        break;
    case UPLOAD_NOTICE_OFF:
        out = "<p class=\"notice\">This folder takes no uploads: the file was not stored.</p>\n";
        break;
    case UPLOAD_NOTICE_NONE: break;
    }
    // An upload stores one file; each other file of the form is named.
    for (const std::string &name : report.not_stored)
        out += "<p class=\"notice\">" + html(name) + " was not stored: an upload stores one file.</p>\n";
    // Files beyond those listed by name are given only as a number, with the wording fitted to one
    // or several.
    if (report.not_stored_more > 0)
        out += "<p class=\"notice\">" + std::to_string(report.not_stored_more) +
               (report.not_stored_more == 1 ? " more file was" : " more files were") +
               " not stored: an upload stores one file.</p>\n";
    return out;
}

// Writes the page from the top up to the first listing row. It leaves the tbody, table, form, list
// div and wrapper div open, and http_list_directory_footer closes them, so a change to the nesting
// here needs its match there. For the top folder the delete buttons and the parent row are left
// out.
void http_list_directory_header(connection *con, const merged_config &conf, bool top, bool upload_form,
                                const std::string &notice, std::string &out) {
    // The encoding is written into the markup without converting any text. When it is unset this
    // line names iso-8859-1, while http_list_directory sends a Content-Type without a charset.
    std::string encoding = conf.text(T_ENCODING);
    out += "<?xml version=\"1.0\" encoding=\"" + html(encoding.empty() ? "iso-8859-1" : encoding) + "\"?>\n";
    out += "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" \"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n"
           "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\">\n"
           "<head>\n<title>Index of ";
    out += html(con->uri.path->ptr) + "</title>\n";
    if (conf.text(T_EXTERNAL_CSS).empty()) {
        out += "<style type=\"text/css\">\n"
               "a, a:active {text-decoration: none; color: blue;}\n"
               "a:visited {color: #48468F;}\n"
               "a:hover, a:focus {text-decoration: underline; color: red;}\n"
               "body {background-color: #F5F5F5;}\n"
               "h2 {margin-bottom: 12px;}\n"
               "table {margin-left: 12px;}\n"
               "th, td { font: 90% monospace; text-align: left;}\n"
               "th { font-weight: bold; padding-right: 14px; padding-bottom: 3px;}\n"
               "td {padding-right: 14px;}\n"
               "td.s, th.s {text-align: right;}\n"
               "div.list { background-color: white; border-top: 1px solid #646464; border-bottom: 1px solid "
               "#646464; padding-top: 10px; padding-bottom: 14px;}\n"
               "div.foot { font: 90% monospace; color: #787878; padding-top: 4px;}\n"
               "</style>\n";
    } else {
        out += "<link rel=\"stylesheet\" type=\"text/css\" href=\"" + html(conf.text(T_EXTERNAL_CSS)) + "\" />\n";
    }
    // The scripts and status pictures live on the asset site; without one
    // the page names none of them (the page works without them).
    const bool have_assets = std::strlen(ASSET_SITE_URL) != 0;
    if (have_assets) {
        std::string assets = html(ASSET_SITE_URL);
        out += "<script type=\"text/javascript\" src=\"" + assets + "/js/prototype/prototype.js\"></script>\n";
        out += "<script type=\"text/javascript\" src=\"" + assets + "/js/bramus/pjsProgressBarHandler.js\"></script>\n";
        out += "<script type=\"text/javascript\" src=\"" + assets + "/js/swfobject.js\"></script>\n";
    }

    // A request may come without a Host header; the lookup then gives null and the host part of
    // the address stays empty.
    const data_string *host = static_cast<const data_string *>(array_get_element(con->request.headers, "Host"));
    std::string upload_url = "http://" + std::string(host && host->value->ptr ? host->value->ptr : "") +
                             url_part(con->request.uri->ptr ? con->request.uri->ptr : "");
    // The asset address again, this time escaped for a JavaScript string, where the script tags
    // above needed attribute escaping.
    std::string a = js(ASSET_SITE_URL);
    // This and flash_uploader are function bodies. They stay empty without an asset site, but
    // check_status and language are still defined below because the body's onload calls them.
    std::string status_icon;
    if (have_assets)
        status_icon = "  var icon = document.getElementsByClassName('head_ico')[0];\n"
                      "  if (!icon) return;\n"
                      "  if (location.href.indexOf('" + js(RELAY_WEB_HOST) + "') > 1)\n"
                      "    icon.innerHTML = '<img src=\"" + a + "/iphone/images/3.0/qn.gif\" />';\n"
                      "  else\n"
                      "    icon.innerHTML = '<img src=\"" + a + "/iphone/images/3.0/local.gif\" />';\n";
    std::string flash_uploader;
    if (have_assets)
        flash_uploader = "  if (typeof swfobject == 'undefined') return;\n"
                         "  var flashvars = { authId: '', authPass: '', uploadUrl: '" + js(upload_url) + "' };\n"
                         "  var params = { allowScriptAccess: 'always' };\n"
                         "  var lang = (navigator.language || navigator.userLanguage || '').substr(0, 2);\n"
                         "  var movie = lang == 'ja' ? '/swf/fileUploader.swf' : '/swf/fileUploadere.swf';\n"
                         "  swfobject.embedSWF('" + a + "' + movie, 'upld', '700', '240', '9', false, flashvars, params);\n";
    // periodUpdate submits the upload form and shows a sign of progress: a bar in Firefox and
    // Internet Explorer, the picture in "upicon" elsewhere. progBarInit asks the folder for the
    // file's name plus ".progb" every two seconds, reads a percentage and stops at 100; the random
    // query keeps a cached answer from being used. The element ids must match the markup of the
    // upload form below.
    out += "<script type=\"text/javascript\">\n//<![CDATA[\n"
           "function check_status() {\n" + status_icon +
           "}\n"
           "function periodUpdate() {\n"
           "  var ua = navigator.userAgent.toLowerCase();\n"
           "  if (ua.indexOf('firefox') != -1 || ua.indexOf('msie') != -1) setTimeout(progBarInit, 2000);\n"
           "  else document.getElementById('upicon').style.display = 'block';\n"
           "  document.forms['upform'].submit();\n"
           "}\n"
           "function progBarInit() {\n"
           "  var name = document.getElementById('file').value.replace(/^.*[\\\\\\/]/, '');\n"
           "  var url = encodeURIComponent(name) + '.progb';\n"
           "  document.getElementById('barArea').style.display = 'block';\n"
           "  var req = new XMLHttpRequest();\n"
           "  req.open('GET', url + '?t=' + Math.random(), true);\n"
           "  req.onreadystatechange = function() {\n"
           "    if (req.readyState != 4) return;\n"
           "    var v = parseInt(req.responseText, 10);\n"
           "    if (isNaN(v)) v = 0;\n"
           "    var bar = document.getElementById('bar1');\n"
           "    if (window.myJsProgressBarHandler) myJsProgressBarHandler.setPercentage('bar1', v);\n"
           "    else if (bar) bar.textContent = v + '%';\n"
           "    if (v < 100) setTimeout(progBarInit, 2000);\n"
           "    else document.getElementById('barArea').style.display = 'none';\n"
           "  };\n"
           "  req.send(null);\n"
           "}\n"
           "function hideText() { toggleBox(); }\n"
           "function toggleBox() {\n"
           "  var box = document.getElementById('box');\n"
           "  if (box) box.style.display = box.style.display == 'none' ? 'block' : 'none';\n"
           "}\n"
           "function language() {\n" + flash_uploader +
           "}\n"
           "function flvar() {\n"
           "  var has = navigator.plugins && navigator.plugins['Shockwave Flash'];\n"
           "  if (!has) { try { has = new ActiveXObject('ShockwaveFlash.ShockwaveFlash'); } catch (e) {} }\n"
           "  if (!has) {\n"
           "    var t = document.getElementById('tit'); if (t) t.style.display = 'none';\n"
           "    var b = document.getElementById('box'); if (b) b.style.display = 'none';\n"
           "  }\n"
           "}\n"
           "//]]>\n</script>\n";
    out += "</head>\n<body onload=\"check_status();language();flvar();hideText();\">\n<div id=\"wrapper\">\n";
    out += conf.text(T_HEADER); // markup of the configuration, as written

    // The form has no action, so the browser posts to the page's own address. Its button stays
    // hidden until a file is chosen, and it calls periodUpdate rather than submitting directly.
    if (upload_form) {
        out += "<div class=\"uploadform\">\n"
               "<div style=\"float: left;\">\n"
               "<form name=\"upform\" id=\"upform\" method=\"post\" enctype=\"multipart/form-data\">\n"
               "<input type=\"file\" name=\"File\" title=\"File\" id=\"file\" size=\"35\" style=\"width: 250px;\" "
               "onchange=\"document.getElementById('up').style.visibility='visible'\" />\n"
               "<input type=\"button\" id=\"up\" style=\"visibility: hidden;\" value=\"" +
               html(conf.text(T_UPLOAD_LABEL)) +
               "\" onclick=\"periodUpdate()\" />\n"
               "</form>\n</div>\n"
               "<div style=\"float: right;\">\n"
               "<div id=\"upicon\" style=\"display: none;\">" +
               (conf.text(T_UPICON).empty() ? std::string() : "<img src=\"" + html(conf.text(T_UPICON)) + "\" />") +
               "</div>\n"
               "<div id=\"barArea\" style=\"display: none;\"><span class=\"progressBar colorClass\" id=\"bar1\">0%"
               "</span></div>\n"
               "</div>\n</div>\n"
               "<div id=\"box\" class=\"uploadform\"><div id=\"upld\"></div></div>\n"
               "<p id=\"tit\" onclick=\"toggleBox()\">" + html(conf.text(T_UPLOAD_FL_LABEL)) + "</p>\n";
    }

    // Breadcrumbs: every segment of the path, the last one bold; not links.
    out += "<div id=\"navi\">\n<ul>\n";
    std::string path = con->uri.path->ptr;
    std::vector<std::string> segments;
    // Splits at slashes and drops empty parts. "/docs/2024/" gives "docs" and "2024"; a doubled
    // slash adds nothing, and "/" alone gives no segments.
    for (size_t s = 0, e; s < path.size(); s = e + 1) {
        e = path.find('/', s);
        if (e == std::string::npos) e = path.size();
        if (e > s) segments.push_back(path.substr(s, e - s));
    }
    // Written as k + 1 < size because size() - 1 would wrap round to a huge number when there are
    // no segments. The line after it tests for the same case before calling back().
    for (size_t k = 0; k + 1 < segments.size(); k++) out += "<li>" + html(segments[k]) + "&nbsp;&gt;</li>";
    out += "<li class=\"f20\">" + (segments.empty() ? std::string() : html(segments.back())) + "</li>";
    out += "</ul>\n<div class=\"clear\"></div>\n</div>\n";

    out += notice;

    // The question sits inside a script inside an attribute: escaped for both.
    out += "<div class=\"list\">\n<form name=\"lst_form\" method=\"post\" onSubmit=\"return confirm('" +
           html(js(conf.text(T_DELETE_MESS))) + "')\">\n";
    if (!top) out += buttons(conf, false);
    out += "<table summary=\"Directory Listing\" cellpadding=\"0\" cellspacing=\"0\">\n"
           "<thead><tr><th class=\"n\">&nbsp;</th><th class=\"n\">Name</th><th class=\"m\">Last Modified</th>"
           "<th class=\"s\">Size</th><th class=\"t\">Type</th></tr></thead>\n<tbody>\n";
    if (!top) {
        out += "<tr class=\"tr_color\"><td class=\"n\">&nbsp;</td><td class=\"n\">" + row_icon(conf, "parent") +
               "<a href=\"../\">Parent Directory</a>/</td><td class=\"m\">&nbsp;</td>"
               "<td class=\"s\">- &nbsp;</td><td class=\"t\">Directory</td></tr>\n";
    }
}

// Closes what the header left open, then adds the readme and the foot line. dir must end in a
// slash, because the readme's name is appended to it directly.
void http_list_directory_footer(connection *con, const merged_config &conf, bool top, const std::string &dir,
                                std::string &out) {
    out += "</tbody>\n</table>\n";
    if (!top) out += buttons(conf, true);
    out += "</form>\n</div>\n";
    if (conf.flags[K_SHOW_README]) {
        // Read straight from the folder, apart from the listing, so the readme can be shown here
        // while K_HIDE_README keeps its row out of the table. A readme that cannot be opened is
        // left out without an error.
        std::ifstream in(dir + "README.txt", std::ios::binary);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            out += "<pre class=\"readme\">" + html(ss.str()) + "</pre>";
        }
    }
    // The footer setting comes first, then the server tag, then the built-in text; whichever is
    // used is escaped, so the setting cannot hold markup as the header setting can.
    std::string footer = conf.text(T_FOOTER);
    if (footer.empty() && !buffer_string_is_empty(con->conf.server_tag)) footer = con->conf.server_tag->ptr;
    if (footer.empty()) footer = DEFAULT_FOOTER;
    out += "<div class=\"foot\">" + html(footer) + "</div>\n</div>\n</body>\n</html>\n";
}

// Reads the folder, sorts folders and files apart, and builds the whole page in memory before
// anything is queued. It returns -1 when the folder cannot be opened or a pattern fails to run,
// and then no part of a page has been written and the caller can still set the status.
int http_list_directory(server *srv, connection *con, const merged_config &conf, const buffer *dir_buf) {
    std::string dir = dir_buf->ptr;
    if (dir.empty() || dir.back() != '/') dir += '/';
    long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
    // pathconf can fail or report no limit; 255 then stands in.
    if (name_max <= 0) name_max = 255;
    DIR *dp = opendir(dir.c_str());
    if (dp == nullptr) {
        log_error_write(srv, __FILE__, __LINE__, "sbs", "opendir failed:", dir_buf, strerror(errno));
        return -1;
    }
    std::vector<dir_entry> dirs, files;
    dirs.reserve(16);
    files.reserve(16);
    // Room for one pair of offsets is enough, as only match or no match counts.
    pcre2_match_data *md = pcre2_match_data_create(1, nullptr);
    int rc = 0;
    while (struct dirent *de = readdir(dp)) {
        const char *name = de->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (name[0] == '.' && conf.flags[K_HIDE_DOTFILES]) continue;
        // A file still being written is not listed, whatever the settings.
        if (partial_file_name(name)) continue;
        if (conf.flags[K_HIDE_README] && strcmp(name, "README.txt") == 0) continue;
        if (conf.flags[K_HIDE_HEADER] && strcmp(name, "HEADER.txt") == 0) continue;
        bool excluded = false;
        for (const exclude_item &e : *conf.excludes) {
            int n = pcre2_match(e.regex, reinterpret_cast<PCRE2_SPTR>(name), strlen(name), 0, 0, md, nullptr);
            // Zero is a match too: pcre2_match returns it when a pattern has more groups than the
            // match data has room for. A pattern such as "(\.bak)$" returns 0 here.
            if (n >= 0) {
                excluded = true;
                break;
            }
            if (n != PCRE2_ERROR_NOMATCH) {
                log_error_write(srv, __FILE__, __LINE__, "sd", "execution error while matching:", n);
                // Gives up the whole page rather than list a name whose exclusion is undecided. rc
                // carries the failure out of both loops, so the match data and the folder handle
                // are released before the return.
                rc = -1;
                break;
            }
        }
        if (rc != 0) break;
        if (excluded) continue;
        std::vector<char> composed(strlen(name) + 1);
        toNFC(composed.data(), name);
        std::string nfc = composed.data();
        if ((long)nfc.size() > name_max) continue;
        struct stat st;
        // Uses the name as read from the folder, since the composed form may not exist on disk.
        // stat follows links, so a link to a folder is listed with the folders, and an entry that
        // cannot be examined, such as a broken link, is left out.
        if (stat((dir + name).c_str(), &st) != 0) continue;
        (S_ISDIR(st.st_mode) ? dirs : files).push_back({nfc, st.st_mtime, st.st_size});
    }
    pcre2_match_data_free(md);
    closedir(dp);
    if (rc != 0) return -1;
    http_dirls_sort(dirs);
    http_dirls_sort(files);

    const char *top_dir = getTopDir();
    // Compares the path as it was passed in, without the slash added above, so the two strings
    // must agree byte for byte, the ending included.
    bool top = top_dir != nullptr && top_dir[0] != '\0' && strcmp(top_dir, dir_buf->ptr) == 0;
    // The form is offered only where an upload is stored.
    const bool upload_form = conf.flags[K_SHOW_UPLOAD] && !top && postfile_takes_uploads(srv, con);
    // An upload posted where the folder takes none is answered 403, the
    // page saying the file was not stored.
    const upload_report report = postfile_request_report(srv, con);
    // Only the status changes: the page is still built and 0 is returned, so the visitor gets the
    // listing with the notice.
    if (report.notice == UPLOAD_NOTICE_OFF) con->http_status_code = 403;
    std::string out;
    http_list_directory_header(con, conf, top, upload_form, upload_notice_markup(report, conf), out);
    // The parent row is already coloured, so the first entry after it is plain. The top folder has
    // no parent row and starts with a coloured entry. The alternation runs on from the folders
    // into the files.
    bool striped = top;
    for (const dir_entry &d : dirs) {
        out += striped ? "<tr class=\"tr_color\">" : "<tr>";
        striped = !striped;
        out += "<td class=\"n\">&nbsp;</td><td class=\"n\">" + row_icon(conf, "dir") + "<a href=\"" + url_part(d.name) + "/\">" + html(d.name) + "</a>/</td><td class=\"m\">" +
               time_text(d.mtime) + "</td><td class=\"s\">- &nbsp;</td><td class=\"t\">Directory</td></tr>\n";
    }
    for (const dir_entry &f : files) {
        out += striped ? "<tr class=\"tr_color\">" : "<tr>";
        striped = !striped;
        // The text after the last dot, in small letters, becomes the icon's class: "Photo.JPG"
        // gives "jpg", "a.tar.gz" gives "gz", and a name without a dot gives an empty class.
        std::string ext;
        size_t dot = f.name.rfind('.');
        if (dot != std::string::npos) {
            ext = f.name.substr(dot + 1);
            for (char &c : ext) c = (char)tolower((unsigned char)c);
        }
        char size[32];
        http_list_directory_sizefmt(size, f.size);
        // Only file rows get a checkbox, so the delete form cannot name a folder. The browser
        // sends one "eid" field for each ticked row.
        out += "<td class=\"n\"><input type=\"checkbox\" name=\"eid\" value=\"" + html(f.name) + "\"></td>" +
               "<td class=\"n\">" + row_icon(conf, ext) + "<a href=\"" +
               url_part(f.name) + "\" target=\"new\" >" + html(f.name) + "</a></td><td class=\"m\">" +
               time_text(f.mtime) + "</td><td class=\"s\">" + size + "</td><td class=\"t\">" +
               html(content_type_of(con, f.name)) + "</td></tr>\n";
    }
    http_list_directory_footer(con, conf, top, dir, out);

    buffer *b = chunkqueue_get_append_buffer(con->write_queue);
    buffer_copy_string_len(b, out.data(), out.size());
    std::string type = conf.text(T_ENCODING).empty() ? "text/html" : "text/html; charset=" + conf.text(T_ENCODING);
    response_header_insert(srv, con, CONST_STR_LEN("Content-Type"), type.data(), type.size());
    // Marks the body as complete; the whole page is in the write queue by now.
    con->content_finished = 1;
    return 0;
}

// Decides whether the request is for a folder page. HANDLER_GO_ON leaves it to the modules that
// follow; HANDLER_FINISHED means it was answered here, with a page or an error status. The cheap
// tests on the address and method come before the settings are merged and the disk is asked.
handler_result mod_dirlisting_subrequest(server *srv, connection *con, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    if (buffer_string_is_empty(con->physical.path) || buffer_string_is_empty(con->uri.path)) return HANDLER_GO_ON;
    // used counts the closing NUL, so the last character is at used - 2. The test for an empty
    // path above has to come first, or the index could fall before the start of the buffer.
    if (con->uri.path->ptr[con->uri.path->used - 2] != '/') return HANDLER_GO_ON;
    // The page answers the methods that read a folder and the form posts
    // that come back to it. Any other method (a WebDAV write where WebDAV is
    // off, say) goes on to be refused: a listing would report it done.
    int m = con->request.http_method;
    if (m != HTTP_METHOD_GET && m != HTTP_METHOD_HEAD && m != HTTP_METHOD_POST) return HANDLER_GO_ON;
    // Left uninitialised on purpose of order: patch_connection fills every member from the global
    // context before anything reads it.
    merged_config conf;
    mod_dirlisting_patch_connection(srv, con, p, &conf);
    if (!conf.flags[K_ACTIVATE]) return HANDLER_GO_ON;
    if (con->conf.log_request_handling) {
        log_error_write(srv, __FILE__, __LINE__, "s", "-- handling the request as Dir-Listing");
        log_error_write(srv, __FILE__, __LINE__, "sb", "URI          :", con->uri.path);
    }
    stat_cache_held sce(srv);
    // A path that cannot be looked up ends the request with 404 here, while one that exists but is
    // no folder is passed on below.
    if (sce.get(con, con->physical.path) != HANDLER_GO_ON) {
        con->http_status_code = 404;
        return HANDLER_FINISHED;
    }
    if (!S_ISDIR(sce->st.st_mode)) return HANDLER_GO_ON;
    if (http_list_directory(srv, con, conf, con->physical.path) != 0) con->http_status_code = 403;
    // Must come after the listing, which reads this same buffer as its folder name. Once it is
    // empty, this handler would step aside if it were called again for the request.
    buffer_reset(con->physical.path);
    return HANDLER_FINISHED;
}

} // namespace

// Fills in the plugin's entry points. init makes the plugin_data, set_defaults must fill
// config_storage before the first request because patch_connection reads slot 0 unchecked, and
// cleanup frees both. The functions live in an unnamed namespace, so these pointers are the way in
// from outside.
int mod_dirlisting_plugin_init(plugin *p) {
    p->version = PLUGIN_VERSION;
    p->name = buffer_init_string("dirlisting");
    p->init = mod_dirlisting_init;
    p->set_defaults = mod_dirlisting_set_defaults;
    p->cleanup = mod_dirlisting_free;
    p->handle_subrequest_start = mod_dirlisting_subrequest;
    p->data = nullptr;
    return 0;
}

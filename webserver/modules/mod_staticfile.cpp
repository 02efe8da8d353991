// Static files: the ninth module, in handle_subrequest_start. Answers GET,
// HEAD and POST of a regular file that no earlier module took.

#include "webserver/modules/mod_staticfile.h"
#include "webserver/modules/modules.h"
#include "webserver/modules/modules_util.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "webserver/base.h"
#include "webserver/configfile.h"
#include "webserver/connections.h"
#include "webserver/etag.h"
#include "webserver/http_chunk.h"
#include "webserver/keyvalue.h"
#include "webserver/log.h"
#include "webserver/response.h"
#include "webserver/stat_cache.h"

namespace {

// Answers a request with the contents of a regular file, whole or in byte ranges.
// mod_staticfile_subrequest first leaves alone what is already answered, taken or excluded, then
// looks the file up in the stat cache and sets the type and validator headers. A conditional
// request may end there; otherwise the body is queued, through http_response_parse_range and
// queue_ranges if a range applies. The stat cache entry gives the size and validators and is
// handed to the connection with the queued file. staticfile_parse_ranges does the range arithmetic
// without needing a connection.
const char STATICFILE_EXCLUDE[] = "static-file.exclude-extensions";
const char STATICFILE_ETAGS[] = "static-file.etags";
const char MULTIPART_BOUNDARY[] = "fkj49sn38dcn3";

// Records in config_storage own exclude_ext; the copy made for a request borrows it.
struct plugin_config {
    array *exclude_ext;
    unsigned short etags_used;
};

struct plugin_data {
    int id;
    plugin_config **config_storage;
    size_t nconfig;
};

void *mod_staticfile_init(void) { return calloc(1, sizeof(plugin_data)); }

// The callback frees the one thing a record owns besides itself.
handler_result mod_staticfile_free(server *srv, void *p_d) {
    (void)srv;
    return plugin_data_free(static_cast<plugin_data *>(p_d),
                            [](plugin_config *s) { array_free(s->exclude_ext); });
}

handler_result mod_staticfile_set_defaults(server *srv, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    size_t n = config_storage_alloc(srv, p);
    for (size_t i = 0; i < n; i++) {
        plugin_config *s = static_cast<plugin_config *>(calloc(1, sizeof(plugin_config)));
        s->exclude_ext = array_init();
        // ETags are on unless a context turns them off.
        s->etags_used = 1;
        // Stored before config_insert_values_global can fail, so the record is not lost on the
        // early return.
        p->config_storage[i] = s;
        // The table points into this record, so reading the config writes the values straight into
        // it.
        config_key_entry cv[] = {
            {STATICFILE_EXCLUDE, s->exclude_ext, T_CONFIG_ARRAY, T_CONFIG_SCOPE_CONNECTION},
            {STATICFILE_ETAGS, &s->etags_used, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
            {nullptr, nullptr, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET},
        };
        data_config *dc = config_context_at(srv, i);
        if (config_insert_values_global(srv, dc->value, cv) != 0) return HANDLER_ERROR;
    }
    return HANDLER_GO_ON;
}

// The settings of this request: the global record, then every matching
// context's own keys. Kept on the caller's stack, as requests run at once.
int mod_staticfile_patch_connection(server *srv, connection *con, const plugin_data *p, plugin_config *out) {
    *out = *p->config_storage[0];
    for (size_t i = 1; i < p->nconfig && i < srv->config_context->used; i++) {
        data_config *dc = config_context_at(srv, i);
        if (!config_check_cond(srv, con, dc)) continue;
        const plugin_config *s = p->config_storage[i];
        // The keys are checked by name because each record also holds defaults. Copying the whole
        // record would let a context that sets only the exclude list turn ETags back on.
        for (size_t j = 0; j < dc->value->used; j++) {
            const buffer *key = dc->value->data[j]->key;
            if (buffer_is_equal_string(key, CONST_STR_LEN(STATICFILE_EXCLUDE))) out->exclude_ext = s->exclude_ext;
            else if (buffer_is_equal_string(key, CONST_STR_LEN(STATICFILE_ETAGS))) out->etags_used = s->etags_used;
        }
    }
    return 0;
}

// Compares bytes, so case matters. used counts the closing NUL: "/a/b.php" has 9 and ".php" has 5,
// so 4 bytes are compared from offset 4.
bool ends_with(const buffer *path, const buffer *suffix) {
    // An empty suffix would match every path and is refused. The length test keeps the subtraction
    // below from wrapping round.
    if (buffer_string_is_empty(suffix) || path->used < suffix->used) return false;
    return memcmp(path->ptr + path->used - suffix->used, suffix->ptr, suffix->used - 1) == 0;
}

// Decimal digits only; false for none or a value beyond 64 bits.
bool read_number(std::string_view t, size_t &pos, off_t &out) {
    // Moves pos past the digits, which tells the caller where to look for the dash or comma. out
    // is written only on success.
    size_t start = pos;
    unsigned long long v = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
        unsigned d = (unsigned)(t[pos] - '0');
        // Tests before multiplying, so v never overflows. The largest value accepted is
        // 9223372036854775807: with v at 922337203685477580 a final 7 passes and an 8 fails.
        if (v > (0x7fffffffffffffffULL - d) / 10) return false;
        v = v * 10 + d;
        pos++;
    }
    if (pos == start) return false;
    out = (off_t)v;
    return true;
}

// An absent header and an empty one both give null. The text belongs to the request's header list.
const char *header_value(const connection *con, const char *name) {
    const data_string *ds = static_cast<const data_string *>(array_get_element(con->request.headers, name));
    return ds && !buffer_string_is_empty(ds->value) ? ds->value->ptr : nullptr;
}

// Queues the ranges (already checked) and sets the range headers.
void queue_ranges(server *srv, connection *con, const stat_cache_entry *sce, const byte_range *r, int count,
                  bool multipart) {
    // The full file size, which goes after the slash in Content-Range whatever part is sent.
    off_t size = sce->st.st_size;
    buffer *text = buffer_init();
    if (multipart) {
        // The file's own type goes into the part headers, so it must be read before the response's
        // Content-Type is overwritten with the multipart one below.
        const data_string *ct =
            static_cast<const data_string *>(array_get_element(con->response.headers, "Content-Type"));
        // Each part is a text chunk with its headers followed by a file chunk, in the order the
        // client listed the ranges.
        for (int i = 0; i < count; i++) {
            buffer *b = chunkqueue_get_append_buffer(con->write_queue);
            buffer_copy_string_len(b, CONST_STR_LEN("\r\n--"));
            buffer_append_string_len(b, CONST_STR_LEN(MULTIPART_BOUNDARY));
            buffer_append_string_len(b, CONST_STR_LEN("\r\nContent-Range: bytes "));
            buffer_append_off_t(b, r[i].start);
            buffer_append_string_len(b, CONST_STR_LEN("-"));
            buffer_append_off_t(b, r[i].end);
            buffer_append_string_len(b, CONST_STR_LEN("/"));
            buffer_append_off_t(b, size);
            buffer_append_string_len(b, CONST_STR_LEN("\r\nContent-Type: "));
            if (ct) buffer_append_string_buffer(b, ct->value);
            buffer_append_string_len(b, CONST_STR_LEN("\r\n\r\n"));
            // Both ends are inclusive, so the length needs the plus one: 0-499 is 500 bytes.
            chunkqueue_append_file(con->write_queue, con->physical.path, r[i].start, r[i].end - r[i].start + 1);
        }
        // The closing boundary differs from the ones between parts by its two trailing dashes.
        buffer *b = chunkqueue_get_append_buffer(con->write_queue);
        buffer_copy_string_len(b, CONST_STR_LEN("\r\n--"));
        buffer_append_string_len(b, CONST_STR_LEN(MULTIPART_BOUNDARY));
        buffer_append_string_len(b, CONST_STR_LEN("--\r\n"));
        buffer_copy_string_len(text, CONST_STR_LEN("multipart/byteranges; boundary="));
        buffer_append_string_len(text, CONST_STR_LEN(MULTIPART_BOUNDARY));
        response_header_overwrite(srv, con, CONST_STR_LEN("Content-Type"), CONST_BUF_LEN(text));
    } else {
        // A single range keeps the file's Content-Type and puts its position in a response header,
        // such as "bytes 0-499/1000".
        chunkqueue_append_file(con->write_queue, con->physical.path, r[0].start, r[0].end - r[0].start + 1);
        buffer_copy_string_len(text, CONST_STR_LEN("bytes "));
        buffer_append_off_t(text, r[0].start);
        buffer_append_string_len(text, CONST_STR_LEN("-"));
        buffer_append_off_t(text, r[0].end);
        buffer_append_string_len(text, CONST_STR_LEN("/"));
        buffer_append_off_t(text, size);
        response_header_insert(srv, con, CONST_STR_LEN("Content-Range"), CONST_BUF_LEN(text));
    }
    buffer_free(text);
}

// 0 when the ranges of the file of sce (the entry the response header was
// made from) are queued; -1 with 416 set for an unsatisfiable range; -1
// without a status when the whole file is to be sent instead.
int http_response_parse_range(server *srv, connection *con, const stat_cache_entry *sce) {
    byte_range ranges[RANGE_PARSE_MAX];
    int count = 0;
    bool multipart = false;
    // The array has exactly the room the parser checks for before it stores an entry.
    range_result r = staticfile_parse_ranges(con->request.http_range, sce->st.st_size, ranges, &count, &multipart);
    if (r == RANGE_UNSATISFIABLE) {
        con->http_status_code = 416;
        return -1;
    }
    // No status is set here; the caller reads a status still at 0 as the sign to send the whole
    // file.
    if (r != RANGE_OK) return -1;
    queue_ranges(srv, con, sce, ranges, count, multipart);
    return 0;
}

// Each early HANDLER_GO_ON leaves the request untouched for other modules. Once the stat cache has
// been asked, the answer is always made here and the result is HANDLER_FINISHED.
handler_result mod_staticfile_subrequest(server *srv, connection *con, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    if (con->http_status_code != 0) return HANDLER_GO_ON;
    if (buffer_string_is_empty(con->uri.path) || buffer_string_is_empty(con->physical.path)) return HANDLER_GO_ON;
    // A mode other than 0 means that the request has been claimed by another handler.
    if (con->mode != 0) return HANDLER_GO_ON;
    int m = con->request.http_method;
    if (m != HTTP_METHOD_GET && m != HTTP_METHOD_POST && m != HTTP_METHOD_HEAD) return HANDLER_GO_ON;

    plugin_config conf;
    mod_staticfile_patch_connection(srv, con, p, &conf);

    // The suffix is tested against the file path, not the URI. A hit passes the request on before
    // the file is looked up.
    for (size_t k = 0; k < conf.exclude_ext->used; k++) {
        const data_string *ds = static_cast<const data_string *>(conf.exclude_ext->data[k]);
        if (ends_with(con->physical.path, ds->value)) return HANDLER_GO_ON;
    }

    if (con->conf.log_request_handling)
        log_error_write(srv, __FILE__, __LINE__, "s", "-- handling file as static file");

    // Holds the cache entry for the rest of this function, until take() passes it to the
    // connection.
    stat_cache_held sce(srv);
    if (sce.get(con, con->physical.path) != HANDLER_GO_ON) {
        con->http_status_code = 403;
        log_error_write(srv, __FILE__, __LINE__, "sbsb", "not a regular file:", con->uri.path, "->",
                        con->physical.path);
        return HANDLER_FINISHED;
    }
    // Comes before the file type test, so a forbidden link gives 403 whatever it points to.
    if (sce->is_symlink && !con->conf.follow_symlink) {
        con->http_status_code = 403;
        if (con->conf.log_request_handling) {
            log_error_write(srv, __FILE__, __LINE__, "s", "-- access denied due symlink restriction");
            log_error_write(srv, __FILE__, __LINE__, "sb", "Path         :", con->physical.path);
        }
        buffer_reset(con->physical.path);
        return HANDLER_FINISHED;
    }
    // Folders, devices, sockets and the like exist but have no contents to send, and are answered
    // as not found.
    if (!S_ISREG(sce->st.st_mode)) {
        con->http_status_code = 404;
        if (con->conf.log_file_not_found)
            log_error_write(srv, __FILE__, __LINE__, "sbsb", "not a regular file:", con->uri.path, "->", sce->name);
        return HANDLER_FINISHED;
    }

    // Becomes false when the file's type is unknown. The answer then has no ETag or Last-Modified
    // from here, and the conditional check is skipped.
    bool cachable = true;
    if (array_get_element(con->response.headers, "Content-Type") == nullptr) {
        if (buffer_string_is_empty(sce->content_type)) {
            response_header_overwrite(srv, con, CONST_STR_LEN("Content-Type"),
                                      CONST_STR_LEN("application/octet-stream"));
            cachable = false;
        } else {
            response_header_overwrite(srv, con, CONST_STR_LEN("Content-Type"), CONST_BUF_LEN(sce->content_type));
        }
    }
    if (con->conf.range_requests)
        response_header_overwrite(srv, con, CONST_STR_LEN("Accept-Ranges"), CONST_STR_LEN("bytes"));

    // Stays null for an answer that is not cachable, so an If-Range date cannot match and the
    // whole file is sent.
    const buffer *last_modified = nullptr;
    if (cachable) {
        // An ETag already in the response headers is kept. Otherwise the tag is made from the
        // entry's and stored in con->physical.etag, which the If-Range test below reads.
        if (conf.etags_used && con->etag_flags != 0 && !buffer_string_is_empty(sce->etag) &&
            array_get_element(con->response.headers, "ETag") == nullptr) {
            etag_mutate(con->physical.etag, sce->etag);
            response_header_overwrite(srv, con, CONST_STR_LEN("ETag"), CONST_BUF_LEN(con->physical.etag));
        }
        const data_string *lm =
            static_cast<const data_string *>(array_get_element(con->response.headers, "Last-Modified"));
        buffer *mtime;
        // A Last-Modified already in the response takes the place of the file's own time, both for
        // the conditional check and for If-Range.
        if (lm) {
            mtime = lm->value;
        } else {
            mtime = strftime_cache_get(srv, sce->st.st_mtime);
            response_header_overwrite(srv, con, CONST_STR_LEN("Last-Modified"), CONST_BUF_LEN(mtime));
        }
        last_modified = mtime;
        // Runs after the validators are in the response headers and before a body is queued, so an
        // answer finished here carries the first and not the second.
        if (http_response_handle_cachable(srv, con, mtime) == HANDLER_FINISHED) return HANDLER_FINISHED;
    }

    if (con->request.http_range && con->conf.range_requests) {
        bool ranged = true;
        if (const char *if_range = header_value(con, "If-Range")) {
            // A leading quote marks an entity tag and anything else is taken as a date. Both are
            // compared as exact text; a weak tag starts with W, goes to the date branch and does
            // not match, which gives the whole file.
            if (if_range[0] == '"') {
                ranged = !buffer_string_is_empty(con->physical.etag) && strcmp(if_range, con->physical.etag->ptr) == 0;
            } else {
                ranged = last_modified != nullptr && strcmp(if_range, last_modified->ptr) == 0;
            }
        }
        if (ranged) {
            con->content_finished = 1;
            if (http_response_parse_range(srv, con, sce.entry()) == 0) {
                con->http_status_code = 206;
                // The file is queued by name and sent after this function returns, so the
                // connection has to keep the entry.
                connection_hold_file_entry(srv, con, sce.take());
                return HANDLER_FINISHED;
            }
            // The parser found the range unsatisfiable and the status is 416.
            if (con->http_status_code != 0) return HANDLER_FINISHED;
            // Unreadable list: nothing was queued; the whole file follows.
        }
    }

    // The size is read from the entry here, before take() below gives the entry away.
    http_chunk_append_file(srv, con, con->physical.path, 0, sce->st.st_size);
    // The writer sends the file this entry describes.
    connection_hold_file_entry(srv, con, sce.take());
    con->http_status_code = 200;
    con->content_finished = 1;
    return HANDLER_FINISHED;
}

} // namespace

// Works in two passes: the loop reads and clips one range a round, then a sorted copy is checked
// for overlap. For a file of 1000 bytes "0-499" gives 0 to 499, "-200" gives 800 to 999 and "900-"
// gives 900 to 999. count and the array may be partly filled when the result is not RANGE_OK, so
// the result has to be tested first.
range_result staticfile_parse_ranges(std::string_view t, off_t size, byte_range *ranges, int *count,
                                     bool *multipart) {
    *count = 0;
    *multipart = false;
    size_t pos = 0;
    // Text without a dash never enters the loop, and the count of 0 is then reported as not
    // parsed.
    while (pos < t.size() && t.find('-', pos) != std::string_view::npos) {
        // Checked before a range is stored, so the seventeenth range ends the reading and nothing
        // is written past the array.
        if (*count == RANGE_PARSE_MAX) return RANGE_WHOLE_FILE;
        off_t start, end;
        bool more = false;
        if (t[pos] == '-') {
            off_t n;
            size_t q = pos + 1;
            if (!read_number(t, q, n)) return RANGE_NOT_PARSED;
            if (n == 0) return RANGE_UNSATISFIABLE;
            // Goes negative when the suffix is longer than the file: "-500" of 100 bytes gives
            // -400, which the clipping below turns into 0.
            start = size - n;
            end = size - 1;
            if (q < t.size()) {
                if (t[q] != ',') return RANGE_NOT_PARSED;
                more = true;
            }
            // Steps over the comma. At the end of the text pos becomes one more than the size,
            // which the loop test accepts as finished.
            pos = q + 1;
        } else {
            size_t q = pos;
            if (!read_number(t, q, start) || q >= t.size() || t[q] != '-') return RANGE_NOT_PARSED;
            q++;
            // An open end such as "900-" runs to the last byte.
            if (q == t.size() || t[q] == ',') {
                end = size - 1;
                more = q < t.size();
            } else {
                // A backward range such as "5-2" makes the whole list unreadable, not just that
                // entry.
                if (!read_number(t, q, end) || start > end) return RANGE_NOT_PARSED;
                if (q < t.size()) {
                    if (t[q] != ',') return RANGE_NOT_PARSED;
                    more = true;
                }
            }
            pos = q + 1;
        }
        if (more) *multipart = true;
        if (start < 0) start = 0;
        // An end past the file is cut, so "0-5000" of 1000 bytes becomes 0 to 999.
        if (end > size - 1) end = size - 1;
        // One range that starts past the end fails the list, even if others fit. With an empty
        // file size - 1 is -1, so any range that parses ends up here.
        if (start > size - 1) return RANGE_UNSATISFIABLE;
        ranges[(*count)++] = byte_range{start, end};
    }
    if (*count == 0) return RANGE_NOT_PARSED;

    // A client may not make us send more than the file, nor the same bytes
    // twice: such lists get the whole file instead.
    byte_range sorted[RANGE_PARSE_MAX];
    // Sorts a copy, because the caller sends the ranges in the order they were asked for.
    std::copy(ranges, ranges + *count, sorted);
    std::sort(sorted, sorted + *count, [](const byte_range &a, const byte_range &b) { return a.start < b.start; });
    off_t total = 0;
    for (int i = 0; i < *count; i++) {
        // After sorting by start, comparing neighbours is enough. 0-9 and 10-19 touch and pass;
        // 0-9 and 9-19 share byte 9 and give the whole file.
        if (i > 0 && sorted[i].start <= sorted[i - 1].end) return RANGE_WHOLE_FILE;
        total += sorted[i].end - sorted[i].start + 1;
    }
    if (total > size) return RANGE_WHOLE_FILE;
    return RANGE_OK;
}

// There is no connection_reset hook, since the module stores nothing in con->plugin_ctx.
int mod_staticfile_plugin_init(plugin *p) {
    p->version = PLUGIN_VERSION;
    p->name = buffer_init_string("staticfile");
    p->init = mod_staticfile_init;
    p->set_defaults = mod_staticfile_set_defaults;
    p->cleanup = mod_staticfile_free;
    p->handle_subrequest_start = mod_staticfile_subrequest;
    p->data = nullptr;
    return 0;
}

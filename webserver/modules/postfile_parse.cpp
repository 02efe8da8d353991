// The browser-upload module's body readers. Both keep only what a later
// piece may still change (a part header, the start of a possible delimiter,
// the current form field), so a body cut at any byte reads the same as one
// read whole.

#include "webserver/modules/postfile_parse.h"

#include <cstring>

#include "webserver/buffer.h"

const char *binary_str(const char *start, const char *end, const char *boundary) {
    size_t n = strlen(boundary);
    if (start == nullptr || end < start || n == 0) return nullptr;
    return static_cast<const char *>(memmem(start, (size_t)(end - start), boundary, n));
}

namespace {

// memmem for a delimiter that may hold any byte, from offset from on.
size_t find_bytes(const std::string &hay, size_t from, const std::string &needle) {
    if (needle.empty() || hay.size() < from || hay.size() - from < needle.size()) return std::string::npos;
    const void *at = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return at ? (size_t)(static_cast<const char *>(at) - hay.data()) : std::string::npos;
}

} // namespace

void upload_parser_init(upload_parser *p, std::string_view boundary) {
    p->state = UPLOAD_SEEK_FILE;
    p->in_headers = false;
    p->delimiter.assign("\r\n--");
    p->delimiter.append(boundary);
    // The first delimiter opens the body without a line end before it; the
    // one supplied here lets every delimiter be found the same way.
    p->pending.assign("\r\n");
}

bool upload_part_filename(std::string_view header, std::string_view *name) {
    size_t at = header.find("filename=");
    if (at == std::string_view::npos) return false;
    size_t open = header.find('"', at + 9);
    if (open == std::string_view::npos) return false;
    size_t close = header.find('"', open + 1);
    if (close == std::string_view::npos) return false;
    std::string_view n = header.substr(open + 1, close - open - 1);
    size_t bs = n.rfind('\\');
    if (bs != std::string_view::npos) n = n.substr(bs + 1);
    *name = n;
    return true;
}

void upload_parser_feed(upload_parser *p, const char *bytes, size_t len, const upload_parser_events *ev, void *ctx) {
    if (p->closed || len == 0) return;
    p->pending.append(bytes, len);
    // What is decided is passed over, and dropped from pending once, at the
    // end: a piece of many small parts costs its length, not its length for
    // every part.
    size_t at = 0;
    // Keeps the bytes from `from` on that may begin a delimiter; in a file's
    // data, hands out those before them.
    auto keep_possible_delimiter = [&](size_t from, bool file_data) {
        size_t keep = p->delimiter.size() - 1;
        size_t undecided = p->pending.size() - from;
        if (undecided > keep) {
            if (file_data) ev->file_data(ctx, p->pending.data() + from, undecided - keep);
            from = p->pending.size() - keep;
        }
        p->pending.erase(0, from);
    };
    while (!p->closed) {
        if (p->state == UPLOAD_FILE_DATA) {
            size_t found = find_bytes(p->pending, at, p->delimiter);
            if (found == std::string::npos) return keep_possible_delimiter(at, true);
            if (found > at) ev->file_data(ctx, p->pending.data() + at, found - at);
            ev->file_end(ctx);
            p->state = UPLOAD_AFTER_FILE;
            at = found + p->delimiter.size();
            p->in_headers = true;
            continue;
        }
        if (!p->in_headers) {
            size_t found = find_bytes(p->pending, at, p->delimiter);
            if (found == std::string::npos) return keep_possible_delimiter(at, false);
            at = found + p->delimiter.size();
            p->in_headers = true;
            continue;
        }
        // After a delimiter: "--" closes the body, else the part's header
        // runs to the blank line.
        if (p->pending.size() - at < 2) break;
        if (p->pending.compare(at, 2, "--") == 0) {
            p->closed = true;
            break;
        }
        size_t end = p->pending.find("\r\n\r\n", at);
        if (end == std::string::npos) {
            if (p->pending.size() - at <= UPLOAD_PART_HEADER_MAX) break;
            p->closed = true;
            p->state = UPLOAD_AFTER_FILE;
            break;
        }
        std::string_view header(p->pending.data() + at, end - at);
        std::string_view name;
        p->in_headers = false;
        // A file field left empty sends no file: it is neither the form's
        // first file nor named as another.
        const bool is_file = upload_part_filename(header, &name) && !name.empty();
        if (is_file && p->state == UPLOAD_AFTER_FILE) {
            // A file beyond the first: named, never stored.
            if (ev->file_skipped != nullptr) ev->file_skipped(ctx, name);
        } else if (is_file) {
            p->state = ev->file_begin(ctx, name) == 0 ? UPLOAD_FILE_DATA : UPLOAD_AFTER_FILE;
        }
        // Any part not taken: its bytes up to the next delimiter are skipped.
        at = end + 4;
    }
    if (p->closed) {
        p->pending.clear();
        p->pending.shrink_to_fit();
    } else {
        // A part header not yet ended.
        p->pending.erase(0, at);
    }
}

void form_reader_feed(form_reader *r, const char *bytes, size_t len, bool last,
                      void (*value)(void *ctx, const std::string &text), void *ctx) {
    auto finish_field = [&]() {
        if (!r->overflow && r->field.size() > 4 && r->field.compare(0, 4, "eid=") == 0) {
            buffer *b = buffer_init();
            buffer_copy_string_len(b, r->field.data() + 4, r->field.size() - 4);
            buffer_urldecode_query(b);
            std::string text(b->ptr, b->used ? b->used - 1 : 0);
            buffer_free(b);
            value(ctx, text);
        }
        r->field.clear();
        r->overflow = false;
    };
    const char *p = bytes, *end = bytes + len;
    while (p < end) {
        const char *amp = static_cast<const char *>(memchr(p, '&', (size_t)(end - p)));
        const char *stop = amp ? amp : end;
        if (!r->overflow) {
            if (r->field.size() + (size_t)(stop - p) > FORM_FIELD_MAX) {
                r->overflow = true;
                r->field.clear();
            } else {
                r->field.append(p, (size_t)(stop - p));
            }
        }
        if (amp == nullptr) break;
        finish_field();
        p = amp + 1;
    }
    if (last) finish_field();
}

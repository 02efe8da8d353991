// The request parser. It runs on the connection's thread once the read state
// has found the blank line that ends a request header, and answers with a
// status instead of ending the connection: the state machine then sends the
// error page of that status.
//
// Header framing is strict on purpose: anything a proxy in front of us might
// read differently (blanks before a colon, folded lines, two lengths, a
// length next to a transfer coding) is refused, so that no request can hide
// a second one in its body.

#include "webserver/request.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "webserver/base.h"
#include "webserver/httpd_api.h"
#include "webserver/keyvalue.h"
#include "webserver/log.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Folds only the ASCII letters A to Z by adding 32 ('A' 65 becomes 'a' 97), so the result does not
// depend on the locale and bytes above 127 must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z') x = (unsigned char)(x + 32);
        if (y >= 'A' && y <= 'Z') y = (unsigned char)(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// The colon is missing from this list because it ends the key. Blanks and control characters are
// not here either: the key loop of http_request_parse tests those itself, each with its own
// message.
bool is_key_separator(unsigned char c) {
    switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
        return true;
    default:
        return false;
    }
}

// An empty string is not a number here. Callers rely on that: parse_length would turn "" into 0,
// and std::stoi would throw on it.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Header names whose values are credentials: logged as "<hidden>".
bool is_secret_header(std::string_view name) {
    return iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") || iequals(name, "Cookie");
}

// The first recognised token of the Connection header. With none, the protocol version decides:
// HTTP/1.1 keeps the connection open, HTTP/1.0 closes it.
enum class ConnectionWish { none, keep_alive, close };

// Calls fn with every comma-separated item of value, without surrounding
// blanks. (Connection threads parse at the same time: no shared scratch.)
template <typename Fn>
void for_each_item(std::string_view value, Fn fn) {
    size_t start = 0;
    while (true) {
        size_t comma = value.find(',', start);
        std::string_view item = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!item.empty() && is_blank(item.front())) item.remove_prefix(1);
        while (!item.empty() && is_blank(item.back())) item.remove_suffix(1);
        fn(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

// Carries what the error exits of http_request_parse share. It holds no parse position; fail
// always returns 0, so a caller can refuse a request with a single return statement.
struct Parser {
    server *srv;
    connection *con;
    bool log_on_error;

    // Logs msg (only with debug.log-request-header-on-error), sets status and
    // clears keep-alive (and the module's wish too when both is set). 0.
    int fail(int status, const char *msg, bool both = true, bool always_log = false) {
        if (always_log || log_on_error) {
            log_error_write(srv, __FILE__, __LINE__, "s", msg);
            if (log_on_error) log_header("request-header:\n");
        }
        con->http_status_code = status;
        con->keep_alive = 0;
        if (both) con->response.keep_alive = 0;
        return 0;
    }

    void log_header(const char *intro);
};

// The header as logged: values of credential headers replaced.
void masked_header(const buffer *in, buffer *out) {
    // The output is emptied first, so an absent or empty header gives an empty text and nothing
    // left over from an earlier use of the buffer.
    buffer_reset(out);
    if (in == nullptr || in->used == 0) return;
    // A buffer's used count includes the closing NUL, so the text is one byte shorter than used.
    // The check above keeps this subtraction from wrapping at 0.
    std::string_view text(in->ptr, in->used - 1);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        // Each line is taken with its line feed, so lines that are not masked are copied byte for
        // byte and a last line without an end is still handled.
        size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
        std::string_view line = text.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && is_secret_header(line.substr(0, colon))) {
            // The name and colon are kept as the client sent them and only the value is replaced.
            // The line end is added back below in its own form, CRLF or LF, so the next header
            // does not run into this one.
            buffer_append_string_len(out, line.data(), colon + 1);
            buffer_append_string_len(out, CONST_STR_LEN(" <hidden>"));
            if (line.size() >= 2 && line[line.size() - 2] == '\r')
                buffer_append_string_len(out, CONST_STR_LEN("\r\n"));
            else if (!line.empty() && line.back() == '\n')
                buffer_append_string_len(out, CONST_STR_LEN("\n"));
        } else {
            buffer_append_string_len(out, line.data(), line.size());
        }
        pos = end;
    }
}

// Logs the request as received, not the working copy in parse_request, and passes it through
// masked_header first so that credentials stay out of the log.
void Parser::log_header(const char *intro) {
    buffer *b = buffer_init();
    masked_header(con->request.request, b);
    log_error_write(srv, __FILE__, __LINE__, "Sb", intro, b);
    buffer_free(b);
}

// Inserts a header element; returns the stored text of this value (inside
// the element that holds it after a merge of repeated names).
const char *insert_header(connection *con, data_string *ds) {
    // Must be looked up before the insert: it tells whether ds will be a new element or be merged
    // into an earlier one of the same name.
    data_string *existing = static_cast<data_string *>(array_get_element(con->request.headers, ds->key->ptr));
    if (existing == nullptr) {
        const char *p = ds->value->ptr;
        array_insert_unique(con->request.headers, ds);
        return p;
    }
    // Where the new text will start after the merge, which relies on a separator of two bytes.
    // With "a" stored (used is 2) the offset is 2 - 1 + 2 = 3, and in "a, b" index 3 is the "b".
    // It has to be computed before the insert changes used.
    size_t off = existing->value->used ? existing->value->used - 1 + 2 : 0;
    array_insert_unique(con->request.headers, ds);
    // The pointer is read again after the insert because appending can move the buffer. For the
    // same reason ds must not be used once it has been handed over.
    return existing->value->ptr + off;
}

// Parses a run of decimal digits into 64 bits; false on overflow.
bool parse_length(std::string_view s, uint64_t *out) {
    uint64_t v = 0;
    for (char c : s) {
        uint64_t d = (uint64_t)(c - '0');
        // Tests before multiplying, so v never wraps. For v = 1844674407370955161 the digit 5
        // still fits and gives UINT64_MAX, while for 6 the bound drops to 1844674407370955160 and
        // the number is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

} // namespace

// Accepts the bytes 33 to 254 except 127, so blanks and control characters are refused while raw
// bytes from 128 up to 254 pass.
int request_uri_is_valid_char(unsigned char c) {
    if (c <= 32) return 0;
    if (c == 127) return 0;
    if (c == 255) return 0;
    return 1;
}

// Splits at commas and appends one element per item, trimmed of blanks. Empty items are kept: "a,
// b,,c" gives "a", "b", "" and "c". A NULL or empty buffer adds nothing, and the result is 0 in
// each case.
int http_request_split_value(array *vals, buffer *b) {
    if (b == nullptr || b->used < 2) return 0;
    std::string_view v(b->ptr, b->used - 1);
    size_t start = 0;
    // The bound includes the end of the text, so a trailing comma yields one last empty item: for
    // "a," the second round starts at 2, equal to the size.
    while (start <= v.size()) {
        size_t comma = v.find(',', start);
        size_t end = comma == std::string_view::npos ? v.size() : comma;
        std::string_view item = v.substr(start, end - start);
        while (!item.empty() && is_blank(item.front())) item.remove_prefix(1);
        while (!item.empty() && is_blank(item.back())) item.remove_suffix(1);
        data_string *ds = static_cast<data_string *>(array_get_unused_element(vals));
        if (ds == nullptr) ds = data_string_init();
        buffer_copy_string_len(ds->value, item.data(), item.size());
        buffer_copy_string_len(ds->key, CONST_STR_LEN(""));
        ds->is_index_key = 1;
        // Keys are generated so that every item is kept.
        buffer_reset(ds->key);
        array_insert_unique(vals, ds);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return 0;
}

// Returns 0 for an acceptable host and -1 otherwise. A missing or empty host passes; whether one
// is required depends on the protocol version, which http_request_parse decides before calling.
int request_check_hostname(server *srv, connection *con, buffer *host) {
    (void)srv;
    (void)con;
    if (host == nullptr || host->used < 2) return 0;
    std::string_view h(host->ptr, host->used - 1);

    // A bracketed IPv6 address such as "[::1]:8080": hex digits and at most seven colons inside,
    // then nothing or a colon with digits. This has to come first because the port split further
    // down looks for the first colon, which here lies inside the address.
    if (h[0] == '[') {
        size_t close = h.find(']');
        if (close == std::string_view::npos) return -1;
        int colons = 0;
        for (size_t i = 1; i < close; i++) {
            char c = h[i];
            if (c == ':') {
                if (++colons > 7) return -1;
            } else if (!light_isxdigit((unsigned char)c)) {
                return -1;
            }
        }
        std::string_view rest = h.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return -1;
            for (char c : rest.substr(1))
                if (!light_isdigit((unsigned char)c)) return -1;
        }
        return 0;
    }

    if (light_isxdigit((unsigned char)h[0])) {
        int colons = 0;
        bool ok = true;
        for (char c : h) {
            if (c == ':') {
                if (++colons > 7) { ok = false; break; }
            } else if (!light_isxdigit((unsigned char)c)) {
                ok = false;
                break;
            }
        }
        if (ok) return 0;
    }

    // Splits off the port: in "example.com:8080" the colon is at 11 and the rest must be digits. A
    // second colon is not a digit, so it is refused. An empty port, as in "example.com:", passes.
    size_t colon = h.find(':');
    if (colon != std::string_view::npos) {
        for (char c : h.substr(colon + 1))
            if (!light_isdigit((unsigned char)c)) return -1;
        h = h.substr(0, colon);
    }
    if (h.empty()) return -1;
    // One trailing dot marks a fully qualified name and is dropped, so "example.com." is checked
    // as "example.com". The test after it catches a host that was only a dot.
    if (h.back() == '.') h.remove_suffix(1);
    if (h.empty()) return -1;

    // Labels from the right.
    size_t last_dot = h.rfind('.');
    std::string_view rightmost = last_dot == std::string_view::npos ? h : h.substr(last_dot + 1);
    if (all_digits(rightmost)) {
        int labels = 0;
        size_t start = 0;
        while (true) {
            size_t dot = h.find('.', start);
            std::string_view label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            if (!all_digits(label)) return -1;
            labels++;
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        return labels == 4 ? 0 : -1;
    }
    // The last label must begin with a letter, while labels before it may begin with a digit:
    // "7up.example" passes and "example.7up" does not.
    if (rightmost.empty() || !light_isalpha((unsigned char)rightmost[0])) return -1;
    size_t start = 0;
    while (true) {
        size_t dot = h.find('.', start);
        std::string_view label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label[0] == '-') return -1;
        for (char c : label)
            if (!light_isalnum((unsigned char)c) && c != '-') return -1;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (h.find('.') == std::string_view::npos && !light_isalpha((unsigned char)h[0])) return -1;
    return 0;
}

// Returns 1 when the request was accepted and announces a body by a Content-Length above 0, else
// 0. On 0 the caller must look at http_status_code, which is 0 for an accepted request. The header
// pointers in con->request (http_host, http_range and the like) must be null and
// is_chunked_request must be 0 on entry: they are not cleared here, and a leftover pointer would
// make the first such header look like a duplicate.
int http_request_parse(server *srv, connection *con) {
    Parser p{srv, con, srv->srvconf.log_request_header_on_error != 0};
    con->request_fully_read = 0;
    con->expect_100_continue = 0;

    const buffer *req = con->request.request;
    size_t req_len = req->used ? req->used - 1 : 0;

    if (con->conf.log_request_header) {
        buffer *b = buffer_init();
        masked_header(req, b);
        log_error_write(srv, __FILE__, __LINE__, "sdsdSb", "fd:", con->fd, "request-len:", (int)req_len, "\n", b);
        buffer_free(b);
    }

    // A client may send a line end after a POST body.
    if (con->request_count > 1 && req_len >= 2 && req->ptr[0] == '\r' && req->ptr[1] == '\n')
        buffer_copy_string_len(con->parse_request, req->ptr + 2, req_len - 2);
    else
        buffer_copy_string_len(con->parse_request, req->ptr ? req->ptr : "", req_len);

    // The views taken below (line, uri, key, value) point into parse_request, so that buffer must
    // not change until parsing is done. What has to outlive it is copied.
    std::string_view text(con->parse_request->ptr, con->parse_request->used - 1);

    // Request line.
    size_t line_end = text.find("\r\n");
    if (line_end == std::string_view::npos) return p.fail(400, "incomplete request line -> 400");
    std::string_view line = text.substr(0, line_end);
    // In "GET /a HTTP/1.1" the blanks are at 3 and 6, which gives the method "GET", the URI "/a"
    // and the protocol from 7 on. Exactly two blanks are accepted; a third is refused rather than
    // guessed to belong to the URI.
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos && line.find(' ', sp2 + 1) != std::string_view::npos)
        return p.fail(400, "overlong request line -> 400");
    buffer_copy_string_len(con->request.request_line, line.data(), line.size());
    if (sp2 == std::string_view::npos) return p.fail(400, "incomplete request line -> 400");

    std::string_view method = line.substr(0, sp1);
    std::string_view uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view proto = line.substr(sp2 + 1);

    {
        // The method is a view into the line with no NUL after it, while the lookup takes a C
        // string, hence the temporary copy.
        buffer *m = buffer_init();
        buffer_copy_string_len(m, method.data(), method.size());
        int key = get_http_method_key(m->ptr);
        buffer_free(m);
        if (key == -1) return p.fail(501, "unknown http-method -> 501");
        con->request.http_method = key;
    }

    {
        bool ok = proto.size() > 5 && proto.substr(0, 5) == "HTTP/";
        int major = -1, minor = -1;
        if (ok) {
            std::string_view ver = proto.substr(5);
            size_t dot = ver.find('.');
            ok = dot != std::string_view::npos && dot != 0 && dot + 1 < ver.size() &&
                 all_digits(ver.substr(0, dot)) && all_digits(ver.substr(dot + 1));
            if (ok) {
                std::string_view ma = ver.substr(0, dot), mi = ver.substr(dot + 1);
                // Numbers of more than three digits become 1000 without conversion. This keeps
                // std::stoi from throwing on a huge number and cannot match a known version, so
                // "HTTP/99999999999.1" ends in 505.
                major = ma.size() > 3 ? 1000 : std::stoi(std::string(ma));
                minor = mi.size() > 3 ? 1000 : std::stoi(std::string(mi));
            }
        }
        if (!ok) return p.fail(400, "unknown protocol -> 400", false);
        if (major == 1 && minor == 1) {
            // With allow_http11 off, a 1.1 request is treated as 1.0 from here on: Host is no
            // longer required and the connection stays open only if the client asks for it.
            con->request.http_version = con->conf.allow_http11 ? HTTP_VERSION_1_1 : HTTP_VERSION_1_0;
        } else if (major == 1 && minor == 0) {
            con->request.http_version = HTTP_VERSION_1_0;
        } else {
            if (p.log_on_error) log_error_write(srv, __FILE__, __LINE__, "s", "unknown HTTP version -> 505");
            con->http_status_code = 505;
            return 0;
        }
    }

    if (uri.size() > 7 && uri.substr(0, 7) == "http://") {
        size_t slash = uri.find('/', 7);
        if (slash != std::string_view::npos) uri = uri.substr(slash);
    }
    for (char ch : uri) {
        if (!request_uri_is_valid_char((unsigned char)ch)) {
            if (p.log_on_error) {
                if (ch > 32 && ch != 127)
                    log_error_write(srv, __FILE__, __LINE__, "ss", "invalid character in URI -> 400", std::string(1, ch).c_str());
                else
                    log_error_write(srv, __FILE__, __LINE__, "sd", "invalid character in URI -> 400", (int)(unsigned char)ch);
            }
            con->http_status_code = 400;
            con->keep_alive = 0;
            return 0;
        }
    }
    buffer_copy_string_len(con->request.uri, uri.data(), uri.size());
    buffer_copy_string_buffer(con->request.orig_uri, con->request.uri);
    // From here on only failures set the status, so a 0 at the end means that every check passed.
    con->http_status_code = 0;
    // Two adjacent blanks in the request line, as in "GET  HTTP/1.1", lead here: both are found,
    // with nothing between them.
    if (uri.empty()) {
        log_error_write(srv, __FILE__, __LINE__, "s", "no uri in the request -> 400");
        if (p.log_on_error) p.log_header("request-header:\n");
        con->http_status_code = 400;
        con->keep_alive = 0;
        con->response.keep_alive = 0;
        return 0;
    }

    // Header lines.
    bool seen_content_length = false;
    bool content_length_too_large = false;
    bool seen_transfer_encoding = false;
    bool transfer_coding_other = false;
    ConnectionWish wish = ConnectionWish::none;

    size_t pos = line_end + 2;
    // Each round takes one header line, and the blank line is the only way out without an error.
    // Running past the end of the text means that blank line is missing.
    while (true) {
        if (pos >= text.size()) return p.fail(400, "CR without LF -> 400");
        char c0 = text[pos];
        if (c0 == '\r') {
            if (pos + 1 < text.size() && text[pos + 1] == '\n') {
                pos += 2;
                break;
            }
            return p.fail(400, "CR without LF -> 400");
        }
        // A line that begins with a blank would continue the previous value. It is refused, so
        // each header's value ends at its own CRLF.
        if (is_blank(c0)) return p.fail(400, "folded header line -> 400");

        // Key.
        size_t key_start = pos;
        while (pos < text.size() && text[pos] != ':') {
            unsigned char c = (unsigned char)text[pos];
            if (is_blank((char)c)) return p.fail(400, "WS character in key -> 400");
            if (c == '\r') return p.fail(400, "CR without LF -> 400");
            if (is_key_separator(c)) {
                log_error_write(srv, __FILE__, __LINE__, "sdS", "invalid character in key", (int)c, "-> 400");
                if (p.log_on_error) p.log_header("request-header:\n");
                con->http_status_code = 400;
                con->keep_alive = 0;
                con->response.keep_alive = 0;
                return 0;
            }
            // This also catches a bare line feed, so a name cannot reach over a line end that
            // lacks its CR.
            if (c < 32 || c == 127) return p.fail(400, "CTL character in key -> 400");
            pos++;
        }
        if (pos >= text.size()) return p.fail(400, "CR without LF -> 400");
        std::string_view key = text.substr(key_start, pos - key_start);
        if (key.empty()) return p.fail(400, "empty header name -> 400");
        pos++; // colon

        // Value.
        while (pos < text.size() && is_blank(text[pos])) pos++;
        size_t value_start = pos;
        while (pos < text.size() && text[pos] != '\r') {
            unsigned char c = (unsigned char)text[pos];
            // A line feed without a CR is refused here too, so it cannot pass as part of a value.
            // A tab inside a value is also below 32 and refused; only blanks before the value are
            // skipped.
            if (c < 32) return p.fail(400, "invalid char in header -> 400", false);
            pos++;
        }
        if (pos + 1 >= text.size() || text[pos + 1] != '\n') return p.fail(400, "CR without LF -> 400");
        std::string_view value = text.substr(value_start, pos - value_start);
        pos += 2;
        while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
        // A header without a value is treated as not sent. An empty Host line in an HTTP/1.1
        // request therefore ends in the same 400 as a missing one.
        if (value.empty()) continue;

        // The element belongs to this loop until insert_header passes it to the header array.
        // Every branch below must either insert it or free it, including those that refuse the
        // request.
        data_string *ds = static_cast<data_string *>(array_get_unused_element(con->request.headers));
        if (ds == nullptr) ds = data_string_init();
        buffer_copy_string_len(ds->key, key.data(), key.size());
        buffer_copy_string_len(ds->value, value.data(), value.size());

        if (iequals(key, "Connection")) {
            if (wish == ConnectionWish::none) {
                for_each_item(value, [&](std::string_view item) {
                    // The first recognised token wins, within one header and across repeated ones:
                    // "close, keep-alive" closes the connection. Unknown tokens are passed over.
                    if (wish != ConnectionWish::none) return;
                    if (iequals(item, "keep-alive")) wish = ConnectionWish::keep_alive;
                    else if (iequals(item, "close")) wish = ConnectionWish::close;
                });
            }
            insert_header(con, ds);
        } else if (iequals(key, "Content-Length")) {
            if (seen_content_length) {
                insert_header(con, ds);
                return p.fail(400, "duplicate Content-Length-header -> 400", false);
            }
            seen_content_length = true;
            // Signs, blanks and lists such as "5, 5" are refused here, which also meets the
            // precondition of parse_length.
            if (!all_digits(value)) {
                // Logged before the insert, because ds may not be used after insert_header.
                log_error_write(srv, __FILE__, __LINE__, "sbs", "content-length broken:", ds->value, "-> 400");
                insert_header(con, ds);
                con->http_status_code = 400;
                con->keep_alive = 0;
                return 0;
            }
            uint64_t len = 0;
            if (!parse_length(value, &len) || len > (uint64_t)HTTP_REQUEST_MAX_BODY) {
                // Only noted here and answered after the header loop, once the method is known:
                // 413 for a POST, 400 for a GET. The stored length is 0 in this case, so later
                // code must test this flag as well as the length.
                content_length_too_large = true;
                len = 0;
            }
            con->request.content_length = (size_t)len;
            insert_header(con, ds);
        } else if (iequals(key, "Content-Type")) {
            if (con->request.http_content_type != nullptr) {
                insert_header(con, ds);
                return p.fail(400, "duplicate Content-Type-header -> 400", false);
            }
            con->request.http_content_type = insert_header(con, ds);
        } else if (iequals(key, "Expect")) {
            // A client that waits for "100 Continue" gets it once the request
            // has been found acceptable (or its final status at once); no
            // other expectation is known here.
            insert_header(con, ds);
            if (!iequals(value, "100-continue")) {
                con->http_status_code = 417;
                con->keep_alive = 0;
                return 0;
            }
            con->expect_100_continue = 1;
        } else if (iequals(key, "Host")) {
            if (con->request.http_host != nullptr) {
                insert_header(con, ds);
                return p.fail(400, "duplicate Host-header -> 400", false);
            }
            // This is the element's own buffer, not a copy, so it is valid only while
            // request.headers holds the element. No merge can happen here: a second Host was
            // refused above.
            con->request.http_host = ds->value;
            insert_header(con, ds);
        } else if (iequals(key, "If-Modified-Since")) {
            if (con->request.http_if_modified_since == nullptr) {
                con->request.http_if_modified_since = insert_header(con, ds);
            } else if (iequals(con->request.http_if_modified_since, value)) {
                ds->free(ds);
            } else {
                insert_header(con, ds);
                return p.fail(400, "duplicate If-Modified-Since header -> 400", false);
            }
        } else if (iequals(key, "If-None-Match")) {
            if (con->request.http_if_none_match != nullptr) {
                insert_header(con, ds);
                return p.fail(400, "duplicate If-None-Match-header -> 400", false);
            }
            con->request.http_if_none_match = insert_header(con, ds);
        } else if (iequals(key, "Range")) {
            if (con->request.http_range != nullptr) {
                insert_header(con, ds);
                return p.fail(400, "duplicate Range-header -> 400", false);
            }
            // Only byte ranges are stored, without their prefix: "bytes=0-499" becomes "0-499",
            // with the dash searched from index 6 on. For anything else http_range stays null,
            // though the header itself is still kept.
            bool bytes = istarts_with(value, "bytes=") && value.find('-', 6) != std::string_view::npos;
            const char *stored = insert_header(con, ds);
            if (bytes) con->request.http_range = stored + 6;
        } else if (iequals(key, "Transfer-Encoding")) {
            srv->chunked_request_count++;
            seen_transfer_encoding = true;
            // Every item other than "chunked" leads to 501 below. That covers "gzip, chunked" as
            // well as the empty item behind the comma in "chunked,".
            for_each_item(value, [&](std::string_view item) {
                if (iequals(item, "chunked")) con->is_chunked_request = 1;
                else transfer_coding_other = true;
            });
            insert_header(con, ds);
        } else {
            insert_header(con, ds);
        }
    }

    // The position just behind the blank line, which is where a body begins in parse_request.
    con->header_len = pos;

    // A length next to a transfer coding is ambiguous framing; a coding we
    // cannot decode is not implemented.
    if (seen_transfer_encoding && seen_content_length) return p.fail(400, "Transfer-Encoding with Content-Length -> 400");
    if (transfer_coding_other) return p.fail(501, "unsupported Transfer-Encoding -> 501");

    if (con->is_chunked_request && con->request.http_method == HTTP_METHOD_PUT)
        con->chunked_body_offset = (int)con->header_len;

    if (con->request.http_version == HTTP_VERSION_1_1) {
        con->keep_alive = wish == ConnectionWish::close ? 0 : 1;
        if (con->request.http_host == nullptr || con->request.http_host->used < 2)
            return p.fail(400, "HTTP/1.1 but Host missing -> 400");
    } else {
        con->keep_alive = wish == ConnectionWish::keep_alive ? 1 : 0;
    }

    // An HTTP/1.0 request without a Host passes, since the check accepts a null host.
    if (request_check_hostname(srv, con, con->request.http_host) != 0) return p.fail(400, "Invalid Hostname -> 400");

    // Only the streamed WebDAV upload reads a chunked body; any other one is
    // never read, so its bytes must not be taken for a next request.
    if (con->is_chunked_request && con->request.http_method != HTTP_METHOD_PUT) con->keep_alive = 0;

    switch (con->request.http_method) {
    case HTTP_METHOD_POST:
        execAccessCallback(con->request.uri->ptr);
        setTooLarge(0);
        if (!seen_content_length) {
            log_error_write(srv, __FILE__, __LINE__, "s", "POST-request, but content-length missing -> 411");
            con->http_status_code = 411;
            con->keep_alive = 0;
            return 0;
        }
        break;
    case HTTP_METHOD_GET:
    case HTTP_METHOD_HEAD:
        execAccessCallback(con->request.uri->ptr);
        // A length of 0 is allowed on GET and HEAD because no body follows. The flag is tested as
        // well, since an oversized length was stored as 0.
        if (seen_content_length && (content_length_too_large || con->request.content_length != 0)) {
            log_error_write(srv, __FILE__, __LINE__, "s", "GET/HEAD with content-length -> 400");
            con->http_status_code = 400;
            con->keep_alive = 0;
            return 0;
        }
        break;
    default:
        break;
    }

    if (seen_content_length) {
        size_t len = con->request.content_length;
        // The limit is in units of 1024 bytes and the division rounds down: with a limit of 1, a
        // length of 2047 gives 1 and passes, while 2048 gives 2 and is refused. A limit of 0 turns
        // this test off, which leaves HTTP_REQUEST_MAX_BODY as the bound.
        bool over_limit = srv->srvconf.max_request_size != 0 && len / 1024 > srv->srvconf.max_request_size;
        if (content_length_too_large || over_limit) {
            // The text of the header is logged rather than the parsed length, which is 0 when the
            // number was too large.
            const data_string *cl = static_cast<const data_string *>(array_get_element(con->request.headers, "Content-Length"));
            log_error_write(srv, __FILE__, __LINE__, "sbs", "request-size too long:", cl ? cl->value : srv->empty_string, "-> 413");
            con->http_status_code = 413;
            con->keep_alive = 0;
            return 0;
        }
        // A Content-Length of 0 falls through to the final return, so the caller does not wait for
        // a body.
        if (len != 0) {
            if ((off_t)(con->header_len + len) == con->bytes_read) con->request_fully_read = 1;
            return 1;
        }
    }
    return 0;
}

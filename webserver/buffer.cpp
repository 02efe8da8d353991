#include "webserver/buffer.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Every allocation is rounded up to the next multiple of 64 strictly above
// the request, so repeated small appends reallocate rarely.
size_t buffer_round(size_t n) { return (n & ~static_cast<size_t>(63)) + 64; }

[[noreturn]] void buffer_out_of_memory() {
    fputs("out of memory\n", stderr);
    abort();
}

void *buffer_xmalloc(size_t n) {
    void *p = malloc(n);
    if (!p) buffer_out_of_memory();
    return p;
}

void *buffer_xrealloc(void *old, size_t n) {
    void *p = realloc(old, n);
    if (!p) buffer_out_of_memory();
    return p;
}

const char hex_chars[] = "0123456789abcdef";

} // namespace

buffer *buffer_init(void) {
    buffer *b = static_cast<buffer *>(buffer_xmalloc(sizeof(buffer)));
    b->ptr = nullptr;
    b->used = 0;
    b->size = 0;
    return b;
}

buffer *buffer_init_string(const char *str) {
    buffer *b = buffer_init();
    buffer_copy_string(b, str);
    return b;
}

buffer *buffer_init_buffer(const buffer *src) {
    buffer *b = buffer_init();
    buffer_copy_string_buffer(b, src);
    return b;
}

void buffer_free(buffer *b) {
    if (!b) return;
    free(b->ptr);
    free(b);
}

void buffer_reset(buffer *b) {
    if (!b) return;
    if (b->size > BUFFER_MAX_REUSE_SIZE) {
        free(b->ptr);
        b->ptr = nullptr;
        b->size = 0;
    }
    b->used = 0;
}

int buffer_prepare_copy(buffer *b, size_t size) {
    if (!b) return -1;
    if (b->size == 0 || size > b->size) {
        free(b->ptr);
        b->size = buffer_round(size);
        b->ptr = static_cast<char *>(buffer_xmalloc(b->size));
    }
    b->used = 0;
    return 0;
}

int buffer_prepare_append(buffer *b, size_t size) {
    if (!b) return -1;
    if (b->size == 0) {
        b->size = buffer_round(size);
        b->ptr = static_cast<char *>(buffer_xmalloc(b->size));
        b->used = 0;
    } else if (b->used + size > b->size) {
        // Grows on top of the old capacity, not on top of `used`.
        b->size = buffer_round(b->size + size);
        b->ptr = static_cast<char *>(buffer_xrealloc(b->ptr, b->size));
    }
    return 0;
}

int buffer_copy_string(buffer *b, const char *s) {
    if (!s || !b) return -1;
    return buffer_copy_string_len(b, s, strlen(s));
}

namespace {

// True when s points into b's own storage, which a reallocation would free
// under the caller.
bool buffer_aliases(const buffer *b, const char *s) {
    return b->ptr && s >= b->ptr && s < b->ptr + b->size;
}

} // namespace

int buffer_copy_string_len(buffer *b, const char *s, size_t s_len) {
    if (!s || !b) return -1;
    if (buffer_aliases(b, s)) {
        char *tmp = static_cast<char *>(buffer_xmalloc(s_len + 1));
        memcpy(tmp, s, s_len);
        int r = buffer_copy_string_len(b, tmp, s_len);
        free(tmp);
        return r;
    }
    buffer_prepare_copy(b, s_len + 1);
    if (s_len) memcpy(b->ptr, s, s_len);
    b->ptr[s_len] = '\0';
    b->used = s_len + 1;
    return 0;
}

int buffer_copy_string_buffer(buffer *b, const buffer *src) {
    if (!src || !b) return -1;
    if (src->used == 0) {
        b->used = 0;
        return 0;
    }
    return buffer_copy_string_len(b, src->ptr, src->used - 1);
}

int buffer_append_string(buffer *b, const char *s) {
    if (!s || !b) return -1;
    return buffer_append_string_len(b, s, strlen(s));
}

int buffer_append_string_len(buffer *b, const char *s, size_t s_len) {
    if (!s || !b) return -1;
    if (s_len == 0) return 0;
    if (buffer_aliases(b, s)) {
        size_t off = static_cast<size_t>(s - b->ptr);
        buffer_prepare_append(b, s_len + 1);
        s = b->ptr + off;
    } else {
        buffer_prepare_append(b, s_len + 1);
    }
    if (b->used == 0) b->used = 1;
    memmove(b->ptr + b->used - 1, s, s_len);
    b->used += s_len;
    b->ptr[b->used - 1] = '\0';
    return 0;
}

int buffer_append_string_buffer(buffer *b, const buffer *src) {
    if (!src || !b) return -1;
    if (src->used == 0) return 0;
    return buffer_append_string_len(b, src->ptr, src->used - 1);
}

namespace {

// Decimal digits of a value, the most negative one included: the magnitude
// is taken in the unsigned type so negating it cannot overflow.
int format_signed(char *out, int64_t val) {
    char tmp[24];
    int n = 0;
    uint64_t mag = val < 0 ? 0 - static_cast<uint64_t>(val) : static_cast<uint64_t>(val);
    do {
        tmp[n++] = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag);
    int len = 0;
    if (val < 0) out[len++] = '-';
    while (n) out[len++] = tmp[--n];
    out[len] = '\0';
    return len;
}

} // namespace

int LI_ltostr(char *buf, int32_t val) { return format_signed(buf, val); }

int buffer_append_long(buffer *b, int32_t val) {
    if (!b) return -1;
    char tmp[24];
    int len = format_signed(tmp, val);
    buffer_prepare_append(b, 32);
    return buffer_append_string_len(b, tmp, static_cast<size_t>(len));
}

int buffer_copy_long(buffer *b, int32_t val) {
    if (!b) return -1;
    b->used = 0;
    return buffer_append_long(b, val);
}

int buffer_append_off_t(buffer *b, int64_t val) {
    if (!b) return -1;
    char tmp[24];
    int len = format_signed(tmp, val);
    buffer_prepare_append(b, 32);
    return buffer_append_string_len(b, tmp, static_cast<size_t>(len));
}

int buffer_copy_off_t(buffer *b, int64_t val) {
    if (!b) return -1;
    b->used = 0;
    return buffer_append_off_t(b, val);
}

int buffer_append_long_hex(buffer *b, uint32_t val) {
    if (!b) return -1;
    int nibbles = 1;
    for (uint32_t v = val >> 4; v; v >>= 4) nibbles++;
    if (nibbles & 1) nibbles++;
    char tmp[8];
    for (int i = 0; i < nibbles; i++) tmp[i] = hex_chars[(val >> (4 * (nibbles - 1 - i))) & 0x0F];
    return buffer_append_string_len(b, tmp, static_cast<size_t>(nibbles));
}

char int2hex(int c) { return hex_chars[c & 0x0F]; }

char hex2int(unsigned char c) {
    if (c >= '0' && c <= '9') return static_cast<char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<char>(c - 'A' + 10);
    return static_cast<char>(0xFF);
}

int buffer_is_empty(const buffer *b) { return !b || b->used == 0; }

int buffer_is_equal(const buffer *a, const buffer *b) {
    if (!a || !b) return 0;
    if (a->used != b->used) return 0;
    if (a->used == 0) return 1;
    return strcmp(a->ptr, b->ptr) == 0;
}

int buffer_is_equal_string(const buffer *a, const char *s, size_t s_len) {
    if (!a || !s) return 0;
    if (a->used != s_len + 1) return 0;
    return memcmp(a->ptr, s, s_len) == 0;
}

int buffer_caseless_compare(const char *a, size_t a_len, const char *b, size_t b_len) {
    size_t max_ndx = a_len < b_len ? a_len : b_len;
    for (size_t i = 0; i < max_ndx; i++) {
        signed char ca = static_cast<signed char>(a[i]);
        signed char cb = static_cast<signed char>(b[i]);
        if (ca == cb) continue;
        // Every capital is folded, whatever it meets: folding only against a
        // small letter would order 'B' < '^' < 'b' while 'B' == 'b', and the
        // keyed arrays' bisection would then miss keys equal up to case.
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<signed char>(ca | 0x20);
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<signed char>(cb | 0x20);
        if (ca != cb) return ca - cb;
    }
    // The caller's lengths include the NUL, so they are small; clamp anyway.
    if (a_len >= b_len) return b_len + INT_MAX < a_len ? INT_MAX : static_cast<int>(a_len - b_len);
    return a_len + INT_MAX < b_len ? -INT_MAX : -static_cast<int>(b_len - a_len);
}

int buffer_is_equal_right_len(const buffer *a, const buffer *b, size_t len) {
    if (len == 0) return 1;
    if (!a || !b || a->used == 0 || b->used == 0) return 0;
    if (a->used - 1 < len || b->used - 1 < len) return 0;
    return memcmp(a->ptr + a->used - 1 - len, b->ptr + b->used - 1 - len, len) == 0;
}

namespace {

// Per byte value: 1 when the encoding escapes it.
struct encoding_table {
    unsigned char esc[256];
};

// The backslash is escaped too: browsers read it as a slash, so a name
// holding one would link to another path or even another host.
constexpr encoding_table make_rel_uri(bool part) {
    encoding_table t{};
    for (int c = 0; c < 256; c++) {
        bool e = c <= 0x20 || (c >= 0x22 && c <= 0x27) || c == 0x2B || c == 0x2C || (c >= 0x3A && c <= 0x3F) ||
                 c == 0x5C || c >= 0x7F || (part && c == 0x2F);
        t.esc[c] = e ? 1 : 0;
    }
    return t;
}

constexpr encoding_table make_html(bool minimal_xml) {
    encoding_table t{};
    for (int c = 0; c < 256; c++) {
        bool e = c <= 0x1F || c == 0x26 || c == 0x3C || c == 0x3E || c == 0x7F || (!minimal_xml && c > 0x7F);
        t.esc[c] = e ? 1 : 0;
    }
    return t;
}

constexpr encoding_table make_single(int only) {
    encoding_table t{};
    for (int c = 0; c < 256; c++) t.esc[c] = (only < 0 || c == only) ? 1 : 0;
    return t;
}

constexpr encoding_table enc_rel_uri = make_rel_uri(false);
constexpr encoding_table enc_rel_uri_part = make_rel_uri(true);
constexpr encoding_table enc_html = make_html(false);
constexpr encoding_table enc_minimal_xml = make_html(true);
constexpr encoding_table enc_hex = make_single(-1);
constexpr encoding_table enc_http_header = make_single(0x0A);

} // namespace

int buffer_append_string_encoded(buffer *b, const char *s, size_t s_len, buffer_encoding encoding) {
    if (!s || !b) return -1;

    // A buffer without text is treated as the empty text; a counted last
    // byte that is not NUL means the caller broke the buffer.
    if (b->used > 0 && b->ptr[b->used - 1] != '\0') {
        fprintf(stderr, "%s.%d: aborted\n", __FILE__, __LINE__);
        abort();
    }
    if (s_len == 0) return 0;
    // Encoding the buffer's own text: growing it would free the source, and
    // the encoded bytes are written over storage the source may reach into.
    if (buffer_aliases(b, s)) {
        char *tmp = static_cast<char *>(buffer_xmalloc(s_len));
        memcpy(tmp, s, s_len);
        int r = buffer_append_string_encoded(b, tmp, s_len, encoding);
        free(tmp);
        return r;
    }

    const encoding_table *t;
    size_t esc_len;
    switch (encoding) {
    case ENCODING_REL_URI: t = &enc_rel_uri; esc_len = 3; break;
    case ENCODING_REL_URI_PART: t = &enc_rel_uri_part; esc_len = 3; break;
    case ENCODING_HTML: t = &enc_html; esc_len = 6; break;
    case ENCODING_MINIMAL_XML: t = &enc_minimal_xml; esc_len = 6; break;
    case ENCODING_HEX: t = &enc_hex; esc_len = 2; break;
    case ENCODING_HTTP_HEADER: t = &enc_http_header; esc_len = 2; break;
    default: return -1;
    }

    const unsigned char *src = reinterpret_cast<const unsigned char *>(s);
    size_t d_len = 0;
    for (size_t i = 0; i < s_len; i++) d_len += t->esc[src[i]] ? esc_len : 1;

    buffer_prepare_append(b, d_len);
    if (b->used == 0) {
        b->ptr[0] = '\0';
        b->used = 1;
    }
    if (b->size - b->used < d_len) buffer_prepare_append(b, d_len + 1);

    char *d = b->ptr + b->used - 1;
    for (size_t i = 0; i < s_len; i++) {
        unsigned char c = src[i];
        if (!t->esc[c]) {
            *d++ = static_cast<char>(c);
            continue;
        }
        switch (encoding) {
        case ENCODING_REL_URI:
        case ENCODING_REL_URI_PART:
            *d++ = '%';
            *d++ = hex_chars[c >> 4];
            *d++ = hex_chars[c & 0x0F];
            break;
        case ENCODING_HTML:
        case ENCODING_MINIMAL_XML:
            *d++ = '&';
            *d++ = '#';
            *d++ = 'x';
            *d++ = hex_chars[c >> 4];
            *d++ = hex_chars[c & 0x0F];
            *d++ = ';';
            break;
        case ENCODING_HEX:
            *d++ = hex_chars[c >> 4];
            *d++ = hex_chars[c & 0x0F];
            break;
        case ENCODING_HTTP_HEADER:
            *d++ = '\n';
            *d++ = '\t';
            break;
        default:
            break;
        }
    }
    *d = '\0';
    b->used += d_len;
    return 0;
}

namespace {

int buffer_urldecode_internal(buffer *url, bool is_query) {
    if (!url || !url->ptr) return -1;
    // A buffer without text has only stale bytes in its storage.
    if (url->used == 0) return 0;

    const unsigned char *src = reinterpret_cast<const unsigned char *>(url->ptr);
    unsigned char *dst = reinterpret_cast<unsigned char *>(url->ptr);
    while (*src) {
        if (is_query && *src == '+') {
            *dst = ' ';
        } else if (*src == '%') {
            *dst = '%';
            char high = hex2int(src[1]);
            // src[1] is NUL at the end of the text, which hex2int rejects, so
            // src[2] is read only when src[1] was a digit.
            if (high != static_cast<char>(0xFF)) {
                char low = hex2int(src[2]);
                if (low != static_cast<char>(0xFF)) {
                    unsigned char v = static_cast<unsigned char>((high << 4) | low);
                    *dst = (v < 0x20 || v == 0x7F) ? '_' : v;
                    src += 2;
                }
            }
        } else {
            *dst = *src;
        }
        dst++;
        src++;
    }
    *dst = '\0';
    url->used = static_cast<size_t>(dst - reinterpret_cast<unsigned char *>(url->ptr)) + 1;
    return 0;
}

} // namespace

int buffer_urldecode_path(buffer *url) { return buffer_urldecode_internal(url, false); }

int buffer_urldecode_query(buffer *url) { return buffer_urldecode_internal(url, true); }

int buffer_path_simplify(buffer *dest, buffer *src) {
    if (!src || !dest) return -1;
    if (!src->ptr) return -1;

    // A source without text is the empty path; only the text up to its
    // first NUL counts.
    size_t src_len = src->used ? strnlen(src->ptr, src->used - 1) : 0;
    const char *p = src->ptr;
    const char *end = src->ptr + src_len;
    while (p < end && *p == ' ') p++;

    // The result is at most one byte longer than the source (the added
    // leading slash), so build it aside and copy it over; this keeps the
    // in-place case simple.
    char *out = static_cast<char *>(buffer_xmalloc(src_len + 2));
    size_t o = 0;
    out[o++] = '/';
    if (p < end && *p == '/') p++;

    for (;; p++) {
        bool at_end = p >= end;
        if (!at_end && *p != '/') {
            out[o++] = *p;
            continue;
        }
        // A segment just ended: it runs from the last slash of the output.
        size_t slash = o - 1;
        while (out[slash] != '/') slash--;
        size_t seg = o - slash; // bytes counted from its slash
        if (seg == 3 && out[slash + 1] == '.' && out[slash + 2] == '.') {
            o = slash;
            if (o > 0) {
                while (out[o - 1] != '/') o--;
                o--;
            }
            out[o++] = '/';
        } else if (seg == 1 || (seg == 2 && out[slash + 1] == '.')) {
            o = slash + 1;
        } else if (!at_end) {
            out[o++] = '/';
        }
        if (at_end) break;
    }

    if (dest == src) buffer_prepare_append(dest, 1);
    else buffer_prepare_copy(dest, src->used + 1);
    if (dest->size < o + 1) buffer_prepare_append(dest, o + 1);
    memcpy(dest->ptr, out, o);
    dest->ptr[o] = '\0';
    dest->used = o + 1;
    free(out);
    return 0;
}

int buffer_to_lower(buffer *b) {
    if (!b || b->used == 0) return 0;
    for (char *c = b->ptr; *c; c++)
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c | 0x20);
    return 0;
}

int buffer_to_upper(buffer *b) {
    if (!b || b->used == 0) return 0;
    for (char *c = b->ptr; *c; c++)
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c & ~0x20);
    return 0;
}

int light_isdigit(int c) { return c >= '0' && c <= '9'; }

int light_isxdigit(int c) { return light_isdigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

int light_isalpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

int light_isalnum(int c) { return light_isdigit(c) || light_isalpha(c); }

#pragma once
// Growable, NUL-terminated byte strings with binary-safe lengths: every text
// of the server lives in one.
//
// `used` counts the terminating NUL: 0 means no text at all, 1 the empty
// text. The two are different states (buffer_is_empty is true only for the
// first, and comparisons treat them as unequal).

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct buffer {
    char *ptr;   // NULL until something was stored
    size_t used; // bytes in use, terminating NUL included
    size_t size; // capacity; a multiple of 64 once storage exists
};

enum buffer_encoding {
    ENCODING_UNSET = 0,
    ENCODING_REL_URI = 1,      // %xx for controls, blank, "#$%&'+,:;<=>?\ and 0x7f-0xff
    ENCODING_REL_URI_PART = 2, // as ENCODING_REL_URI, and the slash too
    ENCODING_HTML = 3,         // &#xhh; for controls, & < > and 0x7f-0xff
    ENCODING_MINIMAL_XML = 4,  // &#xhh; for controls, & < > and 0x7f; bytes above pass
    ENCODING_HEX = 5,          // every byte as two hex digits
    ENCODING_HTTP_HEADER = 6,  // a line feed becomes line feed + tab
};

// Storage above this is released by buffer_reset; smaller storage is kept.
enum { BUFFER_MAX_REUSE_SIZE = 4096 };

buffer *buffer_init(void);
buffer *buffer_init_string(const char *str);
buffer *buffer_init_buffer(const buffer *src);
void buffer_free(buffer *b);
void buffer_reset(buffer *b);

// Both return 0, or -1 for a NULL buffer. prepare_copy discards the text.
int buffer_prepare_copy(buffer *b, size_t size);
int buffer_prepare_append(buffer *b, size_t size);

// All of these return 0, or -1 when a required pointer is NULL (no change).
int buffer_copy_string(buffer *b, const char *s);
int buffer_copy_string_len(buffer *b, const char *s, size_t s_len);
int buffer_copy_string_buffer(buffer *b, const buffer *src);
int buffer_append_string(buffer *b, const char *s);
int buffer_append_string_len(buffer *b, const char *s, size_t s_len);
int buffer_append_string_buffer(buffer *b, const buffer *src);

int buffer_append_long(buffer *b, int32_t val);
int buffer_copy_long(buffer *b, int32_t val);
int buffer_append_off_t(buffer *b, int64_t val);
int buffer_copy_off_t(buffer *b, int64_t val);
// Lower-case, an even number of digits, at least two (0 -> "00").
int buffer_append_long_hex(buffer *b, uint32_t val);

// buf must hold 12 bytes; returns the text length (at most 11).
int LI_ltostr(char *buf, int32_t val);
char int2hex(int c);          // low four bits as a lower-case digit
char hex2int(unsigned char c); // 0..15, or 0xFF for a non-hex character

int buffer_is_empty(const buffer *b); // NULL or no text (used 0)
int buffer_is_equal(const buffer *a, const buffer *b);
int buffer_is_equal_string(const buffer *a, const char *s, size_t s_len);
int buffer_is_equal_right_len(const buffer *a, const buffer *b, size_t len);
// Ordering of keyed arrays: callers pass lengths that include the NUL.
int buffer_caseless_compare(const char *a, size_t a_len, const char *b, size_t b_len);

int buffer_append_string_encoded(buffer *b, const char *s, size_t s_len, buffer_encoding encoding);

// In place; a decoded control byte or 0x7f becomes '_'. -1 for NULL or no storage.
int buffer_urldecode_path(buffer *url);
int buffer_urldecode_query(buffer *url); // also '+' -> ' '

// dest and src may be the same buffer. -1 for NULL or a source without storage.
int buffer_path_simplify(buffer *dest, buffer *src);

int buffer_to_lower(buffer *b);
int buffer_to_upper(buffer *b);

int light_isdigit(int c);
int light_isxdigit(int c);
int light_isalpha(int c);
int light_isalnum(int c);

// Argument pairs for the _len functions: a string literal or a buffer's text.
#define CONST_STR_LEN(x) x, (sizeof(x) - 1)
#define CONST_BUF_LEN(x) (x)->ptr, ((x)->used ? (x)->used - 1 : 0)

#pragma once
// The two body readers of the browser-upload module, fed the request body in
// whatever pieces the connection reads it: the multipart form reader that
// finds the file part and hands its bytes out as they arrive, and the
// URL-encoded form reader that hands out each complete "eid" value. Neither
// holds more than a part header or one field in memory.

#include <cstddef>
#include <string>
#include <string_view>

// The first position in [start, end) at which the whole boundary text
// occurs, or nullptr. Byte by byte: NUL bytes do not stop it.
const char *binary_str(const char *start, const char *end, const char *boundary);

// Parse states; the upload record keeps the same numbers.
enum upload_parse_state {
    UPLOAD_SEEK_FILE = 0, // looking for the part with a file name
    UPLOAD_FILE_DATA = 1, // handing out file bytes
    UPLOAD_AFTER_FILE = 2 // the file part ended (or was given up): nothing more is stored
};

// How far a part header may run before the body is given up.
enum { UPLOAD_PART_HEADER_MAX = 8192 };

// What the reader reports; ctx is the caller's.
struct upload_parser_events {
    // The first file part's name (the text after a last backslash; a part
    // whose name is empty is no file, and is skipped). 0 takes the part
    // (its bytes follow); -1 refuses it, and its bytes are skipped.
    int (*file_begin)(void *ctx, std::string_view name);
    void (*file_data)(void *ctx, const char *bytes, size_t len);
    // The delimiter after the file's bytes was seen.
    void (*file_end)(void *ctx);
    // The name of each later file part, one not empty: an upload stores one
    // file, and the others are only named. May be null.
    void (*file_skipped)(void *ctx, std::string_view name);
};

struct upload_parser {
    int state = UPLOAD_SEEK_FILE;
    bool in_headers = false;   // after a delimiter, before the part's header ends
    bool closed = false;       // the closing delimiter was seen, or the body was given up
    std::string delimiter;     // CR LF "--" boundary
    std::string pending;       // bytes not decided yet: a part header or a possible delimiter start
};

// Starts a reader for the boundary (the text after "boundary=").
void upload_parser_init(upload_parser *p, std::string_view boundary);
// One piece of the body, in order.
void upload_parser_feed(upload_parser *p, const char *bytes, size_t len, const upload_parser_events *ev, void *ctx);

// The name in a part header: the text between the double quote after
// "filename=" and the next one, cut after a last backslash. False when the
// header has no such name.
bool upload_part_filename(std::string_view header, std::string_view *name);

// A field longer than this (raw, before decoding) is skipped.
enum { FORM_FIELD_MAX = 4096 };

struct form_reader {
    std::string field;    // the raw bytes of the field since the last "&"
    bool overflow = false; // the current field is too long: skip to the next "&"
};

// One piece of an URL-encoded body; `last` when the body ends with it.
// value(ctx, text) gets each "eid" value, decoded as a query value, once
// the field is complete, so a value cut between two pieces is handed out
// whole.
void form_reader_feed(form_reader *r, const char *bytes, size_t len, bool last,
                      void (*value)(void *ctx, const std::string &text), void *ctx);

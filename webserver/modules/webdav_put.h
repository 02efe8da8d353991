#pragma once
// WebDAV PUT bodies read straight from the client socket (a system socket or
// a relay socket of the tunnel) and written to the target file as they
// arrive, without being collected first: a chunked body, and one with a
// length that the core left to the PUT.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "webserver/base.h"
#include "webserver/plugin.h"

enum {
    // Bytes of body held in memory at once. Large enough that a bulk upload
    // costs a few system calls per 256 KiB rather than per 16 KiB.
    WEBDAV_PUT_BUFFER = 262144,
    WEBDAV_CHUNK_SIZE_DIGITS = 16,   // longest run of hexadecimal digits in a size line
    WEBDAV_CHUNK_LINE_MAX = 256,     // longest size line, extensions included
    WEBDAV_TRAILER_MAX = 4096,       // longest trailer section after the zero-size chunk
};

// The chunked transfer coding, one byte stream at a time. Pure: it only
// looks at the bytes it is given, so its input can come from anywhere.
struct webdav_chunk_parser {
    int state;
    uint64_t remaining; // data bytes still to come in the current chunk
    int digits;         // hexadecimal digits read in the current size line
    int line_len;       // bytes read in the current size line
};

enum webdav_chunk_status {
    WEBDAV_CHUNK_MORE = 0, // go on: more input is needed, or call again with the rest
    WEBDAV_CHUNK_END = 1,  // the zero-size chunk's line ended: the body is complete
    WEBDAV_CHUNK_BAD = -1, // malformed framing or a size that does not fit
};

void webdav_chunk_init(webdav_chunk_parser *p);

// How many bytes the parser can take next without reading past the zero-size
// chunk's line: never more than `cap`, at least 1 while the body goes on.
size_t webdav_chunk_want(const webdav_chunk_parser *p, size_t cap);

// Takes bytes from in[0..len). Framing bytes are consumed silently; body data
// is handed back as the span in[*data_off .. *data_off + *data_len). Returns
// after at most one data span; *used tells how much of `in` was consumed
// (the span included). Nothing after the zero-size chunk's line is consumed.
webdav_chunk_status webdav_chunk_parse(webdav_chunk_parser *p, const char *in, size_t len, size_t *used,
                                       size_t *data_off, size_t *data_len);

// After WEBDAV_CHUNK_END, the trailer section that closes the body: header
// fields, each ended by CRLF, then an empty line. Read so that the connection
// can serve a next request after the body.
//
// How many bytes the trailer can still take without reading past its empty
// line: 0 once it has ended.
size_t webdav_trailer_want(const webdav_chunk_parser *p);
// Takes bytes from in[0..len) (field contents are ignored); WEBDAV_CHUNK_END
// once the empty line has ended, with nothing after it consumed;
// WEBDAV_CHUNK_BAD for a bare line feed, a control byte or a section longer
// than WEBDAV_TRAILER_MAX. *used tells how much of `in` was consumed.
webdav_chunk_status webdav_trailer_parse(webdav_chunk_parser *p, const char *in, size_t len, size_t *used);

// Reads exactly `count` bytes (at most WEBDAV_PUT_BUFFER) from the
// connection's socket, a system or a relay socket (is_relay). Gives up after
// the connection's read-idle limit without input, and within a second once
// the connection is told to stop (thread_stop). The count, or -1.
int read_both(connection *con, char *buffer, size_t count);
// Reads at least `least` and at most `most` bytes (at most
// WEBDAV_PUT_BUFFER), as read_both does: whatever has arrived beyond the
// least is taken too. The count, or -1.
int read_some(connection *con, char *buffer, size_t least, size_t most);

// The body of a request marked body_left_to_handler, Content-Length bytes:
// first what arrived with the header, then straight from the socket, handed
// to fn a piece at a time. 0 once all of it went through fn (the mark is
// then cleared and the connection may go on), what fn returned when not 0,
// or -1 when the client stopped sending before the end.
int webdav_body_from_client(server *srv, connection *con, const std::function<int(const char *, size_t)> &fn);

// The streamed PUT of a request marked is_chunked_request: always finishes
// the request (200, 400, 403, 500 or 507). The old file is replaced only once
// the whole body is in. The connection serves further requests only when the
// body was read to the end of its trailer; is_chunked_request stays set
// otherwise, which tells the core to close it after the answer.
handler_result webdav_streamed_put(server *srv, connection *con);

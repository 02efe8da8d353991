// The streamed PUT's chunked-body reader on arbitrary bytes: fed whole, or
// in the pieces the server's reads would ask for, it must give the same
// data, the same outcome and stop at the same byte; the pieces it asks for
// never reach past the zero-size chunk's line, and then past the empty line
// that ends the trailer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webserver/modules/webdav_put.h"

namespace {

struct outcome {
    std::string data;
    webdav_chunk_status status = WEBDAV_CHUNK_MORE;  // of the body
    webdav_chunk_status trailer = WEBDAV_CHUNK_MORE; // once the body has ended
    size_t consumed = 0;
};

// Feeds in[0..len) in pieces of at most `piece` bytes (0: as the reader asks).
outcome run(const uint8_t *in, size_t len, size_t piece, size_t cap) {
    outcome o;
    webdav_chunk_parser p;
    webdav_chunk_init(&p);
    size_t pos = 0;
    auto going = [&] {
        return o.status == WEBDAV_CHUNK_MORE || (o.status == WEBDAV_CHUNK_END && o.trailer == WEBDAV_CHUNK_MORE);
    };
    while (pos < len && going()) {
        size_t n = piece ? piece
                         : o.status == WEBDAV_CHUNK_MORE ? webdav_chunk_want(&p, cap) : webdav_trailer_want(&p);
        if (n == 0 || n > cap) abort();
        if (n > len - pos) n = len - pos;
        const char *s = reinterpret_cast<const char *>(in + pos);
        size_t off = 0;
        while (off < n && going()) {
            size_t used = 0, doff = 0, dlen = 0;
            if (o.status == WEBDAV_CHUNK_MORE) {
                o.status = webdav_chunk_parse(&p, s + off, n - off, &used, &doff, &dlen);
                if (used > n - off || doff + dlen > used) abort();
                o.data.append(s + off + doff, dlen);
            } else {
                o.trailer = webdav_trailer_parse(&p, s + off, n - off, &used);
                if (used > n - off) abort();
            }
            off += used;
        }
        // Bytes asked for as the reader wants them are all taken, unless the
        // body or its trailer went wrong.
        if (piece == 0 && off != n && o.status != WEBDAV_CHUNK_BAD && o.trailer != WEBDAV_CHUNK_BAD) abort();
        pos += off;
    }
    if (o.trailer == WEBDAV_CHUNK_END && webdav_trailer_want(&p) != 0) abort();
    o.consumed = pos;
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t cap = 6 + data[0] % 64; // a small read buffer shows more splits
    const uint8_t *in = data + 1;
    size_t len = size - 1;
    outcome whole = run(in, len, len ? len : 1, len ? len : 1);
    outcome bytes = run(in, len, 1, len ? len : 1);
    outcome asked = run(in, len, 0, cap);
    for (const outcome *o : {&bytes, &asked}) {
        if (o->status != whole.status || o->data != whole.data || o->trailer != whole.trailer) abort();
        if (o->status != WEBDAV_CHUNK_BAD && o->trailer != WEBDAV_CHUNK_BAD && o->consumed != whole.consumed) abort();
    }
    return 0;
}

#include "webserver/http_chunk.h"

#include "webserver/base.h"

int http_chunk_append_file(server *srv, connection *con, const buffer *fn, off_t offset, off_t len) {
    (void)srv;
    if (!con) return -1;
    chunkqueue *cq = con->write_queue;
    // Nothing to send is nothing queued: in a chunked response a "0" length
    // line would end the body before the rest of the response.
    if (len <= 0) return 0;

    if (con->response.transfer_encoding & HTTP_TRANSFER_ENCODING_CHUNKED) {
        // The length line is written straight into its own chunk, so no
        // scratch text is shared with the caller (fn may well be one).
        char line[2 * sizeof(uint64_t) + 3];
        int n = 0;
        uint64_t v = static_cast<uint64_t>(len);
        char digits[2 * sizeof(uint64_t)];
        int nd = 0;
        do {
            digits[nd++] = int2hex(static_cast<int>(v & 0x0F));
            v >>= 4;
        } while (v);
        while (nd) line[n++] = digits[--nd];
        line[n++] = '\r';
        line[n++] = '\n';
        line[n] = '\0';
        chunkqueue_append_mem(cq, line, static_cast<size_t>(n) + 1);
    }

    chunkqueue_append_file(cq, fn, offset, len);

    if (con->response.transfer_encoding & HTTP_TRANSFER_ENCODING_CHUNKED) {
        chunkqueue_append_mem(cq, "\r\n", 3);
    }
    return 0;
}

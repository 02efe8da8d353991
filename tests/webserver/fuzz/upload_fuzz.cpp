// The browser-upload module's body readers on arbitrary bodies, fed whole
// and in pieces whose sizes come from the input: both ways must read the
// same file name, bytes and end, the same later file names, and the same
// delete-form values.
//   input: one byte of boundary length, the boundary, one byte seeding the
//   piece sizes, then the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "webserver/modules/postfile_parse.h"

namespace {

struct Seen {
    std::vector<std::string> names;
    std::vector<std::string> skipped;
    std::string data;
    int ends = 0;
};

int on_begin(void *ctx, std::string_view name) {
    static_cast<Seen *>(ctx)->names.emplace_back(name);
    return name.size() % 7 == 3 ? -1 : 0; // refuse some names, as the module does
}
void on_data(void *ctx, const char *b, size_t n) { static_cast<Seen *>(ctx)->data.append(b, n); }
void on_end(void *ctx) { static_cast<Seen *>(ctx)->ends++; }
void on_skipped(void *ctx, std::string_view name) { static_cast<Seen *>(ctx)->skipped.emplace_back(name); }
const upload_parser_events EVENTS = {on_begin, on_data, on_end, on_skipped};

void on_value(void *ctx, const std::string &v) { static_cast<std::vector<std::string> *>(ctx)->push_back(v); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t blen = (size_t)(data[0] % 70) + 1;
    if (size < 2 + blen) return 0;
    std::string boundary(reinterpret_cast<const char *>(data + 1), blen);
    unsigned seed = data[1 + blen];
    const char *body = reinterpret_cast<const char *>(data + 2 + blen);
    size_t n = size - 2 - blen;

    upload_parser whole, cut;
    upload_parser_init(&whole, boundary);
    upload_parser_init(&cut, boundary);
    Seen a, b;
    upload_parser_feed(&whole, body, n, &EVENTS, &a);
    form_reader fa, fb;
    std::vector<std::string> va, vb;
    form_reader_feed(&fa, body, n, true, on_value, &va);

    size_t at = 0;
    while (at < n) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % 97;
        if (piece > n - at) piece = n - at;
        upload_parser_feed(&cut, body + at, piece, &EVENTS, &b);
        form_reader_feed(&fb, body + at, piece, at + piece == n, on_value, &vb);
        at += piece;
    }
    if (n == 0) form_reader_feed(&fb, body, 0, true, on_value, &vb);

    if (a.names != b.names || a.skipped != b.skipped || a.data != b.data || a.ends != b.ends ||
        whole.state != cut.state || whole.closed != cut.closed)
        abort();
    for (const std::string &name : a.skipped)
        if (name.empty()) abort();
    if (a.ends > 1 || a.names.size() > 1) abort();
    if (va != vb) abort();
    return 0;
}

// Feeds arbitrary client bytes to the redirector's line rule, whole and in
// pieces cut where the input's first bytes say: the verdict never depends on
// how the reads fell, and it agrees with a plain count of the first line that
// ends within the bytes.

#include "Classes/RedirectLineReader.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using tarn::RedirectLineReader;

namespace {

RedirectLineReader::Verdict byLineCount(std::string_view bytes) {
    size_t stored = 0;
    for (char c : bytes) {
        ++stored;
        const bool full = stored == RedirectLineReader::kCapacity - 1;
        if (c != '\n' && !full) continue;
        if ((c == '\n' ? stored : stored + 1) == 2) return RedirectLineReader::Verdict::Answer;
        stored = 0;
    }
    return stored == 1 ? RedirectLineReader::Verdict::Answer : RedirectLineReader::Verdict::Close;
}

RedirectLineReader::Verdict finish(RedirectLineReader &r, RedirectLineReader::Verdict v) {
    return v == RedirectLineReader::Verdict::More ? r.end() : v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t step = data[0] % 16 + 1;
    std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);

    RedirectLineReader whole;
    const auto a = finish(whole, whole.feed(bytes));

    RedirectLineReader pieces;
    auto b = RedirectLineReader::Verdict::More;
    for (size_t at = 0; at < bytes.size() && b == RedirectLineReader::Verdict::More; at += step) {
        b = pieces.feed(bytes.substr(at, step));
    }
    b = finish(pieces, b);

    if (a != b || a != byLineCount(bytes)) abort();
    return 0;
}

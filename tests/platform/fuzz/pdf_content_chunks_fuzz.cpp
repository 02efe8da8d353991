// Decoded content-stream bytes cut into pieces that end after an operator:
// the cut never passes what was fed, and feeding the same bytes whole or in
// two parts (at a place the first byte picks) gives the same cut.

#include "platform/misc/PdfContentChunks.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
    platform::misc::PdfContentChunks whole, parts;
    whole.feed(bytes);
    parts.feed(bytes.substr(0, split));
    if (parts.complete() > parts.held().size()) std::abort();
    parts.feed(bytes.substr(split));
    if (whole.complete() > whole.held().size() || whole.complete() != parts.complete()) std::abort();
    whole.dropComplete();
    if (!whole.held().empty() && whole.held() != bytes.substr(parts.complete())) std::abort();
    return 0;
}

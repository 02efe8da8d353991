// A page's content stream, as bytes from a file nobody checked, walked with
// the search's Tj and TJ table. The collected text must stay within its cap
// and be valid UTF-8 whatever the strings held; the decoder alone must give
// valid UTF-8 for any bytes.

#include "platform/misc/PdfContentScanner.h"
#include "platform/misc/PdfPageText.h"
#include "platform/misc/PdfTextString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool validUtf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        char32_t cp = len == 1 ? c : c & (0x7f >> len);
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3f);
        }
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    if (!validUtf8(platform::misc::pdfTextStringToUtf8(bytes))) std::abort();

    // A small cap, so that cutting at a character boundary is reached too.
    for (size_t cap : {size_t{64}, platform::misc::PdfPageText::kMaxPageText}) {
        platform::misc::PdfPageText text(cap);
        platform::misc::PdfContentScanner::scanContent(bytes, text.table());
        if (text.text().size() > cap || !validUtf8(text.text())) std::abort();
    }
    return 0;
}

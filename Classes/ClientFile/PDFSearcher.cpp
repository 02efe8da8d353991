/*
 * Decides whether a page's text holds the sought text: both are folded to upper case, one code
 * point at a time, and written back as UTF-8, so the match itself is a plain byte search.
 */
#include "Classes/ClientFile/PDFSearcher.h"

#include "platform/misc/PdfTextString.h"

namespace tarn {

namespace {

// One code point from valid UTF-8 (page text always is); a stray byte is
// taken as it stands.
char32_t nextCodePoint(std::string_view s, size_t &i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : b >= 0xc0 ? 1 : 0;
    // The lead byte gives its low bits, each following byte six more: 0xC3 0xA9 gives 3, then 3 *
    // 64 + 0x29 = 0xE9. A sequence cut short by the end of the string stops there.
    char32_t cp = extra == 3 ? b & 0x07 : extra == 2 ? b & 0x0f : extra == 1 ? b & 0x1f : b;
    ++i;
    for (; extra > 0 && i < s.size(); --extra, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
    return cp;
}

char32_t toUpper(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - 0x20;
    if (c < 0x80) return c;
    if (c == 0xb5) return 0x39c;                                  // micro sign
    if ((c >= 0xe0 && c <= 0xfe && c != 0xf7)) return c - 0x20;   // Latin-1
    if (c == 0xff) return 0x178;
    if (c >= 0x100 && c <= 0x137 && (c & 1)) return c - 1;       // Latin Extended-A pairs
    if (c >= 0x139 && c <= 0x148 && !(c & 1)) return c - 1;
    if (c >= 0x14a && c <= 0x177 && (c & 1)) return c - 1;
    if (c == 0x17a || c == 0x17c || c == 0x17e) return c - 1;
    if (c == 0x3c2) return 0x3a3;                                 // final sigma
    if (c >= 0x3b1 && c <= 0x3cb) return c - 0x20;                // Greek
    // The accented letters lie at another distance than the plain ones: 0x3AD goes to 0x388, while
    // 0x3AC needs its own case.
    if (c >= 0x3ac && c <= 0x3af) return c == 0x3ac ? 0x386 : c - 0x25;
    if (c >= 0x430 && c <= 0x44f) return c - 0x20;                // Cyrillic
    if (c >= 0x450 && c <= 0x45f) return c - 0x50;
    if (c >= 0xff41 && c <= 0xff5a) return c - 0x20;              // full-width Latin
    return c;
}

} // namespace

std::string PDFSearcher::upperCase(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) platform::misc::appendUtf8(out, toUpper(nextCodePoint(utf8, i)));
    return out;
}

bool PDFSearcher::textContains(std::string_view pageText, std::string_view searchString) {
    // Without this, find would report an empty text at position 0 of each page.
    if (searchString.empty()) return false;
    return upperCase(pageText).find(upperCase(searchString)) != std::string::npos;
}

} // namespace tarn

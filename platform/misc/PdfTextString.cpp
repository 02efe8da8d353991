/*
 * Turns the bytes of a PDF text string into UTF-8 in two steps: bytes become code points, by one
 * of two decoders picked from the first two bytes, and appendUtf8() encodes each of them. Both
 * decoders pass bad input on as a replacement or a surrogate, and appendUtf8() replaces what UTF-8
 * cannot hold, so the output stays valid.
 */
#include "platform/misc/PdfTextString.h"

#include <cstdint>

namespace platform::misc {

namespace {

constexpr char32_t kReplacement = 0xfffd;

// PDFDocEncoding differs from Latin-1 only in these codes.
constexpr char32_t kDoc18To1F[8] = {0x02d8, 0x02c7, 0x02c6, 0x02d9, 0x02dd, 0x02db, 0x02da, 0x02dc};
// Indexed by the byte less 0x80; 33 entries, because 0xa0 is included. The undefined 0x9f sits at
// index 31.
constexpr char32_t kDoc80ToA0[33] = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203a, 0x2212,
    0x2030, 0x201e, 0x201c, 0x201d, 0x2018, 0x2019, 0x201a, 0x2122, 0xfb01, 0xfb02, 0x0141,
    0x0152, 0x0160, 0x0178, 0x017d, 0x0131, 0x0142, 0x0153, 0x0161, 0x017e, kReplacement, 0x20ac,
};

char32_t pdfDocCodePoint(uint8_t b) {
    if (b >= 0x18 && b <= 0x1f) return kDoc18To1F[b - 0x18];
    if (b >= 0x80 && b <= 0xa0) return kDoc80ToA0[b - 0x80];
    if (b == 0x7f || b == 0xad) return kReplacement;
    return b;
}

void appendUtf16Be(std::string &out, std::string_view bytes) {
    size_t n = bytes.size() / 2;
    auto unit = [&](size_t i) {
        // The casts to uint8_t come first: where char is signed, a byte from 0x80 up would
        // otherwise spread its sign bits over the whole unit.
        return static_cast<char32_t>(static_cast<uint8_t>(bytes[2 * i]) << 8 | static_cast<uint8_t>(bytes[2 * i + 1]));
    };
    for (size_t i = 0; i < n; ++i) {
        char32_t u = unit(i);
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < n) {
            char32_t low = unit(i + 1);
            if (low >= 0xdc00 && low <= 0xdfff) {
                // The pair D83D DE00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600. The extra ++i then
                // keeps the low half from being read again as a lone surrogate.
                appendUtf8(out, 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
                ++i;
                continue;
            }
        }
        appendUtf8(out, u); // a lone surrogate turns into U+FFFD there
    }
    if (bytes.size() % 2) appendUtf8(out, kReplacement);
}

} // namespace

void appendUtf8(std::string &out, char32_t cp) {
    if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+00E9 becomes C3 A9: the top bits give 0xc0 | 3, the low six 0x80 | 0x29.
        out += static_cast<char>(0xc0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

std::string pdfTextStringToUtf8(std::string_view bytes) {
    std::string out;
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xfe && static_cast<uint8_t>(bytes[1]) == 0xff) {
        out.reserve(bytes.size());
        appendUtf16Be(out, bytes.substr(2));
        return out;
    }
    out.reserve(bytes.size());
    for (char c : bytes) appendUtf8(out, pdfDocCodePoint(static_cast<uint8_t>(c)));
    return out;
}

} // namespace platform::misc

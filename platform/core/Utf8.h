#pragma once
// Checking and decoding UTF-8 text. Header-only: the readers built alone for
// fuzzing use it too.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// Decodes the UTF-8 sequence at i into cp and moves i past it. False, with i
// unchanged, for a stray or missing continuation byte, a sequence cut off at
// the end, an overlong form, a surrogate or a value past U+10FFFF.
inline bool nextCodePoint(std::string_view s, size_t &i, uint32_t &cp) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    size_t extra;
    uint32_t min;
    if (c < 0x80) {
        cp = c;
        ++i;
        return true;
    } else if ((c & 0xE0) == 0xC0) {
        extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
        return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
        if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) return false;
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
    return true;
}

// Whether the whole text is well-formed UTF-8 (the empty text is).
inline bool isValidUtf8(std::string_view s) {
    uint32_t cp;
    for (size_t i = 0; i < s.size();)
        if (!nextCodePoint(s, i, cp)) return false;
    return true;
}

} // namespace platform

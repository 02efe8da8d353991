/*
 * Turns little-endian UTF-16 into UTF-8 in a buffer the caller supplies. utf16le_to_utf8 counts
 * the units up to the first zero, joins surrogate pairs and has utf8_wctomb write each character;
 * a negative result ends the text. The two swap functions stand apart.
 */
#include "Classes/id3/miniconv.h"

#include <cstring>

namespace tarn {

int utf8_wctomb(unsigned char *out, int64_t code, int room) {
    if (code < 0 || code >= 0x80000000LL) return -1;
    int n = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : code < 0x200000 ? 4 : code < 0x4000000 ? 5 : 6;
    if (room < n) return -2;
    if (n == 1) {
        out[0] = static_cast<unsigned char>(code);
        return 1;
    }
    static const unsigned char lead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // Fills from the last byte back, six bits at a time; the rest joins the lead byte. 0x20AC
    // becomes E2 82 AC.
    for (int i = n - 1; i > 0; --i) {
        out[i] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        code >>= 6;
    }
    out[0] = static_cast<unsigned char>(lead[n] | code);
    return n;
}

const char *utf16le_to_utf8(const unsigned char *bytes, size_t length, ConvertBuffer &buf) {
    if (!bytes) return nullptr;
    size_t units = 0;
    // An odd last byte is left out.
    const size_t maxUnits = length / 2;
    auto unitAt = [&](size_t i) { return static_cast<uint32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
    while (units < maxUnits && unitAt(units) != 0) ++units;
    if (units == 0) return nullptr;

    std::memset(buf.text, 0, sizeof buf.text);
    auto *out = reinterpret_cast<unsigned char *>(buf.text);
    // Keeps back the last byte, already zeroed, as the NUL.
    int room = static_cast<int>(sizeof buf.text) - 1;
    int used = 0;
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = unitAt(i);
        int64_t code;
        if (u < 0xD800 || u > 0xDFFF) {
            code = u;
        } else if (u <= 0xDBFF && i + 1 < units && unitAt(i + 1) >= 0xDC00 && unitAt(i + 1) <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0x3D * 1024 + 0x200 = 0x1F600.
            code = 0x10000 + (static_cast<int64_t>(u) - 0xD800) * 1024 + (unitAt(i + 1) - 0xDC00);
            ++i;
        } else {
            code = '?';
        }
        int n = utf8_wctomb(out + used, code, room - used);
        if (n < 0) break;
        used += n;
    }
    return buf.text;
}

uint16_t swapInt16BigToHost(uint16_t v) {
    // Going through memory order gives the same result on any host: bytes 12 34 make 0x1234.
    unsigned char b[2];
    std::memcpy(b, &v, 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t swapInt32BigToHost(uint32_t v) {
    unsigned char b[4];
    std::memcpy(b, &v, 4);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}

} // namespace tarn

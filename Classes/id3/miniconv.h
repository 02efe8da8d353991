#pragma once
// UTF-16LE to UTF-8 for ID3 text frames. Every call writes into the buffer
// its caller owns, so tag reading is safe on any number of threads.

#include <cstddef>
#include <cstdint>

namespace tarn {

struct ConvertBuffer {
    char text[2049]; // 2048 bytes of text and a NUL
};

// Encodes code (below 2^31) in the 1-to-6-byte UTF-8 form into out: the
// number of bytes, -1 for a value of 2^31 or more, -2 when room is too small.
int utf8_wctomb(unsigned char *out, int64_t code, int room);

// Converts the little-endian units in bytes (up to the first zero unit or the
// end) into buf; a lone surrogate becomes "?". Returns buf.text, or nullptr
// when there is no unit before a zero unit. Text that does not fit in 2048
// bytes is cut before the first character that does not fit.
const char *utf16le_to_utf8(const unsigned char *bytes, size_t length, ConvertBuffer &buf);

uint16_t swapInt16BigToHost(uint16_t bigEndian);
uint32_t swapInt32BigToHost(uint32_t bigEndian);

} // namespace tarn

/*
 * Converts between bytes and padded base64 text by packing three bytes into a 24-bit number and
 * cutting it into four 6-bit digits, or the reverse. Decoding is all or nothing: one bad group
 * discards what was decoded before it.
 */
#include "platform/core/Base64.h"

#include <cstdint>

namespace platform {

std::string base64Encode(std::string_view in) {
    static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                           static_cast<unsigned char>(in[i + 2]);
        // "Man" is 77, 97, 110, which splits into the digits 19, 22, 5 and 46: "TWFu".
        out += tbl[v >> 18], out += tbl[v >> 12 & 63], out += tbl[v >> 6 & 63], out += tbl[v & 63];
    }
    if (i + 1 == in.size()) {
        // A single byte fills one digit and two bits of the next, the rest being zero: "M" gives
        // "TQ==".
        const uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        out += tbl[v >> 18], out += tbl[v >> 12 & 63], out += "==";
    } else if (i + 2 == in.size()) {
        const uint32_t v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
        out += tbl[v >> 18], out += tbl[v >> 12 & 63], out += tbl[v >> 6 & 63], out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
    if (in.size() % 4) return std::nullopt;
    const auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        // Padding is counted in the last group only; in an earlier group '=' reaches val() and is
        // refused there.
        const int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=') : 0;
        // A '=' in third place needs one in fourth place too, so "TQ=x" is refused.
        if (pad == 1 && in[i + 2] == '=') return std::nullopt;
        uint32_t v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            const int d = val(in[i + static_cast<size_t>(k)]);
            if (d < 0) return std::nullopt;
            v |= static_cast<uint32_t>(d) << (18 - 6 * k);
        }
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

} // namespace platform

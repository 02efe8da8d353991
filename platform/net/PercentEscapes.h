#pragma once
// %XX escapes, both ways. Header-only: the readers built alone for fuzzing
// use it too.

#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// The characters besides ASCII letters and digits that URLs never escape.
inline constexpr std::string_view kUnreserved = "-._~";

// Every byte but ASCII letters, digits and the characters of keep as %XX
// (upper-case hex).
inline std::string percentEncode(std::string_view value, std::string_view keep) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The value of one hex digit, either case; -1 for any other character.
inline int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every %XX escape decoded; one cut off or not in hex stays as written. With
// plusIsBlank (form decoding), "+" is a blank.
inline std::string percentDecodeLenient(std::string_view s, bool plusIsBlank = false) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += plusIsBlank && s[i] == '+' ? ' ' : s[i];
    }
    return out;
}

// Every %XX escape decoded; nothing when one is cut off or not in hex.
inline std::optional<std::string> percentDecodeStrict(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

} // namespace platform::net

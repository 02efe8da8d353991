#include "Classes/Sharing/PeerMessages.h"

namespace tarn {

std::optional<int64_t> parsePeerFileSize(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > kPeerMaxFileSize) return std::nullopt;
    return v;
}

namespace {

bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        int extra;
        uint32_t cp, min;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + static_cast<size_t>(extra) >= s.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = cp << 6 | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        // C1 controls are control characters too.
        if (cp >= 0x80 && cp <= 0x9F) return false;
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

} // namespace

std::optional<std::string> peerFileName(std::string_view message) {
    const auto slash = message.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? message : message.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return std::nullopt;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (!validUtf8(name)) return std::nullopt;
    return std::string(name);
}

} // namespace tarn

/*
 * Checks the text a peer sends before the receiver uses it as a size or a file name; a value that
 * breaks a rule comes back as nullopt.
 */
#include "Classes/Sharing/PeerMessages.h"

#include "platform/core/Utf8.h"

namespace tarn {

std::optional<int64_t> parsePeerFileSize(std::string_view text) {
    // Ten digits are enough for the limit, and even 9999999999 fits in 64 bits, so the sum cannot
    // overflow before the range check.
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

// Well-formed UTF-8 without C1 controls, which are control characters too.
bool validUtf8(std::string_view s) {
    uint32_t cp;
    for (size_t i = 0; i < s.size();)
        if (!platform::nextCodePoint(s, i, cp) || (cp >= 0x80 && cp <= 0x9F)) return false;
    return true;
}

} // namespace

std::optional<std::string> peerFileName(std::string_view message) {
    const auto slash = message.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? message : message.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return std::nullopt;
    // Read as unsigned, since with a signed char the bytes of non-ASCII letters would count as
    // below 0x20.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (!validUtf8(name)) return std::nullopt;
    return std::string(name);
}

} // namespace tarn

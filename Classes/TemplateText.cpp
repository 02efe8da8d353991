/*
 * Builds text from templates and makes values fit to be put into them. The two fillers walk the
 * template from left to right into a new string and go on after each placeholder, so inserted text
 * is not scanned again. The encoders work separately: neither filler calls them, so a value must
 * be encoded before it is passed in. percentEncodePath is percentEncodeSegment applied between
 * slashes.
 */
#include "Classes/TemplateText.h"

#include "platform/core/Utf8.h"
#include "platform/net/PercentEscapes.h"

namespace tarn {

std::string fillTemplate(std::string_view text, const TemplateValues &values) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const size_t mark = text.find("%%", at);
        if (mark == std::string_view::npos) break;
        out.append(text, at, mark - at);
        const std::pair<std::string, std::string> *best = nullptr;
        for (const auto &kv : values) {
            // mark + 2 is at most text.size(), so compare cannot throw; near the end it sees a
            // shorter piece, which equals no longer key. With keys "ID" and "IDX", "%%IDX" matches
            // both and the longer one wins, whatever their order in values.
            if (text.compare(mark + 2, kv.first.size(), kv.first) == 0 &&
                (!best || kv.first.size() > best->first.size())) {
                best = &kv;
            }
        }
        if (best) {
            out += best->second;
            at = mark + 2 + best->first.size();
        } else {
            // Stepping past both signs keeps the loop moving when no key fits. In "%%%%ID" the
            // first pair is copied and the second still finds its key.
            out += "%%";
            at = mark + 2;
        }
    }
    if (at < text.size()) out.append(text, at, std::string_view::npos);
    return out;
}

std::string fillPlaceholders(std::string_view text, const std::vector<std::string> &values) {
    std::string out;
    out.reserve(text.size());
    size_t next = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // In "%%@" the first sign is copied and the following "%@" takes the value.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '@' && next < values.size()) {
            out += values[next++];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string escapeMarkup(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // nextCodePoint moves i past the character, so its start is kept here for the default case
        // to copy the original bytes.
        const size_t at = i;
        uint32_t cp;
        if (!platform::nextCodePoint(text, i, cp)) {
            out += kReplacement; // a byte that is no part of UTF-8
            ++i;
            continue;
        }
        switch (cp) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\r': out += "&#13;"; break; // a reader would make a bare CR a line feed
        case '\t': case '\n': out += static_cast<char>(cp); break;
        case 0xFFFE: case 0xFFFF: out += kReplacement; break;
        default:
            // XML 1.0 has no way to write the other C0 controls, not even as references.
            if (cp < 0x20) out += kReplacement;
            else out.append(text, at, i - at);
        }
    }
    return out;
}

std::string percentEncodeSegment(std::string_view text) {
    return platform::net::percentEncode(text, platform::net::kUnreserved);
}

std::string percentEncodePath(std::string_view path) {
    std::string out;
    size_t at = 0;
    for (;;) {
        const size_t slash = path.find('/', at);
        // Without a further slash, npos as the length takes the rest. "/a" gives an empty segment,
        // the slash, then "a".
        out += percentEncodeSegment(path.substr(at, slash == std::string_view::npos ? slash : slash - at));
        if (slash == std::string_view::npos) break;
        out += '/';
        at = slash + 1;
    }
    return out;
}

} // namespace tarn

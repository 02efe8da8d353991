/*
 * Turns an address from outside into a download target: the URL to fetch and the plain file name
 * to store it under. One entry takes the app's own two schemes and can say why it refused; the
 * other takes ordinary http and https links. Both cut off the query and fragment of a web path,
 * decode its last component and accept it if it can stand as a single file name. The checks run
 * before a target is built, so a caller gets a complete target or none.
 */
#include "Classes/Sharing/SchemeDownload.h"

#include "Classes/ClientFile/FileListSending.h"
#include "Classes/NodeName.h"
#include "Classes/TemplateText.h"
#include "platform/core/Utf8.h"
#include "platform/net/PercentEscapes.h"

#include <cctype>
#include <vector>

namespace tarn {

namespace {

// Counts the space, control characters and DEL. The unsigned type matters: with a signed char,
// UTF-8 bytes from 0x80 up would be negative and pass for blanks.
bool hasBlank(std::string_view s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f) return true;
    return false;
}

std::optional<std::string> lastComponentName(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Split first, decode second: "/a%2Fb" yields "a/b", which the name check refuses, where
    // decoding first would quietly give "b". A path ending in "/" leaves an empty name and is
    // refused too.
    auto name = platform::net::percentDecodeStrict(last);
    if (!name || !isReceivedFileName(*name)) return std::nullopt;
    return name;
}

} // namespace

// Accepts what can be one path component. It must be given the decoded name, or an escaped slash
// or ".." would go unnoticed.
bool isReceivedFileName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || !platform::isValidUtf8(name)) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/') return false;
    return true;
}

bool isDownloadHost(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.front() == '[') {
        // The shortest form let through is "[::]", with 4 characters. Inside the brackets hex
        // digits, ":" and "." pass, so a zone suffix with "%" is refused.
        if (host.size() < 4 || host.back() != ']') return false;
        for (char c : host.substr(1, host.size() - 2))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        return true;
    }
    // Length of the label being read, at most 63. At a dot, zero means an empty label, as in
    // "a..b"; testing it first also keeps host[i - 1] in range.
    size_t label = 0;
    for (size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '.') {
            if (label == 0 || host[i - 1] == '-') return false;
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
            if (label == 0 && c == '-') return false;
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    // The last label has no dot after it, so its end is checked here; "example." leaves the count
    // at 0 and is refused.
    return label > 0 && host.back() != '-';
}

// Fills why on refusal alone and leaves it untouched on success; it may be null.
std::optional<DownloadTarget> parseSchemeAddress(const std::string &address, std::string *why) {
    auto refuse = [&](const char *key) -> std::optional<DownloadTarget> {
        if (why) *why = key;
        return std::nullopt;
    };
    static constexpr std::string_view kShared = "tarnwick://?", kWeb = "twkhttp://";
    std::string_view rest;
    const bool shared = address.rfind(kShared, 0) == 0;
    if (shared) rest = std::string_view(address).substr(kShared.size());
    else if (address.rfind(kWeb, 0) == 0) rest = std::string_view(address).substr(kWeb.size());
    else return refuse("InvalidDownloadAddress");
    // Tested while still encoded, so a raw space is refused but "%20" in a file name gets through.
    if (rest.empty() || rest.size() > kMaxSchemeRest || hasBlank(rest)) return refuse("InvalidDownloadAddress");

    if (shared) {
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;) {
            const size_t amp = rest.find('&', start);
            // Each field is decoded after the split, so "a%26b.txt" stays one field and becomes
            // "a&b.txt".
            auto part = platform::net::percentDecodeStrict(
                rest.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
            if (!part) return refuse("InvalidDownloadAddress");
            parts.push_back(std::move(*part));
            if (amp == std::string_view::npos) break;
            start = amp + 1;
        }
        // Exactly name, node and host. An empty field still counts as one, so "a.txt&&h" passes
        // here and is left to the checks below.
        if (parts.size() != 3) return refuse("InvalidDownloadAddress");
        const std::string &name = parts[0], &node = parts[1], &host = parts[2];
        if (!isReceivedFileName(name) || !isValidNodeName(node) || !isDownloadHost(host))
            return refuse("InvalidDownloadAddress");
        // The decoded parts are encoded afresh for the URL, while the target's name stays decoded:
        // "my%20file.txt" is stored as "my file.txt".
        return DownloadTarget{"http://" + host + ":" + std::to_string(kSharePort) + "/" + percentEncodeSegment(node) +
                                  "/public_html/Share/" + percentEncodeSegment(name),
                              name};
    }

    // A web address without its scheme: the authority must be a host and
    // an optional port (no user part), and the path must end in a name.
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return refuse("InvalidDownloadAddress");
    std::string_view authority = rest.substr(0, slash), path = rest.substr(slash);
    // The last colon marks a port unless the authority ends in "]": "[::1]" has none, while
    // "[::1]:80" splits into "[::1]" and "80".
    if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos && authority.back() != ']') {
        const std::string_view port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5) return refuse("InvalidDownloadAddress");
        for (char c : port)
            if (!std::isdigit(static_cast<unsigned char>(c))) return refuse("InvalidDownloadAddress");
        authority = authority.substr(0, colon);
    }
    // This also refuses a user part, since "@" is not a host character.
    if (!isDownloadHost(authority)) return refuse("InvalidDownloadAddress");
    path = path.substr(0, path.find_first_of("?#"));
    auto name = lastComponentName(path);
    if (!name) return refuse("InvalidDownloadAddress");
    // The rest is used as received, query and escapes included; decoding affects the name alone.
    return DownloadTarget{"http://" + std::string(rest), *name};
}

std::optional<DownloadTarget> webLinkTarget(const std::string &url) {
    std::string lower;
    for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t skip = lower.rfind("http://", 0) == 0 ? 7 : lower.rfind("https://", 0) == 0 ? 8 : 0;
    if (skip == 0 || hasBlank(url)) return std::nullopt;
    const std::string_view rest = std::string_view(url).substr(skip);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view path = rest.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    auto name = lastComponentName(path);
    if (!name) return std::nullopt;
    return DownloadTarget{url, *name};
}

} // namespace tarn

/*
 * Reads the account service's line-based replies and reduces https URLs to a comparable host and
 * port. parse_body maps keys to fields through fieldFor, with a width check on each known key,
 * while readRegionReply looks for just a broker and a refusal. The functions keep no state and
 * write only to their results.
 */
#include "Classes/AccountReply.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace tarn {

namespace {

constexpr std::string_view kWhite = " \t\n\r\v\f";

// The field a reply key fills, with its width; nothing for another key.
std::pair<std::string *, size_t> fieldFor(std::string_view key, RelayAccountValues &v) {
    using R = RelayAccountValues;
    if (key == "egid") return {&v.qnAccount, R::kAccountWidth};
    if (key == "password") return {&v.qnPassword, R::kPasswordWidth};
    if (key == "lmhost") return {&v.lmHost, R::kHostWidth};
    if (key == "brk") return {&v.brokerURL, R::kBrokerWidth};
    if (key == "proxy") return {&v.proxyURL, R::kProxyWidth};
    if (key == "location") return {&v.location, R::kLocationWidth};
    if (key == "redirect") return {&v.redirect, R::kRedirectWidth};
    return {nullptr, 0};
}

} // namespace

// Given "egid=a1\r\nfoo=2\nbrk=x" it stores "a1", ignores foo, never reads the unterminated brk
// line and returns 0. A repeated key keeps its last value. Fields read before a result of 2 stay
// written, so pass a scratch object.
int parse_body(std::string_view text, RelayAccountValues &out) {
    size_t at = text.find_first_not_of(kWhite);
    if (at == std::string_view::npos) return 1;
    for (;;) {
        const size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) return 0; // a last line without its line feed is not read
        std::string_view line = text.substr(at, lf - at);
        if (const size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
        if (const size_t eq = line.find('='); eq != std::string_view::npos) {
            const auto [field, width] = fieldFor(line.substr(0, eq), out);
            const std::string_view value = line.substr(eq + 1);
            if (field) {
                // The width counts a terminator: location, of width 8, takes at most 7 characters.
                if (value.size() >= width) return 2;
                field->assign(value);
            }
        }
        at = text.find_first_not_of(kWhite, lf + 1);
        if (at == std::string_view::npos) return 0;
    }
}

// Unlike parse_body, this also reads a last line that has no line feed.
RegionReply readRegionReply(std::string_view text) {
    RegionReply reply;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 4) == "brk=") reply.broker = std::string(line.substr(4));
        else if (line.substr(0, 3) == "err") reply.refused = true;
        start = end + 1;
    }
    return reply;
}

std::optional<std::string> httpsAuthority(std::string_view url) {
    if (url.substr(0, 8) != "https://") return std::nullopt;
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    }
    const std::string_view rest = url.substr(8);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string host(authority), port = "443";
    const size_t colon = authority.rfind(':');
    // A colon with "]" after it belongs to an IPv6 literal: "[::1]" has no port and becomes
    // "[::1]:443".
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        host = std::string(authority.substr(0, colon));
        port = std::string(authority.substr(colon + 1));
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        // Leading zeros go so that equal ports compare equal: "0443" becomes "443", while "000"
        // keeps one "0".
        port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
    }
    if (host.empty()) return std::nullopt;
    for (char &c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host + ":" + port;
}

} // namespace tarn

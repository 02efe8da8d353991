#include "Classes/AccountReply.h"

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
                if (value.size() >= width) return 2;
                field->assign(value);
            }
        }
        at = text.find_first_not_of(kWhite, lf + 1);
        if (at == std::string_view::npos) return 0;
    }
}

} // namespace tarn

// Feeds arbitrary replies to the account service's reply readers: whatever
// the lookup's parser accepts fits the fields it fills and holds no line
// break; a region reply's broker holds no line feed; an address accepted as
// https names a non-empty host and a port of digits.

#include "Classes/AccountReply.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const tarn::RegionReply region = tarn::readRegionReply(text);
    if (region.broker && region.broker->find('\n') != std::string::npos) abort();
    if (const auto authority = tarn::httpsAuthority(text)) {
        const size_t colon = authority->rfind(':');
        if (colon == 0 || colon == std::string::npos || colon + 1 == authority->size()) abort();
        if (authority->find_first_not_of("0123456789", colon + 1) != std::string::npos) abort();
    }
    tarn::RelayAccountValues v;
    const int rc = tarn::parse_body(std::string_view(reinterpret_cast<const char *>(data), size), v);
    if (rc < 0 || rc > 2) abort();
    if (rc != 0) return 0;
    using R = tarn::RelayAccountValues;
    const std::pair<const std::string *, size_t> fields[] = {
        {&v.qnAccount, R::kAccountWidth}, {&v.qnPassword, R::kPasswordWidth}, {&v.lmHost, R::kHostWidth},
        {&v.brokerURL, R::kBrokerWidth},  {&v.proxyURL, R::kProxyWidth},       {&v.redirect, R::kRedirectWidth},
        {&v.location, R::kLocationWidth}};
    for (const auto &[value, width] : fields) {
        if (value->size() >= width || value->find_first_of("\r\n") != std::string::npos) abort();
    }
    return 0;
}

// Feeds arbitrary replies to the account service's reply parser: whatever it
// accepts fits the fields it fills and holds no line break.

#include "Classes/AccountReply.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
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

#pragma once
// The account service's replies: lines of a key, "=" and a value, read into
// the relay account values.

#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// The relay account values, with the widths of their fields (terminator
// included): a reply value that does not fit fails the lookup.
struct RelayAccountValues {
    static constexpr size_t kAccountWidth = 128, kPasswordWidth = 128, kHostWidth = 256, kBrokerWidth = 256,
                            kProxyWidth = 256, kRedirectWidth = 2, kLocationWidth = 8;
    std::string qnAccount;  // "egid"
    std::string qnPassword; // "password"
    std::string lmHost;     // "lmhost": the node name
    std::string brokerURL;  // "brk"
    std::string proxyURL;   // "proxy"
    std::string redirect;   // "redirect": "Y" or "N"
    std::string location;   // "location": "JP", "US", "UK", "CN"
};

// 0 when the text had content, 1 when it was empty or white space only, 2
// when a known key's value does not fit its field.
int parse_body(std::string_view text, RelayAccountValues &out);

// A region switch's reply (chloc, cninfo), read whole: the last "brk=" value
// and whether any line was a refusal ("err...").
struct RegionReply {
    std::optional<std::string> broker;
    bool refused = false;
};
RegionReply readRegionReply(std::string_view text);

// "host:port" of an https URL (host in lower case, the port always written,
// 443 by default); nothing for any other URL, one with a blank or control
// character, or one carrying user information before its host.
std::optional<std::string> httpsAuthority(std::string_view url);

} // namespace tarn

// The combined IP and TCP header that TCP builds segments from: a 40-byte IP
// area (an IPv6 header, or an IPv4 header in its first 20 bytes) followed by
// the TCP header.
#pragma once

#include <cstdint>

#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet/tcp.h"

namespace ovtcpip {

struct tcpip6hdr {
  ip6_hdr ti6_i;
  tcphdr ti6_t;
};
static_assert(sizeof(tcpip6hdr) == 60);

inline constexpr int TCPIP6_HDRLEN = 60;  // IPv6 + TCP, no options
inline constexpr int TCPIP4_HDRLEN = 40;  // IPv4 + TCP, no options

}  // namespace ovtcpip

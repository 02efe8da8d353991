// IPv4 addresses, socket addresses, protocol numbers and IP-level options,
// and the stack's own byte-order helpers.
//
// Addresses and ports in these records are always in network order; the
// helpers below convert. The stack never includes the host's network headers,
// so a translation unit must not mix this header with <netinet/in.h> or
// <arpa/inet.h>.
#pragma once

#include <bit>
#include <cstdint>

namespace ovtcpip {

// ---- byte order ----
// The names are parenthesised so that a host macro of the same name (where a
// host header slipped in) cannot rewrite the definitions.

constexpr uint16_t(htons)(uint16_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap16(v);
  return v;
}
constexpr uint16_t(ntohs)(uint16_t v) { return (htons)(v); }
constexpr uint32_t(htonl)(uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
  return v;
}
constexpr uint32_t(ntohl)(uint32_t v) { return (htonl)(v); }

// ---- protocol numbers (the IPv4 protocol field and the IPv6 next header) ----

inline constexpr int IPPROTO_IP = 0;
inline constexpr int IPPROTO_HOPOPTS = 0;  // IPv6 hop-by-hop options header
inline constexpr int IPPROTO_ICMP = 1;
inline constexpr int IPPROTO_IGMP = 2;
inline constexpr int IPPROTO_IPV4 = 4;  // IPv4 encapsulation
inline constexpr int IPPROTO_IPIP = IPPROTO_IPV4;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int IPPROTO_UDP = 17;
inline constexpr int IPPROTO_IPV6 = 41;
inline constexpr int IPPROTO_ROUTING = 43;
inline constexpr int IPPROTO_FRAGMENT = 44;
inline constexpr int IPPROTO_RSVP = 46;
inline constexpr int IPPROTO_GRE = 47;
inline constexpr int IPPROTO_ESP = 50;
inline constexpr int IPPROTO_AH = 51;
inline constexpr int IPPROTO_ICMPV6 = 58;
inline constexpr int IPPROTO_NONE = 59;
inline constexpr int IPPROTO_DSTOPTS = 60;
inline constexpr int IPPROTO_RAW = 255;
inline constexpr int IPPROTO_MAX = 256;
// IPPROTO_DONE (257), the "input finished" answer of a protocol's input
// routine, lives with the protocol switch in sys/protosw.h.

// ---- addresses ----

using in_addr_t = uint32_t;
using in_port_t = uint16_t;

inline constexpr int INET_ADDRSTRLEN = 16;

struct in_addr {
  in_addr_t s_addr;  // network order
};

// IPv4 socket address: 16 bytes, length byte first.
struct sockaddr_in {
  uint8_t sin_len;     // 16
  uint8_t sin_family;  // AF_INET (2)
  in_port_t sin_port;  // network order
  in_addr sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

// Well-known addresses, host order (compare after ntohl, store after htonl).
inline constexpr in_addr_t INADDR_ANY = 0x00000000u;
inline constexpr in_addr_t INADDR_LOOPBACK = 0x7f000001u;
inline constexpr in_addr_t INADDR_BROADCAST = 0xffffffffu;
inline constexpr in_addr_t INADDR_NONE = 0xffffffffu;
inline constexpr in_addr_t INADDR_UNSPEC_GROUP = 0xe0000000u;     // 224.0.0.0
inline constexpr in_addr_t INADDR_ALLHOSTS_GROUP = 0xe0000001u;   // 224.0.0.1
inline constexpr in_addr_t INADDR_ALLRTRS_GROUP = 0xe0000002u;    // 224.0.0.2
inline constexpr in_addr_t INADDR_MAX_LOCAL_GROUP = 0xe00000ffu;  // 224.0.0.255

// Address classes; the argument is a host-order address.
constexpr bool IN_CLASSA(uint32_t i) { return (i & 0x80000000u) == 0; }
inline constexpr uint32_t IN_CLASSA_NET = 0xff000000u;
inline constexpr int IN_CLASSA_NSHIFT = 24;
inline constexpr uint32_t IN_CLASSA_HOST = 0x00ffffffu;
constexpr bool IN_CLASSB(uint32_t i) { return (i & 0xc0000000u) == 0x80000000u; }
inline constexpr uint32_t IN_CLASSB_NET = 0xffff0000u;
inline constexpr int IN_CLASSB_NSHIFT = 16;
inline constexpr uint32_t IN_CLASSB_HOST = 0x0000ffffu;
constexpr bool IN_CLASSC(uint32_t i) { return (i & 0xe0000000u) == 0xc0000000u; }
inline constexpr uint32_t IN_CLASSC_NET = 0xffffff00u;
inline constexpr int IN_CLASSC_NSHIFT = 8;
inline constexpr uint32_t IN_CLASSC_HOST = 0x000000ffu;
constexpr bool IN_CLASSD(uint32_t i) { return (i & 0xf0000000u) == 0xe0000000u; }
constexpr bool IN_MULTICAST(uint32_t i) { return IN_CLASSD(i); }
constexpr bool IN_EXPERIMENTAL(uint32_t i) { return (i & 0xf0000000u) == 0xf0000000u; }
constexpr bool IN_BADCLASS(uint32_t i) { return IN_EXPERIMENTAL(i); }
inline constexpr int IN_LOOPBACKNET = 127;

// ---- IP-level socket options (level IPPROTO_IP) ----

inline constexpr int IP_OPTIONS = 1;
inline constexpr int IP_HDRINCL = 2;
inline constexpr int IP_TOS = 3;
inline constexpr int IP_TTL = 4;
inline constexpr int IP_RECVOPTS = 5;
inline constexpr int IP_RECVRETOPTS = 6;
inline constexpr int IP_RECVDSTADDR = 7;
inline constexpr int IP_SENDSRCADDR = IP_RECVDSTADDR;  // control-message type on send
inline constexpr int IP_RETOPTS = 8;
inline constexpr int IP_RSVP_ON = 15;
inline constexpr int IP_RSVP_OFF = 16;
inline constexpr int IP_RSVP_VIF_ON = 17;
inline constexpr int IP_RSVP_VIF_OFF = 18;
inline constexpr int IP_PORTRANGE = 19;
inline constexpr int IP_RECVIF = 20;
inline constexpr int IP_FAITH = 22;
inline constexpr int IP_ONESBCAST = 23;
inline constexpr int IP_RECVTTL = 65;
inline constexpr int IP_MINTTL = 66;
inline constexpr int IP_DONTFRAG = 67;

// IP_PORTRANGE values.
inline constexpr int IP_PORTRANGE_DEFAULT = 0;
inline constexpr int IP_PORTRANGE_HIGH = 1;
inline constexpr int IP_PORTRANGE_LOW = 2;

// ---- IPv4 header options (option type byte and layout) ----

inline constexpr int IPOPT_EOL = 0;         // end of option list
inline constexpr int IPOPT_NOP = 1;         // no operation
inline constexpr int IPOPT_RR = 7;          // record route
inline constexpr int IPOPT_TS = 68;         // timestamp
inline constexpr int IPOPT_SECURITY = 130;  // basic security
inline constexpr int IPOPT_LSRR = 131;      // loose source route
inline constexpr int IPOPT_SSRR = 137;      // strict source route
// Offsets within an option: type, length, pointer; the pointer is 1-based and
// starts at IPOPT_MINOFF.
inline constexpr int IPOPT_OPTVAL = 0;
inline constexpr int IPOPT_OLEN = 1;
inline constexpr int IPOPT_OFFSET = 2;
inline constexpr int IPOPT_MINOFF = 4;

// ---- casts between socket-address views ----

struct sockaddr;
inline sockaddr_in* satosin(sockaddr* sa) { return reinterpret_cast<sockaddr_in*>(sa); }
inline const sockaddr_in* satosin(const sockaddr* sa) {
  return reinterpret_cast<const sockaddr_in*>(sa);
}
inline sockaddr* sintosa(sockaddr_in* sin) { return reinterpret_cast<sockaddr*>(sin); }
inline const sockaddr* sintosa(const sockaddr_in* sin) {
  return reinterpret_cast<const sockaddr*>(sin);
}

}  // namespace ovtcpip

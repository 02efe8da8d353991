// IPv6 addresses, socket addresses, address tests and IPv6-level options.
//
// Inside the stack a link-local unicast address and an interface- or
// link-local multicast address carry their zone index in bytes 2 and 3; a
// socket address carries it in sin6_scope_id instead (see scope6_var.h for
// the conversions). Like in.h, this header must not share a translation unit
// with the host's <netinet/in.h>, whose s6_addr macro would rewrite the
// member names below.
#pragma once

#include <cstdint>

#include "ovtcpip/netinet/in.h"

namespace ovtcpip {

struct in6_addr {
  // The word views are for comparisons and tests; GCC and Clang define
  // reading a union through another member.
  union {
    uint8_t s6_addr[16];
    uint16_t s6_addr16[8];
    uint32_t s6_addr32[4];
  };
};
static_assert(sizeof(in6_addr) == 16);

// IPv6 socket address: 28 bytes, length byte first.
struct sockaddr_in6 {
  uint8_t sin6_len;        // 28
  uint8_t sin6_family;     // AF_INET6 (30)
  in_port_t sin6_port;     // network order
  uint32_t sin6_flowinfo;  // traffic class and flow label, network order
  in6_addr sin6_addr;
  uint32_t sin6_scope_id;  // zone index of a scoped address, host order
};
static_assert(sizeof(sockaddr_in6) == 28);

inline constexpr int INET6_ADDRSTRLEN = 46;

// ---- well-known addresses ----

inline constexpr in6_addr in6addr_any = {};
inline constexpr in6_addr in6addr_loopback = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
inline constexpr in6_addr in6addr_nodelocal_allnodes = {
    {{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
inline constexpr in6_addr in6addr_linklocal_allnodes = {
    {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
inline constexpr in6_addr in6addr_linklocal_allrouters = {
    {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

// ---- address tests (pointer arguments, as the stack's callers pass them) ----

inline bool IN6_ARE_ADDR_EQUAL(const in6_addr* a, const in6_addr* b) {
  for (int i = 0; i < 16; i++)
    if (a->s6_addr[i] != b->s6_addr[i]) return false;
  return true;
}

namespace in6_detail {
inline bool zero_bytes(const in6_addr* a, int from, int to) {
  for (int i = from; i < to; i++)
    if (a->s6_addr[i] != 0) return false;
  return true;
}
}  // namespace in6_detail

inline bool IN6_IS_ADDR_UNSPECIFIED(const in6_addr* a) {
  return in6_detail::zero_bytes(a, 0, 16);
}
inline bool IN6_IS_ADDR_LOOPBACK(const in6_addr* a) {
  return in6_detail::zero_bytes(a, 0, 15) && a->s6_addr[15] == 1;
}
// ::a.b.c.d, excluding :: and ::1.
inline bool IN6_IS_ADDR_V4COMPAT(const in6_addr* a) {
  if (!in6_detail::zero_bytes(a, 0, 12)) return false;
  return !(a->s6_addr[12] == 0 && a->s6_addr[13] == 0 && a->s6_addr[14] == 0 &&
           a->s6_addr[15] <= 1);
}
// ::ffff:a.b.c.d
inline bool IN6_IS_ADDR_V4MAPPED(const in6_addr* a) {
  return in6_detail::zero_bytes(a, 0, 10) && a->s6_addr[10] == 0xff && a->s6_addr[11] == 0xff;
}
inline bool IN6_IS_ADDR_LINKLOCAL(const in6_addr* a) {
  return a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0x80;
}
inline bool IN6_IS_ADDR_SITELOCAL(const in6_addr* a) {
  return a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0xc0;
}
inline bool IN6_IS_ADDR_MULTICAST(const in6_addr* a) { return a->s6_addr[0] == 0xff; }

// Multicast scope: the low four bits of the second byte.
inline int IPV6_ADDR_MC_SCOPE(const in6_addr* a) { return a->s6_addr[1] & 0x0f; }

// ---- address scopes ----

inline constexpr int IPV6_ADDR_SCOPE_NODELOCAL = 0x01;
inline constexpr int IPV6_ADDR_SCOPE_INTFACELOCAL = 0x01;
inline constexpr int IPV6_ADDR_SCOPE_LINKLOCAL = 0x02;
inline constexpr int IPV6_ADDR_SCOPE_SITELOCAL = 0x05;
inline constexpr int IPV6_ADDR_SCOPE_ORGLOCAL = 0x08;
inline constexpr int IPV6_ADDR_SCOPE_GLOBAL = 0x0e;

inline bool IN6_IS_ADDR_MC_NODELOCAL(const in6_addr* a) {
  return IN6_IS_ADDR_MULTICAST(a) && IPV6_ADDR_MC_SCOPE(a) == IPV6_ADDR_SCOPE_NODELOCAL;
}
inline bool IN6_IS_ADDR_MC_INTFACELOCAL(const in6_addr* a) {
  return IN6_IS_ADDR_MULTICAST(a) && IPV6_ADDR_MC_SCOPE(a) == IPV6_ADDR_SCOPE_INTFACELOCAL;
}
inline bool IN6_IS_ADDR_MC_LINKLOCAL(const in6_addr* a) {
  return IN6_IS_ADDR_MULTICAST(a) && IPV6_ADDR_MC_SCOPE(a) == IPV6_ADDR_SCOPE_LINKLOCAL;
}
inline bool IN6_IS_ADDR_MC_SITELOCAL(const in6_addr* a) {
  return IN6_IS_ADDR_MULTICAST(a) && IPV6_ADDR_MC_SCOPE(a) == IPV6_ADDR_SCOPE_SITELOCAL;
}
inline bool IN6_IS_ADDR_MC_ORGLOCAL(const in6_addr* a) {
  return IN6_IS_ADDR_MULTICAST(a) && IPV6_ADDR_MC_SCOPE(a) == IPV6_ADDR_SCOPE_ORGLOCAL;
}
inline bool IN6_IS_ADDR_MC_GLOBAL(const in6_addr* a) {
  return IN6_IS_ADDR_MULTICAST(a) && IPV6_ADDR_MC_SCOPE(a) == IPV6_ADDR_SCOPE_GLOBAL;
}
// The zone-bearing addresses: link-local unicast, and multicast of
// interface-local or link-local scope. These carry the zone in bytes 2-3.
inline bool IN6_IS_SCOPE_LINKLOCAL(const in6_addr* a) {
  return IN6_IS_ADDR_LINKLOCAL(a) || IN6_IS_ADDR_MC_LINKLOCAL(a);
}
inline bool IN6_IS_SCOPE_EMBED(const in6_addr* a) {
  return IN6_IS_ADDR_LINKLOCAL(a) || IN6_IS_ADDR_MC_LINKLOCAL(a) ||
         IN6_IS_ADDR_MC_INTFACELOCAL(a);
}

// ---- IPv6-level socket options (level IPPROTO_IPV6, 41) ----

inline constexpr int IPV6_UNICAST_HOPS = 4;
inline constexpr int IPV6_PORTRANGE = 14;
inline constexpr int IPV6_2292PKTINFO = 19;
inline constexpr int IPV6_2292HOPLIMIT = 20;
inline constexpr int IPV6_2292NEXTHOP = 21;
inline constexpr int IPV6_2292HOPOPTS = 22;
inline constexpr int IPV6_2292DSTOPTS = 23;
inline constexpr int IPV6_2292RTHDR = 24;
inline constexpr int IPV6_2292PKTOPTIONS = 25;
inline constexpr int IPV6_CHECKSUM = 26;
inline constexpr int IPV6_V6ONLY = 27;
inline constexpr int IPV6_FAITH = 29;
inline constexpr int IPV6_RTHDRDSTOPTS = 35;
inline constexpr int IPV6_RECVPKTINFO = 36;
inline constexpr int IPV6_RECVHOPLIMIT = 37;
inline constexpr int IPV6_RECVRTHDR = 38;
inline constexpr int IPV6_RECVHOPOPTS = 39;
inline constexpr int IPV6_RECVDSTOPTS = 40;
inline constexpr int IPV6_RECVRTHDRDSTOPTS = 41;
inline constexpr int IPV6_USE_MIN_MTU = 42;
inline constexpr int IPV6_RECVPATHMTU = 43;
inline constexpr int IPV6_PATHMTU = 44;
inline constexpr int IPV6_PKTINFO = 46;
inline constexpr int IPV6_HOPLIMIT = 47;
inline constexpr int IPV6_NEXTHOP = 48;
inline constexpr int IPV6_HOPOPTS = 49;
inline constexpr int IPV6_DSTOPTS = 50;
inline constexpr int IPV6_RTHDR = 51;
inline constexpr int IPV6_RECVTCLASS = 57;
inline constexpr int IPV6_AUTOFLOWLABEL = 59;
inline constexpr int IPV6_TCLASS = 61;
inline constexpr int IPV6_DONTFRAG = 62;
inline constexpr int IPV6_PREFER_TEMPADDR = 63;

// IPV6_PORTRANGE values.
inline constexpr int IPV6_PORTRANGE_DEFAULT = 0;
inline constexpr int IPV6_PORTRANGE_HIGH = 1;
inline constexpr int IPV6_PORTRANGE_LOW = 2;

// The low 20 bits of the flow word are the flow label (network order).
inline constexpr uint32_t IPV6_FLOWLABEL_MASK = 0x000fffffu;  // host order; htonl to apply

// IPV6_PKTINFO value: source address and outgoing interface index.
struct in6_pktinfo {
  in6_addr ipi6_addr;
  unsigned int ipi6_ifindex;
};

// IPV6_PATHMTU value and control message.
struct ip6_mtuinfo {
  sockaddr_in6 ip6m_addr;
  uint32_t ip6m_mtu;
};

// A route cache for an IPv6 destination (the IPv6 form of net/route.h's
// route): an entry or none, and the destination it was looked up for.
struct rtentry;
struct route_in6 {
  rtentry* ro_rt;
  sockaddr_in6 ro_dst;
};

// ---- casts between socket-address views ----

struct sockaddr;
inline sockaddr_in6* satosin6(sockaddr* sa) { return reinterpret_cast<sockaddr_in6*>(sa); }
inline const sockaddr_in6* satosin6(const sockaddr* sa) {
  return reinterpret_cast<const sockaddr_in6*>(sa);
}
inline sockaddr* sin6tosa(sockaddr_in6* sin6) { return reinterpret_cast<sockaddr*>(sin6); }
inline const sockaddr* sin6tosa(const sockaddr_in6* sin6) {
  return reinterpret_cast<const sockaddr*>(sin6);
}

}  // namespace ovtcpip

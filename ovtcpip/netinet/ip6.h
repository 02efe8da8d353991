// IPv6 header and extension header layouts, as they stand on the wire.
//
// Multi-byte fields are in network order. Flag and mask constants that are
// compared against such fields (fragment offset bits, version and flow masks)
// are given in network order too, so they apply to the field as it stands.
#pragma once

#include <cstdint>

#include "ovtcpip/netinet6/in6.h"

namespace ovtcpip {

// The fixed 40-byte header. The version and traffic class share the first
// byte with the flow word; ip6_vfc reads that byte.
struct ip6_hdr {
  union {
    struct {
      uint32_t ip6_flow;  // 4 bits version, 8 bits traffic class, 20 bits flow label
      uint16_t ip6_plen;  // payload length
      uint8_t ip6_nxt;    // next header
      uint8_t ip6_hlim;   // hop limit
    };
    uint8_t ip6_vfc;  // version (high 4 bits) and the class's high 4 bits
  };
  in6_addr ip6_src;
  in6_addr ip6_dst;
};
static_assert(sizeof(ip6_hdr) == 40);

inline constexpr uint8_t IPV6_VERSION = 0x60;
inline constexpr uint8_t IPV6_VERSION_MASK = 0xf0;
inline constexpr uint32_t IPV6_FLOWINFO_MASK = htonl(0x0fffffff);  // class and label
inline constexpr uint32_t IPV6_FLOWLABEL_MASK_NET = htonl(0x000fffff);
inline constexpr uint32_t IPV6_ECN_MASK_NET = htonl(0x00300000);     // the two ECN bits
inline constexpr uint32_t IPV6_DSCP_MASK_NET = htonl(0x0fc00000);    // the six class bits

inline constexpr int IPV6_MAXHLIM = 255;
inline constexpr int IPV6_DEFHLIM = 64;
inline constexpr int IPV6_HLIMDEC = 1;
inline constexpr int IPV6_MAXPACKET = 65535;  // largest payload without a jumbo option
inline constexpr int IPV6_MMTU = 1280;       // minimal link MTU, bytes
inline constexpr int IPV6_FRAGTTL = 120;     // reassembly lifetime, slow-timer ticks (500 ms)
inline constexpr int IPV6_MAXOPTHDR = 2048;

// Generic extension header: next header and length in 8-byte units, not
// counting the first 8 bytes.
struct ip6_ext {
  uint8_t ip6e_nxt;
  uint8_t ip6e_len;
};

// Hop-by-hop options header.
struct ip6_hbh {
  uint8_t ip6h_nxt;
  uint8_t ip6h_len;
  // options follow
};

// Destination options header.
struct ip6_dest {
  uint8_t ip6d_nxt;
  uint8_t ip6d_len;
  // options follow
};

// Option types. The two high bits say what a node that does not know the
// option does with the packet; the third says the option may change en route.
inline constexpr uint8_t IP6OPT_PAD1 = 0x00;
inline constexpr uint8_t IP6OPT_PADN = 0x01;
inline constexpr uint8_t IP6OPT_TUNNEL_LIMIT = 0x04;
inline constexpr uint8_t IP6OPT_ROUTER_ALERT = 0x05;
inline constexpr uint8_t IP6OPT_RTALERT = IP6OPT_ROUTER_ALERT;
inline constexpr uint8_t IP6OPT_JUMBO = 0xc2;
inline constexpr uint8_t IP6OPT_NSAP_ADDR = 0xc3;

inline constexpr int IP6OPT_MINLEN = 2;        // type and length bytes
inline constexpr int IP6OPT_RTALERT_LEN = 4;   // whole router alert option
inline constexpr int IP6OPT_JUMBO_LEN = 6;     // whole jumbo payload option

inline constexpr uint8_t IP6OPT_TYPE(uint8_t o) { return o & 0xc0; }
inline constexpr uint8_t IP6OPT_TYPE_SKIP = 0x00;
inline constexpr uint8_t IP6OPT_TYPE_DISCARD = 0x40;
inline constexpr uint8_t IP6OPT_TYPE_FORCEICMP = 0x80;
inline constexpr uint8_t IP6OPT_TYPE_ICMP = 0xc0;
inline constexpr uint8_t IP6OPT_MUTABLE = 0x20;

// Router alert values (network order in the option).
inline constexpr uint16_t IP6OPT_RTALERT_MLD = 0;
inline constexpr uint16_t IP6OPT_RTALERT_RSVP = 1;
inline constexpr uint16_t IP6OPT_RTALERT_ACTNET = 2;

struct ip6_opt {
  uint8_t ip6o_type;
  uint8_t ip6o_len;
};

struct ip6_opt_jumbo {
  uint8_t ip6oj_type;
  uint8_t ip6oj_len;
  uint8_t ip6oj_jumbo_len[4];  // network order, unaligned
};

struct ip6_opt_router {
  uint8_t ip6or_type;
  uint8_t ip6or_len;
  uint8_t ip6or_value[2];  // network order, unaligned
};

// Routing header.
struct ip6_rthdr {
  uint8_t ip6r_nxt;
  uint8_t ip6r_len;      // 8-byte units, not counting the first 8 bytes
  uint8_t ip6r_type;
  uint8_t ip6r_segleft;  // segments left
  // type-specific data follows
};

inline constexpr uint8_t IPV6_RTHDR_TYPE_0 = 0;

// Type 0 routing header; ip6r0_len / 2 addresses follow.
struct ip6_rthdr0 {
  uint8_t ip6r0_nxt;
  uint8_t ip6r0_len;
  uint8_t ip6r0_type;
  uint8_t ip6r0_segleft;
  uint32_t ip6r0_reserved;
  // in6_addr addresses[]
};
static_assert(sizeof(ip6_rthdr0) == 8);

// Fragment header.
struct ip6_frag {
  uint8_t ip6f_nxt;
  uint8_t ip6f_reserved;
  uint16_t ip6f_offlg;   // offset (13 bits, in 8-byte units), reserved, more-fragments
  uint32_t ip6f_ident;   // identification
};
static_assert(sizeof(ip6_frag) == 8);

inline constexpr uint16_t IP6F_OFF_MASK = htons(0xfff8);       // offset bits, as bytes
inline constexpr uint16_t IP6F_RESERVED_MASK = htons(0x0006);
inline constexpr uint16_t IP6F_MORE_FRAG = htons(0x0001);

}  // namespace ovtcpip

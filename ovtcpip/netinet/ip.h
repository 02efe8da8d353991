// IPv4, UDP and ICMP header layouts as they stand on the wire.
//
// Multi-byte fields are in network order on the wire. Inside the stack the
// IPv4 total length and fragment field are in host order between input's
// length checks and the protocols, and from the protocols to ip_output, which
// puts them back just before the header checksum.
#pragma once

#include <cstdint>

#include "ovtcpip/netinet/in.h"

namespace ovtcpip {

inline constexpr int IPVERSION = 4;
inline constexpr int IP_MAXPACKET = 65535;  // largest datagram, bytes
inline constexpr int IP_MSS = 576;          // default maximum segment size
inline constexpr int MAXTTL = 255;
inline constexpr int IPDEFTTL = 64;
inline constexpr int IPFRAGTTL = 60;        // reassembly lifetime, slow-timer periods (500 ms): 30 s
inline constexpr int MAX_IPOPTLEN = 40;

// The 20-byte fixed header. Version and header length share the first byte:
// the version in the high four bits, the length in 32-bit words in the low.
struct ip {
  uint8_t ip_vhl;
  uint8_t ip_tos;
  uint16_t ip_len;  // total length
  uint16_t ip_id;
  uint16_t ip_off;  // flags and fragment offset in 8-byte units
  uint8_t ip_ttl;
  uint8_t ip_p;
  uint16_t ip_sum;
  in_addr ip_src;
  in_addr ip_dst;
};
static_assert(sizeof(ip) == 20);

inline int ip_hl(const ip* h) { return h->ip_vhl & 0x0f; }
inline int ip_v(const ip* h) { return h->ip_vhl >> 4; }
inline void ip_set_vhl(ip* h, int v, int hl) { h->ip_vhl = static_cast<uint8_t>(v << 4 | (hl & 0x0f)); }

// ip_off bits (host order).
inline constexpr uint16_t IP_RF = 0x8000;       // reserved
inline constexpr uint16_t IP_DF = 0x4000;       // don't fragment
inline constexpr uint16_t IP_MF = 0x2000;       // more fragments
inline constexpr uint16_t IP_OFFMASK = 0x1fff;  // offset in 8-byte units

// Type-of-service ECN bits.
inline constexpr uint8_t IPTOS_ECN_MASK = 0x03;
inline constexpr uint8_t IPTOS_ECN_NOTECT = 0x00;
inline constexpr uint8_t IPTOS_ECN_CE = 0x03;

// Option classes beyond those in in.h.
inline constexpr int IPOPT_COPIED(int o) { return o & 0x80; }
// Timestamp option flags (low four bits of the fourth byte).
inline constexpr int IPOPT_TS_TSONLY = 0;
inline constexpr int IPOPT_TS_TSANDADDR = 1;
inline constexpr int IPOPT_TS_PRESPEC = 3;

// UDP header.
struct udphdr {
  uint16_t uh_sport;
  uint16_t uh_dport;
  uint16_t uh_ulen;
  uint16_t uh_sum;
};
static_assert(sizeof(udphdr) == 8);

// ICMP message: the fixed 8 bytes and, behind them, the quoted datagram or
// the echo or timestamp data.
struct icmp {
  uint8_t icmp_type;
  uint8_t icmp_code;
  uint16_t icmp_cksum;
  union {
    struct {
      uint16_t id;
      uint16_t seq;
    } ih_idseq;
    uint32_t ih_void;
    in_addr ih_gwaddr;  // redirect
    uint8_t ih_pptr;    // parameter problem pointer
    struct {
      uint16_t ipm_void;
      uint16_t ipm_nextmtu;
    } ih_pmtu;
  } icmp_hun;
};
static_assert(sizeof(icmp) == 8);
// The quoted IP header of an error message, or the timestamps of a
// timestamp message, start right after the fixed 8 bytes.
inline ip* icmp_ip(icmp* p) { return reinterpret_cast<ip*>(p + 1); }
inline uint32_t* icmp_ts(icmp* p) { return reinterpret_cast<uint32_t*>(p + 1); }  // otime, rtime, ttime

inline constexpr int ICMP_MINLEN = 8;
inline constexpr int ICMP_TSLEN = 8 + 3 * 4;
inline constexpr int ICMP_ADVLENMIN = 8 + 20 + 8;  // an error quoting a bare header
inline int ICMP_ADVLEN(const icmp* p) {
  return 8 + (reinterpret_cast<const ip*>(p + 1)->ip_vhl & 0x0f) * 4 + 8;
}

inline constexpr int ICMP_ECHOREPLY = 0;
inline constexpr int ICMP_UNREACH = 3;
inline constexpr int ICMP_UNREACH_NET = 0;
inline constexpr int ICMP_UNREACH_HOST = 1;
inline constexpr int ICMP_UNREACH_PROTOCOL = 2;
inline constexpr int ICMP_UNREACH_PORT = 3;
inline constexpr int ICMP_UNREACH_NEEDFRAG = 4;
inline constexpr int ICMP_UNREACH_SRCFAIL = 5;
inline constexpr int ICMP_UNREACH_NET_PROHIB = 9;
inline constexpr int ICMP_UNREACH_HOST_PROHIB = 10;
inline constexpr int ICMP_UNREACH_FILTER_PROHIB = 13;
inline constexpr int ICMP_SOURCEQUENCH = 4;
inline constexpr int ICMP_REDIRECT = 5;
inline constexpr int ICMP_ECHO = 8;
inline constexpr int ICMP_ROUTERADVERT = 9;
inline constexpr int ICMP_ROUTERSOLICIT = 10;
inline constexpr int ICMP_TIMXCEED = 11;
inline constexpr int ICMP_PARAMPROB = 12;
inline constexpr int ICMP_TSTAMP = 13;
inline constexpr int ICMP_TSTAMPREPLY = 14;
inline constexpr int ICMP_IREQ = 15;
inline constexpr int ICMP_IREQREPLY = 16;
inline constexpr int ICMP_MASKREQ = 17;
inline constexpr int ICMP_MASKREPLY = 18;
inline constexpr int ICMP_MAXTYPE = 40;

}  // namespace ovtcpip

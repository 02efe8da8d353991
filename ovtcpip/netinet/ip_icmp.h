// ICMP for IPv4: input, error generation, reflection, the response rate
// limiter, path-MTU plateaus and the timestamp clock.
//
// Everything here runs on the IPv4 input thread except badport_bandlim,
// which TCP and UDP call from theirs. Statistics and the rate table are
// updated without a lock (atomics).
#pragma once

#include <cstdint>

#include "ovtcpip/netinet/in.h"

namespace ovtcpip {

struct mbuf;

struct icmpstat_t {
  uint32_t icps_error;          // calls of icmp_error
  uint32_t icps_oldshort;       // not sent: datagram too short
  uint32_t icps_oldicmp;        // not sent: datagram was an ICMP error
  uint32_t icps_outhist[41];
  uint32_t icps_badcode;
  uint32_t icps_tooshort;
  uint32_t icps_checksum;
  uint32_t icps_badlen;
  uint32_t icps_reflect;
  uint32_t icps_inhist[41];
  uint32_t icps_bmcastecho;     // broadcast or multicast echo dropped
  uint32_t icps_bmcasttstamp;
  uint32_t icps_badaddr;        // reflection with a bad return address
  uint32_t icps_noroute;        // reflection without a way back
};
extern icmpstat_t icmpstat;

// Errno for each control command (PRC_*).
extern const uint8_t inetctlerrmap[24];

// Response classes of badport_bandlim.
inline constexpr int BANDLIM_ICMP_UNREACH = 0;
inline constexpr int BANDLIM_ICMP_ECHO = 1;
inline constexpr int BANDLIM_ICMP_TSTAMP = 2;
inline constexpr int BANDLIM_RST_CLOSEDPORT = 3;
inline constexpr int BANDLIM_RST_OPENPORT = 4;
inline constexpr int BANDLIM_MAX = 4;
extern int icmplim;  // 200 responses per second per class

void icmp_input(mbuf* m, int off);
void icmp_error(mbuf* n, int type, int code, in_addr_t dest, int mtu);
void icmp_reflect(mbuf* m);
int badport_bandlim(int which);
int ip_next_mtu(int mtu, int dir);
uint32_t iptime();

}  // namespace ovtcpip

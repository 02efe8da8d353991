// ICMPv6: the message header, types and codes, the type filter of raw
// ICMPv6 sockets, the statistics record and the routines of the protocol.
//
// icmp6_input runs on the IPv6 input thread; icmp6_error on whichever thread
// finds the fault (input thread, or a sender's thread for output errors).
#pragma once

#include <atomic>
#include <cstdint>

#include "ovtcpip/netinet6/in6.h"

namespace ovtcpip {

struct mbuf;
struct socket;
struct sockopt;
struct ip6_hdr;

// The 8-byte header every ICMPv6 message starts with. The 32-bit word after
// the checksum is the parameter-problem pointer, the packet-too-big MTU, or an
// echo's identifier (data16[0]) and sequence (data16[1]); network order.
struct icmp6_hdr {
  uint8_t icmp6_type;
  uint8_t icmp6_code;
  uint16_t icmp6_cksum;
  union {
    uint32_t icmp6_data32[1];
    uint16_t icmp6_data16[2];
    uint8_t icmp6_data8[4];
  };
};
static_assert(sizeof(icmp6_hdr) == 8);

// Types.
inline constexpr int ICMP6_DST_UNREACH = 1;
inline constexpr int ICMP6_PACKET_TOO_BIG = 2;
inline constexpr int ICMP6_TIME_EXCEEDED = 3;
inline constexpr int ICMP6_PARAM_PROB = 4;
inline constexpr int ICMP6_INFOMSG_MASK = 0x80;  // types with this bit are not errors
inline constexpr int ICMP6_ECHO_REQUEST = 128;
inline constexpr int ICMP6_ECHO_REPLY = 129;
inline constexpr int MLD_LISTENER_QUERY = 130;
inline constexpr int MLD_LISTENER_REPORT = 131;
inline constexpr int MLD_LISTENER_DONE = 132;
inline constexpr int ND_ROUTER_SOLICIT = 133;
inline constexpr int ND_ROUTER_ADVERT = 134;
inline constexpr int ND_NEIGHBOR_SOLICIT = 135;
inline constexpr int ND_NEIGHBOR_ADVERT = 136;
inline constexpr int ND_REDIRECT = 137;

// Codes.
inline constexpr int ICMP6_DST_UNREACH_NOROUTE = 0;
inline constexpr int ICMP6_DST_UNREACH_ADMIN = 1;
inline constexpr int ICMP6_DST_UNREACH_BEYONDSCOPE = 2;
inline constexpr int ICMP6_DST_UNREACH_ADDR = 3;
inline constexpr int ICMP6_DST_UNREACH_NOPORT = 4;
inline constexpr int ICMP6_TIME_EXCEED_TRANSIT = 0;
inline constexpr int ICMP6_TIME_EXCEED_REASSEMBLY = 1;
inline constexpr int ICMP6_PARAMPROB_HEADER = 0;
inline constexpr int ICMP6_PARAMPROB_NEXTHEADER = 1;
inline constexpr int ICMP6_PARAMPROB_OPTION = 2;
inline constexpr int ICMP6_PARAMPROB_FIRSTFRAG_INCOMP = 3;  // first fragment lacks the header chain

// Socket option (level IPPROTO_ICMPV6): the type filter.
inline constexpr int ICMP6_FILTER = 18;

// Type filter of a raw ICMPv6 socket: one bit per type, a set bit lets the
// type through. 32 bytes, as exchanged with the socket option.
struct icmp6_filter {
  uint32_t icmp6_filt[8];
};
static_assert(sizeof(icmp6_filter) == 32);

inline void ICMP6_FILTER_SETPASSALL(icmp6_filter* f) {
  for (auto& w : f->icmp6_filt) w = 0xffffffffu;
}
inline void ICMP6_FILTER_SETBLOCKALL(icmp6_filter* f) {
  for (auto& w : f->icmp6_filt) w = 0;
}
inline void ICMP6_FILTER_SETPASS(int type, icmp6_filter* f) {
  f->icmp6_filt[(type & 0xff) >> 5] |= 1u << (type & 31);
}
inline void ICMP6_FILTER_SETBLOCK(int type, icmp6_filter* f) {
  f->icmp6_filt[(type & 0xff) >> 5] &= ~(1u << (type & 31));
}
inline bool ICMP6_FILTER_WILLPASS(int type, const icmp6_filter* f) {
  return (f->icmp6_filt[(type & 0xff) >> 5] & (1u << (type & 31))) != 0;
}
inline bool ICMP6_FILTER_WILLBLOCK(int type, const icmp6_filter* f) {
  return !ICMP6_FILTER_WILLPASS(type, f);
}

// Kinds of requested error, the slots of icmp6stat::out_err_hist.
inline constexpr int ICMP6_ERRSTAT_DST_UNREACH_NOROUTE = 0;
inline constexpr int ICMP6_ERRSTAT_DST_UNREACH_ADMIN = 1;
inline constexpr int ICMP6_ERRSTAT_DST_UNREACH_BEYONDSCOPE = 2;
inline constexpr int ICMP6_ERRSTAT_DST_UNREACH_ADDR = 3;
inline constexpr int ICMP6_ERRSTAT_DST_UNREACH_NOPORT = 4;
inline constexpr int ICMP6_ERRSTAT_PACKET_TOO_BIG = 5;
inline constexpr int ICMP6_ERRSTAT_TIME_EXCEED_TRANSIT = 6;
inline constexpr int ICMP6_ERRSTAT_TIME_EXCEED_REASSEMBLY = 7;
inline constexpr int ICMP6_ERRSTAT_PARAMPROB_HEADER = 8;
inline constexpr int ICMP6_ERRSTAT_PARAMPROB_NEXTHEADER = 9;
inline constexpr int ICMP6_ERRSTAT_PARAMPROB_OPTION = 10;
inline constexpr int ICMP6_ERRSTAT_REDIRECT = 11;
inline constexpr int ICMP6_ERRSTAT_UNKNOWN = 12;
inline constexpr int ICMP6_ERRSTAT_NKINDS = 13;

// ICMPv6 statistics. Bumped by the input thread and by senders at once, so
// every counter is atomic (relaxed increments; read with .load()).
struct icmp6stat_t {
  std::atomic<uint64_t> err_calls;    // icmp6_error calls
  std::atomic<uint64_t> err_cant;     // errors refused by the never-answer rules
  std::atomic<uint64_t> err_toofreq;  // errors refused by the rate limit
  std::atomic<uint64_t> out_hist[256];
  std::atomic<uint64_t> in_badcode;
  std::atomic<uint64_t> in_tooshort;
  std::atomic<uint64_t> in_badsum;
  std::atomic<uint64_t> in_badlen;
  std::atomic<uint64_t> reflects;  // echo replies made
  std::atomic<uint64_t> in_hist[256];
  std::atomic<uint64_t> nd_toomanyopt;
  std::atomic<uint64_t> out_err_hist[ICMP6_ERRSTAT_NKINDS];
  std::atomic<uint64_t> pmtu_changes;
  std::atomic<uint64_t> nd_badopt;
  std::atomic<uint64_t> badns;
  std::atomic<uint64_t> badna;
  std::atomic<uint64_t> badrs;
  std::atomic<uint64_t> badra;
  std::atomic<uint64_t> badredirect;
};
extern icmp6stat_t icmp6stat;
inline void icmp6stat_inc(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// What ICMPv6 input hands to a protocol's pr_ctlinput (as the void* param)
// with the destination socket address of the offending packet.
struct ip6_ctlparam {
  mbuf* ip6c_m;               // the received ICMPv6 packet
  icmp6_hdr* ip6c_icmp6;      // its ICMPv6 header
  ip6_hdr* ip6c_ip6;          // the offending packet's IPv6 header (inside ip6c_m)
  int ip6c_off;               // offset of the offending packet's upper-layer header
  sockaddr_in6* ip6c_src;     // the offending packet's source, with its flow label
  sockaddr_in6* ip6c_dst;     // always null
  in6_addr* ip6c_finaldst;    // final destination of the offending packet
  void* ip6c_cmdarg;          // packet too big: uint32_t* MTU (host order); else null
  uint8_t ip6c_nxt;           // the offending packet's upper-layer protocol
};

// Rate limit of generated errors: icmp6errppslim per second (ip6_var.h).
// Window start (ticks) and errors counted in it; updated without a lock, so
// concurrent errors may be counted loosely.
extern int icmp6errppslim_last;
extern int icmp6errpps_count;

// Protocol entry routines (inet6sw ICMPv6 entry). Both do nothing.
void icmp6_init();
void icmp6_fasttimo();

// Input of a message whose ICMPv6 header is at *offp. Always consumes the
// packet; returns IPPROTO_DONE. Messages that pass on are also handed to raw
// ICMPv6 sockets (their type filter applies).
int icmp6_input(mbuf** mp, int* offp, int proto);

// Answers the packet m (starting at its IPv6 header) with an error of the
// given type and code; param is the pointer of a parameter problem or the MTU
// of a packet too big (host order). Always consumes m.
void icmp6_error(mbuf* m, int type, int code, int param);

// Rate limit of icmp6_error: 1 when this error must not be sent (counts
// err_toofreq), 0 when it may. dst, type and code are not consulted (one
// window for all errors).
int icmp6_ratelimit(const in6_addr* dst, int type, int code);

// Sends the ICMPv6 message at offset off of m back to m's source; consumes m.
void icmp6_reflect(mbuf* m, int off);

// Path-MTU notice from a packet-too-big message; validated 0 changes nothing.
void icmp6_mtudisc_update(ip6_ctlparam* ip6cp, int validated);

// Socket option ICMP6_FILTER of a raw ICMPv6 socket (level 58).
int icmp6_ctloutput(socket* so, sockopt* sopt);

// Interface ICMPv6 output counters for one message sent (icmp6_reflect and
// raw ICMPv6 output).
struct ifnet;
void icmp6_ifoutstat_inc(ifnet* ifp, int type, int code);

}  // namespace ovtcpip

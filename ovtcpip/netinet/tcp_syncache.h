// The SYN cache and SYN cookies: passive opens are answered from a compact
// entry, and only the ACK that completes the handshake creates the socket.
// The ISS of every passive connection is a cookie, so an ACK still completes
// the handshake for a while after its entry was pushed out.
//
// Everything runs under the global TCP lock: the input calls come from the
// IPv6 input thread with it held, the retransmission timers take it on their
// callout threads. syncache_respond takes the listening PCB's lock around
// output.
#pragma once

#include <cstdint>

#include "ovtcpip/netinet/tcp_var.h"
#include "ovtcpip/sys/queue.h"

namespace ovtcpip {

// sc_flags.
inline constexpr uint8_t SCF_NOOPT = 0x01;
inline constexpr uint8_t SCF_WINSCALE = 0x02;
inline constexpr uint8_t SCF_TIMESTAMP = 0x04;
inline constexpr uint8_t SCF_UNREACH = 0x10;
inline constexpr uint8_t SCF_SACK = 0x80;

struct syncache {
  uint64_t sc_inp_gencnt;   // generation of the listening PCB when made or refreshed
  tcpcb* sc_tp;             // the listening connection (see live_listener)
  inpcb* sc_linp;           // its PCB, compared by address only
  mbuf* sc_ipopts;          // IPv4 source-route options, or null
  in_conninfo sc_inc;       // foreign = the SYN's source
  uint32_t sc_tsrecent;     // peer's timestamp to echo
  uint32_t sc_flowlabel;    // network order, within the flow-label bits
  tcp_seq sc_irs;
  tcp_seq sc_iss;           // the cookie
  uint32_t sc_rxttime;      // tick of the next retransmission or expiry
  uint16_t sc_rxtslot;      // retransmissions so far; also its timer queue
  uint16_t sc_peer_mss;     // 0: none
  uint16_t sc_wnd;          // unscaled
  uint8_t sc_requested_s_scale : 4;  // peer's shift
  uint8_t sc_request_r_scale : 4;    // ours
  uint8_t sc_flags;
  TAILQ_ENTRY(syncache) sc_hash;
  TAILQ_ENTRY(syncache) sc_timerq;
};

TAILQ_HEAD(sch_head, syncache);
struct syncache_head {
  sch_head sch_bucket;  // oldest first
  unsigned sch_length;
};

// Sizes and limits.
inline constexpr int TCP_SYNCACHE_HASHSIZE = 512;
inline constexpr int TCP_SYNCACHE_BUCKETLIMIT = 30;
inline constexpr int SYNCACHE_MAXREXMTS = 3;
inline constexpr int TCP_SYNCACHE_ZONEMAX = TCP_SYNCACHE_HASHSIZE * TCP_SYNCACHE_BUCKETLIMIT;

void syncache_init();
// 0: drop the segment; 1: consumed. Clears *sop.
int syncache_add(in_conninfo* inc, tcpopt* to, tcphdr* th, socket** sop, mbuf* m);
// The ACK on a listening socket (its options in `to`). 0: answer with a
// reset; 1: *sop holds the new socket (its PCB unlocked), or null when the
// segment was consumed.
int syncache_expand(in_conninfo* inc, tcpopt* to, tcphdr* th, socket** sop, mbuf* m);
void syncache_chkrst(in_conninfo* inc, tcphdr* th);
void syncache_badack(in_conninfo* inc);
void syncache_unreach(in_conninfo* inc, tcphdr* th);

// Entries held now (tests and diagnostics; takes the global TCP lock).
int syncache_count();
// Drops every entry made for the listening connection ltp; called (global
// TCP lock held) before a listening control block is freed, since entries
// point at it.
void syncache_purge(tcpcb* ltp);

// ---- cookie layout ----
// The cookie is the peer's ISN exclusive-or'ed with
//   bits 31..8  the top 24 bits of a keyed MD5 digest over the endpoints, the
//               secret words of the slot and the low byte below;
//   bit 7       window scaling was agreed;
//   bits 6..2   secret slot (0-31);
//   bits 1..0   peer's MSS class (index into tcp_msstab: the largest class at
//               or below the offer, class 0 for anything smaller).
// With timestamps in use our SYN-ACK's timestamp carries, in its low five
// bits, the peer's window shift (bits 3..0) and SACK permission (bit 4),
// and is backdated so that it never runs ahead of the clock; the ACK echoes
// it back.
struct syncookie_fields {
  bool valid;           // the digest matched an unexpired slot
  int mss_class;
  bool winscale;
};
// Encodes / checks a cookie (global TCP lock held); exposed for tests.
tcp_seq syncookie_generate(const in_conninfo* inc, tcp_seq irs, uint16_t peer_mss, bool winscale,
                           uint32_t* flowlabel);
syncookie_fields syncookie_check(const in_conninfo* inc, tcp_seq irs, tcp_seq iss);
uint32_t syncookie_tsval(uint32_t now, uint8_t peer_shift, bool winscale, bool sack);

}  // namespace ovtcpip

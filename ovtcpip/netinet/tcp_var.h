// TCP's records: the connection (tcpcb), the time-wait record (tcptw), the
// parsed options of one segment (tcpopt), the endpoint key (in_conninfo), the
// statistics, the PCB table and the routines every TCP unit shares.
//
// Locks, in the order they are taken: the global TCP lock (tcbinfo.mtx), then
// a PCB's lock, which guards the PCB and its tcpcb or tcptw; the socket-buffer
// locks come after both. Timers run on their own callout threads and take the
// same two locks in the same order.
#pragma once

#include <atomic>
#include <cstdint>

#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet/tcp.h"
#include "ovtcpip/netinet/tcp_fsm.h"
#include "ovtcpip/netinet/tcp_seq.h"
#include "ovtcpip/netinet/tcp_timer.h"
#include "ovtcpip/sys/callout.h"
#include "ovtcpip/sys/queue.h"

namespace ovtcpip {

struct mbuf;
struct socket;
struct sockaddr;
struct sockopt;
struct pr_usrreqs;
struct ip6_hdr;

// The endpoint key of a connection or segment, laid out like the endpoint
// fields of an inpcb. For a received segment, foreign is its source.
struct in_conninfo {
  uint8_t conn_flags;     // INC_ISIPV6
  uint16_t foreign_port;  // network order
  uint16_t local_port;    // network order
  in6_addr foreign_addr;  // IPv4: last four bytes
  in6_addr local_addr;
};

// Options parsed from one segment (tcp_dooptions).
inline constexpr uint32_t TOF_TS = 0x1;
inline constexpr uint32_t TOF_MSS = 0x10;
inline constexpr uint32_t TOF_SCALE = 0x20;
inline constexpr uint32_t TOF_SACK = 0x100;  // SACK permitted
struct tcpopt {
  uint32_t to_flags;
  uint32_t to_tsval;              // host order
  uint32_t to_tsecr;              // host order; 0 when it echoed a time from the future
  uint16_t to_mss;                // host order
  uint8_t to_requested_s_scale;   // at most 14
  uint8_t to_nsacks;
  const uint8_t* to_sacks;        // first SACK block inside the segment, network order
};

// One out-of-order segment waiting in a connection's reassembly queue.
struct tseg_qent {
  LIST_ENTRY(tseg_qent) tqe_q;  // in ascending sequence order
  int tqe_len;                  // payload bytes
  tcphdr* tqe_th;               // its header (host order); th_seq advances when trimmed
  mbuf* tqe_m;                  // payload chain
};
LIST_HEAD(tsegqe_head, tseg_qent);

// A hole of the SACK scoreboard: [start, end) not yet selectively acknowledged.
struct sackhole {
  tcp_seq start;
  tcp_seq end;
  tcp_seq rxmit;  // next sequence of the hole to retransmit
  TAILQ_ENTRY(sackhole) scblink;
};
TAILQ_HEAD(sackhole_head, sackhole);

struct sackblk {
  tcp_seq start;
  tcp_seq end;
};

struct sackhint {
  sackhole* nexthole;
  int sack_bytes_rexmit;
};

inline constexpr int MAX_SACK_BLKS = 6;

// t_flags.
inline constexpr uint32_t TF_ACKNOW = 0x1;
inline constexpr uint32_t TF_DELACK = 0x2;
inline constexpr uint32_t TF_NODELAY = 0x4;
inline constexpr uint32_t TF_NOOPT = 0x8;
inline constexpr uint32_t TF_SENTFIN = 0x10;
inline constexpr uint32_t TF_REQ_SCALE = 0x20;
inline constexpr uint32_t TF_RCVD_SCALE = 0x40;
inline constexpr uint32_t TF_REQ_TSTMP = 0x80;
inline constexpr uint32_t TF_RCVD_TSTMP = 0x100;
inline constexpr uint32_t TF_SACK_PERMIT = 0x200;
inline constexpr uint32_t TF_NEEDSYN = 0x400;
inline constexpr uint32_t TF_NEEDFIN = 0x800;
inline constexpr uint32_t TF_NOPUSH = 0x1000;
inline constexpr uint32_t TF_MORETOCOME = 0x10000;
inline constexpr uint32_t TF_LASTIDLE = 0x40000;
inline constexpr uint32_t TF_RXWIN0SENT = 0x80000;
inline constexpr uint32_t TF_FASTRECOVERY = 0x100000;
inline constexpr uint32_t TF_WASFRECOVERY = 0x200000;
inline constexpr uint32_t TF_FORCEDATA = 0x800000;
// Output was refused by a full tunnel (EQFULL): tried again once it has room.
inline constexpr uint32_t TF_PUSHEDBACK = 0x4000000;

// t_oobflags.
inline constexpr uint8_t TCPOOB_HAVEDATA = 0x01;
inline constexpr uint8_t TCPOOB_HADDATA = 0x02;

// One TCP connection, allocated zero-filled from the zone "tcpcb" together
// with its five callouts. All times are ticks (ms) of qnstack_now().
struct tcpcb {
  tsegqe_head t_segq;   // out-of-order segments
  int t_segqlen;
  int t_dupacks;
  callout* tt_rexmt;    // each points at one of the callouts at the end
  callout* tt_persist;
  callout* tt_keep;
  callout* tt_2msl;
  callout* tt_delack;
  inpcb* t_inpcb;       // null once discarded
  int t_state;
  uint32_t t_flags;

  tcp_seq snd_una;
  tcp_seq snd_max;
  tcp_seq snd_nxt;
  tcp_seq snd_up;
  tcp_seq snd_wl1;
  tcp_seq snd_wl2;
  tcp_seq iss;
  tcp_seq irs;
  tcp_seq rcv_nxt;
  tcp_seq rcv_adv;
  uint32_t rcv_wnd;
  tcp_seq rcv_up;
  uint32_t snd_wnd;       // already scaled
  uint32_t snd_cwnd;
  uint32_t snd_bwnd;
  uint32_t snd_ssthresh;
  uint32_t snd_bandwidth;  // bytes per second, 0 none
  tcp_seq snd_recover;

  uint32_t t_maxopd;      // largest payload including options
  uint32_t t_rcvtime;     // last segment received
  uint32_t t_acktime;     // last advance of snd_una (or creation)
  uint32_t t_starttime;   // established
  int t_rtttime;          // send time of the timed segment; 0 none
  tcp_seq t_rtseq;
  int t_bw_rtttime;
  tcp_seq t_bw_rtseq;
  int t_rxtcur;           // current retransmission timeout
  uint32_t t_maxseg;      // payload without options
  int t_srtt;             // scaled by 32 (TCP_RTT_SHIFT 5)
  int t_rttvar;           // scaled by 16 (TCP_RTTVAR_SHIFT 4)
  int t_rxtshift;         // 0 .. TCP_MAXRXTSHIFT
  uint32_t t_rttmin;
  uint32_t t_rttbest;
  uint32_t t_rttupdated;
  uint32_t max_sndwnd;
  int t_softerror;

  uint8_t t_oobflags;
  uint8_t t_iobc;
  uint8_t snd_scale;
  uint8_t rcv_scale;
  uint8_t request_r_scale;
  uint8_t requested_s_scale;
  uint32_t ts_recent;     // on a listener: time of the last SYN-cache overflow
  uint32_t ts_recent_age;
  tcp_seq last_ack_sent;

  uint32_t snd_cwnd_prev;
  uint32_t snd_ssthresh_prev;
  tcp_seq snd_recover_prev;
  uint32_t t_badrxtwin;
  uint8_t snd_limited;
  uint32_t rcv_second, rcv_pps, rcv_byps;

  int sack_enable;
  int snd_numholes;
  sackhole_head snd_holes;
  tcp_seq snd_fack;
  int rcv_numsacks;
  sackblk sackblks[MAX_SACK_BLKS];
  tcp_seq sack_newdata;
  struct sackhint sackhint;
  int t_rttlow;

  callout timers[5];  // storage of tt_rexmt .. tt_delack
};

inline bool IN_FASTRECOVERY(const tcpcb* tp) { return (tp->t_flags & TF_FASTRECOVERY) != 0; }
inline void ENTER_FASTRECOVERY(tcpcb* tp) { tp->t_flags |= TF_FASTRECOVERY; }
inline void EXIT_FASTRECOVERY(tcpcb* tp) { tp->t_flags &= ~TF_FASTRECOVERY; }

inline constexpr int TCP_RTT_SCALE = 32;
inline constexpr int TCP_RTT_SHIFT = 5;
inline constexpr int TCP_RTTVAR_SCALE = 16;
inline constexpr int TCP_RTTVAR_SHIFT = 4;
inline constexpr int TCP_DELTA_SHIFT = 2;

// The time-wait record that replaces a tcpcb after an active close.
struct tcptw {
  inpcb* tw_inpcb;  // null once closed
  tcp_seq snd_nxt;
  tcp_seq rcv_nxt;
  tcp_seq iss;
  tcp_seq irs;
  uint16_t last_win;      // unscaled
  uint16_t tw_so_options;
  void* tw_cred;          // stays null
  uint32_t t_recent;      // timestamp to echo; 0 without timestamps
  uint32_t t_starttime;
  uint32_t tw_time;       // tick at which time-wait ends; 0 before queued
  int tw_pushedback;      // its ACK was refused by a full tunnel: sent again with room
  TAILQ_ENTRY(tcptw) tw_2msl;
};

inline tcpcb* intotcpcb(inpcb* inp) { return static_cast<tcpcb*>(inp->ppcb); }
inline tcptw* intotw(inpcb* inp) { return static_cast<tcptw*>(inp->ppcb); }

// Event counters. Updated from the input thread, the timers and the callers'
// threads at once, hence atomic; nothing in the system reads them.
struct tcpstat_t {
  std::atomic<uint32_t> tcps_connattempt, tcps_accepts, tcps_connects, tcps_drops,
      tcps_conndrops, tcps_closed, tcps_segstimed, tcps_rttupdated, tcps_delack, tcps_timeoutdrop,
      tcps_rexmttimeo, tcps_persisttimeo, tcps_keeptimeo, tcps_keepprobe, tcps_keepdrops,
      tcps_sndtotal, tcps_sndpack, tcps_sndbyte, tcps_sndrexmitpack, tcps_sndrexmitbyte,
      tcps_sndacks, tcps_sndprobe, tcps_sndurg, tcps_sndwinup, tcps_sndctrl, tcps_rcvtotal,
      tcps_rcvpack, tcps_rcvbyte, tcps_rcvbadsum, tcps_rcvbadoff, tcps_rcvshort,
      tcps_rcvduppack, tcps_rcvdupbyte, tcps_rcvpartduppack, tcps_rcvpartdupbyte,
      tcps_rcvoopack, tcps_rcvoobyte, tcps_rcvpackafterwin, tcps_rcvbyteafterwin,
      tcps_rcvafterclose, tcps_rcvwinprobe, tcps_rcvdupack, tcps_rcvacktoomuch, tcps_rcvacktooold,
      tcps_rcvackpack, tcps_rcvackbyte, tcps_rcvwinupd, tcps_pawsdrop, tcps_predack, tcps_preddat,
      tcps_persistdrop, tcps_badsyn, tcps_mturesent, tcps_listendrop, tcps_rcvmemdrop,
      tcps_sc_added, tcps_sc_retransmitted, tcps_sc_dupsyn, tcps_sc_dropped, tcps_sc_completed,
      tcps_sc_bucketoverflow, tcps_sc_cacheoverflow, tcps_sc_reset, tcps_sc_stale,
      tcps_sc_aborted, tcps_sc_badack, tcps_sc_unreach, tcps_sc_zonefail, tcps_sc_sendcookie,
      tcps_sc_recvcookie, tcps_hc_added, tcps_hc_bucketoverflow, tcps_badrst, tcps_challenge_ack,
      tcps_sack_recovery_episode, tcps_sack_rexmits, tcps_sack_rexmit_bytes, tcps_sack_rcv_blocks,
      tcps_sack_send_blocks, tcps_sack_sboverflow, tcps_ecn_ce, tcps_reass_overflow,
      tcps_badrxtwin_undo, tcps_usedrtt, tcps_usedrttvar, tcps_usedssthresh;
};
extern tcpstat_t tcpstat;
#define TCPSTAT_INC(name) (::ovtcpip::tcpstat.name.fetch_add(1, std::memory_order_relaxed))
#define TCPSTAT_ADD(name, v) \
  (::ovtcpip::tcpstat.name.fetch_add(static_cast<uint32_t>(v), std::memory_order_relaxed))

// The TCP PCB table (connection and port hash, zone "inpcb") and its list.
extern inpcbinfo tcbinfo;
extern inpcbhead tcb;

// Delayed-ACK rule: an in-order segment sets TF_DELACK when delayed ACKs are
// on and the delayed-ACK timer is not already running, else TF_ACKNOW.
bool DELAY_ACK(tcpcb* tp);

// ---- tcp_subr.cpp ----
void tcp_init();
tcpcb* tcp_newtcpcb(inpcb* inp);
void tcp_discardcb(tcpcb* tp);
tcpcb* tcp_close(tcpcb* tp);
tcpcb* tcp_drop(tcpcb* tp, int error);
tcp_seq tcp_new_isn(tcpcb* tp);
void tcp_isn_tick(void* arg);
// Writes the IP header (40 bytes for IPv6, 20 for IPv4) at ip_ptr and the
// 20-byte TCP header at tcp_ptr.
void tcpip_fillheaders(inpcb* inp, void* ip_ptr, void* tcp_ptr);
// A plain mbuf of length 60: the 40-byte IP area, then the TCP header.
mbuf* tcpip_maketemplate(inpcb* inp);
// ipgen points at the IP header (inside m when m is given), th at the TCP header.
void tcp_respond(tcpcb* tp, void* ipgen, tcphdr* th, mbuf* m, tcp_seq ack, tcp_seq seq,
                 int flags);
void tcp_twstart(tcpcb* tp);
void tcp_twclose(tcptw* tw, int reuse);
int tcp_twrespond(tcptw* tw, int flags);
void tcp_drain();
// Under the global TCP lock, when a new connection needs a socket, a PCB and
// a control block and one of their pools is full: ends with a reset one
// connection its application has closed that the stack still keeps (an
// orphan): of those whose peer has stopped taking the answer (its window
// shut, nothing acknowledged over a retransmission timeout, or only the
// FINs left), the oldest of the client (address, IPv6 /64) that holds the
// most; one whose peer is still taking its data only when no such one is
// left. A peer that never takes the rest of an answer would otherwise hold
// its orphans for the persist and idle limits, minutes, and every newcomer
// would be refused meanwhile. 1 when one was ended, else 0.
int tcp_reclaim_orphan();
void tcp_slowtimo();
// The OS random source, for secrets (ISN, SYN cookies, SYN-cache hash).
void tcp_random_secret(void* buf, unsigned len);

// Segment size and ICMP notifications (tcp_subr.cpp).
uint32_t tcp_maxmtu(const in_conninfo* inc);
uint32_t tcp_maxmtu6(const in_conninfo* inc);
int tcp_mssopt(const in_conninfo* inc);
void tcp_mss(tcpcb* tp, int offer);
inpcb* tcp_mtudisc(inpcb* inp, int error);
inpcb* tcp_notify(inpcb* inp, int error);
inpcb* tcp_drop_syn_sent(inpcb* inp, int error);
// Sends an IPv4 TCP segment whose addresses, ports and TCP header are filled
// in (checksum field aside); tcp_len counts the TCP header, options and data.
int tcp_ip4_send(mbuf* m, int tcp_len, mbuf* opts, int flags, int ttl, int tos);
void tcp_ctlinput(int cmd, sockaddr* sa, void* vip);
void tcp6_ctlinput(int cmd, sockaddr* sa, void* d);
// The endpoints of a PCB as an in_conninfo.
in_conninfo tcp_inp_conninfo(const inpcb* inp);

// ---- tcp_output.cpp ----
int tcp_output(tcpcb* tp);
void tcp_setpersist(tcpcb* tp);
// Output refused by a full tunnel: start-up of the retry, and the tunnel's
// word that it has room again (any thread; takes no stack lock): every
// connection whose output was refused, and every time-wait ACK, is offered
// again on the retry callout's thread.
void tcp_output_room_init();
void tcp_output_room();

// ---- tcp_input.cpp, tcp_reass.cpp ----
int tcp6_input(mbuf** mp, int* offp, int proto);
void tcp_input(mbuf* m, int off0);
void tcp_dooptions(tcpopt* to, const uint8_t* cp, int cnt, int is_syn);
int tcp_reass(tcpcb* tp, tcphdr* th, int* tlenp, mbuf* m);
void tcp_reass_init();
void tcp_xmit_timer(tcpcb* tp, int rtt);
void tcp_xmit_bandwidth_limit(tcpcb* tp, tcp_seq ack_seq);
extern int tcp_reass_maxseg;
extern std::atomic<int> tcp_reass_qsize;
extern std::atomic<int> tcp_reass_overflows;

// ---- tcp_usrreq.cpp ----
extern pr_usrreqs tcp_usrreqs;
extern pr_usrreqs tcp6_usrreqs;
int tcp_ctloutput(socket* so, sockopt* sopt);
tcpcb* tcp_usrclosed(tcpcb* tp);
tcpcb* tcp_disconnect(tcpcb* tp);

// ---- tcp_sack.cpp ----
void tcp_update_sack_list(tcpcb* tp, tcp_seq rcv_laststart, tcp_seq rcv_lastend);
void tcp_clean_sackreport(tcpcb* tp);
void tcp_sack_doack(tcpcb* tp, tcpopt* to, tcp_seq th_ack);
sackhole* tcp_sack_output(tcpcb* tp, int* sack_bytes_rexmt);
void tcp_sack_adjust(tcpcb* tp);
void tcp_sack_partialack(tcpcb* tp, tcphdr* th);
void tcp_free_sackholes(tcpcb* tp);
// The "sackhole" zone (tcp_subr.cpp); it has no capacity, so alloc gives null.
sackhole* tcp_sackhole_alloc();
void tcp_sackhole_free(sackhole* h);
extern std::atomic<int> tcp_sack_globalholes;

}  // namespace ovtcpip

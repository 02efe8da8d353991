// Every tunable of the stack, with its default and what it changes.
//
// The variables are set once at start-up (ovtcpip_init_param,
// ovtcpip_tunable_mbinit) and only read afterwards. Later layers add their own
// tunables here, in their own section, the same way.
#pragma once

namespace ovtcpip {

// ---- kernel clock and limits ----

// Ticks per second of the stack's clock. Every period the stack writes as a
// multiple of hz is therefore in milliseconds (timers, rate limits, tvtohz).
inline constexpr int HZ_DEFAULT = 1000;
extern int hz;

// Microseconds per tick; tvtohz and itimerfix round by it.
inline constexpr int TICK_DEFAULT = 1000000 / HZ_DEFAULT;
extern int tick;

// Open-file limit of the descriptor table (2 x maxproc).
inline constexpr int MAXFILES_DEFAULT = 552;
extern int maxfiles;

// Size of the socket, inpcb, tcpcb and udpcb pools; one fifth of it caps the
// time-wait pool. Raising it costs the pools' memory at start-up.
inline constexpr int MAXSOCKETS_DEFAULT = 128;
extern int maxsockets;

// Number of 4096-byte clusters; the mbuf pool holds nmbclusters + 2048 mbufs and
// the IPv6 fragment limits derive from it.
inline constexpr int NMBCLUSTERS_DEFAULT = 4096;
extern int nmbclusters;

// Default send-queue limit (packets) given to interfaces at interface start-up.
inline constexpr int IFQMAXLEN_DEFAULT = 1024;
extern int ifqmaxlen;

// 1: the socket calls run without Giant (the only mode this system uses); 0:
// they take Giant around their work.
inline constexpr int DEBUG_MPSAFENET_DEFAULT = 1;
extern int debug_mpsafenet;

// Figures a BSD kernel derives at start-up. Nothing in the stack reads them;
// they are kept so that the start-up sequence leaves the usual values.
extern int maxusers;         // 16
extern int maxproc;          // 276: 20 + 16 x maxusers, capped at 1/12 of physical pages
extern int maxprocperuid;    // 248
extern int maxfilesperproc;  // 496
extern int nbuf;             // 0
extern int ncallout;         // 844: 16 + 3 x maxproc
extern long maxswzone;       // 0x2000000
extern long maxbcache;       // 0xC800000
extern unsigned long maxtsiz, dfldsiz, maxdsiz, dflssiz, maxssiz, sgrowsiz;
extern long maxpipekva;      // 0x80000

// ---- IPv6 fragment reassembly ----
// (icmp6errppslim, ip6_maxfragpackets and ip6_maxfrags are with the IPv6
// layer's tunables in netinet6/ip6_var.h.)

// Fragments one packet may hold, so that one sender cannot take the whole
// fragment limit; frag6_init sets it to ip6_maxfrags / 16 (64). -1: no limit.
extern int ip6_maxfragsperpacket;

// ---- TCP ----
// Set by tcp_init; only tests change them afterwards. Times are ticks (ms).

extern int tcp_mssdflt;            // 4012: MSS of IPv4 connections when no MTU is known
extern int tcp_v6mssdflt;          // 4012: the same for IPv6
extern int tcp_minmss;             // 216: smallest MSS a peer may impose
extern int tcp_minmssoverload;     // 0: small-segment guard off
extern int tcp_do_rfc1323;         // 1: offer window scaling and timestamps
extern int tcp_do_sack;            // 0: selective acknowledgement off
extern int tcp_do_newreno;         // 1: NewReno fast recovery
extern int tcp_delack_enabled;     // 1: delay ACKs
// Default send-buffer reservation; at most SB_MAX_ADJ (sys/sockbuf.h): above
// it every TCP socket is refused (EINVAL, with a message on stderr).
inline constexpr int TCP_SENDSPACE_DEFAULT = 229376;  // 224 KiB
extern int tcp_sendspace;          // TCP_SENDSPACE_DEFAULT
extern int tcp_recvspace;          // 65536: default receive-buffer reservation (at most SB_MAX_ADJ)
extern int path_mtu_discovery;     // 0: no Don't-Fragment bit on IPv4 segments
extern int ss_fltsz;               // 1: restart window after idle, segments (remote peer)
extern int ss_fltsz_local;         // 4: the same for a peer on a local network
extern int tcp_delacktime;         // 100: delayed-ACK timeout
extern int tcp_keepinit;           // 75,000: connection-establishment timeout
extern int tcp_keepidle;           // 7,200,000: idle time before keep-alive probes
extern int tcp_keepintvl;          // 75,000: between keep-alive probes
extern int tcp_maxidle;            // 600,000: 8 x tcp_keepintvl (set by the slow timer)
extern int tcp_maxpersistidle;     // 7,200,000: zero-window persistence without news
extern int tcp_msl;                // 30,000: time-wait lasts 2 x tcp_msl
extern int tcp_rexmit_min;         // 3: lowest retransmission timeout
extern int tcp_rexmit_slop;        // 200: added to every computed retransmission timeout
extern int tcp_inflight_rttthresh; // 10: RTT below which the bandwidth-delay window stays off
extern int tcp_tcbhashsize;        // 512: buckets of tcbinfo's hashes

}  // namespace ovtcpip

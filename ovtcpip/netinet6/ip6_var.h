// The IPv6 layer: statistics, tunables, packet options, input and output.
//
// ip6_input and the upper-layer input routines it calls run on the IPv6 input
// queue's thread. ip6_output runs on its caller's thread (application, TCP
// timers, the input thread for replies) and takes no lock of its own; the
// per-socket option calls run under the caller's socket and PCB locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/tunables.h"

namespace ovtcpip {

struct inpcb;
struct socket;
struct sockopt;
struct in6_ifaddr;

// IPv6 statistics. Counters are bumped by several threads (input, senders,
// timers): bump them with ip6stat_inc, never with ++.
struct ip6stat {
  uint64_t received;
  uint64_t too_short;         // packet shorter than its headers say
  uint64_t too_small;         // option area too short for an option
  uint64_t frag_received;
  uint64_t frag_dropped;
  uint64_t frag_timeout;      // reassembly queues timed out
  uint64_t frag_overflow;     // reassembly queues dropped for overflow
  uint64_t forwarded;         // always 0: no forwarding
  uint64_t cant_forward;
  uint64_t redirect_sent;
  uint64_t delivered;
  uint64_t local_out;         // packets generated locally
  uint64_t out_dropped;
  uint64_t reassembled;
  uint64_t fragmented;
  uint64_t out_fragments;
  uint64_t cant_frag;
  uint64_t bad_options;
  uint64_t no_route;
  uint64_t bad_version;
  uint64_t raw_out;
  uint64_t bad_scope;
  uint64_t not_member;
  uint64_t next_header_hist[256];  // received packets by first next-header value
  uint64_t one_mbuf;
  uint64_t mbuf_chain[32];    // by receiving interface index; 32 and above in slot 0
  uint64_t one_ext;
  uint64_t ext_chain;
  uint64_t hdr_not_contig;
  uint64_t no_gif;
  uint64_t too_many_headers;
  uint64_t src_sel_fail;
  uint64_t src_same_if[16];
  uint64_t src_other_if[16];
  uint64_t src_same_scope[16];
  uint64_t src_other_scope[16];
  uint64_t src_deprecated[16];
  uint64_t forward_cache_hit;
  uint64_t forward_cache_miss;
  uint64_t src_rule[16];      // source selection rule histogram
};

extern struct ip6stat ip6stat;

inline void ip6stat_inc(uint64_t& counter, uint64_t n = 1) {
  std::atomic_ref<uint64_t>(counter).fetch_add(n, std::memory_order_relaxed);
}
inline uint64_t ip6stat_get(uint64_t& counter) {
  return std::atomic_ref<uint64_t>(counter).load(std::memory_order_relaxed);
}

// Whether the first mbuf of a received packet holds `need` bytes. A single
// shorter mbuf is a truncated packet; a chain here was too long to be
// compacted and is refused. Counts the failure; frees nothing.
inline bool ip6_first_mbuf_holds(const mbuf* m, int need) {
  if (m->m_len >= need) return true;
  ip6stat_inc(m->m_next == nullptr ? ip6stat.too_short : ip6stat.hdr_not_contig);
  return false;
}

// Tunables of the IPv6 layer. Nothing in the system changes them.
extern int ip6_defhlim;          // 64: unicast hop limit without a socket value
extern int ip6_defmcasthlim;     // 1: multicast hop limit
extern int ip6_hdrnestlimit;     // 50: most headers handed on per packet; 0 = no limit
extern int ip6_auto_flowlabel;   // 1: sockets get a random flow label on connect
extern int ip6_v6only;           // 1: new IPv6 sockets take IPv6 traffic only
extern int ip6_use_defzone;      // 0: no default zone for zone-less addresses
extern int ip6_prefer_tempaddr;  // 0: do not prefer temporary sources
extern int icmp6errppslim;       // 100: ICMPv6 errors per second
extern int ip6_maxfragpackets;   // reassembly limits, set by frag6_init to a quarter
extern int ip6_maxfrags;         // of the cluster count (1024)
// ip6_use_deprecated lives with the interface addresses (netinet6/in6_var.h).

// Next-header value -> index into inet6sw; filled by ip6_init.
extern uint8_t ip6_protox[256];
// The IPv6 input queue (limit 1024, lock "ip6_inq"), served by queue 27.
extern packet_queue ip6intrq;
inline constexpr int ip6qmaxlen = 1024;

// Packet tag kind of an input tag naming the destination address; never made here.
inline constexpr int PACKET_TAG_IPV6_INPUT = 14;

// Output flags of ip6_output.
inline constexpr int IPV6_UNSPECSRC = 0x01;  // the unspecified source is allowed
inline constexpr int IPV6_FORWARDING = 0x02; // forwarded: no output-request count
inline constexpr int IPV6_MINMTU = 0x04;     // send with the minimum MTU

// Packet options: the sticky options of a socket, or the per-packet options
// of one send. Header copies, packet info and next hop are heap blocks
// (std::malloc) owned by the record; ip6_clearpktopts frees them.
struct ip6_pktopts {
  int32_t hlim;                // hop limit, -1 = none
  in6_pktinfo* pktinfo;        // source address and outgoing interface index
  sockaddr* nexthop;           // next hop, a copy of its own length
  route_in6 nexthop_route;     // route to the next hop
  ip6_hbh* hbh;                // hop-by-hop header, (len + 1) * 8 bytes
  ip6_dest* dest1;             // destination options before the routing header
  ip6_rthdr* rthdr;            // routing header
  route_in6 rthdr_route;       // route to the routing header's first hop
  ip6_dest* dest2;             // destination options after the routing header
  int32_t tclass;              // 0..255, -1 = none
  int32_t minmtu;              // -1 multicast only, 0 never, 1 always
  int32_t prefer_tempaddr;     // -1 system default, 0 no, 1 yes
  uint32_t flags;              // IP6PO_*
};
inline constexpr uint32_t IP6PO_DONTFRAG = 0x04;

// Multicast options of a PCB. Nothing creates one in this system; output
// reads only the hop limit.
struct ip6_moptions {
  ifnet* im6o_multicast_ifp;
  uint8_t im6o_multicast_hlim;
  uint8_t im6o_multicast_loop;
};

// The extension header buffers of one output packet.
struct ip6_exthdrs {
  mbuf* ip6e_ip6;
  mbuf* ip6e_hbh;
  mbuf* ip6e_dest1;
  mbuf* ip6e_rthdr;
  mbuf* ip6e_dest2;
};

// --- Input (netinet6/ip6_input.cpp) ---

// Start-up: protocol dispatch table, input queue, then scopes, address
// selection policy and reassembly. The init routine of inet6sw entry 0.
void ip6_init();
// Consumes the packet. Runs on the IPv6 input queue's thread.
void ip6_input(mbuf* m);
// Pointer to the next-header byte that names the header at `off`; the packet
// must be contiguous up to `off`.
uint8_t* ip6_get_prevhdr(mbuf* m, int off);
// Offset of the header following the one at `off` (whose type is `proto`),
// or -1; stores its type through nxtp when given.
int ip6_nexthdr(mbuf* m, int off, int proto, int* nxtp);
// Offset of the last (upper-layer) header, or -1.
int ip6_lasthdr(mbuf* m, int off, int proto, int* nxtp);
// Walks a hop-by-hop option area of hbhlen bytes starting at opthead (inside
// the first mbuf). 0, or -1 when the packet was consumed (freed or answered).
int ip6_process_hopopts(mbuf* m, uint8_t* opthead, int hbhlen, uint32_t* rtalertp,
                        uint32_t* plenp);
// The option walk of hop-by-hop and destination options headers: optlen
// bytes from opthead, whose first byte lies at packet offset erroff (for the
// pointers of ICMPv6 errors). With both result pointers the area is a
// hop-by-hop one (router alert and jumbo payload are known); without them a
// destination options one. 0, or -1 when the packet was consumed.
int ip6_process_options(mbuf* m, uint8_t* opthead, int optlen, int erroff, uint32_t* rtalertp,
                        uint32_t* plenp);
// Destination options header (60): its options are walked, then it is
// stepped over. Routing header (43): stepped over when no segment is left;
// the stack never forwards, so one with segments left draws a parameter
// problem. Input routines of the protocol switch.
int dest6_input(mbuf** mp, int* offp, int proto);
int route6_input(mbuf** mp, int* offp, int proto);
// An option this node does not know, at packet offset `off`: its data length
// to skip, or -1 when the packet was consumed.
int ip6_unknown_opt(uint8_t* optp, mbuf* m, int off);
// The destination address input tag (kind 14): never present in this system.
void ip6_delaux(mbuf* m);
m_tag* ip6_findaux(mbuf* m);
in6_ifaddr* ip6_getdstifaddr(mbuf* m);

// --- Checksum (netinet6/in6_cksum.cpp) ---

// Upper-layer checksum with the pseudo-header taken from the packet's IPv6
// header, over len bytes from offset off. 0 for a correct received packet.
int in6_cksum(mbuf* m, uint8_t nxt, uint32_t off, uint32_t len);

// --- Output (netinet6/ip6_output.cpp) ---

// Sends a packet whose IPv6 header is filled except the payload length.
// Always consumes the packet. 0 or an error number.
int ip6_output(mbuf* m, ip6_pktopts* opt, route_in6* ro, int flags, ip6_moptions* im6o,
               ifnet** ifpp, inpcb* inp);
// Path MTU towards dst: 0 with *mtup set, or EHOSTUNREACH without interface.
int ip6_getpmtu(route_in6* ro_pmtu, route_in6* ro, ifnet* ifp, const in6_addr* dst,
                uint32_t* mtup, int* alwaysfragp);
// Total length of the PCB's sticky extension headers.
int ip6_optlen(inpcb* inp);
int ip6_copyexthdr(mbuf** mp, const void* hdr, int hlen);
int ip6_splithdr(mbuf* m, ip6_exthdrs* exthdrs);

// --- Options (netinet6/ip6_pktopts.cpp, ip6_ctloutput.cpp) ---

int ip6_ctloutput(socket* so, sockopt* sopt);
int ip6_raw_ctloutput(socket* so, sockopt* sopt);
int ip6_pcbopt(int optname, const uint8_t* buf, int len, ip6_pktopts** pktopt, int priv,
               int uproto);
int ip6_setpktopts(mbuf* control, ip6_pktopts* opt, ip6_pktopts* stickyopt, int priv,
                   int uproto);
int ip6_setpktopt(int optname, const uint8_t* buf, int len, ip6_pktopts* opt, int priv,
                  int sticky, int cmsg, int uproto);
void ip6_initpktopts(ip6_pktopts* opt);
int copypktopts(ip6_pktopts* dst, const ip6_pktopts* src, int canwait);
ip6_pktopts* ip6_copypktopts(const ip6_pktopts* src, int canwait);
void ip6_clearpktopts(ip6_pktopts* opt, int optname);
void ip6_freepcbopts(ip6_pktopts* opt);
void ip6_savecontrol(inpcb* inp, mbuf* m, mbuf** mp);
void ip6_notify_pmtu(inpcb* inp, sockaddr_in6* dst, uint32_t* mtu);

}  // namespace ovtcpip

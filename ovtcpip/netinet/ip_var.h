// The IPv4 layer: checksums, statistics, input with reassembly, output with
// fragmentation, and the IPv4 socket options.
//
// ip_input and the protocol input routines it calls run on the thread of
// input queue 2; ip_output runs on its caller's thread under the caller's
// locks. Reassembly state is guarded by ipqlock; statistics are bumped
// without a lock through ipstat_inc.
#pragma once

#include <atomic>
#include <cstdint>

#include "ovtcpip/netinet/in.h"
#include "ovtcpip/netinet/ip.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/queue.h"

namespace ovtcpip {

struct mbuf;
struct inpcb;
struct inpcbinfo;
struct socket;
struct sockopt;
struct route;
struct in_ifaddr;
struct packet_queue;

// ---- checksums (netinet/in_cksum.cpp) ----

// 64-bit partial one's-complement sum of len bytes at any alignment.
uint64_t in_cksumdata(const void* buf, int len);
// Complemented checksum of the chain's bytes from skip up to len (len counts
// the skipped bytes).
uint16_t in_cksum_skip(mbuf* m, int len, int skip);
inline uint16_t in_cksum(mbuf* m, int len) { return in_cksum_skip(m, len, 0); }
// Complemented checksum of a 20-byte header.
uint16_t in_cksum_hdr(const ip* h);
// Sum of three 32-bit words folded to 16 bits, not complemented.
uint16_t in_pseudo(uint32_t a, uint32_t b, uint32_t c);

// ---- statistics ----

struct ipstat_t {
  uint32_t ips_total;          // received
  uint32_t ips_badsum;         // bad header checksum
  uint32_t ips_tooshort;       // shorter than a header or than the length says
  uint32_t ips_toosmall;       // header not made contiguous
  uint32_t ips_badhlen;        // header length below 20
  uint32_t ips_badlen;         // length field below the header length
  uint32_t ips_fragments;
  uint32_t ips_fragdropped;
  uint32_t ips_fragtimeout;
  uint32_t ips_forward;
  uint32_t ips_fastforward;
  uint32_t ips_cantforward;    // not for us
  uint32_t ips_redirectsent;
  uint32_t ips_noproto;
  uint32_t ips_delivered;
  uint32_t ips_localout;       // generated here
  uint32_t ips_odropped;
  uint32_t ips_reassembled;
  uint32_t ips_fragmented;
  uint32_t ips_ofragments;
  uint32_t ips_cantfrag;
  uint32_t ips_badoptions;
  uint32_t ips_noroute;
  uint32_t ips_badvers;
  uint32_t ips_rawout;
  uint32_t ips_toolong;
  uint32_t ips_notmember;
  uint32_t ips_nogif;
  uint32_t ips_badaddr;
};
extern ipstat_t ipstat;

inline void stat_inc(uint32_t& c, uint32_t n = 1) {
  std::atomic_ref<uint32_t>(c).fetch_add(n, std::memory_order_relaxed);
}
inline void stat_dec(uint32_t& c, uint32_t n = 1) {
  std::atomic_ref<uint32_t>(c).fetch_sub(n, std::memory_order_relaxed);
}
inline uint32_t stat_get(uint32_t& c) {
  return std::atomic_ref<uint32_t>(c).load(std::memory_order_relaxed);
}
inline void ipstat_inc(uint32_t& c, uint32_t n = 1) { stat_inc(c, n); }

// ---- reassembly ----

// One datagram being reassembled. Its fragments are the received chains,
// linked through m_nextpkt in offset order; each fragment's header (reached
// through m_pkthdr.header) holds its payload length and byte offset in host
// order, and M_FRAG on the fragment's mbuf marks "more fragments".
struct ipq {
  TAILQ_ENTRY(ipq) ipq_list;
  uint8_t ipq_ttl;    // slow-timer periods left
  uint8_t ipq_p;
  uint16_t ipq_id;    // as in the header
  mbuf* ipq_frags;
  in_addr ipq_src;
  in_addr ipq_dst;
  uint8_t ipq_nfrags;
};
TAILQ_HEAD(ipqhead, ipq);

inline constexpr int IPREASS_NHASH = 1024;
extern ipqhead ipq_buckets[IPREASS_NHASH];
extern mtx ipqlock;
extern int nipq;              // queues in existence (ipqlock)
extern int maxnipq;           // nmbclusters / 8; -1 unlimited, 0 no reassembly
extern int maxfragsperpacket; // 128; 0 no reassembly

// ---- tunables and globals ----

extern int ip_doopts;         // 1 process options, 0 ignore, 2 refuse packets carrying any
extern int ipforwarding;      // 0
extern int ip_defttl;         // 64
extern int rsvp_on;
extern int ip_rsvp_on;
extern socket* ip_rsvpd;
extern uint8_t ip_protox[256];
extern packet_queue ipintrq;  // queue 2, at most 1024 packets

// Next identification: a random 16-bit value from the stack's random source,
// so that nobody can guess the next datagram's id.
uint16_t ip_randomid();

// ---- input (netinet/ip_input.cpp) ----

void ip_init();
void ip_input(mbuf* m);
mbuf* ip_reass(mbuf* m);
void ip_slowtimo();
void ip_drain();
void ip_freef(ipqhead* bucket, ipq* fp);
void ip_savecontrol(inpcb* inp, mbuf** mp, ip* h, mbuf* m);
void ip_stripoptions(mbuf* m);
mbuf* ip_srcroute(mbuf* m);
in_ifaddr* ip_rtaddr(in_addr dst);
int ip_rsvp_init(socket* so);
int ip_rsvp_done();
// Whether an address (network order) is one of the stack's IPv4 addresses.
bool ip_is_local(in_addr a);

// ---- output (netinet/ip_output.cpp) ----

inline constexpr int IP_FORWARDING = 0x01;
inline constexpr int IP_RAWOUTPUT = 0x02;
inline constexpr int IP_SENDONES = 0x04;
inline constexpr int IP_ROUTETOIF = 0x10;  // SO_DONTROUTE
inline constexpr int IP_ALLOWBROADCAST = 0x20;  // SO_BROADCAST

// Checksum work on a packet (m_pkthdr.csum_flags).
inline constexpr int CSUM_IP = 0x01;
inline constexpr int CSUM_TCP = 0x02;
inline constexpr int CSUM_UDP = 0x04;
inline constexpr int CSUM_IP_FRAGS = 0x08;
inline constexpr int CSUM_DELAY_DATA = CSUM_TCP | CSUM_UDP;
inline constexpr int CSUM_DELAY_IP = CSUM_IP;

int ip_output(mbuf* m, mbuf* opt, route* ro, int flags, void* imo);
int ip_fragment(ip* h, mbuf** m_frag, int mtu, unsigned long if_hwassist_flags, int sw_csum);
int ip_optcopy(ip* src, ip* dst);
void in_delayed_cksum(mbuf* m);
int ip_ctloutput(socket* so, sockopt* sopt);
int ip_ctloutput_pcbinfo(socket* so, sockopt* sopt, inpcbinfo* info);
// Validates and stores IP_OPTIONS bytes as *pcbopt (first-hop slot first).
int ip_pcbopts(mbuf** pcbopt, mbuf* m);

}  // namespace ovtcpip

// ARP (RFC 826) for IPv4 over Ethernet mode: the neighbour table, its input
// queue and timer, resolution for output and answers for our addresses.
//
// Lock order: arp_mtx is a leaf taken on its own; frames are sent only after
// it is released. ARP input runs on the thread of input queue 18, the timer
// on its callout thread, resolution on the sending thread.
#pragma once

#include <cstdint>

#include "ovtcpip/net/ethernet.h"
#include "ovtcpip/netinet/in.h"
#include "ovtcpip/sys/queue.h"

namespace ovtcpip {

struct ifnet;
struct ifaddr;
struct mbuf;
struct rtentry;
struct rt_addrinfo;
struct packet_queue;

inline constexpr uint16_t ARPHRD_ETHER = 1;
inline constexpr uint16_t ARPOP_REQUEST = 1;
inline constexpr uint16_t ARPOP_REPLY = 2;
inline constexpr uint16_t ARPOP_REVREQUEST = 3;
inline constexpr uint16_t ARPOP_REVREPLY = 4;

// An ARP message for Ethernet and IPv4: 28 bytes.
struct ether_arp {
  uint16_t ar_hrd;  // hardware type, network order
  uint16_t ar_pro;  // protocol type
  uint8_t ar_hln;
  uint8_t ar_pln;
  uint16_t ar_op;
  uint8_t arp_sha[ETHER_ADDR_LEN];
  uint8_t arp_spa[4];
  uint8_t arp_tha[ETHER_ADDR_LEN];
  uint8_t arp_tpa[4];
};
static_assert(sizeof(ether_arp) == 28);

// One IPv4 neighbour. A BSD stack hangs these from cloned host routes; this
// stack allocates no routes, so they live in a table of their own.
struct llinfo_arp {
  LIST_ENTRY(llinfo_arp) la_le;
  in_addr la_addr;
  uint8_t la_lladdr[ETHER_ADDR_LEN];
  bool la_resolved;
  bool la_permanent;    // our own addresses never expire
  long la_expire;       // uptime seconds; 0 while unresolved
  mbuf* la_hold;        // the last packet waiting for resolution
  uint16_t la_asked;    // requests sent since the last answer
  uint16_t la_preempt;  // refresh requests left before expiry
  long la_lastasked;    // uptime second of the last request
};
LIST_HEAD(llinfo_arp_head, llinfo_arp);

// Statistics of ARP input and resolution (bumped with stat_inc).
struct arpstat_t {
  uint32_t received;       // messages taken from the queue
  uint32_t dropped_short;  // shorter than an Ethernet/IPv4 ARP message
  uint32_t dropped_hrd;    // hardware type not Ethernet, or address lengths wrong
  uint32_t dropped_pro;    // protocol not IPv4
  uint32_t dropped_noaddr; // the interface has no IPv4 address
  uint32_t dropped_mine;   // sender hardware address is ours
  uint32_t dropped_bcast;  // sender hardware address is the broadcast address
  uint32_t dupaddr;        // someone else claims our address
  uint32_t updates;        // neighbour entries learned or refreshed
  uint32_t replies_sent;
  uint32_t requests_sent;
  uint32_t dropped_full;   // no room for a new neighbour
};
extern arpstat_t arpstat;

extern llinfo_arp_head llinfo_arp_list;
extern packet_queue arpintrq;  // queue 18, at most 50 messages
extern int arp_allocated;
inline constexpr int ARP_MAXTRIES = 5;
inline constexpr int ARPT_KEEP = 1200;  // seconds a learned address stays valid
inline constexpr int ARPT_PRUNE = 300;  // seconds between timer runs
inline constexpr int ARP_MAXENTRIES = 64;

void ovtcpip_arp_init();
// 0 with desten filled; EWOULDBLOCK while resolution is pending (the packet
// is held); another error (the packet freed) when it cannot be resolved.
int arpresolve(ifnet* ifp, rtentry* rt, mbuf* m, sockaddr* dst, uint8_t* desten);
void arprequest(ifnet* ifp, const in_addr* sip, const in_addr* tip, const uint8_t* enaddr);
void arp_ifinit(ifnet* ifp, ifaddr* ifa);
void arp_rtrequest(int req, rtentry* rt, rt_addrinfo* info);
// The neighbour entry of addr (created when `create`), or null. arp_mtx held.
llinfo_arp* arplookup(in_addr addr, int create, int proxy);
void arptimer(void* arg);
void arpintr(mbuf* m);
// Forgets every learned neighbour (tests).
void arp_flush();

}  // namespace ovtcpip

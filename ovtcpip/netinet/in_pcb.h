// Protocol control blocks: one inpcb per TCP, UDP or raw socket of either
// address family, kept in the inpcbinfo table of its protocol, which finds
// them by endpoints and hands out local ports.
//
// Locks, in the order they are taken: the table lock (inpcbinfo::mtx), then a
// PCB's lock (inpcb::mtx); detach takes accept_mtx and then the socket lock
// after both. The IPv4 operations below expect the caller to hold the table
// lock and, where a PCB exists, its lock; in_pcbnotifyall, in_setsockaddr and
// in_setpeeraddr take them themselves.
#pragma once

#include <atomic>
#include <cstdint>

#include "ovtcpip/netinet/in.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/queue.h"

namespace ovtcpip {

struct inpcb;
struct inpcbinfo;
struct mbuf;
struct socket;
struct sockaddr;
struct uma_zone;
struct ip6_pktopts;
struct ip6_moptions;
struct icmp6_filter;

LIST_HEAD(inpcbhead, inpcb);
LIST_HEAD(inpcbporthead, pcb_port_group);

// The PCBs bound to one local port, found through the table's port hash.
// Made when the first PCB takes the port, freed when the last leaves.
struct pcb_port_group {
  LIST_ENTRY(pcb_port_group) link;  // chain of the port-hash bucket
  inpcbhead pcbs;                   // PCBs bound to the port, newest first
  uint16_t port;                    // network order
};

// vflag bits.
inline constexpr uint8_t INPV_IPV4 = 0x01;       // takes IPv4 traffic
inline constexpr uint8_t INPV_IPV6 = 0x02;       // takes IPv6 traffic
inline constexpr uint8_t INPV_IPV6PROTO = 0x04;  // opened in the IPv6 family
inline constexpr uint8_t INPV_TIMEWAIT = 0x08;   // TCP time-wait: ppcb is the time-wait record

// flags bits.
inline constexpr uint32_t INPF_RECVOPTS = 0x01;
inline constexpr uint32_t INPF_RECVRETOPTS = 0x02;
inline constexpr uint32_t INPF_RECVDSTADDR = 0x04;
inline constexpr uint32_t INPF_HDRINCL = 0x08;
inline constexpr uint32_t INPF_HIGHPORT = 0x10;
inline constexpr uint32_t INPF_LOWPORT = 0x20;
inline constexpr uint32_t INPF_ANONPORT = 0x40;  // the stack chose the local port
inline constexpr uint32_t INPF_RECVIF = 0x80;
inline constexpr uint32_t INPF_ONESBCAST = 0x100;  // IPv4: send broadcasts to 255.255.255.255
inline constexpr uint32_t INPF_FAITH = 0x200;
inline constexpr uint32_t INPF_RECVTTL = 0x400;
inline constexpr uint32_t INPF_DONTFRAG = 0x800;
inline constexpr uint32_t INPF_V6ONLY = 0x8000;
inline constexpr uint32_t INPF_PKTINFO = 0x10000;
inline constexpr uint32_t INPF_HOPLIMIT = 0x20000;
inline constexpr uint32_t INPF_HOPOPTS = 0x40000;
inline constexpr uint32_t INPF_DSTOPTS = 0x80000;
inline constexpr uint32_t INPF_RTHDR = 0x100000;
inline constexpr uint32_t INPF_RTHDRDSTOPTS = 0x200000;
inline constexpr uint32_t INPF_TCLASS = 0x400000;
inline constexpr uint32_t INPF_AUTOFLOWLABEL = 0x800000;
inline constexpr uint32_t INPF_RFC2292 = 0x40000000;
inline constexpr uint32_t INPF_MTU = 0x80000000;
// The IPv6 reception options: a socket with any of them wants ancillary data
// with what it receives.
inline constexpr uint32_t INPF_CONTROLOPTS = INPF_PKTINFO | INPF_HOPLIMIT | INPF_HOPOPTS |
                                             INPF_DSTOPTS | INPF_RTHDR | INPF_RTHDRDSTOPTS |
                                             INPF_TCLASS | INPF_MTU;

// conn_flags bit: the endpoints are IPv6.
inline constexpr uint8_t INC_ISIPV6 = 0x01;

// One PCB. Zero-filled at allocation. Endpoints are 16-byte IPv6 addresses;
// an IPv4 address occupies the last four bytes with the other twelve zero.
// Endpoints, flags and options are guarded by mtx; the links by the table lock.
struct inpcb {
  LIST_ENTRY(inpcb) hash_link;  // connection-hash bucket
  LIST_ENTRY(inpcb) list_link;  // all PCBs of the table, newest first
  uint32_t flow;                // IPv6 traffic class and flow label, network order
  uint8_t conn_flags;           // INC_
  uint16_t foreign_port;        // network order; 0 when unconnected
  uint16_t local_port;          // network order; 0 when unbound
  in6_addr foreign_addr;
  in6_addr local_addr;
  void* ppcb;                   // tcpcb, time-wait record (INPV_TIMEWAIT), or null
  inpcbinfo* pcbinfo;
  struct socket* socket;        // null once the socket has let go
  uint32_t flags;               // INPF_
  uint8_t vflag;                // INPV_
  uint8_t ip_ttl;
  uint8_t ip_p;                 // protocol of a raw socket
  uint8_t ip_minttl;            // 0: off
  uint8_t ip_tos;
  mbuf* ip4_options;            // first-hop address first, then the option bytes
  void* ip4_moptions;           // never created in this stack
  mbuf* ip6_options;
  ip6_pktopts* ip6_outputopts;  // sticky IPv6 output options
  struct ip6_moptions* ip6_moptions;
  struct icmp6_filter* icmp6_filter;
  int32_t ip6_cksum;            // checksum offset for raw output; -1 none
  int16_t ip6_hops;             // unicast hop limit; -1 the default
  LIST_ENTRY(inpcb) port_link;  // list of its port group
  pcb_port_group* port_group;   // meaningful only while local_port != 0
  uint64_t gencnt;
  struct mtx mtx;
};

// The IPv4 view of an endpoint: the last four bytes of the address.
inline in_addr inp_faddr(const inpcb* inp) { return in_addr{inp->foreign_addr.s6_addr32[3]}; }
inline in_addr inp_laddr(const inpcb* inp) { return in_addr{inp->local_addr.s6_addr32[3]}; }
inline void inp_set_faddr(inpcb* inp, in_addr a) {
  inp->foreign_addr = in6addr_any;
  inp->foreign_addr.s6_addr32[3] = a.s_addr;
}
inline void inp_set_laddr(inpcb* inp, in_addr a) {
  inp->local_addr = in6addr_any;
  inp->local_addr.s6_addr32[3] = a.s_addr;
}

// A protocol's PCB table.
struct inpcbinfo {
  inpcbhead* hashbase;           // connection hash
  unsigned long hashmask;        // bucket count - 1
  inpcbporthead* porthashbase;   // port hash
  unsigned long porthashmask;
  inpcbhead* listhead;           // all PCBs of the table
  uint16_t lastport;             // cursors of the three ephemeral ranges, host order
  uint16_t lastlow;
  uint16_t lasthi;
  uma_zone* zone;                // where the PCBs come from
  unsigned count;                // PCBs on listhead
  uint64_t gencnt;               // incremented before each allocation and removal
  struct mtx mtx;                // the table lock
};

inline void INP_LOCK(inpcb* inp) { mtx_lock(&inp->mtx); }
inline void INP_UNLOCK(inpcb* inp) { mtx_unlock(&inp->mtx); }
inline void INP_LOCK_ASSERT(inpcb* inp) { mtx_assert(&inp->mtx, MA_OWNED); }
inline void INP_INFO_WLOCK(inpcbinfo* info) { mtx_lock(&info->mtx); }
inline void INP_INFO_WUNLOCK(inpcbinfo* info) { mtx_unlock(&info->mtx); }
inline void INP_INFO_RLOCK(inpcbinfo* info) { mtx_lock(&info->mtx); }
inline void INP_INFO_RUNLOCK(inpcbinfo* info) { mtx_unlock(&info->mtx); }
inline void INP_INFO_LOCK_ASSERT(inpcbinfo* info) { mtx_assert(&info->mtx, MA_OWNED); }

// Bucket of the connection hash. faddr is the last word of the foreign
// address as stored (0 for a wildcard foreign address); ports network order.
inline unsigned long INP_PCBHASH(uint32_t faddr, uint16_t lport, uint16_t fport,
                                 unsigned long mask) {
  return (faddr ^ (faddr >> 16) ^ ntohs(static_cast<uint16_t>(lport ^ fport))) & mask;
}
// Bucket of the port hash; lport network order.
inline unsigned long INP_PCBPORTHASH(uint16_t lport, unsigned long mask) {
  return ntohs(lport) & mask;
}

// The connection-hash chain of a foreign address word and port pair.
inline inpcbhead* in_pcbhash_bucket(inpcbinfo* info, uint32_t faddr_word, uint16_t lport, uint16_t fport) {
  return &info->hashbase[INP_PCBHASH(faddr_word, lport, fport, info->hashmask)];
}

// The ephemeral port range of a PCB (host order; the low range runs
// downwards from first) and the table's cursor for that range.
void in_pcb_port_range(inpcb* inp, int* first, int* last, uint16_t** cursor);

// The port group of local port lport (network order), or null. Table locked.
inline pcb_port_group* in_pcbport_group(inpcbinfo* info, uint16_t lport) {
  inpcbporthead* head = &info->porthashbase[INP_PCBPORTHASH(lport, info->porthashmask)];
  pcb_port_group* phd;
  LIST_FOREACH(phd, head, link) {
    if (phd->port == lport) return phd;
  }
  return nullptr;
}

// ---- port allocation tunables ----
// Ephemeral ranges (host order). The low range is walked downwards from
// ipport_lowfirstauto.
extern int ipport_firstauto;     // 49152
extern int ipport_lastauto;      // 65535
extern int ipport_hifirstauto;   // 49152
extern int ipport_hilastauto;    // 65535
extern int ipport_lowfirstauto;  // 1023
extern int ipport_lowlastauto;   // 600
extern int ipport_randomized;    // 1: start the search at a random port
extern int ipport_randomcps;     // 10: allocations per second above which randomising pauses
extern int ipport_randomtime;    // 45: seconds a pause lasts
// Rate guard state: bumped by allocations under any table lock and read and
// written by ipport_tick on its callout thread, hence atomic.
extern std::atomic<int> ipport_stoprandom;    // seconds of pause left
extern std::atomic<int> ipport_tcpallocs;     // non-UDP allocations so far
extern std::atomic<int> ipport_tcplastcount;  // ipport_tcpallocs at the last tick

// The raw table (raw IPv4 and IPv6 sockets): no hashes, since raw PCBs never
// get a local port. ripcbinfo_init makes its lock, list and "ripcb" zone
// (maxsockets PCBs); it is idempotent and safe to call from any raw attach
// path or start-up.
extern inpcbinfo ripcbinfo;
extern inpcbhead ripcb;
void ripcbinfo_init();

// The UDP table (16 + 16 buckets, zone "udpcb"); UDP's initialiser sets it up
// with in_pcbinfo_init. Port choice treats it apart: it keeps randomising
// while the rate guard pauses the other tables.
extern inpcbinfo udbinfo;
extern inpcbhead udb;

// Sets up a table: lock, list head, hashes of the given bucket counts (0: no
// hash), and a zone of zone_max PCBs named zone_name. For the protocols'
// initialisers.
void in_pcbinfo_init(inpcbinfo* info, inpcbhead* listhead, int hash_buckets,
                     int porthash_buckets, const char* zone_name, int zone_max);
// Undoes in_pcbinfo_init for a table with no PCB left (tests).
void in_pcbinfo_destroy(inpcbinfo* info);

// Notify routine of in_pcbnotifyall / in6_pcbnotify: returns the PCB, still
// locked, or null when it released or freed it.
using inpcb_notify_t = inpcb* (*)(inpcb* inp, int error);

int in_pcballoc(struct socket* so, inpcbinfo* info);
int in_pcbbind(inpcb* inp, sockaddr* nam);
int in_pcbbind_setup(inpcb* inp, sockaddr* nam, in_addr_t* laddrp, uint16_t* lportp);
int in_pcbconnect(inpcb* inp, sockaddr* nam);
int in_pcbconnect_setup(inpcb* inp, sockaddr* nam, in_addr_t* laddrp, uint16_t* lportp,
                        in_addr_t* faddrp, uint16_t* fportp, inpcb** oinpp);
void in_pcbdisconnect(inpcb* inp);
void in_pcbdetach(inpcb* inp);
int in_pcbinshash(inpcb* inp);
void in_pcbrehash(inpcb* inp);
void in_pcbremlists(inpcb* inp);
// Ports are network order; wild_okay / wildcard 0 or 1.
inpcb* in_pcblookup_local(inpcbinfo* info, in_addr laddr, unsigned lport, int wild_okay);
inpcb* in_pcblookup_hash(inpcbinfo* info, in_addr faddr, unsigned fport, in_addr laddr,
                         unsigned lport, int wildcard);
void in_pcbnotifyall(inpcbinfo* info, in_addr faddr, int error, inpcb_notify_t notify);
// New 16-byte IPv4 socket addresses (std::calloc; the caller frees with std::free).
int in_setsockaddr(struct socket* so, sockaddr** nam, inpcbinfo* info);
int in_setpeeraddr(struct socket* so, sockaddr** nam, inpcbinfo* info);
sockaddr* in_sockaddr(in_port_t port, const in_addr* addr);
void in_pcbsosetlabel(struct socket* so);

// Rate guard: one tick a second on its own callout (started by ip_init).
void ipport_tick(void* arg);
// Arms ipport_tick (idempotent).
void ipport_tick_start();

// The saved socket options of a PCB in time-wait (the time-wait record's copy
// of so_options).
int in_pcb_tw_so_options(const inpcb* inp);

}  // namespace ovtcpip

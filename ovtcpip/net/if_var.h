// The interface record, interface addresses, input packet queues and the
// interface list.
//
// Lock order: ifnet_lock -> an interface's if_addr_mtx -> the global address
// list locks (in_ifaddr_mtx, in6_ifaddr_mtx). All of them come after the PCB
// and socket locks: output looks addresses up with those held. None of them is
// held while a protocol is called.
#pragma once

#include <atomic>
#include <cstdint>

#include "ovtcpip/net/if.h"
#include "ovtcpip/net/route.h"  // AF_MAX
#include "ovtcpip/sys/condvar.h"
#include "ovtcpip/sys/event.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/queue.h"

namespace ovtcpip {

struct mbuf;
struct sockaddr;
struct rtentry;
struct rt_addrinfo;
struct ifaddr;
struct ifnet;


// An input queue (and the unused send queue). ifq_len and ifq_drops change
// under ifq_mtx; read them with if_counter-style atomics or under the lock.
struct packet_queue {
  mbuf* ifq_head;  // packets linked through m_nextpkt
  mbuf* ifq_tail;
  int ifq_len;
  int ifq_maxlen;
  int ifq_drops;
  mtx ifq_mtx;
  cv ifq_cv;  // signalled when a packet is appended
};

TAILQ_HEAD(ifnethead, ifnet);
TAILQ_HEAD(ifaddrhead, ifaddr);
struct ifmultiaddr;
TAILQ_HEAD(ifmultihead, ifmultiaddr);
struct ifprefix;
TAILQ_HEAD(ifprefixhead, ifprefix);

using if_output_fn = int(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry* rt);

struct ifnet {
  void* if_softc;                // driver state: none
  TAILQ_ENTRY(ifnet) if_link;    // place in the interface list, under ifnet_lock
  char if_xname[IFNAMSIZ];       // "tun0"
  const char* if_dname;          // driver name, "tun"
  int if_dunit;                  // unit, 0
  ifaddrhead if_addrhead;        // addresses, link-level first; under if_addr_mtx
  knlist if_klist;               // link-state watches (guarded by knlist_lock)
  int if_pcount;                 // promiscuous users
  uint16_t if_index;             // number in ifindex_table
  int if_flags;                  // IFF_
  int if_capabilities;
  int if_capenable;
  struct if_data if_data;
  ifmultihead if_multiaddrs;     // empty
  ifprefixhead if_prefixhead;    // empty
  if_output_fn* if_output;       // ovtcpip_qn_output, or ether_output in Ethernet mode
  void (*if_start)(ifnet* ifp);
  int (*if_ioctl)(ifnet* ifp, unsigned long cmd, void* data);
  void (*if_watchdog)(ifnet* ifp);
  void (*if_init)(void* softc);
  packet_queue if_snd;           // not used: output never queues
  void* if_afdata[AF_MAX];       // per-family data, filled by if_attachdomain1
  int if_afdata_initialized;     // the domain level already attached
  mtx if_afdata_mtx;             // guards the two fields above
  mtx if_addr_mtx;               // guards if_addrhead
  int if_attached;               // 1 once if_attach ran; under ifnet_lock
};

// Short names for the generic information.
#define if_mtu if_data.ifi_mtu
#define if_type if_data.ifi_type
#define if_physical if_data.ifi_physical
#define if_addrlen if_data.ifi_addrlen
#define if_hdrlen if_data.ifi_hdrlen
#define if_metric if_data.ifi_metric
#define if_baudrate if_data.ifi_baudrate
#define if_ipackets if_data.ifi_ipackets
#define if_ierrors if_data.ifi_ierrors
#define if_opackets if_data.ifi_opackets
#define if_oerrors if_data.ifi_oerrors
#define if_collisions if_data.ifi_collisions
#define if_ibytes if_data.ifi_ibytes
#define if_obytes if_data.ifi_obytes
#define if_imcasts if_data.ifi_imcasts
#define if_omcasts if_data.ifi_omcasts
#define if_iqdrops if_data.ifi_iqdrops
#define if_noproto if_data.ifi_noproto
#define if_lastchange if_data.ifi_lastchange

// The link state is written by the tunnel's threads and read by watchers.
inline int if_link_state_get(const ifnet* ifp) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(ifp->if_data.ifi_link_state))
      .load(std::memory_order_acquire);
}
inline void if_link_state_set(ifnet* ifp, int state) {
  std::atomic_ref<uint8_t>(ifp->if_data.ifi_link_state)
      .store(static_cast<uint8_t>(state), std::memory_order_release);
}

#define IF_ADDR_LOCK(ifp) mtx_lock(&(ifp)->if_addr_mtx)
#define IF_ADDR_UNLOCK(ifp) mtx_unlock(&(ifp)->if_addr_mtx)
#define IF_AFDATA_LOCK(ifp) mtx_lock(&(ifp)->if_afdata_mtx)
#define IF_AFDATA_TRYLOCK(ifp) mtx_trylock(&(ifp)->if_afdata_mtx)
#define IF_AFDATA_UNLOCK(ifp) mtx_unlock(&(ifp)->if_afdata_mtx)

// An interface address. IPv4 and IPv6 records (in_ifaddr, in6_ifaddr) begin
// with one, are zero-filled heap records and are freed with std::free when
// the last reference goes.
struct ifaddr {
  sockaddr* ifa_addr;
  sockaddr* ifa_dstaddr;  // peer (point-to-point) or broadcast address
  sockaddr* ifa_netmask;
  // Counted by IPv6 output with if_counter_add (packets, bytes).
  unsigned long ifa_ipackets;
  unsigned long ifa_ibytes;
  unsigned long ifa_opackets;
  unsigned long ifa_obytes;
  ifnet* ifa_ifp;
  TAILQ_ENTRY(ifaddr) ifa_link;  // in ifa_ifp->if_addrhead
  void (*ifa_rtrequest)(int cmd, rtentry* rt, rt_addrinfo* info);
  uint16_t ifa_flags;  // IFA_
  unsigned ifa_refcnt;  // under ifa_mtx
  int ifa_metric;
  int (*ifa_claim_addr)(ifaddr* ifa, sockaddr* sa);  // may answer instead of the mask test
  mtx ifa_mtx;
};
#define ifa_broadaddr ifa_dstaddr
inline constexpr uint16_t IFA_ROUTE = 0x1;  // a route is installed for it

void ifa_ref(ifaddr* ifa);
void ifa_free(ifaddr* ifa);  // drops a reference; frees the record at 0
#define IFAREF(ifa) ifa_ref(ifa)
#define IFAFREE(ifa) ifa_free(ifa)

// Per-index entry of the interface table.
struct ifindex_entry {
  ifnet* ife_ifnet;
  ifaddr* ife_ifaddr;  // the link-level address
  void* ife_dev;
};

// ---- globals ----
// The attached interfaces, under ifnet_lock (named apart from the record type).
extern ifnethead ifnet_head;
extern mtx ifnet_lock;
extern ifnet* tun0_ifp;  // the stack's one interface, created at start-up
extern int if_index;     // highest index in use
extern int if_indexlim;  // size of ifindex_table
extern ifindex_entry* ifindex_table;
extern knlist ifklist;   // initialised, never used
#define ifnet_byindex(idx) ifindex_table[(idx)].ife_ifnet
#define ifaddr_byindex(idx) ifindex_table[(idx)].ife_ifaddr
#define IFNET_RLOCK() mtx_lock(&ifnet_lock)
#define IFNET_RUNLOCK() mtx_unlock(&ifnet_lock)
#define IFNET_WLOCK() mtx_lock(&ifnet_lock)
#define IFNET_WUNLOCK() mtx_unlock(&ifnet_lock)

// ---- interface life ----
int ovtcpip_if_init(void* mode);  // creates tun0 (mode null: tunnel output); 0
ifnet* if_alloc(uint8_t type);
void if_grow();
void if_initname(ifnet* ifp, const char* name, int unit);
void if_attach(ifnet* ifp);  // once per interface; a second call does nothing
void if_attachdomain1(ifnet* ifp);
void ovtcpip_domainattach_init();
void if_up(ifnet* ifp);
void if_down(ifnet* ifp);
int if_setlladdr(ifnet* ifp, const uint8_t* lladdr, int len);
int ifioctl(struct socket* so, unsigned long cmd, void* data, struct call_context* td);
ifnet* ifunit(const char* name);  // attached interface of that name, or null
int if_printf(ifnet* ifp, const char* fmt, ...);
void link_rtrequest(int cmd, rtentry* rt, rt_addrinfo* info);

// ---- address lookups (ifnet_lock and if_addr_mtx taken inside) ----
ifaddr* ifa_ifwithaddr(sockaddr* addr);
ifaddr* ifa_ifwithdstaddr(sockaddr* addr);
ifaddr* ifa_ifwithbroadaddr(sockaddr* addr);
ifaddr* ifa_ifwithnet(sockaddr* addr);
ifaddr* ifaof_ifpforaddr(sockaddr* addr, ifnet* ifp);

// ---- tunnel output, teardown and link state ----
// The tunnel's packet hook: called with the chain on the sending thread,
// which may hold PCB and socket locks. It must copy what it needs (e.g. with
// ovtcpip_mbuf2buff) and return at once, never block and never call back into
// the stack; the chain stays the caller's and is freed after it returns.
// 0 when taken (or dropped for good); EQFULL, for a chain marked
// M_SENDERKEEPS only, when the tunnel has no room for it now.
using qn_output_hook = int(mbuf* chain);
// Installs the hook (null: output is counted as an error and dropped).
// Any thread; takes effect for the next packet.
void ovtcpip_set_qn_output(qn_output_hook* hook);
int ovtcpip_qn_output(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry* rt);
// The tunnel has room again after refusing output with EQFULL: what it
// refused is offered again soon, from a stack thread. Any thread holding no
// stack lock; cheap, never waits for output.
void ovtcpip_qn_output_room();
// Marks around what one thread makes the stack send in a row: a run of
// received packets that one input thread handles, a segment handled on the
// thread that received it, a user's write (until it waits
// for room), the window update after a read. The tunnel may hold what is sent
// inside (acknowledgements above all) until the release, so that it leaves
// together rather than one packet per wake-up of the tunnel's writer, and
// after the stack's locks are given up. hold and release are called in pairs
// on the same thread, holding no stack mutex; with either null, no hold is
// made.
using qn_output_mark = void();
void ovtcpip_set_qn_output_marks(qn_output_mark* hold, qn_output_mark* release);
// Calls the hold mark and returns the release that pairs with it (null when
// no hold was made), which the caller calls when its run ends.
qn_output_mark* ovtcpip_qn_output_hold();
// Set (1) while what a run of received packets made the stack send waits to
// be written in one piece, from the moment the run wakes the sockets' readers,
// and cleared (0) once the tunnel has taken it: a window update that a read
// makes meanwhile joins it. Any thread; a hint, which nothing depends on for
// correctness.
void ovtcpip_set_qn_output_gathering(int on);
int ovtcpip_qn_output_gathering();
// A hold for a scope: made at construction, given up at the scope's end or
// earlier by give_up() (before the thread waits for what the held output
// would bring), and made again by hold().
struct qn_output_run {
  qn_output_mark* release = ovtcpip_qn_output_hold();
  qn_output_run() = default;
  qn_output_run(const qn_output_run&) = delete;
  qn_output_run& operator=(const qn_output_run&) = delete;
  ~qn_output_run() { give_up(); }
  bool held() const { return release != nullptr; }
  void hold() {
    if (release == nullptr) release = ovtcpip_qn_output_hold();
  }
  void give_up() {
    qn_output_mark* r = release;
    release = nullptr;
    if (r != nullptr) r();
  }
};

// Flat copy of a chain, whole mbufs only; 0 (and a counted drop) when the
// chain does not fit whole. Bytes copied.
uint16_t ovtcpip_mbuf2buff(mbuf* m, char* buf, int len);
// Link down and the watchers told (tunnel teardown, any thread).
void ovtcpip_if_down();
// The interface's link-state descriptor and its watch (filter -3).
int syscall_devopen(struct call_context* td);
extern struct fileops netdev_fileops;
int netkqfilter(struct file* fp, struct knote* kn);
void filt_netdetach(struct knote* kn);
int filt_netdev(struct knote* kn, long hint);
int netdev_close(struct file* fp, struct call_context* td);

}  // namespace ovtcpip

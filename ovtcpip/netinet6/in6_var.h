// IPv6 interface addresses, per-interface IPv6 data and the IPv6 address
// control.
//
// Lock order: an interface's if_addr_mtx -> in6_ifaddr_mtx; both are leaves
// after every PCB and socket lock. Records are never freed while linked; a
// record taken off the lists (a replaced tunnel address) is kept, not freed,
// so a pointer another thread looked up earlier stays valid.
#pragma once

#include <atomic>
#include <cstdint>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet6/in6.h"

namespace ovtcpip {

struct socket;
struct call_context;
struct scope6_id;
struct nd_ifinfo;

struct in6_addrlifetime {
  int32_t ia6t_expire;     // valid lifetime expiration time
  int32_t ia6t_preferred;  // preferred lifetime expiration time
  uint32_t ia6t_vltime;    // valid lifetime
  uint32_t ia6t_pltime;    // prefix lifetime
};
static_assert(sizeof(in6_addrlifetime) == 16);

// Per-interface IPv6 counters; bump them with in6_ifstat_inc.
struct in6_ifstat {
  uint64_t ifs6_in_receive;
  uint64_t ifs6_in_hdrerr;
  uint64_t ifs6_in_toobig;
  uint64_t ifs6_in_noroute;
  uint64_t ifs6_in_addrerr;
  uint64_t ifs6_in_protounknown;
  uint64_t ifs6_in_truncated;
  uint64_t ifs6_in_discard;
  uint64_t ifs6_in_deliver;
  uint64_t ifs6_out_forward;
  uint64_t ifs6_out_request;
  uint64_t ifs6_out_discard;
  uint64_t ifs6_out_fragok;
  uint64_t ifs6_out_fragfail;
  uint64_t ifs6_out_fragcreat;
  uint64_t ifs6_reass_reqd;
  uint64_t ifs6_reass_ok;
  uint64_t ifs6_reass_fail;
  uint64_t ifs6_in_mcast;
  uint64_t ifs6_out_mcast;
};

// Per-interface ICMPv6 counters; bump them with icmp6_ifstat_inc.
struct icmp6_ifstat {
  uint64_t ifs6_in_msg;
  uint64_t ifs6_in_error;
  uint64_t ifs6_in_dstunreach;
  uint64_t ifs6_in_adminprohib;
  uint64_t ifs6_in_timeexceed;
  uint64_t ifs6_in_paramprob;
  uint64_t ifs6_in_pkttoobig;
  uint64_t ifs6_in_echo;
  uint64_t ifs6_in_echoreply;
  uint64_t ifs6_in_routersolicit;
  uint64_t ifs6_in_routeradvert;
  uint64_t ifs6_in_neighborsolicit;
  uint64_t ifs6_in_neighboradvert;
  uint64_t ifs6_in_redirect;
  uint64_t ifs6_in_mldquery;
  uint64_t ifs6_in_mldreport;
  uint64_t ifs6_in_mlddone;
  uint64_t ifs6_out_msg;
  uint64_t ifs6_out_error;
  uint64_t ifs6_out_dstunreach;
  uint64_t ifs6_out_adminprohib;
  uint64_t ifs6_out_timeexceed;
  uint64_t ifs6_out_paramprob;
  uint64_t ifs6_out_pkttoobig;
  uint64_t ifs6_out_echo;
  uint64_t ifs6_out_echoreply;
  uint64_t ifs6_out_routersolicit;
  uint64_t ifs6_out_routeradvert;
  uint64_t ifs6_out_neighborsolicit;
  uint64_t ifs6_out_neighboradvert;
  uint64_t ifs6_out_redirect;
  uint64_t ifs6_out_mldquery;
  uint64_t ifs6_out_mldreport;
  uint64_t ifs6_out_mlddone;
};

// The interface's IPv6 data, in ifp->if_afdata[AF_INET6] once attached.
struct in6_if_data {
  struct in6_ifstat* in6_ifstat;
  struct icmp6_ifstat* icmp6_ifstat;
  struct nd_ifinfo* nd_ifinfo;  // always null
  struct scope6_id* scope6_id;  // made by scope6_ifattach
};

// Set once when the interface is attached; read by any thread.
inline in6_if_data* in6_ifdata(ifnet* ifp) {
  if (ifp == nullptr) return nullptr;
  return static_cast<in6_if_data*>(
      std::atomic_ref<void*>(ifp->if_afdata[AF_INET6]).load(std::memory_order_acquire));
}
// Counter bumps of any thread; an interface without IPv6 data is skipped.
#define in6_ifstat_inc(ifp, tag) in6_stat_bump_((ifp), &in6_ifstat::tag)
#define icmp6_ifstat_inc(ifp, tag) icmp6_stat_bump_((ifp), &icmp6_ifstat::tag)
void in6_stat_bump_(ifnet* ifp, uint64_t in6_ifstat::*field);
void icmp6_stat_bump_(ifnet* ifp, uint64_t icmp6_ifstat::*field);

// flags6 bits.
inline constexpr int IA6_ANYCAST = 0x01;
inline constexpr int IA6_TENTATIVE = 0x02;
inline constexpr int IA6_DUPLICATED = 0x04;
inline constexpr int IA6_DETACHED = 0x08;
inline constexpr int IA6_DEPRECATED = 0x10;
inline constexpr int IA6_NODAD = 0x20;
inline constexpr int IA6_AUTOCONF = 0x40;
inline constexpr int IA6_TEMPORARY = 0x80;
inline constexpr int IN6_IFF_ANYCAST = IA6_ANYCAST;
inline constexpr int IN6_IFF_TENTATIVE = IA6_TENTATIVE;
inline constexpr int IN6_IFF_DUPLICATED = IA6_DUPLICATED;
inline constexpr int IN6_IFF_DETACHED = IA6_DETACHED;
inline constexpr int IN6_IFF_DEPRECATED = IA6_DEPRECATED;
inline constexpr int IN6_IFF_NODAD = IA6_NODAD;
inline constexpr int IN6_IFF_AUTOCONF = IA6_AUTOCONF;
inline constexpr int IN6_IFF_TEMPORARY = IA6_TEMPORARY;
// Not usable as a source or destination address.
inline constexpr int IN6_IFF_NOTREADY = IA6_TENTATIVE | IA6_DUPLICATED;

// One IPv6 address of an interface; a zero-filled heap record.
struct in6_ifaddr {
  ifaddr ia_ifa;               // generic part; must stay first
  sockaddr_in6 ia_addr;        // the address, scope zone embedded
  sockaddr_in6 ia_net;         // kept zero
  sockaddr_in6 ia_dstaddr;     // peer (point-to-point and loopback interfaces)
  sockaddr_in6 ia_prefixmask;  // length byte and mask bytes only
  uint32_t ia_plen;            // kept zero; use in6_mask2len on the mask
  in6_ifaddr* ia_next;         // in in6_ifaddr_head, under in6_ifaddr_mtx
  // IA6_ bits. Written under the address locks, but read by senders that
  // have already let go of them (an address they found may be retired at
  // any moment), hence atomic.
  std::atomic<int> ia6_flags;
  in6_addrlifetime ia6_lifetime;  // kept zero
  long ia6_createtime;         // wall-clock seconds
  long ia6_updatetime;
};
#define ia_ifp ia_ifa.ifa_ifp
#define ia_flags ia_ifa.ifa_flags

inline in6_ifaddr* ifatoia6(ifaddr* ifa) { return reinterpret_cast<in6_ifaddr*>(ifa); }
inline in6_addr* IA6_IN6(in6_ifaddr* ia) { return &ia->ia_addr.sin6_addr; }
inline sockaddr_in6* IA6_SIN6(in6_ifaddr* ia) { return &ia->ia_addr; }
inline in6_addr* IA6_MASKIN6(in6_ifaddr* ia) { return &ia->ia_prefixmask.sin6_addr; }

// Every IPv6 address, oldest first, linked through ia_next. Walk it (and
// use what it points at only as long as needed) under in6_ifaddr_mtx.
extern in6_ifaddr* in6_ifaddr_head;
extern mtx in6_ifaddr_mtx;
// Makes in6_ifaddr_mtx; start-up calls it, later calls do nothing.
void in6_ifaddr_lock_init();
// 1: a deprecated address may serve as a source when nothing else does.
extern int ip6_use_deprecated;

// Add or update an address (120 bytes).
struct in6_aliasreq {
  char ifra_name[IFNAMSIZ];
  sockaddr_in6 ifra_addr;
  sockaddr_in6 ifra_dstaddr;
  sockaddr_in6 ifra_prefixmask;
  int ifra_flags;  // becomes ia6_flags
  in6_addrlifetime ifra_lifetime;  // ignored
};
static_assert(sizeof(in6_aliasreq) == 120);

// Get requests of one address (288 bytes).
struct in6_ifreq {
  char ifr_name[IFNAMSIZ];
  union {
    sockaddr_in6 ifru_addr;
    sockaddr_in6 ifru_dstaddr;
    int ifru_flags;
    int ifru_flags6;
    int ifru_metric;
    void* ifru_data;
    in6_addrlifetime ifru_lifetime;
    in6_ifstat ifru_stat;
    icmp6_ifstat ifru_icmp6stat;
    uint32_t ifru_scope_id[16];
  } ifr_ifru;
};
static_assert(sizeof(in6_ifreq) == 288);

// Request codes handled by in6_control (SIOCALIFADDR, SIOCGLIFADDR and
// SIOCDLIFADDR are shared with IPv4, in netinet/in_var.h).
inline constexpr unsigned long SIOCAIFADDR_IN6 = 0x8078691a;
inline constexpr unsigned long SIOCDIFADDR_IN6 = 0x81206919;
inline constexpr unsigned long SIOCSIFADDR_IN6 = 0x8120690c;
inline constexpr unsigned long SIOCSIFDSTADDR_IN6 = 0x8120690e;
inline constexpr unsigned long SIOCSIFNETMASK_IN6 = 0x81206916;
inline constexpr unsigned long SIOCGIFADDR_IN6 = 0xc1206921;
inline constexpr unsigned long SIOCGIFDSTADDR_IN6 = 0xc1206922;
inline constexpr unsigned long SIOCGIFNETMASK_IN6 = 0xc1206925;
inline constexpr unsigned long SIOCGIFAFLAG_IN6 = 0xc1206949;
inline constexpr unsigned long SIOCGIFALIFETIME_IN6 = 0xc1206951;
inline constexpr unsigned long SIOCSIFALIFETIME_IN6 = 0xc1206952;
inline constexpr unsigned long SIOCGIFSTAT_IN6 = 0xc1206953;
inline constexpr unsigned long SIOCGIFSTAT_ICMP6 = 0xc1206954;
inline constexpr unsigned long SIOCSSCOPE6 = 0x81206958;
inline constexpr unsigned long SIOCGSCOPE6 = 0xc1206959;
inline constexpr unsigned long SIOCGSCOPE6DEF = 0xc120695a;
inline constexpr unsigned long SIOCAADDRCTL_POLICY = 0x8048756c;
inline constexpr unsigned long SIOCDADDRCTL_POLICY = 0x8048756d;
// Neighbour-discovery requests: refused with EOPNOTSUPP.
inline constexpr unsigned long SIOCSNDFLUSH_IN6 = 0x80406964;
inline constexpr unsigned long SIOCGNBRINFO_IN6 = 0xc0406965;
inline constexpr unsigned long SIOCSPFXFLUSH_IN6 = 0x80406966;
inline constexpr unsigned long SIOCSRTRFLUSH_IN6 = 0x80606967;
inline constexpr unsigned long SIOCGIFINFO_IN6 = 0x80606968;
inline constexpr unsigned long SIOCSIFINFO_IN6 = 0x80606969;

// ---- address control ----
int in6_control(socket* so, unsigned long cmd, void* data, ifnet* ifp, call_context* td);
int in6_update_ifa(ifnet* ifp, in6_aliasreq* ifra, in6_ifaddr* ia);
void in6_unlink_ifa(in6_ifaddr* ia, ifnet* ifp);
// Takes every IPv6 address of ifp other than `keep` off the lists (the
// records are kept, see above); used when the tunnel gets a new address.
void in6_retire_other_addrs(ifnet* ifp, const in6_addr* keep);

// ---- questions the protocols ask (locks taken inside) ----
// The interface's record with that address (scope embedded), or null.
in6_ifaddr* in6ifa_ifpwithaddr(ifnet* ifp, const in6_addr* addr);
// First link-local address without any of `ignoreflags` in ia6_flags.
in6_ifaddr* in6ifa_ifpforlinklocal(ifnet* ifp, int ignoreflags);
// Source-address candidate on ifp for dst, or null.
in6_ifaddr* in6_ifawithifp(ifnet* ifp, const in6_addr* dst);
// 1 for ::1, fe80::/10 and any address inside one of our prefixes.
int in6_localaddr(const in6_addr* in6);
int in6_matchlen(const in6_addr* src, const in6_addr* dst);  // 0 to 128 bits
int in6_mask2len(const in6_addr* mask, const uint8_t* lim0);  // -1: not contiguous
void in6_prefixlen2mask(in6_addr* maskp, int len);
// Text in one of eight rotating static buffers (48 bytes each).
const char* ip6_sprintf(const in6_addr* addr);

// ---- IPv4-mapped conversions ----
void in6_sin6_2_sin(sockaddr_in* sin, const sockaddr_in6* sin6);
void in6_sin_2_v4mapsin6(const sockaddr_in* sin, sockaddr_in6* sin6);
void in6_sin6_2_sin_in_sock(sockaddr* nam);  // heap address replaced in place
void in6_sin_2_v4mapsin6_in_sock(sockaddr** nam);

// ---- interface attachment ----
void in6_if_up(ifnet* ifp);  // nothing to do
void* in6_domifattach(ifnet* ifp);
void in6_domifdetach(ifnet* ifp, void* aux);

}  // namespace ovtcpip

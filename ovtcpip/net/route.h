// The routing table: routing entries kept per address family in a radix tree.
//
// In this system the table never holds a route: the "rtentry" zone has no
// capacity, the IPv6 domain has no table and the IPv4 table stays empty. Every
// lookup misses and every addition fails; callers fall back to the tunnel
// interface and default figures.
//
// Lock order: a radix head's mutex, then an entry's mutex.
#pragma once

#include <cstdint>

#include "ovtcpip/net/radix.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/socket.h"

namespace ovtcpip {

struct ifnet;
struct ifaddr;
struct uma_zone;

struct rt_metrics_lite {
  unsigned long rmx_mtu;     // bytes
  unsigned long rmx_expire;  // seconds of the wall clock; 0 never
  unsigned long rmx_pksent;
};

struct rtentry {
  radix_node rt_nodes[2];  // leaf (key = destination, mask = netmask) and its internal node
  sockaddr* rt_gateway;
  unsigned long rt_flags;  // RTF_
  ifnet* rt_ifp;
  ifaddr* rt_ifa;
  rt_metrics_lite rt_rmx;
  int32_t rt_refcnt;       // under rt_mtx
  sockaddr* rt_genmask;    // clone mask
  void* rt_llinfo;         // link-layer information (ARP entry)
  rtentry* rt_gwroute;
  rtentry* rt_parent;      // cloning parent
  mtx rt_mtx;              // "rtentry"
};

inline const sockaddr* rt_key(const rtentry* rt) {
  return reinterpret_cast<const sockaddr*>(rt->rt_nodes[0].rn_key);
}
inline const sockaddr* rt_mask(const rtentry* rt) {
  return reinterpret_cast<const sockaddr*>(rt->rt_nodes[0].rn_mask);
}

inline constexpr unsigned long RTF_UP = 0x1;
inline constexpr unsigned long RTF_GATEWAY = 0x2;
inline constexpr unsigned long RTF_HOST = 0x4;
inline constexpr unsigned long RTF_REJECT = 0x8;
inline constexpr unsigned long RTF_DYNAMIC = 0x10;
inline constexpr unsigned long RTF_MODIFIED = 0x20;
inline constexpr unsigned long RTF_DONE = 0x40;
inline constexpr unsigned long RTF_CLONING = 0x100;
inline constexpr unsigned long RTF_XRESOLVE = 0x200;
inline constexpr unsigned long RTF_LLINFO = 0x400;
inline constexpr unsigned long RTF_STATIC = 0x800;
inline constexpr unsigned long RTF_BLACKHOLE = 0x1000;
inline constexpr unsigned long RTF_PROTO2 = 0x4000;
inline constexpr unsigned long RTF_PROTO1 = 0x8000;
inline constexpr unsigned long RTF_PRCLONING = 0x10000;
inline constexpr unsigned long RTF_WASCLONED = 0x20000;
inline constexpr unsigned long RTF_PROTO3 = 0x40000;  // IPv4 close: marked for expiry
inline constexpr unsigned long RTF_BROADCAST = 0x400000;
inline constexpr unsigned long RTF_MULTICAST = 0x800000;
inline constexpr unsigned long RTF_LOCAL = 0x200000;

// A route cache: an entry (or none) and the destination it was looked up for.
struct route {
  rtentry* ro_rt;
  sockaddr ro_dst;
};

// Route request kinds.
inline constexpr int RTM_ADD = 0x1;
inline constexpr int RTM_DELETE = 0x2;
inline constexpr int RTM_RESOLVE = 0xb;

// Indexes of rt_addrinfo.rti_info.
inline constexpr int RTAX_DST = 0;
inline constexpr int RTAX_GATEWAY = 1;
inline constexpr int RTAX_NETMASK = 2;
inline constexpr int RTAX_GENMASK = 3;
inline constexpr int RTAX_IFP = 4;
inline constexpr int RTAX_IFA = 5;
inline constexpr int RTAX_AUTHOR = 6;
inline constexpr int RTAX_BRD = 7;
inline constexpr int RTAX_MAX = 8;

struct rt_addrinfo {
  int rti_addrs;
  sockaddr* rti_info[RTAX_MAX];
  int rti_flags;
  ifaddr* rti_ifa;
  ifnet* rti_ifp;
};

struct rtstat {
  int16_t rts_badredirect;
  int16_t rts_dynamic;
  int16_t rts_newgateway;
  int16_t rts_unreach;   // lookups that found nothing
  int16_t rts_wildcard;
};

// Address families 0 to 37; the routing table has one head per family
// (only [AF_INET] is set) and interfaces one data slot per family.
inline constexpr int AF_MAX = 38;
inline constexpr int RT_NFAMILIES = AF_MAX;
extern radix_node_head* rt_tables[RT_NFAMILIES];
extern rtstat rtstat;
extern int rttrash;
extern uma_zone* rtzone;  // "rtentry", no capacity

inline void RT_LOCK(rtentry* rt) { mtx_lock(&rt->rt_mtx); }
inline void RT_UNLOCK(rtentry* rt) { mtx_unlock(&rt->rt_mtx); }
void RTFREE_LOCKED(rtentry* rt);
void RTFREE(rtentry* rt);

void ovtcpip_route_init();
int in_inithead(void** head, int off);
rtentry* rtalloc1(sockaddr* dst, int report, unsigned long ignflags);
void rtalloc_ign(route* ro, unsigned long ignflags);
void rtalloc(route* ro);
int rtrequest1(int req, rt_addrinfo* info, rtentry** ret_nrt);
int rtrequest(int req, sockaddr* dst, sockaddr* gateway, sockaddr* netmask, int flags,
              rtentry** ret_nrt);
int rtinit(ifaddr* ifa, int cmd, int flags);
void rtredirect(sockaddr* dst, sockaddr* gateway, sockaddr* netmask, int flags, sockaddr* src);
void rtfree(rtentry* rt);  // entry locked; releases it
int rtexpunge(rtentry* rt);  // entry locked
int rt_check(rtentry** lrt, rtentry** lrt0, sockaddr* dst);
int rt_setgate(rtentry* rt, sockaddr* dst, sockaddr* gate);
int rt_getifa(rt_addrinfo* info);
ifaddr* ifa_ifwithroute(int flags, sockaddr* dst, sockaddr* gateway);
void rt_maskedcopy(const sockaddr* src, sockaddr* dst, const sockaddr* netmask);

}  // namespace ovtcpip

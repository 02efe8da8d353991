// The routing table: per-family radix trees of routing entries, lookups and
// route requests.
//
// The "rtentry" zone is created without a capacity, so no entry is ever
// allocated: every addition fails with ENOBUFS once its checks pass, the
// IPv4 tree stays empty and the IPv6 domain has no tree at all. Lookups miss
// and are counted; callers fall back to the tunnel interface.
//
// Lock order: a head's mutex, then an entry's mutex. An entry's reference
// count changes only under its mutex.

#include "ovtcpip/net/route.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/radix.h"
#include "ovtcpip/netinet/in.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/time.h"
#include "ovtcpip/vm/uma.h"

namespace ovtcpip {

radix_node_head* rt_tables[RT_NFAMILIES];
struct rtstat rtstat;
int rttrash = 0;
uma_zone* rtzone = nullptr;

int rt_fixdelete(radix_node* rn, void* vp);

namespace {

constexpr int AF_LINK = 18;

radix_node_head* rt_head(const sockaddr* sa) {
  if (sa == nullptr || sa->sa_family >= RT_NFAMILIES) return nullptr;
  return rt_tables[sa->sa_family];
}

void rtstat_count(int16_t* counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }

bool sa_same(const sockaddr* a, const sockaddr* b) {
  return a->sa_len == b->sa_len && std::memcmp(a, b, a->sa_len) == 0;
}

// Bytes a socket address takes in a key-and-gateway block (rounded to longs).
int SA_SIZE(const sockaddr* sa) {
  int len = sa->sa_len == 0 ? static_cast<int>(sizeof(long)) : sa->sa_len;
  return (len + static_cast<int>(sizeof(long)) - 1) & ~(static_cast<int>(sizeof(long)) - 1);
}

}  // namespace

void ovtcpip_route_init() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;  // start-up pieces run once per process
  rtzone = uma_zcreate("rtentry", sizeof(rtentry), nullptr, nullptr, nullptr, nullptr,
                       UMA_ALIGN_PTR, 0);  // no maximum: every allocation is refused
  rn_init();
  for (domain* dom = domains; dom != nullptr; dom = dom->dom_next)
    if (dom->dom_rtattach != nullptr)
      dom->dom_rtattach(reinterpret_cast<void**>(&rt_tables[dom->dom_family]), dom->dom_rtoffset);
}

// The route to dst, locked and with a reference taken, or none (counted as
// unreachable). A cloning route is cloned into a host route when report is set.
rtentry* rtalloc1(sockaddr* dst, int report, unsigned long ignflags) {
  radix_node_head* rnh = rt_head(dst);
  if (rnh == nullptr) {
    rtstat_count(&rtstat.rts_unreach);
    return nullptr;
  }
  rtentry* newrt = nullptr;
  RADIX_NODE_HEAD_LOCK(rnh);
  radix_node* rn = rnh->rnh_matchaddr(dst, rnh);
  if (rn != nullptr && (rn->rn_flags & RNF_ROOT) == 0) {
    newrt = reinterpret_cast<rtentry*>(rn);
    unsigned long nflags = newrt->rt_flags & ~ignflags;
    if (report && (nflags & RTF_CLONING) != 0) {
      RADIX_NODE_HEAD_UNLOCK(rnh);
      rtentry* cloned = newrt;  // the parent goes in, the clone comes out
      rt_addrinfo info{};
      info.rti_info[RTAX_DST] = dst;
      int err = rtrequest1(RTM_RESOLVE, &info, &cloned);
      if (err != 0) {
        rtstat_count(&rtstat.rts_unreach);
        return nullptr;
      }
      RT_LOCK(cloned);
      return cloned;
    }
    RT_LOCK(newrt);
    newrt->rt_refcnt++;
  } else {
    rtstat_count(&rtstat.rts_unreach);
  }
  RADIX_NODE_HEAD_UNLOCK(rnh);
  return newrt;
}

void rtalloc_ign(route* ro, unsigned long ignore) {
  rtentry* rt = ro->ro_rt;
  if (rt != nullptr) {
    if (rt->rt_ifp != nullptr && (rt->rt_flags & RTF_UP) != 0) return;
    RTFREE(rt);
    ro->ro_rt = nullptr;
  }
  ro->ro_rt = rtalloc1(&ro->ro_dst, 1, ignore);
  if (ro->ro_rt != nullptr) RT_UNLOCK(ro->ro_rt);
}

void rtalloc(route* ro) { rtalloc_ign(ro, 0); }

// Entry locked; drops a reference and releases the lock. An entry that is
// down (no longer in the tree) goes with its last reference.
void rtfree(rtentry* rt) {
  radix_node_head* rnh = rt_head(rt_key(rt));
  if (--rt->rt_refcnt > 0) {
    RT_UNLOCK(rt);
    return;
  }
  // The IPv4 close operation may mark the entry for expiry instead.
  if (rnh != nullptr && rnh->rnh_close != nullptr)
    rnh->rnh_close(reinterpret_cast<radix_node*>(rt), rnh);
  if (rt->rt_refcnt > 0 || (rt->rt_flags & RTF_UP) != 0) {
    RT_UNLOCK(rt);
    return;
  }
  rttrash--;
  rtentry* parent = rt->rt_parent;
  // Key and gateway share one block that starts with the key.
  std::free(const_cast<char*>(rt->rt_nodes[0].rn_key));
  RT_UNLOCK(rt);
  mtx_destroy(&rt->rt_mtx);
  uma_zfree(rtzone, rt);
  if (parent != nullptr) RTFREE(parent);
}

void RTFREE_LOCKED(rtentry* rt) {
  if (rt->rt_refcnt <= 1)
    rtfree(rt);
  else {
    rt->rt_refcnt--;
    RT_UNLOCK(rt);
  }
}

void RTFREE(rtentry* rt) {
  RT_LOCK(rt);
  RTFREE_LOCKED(rt);
}

// The interface to use for a route to dst through gateway: the interface
// address at the other end of a point-to-point link, or our own address,
// or one on the gateway's network, or failing those the route to the
// gateway's interface address.
ifaddr* ifa_ifwithroute(int flags, sockaddr* dst, sockaddr* gateway) {
  ifaddr* ifa = nullptr;
  if ((flags & RTF_GATEWAY) == 0) {
    // A route to an interface: a point-to-point peer names the interface,
    // otherwise the local address does.
    if (flags & RTF_HOST) ifa = ifa_ifwithdstaddr(dst);
    if (ifa == nullptr) ifa = ifa_ifwithaddr(gateway);
  } else {
    // The gateway may still be the far end of a point-to-point link.
    ifa = ifa_ifwithdstaddr(gateway);
  }
  if (ifa == nullptr) ifa = ifa_ifwithnet(gateway);
  if (ifa == nullptr) {
    rtentry* rt = rtalloc1(gateway, 0, 0);
    if (rt == nullptr) return nullptr;
    // A gateway reachable only through the default route does not count.
    bool via_default = false;
    if (gateway->sa_family == AF_INET)
      via_default = satosin(rt_key(rt))->sin_addr.s_addr == INADDR_ANY;
    else if (gateway->sa_family == AF_INET6)
      via_default = IN6_IS_ADDR_UNSPECIFIED(&satosin6(rt_key(rt))->sin6_addr);
    ifa = rt->rt_ifa;
    RTFREE_LOCKED(rt);
    if (via_default || ifa == nullptr) return nullptr;
  }
  if (ifa->ifa_addr->sa_family != dst->sa_family) {
    ifaddr* oifa = ifa;
    ifa = ifaof_ifpforaddr(dst, ifa->ifa_ifp);
    if (ifa == nullptr) ifa = oifa;
  }
  return ifa;
}

// Fills in the interface and interface address of a route request.
int rt_getifa(rt_addrinfo* info) {
  sockaddr* gateway = info->rti_info[RTAX_GATEWAY];
  sockaddr* dst = info->rti_info[RTAX_DST];
  sockaddr* ifaaddr = info->rti_info[RTAX_IFA];
  sockaddr* ifpaddr = info->rti_info[RTAX_IFP];
  int flags = info->rti_flags;

  // An interface named by its link-level address.
  if (info->rti_ifp == nullptr && ifpaddr != nullptr && ifpaddr->sa_family == AF_LINK) {
    if (ifaddr* ifa = ifa_ifwithnet(ifpaddr); ifa != nullptr) info->rti_ifp = ifa->ifa_ifp;
  }
  if (info->rti_ifa == nullptr && ifaaddr != nullptr) info->rti_ifa = ifa_ifwithaddr(ifaaddr);
  if (info->rti_ifa == nullptr) {
    sockaddr* sa = ifaaddr != nullptr ? ifaaddr : (gateway != nullptr ? gateway : dst);
    if (sa != nullptr && info->rti_ifp != nullptr)
      info->rti_ifa = ifaof_ifpforaddr(sa, info->rti_ifp);
    else if (dst != nullptr && gateway != nullptr)
      info->rti_ifa = ifa_ifwithroute(flags, dst, gateway);
    else if (sa != nullptr)
      info->rti_ifa = ifa_ifwithroute(flags, sa, sa);
  }
  if (info->rti_ifa == nullptr) return ENETUNREACH;
  if (info->rti_ifp == nullptr) info->rti_ifp = info->rti_ifa->ifa_ifp;
  return 0;
}

// Entry locked. Stores the gateway, keeping key and gateway in one block.
int rt_setgate(rtentry* rt, sockaddr* dst, sockaddr* gate) {
  int dlen = SA_SIZE(dst);
  int glen = SA_SIZE(gate);
  // A host route through itself would shadow link-layer information.
  if ((rt->rt_flags & (RTF_HOST | RTF_GATEWAY | RTF_LLINFO)) == (RTF_HOST | RTF_GATEWAY) &&
      sa_same(dst, gate))
    return EADDRNOTAVAIL;
  if (rt->rt_gateway == nullptr || glen > SA_SIZE(rt->rt_gateway)) {
    auto* block = static_cast<char*>(std::calloc(1, static_cast<size_t>(dlen + glen)));
    if (block == nullptr) return ENOBUFS;
    std::memcpy(block, dst, static_cast<size_t>(dst->sa_len));
    std::free(const_cast<char*>(rt->rt_nodes[0].rn_key));
    rt->rt_nodes[0].rn_key = block;
    rt->rt_gateway = reinterpret_cast<sockaddr*>(block + dlen);
  }
  std::memcpy(rt->rt_gateway, gate, static_cast<size_t>(gate->sa_len));
  return 0;
}

void rt_maskedcopy(const sockaddr* src, sockaddr* dst, const sockaddr* netmask) {
  const unsigned char* cp1 = reinterpret_cast<const unsigned char*>(src);
  unsigned char* cp2 = reinterpret_cast<unsigned char*>(dst);
  const unsigned char* cp3 = reinterpret_cast<const unsigned char*>(netmask);
  unsigned char* cplim = cp2 + *cp3;
  unsigned char* cplim2 = cp2 + *cp1;
  *cp2++ = *cp1++;  // length
  *cp2++ = *cp1++;  // family
  cp3 += 2;
  if (cplim > cplim2) cplim = cplim2;
  while (cp2 < cplim) *cp2++ = *cp1++ & *cp3++;
  if (cp2 < cplim2) std::memset(cp2, 0, static_cast<size_t>(cplim2 - cp2));
}

int rtrequest1(int req, rt_addrinfo* info, rtentry** ret_nrt) {
  sockaddr* dst = info->rti_info[RTAX_DST];
  sockaddr* gateway = info->rti_info[RTAX_GATEWAY];
  sockaddr* netmask = info->rti_info[RTAX_NETMASK];
  radix_node_head* rnh = rt_head(dst);
  if (rnh == nullptr) return EAFNOSUPPORT;
  int error = 0;
  int flags = info->rti_flags;
  RADIX_NODE_HEAD_LOCK(rnh);
  // A host route needs no mask.
  if (flags & RTF_HOST) netmask = nullptr;

  switch (req) {
    case RTM_DELETE: {
      radix_node* rn = rnh->rnh_deladdr(dst, netmask, rnh);
      if (rn == nullptr) {
        error = ESRCH;
        break;
      }
      auto* rt = reinterpret_cast<rtentry*>(rn);
      RT_LOCK(rt);
      rt->rt_flags &= ~RTF_UP;
      // Routes cloned from this one go with it (the head's mutex is
      // recursive, so the nested deletions may take it again).
      if ((rt->rt_flags & (RTF_CLONING | RTF_PRCLONING)) != 0 && netmask != nullptr)
        rnh->rnh_walktree_from(rnh, dst, netmask, rt_fixdelete, rt);
      if (rt->rt_gwroute != nullptr) {
        RTFREE(rt->rt_gwroute);
        rt->rt_gwroute = nullptr;
      }
      if (ifaddr* ifa = rt->rt_ifa; ifa != nullptr && ifa->ifa_rtrequest != nullptr)
        ifa->ifa_rtrequest(RTM_DELETE, rt, info);
      rttrash++;  // off the tree until its last reference goes
      if (ret_nrt != nullptr) {
        *ret_nrt = rt;
        RT_UNLOCK(rt);
      } else {
        RTFREE_LOCKED(rt);
      }
      break;
    }
    case RTM_RESOLVE:
      if (ret_nrt == nullptr || *ret_nrt == nullptr) {
        error = EINVAL;
        break;
      }
      error = ENOBUFS;  // the clone would need a new entry
      break;
    case RTM_ADD:
      if ((flags & RTF_GATEWAY) != 0 &&
          (gateway == nullptr ||
           (gateway->sa_family != dst->sa_family && gateway->sa_family != AF_UNSPEC &&
            gateway->sa_family != AF_LINK))) {
        error = EINVAL;
        break;
      }
      if (flags & RTF_HOST) flags &= ~static_cast<int>(RTF_CLONING);
      error = rt_getifa(info);
      if (error != 0) break;
      {
        void* rt = uma_zalloc(rtzone, M_NOWAIT | M_ZERO);
        if (rt == nullptr) {
          error = ENOBUFS;
          break;
        }
        // A zone with no capacity never gets here; should one ever have
        // room, nothing is built from the entry.
        uma_zfree(rtzone, rt);
        error = ENOBUFS;
      }
      break;
    default:
      error = EOPNOTSUPP;
  }
  RADIX_NODE_HEAD_UNLOCK(rnh);
  return error;
}

int rtrequest(int req, sockaddr* dst, sockaddr* gateway, sockaddr* netmask, int flags,
              rtentry** ret_nrt) {
  rt_addrinfo info{};
  info.rti_flags = flags;
  info.rti_info[RTAX_DST] = dst;
  info.rti_info[RTAX_GATEWAY] = gateway;
  info.rti_info[RTAX_NETMASK] = netmask;
  return rtrequest1(req, &info, ret_nrt);
}

// Walk callback: deletes the routes cloned from the entry being removed.
int rt_fixdelete(radix_node* rn, void* vp) {
  auto* rt = reinterpret_cast<rtentry*>(rn);
  auto* rt0 = static_cast<rtentry*>(vp);
  if (rt->rt_parent == rt0 && (rt->rt_flags & (RTF_CLONING | RTF_PRCLONING)) == 0)
    return rtrequest(RTM_DELETE, const_cast<sockaddr*>(rt_key(rt)), nullptr,
                     const_cast<sockaddr*>(rt_mask(rt)), static_cast<int>(rt->rt_flags), nullptr);
  return 0;
}

// Entry locked. Takes the entry out of its tree, with the routes cloned
// from it; the entry itself stays until its last reference goes.
int rtexpunge(rtentry* rt) {
  radix_node_head* rnh = rt_head(rt_key(rt));
  if (rnh == nullptr) return EAFNOSUPPORT;
  RADIX_NODE_HEAD_LOCK(rnh);
  radix_node* rn = rnh->rnh_deladdr(const_cast<sockaddr*>(rt_key(rt)),
                                    const_cast<sockaddr*>(rt_mask(rt)), rnh);
  if (rn == nullptr) {
    RADIX_NODE_HEAD_UNLOCK(rnh);
    return ESRCH;
  }
  rt->rt_flags &= ~RTF_UP;
  if ((rt->rt_flags & (RTF_CLONING | RTF_PRCLONING)) != 0 && rt_mask(rt) != nullptr)
    rnh->rnh_walktree_from(rnh, const_cast<sockaddr*>(rt_key(rt)),
                           const_cast<sockaddr*>(rt_mask(rt)), rt_fixdelete, rt);
  if (rt->rt_gwroute != nullptr) {
    RTFREE(rt->rt_gwroute);
    rt->rt_gwroute = nullptr;
  }
  // Let the interface's protocol keep its own state in step.
  if (ifaddr* ifa = rt->rt_ifa; ifa != nullptr && ifa->ifa_rtrequest != nullptr) {
    rt_addrinfo info{};
    info.rti_flags = static_cast<int>(rt->rt_flags);
    info.rti_info[RTAX_DST] = const_cast<sockaddr*>(rt_key(rt));
    info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info.rti_info[RTAX_NETMASK] = const_cast<sockaddr*>(rt_mask(rt));
    ifa->ifa_rtrequest(RTM_DELETE, rt, &info);
  }
  rttrash++;  // off the tree, still referenced
  RADIX_NODE_HEAD_UNLOCK(rnh);
  return 0;
}

// Link-layer output's check of a route before it resolves an address: an
// entry that went down is looked up again, a gateway route uses (and if
// needed refreshes) its route to the gateway, and a reject route refuses.
// *lrt0 is the caller's entry and *lrt gets the one to use, both unlocked.
int rt_check(rtentry** lrt, rtentry** lrt0, sockaddr* dst) {
  rtentry* rt0 = *lrt0;
  rtentry* rt = rt0;
  int error = 0;
  if (rt != nullptr) {
    if ((rt->rt_flags & RTF_UP) == 0) {
      rt0 = rt = rtalloc1(dst, 1, 0);
      if (rt0 == nullptr) {
        error = EHOSTUNREACH;
        goto out;
      }
      rt->rt_refcnt--;  // the caller's cache does not keep this reference
      RT_UNLOCK(rt);
    }
    if (rt->rt_flags & RTF_GATEWAY) {
      RT_LOCK(rt0);
      rtentry* gw = rt0->rt_gwroute;
      if (gw != nullptr) RT_LOCK(gw);
      if (gw == nullptr || (gw->rt_flags & RTF_UP) == 0) {
        if (gw != nullptr) {
          rt0->rt_gwroute = nullptr;
          RTFREE_LOCKED(gw);
        }
        sockaddr* gateway = rt0->rt_gateway;
        RT_UNLOCK(rt0);
        gw = rtalloc1(gateway, 1, 0);
        RT_LOCK(rt0);
        rt0->rt_gwroute = gw;
        if (gw == nullptr) {
          RT_UNLOCK(rt0);
          rt = rt0;
          error = EHOSTUNREACH;
          goto out;
        }
      }
      rt = gw;
      RT_UNLOCK(rt0);
    } else {
      RT_LOCK(rt);
    }
    if ((rt->rt_flags & RTF_REJECT) != 0) {
      timeval now;
      getmicrouptime(&now);
      if (rt->rt_rmx.rmx_expire == 0 ||
          static_cast<unsigned long>(now.tv_sec) < rt->rt_rmx.rmx_expire)
        error = rt == rt0 ? EHOSTDOWN : EHOSTUNREACH;
    }
    RT_UNLOCK(rt);
  }
out:
  *lrt = rt;
  *lrt0 = rt0;
  return error;
}

// Adds or deletes the route of an interface address: a host route to the
// peer with RTF_HOST, else a network route with the address's netmask.
int rtinit(ifaddr* ifa, int cmd, int flags) {
  sockaddr* dst;
  sockaddr* netmask;
  if (flags & RTF_HOST) {
    dst = ifa->ifa_dstaddr;
    netmask = nullptr;
  } else {
    dst = ifa->ifa_addr;
    netmask = ifa->ifa_netmask;
  }
  if (dst == nullptr || dst->sa_len == 0) return EINVAL;
  mbuf* m = nullptr;
  int unreachable = (flags & RTF_HOST) ? EHOSTUNREACH : ENETUNREACH;
  if (cmd == RTM_DELETE) {
    // It must exist, on this address: never scrub another address's route.
    if (netmask != nullptr) {
      m = m_get(M_DONTWAIT, MT_SONAME);
      if (m == nullptr) return ENOBUFS;
      auto* deldst = mtod(m, sockaddr*);
      rt_maskedcopy(dst, deldst, netmask);
      dst = deldst;
    }
    radix_node_head* rnh = rt_head(dst);
    bool found = false;
    if (rnh != nullptr) {
      RADIX_NODE_HEAD_LOCK(rnh);
      radix_node* rn = rnh->rnh_lookup(dst, netmask, rnh);
      found = rn != nullptr && (rn->rn_flags & RNF_ROOT) == 0 &&
              reinterpret_cast<rtentry*>(rn)->rt_ifa == ifa &&
              sa_same(reinterpret_cast<const sockaddr*>(rn->rn_key), dst);
      RADIX_NODE_HEAD_UNLOCK(rnh);
    }
    if (!found) {
      if (m != nullptr) m_free(m);
      return unreachable;
    }
  }
  rt_addrinfo info{};
  info.rti_ifa = ifa;
  info.rti_flags = flags | ifa->ifa_flags;
  info.rti_info[RTAX_DST] = dst;
  info.rti_info[RTAX_GATEWAY] = ifa->ifa_addr;
  info.rti_info[RTAX_NETMASK] = netmask;
  rtentry* rt = nullptr;
  int error = rtrequest1(cmd, &info, &rt);
  if (m != nullptr) m_free(m);
  return error;
}

// An ICMP redirect: dst is now reached through gateway. Checked against
// the current route; a redirect that cannot be applied is counted bad.
void rtredirect(sockaddr* dst, sockaddr* gateway, sockaddr* netmask, int flags, sockaddr* src) {
  int error = 0;
  int16_t* stat = nullptr;
  rtentry* rt = nullptr;
  // The new gateway must be directly reachable.
  ifaddr* ifa = ifa_ifwithnet(gateway);
  if (ifa == nullptr) {
    error = ENETUNREACH;
  } else {
    rt = rtalloc1(dst, 0, 0);
    // From a router that is not ours for dst (old or wrong), or to ourselves
    // (a loop): ignore it.
    if (!(flags & RTF_DONE) && rt != nullptr &&
        (!sa_same(src, rt->rt_gateway) || rt->rt_ifa != ifa))
      error = EINVAL;
    else if (ifa_ifwithaddr(gateway) != nullptr)
      error = EHOSTUNREACH;
    if (error == 0) {
      bool create = rt == nullptr || (rt_mask(rt) != nullptr && rt_mask(rt)->sa_len < 2);
      if (!create && (rt->rt_flags & RTF_GATEWAY) == 0) {
        error = EHOSTUNREACH;  // a route to an interface stays
      } else if (create || ((rt->rt_flags & RTF_HOST) == 0 && (flags & RTF_HOST) != 0)) {
        // A new host route rather than smashing the route to the net.
        if (rt != nullptr) {
          RTFREE_LOCKED(rt);
          rt = nullptr;
        }
        rt_addrinfo info{};
        info.rti_info[RTAX_DST] = dst;
        info.rti_info[RTAX_GATEWAY] = gateway;
        info.rti_info[RTAX_NETMASK] = netmask;
        info.rti_ifa = ifa;
        info.rti_flags = flags | static_cast<int>(RTF_GATEWAY | RTF_DYNAMIC);
        error = rtrequest1(RTM_ADD, &info, &rt);
        if (rt != nullptr) RT_LOCK(rt);
        stat = &rtstat.rts_dynamic;
      } else {
        rt->rt_flags |= RTF_MODIFIED;
        stat = &rtstat.rts_newgateway;
        error = rt_setgate(rt, const_cast<sockaddr*>(rt_key(rt)), gateway);
      }
    }
    if (rt != nullptr) RTFREE_LOCKED(rt);
  }
  if (error != 0)
    rtstat_count(&rtstat.rts_badredirect);
  else if (stat != nullptr)
    rtstat_count(stat);
}

}  // namespace ovtcpip

// IPv6 source address selection, outgoing interface and route selection,
// and hop limit (the policy table it consults is in in6_addrsel.cpp).
//
// Runs on the caller's thread (a socket call, the input thread or a timer),
// usually with a PCB lock held. Lock order here: the PCB lock (caller),
// addrsel_sxlock, addrsel_lock; in6_ifaddr_mtx, if_afdata_mtx and scope6_lock
// are never held together by this file: the address list is copied out under
// its lock first (its records are never freed while linked or after).

#include "ovtcpip/netinet6/in6_src.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/route.h"
#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/netinet6/scope6_var.h"

namespace ovtcpip {

namespace {

// Counters bumped from several threads at once.
void stat_inc(uint64_t& counter) {
  std::atomic_ref<uint64_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

ifnet* ifnet_of_index(unsigned idx) {
  if (idx == 0 || idx > static_cast<unsigned>(if_index) || ifindex_table == nullptr)
    return nullptr;
  return ifnet_byindex(idx);
}

in6_pktinfo* pktinfo_of(ip6_pktopts* opts) { return opts == nullptr ? nullptr : opts->pktinfo; }

}  // namespace

// ---- hop limit ----

int in6_selecthlim(const inpcb* in6p, const ifnet*) {
  if (in6p != nullptr && in6p->ip6_hops >= 0) return in6p->ip6_hops;
  return ip6_defhlim;
}

// ---- route and interface selection ----

int selectroute(sockaddr_in6* dstsock, ip6_pktopts* opts, ip6_moptions* mopts, route_in6* ro,
                ifnet** retifp, rtentry** retrt, int clone, int norouteok) {
  int error = 0;
  ifnet* ifp = nullptr;
  rtentry* rt = nullptr;
  const in6_addr* dst = &dstsock->sin6_addr;
  in6_pktinfo* pi = pktinfo_of(opts);

  if (pi != nullptr && pi->ipi6_ifindex != 0) {
    ifp = ifnet_of_index(pi->ipi6_ifindex);
    if (ifp != nullptr && (norouteok || retrt == nullptr || IN6_IS_ADDR_MULTICAST(dst)))
      goto done;
  }
  if (IN6_IS_ADDR_MULTICAST(dst) && mopts != nullptr && mopts->im6o_multicast_ifp != nullptr) {
    ifp = mopts->im6o_multicast_ifp;
    goto done;
  }
  // A next hop in the options would be routed through its own cache; no
  // socket option or control message here can set one.
  if (ro != nullptr) {
    if (ro->ro_rt != nullptr &&
        ((ro->ro_rt->rt_flags & RTF_UP) == 0 || ro->ro_dst.sin6_family != AF_INET6 ||
         !IN6_ARE_ADDR_EQUAL(&ro->ro_dst.sin6_addr, dst))) {
      RTFREE(ro->ro_rt);
      ro->ro_rt = nullptr;
    }
    if (ro->ro_rt == nullptr) {
      ro->ro_dst = *dstsock;
      ro->ro_dst.sin6_scope_id = 0;
      ro->ro_rt = rtalloc1(sin6tosa(&ro->ro_dst), 0, clone ? 0UL : RTF_CLONING);
      if (ro->ro_rt != nullptr) RT_UNLOCK(ro->ro_rt);
    }
    if (ro->ro_rt != nullptr && ro->ro_rt->rt_ifp == nullptr) {
      RTFREE(ro->ro_rt);
      ro->ro_rt = nullptr;
    }
    if (ro->ro_rt == nullptr) {
      error = EHOSTUNREACH;
    } else {
      rt = ro->ro_rt;
      ifnet* rtifp = rt->rt_ifp;
      if (pi != nullptr && pi->ipi6_ifindex != 0 && ifp != nullptr && ifp != rtifp &&
          (rtifp->if_flags & IFF_LOOPBACK) == 0)
        error = EHOSTUNREACH;
      else
        ifp = rtifp;
    }
  }
  if (error == 0 && ifp == nullptr && rt == nullptr) error = EHOSTUNREACH;
  if (error == EHOSTUNREACH) stat_inc(ip6stat.no_route);

done:
  if (retifp != nullptr) *retifp = ifp;
  if (retrt != nullptr) *retrt = rt;
  return error;
}

int in6_selectif(sockaddr_in6* dstsock, ip6_pktopts* opts, ip6_moptions* mopts, route_in6* ro,
                 ifnet** retifp) {
  route_in6 sro{};
  if (ro == nullptr) ro = &sro;
  rtentry* rt = nullptr;
  int error = selectroute(dstsock, opts, mopts, ro, retifp, &rt, 0, 1);
  if (error == 0 && rt != nullptr) {
    if (rt->rt_flags & (RTF_REJECT | RTF_BLACKHOLE))
      error = (rt->rt_flags & RTF_HOST) ? EHOSTUNREACH : ENETUNREACH;
    else if (rt->rt_ifa != nullptr && rt->rt_ifa->ifa_ifp != nullptr)
      *retifp = rt->rt_ifa->ifa_ifp;
  }
  if (ro == &sro && sro.ro_rt != nullptr) RTFREE(sro.ro_rt);
  return error;
}

// ---- source selection ----

const in6_addr* in6_selectsrc(sockaddr_in6* dstsock, ip6_pktopts* opts, ip6_moptions* mopts,
                              route_in6* ro, const in6_addr* laddr, ifnet** ifpp,
                              int* errorp) {
  *errorp = 0;
  if (ifpp != nullptr) *ifpp = nullptr;
  int error;

  // A source named by packet info must be one of ours and usable.
  in6_pktinfo* pi = pktinfo_of(opts);
  if (pi != nullptr && !IN6_IS_ADDR_UNSPECIFIED(&pi->ipi6_addr)) {
    ifnet* ifp = nullptr;
    error = in6_selectif(dstsock, opts, mopts, ro, &ifp);
    if (error) {
      *errorp = error;
      return nullptr;
    }
    sockaddr_in6 srcsock{};
    srcsock.sin6_len = sizeof(srcsock);
    srcsock.sin6_family = AF_INET6;
    srcsock.sin6_addr = pi->ipi6_addr;
    // The lookup lets go of the address lock: an address retired since then
    // is no longer ours to send from.
    in6_ifaddr* ia6 = ifatoia6(ifa_ifwithaddr(sin6tosa(&srcsock)));
    if (ia6 == nullptr ||
        (ia6->ia6_flags & (IN6_IFF_ANYCAST | IN6_IFF_NOTREADY | IN6_IFF_DETACHED))) {
      *errorp = EADDRNOTAVAIL;
      return nullptr;
    }
    if (ifpp != nullptr) *ifpp = ifp;
    return IA6_IN6(ia6);
  }

  if (laddr != nullptr && !IN6_IS_ADDR_UNSPECIFIED(laddr)) return laddr;

  ifnet* ifp = nullptr;
  error = in6_selectif(dstsock, opts, mopts, ro, &ifp);
  if (error) {
    *errorp = error;
    return nullptr;
  }
  in6_addr dst = dstsock->sin6_addr;
  uint32_t odstzone;
  error = in6_setscope(&dst, ifp, &odstzone);
  if (error) {
    *errorp = error;
    return nullptr;
  }

  // Copy the list out, so no address-list lock is held while the zone
  // records are consulted.
  std::vector<in6_ifaddr*> addrs;
  mtx_lock(&in6_ifaddr_mtx);
  for (in6_ifaddr* ia = in6_ifaddr_head; ia != nullptr; ia = ia->ia_next) addrs.push_back(ia);
  mtx_unlock(&in6_ifaddr_mtx);

  bool prefer_temp;
  if (opts != nullptr && opts->prefer_tempaddr != -1)
    prefer_temp = opts->prefer_tempaddr == 1;
  else
    prefer_temp = ip6_prefer_tempaddr != 0;

  in6_ifaddr* best = nullptr;
  int best_scope = 0, best_label = -1, best_matchlen = 0;
  int dst_scope = in6_addrscope(&dst);
  bool have_dst_label = false;
  int dst_label = -1;

  for (in6_ifaddr* ia : addrs) {
    in6_addr tmp = dstsock->sin6_addr;
    uint32_t dstzone, osrczone, srczone;
    if (in6_setscope(&tmp, ia->ia_ifp, &dstzone) != 0 || dstzone != odstzone) continue;
    tmp = *IA6_IN6(ia);
    if (in6_setscope(&tmp, ifp, &osrczone) != 0 || in6_setscope(&tmp, ia->ia_ifp, &srczone) != 0 ||
        osrczone != srczone)
      continue;
    if (ia->ia6_flags & (IN6_IFF_ANYCAST | IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED |
                         IN6_IFF_DETACHED))
      continue;

    int new_scope = in6_addrscope(IA6_IN6(ia));
    int new_label = -1;
    bool new_label_known = false;
    int new_matchlen = -1;
    int rule;
    bool replace;

    auto label_of_new = [&]() {
      if (!new_label_known) {
        new_label = addrsel_policy_label(&ia->ia_addr);
        new_label_known = true;
      }
      return new_label;
    };

    if (IN6_ARE_ADDR_EQUAL(&dst, IA6_IN6(ia))) {
      // Rule 1: the destination itself.
      stat_inc(ip6stat.src_rule[1]);
      best = ia;
      break;
    }
    if (best == nullptr) {
      rule = 0;
      replace = true;
      goto decided;
    }
    // Rule 2: the scope that fits the destination.
    if (best_scope < new_scope) {
      rule = 2;
      replace = best_scope < dst_scope;
      goto decided;
    }
    if (new_scope < best_scope) {
      rule = 2;
      replace = !(new_scope < dst_scope);
      goto decided;
    }
    // Rule 5: the outgoing interface.
    if (best->ia_ifp == ifp && ia->ia_ifp != ifp) {
      rule = 5;
      replace = false;
      goto decided;
    }
    if (best->ia_ifp != ifp && ia->ia_ifp == ifp) {
      rule = 5;
      replace = true;
      goto decided;
    }
    // Rule 6: the destination's policy label.
    if (!have_dst_label) {
      dst_label = addrsel_policy_label(dstsock);
      have_dst_label = true;
    }
    if (dst_label != -1) {
      if (best_label == dst_label && label_of_new() != dst_label) {
        rule = 6;
        replace = false;
        goto decided;
      }
      if (label_of_new() == dst_label && best_label != dst_label) {
        rule = 6;
        replace = true;
        goto decided;
      }
    }
    // Rule 7: temporary addresses, as the socket or the system prefers.
    {
      bool best_temp = (best->ia6_flags & IN6_IFF_TEMPORARY) != 0;
      bool new_temp = (ia->ia6_flags & IN6_IFF_TEMPORARY) != 0;
      if (best_temp != new_temp) {
        rule = 7;
        replace = prefer_temp ? new_temp : !new_temp;
        goto decided;
      }
    }
    // Rule 8: an interface that is up.
    {
      bool best_up = (best->ia_ifp->if_flags & IFF_UP) != 0;
      bool new_up = (ia->ia_ifp->if_flags & IFF_UP) != 0;
      if (best_up != new_up) {
        rule = 8;
        replace = new_up;
        goto decided;
      }
    }
    // Rule 14: the longest common prefix with the destination.
    new_matchlen = in6_matchlen(IA6_IN6(ia), &dst);
    if (best_matchlen != new_matchlen) {
      rule = 14;
      replace = new_matchlen > best_matchlen;
      goto decided;
    }
    continue;  // nothing tells them apart: keep the candidate

  decided:
    stat_inc(ip6stat.src_rule[rule]);
    if (replace) {
      best = ia;
      best_scope = new_scope;
      best_label = label_of_new();
      best_matchlen = new_matchlen >= 0 ? new_matchlen : in6_matchlen(IA6_IN6(ia), &dst);
    }
  }

  if (best == nullptr) {
    *errorp = EADDRNOTAVAIL;
    return nullptr;
  }
  if (ifpp != nullptr) *ifpp = ifp;
  return IA6_IN6(best);
}

}  // namespace ovtcpip

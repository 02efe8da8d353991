// The interface list, interface creation and attachment, interface address
// references and the address lookups the protocols use.
//
// The list changes only when tun0 is attached (on the tunnel's thread); the
// lookups run on input, timer and user threads and hold ifnet_lock, then the
// interface's if_addr_mtx, while they walk.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ovtcpip/net/ethernet.h"
#include "ovtcpip/net/if.h"
#include "ovtcpip/net/if_dl.h"
#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/radix.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/time.h"

namespace ovtcpip {

ifnethead ifnet_head = TAILQ_HEAD_INITIALIZER(ifnet_head);
mtx ifnet_lock;
int if_index = 0;
int if_indexlim = 8;
ifindex_entry* ifindex_table = nullptr;
knlist ifklist;

namespace {

// Same family, same length, same bytes. Lengths are compared first so that
// a short record is never read past its end.
bool sa_equal(const sockaddr* a, const sockaddr* b) {
  return a != nullptr && b != nullptr && a->sa_len == b->sa_len &&
         std::memcmp(a, b, a->sa_len) == 0;
}

// 1 when addr and the address of ifa lie in the same network under the
// netmask of ifa. Bytes past either address count as different.
bool same_net(const sockaddr* addr, const ifaddr* ifa) {
  const sockaddr* mask = ifa->ifa_netmask;
  const sockaddr* own = ifa->ifa_addr;
  const int lim = mask->sa_len;
  const auto* cp = reinterpret_cast<const uint8_t*>(addr);
  const auto* cp2 = reinterpret_cast<const uint8_t*>(own);
  const auto* cp3 = reinterpret_cast<const uint8_t*>(mask);
  // Compare from the first data byte (after length and family).
  for (int i = 2; i < lim; i++) {
    if (cp3[i] == 0) continue;
    if (i >= addr->sa_len || i >= own->sa_len) return false;
    if (((cp[i] ^ cp2[i]) & cp3[i]) != 0) return false;
  }
  return true;
}

long wall_seconds() {
  timeval tv;
  getmicrotime(&tv);
  return tv.tv_sec;
}

}  // namespace

// ---- references ----

void ifa_ref(ifaddr* ifa) {
  mtx_lock(&ifa->ifa_mtx);
  ifa->ifa_refcnt++;
  mtx_unlock(&ifa->ifa_mtx);
}

void ifa_free(ifaddr* ifa) {
  mtx_lock(&ifa->ifa_mtx);
  const unsigned left = --ifa->ifa_refcnt;
  mtx_unlock(&ifa->ifa_mtx);
  if (left == 0) {
    mtx_destroy(&ifa->ifa_mtx);
    std::free(ifa);  // every address record is a zero-filled heap block
  }
}

// ---- interface life ----

void if_grow() {
  const int oldlim = if_indexlim;
  if_indexlim <<= 1;
  auto* e = static_cast<ifindex_entry*>(
      std::calloc(static_cast<size_t>(if_indexlim), sizeof(ifindex_entry)));
  if (ifindex_table != nullptr) {
    std::memcpy(e, ifindex_table, static_cast<size_t>(oldlim) * sizeof(ifindex_entry));
    std::free(ifindex_table);
  }
  ifindex_table = e;
}

ifnet* if_alloc(uint8_t type) {
  auto* ifp = static_cast<ifnet*>(std::calloc(1, sizeof(ifnet)));
  if (ifp == nullptr) return nullptr;
  IFNET_WLOCK();
  if (ifindex_table == nullptr) if_grow();
  int idx = 1;
  while (idx < if_indexlim && ifindex_table[idx].ife_ifnet != nullptr) idx++;
  if (idx >= if_indexlim) if_grow();
  ifp->if_index = static_cast<uint16_t>(idx);
  if (idx > if_index) if_index = idx;
  ifindex_table[idx].ife_ifnet = ifp;
  IFNET_WUNLOCK();
  ifp->if_type = type;
  // Lists and locks exist from creation on, so that an address added or a
  // watch placed before attachment finds them.
  TAILQ_INIT(&ifp->if_addrhead);
  TAILQ_INIT(&ifp->if_multiaddrs);
  TAILQ_INIT(&ifp->if_prefixhead);
  mtx_init(&ifp->if_addr_mtx, "if_addr_mtx", nullptr, MTX_DEF);
  mtx_init(&ifp->if_afdata_mtx, "if_afdata", nullptr, MTX_DEF);
  knlist_init(&ifp->if_klist, nullptr, nullptr, nullptr, nullptr);
  return ifp;
}

void if_initname(ifnet* ifp, const char* name, int unit) {
  ifp->if_dname = name;
  ifp->if_dunit = unit;
  if (unit != -1)
    std::snprintf(ifp->if_xname, IFNAMSIZ, "%s%d", name, unit);
  else
    std::snprintf(ifp->if_xname, IFNAMSIZ, "%s", name);
}

namespace {

// The link-level address and its mask, allocated with their ifaddr.
struct link_ifaddr {
  ifaddr ifa;
  sockaddr_dl addr;
  sockaddr_dl mask;
};

}  // namespace

void if_attach(ifnet* ifp) {
  IFNET_WLOCK();
  if (ifp->if_attached) {
    IFNET_WUNLOCK();
    return;
  }
  ifp->if_attached = 1;
  ifp->if_afdata_initialized = 0;
  getmicrotime(&ifp->if_lastchange);
  ifp->if_data.ifi_epoch = wall_seconds();
  ifp->if_data.ifi_datalen = 80;
  mtx_init(&ifp->if_snd.ifq_mtx, "if send queue", nullptr, MTX_DEF);

  auto* l = static_cast<link_ifaddr*>(std::calloc(1, sizeof(link_ifaddr)));
  const int namelen = static_cast<int>(std::strlen(ifp->if_xname));
  // Room for the link address behind the name (Ethernet mode: 6 bytes).
  const int socksize = static_cast<int>(offsetof(sockaddr_dl, sdl_data)) + namelen + ifp->if_addrlen;
  l->addr.sdl_len = static_cast<uint8_t>(socksize);
  l->addr.sdl_family = AF_LINK;
  l->addr.sdl_index = ifp->if_index;
  l->addr.sdl_type = ifp->if_type;
  l->addr.sdl_nlen = static_cast<uint8_t>(namelen);
  std::memcpy(l->addr.sdl_data, ifp->if_xname, static_cast<size_t>(namelen));
  if (ifp->if_addrlen == ETHER_ADDR_LEN) {
    l->addr.sdl_alen = ETHER_ADDR_LEN;
    std::memcpy(l->addr.sdl_data + namelen, ether_default_lladdr, ETHER_ADDR_LEN);
  }
  l->mask.sdl_len = static_cast<uint8_t>(socksize);
  std::memset(l->mask.sdl_data, 0xff, static_cast<size_t>(namelen));
  mtx_init(&l->ifa.ifa_mtx, "ifaddr", nullptr, MTX_DEF);
  l->ifa.ifa_addr = reinterpret_cast<sockaddr*>(&l->addr);
  l->ifa.ifa_netmask = reinterpret_cast<sockaddr*>(&l->mask);
  l->ifa.ifa_ifp = ifp;
  l->ifa.ifa_rtrequest = link_rtrequest;
  l->ifa.ifa_refcnt = 1;
  IF_ADDR_LOCK(ifp);
  TAILQ_INSERT_HEAD(&ifp->if_addrhead, &l->ifa, ifa_link);
  IF_ADDR_UNLOCK(ifp);
  ifaddr_byindex(ifp->if_index) = &l->ifa;
  TAILQ_INSERT_TAIL(&ifnet_head, ifp, if_link);
  IFNET_WUNLOCK();

  mtx_lock(&dom_mtx);
  const int level = domain_init_status;
  mtx_unlock(&dom_mtx);
  if (level >= 2) if_attachdomain1(ifp);
}

void if_attachdomain1(ifnet* ifp) {
  if (!IF_AFDATA_TRYLOCK(ifp)) return;
  mtx_lock(&dom_mtx);
  const int level = domain_init_status;
  mtx_unlock(&dom_mtx);
  if (ifp->if_afdata_initialized >= level) {
    IF_AFDATA_UNLOCK(ifp);
    return;
  }
  ifp->if_afdata_initialized = level;
  // Readers on other threads load the slots atomically (in6_ifdata).
  for (void*& slot : ifp->if_afdata)
    std::atomic_ref<void*>(slot).store(nullptr, std::memory_order_release);
  for (domain* dp = domains; dp != nullptr; dp = dp->dom_next) {
    if (dp->dom_ifattach != nullptr && dp->dom_family >= 0 && dp->dom_family < AF_MAX)
      std::atomic_ref<void*>(ifp->if_afdata[dp->dom_family])
          .store(dp->dom_ifattach(ifp), std::memory_order_release);
  }
  IF_AFDATA_UNLOCK(ifp);
}

void ovtcpip_domainattach_init() {
  IFNET_RLOCK();
  ifnet* ifp;
  TAILQ_FOREACH(ifp, &ifnet_head, if_link) if_attachdomain1(ifp);
  IFNET_RUNLOCK();
}

namespace {

void if_route(ifnet* ifp, int flag, int cmd) {
  ifp->if_flags |= flag;
  getmicrotime(&ifp->if_lastchange);
  IF_ADDR_LOCK(ifp);
  ifaddr* ifa;
  // Collected under the lock, told after it: a protocol's control input
  // takes PCB locks, which come before the address locks.
  sockaddr* addrs[16];
  int n = 0;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (n < 16) addrs[n++] = ifa->ifa_addr;
  }
  IF_ADDR_UNLOCK(ifp);
  for (int i = 0; i < n; i++) pfctlinput(cmd, addrs[i]);
}

}  // namespace

void if_up(ifnet* ifp) { if_route(ifp, IFF_UP, PRC_IFUP); }

void if_down(ifnet* ifp) {
  ifp->if_flags &= ~IFF_UP;
  if_route(ifp, 0, PRC_IFDOWN);
  // The send queue is never used; empty it all the same.
  if (ifp->if_snd.ifq_mtx.mtx_prim == nullptr) return;
  mtx_lock(&ifp->if_snd.ifq_mtx);
  mbuf* m = ifp->if_snd.ifq_head;
  ifp->if_snd.ifq_head = ifp->if_snd.ifq_tail = nullptr;
  ifp->if_snd.ifq_len = 0;
  mtx_unlock(&ifp->if_snd.ifq_mtx);
  while (m != nullptr) {
    mbuf* next = m->m_nextpkt;
    m_freem(m);
    m = next;
  }
}

int if_setlladdr(ifnet*, const uint8_t*, int) {
  // tun0 has no link-level address to set.
  return EINVAL;
}

ifnet* ifunit(const char* name) {
  IFNET_RLOCK();
  ifnet* ifp;
  TAILQ_FOREACH(ifp, &ifnet_head, if_link) {
    if (std::strncmp(name, ifp->if_xname, IFNAMSIZ) == 0) break;
  }
  IFNET_RUNLOCK();
  return ifp;
}

int if_printf(ifnet*, const char*, ...) { return 0; }

void link_rtrequest(int, rtentry*, rt_addrinfo*) {
  // No route is ever created for the interface, so nothing is re-homed.
}

// ---- interface requests ----

namespace {

constexpr unsigned long SIOCSIFFLAGS = 0x80206910;
constexpr unsigned long SIOCGIFFLAGS = 0xc0206911;
constexpr unsigned long SIOCSIFMETRIC = 0x80206918;
constexpr unsigned long SIOCGIFMETRIC = 0xc0206917;
constexpr unsigned long SIOCGIFINDEX = 0xc0206920;
constexpr unsigned long SIOCSIFMTU = 0x80206934;
constexpr unsigned long SIOCGIFMTU = 0xc0206933;
constexpr unsigned long SIOCSIFPHYS = 0x80206936;
constexpr unsigned long SIOCSIFMEDIA = 0xc0206937;
constexpr unsigned long SIOCSIFCAP = 0x8020691e;
constexpr unsigned long SIOCADDMULTI = 0x80206931;
constexpr unsigned long SIOCDELMULTI = 0x80206932;

}  // namespace

// The interface group of socket requests. Nothing in this system sends them;
// the driver-level ones fail, tun0 having no driver.
int ifioctl(socket* so, unsigned long cmd, void* data, call_context* td) {
  auto* ifr = static_cast<ifreq*>(data);
  char name[IFNAMSIZ + 1] = {};
  std::memcpy(name, ifr->ifr_name, IFNAMSIZ);
  ifnet* ifp = ifunit(name);
  if (ifp == nullptr) return ENXIO;
  switch (cmd) {
    case SIOCGIFFLAGS:
      ifr->ifr_flags = static_cast<short>(ifp->if_flags & 0xffff);
      ifr->ifr_flagshigh = static_cast<short>(ifp->if_flags >> 16);
      return 0;
    case SIOCSIFFLAGS: {
      const int newflags = (ifr->ifr_flags & 0xffff) | (ifr->ifr_flagshigh << 16);
      if ((ifp->if_flags & IFF_UP) != 0 && (newflags & IFF_UP) == 0) if_down(ifp);
      else if ((newflags & IFF_UP) != 0 && (ifp->if_flags & IFF_UP) == 0) if_up(ifp);
      ifp->if_flags = (ifp->if_flags & IFF_CANTCHANGE) | (newflags & ~IFF_CANTCHANGE);
      getmicrotime(&ifp->if_lastchange);
      return 0;
    }
    case SIOCGIFMETRIC:
      ifr->ifr_metric = static_cast<int>(ifp->if_metric);
      return 0;
    case SIOCSIFMETRIC:
      ifp->if_metric = static_cast<unsigned long>(ifr->ifr_metric);
      getmicrotime(&ifp->if_lastchange);
      return 0;
    case SIOCGIFINDEX:
      ifr->ifr_index = static_cast<short>(ifp->if_index);
      return 0;
    case SIOCGIFMTU:
      ifr->ifr_mtu = static_cast<int>(ifp->if_mtu);
      return 0;
    case SIOCSIFMTU:
      if (ifr->ifr_mtu < 72 || ifr->ifr_mtu > 65535) return EINVAL;
      return EOPNOTSUPP;  // the driver would have to accept it
    case SIOCSIFPHYS:
    case SIOCSIFMEDIA:
    case SIOCSIFCAP:
    case SIOCADDMULTI:
    case SIOCDELMULTI:
      return EOPNOTSUPP;
    default:
      if (so == nullptr || so->so_proto == nullptr || so->so_proto->pr_usrreqs == nullptr ||
          so->so_proto->pr_usrreqs->pru_control == nullptr)
        return EOPNOTSUPP;
      return so->so_proto->pr_usrreqs->pru_control(so, cmd, data, ifp, td);
  }
}

// ---- address lookups ----

namespace {

// The first address of the family of `addr`, on an interface with all of
// `if_flags`, that `match` accepts. Takes the interface list lock, then each
// interface's address lock.
template <typename Match>
ifaddr* ifa_find(const sockaddr* addr, int if_flags, Match match) {
  ifaddr* found = nullptr;
  IFNET_RLOCK();
  ifnet* ifp;
  TAILQ_FOREACH(ifp, &ifnet_head, if_link) {
    if ((ifp->if_flags & if_flags) != if_flags) continue;
    IF_ADDR_LOCK(ifp);
    ifaddr* ifa;
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr->sa_family == addr->sa_family && match(ifp, ifa)) {
        found = ifa;
        break;
      }
    }
    IF_ADDR_UNLOCK(ifp);
    if (found != nullptr) break;
  }
  IFNET_RUNLOCK();
  return found;
}

bool is_broadaddr(const ifaddr* ifa, const sockaddr* addr) {
  return ifa->ifa_broadaddr != nullptr && ifa->ifa_broadaddr->sa_len != 0 && sa_equal(ifa->ifa_broadaddr, addr);
}

}  // namespace

ifaddr* ifa_ifwithaddr(sockaddr* addr) {
  return ifa_find(addr, 0, [addr](const ifnet* ifp, const ifaddr* ifa) {
    return sa_equal(addr, ifa->ifa_addr) || ((ifp->if_flags & IFF_BROADCAST) != 0 && is_broadaddr(ifa, addr));
  });
}

ifaddr* ifa_ifwithdstaddr(sockaddr* addr) {
  return ifa_find(addr, IFF_POINTOPOINT, [addr](const ifnet*, const ifaddr* ifa) {
    return ifa->ifa_dstaddr != nullptr && sa_equal(addr, ifa->ifa_dstaddr);
  });
}

ifaddr* ifa_ifwithbroadaddr(sockaddr* addr) {
  return ifa_find(addr, IFF_BROADCAST, [addr](const ifnet*, const ifaddr* ifa) { return is_broadaddr(ifa, addr); });
}

ifaddr* ifa_ifwithnet(sockaddr* addr) {
  const int af = addr->sa_family;
  if (af == AF_LINK) {
    const auto* sdl = reinterpret_cast<const sockaddr_dl*>(addr);
    IFNET_RLOCK();
    ifaddr* ifa = nullptr;
    if (sdl->sdl_index != 0 && sdl->sdl_index <= if_index)
      ifa = ifaddr_byindex(sdl->sdl_index);
    IFNET_RUNLOCK();
    return ifa;
  }
  ifaddr* found = nullptr;
  ifaddr* maybe = nullptr;
  IFNET_RLOCK();
  ifnet* ifp;
  TAILQ_FOREACH(ifp, &ifnet_head, if_link) {
    IF_ADDR_LOCK(ifp);
    ifaddr* ifa;
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr->sa_family != af) continue;
      if ((ifp->if_flags & IFF_POINTOPOINT) != 0) {
        if (ifa->ifa_dstaddr != nullptr && sa_equal(addr, ifa->ifa_dstaddr)) {
          found = ifa;
          break;
        }
        continue;
      }
      if (ifa->ifa_claim_addr != nullptr) {
        if (ifa->ifa_claim_addr(ifa, addr)) {
          found = ifa;
          break;
        }
        continue;
      }
      if (ifa->ifa_netmask == nullptr || !same_net(addr, ifa)) continue;
      if (maybe == nullptr || rn_refines(ifa->ifa_netmask, maybe->ifa_netmask)) maybe = ifa;
    }
    IF_ADDR_UNLOCK(ifp);
    if (found != nullptr) break;
  }
  IFNET_RUNLOCK();
  return found != nullptr ? found : maybe;
}

ifaddr* ifaof_ifpforaddr(sockaddr* addr, ifnet* ifp) {
  const int af = addr->sa_family;
  if (af > 36) return nullptr;  // beyond the last known family
  ifaddr* maybe = nullptr;
  ifaddr* found = nullptr;
  IF_ADDR_LOCK(ifp);
  ifaddr* ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (ifa->ifa_addr->sa_family != af) continue;
    if (maybe == nullptr) maybe = ifa;
    if (ifa->ifa_netmask == nullptr) {
      if (sa_equal(addr, ifa->ifa_addr) ||
          (ifa->ifa_dstaddr != nullptr && sa_equal(addr, ifa->ifa_dstaddr))) {
        found = ifa;
        break;
      }
      continue;
    }
    if ((ifp->if_flags & IFF_POINTOPOINT) != 0) {
      if (sa_equal(addr, ifa->ifa_dstaddr)) {
        found = ifa;
        break;
      }
    } else if (same_net(addr, ifa)) {
      found = ifa;
      break;
    }
  }
  IF_ADDR_UNLOCK(ifp);
  return found != nullptr ? found : maybe;
}

}  // namespace ovtcpip

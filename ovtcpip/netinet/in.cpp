// IPv4 interface addresses: the address control and the questions the IPv4
// protocols ask about our addresses.
//
// An address request runs on the tunnel's thread and holds the interface's
// if_addr_mtx and then in_ifaddr_mtx for its whole length, so a reader holding
// either lock sees a record either before or after the change.

#include <cstdlib>
#include <cstring>

#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/systm.h"

namespace ovtcpip {

// Keeps the IPv4 addresses of the interfaces and answers what the protocols ask about them. A
// record sits on its interface's list, on the global list in_ifaddrhead and, once it has an
// AF_INET address, in the hash table keyed by that address. Requests enter through in_control,
// which finds or creates the record under both locks and lets in_ifinit install the address and
// derive its networks and broadcasts. Prefix-length requests are first translated by
// in_lifaddr_ioctl and then come back through in_control. The question functions at the end only
// read these records, and the two that walk a list take one lock each.
in_ifaddrhead_t in_ifaddrhead = TAILQ_HEAD_INITIALIZER(in_ifaddrhead);
// Null until the first in_ifaddr_hashinit or in_ifinit, so lookups must test it before using
// INADDR_HASH. Guarded by in_ifaddr_mtx.
in_ifaddrhashhead* in_ifaddrhashtbl = nullptr;
unsigned long in_ifaddrhmask = 0;
mtx in_ifaddr_mtx;

namespace {

// Addresses taken off the lists when the tunnel got a new one: kept
// allocated and reachable.
TAILQ_HEAD(, in_ifaddr) in_ifaddr_retired = TAILQ_HEAD_INITIALIZER(in_ifaddr_retired);

// Holds both address locks for the life of a scope, so every early return releases them. A null
// interface is allowed and leaves only in_ifaddr_mtx held. Copying is disabled because a second
// destructor would unlock the mutexes again.
struct addr_locks {
  // Order: if_addr_mtx, then in_ifaddr_mtx.
  explicit addr_locks(ifnet* ifp) : ifp_(ifp) {
    in_ifaddr_lock_init();
    if (ifp_ != nullptr) IF_ADDR_LOCK(ifp_);
    mtx_lock(&in_ifaddr_mtx);
  }
  ~addr_locks() {
    mtx_unlock(&in_ifaddr_mtx);
    if (ifp_ != nullptr) IF_ADDR_UNLOCK(ifp_);
  }
  addr_locks(const addr_locks&) = delete;
  addr_locks& operator=(const addr_locks&) = delete;

 private:
  ifnet* ifp_;
};

uint32_t class_mask(uint32_t host_addr) {
  if (IN_CLASSA(host_addr)) return IN_CLASSA_NET;
  if (IN_CLASSB(host_addr)) return IN_CLASSB_NET;
  return IN_CLASSC_NET;
}

// The mask's length byte ends at its last non-zero byte.
void in_socktrim(sockaddr_in* ap) {
  const auto* base = reinterpret_cast<const uint8_t*>(ap);
  const auto* first = reinterpret_cast<const uint8_t*>(&ap->sin_addr);
  ap->sin_len = 0;
  for (const uint8_t* cp = first + 3; cp >= first; cp--) {
    if (*cp != 0) {
      ap->sin_len = static_cast<uint8_t>(cp - base + 1);
      break;
    }
  }
}

// The caller holds the address locks. Records whose address has not been set yet have family 0 and
// are passed over.
in_ifaddr* first_inaddr(ifnet* ifp) {
  if (ifp == nullptr) return nullptr;
  ifaddr* ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (ifa->ifa_addr->sa_family == AF_INET) return ifatoia(ifa);
  }
  return nullptr;
}

// The address family doubles as the mark of hash membership: a fresh record is zeroed, so it
// counts as unhashed until in_ifinit gives it an AF_INET address. This holds only while ia_addr is
// changed together with the hash links, as in_ifinit does. Records on the retired list are the
// exception, since they keep their family after leaving the hash.
bool in_hashed(const in_ifaddr* ia) { return ia->ia_addr.sin_family == AF_INET; }

// Both locks held. The record goes on the interface and global lists at once but not into the
// hash, as it has no address yet; in_ifinit must follow, and if that fails the caller undoes this
// with in_ifaddr_unlink.
in_ifaddr* in_ifaddr_new(ifnet* ifp) {
  auto* ia = static_cast<in_ifaddr*>(std::calloc(1, sizeof(in_ifaddr)));
  if (ia == nullptr) return nullptr;
  ifaddr* ifa = &ia->ia_ifa;
  mtx_init(&ifa->ifa_mtx, "ifaddr", nullptr, MTX_DEF);
  ifa->ifa_addr = reinterpret_cast<sockaddr*>(&ia->ia_addr);
  ifa->ifa_dstaddr = reinterpret_cast<sockaddr*>(&ia->ia_dstaddr);
  ifa->ifa_netmask = reinterpret_cast<sockaddr*>(&ia->ia_sockmask);
  // This one reference belongs to the lists; in_ifaddr_unlink drops it.
  ifa->ifa_refcnt = 1;
  ifa->ifa_ifp = ifp;
  TAILQ_INSERT_TAIL(&ifp->if_addrhead, ifa, ifa_link);
  ia->ia_sockmask.sin_len = 8;
  ia->ia_sockmask.sin_family = AF_INET;
  if ((ifp->if_flags & IFF_BROADCAST) != 0) {
    ia->ia_broadaddr.sin_len = sizeof(sockaddr_in);
    ia->ia_broadaddr.sin_family = AF_INET;
  }
  TAILQ_INSERT_TAIL(&in_ifaddrhead, ia, ia_link);
  return ia;
}

// Off every list, then the list's reference dropped. Both locks held.
void in_ifaddr_unlink(ifnet* ifp, in_ifaddr* ia) {
  TAILQ_REMOVE(&ifp->if_addrhead, &ia->ia_ifa, ifa_link);
  TAILQ_REMOVE(&in_ifaddrhead, ia, ia_link);
  if (in_hashed(ia)) LIST_REMOVE(ia, ia_hash);
  // Must come last, since dropping the reference may free the record. Callers must not touch ia
  // afterwards.
  IFAFREE(&ia->ia_ifa);
}

int in_lifaddr_ioctl(socket* so, unsigned long cmd, void* data, ifnet* ifp, call_context* td);

}  // namespace

// Every path that takes in_ifaddr_mtx can call this first, in whatever order the paths run: the
// initializer of a function-local static runs exactly once, even when threads race to it.
void in_ifaddr_lock_init() {
  static const bool done = [] {
    mtx_init(&in_ifaddr_mtx, "in_ifaddr", nullptr, MTX_DEF);
    return true;
  }();
  (void)done;
}

// FNV-style hash of an address in network order. The bytes are read as they lie in memory, so the
// result does not depend on the host's byte order; the first byte is folded into the seed, hence
// the loop from 1.
uint32_t in_addr_hash(uint32_t addr_net) {
  const auto* b = reinterpret_cast<const uint8_t*>(&addr_net);
  uint32_t h = 0x49003719u ^ b[0];
  for (int i = 1; i < 4; i++) h = (h * 16777619u) ^ b[i];
  return h;
}

void in_ifaddr_hashinit() {
  in_ifaddr_lock_init();
  mtx_lock(&in_ifaddr_mtx);
  // Tested under the mutex, so a table already made here or by in_ifinit, with records in it, is
  // not replaced by an empty one.
  if (in_ifaddrhashtbl == nullptr)
    in_ifaddrhashtbl =
        static_cast<in_ifaddrhashhead*>(hashinit(INADDR_NHASH, 0, &in_ifaddrhmask));
  mtx_unlock(&in_ifaddr_mtx);
}

// len must be 0 to 32. For 20, two bytes become 0xff and the third is 0xff00 >> 4, cut to 0xf0,
// giving 255.255.240.0. For 32 the remainder is 0, so nothing is written past the fourth byte.
void in_len2mask(in_addr* mask, int len) {
  auto* p = reinterpret_cast<uint8_t*>(mask);
  std::memset(p, 0, 4);
  int i = 0;
  for (; i < len / 8; i++) p[i] = 0xff;
  if (len % 8 != 0) p[i] = static_cast<uint8_t>((0xff00 >> (len % 8)) & 0xff);
}

int in_mask2len(in_addr* mask) {
  const auto* p = reinterpret_cast<const uint8_t*>(mask);
  int len = 0;
  bool ended = false;
  for (int i = 0; i < 4; i++) {
    for (int bit = 7; bit >= 0; bit--) {
      const bool one = ((p[i] >> bit) & 1) != 0;
      if (one && ended) return -1;
      if (one) len++;
      else ended = true;
    }
  }
  return len;
}

void in_ifscrub(ifnet*, in_ifaddr* ia) {
  // No route is ever installed for an address (IFA_ROUTE is never set);
  // should one be, forgetting it is all that is left to do here.
  ia->ia_flags &= static_cast<uint16_t>(~IFA_ROUTE);
}

// Both address locks held.
int in_ifinit(ifnet* ifp, in_ifaddr* ia, sockaddr_in* sin, int scrub) {
  // Created here directly because in_ifaddr_hashinit would take in_ifaddr_mtx, which the caller
  // already holds.
  if (in_ifaddrhashtbl == nullptr)
    in_ifaddrhashtbl =
        static_cast<in_ifaddrhashhead*>(hashinit(INADDR_NHASH, 0, &in_ifaddrhmask));
  const sockaddr_in oldaddr = ia->ia_addr;
  // Unhash before the address and family are overwritten: in_hashed reads the family, and the
  // bucket follows from the address. The same order is kept when the old address is put back
  // below.
  if (in_hashed(ia)) LIST_REMOVE(ia, ia_hash);
  ia->ia_addr = *sin;
  if (in_hashed(ia)) LIST_INSERT_HEAD(INADDR_HASH(ia->ia_addr.sin_addr.s_addr), ia, ia_hash);
  if (ifp->if_ioctl != nullptr) {
    // The interface is told while the record already carries the new address and both locks are
    // held. If it refuses, the old address and hash position return; the networks and broadcasts
    // are derived only after it agrees.
    const int error = ifp->if_ioctl(ifp, SIOCSIFADDR, ia);
    if (error != 0) {
      if (in_hashed(ia)) LIST_REMOVE(ia, ia_hash);
      ia->ia_addr = oldaddr;
      if (in_hashed(ia))
        LIST_INSERT_HEAD(INADDR_HASH(ia->ia_addr.sin_addr.s_addr), ia, ia_hash);
      return error;
    }
  }
  if (scrub) in_ifscrub(ifp, ia);
  const uint32_t i = ntohl(ia->ia_addr.sin_addr.s_addr);
  ia->ia_netmask = class_mask(i);
  if (ia->ia_subnetmask == 0) {
    ia->ia_subnetmask = ia->ia_netmask;
    ia->ia_sockmask.sin_addr.s_addr = htonl(ia->ia_subnetmask);
  } else {
    ia->ia_netmask |= ia->ia_subnetmask;
  }
  ia->ia_net = i & ia->ia_netmask;
  ia->ia_subnet = i & ia->ia_subnetmask;
  in_socktrim(&ia->ia_sockmask);
  ia->ia_ifa.ifa_metric = static_cast<int>(ifp->if_metric);
  if ((ifp->if_flags & IFF_BROADCAST) != 0) {
    ia->ia_broadaddr.sin_addr.s_addr = htonl(ia->ia_subnet | ~ia->ia_subnetmask);
    ia->ia_netbroadcast.s_addr = htonl(ia->ia_net | ~ia->ia_netmask);
  } else if ((ifp->if_flags & IFF_LOOPBACK) != 0) {
    ia->ia_dstaddr = ia->ia_addr;
  }
  return 0;
}

int in_control(socket* so, unsigned long cmd, void* data, ifnet* ifp, call_context* td) {
  switch (cmd) {
    case SIOCALIFADDR:
    case SIOCDLIFADDR:
    case SIOCGLIFADDR:
      // These commands leave before the locks are taken, because in_lifaddr_ioctl locks for itself
      // and may call in_control again.
      if (ifp == nullptr) return EINVAL;
      return in_lifaddr_ioctl(so, cmd, data, ifp, td);
    default:
      break;
  }

  addr_locks locks(ifp);
  // Two views of the same buffer: cmd decides which one is valid. The alias requests SIOCAIFADDR
  // and SIOCDIFADDR use ifra, the SIOCG and SIOCS requests use ifr.
  auto* ifr = static_cast<ifreq*>(data);
  auto* ifra = static_cast<in_aliasreq*>(data);
  in_ifaddr* ia = nullptr;

  if (cmd == SIOCAIFADDR || cmd == SIOCDIFADDR) {
    if (ifp == nullptr) return EADDRNOTAVAIL;
    if (ifra->ifra_addr.sin_family == AF_INET) {
      if (in_ifaddrhashtbl != nullptr) {
        in_ifaddr* iap;
        LIST_FOREACH(iap, INADDR_HASH(ifra->ifra_addr.sin_addr.s_addr), ia_hash) {
          // The bucket may hold other addresses, and the same address on another interface, so
          // both are compared.
          if (iap->ia_ifp == ifp && iap->ia_addr.sin_addr.s_addr == ifra->ifra_addr.sin_addr.s_addr) {
            ia = iap;
            break;
          }
        }
      }
      if (ia == nullptr) {
        // Follows the global list from this interface's first address; records of other interfaces
        // lie in between, hence the ia_ifp test.
        for (in_ifaddr* iap = first_inaddr(ifp); iap != nullptr; iap = TAILQ_NEXT(iap, ia_link)) {
          if (iap->ia_ifp == ifp &&
              iap->ia_addr.sin_addr.s_addr == ifra->ifra_addr.sin_addr.s_addr) {
            ia = iap;
            break;
          }
        }
      }
      // On a point-to-point interface ifra_broadaddr carries the peer's address, which an added
      // address must have. Refused before a record is created.
      if ((ifp->if_flags & IFF_POINTOPOINT) != 0 && cmd == SIOCAIFADDR &&
          ifra->ifra_broadaddr.sin_addr.s_addr == INADDR_ANY)
        return EDESTADDRREQ;
    } else {
      // Without an IPv4 address in the request, the interface's first one is meant, for deletion
      // too.
      ia = first_inaddr(ifp);
    }
    if (cmd == SIOCDIFADDR && ia == nullptr) return EADDRNOTAVAIL;
  } else {
    ia = first_inaddr(ifp);
  }

  // This switch settles the preconditions of the next one: past it, the address commands have a
  // non-null ifp and ia. Only the two commands that bring an address may create a record;
  // ia_is_new remembers that, so a failure can remove it again.
  bool ia_is_new = false;
  switch (cmd) {
    case SIOCAIFADDR:
    case SIOCSIFADDR:
    case SIOCSIFNETMASK:
    case SIOCSIFDSTADDR:
    case SIOCSIFBRDADDR:
      if (ifp == nullptr) return EADDRNOTAVAIL;
      if (ia == nullptr) {
        if (cmd != SIOCAIFADDR && cmd != SIOCSIFADDR) return EADDRNOTAVAIL;
        ia = in_ifaddr_new(ifp);
        if (ia == nullptr) return ENOBUFS;
        ia_is_new = true;
      }
      break;
    case SIOCGIFADDR:
    case SIOCGIFNETMASK:
    case SIOCGIFDSTADDR:
    case SIOCGIFBRDADDR:
    case SIOCDIFADDR:
      // Also covers a null ifp, for which first_inaddr returned null.
      if (ia == nullptr) return EADDRNOTAVAIL;
      break;
    default:
      break;
  }

  switch (cmd) {
    case SIOCGIFADDR:
      std::memcpy(&ifr->ifr_addr, &ia->ia_addr, sizeof(sockaddr_in));
      return 0;
    case SIOCGIFBRDADDR:
      if ((ifp->if_flags & IFF_BROADCAST) == 0) return EINVAL;
      std::memcpy(&ifr->ifr_broadaddr, &ia->ia_broadaddr, sizeof(sockaddr_in));
      return 0;
    case SIOCGIFDSTADDR:
      if ((ifp->if_flags & IFF_POINTOPOINT) == 0) return EINVAL;
      std::memcpy(&ifr->ifr_dstaddr, &ia->ia_dstaddr, sizeof(sockaddr_in));
      return 0;
    case SIOCGIFNETMASK:
      std::memcpy(&ifr->ifr_addr, &ia->ia_sockmask, sizeof(sockaddr_in));
      return 0;
    case SIOCSIFDSTADDR: {
      if ((ifp->if_flags & IFF_POINTOPOINT) == 0) return EINVAL;
      const sockaddr_in olddst = ia->ia_dstaddr;
      std::memcpy(&ia->ia_dstaddr, &ifr->ifr_dstaddr, sizeof(sockaddr_in));
      if (ifp->if_ioctl != nullptr) {
        const int error = ifp->if_ioctl(ifp, SIOCSIFDSTADDR, ia);
        if (error != 0) {
          ia->ia_dstaddr = olddst;
          return error;
        }
      }
      // A route for the old peer would move to the new one; none is ever
      // installed (IFA_ROUTE is never set).
      return 0;
    }
    case SIOCSIFBRDADDR:
      if ((ifp->if_flags & IFF_BROADCAST) == 0) return EINVAL;
      std::memcpy(&ia->ia_broadaddr, &ifr->ifr_broadaddr, sizeof(sockaddr_in));
      return 0;
    case SIOCSIFADDR: {
      sockaddr_in sin;
      std::memcpy(&sin, &ifr->ifr_addr, sizeof(sin));
      const int error = in_ifinit(ifp, ia, &sin, 1);
      // in_ifinit has already restored the empty address, so the record counts as unhashed and
      // only leaves the two lists.
      if (error != 0 && ia_is_new) in_ifaddr_unlink(ifp, ia);
      return error;
    }
    case SIOCSIFNETMASK: {
      sockaddr_in mask;
      std::memcpy(&mask, &ifr->ifr_addr, sizeof(mask));
      ia->ia_sockmask.sin_addr = mask.sin_addr;
      ia->ia_subnetmask = ntohl(ia->ia_sockmask.sin_addr.s_addr);
      return 0;
    }
    case SIOCAIFADDR: {
      // These flags decide whether in_ifinit must run. Repeating an address the record already
      // has, with no mask and no peer, leaves both false, and the interface is not called. For a
      // new record the family is still 0, so host_is_new stays true.
      bool mask_is_new = false;
      bool host_is_new = true;
      if (ia->ia_addr.sin_family == AF_INET) {
        // Length 0 means "keep the current address"; it is copied into the request so that
        // in_ifinit can still run for a new mask or peer.
        if (ifra->ifra_addr.sin_len == 0) {
          ifra->ifra_addr = ia->ia_addr;
          host_is_new = false;
        } else if (ifra->ifra_addr.sin_addr.s_addr == ia->ia_addr.sin_addr.s_addr) {
          host_is_new = false;
        }
      }
      if (ifra->ifra_mask.sin_len != 0) {
        in_ifscrub(ifp, ia);
        ia->ia_sockmask = ifra->ifra_mask;
        ia->ia_sockmask.sin_family = AF_INET;
        ia->ia_subnetmask = ntohl(ia->ia_sockmask.sin_addr.s_addr);
        mask_is_new = true;
      }
      if ((ifp->if_flags & IFF_POINTOPOINT) != 0 && ifra->ifra_broadaddr.sin_family == AF_INET) {
        in_ifscrub(ifp, ia);
        ia->ia_dstaddr = ifra->ifra_broadaddr;
        mask_is_new = true;
      }
      int error = 0;
      if (ifra->ifra_addr.sin_family == AF_INET && (host_is_new || mask_is_new))
        error = in_ifinit(ifp, ia, &ifra->ifra_addr, 0);
      if (error != 0) {
        if (ia_is_new) in_ifaddr_unlink(ifp, ia);
        return error;
      }
      // Stored after in_ifinit, which computes a default broadcast address and would overwrite
      // this one.
      if ((ifp->if_flags & IFF_BROADCAST) != 0 && ifra->ifra_broadaddr.sin_family == AF_INET)
        ia->ia_broadaddr = ifra->ifra_broadaddr;
      return 0;
    }
    case SIOCDIFADDR:
      in_ifscrub(ifp, ia);
      in_ifaddr_unlink(ifp, ia);
      return 0;
    default:
      // Anything unknown is left to the interface, called with the address locks held.
      if (ifp == nullptr || ifp->if_ioctl == nullptr) return EOPNOTSUPP;
      return ifp->if_ioctl(ifp, cmd, data);
  }
}

namespace {

// Address requests by prefix length, turned into the alias requests above.
int in_lifaddr_ioctl(socket* so, unsigned long cmd, void* data, ifnet* ifp, call_context* td) {
  auto* iflr = static_cast<if_laddrreq*>(data);
  const auto* addr = reinterpret_cast<const sockaddr_in*>(&iflr->addr);
  const auto* dst = reinterpret_cast<const sockaddr_in*>(&iflr->dstaddr);

  if (cmd == SIOCALIFADDR) {
    // The exact length matters: the copies below take their size from this same length byte. The
    // second address is optional, and family 0 marks it absent.
    if (iflr->addr.ss_family != AF_INET || iflr->addr.ss_len != sizeof(sockaddr_in))
      return EINVAL;
    if (iflr->dstaddr.ss_family != 0 &&
        (iflr->dstaddr.ss_family != AF_INET || iflr->dstaddr.ss_len != sizeof(sockaddr_in)))
      return EINVAL;
    if (iflr->prefixlen > 32) return EINVAL;
    if ((iflr->flags & IFLR_PREFIX) != 0) return EINVAL;
    in_aliasreq ifra{};
    std::memcpy(ifra.ifra_name, iflr->iflr_name, IFNAMSIZ);
    std::memcpy(&ifra.ifra_addr, addr, addr->sin_len);
    if (iflr->dstaddr.ss_family != 0) std::memcpy(&ifra.ifra_broadaddr, dst, dst->sin_len);
    ifra.ifra_mask.sin_len = sizeof(sockaddr_in);
    ifra.ifra_mask.sin_family = AF_INET;
    in_len2mask(&ifra.ifra_mask.sin_addr, static_cast<int>(iflr->prefixlen));
    return in_control(so, SIOCAIFADDR, &ifra, ifp, td);
  }

  // Get or delete: find the address.
  const bool first_only = cmd == SIOCGLIFADDR && (iflr->flags & IFLR_PREFIX) == 0;
  if (!first_only && iflr->addr.ss_family != AF_INET) return EINVAL;
  in_addr match{};
  in_addr mask{};
  if ((iflr->flags & IFLR_PREFIX) != 0) {
    if (iflr->prefixlen > 32) return EINVAL;
    in_len2mask(&mask, static_cast<int>(iflr->prefixlen));
    match.s_addr = addr->sin_addr.s_addr & mask.s_addr;
  } else if (cmd == SIOCGLIFADDR) {
    match.s_addr = 0;  // the first address
  } else {
    match.s_addr = addr->sin_addr.s_addr;
    in_len2mask(&mask, 32);
  }

  in_aliasreq ifra{};
  {
    // The inner scope ends before in_control is called below, which takes the same locks.
    addr_locks locks(ifp);
    in_ifaddr* found = nullptr;
    ifaddr* ifa;
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr->sa_family != AF_INET) continue;
      in_ifaddr* ia = ifatoia(ifa);
      if (first_only) {
        found = ia;
        break;
      }
      if ((ia->ia_addr.sin_addr.s_addr & mask.s_addr) == match.s_addr) {
        found = ia;
        break;
      }
    }
    if (found == nullptr) return EADDRNOTAVAIL;
    if (cmd == SIOCGLIFADDR) {
      std::memset(&iflr->addr, 0, sizeof(iflr->addr));
      std::memcpy(&iflr->addr, &found->ia_addr, found->ia_addr.sin_len);
      std::memset(&iflr->dstaddr, 0, sizeof(iflr->dstaddr));
      if ((ifp->if_flags & IFF_POINTOPOINT) != 0)
        std::memcpy(&iflr->dstaddr, &found->ia_dstaddr, found->ia_dstaddr.sin_len);
      iflr->prefixlen = static_cast<uint32_t>(in_mask2len(&found->ia_sockmask.sin_addr));
      iflr->flags = 0;
      return 0;
    }
    std::memcpy(ifra.ifra_name, iflr->iflr_name, IFNAMSIZ);
    // The address is copied out, not the pointer: once the locks are released the record may
    // change or go, so in_control looks it up again.
    ifra.ifra_addr = found->ia_addr;
    if ((ifp->if_flags & IFF_POINTOPOINT) != 0) ifra.ifra_broadaddr = found->ia_dstaddr;
  }
  return in_control(so, SIOCDIFADDR, &ifra, ifp, td);
}

}  // namespace

// Takes every IPv4 address other than keep off the interface, the global list and the hash. Unlike
// in_ifaddr_unlink it does not drop the lists' reference, so pointers still held elsewhere stay
// valid.
void in_retire_other_addrs(ifnet* ifp, in_addr keep) {
  addr_locks locks(ifp);
  ifaddr* ifa = TAILQ_FIRST(&ifp->if_addrhead);
  while (ifa != nullptr) {
    ifaddr* next = TAILQ_NEXT(ifa, ifa_link);
    if (ifa->ifa_addr->sa_family == AF_INET) {
      in_ifaddr* ia = ifatoia(ifa);
      if (ia->ia_addr.sin_addr.s_addr != keep.s_addr) {
        TAILQ_REMOVE(&ifp->if_addrhead, ifa, ifa_link);
        TAILQ_REMOVE(&in_ifaddrhead, ia, ia_link);
        if (in_hashed(ia)) LIST_REMOVE(ia, ia_hash);
        // The retired list links through ia_link too, so the record must have left in_ifaddrhead
        // first.
        TAILQ_INSERT_TAIL(&in_ifaddr_retired, ia, ia_link);
      }
    }
    ifa = next;
  }
}

// ---- questions ----

int in_localaddr(in_addr in) {
  // A question may come before any address request, so the mutex is set up here as well.
  in_ifaddr_lock_init();
  const uint32_t i = ntohl(in.s_addr);
  int local = 0;
  mtx_lock(&in_ifaddr_mtx);
  in_ifaddr* ia;
  TAILQ_FOREACH(ia, &in_ifaddrhead, ia_link) {
    if ((i & ia->ia_subnetmask) == ia->ia_subnet) {
      local = 1;
      break;
    }
  }
  mtx_unlock(&in_ifaddr_mtx);
  return local;
}

int in_broadcast(in_addr in, ifnet* ifp) {
  if (in.s_addr == htonl(INADDR_BROADCAST) || in.s_addr == htonl(INADDR_ANY)) return 1;
  if (ifp == nullptr || (ifp->if_flags & IFF_BROADCAST) == 0) return 0;
  const uint32_t t = ntohl(in.s_addr);
  int yes = 0;
  IF_ADDR_LOCK(ifp);
  ifaddr* ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (ifa->ifa_addr->sa_family != AF_INET) continue;
    in_ifaddr* ia = ifatoia(ifa);
    // A /32 has no broadcast address of its own: its "subnet" is the host.
    if ((in.s_addr == ia->ia_broadaddr.sin_addr.s_addr ||
         in.s_addr == ia->ia_netbroadcast.s_addr || t == ia->ia_subnet || t == ia->ia_net) &&
        ia->ia_subnetmask != 0xffffffffu) {
      yes = 1;
      break;
    }
  }
  IF_ADDR_UNLOCK(ifp);
  return yes;
}

int in_canforward(in_addr in) {
  const uint32_t i = ntohl(in.s_addr);
  if (IN_EXPERIMENTAL(i) || IN_MULTICAST(i)) return 0;
  if (IN_CLASSA(i)) {
    const uint32_t net = i & IN_CLASSA_NET;
    if (net == 0 || net == (static_cast<uint32_t>(IN_LOOPBACKNET) << IN_CLASSA_NSHIFT)) return 0;
  }
  return 1;
}

}  // namespace ovtcpip

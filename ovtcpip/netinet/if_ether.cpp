// ARP for IPv4 in Ethernet mode: the neighbour table, resolution for
// output, the input handler that learns neighbours and answers for our
// addresses, and the timer that forgets stale entries.
//
// arp_mtx guards the table and every entry; it is a leaf, and nothing is
// sent while it is held (a held packet is taken out first). Input runs on
// the thread of queue 18, the timer on its callout thread, resolution on
// the sending thread.

#include "ovtcpip/netinet/if_ether.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/netisr.h"
#include "ovtcpip/net/route.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet/ip_var.h"
#include "ovtcpip/sys/callout.h"
#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/time.h"
#include "ovtcpip/sys/tunables.h"

namespace ovtcpip {

arpstat_t arpstat;
llinfo_arp_head llinfo_arp_list = LIST_HEAD_INITIALIZER(llinfo_arp_list);
packet_queue arpintrq;
int arp_allocated = 0;

namespace {

mtx arp_mtx;
callout arp_callout;
int arp_count = 0;  // entries in the table (arp_mtx)
constexpr int ARPT_DOWN = 20;  // seconds an unanswered entry is kept

long uptime_seconds() {
  timeval tv;
  getmicrouptime(&tv);
  return tv.tv_sec;
}

// The interface's first IPv4 address, or false.
bool first_ipv4(ifnet* ifp, in_addr* out) {
  bool found = false;
  IF_ADDR_LOCK(ifp);
  ifaddr* ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET) {
      *out = ifatoia(ifa)->ia_addr.sin_addr;
      found = true;
      break;
    }
  }
  IF_ADDR_UNLOCK(ifp);
  return found;
}

// Our address that an ARP message is about: the target, else the sender
// (someone else using our address), else the interface's first.
bool address_for(ifnet* ifp, in_addr target, in_addr sender, in_addr* out) {
  bool first_set = false;
  in_addr first{};
  bool found = false;
  IF_ADDR_LOCK(ifp);
  ifaddr* ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = ifatoia(ifa)->ia_addr.sin_addr;
    if (!first_set) {
      first = a;
      first_set = true;
    }
    if (a.s_addr == target.s_addr) {
      *out = a;
      found = true;
      break;
    }
  }
  if (!found) {
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
      if (ifatoia(ifa)->ia_addr.sin_addr.s_addr == sender.s_addr) {
        *out = sender;
        found = true;
        break;
      }
    }
  }
  IF_ADDR_UNLOCK(ifp);
  if (!found && first_set) {
    *out = first;
    found = true;
  }
  return found;
}

void la_free(llinfo_arp* la) {
  LIST_REMOVE(la, la_le);
  if (la->la_hold != nullptr) m_freem(la->la_hold);
  std::free(la);
  arp_count--;
}

sockaddr arp_sockaddr() {
  sockaddr sa{};
  sa.sa_len = 2;
  sa.sa_family = AF_ARP;
  return sa;
}

}  // namespace

void ovtcpip_arp_init() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  arpintrq.ifq_maxlen = 50;
  mtx_init(&arp_mtx, "arp", nullptr, MTX_DEF);
  LIST_INIT(&llinfo_arp_list);
  callout_init(&arp_callout, 1);
  netisr_register(NETISR_ARP, arpintr, &arpintrq, NETISR_MPSAFE);
  callout_reset(&arp_callout, hz, arptimer, nullptr);
}

void arptimer(void*) {
  const long now = uptime_seconds();
  mtx_lock(&arp_mtx);
  llinfo_arp* la = LIST_FIRST(&llinfo_arp_list);
  while (la != nullptr) {
    llinfo_arp* next = LIST_NEXT(la, la_le);
    const bool stale = la->la_resolved ? (!la->la_permanent && la->la_expire <= now)
                                       : la->la_lastasked + ARPT_DOWN <= now;
    if (stale) la_free(la);
    la = next;
  }
  mtx_unlock(&arp_mtx);
  callout_reset(&arp_callout, ARPT_PRUNE * hz, arptimer, nullptr);
}

void arp_flush() {
  mtx_lock(&arp_mtx);
  while (llinfo_arp* la = LIST_FIRST(&llinfo_arp_list)) la_free(la);
  mtx_unlock(&arp_mtx);
}

llinfo_arp* arplookup(in_addr addr, int create, int /*proxy*/) {
  mtx_assert(&arp_mtx, MA_OWNED);
  llinfo_arp* la;
  LIST_FOREACH(la, &llinfo_arp_list, la_le) {
    if (la->la_addr.s_addr == addr.s_addr) return la;
  }
  // No proxy entries exist.
  if (!create) return nullptr;
  if (arp_count >= ARP_MAXENTRIES) {
    stat_inc(arpstat.dropped_full);
    return nullptr;
  }
  la = static_cast<llinfo_arp*>(std::calloc(1, sizeof(llinfo_arp)));
  if (la == nullptr) return nullptr;
  la->la_addr = addr;
  LIST_INSERT_HEAD(&llinfo_arp_list, la, la_le);
  arp_count++;
  arp_allocated++;
  return la;
}

int arpresolve(ifnet* ifp, rtentry* /*rt*/, mbuf* m, sockaddr* dst, uint8_t* desten) {
  const in_addr addr = reinterpret_cast<sockaddr_in*>(dst)->sin_addr;
  if ((m->m_flags & M_BCAST) != 0 || addr.s_addr == htonl(INADDR_BROADCAST)) {
    std::memcpy(desten, etherbroadcastaddr, ETHER_ADDR_LEN);
    return 0;
  }
  if ((m->m_flags & M_MCAST) != 0 || IN_MULTICAST(ntohl(addr.s_addr))) {
    const uint32_t group = ntohl(addr.s_addr);
    desten[0] = 0x01;
    desten[1] = 0x00;
    desten[2] = 0x5e;
    desten[3] = static_cast<uint8_t>((group >> 16) & 0x7f);
    desten[4] = static_cast<uint8_t>(group >> 8);
    desten[5] = static_cast<uint8_t>(group);
    return 0;
  }
  const long now = uptime_seconds();
  mtx_lock(&arp_mtx);
  llinfo_arp* la = arplookup(addr, 1, 0);
  if (la == nullptr) {
    mtx_unlock(&arp_mtx);
    m_freem(m);
    return EINVAL;
  }
  bool send = false;
  int error = 0;
  if (la->la_resolved && (la->la_permanent || la->la_expire > now)) {
    std::memcpy(desten, la->la_lladdr, ETHER_ADDR_LEN);
    // Refresh shortly before expiry, while the budget lasts.
    if (!la->la_permanent && la->la_preempt > 0 && la->la_expire - now < la->la_preempt) {
      la->la_preempt--;
      send = true;
    }
  } else if (ifp->if_flags & IFF_NOARP) {
    mtx_unlock(&arp_mtx);
    m_freem(m);
    return EINVAL;
  } else {
    la->la_resolved = false;
    if (la->la_hold != nullptr) m_freem(la->la_hold);
    la->la_hold = m;
    if (la->la_asked < ARP_MAXTRIES) {
      error = EWOULDBLOCK;
      if (la->la_lastasked != now) {
        la->la_lastasked = now;
        la->la_asked++;
        send = true;
      }
    } else {
      error = EHOSTDOWN;  // the packet stays held, the last one
    }
  }
  mtx_unlock(&arp_mtx);
  if (send) {
    in_addr src;
    const uint8_t* own = IF_LLADDR(ifp);
    if (own != nullptr && first_ipv4(ifp, &src)) arprequest(ifp, &src, &addr, own);
  }
  return error;
}

void arprequest(ifnet* ifp, const in_addr* sip, const in_addr* tip, const uint8_t* enaddr) {
  mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
  if (m == nullptr) return;
  m->m_len = sizeof(ether_arp);
  m->m_pkthdr.len = sizeof(ether_arp);
  MH_ALIGN(m, sizeof(ether_arp));
  auto* ah = mtod(m, ether_arp*);
  std::memset(ah, 0, sizeof(*ah));
  ah->ar_pro = htons(ETHERTYPE_IP);
  ah->ar_hln = ETHER_ADDR_LEN;
  ah->ar_pln = 4;
  ah->ar_op = htons(ARPOP_REQUEST);
  std::memcpy(ah->arp_sha, enaddr, ETHER_ADDR_LEN);
  std::memcpy(ah->arp_spa, &sip->s_addr, 4);
  std::memcpy(ah->arp_tpa, &tip->s_addr, 4);
  m->m_flags |= M_BCAST;
  sockaddr sa = arp_sockaddr();
  stat_inc(arpstat.requests_sent);
  (void)ifp->if_output(ifp, m, &sa, nullptr);
}

void arp_ifinit(ifnet* ifp, ifaddr* ifa) {
  const in_addr a = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr;
  const uint8_t* own = IF_LLADDR(ifp);
  // A gratuitous request: the new address, asked of everyone, announces
  // us and shows whether anyone else uses it.
  if (a.s_addr != INADDR_ANY && own != nullptr) arprequest(ifp, &a, &a, own);
  ifa->ifa_rtrequest = arp_rtrequest;
  ifa->ifa_flags |= static_cast<uint16_t>(RTF_CLONING);
}

void arp_rtrequest(int, rtentry*, rt_addrinfo*) {
  // Routes are never allocated in this stack, so no route carries ARP data;
  // neighbours live in the ARP table (arplookup) instead.
}

void arpintr(mbuf* m) {
  stat_inc(arpstat.received);
  constexpr int kLen = static_cast<int>(sizeof(ether_arp));
  if (m->m_pkthdr.len < kLen) {
    stat_inc(arpstat.dropped_short);
    m_freem(m);
    return;
  }
  if (m->m_len < kLen) {
    m = m_pullup(m, kLen);
    if (m == nullptr) {
      stat_inc(arpstat.dropped_short);
      return;
    }
  }
  // Link padding behind the message goes.
  if (m->m_pkthdr.len > kLen) m_adj(m, kLen - m->m_pkthdr.len);
  auto* ah = mtod(m, ether_arp*);
  if (ntohs(ah->ar_hrd) != ARPHRD_ETHER || ah->ar_hln != ETHER_ADDR_LEN) {
    stat_inc(arpstat.dropped_hrd);
    m_freem(m);
    return;
  }
  if (ntohs(ah->ar_pro) != ETHERTYPE_IP || ah->ar_pln != 4) {
    stat_inc(arpstat.dropped_pro);
    m_freem(m);
    return;
  }
  ifnet* ifp = m->m_pkthdr.rcvif;
  const uint8_t* own = IF_LLADDR(ifp);
  in_addr isaddr, itaddr, myaddr;
  std::memcpy(&isaddr.s_addr, ah->arp_spa, 4);
  std::memcpy(&itaddr.s_addr, ah->arp_tpa, 4);
  if (ifp == nullptr || own == nullptr || !address_for(ifp, itaddr, isaddr, &myaddr)) {
    stat_inc(arpstat.dropped_noaddr);
    m_freem(m);
    return;
  }
  if (std::memcmp(ah->arp_sha, own, ETHER_ADDR_LEN) == 0) {
    stat_inc(arpstat.dropped_mine);
    m_freem(m);
    return;
  }
  if (std::memcmp(ah->arp_sha, etherbroadcastaddr, ETHER_ADDR_LEN) == 0) {
    stat_inc(arpstat.dropped_bcast);
    m_freem(m);
    return;
  }

  if (isaddr.s_addr == myaddr.s_addr) {
    // Someone uses our address: defend it, learn nothing from them.
    stat_inc(arpstat.dupaddr);
    itaddr = myaddr;
  } else {
    mbuf* hold = nullptr;
    mtx_lock(&arp_mtx);
    llinfo_arp* la = arplookup(isaddr, itaddr.s_addr == myaddr.s_addr, 0);
    if (la != nullptr && !la->la_permanent) {
      std::memcpy(la->la_lladdr, ah->arp_sha, ETHER_ADDR_LEN);
      la->la_resolved = true;
      la->la_expire = uptime_seconds() + ARPT_KEEP;
      la->la_asked = 0;
      la->la_preempt = ARP_MAXTRIES;
      hold = la->la_hold;
      la->la_hold = nullptr;
      stat_inc(arpstat.updates);
    }
    mtx_unlock(&arp_mtx);
    if (hold != nullptr) {
      sockaddr_in sin{};
      sin.sin_len = sizeof(sin);
      sin.sin_family = AF_INET;
      sin.sin_addr = isaddr;
      (void)ifp->if_output(ifp, hold, reinterpret_cast<sockaddr*>(&sin), nullptr);
    }
  }

  // Only requests for our own addresses are answered (no proxy entries).
  if (ntohs(ah->ar_op) != ARPOP_REQUEST || itaddr.s_addr != myaddr.s_addr) {
    m_freem(m);
    return;
  }
  std::memcpy(ah->arp_tha, ah->arp_sha, ETHER_ADDR_LEN);
  std::memcpy(ah->arp_sha, own, ETHER_ADDR_LEN);
  std::memcpy(ah->arp_tpa, ah->arp_spa, 4);
  std::memcpy(ah->arp_spa, &itaddr.s_addr, 4);
  ah->ar_op = htons(ARPOP_REPLY);
  ah->ar_pro = htons(ETHERTYPE_IP);
  m->m_flags &= ~(M_BCAST | M_MCAST);
  sockaddr sa = arp_sockaddr();
  stat_inc(arpstat.replies_sent);
  (void)ifp->if_output(ifp, m, &sa, nullptr);
}

}  // namespace ovtcpip

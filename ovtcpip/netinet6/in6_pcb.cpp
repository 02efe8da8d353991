// IPv6 operations on protocol control blocks: bind, ephemeral ports,
// connect, disconnect, detach, lookups, control-event fan-out and socket
// addresses. The PCBs share the tables, hashes and removal of in_pcb.cpp.
//
// Callers hold the table lock and the PCB lock (table first), except for
// in6_pcbnotify and the socket-address calls, which take what they need.

#include "ovtcpip/netinet6/in6_pcb.h"

#include <cstdlib>
#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet6/in6_src.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/netinet6/scope6_var.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "unix/lib/qnmutex.h"

namespace ovtcpip {

const uint8_t inet6ctlerrmap[24] = {
    0,            0,            0,            0,            0,
    EMSGSIZE,     EHOSTDOWN,    EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH,
    ECONNREFUSED, ECONNREFUSED, EMSGSIZE,     EHOSTUNREACH, 0,
    0,            0,            0,            0,            0,
    ENOPROTOOPT,  0,            0,            0,
};

namespace {

// Whether addr is one of tun0's current addresses. A PCB bound to the
// unspecified address serves only those: once the tunnel address has
// changed, nothing sent to the old one may reach a wildcard listener.
bool is_current_tun0_addr(const in6_addr* addr) {
  ifnet* ifp = tun0_ifp;
  if (ifp == nullptr) return false;
  bool found = false;
  IF_ADDR_LOCK(ifp);
  ifaddr* ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6) continue;
    in6_ifaddr* ia = ifatoia6(ifa);
    if (IN6_ARE_ADDR_EQUAL(IA6_IN6(ia), addr) && (ia->ia6_flags & IN6_IFF_DETACHED) == 0) {
      found = true;
      break;
    }
  }
  IF_ADDR_UNLOCK(ifp);
  return found;
}

bool so_is_inet6(const socket* so) {
  return so != nullptr && so->so_proto != nullptr && so->so_proto->pr_domain != nullptr &&
         so->so_proto->pr_domain->dom_family == AF_INET6;
}

// Under the socket lock: the options may be changed from another thread.
int so_options_of(socket* so) { return so == nullptr ? 0 : so_options_locked(so); }

bool unspec(const in6_addr* a) { return IN6_IS_ADDR_UNSPECIFIED(a); }
bool same(const in6_addr* a, const in6_addr* b) { return IN6_ARE_ADDR_EQUAL(a, b); }

bool any_ipv6_address() {
  mtx_lock(&in6_ifaddr_mtx);
  bool any = in6_ifaddr_head != nullptr;
  mtx_unlock(&in6_ifaddr_mtx);
  return any;
}


// The options that decide a conflict with an existing PCB: the time-wait
// record's saved copy, or the live socket's.
int holder_options(const inpcb* t) {
  return (t->vflag & INPV_TIMEWAIT) ? in_pcb_tw_so_options(t) : so_options_of(t->socket);
}

}  // namespace

// ---- bind ----

int in6_pcbbind(inpcb* inp, sockaddr* nam) {
  socket* so = inp->socket;
  inpcbinfo* info = inp->pcbinfo;
  INP_INFO_LOCK_ASSERT(info);

  if (!any_ipv6_address()) return EADDRNOTAVAIL;
  if (inp->local_port != 0 || !unspec(&inp->local_addr)) return EINVAL;
  int options = so_options_of(so);
  int wild = (options & (SO_REUSEADDR | SO_REUSEPORT)) == 0 ? 1 : 0;
  int reuseport = options & SO_REUSEPORT;
  uint16_t lport = 0;

  if (nam != nullptr) {
    if (nam->sa_len != sizeof(sockaddr_in6)) return EINVAL;
    if (nam->sa_family != AF_INET6) return EAFNOSUPPORT;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(nam);
    const in6_addr* addr = &sin6->sin6_addr;
    lport = sin6->sin6_port;
    bool multicast = IN6_IS_ADDR_MULTICAST(addr);
    if (multicast) {
      // Several multicast listeners may share a port when they all ask.
      if (options & SO_REUSEADDR) reuseport = SO_REUSEADDR | SO_REUSEPORT;
    } else if (!unspec(addr)) {
      sin6->sin6_port = 0;
      // Look the bare address up: the caller's flow and zone fields are no
      // part of an interface address.
      sockaddr_in6 key{};
      key.sin6_len = sizeof(key);
      key.sin6_family = AF_INET6;
      key.sin6_addr = *addr;
      ifaddr* ifa = ifa_ifwithaddr(sin6tosa(&key));
      if (ifa == nullptr) return EADDRNOTAVAIL;
      if (ifatoia6(ifa)->ia6_flags &
          (IN6_IFF_ANYCAST | IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED | IN6_IFF_DETACHED))
        return EADDRNOTAVAIL;
    }
    if (lport != 0) {
      bool mapped_too = (inp->flags & INPF_V6ONLY) == 0 && unspec(addr);
      inpcb* t;
      if (!multicast) {
        t = in6_pcblookup_local(info, addr, lport, 1);
        if (t != nullptr && (t->vflag & INPV_TIMEWAIT) == 0 &&
            (so->so_type != SOCK_STREAM || unspec(&t->foreign_addr)) &&
            (!unspec(addr) || !unspec(&t->local_addr) ||
             (so_options_of(t->socket) & SO_REUSEPORT) == 0))
          return EADDRINUSE;
        if (mapped_too) {
          t = in_pcblookup_local(info, in_addr{INADDR_ANY}, lport, 1);
          if (t != nullptr && (t->vflag & INPV_TIMEWAIT) == 0 &&
              (so->so_type != SOCK_STREAM || inp_faddr(t).s_addr == INADDR_ANY))
            return EADDRINUSE;
        }
      }
      t = in6_pcblookup_local(info, addr, lport, wild);
      if (t != nullptr && (reuseport & holder_options(t)) == 0) return EADDRINUSE;
      if (mapped_too) {
        t = in_pcblookup_local(info, in_addr{INADDR_ANY}, lport, wild);
        if (t != nullptr && (reuseport & holder_options(t)) == 0) {
          bool specific = inp_laddr(t).s_addr != INADDR_ANY;
          bool same_family = (t->vflag & INPV_TIMEWAIT)
                                 ? (t->vflag & INPV_IPV6PROTO) == (inp->vflag & INPV_IPV6PROTO)
                                 : so_is_inet6(t->socket) == so_is_inet6(so);
          if (specific || same_family) return EADDRINUSE;
        }
      }
    }
    inp->local_addr = *addr;
  }
  if (lport == 0) return in6_pcbsetport(&inp->local_addr, inp);
  inp->local_port = lport;
  if (in_pcbinshash(inp) != 0) {
    inp->local_addr = in6addr_any;
    inp->local_port = 0;
    return EAGAIN;
  }
  return 0;
}

int in6_pcbsetport(in6_addr* laddr, inpcb* inp) {
  inpcbinfo* info = inp->pcbinfo;
  INP_INFO_LOCK_ASSERT(info);
  int wild = (so_options_of(inp->socket) & (SO_REUSEADDR | SO_REUSEPORT)) == 0 ? 1 : 0;
  inp->flags |= INPF_ANONPORT;

  int first, last;
  uint16_t* cursor;
  in_pcb_port_range(inp, &first, &last, &cursor);
  // A random start every time. The remainder keeps the dividend's sign, so
  // for the downward low range the start lies at or above first and the
  // first step wraps it to first. A one-port range has nothing to divide by.
  if (first != last)
    *cursor = static_cast<uint16_t>(first + boost_rand() % (last - first));
  else
    *cursor = static_cast<uint16_t>(first);

  bool found = false;
  uint16_t lport = 0;
  if (first <= last) {
    for (int n = last - first + 1; n > 0 && !found; n--) {
      int c = *cursor + 1;
      if (c < first || c > last) c = first;
      *cursor = static_cast<uint16_t>(c);
      lport = htons(*cursor);
      found = in6_pcblookup_local(info, laddr, lport, wild) == nullptr;
    }
  } else {
    for (int n = first - last + 1; n > 0 && !found; n--) {
      int c = *cursor - 1;
      if (c > first || c < last) c = first;
      *cursor = static_cast<uint16_t>(c);
      lport = htons(*cursor);
      found = in6_pcblookup_local(info, laddr, lport, wild) == nullptr;
    }
  }
  if (!found) {
    inp->local_addr = in6addr_any;
    return EAGAIN;
  }
  inp->local_port = lport;
  if (in_pcbinshash(inp) != 0) {
    inp->local_addr = in6addr_any;
    inp->local_port = 0;
    return EAGAIN;
  }
  return 0;
}

// ---- connect ----

int in6_pcbladdr(inpcb* inp, sockaddr* nam, const in6_addr** plocal_addr6) {
  if (nam->sa_len != sizeof(sockaddr_in6)) return EINVAL;
  if (nam->sa_family != AF_INET6) return EAFNOSUPPORT;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(nam);
  if (sin6->sin6_port == 0) return EADDRNOTAVAIL;
  // "Connect to any" means this host.
  if (any_ipv6_address() && unspec(&sin6->sin6_addr)) sin6->sin6_addr = in6addr_loopback;
  int error = 0;
  *plocal_addr6 = in6_selectsrc(sin6, inp->ip6_outputopts, inp->ip6_moptions, nullptr,
                                &inp->local_addr, nullptr, &error);
  if (*plocal_addr6 == nullptr) return error != 0 ? error : EADDRNOTAVAIL;
  return 0;
}

int in6_pcbconnect(inpcb* inp, sockaddr* nam) {
  const in6_addr* addr6 = nullptr;
  int error = in6_pcbladdr(inp, nam, &addr6);
  if (error) return error;
  in6_addr chosen = *addr6;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(nam);
  if (in6_pcblookup_hash(inp->pcbinfo, &sin6->sin6_addr, sin6->sin6_port,
                         unspec(&inp->local_addr) ? &chosen : &inp->local_addr,
                         inp->local_port, 0) != nullptr)
    return EADDRINUSE;
  if (unspec(&inp->local_addr)) {
    if (inp->local_port == 0) {
      error = in6_pcbbind(inp, nullptr);
      if (error) return error;
    }
    inp->local_addr = chosen;
  }
  inp->foreign_addr = sin6->sin6_addr;
  inp->foreign_port = sin6->sin6_port;
  inp->flow &= ~htonl(IPV6_FLOWLABEL_MASK);
  if (inp->flags & INPF_AUTOFLOWLABEL)
    inp->flow |= htonl(static_cast<uint32_t>(boost_rand()) & IPV6_FLOWLABEL_MASK);
  in_pcbrehash(inp);
  return 0;
}

// ---- disconnect, detach ----

void in6_pcbdisconnect(inpcb* inp) {
  inp->foreign_addr = in6addr_any;
  inp->foreign_port = 0;
  inp->flow &= ~htonl(IPV6_FLOWLABEL_MASK);
  in_pcbrehash(inp);
  socket* so = inp->socket;
  bool nofdref = false;
  if (so != nullptr) {
    SOCK_LOCK(so);
    nofdref = (so->so_state & SS_NOFDREF) != 0;
    SOCK_UNLOCK(so);
  }
  if (nofdref) in6_pcbdetach(inp);
}

void in6_pcbdetach(inpcb* inp) {
  ip6_freepcbopts(inp->ip6_outputopts);
  inp->ip6_outputopts = nullptr;
  if (inp->ip6_options != nullptr) m_freem(inp->ip6_options);
  inp->ip6_options = nullptr;
  // The rest (lists, socket, IPv4 options, lock, zone) is common.
  in_pcbdetach(inp);
}

// ---- lookups ----

inpcb* in6_pcblookup_local(inpcbinfo* info, const in6_addr* laddr, unsigned lport_arg,
                           int wild_okay) {
  INP_INFO_LOCK_ASSERT(info);
  auto lport = static_cast<uint16_t>(lport_arg);
  inpcb* inp;
  if (!wild_okay) {
    LIST_FOREACH(inp, in_pcbhash_bucket(info, 0, lport, 0), hash_link) {
      if ((inp->vflag & INPV_IPV6) == 0) continue;
      if (unspec(&inp->foreign_addr) && same(&inp->local_addr, laddr) &&
          inp->local_port == lport)
        return inp;
    }
    return nullptr;
  }
  pcb_port_group* phd = in_pcbport_group(info, lport);
  if (phd == nullptr) return nullptr;
  inpcb* match = nullptr;
  int matchwild = 3;
  LIST_FOREACH(inp, &phd->pcbs, port_link) {
    if ((inp->vflag & INPV_IPV6) == 0) continue;
    int wildcard = 0;
    if (!unspec(&inp->foreign_addr)) wildcard++;
    if (!unspec(&inp->local_addr)) {
      if (unspec(laddr))
        wildcard++;
      else if (!same(&inp->local_addr, laddr))
        continue;
    } else if (!unspec(laddr)) {
      wildcard++;
    }
    if (wildcard == 0) return inp;
    if (wildcard < matchwild) {
      match = inp;
      matchwild = wildcard;
    }
  }
  return match;
}

inpcb* in6_pcblookup_hash(inpcbinfo* info, const in6_addr* faddr, unsigned fport_arg,
                          const in6_addr* laddr, unsigned lport_arg, int wildcard) {
  INP_INFO_LOCK_ASSERT(info);
  auto fport = static_cast<uint16_t>(fport_arg);
  auto lport = static_cast<uint16_t>(lport_arg);
  inpcb* inp;
  LIST_FOREACH(inp, in_pcbhash_bucket(info, faddr->s6_addr32[3], lport, fport), hash_link) {
    if ((inp->vflag & INPV_IPV6) == 0) continue;
    if (same(&inp->foreign_addr, faddr) && same(&inp->local_addr, laddr) &&
        inp->foreign_port == fport && inp->local_port == lport)
      return inp;
  }
  if (!wildcard) return nullptr;
  // A FAITH prefix routine would make PCBs without INPF_FAITH skip here;
  // none is ever installed.
  inpcb* local_wild = nullptr;
  LIST_FOREACH(inp, in_pcbhash_bucket(info, 0, lport, 0), hash_link) {
    if ((inp->vflag & INPV_IPV6) == 0) continue;
    if (!unspec(&inp->foreign_addr) || inp->local_port != lport) continue;
    if (same(&inp->local_addr, laddr)) return inp;
    if (unspec(&inp->local_addr)) local_wild = inp;
  }
  if (local_wild != nullptr && !is_current_tun0_addr(laddr)) return nullptr;
  return local_wild;
}

// ---- control events ----

void in6_pcbnotify(inpcbinfo* info, sockaddr* dst, unsigned fport_arg, const sockaddr* src,
                   unsigned lport_arg, int cmd, void* cmdarg, inpcb_notify_t notify) {
  if (cmd < 0 || cmd >= PRC_NCMDS || dst->sa_family != AF_INET6) return;
  auto* sa6_dst = reinterpret_cast<sockaddr_in6*>(dst);
  if (unspec(&sa6_dst->sin6_addr)) return;
  auto fport = static_cast<uint16_t>(fport_arg);
  auto lport = static_cast<uint16_t>(lport_arg);

  sockaddr_in6 sa6_src{};
  if (src != nullptr) std::memcpy(&sa6_src, src, sizeof(sa6_src));
  uint32_t flowinfo = sa6_src.sin6_flowinfo;

  // Redirects and a dead host concern every connection to the destination.
  bool redirect = cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST;
  if (redirect || cmd == PRC_HOSTDEAD) {
    fport = 0;
    lport = 0;
    sa6_src.sin6_addr = in6addr_any;
    if (redirect) notify = in6_rtchange;
  }
  int error = inet6ctlerrmap[cmd];

  INP_INFO_WLOCK(info);
  inpcb* inp;
  inpcb* next;
  LIST_FOREACH_SAFE(inp, info->listhead, list_link, next) {
    INP_LOCK(inp);
    if ((inp->vflag & INPV_IPV6) == 0) {
      INP_UNLOCK(inp);
      continue;
    }
    if (cmd == PRC_MSGSIZE && (inp->flags & INPF_MTU) &&
        (unspec(&inp->foreign_addr) || same(&inp->foreign_addr, &sa6_dst->sin6_addr)))
      ip6_notify_pmtu(inp, sa6_dst, static_cast<uint32_t*>(cmdarg));

    bool by_flow = lport == 0 && fport == 0 && flowinfo != 0 && inp->socket != nullptr &&
                   (inp->flow & htonl(IPV6_FLOWLABEL_MASK)) == flowinfo &&
                   same(&inp->local_addr, &sa6_src.sin6_addr);
    if (!by_flow &&
        (!same(&inp->foreign_addr, &sa6_dst->sin6_addr) || inp->socket == nullptr ||
         (lport != 0 && inp->local_port != lport) ||
         (!unspec(&sa6_src.sin6_addr) && !same(&inp->local_addr, &sa6_src.sin6_addr)) ||
         (fport != 0 && inp->foreign_port != fport))) {
      INP_UNLOCK(inp);
      continue;
    }
    if (notify == nullptr || (*notify)(inp, error) != nullptr) INP_UNLOCK(inp);
  }
  INP_INFO_WUNLOCK(info);
}

inpcb* in6_rtchange(inpcb* inp, int) { return inp; }

void in6_losing(inpcb*) {}

// ---- socket addresses ----

sockaddr* in6_sockaddr(in_port_t port, const in6_addr* addr) {
  auto* sin6 = static_cast<sockaddr_in6*>(std::calloc(1, sizeof(sockaddr_in6)));
  if (sin6 == nullptr) return nullptr;
  sin6->sin6_len = sizeof(*sin6);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = port;
  sin6->sin6_addr = *addr;
  return sin6tosa(sin6);
}

sockaddr* in6_v4mapsin6_sockaddr(in_port_t port, const in_addr* addr) {
  in6_addr mapped = in6addr_any;
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  mapped.s6_addr32[3] = addr->s_addr;
  return in6_sockaddr(port, &mapped);
}

namespace {

// Copies one endpoint of the socket's PCB under its table's lock and the
// PCB's lock. A PCB is freed only after detach has cleared so_pcb under the
// socket lock, so the table read under that lock is safe to use.
int copy_endpoint6(socket* so, bool local, in_port_t* port, in6_addr* addr) {
  SOCK_LOCK(so);
  auto* inp = static_cast<inpcb*>(so->so_pcb);
  inpcbinfo* info = inp != nullptr ? inp->pcbinfo : nullptr;
  SOCK_UNLOCK(so);
  if (info == nullptr) return EINVAL;
  INP_INFO_RLOCK(info);
  SOCK_LOCK(so);
  inp = static_cast<inpcb*>(so->so_pcb);
  SOCK_UNLOCK(so);
  if (inp == nullptr) {
    INP_INFO_RUNLOCK(info);
    return EINVAL;
  }
  INP_LOCK(inp);
  *port = local ? inp->local_port : inp->foreign_port;
  *addr = local ? inp->local_addr : inp->foreign_addr;
  INP_UNLOCK(inp);
  INP_INFO_RUNLOCK(info);
  return 0;
}

int set_addr6(socket* so, sockaddr** nam, bool local) {
  in_port_t port;
  in6_addr addr;
  int error = copy_endpoint6(so, local, &port, &addr);
  if (error) return error;
  *nam = in6_sockaddr(port, &addr);
  return *nam == nullptr ? ENOBUFS : 0;
}

// IPv4-only PCBs (an IPv6 socket that took IPv4 traffic) answer with the
// IPv4-mapped form; everything else with the IPv6 form.
int set_mapped(socket* so, sockaddr** nam, bool local) {
  SOCK_LOCK(so);
  auto* inp = static_cast<inpcb*>(so->so_pcb);
  uint8_t vflag = inp != nullptr ? inp->vflag : 0;
  inpcbinfo* info = inp != nullptr ? inp->pcbinfo : nullptr;
  SOCK_UNLOCK(so);
  if (info == nullptr) return EINVAL;
  if ((vflag & (INPV_IPV4 | INPV_IPV6)) != INPV_IPV4) return set_addr6(so, nam, local);
  int error = local ? in_setsockaddr(so, nam, info) : in_setpeeraddr(so, nam, info);
  if (error == 0) in6_sin_2_v4mapsin6_in_sock(nam);
  return error;
}

}  // namespace

int in6_setsockaddr(socket* so, sockaddr** nam) { return set_addr6(so, nam, true); }
int in6_setpeeraddr(socket* so, sockaddr** nam) { return set_addr6(so, nam, false); }
int in6_mapped_sockaddr(socket* so, sockaddr** nam) { return set_mapped(so, nam, true); }
int in6_mapped_peeraddr(socket* so, sockaddr** nam) { return set_mapped(so, nam, false); }

// The source address sits at byte 8 of the IPv6 header, which the input path
// keeps whole in the first mbuf.
void init_sin6(sockaddr_in6* sin6, mbuf* m) {
  std::memset(sin6, 0, sizeof(*sin6));
  sin6->sin6_len = sizeof(*sin6);
  sin6->sin6_family = AF_INET6;
  std::memcpy(&sin6->sin6_addr, mtod(m, const char*) + 8, sizeof(in6_addr));
  // A scoped sender is handed out as its peer knows it, with the zone as
  // the scope id rather than inside the address.
  sa6_recoverscope(sin6);
}

}  // namespace ovtcpip

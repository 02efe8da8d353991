// Raw IPv4 sockets.
//
// The PCBs live in the raw table ripcbinfo (shared with raw IPv6) with
// INPV_IPV4 set. Requests take the table lock, then the PCB lock, and let
// the table lock go once the PCB is locked; input holds the table lock
// throughout and locks one PCB at a time. Input runs on the IPv4 input
// thread, requests and output on the caller's.

#include "ovtcpip/netinet/raw_ip.h"

#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet/ip_var.h"
#include "ovtcpip/netinet6/raw_ip6.h"  // the buffer sizes both raw families reserve
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"

namespace ovtcpip {

namespace {

constexpr int kHdrLen = static_cast<int>(sizeof(ip));
constexpr int AF_IMPLINK = 3;

// Reception options that ask for control messages with each datagram.
constexpr uint32_t kReceptionFlags = INPF_RECVOPTS | INPF_RECVRETOPTS | INPF_RECVDSTADDR |
                                     INPF_RECVIF | INPF_RECVTTL | INPF_CONTROLOPTS |
                                     INPF_AUTOFLOWLABEL | INPF_RFC2292 | INPF_MTU;

inpcb* sotoinpcb(socket* so) { return static_cast<inpcb*>(so->so_pcb); }

int so_options_of(socket* so) {
  SOCK_LOCK(so);
  const int o = so->so_options;
  SOCK_UNLOCK(so);
  return o;
}

bool is_connected(socket* so) {
  SOCK_LOCK(so);
  const bool connected = (so->so_state & SS_ISCONNECTED) != 0;
  SOCK_UNLOCK(so);
  return connected;
}

bool have_interface() {
  IFNET_RLOCK();
  const bool any = !TAILQ_EMPTY(&ifnet_head);
  IFNET_RUNLOCK();
  return any;
}

// Appends the datagram (with its IP header) to the PCB's socket; consumes
// n. Table lock held; the PCB lock is taken here. false: not delivered.
bool raw_append(inpcb* inp, mbuf* n, const sockaddr_in* from) {
  INP_LOCK(inp);
  socket* so = inp->socket;
  const ip* h = mtod(n, const ip*);
  if (so == nullptr || (inp->ip_minttl != 0 && h->ip_ttl < inp->ip_minttl)) {
    INP_UNLOCK(inp);
    m_freem(n);
    return false;
  }
  mbuf* opts = nullptr;
  if ((inp->flags & kReceptionFlags) != 0 ||
      (so_options_of(so) & (SO_TIMESTAMP | SO_BINTIME)) != 0)
    ip_savecontrol(inp, &opts, mtod(n, ip*), n);
  SOCKBUF_LOCK(&so->so_rcv);
  if (sbappendaddr_locked(&so->so_rcv, reinterpret_cast<const sockaddr*>(from), n, opts) == 0) {
    SOCKBUF_UNLOCK(&so->so_rcv);
    m_freem(n);
    if (opts != nullptr) m_freem(opts);
  } else {
    sorwakeup_locked(so);
  }
  INP_UNLOCK(inp);
  return true;
}

void rip_pcbdetach(socket* so, inpcb* inp) {
  // No multicast router and no RSVP interface hook exist here.
  if (so == ip_rsvpd) ip_rsvp_done();
  in_pcbdetach(inp);
}

}  // namespace

void rip_input(mbuf* m, int /*off*/) {
  ripcbinfo_init();  // input may come before any raw socket was opened
  const ip* h = mtod(m, const ip*);
  const int proto = h->ip_p;
  const in_addr src = h->ip_src;
  const in_addr dst = h->ip_dst;
  sockaddr_in ripsrc{};
  ripsrc.sin_len = sizeof(ripsrc);
  ripsrc.sin_family = AF_INET;
  ripsrc.sin_addr = src;

  INP_INFO_RLOCK(&ripcbinfo);
  inpcb* last = nullptr;
  inpcb* inp;
  LIST_FOREACH(inp, &ripcb, list_link) {
    INP_LOCK(inp);
    const bool match = (inp->vflag & INPV_IPV4) != 0 && (inp->ip_p == 0 || inp->ip_p == proto) &&
                       (inp_laddr(inp).s_addr == INADDR_ANY || inp_laddr(inp).s_addr == dst.s_addr) &&
                       (inp_faddr(inp).s_addr == INADDR_ANY || inp_faddr(inp).s_addr == src.s_addr);
    INP_UNLOCK(inp);
    if (!match) continue;
    if (last != nullptr) {
      if (mbuf* n = m_copypacket(m, M_DONTWAIT)) raw_append(last, n, &ripsrc);
    }
    last = inp;
  }
  if (last != nullptr) {
    if (!raw_append(last, m, &ripsrc)) stat_dec(ipstat.ips_delivered);
  } else {
    m_freem(m);
    ipstat_inc(ipstat.ips_noproto);
    stat_dec(ipstat.ips_delivered);
  }
  INP_INFO_RUNLOCK(&ripcbinfo);
}

void rip_ctlinput(int cmd, sockaddr* sa, void* /*vip*/) {
  if (sa == nullptr || (cmd != PRC_IFDOWN && cmd != PRC_IFUP)) return;
  mtx_lock(&in_ifaddr_mtx);
  in_ifaddr* ia;
  TAILQ_FOREACH(ia, &in_ifaddrhead, ia_link) {
    if (ia->ia_ifa.ifa_addr != sa) continue;
    // Going down releases its route; coming up would install one, which
    // this system's routing table never allows.
    if (cmd == PRC_IFDOWN && (ia->ia_flags & IFA_ROUTE) != 0) in_ifscrub(ia->ia_ifp, ia);
    break;
  }
  mtx_unlock(&in_ifaddr_mtx);
}

int rip_output(mbuf* m, socket* so, in_addr_t dst) {
  inpcb* inp = sotoinpcb(so);
  INP_LOCK_ASSERT(inp);
  const int options = so_options_of(so);
  int flags = ((options & SO_DONTROUTE) != 0 ? IP_ROUTETOIF : 0) | IP_ALLOWBROADCAST;
  if (inp->flags & INPF_ONESBCAST) flags |= IP_SENDONES;

  if ((inp->flags & INPF_HDRINCL) == 0) {
    if (m->m_pkthdr.len + kHdrLen > IP_MAXPACKET) {
      m_freem(m);
      return EMSGSIZE;
    }
    M_PREPEND(m, kHdrLen, M_DONTWAIT);
    if (m == nullptr) return ENOBUFS;
    ip* h = mtod(m, ip*);
    std::memset(h, 0, sizeof(*h));
    h->ip_tos = inp->ip_tos;
    h->ip_off = (inp->flags & INPF_DONTFRAG) ? IP_DF : 0;
    h->ip_p = inp->ip_p;
    h->ip_len = static_cast<uint16_t>(m->m_pkthdr.len);
    h->ip_src = inp_laddr(inp);
    h->ip_dst.s_addr = dst;
    h->ip_ttl = inp->ip_ttl;
  } else {
    if (m->m_pkthdr.len > IP_MAXPACKET) {
      m_freem(m);
      return EMSGSIZE;
    }
    // The caller's header: it must be there whole, say a length that fits
    // the data, and carry options only when the socket has none.
    if (m->m_pkthdr.len < kHdrLen) {
      m_freem(m);
      return EINVAL;
    }
    if (m->m_len < kHdrLen) {
      m = m_pullup(m, kHdrLen);
      if (m == nullptr) return ENOBUFS;
    }
    ip* h = mtod(m, ip*);
    const int hlen = ip_hl(h) << 2;
    if (hlen < kHdrLen || hlen > m->m_pkthdr.len) {
      m_freem(m);
      return EINVAL;
    }
    if (m->m_len < hlen) {
      m = m_pullup(m, hlen);
      if (m == nullptr) return ENOBUFS;
      h = mtod(m, ip*);
    }
    if ((hlen != kHdrLen && inp->ip4_options != nullptr) || h->ip_len > m->m_pkthdr.len ||
        h->ip_len < hlen) {
      m_freem(m);
      return EINVAL;
    }
    if (h->ip_id == 0) h->ip_id = htons(ip_randomid());
    flags |= IP_RAWOUTPUT;
    ipstat_inc(ipstat.ips_rawout);
  }
  return ip_output(m, inp->ip4_options, nullptr, flags, inp->ip4_moptions);
}

int rip_ctloutput(socket* so, sockopt* sopt) {
  if (sopt->sopt_level != IPPROTO_IP) return EINVAL;
  inpcb* inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  const int name = sopt->sopt_name;
  const bool filter_set = (name >= 40 && name <= 42) || (name >= 50 && name <= 53) || name == 55;
  const bool filter_get = name == 43 || name == 44 || name == 50 || name == 54;
  const bool shaper_set = name >= 60 && name <= 62;
  const bool mrouting = (name >= 100 && name <= 107) || (name >= 109 && name <= 112);

  if (sopt->sopt_dir == SOPT_GET) {
    if (name == IP_HDRINCL) {
      INP_LOCK(inp);
      const int optval = static_cast<int>(inp->flags & INPF_HDRINCL);
      INP_UNLOCK(inp);
      return sooptcopyout(sopt, &optval, sizeof(optval));
    }
    if (filter_get || name == 64) return ENOPROTOOPT;  // no packet filter, no shaper
    if (mrouting) return EOPNOTSUPP;                     // no multicast router
    return ip_ctloutput(so, sopt);
  }

  switch (name) {
    case IP_HDRINCL: {
      int optval = 0;
      const int error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval));
      if (error != 0) return error;
      INP_LOCK(inp);
      if (optval != 0)
        inp->flags |= INPF_HDRINCL;
      else
        inp->flags &= ~INPF_HDRINCL;
      INP_UNLOCK(inp);
      return 0;
    }
    case IP_RSVP_ON:
      return ip_rsvp_init(so);
    case IP_RSVP_OFF:
      return ip_rsvp_done();
    case IP_RSVP_VIF_ON:
    case IP_RSVP_VIF_OFF:
      return EINVAL;  // no RSVP interface hook
    default:
      if (filter_set || shaper_set) return ENOPROTOOPT;
      if (mrouting) return EOPNOTSUPP;
      return ip_ctloutput(so, sopt);
  }
}

namespace {

int rip_attach(socket* so, int proto, call_context* /*td*/) {
  if (sotoinpcb(so) != nullptr) return EINVAL;
  if (proto >= IPPROTO_MAX || proto < 0) return EPROTONOSUPPORT;
  ripcbinfo_init();
  INP_INFO_WLOCK(&ripcbinfo);
  int error = soreserve(so, static_cast<uint32_t>(rip_sendspace),
                        static_cast<uint32_t>(rip_recvspace));
  if (error == 0) error = in_pcballoc(so, &ripcbinfo);
  if (error != 0) {
    INP_INFO_WUNLOCK(&ripcbinfo);
    return error;
  }
  inpcb* inp = sotoinpcb(so);
  INP_LOCK(inp);
  inp->vflag |= INPV_IPV4;
  inp->ip_p = static_cast<uint8_t>(proto);
  inp->ip_ttl = static_cast<uint8_t>(ip_defttl);
  INP_UNLOCK(inp);
  INP_INFO_WUNLOCK(&ripcbinfo);
  return 0;
}

// Takes the raw table lock, then the socket's PCB lock. A socket without a PCB
// gets null, with the table lock released again.
static inpcb* rip_lock_pcb(socket* so) {
  INP_INFO_WLOCK(&ripcbinfo);
  inpcb* inp = sotoinpcb(so);
  if (inp == nullptr) {
    INP_INFO_WUNLOCK(&ripcbinfo);
    return nullptr;
  }
  INP_LOCK(inp);
  return inp;
}

int rip_detach(socket* so) {
  inpcb* inp = rip_lock_pcb(so);
  if (inp == nullptr) return EINVAL;
  rip_pcbdetach(so, inp);  // releases the PCB lock with the PCB
  INP_INFO_WUNLOCK(&ripcbinfo);
  return 0;
}

int rip_abort(socket* so) {
  soisdisconnected(so);
  return rip_detach(so);
}

int rip_disconnect(socket* so) {
  if (!is_connected(so)) return ENOTCONN;
  return rip_abort(so);
}

int rip_bind(socket* so, sockaddr* nam, call_context* /*td*/) {
  if (nam->sa_len != sizeof(sockaddr_in)) return EINVAL;
  sockaddr_in addr;
  std::memcpy(&addr, nam, sizeof(addr));
  if (!have_interface() || (addr.sin_family != AF_INET && addr.sin_family != AF_IMPLINK))
    return EADDRNOTAVAIL;
  if (addr.sin_addr.s_addr != INADDR_ANY) {
    sockaddr_in key{};
    key.sin_len = sizeof(key);
    key.sin_family = AF_INET;
    key.sin_addr = addr.sin_addr;
    if (ifa_ifwithaddr(reinterpret_cast<sockaddr*>(&key)) == nullptr) return EADDRNOTAVAIL;
  }
  inpcb* inp = rip_lock_pcb(so);
  if (inp == nullptr) return EINVAL;
  INP_INFO_WUNLOCK(&ripcbinfo);
  inp_set_laddr(inp, addr.sin_addr);
  INP_UNLOCK(inp);
  return 0;
}

int rip_connect(socket* so, sockaddr* nam, call_context* /*td*/) {
  if (nam->sa_len != sizeof(sockaddr_in)) return EINVAL;
  if (!have_interface()) return EADDRNOTAVAIL;
  sockaddr_in addr;
  std::memcpy(&addr, nam, sizeof(addr));
  if (addr.sin_family != AF_INET && addr.sin_family != AF_IMPLINK) return EAFNOSUPPORT;
  inpcb* inp = rip_lock_pcb(so);
  if (inp == nullptr) return EINVAL;
  INP_INFO_WUNLOCK(&ripcbinfo);
  inp_set_faddr(inp, addr.sin_addr);
  INP_UNLOCK(inp);
  soisconnected(so);
  return 0;
}

int rip_shutdown(socket* so) {
  inpcb* inp = rip_lock_pcb(so);
  if (inp == nullptr) return EINVAL;
  INP_INFO_WUNLOCK(&ripcbinfo);
  socantsendmore(so);
  INP_UNLOCK(inp);
  return 0;
}

int rip_send(socket* so, int /*flags*/, mbuf* m, sockaddr* nam, mbuf* control,
             call_context* /*td*/) {
  if (control != nullptr) m_freem(control);  // raw IPv4 takes no control messages
  inpcb* inp = rip_lock_pcb(so);
  if (inp == nullptr) {
    m_freem(m);
    return EINVAL;
  }
  INP_INFO_WUNLOCK(&ripcbinfo);
  in_addr_t dst = INADDR_ANY;
  int error = 0;
  if (is_connected(so)) {
    if (nam != nullptr) error = EISCONN;
    dst = inp_faddr(inp).s_addr;
  } else if (nam == nullptr) {
    error = ENOTCONN;
  } else if (nam->sa_len < offsetof(sockaddr_in, sin_zero)) {
    error = EINVAL;  // too short to hold an address
  }
  if (error != 0) {
    INP_UNLOCK(inp);
    m_freem(m);
    return error;
  }
  if (nam != nullptr) dst = reinterpret_cast<sockaddr_in*>(nam)->sin_addr.s_addr;
  error = rip_output(m, so, dst);
  INP_UNLOCK(inp);
  return error;
}

int rip_peeraddr(socket* so, sockaddr** nam) { return in_setpeeraddr(so, nam, &ripcbinfo); }
int rip_sockaddr(socket* so, sockaddr** nam) { return in_setsockaddr(so, nam, &ripcbinfo); }
int rip_sosetlabel(socket* so) {
  in_pcbsosetlabel(so);
  return 0;
}

}  // namespace

pr_usrreqs rip_usrreqs = {
    rip_abort,
    nullptr,  // accept: default
    rip_attach,
    rip_bind,
    rip_connect,
    nullptr,  // connect2: default
    in_control,
    rip_detach,
    rip_disconnect,
    nullptr,  // listen: default
    rip_peeraddr,
    nullptr,  // rcvd: default
    nullptr,  // rcvoob: default
    rip_send,
    nullptr,  // sense: default
    rip_shutdown,
    rip_sockaddr,
    nullptr,  // sosend, soreceive, sopoll: defaults
    nullptr,
    nullptr,
    rip_sosetlabel,
};

}  // namespace ovtcpip

// Raw IPv6 sockets.
//
// The PCBs live in the raw table ripcbinfo (shared with raw IPv4) with
// INPV_IPV6 set. Lock order: the table lock, then one PCB lock at a time,
// then the socket buffer's lock. Input runs on the IPv6 input thread, the
// user requests and output on the caller's thread.

#include "ovtcpip/netinet6/raw_ip6.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/route.h"
#include "ovtcpip/netinet/icmp6.h"
#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet6/in6_pcb.h"
#include "ovtcpip/netinet6/in6_src.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/netinet6/scope6_var.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"

namespace ovtcpip {

// Carries messages between raw IPv6 sockets and the IPv6 layer. Inbound, a walk over the shared
// PCB list picks the matching sockets and appends a copy of the packet to their receive buffers;
// outbound, a send resolves the destination, builds the IPv6 header and checksum and passes the
// result to ip6_output. Attach creates the PCB state that both paths read, and bind and connect
// narrow it by setting its addresses. Abort and disconnect detach the PCB while the socket may
// live on, so the user requests re-read so_pcb under the table lock and handle a null one.
unsigned long rip_sendspace = 8192;
unsigned long rip_recvspace = 8192;
rip6stat_t rip6stat;

namespace {

constexpr int IP6_HDRLEN = static_cast<int>(sizeof(ip6_hdr));

void rip6stat_inc(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

inpcb* sotoinpcb(socket* so) { return static_cast<inpcb*>(so->so_pcb); }

bool is_connected(socket* so) {
  // rip6_output calls this with the PCB lock held and rip6_send with the table lock held, so the
  // socket lock has to stay innermost.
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

// Does the PCB take a packet of protocol proto from src to dst? Reads the
// PCB's endpoints under its lock.
bool rip6_matches(inpcb* in6p, int proto, const in6_addr* src, const in6_addr* dst) {
  // The list also holds raw IPv4 PCBs, whose address fields must not be compared as IPv6.
  if ((in6p->vflag & INPV_IPV6) == 0) return false;
  // A PCB protocol of 0 takes any next header; likewise an unspecified local or foreign address
  // below matches any address. A socket that is neither bound nor connected therefore filters by
  // protocol alone.
  if (in6p->ip_p != 0 && in6p->ip_p != proto) return false;
  if (!IN6_IS_ADDR_UNSPECIFIED(&in6p->local_addr) && !IN6_ARE_ADDR_EQUAL(&in6p->local_addr, dst))
    return false;
  if (!IN6_IS_ADDR_UNSPECIFIED(&in6p->foreign_addr) &&
      !IN6_ARE_ADDR_EQUAL(&in6p->foreign_addr, src))
    return false;
  return true;
}

// Appends the packet (upper-layer header at off) to the socket's receive
// buffer with the sender's address; consumes m. Table lock held, PCB lock
// taken here.
void rip6_deliver(inpcb* in6p, mbuf* m, int off, const sockaddr_in6* from) {
  INP_LOCK(in6p);
  socket* so = in6p->socket;
  if (so == nullptr) {
    INP_UNLOCK(in6p);
    m_freem(m);
    return;
  }
  mbuf* opts = nullptr;
  // The control data is taken from the packet while its IPv6 header is still in front, so this has
  // to come before m_adj strips the first off bytes.
  if ((in6p->flags & INPF_CONTROLOPTS) != 0 || (so_options_locked(so) & SO_TIMESTAMP) != 0)
    ip6_savecontrol(in6p, m, &opts);
  m_adj(m, off);
  SOCKBUF_LOCK(&so->so_rcv);
  // A return of 0 means the buffer took neither the packet nor the control chain, so both are
  // freed here and the loss is counted as fullsock.
  if (sbappendaddr_locked(&so->so_rcv, reinterpret_cast<const sockaddr*>(from), m, opts) == 0) {
    SOCKBUF_UNLOCK(&so->so_rcv);
    m_freem(m);
    if (opts != nullptr) m_freem(opts);
    rip6stat_inc(rip6stat.fullsock);
  } else {
    // Wakes the readers and releases the receive buffer lock, which is why this branch has no
    // unlock of its own.
    sorwakeup_locked(so);
  }
  INP_UNLOCK(in6p);
}

// Stores a 16-bit value (already in network order) at offset off of the
// chain, whatever mbuf boundary the two bytes straddle.
void store16(mbuf* m, int off, uint16_t v) {
  uint8_t bytes[2];
  std::memcpy(bytes, &v, 2);
  int i = 0;
  // Moves off along the chain until it falls inside an mbuf. With off 42 and a first mbuf of 40
  // bytes, the value lands at bytes 2 and 3 of the second. With a first mbuf of 43 bytes, one byte
  // goes to position 42, off becomes 43 - 43 = 0, and the other byte opens the next mbuf. Bytes
  // beyond the end of the chain are dropped.
  for (; m != nullptr && i < 2; m = m->m_next) {
    while (i < 2 && off < m->m_len) mtod(m, uint8_t*)[off++] = bytes[i++];
    off -= m->m_len;
    if (off < 0) off = 0;
  }
}

}  // namespace

// Takes ownership of the packet by clearing *mp and returns IPPROTO_DONE on both paths, so the
// header walk ends here. Matching sockets get the packet; with no match it is freed or answered
// with an ICMPv6 error.
int rip6_input(mbuf** mp, int* offp, int proto) {
  mbuf* m = *mp;
  const int off = *offp;
  *mp = nullptr;
  ripcbinfo_init();  // input may come before any raw socket was opened
  rip6stat_inc(rip6stat.ipackets);

  sockaddr_in6 fromsa;
  init_sin6(&fromsa, m);
  const ip6_hdr* ip6 = mtod(m, ip6_hdr*);
  const in6_addr src = ip6->ip6_src;
  const in6_addr dst = ip6->ip6_dst;

  INP_INFO_RLOCK(&ripcbinfo);
  inpcb* last = nullptr;
  inpcb* in6p;
  LIST_FOREACH(in6p, &ripcb, list_link) {
    INP_LOCK(in6p);
    bool match = rip6_matches(in6p, proto, &src, &dst);
    // A socket with a checksum offset set sees only packets whose checksum is right. A bad sum
    // excludes this socket alone; others without the option can still match.
    if (match && in6p->ip6_cksum != -1) {
      rip6stat_inc(rip6stat.isum);
      if (in6_cksum(m, static_cast<uint8_t>(proto), static_cast<uint32_t>(off),
                    static_cast<uint32_t>(m->m_pkthdr.len - off)) != 0) {
        rip6stat_inc(rip6stat.badsum);
        match = false;
      }
    }
    INP_UNLOCK(in6p);
    if (!match) continue;
    // Delivery lags one match behind, so the final match can take the original packet: three
    // matching sockets cost two copies. The PCB lock is dropped in between, and the table lock
    // keeps last on the list. If a copy cannot be allocated, that one socket misses the packet and
    // the walk goes on.
    if (last != nullptr) {
      if (mbuf* n = m_copypacket(m, M_NOWAIT)) rip6_deliver(last, n, off, &fromsa);
    }
    last = in6p;
  }
  if (last != nullptr) {
    rip6_deliver(last, m, off, &fromsa);
    INP_INFO_RUNLOCK(&ripcbinfo);
    return IPPROTO_DONE;
  }
  INP_INFO_RUNLOCK(&ripcbinfo);

  rip6stat_inc(rip6stat.nosock);
  if (m->m_flags & M_MCAST) rip6stat_inc(rip6stat.nosockmcast);
  // This value means that nothing follows the header, which is legal, so the packet is dropped
  // without an error to the sender.
  if (proto == IPPROTO_NONE) {
    m_freem(m);
  } else {
    // Nobody knows this header: tell the sender which byte named it.
    const uint8_t* prvnxt = ip6_get_prevhdr(m, off);
    // The error carries the byte's offset from the start of the packet. Without extension headers
    // off is 40 and the naming byte is the next-header field of the IPv6 header, giving 6.
    const int pointer = static_cast<int>(prvnxt - mtod(m, uint8_t*));
    icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_NEXTHEADER, pointer);
  }
  // No socket took the packet, so one is taken back from the delivered count.
  std::atomic_ref<uint64_t>(ip6stat.delivered).fetch_sub(1, std::memory_order_relaxed);
  return IPPROTO_DONE;
}

// Same one-behind delivery as rip6_input, but matching uses the ICMPv6 type filter and does no
// checksum test. The IPv6 header and the type byte at off must lie in the first mbuf, because they
// are read directly.
void icmp6_rip6_input(mbuf* m, int off) {
  ripcbinfo_init();
  const ip6_hdr* ip6 = mtod(m, ip6_hdr*);
  const in6_addr src = ip6->ip6_src;
  const in6_addr dst = ip6->ip6_dst;
  const int type = reinterpret_cast<const icmp6_hdr*>(mtod(m, char*) + off)->icmp6_type;
  sockaddr_in6 fromsa;
  init_sin6(&fromsa, m);

  INP_INFO_RLOCK(&ripcbinfo);
  inpcb* last = nullptr;
  inpcb* in6p;
  LIST_FOREACH(in6p, &ripcb, list_link) {
    INP_LOCK(in6p);
    const bool match = rip6_matches(in6p, IPPROTO_ICMPV6, &src, &dst) &&
                       (in6p->icmp6_filter == nullptr ||
                        ICMP6_FILTER_WILLPASS(type, in6p->icmp6_filter));
    INP_UNLOCK(in6p);
    if (!match) continue;
    if (last != nullptr) {
      if (mbuf* n = m_copypacket(m, M_NOWAIT)) rip6_deliver(last, n, off, &fromsa);
    }
    last = in6p;
  }
  if (last != nullptr)
    rip6_deliver(last, m, off, &fromsa);
  else
    m_freem(m);
  INP_INFO_RUNLOCK(&ripcbinfo);
}

void rip6_ctlinput(int cmd, sockaddr* sa, void* d) {
  if (sa == nullptr || sa->sa_family != AF_INET6 || sa->sa_len != sizeof(sockaddr_in6)) return;
  if (cmd < 0 || cmd >= PRC_NCMDS) return;
  const bool redirect = cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST;
  // Redirects and dead hosts are reported without the details of the packet that caused them, so d
  // is dropped and the notification uses the unspecified source. Other commands go on only if they
  // map to an error number.
  if (redirect || cmd == PRC_HOSTDEAD)
    d = nullptr;
  else if (inet6ctlerrmap[cmd] == 0)
    return;

  sockaddr_in6 sa6_any{};
  sa6_any.sin6_len = sizeof(sockaddr_in6);
  sa6_any.sin6_family = AF_INET6;
  const sockaddr* src = reinterpret_cast<const sockaddr*>(&sa6_any);
  void* cmdarg = nullptr;
  if (d != nullptr) {
    auto* ip6cp = static_cast<ip6_ctlparam*>(d);
    src = reinterpret_cast<const sockaddr*>(ip6cp->ip6c_src);
    cmdarg = ip6cp->ip6c_cmdarg;
  }
  ripcbinfo_init();
  in6_pcbnotify(&ripcbinfo, sa, 0, src, 0, cmd, cmdarg, in6_rtchange);
}

// The socket must still have its PCB, since it is locked without a null check; rip6_send tests it
// and holds the table lock across the call. The address in dstsock may be rewritten with its zone
// embedded.
int rip6_output(mbuf* m, socket* so, sockaddr_in6* dstsock, mbuf* control) {
  inpcb* in6p = sotoinpcb(so);
  INP_LOCK(in6p);
  // Stays uninitialised unless control data is given, so each cleanup of it is tied to control
  // being non-null.
  ip6_pktopts opt;
  ip6_pktopts* optp = in6p->ip6_outputopts;
  const bool icmp6 = so->so_proto->pr_protocol == IPPROTO_ICMPV6;
  int type = 0, code = 0;
  int error = 0;
  ifnet* oifp = nullptr;
  bool scope_ambiguous = false;

  if (control != nullptr) {
    ip6_initpktopts(&opt);
    // Per-packet options are built with the sticky ones as a base, and optp then points at the
    // result instead of the sticky record.
    error = ip6_setpktopts(control, &opt, in6p->ip6_outputopts, 0, so->so_proto->pr_protocol);
    if (error != 0) {
      ip6_clearpktopts(&opt, -1);  // what was copied before the error
      m_freem(m);
      m_freem(control);
      INP_UNLOCK(in6p);
      return error;
    }
    optp = &opt;
  }

  // Common exit for errors before ip6_output. It captures m by reference, so after a failed
  // M_PREPEND or m_pullup, which free the chain and leave m null, nothing is freed twice.
  auto bad = [&](int err) {
    if (m != nullptr) m_freem(m);
    if (control != nullptr) {
      ip6_clearpktopts(&opt, -1);
      m_freem(control);
    }
    INP_UNLOCK(in6p);
    return err;
  };

  // A connected socket's destination comes from the PCB, where rip6_connect has already embedded
  // the zone. For others, a zero scope id without a default zone leaves the zone open until source
  // selection has named an interface.
  if (!is_connected(so)) {
    scope_ambiguous = dstsock->sin6_scope_id == 0 && !ip6_use_defzone;
    error = sa6_embedscope(dstsock, ip6_use_defzone);
    if (error != 0) return bad(error);
  }

  // Taken before the header is prepended, so it is the payload length: an 8-byte message becomes a
  // 48-byte packet with ip6_plen 8.
  const int plen = m->m_pkthdr.len;
  if (icmp6) {
    // Type and code for the counters; a message too short to hold them is
    // refused below by the checksum rule.
    const int need = std::min(plen, static_cast<int>(sizeof(icmp6_hdr)));
    if (m->m_len < need) {
      m = m_pullup(m, need);
      if (m == nullptr) return bad(ENOBUFS);
    }
    if (plen >= 1) type = mtod(m, uint8_t*)[0];
    if (plen >= 2) code = mtod(m, uint8_t*)[1];
  }

  M_PREPEND(m, IP6_HDRLEN, M_NOWAIT);
  if (m == nullptr) return bad(ENOBUFS);
  if (m->m_len < IP6_HDRLEN) {
    m = m_pullup(m, IP6_HDRLEN);
    if (m == nullptr) return bad(ENOBUFS);
  }

  route_in6 ro{};
  const in6_addr* in6a =
      in6_selectsrc(dstsock, optp, in6p->ip6_moptions, &ro, &in6p->local_addr, &oifp, &error);
  // The route was needed just for source selection; ip6_output gets no route below, so the
  // reference is given back here.
  if (ro.ro_rt != nullptr) RTFREE(ro.ro_rt);
  if (in6a == nullptr) return bad(error != 0 ? error : EADDRNOTAVAIL);
  const in6_addr srcaddr = *in6a;
  // The outgoing interface is known now, so its zone can be put into the destination. This must
  // happen before the address is copied into the header.
  if (scope_ambiguous && oifp != nullptr) {
    error = in6_setscope(&dstsock->sin6_addr, oifp, nullptr);
    if (error != 0) return bad(error);
  }

  auto* ip6 = mtod(m, ip6_hdr*);
  ip6->ip6_flow = in6p->flow & IPV6_FLOWINFO_MASK;
  // The flow word covers the first four header bytes, including the version, so the version bits
  // have to be set after it.
  ip6->ip6_vfc = static_cast<uint8_t>((ip6->ip6_vfc & ~IPV6_VERSION_MASK) | IPV6_VERSION);
  ip6->ip6_plen = htons(static_cast<uint16_t>(plen));
  ip6->ip6_nxt = in6p->ip_p;
  ip6->ip6_hlim = static_cast<uint8_t>(in6_selecthlim(in6p, oifp));
  ip6->ip6_src = srcaddr;
  ip6->ip6_dst = dstsock->sin6_addr;

  // ICMPv6 has its checksum at byte 2 of the message whatever the socket option says; other
  // protocols use the socket's offset, with -1 for none.
  const int cksum_off = icmp6 ? 2 : in6p->ip6_cksum;
  if (cksum_off != -1) {
    // The whole 16-bit field must lie inside the message.
    if (cksum_off < 0 || plen < cksum_off + 2) return bad(EINVAL);
    // The field is part of the summed range and must be zero while summing. The addresses must
    // already be in the header, because in6_cksum takes its pseudo-header from there.
    store16(m, IP6_HDRLEN + cksum_off, 0);
    const auto sum = static_cast<uint16_t>(
        in6_cksum(m, ip6->ip6_nxt, IP6_HDRLEN, static_cast<uint32_t>(plen)));
    store16(m, IP6_HDRLEN + cksum_off, sum);
  }

  // Source selection left its interface here; after the reset, a non-null value is the one
  // ip6_output reported, and the interface counter relies on that.
  oifp = nullptr;
  error = ip6_output(m, optp, nullptr, 0, in6p->ip6_moptions, &oifp, in6p);
  m = nullptr;
  if (icmp6) {
    if (oifp != nullptr) icmp6_ifoutstat_inc(oifp, type, code);
    icmp6stat_inc(icmp6stat.out_hist[type]);
  } else {
    rip6stat_inc(rip6stat.opackets);
  }
  if (control != nullptr) {
    ip6_clearpktopts(&opt, -1);
    m_freem(control);
  }
  INP_UNLOCK(in6p);
  return error;
}

int rip6_ctloutput(socket* so, sockopt* sopt) {
  if (sotoinpcb(so) == nullptr) return EINVAL;  // detached by abort or disconnect
  if (sopt->sopt_level == IPPROTO_ICMPV6) return icmp6_ctloutput(so, sopt);
  if (sopt->sopt_level != IPPROTO_IPV6) return EINVAL;
  if (sopt->sopt_dir != SOPT_GET && sopt->sopt_dir != SOPT_SET) return 0;
  if (sopt->sopt_name == IPV6_CHECKSUM) return ip6_raw_ctloutput(so, sopt);
  return ip6_ctloutput(so, sopt);
}

int rip6_attach(socket* so, int proto, call_context* /*td*/) {
  if (sotoinpcb(so) != nullptr) return EINVAL;
  ripcbinfo_init();
  INP_INFO_WLOCK(&ripcbinfo);
  int error = soreserve(so, static_cast<uint32_t>(rip_sendspace),
                        static_cast<uint32_t>(rip_recvspace));
  if (error != 0) {
    INP_INFO_WUNLOCK(&ripcbinfo);
    return error;
  }
  // Allocated before the PCB, so running out of memory here leaves no PCB to undo.
  auto* filter = static_cast<icmp6_filter*>(std::malloc(sizeof(icmp6_filter)));
  if (filter == nullptr) {
    INP_INFO_WUNLOCK(&ripcbinfo);
    return ENOMEM;
  }
  error = in_pcballoc(so, &ripcbinfo);
  if (error != 0) {
    INP_INFO_WUNLOCK(&ripcbinfo);
    std::free(filter);
    return error;
  }
  inpcb* inp = sotoinpcb(so);
  INP_LOCK(inp);
  inp->vflag |= INPV_IPV6;
  inp->ip_p = static_cast<uint8_t>(proto);
  // For both fields -1 means not set: no hop limit chosen by the socket, and no checksum work on
  // input or output.
  inp->ip6_hops = -1;
  inp->ip6_cksum = -1;
  ICMP6_FILTER_SETPASSALL(filter);
  inp->icmp6_filter = filter;
  INP_UNLOCK(inp);
  INP_INFO_WUNLOCK(&ripcbinfo);
  return 0;
}

int rip6_detach(socket* so) {
  // The write lock keeps out the input walks, which hold the read lock while they use the PCB and
  // its filter. A second detach finds so_pcb null and returns 0.
  INP_INFO_WLOCK(&ripcbinfo);
  inpcb* inp = sotoinpcb(so);
  if (inp == nullptr) {  // already detached by abort or disconnect
    INP_INFO_WUNLOCK(&ripcbinfo);
    return 0;
  }
  INP_LOCK(inp);
  std::free(inp->icmp6_filter);
  inp->icmp6_filter = nullptr;
  in6_pcbdetach(inp);  // releases the PCB lock with the PCB
  INP_INFO_WUNLOCK(&ripcbinfo);
  return 0;
}

int rip6_abort(socket* so) {
  soisdisconnected(so);
  return rip6_detach(so);
}

int rip6_disconnect(socket* so) {
  if (!is_connected(so)) return ENOTCONN;
  INP_INFO_WLOCK(&ripcbinfo);
  if (inpcb* inp = sotoinpcb(so)) {
    INP_LOCK(inp);
    // Forgets the peer, then rip6_abort detaches the PCB, so the socket cannot be connected again:
    // later requests find no PCB and return EINVAL.
    inp->foreign_addr = in6addr_any;
    INP_UNLOCK(inp);
  }
  INP_INFO_WUNLOCK(&ripcbinfo);
  return rip6_abort(so);
}

int rip6_shutdown(socket* so) {
  INP_INFO_WLOCK(&ripcbinfo);
  inpcb* inp = sotoinpcb(so);
  if (inp != nullptr) INP_LOCK(inp);
  socantsendmore(so);
  if (inp != nullptr) INP_UNLOCK(inp);
  INP_INFO_WUNLOCK(&ripcbinfo);
  return 0;
}

int rip6_bind(socket* so, sockaddr* nam, call_context* /*td*/) {
  if (nam->sa_len != sizeof(sockaddr_in6)) return EINVAL;
  if (!have_interface() || nam->sa_family != AF_INET6) return EADDRNOTAVAIL;
  sockaddr_in6 addr;
  std::memcpy(&addr, nam, sizeof(addr));
  int error = sa6_embedscope(&addr, ip6_use_defzone);
  if (error != 0) return error;
  if (!IN6_IS_ADDR_UNSPECIFIED(&addr.sin6_addr)) {
    // The lookup key holds just length, family and the address with its zone embedded, so a port
    // or scope id given by the caller does not take part in the comparison.
    sockaddr_in6 key{};
    key.sin6_len = sizeof(sockaddr_in6);
    key.sin6_family = AF_INET6;
    key.sin6_addr = addr.sin6_addr;
    ifaddr* ifa = ifa_ifwithaddr(reinterpret_cast<sockaddr*>(&key));
    if (ifa == nullptr) return EADDRNOTAVAIL;
    // An address that exists but is anycast, not ready, detached or deprecated is refused like one
    // that is missing.
    if ((ifatoia6(ifa)->ia6_flags & (IN6_IFF_ANYCAST | IN6_IFF_NOTREADY | IN6_IFF_DETACHED |
                                     IN6_IFF_DEPRECATED)) != 0)
      return EADDRNOTAVAIL;
  }
  INP_INFO_WLOCK(&ripcbinfo);
  inpcb* inp = sotoinpcb(so);
  if (inp == nullptr) {
    INP_INFO_WUNLOCK(&ripcbinfo);
    return EINVAL;
  }
  INP_LOCK(inp);
  inp->local_addr = addr.sin6_addr;
  INP_UNLOCK(inp);
  INP_INFO_WUNLOCK(&ripcbinfo);
  return 0;
}

int rip6_connect(socket* so, sockaddr* nam, call_context* /*td*/) {
  if (nam->sa_len != sizeof(sockaddr_in6)) return EINVAL;
  if (!have_interface()) return EADDRNOTAVAIL;
  if (nam->sa_family != AF_INET6) return EAFNOSUPPORT;
  sockaddr_in6 addr;
  std::memcpy(&addr, nam, sizeof(addr));
  const bool scope_ambiguous = addr.sin6_scope_id == 0 && !ip6_use_defzone;
  int error = sa6_embedscope(&addr, ip6_use_defzone);
  if (error != 0) return error;

  INP_INFO_WLOCK(&ripcbinfo);
  inpcb* inp = sotoinpcb(so);
  if (inp == nullptr) {
    INP_INFO_WUNLOCK(&ripcbinfo);
    return EINVAL;
  }
  INP_LOCK(inp);
  route_in6 ro{};
  ifnet* ifp = nullptr;
  // Passes the bound address, if there is one, along with the socket's options, so the chosen
  // source takes them into account. Both endpoints are stored only after all checks pass, so a
  // failed connect leaves the PCB as it was.
  const in6_addr* in6a = in6_selectsrc(&addr, inp->ip6_outputopts, inp->ip6_moptions, &ro,
                                       &inp->local_addr, &ifp, &error);
  if (ro.ro_rt != nullptr) RTFREE(ro.ro_rt);
  if (in6a == nullptr) {
    INP_UNLOCK(inp);
    INP_INFO_WUNLOCK(&ripcbinfo);
    return error != 0 ? error : EADDRNOTAVAIL;
  }
  const in6_addr src = *in6a;
  if (scope_ambiguous && ifp != nullptr) {
    error = in6_setscope(&addr.sin6_addr, ifp, nullptr);
    if (error != 0) {
      INP_UNLOCK(inp);
      INP_INFO_WUNLOCK(&ripcbinfo);
      return error;
    }
  }
  inp->foreign_addr = addr.sin6_addr;
  // Connecting also fixes the local address, so from here on the socket takes only packets sent
  // from the peer to this source address.
  inp->local_addr = src;
  INP_UNLOCK(inp);
  INP_INFO_WUNLOCK(&ripcbinfo);
  soisconnected(so);
  return 0;
}

int rip6_send(socket* so, int /*flags*/, mbuf* m, sockaddr* nam, mbuf* control,
              call_context* /*td*/) {
  // For exits before rip6_output is called; that function consumes m and control itself, on errors
  // too.
  auto fail = [&](int error) {
    m_freem(m);
    if (control != nullptr) m_freem(control);
    return error;
  };
  sockaddr_in6 dst{};
  INP_INFO_WLOCK(&ripcbinfo);
  inpcb* inp = sotoinpcb(so);
  if (inp == nullptr) {  // detached by abort or disconnect
    INP_INFO_WUNLOCK(&ripcbinfo);
    return fail(EINVAL);
  }
  if (is_connected(so)) {
    // A connected socket accepts no explicit destination, and an unconnected one requires it.
    if (nam != nullptr) {
      INP_INFO_WUNLOCK(&ripcbinfo);
      return fail(EISCONN);
    }
    dst.sin6_len = sizeof(sockaddr_in6);
    dst.sin6_family = AF_INET6;
    INP_LOCK(inp);
    dst.sin6_addr = inp->foreign_addr;
    INP_UNLOCK(inp);
  } else {
    if (nam == nullptr) {
      INP_INFO_WUNLOCK(&ripcbinfo);
      return fail(ENOTCONN);
    }
    if (nam->sa_len != sizeof(sockaddr_in6)) {
      INP_INFO_WUNLOCK(&ripcbinfo);
      return fail(EINVAL);
    }
    std::memcpy(&dst, nam, sizeof(dst));
    // Callers may leave the family unspecified; it is then treated as IPv6.
    if (dst.sin6_family == AF_UNSPEC) dst.sin6_family = AF_INET6;
    if (dst.sin6_family != AF_INET6) {
      INP_INFO_WUNLOCK(&ripcbinfo);
      return fail(EAFNOSUPPORT);
    }
  }
  // The table lock stays held across the output, so the PCB tested above cannot be detached in the
  // meantime.
  const int error = rip6_output(m, so, &dst, control);
  INP_INFO_WUNLOCK(&ripcbinfo);
  return error;
}

// Filled by position, so the entries must keep the order of the fields in pr_usrreqs.
pr_usrreqs rip6_usrreqs = {
    rip6_abort,
    nullptr,  // accept: default
    rip6_attach,
    rip6_bind,
    rip6_connect,
    nullptr,  // connect2: default
    in6_control,
    rip6_detach,
    rip6_disconnect,
    nullptr,  // listen: default
    in6_setpeeraddr,
    nullptr,  // rcvd: default
    nullptr,  // rcvoob: default
    rip6_send,
    nullptr,  // sense: default
    rip6_shutdown,
    in6_setsockaddr,
    nullptr,  // sosend, soreceive, sopoll, sosetlabel: defaults
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace ovtcpip

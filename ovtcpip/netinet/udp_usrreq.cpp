// UDP over IPv4 and IPv6, one PCB table (udbinfo) for both families.
//
// Locks: the table lock, then one PCB lock, then the socket buffer's.
// Input holds the table lock while it delivers and locks each taker; the
// IPv4 send takes the table lock only when it must bind or check addresses
// and lets it go before ip_output, keeping the PCB lock; the IPv6 send holds
// both across udp6_output.

#include <atomic>
#include <cstddef>
#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/route.h"
#include "ovtcpip/netinet/icmp6.h"
#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet/ip_icmp.h"
#include "ovtcpip/netinet/ip_var.h"
#include "ovtcpip/netinet/udp_var.h"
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
#include "ovtcpip/sys/tunables.h"

namespace ovtcpip {

// Moves UDP datagrams between the IP layers and socket buffers, and serves the socket layer's
// requests through the two tables at the end. Arriving datagrams are checked for length and
// checksum, matched to PCBs by port and address, stripped of their headers and appended to the
// receive buffer with the sender's address. Sends go the other way: the request handler settles
// the endpoints, the headers are put in front of the data and the packet goes to the IP output
// routine. IPv6 sockets may also carry IPv4 traffic; their handlers turn mapped addresses into
// IPv4 form and use the IPv4 paths. Each PCB's vflag records which families it serves, and bind
// and connect keep it up to date. ICMP errors come in through the ctlinput functions and end up as
// so_error on the matching sockets.
udpstat_t udpstat;
unsigned long udp_sendspace = 65536;
// Comes to 134656 bytes. Both sizes are read when a socket attaches, so a change affects just the
// sockets created afterwards.
unsigned long udp_recvspace = 128 * (1024 + 28);
int log_in_vain = 0;

namespace {

constexpr int kIpHdr = static_cast<int>(sizeof(ip));
constexpr int kUdpHdr = static_cast<int>(sizeof(udphdr));
constexpr int kIp6Hdr = static_cast<int>(sizeof(ip6_hdr));
// The PCB flags that ask for control data with an IPv4 datagram; udp_append builds that data when
// at least one of them is set.
constexpr uint32_t kV4Reception =
    INPF_RECVOPTS | INPF_RECVRETOPTS | INPF_RECVDSTADDR | INPF_RECVIF | INPF_RECVTTL;

// Null before attach has succeeded, so callers test the result before locking it.
inpcb* sotoinpcb(socket* so) { return static_cast<inpcb*>(so->so_pcb); }

bool unspec(const in6_addr* a) { return IN6_IS_ADDR_UNSPECIFIED(a); }

// Port and address must already be in network byte order; they are stored as given.
sockaddr_in sin_of(in_addr a, uint16_t port) {
  sockaddr_in s{};
  s.sin_len = sizeof(s);
  s.sin_family = AF_INET;
  s.sin_port = port;
  s.sin_addr = a;
  return s;
}

// The IPv4 form of an IPv4-mapped IPv6 socket address.
sockaddr_in sin6_to_sin(const sockaddr_in6* sin6) {
  // The IPv4 address is the last of the four 32-bit words and is already in network order, so it
  // is copied without a swap. The result means something only for a mapped address, which callers
  // test first.
  in_addr a;
  a.s_addr = sin6->sin6_addr.s6_addr32[3];
  return sin_of(a, sin6->sin6_port);
}

// Stores the error for the socket and wakes its readers and writers.
inpcb* udp_notify(inpcb* inp, int error) {
  // Returns the PCB because it is still valid afterwards: nothing here frees it. The error is
  // stored before the wakeups, so a woken reader or writer finds it in so_error.
  socket* so = inp->socket;
  if (so == nullptr) return inp;
  SOCK_LOCK(so);
  so->so_error = static_cast<uint16_t>(error);
  SOCK_UNLOCK(so);
  sorwakeup(so);
  sowwakeup(so);
  return inp;
}

// Delivers an IPv4 datagram (UDP header at off - 8) to a PCB; the PCB is
// locked, n consumed.
void udp_append(inpcb* inp, ip* h, mbuf* n, int off, const sockaddr_in* from) {
  socket* so = inp->socket;
  if (so == nullptr) {
    m_freem(n);
    return;
  }
  // Tells which socket API created the PCB, not which family the datagram has: an IPv6 socket must
  // see IPv6 addresses even for IPv4 traffic.
  const bool ipv6_socket = (inp->vflag & INPV_IPV6PROTO) != 0;
  mbuf* opts = nullptr;
  const int options = so_options_locked(so);
  if ((inp->flags & (kV4Reception | INPF_CONTROLOPTS)) != 0 ||
      (options & (SO_TIMESTAMP | SO_BINTIME)) != 0) {
    // An IPv6 socket gets what the IPv6 builder can say about an IPv4
    // datagram (it describes no IPv6 header here, only the time stamp).
    if (ipv6_socket)
      ip6_savecontrol(inp, n, &opts);
    else
      ip_savecontrol(inp, &opts, h, n);
  }
  sockaddr_in6 mapped{};
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(from);
  if (ipv6_socket) {
    mapped.sin6_len = sizeof(mapped);
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = from->sin_port;
    // Words 0 and 1 stay zero from the initialiser. Word 2 becomes the bytes 00 00 ff ff and word
    // 3 is the IPv4 source, which together make the IPv4-mapped form.
    mapped.sin6_addr.s6_addr32[2] = htonl(0xffff);
    mapped.sin6_addr.s6_addr32[3] = from->sin_addr.s_addr;
    sa = reinterpret_cast<const sockaddr*>(&mapped);
  }
  // Cuts the IP and UDP headers off the front, leaving the payload. This has to follow the control
  // data step, which still reads the IP header inside n.
  m_adj(n, off);
  SOCKBUF_LOCK(&so->so_rcv);
  // Zero means the buffer had no room and took neither chain, so both are freed here and the
  // datagram is counted as dropped. On success the buffer owns them.
  if (sbappendaddr_locked(&so->so_rcv, sa, n, opts) == 0) {
    SOCKBUF_UNLOCK(&so->so_rcv);
    m_freem(n);
    if (opts != nullptr) m_freem(opts);
    stat_inc(udpstat.udps_fullsock);
    return;
  }
  // Releases the receive buffer lock itself, so this path has no unlock of its own.
  sorwakeup_locked(so);
}

// The IPv6 counterpart of udp_append: off is the offset of the payload, the PCB is locked, and n
// is consumed on every path. The sender's address needs no conversion, because an IPv6 datagram
// goes to PCBs that serve IPv6.
void udp6_append(inpcb* inp, mbuf* n, int off, const sockaddr_in6* from) {
  socket* so = inp->socket;
  if (so == nullptr) {
    m_freem(n);
    return;
  }
  mbuf* opts = nullptr;
  if ((inp->flags & INPF_CONTROLOPTS) != 0 || (so_options_locked(so) & SO_TIMESTAMP) != 0)
    ip6_savecontrol(inp, n, &opts);
  m_adj(n, off);
  SOCKBUF_LOCK(&so->so_rcv);
  if (sbappendaddr_locked(&so->so_rcv, reinterpret_cast<const sockaddr*>(from), n, opts) == 0) {
    SOCKBUF_UNLOCK(&so->so_rcv);
    m_freem(n);
    if (opts != nullptr) m_freem(opts);
    stat_inc(udpstat.udps_fullsock);
    return;
  }
  sorwakeup_locked(so);
}

// 1 when the UDP checksum over len bytes from off (pseudo-header from the
// addresses) is right.
bool udp4_checksum_ok(mbuf* m, const ip* h, int off, int len) {
  // The pseudo-header adds the protocol number to the UDP length, in network order like the
  // addresses.
  const uint32_t pseudo =
      in_pseudo(h->ip_src.s_addr, h->ip_dst.s_addr, htonl(static_cast<uint32_t>(len + IPPROTO_UDP)));
  const uint32_t data = static_cast<uint16_t>(~in_cksum_skip(m, off + len, off));
  // With the checksum field included, a good datagram adds up to all ones: a pseudo sum of 0x1234
  // and a data sum of 0xedcb give 0xffff. The first fold can leave a carry, so it is done twice.
  uint32_t sum = pseudo + data;
  sum = (sum >> 16) + (sum & 0xffff);
  sum = (sum >> 16) + (sum & 0xffff);
  return sum == 0xffff;
}

}  // namespace

void udp_init() {
  // Both attach functions call udp_init for each new socket. The exchange returns false to a
  // single caller, and that one builds the table.
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  in_pcbinfo_init(&udbinfo, &udb, 16, 16, "udpcb", maxsockets);
}

// ---- input ----

void udp_input(mbuf* m, int off) {
  stat_inc(udpstat.udps_ipackets);
  int iphlen = off;
  // Options are removed so that the UDP header sits right after a 20-byte IP header, the layout
  // the rest of the function relies on.
  if (iphlen > kIpHdr) {
    ip_stripoptions(m);
    iphlen = kIpHdr;
  }
  if (m->m_len < iphlen + kUdpHdr) {
    // Makes both headers contiguous so they can be read through plain pointers. On failure
    // m_pullup has already freed the chain, so there is just the count to update.
    m = m_pullup(m, iphlen + kUdpHdr);
    if (m == nullptr) {
      stat_inc(udpstat.udps_hdrops);
      return;
    }
  }
  ip* h = mtod(m, ip*);
  auto* uh = reinterpret_cast<udphdr*>(mtod(m, char*) + iphlen);
  if (uh->uh_dport == 0) {
    m_freem(m);
    return;
  }
  const int len = ntohs(uh->uh_ulen);
  // ip_len is in host order here and counts the IP payload without its header. A UDP length that
  // is larger, or too small for the UDP header, is rejected. A smaller valid one means trailing
  // padding.
  if (h->ip_len != len) {
    if (len > h->ip_len || len < kUdpHdr) {
      stat_inc(udpstat.udps_badlen);
      m_freem(m);
      return;
    }
    // The count is negative, which makes m_adj trim from the tail: a UDP length of 12 in a 30-byte
    // payload gives -18 and drops the last 18 bytes.
    m_adj(m, len - h->ip_len);
    h->ip_len = static_cast<uint16_t>(len);
  }
  // A zero checksum means the sender computed none; any other value is
  // checked, so that a corrupted datagram never reaches a socket.
  if (uh->uh_sum != 0) {
    if (!udp4_checksum_ok(m, h, iphlen, len)) {
      stat_inc(udpstat.udps_badsum);
      m_freem(m);
      return;
    }
  } else {
    stat_inc(udpstat.udps_nosum);
  }

  // Taken from the headers now, because delivery strips them from the packet.
  const sockaddr_in udp_in = sin_of(h->ip_src, uh->uh_sport);
  const ip save_ip = *h;

  if (IN_MULTICAST(ntohl(h->ip_dst.s_addr)) || in_broadcast(h->ip_dst, m->m_pkthdr.rcvif)) {
    INP_INFO_RLOCK(&udbinfo);
    inpcb* last = nullptr;
    inpcb* inp;
    LIST_FOREACH(inp, &udb, list_link) {
      // A PCB takes the datagram if it serves IPv4, has the destination port, and its local and
      // foreign addresses are each either unset or equal to the datagram's.
      if ((inp->vflag & INPV_IPV4) == 0 || inp->local_port != uh->uh_dport) continue;
      if (inp_laddr(inp).s_addr != INADDR_ANY && inp_laddr(inp).s_addr != h->ip_dst.s_addr)
        continue;
      if (inp_faddr(inp).s_addr != INADDR_ANY &&
          (inp_faddr(inp).s_addr != h->ip_src.s_addr || inp->foreign_port != uh->uh_sport))
        continue;
      // Delivery runs one match behind the scan. A PCB gets a copy once another match is found,
      // and the last match gets the original, so three takers cost two copies. If a copy cannot be
      // allocated, that taker misses the datagram and the scan goes on.
      if (last != nullptr) {
        if (mbuf* n = m_copypacket(m, M_DONTWAIT)) {
          INP_LOCK(last);
          udp_append(last, mtod(n, ip*), n, iphlen + kUdpHdr, &udp_in);
          INP_UNLOCK(last);
        }
      }
      last = inp;
      // Only sockets that asked to share the port all get a copy.
      if (last->socket == nullptr ||
          (so_options_locked(last->socket) & (SO_REUSEPORT | SO_REUSEADDR)) == 0)
        break;
    }
    if (last == nullptr) {
      INP_INFO_RUNLOCK(&udbinfo);
      stat_inc(udpstat.udps_noportbcast);
      m_freem(m);
      return;
    }
    INP_LOCK(last);
    udp_append(last, h, m, iphlen + kUdpHdr, &udp_in);
    INP_UNLOCK(last);
    INP_INFO_RUNLOCK(&udbinfo);
    return;
  }

  INP_INFO_RLOCK(&udbinfo);
  // The final 1 allows wildcard matches, so an unconnected or address-less socket on this port can
  // receive the datagram when no closer match exists.
  inpcb* inp = in_pcblookup_hash(&udbinfo, h->ip_src, uh->uh_sport, h->ip_dst, uh->uh_dport, 1);
  if (inp == nullptr) {
    INP_INFO_RUNLOCK(&udbinfo);
    stat_inc(udpstat.udps_noport);
    // A unicast IP destination can still arrive in a link-level broadcast or multicast frame. No
    // ICMP error is sent then, since every host that got the frame might answer.
    if (m->m_flags & (M_BCAST | M_MCAST)) {
      stat_inc(udpstat.udps_noportbcast);
      m_freem(m);
      return;
    }
    // A negative result means the rate limit for unreachable messages is used up, so the datagram
    // is dropped without a reply.
    if (badport_bandlim(BANDLIM_ICMP_UNREACH) < 0) {
      m_freem(m);
      return;
    }
    *h = save_ip;
    // icmp_error expects the total length, so the header length goes back in: a 12-byte payload
    // becomes 32.
    h->ip_len = static_cast<uint16_t>(h->ip_len + iphlen);
    icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_PORT, 0, 0);
    return;
  }
  INP_LOCK(inp);
  // A minimum of 0 turns the test off. Otherwise the arriving TTL must be at least the minimum:
  // with 255, a datagram whose TTL is 254 is dropped without being counted.
  if (inp->ip_minttl != 0 && inp->ip_minttl > h->ip_ttl)
    m_freem(m);
  else
    udp_append(inp, h, m, iphlen + kUdpHdr, &udp_in);
  INP_UNLOCK(inp);
  INP_INFO_RUNLOCK(&udbinfo);
}

int udp6_input(mbuf** mp, int* offp, int /*proto*/) {
  // The packet is taken over from the caller: the caller's pointer is cleared and each path below
  // frees m or hands it on. The IPPROTO_DONE result tells the IPv6 input loop that no further
  // header is left to process.
  mbuf* m = *mp;
  const int off = *offp;
  *mp = nullptr;
  // Both headers are read through raw pointers below, so they must lie in the first mbuf.
  if (!ip6_first_mbuf_holds(m, off + kUdpHdr)) {
    m_freem(m);
    return IPPROTO_DONE;
  }
  stat_inc(udpstat.udps_ipackets);
  const ip6_hdr* ip6 = mtod(m, const ip6_hdr*);
  const auto* uh = reinterpret_cast<const udphdr*>(mtod(m, char*) + off);
  const int plen = m->m_pkthdr.len - off;
  const int ulen = ntohs(uh->uh_ulen);
  // The lengths must agree exactly; extra bytes are not trimmed as they are in udp_input. A UDP
  // length of zero is rejected here too.
  if (plen != ulen) {
    stat_inc(udpstat.udps_badlen);
    m_freem(m);
    return IPPROTO_DONE;
  }
  // The checksum is mandatory over IPv6.
  if (uh->uh_sum == 0) {
    stat_inc(udpstat.udps_nosum);
    m_freem(m);
    return IPPROTO_DONE;
  }
  if (in6_cksum(m, IPPROTO_UDP, static_cast<uint32_t>(off), static_cast<uint32_t>(ulen)) != 0) {
    stat_inc(udpstat.udps_badsum);
    m_freem(m);
    return IPPROTO_DONE;
  }
  sockaddr_in6 fromsa;
  init_sin6(&fromsa, m);
  fromsa.sin6_port = uh->uh_sport;
  const in6_addr src = ip6->ip6_src;
  const in6_addr dst = ip6->ip6_dst;
  const uint16_t sport = uh->uh_sport;
  const uint16_t dport = uh->uh_dport;

  if (IN6_IS_ADDR_MULTICAST(&dst)) {
    INP_INFO_RLOCK(&udbinfo);
    inpcb* last = nullptr;
    inpcb* inp;
    LIST_FOREACH(inp, &udb, list_link) {
      if ((inp->vflag & INPV_IPV6) == 0 || inp->local_port != dport) continue;
      if (!unspec(&inp->local_addr) && !IN6_ARE_ADDR_EQUAL(&inp->local_addr, &dst)) continue;
      if (!unspec(&inp->foreign_addr) &&
          (!IN6_ARE_ADDR_EQUAL(&inp->foreign_addr, &src) || inp->foreign_port != sport))
        continue;
      // Works like the scan in udp_input: earlier matches get copies and the last one gets the
      // original packet.
      if (last != nullptr) {
        if (mbuf* n = m_copypacket(m, M_DONTWAIT)) {
          INP_LOCK(last);
          udp6_append(last, n, off + kUdpHdr, &fromsa);
          INP_UNLOCK(last);
        }
      }
      last = inp;
      if (last->socket == nullptr ||
          (so_options_locked(last->socket) & (SO_REUSEPORT | SO_REUSEADDR)) == 0)
        break;
    }
    if (last == nullptr) {
      INP_INFO_RUNLOCK(&udbinfo);
      stat_inc(udpstat.udps_noport);
      stat_inc(udpstat.udps_noportmcast);
      m_freem(m);
      return IPPROTO_DONE;
    }
    INP_LOCK(last);
    udp6_append(last, m, off + kUdpHdr, &fromsa);
    INP_UNLOCK(last);
    INP_INFO_RUNLOCK(&udbinfo);
    return IPPROTO_DONE;
  }

  INP_INFO_RLOCK(&udbinfo);
  inpcb* inp = in6_pcblookup_hash(&udbinfo, &src, sport, &dst, dport, 1);
  if (inp == nullptr) {
    INP_INFO_RUNLOCK(&udbinfo);
    stat_inc(udpstat.udps_noport);
    if (m->m_flags & M_MCAST) {
      stat_inc(udpstat.udps_noportmcast);
      m_freem(m);
      return IPPROTO_DONE;
    }
    icmp6_error(m, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT, 0);
    return IPPROTO_DONE;
  }
  INP_LOCK(inp);
  udp6_append(inp, m, off + kUdpHdr, &fromsa);
  INP_UNLOCK(inp);
  INP_INFO_RUNLOCK(&udbinfo);
  return IPPROTO_DONE;
}

// ---- control input ----

void udp_ctlinput(int cmd, sockaddr* sa, void* vip) {
  if (sa == nullptr || sa->sa_family != AF_INET || sa->sa_len != sizeof(sockaddr_in)) return;
  const in_addr faddr = reinterpret_cast<sockaddr_in*>(sa)->sin_addr;
  if (faddr.s_addr == INADDR_ANY) return;
  // cmd is used as an index into inetctlerrmap below, so its range has to be checked first.
  if (cmd < 0 || cmd >= PRC_NCMDS) return;
  // Redirects change nothing here.
  if (cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST) return;
  auto* h = static_cast<ip*>(vip);
  // A dead host concerns each PCB that talks to it, so the quoted header is ignored and the
  // notification goes by address alone.
  if (cmd == PRC_HOSTDEAD)
    h = nullptr;
  else if (inetctlerrmap[cmd] == 0)
    return;
  if (h == nullptr) {
    in_pcbnotifyall(&udbinfo, faddr, inetctlerrmap[cmd], udp_notify);
    return;
  }
  // The quoted datagram: our port and address are its source.
  const auto* uh = reinterpret_cast<const udphdr*>(reinterpret_cast<const char*>(h) +
                                                   (ip_hl(h) << 2));
  INP_INFO_RLOCK(&udbinfo);
  // The final 0 rules out wildcard matches, so the error reaches a PCB connected to exactly this
  // peer, and an unconnected socket that sent the datagram is not told.
  inpcb* inp = in_pcblookup_hash(&udbinfo, faddr, uh->uh_dport, h->ip_src, uh->uh_sport, 0);
  if (inp != nullptr) {
    INP_LOCK(inp);
    if (inp->socket != nullptr) udp_notify(inp, inetctlerrmap[cmd]);
    INP_UNLOCK(inp);
  }
  INP_INFO_RUNLOCK(&udbinfo);
}

void udp6_ctlinput(int cmd, sockaddr* sa, void* d) {
  if (sa == nullptr || sa->sa_family != AF_INET6 || sa->sa_len != sizeof(sockaddr_in6)) return;
  if (cmd < 0 || cmd >= PRC_NCMDS) return;
  inpcb_notify_t notify = udp_notify;
  // A redirect changes the route and is no error for the socket, so in6_rtchange replaces
  // udp_notify. Clearing d widens it to the whole destination, whatever the ports.
  if (cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST) {
    notify = in6_rtchange;
    d = nullptr;
  } else if (cmd == PRC_HOSTDEAD) {
    d = nullptr;
  } else if (inet6ctlerrmap[cmd] == 0) {
    return;
  }
  sockaddr_in6 sa6_any{};
  sa6_any.sin6_len = sizeof(sa6_any);
  sa6_any.sin6_family = AF_INET6;
  if (d == nullptr) {
    in6_pcbnotify(&udbinfo, sa, 0, reinterpret_cast<const sockaddr*>(&sa6_any), 0, cmd, nullptr,
                  notify);
    return;
  }
  auto* ip6cp = static_cast<ip6_ctlparam*>(d);
  mbuf* m = ip6cp->ip6c_m;
  const int off = ip6cp->ip6c_off;
  udphdr uh{};
  // Four bytes are enough, because the source and destination ports come first in the UDP header.
  // The rest of uh stays zero and is not used.
  if (m == nullptr || m->m_pkthdr.len < off + 4 ||
      m_copydata(m, off, 4, reinterpret_cast<char*>(&uh)) != 0) {
    in6_pcbnotify(&udbinfo, sa, 0, reinterpret_cast<const sockaddr*>(&sa6_any), 0, cmd, nullptr,
                  notify);
    return;
  }
  // The quoted datagram was sent from here, so its destination port is the PCB's foreign port and
  // its source port the local one.
  in6_pcbnotify(&udbinfo, sa, uh.uh_dport, reinterpret_cast<const sockaddr*>(ip6cp->ip6c_src),
                uh.uh_sport, cmd, ip6cp->ip6c_cmdarg, notify);
}

// ---- output ----

namespace {

// Sends m over IPv4 from the socket's PCB; addr (an IPv4 socket address)
// and control are optional. Consumes m and control.
int udp_output(socket* so, mbuf* m, sockaddr* addr, mbuf* control) {
  const int len = m->m_pkthdr.len;
  // Frees whatever is still owned and passes the error through, so each early return keeps the
  // promise to consume m and control.
  auto fail = [&](int error) {
    m_freem(m);
    if (control != nullptr) m_freem(control);
    return error;
  };
  // Keeps the total within IP's 16-bit length: with 28 bytes of headers, at most 65507 bytes of
  // payload pass.
  if (len + kIpHdr + kUdpHdr > IP_MAXPACKET) return fail(EMSGSIZE);

  in_addr src{INADDR_ANY};
  bool have_src = false;
  if (control != nullptr) {
    if (control->m_next != nullptr) return fail(EINVAL);
    const char* p = mtod(control, const char*);
    int left = control->m_len;
    while (left > 0) {
      if (left < static_cast<int>(sizeof(cmsghdr))) return fail(EINVAL);
      cmsghdr cm;
      std::memcpy(&cm, p, sizeof(cm));
      // A zero length would keep the loop from advancing, and one beyond the remaining bytes would
      // make the copies read past the buffer.
      if (cm.cmsg_len == 0 || cm.cmsg_len > static_cast<uint32_t>(left)) return fail(EINVAL);
      if (cm.cmsg_level == IPPROTO_IP) {
        if (cm.cmsg_type != IP_SENDSRCADDR) return fail(ENOPROTOOPT);
        if (cm.cmsg_len != CMSG_LEN(sizeof(in_addr))) return fail(EINVAL);
        std::memcpy(&src, p + CMSG_ALIGN(sizeof(cmsghdr)), sizeof(src));
        have_src = true;
      }
      // Messages start at aligned offsets, so the step is rounded up. It may push left below zero
      // after an unpadded last message, which ends the loop.
      const int step = static_cast<int>(CMSG_ALIGN(cm.cmsg_len));
      p += step;
      left -= step;
    }
    m_freem(control);
    // fail and release free control when it is not null, so it must be cleared once freed.
    control = nullptr;
  }

  inpcb* inp = sotoinpcb(so);
  if (inp == nullptr) return fail(EINVAL);
  // Decided before the PCB is locked, because the table lock has to come first and cannot be added
  // later.
  const bool table = addr != nullptr || have_src;
  if (table) INP_INFO_WLOCK(&udbinfo);
  INP_LOCK(inp);
  auto release = [&](int error) {
    INP_UNLOCK(inp);
    if (table) INP_INFO_WUNLOCK(&udbinfo);
    return fail(error);
  };

  in_addr_t laddr = inp_laddr(inp).s_addr;
  uint16_t lport = inp->local_port;
  if (have_src) {
    if (lport == 0) return release(EINVAL);
    sockaddr_in ssin = sin_of(src, lport);
    in_addr_t chosen = INADDR_ANY;
    // Checks the requested source address against the port the socket already has and returns the
    // result in locals, so the PCB keeps its own binding and the choice holds for this datagram
    // alone.
    const int error = in_pcbbind_setup(inp, reinterpret_cast<sockaddr*>(&ssin), &chosen, &lport);
    if (error != 0) return release(error);
    laddr = chosen;
  }
  in_addr_t faddr;
  uint16_t fport;
  if (addr != nullptr) {
    if (inp_faddr(inp).s_addr != INADDR_ANY) return release(EISCONN);
    // Works out all four endpoint values without connecting the PCB. laddr and lport go in with
    // the values settled above and may come back filled in.
    const int error = in_pcbconnect_setup(inp, addr, &laddr, &lport, &faddr, &fport, nullptr);
    if (error != 0) return release(error);
    // in_pcbconnect_setup leaves a newly picked port in lport. Until the PCB is in the hash,
    // lookups by that port could not find it for replies. If the insertion fails, the port is
    // taken back so that the PCB does not claim one it is not hashed under.
    if (inp_laddr(inp).s_addr == INADDR_ANY && inp->local_port == 0) {
      // The socket keeps the port it was given and stays unconnected.
      inp->local_port = lport;
      if (in_pcbinshash(inp) != 0) {
        inp->local_port = 0;
        return release(EAGAIN);
      }
      inp->flags |= INPF_ANONPORT;
    }
  } else {
    if (inp_faddr(inp).s_addr == INADDR_ANY) return release(ENOTCONN);
    faddr = inp_faddr(inp).s_addr;
    fport = inp->foreign_port;
  }

  M_PREPEND(m, kIpHdr + kUdpHdr, M_DONTWAIT);
  // M_PREPEND frees the chain when it fails and control is already gone, so releasing the locks is
  // all that remains.
  if (m == nullptr) {
    INP_UNLOCK(inp);
    if (table) INP_INFO_WUNLOCK(&udbinfo);
    return ENOBUFS;
  }
  ip* h = mtod(m, ip*);
  std::memset(h, 0, kIpHdr + kUdpHdr);
  auto* uh = reinterpret_cast<udphdr*>(mtod(m, char*) + kIpHdr);
  h->ip_p = IPPROTO_UDP;
  h->ip_src.s_addr = laddr;
  h->ip_dst.s_addr = faddr;
  uh->uh_sport = lport;
  uh->uh_dport = fport;
  uh->uh_ulen = htons(static_cast<uint16_t>(len + kUdpHdr));
  if (inp->flags & INPF_DONTFRAG) h->ip_off = IP_DF;
  const bool ones = (inp->flags & INPF_ONESBCAST) != 0;
  // Holds just the pseudo-header sum; the flag and offset below let the interface or ip_output
  // finish it over the data. It must use the address that goes on the wire, which is all-ones for
  // a ONESBCAST socket. The 16-bit sum cannot overflow: 65507 + 8 + 17 is 65532.
  uh->uh_sum = in_pseudo(laddr, ones ? htonl(INADDR_BROADCAST) : faddr,
                         htons(static_cast<uint16_t>(len + kUdpHdr + IPPROTO_UDP)));
  m->m_pkthdr.csum_flags = CSUM_UDP;
  m->m_pkthdr.csum_data = static_cast<int>(offsetof(udphdr, uh_sum));
  // Stored in host order, as ip_output expects, unlike uh_ulen above.
  h->ip_len = static_cast<uint16_t>(kIpHdr + kUdpHdr + len);
  h->ip_ttl = inp->ip_ttl;
  h->ip_tos = inp->ip_tos;
  stat_inc(udpstat.udps_opackets);

  const int options = so_options_locked(so);
  int ipflags = (options & SO_DONTROUTE) != 0 ? IP_ROUTETOIF : 0;
  if (options & SO_BROADCAST) ipflags |= IP_ALLOWBROADCAST;
  if (ones) ipflags |= IP_SENDONES;
  if (table) INP_INFO_WUNLOCK(&udbinfo);
  // The PCB lock stays held because the options and multicast options passed here belong to the
  // PCB.
  const int error = ip_output(m, inp->ip4_options, nullptr, ipflags, inp->ip4_moptions);
  INP_UNLOCK(inp);
  return error;
}

// Sends m over IPv6; table and PCB locked by the caller.
int udp6_output(inpcb* inp, mbuf* m, sockaddr* addr, mbuf* control) {
  ip6_pktopts opt;
  ip6_pktopts* optp = inp->ip6_outputopts;
  if (control != nullptr) {
    ip6_initpktopts(&opt);
    // Parses the control data into opt, with the socket's own options as the base. opt may point
    // into control, so both are kept until after ip6_output and released together in done.
    const int error = ip6_setpktopts(control, &opt, inp->ip6_outputopts, 0, IPPROTO_UDP);
    if (error != 0) {
      ip6_clearpktopts(&opt, -1);
      m_freem(m);
      m_freem(control);
      return error;
    }
    optp = &opt;
  }
  // free_m is false once m has been handed to ip6_output or already freed by M_PREPEND; passing
  // true then would free it twice.
  auto done = [&](int error, bool free_m) {
    if (free_m && m != nullptr) m_freem(m);
    if (control != nullptr) {
      ip6_clearpktopts(&opt, -1);
      m_freem(control);
    }
    return error;
  };
  const bool v6only = (inp->flags & INPF_V6ONLY) != 0;
  in6_addr laddr;
  in6_addr faddr;
  uint16_t fport;
  ifnet* oifp = nullptr;
  if (addr != nullptr) {
    sockaddr_in6 sin6;
    // Works on a copy, because the scope steps below rewrite the address and the caller's must
    // stay as it was. udp6_send has already checked the length and family.
    std::memcpy(&sin6, addr, sizeof(sin6));
    if (sin6.sin6_port == 0) return done(EADDRNOTAVAIL, true);
    if (!unspec(&inp->foreign_addr)) return done(EISCONN, true);
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
      if (v6only || (!unspec(&inp->local_addr) && !IN6_IS_ADDR_V4MAPPED(&inp->local_addr)))
        return done(EINVAL, true);
      return done(EAFNOSUPPORT, true);  // IPv4 does not leave through this path
    }
    // Must be noted before sa6_embedscope runs. When the caller gave no zone and no default
    // applies, the zone is filled in later from the interface that source selection picks.
    const bool scope_ambiguous = sin6.sin6_scope_id == 0 && !ip6_use_defzone;
    int error = sa6_embedscope(&sin6, ip6_use_defzone);
    if (error != 0) return done(error, true);
    route_in6 ro{};
    const in6_addr* in6a = in6_selectsrc(&sin6, optp, inp->ip6_moptions, &ro, &inp->local_addr,
                                         &oifp, &error);
    // The route served just to choose the source address, so its reference is dropped here;
    // ip6_output gets no route and finds its own.
    if (ro.ro_rt != nullptr) RTFREE(ro.ro_rt);
    if (in6a == nullptr) return done(error != 0 ? error : EADDRNOTAVAIL, true);
    laddr = *in6a;
    if (scope_ambiguous && oifp != nullptr) {
      error = in6_setscope(&sin6.sin6_addr, oifp, nullptr);
      if (error != 0) return done(error, true);
    }
    // The port is stored in the PCB, and the UDP header below takes its source port from there.
    if (inp->local_port == 0) {
      error = in6_pcbsetport(&inp->local_addr, inp);
      if (error != 0) return done(error, true);
    }
    faddr = sin6.sin6_addr;
    fport = sin6.sin6_port;
  } else {
    if (unspec(&inp->foreign_addr)) return done(ENOTCONN, true);
    if (IN6_IS_ADDR_V4MAPPED(&inp->foreign_addr)) return done(v6only ? EINVAL : EAFNOSUPPORT, true);
    laddr = inp->local_addr;
    faddr = inp->foreign_addr;
    fport = inp->foreign_port;
  }

  const int plen = m->m_pkthdr.len + kUdpHdr;
  M_PREPEND(m, kIp6Hdr + kUdpHdr, M_DONTWAIT);
  if (m == nullptr) return done(ENOBUFS, false);
  auto* ip6 = mtod(m, ip6_hdr*);
  auto* uh = reinterpret_cast<udphdr*>(mtod(m, char*) + kIp6Hdr);
  uh->uh_sport = inp->local_port;
  uh->uh_dport = fport;
  // A length that does not fit in 16 bits is sent as zero: 65527 bytes of payload give 65535,
  // which fits, while 65528 give 65536 and yield 0.
  uh->uh_ulen = plen <= 0xffff ? htons(static_cast<uint16_t>(plen)) : 0;
  uh->uh_sum = 0;
  // The flow word covers the first four bytes of the header, version included, so it must be
  // written before ip6_vfc; the other way round would erase the version.
  ip6->ip6_flow = inp->flow & IPV6_FLOWINFO_MASK;
  ip6->ip6_vfc = static_cast<uint8_t>((ip6->ip6_vfc & ~IPV6_VERSION_MASK) | IPV6_VERSION);
  ip6->ip6_nxt = IPPROTO_UDP;
  ip6->ip6_hlim = static_cast<uint8_t>(in6_selecthlim(inp, oifp));
  ip6->ip6_src = laddr;
  ip6->ip6_dst = faddr;
  ip6->ip6_plen = htons(static_cast<uint16_t>(plen <= 0xffff ? plen : 0));
  // The sum covers both addresses and the whole UDP part, so they must be in place and uh_sum must
  // be zero by now.
  uint16_t sum = static_cast<uint16_t>(
      in6_cksum(m, IPPROTO_UDP, static_cast<uint32_t>(kIp6Hdr), static_cast<uint32_t>(plen)));
  // Zero on the wire means no checksum, which udp6_input rejects. 0xffff is the same value in
  // ones' complement arithmetic, so it is sent instead.
  if (sum == 0) sum = 0xffff;
  uh->uh_sum = sum;
  stat_inc(udpstat.udps_opackets);
  const int error = ip6_output(m, optp, nullptr, 0, inp->ip6_moptions, nullptr, inp);
  return done(error, false);
}

// ---- IPv4 user requests ----

int udp_attach(socket* so, int /*proto*/, call_context* /*td*/) {
  if (sotoinpcb(so) != nullptr) return EINVAL;
  udp_init();
  INP_INFO_WLOCK(&udbinfo);
  int error = soreserve(so, static_cast<uint32_t>(udp_sendspace),
                        static_cast<uint32_t>(udp_recvspace));
  if (error == 0) error = in_pcballoc(so, &udbinfo);
  if (error != 0) {
    INP_INFO_WUNLOCK(&udbinfo);
    return error;
  }
  inpcb* inp = sotoinpcb(so);
  INP_LOCK(inp);
  inp->vflag |= INPV_IPV4;
  inp->ip_ttl = static_cast<uint8_t>(ip_defttl);
  INP_UNLOCK(inp);
  INP_INFO_WUNLOCK(&udbinfo);
  return 0;
}

// Runs fn with the table and the socket's PCB locked; EINVAL without a PCB.
// A detaching fn frees the PCB, and its lock with it.
template <typename Fn>
int with_pcb(socket* so, Fn fn, bool detaches = false) {
  // The table lock is taken before so_pcb is read, because detaching also runs under it; the PCB
  // cannot vanish between the read and the lock.
  INP_INFO_WLOCK(&udbinfo);
  inpcb* inp = sotoinpcb(so);
  if (inp == nullptr) {
    INP_INFO_WUNLOCK(&udbinfo);
    return EINVAL;
  }
  INP_LOCK(inp);
  const int error = fn(inp);
  if (!detaches && sotoinpcb(so) == inp) INP_UNLOCK(inp);
  INP_INFO_WUNLOCK(&udbinfo);
  return error;
}

// Clears just the flag. soisdisconnected would also shut both directions, while a disconnected UDP
// socket must still be able to send, receive and connect again.
void clear_connected(socket* so) {
  SOCK_LOCK(so);
  so->so_state &= static_cast<uint16_t>(~SS_ISCONNECTED);
  SOCK_UNLOCK(so);
}

int udp_bind(socket* so, sockaddr* nam, call_context* /*td*/) {
  return with_pcb(so, [&](inpcb* inp) { return in_pcbbind(inp, nam); });
}

int udp_connect(socket* so, sockaddr* nam, call_context* /*td*/) {
  return with_pcb(so, [&](inpcb* inp) {
    if (inp_faddr(inp).s_addr != INADDR_ANY) return EISCONN;
    const int error = in_pcbconnect(inp, nam);
    if (error == 0) soisconnected(so);
    return error;
  });
}

int udp_disconnect(socket* so) {
  return with_pcb(so, [&](inpcb* inp) {
    if (inp_faddr(inp).s_addr == INADDR_ANY) return ENOTCONN;
    // Connecting may have filled in the local address for that one peer, so it is reset as well.
    // The local port stays, and the socket keeps receiving on it.
    inp_set_laddr(inp, in_addr{INADDR_ANY});
    in_pcbdisconnect(inp);
    clear_connected(so);
    return 0;
  });
}

int udp_detach(socket* so) {
  return with_pcb(so, [&](inpcb* inp) {
    in_pcbdetach(inp);
    return 0;
  }, true);
}

int udp_abort(socket* so) {
  soisdisconnected(so);
  return udp_detach(so);
}

// Closes the sending side; the PCB stays in the table, so datagrams still arrive. It touches
// nothing specific to a family and so serves both request tables.
int udp_shutdown(socket* so) {
  return with_pcb(so, [&](inpcb*) {
    socantsendmore(so);
    return 0;
  });
}

int udp_send(socket* so, int /*flags*/, mbuf* m, sockaddr* addr, mbuf* control,
             call_context* /*td*/) {
  return udp_output(so, m, addr, control);
}

int udp_peeraddr(socket* so, sockaddr** nam) { return in_setpeeraddr(so, nam, &udbinfo); }
int udp_sockaddr(socket* so, sockaddr** nam) { return in_setsockaddr(so, nam, &udbinfo); }
int udp_sosetlabel(socket* so) {
  in_pcbsosetlabel(so);
  return 0;
}

// ---- IPv6 user requests ----

int udp6_attach(socket* so, int /*proto*/, call_context* /*td*/) {
  if (sotoinpcb(so) != nullptr) return EINVAL;
  udp_init();
  INP_INFO_WLOCK(&udbinfo);
  int error = 0;
  // Space is reserved when either buffer has no limit yet; limits that are already set stay as
  // they are.
  if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0)
    error = soreserve(so, static_cast<uint32_t>(udp_sendspace),
                      static_cast<uint32_t>(udp_recvspace));
  if (error == 0) error = in_pcballoc(so, &udbinfo);
  if (error != 0) {
    INP_INFO_WUNLOCK(&udbinfo);
    return error;
  }
  inpcb* inp = sotoinpcb(so);
  INP_LOCK(inp);
  inp->vflag |= INPV_IPV6;
  if ((inp->flags & INPF_V6ONLY) == 0) inp->vflag |= INPV_IPV4;
  // A value of -1 means none was set on the socket, so in6_selecthlim falls back to the
  // interface's or the system's hop limit.
  inp->ip6_hops = -1;
  inp->ip6_cksum = -1;
  // Needed on an IPv6 socket too, since its IPv4 traffic leaves through udp_output, which takes
  // the TTL from this field.
  inp->ip_ttl = static_cast<uint8_t>(ip_defttl);
  INP_UNLOCK(inp);
  INP_INFO_WUNLOCK(&udbinfo);
  return 0;
}

int udp6_bind(socket* so, sockaddr* nam, call_context* /*td*/) {
  return with_pcb(so, [&](inpcb* inp) {
    // Starts from IPv6 alone and adds IPv4 where the address allows it. Without V6ONLY, the
    // unspecified address or no address serves both families, a mapped address serves IPv4 alone,
    // and any other IPv6 address stays IPv6 alone. The input scans rely on these flags.
    inp->vflag &= static_cast<uint8_t>(~INPV_IPV4);
    inp->vflag |= INPV_IPV6;
    if ((inp->flags & INPF_V6ONLY) == 0 && nam != nullptr &&
        nam->sa_len == sizeof(sockaddr_in6) && nam->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(nam);
      if (unspec(&sin6->sin6_addr)) {
        inp->vflag |= INPV_IPV4;
      } else if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
        sockaddr_in sin = sin6_to_sin(sin6);
        inp->vflag |= INPV_IPV4;
        inp->vflag &= static_cast<uint8_t>(~INPV_IPV6);
        return in_pcbbind(inp, reinterpret_cast<sockaddr*>(&sin));
      }
    } else if ((inp->flags & INPF_V6ONLY) == 0 && nam == nullptr) {
      inp->vflag |= INPV_IPV4;
    }
    return in6_pcbbind(inp, nam);
  });
}

int udp6_connect(socket* so, sockaddr* nam, call_context* /*td*/) {
  if (nam == nullptr || nam->sa_len != sizeof(sockaddr_in6)) return EINVAL;
  if (nam->sa_family != AF_INET6) return EAFNOSUPPORT;
  return with_pcb(so, [&](inpcb* inp) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(nam);
    const bool v6only = (inp->flags & INPF_V6ONLY) != 0;
    if (!v6only && IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      if (!unspec(&inp->foreign_addr)) return EISCONN;
      sockaddr_in sin = sin6_to_sin(sin6);
      const int error = in_pcbconnect(inp, reinterpret_cast<sockaddr*>(&sin));
      if (error == 0) {
        // From here on the PCB is IPv4 alone: udp6_send and udp6_disconnect pick the IPv4 path by
        // this flag, and the IPv6 multicast scan skips the PCB.
        inp->vflag |= INPV_IPV4;
        inp->vflag &= static_cast<uint8_t>(~INPV_IPV6);
        soisconnected(so);
      }
      return error;
    }
    if (!unspec(&inp->foreign_addr)) return EISCONN;
    const int error = in6_pcbconnect(inp, nam);
    if (error == 0) {
      if (!v6only) {
        // Dropping the IPv4 flag makes a later send without an address, and a disconnect, stay on
        // the IPv6 path.
        inp->vflag &= static_cast<uint8_t>(~INPV_IPV4);
        inp->vflag |= INPV_IPV6;
      }
      soisconnected(so);
    }
    return error;
  });
}

int udp6_disconnect(socket* so) {
  INP_INFO_WLOCK(&udbinfo);
  inpcb* inp = sotoinpcb(so);
  if (inp == nullptr) {
    INP_INFO_WUNLOCK(&udbinfo);
    return EINVAL;
  }
  INP_LOCK(inp);
  if (inp->vflag & INPV_IPV4) {
    // udp_disconnect takes both locks itself, so they are released first. Its result is ignored:
    // an unconnected socket returns 0 here, just as on the IPv6 path below.
    INP_UNLOCK(inp);
    INP_INFO_WUNLOCK(&udbinfo);
    (void)udp_disconnect(so);
    return 0;
  }
  if (!unspec(&inp->foreign_addr)) {
    inp->local_addr = in6addr_any;
    in6_pcbdisconnect(inp);
    clear_connected(so);
  }
  if (sotoinpcb(so) == inp) INP_UNLOCK(inp);
  INP_INFO_WUNLOCK(&udbinfo);
  return 0;
}

int udp6_detach(socket* so) {
  return with_pcb(so, [&](inpcb* inp) {
    in6_pcbdetach(inp);
    return 0;
  }, true);
}

int udp6_abort(socket* so) {
  soisdisconnected(so);
  return udp6_detach(so);
}

int udp6_send(socket* so, int flags, mbuf* m, sockaddr* addr, mbuf* control, call_context* td) {
  auto fail = [&](int error) {
    m_freem(m);
    if (control != nullptr) m_freem(control);
    return error;
  };
  if (addr != nullptr) {
    if (addr->sa_len != sizeof(sockaddr_in6)) return fail(EINVAL);
    if (addr->sa_family != AF_INET6) return fail(EAFNOSUPPORT);
  }
  INP_INFO_WLOCK(&udbinfo);
  inpcb* inp = sotoinpcb(so);
  if (inp == nullptr) {
    INP_INFO_WUNLOCK(&udbinfo);
    return fail(EINVAL);
  }
  INP_LOCK(inp);
  if ((inp->flags & INPF_V6ONLY) == 0) {
    // With an address, its form decides the family; without one, the flag left by bind or connect
    // does.
    const bool to_v4 = addr != nullptr
                           ? IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<sockaddr_in6*>(addr)->sin6_addr)
                           : (inp->vflag & INPV_IPV4) != 0;
    if (to_v4) {
      // IPv4 endpoints are kept in their IPv4 form: a PCB that can carry
      // IPv4 has either no local address or an IPv4 one.
      const bool can_v4 = (inp->vflag & INPV_IPV4) != 0 || unspec(&inp->local_addr);
      // udp_output takes these locks again, so both have to go first. can_v4 is worked out before
      // that, while the PCB is still protected.
      INP_UNLOCK(inp);
      INP_INFO_WUNLOCK(&udbinfo);
      if (!can_v4) return fail(EINVAL);
      if (addr == nullptr) return udp_send(so, flags, m, nullptr, control, td);
      sockaddr_in sin = sin6_to_sin(reinterpret_cast<sockaddr_in6*>(addr));
      return udp_send(so, flags, m, reinterpret_cast<sockaddr*>(&sin), control, td);
    }
  }
  const int error = udp6_output(inp, m, addr, control);
  INP_UNLOCK(inp);
  INP_INFO_WUNLOCK(&udbinfo);
  return error;
}

}  // namespace

// The entries are positional, so they must stay in the order of the pr_usrreqs members; a null
// leaves that slot to the protocol layer's default.
pr_usrreqs udp_usrreqs = {
    udp_abort,
    nullptr,  // accept: default
    udp_attach,
    udp_bind,
    udp_connect,
    nullptr,  // connect2: default
    in_control,
    udp_detach,
    udp_disconnect,
    nullptr,  // listen: default
    udp_peeraddr,
    nullptr,  // rcvd: default
    nullptr,  // rcvoob: default
    udp_send,
    nullptr,  // sense: default
    udp_shutdown,
    udp_sockaddr,
    nullptr,  // sosend, soreceive, sopoll: defaults
    nullptr,
    nullptr,
    udp_sosetlabel,
};

// Uses the same slot order as udp_usrreqs. The mapped address calls report an IPv4 endpoint in its
// IPv4-mapped form, so an IPv6 socket's user gets IPv6 addresses in either case.
pr_usrreqs udp6_usrreqs = {
    udp6_abort,
    nullptr,
    udp6_attach,
    udp6_bind,
    udp6_connect,
    nullptr,
    in6_control,
    udp6_detach,
    udp6_disconnect,
    nullptr,
    in6_mapped_peeraddr,
    nullptr,
    nullptr,
    udp6_send,
    nullptr,
    udp_shutdown,
    in6_mapped_sockaddr,
    nullptr,
    nullptr,
    nullptr,
    udp_sosetlabel,
};

}  // namespace ovtcpip

// IPv6 input: the fixed header checks, the hop-by-hop options header, and the
// hand-over from header to header through the protocol switch.
//
// Every packet the tunnel receives arrives here on the IPv6 input queue's
// thread, one at a time; ip6_input and the upper-layer routines it calls run
// on that thread. There is no forwarding: a packet is taken only when it is
// addressed to one of tun0's addresses or to all nodes, and the upper layers
// find their sockets by the addresses in the packet. The address checks take
// the interface's address lock for a moment; nothing else here locks.

#include <atomic>
#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/netisr.h"
#include "ovtcpip/netinet/icmp6.h"
#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet6/frag6.h"
#include "ovtcpip/netinet6/in6_src.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/netinet6/scope6_var.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socket.h"

namespace ovtcpip {

struct ip6stat ip6stat;

int ip6_defhlim = IPV6_DEFHLIM;
int ip6_defmcasthlim = 1;
int ip6_hdrnestlimit = 50;
int ip6_auto_flowlabel = 1;
int ip6_v6only = 1;
int ip6_use_defzone = 0;
int ip6_prefer_tempaddr = 0;
int icmp6errppslim = 100;
int ip6_maxfragpackets = 1024;
int ip6_maxfrags = 1024;

uint8_t ip6_protox[256];
packet_queue ip6intrq;

namespace {

inline constexpr int M_LOOP = M_PROTO4;  // looped back by this stack

constexpr int kHdrLen = static_cast<int>(sizeof(ip6_hdr));

// Index of e in inet6sw.
int protosw_index(const protosw* e) { return static_cast<int>(e - inet6domain.dom_protosw); }

void fill_protox() {
  int raw = -1;
  for (protosw* pr = inet6domain.dom_protosw; pr < inet6domain.dom_protoswNPROTOSW; pr++) {
    if (pr->pr_domain != nullptr && pr->pr_domain->dom_family == AF_INET6 &&
        pr->pr_type == SOCK_RAW && pr->pr_protocol == IPPROTO_RAW) {
      raw = protosw_index(pr);
      break;
    }
  }
  if (raw < 0) raw = 0;
  std::memset(ip6_protox, raw, sizeof(ip6_protox));
  for (protosw* pr = inet6domain.dom_protosw; pr < inet6domain.dom_protoswNPROTOSW; pr++) {
    if (pr->pr_domain == nullptr || pr->pr_domain->dom_family != AF_INET6) continue;
    if (pr->pr_protocol == 0 || pr->pr_protocol == IPPROTO_RAW) continue;
    if (pr->pr_input.v6 == nullptr) continue;
    if (pr->pr_protocol < 0 || pr->pr_protocol > 255) continue;
    ip6_protox[pr->pr_protocol] = static_cast<uint8_t>(protosw_index(pr));
  }
}

// The first mbuf must hold len bytes. A single mbuf that is shorter is a
// truncated packet; a longer chain (only packets of 4096 bytes and more stay
// chains) is pulled up only when the stack looped it back. false: consumed.
bool first_mbuf_holds(mbuf*& m, int len) {
  if (m->m_len >= len) return true;
  if (m->m_next == nullptr) {
    ip6stat_inc(ip6stat.too_short);
    in6_ifstat_inc(m->m_pkthdr.rcvif, ifs6_in_truncated);
    m_freem(m);
    return false;
  }
  if (m->m_flags & M_LOOP) {
    m = m_pullup(m, len);
    if (m == nullptr) {
      ip6stat_inc(ip6stat.hdr_not_contig);
      return false;
    }
    return true;
  }
  ip6stat_inc(ip6stat.hdr_not_contig);
  m_freem(m);
  return false;
}

void count_shape(const mbuf* m) {
  if (m->m_flags & M_EXT) {
    ip6stat_inc(m->m_next != nullptr ? ip6stat.ext_chain : ip6stat.one_ext);
    return;
  }
  if (m->m_next == nullptr) {
    ip6stat_inc(ip6stat.one_mbuf);
    return;
  }
  const ifnet* ifp = m->m_pkthdr.rcvif;
  int idx = ifp != nullptr ? ifp->if_index : 0;
  if (idx >= 32) idx = 0;
  ip6stat_inc(ip6stat.mbuf_chain[idx]);
}

// Copies a short chain into one mbuf so that header checks are plain length
// comparisons. Null when no buffer could be had (the chain is freed).
mbuf* compact(mbuf* m) {
  if (m->m_next == nullptr || m->m_pkthdr.len >= MCLBYTES) return m;
  mbuf* n = m_gethdr(M_DONTWAIT, MT_HEADER);
  if (n != nullptr && m->m_pkthdr.len > MHLEN) {
    m_clget(n, M_DONTWAIT);
    if (!(n->m_flags & M_EXT)) {
      m_free(n);
      n = nullptr;
    }
  }
  if (n == nullptr) {
    m_freem(m);
    return nullptr;
  }
  m_move_pkthdr(n, m);
  m_copydata(m, 0, n->m_pkthdr.len, mtod(n, char*));
  n->m_len = n->m_pkthdr.len;
  m_freem(m);
  return n;
}

void drop_bad_scope(mbuf* m, bool address_error) {
  ip6stat_inc(ip6stat.bad_scope);
  if (address_error) in6_ifstat_inc(m->m_pkthdr.rcvif, ifs6_in_addrerr);
  m_freem(m);
}

uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

// The only groups this node belongs to: all nodes, link-local and
// interface-local (zone already embedded, so it is compared without it).
bool is_joined_group(const in6_addr* dst) {
  in6_addr a = *dst;
  in6_clearscope(&a);
  static constexpr uint8_t kAllNodesTail[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.s6_addr[0] == 0xff && (a.s6_addr[1] == 0x01 || a.s6_addr[1] == 0x02) &&
         std::memcmp(a.s6_addr + 2, kAllNodesTail, sizeof(kAllNodesTail)) == 0;
}

// Offset of the first option byte of a hop-by-hop header behind the fixed
// header: ICMPv6 error pointers count from the start of the packet.
constexpr int kHopOptsStart = kHdrLen + 2;

}  // namespace

void ip6_init() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  fill_protox();
  ip6intrq.ifq_maxlen = ip6qmaxlen;
  netisr_register(NETISR_IPV6, ip6_input, &ip6intrq, NETISR_MPSAFE | NETISR_DIRECT_TCP);
  scope6_init();
  addrsel_policy_init();
  frag6_init();
}

void ip6_delaux(mbuf* m) {
  m_tag* t = m_tag_locate(m, 0, PACKET_TAG_IPV6_INPUT, nullptr);
  if (t != nullptr) m_tag_delete(m, t);
}

m_tag* ip6_findaux(mbuf* m) { return m_tag_locate(m, 0, PACKET_TAG_IPV6_INPUT, nullptr); }

// No input tag records a destination address in this system.
in6_ifaddr* ip6_getdstifaddr(mbuf*) { return nullptr; }

void ip6_input(mbuf* m) {
  ip6_delaux(m);
  count_shape(m);
  in6_ifstat_inc(m->m_pkthdr.rcvif, ifs6_in_receive);
  ip6stat_inc(ip6stat.received);

  m = compact(m);
  if (m == nullptr) return;
  if (!first_mbuf_holds(m, kHdrLen)) return;

  ifnet* rcvif = m->m_pkthdr.rcvif;
  auto* ip6 = mtod(m, ip6_hdr*);
  if ((ip6->ip6_vfc & IPV6_VERSION_MASK) != IPV6_VERSION) {
    ip6stat_inc(ip6stat.bad_version);
    in6_ifstat_inc(rcvif, ifs6_in_hdrerr);
    m_freem(m);
    return;
  }
  ip6stat_inc(ip6stat.next_header_hist[ip6->ip6_nxt]);

  if (IN6_IS_ADDR_MULTICAST(&ip6->ip6_src) || IN6_IS_ADDR_UNSPECIFIED(&ip6->ip6_dst)) {
    drop_bad_scope(m, true);
    return;
  }
  if (IN6_IS_ADDR_MC_INTFACELOCAL(&ip6->ip6_dst) && !(m->m_flags & M_LOOP)) {
    drop_bad_scope(m, true);
    return;
  }
  if (IN6_IS_ADDR_V4MAPPED(&ip6->ip6_src) || IN6_IS_ADDR_V4MAPPED(&ip6->ip6_dst)) {
    drop_bad_scope(m, true);
    return;
  }
  // A packet from the wire must not carry a zone in its internal form; the
  // receiving interface's zone is embedded here. Without a receiving
  // interface there is no zone to embed.
  if (rcvif == nullptr || in6_clearscope(&ip6->ip6_src) || in6_clearscope(&ip6->ip6_dst) ||
      in6_setscope(&ip6->ip6_src, rcvif, nullptr) != 0 ||
      in6_setscope(&ip6->ip6_dst, rcvif, nullptr) != 0) {
    drop_bad_scope(m, false);
    return;
  }

  // The tunnel carries only what is meant for this node. Our own address as
  // a source can only be forged; a destination that is none of tun0's
  // current addresses (an old session's address included) nor a group this
  // node belongs to is not ours to take, and the stack never forwards.
  if (!(m->m_flags & M_LOOP) && in6ifa_ifpwithaddr(rcvif, &ip6->ip6_src) != nullptr) {
    drop_bad_scope(m, true);
    return;
  }
  if (IN6_IS_ADDR_MULTICAST(&ip6->ip6_dst)) {
    if (!is_joined_group(&ip6->ip6_dst)) {
      ip6stat_inc(ip6stat.not_member);
      in6_ifstat_inc(rcvif, ifs6_in_addrerr);
      m_freem(m);
      return;
    }
  } else if (in6ifa_ifpwithaddr(rcvif, &ip6->ip6_dst) == nullptr) {
    ip6stat_inc(ip6stat.cant_forward);
    in6_ifstat_inc(rcvif, ifs6_in_addrerr);
    m_freem(m);
    return;
  }

  uint64_t plen = ntohs(ip6->ip6_plen);
  int off = kHdrLen;
  int nxt = ip6->ip6_nxt;
  if (nxt == IPPROTO_HOPOPTS) {
    if (!first_mbuf_holds(m, kHdrLen + static_cast<int>(sizeof(ip6_hbh)))) return;
    auto* hbh = reinterpret_cast<ip6_hbh*>(mtod(m, uint8_t*) + kHdrLen);
    const int hbhlen = (hbh->ip6h_len + 1) << 3;
    if (!first_mbuf_holds(m, kHdrLen + hbhlen)) return;
    hbh = reinterpret_cast<ip6_hbh*>(mtod(m, uint8_t*) + kHdrLen);
    uint32_t rtalert = ~0u;
    uint32_t jumbolen = 0;
    if (ip6_process_hopopts(m, reinterpret_cast<uint8_t*>(hbh) + sizeof(ip6_hbh),
                            hbhlen - static_cast<int>(sizeof(ip6_hbh)), &rtalert,
                            &jumbolen) != 0)
      return;
    ip6 = mtod(m, ip6_hdr*);
    if (ip6->ip6_plen == 0 && jumbolen == 0) {
      // A zero payload length is allowed only with a jumbo payload option.
      ip6stat_inc(ip6stat.bad_options);
      in6_ifstat_inc(rcvif, ifs6_in_discard);
      in6_ifstat_inc(rcvif, ifs6_in_hdrerr);
      icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER,
                  static_cast<int>(offsetof(ip6_hdr, ip6_plen)));
      return;
    }
    if (jumbolen != 0) plen = jumbolen;
    nxt = hbh->ip6h_nxt;
    off += hbhlen;
  }

  const uint64_t want = static_cast<uint64_t>(kHdrLen) + plen;
  const uint64_t have = static_cast<uint64_t>(m->m_pkthdr.len);
  if (have < want) {
    ip6stat_inc(ip6stat.too_short);
    in6_ifstat_inc(rcvif, ifs6_in_truncated);
    m_freem(m);
    return;
  }
  if (have > want) {
    if (m->m_len == m->m_pkthdr.len) {
      m->m_len = static_cast<int>(want);
      m->m_pkthdr.len = static_cast<int>(want);
    } else {
      m_adj(m, static_cast<int>(want - have));
    }
  }

  ip6stat_inc(ip6stat.delivered);
  int nest = 0;
  while (nxt != IPPROTO_DONE) {
    if (ip6_hdrnestlimit != 0 && ++nest > ip6_hdrnestlimit) {
      ip6stat_inc(ip6stat.too_many_headers);
      m_freem(m);
      return;
    }
    if (m->m_pkthdr.len < off) {
      ip6stat_inc(ip6stat.too_short);
      in6_ifstat_inc(rcvif, ifs6_in_truncated);
      m_freem(m);
      return;
    }
    // An upper layer that is not built yet has no input routine; its
    // packets are dropped rather than handed to nothing.
    pr_input6_t* input = nullptr;
    if (nxt >= 0 && nxt <= 255) input = inet6sw[ip6_protox[nxt]].pr_input.v6;
    if (input == nullptr) {
      m_freem(m);
      return;
    }
    nxt = input(&m, &off, nxt);
  }
}

int ip6_process_hopopts(mbuf* m, uint8_t* opthead, int hbhlen, uint32_t* rtalertp,
                        uint32_t* plenp) {
  return ip6_process_options(m, opthead, hbhlen, kHopOptsStart, rtalertp, plenp);
}

int ip6_process_options(mbuf* m, uint8_t* opthead, int optlen_total, int erroff_base,
                        uint32_t* rtalertp, uint32_t* plenp) {
  // Router alert and jumbo payload mean something in a hop-by-hop header
  // only; in destination options they are options like any other.
  const bool hopbyhop = rtalertp != nullptr && plenp != nullptr;
  int hbhlen = optlen_total;
  int optlen = 0;
  for (uint8_t* opt = opthead; hbhlen > 0; hbhlen -= optlen, opt += optlen) {
    const int erroff = erroff_base + static_cast<int>(opt - opthead);
    const bool padding = opt[0] == IP6OPT_PAD1 || opt[0] == IP6OPT_PADN;
    const int type = hopbyhop || padding ? opt[0] : -1;
    // An option whose length runs past the end of its header makes the
    // header malformed: nothing after it can be read as options, and the
    // packet must not be taken as if the walk had ended cleanly.
    auto overruns = [&]() {
      if (opt[1] + 2 <= hbhlen) return false;
      ip6stat_inc(ip6stat.bad_options);
      icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, erroff + 1);
      return true;
    };
    switch (type) {
      case IP6OPT_PAD1:
        optlen = 1;
        break;
      case IP6OPT_PADN:
        if (hbhlen < IP6OPT_MINLEN) {
          ip6stat_inc(ip6stat.too_small);
          m_freem(m);
          return -1;
        }
        if (overruns()) return -1;
        optlen = opt[1] + 2;
        break;
      case IP6OPT_ROUTER_ALERT:
        if (hbhlen < IP6OPT_RTALERT_LEN) {
          ip6stat_inc(ip6stat.too_small);
          m_freem(m);
          return -1;
        }
        if (opt[1] != IP6OPT_RTALERT_LEN - 2) {
          icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, erroff + 1);
          return -1;
        }
        *rtalertp = static_cast<uint32_t>(opt[2] << 8 | opt[3]);
        optlen = IP6OPT_RTALERT_LEN;
        break;
      case IP6OPT_JUMBO: {
        if (hbhlen < IP6OPT_JUMBO_LEN) {
          ip6stat_inc(ip6stat.too_small);
          m_freem(m);
          return -1;
        }
        if (opt[1] != IP6OPT_JUMBO_LEN - 2) {
          icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, erroff + 1);
          return -1;
        }
        // A jumbo payload option is valid only with a zero payload length.
        if (mtod(m, ip6_hdr*)->ip6_plen != 0) {
          ip6stat_inc(ip6stat.bad_options);
          icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, erroff);
          return -1;
        }
        const uint32_t jumboplen = get32(opt + 2);
        if (*plenp != 0 || jumboplen <= IPV6_MAXPACKET) {
          ip6stat_inc(ip6stat.bad_options);
          icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, erroff + 2);
          return -1;
        }
        *plenp = jumboplen;
        optlen = IP6OPT_JUMBO_LEN;
        break;
      }
      default:
        if (hbhlen < IP6OPT_MINLEN) {
          ip6stat_inc(ip6stat.too_small);
          m_freem(m);
          return -1;
        }
        if (overruns()) return -1;
        optlen = ip6_unknown_opt(opt, m, erroff);
        if (optlen == -1) return -1;
        optlen += 2;
        break;
    }
  }
  return 0;
}

int ip6_unknown_opt(uint8_t* optp, mbuf* m, int off) {
  switch (IP6OPT_TYPE(optp[0])) {
    case IP6OPT_TYPE_SKIP:
      return optp[1];
    case IP6OPT_TYPE_DISCARD:
      m_freem(m);
      return -1;
    case IP6OPT_TYPE_FORCEICMP:
      ip6stat_inc(ip6stat.bad_options);
      icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_OPTION, off);
      return -1;
    default: {  // IP6OPT_TYPE_ICMP: answer unicast packets only
      ip6stat_inc(ip6stat.bad_options);
      const auto* ip6 = mtod(m, const ip6_hdr*);
      if (IN6_IS_ADDR_MULTICAST(&ip6->ip6_dst) || (m->m_flags & (M_BCAST | M_MCAST)))
        m_freem(m);
      else
        icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_OPTION, off);
      return -1;
    }
  }
}

uint8_t* ip6_get_prevhdr(mbuf* m, int off) {
  auto* ip6 = mtod(m, ip6_hdr*);
  if (off == kHdrLen) return &ip6->ip6_nxt;
  int len = kHdrLen;
  int nxt = ip6->ip6_nxt;
  uint8_t* prvnxtp = &ip6->ip6_nxt;
  while (len < off) {
    // The walk stays inside the first mbuf: a header it cannot read ends it.
    if (len + static_cast<int>(sizeof(ip6_ext)) > m->m_len) return nullptr;
    auto* ip6e = reinterpret_cast<ip6_ext*>(mtod(m, uint8_t*) + len);
    switch (nxt) {
      case IPPROTO_FRAGMENT:
        len += static_cast<int>(sizeof(ip6_frag));
        break;
      case IPPROTO_AH:
        len += (ip6e->ip6e_len + 2) << 2;
        break;
      default:
        len += (ip6e->ip6e_len + 1) << 3;
        break;
    }
    nxt = ip6e->ip6e_nxt;
    prvnxtp = &ip6e->ip6e_nxt;
  }
  return prvnxtp;
}

int ip6_nexthdr(mbuf* m, int off, int proto, int* nxtp) {
  if (m == nullptr || !(m->m_flags & M_PKTHDR)) return -1;
  if (off < 0 || m->m_pkthdr.len < off) return -1;
  const int64_t room = static_cast<int64_t>(m->m_pkthdr.len) - off;
  switch (proto) {
    case IPPROTO_IPV6: {
      ip6_hdr ip6;
      if (room < static_cast<int64_t>(sizeof(ip6))) return -1;
      m_copydata(m, off, sizeof(ip6), reinterpret_cast<char*>(&ip6));
      if (nxtp != nullptr) *nxtp = ip6.ip6_nxt;
      return off + static_cast<int>(sizeof(ip6));
    }
    case IPPROTO_FRAGMENT: {
      ip6_frag fh;
      if (room < static_cast<int64_t>(sizeof(fh))) return -1;
      m_copydata(m, off, sizeof(fh), reinterpret_cast<char*>(&fh));
      // Only the first fragment shows what follows the fragment header.
      if (fh.ip6f_offlg & IP6F_OFF_MASK) return -1;
      if (nxtp != nullptr) *nxtp = fh.ip6f_nxt;
      return off + static_cast<int>(sizeof(fh));
    }
    case IPPROTO_AH: {
      ip6_ext ip6e;
      if (room < static_cast<int64_t>(sizeof(ip6e))) return -1;
      m_copydata(m, off, sizeof(ip6e), reinterpret_cast<char*>(&ip6e));
      if (nxtp != nullptr) *nxtp = ip6e.ip6e_nxt;
      return off + ((ip6e.ip6e_len + 2) << 2);
    }
    case IPPROTO_HOPOPTS:
    case IPPROTO_ROUTING:
    case IPPROTO_DSTOPTS: {
      ip6_ext ip6e;
      if (room < static_cast<int64_t>(sizeof(ip6e))) return -1;
      m_copydata(m, off, sizeof(ip6e), reinterpret_cast<char*>(&ip6e));
      if (nxtp != nullptr) *nxtp = ip6e.ip6e_nxt;
      return off + ((ip6e.ip6e_len + 1) << 3);
    }
    default:
      return -1;
  }
}

int ip6_lasthdr(mbuf* m, int off, int proto, int* nxtp) {
  int local = proto;
  if (nxtp == nullptr) nxtp = &local;
  for (;;) {
    const int newoff = ip6_nexthdr(m, off, proto, nxtp);
    if (newoff < 0) return off;
    if (newoff < off) return -1;
    if (newoff == off) return newoff;
    off = newoff;
    proto = *nxtp;
  }
}

}  // namespace ovtcpip

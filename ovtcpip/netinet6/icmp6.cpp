// ICMPv6: answers echo requests, turns received error messages into control
// events for the protocol that sent the offending packet, and generates the
// error messages the other layers ask for (icmp6_error).
//
// There is no neighbour or router discovery and no multicast listener
// protocol here: those messages are counted and otherwise only handed to raw
// ICMPv6 sockets. Input runs on the IPv6 input thread; icmp6_error on the
// thread that found the fault, possibly with ip6qlock or a PCB lock held.

#include "ovtcpip/netinet/icmp6.h"

#include <cstddef>
#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/route.h"
#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet6/in6_src.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/netinet6/raw_ip6.h"
#include "ovtcpip/netinet6/scope6_var.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/time.h"

namespace ovtcpip {

icmp6stat_t icmp6stat;
int icmp6errppslim_last;
int icmp6errpps_count;

namespace {

constexpr int IP6_HDRLEN = static_cast<int>(sizeof(ip6_hdr));
constexpr int ICMP6_HDRLEN = static_cast<int>(sizeof(icmp6_hdr));
// What an error may quote of the offending packet so that the error, with
// its own IPv6 and ICMPv6 headers, fits the minimum MTU.
constexpr int ICMP6_ERR_QUOTE = IPV6_MMTU - IP6_HDRLEN - ICMP6_HDRLEN;
// Smallest MTU a packet-too-big message may announce: an IPv6 header, a
// fragment header and 8 bytes of data.
constexpr uint32_t ICMP6_MIN_PMTU = IP6_HDRLEN + 8 + 8;

// Guards the rate-limit window: errors come from the input thread and from
// senders at once, and the window is a pair of plain ints.
mtx& icmp6_ratelimit_lock() {
  struct holder {
    mtx lock;
    holder() { mtx_init(&lock, "icmp6_ratelimit", nullptr, MTX_DEF); }
  };
  static holder* h = new holder;
  return h->lock;
}

int errstat_kind(int type, int code) {
  switch (type) {
    case ICMP6_DST_UNREACH:
      switch (code) {
        case ICMP6_DST_UNREACH_NOROUTE: return ICMP6_ERRSTAT_DST_UNREACH_NOROUTE;
        case ICMP6_DST_UNREACH_ADMIN: return ICMP6_ERRSTAT_DST_UNREACH_ADMIN;
        case ICMP6_DST_UNREACH_BEYONDSCOPE: return ICMP6_ERRSTAT_DST_UNREACH_BEYONDSCOPE;
        case ICMP6_DST_UNREACH_ADDR: return ICMP6_ERRSTAT_DST_UNREACH_ADDR;
        case ICMP6_DST_UNREACH_NOPORT: return ICMP6_ERRSTAT_DST_UNREACH_NOPORT;
      }
      break;
    case ICMP6_PACKET_TOO_BIG:
      return ICMP6_ERRSTAT_PACKET_TOO_BIG;
    case ICMP6_TIME_EXCEEDED:
      switch (code) {
        case ICMP6_TIME_EXCEED_TRANSIT: return ICMP6_ERRSTAT_TIME_EXCEED_TRANSIT;
        case ICMP6_TIME_EXCEED_REASSEMBLY: return ICMP6_ERRSTAT_TIME_EXCEED_REASSEMBLY;
      }
      break;
    case ICMP6_PARAM_PROB:
      switch (code) {
        case ICMP6_PARAMPROB_HEADER: return ICMP6_ERRSTAT_PARAMPROB_HEADER;
        case ICMP6_PARAMPROB_NEXTHEADER: return ICMP6_ERRSTAT_PARAMPROB_NEXTHEADER;
        case ICMP6_PARAMPROB_OPTION: return ICMP6_ERRSTAT_PARAMPROB_OPTION;
      }
      break;
    case ND_REDIRECT:
      return ICMP6_ERRSTAT_REDIRECT;
  }
  return ICMP6_ERRSTAT_UNKNOWN;
}

// Hands an error message about a packet we sent to the protocol that sent it.
// m holds the ICMPv6 header at off; code is the control command. Returns
// false when m was freed (too short to say anything).
bool icmp6_notify_error(mbuf* m, int off, int icmp6len, int code) {
  if (icmp6len < ICMP6_HDRLEN + IP6_HDRLEN) {
    icmp6stat_inc(icmp6stat.in_tooshort);
    m_freem(m);
    return false;
  }
  if (!ip6_first_mbuf_holds(m, off + ICMP6_HDRLEN + IP6_HDRLEN)) {
    m_freem(m);
    return false;
  }
  auto* icmp6 = reinterpret_cast<icmp6_hdr*>(mtod(m, char*) + off);
  auto* eip6 = reinterpret_cast<ip6_hdr*>(icmp6 + 1);
  in6_addr* finaldst = nullptr;

  // Walk the offending packet's headers to its upper-layer protocol.
  int eoff = off + ICMP6_HDRLEN + IP6_HDRLEN;
  int nxt = eip6->ip6_nxt;
  for (bool more = true; more;) {
    switch (nxt) {
      case IPPROTO_HOPOPTS:
      case IPPROTO_DSTOPTS:
      case IPPROTO_AH: {
        if (!ip6_first_mbuf_holds(m, eoff + static_cast<int>(sizeof(ip6_ext)))) {
          m_freem(m);
          return false;
        }
        auto* eh = reinterpret_cast<ip6_ext*>(mtod(m, char*) + eoff);
        const int len = nxt == IPPROTO_AH ? (eh->ip6e_len + 2) * 4 : (eh->ip6e_len + 1) * 8;
        if (!ip6_first_mbuf_holds(m, eoff + len)) {
          m_freem(m);
          return false;
        }
        nxt = eh->ip6e_nxt;
        eoff += len;
        break;
      }
      case IPPROTO_ROUTING: {
        if (!ip6_first_mbuf_holds(m, eoff + static_cast<int>(sizeof(ip6_rthdr)))) {
          m_freem(m);
          return false;
        }
        auto* rth = reinterpret_cast<ip6_rthdr*>(mtod(m, char*) + eoff);
        const int len = (rth->ip6r_len + 1) * 8;
        if (!ip6_first_mbuf_holds(m, eoff + len)) {
          m_freem(m);
          return false;
        }
        rth = reinterpret_cast<ip6_rthdr*>(mtod(m, char*) + eoff);
        // A type 0 header still under way names the real destination last.
        if (rth->ip6r_type == IPV6_RTHDR_TYPE_0 && rth->ip6r_segleft != 0 &&
            rth->ip6r_len != 0 && (rth->ip6r_len % 2) == 0) {
          const int naddr = rth->ip6r_len / 2;
          finaldst = reinterpret_cast<in6_addr*>(mtod(m, char*) + eoff + sizeof(ip6_rthdr0)) +
                     (naddr - 1);
        }
        nxt = rth->ip6r_nxt;
        eoff += len;
        break;
      }
      case IPPROTO_FRAGMENT: {
        if (!ip6_first_mbuf_holds(m, eoff + static_cast<int>(sizeof(ip6_frag)))) {
          m_freem(m);
          return false;
        }
        auto* fh = reinterpret_cast<ip6_frag*>(mtod(m, char*) + eoff);
        // Only a first fragment shows the upper-layer header.
        if ((fh->ip6f_offlg & IP6F_OFF_MASK) != 0) {
          more = false;
          break;
        }
        nxt = fh->ip6f_nxt;
        eoff += static_cast<int>(sizeof(ip6_frag));
        break;
      }
      default:
        more = false;
        break;
    }
  }

  // Pointers may have moved with no pull-up in between; take them again.
  icmp6 = reinterpret_cast<icmp6_hdr*>(mtod(m, char*) + off);
  eip6 = reinterpret_cast<ip6_hdr*>(icmp6 + 1);
  ifnet* rcvif = m->m_pkthdr.rcvif;

  sockaddr_in6 icmp6dst{};
  icmp6dst.sin6_len = sizeof(sockaddr_in6);
  icmp6dst.sin6_family = AF_INET6;
  icmp6dst.sin6_addr = finaldst != nullptr ? *finaldst : eip6->ip6_dst;
  sockaddr_in6 icmp6src{};
  icmp6src.sin6_len = sizeof(sockaddr_in6);
  icmp6src.sin6_family = AF_INET6;
  icmp6src.sin6_addr = eip6->ip6_src;
  icmp6src.sin6_flowinfo = eip6->ip6_flow & IPV6_FLOWLABEL_MASK_NET;
  // PCBs hold scoped addresses in their internal form; the quoted packet
  // arrived without zones.
  if (rcvif != nullptr) {
    in6_setscope(&icmp6dst.sin6_addr, rcvif, nullptr);
    in6_setscope(&icmp6src.sin6_addr, rcvif, nullptr);
  }

  ip6_ctlparam ip6cp{};
  ip6cp.ip6c_m = m;
  ip6cp.ip6c_icmp6 = icmp6;
  ip6cp.ip6c_ip6 = eip6;
  ip6cp.ip6c_off = eoff;
  ip6cp.ip6c_src = &icmp6src;
  ip6cp.ip6c_dst = nullptr;
  ip6cp.ip6c_finaldst = &icmp6dst.sin6_addr;
  ip6cp.ip6c_nxt = static_cast<uint8_t>(nxt);

  uint32_t mtu = 0;
  if (icmp6->icmp6_type == ICMP6_PACKET_TOO_BIG) {
    mtu = ntohl(icmp6->icmp6_data32[0]);
    ip6cp.ip6c_cmdarg = &mtu;
    icmp6_mtudisc_update(&ip6cp, 1);
  }

  pr_ctlinput_t* ctlfunc = inet6sw[ip6_protox[nxt & 0xff]].pr_ctlinput;
  if (ctlfunc != nullptr) ctlfunc(code, reinterpret_cast<sockaddr*>(&icmp6dst), &ip6cp);
  return true;
}

// The echo reply for an echo request m (ICMPv6 header at off); m itself is
// left alone. A copy that cannot be made is given up silently.
void icmp6_echo_reply(mbuf* m, int off) {
  mbuf* n = m_copypacket(m, M_NOWAIT);
  if (n == nullptr) return;
  int noff = off;
  if ((n->m_flags & M_EXT) != 0 || n->m_len < off + ICMP6_HDRLEN) {
    // The reply's headers must be writable and contiguous: give them an mbuf
    // of their own in front of the (possibly shared) data.
    mbuf* n0 = n;
    n = m_gethdr(M_NOWAIT, MT_HEADER);
    if (n == nullptr) {
      m_freem(n0);
      return;
    }
    if (m_copydata(n0, 0, IP6_HDRLEN, mtod(n, char*)) != 0 ||
        m_copydata(n0, off, ICMP6_HDRLEN, mtod(n, char*) + IP6_HDRLEN) != 0) {
      m_freem(n0);
      m_freem(n);
      return;
    }
    m_adj(n0, off + ICMP6_HDRLEN);
    m_move_pkthdr(n, n0);
    n->m_len = IP6_HDRLEN + ICMP6_HDRLEN;
    n->m_next = n0;
    n->m_pkthdr.len = m_length(n, nullptr);
    noff = IP6_HDRLEN;
  }
  auto* nicmp6 = reinterpret_cast<icmp6_hdr*>(mtod(n, char*) + noff);
  nicmp6->icmp6_type = ICMP6_ECHO_REPLY;
  nicmp6->icmp6_code = 0;
  icmp6stat_inc(icmp6stat.reflects);
  icmp6stat_inc(icmp6stat.out_hist[ICMP6_ECHO_REPLY]);
  icmp6_reflect(n, noff);
}

}  // namespace

void icmp6_init() {}
void icmp6_fasttimo() {}

int icmp6_input(mbuf** mp, int* offp, int /*proto*/) {
  mbuf* m = *mp;
  const int off = *offp;
  *mp = nullptr;

  if (!ip6_first_mbuf_holds(m, off + ICMP6_HDRLEN)) {
    m_freem(m);
    return IPPROTO_DONE;
  }
  const int icmp6len = m->m_pkthdr.len - off;
  if (icmp6len < ICMP6_HDRLEN) {
    icmp6stat_inc(icmp6stat.in_tooshort);
    m_freem(m);
    return IPPROTO_DONE;
  }
  if (in6_cksum(m, IPPROTO_ICMPV6, static_cast<uint32_t>(off),
                static_cast<uint32_t>(icmp6len)) != 0) {
    icmp6stat_inc(icmp6stat.in_badsum);
    m_freem(m);
    return IPPROTO_DONE;
  }

  auto* icmp6 = reinterpret_cast<icmp6_hdr*>(mtod(m, char*) + off);
  const int type = icmp6->icmp6_type;
  const int code = icmp6->icmp6_code;
  ifnet* rcvif = m->m_pkthdr.rcvif;
  icmp6stat_inc(icmp6stat.in_hist[type]);
  icmp6_ifstat_inc(rcvif, ifs6_in_msg);
  if (type < ICMP6_INFOMSG_MASK) icmp6_ifstat_inc(rcvif, ifs6_in_error);

  int cmd = -1;  // control command for an error message, -1 none
  bool badcode = false;
  switch (type) {
    case ICMP6_DST_UNREACH:
      icmp6_ifstat_inc(rcvif, ifs6_in_dstunreach);
      switch (code) {
        case ICMP6_DST_UNREACH_NOROUTE: cmd = PRC_UNREACH_NET; break;
        case ICMP6_DST_UNREACH_ADMIN:
          icmp6_ifstat_inc(rcvif, ifs6_in_adminprohib);
          cmd = PRC_UNREACH_PROTOCOL;
          break;
        case ICMP6_DST_UNREACH_BEYONDSCOPE: cmd = PRC_PARAMPROB; break;
        case ICMP6_DST_UNREACH_ADDR: cmd = PRC_HOSTDEAD; break;
        case ICMP6_DST_UNREACH_NOPORT: cmd = PRC_UNREACH_PORT; break;
        default: badcode = true; break;
      }
      break;
    case ICMP6_PACKET_TOO_BIG:
      icmp6_ifstat_inc(rcvif, ifs6_in_pkttoobig);
      cmd = PRC_MSGSIZE;
      break;
    case ICMP6_TIME_EXCEEDED:
      icmp6_ifstat_inc(rcvif, ifs6_in_timeexceed);
      switch (code) {
        case ICMP6_TIME_EXCEED_TRANSIT: cmd = PRC_TIMXCEED_INTRANS; break;
        case ICMP6_TIME_EXCEED_REASSEMBLY: cmd = PRC_TIMXCEED_REASS; break;
        default: badcode = true; break;
      }
      break;
    case ICMP6_PARAM_PROB:
      icmp6_ifstat_inc(rcvif, ifs6_in_paramprob);
      switch (code) {
        case ICMP6_PARAMPROB_NEXTHEADER: cmd = PRC_UNREACH_PROTOCOL; break;
        case ICMP6_PARAMPROB_HEADER:
        case ICMP6_PARAMPROB_OPTION: cmd = PRC_PARAMPROB; break;
        default: badcode = true; break;
      }
      break;
    case ICMP6_ECHO_REQUEST:
      icmp6_ifstat_inc(rcvif, ifs6_in_echo);
      if (code != 0)
        badcode = true;
      else
        icmp6_echo_reply(m, off);
      break;
    case ICMP6_ECHO_REPLY:
      icmp6_ifstat_inc(rcvif, ifs6_in_echoreply);
      if (code != 0) badcode = true;
      break;
    default:
      // Unknown errors still concern the sender's protocol; unknown
      // informational messages are only counted.
      if (type < ICMP6_INFOMSG_MASK) cmd = PRC_NCMDS;
      break;
  }
  if (badcode) icmp6stat_inc(icmp6stat.in_badcode);

  if (cmd >= 0 && !icmp6_notify_error(m, off, icmp6len, cmd)) return IPPROTO_DONE;

  // Raw ICMPv6 sockets see every message that got this far.
  icmp6_rip6_input(m, off);
  return IPPROTO_DONE;
}

int icmp6_ratelimit(const in6_addr* /*dst*/, int /*type*/, int /*code*/) {
  mtx& lock = icmp6_ratelimit_lock();
  mtx_lock(&lock);
  const int ok = ppsratecheck(&icmp6errppslim_last, &icmp6errpps_count, icmp6errppslim);
  mtx_unlock(&lock);
  if (ok) return 0;
  icmp6stat_inc(icmp6stat.err_toofreq);
  return 1;
}

void icmp6_error(mbuf* m, int type, int code, int param) {
  icmp6stat_inc(icmp6stat.err_calls);
  icmp6stat_inc(icmp6stat.out_err_hist[errstat_kind(type, code)]);

  if (m->m_flags & M_PROTO3) {  // decrypted: never answered
    icmp6stat_inc(icmp6stat.err_cant);
    m_freem(m);
    return;
  }
  if (!ip6_first_mbuf_holds(m, IP6_HDRLEN)) {
    m_freem(m);
    return;
  }
  auto* oip6 = mtod(m, ip6_hdr*);

  // No error about a packet sent to a group, except those the sender needs to
  // learn the path MTU or that an option is not understood.
  if ((IN6_IS_ADDR_MULTICAST(&oip6->ip6_dst) || (m->m_flags & (M_BCAST | M_MCAST)) != 0) &&
      !(type == ICMP6_PACKET_TOO_BIG ||
        (type == ICMP6_PARAM_PROB && code == ICMP6_PARAMPROB_OPTION))) {
    m_freem(m);
    return;
  }
  // Nobody to answer.
  if (IN6_IS_ADDR_UNSPECIFIED(&oip6->ip6_src) || IN6_IS_ADDR_MULTICAST(&oip6->ip6_src)) {
    m_freem(m);
    return;
  }
  // Never an error about an error or a redirect.
  int nxt = -1;
  const int lastoff = ip6_lasthdr(m, 0, IPPROTO_IPV6, &nxt);
  if (lastoff >= 0 && nxt == IPPROTO_ICMPV6) {
    if (!ip6_first_mbuf_holds(m, lastoff + ICMP6_HDRLEN)) {
      m_freem(m);
      return;
    }
    auto* icp = reinterpret_cast<icmp6_hdr*>(mtod(m, char*) + lastoff);
    if (icp->icmp6_type < ICMP6_INFOMSG_MASK || icp->icmp6_type == ND_REDIRECT) {
      icmp6stat_inc(icmp6stat.err_cant);
      m_freem(m);
      return;
    }
  }
  if (icmp6_ratelimit(&oip6->ip6_src, type, code)) {
    m_freem(m);
    return;
  }

  // The quoted packet travels without zone indices.
  in6_addr src = oip6->ip6_src;
  in6_addr dst = oip6->ip6_dst;
  in6_clearscope(&oip6->ip6_src);
  in6_clearscope(&oip6->ip6_dst);

  if (m->m_pkthdr.len > ICMP6_ERR_QUOTE) m_adj(m, ICMP6_ERR_QUOTE - m->m_pkthdr.len);
  M_PREPEND(m, IP6_HDRLEN + ICMP6_HDRLEN, M_NOWAIT);
  if (m == nullptr) return;
  if (m->m_len < IP6_HDRLEN + ICMP6_HDRLEN) {
    m = m_pullup(m, IP6_HDRLEN + ICMP6_HDRLEN);
    if (m == nullptr) return;
  }
  auto* nip6 = mtod(m, ip6_hdr*);
  nip6->ip6_src = src;
  nip6->ip6_dst = dst;
  auto* icmp6 = reinterpret_cast<icmp6_hdr*>(nip6 + 1);
  icmp6->icmp6_type = static_cast<uint8_t>(type);
  icmp6->icmp6_code = static_cast<uint8_t>(code);
  icmp6->icmp6_data32[0] = htonl(static_cast<uint32_t>(param));
  m->m_pkthdr.rcvif = nullptr;
  icmp6stat_inc(icmp6stat.out_hist[type & 0xff]);
  icmp6_reflect(m, IP6_HDRLEN);
}

void icmp6_reflect(mbuf* m, int off) {
  if (off < IP6_HDRLEN) {
    m_freem(m);
    return;
  }
  if (off > IP6_HDRLEN) {
    // Only the IPv6 header stays in front of the ICMPv6 message.
    ip6_hdr nip6;
    if (m_copydata(m, 0, IP6_HDRLEN, reinterpret_cast<char*>(&nip6)) != 0) {
      m_freem(m);
      return;
    }
    m_adj(m, off);
    M_PREPEND(m, IP6_HDRLEN, M_NOWAIT);
    if (m == nullptr) return;
    if (m->m_len < IP6_HDRLEN) {
      m = m_pullup(m, IP6_HDRLEN);
      if (m == nullptr) return;
    }
    std::memcpy(mtod(m, char*), &nip6, sizeof(nip6));
    off = IP6_HDRLEN;
  }
  if (m->m_len < IP6_HDRLEN + ICMP6_HDRLEN) {
    m = m_pullup(m, IP6_HDRLEN + ICMP6_HDRLEN);
    if (m == nullptr) return;
  }
  auto* ip6 = mtod(m, ip6_hdr*);
  const in6_addr origsrc = ip6->ip6_src;
  const in6_addr origdst = ip6->ip6_dst;
  // Nobody can be answered at the unspecified address or at a group.
  if (IN6_IS_ADDR_UNSPECIFIED(&origsrc) || IN6_IS_ADDR_MULTICAST(&origsrc)) {
    m_freem(m);
    return;
  }

  // Answer from the address the packet was sent to when it is ours and fit
  // to be a source; else let source selection pick one.
  in6_addr src{};
  bool have_src = false;
  if (!IN6_IS_ADDR_MULTICAST(&origdst)) {
    sockaddr_in6 sa{};
    sa.sin6_len = sizeof(sockaddr_in6);
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = origdst;
    ifaddr* ifa = ifa_ifwithaddr(reinterpret_cast<sockaddr*>(&sa));
    if (ifa != nullptr &&
        (ifatoia6(ifa)->ia6_flags & (IN6_IFF_ANYCAST | IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED)) ==
            0) {
      src = origdst;
      have_src = true;
    }
  }
  if (!have_src) {
    sockaddr_in6 dstsa{};
    dstsa.sin6_len = sizeof(sockaddr_in6);
    dstsa.sin6_family = AF_INET6;
    dstsa.sin6_addr = origsrc;
    route_in6 ro{};
    ifnet* outif = nullptr;
    int error = 0;
    // The stack keeps no routes: the answer leaves through tun0, its only
    // interface, and the source is chosen among tun0's addresses.
    ip6_pktopts opts;
    ip6_initpktopts(&opts);
    in6_pktinfo via{};
    if (tun0_ifp != nullptr) via.ipi6_ifindex = static_cast<unsigned>(tun0_ifp->if_index);
    opts.pktinfo = &via;
    const in6_addr* chosen = in6_selectsrc(&dstsa, &opts, nullptr, &ro, nullptr, &outif, &error);
    if (chosen != nullptr) {
      src = *chosen;
      have_src = true;
    }
    if (ro.ro_rt != nullptr) RTFREE(ro.ro_rt);
    if (!have_src) {
      m_freem(m);
      return;
    }
  }

  const int plen = m->m_pkthdr.len - IP6_HDRLEN;
  ip6->ip6_flow = htonl(static_cast<uint32_t>(IPV6_VERSION) << 24);
  ip6->ip6_plen = htons(static_cast<uint16_t>(plen));
  ip6->ip6_nxt = IPPROTO_ICMPV6;
  ip6->ip6_hlim = static_cast<uint8_t>(ip6_defhlim);
  ip6->ip6_src = src;
  ip6->ip6_dst = origsrc;
  auto* icmp6 = reinterpret_cast<icmp6_hdr*>(ip6 + 1);
  const int type = icmp6->icmp6_type;
  const int code = icmp6->icmp6_code;
  icmp6->icmp6_cksum = 0;
  icmp6->icmp6_cksum = static_cast<uint16_t>(
      in6_cksum(m, IPPROTO_ICMPV6, IP6_HDRLEN, static_cast<uint32_t>(plen)));
  m->m_flags &= ~(M_BCAST | M_MCAST);

  ifnet* outif = nullptr;
  ip6_output(m, nullptr, nullptr, 0, nullptr, &outif, nullptr);
  if (outif != nullptr) icmp6_ifoutstat_inc(outif, type, code);
}

void icmp6_ifoutstat_inc(ifnet* ifp, int type, int code) {
  icmp6_ifstat_inc(ifp, ifs6_out_msg);
  if (type < ICMP6_INFOMSG_MASK) icmp6_ifstat_inc(ifp, ifs6_out_error);
  switch (type) {
    case ICMP6_DST_UNREACH:
      icmp6_ifstat_inc(ifp, ifs6_out_dstunreach);
      if (code == ICMP6_DST_UNREACH_ADMIN) icmp6_ifstat_inc(ifp, ifs6_out_adminprohib);
      break;
    case ICMP6_PACKET_TOO_BIG: icmp6_ifstat_inc(ifp, ifs6_out_pkttoobig); break;
    case ICMP6_TIME_EXCEEDED: icmp6_ifstat_inc(ifp, ifs6_out_timeexceed); break;
    case ICMP6_PARAM_PROB: icmp6_ifstat_inc(ifp, ifs6_out_paramprob); break;
    case ICMP6_ECHO_REQUEST: icmp6_ifstat_inc(ifp, ifs6_out_echo); break;
    case ICMP6_ECHO_REPLY: icmp6_ifstat_inc(ifp, ifs6_out_echoreply); break;
    case MLD_LISTENER_QUERY: icmp6_ifstat_inc(ifp, ifs6_out_mldquery); break;
    case MLD_LISTENER_REPORT: icmp6_ifstat_inc(ifp, ifs6_out_mldreport); break;
    case MLD_LISTENER_DONE: icmp6_ifstat_inc(ifp, ifs6_out_mlddone); break;
    case ND_ROUTER_SOLICIT: icmp6_ifstat_inc(ifp, ifs6_out_routersolicit); break;
    case ND_ROUTER_ADVERT: icmp6_ifstat_inc(ifp, ifs6_out_routeradvert); break;
    case ND_NEIGHBOR_SOLICIT: icmp6_ifstat_inc(ifp, ifs6_out_neighborsolicit); break;
    case ND_NEIGHBOR_ADVERT: icmp6_ifstat_inc(ifp, ifs6_out_neighboradvert); break;
    case ND_REDIRECT: icmp6_ifstat_inc(ifp, ifs6_out_redirect); break;
  }
}

void icmp6_mtudisc_update(ip6_ctlparam* ip6cp, int validated) {
  const uint32_t mtu = ip6cp->ip6c_cmdarg != nullptr
                           ? *static_cast<uint32_t*>(ip6cp->ip6c_cmdarg)
                           : 0;
  if (!validated || mtu < ICMP6_MIN_PMTU) return;
  // A smaller MTU would be kept in TCP's host cache when it is below the
  // route's MTU towards the destination. The stack keeps no routes, so the
  // route's MTU is 0 and nothing is ever lowered: the notice stays with the
  // protocols' control input.
}

int icmp6_ctloutput(socket* so, sockopt* sopt) {
  if (sopt->sopt_level != IPPROTO_ICMPV6) return EINVAL;
  auto* inp = static_cast<inpcb*>(so->so_pcb);
  switch (sopt->sopt_dir) {
    case SOPT_SET: {
      if (sopt->sopt_name != ICMP6_FILTER) return ENOPROTOOPT;
      if (sopt->sopt_valsize != sizeof(icmp6_filter)) return EMSGSIZE;
      icmp6_filter filt;
      int error = sooptcopyin(sopt, &filt, sizeof(filt), sizeof(filt));
      if (error) return error;
      if (inp == nullptr) return EINVAL;
      INP_LOCK(inp);
      if (inp->icmp6_filter == nullptr) {
        INP_UNLOCK(inp);
        return EINVAL;
      }
      *inp->icmp6_filter = filt;
      INP_UNLOCK(inp);
      return 0;
    }
    case SOPT_GET: {
      if (sopt->sopt_name != ICMP6_FILTER) return ENOPROTOOPT;
      if (inp == nullptr) return EINVAL;
      INP_LOCK(inp);
      if (inp->icmp6_filter == nullptr) {
        INP_UNLOCK(inp);
        return EINVAL;
      }
      icmp6_filter filt = *inp->icmp6_filter;
      INP_UNLOCK(inp);
      return sooptcopyout(sopt, &filt, sizeof(filt));
    }
  }
  return 0;
}

}  // namespace ovtcpip

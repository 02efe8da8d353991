// IPv6 output: extension headers from the packet options, source check,
// traffic class and hop limit, and the choice between sending whole and
// fragmenting. Every packet leaves through tun0: there is no routing table,
// and the interface's MTU is the path MTU.
//
// ip6_output runs on its caller's thread (an application's send, the TCP
// timers, the input thread for replies), often with PCB and socket locks
// held. It takes no lock of its own and never blocks: tun0's output routine
// copies the packet to the tunnel and returns at once.

#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/route.h"
#include "ovtcpip/netinet/icmp6.h"
#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/netinet6/scope6_var.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socket.h"
#include "unix/lib/qnmutex.h"

namespace ovtcpip {

namespace {

constexpr int kHdrLen = static_cast<int>(sizeof(ip6_hdr));
constexpr int M_LOOP = M_PROTO4;

// Length of an extension header held in its own mbuf, 0 when absent.
int exthdr_len(const mbuf* m) { return m != nullptr ? m->m_len : 0; }

// Bytes of an option header copy: (length + 1) * 8.
template <typename H>
int opt_hdr_len(const H* h) {
  return h != nullptr ? (reinterpret_cast<const ip6_ext*>(h)->ip6e_len + 1) << 3 : 0;
}

void free_exthdrs(ip6_exthdrs* e) {
  m_freem(e->ip6e_hbh);
  m_freem(e->ip6e_dest1);
  m_freem(e->ip6e_rthdr);
  m_freem(e->ip6e_dest2);
  *e = ip6_exthdrs{};
}

// Puts the header mbuf hm behind *mprev, taking over the next-header value
// that *nexthdrp held and naming it with `type` there.
void chain_exthdr(mbuf* hm, mbuf*& mprev, uint8_t*& nexthdrp, uint8_t type) {
  if (hm == nullptr) return;
  uint8_t* p = mtod(hm, uint8_t*);
  *p = *nexthdrp;
  *nexthdrp = type;
  nexthdrp = p;
  hm->m_next = mprev->m_next;
  mprev->m_next = hm;
  mprev = hm;
}

uint32_t random32() {
  return (static_cast<uint32_t>(boost_rand()) << 16) ^ static_cast<uint32_t>(boost_rand());
}

// Appends a copy of the unfragmentable extension headers of m0 and an empty
// fragment header to the new fragment m (which holds the IPv6 header).
int insert_fraghdr(mbuf* m0, mbuf* m, int hlen, ip6_frag** frghdrp) {
  mbuf* n = m;
  if (hlen > kHdrLen) {
    n = m_copym(m0, kHdrLen, hlen - kHdrLen, M_DONTWAIT);
    if (n == nullptr) return ENOBUFS;
    m->m_next = n;
  }
  mbuf* mlast = n;
  while (mlast->m_next != nullptr) mlast = mlast->m_next;
  if (!(mlast->m_flags & M_EXT) &&
      M_TRAILINGSPACE(mlast) >= static_cast<int>(sizeof(ip6_frag))) {
    *frghdrp = reinterpret_cast<ip6_frag*>(mtod(mlast, uint8_t*) + mlast->m_len);
    mlast->m_len += static_cast<int>(sizeof(ip6_frag));
  } else {
    mbuf* mfrg = m_get(M_DONTWAIT, MT_DATA);
    if (mfrg == nullptr) return ENOBUFS;
    mfrg->m_len = static_cast<int>(sizeof(ip6_frag));
    *frghdrp = mtod(mfrg, ip6_frag*);
    mlast->m_next = mfrg;
  }
  return 0;
}

void count_source_output(ifnet* ifp, const in6_addr* src, int bytes) {
  in6_ifaddr* ia6 = in6_ifawithifp(ifp, src);
  if (ia6 == nullptr) return;
  if_counter_add(ia6->ia_ifa.ifa_opackets, 1);
  if_counter_add(ia6->ia_ifa.ifa_obytes, static_cast<unsigned long>(bytes));
}

}  // namespace

int ip6_copyexthdr(mbuf** mp, const void* hdr, int hlen) {
  if (hlen > MCLBYTES) return ENOBUFS;
  mbuf* m = m_get(M_DONTWAIT, MT_DATA);
  if (m == nullptr) return ENOBUFS;
  if (hlen > MLEN) {
    m_clget(m, M_DONTWAIT);
    if (!(m->m_flags & M_EXT)) {
      m_free(m);
      return ENOBUFS;
    }
  }
  m->m_len = hlen;
  if (hdr != nullptr) std::memcpy(mtod(m, void*), hdr, static_cast<size_t>(hlen));
  *mp = m;
  return 0;
}

// Gives the IPv6 header an mbuf of its own so that extension headers can be
// chained right behind it. On failure the packet is freed.
int ip6_splithdr(mbuf* m, ip6_exthdrs* exthdrs) {
  if (m->m_len > kHdrLen) {
    mbuf* mh = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (mh == nullptr) {
      m_freem(m);
      return ENOBUFS;
    }
    m_move_pkthdr(mh, m);
    MH_ALIGN(mh, kHdrLen);
    std::memcpy(mtod(mh, void*), mtod(m, void*), kHdrLen);
    m->m_len -= kHdrLen;
    m->m_data += kHdrLen;
    mh->m_next = m;
    mh->m_len = kHdrLen;
    m = mh;
  }
  exthdrs->ip6e_ip6 = m;
  return 0;
}

int ip6_getpmtu(route_in6* ro_pmtu, route_in6* ro, ifnet* ifp, const in6_addr* dst,
                uint32_t* mtup, int* alwaysfragp) {
  if (ro_pmtu != nullptr && ro_pmtu != ro) {
    sockaddr_in6* sa6_dst = &ro_pmtu->ro_dst;
    if (ro_pmtu->ro_rt != nullptr &&
        (!(ro_pmtu->ro_rt->rt_flags & RTF_UP) ||
         !IN6_ARE_ADDR_EQUAL(&sa6_dst->sin6_addr, dst))) {
      RTFREE(ro_pmtu->ro_rt);
      ro_pmtu->ro_rt = nullptr;
    }
    if (ro_pmtu->ro_rt == nullptr) {
      std::memset(sa6_dst, 0, sizeof(*sa6_dst));
      sa6_dst->sin6_family = AF_INET6;
      sa6_dst->sin6_len = sizeof(sockaddr_in6);
      sa6_dst->sin6_addr = *dst;
      // The IPv6 domain has no routing table: no entry is ever found.
    }
  }
  if (alwaysfragp != nullptr) *alwaysfragp = 0;
  // Without a route entry the interface's MTU is the path MTU.
  if (ifp == nullptr) return EHOSTUNREACH;
  *mtup = static_cast<uint32_t>(ifp->if_mtu);
  return 0;
}

int ip6_optlen(inpcb* inp) {
  const ip6_pktopts* o = inp->ip6_outputopts;
  if (o == nullptr) return 0;
  int len = opt_hdr_len(o->hbh);
  if (o->rthdr != nullptr) len += opt_hdr_len(o->dest1);
  len += opt_hdr_len(o->rthdr);
  len += opt_hdr_len(o->dest2);
  return len;
}

int ip6_output(mbuf* m, ip6_pktopts* opt, route_in6* ro, int flags, ip6_moptions* im6o,
               ifnet** ifpp, inpcb*) {
  ip6_exthdrs exthdrs{};
  int error = 0;

  if (m->m_len < kHdrLen) {
    m = m_pullup(m, kHdrLen);
    if (m == nullptr) return ENOBUFS;
  }

  // Copies of the option record's extension headers, each in a buffer of
  // its own. Destination options 1 go only in front of a routing header.
  if (opt != nullptr) {
    if (opt->hbh != nullptr)
      error = ip6_copyexthdr(&exthdrs.ip6e_hbh, opt->hbh, opt_hdr_len(opt->hbh));
    if (error == 0 && opt->dest1 != nullptr && opt->rthdr != nullptr)
      error = ip6_copyexthdr(&exthdrs.ip6e_dest1, opt->dest1, opt_hdr_len(opt->dest1));
    if (error == 0 && opt->rthdr != nullptr)
      error = ip6_copyexthdr(&exthdrs.ip6e_rthdr, opt->rthdr, opt_hdr_len(opt->rthdr));
    if (error == 0 && opt->dest2 != nullptr)
      error = ip6_copyexthdr(&exthdrs.ip6e_dest2, opt->dest2, opt_hdr_len(opt->dest2));
    if (error != 0) {
      free_exthdrs(&exthdrs);
      m_freem(m);
      return error;
    }
  }

  const int unfragpartlen = kHdrLen + exthdr_len(exthdrs.ip6e_hbh) +
                            exthdr_len(exthdrs.ip6e_dest1) + exthdr_len(exthdrs.ip6e_rthdr);
  const int optlen = unfragpartlen - kHdrLen + exthdr_len(exthdrs.ip6e_dest2);
  if (optlen != 0) {
    error = ip6_splithdr(m, &exthdrs);
    if (error != 0) {
      free_exthdrs(&exthdrs);
      return error;  // the packet is already freed
    }
    m = exthdrs.ip6e_ip6;
  }

  auto* ip6 = mtod(m, ip6_hdr*);
  m->m_pkthdr.len += optlen;
  const int plen = m->m_pkthdr.len - kHdrLen;
  if (plen > IPV6_MAXPACKET) {
    // Jumbograms cannot leave tun0 (MTU 1500): refuse before building one.
    free_exthdrs(&exthdrs);
    m_freem(m);
    return EMSGSIZE;
  }
  ip6->ip6_plen = htons(static_cast<uint16_t>(plen));

  // From here on the extension headers belong to the packet chain.
  {
    mbuf* mprev = m;
    uint8_t* nexthdrp = &ip6->ip6_nxt;
    chain_exthdr(exthdrs.ip6e_hbh, mprev, nexthdrp, IPPROTO_HOPOPTS);
    chain_exthdr(exthdrs.ip6e_dest1, mprev, nexthdrp, IPPROTO_DSTOPTS);
    chain_exthdr(exthdrs.ip6e_rthdr, mprev, nexthdrp, IPPROTO_ROUTING);
    chain_exthdr(exthdrs.ip6e_dest2, mprev, nexthdrp, IPPROTO_DSTOPTS);
  }

  ifnet* ifp = nullptr;
  route_in6 ip6route{};
  uint32_t mtu = 0;
  int alwaysfrag = 0;
  const in6_addr finaldst = ip6->ip6_dst;
  const int tlen = m->m_pkthdr.len;
  const bool dontfrag = opt != nullptr && (opt->flags & IP6PO_DONTFRAG);
  sockaddr_in6* dst = nullptr;

  // Type 0 routing headers are never sent (RFC 5095), and no other type is
  // known: a packet with a routing header is refused.
  if (exthdrs.ip6e_rthdr != nullptr) {
    error = EINVAL;
    goto bad;
  }

  if ((IN6_IS_ADDR_UNSPECIFIED(&ip6->ip6_src) && !(flags & IPV6_UNSPECSRC)) ||
      IN6_IS_ADDR_MULTICAST(&ip6->ip6_src)) {
    ip6stat_inc(ip6stat.bad_scope);
    error = EOPNOTSUPP;
    goto bad;
  }

  ip6stat_inc(ip6stat.local_out);
  if (ro == nullptr) ro = &ip6route;

  if (opt != nullptr && opt->tclass != -1) {
    const uint32_t tclass = static_cast<uint32_t>(opt->tclass);
    if ((ip6->ip6_flow & IPV6_DSCP_MASK_NET) == 0)
      ip6->ip6_flow |= htonl((tclass & 0xfc) << 20);
    if ((ip6->ip6_flow & IPV6_ECN_MASK_NET) == 0)
      ip6->ip6_flow |= htonl((tclass & 0x03) << 20);
  }

  if (opt != nullptr && opt->hlim != -1) {
    ip6->ip6_hlim = static_cast<uint8_t>(opt->hlim & 0xff);
  } else if (IN6_IS_ADDR_MULTICAST(&ip6->ip6_dst)) {
    ip6->ip6_hlim = im6o != nullptr ? im6o->im6o_multicast_hlim
                                    : static_cast<uint8_t>(ip6_defmcasthlim);
  }

  ifp = tun0_ifp;
  dst = &ro->ro_dst;
  std::memset(dst, 0, sizeof(*dst));
  dst->sin6_len = sizeof(sockaddr_in6);
  dst->sin6_family = AF_INET6;
  dst->sin6_addr = ip6->ip6_dst;
  if (!(flags & IPV6_FORWARDING)) in6_ifstat_inc(ifp, ifs6_out_request);
  if (!IN6_IS_ADDR_MULTICAST(&ip6->ip6_dst)) m->m_flags &= ~(M_BCAST | M_MCAST);
  if (ifpp != nullptr) *ifpp = ifp;

  error = ip6_getpmtu(ro, ro, ifp, &finaldst, &mtu, &alwaysfrag);
  if (error != 0) goto bad;
  if (mtu > static_cast<uint32_t>(IPV6_MMTU)) {
    if ((flags & IPV6_MINMTU) || (opt != nullptr && opt->minmtu == 1))
      mtu = IPV6_MMTU;
    else if (IN6_IS_ADDR_MULTICAST(&finaldst) && (opt == nullptr || opt->minmtu != 0))
      mtu = IPV6_MMTU;
  }

  // Our own hop-by-hop options are checked as a receiving node would.
  if (exthdrs.ip6e_hbh != nullptr) {
    auto* hbh = mtod(exthdrs.ip6e_hbh, ip6_hbh*);
    uint32_t rtalert = 0;
    uint32_t jumbolen = 0;
    m->m_flags |= M_LOOP;
    m->m_pkthdr.rcvif = ifp;
    if (ip6_process_hopopts(m, reinterpret_cast<uint8_t*>(hbh) + sizeof(ip6_hbh),
                            opt_hdr_len(hbh) - static_cast<int>(sizeof(ip6_hbh)), &rtalert,
                            &jumbolen) < 0)
      return EINVAL;  // consumed
    m->m_flags &= ~M_LOOP;
    m->m_pkthdr.rcvif = nullptr;
  }

  // Zone indexes are the stack's own notation for scoped addresses; the
  // header leaves with the addresses as the peer knows them (checksums
  // never covered the zone).
  in6_clearscope(&ip6->ip6_src);
  in6_clearscope(&ip6->ip6_dst);

  if (dontfrag && alwaysfrag) {
    error = EMSGSIZE;
    goto bad;
  }
  if (dontfrag && tlen > static_cast<int>(ifp->if_mtu)) {
    // Tell the sockets towards this destination the size that fits.
    uint32_t mtu32 = static_cast<uint32_t>(ifp->if_mtu);
    sockaddr_in6 sa6_any{};
    sa6_any.sin6_len = sizeof(sa6_any);
    sa6_any.sin6_family = AF_INET6;
    ip6_ctlparam ip6cp{};
    ip6cp.ip6c_src = &sa6_any;
    ip6cp.ip6c_cmdarg = &mtu32;
    pfctlinput2(PRC_MSGSIZE, reinterpret_cast<sockaddr*>(&ro->ro_dst), &ip6cp);
    error = EMSGSIZE;
    goto bad;
  }
  if (dontfrag || (tlen <= static_cast<int>(mtu) && !alwaysfrag)) {
    count_source_output(ifp, &ip6->ip6_src, tlen);
    return ifp->if_output(ifp, m, reinterpret_cast<sockaddr*>(dst), ro->ro_rt);
  }

  // Fragmentation. The unfragmentable part (IPv6 header, hop-by-hop,
  // destination options 1, routing header) is repeated in every fragment.
  {
    const int hlen = unfragpartlen;
    if (mtu < static_cast<uint32_t>(IPV6_MMTU) || ip6->ip6_plen == 0) {
      in6_ifstat_inc(ifp, ifs6_out_fragfail);
      error = EMSGSIZE;
      goto bad;
    }
    const uint32_t id = htonl(random32());
    if (mtu > static_cast<uint32_t>(IPV6_MAXPACKET)) mtu = IPV6_MAXPACKET;
    int len = (static_cast<int>(mtu) - hlen - static_cast<int>(sizeof(ip6_frag))) & ~7;
    if (len < 8) {
      in6_ifstat_inc(ifp, ifs6_out_fragfail);
      error = EMSGSIZE;
      goto bad;
    }
    // The interface queue is taken to have 64 free places.
    if (static_cast<int64_t>(tlen) > 64 * (static_cast<int64_t>(mtu) - hlen)) {
      ip6stat_inc(ip6stat.out_dropped);
      error = ENOBUFS;
      goto bad;
    }

    // The last unfragmentable header now names the fragment header.
    uint8_t* lastnxt = &ip6->ip6_nxt;
    if (exthdrs.ip6e_rthdr != nullptr)
      lastnxt = mtod(exthdrs.ip6e_rthdr, uint8_t*);
    else if (exthdrs.ip6e_dest1 != nullptr)
      lastnxt = mtod(exthdrs.ip6e_dest1, uint8_t*);
    else if (exthdrs.ip6e_hbh != nullptr)
      lastnxt = mtod(exthdrs.ip6e_hbh, uint8_t*);
    const uint8_t nextproto = *lastnxt;
    *lastnxt = IPPROTO_FRAGMENT;

    mbuf* m0 = m;
    mbuf** mnext = &m0->m_nextpkt;
    for (int off = hlen; off < tlen; off += len) {
      mbuf* mh = m_gethdr(M_DONTWAIT, MT_HEADER);
      if (mh == nullptr) {
        error = ENOBUFS;
        ip6stat_inc(ip6stat.out_dropped);
        break;
      }
      mh->m_flags = (m0->m_flags & M_COPYFLAGS & ~M_RDONLY) | M_PKTHDR;
      *mnext = mh;
      mnext = &mh->m_nextpkt;
      mh->m_data += max_linkhdr;
      auto* mhip6 = mtod(mh, ip6_hdr*);
      *mhip6 = *ip6;
      mh->m_len = kHdrLen;
      ip6_frag* ip6f = nullptr;
      error = insert_fraghdr(m0, mh, hlen, &ip6f);
      if (error != 0) {
        ip6stat_inc(ip6stat.out_dropped);
        break;
      }
      ip6f->ip6f_offlg = htons(static_cast<uint16_t>((off - hlen) & ~7));
      if (off + len >= tlen)
        len = tlen - off;
      else
        ip6f->ip6f_offlg |= IP6F_MORE_FRAG;
      mhip6->ip6_plen = htons(static_cast<uint16_t>(len + hlen + sizeof(ip6_frag) - kHdrLen));
      mbuf* part = m_copym(m0, off, len, M_DONTWAIT);
      if (part == nullptr) {
        error = ENOBUFS;
        ip6stat_inc(ip6stat.out_dropped);
        break;
      }
      m_cat(mh, part);
      mh->m_pkthdr.len = len + hlen + static_cast<int>(sizeof(ip6_frag));
      mh->m_pkthdr.rcvif = nullptr;
      ip6f->ip6f_reserved = 0;
      ip6f->ip6f_ident = id;
      ip6f->ip6f_nxt = nextproto;
      ip6stat_inc(ip6stat.out_fragments);
      in6_ifstat_inc(ifp, ifs6_out_fragcreat);
    }
    if (error == 0) in6_ifstat_inc(ifp, ifs6_out_fragok);

    // Free the original; send the fragments in order, or free them all.
    mbuf* frag = m0->m_nextpkt;
    m0->m_nextpkt = nullptr;
    m_freem(m0);
    while (frag != nullptr) {
      mbuf* next = frag->m_nextpkt;
      frag->m_nextpkt = nullptr;
      if (error == 0)
        error = ifp->if_output(ifp, frag, reinterpret_cast<sockaddr*>(dst), ro->ro_rt);
      else
        m_freem(frag);
      frag = next;
    }
    if (error == 0) ip6stat_inc(ip6stat.fragmented);
    return error;
  }

bad:
  m_freem(m);
  return error;
}

}  // namespace ovtcpip

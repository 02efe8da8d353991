// IPv4 output: completing a datagram a protocol built, choosing the
// interface, fragmenting to its MTU, and the IPv4 socket options.
//
// ip_output runs on the caller's thread under the caller's locks (UDP and
// raw sockets keep the PCB lock across it); it takes only the address-list
// locks while it looks an interface address up, and calls the interface's
// output routine with none of its own held.

#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/route.h"
#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet/ip_var.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"

namespace ovtcpip {

namespace {

// Turns a datagram whose ip_len and ip_off are in host byte order into one or more packets for an
// interface. ip_output inserts options, settles interface and source address, applies the
// broadcast and loopback rules, completes a postponed transport checksum, and only then, directly
// or through ip_fragment, puts the fields in network order and sums the header. The mbuf it is
// given is used up on success and failure alike. The option handlers keep per-socket values in the
// inpcb under its lock, and ip_pcbopts stores IP options in the layout ip_insertoptions reads: a
// 4-byte first-hop slot, then the option bytes.
constexpr int kHdrLen = static_cast<int>(sizeof(ip));

bool is_loopback_net(in_addr a) { return (ntohl(a.s_addr) >> 24) == IN_LOOPBACKNET; }

// Inserts the options of `opt` (first-hop slot, then the option bytes)
// after the fixed header. *phlen is the new header length, or 0 when they
// were not inserted.
mbuf* ip_insertoptions(mbuf* m, mbuf* opt, int* phlen) {
  *phlen = 0;
  // The first 4 bytes are the first-hop slot, so an mbuf holding only that slot gives 0 and the
  // datagram is left as it is. ip_len is still in host order here, which the size test below
  // relies on.
  const int optlen = opt->m_len - 4;
  ip* h = mtod(m, ip*);
  if (optlen <= 0 || optlen + h->ip_len > IP_MAXPACKET) return m;
  in_addr first_hop;
  std::memcpy(&first_hop.s_addr, mtod(opt, const char*), 4);
  if (first_hop.s_addr != INADDR_ANY) h->ip_dst = first_hop;
  // With external storage or too little room in front, the header moves to a new leading mbuf.
  // Otherwise it slides towards the front and opens the gap in place.
  if ((m->m_flags & M_EXT) != 0 || M_LEADINGSPACE(m) < optlen) {
    mbuf* n = m_gethdr(M_DONTWAIT, MT_DATA);
    if (n == nullptr) return m;  // sent without them
    m_move_pkthdr(n, m);
    n->m_pkthdr.len += optlen;
    // The old mbuf gives up its 20 header bytes but they stay in memory, so h can still be copied
    // from after the new mbuf is in front. Starting at max_linkhdr leaves room for a link header.
    m->m_len -= kHdrLen;
    m->m_data += kHdrLen;
    n->m_next = m;
    m = n;
    m->m_data += max_linkhdr;
    m->m_len = optlen + kHdrLen;
    std::memcpy(mtod(m, char*), h, kHdrLen);
  } else {
    m->m_data -= optlen;
    m->m_len += optlen;
    m->m_pkthdr.len += optlen;
    // memmove, because old and new header positions overlap whenever fewer than 20 option bytes
    // are inserted.
    std::memmove(mtod(m, char*), h, kHdrLen);
  }
  h = mtod(m, ip*);
  std::memcpy(reinterpret_cast<char*>(h) + kHdrLen, mtod(opt, const char*) + 4,
              static_cast<size_t>(optlen));
  *phlen = kHdrLen + optlen;
  // The header length field counts 4-byte words: 8 option bytes make *phlen 28 and the field 7,
  // and an ip_len of 100 becomes 108.
  ip_set_vhl(h, IPVERSION, *phlen >> 2);
  h->ip_len = static_cast<uint16_t>(h->ip_len + optlen);
  return m;
}

// tun0's first IPv4 address (the source and the counters of datagrams sent
// through it without a route), or null.
in_ifaddr* first_inaddr(ifnet* ifp) {
  in_ifaddr* found = nullptr;
  IF_ADDR_LOCK(ifp);
  ifaddr* ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET) {
      found = ifatoia(ifa);
      break;
    }
  }
  IF_ADDR_UNLOCK(ifp);
  return found;
}

// Counts against the address rather than the interface; without an address nothing is counted.
void count_out(in_ifaddr* ia, int len) {
  if (ia == nullptr) return;
  if_counter_add(ia->ia_ifa.ifa_opackets, 1);
  if_counter_add(ia->ia_ifa.ifa_obytes, static_cast<unsigned long>(len));
}

void set_header_sum(mbuf* m, ip* h, int hlen) {
  // The sum field lies inside the summed bytes, so it must be zero first. in_cksum_hdr serves the
  // plain 20-byte header, and a header with options needs the general routine.
  h->ip_sum = 0;
  h->ip_sum = hlen == kHdrLen ? in_cksum_hdr(h) : in_cksum(m, hlen);
}

}  // namespace

int ip_output(mbuf* m, mbuf* opt, route* ro, int flags, void* /*imo*/) {
  route iproute{};
  if (ro == nullptr) ro = &iproute;
  int error = 0;
  ip* h = mtod(m, ip*);
  int hlen = kHdrLen;

  // Only a route held in the local iproute is released here; one in the caller's ro stays with the
  // caller.
  auto finish = [&](int err) {
    if (ro == &iproute && ro->ro_rt != nullptr) RTFREE(ro->ro_rt);
    return err;
  };
  auto bad = [&](int err) {
    m_freem(m);
    return finish(err);
  };

  if (opt != nullptr) {
    int len;
    m = ip_insertoptions(m, opt, &len);
    // A length of 0 means no options went in, so the 20-byte default stands. h is fetched again
    // because insertion may have moved the header or put a new mbuf in front.
    if (len >= kHdrLen) hlen = len;
    h = mtod(m, ip*);
  }
  // Forwarded and raw datagrams already carry their own version, header length and id, so those
  // are kept and hlen is read from the header.
  if ((flags & (IP_FORWARDING | IP_RAWOUTPUT)) == 0) {
    ip_set_vhl(h, IPVERSION, hlen >> 2);
    h->ip_id = htons(ip_randomid());
    ipstat_inc(ipstat.ips_localout);
  } else {
    hlen = ip_hl(h) << 2;
  }

  auto* dst = reinterpret_cast<sockaddr_in*>(&ro->ro_dst);
  // A cached route is kept only while it is up and was made for this very destination. Dropping it
  // also makes the block below refill dst, which must match ip_dst for the interface choice and
  // if_output.
  if (ro->ro_rt != nullptr &&
      ((ro->ro_rt->rt_flags & RTF_UP) == 0 || dst->sin_family != AF_INET ||
       dst->sin_addr.s_addr != h->ip_dst.s_addr)) {
    RTFREE(ro->ro_rt);
    ro->ro_rt = nullptr;
  }
  if (ro->ro_rt == nullptr) {
    std::memset(dst, 0, sizeof(*dst));
    dst->sin_len = sizeof(*dst);
    dst->sin_family = AF_INET;
    dst->sin_addr = h->ip_dst;
  }

  in_ifaddr* ia = nullptr;
  ifnet* ifp = nullptr;
  bool isbroadcast = false;
  // The destination must be directly attached: the far end of a point-to-point link is tried
  // first, then a network containing it. A TTL of 1 keeps routers from passing the datagram on.
  if (flags & IP_ROUTETOIF) {
    ia = ifatoia(ifa_ifwithdstaddr(reinterpret_cast<sockaddr*>(dst)));
    if (ia == nullptr) ia = ifatoia(ifa_ifwithnet(reinterpret_cast<sockaddr*>(dst)));
    if (ia == nullptr) {
      ipstat_inc(ipstat.ips_noroute);
      return bad(ENETUNREACH);
    }
    ifp = ia->ia_ifp;
    h->ip_ttl = 1;
    isbroadcast = in_broadcast(dst->sin_addr, ifp) != 0;
  } else if (flags & IP_SENDONES) {
    ia = ifatoia(ifa_ifwithbroadaddr(reinterpret_cast<sockaddr*>(dst)));
    if (ia == nullptr) {
      ipstat_inc(ipstat.ips_noroute);
      return bad(ENETUNREACH);
    }
    ifp = ia->ia_ifp;
    h->ip_dst.s_addr = htonl(INADDR_BROADCAST);
    dst->sin_addr = h->ip_dst;
    h->ip_ttl = 1;
    isbroadcast = true;
  } else {
    // No multicast options are ever created: every datagram leaves through
    // tun0 without a route lookup.
    ifp = tun0_ifp;
    if (ifp == nullptr) {
      ipstat_inc(ipstat.ips_noroute);
      return bad(ENETUNREACH);
    }
    ia = first_inaddr(ifp);
    isbroadcast = in_broadcast(dst->sin_addr, ifp) != 0;
  }
  // An unset source takes the chosen interface's address. This has to precede the loopback test
  // and the header checksum, which both read ip_src.
  if (h->ip_src.s_addr == INADDR_ANY && ia != nullptr) h->ip_src = ia->ia_addr.sin_addr;

  const int mtu = static_cast<int>(ifp->if_mtu);
  // Broadcasts need an interface that supports them and a caller that passed IP_ALLOWBROADCAST,
  // and they are never fragmented: one larger than the MTU fails with EMSGSIZE.
  if (isbroadcast) {
    if ((ifp->if_flags & IFF_BROADCAST) == 0) return bad(EADDRNOTAVAIL);
    if ((flags & IP_ALLOWBROADCAST) == 0) return bad(EACCES);
    if (h->ip_len > mtu) return bad(EMSGSIZE);
    m->m_flags |= M_BCAST;
  } else {
    m->m_flags &= ~M_BCAST;
  }

  // Addresses in 127/8, as source or destination, must not appear on a link that is not a loopback
  // interface.
  if ((is_loopback_net(h->ip_src) || is_loopback_net(h->ip_dst)) &&
      (ifp->if_flags & IFF_LOOPBACK) == 0) {
    ipstat_inc(ipstat.ips_badaddr);
    return bad(EADDRNOTAVAIL);
  }

  // No interface here computes checksums: everything is done in software.
  m->m_pkthdr.csum_flags |= CSUM_IP;
  int sw_csum = m->m_pkthdr.csum_flags;
  if (sw_csum & CSUM_DELAY_DATA) {
    // Computed once, here: fragmentation must not sum the sum again.
    in_delayed_cksum(m);
    // Both copies are cleared: ip_fragment tests sw_csum and copies the packet's own flags into
    // each fragment.
    m->m_pkthdr.csum_flags &= ~CSUM_DELAY_DATA;
    sw_csum &= ~CSUM_DELAY_DATA;
  }

  if (h->ip_len <= mtu) {
    // The length is saved for the counters before the swap. The swap comes this late because the
    // MTU tests and in_delayed_cksum read ip_len in host order.
    const int len = h->ip_len;
    h->ip_len = htons(h->ip_len);
    h->ip_off = htons(h->ip_off);
    set_header_sum(m, h, hlen);
    m->m_pkthdr.csum_flags &= ~CSUM_IP;
    if ((flags & IP_FORWARDING) == 0) count_out(ia, len);
    error = ifp->if_output(ifp, m, reinterpret_cast<sockaddr*>(dst), ro->ro_rt);
    return finish(error);
  }

  if (h->ip_off & IP_DF) {
    ipstat_inc(ipstat.ips_cantfrag);
    return bad(EMSGSIZE);
  }
  error = ip_fragment(h, &m, mtu, 0, sw_csum);
  // On failure m still heads the list of whatever fragments were built, so each packet is unlinked
  // and freed here.
  if (error != 0) {
    while (m != nullptr) {
      mbuf* next = m->m_nextpkt;
      m->m_nextpkt = nullptr;
      m_freem(m);
      m = next;
    }
    return finish(error);
  }
  for (mbuf* next; m != nullptr; m = next) {
    next = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    // Once one fragment fails, the rest are freed instead of sent, since the receiver cannot
    // rebuild the datagram without every piece.
    if (error == 0) {
      count_out(ia, m->m_pkthdr.len);
      error = ifp->if_output(ifp, m, reinterpret_cast<sockaddr*>(dst), ro->ro_rt);
    } else {
      m_freem(m);
    }
  }
  if (error == 0) ipstat_inc(ipstat.ips_fragmented);
  return finish(error);
}

// Splits *m_frag into packets linked by m_nextpkt, with the original mbuf trimmed to become the
// first. h must point into that mbuf with ip_len and ip_off in host order. On error the original
// is not trimmed, and the caller owns the whole list, including fragments already linked.
int ip_fragment(ip* h, mbuf** m_frag, int mtu, unsigned long if_hwassist_flags, int sw_csum) {
  mbuf* m0 = *m_frag;
  const int hlen = ip_hl(h) << 2;
  if (h->ip_off & IP_DF) {
    ipstat_inc(ipstat.ips_cantfrag);
    return EMSGSIZE;
  }
  // Fragment offsets are counted in 8-byte units, so the share is rounded down. With an MTU of
  // 1400 and a 20-byte header, 1380 becomes 1376; a 3020-byte datagram then carries 1376, 1376 and
  // 248 payload bytes.
  const int len = (mtu - hlen) & ~7;  // payload bytes per fragment
  if (len <= 0) return EMSGSIZE;
  if ((if_hwassist_flags & CSUM_IP_FRAGS) == 0 && (sw_csum & CSUM_DELAY_DATA)) {
    in_delayed_cksum(m0);
    m0->m_pkthdr.csum_flags &= ~CSUM_DELAY_DATA;
  }
  // tun0's MTU keeps the payload per fragment far below a cluster, so every
  // fragment carries the same share.
  const int firstlen = len;
  const int total = h->ip_len;
  // The datagram may itself be a fragment, so its own offset is added to each new one and its own
  // MF flag is remembered for the last piece.
  const uint16_t own_off = h->ip_off & IP_OFFMASK;
  const bool own_mf = (h->ip_off & IP_MF) != 0;
  int error = 0;
  int nfrags = 1;
  mbuf** mnext = &m0->m_nextpkt;
  for (int off = hlen + len; off < total; off += len) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) {
      ipstat_inc(ipstat.ips_odropped);
      error = ENOBUFS;
      break;
    }
    m->m_flags |= (m0->m_flags & M_MCAST) | M_FRAG;
    m->m_data += max_linkhdr;
    ip* mhip = mtod(m, ip*);
    *mhip = *h;
    int mhlen = kHdrLen;
    if (hlen > kHdrLen) {
      // Later fragments carry only the options marked for copying, so their header may be shorter
      // than hlen but never longer, and the fragment still fits the MTU.
      mhlen = ip_optcopy(h, mhip) + kHdrLen;
      ip_set_vhl(mhip, IPVERSION, mhlen >> 2);
    }
    m->m_len = mhlen;
    const bool last = off + len >= total;
    const int flen = last ? total - off : len;
    // In the 3020-byte example off is 1396 and then 2772, giving offsets 172 and 344.
    uint16_t foff = static_cast<uint16_t>(own_off + ((off - hlen) >> 3));
    foff |= static_cast<uint16_t>(h->ip_off & ~(IP_OFFMASK | IP_MF));
    // MF is left clear only on the final piece of a datagram that had it clear; if the original
    // was a middle fragment, more data follows even its last piece.
    if (!last || own_mf) foff |= IP_MF;
    if (last) m->m_flags |= M_LASTFRAG;
    mhip->ip_off = htons(foff);
    mhip->ip_len = htons(static_cast<uint16_t>(flen + mhlen));
    m->m_next = m_copym(m0, off, flen, M_DONTWAIT);
    if (m->m_next == nullptr) {
      // This fragment is not linked yet, so the caller could not find it to free it.
      m_free(m);
      ipstat_inc(ipstat.ips_odropped);
      error = ENOBUFS;
      break;
    }
    m->m_pkthdr.len = mhlen + flen;
    m->m_pkthdr.rcvif = nullptr;
    m->m_pkthdr.csum_flags = m0->m_pkthdr.csum_flags;
    mhip->ip_sum = 0;
    if (sw_csum & CSUM_DELAY_IP) mhip->ip_sum = in_cksum(m, mhlen);
    *mnext = m;
    mnext = &m->m_nextpkt;
    nfrags++;
  }
  ipstat_inc(ipstat.ips_ofragments, static_cast<uint32_t>(nfrags));
  if (error == 0) {
    m0->m_flags |= M_FIRSTFRAG | M_FRAG;
    m0->m_pkthdr.csum_data = nfrags;
    // The original is cut only after the loop, because every later fragment was copied out of it.
    // A negative count trims from the tail: 20 + 1376 - 3020 removes 1624 bytes.
    m_adj(m0, hlen + firstlen - total);
    m0->m_pkthdr.len = hlen + firstlen;
    h->ip_len = htons(static_cast<uint16_t>(m0->m_pkthdr.len));
    h->ip_off = htons(static_cast<uint16_t>(h->ip_off | IP_MF));
    h->ip_sum = 0;
    if (sw_csum & CSUM_DELAY_IP) h->ip_sum = in_cksum(m0, hlen);
  }
  *m_frag = m0;
  return error;
}

// Copies the options that every fragment must carry and returns their length, padded to a multiple
// of 4. A single copied option of 7 bytes gets one EOL and returns 8.
int ip_optcopy(ip* src, ip* dst) {
  const uint8_t* cp = reinterpret_cast<const uint8_t*>(src) + kHdrLen;
  uint8_t* const start = reinterpret_cast<uint8_t*>(dst) + kHdrLen;
  uint8_t* dp = start;
  int cnt = (ip_hl(src) << 2) - kHdrLen;
  int optlen;
  for (; cnt > 0; cnt -= optlen, cp += optlen) {
    const int opt = cp[0];
    if (opt == IPOPT_EOL) break;
    if (opt == IPOPT_NOP) {
      *dp++ = IPOPT_NOP;
      optlen = 1;
      continue;
    }
    // Any option other than EOL and NOP needs a length byte, and that length covers the type and
    // length bytes, so less than 2 would not move the scan forward properly.
    if (cnt < 2) break;
    optlen = cp[IPOPT_OLEN];
    if (optlen < 2) break;
    if (optlen > cnt) optlen = cnt;
    // Options without the copied bit travel in the first fragment only, which keeps the original
    // header.
    if (IPOPT_COPIED(opt)) {
      std::memmove(dp, cp, static_cast<size_t>(optlen));
      dp += optlen;
    }
  }
  int len = static_cast<int>(dp - start);
  for (; (len & 3) != 0; len++) *dp++ = IPOPT_EOL;
  return len;
}

// Sums from the end of the IP header to ip_len, which must be in host order. csum_data is the
// offset of the sum field inside the transport header: for UDP it is 6, so with a 20-byte IP
// header the result goes to byte 26.
void in_delayed_cksum(mbuf* m) {
  ip* h = mtod(m, ip*);
  int offset = ip_hl(h) << 2;
  uint16_t csum = in_cksum_skip(m, h->ip_len, offset);
  // In UDP a zero field means that no checksum was sent, so a computed zero goes out as 0xffff.
  if ((m->m_pkthdr.csum_flags & CSUM_UDP) && csum == 0) csum = 0xffff;
  offset += m->m_pkthdr.csum_data;
  if (offset + static_cast<int>(sizeof(uint16_t)) > m->m_len) return;
  std::memcpy(mtod(m, char*) + offset, &csum, sizeof(csum));
}

// ---- socket options ----

int ip_pcbopts(mbuf** pcbopt, mbuf* m) {
  // Takes ownership of m, which ends up either stored or freed. The old options go first, so a
  // refused set leaves the socket with none, and a null or empty m simply clears them.
  if (*pcbopt != nullptr) m_free(*pcbopt);
  *pcbopt = nullptr;
  if (m == nullptr || m->m_len == 0) {
    if (m != nullptr) m_free(m);
    return 0;
  }
  auto bad = [&]() {
    m_free(m);
    return EINVAL;
  };
  // The IP header length is counted in 4-byte words, so the options must fill whole words.
  if (m->m_len % 4 != 0) return bad();
  if (M_TRAILINGSPACE(m) < 4) return bad();
  int cnt = m->m_len;
  m->m_len += 4;
  uint8_t* const base = mtod(m, uint8_t*);
  // Opens the first-hop slot in front. Zero there means no source route, and ip_insertoptions then
  // keeps the datagram's destination.
  std::memmove(base + 4, base, static_cast<size_t>(cnt));
  std::memset(base, 0, 4);
  uint8_t* cp = base + 4;
  int optlen;
  for (; cnt > 0; cnt -= optlen, cp += optlen) {
    const int opt = cp[IPOPT_OPTVAL];
    if (opt == IPOPT_EOL) break;
    if (opt == IPOPT_NOP) {
      optlen = 1;
      continue;
    }
    if (cnt < IPOPT_OLEN + 1) return bad();
    optlen = cp[IPOPT_OLEN];
    if (optlen < IPOPT_OLEN + 1 || optlen > cnt) return bad();
    if (opt == IPOPT_LSRR || opt == IPOPT_SSRR) {
      // The caller names the route ->A->B->...; A is the first hop, kept
      // in front of the options, and leaves the option.
      if (optlen < IPOPT_MINOFF - 1 + 4) return bad();
      // For an 11-byte option naming A and B, A goes to the slot, B and all that follows move up 4
      // bytes, and the option length becomes 7. cnt, optlen and m_len shrink together so that the
      // loop steps to the right next option.
      std::memcpy(base, cp + IPOPT_OFFSET + 1, 4);
      uint8_t* from = cp + IPOPT_OFFSET + 1 + 4;
      const int tail = static_cast<int>((base + m->m_len) - from);
      std::memmove(cp + IPOPT_OFFSET + 1, from, static_cast<size_t>(tail));
      cnt -= 4;
      optlen -= 4;
      cp[IPOPT_OLEN] = static_cast<uint8_t>(optlen);
      m->m_len -= 4;
    }
  }
  // Checked after the first hop has left its option: 44 bytes with one source route end as 40
  // option bytes plus the slot, and pass.
  if (m->m_len > MAX_IPOPTLEN + 4) return bad();
  *pcbopt = m;
  return 0;
}

namespace {

inpcb* sotoinpcb(socket* so) { return static_cast<inpcb*>(so->so_pcb); }

// Maps an on/off option to its bit in inp->flags. The callers' case lists let through only names
// known here, so 0 is not reached from them.
uint32_t flag_of(int optname) {
  switch (optname) {
    case IP_RECVOPTS:
      return INPF_RECVOPTS;
    case IP_RECVRETOPTS:
      return INPF_RECVRETOPTS;
    case IP_RECVDSTADDR:
      return INPF_RECVDSTADDR;
    case IP_RECVIF:
      return INPF_RECVIF;
    case IP_FAITH:
      return INPF_FAITH;
    case IP_ONESBCAST:
      return INPF_ONESBCAST;
    case IP_RECVTTL:
      return INPF_RECVTTL;
    case IP_DONTFRAG:
      return INPF_DONTFRAG;
    default:
      return 0;
  }
}

int set_options(socket* so, inpcb* inp, sockopt* sopt, inpcbinfo* info) {
  // The options must fit the data area of a single plain mbuf.
  if (sopt->sopt_valsize > static_cast<size_t>(MLEN)) return EMSGSIZE;
  mbuf* m = m_get(sopt->sopt_td != nullptr ? M_TRYWAIT : M_DONTWAIT, MT_DATA);
  if (m == nullptr) return ENOBUFS;
  m->m_len = static_cast<int>(sopt->sopt_valsize);
  int error = sooptcopyin(sopt, mtod(m, char*), static_cast<size_t>(m->m_len),
                          static_cast<size_t>(m->m_len));
  if (error != 0) {
    m_free(m);
    return error;
  }
  if (info != nullptr) INP_INFO_WLOCK(info);
  // The copy in ran without locks, so the socket may have a different PCB or none by now. The PCB
  // lock is taken before the info lock is dropped, so the check still holds when the options are
  // stored.
  if (sotoinpcb(so) != inp) {
    if (info != nullptr) INP_INFO_WUNLOCK(info);
    m_free(m);
    return EINVAL;
  }
  INP_LOCK(inp);
  if (info != nullptr) INP_INFO_WUNLOCK(info);
  error = ip_pcbopts(&inp->ip4_options, m);
  INP_UNLOCK(inp);
  return error;
}

}  // namespace

int ip_ctloutput_pcbinfo(socket* so, sockopt* sopt, inpcbinfo* info) {
  if (sopt->sopt_level != IPPROTO_IP) return EINVAL;
  inpcb* inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;

  if (sopt->sopt_dir == SOPT_SET) {
    switch (sopt->sopt_name) {
      case IP_OPTIONS:
        return set_options(so, inp, sopt, info);
      case IP_TOS:
      case IP_TTL:
      case IP_MINTTL:
      case IP_PORTRANGE:
      case IP_RECVOPTS:
      case IP_RECVRETOPTS:
      case IP_RECVDSTADDR:
      case IP_RECVIF:
      case IP_FAITH:
      case IP_ONESBCAST:
      case IP_RECVTTL:
      case IP_DONTFRAG: {
        int optval = 0;
        // Copied in before the lock is taken, so a failed copy leaves the PCB untouched.
        int error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval));
        if (error != 0) return error;
        INP_LOCK(inp);
        switch (sopt->sopt_name) {
          case IP_TOS:
            inp->ip_tos = static_cast<uint8_t>(optval);
            break;
          case IP_TTL:
            inp->ip_ttl = static_cast<uint8_t>(optval);
            break;
          case IP_MINTTL:
            if (optval > 0 && optval <= MAXTTL)
              inp->ip_minttl = static_cast<uint8_t>(optval);
            else
              error = EINVAL;
            break;
          case IP_PORTRANGE:
            // The low and high flags exclude each other, so each choice clears the one it does not
            // want, and the default clears both.
            switch (optval) {
              case IP_PORTRANGE_DEFAULT:
                inp->flags &= ~(INPF_LOWPORT | INPF_HIGHPORT);
                break;
              case IP_PORTRANGE_HIGH:
                inp->flags &= ~INPF_LOWPORT;
                inp->flags |= INPF_HIGHPORT;
                break;
              case IP_PORTRANGE_LOW:
                inp->flags &= ~INPF_HIGHPORT;
                inp->flags |= INPF_LOWPORT;
                break;
              default:
                error = EINVAL;
                break;
            }
            break;
          default: {
            const uint32_t bit = flag_of(sopt->sopt_name);
            if (optval != 0)
              inp->flags |= bit;
            else
              inp->flags &= ~bit;
            break;
          }
        }
        INP_UNLOCK(inp);
        return error;
      }
      default:
        return ENOPROTOOPT;
    }
  }

  // Every direction other than SOPT_SET is handled as a read.
  switch (sopt->sopt_name) {
    case IP_OPTIONS:
    case IP_RETOPTS: {
      uint8_t buf[MLEN];
      size_t len = 0;
      INP_LOCK(inp);
      if (inp->ip4_options != nullptr) {
        // The stored bytes are copied to the stack so that sooptcopyout runs without the PCB lock.
        // They begin with the 4-byte first-hop slot, and ip_pcbopts caps them at 44 bytes.
        len = static_cast<size_t>(inp->ip4_options->m_len);
        std::memcpy(buf, mtod(inp->ip4_options, const char*), len);
      }
      INP_UNLOCK(inp);
      if (len == 0) {
        sopt->sopt_valsize = 0;
        return 0;
      }
      return sooptcopyout(sopt, buf, len);
    }
    case IP_TOS:
    case IP_TTL:
    case IP_MINTTL:
    case IP_PORTRANGE:
    case IP_RECVOPTS:
    case IP_RECVRETOPTS:
    case IP_RECVDSTADDR:
    case IP_RECVIF:
    case IP_FAITH:
    case IP_ONESBCAST:
    case IP_RECVTTL:
    case IP_DONTFRAG: {
      int optval;
      INP_LOCK(inp);
      switch (sopt->sopt_name) {
        case IP_TOS:
          optval = inp->ip_tos;
          break;
        case IP_TTL:
          optval = inp->ip_ttl;
          break;
        case IP_MINTTL:
          optval = inp->ip_minttl;
          break;
        case IP_PORTRANGE:
          optval = (inp->flags & INPF_HIGHPORT)  ? IP_PORTRANGE_HIGH
                   : (inp->flags & INPF_LOWPORT) ? IP_PORTRANGE_LOW
                                                 : IP_PORTRANGE_DEFAULT;
          break;
        default:
          optval = (inp->flags & flag_of(sopt->sopt_name)) != 0 ? 1 : 0;
          break;
      }
      INP_UNLOCK(inp);
      return sooptcopyout(sopt, &optval, sizeof(optval));
    }
    default:
      return ENOPROTOOPT;
  }
}

// A socket without a PCB passes a null info, and the call below then rejects it with EINVAL.
int ip_ctloutput(socket* so, sockopt* sopt) {
  inpcb* inp = sotoinpcb(so);
  return ip_ctloutput_pcbinfo(so, sopt, inp != nullptr ? inp->pcbinfo : nullptr);
}

}  // namespace ovtcpip

// ICMP for IPv4: input, error generation, reflection, the response rate
// limiter, the path-MTU plateau table and the timestamp clock.
//
// Input and error generation run on the IPv4 input thread (errors about
// received datagrams only); badport_bandlim also runs on TCP's threads and
// guards its table with a lock of its own.

#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet/ip_icmp.h"
#include "ovtcpip/netinet/ip_var.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/time.h"

namespace ovtcpip {

// Handles ICMP for the IPv4 stack: received messages are verified, then consumed or answered, and
// errors are built for datagrams that could not be handled. Incoming error reports go to the
// control input of the protocol named in the quoted header, while echo and timestamp requests
// become replies in the same mbuf. Replies and new errors leave by one path, where reflection
// turns the addresses round, picks a local source, rebuilds the options and passes the packet on
// for checksum and output. Input expects ip_len to hold the payload length, reflection the total,
// both in host order.
icmpstat_t icmpstat;
int icmplim = 200;

// Indexed by command value, so the position is the key: an entry inserted in the middle would
// shift the errno of every later command. A 0 means no errno.
const uint8_t inetctlerrmap[24] = {
    0,         0,           0,           0,            0,           EMSGSIZE,
    EHOSTDOWN, EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH, ECONNREFUSED, ECONNREFUSED,
    EMSGSIZE,  EHOSTUNREACH, 0,           0,            0,           0,
    EHOSTUNREACH, 0,        ENOPROTOOPT, ECONNREFUSED, 0,           0,
};

namespace {

constexpr int kHdrLen = static_cast<int>(sizeof(ip));
// Packet flag of a datagram that was decrypted; nothing in this system sets it.
constexpr int M_DECRYPTED = M_PROTO3;

struct rate_class {
  const char* name;
  int last;  // tick at which the current window began
  int count;
};

// Rows stand in BANDLIM_* order because badport_bandlim indexes with the class number; a new class
// needs a row here and a larger BANDLIM_MAX.
rate_class rate_table[BANDLIM_MAX + 1] = {
    {"icmp unreach response", 0, 0},  {"icmp ping response", 0, 0},
    {"icmp tstamp response", 0, 0},   {"closed port RST response", 0, 0},
    {"open port RST response", 0, 0},
};

// Built on first use, so no init routine has to run before the first caller. The holder is never
// deleted, which keeps the mutex valid for threads still running at exit.
mtx& bandlim_lock() {
  struct holder {
    mtx lock;
    holder() { mtx_init(&lock, "badport_bandlim", nullptr, MTX_DEF); }
  };
  static holder* h = new holder;
  return h->lock;
}

// Separates queries and replies from errors, so that icmp_error can refuse to answer an error with
// another one. A type not listed here counts as an error.
bool informational(int type) {
  switch (type) {
    case ICMP_ECHOREPLY:
    case ICMP_ECHO:
    case ICMP_ROUTERADVERT:
    case ICMP_ROUTERSOLICIT:
    case ICMP_TSTAMP:
    case ICMP_TSTAMPREPLY:
    case ICMP_IREQ:
    case ICMP_IREQREPLY:
    case ICMP_MASKREQ:
    case ICMP_MASKREPLY:
      return true;
    default:
      return false;
  }
}

bool zeronet(in_addr a) { return (ntohl(a.s_addr) >> 24) == 0; }

// The address of ifp whose broadcast address is `a`, or false.
bool broadcast_owner(ifnet* ifp, in_addr a, in_addr* out) {
  if (ifp == nullptr || (ifp->if_flags & IFF_BROADCAST) == 0) return false;
  bool found = false;
  IF_ADDR_LOCK(ifp);
  ifaddr* ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    in_ifaddr* ia = ifatoia(ifa);
    if (ia->ia_broadaddr.sin_addr.s_addr == a.s_addr) {
      *out = ia->ia_addr.sin_addr;
      found = true;
      break;
    }
  }
  IF_ADDR_UNLOCK(ifp);
  return found;
}

// Computes the ICMP checksum and sends the datagram (header in host order).
void icmp_send(mbuf* m, mbuf* opts) {
  ip* h = mtod(m, ip*);
  const int hlen = ip_hl(h) << 2;
  // in_cksum starts at the data pointer, so the IP header is stepped over for the sum and put back
  // before ip_output sees the packet.
  m->m_data += hlen;
  m->m_len -= hlen;
  icmp* icp = mtod(m, icmp*);
  // The field is part of the bytes being summed and must be zero meanwhile.
  icp->icmp_cksum = 0;
  icp->icmp_cksum = in_cksum(m, h->ip_len - hlen);
  m->m_data -= hlen;
  m->m_len += hlen;
  m->m_pkthdr.rcvif = nullptr;
  (void)ip_output(m, opts, nullptr, 0, nullptr);
}

}  // namespace

// Consumes m. ip_input has already taken the header off ip_len, so an 84-byte ping arrives with
// off 20 and ip_len 64.
void icmp_input(mbuf* m, int off) {
  ip* h = mtod(m, ip*);
  const int hlen = off;
  const int icmplen = h->ip_len;
  if (icmplen < ICMP_MINLEN) {
    stat_inc(icmpstat.icps_tooshort);
    m_freem(m);
    return;
  }
  // Makes up to 36 ICMP bytes contiguous. That also covers the 20 bytes of a timestamp message,
  // whose fields are written below without another pullup.
  const int need = hlen + (icmplen < ICMP_ADVLENMIN ? icmplen : ICMP_ADVLENMIN);
  if (m->m_len < need) {
    m = m_pullup(m, need);
    if (m == nullptr) {
      stat_inc(icmpstat.icps_tooshort);
      return;
    }
  }
  m->m_len -= hlen;
  m->m_data += hlen;
  icmp* icp = mtod(m, icmp*);
  // A message summed together with its own checksum gives 0 when intact.
  const bool bad_sum = in_cksum(m, icmplen) != 0;
  m->m_len += hlen;
  m->m_data -= hlen;
  if (bad_sum) {
    stat_inc(icmpstat.icps_checksum);
    m_freem(m);
    return;
  }
  // Bounds the index into icps_inhist, which has 41 slots.
  if (icp->icmp_type > ICMP_MAXTYPE) {
    m_freem(m);
    return;
  }
  stat_inc(icmpstat.icps_inhist[icp->icmp_type]);
  int code = icp->icmp_code;

  auto freeit = [&]() { m_freem(m); };
  auto badcode = [&]() {
    stat_inc(icmpstat.icps_badcode);
    freeit();
  };
  auto reflect = [&]() {
    h = mtod(m, ip*);
    // Puts back the header length that ip_input subtracted, since icmp_reflect works on the total:
    // 64 becomes 84 again.
    h->ip_len = static_cast<uint16_t>(h->ip_len + hlen);
    stat_inc(icmpstat.icps_reflect);
    stat_inc(icmpstat.icps_outhist[icp->icmp_type]);
    icmp_reflect(m);
  };

  switch (icp->icmp_type) {
    case ICMP_UNREACH:
    case ICMP_SOURCEQUENCH:
    case ICMP_TIMXCEED:
    case ICMP_PARAMPROB: {
      int cmd;
      if (icp->icmp_type == ICMP_UNREACH) {
        if (code > 15) return badcode();
        if (code == ICMP_UNREACH_PROTOCOL || code == ICMP_UNREACH_PORT)
          cmd = PRC_UNREACH_PORT;
        else if (code == ICMP_UNREACH_NEEDFRAG)
          cmd = PRC_MSGSIZE;
        else if (code == ICMP_UNREACH_NET_PROHIB || code == ICMP_UNREACH_HOST_PROHIB ||
                 code == ICMP_UNREACH_FILTER_PROHIB)
          cmd = PRC_UNREACH_ADMIN_PROHIB;
        else
          cmd = PRC_UNREACH_NET;
      } else if (icp->icmp_type == ICMP_SOURCEQUENCH) {
        if (code != 0) return badcode();
        cmd = PRC_QUENCH;
      } else if (icp->icmp_type == ICMP_TIMXCEED) {
        if (code > 1) return badcode();
        // Code 0 or 1 selects one of two adjacent PRC values, so their order must match the ICMP
        // codes.
        cmd = PRC_TIMXCEED_INTRANS + code;
      } else {
        if (code > 1) return badcode();
        cmd = PRC_PARAMPROB;
      }
      // The order matters: ICMP_ADVLEN reads the quoted header length, so a minimal quote must be
      // known to be there first. A 24-byte quoted header needs 8 + 24 + 8 = 40 bytes.
      if (icmplen < ICMP_ADVLENMIN || icmplen < ICMP_ADVLEN(icp) || ip_hl(icmp_ip(icp)) < 5) {
        stat_inc(icmpstat.icps_badlen);
        return freeit();
      }
      // The quoted header and the 8 bytes behind it, whole in the first
      // mbuf, for the protocol's control input.
      if (m->m_len < hlen + ICMP_ADVLEN(icp)) {
        m = m_pullup(m, hlen + ICMP_ADVLEN(icp));
        if (m == nullptr) {
          stat_inc(icmpstat.icps_tooshort);
          return;
        }
        // The pullup may have moved the data, so the old pointer is stale.
        icp = reinterpret_cast<icmp*>(mtod(m, char*) + hlen);
      }
      ip* quoted = icmp_ip(icp);
      quoted->ip_len = ntohs(quoted->ip_len);
      if (IN_MULTICAST(ntohl(quoted->ip_dst.s_addr))) return badcode();
      pr_ctlinput_t* ctlfunc = inetsw[ip_protox[quoted->ip_p]].pr_ctlinput;
      if (ctlfunc != nullptr) {
        sockaddr_in icmpsrc{};
        icmpsrc.sin_len = sizeof(icmpsrc);
        icmpsrc.sin_family = AF_INET;
        // The quoted destination is the far end the error is about, not the router that reported
        // it.
        icmpsrc.sin_addr = quoted->ip_dst;
        ctlfunc(cmd, reinterpret_cast<sockaddr*>(&icmpsrc), quoted);
      }
      return freeit();
    }
    case ICMP_REDIRECT:
      // No routes to change, and redirects are a classic spoofing tool.
      return freeit();
    case ICMP_ECHO:
      if (m->m_flags & (M_BCAST | M_MCAST)) {
        stat_inc(icmpstat.icps_bmcastecho);
        return freeit();
      }
      // The type changes before reflect runs, because reflect counts the outgoing message by it.
      icp->icmp_type = ICMP_ECHOREPLY;
      if (badport_bandlim(BANDLIM_ICMP_ECHO) < 0) return freeit();
      return reflect();
    case ICMP_TSTAMP: {
      if (m->m_flags & (M_BCAST | M_MCAST)) {
        stat_inc(icmpstat.icps_bmcasttstamp);
        return freeit();
      }
      if (icmplen < ICMP_TSLEN) {
        stat_inc(icmpstat.icps_badlen);
        return freeit();
      }
      icp->icmp_type = ICMP_TSTAMPREPLY;
      const uint32_t now = iptime();
      // Slot 0, the sender's own time, is left alone; the receive and transmit times get the same
      // value.
      std::memcpy(&icmp_ts(icp)[1], &now, 4);
      std::memcpy(&icmp_ts(icp)[2], &now, 4);
      if (badport_bandlim(BANDLIM_ICMP_TSTAMP) < 0) return freeit();
      return reflect();
    }
    default:
      return freeit();
  }
}

// Consumes n on success as well as on failure. Expects ip_len and ip_off in host order. For
// ICMP_PARAMPROB, code is the offset of the offending byte; dest matters only for redirects and
// mtu only for ICMP_UNREACH_NEEDFRAG.
void icmp_error(mbuf* n, int type, int code, in_addr_t dest, int mtu) {
  ip* oip = mtod(n, ip*);
  int oiphlen = ip_hl(oip) << 2;
  if (type != ICMP_REDIRECT) stat_inc(icmpstat.icps_error);
  auto freeit = [&]() { m_freem(n); };

  if (n->m_flags & M_DECRYPTED) return freeit();
  // Fragments other than the first get no error: any offset bit, or the reserved bit, ends here.
  if (oip->ip_off & static_cast<uint16_t>(~(IP_MF | IP_DF))) return freeit();
  if (n->m_flags & (M_BCAST | M_MCAST)) return freeit();
  // Also guarantees that the ICMP type read in the next test lies inside the first mbuf.
  if (oiphlen + ICMP_MINLEN > n->m_len) return freeit();
  if (oip->ip_p == IPPROTO_ICMP && type != ICMP_REDIRECT &&
      !informational(reinterpret_cast<icmp*>(reinterpret_cast<char*>(oip) + oiphlen)->icmp_type)) {
    stat_inc(icmpstat.icps_oldicmp);
    return freeit();
  }

  const int datalen = oip->ip_len - oiphlen;  // bytes behind the header
  // Quotes up to 8 bytes behind the header, but for TCP the whole TCP header. A data offset of 8
  // words gives 32 bytes, so 52 are quoted with a 20-byte IP header.
  int icmpelen = datalen < 8 ? datalen : 8;
  if (oip->ip_p == IPPROTO_TCP) {
    constexpr int kTcpHdr = 20;
    if (n->m_len < oiphlen + kTcpHdr && n->m_next != nullptr) {
      n = m_pullup(n, oiphlen + kTcpHdr);
      if (n == nullptr) return;
      oip = mtod(n, ip*);
    }
    if (n->m_len >= oiphlen + kTcpHdr) {
      const int tcphlen = (mtod(n, uint8_t*)[oiphlen + 12] >> 4) << 2;
      if (tcphlen < kTcpHdr || tcphlen > datalen) return freeit();
      if (tcphlen > icmpelen) icmpelen = tcphlen;
    }
  }
  int icmplen = oiphlen + icmpelen;
  if (icmplen > oip->ip_len) icmplen = oip->ip_len;
  if (icmplen < kHdrLen) return freeit();

  mbuf* m;
  if (MHLEN > kHdrLen + ICMP_MINLEN + icmplen)
    m = m_gethdr(M_DONTWAIT, MT_HEADER);
  else
    m = m_getcl(M_DONTWAIT, MT_HEADER, M_PKTHDR);
  if (m == nullptr) return freeit();
  const int room = M_TRAILINGSPACE(m) - kHdrLen - ICMP_MINLEN;
  if (icmplen > room) icmplen = room;
  // Puts the message at the end of the buffer, so that M_PREPEND finds room in front for the IP
  // header. Taking m_len as the packet length below relies on there being one mbuf.
  m_align(m, ICMP_MINLEN + icmplen);
  m->m_len = ICMP_MINLEN + icmplen;

  icmp* icp = mtod(m, icmp*);
  stat_inc(icmpstat.icps_outhist[type]);
  icp->icmp_type = static_cast<uint8_t>(type);
  icp->icmp_hun.ih_void = 0;
  if (type == ICMP_REDIRECT) {
    icp->icmp_hun.ih_gwaddr.s_addr = dest;
  } else if (type == ICMP_PARAMPROB) {
    // The offset travels in the pointer field, and the code on the wire is 0.
    icp->icmp_hun.ih_pptr = static_cast<uint8_t>(code);
    code = 0;
  } else if (type == ICMP_UNREACH && code == ICMP_UNREACH_NEEDFRAG && mtu != 0) {
    icp->icmp_hun.ih_pmtu.ipm_nextmtu = htons(static_cast<uint16_t>(mtu));
  }
  icp->icmp_code = static_cast<uint8_t>(code);
  m_copydata(n, 0, icmplen, reinterpret_cast<char*>(icmp_ip(icp)));
  ip* nip = icmp_ip(icp);
  // The quote must read as it did on the wire, so the two fields held in host order are swapped
  // back.
  nip->ip_len = htons(nip->ip_len);
  nip->ip_off = htons(nip->ip_off);

  M_PREPEND(m, kHdrLen, M_DONTWAIT);
  if (m == nullptr) return freeit();
  m->m_pkthdr.len = m->m_len;
  m->m_pkthdr.rcvif = n->m_pkthdr.rcvif;
  nip = mtod(m, ip*);
  // Starting from the offending header leaves its sender in ip_src, which icmp_reflect makes the
  // destination. Its options are not copied, so the header length is reset to 5 words.
  std::memcpy(nip, oip, kHdrLen);
  nip->ip_len = static_cast<uint16_t>(m->m_len);
  ip_set_vhl(nip, IPVERSION, kHdrLen >> 2);
  nip->ip_p = IPPROTO_ICMP;
  nip->ip_tos = 0;
  nip->ip_off = 0;
  m->m_flags |= n->m_flags & M_SKIP_FIREWALL;
  icmp_reflect(m);
  freeit();
}

void icmp_reflect(mbuf* m) {
  ip* h = mtod(m, ip*);
  const in_addr t = h->ip_dst;
  const uint32_t src = ntohl(h->ip_src.s_addr);
  if (IN_MULTICAST(src) || IN_EXPERIMENTAL(src) || zeronet(h->ip_src)) {
    m_freem(m);
    stat_inc(icmpstat.icps_badaddr);
    return;
  }
  h->ip_dst = h->ip_src;

  in_addr from{};
  // The source is the address the request was sent to if it is ours, else the owner of that
  // broadcast address, else the address of the route back.
  if (ip_is_local(t)) {
    from = t;
  } else if (broadcast_owner(m->m_pkthdr.rcvif, t, &from)) {
    // Answered from the address whose broadcast address it was sent to.
    // (No reply-source interface is configured, so that choice never applies.)
  } else if (in_ifaddr* ia = ip_rtaddr(h->ip_dst)) {
    from = ia->ia_addr.sin_addr;
  } else {
    m_freem(m);
    stat_inc(icmpstat.icps_noroute);
    return;
  }
  h->ip_src = from;
  h->ip_ttl = static_cast<uint8_t>(ip_defttl);

  mbuf* opts = nullptr;
  const int optlen = (ip_hl(h) << 2) - kHdrLen;
  if (optlen > 0) {
    opts = ip_srcroute(m);
    if (opts == nullptr) {
      opts = m_gethdr(M_DONTWAIT, MT_DATA);
      if (opts != nullptr) {
        // Four zero bytes stand in front of the options, hence the 4 in the bounds and padding
        // below.
        opts->m_len = 4;
        std::memset(mtod(opts, char*), 0, 4);
      }
    }
    if (opts != nullptr) {
      // Keep the options a reply should carry back; the walk stops at the
      // end of the list or at the first malformed length.
      const uint8_t* cp = reinterpret_cast<const uint8_t*>(h) + kHdrLen;
      int cnt = optlen;
      int len;
      for (; cnt > 0; cnt -= len, cp += len) {
        const int opt = cp[IPOPT_OPTVAL];
        if (opt == IPOPT_EOL) break;
        if (opt == IPOPT_NOP) {
          len = 1;
          continue;
        }
        if (cnt < IPOPT_OLEN + 1) break;
        len = cp[IPOPT_OLEN];
        if (len < IPOPT_OLEN + 1 || len > cnt) break;
        if ((opt == IPOPT_RR || opt == IPOPT_TS || opt == IPOPT_SECURITY) &&
            opts->m_len + len <= 4 + MAX_IPOPTLEN) {
          std::memcpy(mtod(opts, char*) + opts->m_len, cp, static_cast<size_t>(len));
          opts->m_len += len;
        }
      }
      // The IP header length counts 4-byte words, so the options are padded: a 7-byte record route
      // option gets one IPOPT_EOL and takes 8.
      while ((opts->m_len - 4) % 4 != 0) {
        if (opts->m_len >= 4 + MAX_IPOPTLEN) break;
        mtod(opts, char*)[opts->m_len++] = IPOPT_EOL;
      }
    }
    ip_stripoptions(m);
    h = mtod(m, ip*);
    // ip_stripoptions shortens the mbuf and packet lengths but leaves ip_len to its caller.
    h->ip_len = static_cast<uint16_t>(h->ip_len - optlen);
  }
  m_tag_delete_nonpersistent(m);
  m->m_flags &= ~(M_BCAST | M_MCAST);
  icmp_send(m, opts);
  if (opts != nullptr) m_free(opts);
}

// Returns 0 if the response may be sent and -1 if it must be dropped. An unknown class is not
// limited.
int badport_bandlim(int which) {
  if (which < 0 || which > BANDLIM_MAX) return 0;
  mtx& lock = bandlim_lock();
  mtx_lock(&lock);
  // The call updates both the window start and the count, so the two must change under one lock.
  const int ok = ppsratecheck(&rate_table[which].last, &rate_table[which].count, icmplim);
  mtx_unlock(&lock);
  return ok ? 0 : -1;
}

// Returns the neighbouring plateau, larger for a negative dir and smaller otherwise, or 0 when
// there is none. For 1500 the scan stops at 1492, giving 2002 upwards and 1492 downwards; for 1492
// itself the answers are 2002 and 1280.
int ip_next_mtu(int mtu, int dir) {
  static const int mtutab[] = {65535, 32000, 17914, 8166, 4352, 2002, 1492,
                               1280,  1006,  508,   296,  68,   0};
  int i = 0;
  while (i < 12 && mtu < mtutab[i]) i++;
  if (dir < 0) {
    if (i == 0) return mtu == 65535 ? 65535 : 0;
    return mtutab[i - 1];
  }
  if (mtutab[i] == 0) return 0;
  if (mtu > mtutab[i]) return mtutab[i];
  return mtutab[i + 1];
}

uint32_t iptime() {
  timeval tv;
  microtime(&tv);
  // Milliseconds since midnight, in network order: 01:00:00.250 gives 3600250. The largest value,
  // 86399999, fits easily in 32 bits.
  const uint32_t t = static_cast<uint32_t>((tv.tv_sec % (24 * 60 * 60)) * 1000 + tv.tv_usec / 1000);
  return htonl(t);
}

}  // namespace ovtcpip

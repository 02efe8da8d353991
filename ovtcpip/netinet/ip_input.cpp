// IPv4 input: header checks, options, local delivery and fragment
// reassembly with its timers.
//
// ip_input runs on the thread of input queue 2 and hands each datagram to
// its protocol's input routine on that thread. In this system nothing feeds
// queue 2 (the tunnel hands every packet to the IPv6 queue), so the path is
// complete but dormant. Reassembly state is guarded by ipqlock, which the
// slow timer and drain also take; nothing else is held with it.

#include <atomic>
#include <cstddef>
#include <cstring>

#include "ovtcpip/net/if_dl.h"
#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/netisr.h"
#include "ovtcpip/net/route.h"
#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet/ip_icmp.h"
#include "ovtcpip/netinet/ip_var.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/time.h"
#include "ovtcpip/sys/tunables.h"
#include "ovtcpip/vm/uma.h"
#include "unix/lib/qnmutex.h"

namespace ovtcpip {

// Takes IPv4 datagrams from the input queue, checks them and hands them to the protocol that
// claims them. Later checks rely on earlier ones: the lengths bound the header, the checksum
// covers it, and only then do ip_len and ip_off go to host order for options, address matching and
// reassembly. Fragments wait in hashed queues and, once complete, rejoin the same delivery path.
// ip_init must come first, as it builds the protocol map, the address hash, the lock and the zone
// that the rest uses. Address and route lookups shared with ICMP live here too.
ipstat_t ipstat;
// Maps an IP protocol number to an index into inetsw. The entries are one byte, so the index of a
// protocol must stay below 256.
uint8_t ip_protox[256];
packet_queue ipintrq;
ipqhead ipq_buckets[IPREASS_NHASH];
mtx ipqlock;
int nipq = 0;
// Limit on datagrams in reassembly; ip_init replaces this value with one derived from nmbclusters.
// Zero turns reassembly off and a negative value lifts the limit.
int maxnipq = 512;
int maxfragsperpacket = 128;
// 0 leaves options unread, 2 refuses any datagram that carries them, and other values process
// them.
int ip_doopts = 1;
int ipforwarding = 0;
int ip_defttl = IPDEFTTL;
int rsvp_on = 0;
int ip_rsvp_on = 0;
socket* ip_rsvpd = nullptr;

namespace {

constexpr int kHdrLen = static_cast<int>(sizeof(ip));
// A packet some fast path already accepted; nothing sets it in this system.
constexpr int M_FASTFWD_OURS = M_PROTO1;
// Hardware verdicts on the header checksum; no interface gives one here.
constexpr int CSUM_IP_CHECKED = 0x0100;
constexpr int CSUM_IP_VALID = 0x0200;
constexpr int PACKET_TAG_IPOPTIONS = 27;

// Null until ip_init has run; the timer and drain test it before they touch ipqlock, which is set
// up shortly before it.
uma_zone_t ipq_zone = nullptr;

unsigned ipreass_hash(uint32_t src_net, uint16_t id_net) {
  // Both as stored in the header; the first 16 bits of the source address.
  uint16_t first16;
  std::memcpy(&first16, &src_net, 2);
  // The mask keeps the result inside the table only if IPREASS_NHASH is a power of two.
  return static_cast<unsigned>(id_net ^ first16) & (IPREASS_NHASH - 1);
}

bool is_loopback_net(in_addr a) { return (ntohl(a.s_addr) >> 24) == IN_LOOPBACKNET; }

// The address record for dst among the stack's addresses, or null. Counts
// the packet on it when found.
bool claim_local(in_addr dst, int len) {
  // Without the address hash there is nothing to match, and the lookup below would have no table
  // to walk.
  if (in_ifaddrhashtbl == nullptr) return false;
  bool found = false;
  mtx_lock(&in_ifaddr_mtx);
  in_ifaddr* ia;
  LIST_FOREACH(ia, INADDR_HASH(dst.s_addr), ia_hash) {
    if (ia->ia_addr.sin_addr.s_addr == dst.s_addr) {
      if_counter_add(ia->ia_ifa.ifa_ipackets, 1);
      if_counter_add(ia->ia_ifa.ifa_ibytes, static_cast<unsigned long>(len));
      found = true;
      break;
    }
  }
  mtx_unlock(&in_ifaddr_mtx);
  return found;
}

// A broadcast destination of the receiving interface; counted on the
// address it belongs to (or the interface's last address for the all-ones
// and all-zeros forms).
bool claim_broadcast(ifnet* ifp, in_addr dst, int len) {
  in_ifaddr* last = nullptr;
  bool found = false;
  if (ifp != nullptr) {
    IF_ADDR_LOCK(ifp);
    ifaddr* ifa;
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
      in_ifaddr* ia = ifatoia(ifa);
      // Remembers the last IPv4 address seen, so the all-ones and all-zeros forms, which belong to
      // no single address, still have a record to be counted on.
      last = ia;
      if ((ifp->if_flags & IFF_BROADCAST) != 0 &&
          (ia->ia_broadaddr.sin_addr.s_addr == dst.s_addr ||
           ia->ia_netbroadcast.s_addr == dst.s_addr)) {
        if_counter_add(ia->ia_ifa.ifa_ipackets, 1);
        if_counter_add(ia->ia_ifa.ifa_ibytes, static_cast<unsigned long>(len));
        found = true;
        break;
      }
    }
    if (!found && (dst.s_addr == htonl(INADDR_BROADCAST) || dst.s_addr == INADDR_ANY)) {
      if (last != nullptr) {
        if_counter_add(last->ia_ifa.ifa_ipackets, 1);
        if_counter_add(last->ia_ifa.ifa_ibytes, static_cast<unsigned long>(len));
      }
      found = true;
    }
    IF_ADDR_UNLOCK(ifp);
    return found;
  }
  // With no receiving interface only the two general forms can be recognised, and nothing is
  // counted.
  return dst.s_addr == htonl(INADDR_BROADCAST) || dst.s_addr == INADDR_ANY;
}

bool have_ipv4_address() {
  mtx_lock(&in_ifaddr_mtx);
  const bool any = !TAILQ_EMPTY(&in_ifaddrhead);
  mtx_unlock(&in_ifaddr_mtx);
  return any;
}

// The address of the receiving interface that matches dst, or false.
bool rcvif_address_for(ifnet* ifp, in_addr dst, in_addr* out) {
  if (ifp == nullptr) return false;
  sockaddr_in sin{};
  sin.sin_len = sizeof(sin);
  sin.sin_family = AF_INET;
  sin.sin_addr = dst;
  // Finds the interface's own address that suits dst, which need not equal it, so a broadcast
  // destination can still yield a usable address.
  ifaddr* ifa = ifaof_ifpforaddr(reinterpret_cast<sockaddr*>(&sin), ifp);
  if (ifa == nullptr || ifa->ifa_addr->sa_family != AF_INET) return false;
  *out = ifatoia(ifa)->ia_addr.sin_addr;
  return true;
}

// Option processing. Answers malformed options with a parameter problem
// (pointer = offset of the offending byte from the header start) and
// refuses source-routed packets. true: the packet was consumed.
bool ip_dooptions(mbuf* m) {
  ip* h = mtod(m, ip*);
  uint8_t* const base = reinterpret_cast<uint8_t*>(h);
  uint8_t* cp = base + kHdrLen;
  int cnt = (ip_hl(h) << 2) - kHdrLen;
  int type = ICMP_PARAMPROB;
  int code = 0;
  int optlen = 0;
  const in_addr dst = h->ip_dst;

  // Leaves type at ICMP_PARAMPROB and passes the byte offset as the code, which icmp_error moves
  // into the pointer field. A bad length byte in the first option gives 21, as the options start
  // at byte 20.
  auto bad = [&](const uint8_t* at) {
    code = static_cast<int>(at - base);
    return true;
  };

  bool malformed = false;
  // ip_input has made the whole header contiguous, so cp can walk it directly. Both length tests
  // keep the walk moving: an option length of 0 or 1 would never get past its own type and length
  // bytes.
  for (; cnt > 0; cnt -= optlen, cp += optlen) {
    const int opt = cp[IPOPT_OPTVAL];
    if (opt == IPOPT_EOL) break;
    if (opt == IPOPT_NOP) {
      optlen = 1;
      continue;
    }
    if (cnt < IPOPT_OLEN + 1) {
      malformed = bad(cp);
      break;
    }
    optlen = cp[IPOPT_OLEN];
    if (optlen < IPOPT_OLEN + 1 || optlen > cnt) {
      malformed = bad(cp + IPOPT_OLEN);
      break;
    }
    switch (opt) {
      case IPOPT_LSRR:
      case IPOPT_SSRR: {
        if (optlen < IPOPT_OFFSET + 1) {
          malformed = bad(cp + IPOPT_OLEN);
          break;
        }
        const int off = cp[IPOPT_OFFSET];
        if (off < IPOPT_MINOFF) {
          malformed = bad(cp + IPOPT_OFFSET);
          break;
        }
        // This stack neither forwards nor accepts source-routed packets.
        if (!ip_is_local(dst) || off - 1 > optlen - 4) {
          type = ICMP_UNREACH;
          code = ICMP_UNREACH_SRCFAIL;
          malformed = true;
          break;
        }
        // A route with entries left is dropped without an answer. It returns at once because
        // icmp_error below would free m a second time.
        ipstat_inc(ipstat.ips_cantforward);
        m_freem(m);
        return true;
      }
      case IPOPT_RR: {
        if (optlen < IPOPT_OFFSET + 1) {
          malformed = bad(cp + IPOPT_OLEN);
          break;
        }
        int off = cp[IPOPT_OFFSET];
        if (off < IPOPT_MINOFF) {
          malformed = bad(cp + IPOPT_OFFSET);
          break;
        }
        off--;  // 0-based
        // A full list is not an error; the packet goes on unchanged. With optlen 7 and pointer 4,
        // off is 3 and the address fills bytes 3 to 6; the pointer becomes 8, which the next hop
        // sees as full.
        if (off > optlen - 4) break;  // full
        in_addr a;
        if (ip_is_local(dst)) {
          a = dst;
        } else if (in_ifaddr* ia = ip_rtaddr(dst)) {
          a = ia->ia_addr.sin_addr;
        } else {
          type = ICMP_UNREACH;
          code = ICMP_UNREACH_HOST;
          malformed = true;
          break;
        }
        std::memcpy(cp + off, &a.s_addr, 4);
        cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + 4);
        break;
      }
      case IPOPT_TS: {
        if (optlen < 4 || optlen > MAX_IPOPTLEN) {
          malformed = bad(cp + IPOPT_OLEN);
          break;
        }
        int off = cp[IPOPT_OFFSET];
        if (off < 5) {
          malformed = bad(cp + IPOPT_OLEN);
          break;
        }
        if (off > optlen - 4) {
          // Full: count the overflow in the top four bits of the fourth byte.
          const int oflw = (cp[3] >> 4) + 1;
          // The count has only four bits, so an overflow after 15 cannot be recorded and is
          // answered as an error.
          if (oflw > 15) {
            malformed = bad(cp + IPOPT_OFFSET);
            break;
          }
          cp[3] = static_cast<uint8_t>((oflw << 4) | (cp[3] & 0x0f));
          break;
        }
        off--;  // 0-based
        const int flag = cp[3] & 0x0f;
        // Set when this host has no entry to make in the option; the option is then left as it was
        // and the walk goes on.
        bool pass_over = false;
        switch (flag) {
          case IPOPT_TS_TSONLY:
            break;
          case IPOPT_TS_TSANDADDR: {
            // This form needs 4 bytes for the address and 4 for the time behind it.
            if (off + 8 > optlen) {
              malformed = bad(cp + IPOPT_OFFSET);
              break;
            }
            in_addr a;
            if (!rcvif_address_for(m->m_pkthdr.rcvif, dst, &a)) {
              pass_over = true;
              break;
            }
            std::memcpy(cp + off, &a.s_addr, 4);
            cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + 4);
            off += 4;
            break;
          }
          case IPOPT_TS_PRESPEC: {
            if (off + 8 > optlen) {
              malformed = bad(cp + IPOPT_OFFSET);
              break;
            }
            in_addr a;
            // The sender named the hosts that should stamp. Only if the next address in the list
            // is ours is the time written behind it.
            std::memcpy(&a.s_addr, cp + off, 4);
            if (!ip_is_local(a)) {
              pass_over = true;
              break;
            }
            cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + 4);
            off += 4;
            break;
          }
          default:
            malformed = bad(cp + 3);
            break;
        }
        // The breaks above leave only the inner switch, so both outcomes are tested again before
        // the time is written.
        if (malformed || pass_over) break;
        const uint32_t t = iptime();
        std::memcpy(cp + off, &t, 4);
        cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + 4);
        break;
      }
      default:
        break;
    }
    // A break inside the switch does not end the loop; this one does, so that the first fault is
    // the one reported.
    if (malformed) break;
  }
  if (!malformed) return false;
  ipstat_inc(ipstat.ips_badoptions);
  // icmp_error frees m, which is why the caller must not touch the packet after a true result.
  icmp_error(m, type, code, 0, 0);
  return true;
}

// The header of a queued fragment (kept in the first mbuf, in front of the
// data the mbuf now starts at).
ip* frag_ip(mbuf* m) { return static_cast<ip*>(m->m_pkthdr.header); }

// Releases the queue record but not its fragments, so ipq_frags must already be empty or handed to
// someone else. The caller holds ipqlock, which also guards nipq.
void ipq_remove(ipqhead* bucket, ipq* fp) {
  TAILQ_REMOVE(bucket, fp, ipq_list);
  uma_zfree(ipq_zone, fp);
  nipq--;
}

// Frees the oldest queue: the last of `bucket`, or when it is empty, the
// last of the first bucket that has one. ipqlock held.
void ipq_evict(ipqhead* bucket) {
  ipqhead* from = bucket;
  if (TAILQ_EMPTY(from)) {
    from = nullptr;
    for (auto& b : ipq_buckets) {
      if (!TAILQ_EMPTY(&b)) {
        from = &b;
        break;
      }
    }
  }
  if (from == nullptr) return;
  // New queues go in at the head, so the tail is the oldest of its bucket. Ages are not compared
  // between buckets.
  ipq* victim = TAILQ_LAST(from, ipqhead);
  ipstat_inc(ipstat.ips_fragtimeout, victim->ipq_nfrags);
  ip_freef(from, victim);
}

}  // namespace

// Mixes two draws and keeps 16 bits. Earlier values are not remembered, so an id can repeat.
uint16_t ip_randomid() { return static_cast<uint16_t>(boost_rand() ^ (boost_rand() >> 7)); }

// Exact match against the stack's own addresses; broadcast and multicast forms do not count unless
// configured as one. Takes in_ifaddr_mtx itself.
bool ip_is_local(in_addr a) {
  if (in_ifaddrhashtbl == nullptr) return false;
  bool found = false;
  mtx_lock(&in_ifaddr_mtx);
  in_ifaddr* ia;
  LIST_FOREACH(ia, INADDR_HASH(a.s_addr), ia_hash) {
    if (ia->ia_addr.sin_addr.s_addr == a.s_addr) {
      found = true;
      break;
    }
  }
  mtx_unlock(&in_ifaddr_mtx);
  return found;
}

void ip_init() {
  static std::atomic<bool> done{false};
  // The exchange lets one caller through; later calls return without setting anything up twice.
  if (done.exchange(true)) return;
  in_ifaddr_lock_init();
  in_ifaddr_hashinit();

  // Every number goes to raw input unless a protocol of the table claims it.
  int raw = 0;
  for (protosw* pr = inetdomain.dom_protosw; pr < inetdomain.dom_protoswNPROTOSW; pr++) {
    if (pr->pr_type == SOCK_RAW && pr->pr_protocol == IPPROTO_RAW) {
      raw = static_cast<int>(pr - inetdomain.dom_protosw);
      break;
    }
  }
  // memset writes the raw entry's index into every byte, which works because each map entry is one
  // byte.
  std::memset(ip_protox, raw, sizeof(ip_protox));
  for (protosw* pr = inetdomain.dom_protosw; pr < inetdomain.dom_protoswNPROTOSW; pr++) {
    if (pr->pr_domain == nullptr || pr->pr_domain->dom_family != AF_INET) continue;
    // Number 0 and IPPROTO_RAW itself are no protocols to claim, so wildcard entries keep the
    // default.
    if (pr->pr_protocol > 0 && pr->pr_protocol < IPPROTO_RAW)
      ip_protox[pr->pr_protocol] = static_cast<uint8_t>(pr - inetdomain.dom_protosw);
  }

  mtx_init(&ipqlock, "ipqlock", nullptr, MTX_DEF);
  for (auto& b : ipq_buckets) TAILQ_INIT(&b);
  // One datagram in reassembly for every eight clusters, so 32768 clusters would allow 4096
  // queues.
  maxnipq = nmbclusters / 8;
  maxfragsperpacket = 128;
  ipq_zone = uma_zcreate("ipq", sizeof(ipq), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
                         0);
  // A limit of 0 is passed to the zone as 1; ip_reass refuses fragments before reaching the zone
  // in that case.
  uma_zone_set_max(ipq_zone, maxnipq > 0 ? maxnipq : (maxnipq == 0 ? 1 : nmbclusters));

  ipport_tick_start();
  ipintrq.ifq_maxlen = 1024;
  // Registered last, because ip_input may be called from then on and needs the map, lock and zone
  // in place.
  netisr_register(NETISR_IP, ip_input, &ipintrq, NETISR_MPSAFE | NETISR_DIRECT_TCP);
}

// Consumes m. Each pullup may free or move the packet, so h is read again after it.
void ip_input(mbuf* m) {
  bool ours = false;
  // A packet marked this way skips every check below, so whoever sets the flag must have done them
  // and left ip_len and ip_off in host order.
  if (m->m_flags & M_FASTFWD_OURS) {
    m->m_flags &= ~M_FASTFWD_OURS;
    ours = true;
  }
  ip* h = nullptr;
  int hlen = 0;
  ifnet* rcvif = m->m_pkthdr.rcvif;

  if (!ours) {
    ipstat_inc(ipstat.ips_total);
    if (m->m_pkthdr.len < kHdrLen) {
      ipstat_inc(ipstat.ips_tooshort);
      m_freem(m);
      return;
    }
    if (m->m_len < kHdrLen) {
      m = m_pullup(m, kHdrLen);
      if (m == nullptr) {
        ipstat_inc(ipstat.ips_toosmall);
        return;
      }
    }
    h = mtod(m, ip*);
    if (ip_v(h) != IPVERSION) {
      ipstat_inc(ipstat.ips_badvers);
      m_freem(m);
      return;
    }
    // The field counts 4-byte words: 5 gives the minimum of 20 bytes and 15 the maximum of 60.
    hlen = ip_hl(h) << 2;
    if (hlen < kHdrLen) {
      ipstat_inc(ipstat.ips_badhlen);
      m_freem(m);
      return;
    }
    if (hlen > m->m_len) {
      m = m_pullup(m, hlen);
      if (m == nullptr) {
        ipstat_inc(ipstat.ips_badhlen);
        return;
      }
      h = mtod(m, ip*);
    }
    const bool loopback_if = rcvif != nullptr && (rcvif->if_flags & IFF_LOOPBACK) != 0;
    // Loopback addresses are valid only on a loopback interface; elsewhere either one in the
    // header drops the packet.
    if ((is_loopback_net(h->ip_src) || is_loopback_net(h->ip_dst)) && !loopback_if) {
      ipstat_inc(ipstat.ips_badaddr);
      m_freem(m);
      return;
    }
    uint16_t sum;
    if (m->m_pkthdr.csum_flags & CSUM_IP_CHECKED)
      sum = (m->m_pkthdr.csum_flags & CSUM_IP_VALID) ? 0 : 1;
    else if (hlen == kHdrLen)
      sum = in_cksum_hdr(h);
    else
      sum = in_cksum(m, hlen);
    if (sum != 0) {
      ipstat_inc(ipstat.ips_badsum);
      m_freem(m);
      return;
    }
    // Must follow the checksum, which covers the bytes as they stood on the wire. From here on
    // both fields are in host order.
    h->ip_len = ntohs(h->ip_len);
    h->ip_off = ntohs(h->ip_off);
    if (h->ip_len < hlen) {
      ipstat_inc(ipstat.ips_badlen);
      m_freem(m);
      return;
    }
    if (m->m_pkthdr.len < h->ip_len) {
      ipstat_inc(ipstat.ips_tooshort);
      m_freem(m);
      return;
    }
    // Links may pad short frames: a 28-byte datagram in a 46-byte payload loses its last 18 bytes
    // here. With a single mbuf the lengths are set directly, otherwise m_adj trims from the tail.
    if (m->m_pkthdr.len > h->ip_len) {
      if (m->m_len == m->m_pkthdr.len) {
        m->m_len = h->ip_len;
        m->m_pkthdr.len = h->ip_len;
      } else {
        m_adj(m, h->ip_len - m->m_pkthdr.len);
      }
    }

    if (hlen > kHdrLen && ip_doopts != 0) {
      if (ip_doopts == 2) {
        ipstat_inc(ipstat.ips_badoptions);
        icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_FILTER_PROHIB, 0, 0);
        return;
      }
      if (ip_dooptions(m)) return;
      h = mtod(m, ip*);
    }

    const int len = m->m_pkthdr.len;
    // With no address configured there is nothing to compare with, so unicast packets are accepted
    // whatever their destination. Otherwise the destination must be a local address or a broadcast
    // of the receiving interface.
    if (!have_ipv4_address() && (m->m_flags & (M_BCAST | M_MCAST)) == 0) {
      ours = true;
    } else if (claim_local(h->ip_dst, len)) {
      ours = true;
    } else if (!IN_MULTICAST(ntohl(h->ip_dst.s_addr)) && claim_broadcast(rcvif, h->ip_dst, len)) {
      ours = true;
    }
    if (!ours) {
      ipstat_inc(ipstat.ips_cantforward);
      m_freem(m);
      return;
    }

    // Either bit group marks a fragment: the first has IP_MF and offset 0, the last an offset
    // without IP_MF. A DF bit alone does not lead here.
    if (h->ip_off & (IP_MF | IP_OFFMASK)) {
      m = ip_reass(m);
      if (m == nullptr) return;
      h = mtod(m, ip*);
      hlen = ip_hl(h) << 2;
    }
  } else {
    h = mtod(m, ip*);
    hlen = ip_hl(h) << 2;
  }

  // Protocols receive the payload length in ip_len and the header length as an argument;
  // icmp_input adds the two again before it replies.
  h->ip_len = static_cast<uint16_t>(h->ip_len - hlen);
  // An entry whose protocol is not built yet has no input routine; its
  // datagrams are dropped rather than handed to nothing.
  pr_input_t* input = inetsw[ip_protox[h->ip_p]].pr_input.v4;
  if (input == nullptr) {
    ipstat_inc(ipstat.ips_noproto);
    m_freem(m);
    return;
  }
  ipstat_inc(ipstat.ips_delivered);
  input(m, hlen);
}

// Takes m over and returns the whole datagram once its last missing piece arrives, else null. The
// result has ip_len as the total in host order and the header back in front.
mbuf* ip_reass(mbuf* m) {
  ip* h = mtod(m, ip*);
  const int hlen = ip_hl(h) << 2;
  if (maxnipq == 0 || maxfragsperpacket == 0) {
    ipstat_inc(ipstat.ips_fragments);
    ipstat_inc(ipstat.ips_fragdropped);
    m_freem(m);
    return nullptr;
  }
  ipqhead* head = &ipq_buckets[ipreass_hash(h->ip_src.s_addr, htons(h->ip_id))];
  mtx_lock(&ipqlock);
  ipq* fp;
  TAILQ_FOREACH(fp, head, ipq_list) {
    // Source, destination, protocol and id together name a datagram. The id is swapped in the same
    // way for the hash, the stored copy and this test, so they agree.
    if (fp->ipq_id == htons(h->ip_id) && fp->ipq_src.s_addr == h->ip_src.s_addr &&
        fp->ipq_dst.s_addr == h->ip_dst.s_addr && fp->ipq_p == h->ip_p)
      break;
  }
  // The zone holds maxnipq queues: make room by dropping the oldest rather
  // than refusing every new datagram.
  if (fp == nullptr && maxnipq > 0 && nipq >= maxnipq) ipq_evict(head);

  // Frees this fragment alone and keeps the queue. It takes back the count added below, and fp is
  // null only when no queue could be allocated.
  auto dropfrag = [&]() -> mbuf* {
    ipstat_inc(ipstat.ips_fragdropped);
    if (fp != nullptr) fp->ipq_nfrags--;
    m_freem(m);
    mtx_unlock(&ipqlock);
    return nullptr;
  };

  h->ip_len = static_cast<uint16_t>(h->ip_len - hlen);  // payload bytes
  if (h->ip_off & IP_MF) {
    // Offsets count in 8-byte units, so each fragment but the last must carry a non-zero multiple
    // of 8. This exit comes before the fragment is counted, hence it does not use dropfrag.
    if (h->ip_len == 0 || (h->ip_len & 0x7) != 0) {
      ipstat_inc(ipstat.ips_toosmall);
      m_freem(m);
      mtx_unlock(&ipqlock);
      return nullptr;
    }
    // Keeps the more-fragments bit on the mbuf, because ip_off is about to be overwritten with a
    // plain byte offset.
    m->m_flags |= M_FRAG;
  } else {
    m->m_flags &= ~M_FRAG;
  }
  // A field value of 185 means byte 1480. The largest, 8191, gives 65528 and still fits in 16
  // bits.
  const int off = (h->ip_off & IP_OFFMASK) << 3;
  h->ip_off = static_cast<uint16_t>(off);
  ipstat_inc(ipstat.ips_fragments);
  // The header stays in the buffer just before the data; this pointer is how frag_ip finds it
  // until the datagram is joined.
  m->m_pkthdr.header = h;
  m->m_data += hlen;
  m->m_len -= hlen;
  m->m_nextpkt = nullptr;

  if (fp == nullptr) {
    fp = static_cast<ipq*>(uma_zalloc(ipq_zone, M_NOWAIT | M_ZERO));
    if (fp == nullptr) return dropfrag();
    // Insertion at the head keeps each bucket ordered by age, which ipq_evict relies on.
    TAILQ_INSERT_HEAD(head, fp, ipq_list);
    nipq++;
    fp->ipq_nfrags = 1;
    fp->ipq_ttl = IPFRAGTTL;
    fp->ipq_p = h->ip_p;
    fp->ipq_id = htons(h->ip_id);
    fp->ipq_src = h->ip_src;
    fp->ipq_dst = h->ip_dst;
    fp->ipq_frags = m;
    // A fresh queue holds one fragment of a larger datagram, so it is not tested for completeness.
    mtx_unlock(&ipqlock);
    return nullptr;
  }
  fp->ipq_nfrags++;

  // Congestion marks must agree with the first fragment's.
  const int ecn = h->ip_tos & IPTOS_ECN_MASK;
  ip* first_ip = frag_ip(fp->ipq_frags);
  const int ecn0 = first_ip->ip_tos & IPTOS_ECN_MASK;
  if (ecn == IPTOS_ECN_CE) {
    // A congestion mark among fragments that claim no ECN support is contradictory and drops the
    // fragment. If the first fragment does claim it, the mark is copied there so that the joined
    // header keeps it.
    if (ecn0 == IPTOS_ECN_NOTECT) return dropfrag();
    if (ecn0 != IPTOS_ECN_CE) first_ip->ip_tos |= IPTOS_ECN_CE;
  }
  if (ecn == IPTOS_ECN_NOTECT && ecn0 != IPTOS_ECN_NOTECT) return dropfrag();

  // Overlapping fragments are a classic evasion trick: no byte of the
  // datagram can be trusted once two fragments disagree about it, so the
  // whole datagram goes.
  const int end = off + h->ip_len;
  mbuf* prev = nullptr;
  for (mbuf* q = fp->ipq_frags; q != nullptr; q = q->m_nextpkt) {
    const int qoff = frag_ip(q)->ip_off;
    const int qend = qoff + frag_ip(q)->ip_len;
    // Touching ranges are fine: 0 to 1480 and 1480 to 2960 do not overlap. An exact duplicate
    // does, so a repeated fragment also discards the queue.
    if (off < qend && qoff < end) {
      ipstat_inc(ipstat.ips_fragdropped, fp->ipq_nfrags);
      fp->ipq_nfrags--;  // this fragment is not on the chain
      ip_freef(head, fp);
      m_freem(m);
      mtx_unlock(&ipqlock);
      return nullptr;
    }
    // The chain is sorted by offset, so the last entry below off is the one to insert behind.
    if (qoff < off) prev = q;
  }
  if (prev == nullptr) {
    m->m_nextpkt = fp->ipq_frags;
    fp->ipq_frags = m;
  } else {
    m->m_nextpkt = prev->m_nextpkt;
    prev->m_nextpkt = m;
  }

  // Complete when the fragments run from 0 without a gap to a last one.
  int next = 0;
  mbuf* last = nullptr;
  bool complete = true;
  for (mbuf* q = fp->ipq_frags; q != nullptr; q = q->m_nextpkt) {
    // next is the end of the data so far. Fragments of 1480, 1480 and 40 bytes run 0, 1480, 2960
    // and end at 3000; a missing middle one stops the walk at 1480.
    if (frag_ip(q)->ip_off != next) {
      complete = false;
      break;
    }
    next += frag_ip(q)->ip_len;
    last = q;
  }
  // No gap is not enough: if the last fragment still had IP_MF set, more data is to come.
  if (complete && last != nullptr && (last->m_flags & M_FRAG)) complete = false;
  if (!complete) {
    // Tested only while incomplete, so a fragment that completes the datagram is accepted even if
    // it exceeds the limit.
    if (fp->ipq_nfrags > maxfragsperpacket) {
      ipstat_inc(ipstat.ips_fragdropped, fp->ipq_nfrags);
      ip_freef(head, fp);
    }
    mtx_unlock(&ipqlock);
    return nullptr;
  }

  mbuf* first = fp->ipq_frags;
  ip* fh = frag_ip(first);
  const int fhlen = ip_hl(fh) << 2;
  // Offset and length together can pass what the 16-bit ip_len can hold: a 20-byte header allows
  // at most 65515 bytes of data.
  if (fhlen + next > IP_MAXPACKET) {
    ipstat_inc(ipstat.ips_toolong);
    ipstat_inc(ipstat.ips_fragdropped, fp->ipq_nfrags);
    ip_freef(head, fp);
    mtx_unlock(&ipqlock);
    return nullptr;
  }

  // Concatenate: the first fragment's chain keeps its packet header.
  int csum_flags = first->m_pkthdr.csum_flags;
  uint32_t csum_data = static_cast<uint32_t>(first->m_pkthdr.csum_data);
  mbuf* q = first->m_nextpkt;
  first->m_nextpkt = nullptr;
  while (q != nullptr) {
    mbuf* nq = q->m_nextpkt;
    q->m_nextpkt = nullptr;
    // A checksum verdict holds for the whole only if every fragment carried it. The partial sums
    // are added and folded to 16 bits below.
    csum_flags &= q->m_pkthdr.csum_flags;
    csum_data += static_cast<uint32_t>(q->m_pkthdr.csum_data);
    m_tag_delete_chain(q, nullptr);
    // Only the first mbuf of a packet may carry a packet header, so the flag goes before the chain
    // is appended.
    q->m_flags &= ~M_PKTHDR;
    m_cat(first, q);
    q = nq;
  }
  while (csum_data > 0xffff) csum_data = (csum_data >> 16) + (csum_data & 0xffff);
  first->m_pkthdr.csum_flags = csum_flags;
  first->m_pkthdr.csum_data = static_cast<int>(csum_data);

  fh->ip_len = static_cast<uint16_t>(fhlen + next);
  fh->ip_off = 0;
  fh->ip_src = fp->ipq_src;
  fh->ip_dst = fp->ipq_dst;
  // The fragments now belong to the returned packet; the queue lets go of them before its record
  // is freed.
  fp->ipq_frags = nullptr;
  ipq_remove(head, fp);
  // Moves the start back over the header that was stepped over on arrival, then m_fixhdr recounts
  // the packet length from the chain.
  first->m_data -= fhlen;
  first->m_len += fhlen;
  first->m_flags &= ~M_FRAG;
  m_fixhdr(first);
  ipstat_inc(ipstat.ips_reassembled);
  mtx_unlock(&ipqlock);
  return first;
}

// Frees the fragments and then the queue; bucket must be the list fp is on. Statistics are left to
// the callers, since the reason differs.
void ip_freef(ipqhead* bucket, ipq* fp) {
  mtx_assert(&ipqlock, MA_OWNED);
  while (mbuf* q = fp->ipq_frags) {
    fp->ipq_frags = q->m_nextpkt;
    q->m_nextpkt = nullptr;
    m_freem(q);
  }
  ipq_remove(bucket, fp);
}

void ip_slowtimo() {
  if (ipq_zone == nullptr) return;
  mtx_lock(&ipqlock);
  for (auto& b : ipq_buckets) {
    ipq* fp = TAILQ_FIRST(&b);
    while (fp != nullptr) {
      // Fetched before ip_freef can release fp.
      ipq* next = TAILQ_NEXT(fp, ipq_list);
      if (--fp->ipq_ttl == 0) {
        ipstat_inc(ipstat.ips_fragtimeout, fp->ipq_nfrags);
        ip_freef(&b, fp);
      }
      fp = next;
    }
  }
  if (maxnipq >= 0) {
    // Brings the number of queues down to the limit if it is above it, emptying buckets from the
    // start of the table.
    for (auto& b : ipq_buckets) {
      while (nipq > maxnipq && !TAILQ_EMPTY(&b)) {
        ipq* fp = TAILQ_FIRST(&b);
        ipstat_inc(ipstat.ips_fragdropped, fp->ipq_nfrags);
        ip_freef(&b, fp);
      }
    }
  }
  mtx_unlock(&ipqlock);
}

// Gives up all partial datagrams to release their mbufs; they are counted as dropped, not as timed
// out.
void ip_drain() {
  if (ipq_zone == nullptr) return;
  mtx_lock(&ipqlock);
  for (auto& b : ipq_buckets) {
    while (ipq* fp = TAILQ_FIRST(&b)) {
      ipstat_inc(ipstat.ips_fragdropped, fp->ipq_nfrags);
      ip_freef(&b, fp);
    }
  }
  mtx_unlock(&ipqlock);
}

// Appends one control message for each thing the socket asked for, in a fixed order, to the chain
// at mp. The caller keeps m and h, which are only read.
void ip_savecontrol(inpcb* inp, mbuf** mp, ip* h, mbuf* m) {
  socket* so = inp->socket;
  // Walks to the end of the chain before adding. If a message cannot be made the slot stays null,
  // so that item is left out and the next one takes its place.
  auto append = [&mp](const void* p, int size, int type, int level) {
    while (*mp != nullptr) mp = &(*mp)->m_next;
    *mp = sbcreatecontrol(p, size, type, level);
  };
  const int options = so != nullptr ? so_options_locked(so) : 0;
  if (options & SO_BINTIME) {
    struct bintime bt;
    bintime(&bt);
    // 4 bytes of seconds followed directly by 8 of fraction; a struct with the same fields could
    // have padding between them.
    uint8_t stamp[12];
    const int32_t sec = static_cast<int32_t>(bt.sec);
    std::memcpy(stamp, &sec, 4);
    std::memcpy(stamp + 4, &bt.frac, 8);
    append(stamp, sizeof(stamp), SCM_BINTIME, SOL_SOCKET);
  }
  if (options & SO_TIMESTAMP) {
    timeval tv;
    microtime(&tv);
    const int32_t stamp[2] = {static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
    append(stamp, sizeof(stamp), SCM_TIMESTAMP, SOL_SOCKET);
  }
  if (inp->flags & INPF_RECVDSTADDR) append(&h->ip_dst, 4, IP_RECVDSTADDR, IPPROTO_IP);
  if (inp->flags & INPF_RECVTTL) append(&h->ip_ttl, 1, IP_RECVTTL, IPPROTO_IP);
  if (inp->flags & INPF_RECVIF) {
    sockaddr_dl empty{};
    // With no usable link address the receiver still gets a message, holding an 8-byte empty
    // address.
    empty.sdl_len = 8;
    empty.sdl_family = AF_LINK;
    const void* p = &empty;
    int size = 8;
    ifnet* ifp = m->m_pkthdr.rcvif;
    uint8_t copy[86];
    if (ifp != nullptr && ifp->if_index > 0 && ifp->if_index <= if_index) {
      IFNET_RLOCK();
      ifaddr* ifa = ifaddr_byindex(ifp->if_index);
      if (ifa != nullptr && ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_LINK &&
          ifa->ifa_addr->sa_len <= sizeof(copy)) {
        size = ifa->ifa_addr->sa_len;
        // Copied under the interface lock so the message can be allocated after the lock is
        // released.
        std::memcpy(copy, ifa->ifa_addr, static_cast<size_t>(size));
        p = copy;
      }
      IFNET_RUNLOCK();
    }
    append(p, size, IP_RECVIF, IPPROTO_IP);
  }
}

void ip_stripoptions(mbuf* m) {
  ip* h = mtod(m, ip*);
  const int olen = (ip_hl(h) << 2) - kHdrLen;
  if (olen <= 0) return;
  auto* opts = reinterpret_cast<uint8_t*>(h) + kHdrLen;
  // The payload slides down over the options, and as the two areas may overlap this has to be
  // memmove. Only the first mbuf moves: with a 28-byte header its data shifts by 8.
  std::memmove(opts, opts + olen, static_cast<size_t>(m->m_len - kHdrLen - olen));
  m->m_len -= olen;
  if (m->m_flags & M_PKTHDR) m->m_pkthdr.len -= olen;
  // ip_len is not adjusted here; icmp_reflect subtracts the option length itself.
  ip_set_vhl(h, IPVERSION, kHdrLen >> 2);
}

mbuf* ip_srcroute(mbuf* m) {
  // Source-routed packets are refused on input, so no route is ever saved
  // on a packet to reverse; a stray tag is dropped.
  if (m_tag* t = m_tag_locate(m, 0, PACKET_TAG_IPOPTIONS, nullptr)) m_tag_delete(m, t);
  return nullptr;
}

in_ifaddr* ip_rtaddr(in_addr dst) {
  route ro{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&ro.ro_dst);
  sin->sin_len = sizeof(*sin);
  sin->sin_family = AF_INET;
  sin->sin_addr = dst;
  // Ignoring RTF_CLONING keeps a mere lookup from creating a host route.
  rtalloc_ign(&ro, RTF_CLONING);
  if (ro.ro_rt == nullptr) return nullptr;
  in_ifaddr* ia = ifatoia(ro.ro_rt->rt_ifa);
  // Gives back only the route reference taken by the lookup. The result carries none of its own,
  // and the callers here copy the address straight away.
  RTFREE(ro.ro_rt);
  return ia;
}

int ip_rsvp_init(socket* so) {
  if (so->so_type != SOCK_RAW || so->so_proto->pr_protocol != IPPROTO_RSVP) return EOPNOTSUPP;
  // One RSVP socket at a time; a second gets EADDRINUSE until ip_rsvp_done clears the first.
  if (ip_rsvpd != nullptr) return EADDRINUSE;
  ip_rsvpd = so;
  // ip_rsvp_on records that this socket's share of rsvp_on has been counted, so that ip_rsvp_done
  // takes off exactly one.
  if (!ip_rsvp_on) {
    ip_rsvp_on = 1;
    rsvp_on++;
  }
  return 0;
}

// Can be called with no socket registered: rsvp_on then stays as it is.
int ip_rsvp_done() {
  ip_rsvpd = nullptr;
  if (ip_rsvp_on) {
    ip_rsvp_on = 0;
    rsvp_on--;
  }
  return 0;
}

}  // namespace ovtcpip

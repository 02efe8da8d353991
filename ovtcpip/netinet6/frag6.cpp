// IPv6 fragment reassembly.
//
// Fragments of one packet wait in a frag6_queue, ordered by offset, until
// they cover the packet without gap; the packet is then rebuilt in the first
// fragment's buffers and handed back to the IPv6 dispatch loop. Overlapping
// fragments are never merged: an overlap discards the whole packet, since two
// readings of the same bytes would let a sender slip data past a filter that
// saw the other one. An exact duplicate of a held fragment is only dropped.
// An atomic fragment (offset 0, no more to come) is a whole packet and never
// joins a queue. When the table is full, the oldest packets give way to new
// ones.
//
// Everything here runs under ip6qlock. Callers: frag6_input on the IPv6 input
// thread, frag6_slowtimo on the slow protocol timer's thread, frag6_drain on a
// draining thread.

#include "ovtcpip/netinet6/frag6.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ovtcpip/netinet/icmp6.h"
#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/tunables.h"

namespace ovtcpip {

frag6_queue ip6q;
mtx ip6qlock;
int frag6_nfragpackets;
int frag6_nfrags;
int ip6_maxfragsperpacket = -1;

namespace {

// Set once by frag6_init (domain start-up); the timers may fire on their own
// threads before a test or the stack has initialised reassembly.
std::atomic<bool> frag6_initialised{false};

// Two bits of explicit congestion notification from a flow word (network order).
int ecn_of(uint32_t flow) { return static_cast<int>((ntohl(flow) >> 20) & 3); }

constexpr int ECN_NOTECT = 0;
constexpr int ECN_CE = 3;

// Frees a queue without any message: an overlap or an over-share packet is
// discarded silently. Each fragment held counts as dropped. ip6qlock held.
void frag6_dropq(frag6_queue* q6) {
  while (frag6_entry* af6 = q6->down) {
    frag6_deq(af6);
    m_freem(af6->m);
    std::free(af6);
    ip6stat_inc(ip6stat.frag_dropped);
  }
  frag6_remque(q6);
  frag6_nfrags -= q6->nfrag;
  std::free(q6);
  frag6_nfragpackets--;
}

// Frees a queue that holds no fragment (its first arrival was answered with
// an error). ip6qlock held.
void frag6_forget_if_empty(frag6_queue* q6) {
  if (q6->down != nullptr) return;
  frag6_remque(q6);
  std::free(q6);
  frag6_nfragpackets--;
}

// The oldest queue other than `keep` gives way to newer fragments: counted
// as an overflow, its fragments as dropped. False when there is none.
bool frag6_evict_oldest(const frag6_queue* keep) {
  for (frag6_queue* q6 = ip6q.prev; q6 != &ip6q; q6 = q6->prev) {
    if (q6 == keep) continue;
    ip6stat_inc(ip6stat.frag_overflow);
    frag6_dropq(q6);
    return true;
  }
  return false;
}

// Whether len bytes at aoff in a equal len bytes at boff in b.
bool same_bytes(const mbuf* a, int aoff, const mbuf* b, int boff, int len) {
  char ab[256], bb[256];
  while (len > 0) {
    const int n = len < static_cast<int>(sizeof(ab)) ? len : static_cast<int>(sizeof(ab));
    if (m_copydata(a, aoff, n, ab) != 0 || m_copydata(b, boff, n, bb) != 0) return false;
    if (std::memcmp(ab, bb, static_cast<size_t>(n)) != 0) return false;
    aoff += n;
    boff += n;
    len -= n;
  }
  return true;
}

// A held fragment and a new one with the same place and length are the same
// fragment only when every byte agrees; for the first fragment that includes
// the headers in front of the data (and so the upper-layer protocol).
bool same_fragment(const frag6_entry* held, const frag6_entry* arriving) {
  if (held->off != arriving->off || held->frglen != arriving->frglen ||
      held->mff != arriving->mff)
    return false;
  if (held->off == 0) {
    if (held->ip6off != arriving->ip6off) return false;
    const int hdr = static_cast<int>(sizeof(ip6_hdr));
    if (!same_bytes(held->m, hdr, arriving->m, hdr, held->ip6off - hdr)) return false;
  }
  return same_bytes(held->m, held->ip6off, arriving->m, arriving->ip6off, held->frglen);
}

// Whether the first fragment, whose fragment header (next header nxt) ends
// at off, holds every extension header and the upper-layer header: a
// fragment that splits the header chain hides what the packet is from
// anyone who looks at fragments one by one.
bool holds_header_chain(const mbuf* m, int off, int nxt) {
  const int len = m->m_pkthdr.len;
  for (int headers = 0; headers < 64; headers++) {
    uint8_t ext[2];
    switch (nxt) {
      case IPPROTO_HOPOPTS:
      case IPPROTO_ROUTING:
      case IPPROTO_DSTOPTS:
      case IPPROTO_AH:
        if (off + 2 > len || m_copydata(m, off, 2, reinterpret_cast<char*>(ext)) != 0)
          return false;
        off += nxt == IPPROTO_AH ? (ext[1] + 2) << 2 : (ext[1] + 1) << 3;
        if (off > len) return false;
        nxt = ext[0];
        break;
      case IPPROTO_FRAGMENT:
        if (off + 8 > len || m_copydata(m, off, 1, reinterpret_cast<char*>(ext)) != 0)
          return false;
        off += 8;
        nxt = ext[0];
        break;
      case IPPROTO_TCP:
        return off + 20 <= len;
      case IPPROTO_UDP:
        return off + 8 <= len;
      case IPPROTO_ICMPV6:
        return off + 4 <= len;
      default:  // no next header, or a protocol whose header size is unknown here
        return true;
    }
  }
  return false;
}

// Inserts af6 after prev (null: at the front).
void frag6_enq(frag6_queue* q6, frag6_entry* af6, frag6_entry* prev) {
  af6->q6 = q6;
  af6->prev = prev;
  af6->next = prev != nullptr ? prev->next : q6->down;
  if (af6->next != nullptr)
    af6->next->prev = af6;
  else
    q6->up = af6;
  if (prev != nullptr)
    prev->next = af6;
  else
    q6->down = af6;
}

}  // namespace

void frag6_deq(frag6_entry* af6) {
  frag6_queue* q6 = af6->q6;
  if (af6->prev != nullptr)
    af6->prev->next = af6->next;
  else
    q6->down = af6->next;
  if (af6->next != nullptr)
    af6->next->prev = af6->prev;
  else
    q6->up = af6->prev;
  af6->next = af6->prev = nullptr;
}

void frag6_remque(frag6_queue* p6) {
  p6->prev->next = p6->next;
  p6->next->prev = p6->prev;
  p6->next = p6->prev = nullptr;
}

void frag6_init() {
  if (frag6_initialised.load()) return;
  mtx_init(&ip6qlock, "ip6qlock", nullptr, MTX_DEF);
  ip6q.next = ip6q.prev = &ip6q;
  ip6_maxfragpackets = nmbclusters / 4;
  ip6_maxfrags = nmbclusters / 4;
  ip6_maxfragsperpacket = ip6_maxfrags / 16;
  frag6_initialised.store(true);
}

int frag6_input(mbuf** mp, int* offp, int /*proto*/) {
  mbuf* m = *mp;
  const int offset = *offp;

  if (!ip6_first_mbuf_holds(m, offset + static_cast<int>(sizeof(ip6_frag)))) {
    m_freem(m);
    return IPPROTO_DONE;
  }
  ip6_hdr* ip6 = mtod(m, ip6_hdr*);
  ip6_frag* ip6f = reinterpret_cast<ip6_frag*>(mtod(m, char*) + offset);

  // A jumbogram cannot be fragmented.
  if (ip6->ip6_plen == 0) {
    icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, offset);
    return IPPROTO_DONE;
  }
  // Every fragment but the last carries a multiple of 8 bytes.
  const int plen = ntohs(ip6->ip6_plen);
  if ((ip6f->ip6f_offlg & IP6F_MORE_FRAG) != 0 && ((plen - offset) & 7) != 0) {
    icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER,
                static_cast<int>(offsetof(ip6_hdr, ip6_plen)));
    return IPPROTO_DONE;
  }

  ip6stat_inc(ip6stat.frag_received);

  const int fragoff = ntohs(static_cast<uint16_t>(ip6f->ip6f_offlg & IP6F_OFF_MASK));
  const bool more = (ip6f->ip6f_offlg & IP6F_MORE_FRAG) != 0;
  const int frgpartlen =
      static_cast<int>(sizeof(ip6_hdr)) + plen - offset - static_cast<int>(sizeof(ip6_frag));

  // An atomic fragment (offset 0, no more to come) is a whole packet: it is
  // processed on its own and never meets a queue with the same
  // identification.
  if (fragoff == 0 && !more) {
    *offp = offset + static_cast<int>(sizeof(ip6_frag));
    return ip6f->ip6f_nxt;
  }
  if (fragoff == 0 &&
      !holds_header_chain(m, offset + static_cast<int>(sizeof(ip6_frag)), ip6f->ip6f_nxt)) {
    icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_FIRSTFRAG_INCOMP, 0);
    return IPPROTO_DONE;
  }
  // A fragment that carries nothing and promises more adds nothing to any
  // packet.
  if (frgpartlen == 0 && more) {
    ip6stat_inc(ip6stat.frag_dropped);
    m_freem(m);
    return IPPROTO_DONE;
  }

  mtx_lock(&ip6qlock);

  auto drop = [&]() {
    mtx_unlock(&ip6qlock);
    ip6stat_inc(ip6stat.frag_dropped);
    m_freem(m);
    return IPPROTO_DONE;
  };

  frag6_queue* q6 = ip6q.next;
  for (; q6 != &ip6q; q6 = q6->next) {
    if (ip6f->ip6f_ident == q6->ident && IN6_ARE_ADDR_EQUAL(&ip6->ip6_src, &q6->src) &&
        IN6_ARE_ADDR_EQUAL(&ip6->ip6_dst, &q6->dst))
      break;
  }
  // At the limits the oldest packets give way to this one, so that a flood
  // of fragments that never complete cannot lock every new packet out.
  frag6_queue* const found = q6 != &ip6q ? q6 : nullptr;
  while (ip6_maxfrags >= 0 && frag6_nfrags >= ip6_maxfrags) {
    if (!frag6_evict_oldest(found)) return drop();
  }
  bool first_frag = false;
  if (found == nullptr) {
    while (ip6_maxfragpackets >= 0 && frag6_nfragpackets >= ip6_maxfragpackets) {
      if (!frag6_evict_oldest(nullptr)) return drop();
    }
    q6 = static_cast<frag6_queue*>(std::calloc(1, sizeof(frag6_queue)));
    if (q6 == nullptr) return drop();
    frag6_nfragpackets++;
    q6->next = ip6q.next;
    q6->prev = &ip6q;
    ip6q.next->prev = q6;
    ip6q.next = q6;
    q6->ttl = IPV6_FRAGTTL;
    q6->ident = ip6f->ip6f_ident;
    q6->src = ip6->ip6_src;
    q6->dst = ip6->ip6_dst;
    q6->unfrglen = -1;
    first_frag = true;
  } else if (ip6_maxfragsperpacket >= 0 && q6->nfrag >= ip6_maxfragsperpacket) {
    // The packet wants more than its share of the fragment limit: give it up.
    frag6_dropq(q6);
    return drop();
  }

  frag6_entry* ip6af = static_cast<frag6_entry*>(std::calloc(1, sizeof(frag6_entry)));
  if (ip6af == nullptr) {
    frag6_forget_if_empty(q6);
    return drop();
  }
  ip6af->flow = ip6->ip6_flow;
  ip6af->plen = ip6->ip6_plen;
  ip6af->nxt = ip6->ip6_nxt;
  ip6af->hlim = ip6->ip6_hlim;
  ip6af->mff = more ? 1 : 0;
  ip6af->off = fragoff;
  ip6af->frglen = frgpartlen;
  ip6af->ip6off = offset + static_cast<int>(sizeof(ip6_frag));
  ip6af->m = m;

  auto drop_entry = [&]() {
    std::free(ip6af);
    frag6_forget_if_empty(q6);
    return drop();
  };

  // Position: after the last entry that starts at or before this fragment.
  // Decided before anything of the queue changes: a copy that differs in a
  // single byte (a second first fragment included) must not alter what was
  // held.
  frag6_entry* prev = nullptr;
  frag6_entry* after = q6->down;
  while (after != nullptr && after->off <= fragoff) {
    prev = after;
    after = after->next;
  }
  const bool overlaps_prev = prev != nullptr && prev->off + prev->frglen > fragoff;
  const bool overlaps_next = after != nullptr && fragoff + frgpartlen > after->off;
  if (overlaps_prev || overlaps_next) {
    if (!overlaps_next && same_fragment(prev, ip6af)) return drop_entry();
    frag6_dropq(q6);
    std::free(ip6af);
    return drop();
  }

  // Congestion marks must agree: a marked fragment cannot join a packet whose
  // sender said it does not understand marks, nor the other way round.
  if (!first_frag && q6->down != nullptr) {
    const int ecn = ecn_of(ip6af->flow);
    const int ecn0 = ecn_of(q6->down->flow);
    if (ecn == ECN_CE) {
      if (ecn0 == ECN_NOTECT) return drop_entry();
      if (ecn0 != ECN_CE) q6->down->flow |= htonl(static_cast<uint32_t>(ECN_CE) << 20);
    }
    if (ecn == ECN_NOTECT && ecn0 != ECN_NOTECT) return drop_entry();
  }

  // The rebuilt packet must not outgrow the payload length field.
  const int unfrglen = fragoff == 0 ? offset - static_cast<int>(sizeof(ip6_hdr)) : q6->unfrglen;
  if ((unfrglen >= 0 && unfrglen + fragoff + frgpartlen > IPV6_MAXPACKET) ||
      (unfrglen < 0 && fragoff + frgpartlen > IPV6_MAXPACKET)) {
    std::free(ip6af);
    frag6_forget_if_empty(q6);
    icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER,
                offset + static_cast<int>(offsetof(ip6_frag, ip6f_offlg)));
    mtx_unlock(&ip6qlock);
    return IPPROTO_DONE;
  }
  if (fragoff == 0) {
    q6->unfrglen = unfrglen;
    q6->nxt = ip6f->ip6f_nxt;
    // Now that the unfragmentable part is known, fragments queued earlier
    // may turn out too far out as well.
    for (frag6_entry* af6 = q6->down; af6 != nullptr;) {
      frag6_entry* next = af6->next;
      if (q6->unfrglen + af6->off + af6->frglen > IPV6_MAXPACKET) {
        frag6_deq(af6);
        q6->nfrag--;
        frag6_nfrags--;
        mbuf* merr = af6->m;
        const int erroff = af6->ip6off - static_cast<int>(sizeof(ip6_frag));
        std::free(af6);
        ip6_hdr* eip6 = mtod(merr, ip6_hdr*);
        eip6->ip6_src = q6->src;
        eip6->ip6_dst = q6->dst;
        icmp6_error(merr, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER,
                    erroff + static_cast<int>(offsetof(ip6_frag, ip6f_offlg)));
      }
      af6 = next;
    }
  }

  frag6_enq(q6, ip6af, prev);
  frag6_nfrags++;
  q6->nfrag++;

  // Complete when the fragments run from 0 without gap to a last fragment.
  int next = 0;
  for (frag6_entry* af6 = q6->down; af6 != nullptr; af6 = af6->next) {
    if (af6->off != next) {
      mtx_unlock(&ip6qlock);
      return IPPROTO_DONE;
    }
    next += af6->frglen;
  }
  if (q6->up->mff) {
    mtx_unlock(&ip6qlock);
    return IPPROTO_DONE;
  }

  // Rebuild in the first fragment's packet: its headers stay, the other
  // fragments' data follow in order.
  frag6_entry* first = q6->down;
  frag6_deq(first);
  mbuf* t = first->m;
  const int first_off = first->ip6off - static_cast<int>(sizeof(ip6_frag));
  const uint32_t first_flow = first->flow;
  std::free(first);
  while (frag6_entry* af6 = q6->down) {
    frag6_deq(af6);
    mbuf* n = af6->m;
    m_adj(n, af6->ip6off);
    if (n->m_flags & M_PKTHDR) {
      m_tag_delete_chain(n, nullptr);
      n->m_flags &= ~M_PKTHDR;
    }
    m_cat(t, n);
    std::free(af6);
  }
  m = t;

  ip6 = mtod(m, ip6_hdr*);
  ip6->ip6_flow = first_flow;
  ip6->ip6_plen = htons(static_cast<uint16_t>(q6->unfrglen + next));
  ip6->ip6_src = q6->src;
  ip6->ip6_dst = q6->dst;
  const uint8_t nxt = q6->nxt;

  // Cut the fragment header out.
  if (m->m_len >= first_off + static_cast<int>(sizeof(ip6_frag))) {
    std::memmove(mtod(m, char*) + sizeof(ip6_frag), mtod(m, char*),
                 static_cast<size_t>(first_off));
    m->m_data += sizeof(ip6_frag);
    m->m_len -= static_cast<int>(sizeof(ip6_frag));
  } else {
    mbuf* rest = m_split(m, first_off, M_NOWAIT);
    if (rest == nullptr) {
      frag6_remque(q6);
      frag6_nfrags -= q6->nfrag;
      std::free(q6);
      frag6_nfragpackets--;
      return drop();
    }
    m_adj(rest, static_cast<int>(sizeof(ip6_frag)));
    if (rest->m_flags & M_PKTHDR) {
      m_tag_delete_chain(rest, nullptr);
      rest->m_flags &= ~M_PKTHDR;
    }
    m_cat(m, rest);
  }
  *ip6_get_prevhdr(m, first_off) = nxt;

  frag6_remque(q6);
  frag6_nfrags -= q6->nfrag;
  std::free(q6);
  frag6_nfragpackets--;

  int len = 0;
  for (mbuf* n = m; n != nullptr; n = n->m_next) len += n->m_len;
  m->m_pkthdr.len = len;
  ip6stat_inc(ip6stat.reassembled);
  mtx_unlock(&ip6qlock);

  *mp = m;
  *offp = first_off;
  return nxt;
}

void frag6_freef(frag6_queue* q6) {
  while (frag6_entry* af6 = q6->down) {
    frag6_deq(af6);
    mbuf* m = af6->m;
    if (af6->off == 0) {
      // The sender learns which packet timed out from its first fragment.
      ip6_hdr* ip6 = mtod(m, ip6_hdr*);
      ip6->ip6_src = q6->src;
      ip6->ip6_dst = q6->dst;
      icmp6_error(m, ICMP6_TIME_EXCEEDED, ICMP6_TIME_EXCEED_REASSEMBLY, 0);
    } else {
      m_freem(m);
    }
    std::free(af6);
  }
  frag6_remque(q6);
  frag6_nfrags -= q6->nfrag;
  std::free(q6);
  frag6_nfragpackets--;
}

void frag6_slowtimo() {
  if (!frag6_initialised.load()) return;
  mtx_lock(&ip6qlock);
  for (frag6_queue* q6 = ip6q.next; q6 != &ip6q;) {
    frag6_queue* next = q6->next;
    if (--q6->ttl == 0) {
      ip6stat_inc(ip6stat.frag_timeout);
      frag6_freef(q6);
    }
    q6 = next;
  }
  // Too many packets in reassembly (the limit may have been lowered): the
  // oldest go first.
  while (ip6_maxfragpackets >= 0 && frag6_nfragpackets > ip6_maxfragpackets &&
         ip6q.prev != &ip6q) {
    ip6stat_inc(ip6stat.frag_overflow);
    frag6_freef(ip6q.prev);
  }
  mtx_unlock(&ip6qlock);
}

void frag6_drain() {
  if (!frag6_initialised.load()) return;
  if (!mtx_trylock(&ip6qlock)) return;
  while (ip6q.next != &ip6q) {
    ip6stat_inc(ip6stat.frag_dropped);
    frag6_freef(ip6q.next);
  }
  mtx_unlock(&ip6qlock);
}

}  // namespace ovtcpip

// The SYN cache and SYN cookies (see tcp_syncache.h for the cookie layout).
//
// Entries live in a hash of 512 buckets (30 entries each at most) and in one
// of four timer queues, one per retransmission count; each queue has its own
// callout. Everything is guarded by the global TCP lock.

#include "ovtcpip/netinet/tcp_syncache.h"

#include <cstdint>
#include <cstring>

#include "ovtcpip/netinet/ip.h"
#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet/tcpip.h"
#include "ovtcpip/netinet6/in6_pcb.h"
#include "ovtcpip/netinet6/in6_src.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/malloc.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/md5.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/tunables.h"
#include "ovtcpip/vm/uma.h"

namespace ovtcpip {

namespace {

// All the cache's state in one object. An entry that has been added sits in exactly one hash
// bucket and one timer queue, and cache_count counts those entries. syncache_drop takes an entry
// off both lists, and sc_rxtslot must name the queue that holds it.
struct tcp_syncache_t {
  syncache_head* hashbase;
  uma_zone_t zone;
  unsigned hashsize;
  unsigned hashmask;
  unsigned bucket_limit;
  unsigned cache_count;
  unsigned cache_limit;
  unsigned rexmt_limit;
  uint32_t hash_secret;
  sch_head timerq[SYNCACHE_MAXREXMTS + 1];
  callout tt_timerq[SYNCACHE_MAXREXMTS + 1];
};
// Zero initialisation matters: syncache_init takes a null hashbase or zone to mean that the
// one-time setup has not been done yet.
tcp_syncache_t tcp_syncache{};

// Cookie secrets: one slot per half-second, each good for 16 s.
constexpr int SYNCOOKIE_NSLOTS = 32;
constexpr uint32_t SYNCOOKIE_LIFETIME = 16 * 1000;  // ticks
// A secret is replaced only when syncookie_generate lands on its slot after expiry. Until then
// syncookie_check can still verify the cookies made from it.
struct syncookie_secret {
  uint32_t words[4];
  uint32_t expire;  // tick at which the slot's secret stops being honoured
  bool filled;
};
syncookie_secret tcp_secret[SYNCOOKIE_NSLOTS];
// The MSS classes a cookie can carry. The smallest stands for every offer
// below the next one, so it is the smallest MSS a peer may impose: a
// connection completed by cookie never sends more than its peer offered.
const uint16_t tcp_msstab[4] = {216, 536, 1460, 8960};

// Low bits of our SYN-ACK timestamp that carry the peer's options.
constexpr uint32_t SYNCOOKIE_TS_BITS = 5;
constexpr uint32_t SYNCOOKIE_TS_MASK = (1u << SYNCOOKIE_TS_BITS) - 1;
// The SACK flag sits above the four shift bits, so a peer with shift 7 that permits SACK gives
// 0x17.
constexpr uint32_t SYNCOOKIE_TS_SACK = 0x10;
constexpr uint32_t SYNCOOKIE_TS_NOSCALE = 0x0f;  // no shift (shifts run 0-14)

// The filled flag keeps a never-used slot from passing as valid. The signed difference survives
// tick wraparound: with expire at 0x10 and now at 0xfffffff0 the result is -32, so the slot still
// counts as live.
bool slot_expired(const syncookie_secret& s, uint32_t now) {
  return !s.filled || static_cast<int32_t>(now - s.expire) >= 0;
}

// Top 24 bits of the digest in the cookie's high bits, and the second word.
void cookie_digest(const in_conninfo* inc, const syncookie_secret& secret, uint8_t field,
                   uint32_t* mac, uint32_t* word1) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  const bool v6 = (inc->conn_flags & INC_ISIPV6) != 0;
  if (v6) {
    MD5Update(&ctx, &inc->local_addr, sizeof(inc->local_addr));
    MD5Update(&ctx, &inc->foreign_addr, sizeof(inc->foreign_addr));
  }
  // For IPv6 the full addresses have already been hashed and the first eight bytes stay zero. For
  // IPv4 they hold the two addresses. The secret and ports follow at fixed offsets: 8, 24 and 26.
  uint8_t block[28] = {};
  if (!v6) {
    std::memcpy(block, &inc->local_addr.s6_addr32[3], 4);
    std::memcpy(block + 4, &inc->foreign_addr.s6_addr32[3], 4);
  }
  std::memcpy(block + 8, secret.words, 16);
  std::memcpy(block + 24, &inc->local_port, 2);
  std::memcpy(block + 26, &inc->foreign_port, 2);
  MD5Update(&ctx, block, sizeof(block));
  MD5Update(&ctx, &field, 1);
  unsigned char digest[16];
  MD5Final(digest, &ctx);
  uint32_t w0, w1;
  std::memcpy(&w0, digest, 4);
  std::memcpy(&w1, digest + 4, 4);
  *mac = w0 & 0xffffff00u;
  *word1 = w1;
}

// The local address is left out, and IPv6 uses just two words of the foreign one, so different
// connections can share a bucket and same_endpoints has to settle the match. The random secret
// keeps peers from predicting which bucket they hit.
unsigned bucket_of(const in_conninfo* inc) {
  uint32_t h;
  if (inc->conn_flags & INC_ISIPV6) {
    h = tcp_syncache.hash_secret ^ inc->foreign_addr.s6_addr32[0] ^
        inc->foreign_addr.s6_addr32[3] ^ inc->foreign_port ^ inc->local_port;
  } else {
    uint32_t fa = inc->foreign_addr.s6_addr32[3];
    // Folding the upper half of the address down lets it influence the low bits, which are the
    // ones that survive the mask.
    h = tcp_syncache.hash_secret ^ fa ^ (fa >> 16) ^ inc->foreign_port ^ inc->local_port;
  }
  return h & tcp_syncache.hashmask;
}

// Compares the cheap ports first, then the address family, then both full addresses. The family
// test keeps an IPv4 entry from matching an IPv6 segment whose address words happen to be equal.
bool same_endpoints(const syncache* sc, const in_conninfo* inc) {
  if (sc->sc_inc.foreign_port != inc->foreign_port || sc->sc_inc.local_port != inc->local_port)
    return false;
  if ((inc->conn_flags & INC_ISIPV6) != (sc->sc_inc.conn_flags & INC_ISIPV6)) return false;
  return IN6_ARE_ADDR_EQUAL(&sc->sc_inc.foreign_addr, &inc->foreign_addr) &&
         IN6_ARE_ADDR_EQUAL(&sc->sc_inc.local_addr, &inc->local_addr);
}

void syncache_timer(void* arg);

// The entry's listening connection while its PCB is still the one the entry
// was made for, else null. Entries may outlive their listener, whose records
// go back to poisoned zone slots: only live PCBs of the port are looked at,
// and the stored pointers are compared, never followed.
tcpcb* live_listener(const syncache* sc) {
  pcb_port_group* phd = in_pcbport_group(&tcbinfo, sc->sc_inc.local_port);
  if (phd == nullptr) return nullptr;
  inpcb* inp;
  LIST_FOREACH(inp, &phd->pcbs, port_link) {
    // Pointer equality alone would also match a newer PCB placed at the same address, so the
    // generation count and the control block have to agree as well.
    if (inp == sc->sc_linp && inp->gencnt == sc->sc_inp_gencnt && intotcpcb(inp) == sc->sc_tp)
      return sc->sc_tp;
  }
  return nullptr;
}

// On a listening connection ts_recent holds the time of the last overflow. syncache_expand reads
// it to decide whether cookies are acceptable. If the listener is gone, nothing is recorded.
void note_overflow(const syncache* sc) {
  if (tcpcb* ltp = live_listener(sc)) ltp->ts_recent = qnstack_now();
}

// Appends the entry to the queue for its retransmission count. The caller must have taken it off
// any earlier queue. Entries in one queue share the same interval, so adding at the tail keeps the
// queue sorted by expiry, which syncache_timer relies on.
void syncache_timeout(syncache* sc, int slot) {
  const int interval = 3 * hz * tcp_backoff[slot];
  sc->sc_rxtslot = static_cast<uint16_t>(slot);
  sc->sc_rxttime = qnstack_now() + static_cast<uint32_t>(interval);
  TAILQ_INSERT_TAIL(&tcp_syncache.timerq[slot], sc, sc_timerq);
  // An active callout already covers an earlier entry in this queue, and the timer rearms itself
  // for whatever is left. Resetting it here would push that earlier deadline back.
  if (!callout_active(&tcp_syncache.tt_timerq[slot]))
    callout_reset(&tcp_syncache.tt_timerq[slot], interval, syncache_timer,
                  reinterpret_cast<void*>(static_cast<intptr_t>(slot)));
}

// Releases just the memory. Use it directly only for an entry that is on no list; a linked one has
// to go through syncache_drop.
void syncache_free(syncache* sc) {
  if (sc->sc_ipopts != nullptr) m_freem(sc->sc_ipopts);
  uma_zfree(tcp_syncache.zone, sc);
}

// Unlinks an entry from its bucket and its timer queue, then frees it. A caller that already knows
// the bucket passes it; with null it is recomputed from the endpoints. The entry must not be
// touched afterwards.
void syncache_drop(syncache* sc, syncache_head* sch) {
  if (sch == nullptr) sch = &tcp_syncache.hashbase[bucket_of(&sc->sc_inc)];
  TAILQ_REMOVE(&sch->sch_bucket, sc, sc_hash);
  sch->sch_length--;
  tcp_syncache.cache_count--;
  TAILQ_REMOVE(&tcp_syncache.timerq[sc->sc_rxtslot], sc, sc_timerq);
  // The callout of an emptied queue is stopped so that it is no longer active. syncache_timeout
  // then arms it afresh for the next entry.
  if (TAILQ_EMPTY(&tcp_syncache.timerq[sc->sc_rxtslot]))
    callout_stop(&tcp_syncache.tt_timerq[sc->sc_rxtslot]);
  syncache_free(sc);
}

// Pushes out the oldest entry of the whole cache, noting the time in its
// listener, which opens the window in which cookies are honoured.
bool drop_oldest_of_cache() {
  // The search starts at the queue with the most retransmissions, whose entries have gone
  // unanswered through the most attempts, and takes its head. False means that the cache holds no
  // entries.
  for (int i = SYNCACHE_MAXREXMTS; i >= 0; i--) {
    syncache* sc = TAILQ_FIRST(&tcp_syncache.timerq[i]);
    if (sc != nullptr) {
      note_overflow(sc);
      syncache_drop(sc, nullptr);
      return true;
    }
  }
  return false;
}

// Sets the bucket even when nothing matches, because syncache_add needs it to insert the new
// entry.
syncache* syncache_lookup(const in_conninfo* inc, syncache_head** schp) {
  syncache_head* sch = &tcp_syncache.hashbase[bucket_of(inc)];
  *schp = sch;
  syncache* sc;
  TAILQ_FOREACH(sc, &sch->sch_bucket, sc_hash) {
    if (same_endpoints(sc, inc)) return sc;
  }
  return nullptr;
}

// Finds the smallest shift whose scaled maximum window covers the receive buffer. For a buffer of
// 262144 bytes, 65535 << 2 is 262140 and still too small, so the result is 3.
uint8_t receive_shift(socket* so) {
  SOCKBUF_LOCK(&so->so_rcv);
  uint32_t hiwat = so->so_rcv.sb_hiwat;
  SOCKBUF_UNLOCK(&so->so_rcv);
  uint8_t s = 0;
  while (s < TCP_MAX_WINSHIFT && (static_cast<uint32_t>(TCP_MAXWIN) << s) < hiwat) s++;
  return s;
}

// The window field of a SYN-ACK is never scaled, so free space is clamped to what 16 bits can
// hold. sbspace can be negative when the buffer is overcommitted, and that becomes zero.
uint16_t receive_window(socket* so) {
  SOCKBUF_LOCK(&so->so_rcv);
  long win = sbspace(&so->so_rcv);
  SOCKBUF_UNLOCK(&so->so_rcv);
  if (win < 0) win = 0;
  if (win > TCP_MAXWIN) win = TCP_MAXWIN;
  return static_cast<uint16_t>(win);
}

// Builds and sends the SYN-ACK for an entry. The mbuf passed in is freed at once, so callers must
// not use it again; the timer passes null. The entry's sc_tp must point to a live connection,
// because its PCB is locked and read here.
int syncache_respond(syncache* sc, mbuf* m) {
  int optlen = 0;
  if ((sc->sc_flags & SCF_NOOPT) == 0) {
    // The lengths include padding to four-byte multiples: MSS 4, scaling 4, timestamps 12 and SACK
    // 4. With all of them present optlen is 24, the header is 44 bytes and the data offset is 11.
    optlen = TCPOLEN_MAXSEG;
    if (sc->sc_flags & SCF_WINSCALE) optlen += 4;
    if (sc->sc_flags & SCF_TIMESTAMP) optlen += TCPOLEN_TSTAMP_APPA;
    if (sc->sc_flags & SCF_SACK) optlen += 4;
  }
  m_freem(m);
  const bool isipv6 = (sc->sc_inc.conn_flags & INC_ISIPV6) != 0;
  m = m_gethdr(M_DONTWAIT, MT_DATA);
  if (m == nullptr) return ENOBUFS;
  // Leaves headroom in front of the IP header so that a link-layer header can be prepended in
  // place.
  m->m_data += max_linkhdr;
  const int iplen = isipv6 ? static_cast<int>(sizeof(ip6_hdr)) : static_cast<int>(sizeof(ip));
  const int tlen = iplen + static_cast<int>(sizeof(tcphdr)) + optlen;
  m->m_len = m->m_pkthdr.len = tlen;
  m->m_pkthdr.rcvif = nullptr;
  // Refused by a full tunnel, the entry stays and its timer (or the peer's
  // repeated SYN) answers again.
  m->m_flags |= M_SENDERKEEPS;
  // Clearing the whole packet also supplies the option padding and the zero checksum field that
  // the checksum computation needs.
  std::memset(mtod(m, void*), 0, static_cast<size_t>(tlen));

  inpcb* inp = sc->sc_tp->t_inpcb;
  INP_LOCK(inp);
  auto* ip6 = mtod(m, ip6_hdr*);
  if (isipv6) {
    ip6->ip6_flow = sc->sc_flowlabel & IPV6_FLOWLABEL_MASK_NET;
    ip6->ip6_vfc = static_cast<uint8_t>((ip6->ip6_vfc & ~IPV6_VERSION_MASK) | IPV6_VERSION);
    ip6->ip6_nxt = IPPROTO_TCP;
    ip6->ip6_plen = htons(static_cast<uint16_t>(sizeof(tcphdr) + optlen));
    ip6->ip6_src = sc->sc_inc.local_addr;
    ip6->ip6_dst = sc->sc_inc.foreign_addr;
  } else {
    auto* h = mtod(m, ip*);
    h->ip_src.s_addr = sc->sc_inc.local_addr.s6_addr32[3];
    h->ip_dst.s_addr = sc->sc_inc.foreign_addr.s6_addr32[3];
  }

  auto* th = reinterpret_cast<tcphdr*>(mtod(m, char*) + iplen);
  th->th_sport = sc->sc_inc.local_port;
  th->th_dport = sc->sc_inc.foreign_port;
  th->th_seq = htonl(sc->sc_iss);
  th->th_ack = htonl(sc->sc_irs + 1);
  th_set_off(th, static_cast<int>(sizeof(tcphdr) + optlen) >> 2);
  th->th_flags = TH_SYN | TH_ACK;
  th->th_win = htons(sc->sc_wnd);
  th->th_urp = 0;

  if (optlen != 0) {
    uint8_t* op = reinterpret_cast<uint8_t*>(th + 1);
    const int mss = tcp_mssopt(&sc->sc_inc);
    *op++ = TCPOPT_MAXSEG;
    *op++ = TCPOLEN_MAXSEG;
    *op++ = static_cast<uint8_t>(mss >> 8);
    *op++ = static_cast<uint8_t>(mss);
    if (sc->sc_flags & SCF_WINSCALE) {
      *op++ = TCPOPT_NOP;
      *op++ = TCPOPT_WINDOW;
      *op++ = TCPOLEN_WINDOW;
      *op++ = sc->sc_request_r_scale;
    }
    if (sc->sc_flags & SCF_TIMESTAMP) {
      // The timestamp doubles as storage for the peer's shift and SACK flag. The peer echoes it in
      // its ACK, where syncache_expand can read it back if the entry has been pushed out.
      uint32_t tsval = syncookie_tsval(qnstack_now(), sc->sc_requested_s_scale,
                                       (sc->sc_flags & SCF_WINSCALE) != 0,
                                       (sc->sc_flags & SCF_SACK) != 0);
      uint32_t v = htonl(tsval);
      uint32_t e = htonl(sc->sc_tsrecent);
      *op++ = TCPOPT_NOP;
      *op++ = TCPOPT_NOP;
      *op++ = TCPOPT_TIMESTAMP;
      *op++ = TCPOLEN_TIMESTAMP;
      std::memcpy(op, &v, 4);
      std::memcpy(op + 4, &e, 4);
      op += 8;
    }
    // Only two of the four reserved bytes are written. The other two remain zero, which TCP reads
    // as the end of the option list.
    if (sc->sc_flags & SCF_SACK) {
      *op++ = TCPOPT_SACK_PERMITTED;
      *op++ = TCPOLEN_SACK_PERMITTED;
    }
  }
  int error;
  if (isipv6) {
    // The hop limit is not part of the IPv6 pseudo-header, so it can be set after the checksum.
    th->th_sum = static_cast<uint16_t>(in6_cksum(m, IPPROTO_TCP, sizeof(ip6_hdr),
                                                 static_cast<uint32_t>(sizeof(tcphdr) + optlen)));
    ip6->ip6_hlim = static_cast<uint8_t>(in6_selecthlim(nullptr, nullptr));
    error = ip6_output(m, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  } else {
    error = tcp_ip4_send(m, static_cast<int>(sizeof(tcphdr)) + optlen, inp->ip4_options, 0,
                         inp->ip_ttl, inp->ip_tos);
  }
  INP_UNLOCK(inp);
  return error;
}

void syncache_timer(void* arg) {
  const int slot = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  callout* c = &tcp_syncache.tt_timerq[slot];
  INP_INFO_WLOCK(&tcbinfo);
  // While this handler waited for the lock, another thread may have rescheduled or stopped the
  // callout. In either case this run is out of date and must leave the queue alone.
  if (callout_pending(c) || !callout_active(c)) {
    INP_INFO_WUNLOCK(&tcbinfo);
    return;
  }
  callout_deactivate(c);
  const uint32_t now = qnstack_now();
  syncache* sc;
  while ((sc = TAILQ_FIRST(&tcp_syncache.timerq[slot])) != nullptr) {
    // The queue is ordered by expiry, so the first entry with time left ends the scan, and the
    // callout is set for exactly that remainder.
    int32_t left = static_cast<int32_t>(sc->sc_rxttime - now);
    if (left > 0) {
      callout_reset(c, left, syncache_timer, arg);
      break;
    }
    // An entry is given up when its retransmissions are used up or its listener is gone. Checking
    // the last slot first also keeps slot + 1 below within the array, and checking the listener
    // keeps syncache_respond from following a stale pointer.
    if (slot == SYNCACHE_MAXREXMTS || slot >= static_cast<int>(tcp_syncache.rexmt_limit) ||
        live_listener(sc) == nullptr) {
      syncache_drop(sc, nullptr);
      TCPSTAT_INC(tcps_sc_stale);
      continue;
    }
    (void)syncache_respond(sc, nullptr);
    TCPSTAT_INC(tcps_sc_retransmitted);
    // The entry moves on even if the send failed, so a failed answer costs one attempt and the
    // next queue tries again after its own interval.
    TAILQ_REMOVE(&tcp_syncache.timerq[slot], sc, sc_timerq);
    syncache_timeout(sc, slot + 1);
  }
  if (TAILQ_EMPTY(&tcp_syncache.timerq[slot])) callout_stop(c);
  INP_INFO_WUNLOCK(&tcbinfo);
}

// Creates the connection for a completed handshake; the new socket, or null.
socket* syncache_socket(syncache* sc, socket* lso, mbuf* m) {
  // A connection the application has given up yields its room to one
  // about to be served, unless the listener's queue refuses it anyway (as
  // sonewconn looks at it).
  ACCEPT_LOCK();
  // Integer arithmetic sets the bound: with a limit of 5, 15 / 2 gives 7, so up to 7 queued
  // connections still count as room.
  const bool queue_has_room = lso->so_qlen <= 3 * lso->so_qlimit / 2;
  ACCEPT_UNLOCK();
  if (queue_has_room) (void)tcp_reclaim_orphan();
  socket* so = sonewconn(lso, SS_ISCONNECTED);
  if (so == nullptr) {
    TCPSTAT_INC(tcps_listendrop);
    m_freem(m);
    TCPSTAT_INC(tcps_sc_aborted);
    return nullptr;
  }
  auto* inp = static_cast<inpcb*>(so->so_pcb);
  inpcb* linp = sc->sc_tp->t_inpcb;
  INP_LOCK(inp);
  inp->conn_flags = sc->sc_inc.conn_flags & INC_ISIPV6;
  inp->local_addr = sc->sc_inc.local_addr;
  inp->local_port = sc->sc_inc.local_port;
  // Hashing relies on the local port, so address and port are stored before this call. If it
  // fails, both are reset below so that the PCB no longer claims a port it was never hashed under.
  int error = in_pcbinshash(inp);
  if (error == 0) {
    inp->flags |= linp->flags & INPF_CONTROLOPTS;
    if (!(sc->sc_inc.conn_flags & INC_ISIPV6)) {
      inp->vflag &= ~INPV_IPV6;
      inp->vflag |= INPV_IPV4;
      inp->ip_ttl = linp->ip_ttl;
      inp->ip_tos = linp->ip_tos;
      if (linp->ip4_options != nullptr)
        inp->ip4_options = m_copym(linp->ip4_options, 0, M_COPYALL, M_NOWAIT);
      sockaddr_in sin{};
      sin.sin_len = sizeof(sin);
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = sc->sc_inc.foreign_addr.s6_addr32[3];
      sin.sin_port = sc->sc_inc.foreign_port;
      const in6_addr laddr = inp->local_addr;
      if (inp_laddr(inp).s_addr == INADDR_ANY) inp->local_addr = sc->sc_inc.local_addr;
      error = in_pcbconnect(inp, reinterpret_cast<sockaddr*>(&sin));
      if (error != 0) inp->local_addr = laddr;
    } else {
      if (linp->ip6_outputopts != nullptr)
        inp->ip6_outputopts = ip6_copypktopts(linp->ip6_outputopts, M_NOWAIT);
      sockaddr_in6 sin6{};
      sin6.sin6_len = sizeof(sin6);
      sin6.sin6_family = AF_INET6;
      sin6.sin6_addr = sc->sc_inc.foreign_addr;
      sin6.sin6_port = sc->sc_inc.foreign_port;
      const in6_addr laddr6 = inp->local_addr;
      if (IN6_IS_ADDR_UNSPECIFIED(&inp->local_addr)) inp->local_addr = sc->sc_inc.local_addr;
      error = in6_pcbconnect(inp, reinterpret_cast<sockaddr*>(&sin6));
      if (error != 0) inp->local_addr = laddr6;
    }
  } else {
    inp->local_addr = in6addr_any;
    inp->local_port = 0;
  }
  if (error != 0) {
    // The PCB lock is released before soabort, which tears down the socket and its PCB.
    INP_UNLOCK(inp);
    soabort(so);
    m_freem(m);
    TCPSTAT_INC(tcps_sc_aborted);
    return nullptr;
  }
  // Only the label bits are replaced; the rest of the flow word keeps its value.
  inp->flow = (inp->flow & ~IPV6_FLOWLABEL_MASK_NET) | (sc->sc_flowlabel & IPV6_FLOWLABEL_MASK_NET);

  tcpcb* tp = intotcpcb(inp);
  tp->t_state = TCPS_SYN_RECEIVED;
  // Both initial sequence numbers must be in place before the two init macros, which derive the
  // send and receive variables from them.
  tp->iss = sc->sc_iss;
  tp->irs = sc->sc_irs;
  tcp_rcvseqinit(tp);
  tcp_sendseqinit(tp);
  // One below the sequence number of the handshake's ACK, so that segment counts as newer and its
  // window is accepted.
  tp->snd_wl1 = sc->sc_irs;
  tp->rcv_up = sc->sc_irs + 1;
  tp->rcv_wnd = sc->sc_wnd;
  tp->rcv_adv += tp->rcv_wnd;
  // This is a plain assignment that clears the other flags, so it has to come before the option
  // flags are ORed in.
  tp->t_flags = sc->sc_tp->t_flags & (TF_NOPUSH | TF_NODELAY);
  if (sc->sc_flags & SCF_NOOPT) tp->t_flags |= TF_NOOPT;
  if (sc->sc_flags & SCF_WINSCALE) {
    tp->t_flags |= TF_REQ_SCALE | TF_RCVD_SCALE;
    tp->requested_s_scale = sc->sc_requested_s_scale;
    tp->request_r_scale = sc->sc_request_r_scale;
  }
  if (sc->sc_flags & SCF_TIMESTAMP) {
    tp->t_flags |= TF_REQ_TSTMP | TF_RCVD_TSTMP;
    tp->ts_recent = sc->sc_tsrecent;
    tp->ts_recent_age = qnstack_now();
  }
  if (sc->sc_flags & SCF_SACK) {
    tp->sack_enable = 1;
    tp->t_flags |= TF_SACK_PERMIT;
  }
  // Sets t_maxseg from the peer's offer, so it must precede the congestion window adjustment that
  // uses it.
  tcp_mss(tp, sc->sc_peer_mss);
  // A lost SYN-ACK says the path is lossy: start with one segment.
  if (sc->sc_rxtslot != 0) tp->snd_cwnd = tp->t_maxseg;
  // Bounds the time the connection may remain in SYN_RECEIVED.
  callout_reset(tp->tt_keep, tcp_keepinit, tcp_timer_keep, tp);
  INP_UNLOCK(inp);
  TCPSTAT_INC(tcps_accepts);
  return so;
}

}  // namespace

// Can run more than once: the bucket array, callouts and zone are created on the first call only,
// while lists, counters and the hash secret are reset each time.
void syncache_init() {
  tcp_syncache.hashsize = TCP_SYNCACHE_HASHSIZE;
  // Masking selects a bucket correctly only while the table size is a power of two; 512 buckets
  // give a mask of 0x1ff.
  tcp_syncache.hashmask = TCP_SYNCACHE_HASHSIZE - 1;
  tcp_syncache.bucket_limit = TCP_SYNCACHE_BUCKETLIMIT;
  tcp_syncache.rexmt_limit = SYNCACHE_MAXREXMTS;
  tcp_syncache.cache_count = 0;
  tcp_random_secret(&tcp_syncache.hash_secret, sizeof(tcp_syncache.hash_secret));
  if (tcp_syncache.hashbase == nullptr) {
    tcp_syncache.hashbase = new syncache_head[TCP_SYNCACHE_HASHSIZE];
    for (int i = 0; i <= SYNCACHE_MAXREXMTS; i++) callout_init(&tcp_syncache.tt_timerq[i], 1);
  }
  for (unsigned i = 0; i < tcp_syncache.hashsize; i++) {
    TAILQ_INIT(&tcp_syncache.hashbase[i].sch_bucket);
    tcp_syncache.hashbase[i].sch_length = 0;
  }
  for (int i = 0; i <= SYNCACHE_MAXREXMTS; i++) TAILQ_INIT(&tcp_syncache.timerq[i]);
  if (tcp_syncache.zone == nullptr) {
    tcp_syncache.zone = uma_zcreate("syncache", sizeof(syncache), nullptr, nullptr, nullptr, nullptr,
                                    UMA_ALIGN_PTR, 0);
    uma_zone_set_max(tcp_syncache.zone, TCP_SYNCACHE_ZONEMAX);
  }
  // syncache_add allocates the new entry before it checks the limit, so a full cache has to leave
  // one zone slot free.
  tcp_syncache.cache_limit = TCP_SYNCACHE_ZONEMAX - 1;
}

int syncache_count() {
  INP_INFO_WLOCK(&tcbinfo);
  const int n = static_cast<int>(tcp_syncache.cache_count);
  INP_INFO_WUNLOCK(&tcbinfo);
  return n;
}

// Drops the entries that belong to a listener that is going away. The caller holds the global
// lock.
void syncache_purge(tcpcb* ltp) {
  INP_INFO_LOCK_ASSERT(&tcbinfo);
  if (tcp_syncache.cache_count == 0) return;
  for (int i = 0; i <= SYNCACHE_MAXREXMTS; i++) {
    syncache* next;
    for (syncache* sc = TAILQ_FIRST(&tcp_syncache.timerq[i]); sc != nullptr; sc = next) {
      // The successor is read first because syncache_drop frees the current entry.
      next = TAILQ_NEXT(sc, sc_timerq);
      if (sc->sc_tp == ltp) {
        syncache_drop(sc, nullptr);
        TCPSTAT_INC(tcps_sc_stale);
      }
    }
  }
}

// Replaces the low five bits of the clock with the peer's options. With now at 1000, shift 7 and
// SACK, the base 992 plus 23 gives 1015, which is ahead of the clock, so 32 is subtracted and 983
// is sent. Its low five bits are still 23.
uint32_t syncookie_tsval(uint32_t now, uint8_t peer_shift, bool winscale, bool sack) {
  uint32_t bits = winscale ? (peer_shift & 0x0f) : SYNCOOKIE_TS_NOSCALE;
  if (sack) bits |= SYNCOOKIE_TS_SACK;
  uint32_t ts = (now & ~SYNCOOKIE_TS_MASK) | bits;
  // Never ahead of the clock: the peer must not see our later timestamps
  // go backwards.
  if (TSTMP_GT(ts, now)) ts -= SYNCOOKIE_TS_MASK + 1;
  return ts;
}

tcp_seq syncookie_generate(const in_conninfo* inc, tcp_seq irs, uint16_t peer_mss, bool winscale,
                           uint32_t* flowlabel) {
  const uint32_t now = qnstack_now();
  // With hz at 1000, tick 5250 gives 10500 / 1000 = 10, so slot 10. The 32 half-second slots come
  // round again after 16 seconds.
  const int slot = static_cast<int>((now * 2 / static_cast<uint32_t>(hz)) % SYNCOOKIE_NSLOTS);
  syncookie_secret& s = tcp_secret[slot];
  if (slot_expired(s, now)) {
    tcp_random_secret(s.words, sizeof(s.words));
    s.expire = now + SYNCOOKIE_LIFETIME;
    s.filled = true;
  }
  // A SYN without the option is taken to offer what its family must accept.
  if (peer_mss == 0)
    peer_mss =
        static_cast<uint16_t>((inc->conn_flags & INC_ISIPV6) ? TCP6_MSS_NOOPT : TCP_MSS_NOOPT);
  int mss_class = 0;
  // Picks the largest class that does not exceed the offer: 1400 falls between 536 and 1460 and
  // becomes class 1. Class 0 takes whatever is left.
  for (int i = 3; i > 0; i--) {
    if (peer_mss >= tcp_msstab[i]) {
      mss_class = i;
      break;
    }
  }
  // Bit 7 is scaling, bits 2 to 6 the slot and bits 0 to 1 the MSS class. Scaling with slot 5 and
  // class 2 gives 0x80 | 0x14 | 2 = 0x96.
  const uint8_t field = static_cast<uint8_t>((winscale ? 0x80 : 0) | slot << 2 | mss_class);
  uint32_t mac, word1;
  cookie_digest(inc, s, field, &mac, &word1);
  if (flowlabel != nullptr) *flowlabel = word1 & IPV6_FLOWLABEL_MASK_NET;
  return (mac | field) ^ irs;
}

// Reverses syncookie_generate without any stored state. XOR with the peer's sequence number
// exposes the field byte, which names the secret, and the digest is then recomputed and compared.
// The result stays invalid if the secret has expired or the digest differs.
syncookie_fields syncookie_check(const in_conninfo* inc, tcp_seq irs, tcp_seq iss) {
  syncookie_fields out{};
  const uint32_t bits = iss ^ irs;
  const uint8_t field = static_cast<uint8_t>(bits & 0xff);
  const int slot = (field >> 2) & (SYNCOOKIE_NSLOTS - 1);
  const syncookie_secret& s = tcp_secret[slot];
  if (slot_expired(s, qnstack_now())) return out;
  uint32_t mac, word1;
  cookie_digest(inc, s, field, &mac, &word1);
  if (mac != (bits & 0xffffff00u)) return out;
  out.valid = true;
  out.mss_class = field & 0x3;
  out.winscale = (field & 0x80) != 0;
  return out;
}

// Handles a SYN for a listener. A return of 1 means the segment was consumed: the mbuf is gone and
// *sop is null. A return of 0 means no entry could be allocated, and both are left as they were.
int syncache_add(in_conninfo* inc, tcpopt* to, tcphdr* th, socket** sop, mbuf* m) {
  INP_INFO_LOCK_ASSERT(&tcbinfo);
  socket* so = *sop;
  auto* inp = static_cast<inpcb*>(so->so_pcb);
  tcpcb* tp = intotcpcb(inp);
  syncache_head* sch;

  syncache* sc = syncache_lookup(inc, &sch);
  if (sc != nullptr) {
    // A repeated SYN: answer again from the same entry (same ISS).
    TCPSTAT_INC(tcps_sc_dupsyn);
    if ((sc->sc_flags & SCF_TIMESTAMP) && (to->to_flags & TOF_TS)) sc->sc_tsrecent = to->to_tsval;
    // The listener may have been replaced since the first SYN, so the entry is bound to the
    // current one before syncache_respond follows sc_tp.
    sc->sc_tp = tp;
    sc->sc_linp = inp;
    sc->sc_inp_gencnt = inp->gencnt;
    if (syncache_respond(sc, m) == 0) {
      // After a successful answer the entry restarts the interval of its current slot, so a
      // repeated SYN does not use up a retransmission.
      TAILQ_REMOVE(&tcp_syncache.timerq[sc->sc_rxtslot], sc, sc_timerq);
      syncache_timeout(sc, sc->sc_rxtslot);
      TCPSTAT_INC(tcps_sndacks);
      TCPSTAT_INC(tcps_sndtotal);
    }
    *sop = nullptr;
    return 1;
  }

  sc = static_cast<syncache*>(uma_zalloc(tcp_syncache.zone, M_NOWAIT | M_ZERO));
  if (sc == nullptr) {
    TCPSTAT_INC(tcps_sc_zonefail);
    if (drop_oldest_of_cache())
      sc = static_cast<syncache*>(uma_zalloc(tcp_syncache.zone, M_NOWAIT | M_ZERO));
    if (sc == nullptr) return 0;
  }
  sc->sc_tp = tp;
  sc->sc_linp = inp;
  sc->sc_inp_gencnt = inp->gencnt;
  sc->sc_ipopts = nullptr;
  sc->sc_inc = *inc;
  sc->sc_irs = th->th_seq;
  sc->sc_flags = 0;
  sc->sc_peer_mss = (to->to_flags & TOF_MSS) ? to->to_mss : 0;
  sc->sc_flowlabel = 0;
  sc->sc_wnd = receive_window(so);

  if (tcp_do_rfc1323) {
    if (to->to_flags & TOF_TS) {
      sc->sc_tsrecent = to->to_tsval;
      sc->sc_flags |= SCF_TIMESTAMP;
    }
    if (to->to_flags & TOF_SCALE) {
      sc->sc_flags |= SCF_WINSCALE;
      sc->sc_requested_s_scale = to->to_requested_s_scale & 0x0f;
      sc->sc_request_r_scale = receive_shift(so) & 0x0f;
    }
  }
  // Assignment rather than OR: a listener that refuses options discards the timestamp and scaling
  // flags set just above.
  if (tp->t_flags & TF_NOOPT) sc->sc_flags = SCF_NOOPT;
  if ((to->to_flags & TOF_SACK) && (sc->sc_flags & SCF_NOOPT) == 0) sc->sc_flags |= SCF_SACK;

  uint32_t flowlabel = 0;
  // The ISS is a cookie for every entry, not just under load. If this entry is pushed out later,
  // the peer's ACK can still be verified.
  sc->sc_iss = syncookie_generate(inc, sc->sc_irs, sc->sc_peer_mss,
                                  (sc->sc_flags & SCF_WINSCALE) != 0, &flowlabel);
  if ((inc->conn_flags & INC_ISIPV6) && (inp->flags & INPF_AUTOFLOWLABEL))
    sc->sc_flowlabel = flowlabel;
  TCPSTAT_INC(tcps_sc_sendcookie);

  const int error = syncache_respond(sc, m);
  // The entry is not linked yet, so syncache_free is enough. EQFULL is tolerated because the timer
  // will send the answer again.
  if (error != 0 && error != EQFULL) {
    syncache_free(sc);
    TCPSTAT_INC(tcps_sc_dropped);
    *sop = nullptr;
    return 1;
  }

  // Room is made before the new entry is linked, so it cannot evict itself. The bucket's head is
  // its oldest entry. Evicting from the bucket also lowers the total count, which is why the cache
  // limit is tested only otherwise.
  if (sch->sch_length >= tcp_syncache.bucket_limit) {
    syncache* old = TAILQ_FIRST(&sch->sch_bucket);
    note_overflow(old);
    syncache_drop(old, sch);
    TCPSTAT_INC(tcps_sc_bucketoverflow);
  } else if (tcp_syncache.cache_count >= tcp_syncache.cache_limit) {
    if (drop_oldest_of_cache()) TCPSTAT_INC(tcps_sc_cacheoverflow);
  }
  syncache_timeout(sc, 0);
  TAILQ_INSERT_TAIL(&sch->sch_bucket, sc, sc_hash);
  sch->sch_length++;
  tcp_syncache.cache_count++;
  TCPSTAT_INC(tcps_sc_added);
  TCPSTAT_INC(tcps_sndacks);
  TCPSTAT_INC(tcps_sndtotal);
  *sop = nullptr;
  return 1;
}

// Completes a handshake from its cached entry or, failing that, from a cookie. A return of 0 means
// the ACK matches neither, and nothing has been consumed. On 1, *sop is the new socket, or null if
// it could not be created, in which case the mbuf has been freed.
int syncache_expand(in_conninfo* inc, tcpopt* to, tcphdr* th, socket** sop, mbuf* m) {
  INP_INFO_LOCK_ASSERT(&tcbinfo);
  syncache_head* sch;
  syncache* sc = syncache_lookup(inc, &sch);
  // Stands in for a cached entry in the cookie case. It lives on the stack and on no list, so it
  // must never reach syncache_drop.
  syncache temp{};
  bool from_cookie = false;
  socket* lso = *sop;

  if (sc == nullptr) {
    tcpcb* ltp = intotcpcb(static_cast<inpcb*>(lso->so_pcb));
    const uint32_t now = qnstack_now();
    // Cookies stand in for entries the cache had to push out, so they are
    // honoured only shortly after the cache overflowed for this listener.
    if (ltp->ts_recent == 0 || static_cast<int32_t>(now - (ltp->ts_recent + SYNCOOKIE_LIFETIME)) > 0)
      return 0;
    // The ACK's sequence number is one past the peer's SYN, and its acknowledgement one past our
    // ISS, so subtracting one from each recovers the pair the cookie was built from.
    syncookie_fields f = syncookie_check(inc, th->th_seq - 1, th->th_ack - 1);
    if (!f.valid) return 0;
    temp.sc_inc = *inc;
    temp.sc_tp = ltp;
    temp.sc_irs = th->th_seq - 1;
    temp.sc_iss = th->th_ack - 1;
    temp.sc_wnd = receive_window(lso);
    temp.sc_rxtslot = 0;
    temp.sc_peer_mss = tcp_msstab[f.mss_class];
    // The options the SYN-ACK offered: scaling from the cookie, timestamps
    // (and through them the peer's shift) from the echo in the ACK.
    if ((to->to_flags & TOF_TS) != 0 && to->to_tsecr != 0) {
      temp.sc_flags |= SCF_TIMESTAMP;
      temp.sc_tsrecent = to->to_tsval;
      const uint32_t bits = to->to_tsecr & SYNCOOKIE_TS_MASK;
      if (bits & SYNCOOKIE_TS_SACK) temp.sc_flags |= tcp_do_sack ? SCF_SACK : 0;
      // Scaling needs agreement from both sources: the cookie's bit and an echoed shift other than
      // the no-scale marker.
      if (f.winscale && (bits & SYNCOOKIE_TS_NOSCALE) != SYNCOOKIE_TS_NOSCALE) {
        temp.sc_flags |= SCF_WINSCALE;
        temp.sc_requested_s_scale = static_cast<uint8_t>(bits & 0x0f);
        temp.sc_request_r_scale = receive_shift(lso) & 0x0f;
      }
    } else if (f.winscale) {
      // Without timestamps the peer's shift is not recoverable: take its
      // windows unscaled, which under-reads them but never overruns it.
      temp.sc_flags |= SCF_WINSCALE;
      temp.sc_requested_s_scale = 0;
      temp.sc_request_r_scale = receive_shift(lso) & 0x0f;
    }
    if ((inc->conn_flags & INC_ISIPV6) &&
        (static_cast<inpcb*>(lso->so_pcb)->flags & INPF_AUTOFLOWLABEL)) {
      uint32_t fl = 0;
      // Recompute the digest's second word for the label.
      const uint8_t field = static_cast<uint8_t>((temp.sc_iss ^ temp.sc_irs) & 0xff);
      uint32_t mac;
      cookie_digest(inc, tcp_secret[(field >> 2) & (SYNCOOKIE_NSLOTS - 1)], field, &mac, &fl);
      temp.sc_flowlabel = fl & IPV6_FLOWLABEL_MASK_NET;
    }
    sc = &temp;
    from_cookie = true;
    TCPSTAT_INC(tcps_sc_recvcookie);
  }

  // Always true for a cookie, whose ISS was derived from this very ACK. For a cached entry a
  // mismatch leaves it in place.
  if (th->th_ack != sc->sc_iss + 1) return 0;
  // The listener that received the ACK takes the connection, even when the
  // entry was made for an earlier one on the same port.
  sc->sc_tp = intotcpcb(static_cast<inpcb*>(lso->so_pcb));
  sc->sc_linp = static_cast<inpcb*>(lso->so_pcb);

  *sop = syncache_socket(sc, lso, m);
  if (!from_cookie) {
    syncache_drop(sc, sch);
  }
  TCPSTAT_INC(tcps_sc_completed);
  return 1;
}

// Honours a reset only if its sequence number lies from irs up to irs plus the advertised window.
// With irs 1000 and a window of 5000, that is 1000 to 6000.
void syncache_chkrst(in_conninfo* inc, tcphdr* th) {
  syncache_head* sch;
  syncache* sc = syncache_lookup(inc, &sch);
  if (sc == nullptr) return;
  if (SEQ_GEQ(th->th_seq, sc->sc_irs) && SEQ_LEQ(th->th_seq, sc->sc_irs + sc->sc_wnd)) {
    syncache_drop(sc, sch);
    TCPSTAT_INC(tcps_sc_reset);
  }
}

// Drops the matching entry without looking at sequence numbers, so that judgement rests with the
// caller.
void syncache_badack(in_conninfo* inc) {
  syncache_head* sch;
  syncache* sc = syncache_lookup(inc, &sch);
  if (sc == nullptr) return;
  syncache_drop(sc, sch);
  TCPSTAT_INC(tcps_sc_badack);
}

// Handles an unreachable error that quotes one of our SYN-ACKs. The quoted sequence number must
// equal the entry's ISS, otherwise the error is ignored.
void syncache_unreach(in_conninfo* inc, tcphdr* th) {
  syncache_head* sch;
  syncache* sc = syncache_lookup(inc, &sch);
  if (sc == nullptr) return;
  if (th->th_seq != sc->sc_iss) return;  // the quoted sequence, host order
  // A single error may be transient, so it is only remembered. The entry is dropped when another
  // error arrives after the mark is set and at least three retransmissions have been made.
  if ((sc->sc_flags & SCF_UNREACH) == 0 || sc->sc_rxtslot < 3) {
    sc->sc_flags |= SCF_UNREACH;
    return;
  }
  syncache_drop(sc, sch);
  TCPSTAT_INC(tcps_sc_unreach);
}

}  // namespace ovtcpip

// TCP control blocks: start-up, creation and destruction of connections,
// initial sequence numbers, the time-wait record, bare control segments, and
// the segment-size choice with its ICMP notifications.

#include <cstring>
#include <vector>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/icmp6.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet/ip.h"
#include "ovtcpip/netinet/ip_icmp.h"
#include "ovtcpip/netinet/ip_var.h"
#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet/tcp_hostcache.h"
#include "ovtcpip/netinet/tcp_syncache.h"
#include "ovtcpip/netinet/tcp_var.h"
#include "ovtcpip/netinet/tcpip.h"
#include "ovtcpip/netinet6/in6_pcb.h"
#include "ovtcpip/netinet6/in6_src.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/md5.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/systm.h"
#include "ovtcpip/sys/tunables.h"
#include "unix/lib/qnmutex.h"

namespace ovtcpip {

const uint8_t tcp_outflags[TCP_NSTATES] = {
    TH_RST | TH_ACK, 0,      TH_SYN,          TH_SYN | TH_ACK, TH_ACK, TH_ACK,
    TH_FIN | TH_ACK, TH_FIN | TH_ACK, TH_FIN | TH_ACK, TH_ACK, TH_ACK,
};

int tcp_mssdflt = 4012;
int tcp_v6mssdflt = 4012;
int tcp_minmss = 216;
int tcp_minmssoverload = 0;
int tcp_do_rfc1323 = 1;
int tcp_do_sack = 0;
int tcp_do_newreno = 1;
int tcp_delack_enabled = 1;
// The tunnel's round trip runs through two processes and several thread
// hand-offs: 32 KiB in flight left the link idle most of the time, while
// 224 KiB fills it. It must stay within what one buffer may reserve.
int tcp_sendspace = TCP_SENDSPACE_DEFAULT;
static_assert(TCP_SENDSPACE_DEFAULT <= static_cast<int>(SB_MAX_ADJ),
              "the default send space must fit one socket buffer");
int tcp_recvspace = 65536;
int path_mtu_discovery = 0;
int ss_fltsz = 1;
int ss_fltsz_local = 4;
int tcp_delacktime = 100;
int tcp_keepinit = 75000;
int tcp_keepidle = 7200000;
int tcp_keepintvl = 75000;
int tcp_maxidle = 600000;
int tcp_maxpersistidle = 7200000;
int tcp_msl = 30000;
int tcp_rexmit_min = 3;
int tcp_rexmit_slop = 200;
int tcp_inflight_rttthresh = 10;
int tcp_tcbhashsize = 512;

tcpstat_t tcpstat;
inpcbinfo tcbinfo;
inpcbhead tcb;

namespace {

constexpr int kIpDefTtl = 64;

uma_zone_t tcpcb_zone;
uma_zone_t tcptw_zone;
uma_zone_t sack_hole_zone;
uma_zone_t reass_zone;  // "tcpreass", made by tcp_reass_init

// ISN state, under the global TCP lock.
uint8_t isn_secret[32];
bool isn_secret_filled = false;
uint32_t isn_offset = 0;
uint32_t isn_offset_old = 0;
callout isn_callout;

bool is_ipv6_packet(const void* ipgen) {
  return (*static_cast<const uint8_t*>(ipgen) & IPV6_VERSION_MASK) == IPV6_VERSION;
}

// Sends a finished IPv6 TCP segment (headers filled, checksum not yet).
int send_ip6(mbuf* m, int tcp_len, inpcb* inp, ip6_pktopts* opts, int flags) {
  auto* ip6 = mtod(m, ip6_hdr*);
  auto* th = reinterpret_cast<tcphdr*>(ip6 + 1);
  ip6->ip6_plen = htons(static_cast<uint16_t>(tcp_len));
  th->th_sum = 0;
  th->th_sum = static_cast<uint16_t>(in6_cksum(m, IPPROTO_TCP, sizeof(ip6_hdr), tcp_len));
  ip6->ip6_hlim = static_cast<uint8_t>(in6_selecthlim(inp, nullptr));
  return ip6_output(m, opts, nullptr, flags, nullptr, nullptr, inp);
}

}  // namespace

// Sends a finished IPv4 TCP segment: addresses, ports and TCP header filled;
// the length, pseudo-header sum and TTL are set here and ip_output finishes
// the checksum. Lengths stay in host order up to ip_output.
int tcp_ip4_send(mbuf* m, int tcp_len, mbuf* opts, int flags, int ttl, int tos) {
  auto* h = mtod(m, ip*);
  auto* th = reinterpret_cast<tcphdr*>(mtod(m, char*) + sizeof(ip));
  ip_set_vhl(h, IPVERSION, static_cast<int>(sizeof(ip)) >> 2);
  h->ip_p = IPPROTO_TCP;
  h->ip_len = static_cast<uint16_t>(sizeof(ip) + static_cast<size_t>(tcp_len));
  h->ip_off = path_mtu_discovery ? IP_DF : 0;
  h->ip_ttl = static_cast<uint8_t>(ttl);
  h->ip_tos = static_cast<uint8_t>(tos);
  h->ip_sum = 0;
  th->th_sum = in_pseudo(h->ip_src.s_addr, h->ip_dst.s_addr,
                         htons(static_cast<uint16_t>(tcp_len + IPPROTO_TCP)));
  m->m_pkthdr.csum_flags = CSUM_TCP;
  m->m_pkthdr.csum_data = static_cast<int>(offsetof(tcphdr, th_sum));
  return ip_output(m, opts, nullptr, flags, nullptr);
}

namespace {

void free_reass_queue(tcpcb* tp) {
  tseg_qent* q;
  while ((q = LIST_FIRST(&tp->t_segq)) != nullptr) {
    LIST_REMOVE(q, tqe_q);
    m_freem(q->tqe_m);
    if (reass_zone == nullptr) reass_zone = uma_zone_find("tcpreass");
    if (reass_zone != nullptr) uma_zfree(reass_zone, q);
    tp->t_segqlen--;
    tcp_reass_qsize.fetch_sub(1, std::memory_order_relaxed);
  }
}

uint32_t header_size(const inpcb* inp) {
  return (inp->vflag & INPV_IPV6) ? sizeof(ip6_hdr) + sizeof(tcphdr) : TCPIP4_HDRLEN;
}

}  // namespace

void tcp_random_secret(void* buf, unsigned len) { boost_random_bytes(buf, len); }

in_conninfo tcp_inp_conninfo(const inpcb* inp) {
  in_conninfo inc{};
  inc.conn_flags = (inp->vflag & INPV_IPV6) ? INC_ISIPV6 : 0;
  inc.foreign_port = inp->foreign_port;
  inc.local_port = inp->local_port;
  inc.foreign_addr = inp->foreign_addr;
  inc.local_addr = inp->local_addr;
  return inc;
}

void tcp_init() {
  tcp_delacktime = hz / 10;
  tcp_keepinit = 75 * hz;
  tcp_keepidle = 7200 * hz;
  tcp_keepintvl = 75 * hz;
  tcp_maxidle = 8 * tcp_keepintvl;
  tcp_maxpersistidle = 7200 * hz;
  tcp_msl = 30 * hz;
  tcp_rexmit_min = 3;
  tcp_rexmit_slop = hz / 5;
  tcp_inflight_rttthresh = hz / 100;

  in_pcbinfo_init(&tcbinfo, &tcb, tcp_tcbhashsize, tcp_tcbhashsize, "inpcb", maxsockets);
  if (max_protohdr < TCPIP6_HDRLEN) max_protohdr = TCPIP6_HDRLEN;

  tcpcb_zone = uma_zcreate("tcpcb", sizeof(tcpcb), nullptr, nullptr, nullptr, nullptr,
                           UMA_ALIGN_PTR, 0);
  uma_zone_set_max(tcpcb_zone, maxsockets);
  int tw_max = (65535 - 49152) / 2;
  if (tw_max < 32) tw_max = 32;
  if (tw_max > maxsockets / 5) tw_max = maxsockets / 5;
  tcptw_zone = uma_zcreate("tcptw", sizeof(tcptw), nullptr, nullptr, nullptr, nullptr,
                           UMA_ALIGN_PTR, 0);
  uma_zone_set_max(tcptw_zone, tw_max);

  tcp_timer_init();
  tcp_output_room_init();
  syncache_init();
  tcp_hc_init();
  tcp_reass_init();
  reass_zone = uma_zone_find("tcpreass");

  callout_init(&isn_callout, 1);
  tcp_isn_tick(nullptr);

  sack_hole_zone = uma_zcreate("sackhole", sizeof(sackhole), nullptr, nullptr, nullptr, nullptr,
                               UMA_ALIGN_PTR, 0);
}

tcpcb* tcp_newtcpcb(inpcb* inp) {
  auto* tp = static_cast<tcpcb*>(uma_zalloc(tcpcb_zone, M_NOWAIT | M_ZERO));
  if (tp == nullptr) return nullptr;
  LIST_INIT(&tp->t_segq);
  tp->t_maxseg = tp->t_maxopd =
      static_cast<uint32_t>((inp->vflag & INPV_IPV6) ? tcp_v6mssdflt : tcp_mssdflt);
  tp->tt_rexmt = &tp->timers[0];
  tp->tt_persist = &tp->timers[1];
  tp->tt_keep = &tp->timers[2];
  tp->tt_2msl = &tp->timers[3];
  tp->tt_delack = &tp->timers[4];
  for (callout& c : tp->timers) callout_init(&c, 1);
  if (tcp_do_rfc1323) tp->t_flags = TF_REQ_SCALE | TF_REQ_TSTMP;
  tp->sack_enable = tcp_do_sack;
  TAILQ_INIT(&tp->snd_holes);
  tp->t_srtt = 0;
  tp->t_rttvar = ((TCPTV_RTOBASE - 0) << TCP_RTTVAR_SHIFT) / 4;
  tp->t_rxtcur = TCPTV_RTOBASE;
  tp->t_rttmin = static_cast<uint32_t>(tcp_rexmit_min);
  tp->snd_cwnd = tp->snd_bwnd = tp->snd_ssthresh = TCP_MAXWIN_SCALED;
  tp->t_rcvtime = qnstack_now();
  tp->t_acktime = tp->t_rcvtime;
  tp->t_bw_rtttime = static_cast<int>(tp->t_rcvtime);
  tp->t_inpcb = inp;
  inp->ppcb = tp;
  inp->ip_ttl = kIpDefTtl;
  return tp;
}

void tcp_discardcb(tcpcb* tp) {
  inpcb* inp = tp->t_inpcb;
  socket* so = inp->socket;
  INP_LOCK_ASSERT(inp);

  // A handler already waiting for our locks finds its callout destroyed and
  // leaves the record alone (kern_timeout runs it on a detached thread).
  for (callout& c : tp->timers) {
    _callout_stop_safe(&c, 1);
    callout_destroy(&c);
  }

  if (tp->t_rttupdated >= 4) {
    hc_metrics_lite metrics{};
    uint32_t ssthresh = tp->snd_ssthresh;
    uint32_t snd_hiwat = 0;
    if (so != nullptr) {
      SOCKBUF_LOCK(&so->so_snd);
      snd_hiwat = so->so_snd.sb_hiwat;
      SOCKBUF_UNLOCK(&so->so_snd);
    }
    if (ssthresh != 0 && so != nullptr && ssthresh < snd_hiwat / 2) {
      ssthresh = (ssthresh + tp->t_maxseg / 2) / tp->t_maxseg;
      if (ssthresh < 2) ssthresh = 2;
      ssthresh *= tp->t_maxseg + header_size(inp);
    } else {
      ssthresh = 0;
    }
    metrics.rmx_ssthresh = ssthresh;
    metrics.rmx_rtt = static_cast<uint32_t>(tp->t_srtt);
    metrics.rmx_rttvar = static_cast<uint32_t>(tp->t_rttvar);
    metrics.rmx_bandwidth = tp->snd_bandwidth;
    metrics.rmx_cwnd = tp->snd_cwnd;
    in_conninfo inc = tcp_inp_conninfo(inp);
    tcp_hc_update(&inc, &metrics);
  }

  free_reass_queue(tp);
  tcp_free_sackholes(tp);
  // SYN-cache entries of a listener go with it (global TCP lock held).
  // (A user close sets the state to closed first; the socket still says it
  // was listening.)
  if (tp->t_state == TCPS_LISTEN || (so != nullptr && (so_options_locked(so) & SO_ACCEPTCONN)))
    syncache_purge(tp);
  inp->ppcb = nullptr;
  tp->t_inpcb = nullptr;
  uma_zfree(tcpcb_zone, tp);
  if (so != nullptr) soisdisconnected(so);
}

tcpcb* tcp_close(tcpcb* tp) {
  inpcb* inp = tp->t_inpcb;
  INP_INFO_LOCK_ASSERT(&tcbinfo);
  INP_LOCK_ASSERT(inp);
  tcp_discardcb(tp);
  if (inp->vflag & INPV_IPV6PROTO)
    in6_pcbdetach(inp);
  else
    in_pcbdetach(inp);
  TCPSTAT_INC(tcps_closed);
  return nullptr;
}

tcpcb* tcp_drop(tcpcb* tp, int error) {
  socket* so = tp->t_inpcb->socket;
  if (TCPS_HAVERCVDSYN(tp->t_state)) {
    tp->t_state = TCPS_CLOSED;
    (void)tcp_output(tp);
    TCPSTAT_INC(tcps_drops);
  } else {
    TCPSTAT_INC(tcps_conndrops);
  }
  if (error == ETIMEDOUT && tp->t_softerror != 0) error = tp->t_softerror;
  if (so != nullptr) {
    SOCK_LOCK(so);
    so->so_error = static_cast<uint16_t>(error);
    SOCK_UNLOCK(so);
  }
  return tcp_close(tp);
}

tcp_seq tcp_new_isn(tcpcb* tp) {
  INP_INFO_LOCK_ASSERT(&tcbinfo);
  inpcb* inp = tp->t_inpcb;
  if (!isn_secret_filled) {
    tcp_random_secret(isn_secret, sizeof isn_secret);
    isn_secret_filled = true;
  }
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, &inp->foreign_port, sizeof inp->foreign_port);
  MD5Update(&ctx, &inp->local_port, sizeof inp->local_port);
  if (inp->vflag & INPV_IPV6) {
    MD5Update(&ctx, &inp->foreign_addr, sizeof inp->foreign_addr);
    MD5Update(&ctx, &inp->local_addr, sizeof inp->local_addr);
  } else {
    MD5Update(&ctx, &inp->foreign_addr.s6_addr32[3], 4);
    MD5Update(&ctx, &inp->local_addr.s6_addr32[3], 4);
  }
  MD5Update(&ctx, isn_secret, sizeof isn_secret);
  unsigned char digest[16];
  MD5Final(digest, &ctx);
  isn_offset += 4096 + (static_cast<uint32_t>(boost_rand()) & 0xFFF);
  uint32_t word;
  std::memcpy(&word, digest, sizeof word);
  return word + isn_offset;
}

void tcp_isn_tick(void* arg) {
  (void)arg;
  INP_INFO_WLOCK(&tcbinfo);
  uint32_t projected = isn_offset_old + 10485;
  if (projected > isn_offset) isn_offset = projected;
  isn_offset_old = isn_offset;
  callout_reset(&isn_callout, 10 * hz, tcp_isn_tick, nullptr);
  INP_INFO_WUNLOCK(&tcbinfo);
}

void tcpip_fillheaders(inpcb* inp, void* ip_ptr, void* tcp_ptr) {
  if (inp->vflag & INPV_IPV6) {
    auto* ip6 = static_cast<ip6_hdr*>(ip_ptr);
    ip6->ip6_flow = (ip6->ip6_flow & ~IPV6_FLOWINFO_MASK) | (inp->flow & IPV6_FLOWINFO_MASK);
    ip6->ip6_vfc = static_cast<uint8_t>((ip6->ip6_vfc & ~IPV6_VERSION_MASK) | IPV6_VERSION);
    ip6->ip6_nxt = IPPROTO_TCP;
    ip6->ip6_plen = htons(sizeof(tcphdr));
    ip6->ip6_hlim = 0;
    ip6->ip6_src = inp->local_addr;
    ip6->ip6_dst = inp->foreign_addr;
  } else {
    auto* p = static_cast<uint8_t*>(ip_ptr);
    std::memset(p, 0, 20);
    p[0] = 0x45;
    p[1] = inp->ip_tos;
    p[8] = inp->ip_ttl;
    p[9] = IPPROTO_TCP;
    std::memcpy(p + 12, &inp->local_addr.s6_addr32[3], 4);
    std::memcpy(p + 16, &inp->foreign_addr.s6_addr32[3], 4);
  }
  auto* th = static_cast<tcphdr*>(tcp_ptr);
  th->th_sport = inp->local_port;
  th->th_dport = inp->foreign_port;
  th->th_seq = 0;
  th->th_ack = 0;
  th_set_off(th, 5);
  th->th_flags = 0;
  th->th_win = 0;
  th->th_urp = 0;
  th->th_sum = 0;
}

mbuf* tcpip_maketemplate(inpcb* inp) {
  mbuf* m = m_get(M_NOWAIT, MT_DATA);
  if (m == nullptr) return nullptr;
  m->m_len = TCPIP6_HDRLEN;
  std::memset(mtod(m, char*), 0, TCPIP6_HDRLEN);
  tcpip_fillheaders(inp, mtod(m, char*), mtod(m, char*) + sizeof(ip6_hdr));
  return m;
}

void tcp_respond(tcpcb* tp, void* ipgen, tcphdr* th, mbuf* m, tcp_seq ack, tcp_seq seq,
                 int flags) {
  inpcb* inp = tp != nullptr ? tp->t_inpcb : nullptr;
  const bool isipv6 = is_ipv6_packet(ipgen);
  long win = 0;
  if (tp != nullptr && !(flags & TH_RST) && inp->socket != nullptr) {
    SOCKBUF_LOCK(&inp->socket->so_rcv);
    win = sbspace(&inp->socket->so_rcv);
    SOCKBUF_UNLOCK(&inp->socket->so_rcv);
    if (win < 0) win = 0;
    if (win > static_cast<long>(TCP_MAXWIN) << tp->rcv_scale)
      win = static_cast<long>(TCP_MAXWIN) << tp->rcv_scale;
  }
  const int iplen = isipv6 ? static_cast<int>(sizeof(ip6_hdr)) : 20;
  tcphdr* nth;
  int optlen = 0;
  if (m == nullptr) {
    m = m_gethdr(M_NOWAIT, MT_DATA);
    if (m == nullptr) return;
    m->m_data += max_linkhdr;
    std::memcpy(mtod(m, char*), ipgen, static_cast<size_t>(iplen));
    nth = reinterpret_cast<tcphdr*>(mtod(m, char*) + iplen);
    std::memcpy(nth, th, sizeof(tcphdr));
    flags = TH_ACK;
    // A keep-alive probe on a connection with timestamps carries them like
    // every other segment of it (RFC 7323, 3.2): a peer may drop a segment
    // of such a connection that comes without.
    constexpr uint32_t kAgreed = TF_REQ_TSTMP | TF_RCVD_TSTMP;
    if (tp != nullptr && (tp->t_flags & (kAgreed | TF_NOOPT)) == kAgreed) {
      auto* opt = reinterpret_cast<uint8_t*>(nth + 1);
      opt[0] = TCPOPT_NOP;
      opt[1] = TCPOPT_NOP;
      opt[2] = TCPOPT_TIMESTAMP;
      opt[3] = TCPOLEN_TIMESTAMP;
      const uint32_t tsval = htonl(qnstack_now());
      const uint32_t tsecr = htonl(tp->ts_recent);
      std::memcpy(opt + 4, &tsval, 4);
      std::memcpy(opt + 8, &tsecr, 4);
      optlen = TCPOLEN_TSTAMP_APPA;
    }
  } else {
    m_freem(m->m_next);
    m->m_next = nullptr;
    m->m_data = static_cast<char*>(ipgen);
    nth = reinterpret_cast<tcphdr*>(static_cast<char*>(ipgen) + iplen);
    if (isipv6) {
      auto* ip6 = static_cast<ip6_hdr*>(ipgen);
      in6_addr t = ip6->ip6_src;
      ip6->ip6_src = ip6->ip6_dst;
      ip6->ip6_dst = t;
    } else {
      auto* p = static_cast<uint8_t*>(ipgen);
      p[0] = 0x45;  // any options of the segment answered are not echoed
      uint8_t t[4];
      std::memcpy(t, p + 12, 4);
      std::memcpy(p + 12, p + 16, 4);
      std::memcpy(p + 16, t, 4);
    }
    if (nth != th) {
      nth->th_sport = th->th_sport;
      nth->th_dport = th->th_dport;
    }
    uint16_t port = nth->th_sport;
    nth->th_sport = nth->th_dport;
    nth->th_dport = port;
  }
  m->m_len = iplen + static_cast<int>(sizeof(tcphdr)) + optlen;
  m->m_pkthdr.len = m->m_len;
  m->m_pkthdr.rcvif = nullptr;
  nth->th_seq = htonl(seq);
  nth->th_ack = htonl(ack);
  th_set_off(nth, 5 + optlen / 4);
  nth->th_flags = static_cast<uint8_t>(flags);
  nth->th_win = htons(static_cast<uint16_t>(tp != nullptr ? win >> tp->rcv_scale : win));
  nth->th_urp = 0;
  if (isipv6) {
    auto* ip6 = mtod(m, ip6_hdr*);
    ip6->ip6_flow = 0;
    ip6->ip6_vfc = IPV6_VERSION;
    ip6->ip6_nxt = IPPROTO_TCP;
    (void)send_ip6(m, static_cast<int>(sizeof(tcphdr)) + optlen, inp, nullptr, 0);
  } else {
    const int ttl = inp != nullptr ? inp->ip_ttl : ip_defttl;
    const int tos = inp != nullptr ? inp->ip_tos : 0;
    (void)tcp_ip4_send(m, static_cast<int>(sizeof(tcphdr)) + optlen, nullptr, 0, ttl, tos);
  }
}

void tcp_twstart(tcpcb* tp) {
  inpcb* inp = tp->t_inpcb;
  INP_INFO_LOCK_ASSERT(&tcbinfo);
  INP_LOCK_ASSERT(inp);

  auto* tw = static_cast<tcptw*>(uma_zalloc(tcptw_zone, M_NOWAIT));
  if (tw == nullptr) {
    tw = tcp_timer_2msl_tw(1);
    if (tw == nullptr) {
      tcp_close(tp);
      return;
    }
  }
  std::memset(tw, 0, sizeof *tw);
  tw->tw_inpcb = inp;
  long win = static_cast<long>(tp->rcv_adv - tp->rcv_nxt);
  if (win < 0) win = 0;
  win >>= tp->rcv_scale;
  if (win > TCP_MAXWIN) win = TCP_MAXWIN;
  tw->last_win = static_cast<uint16_t>(win);
  if ((tp->t_flags & (TF_REQ_TSTMP | TF_RCVD_TSTMP | TF_NOOPT)) ==
      (TF_REQ_TSTMP | TF_RCVD_TSTMP))
    tw->t_recent = tp->ts_recent;
  tw->snd_nxt = tp->snd_nxt;
  tw->rcv_nxt = tp->rcv_nxt;
  tw->iss = tp->iss;
  tw->irs = tp->irs;
  tw->t_starttime = tp->t_starttime;
  tw->tw_time = 0;
  const bool acknow = (tp->t_flags & TF_ACKNOW) != 0;

  tcp_discardcb(tp);
  socket* so = inp->socket;
  if (so != nullptr) {
    ACCEPT_LOCK();
    SOCK_LOCK(so);
    so->so_pcb = nullptr;
    tw->tw_so_options = so->so_options;
    inp->socket = nullptr;
    if (so->so_count == 0) {
      sofree(so);  // releases both locks
    } else {
      SOCK_UNLOCK(so);
      ACCEPT_UNLOCK();
    }
  }
  inp->ppcb = tw;
  inp->vflag |= INPV_TIMEWAIT;
  if (acknow) (void)tcp_twrespond(tw, TH_ACK);
  tcp_timer_2msl_reset(tw, 0);
  INP_UNLOCK(inp);
}

void tcp_twclose(tcptw* tw, int reuse) {
  inpcb* inp = tw->tw_inpcb;
  INP_INFO_LOCK_ASSERT(&tcbinfo);
  INP_LOCK_ASSERT(inp);
  tw->tw_inpcb = nullptr;
  tcp_timer_2msl_stop(tw);
  inp->ppcb = nullptr;
  if (inp->vflag & INPV_IPV6PROTO)
    in6_pcbdetach(inp);
  else
    in_pcbdetach(inp);
  TCPSTAT_INC(tcps_closed);
  if (!reuse) uma_zfree(tcptw_zone, tw);
}

int tcp_twrespond(tcptw* tw, int flags) {
  inpcb* inp = tw->tw_inpcb;
  mbuf* m = m_gethdr(M_NOWAIT, MT_HEADER);
  if (m == nullptr) return ENOBUFS;
  m->m_data += max_linkhdr;
  const bool isipv6 = (inp->vflag & INPV_IPV6) != 0;
  const int iplen = isipv6 ? static_cast<int>(sizeof(ip6_hdr)) : 20;
  char* base = mtod(m, char*);
  std::memset(base, 0, static_cast<size_t>(iplen) + sizeof(tcphdr));
  tcpip_fillheaders(inp, base, base + iplen);
  auto* th = reinterpret_cast<tcphdr*>(base + iplen);
  int optlen = 0;
  if (tw->t_recent != 0 && flags == TH_ACK) {
    auto* optp = reinterpret_cast<uint8_t*>(th + 1);
    optp[0] = TCPOPT_NOP;
    optp[1] = TCPOPT_NOP;
    optp[2] = TCPOPT_TIMESTAMP;
    optp[3] = TCPOLEN_TIMESTAMP;
    uint32_t v = htonl(qnstack_now());
    std::memcpy(optp + 4, &v, 4);
    v = htonl(tw->t_recent);
    std::memcpy(optp + 8, &v, 4);
    optlen = TCPOLEN_TSTAMP_APPA;
  }
  th->th_seq = htonl(tw->snd_nxt);
  th->th_ack = htonl(tw->rcv_nxt);
  th_set_off(th, (static_cast<int>(sizeof(tcphdr)) + optlen) >> 2);
  th->th_flags = static_cast<uint8_t>(flags);
  th->th_win = htons(tw->last_win);
  m->m_len = iplen + static_cast<int>(sizeof(tcphdr)) + optlen;
  m->m_pkthdr.len = m->m_len;
  // An ACK refused by a full tunnel is owed until it leaves (the peer's
  // FIN is answered by nothing else but its next retransmission).
  if (flags == TH_ACK) m->m_flags |= M_SENDERKEEPS;
  if (flags & TH_ACK)
    TCPSTAT_INC(tcps_sndacks);
  else
    TCPSTAT_INC(tcps_sndctrl);
  TCPSTAT_INC(tcps_sndtotal);
  int error;
  if (!isipv6) {
    error = tcp_ip4_send(m, static_cast<int>(sizeof(tcphdr)) + optlen, inp->ip4_options, 0,
                         inp->ip_ttl, inp->ip_tos);
  } else {
    // Nothing is routed in this stack, so the don't-route option changes nothing.
    error = send_ip6(m, static_cast<int>(sizeof(tcphdr)) + optlen, inp, inp->ip6_outputopts, 0);
  }
  if (flags == TH_ACK) tw->tw_pushedback = error == EQFULL;
  return error;
}

void tcp_drain() {
  INP_INFO_WLOCK(&tcbinfo);
  inpcb* inp;
  LIST_FOREACH(inp, tcbinfo.listhead, list_link) {
    INP_LOCK(inp);
    if (!(inp->vflag & INPV_TIMEWAIT) && inp->ppcb != nullptr) {
      tcpcb* tp = intotcpcb(inp);
      free_reass_queue(tp);
      tcp_clean_sackreport(tp);
    }
    INP_UNLOCK(inp);
  }
  INP_INFO_WUNLOCK(&tcbinfo);
}

namespace {

bool zone_full(uma_zone_t z) { return z != nullptr && uma_zone_inuse(z) >= uma_zone_get_max(z); }

// The client an orphan belongs to: its peer's address, or the /64 of an
// IPv6 peer (one host holds a whole /64).
in6_addr orphan_client(const inpcb* inp) {
  in6_addr key = inp->foreign_addr;
  if (inp->vflag & INPV_IPV6) {
    key.s6_addr32[2] = 0;
    key.s6_addr32[3] = 0;
  }
  return key;
}

// Under the PCB's lock: a connection its application has closed that the
// stack still keeps (no descriptor, on no listen queue) while its peer
// acknowledges the rest or its FIN. One that somebody holds a reference on
// is no orphan: accept has taken it off the queue and not yet given it its
// descriptor, or a listener's close is about to abort it.
bool is_orphan(inpcb* inp) {
  if ((inp->vflag & INPV_TIMEWAIT) || inp->ppcb == nullptr || inp->socket == nullptr) return false;
  if (intotcpcb(inp)->t_state == TCPS_LISTEN) return false;
  socket* so = inp->socket;
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  const bool orphan = (so->so_state & SS_NOFDREF) && so->so_qstate == 0 && so->so_count == 0;
  SOCK_UNLOCK(so);
  ACCEPT_UNLOCK();
  return orphan;
}

// Under the PCB's lock: whether an orphan's peer has stopped taking its
// answer, so that resetting it costs nobody a transfer under way:
// - nothing of the answer is left to deliver (all acknowledged but perhaps
//   the FIN, or FIN_WAIT_2): only the peer's FIN is awaited;
// - the peer's window is shut: it reads nothing, and the persist timer
//   probes it;
// - the retransmission timer has run out (t_rxtshift raised) and the peer
//   has acknowledged nothing new for a whole timeout of its RTT estimate.
//   Either alone misleads: without timestamps t_rxtshift stays raised after
//   a retransmission until a segment sent later is timed and acknowledged,
//   while the peer may acknowledge the resent data all along; and a peer
//   may acknowledge nothing only because nothing was sent to it (a full
//   tunnel held the tail back). Segments that acknowledge nothing new (a
//   peer repeating its last ACK) do not count: they take none of the answer.
bool makes_no_progress(inpcb* inp) {
  tcpcb* tp = intotcpcb(inp);
  socket_buffer* snd = &inp->socket->so_snd;
  SOCKBUF_LOCK(snd);
  const bool answer_taken = snd->sb_cc == 0;
  SOCKBUF_UNLOCK(snd);
  if (answer_taken || tp->snd_wnd == 0) return true;
  return tp->t_rxtshift > 0 && ticks_since(tp->t_acktime) >= tcp_rexmtval(tp);
}

struct orphan {
  inpcb* inp;
  in6_addr client;
  bool stuck;
};

// Among the orphans (newest first) that are stuck, or all when only_stuck
// is false: the oldest of the client holding the most; among equals, the
// one whose oldest is oldest. Null when there is none.
inpcb* oldest_of_client_with_most(const std::vector<orphan>& orphans, bool only_stuck) {
  inpcb* victim = nullptr;
  size_t most = 0, victim_at = 0;
  for (size_t i = 0; i < orphans.size(); i++) {
    if (only_stuck && !orphans[i].stuck) continue;
    size_t n = 0, last = i;
    bool counted_before = false;
    for (size_t j = 0; j < orphans.size(); j++) {
      if (only_stuck && !orphans[j].stuck) continue;
      if (!IN6_ARE_ADDR_EQUAL(&orphans[j].client, &orphans[i].client)) continue;
      if (j < i) {
        counted_before = true;
        break;
      }
      n++;
      last = j;
    }
    if (counted_before) continue;
    if (n > most || (n == most && last > victim_at)) {
      most = n;
      victim_at = last;
      victim = orphans[last].inp;
    }
  }
  return victim;
}

}  // namespace

int tcp_reclaim_orphan() {
  INP_INFO_LOCK_ASSERT(&tcbinfo);
  // A new connection takes a socket, a PCB and a control block.
  if (!zone_full(socket_zone) && !zone_full(tcbinfo.zone) && !zone_full(tcpcb_zone)) return 0;

  std::vector<orphan> orphans;
  orphans.reserve(tcbinfo.count);
  inpcb* inp;
  LIST_FOREACH(inp, tcbinfo.listhead, list_link) {
    INP_LOCK(inp);
    if (is_orphan(inp)) orphans.push_back({inp, orphan_client(inp), makes_no_progress(inp)});
    INP_UNLOCK(inp);
  }
  // The list runs newest first. Stuck orphans go first, counted by client
  // among themselves, so that a client reading two answers' tails does not
  // lose one to another's single stuck connection; one whose peer is taking
  // its data goes only when no other is left.
  inpcb* victim = oldest_of_client_with_most(orphans, true);
  if (victim == nullptr) victim = oldest_of_client_with_most(orphans, false);
  if (victim == nullptr) return 0;
  INP_LOCK(victim);
  (void)tcp_drop(intotcpcb(victim), ECONNABORTED);
  return 1;
}

void tcp_free_sackholes(tcpcb* tp) {
  sackhole* h;
  while ((h = TAILQ_FIRST(&tp->snd_holes)) != nullptr) {
    TAILQ_REMOVE(&tp->snd_holes, h, scblink);
    uma_zfree(sack_hole_zone, h);
    tp->snd_numholes--;
    tcp_sack_globalholes.fetch_sub(1, std::memory_order_relaxed);
  }
  tp->sackhint.nexthole = nullptr;
  tp->sackhint.sack_bytes_rexmit = 0;
}

// Hole allocation for tcp_sack.cpp: the zone has no capacity, so this gives
// null, and the scoreboard stays empty while the mode is off.
sackhole* tcp_sackhole_alloc() {
  return static_cast<sackhole*>(uma_zalloc(sack_hole_zone, M_NOWAIT));
}
void tcp_sackhole_free(sackhole* h) { uma_zfree(sack_hole_zone, h); }

// ---- segment size, path MTU and ICMP notifications ----

// As for IPv6: every IPv4 peer is reached over tun0.
uint32_t tcp_maxmtu(const in_conninfo* inc) {
  if (inc->foreign_addr.s6_addr32[3] == INADDR_ANY) return 0;
  ifnet* ifp = tun0_ifp;
  if (ifp == nullptr) return 0;
  return static_cast<uint32_t>(ifp->if_mtu);
}

// No route is ever known towards a peer; the link it is reached over is
// always tun0, so tun0's MTU bounds every path.
uint32_t tcp_maxmtu6(const in_conninfo* inc) {
  if (IN6_IS_ADDR_UNSPECIFIED(&inc->foreign_addr)) return 0;
  ifnet* ifp = tun0_ifp;
  if (ifp == nullptr) return 0;
  return static_cast<uint32_t>(ifp->if_mtu);
}

int tcp_mssopt(const in_conninfo* inc) {
  const bool isipv6 = (inc->conn_flags & INC_ISIPV6) != 0;
  const int dflt = isipv6 ? tcp_v6mssdflt : tcp_mssdflt;
  const uint32_t hdr = isipv6 ? TCPIP6_HDRLEN : TCPIP4_HDRLEN;
  uint32_t maxmtu = isipv6 ? tcp_maxmtu6(inc) : tcp_maxmtu(inc);
  uint32_t thcmtu = tcp_hc_getmtu(inc);
  if (maxmtu != 0 && thcmtu != 0) return static_cast<int>((maxmtu < thcmtu ? maxmtu : thcmtu) - hdr);
  if (maxmtu != 0) return static_cast<int>(maxmtu - hdr);
  if (thcmtu != 0) return static_cast<int>(thcmtu - hdr);
  return dflt;
}

void tcp_mss(tcpcb* tp, int offer) {
  inpcb* inp = tp->t_inpcb;
  socket* so = inp->socket;
  const bool isipv6 = (inp->vflag & INPV_IPV6) != 0;
  in_conninfo inc = tcp_inp_conninfo(inp);
  uint32_t maxmtu;
  uint32_t min_protoh;
  uint32_t dflt;
  if (isipv6) {
    maxmtu = tcp_maxmtu6(&inc);
    dflt = static_cast<uint32_t>(tcp_v6mssdflt);
    min_protoh = TCPIP6_HDRLEN;
  } else {
    maxmtu = tcp_maxmtu(&inc);
    dflt = static_cast<uint32_t>(tcp_mssdflt);
    min_protoh = TCPIP4_HDRLEN;
  }
  // A peer that names no MSS is sent no more than the size every host of
  // its family must take.
  const uint32_t noopt = static_cast<uint32_t>(isipv6 ? TCP6_MSS_NOOPT : TCP_MSS_NOOPT);
  tp->t_maxseg = tp->t_maxopd = dflt;
  if (maxmtu == 0) {
    if (offer == 0 && dflt > noopt) tp->t_maxseg = tp->t_maxopd = noopt;
    return;
  }

  // The peer's MSS bounds what we send: never exceed what it said it takes.
  uint32_t uoffer;
  if (offer == 0) {
    uoffer = noopt;
  } else {
    uoffer = static_cast<uint32_t>(offer);
    if (uoffer < static_cast<uint32_t>(tcp_minmss)) uoffer = static_cast<uint32_t>(tcp_minmss);
    if (uoffer < 64) uoffer = 64;
  }
  hc_metrics_lite metrics{};
  tcp_hc_get(&inc, &metrics);

  uint32_t mss;
  if (metrics.rmx_mtu != 0) {
    mss = (metrics.rmx_mtu < maxmtu ? metrics.rmx_mtu : maxmtu) - min_protoh;
  } else {
    mss = maxmtu - min_protoh;
    const bool local = isipv6 ? in6_localaddr(&inp->foreign_addr) != 0
                              : in_localaddr(inp_faddr(inp)) != 0;
    if (!path_mtu_discovery && !local && mss > dflt) mss = dflt;
  }
  if (mss > uoffer) mss = uoffer;
  tp->t_maxopd = mss;

  if ((tp->t_flags & (TF_REQ_TSTMP | TF_NOOPT)) == TF_REQ_TSTMP &&
      (offer == -1 || (tp->t_flags & TF_RCVD_TSTMP)))
    mss -= TCPOLEN_TSTAMP_APPA;
  if (mss > static_cast<uint32_t>(MCLBYTES)) mss &= ~static_cast<uint32_t>(MCLBYTES - 1);

  if (so != nullptr) {
    SOCKBUF_LOCK(&so->so_snd);
    uint32_t bufsize;
    if (so->so_snd.sb_hiwat == static_cast<uint32_t>(tcp_sendspace) && metrics.rmx_sendpipe)
      bufsize = metrics.rmx_sendpipe;
    else
      bufsize = so->so_snd.sb_hiwat;
    if (bufsize < mss) {
      mss = bufsize;
    } else {
      bufsize = (bufsize + mss - 1) / mss * mss;
      if (bufsize > sb_max) bufsize = sb_max;
      if (bufsize > so->so_snd.sb_hiwat) (void)sbreserve_locked(&so->so_snd, bufsize, so, nullptr);
    }
    SOCKBUF_UNLOCK(&so->so_snd);
  }
  tp->t_maxseg = mss;

  if (so != nullptr) {
    SOCKBUF_LOCK(&so->so_rcv);
    uint32_t bufsize;
    if (so->so_rcv.sb_hiwat == static_cast<uint32_t>(tcp_recvspace) && metrics.rmx_recvpipe)
      bufsize = metrics.rmx_recvpipe;
    else
      bufsize = so->so_rcv.sb_hiwat;
    if (bufsize > mss) {
      bufsize = (bufsize + mss - 1) / mss * mss;
      if (bufsize > sb_max) bufsize = sb_max;
      if (bufsize > so->so_rcv.sb_hiwat) (void)sbreserve_locked(&so->so_rcv, bufsize, so, nullptr);
    }
    SOCKBUF_UNLOCK(&so->so_rcv);
  }

  if (tp->t_srtt == 0 && metrics.rmx_rtt != 0) {
    tp->t_srtt = static_cast<int>(metrics.rmx_rtt);
    tp->t_rttbest = static_cast<uint32_t>(tp->t_srtt) + TCP_RTT_SCALE;
    if (metrics.rmx_rttvar != 0) {
      tp->t_rttvar = static_cast<int>(metrics.rmx_rttvar);
      TCPSTAT_INC(tcps_usedrttvar);
    } else {
      tp->t_rttvar = tp->t_srtt * TCP_RTTVAR_SCALE / TCP_RTT_SCALE;
    }
    TCPSTAT_INC(tcps_usedrtt);
    int rxt = (((tp->t_srtt >> 2) + tp->t_rttvar) >> 1) + tcp_rexmit_slop;
    if (rxt < static_cast<int>(tp->t_rttmin)) rxt = static_cast<int>(tp->t_rttmin);
    if (rxt > TCPTV_REXMTMAX) rxt = TCPTV_REXMTMAX;
    tp->t_rxtcur = rxt;
  }
  if (metrics.rmx_ssthresh != 0) {
    tp->snd_ssthresh = metrics.rmx_ssthresh > 2 * mss ? metrics.rmx_ssthresh : 2 * mss;
    TCPSTAT_INC(tcps_usedssthresh);
  }
  if (metrics.rmx_bandwidth != 0) tp->snd_bandwidth = metrics.rmx_bandwidth;

  // RFC 3390 initial window for every connection. A window remembered from
  // an earlier connection is not used: nothing says the path still carries
  // it, and the peer's window is not known yet when a passive connection is
  // set up (it would cut the window to one segment).
  uint32_t two = 2 * mss > 4380 ? 2 * mss : 4380;
  tp->snd_cwnd = 4 * mss < two ? 4 * mss : two;
}

inpcb* tcp_mtudisc(inpcb* inp, int error) {
  (void)error;
  tcpcb* tp = intotcpcb(inp);
  if (tp == nullptr || (inp->vflag & INPV_TIMEWAIT)) return inp;
  socket* so = inp->socket;
  const bool isipv6 = (inp->vflag & INPV_IPV6) != 0;
  in_conninfo inc = tcp_inp_conninfo(inp);
  uint32_t maxmtu = isipv6 ? tcp_maxmtu6(&inc) : tcp_maxmtu(&inc);
  uint32_t mtu = tcp_hc_getmtu(&inc);
  if (mtu == 0 || (maxmtu != 0 && maxmtu < mtu)) mtu = maxmtu;
  const uint32_t hdr = isipv6 ? TCPIP6_HDRLEN : TCPIP4_HDRLEN;
  if (mtu == 0) {
    tp->t_maxseg = tp->t_maxopd = static_cast<uint32_t>(isipv6 ? tcp_v6mssdflt : tcp_mssdflt);
    return inp;
  }
  uint32_t mss = mtu - hdr;
  if (mss >= tp->t_maxopd) return inp;
  tp->t_maxopd = mss;
  if ((tp->t_flags & (TF_REQ_TSTMP | TF_RCVD_TSTMP | TF_NOOPT)) ==
      (TF_REQ_TSTMP | TF_RCVD_TSTMP))
    mss -= TCPOLEN_TSTAMP_APPA;
  if (mss > static_cast<uint32_t>(MCLBYTES)) mss &= ~static_cast<uint32_t>(MCLBYTES - 1);
  if (so != nullptr) {
    SOCKBUF_LOCK(&so->so_snd);
    if (so->so_snd.sb_hiwat < mss) mss = so->so_snd.sb_hiwat;
    SOCKBUF_UNLOCK(&so->so_snd);
  }
  tp->t_maxseg = mss;
  TCPSTAT_INC(tcps_mturesent);
  tp->t_rtttime = 0;
  tp->snd_nxt = tp->snd_una;
  tcp_free_sackholes(tp);
  tp->snd_recover = tp->snd_max;
  if (tp->sack_enable) EXIT_FASTRECOVERY(tp);
  (void)tcp_output(tp);
  return inp;
}

inpcb* tcp_notify(inpcb* inp, int error) {
  tcpcb* tp = intotcpcb(inp);
  if (tp == nullptr || (inp->vflag & INPV_TIMEWAIT)) return inp;
  if (tp->t_state == TCPS_ESTABLISHED &&
      (error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN))
    return inp;
  if (tp->t_state < TCPS_ESTABLISHED && tp->t_rxtshift > 3 && tp->t_softerror != 0) {
    tcp_drop(tp, error);
    return nullptr;
  }
  tp->t_softerror = error;
  return inp;
}

inpcb* tcp_drop_syn_sent(inpcb* inp, int error) {
  tcpcb* tp = intotcpcb(inp);
  if (tp != nullptr && !(inp->vflag & INPV_TIMEWAIT) && tp->t_state == TCPS_SYN_SENT) {
    tcp_drop(tp, error);
    return nullptr;
  }
  return inp;
}

// ICMPv4 errors, under the same rule as ICMPv6: only the connection the
// quoted segment belongs to, and only when its sequence number is one we sent
// and is still unacknowledged. The quoted IPv4 header (length in host order)
// and the 8 bytes behind it are contiguous; for need-frag the next-hop MTU
// sits just in front of it in the ICMP header.
void tcp_ctlinput(int cmd, sockaddr* sa, void* vip) {
  if (sa == nullptr || sa->sa_family != AF_INET || sa->sa_len != sizeof(sockaddr_in)) return;
  if (cmd < 0 || cmd >= PRC_NCMDS) return;
  const in_addr faddr = reinterpret_cast<sockaddr_in*>(sa)->sin_addr;
  if (faddr.s_addr == INADDR_ANY) return;
  inpcb_notify_t notify;
  if (cmd == PRC_MSGSIZE)
    notify = tcp_mtudisc;
  else if (cmd == PRC_QUENCH || (cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST))
    return;
  else if ((cmd == PRC_UNREACH_ADMIN_PROHIB || cmd == PRC_UNREACH_PORT ||
            cmd == PRC_TIMXCEED_INTRANS) && vip != nullptr)
    notify = tcp_drop_syn_sent;
  else if (cmd == PRC_HOSTDEAD || inetctlerrmap[cmd] != 0)
    notify = tcp_notify;
  else
    return;
  const int error = inetctlerrmap[cmd];
  if (vip == nullptr || cmd == PRC_HOSTDEAD) {
    in_pcbnotifyall(&tcbinfo, faddr, error, notify);  // takes the table lock itself
    return;
  }
  auto* quoted = static_cast<ip*>(vip);
  const auto* qth = reinterpret_cast<const uint8_t*>(quoted) + (ip_hl(quoted) << 2);
  uint16_t sport;
  uint16_t dport;
  tcp_seq seq;
  std::memcpy(&sport, qth, 2);
  std::memcpy(&dport, qth + 2, 2);
  std::memcpy(&seq, qth + 4, 4);
  seq = ntohl(seq);

  INP_INFO_WLOCK(&tcbinfo);
  inpcb* inp = in_pcblookup_hash(&tcbinfo, faddr, dport, quoted->ip_src, sport, 0);
  if (inp != nullptr) {
    INP_LOCK(inp);
    tcpcb* tp = (inp->vflag & INPV_TIMEWAIT) ? nullptr : intotcpcb(inp);
    if (inp->socket != nullptr && tp != nullptr && SEQ_GEQ(seq, tp->snd_una) &&
        SEQ_LT(seq, tp->snd_max)) {
      if (cmd == PRC_MSGSIZE) {
        // The reported next-hop MTU, or the next plateau below the
        // quoted datagram's size when the router gave none.
        uint16_t nextmtu;
        std::memcpy(&nextmtu, reinterpret_cast<const uint8_t*>(quoted) - 2, 2);
        int mtu = ntohs(nextmtu);
        if (mtu == 0) mtu = ip_next_mtu(quoted->ip_len, 0);
        const int floor = tcp_minmss + 40 > 296 ? tcp_minmss + 40 : 296;
        if (mtu < floor) mtu = tcp_mssdflt + 40;
        in_conninfo inc = tcp_inp_conninfo(inp);
        const uint32_t route_mtu = tcp_maxmtu(&inc);
        if (route_mtu == 0 || static_cast<uint32_t>(mtu) <= route_mtu)
          tcp_hc_updatemtu(&inc, static_cast<uint32_t>(mtu));
      }
      if (notify(inp, error) != nullptr) INP_UNLOCK(inp);
    } else {
      INP_UNLOCK(inp);
    }
  } else {
    in_conninfo inc{};
    inc.foreign_addr.s6_addr32[3] = faddr.s_addr;
    inc.foreign_port = dport;
    inc.local_addr.s6_addr32[3] = quoted->ip_src.s_addr;
    inc.local_port = sport;
    tcphdr th{};
    th.th_sport = sport;
    th.th_dport = dport;
    th.th_seq = seq;
    syncache_unreach(&inc, &th);
  }
  INP_INFO_WUNLOCK(&tcbinfo);
}

// ICMPv6 errors. With the offending segment quoted, only the connection it
// belongs to is touched, and only when the quoted sequence number is one we
// sent and have not had acknowledged yet: anything else may be forged by an
// off-path sender and is ignored.
void tcp6_ctlinput(int cmd, sockaddr* sa, void* d) {
  if (sa == nullptr || sa->sa_family != AF_INET6 || sa->sa_len != sizeof(sockaddr_in6)) return;
  if (cmd < 0 || cmd >= PRC_NCMDS) return;
  inpcb_notify_t notify;
  if (cmd == PRC_MSGSIZE)
    notify = tcp_mtudisc;
  else if (cmd == PRC_QUENCH)
    return;
  else if ((cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST) || inet6ctlerrmap[cmd] != 0)
    notify = tcp_notify;
  else
    return;

  auto* sa6 = reinterpret_cast<sockaddr_in6*>(sa);
  if (d == nullptr) {
    sockaddr_in6 any{};
    any.sin6_len = sizeof any;
    any.sin6_family = AF_INET6;
    in6_pcbnotify(&tcbinfo, sa, 0, reinterpret_cast<sockaddr*>(&any), 0, cmd, nullptr, notify);
    return;
  }
  auto* ip6cp = static_cast<ip6_ctlparam*>(d);
  mbuf* m = ip6cp->ip6c_m;
  const int off = ip6cp->ip6c_off;
  if (m == nullptr || ip6cp->ip6c_src == nullptr) return;
  // Ports and sequence number: the first 8 bytes of the quoted TCP header.
  uint8_t quoted[8];
  if (m->m_pkthdr.len < off + 4) return;
  const bool have_seq = m->m_pkthdr.len >= off + 8;
  if (m_copydata(m, off, have_seq ? 8 : 4, reinterpret_cast<char*>(quoted)) != 0) return;
  uint16_t sport;
  uint16_t dport;
  std::memcpy(&sport, quoted, 2);
  std::memcpy(&dport, quoted + 2, 2);
  tcp_seq seq = 0;
  if (have_seq) {
    std::memcpy(&seq, quoted + 4, 4);
    seq = ntohl(seq);
  }
  const in6_addr& src = ip6cp->ip6c_src->sin6_addr;
  const int error = inet6ctlerrmap[cmd];

  INP_INFO_WLOCK(&tcbinfo);
  inpcb* inp = in6_pcblookup_hash(&tcbinfo, &sa6->sin6_addr, dport, &src, sport, 0);
  if (inp != nullptr) {
    INP_LOCK(inp);
    tcpcb* tp = (inp->vflag & INPV_TIMEWAIT) ? nullptr : intotcpcb(inp);
    if (have_seq && inp->socket != nullptr && tp != nullptr && SEQ_GEQ(seq, tp->snd_una) &&
        SEQ_LT(seq, tp->snd_max)) {
      // The report is about a segment of ours: its MTU may now be kept.
      if (cmd == PRC_MSGSIZE) icmp6_mtudisc_update(ip6cp, 1);
      if (notify(inp, error) != nullptr) INP_UNLOCK(inp);
    } else {
      INP_UNLOCK(inp);
    }
  } else {
    in_conninfo inc{};
    inc.conn_flags = INC_ISIPV6;
    inc.foreign_addr = sa6->sin6_addr;
    inc.foreign_port = dport;
    inc.local_addr = src;
    inc.local_port = sport;
    tcphdr th{};
    th.th_sport = sport;
    th.th_dport = dport;
    th.th_seq = seq;
    syncache_unreach(&inc, &th);
  }
  INP_INFO_WUNLOCK(&tcbinfo);
}

}  // namespace ovtcpip

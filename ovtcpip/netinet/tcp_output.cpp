// TCP output: decides what a connection may send now (data, SYN, FIN, an
// acknowledgement, a window update, an urgent pointer), builds the segments
// and hands them to IPv6 output.
//
// Called with the PCB lock held; the global TCP lock may or may not be held.
// The send buffer's lock is held from the choice of data until it is copied
// or referenced, and released before the packet goes to IP output.

#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/tcp_var.h"
#include "ovtcpip/netinet/tcpip.h"
#include "ovtcpip/netinet6/in6_src.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/tunables.h"

namespace ovtcpip {

namespace {

inline long lmin(long a, long b) { return a < b ? a : b; }

// IPv4 option bytes a segment of this PCB carries (the stored options start
// with the first-hop address, which is not sent).
int ip4_optlen(const inpcb* inp) {
  const mbuf* o = inp->ip4_options;
  if (o == nullptr || o->m_len <= static_cast<int>(sizeof(in_addr))) return 0;
  return o->m_len - static_cast<int>(sizeof(in_addr));
}

void put32(uint8_t* p, uint32_t v) {
  v = htonl(v);
  std::memcpy(p, &v, 4);
}

// Writes the options of the segment into opt; returns their length.
int build_options(tcpcb* tp, int flags, uint8_t* opt) {
  int optlen = 0;
  if (flags & TH_SYN) {
    tp->snd_nxt = tp->iss;
    if (!(tp->t_flags & TF_NOOPT)) {
      in_conninfo inc = tcp_inp_conninfo(tp->t_inpcb);
      const int mss = tcp_mssopt(&inc);
      opt[0] = TCPOPT_MAXSEG;
      opt[1] = TCPOLEN_MAXSEG;
      opt[2] = static_cast<uint8_t>(mss >> 8);
      opt[3] = static_cast<uint8_t>(mss);
      optlen = TCPOLEN_MAXSEG;
      if ((tp->t_flags & TF_REQ_SCALE) &&
          (!(flags & TH_ACK) || (tp->t_flags & TF_RCVD_SCALE))) {
        opt[optlen++] = TCPOPT_NOP;
        opt[optlen++] = TCPOPT_WINDOW;
        opt[optlen++] = TCPOLEN_WINDOW;
        opt[optlen++] = tp->request_r_scale;
      }
    }
  }
  if ((tp->t_flags & (TF_REQ_TSTMP | TF_NOOPT)) == TF_REQ_TSTMP && !(flags & TH_RST) &&
      (!(flags & TH_ACK) || (tp->t_flags & TF_RCVD_TSTMP))) {
    opt[optlen++] = TCPOPT_NOP;
    opt[optlen++] = TCPOPT_NOP;
    opt[optlen++] = TCPOPT_TIMESTAMP;
    opt[optlen++] = TCPOLEN_TIMESTAMP;
    put32(opt + optlen, qnstack_now());
    put32(opt + optlen + 4, tp->ts_recent);
    optlen += 8;
  }
  if (tp->sack_enable && !(tp->t_flags & TF_NOOPT)) {
    if ((flags & TH_SYN) && (!(flags & TH_ACK) || (tp->t_flags & TF_SACK_PERMIT))) {
      opt[optlen++] = TCPOPT_SACK_PERMITTED;
      opt[optlen++] = TCPOLEN_SACK_PERMITTED;
    }
    if (tp->t_state > TCPS_SYN_RECEIVED && (tp->t_flags & TF_SACK_PERMIT) &&
        tp->rcv_numsacks > 0) {
      int nsack = (MAX_TCPOPTLEN - 2 - optlen) / TCPOLEN_SACK;
      if (nsack > tp->rcv_numsacks) nsack = tp->rcv_numsacks;
      if (nsack > 0) {
        int pad = (MAX_TCPOPTLEN - 2 - optlen - TCPOLEN_SACK * nsack) % 4;
        while (pad-- > 0) opt[optlen++] = TCPOPT_NOP;
        opt[optlen++] = TCPOPT_SACK;
        opt[optlen++] = static_cast<uint8_t>(2 + TCPOLEN_SACK * nsack);
        for (int i = 0; i < nsack; i++) {
          put32(opt + optlen, tp->sackblks[i].start);
          put32(opt + optlen + 4, tp->sackblks[i].end);
          optlen += TCPOLEN_SACK;
        }
        TCPSTAT_INC(tcps_sack_send_blocks);
      }
    }
  }
  while (optlen % 4) opt[optlen++] = TCPOPT_EOL;
  return optlen;
}

// No mbuf: the data stays queued and the retransmission timer sends it.
int out_of_buffers(tcpcb* tp) {
  if (!callout_active(tp->tt_rexmt) && !callout_active(tp->tt_persist))
    callout_reset(tp->tt_rexmt, tp->t_rxtcur, tcp_timer_rexmt, tp);
  tp->snd_cwnd = tp->t_maxseg;
  return 0;
}

// The tunnel had no room for the segment. That is local flow control, not
// congestion: the window stays, the segment stays queued (the caller gave
// back its sequence space), an ACK it carried stays owed, and the tunnel's
// word that it has room again sends it. The retransmission timer runs only
// for data really in flight; a connection that only acknowledges must not
// time out for want of room on our own side.
int pushed_back(tcpcb* tp) {
  if (SEQ_GT(tp->snd_max, tp->snd_una) && !callout_active(tp->tt_rexmt) &&
      !callout_active(tp->tt_persist))
    callout_reset(tp->tt_rexmt, tp->t_rxtcur, tcp_timer_rexmt, tp);
  tp->t_flags |= TF_PUSHEDBACK;
  return 0;
}

// The retry of refused output: one callout, armed at most once at a time by
// the tunnel's word that it has room.
mtx room_lock;
callout room_callout;
bool room_armed = false;  // under room_lock

void output_room(void*) {
  mtx_lock(&room_lock);
  room_armed = false;
  // Fired once per arming: a re-arm since the firing makes it run again.
  if (!callout_pending(&room_callout)) callout_deactivate(&room_callout);
  mtx_unlock(&room_lock);
  // A connection refused after this point was refused by a tunnel that is
  // full again, whose next room arms the callout anew.
  INP_INFO_WLOCK(&tcbinfo);
  inpcb* inp;
  LIST_FOREACH(inp, tcbinfo.listhead, list_link) {
    INP_LOCK(inp);
    if (inp->ppcb != nullptr) {
      if (inp->vflag & INPV_TIMEWAIT) {
        tcptw* tw = intotw(inp);
        if (tw->tw_pushedback) (void)tcp_twrespond(tw, TH_ACK);
      } else if (inp->socket != nullptr && (intotcpcb(inp)->t_flags & TF_PUSHEDBACK)) {
        (void)tcp_output(intotcpcb(inp));
      }
    }
    INP_UNLOCK(inp);
  }
  INP_INFO_WUNLOCK(&tcbinfo);
}

}  // namespace

void tcp_output_room_init() {
  mtx_init(&room_lock, "tcp output room", nullptr, MTX_DEF);
  callout_init(&room_callout, 1);
  // Fired once now, with nothing to do, so that its thread lives from
  // start-up on like the protocol timers' and not from the first refusal.
  callout_reset(&room_callout, 1, output_room, nullptr);
}

void tcp_output_room() {
  mtx_lock(&room_lock);
  const bool arm = !room_armed;
  room_armed = true;
  mtx_unlock(&room_lock);
  if (arm) callout_reset(&room_callout, 1, output_room, nullptr);
}

void tcp_setpersist(tcpcb* tp) {
  callout_reset(tp->tt_persist, tcp_persist_timeout(tp), tcp_timer_persist, tp);
  if (tp->t_rxtshift < TCP_MAXRXTSHIFT) tp->t_rxtshift++;
}

int tcp_output(tcpcb* tp) {
  inpcb* inp = tp->t_inpcb;
  socket* so = inp->socket;
  INP_LOCK_ASSERT(inp);
  const bool isipv6 = (inp->vflag & INPV_IPV6) != 0;
  // This call is the retry of any output the tunnel refused.
  tp->t_flags &= ~TF_PUSHEDBACK;

  // After an idle period the congestion window restarts small (RFC 2581),
  // since the ACK clock that paced it has stopped.
  bool idle = (tp->t_flags & TF_LASTIDLE) || tp->snd_max == tp->snd_una;
  if (idle && ticks_since(tp->t_rcvtime) >= tp->t_rxtcur) {
    const bool local = isipv6 ? in6_localaddr(&inp->foreign_addr) != 0
                              : in_localaddr(inp_faddr(inp)) != 0;
    tp->snd_cwnd = tp->t_maxseg * static_cast<uint32_t>(local ? ss_fltsz_local : ss_fltsz);
  }
  tp->t_flags &= ~TF_LASTIDLE;
  if (idle && (tp->t_flags & TF_MORETOCOME)) {
    tp->t_flags |= TF_LASTIDLE;
    idle = false;
  }

  for (;;) {
    bool sendalot = false;
    if (tp->sack_enable && SEQ_LT(tp->snd_nxt, tp->snd_max)) tcp_sack_adjust(tp);
    long off = static_cast<long>(tp->snd_nxt - tp->snd_una);
    long sendwin = lmin(tp->snd_wnd, tp->snd_cwnd);
    // The bandwidth-delay window caps a connection at what it has been seen
    // to move per round trip. While that cap is what limits the sending, the
    // estimate measures only the cap: from a first estimate near nothing it
    // held a path 50 ms long to a few segments per round trip for seconds.
    // So slow start opens the window, and the cap applies only once the
    // connection has left it (after a loss, or past a cached threshold); a
    // connection that never loses a segment is never capped by it.
    if (tp->snd_cwnd > tp->snd_ssthresh) sendwin = lmin(sendwin, tp->snd_bwnd);
    int flags = tcp_outflags[tp->t_state];

    // Retransmission from the SACK scoreboard.
    bool sack_rxmit = false;
    long len = 0;
    sackhole* p = nullptr;
    int sack_bytes_rxmt = 0;
    if (tp->sack_enable && IN_FASTRECOVERY(tp) &&
        (p = tcp_sack_output(tp, &sack_bytes_rxmt)) != nullptr) {
      long cwin = lmin(tp->snd_wnd, tp->snd_cwnd) - sack_bytes_rxmt;
      if (cwin < 0) cwin = 0;
      if (SEQ_GEQ(p->rxmit, tp->snd_recover)) {
        p = nullptr;
      } else {
        len = lmin(cwin, static_cast<long>(p->end - p->rxmit));
        if (SEQ_GT(p->end, tp->snd_recover))
          len = lmin(cwin, static_cast<long>(tp->snd_recover - p->rxmit));
        off = static_cast<long>(p->rxmit - tp->snd_una);
        if (len > 0) {
          sack_rxmit = true;
          sendalot = true;
          TCPSTAT_INC(tcps_sack_rexmits);
          TCPSTAT_ADD(tcps_sack_rexmit_bytes, lmin(len, tp->t_maxseg));
        }
      }
    }

    if (tp->t_flags & TF_NEEDFIN) flags |= TH_FIN;
    if (tp->t_flags & TF_NEEDSYN) flags |= TH_SYN;

    SOCKBUF_LOCK(&so->so_snd);
    const long sbcc = static_cast<long>(so->so_snd.sb_cc);
    if (tp->t_flags & TF_FORCEDATA) {
      if (sendwin == 0) {
        if (off < sbcc) flags &= ~TH_FIN;
        sendwin = 1;
      } else {
        callout_stop(tp->tt_persist);
        tp->t_rxtshift = 0;
      }
    }

    if (!sack_rxmit) {
      if (tp->sackhint.sack_bytes_rexmit == 0) {
        len = lmin(sbcc, sendwin) - off;
      } else {
        len = lmin(sbcc, tp->snd_wnd) - off;
        if (len > 0) {
          long cwin = static_cast<long>(tp->snd_cwnd) -
                      static_cast<long>(tp->snd_nxt - tp->sack_newdata) -
                      tp->sackhint.sack_bytes_rexmit;
          if (cwin < 0) cwin = 0;
          len = lmin(len, cwin);
        }
      }
    }

    if ((flags & TH_SYN) && SEQ_GT(tp->snd_nxt, tp->snd_una)) {
      flags &= ~TH_SYN;
      off--;
      len++;
    }
    if ((flags & TH_SYN) && (tp->t_flags & TF_NOOPT)) {
      len = 0;
      flags &= ~TH_FIN;
    }
    // A reset never carries data.
    if (flags & TH_RST) len = 0;

    if (len < 0) {
      len = 0;
      if (sendwin == 0) {
        callout_stop(tp->tt_rexmt);
        tp->t_rxtshift = 0;
        tp->snd_nxt = tp->snd_una;
        if (!callout_active(tp->tt_persist)) tcp_setpersist(tp);
      }
    }

    if (len > static_cast<long>(tp->t_maxseg)) {
      len = tp->t_maxseg;
      sendalot = true;
    }
    {
      tcp_seq from = sack_rxmit ? p->rxmit : tp->snd_nxt;
      if (SEQ_LT(from + static_cast<tcp_seq>(len), tp->snd_una + static_cast<tcp_seq>(sbcc)))
        flags &= ~TH_FIN;
    }

    // The reader changes the receive buffer under its own lock (taken after
    // the send buffer's).
    SOCKBUF_LOCK(&so->so_rcv);
    long recwin = sbspace(&so->so_rcv);
    const long rcv_hiwat = static_cast<long>(so->so_rcv.sb_hiwat);
    SOCKBUF_UNLOCK(&so->so_rcv);
    bool send = false;

    // Sender silly-window avoidance and the Nagle rule.
    if (len > 0) {
      if (len == static_cast<long>(tp->t_maxseg)) send = true;
      else if (!(tp->t_flags & TF_MORETOCOME) && (idle || (tp->t_flags & TF_NODELAY)) &&
               len + off >= sbcc && !(tp->t_flags & TF_NOPUSH))
        send = true;
      else if (tp->t_flags & TF_FORCEDATA) send = true;
      else if (tp->max_sndwnd > 0 && len >= static_cast<long>(tp->max_sndwnd / 2)) send = true;
      else if (SEQ_LT(tp->snd_nxt, tp->snd_max)) send = true;
      else if (sack_rxmit) send = true;
    }
    // Window update, when the receive window opened enough to matter to the
    // sender: by two segments, and by a quarter of a large buffer or from a
    // window that was nearly shut. "Nearly shut" is the window the sender
    // was last told of: a sender facing a shut window sends nothing that an
    // acknowledgement could ride on, and waits for its persist timer, which
    // backs off. A smaller opening rides on the next acknowledgement, which
    // data still in flight brings soon; a segment for each read doubled what
    // an upload sent back, its reader waking for every few segments that
    // arrived. While a run's acknowledgements wait to be written in one
    // piece, an update joins them, and any opening of two segments goes: the
    // sender, held by the window, would otherwise learn of it a run later and
    // send that much less over each round trip.
    if (!send && recwin > 0 && !(tp->t_flags & TF_NEEDSYN)) {
      const long advertised = static_cast<long>(tp->rcv_adv - tp->rcv_nxt);
      long adv = lmin(recwin, static_cast<long>(TCP_MAXWIN) << tp->rcv_scale) - advertised;
      const long two_segments = static_cast<long>(2 * tp->t_maxseg);
      if (adv >= two_segments && (ovtcpip_qn_output_gathering() || adv >= rcv_hiwat / 4 ||
                                  advertised <= rcv_hiwat / 8 || rcv_hiwat <= 4 * two_segments))
        send = true;
      else if (2 * adv >= rcv_hiwat) send = true;
    }
    if (!send) {
      if (tp->t_flags & TF_ACKNOW) send = true;
      else if ((flags & TH_RST) || ((flags & TH_SYN) && !(tp->t_flags & TF_NEEDSYN))) send = true;
      else if (SEQ_GT(tp->snd_up, tp->snd_una)) send = true;
      else if ((flags & TH_FIN) &&
               (!(tp->t_flags & TF_SENTFIN) || tp->snd_nxt == tp->snd_una))
        send = true;
    }
    if (!send) {
      if (tp->sack_enable && SEQ_GT(tp->snd_max, tp->snd_una) &&
          !callout_active(tp->tt_rexmt) && !callout_active(tp->tt_persist)) {
        callout_reset(tp->tt_rexmt, tp->t_rxtcur, tcp_timer_rexmt, tp);
      } else if (sbcc > 0 && !callout_active(tp->tt_rexmt) &&
                 !callout_active(tp->tt_persist)) {
        tp->t_rxtshift = 0;
        tcp_setpersist(tp);
      }
      SOCKBUF_UNLOCK(&so->so_snd);
      return 0;
    }

    // ---- build the segment ----
    uint8_t opt[MAX_TCPOPTLEN + 4];
    const int optlen = build_options(tp, flags, opt);
    const int iphlen = isipv6 ? static_cast<int>(sizeof(ip6_hdr)) : 20;
    const int hdrlen = iphlen + static_cast<int>(sizeof(tcphdr)) + optlen;
    const int ipoptlen = isipv6 ? ip6_optlen(inp) : ip4_optlen(inp);
    if (len + optlen + ipoptlen > static_cast<long>(tp->t_maxopd)) {
      len = static_cast<long>(tp->t_maxopd) - optlen - ipoptlen;
      if (len < 0) len = 0;
      sendalot = true;
      flags &= ~TH_FIN;
    }

    mbuf* m = m_gethdr(M_NOWAIT, MT_HEADER);
    if (m == nullptr) {
      SOCKBUF_UNLOCK(&so->so_snd);
      return out_of_buffers(tp);
    }
    if (len > 0) {
      if ((tp->t_flags & TF_FORCEDATA) && len == 1)
        TCPSTAT_INC(tcps_sndprobe);
      else if (SEQ_LT(tp->snd_nxt, tp->snd_max) || sack_rxmit) {
        TCPSTAT_INC(tcps_sndrexmitpack);
        TCPSTAT_ADD(tcps_sndrexmitbyte, len);
      } else {
        TCPSTAT_INC(tcps_sndpack);
        TCPSTAT_ADD(tcps_sndbyte, len);
      }
      m->m_data += max_linkhdr;
      m->m_len = hdrlen;
      if (len <= MHLEN - hdrlen - max_linkhdr) {
        m_copydata(so->so_snd.sb_mb, static_cast<int>(off), static_cast<int>(len),
                   mtod(m, char*) + hdrlen);
        m->m_len += static_cast<int>(len);
      } else {
        m->m_next = m_copym(so->so_snd.sb_mb, static_cast<int>(off), static_cast<int>(len),
                            M_NOWAIT);
        if (m->m_next == nullptr) {
          SOCKBUF_UNLOCK(&so->so_snd);
          m_freem(m);
          return out_of_buffers(tp);
        }
      }
      if (off + len == sbcc) flags |= TH_PUSH;
      SOCKBUF_UNLOCK(&so->so_snd);
    } else {
      SOCKBUF_UNLOCK(&so->so_snd);
      if (tp->t_flags & TF_ACKNOW) TCPSTAT_INC(tcps_sndacks);
      else if (flags & (TH_SYN | TH_FIN | TH_RST)) TCPSTAT_INC(tcps_sndctrl);
      else if (SEQ_GT(tp->snd_up, tp->snd_una)) TCPSTAT_INC(tcps_sndurg);
      else TCPSTAT_INC(tcps_sndwinup);
      m->m_data += max_linkhdr;
      m->m_len = hdrlen;
    }
    m->m_pkthdr.rcvif = nullptr;
    m->m_pkthdr.len = hdrlen + static_cast<int>(len);
    m->m_flags |= M_SENDERKEEPS;

    char* base = mtod(m, char*);
    std::memset(base, 0, static_cast<size_t>(hdrlen));
    tcpip_fillheaders(inp, base, base + iphlen);
    auto* th = reinterpret_cast<tcphdr*>(base + iphlen);

    if ((flags & TH_FIN) && (tp->t_flags & TF_SENTFIN) && tp->snd_nxt == tp->snd_max)
      tp->snd_nxt--;
    const bool persist_active = callout_active(tp->tt_persist) != 0;
    if (sack_rxmit) {
      th->th_seq = htonl(p->rxmit);
      p->rxmit += static_cast<tcp_seq>(len);
      tp->sackhint.sack_bytes_rexmit += static_cast<int>(len);
    } else if (len > 0 || (flags & (TH_SYN | TH_FIN)) || persist_active) {
      th->th_seq = htonl(tp->snd_nxt);
    } else {
      th->th_seq = htonl(tp->snd_max);
    }
    th->th_ack = htonl(tp->rcv_nxt);
    if (optlen > 0) std::memcpy(th + 1, opt, static_cast<size_t>(optlen));
    th_set_off(th, (static_cast<int>(sizeof(tcphdr)) + optlen) >> 2);
    th->th_flags = static_cast<uint8_t>(flags);

    // Receiver silly-window avoidance: never advertise a sliver, never shrink.
    if (recwin < rcv_hiwat / 4 &&
        recwin < static_cast<long>(tp->t_maxseg))
      recwin = 0;
    if (recwin < static_cast<long>(tp->rcv_adv - tp->rcv_nxt))
      recwin = static_cast<long>(tp->rcv_adv - tp->rcv_nxt);
    if (recwin > static_cast<long>(TCP_MAXWIN) << tp->rcv_scale)
      recwin = static_cast<long>(TCP_MAXWIN) << tp->rcv_scale;
    th->th_win = htons(static_cast<uint16_t>(recwin >> tp->rcv_scale));
    if (recwin == 0)
      tp->t_flags |= TF_RXWIN0SENT;
    else
      tp->t_flags &= ~TF_RXWIN0SENT;

    if (SEQ_GT(tp->snd_up, tp->snd_nxt)) {
      th->th_urp = htons(static_cast<uint16_t>(tp->snd_up - tp->snd_nxt));
      th->th_flags |= TH_URG;
    } else {
      tp->snd_up = tp->snd_una;
    }

    // Sequence bookkeeping.
    const bool probe_in_persist = (tp->t_flags & TF_FORCEDATA) && persist_active;
    // What a segment that does not leave gives back: its place in the
    // sequence space and, when it carried the first FIN, that FIN.
    const tcp_seq seg_start = tp->snd_nxt;
    const bool fin_sent_before = (tp->t_flags & TF_SENTFIN) != 0;
    // And, when the tunnel refuses it, the rest of what sending it claims:
    // the top of what was sent, the round trip being timed and the
    // retransmission timer, none of which may run for data that never left.
    const tcp_seq snd_max_before = tp->snd_max;
    const int rtttime_before = tp->t_rtttime;
    const tcp_seq rtseq_before = tp->t_rtseq;
    const bool rexmt_before = callout_active(tp->tt_rexmt) != 0;
    if (!probe_in_persist) {
      tcp_seq startseq = tp->snd_nxt;
      if (flags & (TH_SYN | TH_FIN)) {
        if (flags & TH_SYN) tp->snd_nxt++;
        if (flags & TH_FIN) {
          tp->snd_nxt++;
          tp->t_flags |= TF_SENTFIN;
        }
      }
      if (!sack_rxmit) {
        tp->snd_nxt += static_cast<tcp_seq>(len);
        if (SEQ_GT(tp->snd_nxt, tp->snd_max)) {
          tp->snd_max = tp->snd_nxt;
          if (tp->t_rtttime == 0) {
            tp->t_rtttime = static_cast<int>(qnstack_now());
            tp->t_rtseq = startseq;
            TCPSTAT_INC(tcps_segstimed);
          }
        }
      }
      const bool outstanding =
          sack_rxmit ? tp->snd_nxt != tp->snd_max : tp->snd_nxt != tp->snd_una;
      if (!callout_active(tp->tt_rexmt) && outstanding) {
        if (callout_active(tp->tt_persist)) {
          callout_stop(tp->tt_persist);
          tp->t_rxtshift = 0;
        }
        callout_reset(tp->tt_rexmt, tp->t_rxtcur, tcp_timer_rexmt, tp);
      }
    } else {
      int xlen = static_cast<int>(len);
      if (flags & TH_SYN) ++xlen;
      if (flags & TH_FIN) {
        ++xlen;
        tp->t_flags |= TF_SENTFIN;
      }
      if (SEQ_GT(tp->snd_nxt + static_cast<tcp_seq>(xlen), tp->snd_max))
        tp->snd_max = tp->snd_nxt + static_cast<tcp_seq>(len);
    }

    int error;
    if (isipv6) {
      auto* ip6 = reinterpret_cast<ip6_hdr*>(base);
      const int tcplen = static_cast<int>(sizeof(tcphdr)) + optlen + static_cast<int>(len);
      ip6->ip6_plen = htons(static_cast<uint16_t>(tcplen));
      th->th_sum = 0;
      th->th_sum = static_cast<uint16_t>(in6_cksum(m, IPPROTO_TCP, sizeof(ip6_hdr),
                                                   static_cast<uint32_t>(tcplen)));
      ip6->ip6_hlim = static_cast<uint8_t>(in6_selecthlim(inp, nullptr));
      error = ip6_output(m, inp->ip6_outputopts, nullptr, 0, nullptr, nullptr, inp);
    } else {
      const int tcplen = static_cast<int>(sizeof(tcphdr)) + optlen + static_cast<int>(len);
      // Nothing is routed in this stack, so the don't-route option changes nothing.
      error = tcp_ip4_send(m, tcplen, inp->ip4_options, 0, inp->ip_ttl, inp->ip_tos);
    }

    if (error != 0) {
      if (!probe_in_persist && !(flags & TH_SYN)) {
        if (sack_rxmit) {
          p->rxmit -= static_cast<tcp_seq>(len);
          tp->sackhint.sack_bytes_rexmit -= static_cast<int>(len);
        } else {
          tp->snd_nxt = seg_start;
        }
        if ((flags & TH_FIN) && !fin_sent_before) tp->t_flags &= ~TF_SENTFIN;
      }
      if (error == EQFULL) {
        if (!(flags & TH_SYN)) {
          tp->snd_max = snd_max_before;
          tp->t_rtttime = rtttime_before;
          tp->t_rtseq = rtseq_before;
          // A window probe's FIN did not leave either.
          if (probe_in_persist && (flags & TH_FIN) && !fin_sent_before) tp->t_flags &= ~TF_SENTFIN;
          if (!rexmt_before) callout_stop(tp->tt_rexmt);
        }
        return pushed_back(tp);
      }
      if (error == ENOBUFS) return out_of_buffers(tp);
      if (error == EMSGSIZE) {
        (void)tcp_mtudisc(inp, 0);
        return 0;
      }
      if ((error == EHOSTUNREACH || error == ENETDOWN) && TCPS_HAVERCVDSYN(tp->t_state)) {
        tp->t_softerror = error;
        return 0;
      }
      return error;
    }
    TCPSTAT_INC(tcps_sndtotal);
    if (recwin > 0 && SEQ_GT(tp->rcv_nxt + static_cast<tcp_seq>(recwin), tp->rcv_adv))
      tp->rcv_adv = tp->rcv_nxt + static_cast<tcp_seq>(recwin);
    tp->last_ack_sent = tp->rcv_nxt;
    tp->t_flags &= ~(TF_ACKNOW | TF_DELACK);
    if (callout_active(tp->tt_delack)) callout_stop(tp->tt_delack);
    if (!sendalot) return 0;
  }
}

}  // namespace ovtcpip

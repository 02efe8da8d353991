// TCP timers: the five per-connection callout handlers, the time-wait queue
// and TCP's slow-timer entry.
//
// Every handler runs on its callout's own thread with no lock held and takes
// the global TCP lock, then the PCB lock, like input does. A connection may be
// discarded while a handler waits for those locks: discarding destroys the
// callouts under the same locks, so a handler that finds its callout destroyed
// once it holds the global lock touches nothing of the connection.

#include "ovtcpip/netinet/tcp_var.h"
#include "ovtcpip/netinet/tcpip.h"
#include "ovtcpip/netinet6/in6_pcb.h"
#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/tunables.h"

namespace ovtcpip {

const int tcp_backoff[TCP_MAXRXTSHIFT + 1] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 512, 512, 512};
const int tcp_syn_backoff[TCP_MAXRXTSHIFT + 1] = {1, 1, 1, 1, 1, 2, 4, 8, 16, 32, 64, 64, 64};
const int tcp_totbackoff = 2559;

namespace {

TAILQ_HEAD(twq_head, tcptw) twq_2msl;
int twq_length = 0;

// Takes both locks for the handler of the callout `timer` of the control
// block xtp. Null when the connection went away or the callout was re-armed or
// stopped meanwhile (no lock held then). The control block is read only once
// the callout is known to be alive: a firing that lost the race with
// tcp_discardcb holds a pointer to freed memory.
tcpcb* timer_enter(void* xtp, callout* tcpcb::*timer) {
  INP_INFO_WLOCK(&tcbinfo);
  tcpcb* tp = static_cast<tcpcb*>(xtp);
  if (callout_current_destroyed() || tp->t_inpcb == nullptr) {
    INP_INFO_WUNLOCK(&tcbinfo);
    return nullptr;
  }
  inpcb* inp = tp->t_inpcb;
  INP_LOCK(inp);
  callout* c = tp->*timer;
  if (callout_pending(c) || !callout_active(c)) {
    INP_UNLOCK(inp);
    INP_INFO_WUNLOCK(&tcbinfo);
    return nullptr;
  }
  callout_deactivate(c);
  return tp;
}

}  // namespace

int tcp_rexmtval(const tcpcb* tp) {
  int v = ((tp->t_srtt >> (TCP_RTT_SHIFT - TCP_DELTA_SHIFT)) + tp->t_rttvar) >> TCP_DELTA_SHIFT;
  return v > static_cast<int>(tp->t_rttmin) ? v : static_cast<int>(tp->t_rttmin);
}

int tcp_rexmt_timeout(const tcpcb* tp) {
  // The whole timeout backs off, slop included, and never comes out shorter
  // than the one that just ran out: the estimate may have been cleared after
  // a few back-offs, and a peer that went quiet must be given minutes (a
  // phone changing networks), not seconds.
  int64_t t;
  if (tp->t_state == TCPS_SYN_SENT) {
    int64_t base = tcp_rexmtval(tp) + tcp_rexmit_slop;
    if (base < static_cast<int64_t>(tp->t_rttmin)) base = tp->t_rttmin;
    t = base * tcp_syn_backoff[tp->t_rxtshift];
    if (t < tp->t_rxtcur) t = tp->t_rxtcur;
  } else {
    t = 2 * static_cast<int64_t>(tp->t_rxtcur);
  }
  if (t < static_cast<int64_t>(tp->t_rttmin)) t = tp->t_rttmin;
  if (t > TCPTV_REXMTMAX) t = TCPTV_REXMTMAX;
  return static_cast<int>(t);
}

int tcp_persist_timeout(const tcpcb* tp) {
  // The estimate alone stays at the 5 s floor on a fast path for ever: the
  // probes back off from the floor itself too.
  const int64_t t = ((tp->t_srtt >> 2) + tp->t_rttvar) >> 1;
  int64_t tt = t * tcp_backoff[tp->t_rxtshift] + tcp_rexmit_slop;
  const int64_t floor = static_cast<int64_t>(TCPTV_MIN_PERSIST) * tcp_backoff[tp->t_rxtshift];
  if (tt < floor) tt = floor;
  if (tt > TCPTV_MAX_PERSIST) tt = TCPTV_MAX_PERSIST;
  return static_cast<int>(tt);
}

void tcp_timer_init() {
  TAILQ_INIT(&twq_2msl);
  twq_length = 0;
}

void tcp_timer_delack(void* xtp) {
  tcpcb* tp = timer_enter(xtp, &tcpcb::tt_delack);
  if (tp == nullptr) return;
  INP_INFO_WUNLOCK(&tcbinfo);
  inpcb* inp = tp->t_inpcb;
  tp->t_flags |= TF_ACKNOW;
  TCPSTAT_INC(tcps_delack);
  (void)tcp_output(tp);
  INP_UNLOCK(inp);
}

void tcp_timer_2msl(void* xtp) {
  tcpcb* tp = timer_enter(xtp, &tcpcb::tt_2msl);
  if (tp == nullptr) return;
  inpcb* inp = tp->t_inpcb;
  tcp_free_sackholes(tp);
  if (tp->t_state != TCPS_TIME_WAIT &&
      static_cast<uint32_t>(ticks_since(tp->t_rcvtime)) <= static_cast<uint32_t>(tcp_maxidle)) {
    callout_reset(tp->tt_2msl, tcp_keepintvl, tcp_timer_2msl, tp);
    INP_UNLOCK(inp);
  } else {
    tcp_close(tp);  // frees the PCB and its lock
  }
  INP_INFO_WUNLOCK(&tcbinfo);
}

void tcp_timer_keep(void* xtp) {
  tcpcb* tp = timer_enter(xtp, &tcpcb::tt_keep);
  if (tp == nullptr) return;
  inpcb* inp = tp->t_inpcb;
  TCPSTAT_INC(tcps_keeptimeo);
  bool drop = false;
  if (tp->t_state < TCPS_ESTABLISHED) {
    drop = true;
  } else if (inp->socket != nullptr && (so_options_locked(inp->socket) & SO_KEEPALIVE) &&
             tp->t_state <= TCPS_CLOSING) {
    if (static_cast<uint32_t>(ticks_since(tp->t_rcvtime)) >=
        static_cast<uint32_t>(tcp_keepidle + tcp_maxidle)) {
      drop = true;
    } else {
      TCPSTAT_INC(tcps_keepprobe);
      mbuf* t = tcpip_maketemplate(inp);
      if (t != nullptr) {
        char* base = mtod(t, char*);
        tcp_respond(tp, base, reinterpret_cast<tcphdr*>(base + sizeof(ip6_hdr)), nullptr,
                    tp->rcv_nxt, tp->snd_una - 1, 0);
        m_free(t);
      }
      callout_reset(tp->tt_keep, tcp_keepintvl, tcp_timer_keep, tp);
    }
  } else {
    callout_reset(tp->tt_keep, tcp_keepidle, tcp_timer_keep, tp);
  }
  if (drop) {
    TCPSTAT_INC(tcps_keepdrops);
    tcp_drop(tp, ETIMEDOUT);
  } else {
    INP_UNLOCK(inp);
  }
  INP_INFO_WUNLOCK(&tcbinfo);
}

void tcp_timer_persist(void* xtp) {
  tcpcb* tp = timer_enter(xtp, &tcpcb::tt_persist);
  if (tp == nullptr) return;
  inpcb* inp = tp->t_inpcb;
  TCPSTAT_INC(tcps_persisttimeo);
  const uint32_t idle = static_cast<uint32_t>(ticks_since(tp->t_rcvtime));
  if (tp->t_rxtshift == TCP_MAXRXTSHIFT &&
      (idle >= static_cast<uint32_t>(tcp_maxpersistidle) ||
       idle >= static_cast<uint32_t>(tcp_rexmtval(tp) * tcp_totbackoff))) {
    TCPSTAT_INC(tcps_persistdrop);
    tcp_drop(tp, ETIMEDOUT);
    INP_INFO_WUNLOCK(&tcbinfo);
    return;
  }
  INP_INFO_WUNLOCK(&tcbinfo);
  tcp_setpersist(tp);
  tp->t_flags |= TF_FORCEDATA;
  (void)tcp_output(tp);
  tp->t_flags &= ~TF_FORCEDATA;
  INP_UNLOCK(inp);
}

void tcp_timer_rexmt(void* xtp) {
  tcpcb* tp = timer_enter(xtp, &tcpcb::tt_rexmt);
  if (tp == nullptr) return;
  inpcb* inp = tp->t_inpcb;
  tcp_free_sackholes(tp);
  if (++tp->t_rxtshift > TCP_MAXRXTSHIFT) {
    tp->t_rxtshift = TCP_MAXRXTSHIFT;
    TCPSTAT_INC(tcps_timeoutdrop);
    tcp_drop(tp, tp->t_softerror != 0 ? tp->t_softerror : ETIMEDOUT);
    INP_INFO_WUNLOCK(&tcbinfo);
    return;
  }
  INP_INFO_WUNLOCK(&tcbinfo);
  if (tp->t_rxtshift == 1) {
    // Saved so that an ACK arriving within half an RTT can undo a needless
    // retransmission.
    tp->snd_cwnd_prev = tp->snd_cwnd;
    tp->snd_ssthresh_prev = tp->snd_ssthresh;
    tp->snd_recover_prev = tp->snd_recover;
    if (IN_FASTRECOVERY(tp))
      tp->t_flags |= TF_WASFRECOVERY;
    else
      tp->t_flags &= ~TF_WASFRECOVERY;
    tp->t_badrxtwin = qnstack_now() + static_cast<uint32_t>(tp->t_srtt >> (TCP_RTT_SHIFT + 1));
  }
  TCPSTAT_INC(tcps_rexmttimeo);
  tp->t_rxtcur = tcp_rexmt_timeout(tp);
  if (tp->t_state == TCPS_SYN_SENT && tp->t_rxtshift == 3)
    tp->t_flags &= ~(TF_REQ_SCALE | TF_REQ_TSTMP);
  if (tp->t_rxtshift > TCP_MAXRXTSHIFT / 4) {
    if (inp->vflag & INPV_IPV6)
      in6_losing(inp);
    else
      tp->t_rttvar += tp->t_srtt >> TCP_RTT_SHIFT;
    tp->t_srtt = 0;
  }
  tp->snd_nxt = tp->snd_una;
  tp->snd_recover = tp->snd_max;
  tp->t_flags |= TF_ACKNOW;
  tp->t_rtttime = 0;
  {
    uint32_t win = tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd;
    win = win / 2 / tp->t_maxseg;
    if (win < 2) win = 2;
    tp->snd_ssthresh = win * tp->t_maxseg;
  }
  tp->snd_cwnd = tp->t_maxseg;
  tp->t_dupacks = 0;
  EXIT_FASTRECOVERY(tp);
  (void)tcp_output(tp);
  INP_UNLOCK(inp);
}

// ---- time-wait queue (global TCP lock held) ----

void tcp_timer_2msl_reset(tcptw* tw, int rearm) {
  INP_INFO_LOCK_ASSERT(&tcbinfo);
  if (rearm) {
    TAILQ_REMOVE(&twq_2msl, tw, tw_2msl);
    twq_length--;
  }
  tw->tw_time = qnstack_now() + static_cast<uint32_t>(2 * tcp_msl);
  if (tw->tw_time == 0) tw->tw_time = 1;  // 0 means "not queued"
  TAILQ_INSERT_TAIL(&twq_2msl, tw, tw_2msl);
  twq_length++;
}

void tcp_timer_2msl_stop(tcptw* tw) {
  INP_INFO_LOCK_ASSERT(&tcbinfo);
  if (tw->tw_time == 0) return;
  TAILQ_REMOVE(&twq_2msl, tw, tw_2msl);
  twq_length--;
  tw->tw_time = 0;
}

tcptw* tcp_timer_2msl_tw(int reuse) {
  INP_INFO_LOCK_ASSERT(&tcbinfo);
  tcptw* tw;
  if (reuse) {
    tw = TAILQ_FIRST(&twq_2msl);
    if (tw == nullptr) return nullptr;
    INP_LOCK(tw->tw_inpcb);
    tcp_twclose(tw, 1);
    return tw;
  }
  while ((tw = TAILQ_FIRST(&twq_2msl)) != nullptr &&
         static_cast<int32_t>(tw->tw_time - qnstack_now()) <= 0) {
    INP_LOCK(tw->tw_inpcb);
    tcp_twclose(tw, 0);
  }
  return nullptr;
}

int tcp_timer_twq_length() { return twq_length; }

void tcp_slowtimo() {
  // Input and the timers read tcp_maxidle without a lock; it is only written
  // when it would change (never, unless a test changes tcp_keepintvl).
  if (tcp_maxidle != 8 * tcp_keepintvl) tcp_maxidle = 8 * tcp_keepintvl;
  INP_INFO_WLOCK(&tcbinfo);
  (void)tcp_timer_2msl_tw(0);
  INP_INFO_WUNLOCK(&tcbinfo);
}

}  // namespace ovtcpip

// The socket layer: creating and freeing sockets, bind, listen, accept,
// close with or without lingering, shutdown, socket-level options, poll
// readiness and the event-queue filters of sockets.
//
// Every socket call of the descriptor layer ends here on the caller's
// thread; the protocols reach the same sockets from the input and callout
// threads. Lock order: accept_mtx, then the send buffer's mutex, then the
// socket lock (the receive buffer's mutex). so_global_mtx is a leaf.

#include <climits>
#include <cstring>

#include "ovtcpip/sys/accf.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/event.h"
#include "ovtcpip/sys/file.h"
#include "ovtcpip/sys/malloc.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/systm.h"
#include "ovtcpip/sys/tunables.h"
#include "ovtcpip/vm/uma.h"

namespace ovtcpip {

mtx accept_mtx;
mtx so_global_mtx;
uma_zone* socket_zone = nullptr;
uint64_t so_gencnt = 0;
int numopensockets = 0;

void ACCEPT_LOCK_ASSERT() { mtx_assert(&accept_mtx, MA_OWNED); }
void SOCK_LOCK_ASSERT(socket* so) { mtx_assert(SOCK_MTX(so), MA_OWNED); }

// Start-up runs alone, before any other call; a second call does nothing, so
// that several owners' start-up pieces can run in one program.
void ovtcpip_accept_mtx_init() {
  static bool done = false;
  if (done) return;
  done = true;
  mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
  mtx_init(&so_global_mtx, "so_global", nullptr, MTX_DEF);
}

// ---- allocation ----

socket* soalloc(int mflags) {
  auto* so = static_cast<socket*>(uma_zalloc(socket_zone, mflags | M_ZERO));
  if (so == nullptr) return nullptr;
  mtx_init(&so->so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
  mtx_init(&so->so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
  cv_init(&so->so_timeo, "so_timeo");
  cv_init(&so->so_rcv.sb_datawait, "sbwait");
  cv_init(&so->so_rcv.sb_lockwait, "sblock");
  cv_init(&so->so_snd.sb_datawait, "sbwait");
  cv_init(&so->so_snd.sb_lockwait, "sblock");
  mtx_lock(&so_global_mtx);
  so->so_gencnt = ++so_gencnt;
  ++numopensockets;
  mtx_unlock(&so_global_mtx);
  return so;
}

void sodealloc(socket* so) {
  mtx_lock(&so_global_mtx);
  so->so_gencnt = ++so_gencnt;
  mtx_unlock(&so_global_mtx);
  so->so_rcv.sb_hiwat = 0;
  so->so_snd.sb_hiwat = 0;
  if (so->so_accf != nullptr) do_setopt_accept_filter(so, nullptr);
  cv_destroy(&so->so_timeo);
  cv_destroy(&so->so_rcv.sb_datawait);
  cv_destroy(&so->so_rcv.sb_lockwait);
  cv_destroy(&so->so_snd.sb_datawait);
  cv_destroy(&so->so_snd.sb_lockwait);
  mtx_destroy(&so->so_snd.sb_mtx);
  mtx_destroy(&so->so_rcv.sb_mtx);
  uma_zfree(socket_zone, so);
  mtx_lock(&so_global_mtx);
  --numopensockets;
  mtx_unlock(&so_global_mtx);
}

// ---- creation, bind, listen, accept ----

int socreate(int dom, socket** aso, int type, int proto, call_context* td) {
  protosw* prp = proto != 0 ? pffindproto(dom, proto, type) : pffindtype(dom, type);
  if (prp == nullptr || prp->pr_usrreqs == nullptr || prp->pr_usrreqs->pru_attach == nullptr ||
      prp->pr_usrreqs->pru_attach == pru_attach_notsupp)
    return EPROTONOSUPPORT;
  if (prp->pr_domain->dom_family != PF_INET && prp->pr_domain->dom_family != PF_INET6)
    return EPROTONOSUPPORT;
  if (prp->pr_type != type) return EPROTOTYPE;

  socket* so = soalloc(M_WAITOK);
  if (so == nullptr) return ENOBUFS;
  so->so_incomp = {nullptr, nullptr};
  so->so_comp = {nullptr, nullptr};
  so->so_type = static_cast<int16_t>(type);
  so->so_proto = prp;
  knlist_init(&so->so_rcv.sb_knotes, SOCKBUF_MTX(&so->so_rcv), nullptr, nullptr, nullptr);
  knlist_init(&so->so_snd.sb_knotes, SOCKBUF_MTX(&so->so_snd), nullptr, nullptr, nullptr);
  so->so_count = 1;
  int error = prp->pr_usrreqs->pru_attach(so, proto, td);
  if (error != 0) {
    ACCEPT_LOCK();
    SOCK_LOCK(so);
    so->so_state |= SS_NOFDREF;
    sorele(so);
    return error;
  }
  *aso = so;
  return 0;
}

int sobind(socket* so, sockaddr* nam, call_context* td) {
  return so->so_proto->pr_usrreqs->pru_bind(so, nam, td);
}

int soconnect(socket* so, sockaddr* nam, call_context* td) {
  SOCK_LOCK(so);
  const bool listening = (so->so_options & SO_ACCEPTCONN) != 0;
  const bool busy = (so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) != 0;
  SOCK_UNLOCK(so);
  if (listening) return EOPNOTSUPP;
  if (busy) return EISCONN;
  return so->so_proto->pr_usrreqs->pru_connect(so, nam, td);
}

int solisten(socket* so, int backlog, call_context* td) {
  int error = so->so_proto->pr_usrreqs->pru_listen(so, td);
  if (error != 0) return error;
  if (backlog < 0 || backlog > SOMAXCONN) backlog = SOMAXCONN;
  ACCEPT_LOCK();
  so->so_qlimit = static_cast<uint16_t>(backlog);
  ACCEPT_UNLOCK();
  return 0;
}

// Called by the protocols' listen with the socket lock held.
int solisten_proto_check(socket* so) {
  SOCK_LOCK_ASSERT(so);
  if (so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING)) return EINVAL;
  return 0;
}

void solisten_proto(socket* so) {
  SOCK_LOCK_ASSERT(so);
  so->so_options |= SO_ACCEPTCONN;
}

int soaccept(socket* so, sockaddr** nam) {
  SOCK_LOCK(so);
  so->so_state &= ~SS_NOFDREF;
  SOCK_UNLOCK(so);
  return so->so_proto->pr_usrreqs->pru_accept(so, nam);
}

int sodisconnect(socket* so) {
  SOCK_LOCK(so);
  uint16_t state = so->so_state;
  SOCK_UNLOCK(so);
  if ((state & SS_ISCONNECTED) == 0) return ENOTCONN;
  if (state & SS_ISDISCONNECTING) return EALREADY;
  return so->so_proto->pr_usrreqs->pru_disconnect(so);
}

// ---- freeing ----

void sofree(socket* so) {
  ACCEPT_LOCK_ASSERT();
  SOCK_LOCK_ASSERT(so);
  if (so->so_pcb != nullptr || (so->so_state & SS_NOFDREF) == 0 || so->so_count != 0) {
    SOCK_UNLOCK(so);
    ACCEPT_UNLOCK();
    return;
  }
  socket* head = so->so_head;
  if (head != nullptr) {
    // A completed connection belongs to accept (or to its listening socket's
    // close) until it is taken off the queue.
    if (so->so_qstate & SQ_COMP) {
      SOCK_UNLOCK(so);
      ACCEPT_UNLOCK();
      return;
    }
    soq_remove(&head->so_incomp, so);
    head->so_incqlen--;
    so->so_qstate &= ~SQ_INCOMP;
    so->so_head = nullptr;
  }
  SOCK_UNLOCK(so);
  ACCEPT_UNLOCK();

  SOCKBUF_LOCK(&so->so_snd);
  so->so_snd.sb_flags |= SB_NOINTR;
  (void)sblock(&so->so_snd, M_WAITOK);
  socantsendmore_locked(so);
  SOCKBUF_LOCK(&so->so_snd);
  sbunlock(&so->so_snd);
  sbrelease_locked(&so->so_snd, so);
  SOCKBUF_UNLOCK(&so->so_snd);
  sorflush(so);
  knlist_destroy(&so->so_rcv.sb_knotes);
  knlist_destroy(&so->so_snd.sb_knotes);
  sodealloc(so);
}

// Discards everything received and shuts the receive side. The data is moved
// out under the mutex and freed outside it.
void sorflush(socket* so) {
  socket_buffer* sb = &so->so_rcv;
  protosw* pr = so->so_proto;
  SOCKBUF_LOCK(sb);
  sb->sb_flags |= SB_NOINTR;
  (void)sblock(sb, M_WAITOK);
  socantrcvmore_locked(so);
  SOCKBUF_LOCK(sb);
  sbunlock(sb);

  socket_buffer asb{};
  asb.sb_mb = sb->sb_mb;
  asb.sb_mbtail = sb->sb_mbtail;
  asb.sb_lastrecord = sb->sb_lastrecord;
  asb.sb_cc = sb->sb_cc;
  asb.sb_hiwat = sb->sb_hiwat;
  asb.sb_mbcnt = sb->sb_mbcnt;
  asb.sb_mbmax = sb->sb_mbmax;
  asb.sb_ctl = sb->sb_ctl;
  asb.sb_lowat = sb->sb_lowat;
  asb.sb_timeo = sb->sb_timeo;
  asb.sb_flags = sb->sb_flags;
  sb->sb_mb = nullptr;
  sb->sb_mbtail = nullptr;
  sb->sb_lastrecord = nullptr;
  sb->sb_cc = 0;
  sb->sb_hiwat = 0;
  sb->sb_mbcnt = 0;
  sb->sb_mbmax = 0;
  sb->sb_ctl = 0;
  sb->sb_lowat = 0;
  sb->sb_timeo = 0;
  sb->sb_flags = 0;
  SOCKBUF_UNLOCK(sb);

  mtx_init(&asb.sb_mtx, "so_rcv", nullptr, MTX_DEF);
  if ((pr->pr_flags & PR_RIGHTS) && pr->pr_domain->dom_dispose != nullptr)
    pr->pr_domain->dom_dispose(asb.sb_mb);
  sbrelease(&asb, so);
  mtx_destroy(&asb.sb_mtx);
}

int soabort(socket* so) {
  int error = so->so_proto->pr_usrreqs->pru_abort(so);
  if (error != 0) {
    ACCEPT_LOCK();
    SOCK_LOCK(so);
    if (so->so_count == 0) {
      sofree(so);
    } else {
      SOCK_UNLOCK(so);
      ACCEPT_UNLOCK();
    }
  }
  return error;
}

// ---- shutdown and close ----

namespace {

// A thread blocked in accept sleeps on the listening socket's so_timeo with
// accept_mtx and looks at the receive side: once it is shut, accept gives
// up with ECONNABORTED instead of waiting for a connection that cannot come.
void solisten_wakeup_accept(socket* so) {
  ACCEPT_LOCK();
  wakeup(&so->so_timeo);
  ACCEPT_UNLOCK();
}

bool so_is_listening(socket* so) {
  SOCK_LOCK(so);
  bool listening = (so->so_options & SO_ACCEPTCONN) != 0;
  SOCK_UNLOCK(so);
  return listening;
}

}  // namespace

int soshutdown(socket* so, int how) {
  if (how != SHUT_RD && how != SHUT_WR && how != SHUT_RDWR) return EINVAL;
  if (how != SHUT_WR) {
    sorflush(so);
    if (so_is_listening(so)) solisten_wakeup_accept(so);
  }
  if (how != SHUT_RD) return so->so_proto->pr_usrreqs->pru_shutdown(so);
  return 0;
}

namespace {

// Under the accept lock, and returns with it: aborts a connection just taken
// off a listener's queue. The abort runs without the accept lock, and until
// it is done the socket looks like a closed connection nobody holds, which
// the stack may end and free for a newcomer (or a reset may): a reference is
// held across it, and its release frees the socket.
void abort_dequeued(socket* sp) {
  SOCK_LOCK(sp);
  soref(sp);
  SOCK_UNLOCK(sp);
  ACCEPT_UNLOCK();
  soabort(sp);
  ACCEPT_LOCK();
  SOCK_LOCK(sp);
  sorele(sp);  // releases both locks
  ACCEPT_LOCK();
}

}  // namespace

int soclose(socket* so) {
  int error = 0;
  SOCK_LOCK(so);
  bool had_pcb = so->so_pcb != nullptr;
  uint16_t state = so->so_state;
  SOCK_UNLOCK(so);

  if (had_pcb) {
    bool skip_linger = false;
    if (state & SS_ISCONNECTED) {
      if ((state & SS_ISDISCONNECTING) == 0) {
        error = sodisconnect(so);
        if (error != 0) skip_linger = true;
      }
      SOCK_LOCK(so);
      if (!skip_linger && (so->so_options & SO_LINGER) &&
          !((so->so_state & SS_ISDISCONNECTING) && (so->so_state & SS_NBIO))) {
        // so_linger seconds; 0 or less waits without a limit. Every wakeup
        // restarts the wait, as in the kernel.
        int ticks = so->so_linger * hz;
        while (so->so_state & SS_ISCONNECTED) {
          error = msleep(&so->so_timeo, SOCK_MTX(so), PSOCK | PCATCH, "soclos", ticks);
          if (error != 0) break;
        }
      }
      SOCK_UNLOCK(so);
    }
    SOCK_LOCK(so);
    bool still_attached = so->so_pcb != nullptr;
    SOCK_UNLOCK(so);
    if (still_attached) {
      int error2 = so->so_proto->pr_usrreqs->pru_detach(so);
      if (error == 0) error = error2;
    }
    if (so_is_listening(so)) {
      // Half-open connections go first, then the completed ones nobody took.
      ACCEPT_LOCK();
      socket* sp;
      while ((sp = soq_first(&so->so_incomp)) != nullptr) {
        soq_remove(&so->so_incomp, sp);
        so->so_incqlen--;
        sp->so_qstate &= ~SQ_INCOMP;
        sp->so_head = nullptr;
        abort_dequeued(sp);
      }
      while ((sp = soq_first(&so->so_comp)) != nullptr) {
        soq_remove(&so->so_comp, sp);
        so->so_qlen--;
        sp->so_qstate &= ~SQ_COMP;
        sp->so_head = nullptr;
        abort_dequeued(sp);
      }
      ACCEPT_UNLOCK();
    }
  }
  if (so_is_listening(so)) {
    socantrcvmore(so);
    solisten_wakeup_accept(so);
  }
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  so->so_state |= SS_NOFDREF;
  sorele(so);
  return error;
}

// ---- options ----

int sooptcopyin(sockopt* sopt, void* buf, size_t len, size_t minlen) {
  size_t valsize = sopt->sopt_valsize;
  if (valsize < minlen) return EINVAL;
  if (valsize > len) sopt->sopt_valsize = valsize = len;
  if (valsize != 0) {
    if (sopt->sopt_val == nullptr) return EFAULT;
    std::memcpy(buf, sopt->sopt_val, valsize);
  }
  return 0;
}

int sooptcopyout(sockopt* sopt, const void* buf, size_t len) {
  size_t valsize = len < sopt->sopt_valsize ? len : sopt->sopt_valsize;
  sopt->sopt_valsize = valsize;
  if (sopt->sopt_val != nullptr && valsize != 0) std::memcpy(sopt->sopt_val, buf, valsize);
  return 0;
}

// A chain able to hold the option value: plain mbufs for pieces up to MLEN
// bytes, clusters for larger pieces.
int soopt_getm(sockopt* sopt, mbuf** mp) {
  int how = sopt->sopt_td != nullptr ? M_TRYWAIT : M_DONTWAIT;
  long left = static_cast<long>(sopt->sopt_valsize);
  mbuf* head = nullptr;
  mbuf* prev = nullptr;
  do {
    mbuf* m = left > MLEN ? m_getcl(how, MT_DATA, 0) : m_get(how, MT_DATA);
    if (m == nullptr) {
      m_freem(head);
      return ENOBUFS;
    }
    long room = left > MLEN ? MCLBYTES : MLEN;
    m->m_len = static_cast<int>(left < room ? left : room);
    left -= m->m_len;
    if (prev != nullptr)
      prev->m_next = m;
    else
      head = m;
    prev = m;
  } while (left > 0);
  *mp = head;
  return 0;
}

int soopt_mcopyin(sockopt* sopt, mbuf* m) {
  if (sopt->sopt_val == nullptr) return 0;
  while (m != nullptr && sopt->sopt_valsize >= static_cast<size_t>(m->m_len)) {
    std::memcpy(mtod(m, char*), sopt->sopt_val, static_cast<size_t>(m->m_len));
    sopt->sopt_valsize -= static_cast<size_t>(m->m_len);
    sopt->sopt_val = static_cast<char*>(sopt->sopt_val) + m->m_len;
    m = m->m_next;
  }
  return 0;
}

namespace {

int so_setbit(socket* so, sockopt* sopt) {
  int32_t optval;
  int error = sooptcopyin(sopt, &optval, sizeof optval, sizeof optval);
  if (error != 0) return error;
  SOCK_LOCK(so);
  if (optval != 0)
    so->so_options |= static_cast<uint16_t>(sopt->sopt_name);
  else
    so->so_options &= static_cast<uint16_t>(~sopt->sopt_name);
  SOCK_UNLOCK(so);
  return 0;
}

int so_setbuffer(socket* so, sockopt* sopt) {
  int32_t optval;
  int error = sooptcopyin(sopt, &optval, sizeof optval, sizeof optval);
  if (error != 0) return error;
  if (optval < 1) return EINVAL;
  socket_buffer* sb =
      (sopt->sopt_name == SO_SNDBUF || sopt->sopt_name == SO_SNDLOWAT) ? &so->so_snd : &so->so_rcv;
  if (sopt->sopt_name == SO_SNDBUF || sopt->sopt_name == SO_RCVBUF) {
    if (sbreserve(sb, static_cast<uint32_t>(optval), so, sopt->sopt_td) == 0) return ENOBUFS;
    return 0;
  }
  SOCKBUF_LOCK(sb);
  sb->sb_lowat = static_cast<uint32_t>(optval) > sb->sb_hiwat ? static_cast<int32_t>(sb->sb_hiwat)
                                                              : optval;
  SOCKBUF_UNLOCK(sb);
  return 0;
}

// Timeouts arrive as seconds and microseconds and are kept in ticks (ms).
int so_settimeo(socket* so, sockopt* sopt) {
  so_timeval tv;
  int error = sooptcopyin(sopt, &tv, sizeof tv, sizeof tv);
  if (error != 0) return error;
  if (tv.tv_sec < 0 || tv.tv_sec > INT_MAX / hz || tv.tv_usec < 0 || tv.tv_usec >= 1000000)
    return EDOM;
  int64_t val = static_cast<int64_t>(tv.tv_sec) * hz + tv.tv_usec / tick;
  // The largest seconds value plus a microsecond part can pass INT_MAX ticks.
  if (val > INT_MAX) return EDOM;
  if (val == 0 && tv.tv_usec != 0) val = 1;
  socket_buffer* sb = sopt->sopt_name == SO_SNDTIMEO ? &so->so_snd : &so->so_rcv;
  SOCKBUF_LOCK(sb);
  sb->sb_timeo = static_cast<int32_t>(val);
  SOCKBUF_UNLOCK(sb);
  return 0;
}

}  // namespace

int sosetopt(socket* so, sockopt* sopt) {
  if (sopt->sopt_level != SOL_SOCKET) {
    if (so->so_proto != nullptr && so->so_proto->pr_ctloutput != nullptr)
      return so->so_proto->pr_ctloutput(so, sopt);
    return ENOPROTOOPT;
  }
  int error;
  switch (sopt->sopt_name) {
    case SO_ACCEPTFILTER:
      error = do_setopt_accept_filter(so, sopt);
      break;
    case SO_LINGER: {
      linger l;
      error = sooptcopyin(sopt, &l, sizeof l, sizeof l);
      if (error != 0) break;
      SOCK_LOCK(so);
      so->so_linger = static_cast<int16_t>(l.l_linger);
      if (l.l_onoff != 0)
        so->so_options |= SO_LINGER;
      else
        so->so_options &= static_cast<uint16_t>(~SO_LINGER);
      SOCK_UNLOCK(so);
      break;
    }
    case SO_DEBUG:
    case SO_REUSEADDR:
    case SO_KEEPALIVE:
    case SO_DONTROUTE:
    case SO_BROADCAST:
    case SO_USELOOPBACK:
    case SO_OOBINLINE:
    case SO_REUSEPORT:
    case SO_TIMESTAMP:
    case SO_NOSIGPIPE:
    case SO_BINTIME:
      error = so_setbit(so, sopt);
      break;
    case SO_SNDBUF:
    case SO_RCVBUF:
    case SO_SNDLOWAT:
    case SO_RCVLOWAT:
      error = so_setbuffer(so, sopt);
      break;
    case SO_SNDTIMEO:
    case SO_RCVTIMEO:
      error = so_settimeo(so, sopt);
      break;
    case SO_LABEL:
      error = EOPNOTSUPP;
      break;
    default:
      error = ENOPROTOOPT;
      break;
  }
  // The protocol hears of every socket-level option that took effect; what
  // it answers does not change the result.
  if (error == 0 && so->so_proto != nullptr && so->so_proto->pr_ctloutput != nullptr)
    (void)so->so_proto->pr_ctloutput(so, sopt);
  return error;
}

// ---- readiness ----

namespace {

// Both callers hold the locks of the buffers they read.
bool soreadable(socket* so) {
  return static_cast<int64_t>(so->so_rcv.sb_cc) >= so->so_rcv.sb_lowat ||
         (so->so_rcv.sb_state & SBS_CANTRCVMORE) || soq_first(&so->so_comp) != nullptr ||
         so->so_error != 0;
}

bool sowriteable(socket* so) {
  return (sbspace(&so->so_snd) >= so->so_snd.sb_lowat &&
          ((so->so_state & SS_ISCONNECTED) || (so->so_proto->pr_flags & PR_CONNREQUIRED) == 0)) ||
         (so->so_snd.sb_state & SBS_CANTSENDMORE) || so->so_error != 0;
}

}  // namespace

int sopoll(socket* so, int events, call_context*) {
  int revents = 0;
  SOCKBUF_LOCK(&so->so_snd);
  SOCKBUF_LOCK(&so->so_rcv);
  if ((events & (POLLIN | POLLRDNORM)) && soreadable(so)) revents |= events & (POLLIN | POLLRDNORM);
  if ((events & POLLINIGNEOF) &&
      (static_cast<int64_t>(so->so_rcv.sb_cc) >= so->so_rcv.sb_lowat ||
       soq_first(&so->so_comp) != nullptr || so->so_error != 0))
    revents |= POLLINIGNEOF;
  if ((events & (POLLOUT | POLLWRNORM)) && sowriteable(so))
    revents |= events & (POLLOUT | POLLWRNORM);
  if ((events & (POLLPRI | POLLRDBAND)) &&
      (so->so_oobmark != 0 || (so->so_rcv.sb_state & SBS_RCVATMARK)))
    revents |= events & (POLLPRI | POLLRDBAND);
  if (revents == 0) {
    if (events & (POLLIN | POLLINIGNEOF | POLLPRI | POLLRDNORM | POLLRDBAND))
      so->so_rcv.sb_flags |= SB_SEL;
    if (events & (POLLOUT | POLLWRNORM)) so->so_snd.sb_flags |= SB_SEL;
  }
  SOCKBUF_UNLOCK(&so->so_rcv);
  SOCKBUF_UNLOCK(&so->so_snd);
  return revents;
}

// ---- event-queue filters ----
// The event functions run with the watched buffer's mutex held (it is the
// watch list's lock).

namespace {

socket* knote_socket(struct knote* kn) { return static_cast<socket*>(kn->kn_fp->f_data); }

void filt_sordetach(struct knote* kn) {
  socket* so = knote_socket(kn);
  SOCKBUF_LOCK(&so->so_rcv);
  knlist_remove(&so->so_rcv.sb_knotes, kn, 1);
  if (knlist_empty(&so->so_rcv.sb_knotes)) so->so_rcv.sb_flags &= ~SB_KNOTE;
  SOCKBUF_UNLOCK(&so->so_rcv);
}

void filt_sowdetach(struct knote* kn) {
  socket* so = knote_socket(kn);
  SOCKBUF_LOCK(&so->so_snd);
  knlist_remove(&so->so_snd.sb_knotes, kn, 1);
  if (knlist_empty(&so->so_snd.sb_knotes)) so->so_snd.sb_flags &= ~SB_KNOTE;
  SOCKBUF_UNLOCK(&so->so_snd);
}

int filt_soread(struct knote* kn, long) {
  socket* so = knote_socket(kn);
  SOCKBUF_LOCK_ASSERT(&so->so_rcv);
  kn->kn_data = static_cast<int32_t>(so->so_rcv.sb_cc - so->so_rcv.sb_ctl);
  if (so->so_rcv.sb_state & SBS_CANTRCVMORE) {
    kn->kn_flags |= EV_EOF;
    kn->kn_fflags = so->so_error;
    return 1;
  }
  if (so->so_error != 0) return 1;
  if (kn->kn_sfflags & NOTE_LOWAT) return kn->kn_data >= kn->kn_sdata;
  return static_cast<int64_t>(so->so_rcv.sb_cc) >= so->so_rcv.sb_lowat;
}

int filt_sowrite(struct knote* kn, long) {
  socket* so = knote_socket(kn);
  SOCKBUF_LOCK_ASSERT(&so->so_snd);
  kn->kn_data = static_cast<int32_t>(sbspace(&so->so_snd));
  if (so->so_snd.sb_state & SBS_CANTSENDMORE) {
    kn->kn_flags |= EV_EOF;
    kn->kn_fflags = so->so_error;
    return 1;
  }
  if (so->so_error != 0) return 1;
  if ((so->so_state & SS_ISCONNECTED) == 0 && (so->so_proto->pr_flags & PR_CONNREQUIRED)) return 0;
  if (kn->kn_sfflags & NOTE_LOWAT) return kn->kn_data >= kn->kn_sdata;
  return kn->kn_data >= so->so_snd.sb_lowat;
}

// A listening socket is readable while a completed connection waits.
int filt_solisten(struct knote* kn, long) {
  socket* so = knote_socket(kn);
  kn->kn_data = so->so_qlen;
  return soq_first(&so->so_comp) != nullptr;
}

}  // namespace

filterops solisten_filtops = {1, nullptr, filt_sordetach, filt_solisten};
filterops soread_filtops = {1, nullptr, filt_sordetach, filt_soread};
filterops sowrite_filtops = {1, nullptr, filt_sowdetach, filt_sowrite};

int soo_kqfilter(file* fp, struct knote* kn) {
  auto* so = static_cast<socket*>(fp->f_data);
  socket_buffer* sb;
  switch (kn->kn_filter) {
    case EVFILT_READ:
      kn->kn_fop = so_is_listening(so) ? &solisten_filtops : &soread_filtops;
      sb = &so->so_rcv;
      break;
    case EVFILT_WRITE:
      kn->kn_fop = &sowrite_filtops;
      sb = &so->so_snd;
      break;
    default:
      return EINVAL;
  }
  SOCKBUF_LOCK(sb);
  knlist_add(&sb->sb_knotes, kn, 1);
  sb->sb_flags |= SB_KNOTE;
  SOCKBUF_UNLOCK(sb);
  return 0;
}

// Urgent data needs no signal or wakeup here: readers learn of it through
// so_oobmark and the at-mark state.
void sohasoutofband(socket*) {}

}  // namespace ovtcpip

// sosend: copies a caller's bytes into mbufs and hands them to the protocol.
//
// Runs on the caller's thread. The long-term lock of the send buffer is held
// for the whole call, so concurrent senders on one socket go one after the
// other; the buffer mutex is dropped while copying and while the protocol
// runs, and sleeping for space gives up the long-term lock too.

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/sys/malloc.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/uio.h"

namespace ovtcpip {

namespace {

long lmin3(long a, long b, long c) {
  long m = a < b ? a : b;
  return m < c ? m : c;
}

// Kind of send for the protocol.
int send_kind(socket* so, int flags, long resid, long space) {
  if (flags & MSG_OOB) return PRUS_OOB;
  if ((flags & MSG_EOF) && (so->so_proto->pr_flags & PR_IMPLOPCL) && resid <= 0) return PRUS_EOF;
  if (resid > 0 && space > 0) return PRUS_MORETOCOME;
  return 0;
}

}  // namespace

int sosend(socket* so, sockaddr* addr, uio* uio, mbuf* top, mbuf* control, int flags,
           call_context* td) {
  // A prepared chain goes to the protocol whole, like an atomic message.
  bool atomic = (so->so_proto->pr_flags & PR_ATOMIC) != 0 || top != nullptr;
  long resid = uio != nullptr ? uio->uio_resid : top->m_pkthdr.len;
  int error = 0;
  long clen = control != nullptr ? control->m_len : 0;
  bool dontroute = false;

  // What one write makes the protocol send leaves together (in full tunnel
  // records, and after the protocol's locks are given up), until the write
  // ends or waits for room.
  qn_output_run sent_together;
  if (resid < 0 || (so->so_type == SOCK_STREAM && (flags & MSG_EOR))) {
    error = EINVAL;
    goto out;
  }
  SOCK_LOCK(so);
  dontroute = (flags & MSG_DONTROUTE) && (so->so_options & SO_DONTROUTE) == 0 &&
              (so->so_proto->pr_flags & PR_ATOMIC);
  SOCK_UNLOCK(so);

  SOCKBUF_LOCK(&so->so_snd);
restart:
  error = sblock(&so->so_snd, (flags & MSG_DONTWAIT) ? M_NOWAIT : M_WAITOK);
  if (error != 0) goto out_locked;
  do {
    if (so->so_snd.sb_state & SBS_CANTSENDMORE) {
      error = EPIPE;
      goto release;
    }
    SOCK_LOCK(so);
    uint16_t state = so->so_state;
    if (so->so_error != 0) {
      error = so->so_error;
      so->so_error = 0;
      SOCK_UNLOCK(so);
      goto release;
    }
    SOCK_UNLOCK(so);
    if ((state & SS_ISCONNECTED) == 0) {
      int prflags = so->so_proto->pr_flags;
      if ((prflags & PR_CONNREQUIRED) && (prflags & PR_IMPLOPCL) == 0) {
        // A pure control send may go out before the connection is confirmed.
        if ((state & SS_ISCONFIRMING) == 0 && !(resid == 0 && clen != 0)) {
          error = ENOTCONN;
          goto release;
        }
      } else if (addr == nullptr) {
        error = (prflags & PR_CONNREQUIRED) ? ENOTCONN : EDESTADDRREQ;
        goto release;
      }
    }
    long space = sbspace(&so->so_snd);
    if (flags & MSG_OOB) space += 1024;
    if ((atomic && resid > static_cast<long>(so->so_snd.sb_hiwat)) ||
        clen > static_cast<long>(so->so_snd.sb_hiwat)) {
      error = EMSGSIZE;
      goto release;
    }
    if (space < resid + clen &&
        (atomic || space < so->so_snd.sb_lowat || space < clen)) {
      SOCK_LOCK(so);
      bool nbio = (so->so_state & SS_NBIO) != 0;
      SOCK_UNLOCK(so);
      if (nbio || (flags & MSG_NBIO)) {
        error = EWOULDBLOCK;
        goto release;
      }
      // Room for the whole rest of this write is what surely lets it go on.
      const long want = resid + clen;
      if (so->so_snd.sb_want == 0 || want < so->so_snd.sb_want) so->so_snd.sb_want = want;
      sbunlock(&so->so_snd);
      if (sent_together.held()) {
        // The room comes from the peer's answer to what is held: send it
        // first, then look at the room again.
        SOCKBUF_UNLOCK(&so->so_snd);
        sent_together.give_up();
        SOCKBUF_LOCK(&so->so_snd);
        goto restart;
      }
      error = sbwait(&so->so_snd);
      if (error != 0) goto out_locked;
      goto restart;
    }
    SOCKBUF_UNLOCK(&so->so_snd);
    sent_together.hold();
    space -= clen;
    do {
      mbuf** mp = &top;
      if (uio == nullptr) {
        resid = 0;
        if (flags & MSG_EOR) top->m_flags |= M_EOR;
      } else {
        do {
          mbuf* m;
          long len;
          bool first = top == nullptr;
          if (resid >= MINCLSIZE) {
            m = m_getcl(M_TRYWAIT, MT_DATA, first ? M_PKTHDR : 0);
            if (m == nullptr) {
              error = ENOBUFS;
              SOCKBUF_LOCK(&so->so_snd);
              goto release;
            }
            len = lmin3(resid, space, MCLBYTES);
          } else {
            m = first ? m_gethdr(M_TRYWAIT, MT_DATA) : m_get(M_TRYWAIT, MT_DATA);
            if (m == nullptr) {
              error = ENOBUFS;
              SOCKBUF_LOCK(&so->so_snd);
              goto release;
            }
            len = lmin3(resid, space, first ? MHLEN : MLEN);
            // Datagram protocols prepend their headers in front of the data.
            if (atomic && first && len < MHLEN) MH_ALIGN(m, static_cast<int>(len));
          }
          if (first) {
            m->m_pkthdr.len = 0;
            m->m_pkthdr.rcvif = nullptr;
          }
          space -= len;
          error = uiomove(mtod(m, void*), static_cast<int>(len), uio);
          resid = uio->uio_resid;
          m->m_len = static_cast<int>(len);
          *mp = m;
          top->m_pkthdr.len += static_cast<int>(len);
          if (error != 0) {
            SOCKBUF_LOCK(&so->so_snd);
            goto release;
          }
          mp = &m->m_next;
          if (resid <= 0) {
            if (flags & MSG_EOR) top->m_flags |= M_EOR;
            break;
          }
          // A stream's write goes to the protocol as one chain of all the
          // room takes, not a cluster at a time: the connection's lock is
          // then taken once per write instead of once per 4 KiB, which a
          // receiving thread would meet held at almost every segment.
        } while (space > 0);
      }
      if (dontroute) {
        SOCK_LOCK(so);
        so->so_options |= SO_DONTROUTE;
        SOCK_UNLOCK(so);
      }
      // The chain, the address and the control data belong to the protocol
      // from here on, whatever it answers.
      error = so->so_proto->pr_usrreqs->pru_send(so, send_kind(so, flags, resid, space), top,
                                                 addr, control, td);
      if (dontroute) {
        SOCK_LOCK(so);
        so->so_options &= static_cast<uint16_t>(~SO_DONTROUTE);
        SOCK_UNLOCK(so);
      }
      clen = 0;
      control = nullptr;
      top = nullptr;
      if (error != 0) {
        SOCKBUF_LOCK(&so->so_snd);
        goto release;
      }
    } while (resid != 0 && space > 0);
    SOCKBUF_LOCK(&so->so_snd);
  } while (resid != 0);

release:
  sbunlock(&so->so_snd);
out_locked:
  SOCKBUF_UNLOCK(&so->so_snd);
out:
  m_freem(top);
  m_freem(control);
  return error;
}

}  // namespace ovtcpip

// soreceive: moves received bytes, addresses and control data out of the
// receive buffer into the caller's request.
//
// Runs on the caller's thread. The long-term lock of the receive buffer is
// held for the whole call, so readers of one socket go one after the other.
// The buffer mutex is released while bytes are copied out and while the
// protocol hears that data was read; protocol input may append meanwhile, so
// the buffer's head is read again after every such gap. The protocol is told
// (pru_rcvd) without the buffer mutex, the order TCP input takes its locks in.

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/malloc.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/uio.h"

namespace ovtcpip {

namespace {

// After the head of the buffer changed: link the rest of the first record to
// the next record again and fix the tail pointers.
void sockbuf_pushsync(socket_buffer* sb, mbuf* nextrecord) {
  SOCKBUF_LOCK_ASSERT(sb);
  if (sb->sb_mb != nullptr)
    sb->sb_mb->m_nextpkt = nextrecord;
  else
    sb->sb_mb = nextrecord;
  if (sb->sb_mb == nullptr) {
    sb->sb_mbtail = nullptr;
    sb->sb_lastrecord = nullptr;
  } else if (sb->sb_mb->m_nextpkt == nullptr) {
    sb->sb_lastrecord = sb->sb_mb;
  }
}

// Out-of-band data is kept by the protocol, not in the buffer.
int soreceive_rcvoob(socket* so, uio* uio, int flags) {
  mbuf* m = m_get(M_TRYWAIT, MT_DATA);
  if (m == nullptr) return ENOBUFS;
  int error = so->so_proto->pr_usrreqs->pru_rcvoob(so, m, flags & MSG_PEEK);
  if (error == 0) {
    do {
      int len = uio->uio_resid < m->m_len ? uio->uio_resid : m->m_len;
      error = uiomove(mtod(m, void*), len, uio);
      m = m_free(m);
    } while (uio->uio_resid != 0 && error == 0 && m != nullptr);
  }
  m_freem(m);
  return error;
}

// Tells the protocol that the user took data, without the buffer mutex.
void so_rcvd_unlocked(socket* so, int flags) {
  SOCKBUF_UNLOCK(&so->so_rcv);
  {
    qn_output_run sent_together;
    so->so_proto->pr_usrreqs->pru_rcvd(so, flags);
  }
  SOCKBUF_LOCK(&so->so_rcv);
}

}  // namespace

int soreceive(socket* so, sockaddr** psa, uio* uio, mbuf** mp0, mbuf** controlp, int* flagsp) {
  protosw* pr = so->so_proto;
  mbuf** mp = mp0;
  int orig_resid = uio->uio_resid;
  int error = 0;
  int flags;

  if (psa != nullptr) *psa = nullptr;
  if (controlp != nullptr) *controlp = nullptr;
  flags = flagsp != nullptr ? (*flagsp & ~MSG_EOR) : 0;
  if (flags & MSG_OOB) return soreceive_rcvoob(so, uio, flags);
  if (mp != nullptr) *mp = nullptr;

  SOCK_LOCK(so);
  bool confirming = (so->so_state & SS_ISCONFIRMING) != 0;
  SOCK_UNLOCK(so);
  if ((pr->pr_flags & PR_WANTRCVD) && confirming && uio->uio_resid != 0)
    pr->pr_usrreqs->pru_rcvd(so, 0);

  SOCKBUF_LOCK(&so->so_rcv);
restart:
  error = sblock(&so->so_rcv, (flags & MSG_DONTWAIT) ? M_NOWAIT : M_WAITOK);
  if (error != 0) goto out;
  {
    socket_buffer* sb = &so->so_rcv;
    mbuf* m = sb->sb_mb;
    // Wait for more when there is nothing, or when there is less than asked
    // and less than the low-water mark (or WAITALL could be satisfied whole),
    // unless a record boundary or an atomic protocol makes a short read right.
    if (m == nullptr ||
        ((flags & MSG_DONTWAIT) == 0 && static_cast<int64_t>(sb->sb_cc) < uio->uio_resid &&
         (static_cast<int64_t>(sb->sb_cc) < sb->sb_lowat ||
          ((flags & MSG_WAITALL) && static_cast<uint32_t>(uio->uio_resid) <= sb->sb_hiwat)) &&
         m->m_nextpkt == nullptr && (pr->pr_flags & PR_ATOMIC) == 0)) {
      if (so->so_error != 0) {
        if (m != nullptr) goto dontblock;
        error = so->so_error;
        if ((flags & MSG_PEEK) == 0) so->so_error = 0;
        goto release;
      }
      if (sb->sb_state & SBS_CANTRCVMORE) {
        if (m != nullptr) goto dontblock;
        goto release;
      }
      for (mbuf* n = m; n != nullptr; n = n->m_next) {
        if (n->m_type == MT_OOBDATA || (n->m_flags & M_EOR)) goto dontblock;
      }
      if ((so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) == 0 &&
          (pr->pr_flags & PR_CONNREQUIRED)) {
        error = ENOTCONN;
        goto release;
      }
      if (uio->uio_resid == 0) goto release;
      if ((so->so_state & SS_NBIO) || (flags & (MSG_DONTWAIT | MSG_NBIO))) {
        error = EWOULDBLOCK;
        goto release;
      }
      sbunlock(sb);
      error = sbwait(sb);
      if (error != 0) goto out;
      goto restart;
    }
  }

dontblock: {
  socket_buffer* sb = &so->so_rcv;
  mbuf* m = sb->sb_mb;
  mbuf* nextrecord = m->m_nextpkt;
  int type = 0;
  int moff = 0;
  int offset = 0;

  if (pr->pr_flags & PR_ADDR) {
    orig_resid = 0;
    if (psa != nullptr) *psa = sodupsockaddr(mtod(m, sockaddr*), M_NOWAIT);
    if (flags & MSG_PEEK) {
      m = m->m_next;
    } else {
      sbfree(sb, m);
      sb->sb_mb = m_free(m);
      m = sb->sb_mb;
      sockbuf_pushsync(sb, nextrecord);
    }
  }

  // Control mbufs at the front of the record: copied when peeking, else
  // unlinked and handed to the domain, the caller or the free list.
  if (m != nullptr && m->m_type == MT_CONTROL) {
    mbuf* cm = nullptr;
    mbuf** cme = &cm;
    do {
      if (flags & MSG_PEEK) {
        if (controlp != nullptr) {
          *controlp = m_copym(m, 0, m->m_len, M_DONTWAIT);
          if (*controlp != nullptr) controlp = &(*controlp)->m_next;
        }
        m = m->m_next;
      } else {
        sbfree(sb, m);
        sb->sb_mb = m->m_next;
        m->m_next = nullptr;
        *cme = m;
        cme = &(*cme)->m_next;
        m = sb->sb_mb;
      }
    } while (m != nullptr && m->m_type == MT_CONTROL);
    if ((flags & MSG_PEEK) == 0) sockbuf_pushsync(sb, nextrecord);
    while (cm != nullptr) {
      mbuf* cmn = cm->m_next;
      cm->m_next = nullptr;
      if (pr->pr_domain->dom_externalize != nullptr) {
        SOCKBUF_UNLOCK(sb);
        error = pr->pr_domain->dom_externalize(cm, controlp);
        SOCKBUF_LOCK(sb);
      } else if (controlp != nullptr) {
        *controlp = cm;
      } else {
        m_freem(cm);
      }
      if (controlp != nullptr) {
        while (*controlp != nullptr) controlp = &(*controlp)->m_next;
      }
      cm = cmn;
    }
    if ((flags & MSG_PEEK) == 0) {
      m = sb->sb_mb;
      nextrecord = m != nullptr ? m->m_nextpkt : nullptr;
    }
    orig_resid = 0;
  }
  if (m != nullptr) {
    type = m->m_type;
    if (type == MT_OOBDATA) flags |= MSG_OOB;
  }

  // Data: one kind per call (out-of-band or normal), stopping at the
  // out-of-band mark and after an end of record.
  while (m != nullptr && uio->uio_resid > 0 && error == 0) {
    if (m->m_type == MT_OOBDATA) {
      if (type != MT_OOBDATA) break;
    } else if (type == MT_OOBDATA) {
      break;
    }
    sb->sb_state &= ~SBS_RCVATMARK;
    int len = uio->uio_resid;
    if (so->so_oobmark != 0 && len > static_cast<int>(so->so_oobmark) - offset)
      len = static_cast<int>(so->so_oobmark) - offset;
    if (len > m->m_len - moff) len = m->m_len - moff;

    if (mp == nullptr) {
      SOCKBUF_UNLOCK(sb);
      error = uiomove(mtod(m, char*) + moff, len, uio);
      SOCKBUF_LOCK(sb);
      if (error != 0) {
        // The address is gone already: drop the rest of the record so that
        // every record still starts with its address.
        if ((pr->pr_flags & PR_ATOMIC) && (flags & MSG_PEEK) == 0) sbdroprecord_locked(sb);
        goto release;
      }
    } else {
      uio->uio_resid -= len;
    }

    if (len == m->m_len - moff) {
      if (m->m_flags & M_EOR) flags |= MSG_EOR;
      if (flags & MSG_PEEK) {
        m = m->m_next;
        moff = 0;
      } else {
        nextrecord = m->m_nextpkt;
        sbfree(sb, m);
        if (mp != nullptr) {
          *mp = m;
          mp = &m->m_next;
          sb->sb_mb = m = m->m_next;
          *mp = nullptr;
        } else {
          sb->sb_mb = m_free(m);
          m = sb->sb_mb;
        }
        sockbuf_pushsync(sb, nextrecord);
      }
    } else if (flags & MSG_PEEK) {
      moff += len;
    } else {
      if (mp != nullptr) {
        *mp = m_copym(m, 0, len, M_DONTWAIT);
        if (*mp == nullptr) {
          // No mbuf for the copy: the bytes stay in the buffer.
          uio->uio_resid += len;
          break;
        }
      }
      m->m_data += len;
      m->m_len -= len;
      sb->sb_cc -= len;
    }

    if (so->so_oobmark != 0) {
      if ((flags & MSG_PEEK) == 0) {
        so->so_oobmark -= len;
        if (so->so_oobmark == 0) {
          sb->sb_state |= SBS_RCVATMARK;
          break;
        }
      } else {
        offset += len;
        if (offset == static_cast<int>(so->so_oobmark)) break;
      }
    }
    if (flags & MSG_EOR) break;

    // WAITALL on a stream: the record is used up, more is wanted and nothing
    // else is queued. Let the protocol open its window, then wait. A peek
    // never goes on: it would start again at the head and hand the same
    // bytes out twice.
    while ((flags & MSG_WAITALL) && (flags & MSG_PEEK) == 0 && m == nullptr && uio->uio_resid > 0 &&
           (pr->pr_flags & PR_ATOMIC) == 0 && nextrecord == nullptr) {
      if (so->so_error != 0 || (sb->sb_state & SBS_CANTRCVMORE)) break;
      if ((pr->pr_flags & PR_WANTRCVD) && so->so_pcb != nullptr) so_rcvd_unlocked(so, flags);
      // The protocol may have queued data (or shut the side) while the mutex
      // was free; sleeping then would wait for a wakeup already sent.
      if (sb->sb_mb == nullptr && so->so_error == 0 && (sb->sb_state & SBS_CANTRCVMORE) == 0) {
        // The long-term lock goes for the sleep, as for every sleep here, so
        // that a shutdown of the receive side (sorflush) can take it.
        sbunlock(sb);
        error = sbwait(sb);
        (void)sblock(sb, M_WAITOK);  // no time limit: cannot fail
        if (error != 0) goto release;
      }
      m = sb->sb_mb;
      if (m != nullptr) nextrecord = m->m_nextpkt;
    }
  }

  if (m != nullptr && (pr->pr_flags & PR_ATOMIC)) {
    flags |= MSG_TRUNC;
    if ((flags & MSG_PEEK) == 0) sbdroprecord_locked(sb);
  }
  if ((flags & MSG_PEEK) == 0) {
    if (m == nullptr) {
      sb->sb_mb = nextrecord;
      if (sb->sb_mb == nullptr) {
        sb->sb_mbtail = nullptr;
        sb->sb_lastrecord = nullptr;
      } else if (nextrecord->m_nextpkt == nullptr) {
        sb->sb_lastrecord = nextrecord;
      }
    }
    // From a socket upcall the protocol answers on its own way back.
    if ((flags & MSG_SOCALLBCK) == 0 && (pr->pr_flags & PR_WANTRCVD) && so->so_pcb != nullptr)
      so_rcvd_unlocked(so, flags);
  }
  if (orig_resid == uio->uio_resid && orig_resid != 0 && (flags & MSG_EOR) == 0 &&
      (sb->sb_state & SBS_CANTRCVMORE) == 0) {
    sbunlock(sb);
    goto restart;
  }
  if (flagsp != nullptr) *flagsp |= flags;
}

release:
  sbunlock(&so->so_rcv);
out:
  SOCKBUF_UNLOCK(&so->so_rcv);
  return error;
}

}  // namespace ovtcpip

// Socket buffers: space accounting and limits, appending and dropping data,
// the long-term buffer lock and the sleep/wakeup protocol.
//
// A buffer is a list of records linked through the first mbuf of each record
// (m_nextpkt); the mbufs of one record are linked through m_next. A stream
// socket's buffer is one record that grows at its tail. sb_mbtail and
// sb_lastrecord keep every append constant-time.
//
// Any thread may run these: the callers' threads in send and receive, the
// input threads when protocols queue data, the callout threads. sb_mtx guards
// all of a buffer's fields.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ovtcpip/sys/event.h"
#include "ovtcpip/sys/malloc.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/systm.h"

namespace ovtcpip {

uint32_t sb_max = SB_MAX;

namespace {

// Data, header and out-of-band mbufs are payload; everything else (control
// messages, addresses) is counted in sb_ctl as well.
bool is_payload(const mbuf* m) {
  return m->m_type == MT_DATA || m->m_type == MT_HEADER || m->m_type == MT_OOBDATA;
}

}  // namespace

void SOCKBUF_LOCK_ASSERT(socket_buffer* sb) { mtx_assert(&sb->sb_mtx, MA_OWNED); }

void sballoc(socket_buffer* sb, mbuf* m) {
  sb->sb_cc += m->m_len;
  if (!is_payload(m)) sb->sb_ctl += m->m_len;
  sb->sb_mbcnt += MSIZE;
  if (m->m_flags & M_EXT) sb->sb_mbcnt += m->m_ext.ext_size;
}

void sbfree(socket_buffer* sb, mbuf* m) {
  sb->sb_cc -= m->m_len;
  if (!is_payload(m)) sb->sb_ctl -= m->m_len;
  sb->sb_mbcnt -= MSIZE;
  if (m->m_flags & M_EXT) sb->sb_mbcnt -= m->m_ext.ext_size;
}

// ---- reservations ----

int sbreserve_locked(socket_buffer* sb, uint32_t cc, socket*, call_context*) {
  SOCKBUF_LOCK_ASSERT(sb);
  if (cc > SB_MAX_ADJ) return 0;
  sb->sb_hiwat = cc;
  uint32_t storage = cc * SB_EFFICIENCY;
  sb->sb_mbmax = storage < sb_max ? storage : sb_max;
  if (static_cast<int64_t>(sb->sb_lowat) > static_cast<int64_t>(sb->sb_hiwat))
    sb->sb_lowat = static_cast<int32_t>(sb->sb_hiwat);
  return 1;
}

int sbreserve(socket_buffer* sb, uint32_t cc, socket* so, call_context* td) {
  SOCKBUF_LOCK(sb);
  int ok = sbreserve_locked(sb, cc, so, td);
  SOCKBUF_UNLOCK(sb);
  return ok;
}

// Lock order: send buffer, then receive buffer.
int soreserve(socket* so, uint32_t sndcc, uint32_t rcvcc) {
  SOCKBUF_LOCK(&so->so_snd);
  SOCKBUF_LOCK(&so->so_rcv);
  int error = 0;
  if (sbreserve_locked(&so->so_snd, sndcc, so, nullptr) == 0) {
    error = ENOBUFS;
  } else if (sbreserve_locked(&so->so_rcv, rcvcc, so, nullptr) == 0) {
    sbrelease_locked(&so->so_snd, so);
    error = ENOBUFS;
  } else {
    if (so->so_rcv.sb_lowat == 0) so->so_rcv.sb_lowat = 1;
    if (so->so_snd.sb_lowat == 0) so->so_snd.sb_lowat = MCLBYTES;
    if (static_cast<int64_t>(so->so_snd.sb_lowat) > static_cast<int64_t>(so->so_snd.sb_hiwat))
      so->so_snd.sb_lowat = static_cast<int32_t>(so->so_snd.sb_hiwat);
  }
  SOCKBUF_UNLOCK(&so->so_rcv);
  SOCKBUF_UNLOCK(&so->so_snd);
  return error;
}

void sbrelease_locked(socket_buffer* sb, socket*) {
  SOCKBUF_LOCK_ASSERT(sb);
  sbflush_locked(sb);
  sb->sb_hiwat = 0;
  sb->sb_mbmax = 0;
}

void sbrelease(socket_buffer* sb, socket* so) {
  SOCKBUF_LOCK(sb);
  sbrelease_locked(sb, so);
  SOCKBUF_UNLOCK(sb);
}

// ---- dropping ----

void sbflush_locked(socket_buffer* sb) {
  SOCKBUF_LOCK_ASSERT(sb);
  // Zero-length mbufs keep storage accounted with nothing to count in sb_cc,
  // so drop until the storage is gone, not just the bytes.
  while (sb->sb_mbcnt != 0) {
    if (sb->sb_cc == 0 && (sb->sb_mb == nullptr || sb->sb_mb->m_len != 0)) break;
    sbdrop_locked(sb, static_cast<int>(sb->sb_cc));
  }
}

void sbflush(socket_buffer* sb) {
  SOCKBUF_LOCK(sb);
  sbflush_locked(sb);
  SOCKBUF_UNLOCK(sb);
}

void sbdrop_locked(socket_buffer* sb, int len) {
  SOCKBUF_LOCK_ASSERT(sb);
  mbuf* m = sb->sb_mb;
  mbuf* next = m != nullptr ? m->m_nextpkt : nullptr;
  while (len > 0) {
    if (m == nullptr) {
      if (next == nullptr) break;  // callers never drop more than sb_cc
      m = next;
      next = m->m_nextpkt;
      continue;
    }
    if (m->m_len > len) {
      m->m_len -= len;
      m->m_data += len;
      sb->sb_cc -= len;
      if (!is_payload(m)) sb->sb_ctl -= len;
      break;
    }
    len -= m->m_len;
    sbfree(sb, m);
    m = m_free(m);
  }
  while (m != nullptr && m->m_len == 0) {
    sbfree(sb, m);
    m = m_free(m);
  }
  if (m != nullptr) {
    sb->sb_mb = m;
    m->m_nextpkt = next;
  } else {
    sb->sb_mb = next;
  }
  m = sb->sb_mb;
  if (m == nullptr) {
    sb->sb_mbtail = nullptr;
    sb->sb_lastrecord = nullptr;
  } else if (m->m_nextpkt == nullptr) {
    sb->sb_lastrecord = m;
  }
}

void sbdrop(socket_buffer* sb, int len) {
  SOCKBUF_LOCK(sb);
  sbdrop_locked(sb, len);
  SOCKBUF_UNLOCK(sb);
}

void sbdroprecord_locked(socket_buffer* sb) {
  SOCKBUF_LOCK_ASSERT(sb);
  mbuf* m = sb->sb_mb;
  if (m != nullptr) {
    sb->sb_mb = m->m_nextpkt;
    do {
      sbfree(sb, m);
      m = m_free(m);
    } while (m != nullptr);
  }
  if (sb->sb_mb == nullptr) {
    sb->sb_mbtail = nullptr;
    sb->sb_lastrecord = nullptr;
  }
}

void sbdroprecord(socket_buffer* sb) {
  SOCKBUF_LOCK(sb);
  sbdroprecord_locked(sb);
  SOCKBUF_UNLOCK(sb);
}

// ---- appending ----

// Appends chain m after n (the buffer's tail, or null for an empty buffer).
// Small mbufs are copied into the free room at the end of n so that a stream
// of small segments does not hold one mbuf per segment; an end-of-record mark
// anywhere in m ends up on the last mbuf.
void sbcompress(socket_buffer* sb, mbuf* m, mbuf* n) {
  SOCKBUF_LOCK_ASSERT(sb);
  int eor = 0;
  while (m != nullptr) {
    eor |= m->m_flags & M_EOR;
    if (m->m_len == 0) {
      mbuf* o = m->m_next != nullptr ? m->m_next : n;
      if (eor == 0 || (o != nullptr && o->m_type == m->m_type)) {
        if (sb->sb_lastrecord == m) sb->sb_lastrecord = m->m_next;
        m = m_free(m);
        continue;
      }
    }
    if (n != nullptr && (n->m_flags & M_EOR) == 0 && M_WRITABLE(n) && m->m_len <= MCLBYTES / 4 &&
        m->m_len <= M_TRAILINGSPACE(n) && n->m_type == m->m_type) {
      std::memcpy(mtod(n, char*) + n->m_len, mtod(m, char*), static_cast<size_t>(m->m_len));
      n->m_len += m->m_len;
      sb->sb_cc += m->m_len;
      if (!is_payload(m)) sb->sb_ctl += m->m_len;
      m = m_free(m);
      continue;
    }
    if (n != nullptr)
      n->m_next = m;
    else
      sb->sb_mb = m;
    sb->sb_mbtail = m;
    sballoc(sb, m);
    n = m;
    m->m_flags &= ~M_EOR;
    m = m->m_next;
    n->m_next = nullptr;
  }
  if (eor != 0 && n != nullptr) n->m_flags |= eor;
}

void sbappendstream_locked(socket_buffer* sb, mbuf* m) {
  SOCKBUF_LOCK_ASSERT(sb);
  sbcompress(sb, m, sb->sb_mbtail);
  sb->sb_lastrecord = sb->sb_mb;
}

void sbappendstream(socket_buffer* sb, mbuf* m) {
  SOCKBUF_LOCK(sb);
  sbappendstream_locked(sb, m);
  SOCKBUF_UNLOCK(sb);
}

int sbappendaddr_locked(socket_buffer* sb, const sockaddr* asa, mbuf* m0, mbuf* control) {
  SOCKBUF_LOCK_ASSERT(sb);
  long space = asa->sa_len;
  if (m0 != nullptr) space += (m0->m_flags & M_PKTHDR) ? m0->m_pkthdr.len : m_length(m0, nullptr);
  mbuf* n = nullptr;  // last mbuf of the control chain
  for (mbuf* c = control; c != nullptr; c = c->m_next) {
    space += c->m_len;
    n = c;
  }
  if (space > sbspace(sb)) return 0;
  if (asa->sa_len > MLEN) return 0;
  mbuf* m = m_get(M_DONTWAIT, MT_SONAME);
  if (m == nullptr) return 0;
  m->m_len = asa->sa_len;
  std::memcpy(mtod(m, char*), asa, asa->sa_len);
  if (n != nullptr)
    n->m_next = m0;
  else
    control = m0;
  m->m_next = control;
  mbuf* last = m;
  for (mbuf* p = m; p != nullptr; p = p->m_next) {
    sballoc(sb, p);
    last = p;
  }
  if (sb->sb_lastrecord != nullptr)
    sb->sb_lastrecord->m_nextpkt = m;
  else
    sb->sb_mb = m;
  sb->sb_lastrecord = m;
  sb->sb_mbtail = last;
  return 1;
}

int sbappendaddr(socket_buffer* sb, const sockaddr* asa, mbuf* m0, mbuf* control) {
  SOCKBUF_LOCK(sb);
  int ok = sbappendaddr_locked(sb, asa, m0, control);
  SOCKBUF_UNLOCK(sb);
  return ok;
}

mbuf* sbcreatecontrol(const void* p, int size, int type, int level) {
  if (size < 0) return nullptr;
  uint32_t space = CMSG_SPACE(static_cast<uint32_t>(size));
  if (space > static_cast<uint32_t>(MCLBYTES)) return nullptr;
  mbuf* m = space > static_cast<uint32_t>(MLEN) ? m_getcl(M_DONTWAIT, MT_CONTROL, 0)
                                                : m_get(M_DONTWAIT, MT_CONTROL);
  if (m == nullptr) return nullptr;
  auto* cp = mtod(m, cmsghdr*);
  // Clusters come back with old contents: clear header and padding so that
  // nothing stale leaves the stack.
  std::memset(cp, 0, space);
  if (p != nullptr && size > 0) std::memcpy(CMSG_DATA(cp), p, static_cast<size_t>(size));
  m->m_len = static_cast<int>(space);
  cp->cmsg_len = CMSG_LEN(static_cast<uint32_t>(size));
  cp->cmsg_level = level;
  cp->cmsg_type = type;
  return m;
}

sockaddr* sodupsockaddr(const sockaddr* sa, int) {
  auto* sa2 = static_cast<sockaddr*>(std::malloc(sa->sa_len != 0 ? sa->sa_len : 1));
  if (sa2 != nullptr && sa->sa_len != 0) std::memcpy(sa2, sa, sa->sa_len);
  return sa2;
}

// ---- long-term lock, sleeping and waking ----

int sb_lock(socket_buffer* sb) {
  SOCKBUF_LOCK_ASSERT(sb);
  while (sb->sb_flags & SB_LOCK) {
    sb->sb_flags |= SB_WANT;
    int error = msleep(&sb->sb_lockwait, &sb->sb_mtx, PSOCK, "sblock", 0);
    if (error != 0) return error;
  }
  sb->sb_flags |= SB_LOCK;
  return 0;
}

int sblock(socket_buffer* sb, int wf) {
  SOCKBUF_LOCK_ASSERT(sb);
  if (sb->sb_flags & SB_LOCK) return wf == M_WAITOK ? sb_lock(sb) : EWOULDBLOCK;
  sb->sb_flags |= SB_LOCK;
  return 0;
}

void sbunlock(socket_buffer* sb) {
  SOCKBUF_LOCK_ASSERT(sb);
  sb->sb_flags &= ~SB_LOCK;
  if (sb->sb_flags & SB_WANT) {
    sb->sb_flags &= ~SB_WANT;
    wakeup(&sb->sb_lockwait);
  }
}

int sbwait(socket_buffer* sb) {
  SOCKBUF_LOCK_ASSERT(sb);
  sb->sb_flags |= SB_WAIT;
  return msleep(&sb->sb_datawait, &sb->sb_mtx, PSOCK, "sbwait", sb->sb_timeo);
}

namespace {

// The upcall runs without the buffer's mutex; what it needs is read before
// the mutex goes, since another thread may change the flags right after.
// Sleepers are woken after the mutex is released: each one's first act is to
// take that mutex, and a wake-up under it would have them block on it at once.
// The condition outlives the call: the caller's hold on the socket (its PCB
// lock or reference) keeps the socket alive.
void wake(socket* so, socket_buffer* sb, bool sleepers) {
  SOCKBUF_LOCK_ASSERT(sb);
  sb->sb_flags &= ~SB_SEL;
  bool wake_sleepers = false;
  if (sleepers && (sb->sb_flags & SB_WAIT)) {
    sb->sb_flags &= ~SB_WAIT;
    sb->sb_want = 0;  // each woken writer that sleeps again says its need again
    wake_sleepers = true;
  }
  KNOTE_LOCKED(&sb->sb_knotes, 0);
  bool upcall = (sb->sb_flags & SB_UPCALL) != 0;
  auto* fn = so->so_upcall;
  void* arg = so->so_upcallarg;
  SOCKBUF_UNLOCK(sb);
  if (wake_sleepers) wakeup(&sb->sb_datawait);
  if (upcall && fn != nullptr) fn(so, arg, M_DONTWAIT);
}

}  // namespace

void sowakeup(socket* so, socket_buffer* sb) { wake(so, sb, true); }

void sowwakeup_acked_locked(socket* so, bool all_acked) {
  socket_buffer* sb = &so->so_snd;
  SOCKBUF_LOCK_ASSERT(sb);
  if (!sb_notify(sb)) {
    SOCKBUF_UNLOCK(sb);
    return;
  }
  long enough = static_cast<long>(sb->sb_hiwat / 3);
  if (enough < sb->sb_lowat) enough = sb->sb_lowat;
  if (sb->sb_want > 0 && sb->sb_want < enough) enough = sb->sb_want;
  wake(so, sb, all_acked || sbspace(sb) >= enough);
}

void sorwakeup_locked(socket* so) {
  SOCKBUF_LOCK_ASSERT(&so->so_rcv);
  if (sb_notify(&so->so_rcv))
    sowakeup(so, &so->so_rcv);
  else
    SOCKBUF_UNLOCK(&so->so_rcv);
}

namespace {

// The sockets a held run owes a receive wake-up, each referenced so that it
// outlives the run whatever the run or its owner does to it.
thread_local int rcv_wakeups_held = 0;
thread_local std::vector<socket*> rcv_wakeups_owed;

}  // namespace

void sorwakeup_data_locked(socket* so) {
  socket_buffer* sb = &so->so_rcv;
  SOCKBUF_LOCK_ASSERT(sb);
  // A socket without a descriptor reference (still in a listen queue, or
  // closed while its connection lives on) is freed by rules that no
  // reference may delay: it is woken at once.
  if (rcv_wakeups_held == 0 || so->so_count == 0) {
    sorwakeup_locked(so);
    return;
  }
  if ((sb->sb_flags & SB_WAKE_OWED) == 0) {
    sb->sb_flags |= SB_WAKE_OWED;
    soref(so);  // the socket lock is the receive buffer's mutex
    rcv_wakeups_owed.push_back(so);
  }
  SOCKBUF_UNLOCK(sb);
}

void sorwakeup_hold() { rcv_wakeups_held++; }

void sorwakeup_release() {
  if (rcv_wakeups_held == 0 || --rcv_wakeups_held > 0) return;
  std::vector<socket*> owed;
  owed.swap(rcv_wakeups_owed);
  for (socket* so : owed) {
    SOCKBUF_LOCK(&so->so_rcv);
    so->so_rcv.sb_flags &= ~SB_WAKE_OWED;
    sorwakeup_locked(so);
    ACCEPT_LOCK();
    SOCK_LOCK(so);
    sorele(so);  // may free it
  }
  // Keep the capacity for the next run.
  if (rcv_wakeups_owed.empty()) {
    owed.clear();
    rcv_wakeups_owed.swap(owed);
  }
}

void sowwakeup_locked(socket* so) {
  SOCKBUF_LOCK_ASSERT(&so->so_snd);
  if (sb_notify(&so->so_snd))
    sowakeup(so, &so->so_snd);
  else
    SOCKBUF_UNLOCK(&so->so_snd);
}

void sorwakeup(socket* so) {
  SOCKBUF_LOCK(&so->so_rcv);
  sorwakeup_locked(so);
}

void sowwakeup(socket* so) {
  SOCKBUF_LOCK(&so->so_snd);
  sowwakeup_locked(so);
}

}  // namespace ovtcpip

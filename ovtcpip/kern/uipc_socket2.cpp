// Connection state as the protocols report it, and sockets for incoming
// connections on a listening socket.
//
// The protocols call these from the input thread (TCP input), the callout
// threads (TCP timers) and the callers' threads (user requests). Each takes
// the locks it needs: accept_mtx before the socket lock; the wakeups of a
// buffer run with that buffer's mutex and release it.

#include "ovtcpip/sys/event.h"
#include "ovtcpip/sys/malloc.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/systm.h"

namespace ovtcpip {

// ---- accept queues (accept_mtx held) ----

void soq_insert_tail(so_queue_head* q, socket* so) {
  // Appending at the tail keeps arrival order, so the first entry is the oldest. The matching
  // length counter and the SQ_ flag are left to the caller, which must change them under the same
  // hold of accept_mtx.
  so->so_list.next = nullptr;
  so->so_list.prev = q->last;
  if (q->last != nullptr)
    q->last->so_list.next = so;
  else
    q->first = so;
  q->last = so;
}

// The socket must really be on q. One with both links null is taken for the sole entry, so passing
// an unqueued socket would set first and last to null and lose the whole queue.
void soq_remove(so_queue_head* q, socket* so) {
  if (so->so_list.prev != nullptr)
    so->so_list.prev->so_list.next = so->so_list.next;
  else
    q->first = so->so_list.next;
  if (so->so_list.next != nullptr)
    so->so_list.next->so_list.prev = so->so_list.prev;
  else
    q->last = so->so_list.prev;
  so->so_list.next = nullptr;
  so->so_list.prev = nullptr;
}

// ---- references ----

void soref(socket* so) {
  SOCK_LOCK_ASSERT(so);
  so->so_count++;
}

// Enter with both locks held. Do not touch so afterwards: if the count reaches zero it goes to
// sofree with the locks still held, otherwise both are released here.
void sorele(socket* so) {
  ACCEPT_LOCK_ASSERT();
  SOCK_LOCK_ASSERT(so);
  // A count already at zero is not decremented, so it cannot wrap, and the socket still goes to
  // sofree.
  if (so->so_count > 0) so->so_count--;
  if (so->so_count == 0) {
    sofree(so);
  } else {
    SOCK_UNLOCK(so);
    ACCEPT_UNLOCK();
  }
}

// ---- connection state ----

void soisconnecting(socket* so) {
  SOCK_LOCK(so);
  so->so_state &= ~(SS_ISCONNECTED | SS_ISDISCONNECTING);
  so->so_state |= SS_ISCONNECTING;
  SOCK_UNLOCK(so);
}

void soisconnected(socket* so) {
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  so->so_state &= ~(SS_ISCONNECTING | SS_ISDISCONNECTING | SS_ISCONFIRMING);
  so->so_state |= SS_ISCONNECTED;
  socket* head = so->so_head;
  // A socket that is not waiting on a head's incomplete queue skips this block and has its own
  // sleepers, readers and writers woken below.
  if (head != nullptr && (so->so_qstate & SQ_INCOMP)) {
    if ((so->so_options & SO_ACCEPTFILTER) == 0) {
      // The queue links, counters and so_qstate belong to accept_mtx, which stays held until the
      // move between queues is complete, so no thread holding it sees the socket on neither queue.
      SOCK_UNLOCK(so);
      soq_remove(&head->so_incomp, so);
      head->so_incqlen--;
      so->so_qstate &= ~SQ_INCOMP;
      soq_insert_tail(&head->so_comp, so);
      head->so_qlen++;
      so->so_qstate |= SQ_COMP;
      ACCEPT_UNLOCK();
      sorwakeup(head);
      // One accept sleeper per completed connection.
      ACCEPT_LOCK();
      wakeup_one(&head->so_timeo);
      ACCEPT_UNLOCK();
    } else {
      // With an accept filter the socket stays on so_incomp; only the upcall is installed here.
      ACCEPT_UNLOCK();
      so->so_upcall = head->so_accf->so_accept_filter->accf_callback;
      so->so_upcallarg = head->so_accf->so_accept_filter_arg;
      so->so_rcv.sb_flags |= SB_UPCALL;
      // With the option cleared, the next soisconnected on this socket takes the branch above and
      // moves it to so_comp.
      so->so_options &= ~SO_ACCEPTFILTER;
      auto* fn = so->so_upcall;
      void* arg = so->so_upcallarg;
      SOCK_UNLOCK(so);
      fn(so, arg, M_DONTWAIT);
    }
    return;
  }
  SOCK_UNLOCK(so);
  ACCEPT_UNLOCK();
  SOCK_LOCK(so);
  wakeup(&so->so_timeo);
  SOCK_UNLOCK(so);
  sorwakeup(so);
  sowwakeup(so);
}

void soisdisconnecting(socket* so) {
  SOCKBUF_LOCK(&so->so_rcv);
  so->so_state &= ~SS_ISCONNECTING;
  so->so_state |= SS_ISDISCONNECTING;
  so->so_rcv.sb_state |= SBS_CANTRCVMORE;
  // This wakeup releases the receive mutex, so the send mutex below is taken without it.
  sorwakeup_locked(so);
  SOCKBUF_LOCK(&so->so_snd);
  so->so_snd.sb_state |= SBS_CANTSENDMORE;
  sowwakeup_locked(so);
  SOCK_LOCK(so);
  wakeup(&so->so_timeo);
  SOCK_UNLOCK(so);
}

void soisdisconnected(socket* so) {
  SOCKBUF_LOCK(&so->so_rcv);
  so->so_state &= ~(SS_ISCONNECTING | SS_ISCONNECTED | SS_ISDISCONNECTING);
  so->so_state |= SS_ISDISCONNECTED;
  so->so_rcv.sb_state |= SBS_CANTRCVMORE;
  sorwakeup_locked(so);
  SOCKBUF_LOCK(&so->so_snd);
  so->so_snd.sb_state |= SBS_CANTSENDMORE;
  // Unsent bytes are discarded, while bytes already received stay in so_rcv, where soreceive still
  // delivers them before reporting the end.
  sbdrop_locked(&so->so_snd, static_cast<int>(so->so_snd.sb_cc));
  sowwakeup_locked(so);
  SOCK_LOCK(so);
  wakeup(&so->so_timeo);
  SOCK_UNLOCK(so);
}

// The caller holds the send mutex on entry and no longer holds it on return, because the wakeup
// releases it.
void socantsendmore_locked(socket* so) {
  SOCKBUF_LOCK_ASSERT(&so->so_snd);
  so->so_snd.sb_state |= SBS_CANTSENDMORE;
  sowwakeup_locked(so);
}

void socantsendmore(socket* so) {
  SOCKBUF_LOCK(&so->so_snd);
  socantsendmore_locked(so);
}

void socantrcvmore_locked(socket* so) {
  SOCKBUF_LOCK_ASSERT(&so->so_rcv);
  so->so_rcv.sb_state |= SBS_CANTRCVMORE;
  sorwakeup_locked(so);
}

void socantrcvmore(socket* so) {
  SOCKBUF_LOCK(&so->so_rcv);
  socantrcvmore_locked(so);
}

// ---- incoming connections ----

socket* sonewconn(socket* head, int connstatus) {
  ACCEPT_LOCK();
  // Only completed connections count here. With so_qlimit 5 the bound is 15 / 2 = 7, so a new
  // connection is refused once so_qlen is 8.
  bool over = head->so_qlen > 3 * head->so_qlimit / 2;
  ACCEPT_UNLOCK();
  if (over) return nullptr;

  socket* so = soalloc(M_NOWAIT);
  if (so == nullptr) return nullptr;

  // The head may be changed by its owner meanwhile (options, buffer sizes):
  // copy what the new socket inherits under the head's locks.
  SOCKBUF_LOCK(&head->so_snd);
  SOCK_LOCK(head);
  so->so_type = head->so_type;
  // SO_ACCEPTFILTER is inherited, which is what later sends soisconnected into its filter branch.
  so->so_options = head->so_options & ~SO_ACCEPTCONN;
  so->so_linger = head->so_linger;
  so->so_state = head->so_state | SS_NOFDREF;
  so->so_proto = head->so_proto;
  uint32_t snd_hiwat = head->so_snd.sb_hiwat, rcv_hiwat = head->so_rcv.sb_hiwat;
  int32_t snd_lowat = head->so_snd.sb_lowat, rcv_lowat = head->so_rcv.sb_lowat;
  int32_t snd_timeo = head->so_snd.sb_timeo, rcv_timeo = head->so_rcv.sb_timeo;
  bool filtered = (head->so_options & SO_ACCEPTFILTER) != 0;
  SOCK_UNLOCK(head);
  SOCKBUF_UNLOCK(&head->so_snd);

  so->so_head = head;
  knlist_init(&so->so_rcv.sb_knotes, SOCKBUF_MTX(&so->so_rcv), nullptr, nullptr, nullptr);
  knlist_init(&so->so_snd.sb_knotes, SOCKBUF_MTX(&so->so_snd), nullptr, nullptr, nullptr);
  if (soreserve(so, snd_hiwat, rcv_hiwat) != 0 ||
      so->so_proto->pr_usrreqs->pru_attach(so, 0, nullptr) != 0) {
    // The socket is on neither queue yet, so clearing the head pointer is enough before freeing
    // it.
    so->so_head = nullptr;
    sodealloc(so);
    return nullptr;
  }
  SOCKBUF_LOCK(&so->so_snd);
  so->so_snd.sb_lowat = snd_lowat;
  so->so_snd.sb_timeo = snd_timeo;
  SOCKBUF_UNLOCK(&so->so_snd);
  SOCK_LOCK(so);
  so->so_rcv.sb_lowat = rcv_lowat;
  so->so_rcv.sb_timeo = rcv_timeo;
  // A filtered connection starts on the incomplete queue even if the protocol reports it as
  // connected.
  if (filtered) connstatus = 0;
  so->so_state |= static_cast<uint16_t>(connstatus);
  SOCK_UNLOCK(so);

  ACCEPT_LOCK();
  if (connstatus != 0) {
    soq_insert_tail(&head->so_comp, so);
    so->so_qstate |= SQ_COMP;
    head->so_qlen++;
    ACCEPT_UNLOCK();
    sorwakeup(head);
    ACCEPT_LOCK();
    wakeup_one(&head->so_timeo);
    ACCEPT_UNLOCK();
  } else {
    // The incomplete queue is bounded by the listen limit: the oldest
    // half-open connection makes room for the new one.
    while (head->so_incqlen > head->so_qlimit) {
      // With so_qlimit 5, a queue of 5 grows to 6 without eviction; at 6 the oldest is removed
      // first, leaving 5 before the insert.
      socket* sp = soq_first(&head->so_incomp);
      soq_remove(&head->so_incomp, sp);
      head->so_incqlen--;
      sp->so_qstate &= ~SQ_INCOMP;
      // The victim is fully detached before accept_mtx is dropped for soabort, so no other thread
      // can pick it from the queue, and the loop reads the length again afterwards.
      sp->so_head = nullptr;
      ACCEPT_UNLOCK();
      soabort(sp);
      ACCEPT_LOCK();
    }
    soq_insert_tail(&head->so_incomp, so);
    so->so_qstate |= SQ_INCOMP;
    head->so_incqlen++;
    ACCEPT_UNLOCK();
  }
  return so;
}

}  // namespace ovtcpip

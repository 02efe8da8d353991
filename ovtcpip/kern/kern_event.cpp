// Event queues (kqueue): registration of watches, collection of ready
// events, and the lists through which watched objects report changes.
//
// Lock order: an object's list lock (a socket buffer's mutex, the interface's
// list lock) before a queue's lock; the descriptor-table lock before
// kq_global before a queue's lock. A watch marked in flux may be worked on
// without the queue lock; every other thread that meets it sleeps on the
// queue's wait channel until the flux ends.

#include <climits>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ovtcpip/sys/event.h"
#include "ovtcpip/sys/file.h"
#include "ovtcpip/sys/filedesc.h"
#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/proc.h"
#include "ovtcpip/sys/stat.h"
#include "ovtcpip/sys/sysproto.h"
#include "ovtcpip/sys/systm.h"
#include "ovtcpip/sys/time.h"

namespace ovtcpip {

struct kqueue {
  mtx kq_lock;        // guards everything below
  int kq_refcnt;      // 1 while open, plus one per call in progress
  kqueue* kq_list;    // next queue of the descriptor table (table lock)
  knote* kq_head;     // ready list, in order of becoming ready
  knote** kq_tail;
  int kq_count;       // watches on the ready list
  knlist kq_sel;      // watches on this queue itself (kept empty)
  filedesc* kq_fdp;
  int kq_state;       // KQ_ bits
  int kq_knlistsize;  // entries of kq_knlist, a multiple of KQEXTENT
  knote** kq_knlist;  // per-descriptor watch lists, index = ident
  cv kq_wait;         // collectors ("kqread") and flux waiters ("kqflxwt")
  cv kq_closecv;      // the closing thread waits for other references ("kqclose")
};

mtx kq_global;
mtx knlist_lock;
mtx filterops_lock;

namespace {

constexpr int KQ_SLEEP = 0x02;     // a collector sleeps for events
constexpr int KQ_FLUXWAIT = 0x04;  // a thread waits for a watch in flux
constexpr int KQ_CLOSING = 0x10;
constexpr int KQEXTENT = 256;      // per-descriptor array grows by this many entries
constexpr int KQ_NEVENTS = 8;      // records moved per copy
constexpr long MAX_WAIT_SECONDS = 24 * 60 * 60;

void KQ_LOCK(kqueue* kq) { mtx_lock(&kq->kq_lock); }
void KQ_UNLOCK(kqueue* kq) { mtx_unlock(&kq->kq_lock); }
void KQ_UNLOCK_FLUX(kqueue* kq) {
  if ((kq->kq_state & KQ_FLUXWAIT) != 0) {
    kq->kq_state &= ~KQ_FLUXWAIT;
    wakeup(&kq->kq_wait);
  }
  KQ_UNLOCK(kq);
}
void KQ_FLUX_SLEEP(kqueue* kq) {
  kq->kq_state |= KQ_FLUXWAIT;
  msleep(&kq->kq_wait, &kq->kq_lock, PSOCK, "kqflxwt", 0);
}
void KQ_GLOBAL_LOCK(int* haslck) {
  if (*haslck == 0) mtx_lock(&kq_global);
  *haslck = 1;
}
void KQ_GLOBAL_UNLOCK(int* haslck) {
  if (*haslck != 0) mtx_unlock(&kq_global);
  *haslck = 0;
}

// The list lock of a watch's object, if it is on one. The list is returned so
// that the unlock matches even when the event function took the watch off.
knlist* KN_LIST_LOCK(knote* kn) {
  knlist* knl = kn->kn_knlist;
  if (knl != nullptr) knl->kl_lock(knl->kl_lockarg);
  return knl;
}
void KN_LIST_UNLOCK(knlist* knl) {
  if (knl != nullptr) knl->kl_unlock(knl->kl_lockarg);
}

// ---- the ready list (queue lock held) ----
void tq_insert_tail(kqueue* kq, knote* kn) {
  kn->kn_tqe_next = nullptr;
  kn->kn_tqe_prev = kq->kq_tail;
  *kq->kq_tail = kn;
  kq->kq_tail = &kn->kn_tqe_next;
}
void tq_remove(kqueue* kq, knote* kn) {
  if (kn->kn_tqe_next != nullptr)
    kn->kn_tqe_next->kn_tqe_prev = kn->kn_tqe_prev;
  else
    kq->kq_tail = kn->kn_tqe_prev;
  *kn->kn_tqe_prev = kn->kn_tqe_next;
}

void kqueue_wakeup(kqueue* kq) {
  if ((kq->kq_state & KQ_SLEEP) != 0) {
    kq->kq_state &= ~KQ_SLEEP;
    wakeup(&kq->kq_wait);
  }
}

void knote_enqueue(knote* kn) {
  kqueue* kq = kn->kn_kq;
  tq_insert_tail(kq, kn);
  kn->kn_status |= KN_QUEUED;
  kq->kq_count++;
  kqueue_wakeup(kq);
}

void knote_dequeue(knote* kn) {
  kqueue* kq = kn->kn_kq;
  tq_remove(kq, kn);
  kn->kn_status &= ~KN_QUEUED;
  kq->kq_count--;
}

void KNOTE_ACTIVATE(knote* kn) {
  kn->kn_status |= KN_ACTIVE;
  if ((kn->kn_status & (KN_QUEUED | KN_DISABLED)) == 0) knote_enqueue(kn);
}

knote* knote_alloc() { return static_cast<knote*>(std::calloc(1, sizeof(knote))); }
void knote_free(knote* kn) { std::free(kn); }

// ---- filters ----

int filt_fileattach(knote* kn) { return kn->kn_fp->f_ops->fo_kqfilter(kn->kn_fp, kn); }
int filt_nullattach(knote*) { return ENXIO; }

filterops file_filtops = {1, filt_fileattach, nullptr, nullptr};
filterops null_filtops = {0, filt_nullattach, nullptr, nullptr};

struct sysfilt {
  filterops* for_fop;
  int for_refcnt;  // under filterops_lock
};
sysfilt sysfilt_ops[EVFILT_SYSCOUNT] = {
    {&file_filtops, 0},  // EVFILT_READ
    {&file_filtops, 0},  // EVFILT_WRITE
    {&file_filtops, 0},  // EVFILT_NETDEV
};

// Filters run from -1 to -EVFILT_SYSCOUNT; ~filt is the table index.
filterops* kqueue_fo_find(int filt) {
  if (filt >= 0 || filt + EVFILT_SYSCOUNT < 0) return nullptr;
  mtx_lock(&filterops_lock);
  sysfilt_ops[~filt].for_refcnt++;
  if (sysfilt_ops[~filt].for_fop == nullptr) sysfilt_ops[~filt].for_fop = &null_filtops;
  filterops* fop = sysfilt_ops[~filt].for_fop;
  mtx_unlock(&filterops_lock);
  return fop;
}

void kqueue_fo_release(int filt) {
  if (filt >= 0 || filt + EVFILT_SYSCOUNT < 0) return;
  mtx_lock(&filterops_lock);
  sysfilt_ops[~filt].for_refcnt--;
  mtx_unlock(&filterops_lock);
}

// A read watch on an event queue is accepted but never fires: it gets an
// event function that answers "not ready" and joins no list.
void filt_kqdetach(knote*) {}
int filt_kqueue(knote*, long) { return 0; }
filterops kqread_filtops = {1, nullptr, filt_kqdetach, filt_kqueue};

// ---- the default list lock functions ----
void knlist_mtx_lock(void* arg) { mtx_lock(static_cast<mtx*>(arg)); }
void knlist_mtx_unlock(void* arg) { mtx_unlock(static_cast<mtx*>(arg)); }
int knlist_mtx_locked(void*) { return 1; }

// ---- queue references ----

int kqueue_aquire(file* fp, kqueue** kqp) {
  auto* kq = static_cast<kqueue*>(fp->f_data);
  if (fp->f_type != DTYPE_KQUEUE || kq == nullptr) return EBADF;
  *kqp = kq;
  KQ_LOCK(kq);
  if ((kq->kq_state & KQ_CLOSING) != 0) {
    KQ_UNLOCK(kq);
    return EBADF;
  }
  kq->kq_refcnt++;
  KQ_UNLOCK(kq);
  return 0;
}

void kqueue_release(kqueue* kq) {
  KQ_LOCK(kq);
  kq->kq_refcnt--;
  if ((kq->kq_state & KQ_CLOSING) != 0) cv_broadcast(&kq->kq_closecv);
  KQ_UNLOCK(kq);
}

// Grows the per-descriptor array to cover ident.
int kqueue_expand(kqueue* kq, filterops* fops, uintptr_t ident) {
  if (fops->f_isfd == 0) return 0;
  int fd = static_cast<int>(ident);
  KQ_LOCK(kq);
  int size = kq->kq_knlistsize;
  KQ_UNLOCK(kq);
  if (size > fd) return 0;
  while (size <= fd) size += KQEXTENT;
  auto* list = static_cast<knote**>(std::calloc(static_cast<size_t>(size), sizeof(knote*)));
  if (list == nullptr) return ENOMEM;
  KQ_LOCK(kq);
  if (kq->kq_knlistsize > fd) {
    std::free(list);  // grown meanwhile
  } else {
    if (kq->kq_knlist != nullptr) {
      std::memcpy(list, kq->kq_knlist, static_cast<size_t>(kq->kq_knlistsize) * sizeof(knote*));
      std::free(kq->kq_knlist);
    }
    kq->kq_knlistsize = size;
    kq->kq_knlist = list;
  }
  KQ_UNLOCK(kq);
  return 0;
}

// Queue lock held: pushes the watch on its descriptor's list.
int knote_attach(knote* kn, kqueue* kq) {
  if (kn->kn_fop->f_isfd == 0) return EINVAL;
  if (static_cast<int>(kn->kn_id) >= kq->kq_knlistsize) return ENOMEM;
  knote** list = &kq->kq_knlist[kn->kn_id];
  kn->kn_link = *list;
  *list = kn;
  return 0;
}

// The watch must be in flux (or new), the queue lock not held.
void knote_drop(knote* kn, call_context* td) {
  kqueue* kq = kn->kn_kq;
  KQ_LOCK(kq);
  knote** pp = &kq->kq_knlist[kn->kn_id];
  while (*pp != kn) pp = &(*pp)->kn_link;
  *pp = kn->kn_link;
  if ((kn->kn_status & KN_QUEUED) != 0) knote_dequeue(kn);
  KQ_UNLOCK_FLUX(kq);
  if (kn->kn_fp != nullptr) fdrop(kn->kn_fp, td);
  kn->kn_fp = nullptr;
  kqueue_fo_release(kn->kn_filter);
  kn->kn_fop = nullptr;
  knote_free(kn);
}

// Detaches (when attached) and drops a watch that the caller marked in flux.
void knote_detach_drop(knote* kn, call_context* td) {
  if ((kn->kn_status & KN_DETACHED) == 0) kn->kn_fop->f_detach(kn);
  knote_drop(kn, td);
}

// Queue locked: drops every watch on descriptor slot `slot`, waiting out the
// ones in flux. The queue lock is let go around each drop.
void kqueue_drop_slot_locked(kqueue* kq, int slot, call_context* td) {
  knote* kn;
  while ((kn = kq->kq_knlist[slot]) != nullptr) {
    if ((kn->kn_status & KN_INFLUX) != 0) {
      KQ_FLUX_SLEEP(kq);
      continue;
    }
    kn->kn_status |= KN_INFLUX;
    KQ_UNLOCK(kq);
    knote_detach_drop(kn, td);
    KQ_LOCK(kq);
  }
}

void knlist_remove_kq(knlist* knl, knote* kn, int knlislocked, int kqislocked) {
  if (!knlislocked) knl->kl_lock(knl->kl_lockarg);
  knote** pp = &knl->kl_list;
  while (*pp != nullptr && *pp != kn) pp = &(*pp)->kn_selnext;
  if (*pp == kn) *pp = kn->kn_selnext;
  kn->kn_selnext = nullptr;
  kn->kn_knlist = nullptr;
  if (!knlislocked) knl->kl_unlock(knl->kl_lockarg);
  if (!kqislocked) KQ_LOCK(kn->kn_kq);
  kn->kn_status |= KN_DETACHED;
  if (!kqislocked) KQ_UNLOCK(kn->kn_kq);
}

int kqueue_register(kqueue* kq, struct kevent* kev, call_context* td) {
  filterops* fops = kqueue_fo_find(kev->filter);
  if (fops == nullptr) return EINVAL;
  int filter = kev->filter;

  knote* tkn = knote_alloc();  // spare, taken when a new watch is added
  file* fp = nullptr;
  knote* kn = nullptr;
  int haskqglobal = 0;
  int error = 0;

findkn:
  if (fops->f_isfd != 0) {
    if (kev->ident > static_cast<uint32_t>(INT_MAX)) {
      error = EBADF;
      goto done;
    }
    error = fget(td, static_cast<int>(kev->ident), &fp);
    if (error != 0) goto done;
    if ((kev->flags & EV_ADD) != 0) {
      error = kqueue_expand(kq, fops, kev->ident);
      if (error != 0) goto done;
    }
    if (fp->f_type == DTYPE_KQUEUE) {
      // A queue may not watch itself; watching another one takes kq_global.
      if (fp->f_data == kq) {
        error = EINVAL;
        goto done;
      }
      KQ_GLOBAL_LOCK(&haskqglobal);
    }
    KQ_LOCK(kq);
    kn = nullptr;
    if (static_cast<int>(kev->ident) < kq->kq_knlistsize) {
      for (kn = kq->kq_knlist[kev->ident]; kn != nullptr; kn = kn->kn_link)
        if (kev->filter == kn->kn_filter) break;
    }
  } else {
    error = EINVAL;
    goto done;
  }

  if (kn != nullptr && (kn->kn_status & KN_INFLUX) != 0) {
    // The flux holder may need kq_global; the file is let go without the
    // queue lock, since a last drop closes the object.
    KQ_GLOBAL_UNLOCK(&haskqglobal);
    KQ_FLUX_SLEEP(kq);
    KQ_UNLOCK(kq);
    fdrop(fp, td);
    fp = nullptr;
    goto findkn;
  }

  if (kn == nullptr && (kev->flags & EV_ADD) == 0) {
    KQ_UNLOCK(kq);
    error = ENOENT;
    goto done;
  }

  if ((kev->flags & EV_ADD) != 0) {
    knlist* knl;
    if (kn == nullptr) {
      kn = tkn;
      tkn = nullptr;
      if (kn == nullptr) {
        KQ_UNLOCK(kq);
        error = ENOMEM;
        goto done;
      }
      kn->kn_fp = fp;  // the watch keeps the file reference
      kn->kn_kq = kq;
      kn->kn_fop = fops;  // and the filter's use count
      fp = nullptr;
      fops = nullptr;
      kn->kn_sfflags = kev->fflags;
      kn->kn_sdata = kev->data;
      kev->fflags = 0;
      kev->data = 0;
      kn->kn_kevent = *kev;
      kn->kn_kevent.flags &= static_cast<uint16_t>(~(EV_ADD | EV_DELETE | EV_ENABLE | EV_DISABLE));
      kn->kn_status = KN_INFLUX | KN_DETACHED;
      error = knote_attach(kn, kq);
      KQ_UNLOCK(kq);
      if (error != 0) {
        // Not on any list yet: give the references back by hand.
        fp = kn->kn_fp;
        fops = kn->kn_fop;
        tkn = kn;
        goto done;
      }
      error = kn->kn_fop->f_attach(kn);
      if (error != 0) {
        knote_drop(kn, td);
        goto done;
      }
      knl = KN_LIST_LOCK(kn);
    } else {
      kn->kn_status |= KN_INFLUX;
      KQ_UNLOCK(kq);
      knl = KN_LIST_LOCK(kn);
      kn->kn_sfflags = kev->fflags;
      kn->kn_sdata = kev->data;
      kn->kn_kevent.udata = kev->udata;
    }
    int event = kn->kn_fop->f_event(kn, 0);
    KQ_LOCK(kq);
    if (event) KNOTE_ACTIVATE(kn);
    kn->kn_status &= ~KN_INFLUX;
    KN_LIST_UNLOCK(knl);
  } else if ((kev->flags & EV_DELETE) != 0) {
    kn->kn_status |= KN_INFLUX;
    KQ_UNLOCK(kq);
    knote_detach_drop(kn, td);
    goto done;
  }

  if ((kev->flags & EV_DISABLE) != 0 && (kn->kn_status & KN_DISABLED) == 0)
    kn->kn_status |= KN_DISABLED;
  if ((kev->flags & EV_ENABLE) != 0 && (kn->kn_status & KN_DISABLED) != 0) {
    kn->kn_status &= ~KN_DISABLED;
    if ((kn->kn_status & KN_ACTIVE) != 0 && (kn->kn_status & KN_QUEUED) == 0) knote_enqueue(kn);
  }
  KQ_UNLOCK_FLUX(kq);

done:
  KQ_GLOBAL_UNLOCK(&haskqglobal);
  if (fp != nullptr) fdrop(fp, td);
  if (tkn != nullptr) knote_free(tkn);
  if (fops != nullptr) kqueue_fo_release(filter);
  return error;
}

// Time-out in ticks for what is left until the deadline.
int wait_ticks(const timeval* tv) {
  if (tv->tv_sec > MAX_WAIT_SECONDS) return static_cast<int>(MAX_WAIT_SECONDS) * hz;
  return tvtohz(tv);
}

bool timeval_reached(const timeval& now, const timeval& deadline) {
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_usec >= deadline.tv_usec);
}

int kqueue_scan(kqueue* kq, int maxevents, kevent_copyops* k_ops, const ::timespec* tsp,
                struct kevent* keva, call_context* td) {
  int count = maxevents;
  int nkev = 0;
  int error = 0;
  int haskqglobal = 0;
  timeval atv{0, 0};
  int timeout = 0;
  knote* marker = nullptr;
  struct kevent* kevp = keva;
  int written = 0;

  if (maxevents == 0) goto done_nl;
  if (tsp != nullptr) {
    atv.tv_sec = static_cast<long>(tsp->tv_sec);
    atv.tv_usec = tsp->tv_nsec / 1000;
    if (itimerfix(&atv) != 0) {
      error = EINVAL;
      goto done_nl;
    }
    // A zero time-out still waits one tick.
    timeout = (tsp->tv_sec == 0 && tsp->tv_nsec == 0) ? 1 : wait_ticks(&atv);
    timeval rtv;
    getmicrouptime(&rtv);
    timevaladd(&atv, &rtv);  // the deadline
  }
  marker = knote_alloc();
  if (marker == nullptr) {
    error = ENOMEM;
    goto done_nl;
  }
  marker->kn_status = KN_MARKER;
  KQ_LOCK(kq);
  goto start;

retry:
  if (atv.tv_sec != 0 || atv.tv_usec != 0) {
    timeval rtv;
    getmicrouptime(&rtv);
    if (timeval_reached(rtv, atv)) goto done;
    timeval ttv = atv;
    timevalsub(&ttv, &rtv);
    timeout = wait_ticks(&ttv);
  }

start:
  kevp = keva;
  if (kq->kq_count == 0) {
    kq->kq_state |= KQ_SLEEP;
    error = msleep(&kq->kq_wait, &kq->kq_lock, PSOCK | PCATCH, "kqread", timeout);
    if (error == 0) goto retry;
    if (error == EWOULDBLOCK) error = 0;  // time-out: no events, no error
    goto done;
  }

  tq_insert_tail(kq, marker);
  while (count != 0) {
    knote* kn = kq->kq_head;
    if ((kn->kn_status == KN_MARKER && kn != marker) || (kn->kn_status & KN_INFLUX) != 0) {
      KQ_FLUX_SLEEP(kq);
      continue;
    }
    tq_remove(kq, kn);
    if ((kn->kn_status & KN_DISABLED) != 0) {
      kn->kn_status &= ~KN_QUEUED;
      kq->kq_count--;
      continue;
    }
    if (kn == marker) {
      // Watches this pass held in flux, and the marker itself, may have
      // waiters on kq_wait; this thread may sleep there next (retry) and
      // would not wake them.
      if ((kq->kq_state & KQ_FLUXWAIT) != 0) {
        kq->kq_state &= ~KQ_FLUXWAIT;
        wakeup(&kq->kq_wait);
      }
      if (count == maxevents) goto retry;
      goto done;
    }
    if ((kn->kn_flags & EV_ONESHOT) != 0) {
      kn->kn_status &= ~KN_QUEUED;
      kn->kn_status |= KN_INFLUX;
      kq->kq_count--;
      *kevp = kn->kn_kevent;
      KQ_UNLOCK(kq);
      if ((kn->kn_status & KN_KQUEUE) != 0) KQ_GLOBAL_LOCK(&haskqglobal);
      knote_detach_drop(kn, td);
      KQ_LOCK(kq);
    } else {
      kn->kn_status |= KN_INFLUX;
      KQ_UNLOCK(kq);
      if ((kn->kn_status & KN_KQUEUE) != 0) KQ_GLOBAL_LOCK(&haskqglobal);
      knlist* knl = KN_LIST_LOCK(kn);
      if (kn->kn_fop->f_event(kn, 0) == 0) {
        // No longer ready: a level-triggered watch leaves the list.
        KQ_LOCK(kq);
        kn->kn_status &= ~(KN_QUEUED | KN_ACTIVE | KN_INFLUX);
        kq->kq_count--;
        KN_LIST_UNLOCK(knl);
        continue;
      }
      *kevp = kn->kn_kevent;
      KQ_LOCK(kq);
      if ((kn->kn_flags & EV_CLEAR) != 0) {
        kn->kn_data = 0;
        kn->kn_fflags = 0;
        kn->kn_status &= ~(KN_QUEUED | KN_ACTIVE);
        kq->kq_count--;
      } else {
        tq_insert_tail(kq, kn);  // still ready: reported again by the next scan
      }
      kn->kn_status &= ~KN_INFLUX;
      KN_LIST_UNLOCK(knl);
    }
    kevp++;
    nkev++;
    count--;
    if (nkev == KQ_NEVENTS) {
      KQ_UNLOCK_FLUX(kq);
      error = k_ops->k_copyout(k_ops->arg, keva, nkev);
      if (error == 0) written += nkev;
      nkev = 0;
      kevp = keva;
      KQ_LOCK(kq);
      if (error != 0) break;
    }
  }
  tq_remove(kq, marker);

done:
  KQ_UNLOCK_FLUX(kq);
  KQ_GLOBAL_UNLOCK(&haskqglobal);
  knote_free(marker);
done_nl:
  if (nkev != 0 && error == 0) {
    error = k_ops->k_copyout(k_ops->arg, keva, nkev);
    if (error == 0) written += nkev;
  }
  // Only events that reached the caller's array are counted.
  td->td_retval[0] = written;
  return error;
}

int kevent_copyout(void* arg, struct kevent* kevp, int count) {
  auto* uap = static_cast<kevent_args*>(arg);
  if (uap->eventlist == nullptr) return EFAULT;
  std::memcpy(uap->eventlist, kevp, static_cast<size_t>(count) * sizeof(struct kevent));
  uap->eventlist += count;
  return 0;
}

int kevent_copyin(void* arg, struct kevent* kevp, int count) {
  auto* uap = static_cast<kevent_args*>(arg);
  if (uap->changelist == nullptr) return EFAULT;
  std::memcpy(kevp, uap->changelist, static_cast<size_t>(count) * sizeof(struct kevent));
  uap->changelist += count;
  return 0;
}

// ---- file operations of a queue ----

int kqueue_read(file*, uio*, int, call_context*) { return ENXIO; }
int kqueue_write(file*, uio*, int, call_context*) { return ENXIO; }
int kqueue_ioctl(file*, unsigned long, void*, call_context*) { return ENOTTY; }
int kqueue_poll(file*, int, call_context*) { return 0; }

int kqueue_stat(file*, stat* st, call_context*) {
  *st = stat{};
  st->st_blksize = 4096;
  return 0;
}

int kqueue_kqfilter(file*, knote* kn) {
  if (kn->kn_filter != EVFILT_READ) return EINVAL;
  kn->kn_status |= KN_KQUEUE;
  kn->kn_fop = &kqread_filtops;
  return 0;
}

// Runs when the last reference to the queue's file goes; waits until no
// other thread is using the queue before anything is freed.
int kqueue_close(file* fp, call_context* td) {
  kqueue* kq;
  int error = kqueue_aquire(fp, &kq);
  if (error != 0) return error;
  filedesc* fdp = kq->kq_fdp;

  KQ_LOCK(kq);
  kq->kq_state |= KQ_CLOSING;
  while (kq->kq_refcnt > 2) cv_wait(&kq->kq_closecv, &kq->kq_lock);  // open + ours

  for (int i = 0; i < kq->kq_knlistsize; i++) kqueue_drop_slot_locked(kq, i, td);
  KQ_UNLOCK(kq);

  FILEDESC_LOCK_FAST(fdp);
  for (kqueue** pp = &fdp->fd_kqlist; *pp != nullptr; pp = &(*pp)->kq_list) {
    if (*pp == kq) {
      *pp = kq->kq_list;
      break;
    }
  }
  FILEDESC_UNLOCK(fdp);

  knlist_destroy(&kq->kq_sel);
  cv_destroy(&kq->kq_wait);
  cv_destroy(&kq->kq_closecv);
  mtx_destroy(&kq->kq_lock);
  std::free(kq->kq_knlist);
  std::free(kq);
  fp->f_data = nullptr;
  return 0;
}

}  // namespace

fileops kqueueops = {kqueue_read,     kqueue_write, kqueue_ioctl, kqueue_poll,
                     kqueue_kqfilter, kqueue_stat,  kqueue_close, 0};

// Start-up pieces run once per process; later calls do nothing.
void ovtcpip_kq_global_init() {
  static std::atomic<bool> done{false};
  if (!done.exchange(true)) mtx_init(&kq_global, "kqueue order", nullptr, MTX_DEF);
}
void ovtcpip_knlist_lock_init() {
  static std::atomic<bool> done{false};
  if (!done.exchange(true)) mtx_init(&knlist_lock, "knlist lock", nullptr, MTX_DEF);
}
void ovtcpip_filterops_lock_init() {
  static std::atomic<bool> done{false};
  if (!done.exchange(true)) mtx_init(&filterops_lock, "protect sysfilt_ops", nullptr, MTX_DEF);
}

// ---- system calls ----

int syscall_kqueue(call_context* td) {
  syscall_exit_check check;
  filedesc* fdp = td->td_proc->p_fd;
  file* fp;
  int fd;
  int error = falloc(td, &fp, &fd);
  if (error != 0) return error;
  auto* kq = static_cast<kqueue*>(std::calloc(1, sizeof(kqueue)));
  if (kq == nullptr) {
    fdclose(fdp, fp, fd, td);
    fdrop(fp, td);
    return ENOMEM;
  }
  mtx_init(&kq->kq_lock, "kqueue", nullptr, MTX_DEF | MTX_DUPOK);
  kq->kq_tail = &kq->kq_head;
  kq->kq_fdp = fdp;
  kq->kq_refcnt = 1;
  knlist_init(&kq->kq_sel, &kq->kq_lock, nullptr, nullptr, nullptr);
  cv_init(&kq->kq_wait, "kqread");
  cv_init(&kq->kq_closecv, "kqclose");

  FILEDESC_LOCK_FAST(fdp);
  kq->kq_list = fdp->fd_kqlist;
  fdp->fd_kqlist = kq;
  FILE_LOCK(fp);
  fp->f_flag = FREAD | FWRITE;
  fp->f_type = DTYPE_KQUEUE;
  fp->f_data = kq;
  fp->f_ops = &kqueueops;
  FILE_UNLOCK(fp);
  FILEDESC_UNLOCK(fdp);
  fdrop(fp, td);
  td->td_retval[0] = fd;
  return 0;
}

int kern_kevent(call_context* td, int fd, int nchanges, int nevents, kevent_copyops* k_ops,
                const ::timespec* timeout) {
  if (nchanges < 0 || nevents < 0) return EINVAL;
  file* fp;
  int error = fget(td, fd, &fp);
  if (error != 0) return error;
  kqueue* kq;
  error = kqueue_aquire(fp, &kq);
  if (error != 0) {
    fdrop(fp, td);
    return error;
  }

  struct kevent keva[KQ_NEVENTS];
  int nerrors = 0;
  while (nchanges > 0) {
    int n = nchanges > KQ_NEVENTS ? KQ_NEVENTS : nchanges;
    error = k_ops->k_copyin(k_ops->arg, keva, n);
    if (error != 0) goto done;
    for (int i = 0; i < n; i++) {
      struct kevent* kevp = &keva[i];
      kevp->flags &= static_cast<uint16_t>(~EV_SYSFLAGS);
      error = kqueue_register(kq, kevp, td);
      if (error != 0) {
        if (nevents == 0) goto done;
        kevp->flags = EV_ERROR;
        kevp->data = error;
        // A report that could not be written is no event: the copy error
        // ends the call instead.
        error = k_ops->k_copyout(k_ops->arg, kevp, 1);
        if (error != 0) goto done;
        nevents--;
        nerrors++;
      }
    }
    nchanges -= n;
  }
  if (nerrors != 0) {
    td->td_retval[0] = nerrors;
    error = 0;
    goto done;
  }
  error = kqueue_scan(kq, nevents, k_ops, timeout, keva, td);

done:
  kqueue_release(kq);
  fdrop(fp, td);
  return error;
}

int syscall_kevent(call_context* td, kevent_args* uap) {
  syscall_exit_check check;
  // A missing array with room asked for is refused before anything is
  // registered or taken off the ready list.
  if ((uap->nevents > 0 && uap->eventlist == nullptr) ||
      (uap->nchanges > 0 && uap->changelist == nullptr))
    return EFAULT;
  kevent_args args = *uap;  // the copy functions advance the array pointers
  kevent_copyops k_ops{&args, kevent_copyout, kevent_copyin};
  return kern_kevent(td, uap->fd, uap->nchanges, uap->nevents, &k_ops, uap->timeout);
}

// ---- watch lists ----

void KNOTE(knlist* list, long hint, int islocked) {
  if (list == nullptr) return;
  if (!islocked) list->kl_lock(list->kl_lockarg);
  knote* next;
  for (knote* kn = list->kl_list; kn != nullptr; kn = next) {
    next = kn->kn_selnext;  // the event function may take the watch off
    kqueue* kq = kn->kn_kq;
    KQ_LOCK(kq);
    if ((kn->kn_status & KN_INFLUX) == 0) {
      kn->kn_status |= KN_HASKQLOCK;
      if (kn->kn_fop->f_event(kn, hint)) KNOTE_ACTIVATE(kn);
      kn->kn_status &= ~KN_HASKQLOCK;
    }
    KQ_UNLOCK(kq);
  }
  if (!islocked) list->kl_unlock(list->kl_lockarg);
}

void knlist_add(knlist* knl, knote* kn, int islocked) {
  if (!islocked) knl->kl_lock(knl->kl_lockarg);
  kn->kn_selnext = knl->kl_list;
  knl->kl_list = kn;
  kn->kn_knlist = knl;
  if (!islocked) knl->kl_unlock(knl->kl_lockarg);
  KQ_LOCK(kn->kn_kq);
  kn->kn_status &= ~KN_DETACHED;
  KQ_UNLOCK(kn->kn_kq);
}

void knlist_remove(knlist* knl, knote* kn, int islocked) {
  knlist_remove_kq(knl, kn, islocked, 0);
}

void knlist_remove_inevent(knlist* knl, knote* kn) {
  knlist_remove_kq(knl, kn, 1, (kn->kn_status & KN_HASKQLOCK) != 0);
}

int knlist_empty(knlist* knl) { return knl->kl_list == nullptr; }

void knlist_init(knlist* knl, void* lock, void (*kl_lock)(void*), void (*kl_unlock)(void*),
                 int (*kl_locked)(void*)) {
  knl->kl_lockarg = lock != nullptr ? lock : &knlist_lock;
  knl->kl_lock = kl_lock != nullptr ? kl_lock : knlist_mtx_lock;
  knl->kl_unlock = kl_unlock != nullptr ? kl_unlock : knlist_mtx_unlock;
  knl->kl_locked = kl_locked != nullptr ? kl_locked : knlist_mtx_locked;
  knl->kl_list = nullptr;
}

void knlist_destroy(knlist* knl) {
  knl->kl_lockarg = nullptr;
  knl->kl_lock = nullptr;
  knl->kl_unlock = nullptr;
  knl->kl_locked = nullptr;
}

// Table locked (by close): every queue of the table drops its watches on fd.
void knote_fdclose(call_context* td, int fd) {
  filedesc* fdp = td->td_proc->p_fd;
  for (kqueue* kq = fdp->fd_kqlist; kq != nullptr; kq = kq->kq_list) {
    KQ_LOCK(kq);
    if (kq->kq_knlistsize > fd) kqueue_drop_slot_locked(kq, fd, td);
    KQ_UNLOCK_FLUX(kq);
  }
}

}  // namespace ovtcpip

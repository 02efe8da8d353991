// Callouts: one thread per armed callout.
//
// The callout record holds only a pointer to a heap core shared with the
// callout's thread, so that the record's owner can be freed while the thread
// is still inside a handler. The core's lock guards every field below it.
//
// Ownership of the core: without a thread, callout_destroy frees it. With a
// thread that is only waiting, callout_destroy wakes it, joins it (the thread
// runs no foreign code on that path, so the join is bounded) and frees the core.
// With a thread that is running the handler (on another thread, or this very
// thread destroying its own callout), callout_destroy must not wait: the
// handler may be blocked on a lock the destroyer holds. It marks the core
// orphaned and detaches the thread, which frees the core when the handler
// returns. The thread reads nothing but the core, so the owner's record may be
// gone by then.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "ovtcpip/sys/callout.h"
#include "ovtcpip/sys/condvar.h"

namespace ovtcpip {

struct callout_core {
  mtx lock;                 // the callout's own lock
  cv wake;                  // resets, stops and destroys signal the thread here
  int period;               // ms between firings, at least 1
  void (*func)(void*);
  void* arg;
  std::atomic<int> flags;   // CALLOUT_*; read without the lock by handlers
  boost_thread* thread;     // null until the first callout_reset
  int firing;               // the thread is running the handler, lock released
  int orphaned;             // destroyed while firing: the thread frees the core
};

namespace {

// The core whose handler this thread is running, for callout_current_destroyed.
thread_local callout_core* running_core = nullptr;

void set_flag(callout_core* k, int f) { k->flags.fetch_or(f, std::memory_order_relaxed); }
void clear_flag(callout_core* k, int f) { k->flags.fetch_and(~f, std::memory_order_relaxed); }
int has_flag(const callout_core* k, int f) { return k->flags.load(std::memory_order_relaxed) & f; }

void free_core(callout_core* k) {
  cv_destroy(&k->wake);
  mtx_destroy(&k->lock);
  delete k;
}

// Body of a callout's thread. Runs until the callout is destroyed.
void* callout_thread(void* p) {
  auto* k = static_cast<callout_core*>(p);
  // The handle already names this thread: callout_reset stored it under the
  // core's lock before this thread could take that lock. Writing it again here
  // would race with a destroyer that reads it to join.
  mtx_lock(&k->lock);
  while (!has_flag(k, CALLOUT_DESTROYED)) {
    if (has_flag(k, CALLOUT_ACTIVE)) {
      set_flag(k, CALLOUT_PENDING);
      int rc = cv_timedwait(&k->wake, &k->lock, k->period);
      clear_flag(k, CALLOUT_PENDING);
      // Woken before the period ran out (reset, stop, destroy or spuriously):
      // start over, so a reset restarts the period from the moment of the reset.
      if (rc != EWOULDBLOCK) continue;
      if (has_flag(k, CALLOUT_DESTROYED)) break;
      if (k->func != nullptr) {
        void (*func)(void*) = k->func;
        void* arg = k->arg;
        k->firing = 1;
        mtx_unlock(&k->lock);
        running_core = k;
        func(arg);  // no stack lock held
        running_core = nullptr;
        mtx_assert_none_held();
        mtx_lock(&k->lock);
        k->firing = 0;
        if (k->orphaned) {
          // Destroyed while the handler ran; nobody joins this thread.
          mtx_unlock(&k->lock);
          free_core(k);
          return nullptr;
        }
      }
    } else {
      // Idle: look at the flags at least once a second.
      cv_timedwait(&k->wake, &k->lock, 1000);
    }
    mtx_unlock(&k->lock);
    mtx_lock(&k->lock);
  }
  mtx_unlock(&k->lock);
  return nullptr;
}

}  // namespace

void callout_init(callout* c, int) {
  auto* k = new (std::nothrow) callout_core();
  if (k == nullptr) {
    std::fprintf(stderr, "callout_init: out of memory\n");
    std::abort();
  }
  mtx_init(&k->lock, "callout", nullptr, MTX_DEF);
  cv_init(&k->wake, "callout");
  k->period = 1;
  k->flags.store(0, std::memory_order_relaxed);
  c->c_core = k;
}

int callout_reset(callout* c, int ticks, void (*func)(void*), void* arg) {
  callout_core* k = c->c_core;
  if (k == nullptr) return 0;  // destroyed
  if (ticks < 1) ticks = 1;
  int was_pending = 0;
  mtx_lock(&k->lock);
  k->period = ticks;
  k->func = func;
  k->arg = arg;
  set_flag(k, CALLOUT_ACTIVE);
  if (k->thread != nullptr) {
    was_pending = has_flag(k, CALLOUT_PENDING) ? 1 : 0;
    cv_signal(&k->wake);
  } else {
    // The new thread blocks on the core's lock until we release it below.
    k->thread = boost_thread_start(callout_thread, k);
  }
  mtx_unlock(&k->lock);
  return was_pending;
}

int _callout_stop_safe(callout* c, int) {
  callout_core* k = c->c_core;
  if (k == nullptr) return 1;
  mtx_lock(&k->lock);
  if (has_flag(k, CALLOUT_ACTIVE)) {
    clear_flag(k, CALLOUT_ACTIVE);
    cv_signal(&k->wake);
  }
  mtx_unlock(&k->lock);
  return 1;
}

void callout_destroy(callout* c) {
  callout_core* k = c->c_core;
  if (k == nullptr) return;
  c->c_core = nullptr;

  mtx_lock(&k->lock);
  set_flag(k, CALLOUT_DESTROYED);
  clear_flag(k, CALLOUT_ACTIVE);
  boost_thread* t = k->thread;
  bool thread_frees = false;
  if (t != nullptr) {
    cv_signal(&k->wake);
    if (k->firing) {
      k->orphaned = 1;
      k->thread = nullptr;
      thread_frees = true;
    }
  }
  mtx_unlock(&k->lock);
  // From here on the core may only be touched when this call still owns it.

  if (t == nullptr) {
    free_core(k);
  } else if (thread_frees) {
    boost_thread_detach(t);
    boost_thread_destroy(t);
  } else {
    boost_thread_wait(t);
    boost_thread_destroy(t);
    free_core(k);
  }
}

int callout_active(const callout* c) {
  return c->c_core != nullptr && has_flag(c->c_core, CALLOUT_ACTIVE) ? 1 : 0;
}

int callout_pending(const callout* c) {
  return c->c_core != nullptr && has_flag(c->c_core, CALLOUT_PENDING) ? 1 : 0;
}

void callout_deactivate(callout* c) {
  if (c->c_core != nullptr) clear_flag(c->c_core, CALLOUT_ACTIVE);
}

int callout_current_destroyed(void) {
  return running_core != nullptr && has_flag(running_core, CALLOUT_DESTROYED) ? 1 : 0;
}

}  // namespace ovtcpip

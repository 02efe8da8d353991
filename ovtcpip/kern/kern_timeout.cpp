// Callouts: one thread per armed callout.
//
// The callout record holds only a pointer to a heap core shared with the
// callout's thread, so that the record's owner can be freed while the thread
// is still inside a handler. The core's lock guards every field below it.
//
// Timing: an armed callout has an absolute deadline on the monotonic clock.
// The thread sleeps towards the deadline it last saw; a re-arm that moves the
// deadline later only stores it, and the thread, when its wait ends, finds the
// deadline still ahead and waits again for what is left. Only a deadline
// earlier than the one the thread sleeps towards, an arming of an idle
// callout, and destruction signal the thread. A stop does not: the thread,
// waking at its old deadline, finds nothing scheduled and goes idle. The bulk
// data path re-arms the retransmission and delayed-ACK timers on nearly every
// segment, and a signal for each would cost two context switches.
//
// Pending means scheduled: callout_reset sets it, and it stays set until the
// thread takes the firing (or a stop clears it). So a handler that is already
// running, blocked on its owner's lock while the owner re-arms the callout,
// sees it pending and returns at once, as BSD handlers expect; the callout
// then fires once, at the new deadline.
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
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "ovtcpip/sys/callout.h"
#include "ovtcpip/sys/condvar.h"

namespace ovtcpip {

struct callout_core {
  mtx lock;                 // the callout's own lock
  cv wake;                  // earlier deadlines and destroys signal the thread here
  int period;               // ms between firings, at least 1
  void (*func)(void*);
  void* arg;
  std::atomic<int> flags;   // CALLOUT_*; read without the lock by handlers
  boost_thread* thread;     // null until the first callout_reset
  int64_t deadline;         // monotonic ns of the next firing, while pending
  int64_t sleeping_until;   // what the thread's wait is bounded by (below)
  int firing;               // the thread is running the handler, lock released
  int orphaned;             // destroyed while firing: the thread frees the core
  callout_stats stats;
};

namespace {

// sleeping_until: kAwake while the thread is not in a wait (starting, looking
// at the flags, or firing): it will look at the deadline before it sleeps.
constexpr int64_t kAwake = -1;
// The idle wait, which nothing but a signal ends.
constexpr int64_t kIdle = INT64_MAX;

// The core whose handler this thread is running, for callout_current_destroyed.
thread_local callout_core* running_core = nullptr;

void set_flag(callout_core* k, int f) { k->flags.fetch_or(f, std::memory_order_relaxed); }
void clear_flag(callout_core* k, int f) { k->flags.fetch_and(~f, std::memory_order_relaxed); }
int has_flag(const callout_core* k, int f) { return k->flags.load(std::memory_order_relaxed) & f; }

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void free_core(callout_core* k) {
  cv_destroy(&k->wake);
  mtx_destroy(&k->lock);
  delete k;
}

// Sleeps (lock held on entry and on return) until `until` or a signal.
void sleep_until(callout_core* k, int64_t until) {
  k->sleeping_until = until;
  k->stats.waits++;
  int rc;
  if (until == kIdle) {
    rc = cv_timedwait(&k->wake, &k->lock, 0);
  } else {
    // Whole milliseconds, rounded up: the loop re-checks the deadline, so a
    // wait that ends a little early would only cost one more wait.
    int64_t left = until - now_ns();
    int64_t ms = left <= 0 ? 1 : (left + 999999) / 1000000;
    if (ms > INT32_MAX) ms = INT32_MAX;
    rc = cv_timedwait(&k->wake, &k->lock, static_cast<int>(ms));
  }
  k->sleeping_until = kAwake;
  if (rc != EWOULDBLOCK) k->stats.early_wakeups++;
}

// Threads of callouts destroyed while firing, not yet past their cleanup.
std::atomic<int> orphans_running{0};

// Body of a callout's thread. Runs until the callout is destroyed.
void* callout_thread(void* p) {
  auto* k = static_cast<callout_core*>(p);
  // The handle already names this thread: callout_reset stored it under the
  // core's lock before this thread could take that lock. Writing it again here
  // would race with a destroyer that reads it to join.
  mtx_lock(&k->lock);
  while (!has_flag(k, CALLOUT_DESTROYED)) {
    if (!has_flag(k, CALLOUT_PENDING)) {
      sleep_until(k, kIdle);
      continue;
    }
    if (now_ns() < k->deadline) {
      sleep_until(k, k->deadline);
      continue;
    }
    // Due: the firing is taken, so the callout is no longer pending. A re-arm
    // from here on makes it pending again, which the handler's check sees.
    clear_flag(k, CALLOUT_PENDING);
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
        orphans_running.fetch_sub(1, std::memory_order_release);
        return nullptr;
      }
    }
    // Firing does not clear active: a handler that neither stopped nor
    // re-armed the callout gets it again a period from now.
    if (has_flag(k, CALLOUT_ACTIVE) && !has_flag(k, CALLOUT_PENDING)) {
      k->deadline = now_ns() + static_cast<int64_t>(k->period) * 1000000;
      set_flag(k, CALLOUT_PENDING);
    }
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
  const int64_t deadline = now_ns() + static_cast<int64_t>(ticks) * 1000000;
  mtx_lock(&k->lock);
  const int was_pending = has_flag(k, CALLOUT_PENDING) ? 1 : 0;
  k->period = ticks;
  k->func = func;
  k->arg = arg;
  k->deadline = deadline;
  set_flag(k, CALLOUT_ACTIVE | CALLOUT_PENDING);
  if (k->thread == nullptr) {
    // The new thread blocks on the core's lock until we release it below.
    k->thread = boost_thread_start(callout_thread, k);
  } else if (k->sleeping_until != kAwake && deadline < k->sleeping_until) {
    // Sooner than the thread would look again (or idle): wake it. A later
    // deadline is found when the current wait ends.
    k->stats.signals++;
    cv_signal(&k->wake);
  }
  mtx_unlock(&k->lock);
  return was_pending;
}

int _callout_stop_safe(callout* c, int) {
  callout_core* k = c->c_core;
  if (k == nullptr) return 1;
  mtx_lock(&k->lock);
  // No signal: a thread waiting for the old deadline finds nothing scheduled
  // when it wakes and goes idle. A handler already past its wait sees the
  // callout inactive.
  clear_flag(k, CALLOUT_ACTIVE | CALLOUT_PENDING);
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
      orphans_running.fetch_add(1, std::memory_order_relaxed);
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

callout_stats callout_get_stats(const callout* c) {
  callout_stats st{};
  callout_core* k = c->c_core;
  if (k == nullptr) return st;
  mtx_lock(&k->lock);
  st = k->stats;
  mtx_unlock(&k->lock);
  return st;
}

int callout_orphans_running(void) { return orphans_running.load(std::memory_order_acquire); }

int callout_current_destroyed(void) {
  return running_core != nullptr && has_flag(running_core, CALLOUT_DESTROYED) ? 1 : 0;
}

}  // namespace ovtcpip

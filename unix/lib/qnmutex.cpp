// Threading primitives on POSIX threads. See qnmutex.h.
#include "unix/lib/qnmutex.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The stack's number for "would block", which its sleeping code reports as a
// time-out. qnsys does not see the stack's errno header.
constexpr int kTimedOut = 35;
constexpr size_t kThreadStack = 0x28000;  // 163,840 bytes

[[noreturn]] void die(const char* what, int err) {
  std::fprintf(stderr, "qnsys: %s failed: %s\n", what, std::strerror(err));
  std::abort();
}

void check(int rc, const char* what) {
  if (rc != 0) die(what, rc);
}

template <typename T>
T* alloc_record() {
  T* p = new (std::nothrow) T();
  if (p == nullptr) die("allocation", ENOMEM);
  return p;
}

}  // namespace

struct boost_mutex {
  pthread_mutex_t guard;     // protects the fields below, held only briefly
  pthread_cond_t released;   // signalled when the record becomes free
  pthread_t owner;           // meaningful while held
  // Written under the guard; read without it by threads spinning for the lock.
  std::atomic<int> held;
  int depth;
  int waiters;               // threads waiting on `released`
  // How long recent spins took to see the lock free (ns); sets the next
  // spin's budget. Racy updates only skew the estimate.
  std::atomic<int> spin_estimate_ns;
};

struct boost_cond {
  pthread_cond_t cond;  // measures timed waits on CLOCK_MONOTONIC
};

struct boost_thread {
  pthread_t id;
};

// ---- mutex ----

namespace {

// Spinning: a lock held by a thread on another CPU is usually released within
// a few microseconds (the stack's critical sections are short), which is far
// less than a sleep and a wake-up cost. So a contended lock is watched for a
// short, adaptive time before the thread sleeps: the budget follows how long
// recent successful spins took, halves after a spin that failed, and never
// exceeds kMaxSpinNs. On a single CPU the holder cannot run while we spin, so
// there is no spinning.
constexpr int kMaxSpinNs = 5000;
constexpr int kMinSpinNs = 250;
constexpr int kInitialSpinEstimateNs = 1000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

bool may_spin() {
  static const bool multi = sysconf(_SC_NPROCESSORS_ONLN) > 1;
  return multi;
}

int64_t mono_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Watches m until it is free or the budget is spent; called without the guard.
void spin_while_held(boost_mutex* m) {
  int est = m->spin_estimate_ns.load(std::memory_order_relaxed);
  int budget = 2 * est + kMinSpinNs;
  if (budget > kMaxSpinNs) budget = kMaxSpinNs;
  const int64_t start = mono_ns();
  int64_t spent = 0;
  for (;;) {
    for (int i = 0; i < 16; i++) {
      if (m->held.load(std::memory_order_relaxed) == 0) {
        spent = mono_ns() - start;
        est += static_cast<int>((spent - est) / 8);
        m->spin_estimate_ns.store(est, std::memory_order_relaxed);
        return;
      }
      cpu_relax();
    }
    spent = mono_ns() - start;
    if (spent >= budget) break;
  }
  m->spin_estimate_ns.store(est / 2, std::memory_order_relaxed);
}

}  // namespace

boost_mutex* boost_mutex_init(void) {
  auto* m = alloc_record<boost_mutex>();
  pthread_mutexattr_t attr;
  check(pthread_mutexattr_init(&attr), "pthread_mutexattr_init");
  // The guard is held for a few instructions: let contenders spin on it too.
  check(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP), "pthread_mutexattr_settype");
  check(pthread_mutex_init(&m->guard, &attr), "pthread_mutex_init");
  pthread_mutexattr_destroy(&attr);
  check(pthread_cond_init(&m->released, nullptr), "pthread_cond_init");
  m->held.store(0, std::memory_order_relaxed);
  m->depth = 0;
  m->waiters = 0;
  m->spin_estimate_ns.store(kInitialSpinEstimateNs, std::memory_order_relaxed);
  return m;
}

void boost_mutex_destroy(boost_mutex* m) {
  if (m == nullptr) return;
  pthread_cond_destroy(&m->released);
  pthread_mutex_destroy(&m->guard);
  delete m;
}

// Waits on `released` until the record is free; guard held on entry and exit.
static void wait_until_free(boost_mutex* m) {
  while (m->held.load(std::memory_order_relaxed)) {
    m->waiters++;
    pthread_cond_wait(&m->released, &m->guard);
    m->waiters--;
  }
}

static void signal_released(boost_mutex* m) {
  if (m->waiters > 0) pthread_cond_signal(&m->released);
}

static int take(boost_mutex* m, bool wait) {
  pthread_t self = pthread_self();
  pthread_mutex_lock(&m->guard);
  if (m->held.load(std::memory_order_relaxed) && pthread_equal(m->owner, self)) {
    m->depth++;
    pthread_mutex_unlock(&m->guard);
    return 1;
  }
  if (m->held.load(std::memory_order_relaxed)) {
    if (!wait) {
      pthread_mutex_unlock(&m->guard);
      return 0;
    }
    if (may_spin()) {
      pthread_mutex_unlock(&m->guard);
      spin_while_held(m);
      pthread_mutex_lock(&m->guard);
    }
    wait_until_free(m);
  }
  m->owner = self;
  m->held.store(1, std::memory_order_relaxed);
  m->depth = 1;
  pthread_mutex_unlock(&m->guard);
  return 1;
}

int boost_mutex_lock(boost_mutex* m) {
  take(m, true);
  return 0;
}

int boost_mutex_trylock(boost_mutex* m) { return take(m, false); }

int boost_mutex_unlock(boost_mutex* m) {
  pthread_mutex_lock(&m->guard);
  if (m->held.load(std::memory_order_relaxed) && pthread_equal(m->owner, pthread_self())) {
    if (--m->depth == 0) {
      m->held.store(0, std::memory_order_relaxed);
      signal_released(m);
    }
  }
  pthread_mutex_unlock(&m->guard);
  return 0;
}

int boost_mutex_is_own(boost_mutex* m) {
  if (m == nullptr) return 0;
  pthread_mutex_lock(&m->guard);
  int own = m->held.load(std::memory_order_relaxed) && pthread_equal(m->owner, pthread_self());
  pthread_mutex_unlock(&m->guard);
  return own;
}

void boost_mutex_unlock_cv(boost_mutex* m, boost_wait_state* ws) {
  pthread_mutex_lock(&m->guard);
  m->held.store(0, std::memory_order_relaxed);
  signal_released(m);
  ws->depth = m->depth;
  ws->mutex = m;
  m->depth = 0;
  // The guard stays locked until the POSIX wait releases it atomically: a
  // thread that takes the lock now cannot signal before we wait.
}

void boost_mutex_lock_cv(boost_mutex* m, boost_wait_state* ws) {
  wait_until_free(m);
  m->owner = pthread_self();
  m->held.store(1, std::memory_order_relaxed);
  m->depth = ws->depth;
  pthread_mutex_unlock(&m->guard);
}

// ---- condition ----

boost_cond* boost_cond_init(void) {
  auto* c = alloc_record<boost_cond>();
  pthread_condattr_t attr;
  check(pthread_condattr_init(&attr), "pthread_condattr_init");
  check(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC), "pthread_condattr_setclock");
  check(pthread_cond_init(&c->cond, &attr), "pthread_cond_init");
  pthread_condattr_destroy(&attr);
  return c;
}

void boost_cond_destroy(boost_cond* c) {
  if (c == nullptr) return;
  pthread_cond_destroy(&c->cond);
  delete c;
}

void boost_cond_wait(boost_cond* c, boost_mutex* m) {
  if (c == nullptr) return;
  boost_wait_state ws;
  boost_mutex_unlock_cv(m, &ws);
  pthread_cond_wait(&c->cond, &m->guard);
  boost_mutex_lock_cv(m, &ws);
}

boost_deadline boost_deadline_after(int64_t now_sec, int64_t now_nsec, int ms) {
  boost_deadline d;
  d.sec = now_sec + ms / 1000;
  d.nsec = now_nsec + static_cast<int64_t>(ms % 1000) * 1000000;
  d.sec += d.nsec / 1000000000;
  d.nsec %= 1000000000;
  return d;
}

int boost_cond_timedwait(boost_cond* c, boost_mutex* m, int ms) {
  if (c == nullptr) return 0;
  if (ms <= 0) {
    boost_cond_wait(c, m);
    return 0;
  }
  boost_wait_state ws;
  boost_mutex_unlock_cv(m, &ws);
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  boost_deadline d = boost_deadline_after(now.tv_sec, now.tv_nsec, ms);
  timespec until;
  until.tv_sec = static_cast<time_t>(d.sec);
  until.tv_nsec = static_cast<long>(d.nsec);
  int rc = pthread_cond_timedwait(&c->cond, &m->guard, &until);
  boost_mutex_lock_cv(m, &ws);
  return rc == ETIMEDOUT ? kTimedOut : 0;
}

int boost_cond_signal(boost_cond* c) { return c ? pthread_cond_signal(&c->cond) : 0; }

int boost_cond_broadcast(boost_cond* c) { return c ? pthread_cond_broadcast(&c->cond) : 0; }

// ---- threads ----

boost_thread* boost_thread_start(void* (*routine)(void*), void* arg) {
  auto* t = alloc_record<boost_thread>();
  pthread_attr_t attr;
  check(pthread_attr_init(&attr), "pthread_attr_init");
  check(pthread_attr_setstacksize(&attr, kThreadStack), "pthread_attr_setstacksize");
  pthread_t id;
  check(pthread_create(&id, &attr, routine, arg), "pthread_create");
  pthread_attr_destroy(&attr);
  t->id = id;
  return t;
}

boost_thread_id boost_thread_save_id(boost_thread* t) {
  if (t == nullptr) return 0;
  t->id = pthread_self();
  return static_cast<boost_thread_id>(t->id);
}

int boost_thread_is_own(boost_thread* t) {
  return t != nullptr && pthread_equal(t->id, pthread_self()) ? 1 : 0;
}

void boost_thread_destroy(boost_thread* t) { delete t; }

void boost_thread_wait(boost_thread* t) {
  if (t == nullptr) return;
  pthread_join(t->id, nullptr);
}

void boost_thread_detach(boost_thread* t) {
  if (t == nullptr) return;
  pthread_detach(t->id);
}

// ---- random numbers ----
//
// A ChaCha20 keystream (RFC 8439 block function) under a key drawn once from
// getrandom. Outputs are not predictable from earlier outputs, which matters
// for ephemeral ports, fragment identifications and flow labels.

namespace {

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

struct RandState {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  bool keyed = false;
  uint32_t input[16];
  uint32_t block[16];
  int used = 16;  // words of `block` already handed out
};

RandState rand_state;

void fill_from_os(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("getrandom", errno);
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

void chacha_block(RandState& s) {
  uint32_t x[16];
  std::memcpy(x, s.input, sizeof x);
  for (int i = 0; i < 10; i++) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; i++) s.block[i] = x[i] + s.input[i];
  // 64-bit block counter in words 12 and 13.
  if (++s.input[12] == 0) ++s.input[13];
  s.used = 0;
}

}  // namespace

void boost_random_bytes(void* buf, size_t len) { fill_from_os(buf, len); }

int boost_rand(void) {
  RandState& s = rand_state;
  pthread_mutex_lock(&s.lock);
  if (!s.keyed) {
    s.input[0] = 0x61707865;
    s.input[1] = 0x3320646e;
    s.input[2] = 0x79622d32;
    s.input[3] = 0x6b206574;
    fill_from_os(&s.input[4], 8 * sizeof(uint32_t));  // key
    s.input[12] = s.input[13] = 0;
    fill_from_os(&s.input[14], 2 * sizeof(uint32_t));  // nonce
    s.keyed = true;
  }
  if (s.used >= 16) chacha_block(s);
  uint32_t v = s.block[s.used];
  s.block[s.used++] = 0;
  pthread_mutex_unlock(&s.lock);
  return static_cast<int>(v >> 1);
}

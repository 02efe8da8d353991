// Threading primitives on POSIX threads. See qnmutex.h.
#include "unix/lib/qnmutex.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/syscall.h>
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

// The lock word carries the state every operation needs at once, so that an
// uncontended lock or unlock is one atomic instruction and touches neither the
// guard nor the condition variable:
//   kHeld     some thread holds the lock;
//   kWaiters  (only with kHeld) a thread sleeps on `released`, so the final
//             unlock must take the guard and signal.
// The guard serialises every change of the word made by a sleeping or waking
// thread (the slow paths) and guards `waiters`.
constexpr uint32_t kHeld = 1;
constexpr uint32_t kWaiters = 2;

struct boost_mutex {
  pthread_mutex_t guard;     // taken only on the slow paths, held only briefly
  pthread_cond_t released;   // signalled when the record becomes free
  std::atomic<uint32_t> word;
  // The holder's id, 0 while free. Written only by the holder; a thread that
  // reads its own id here is the holder.
  std::atomic<unsigned long> owner;
  int depth;                 // the holder's levels; touched only by the holder
  int waiters;               // threads sleeping on `released` (guard held)
  // How long recent spins took to see the lock free (ns); sets the next
  // spin's budget. Racy updates only skew the estimate.
  std::atomic<int> spin_estimate_ns;
};

struct boost_cond {
  std::atomic<uint32_t> seq{0};  // bumped by every signal and broadcast; the futex word
  std::atomic<int> waiters{0};   // threads between reading seq and leaving the wait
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
      if ((m->word.load(std::memory_order_relaxed) & kHeld) == 0) {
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

unsigned long self_id() { return static_cast<unsigned long>(pthread_self()); }

bool is_holder(const boost_mutex* m, unsigned long self) {
  return (m->word.load(std::memory_order_relaxed) & kHeld) != 0 &&
         m->owner.load(std::memory_order_relaxed) == self;
}

void become_holder(boost_mutex* m, unsigned long self, int depth) {
  m->owner.store(self, std::memory_order_relaxed);
  m->depth = depth;
}

// Takes a free lock without the guard; false when it is held.
bool try_fast(boost_mutex* m) {
  uint32_t w = 0;
  return m->word.compare_exchange_strong(w, kHeld, std::memory_order_acquire,
                                         std::memory_order_relaxed);
}

// Guard held: takes the lock, sleeping on `released` while another thread
// holds it. Sleeping marks kWaiters (only while kHeld is still set, so the
// holder's unlock cannot have slipped past without seeing it).
void acquire_locked(boost_mutex* m, unsigned long self, int depth) {
  for (;;) {
    uint32_t w = m->word.load(std::memory_order_relaxed);
    if ((w & kHeld) == 0) {
      const uint32_t nw = kHeld | (m->waiters > 0 ? kWaiters : 0);
      if (m->word.compare_exchange_weak(w, nw, std::memory_order_acquire,
                                        std::memory_order_relaxed))
        break;
      continue;  // taken without the guard meanwhile: look again
    }
    if ((w & kWaiters) == 0 &&
        !m->word.compare_exchange_weak(w, w | kWaiters, std::memory_order_relaxed,
                                       std::memory_order_relaxed))
      continue;  // released (or changed) meanwhile: look again
    m->waiters++;
    pthread_cond_wait(&m->released, &m->guard);
    m->waiters--;
  }
  become_holder(m, self, depth);
}

// The final unlock when threads sleep for the lock.
void release_slow(boost_mutex* m) {
  pthread_mutex_lock(&m->guard);
  m->word.store(0, std::memory_order_release);
  if (m->waiters > 0) pthread_cond_signal(&m->released);
  pthread_mutex_unlock(&m->guard);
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
  m->word.store(0, std::memory_order_relaxed);
  m->owner.store(0, std::memory_order_relaxed);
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

int boost_mutex_lock(boost_mutex* m) {
  const unsigned long self = self_id();
  if (is_holder(m, self)) {
    m->depth++;
    return 0;
  }
  if (try_fast(m)) {
    become_holder(m, self, 1);
    return 0;
  }
  if (may_spin()) {
    spin_while_held(m);
    if (try_fast(m)) {
      become_holder(m, self, 1);
      return 0;
    }
  }
  pthread_mutex_lock(&m->guard);
  acquire_locked(m, self, 1);
  pthread_mutex_unlock(&m->guard);
  return 0;
}

int boost_mutex_trylock(boost_mutex* m) {
  const unsigned long self = self_id();
  if (is_holder(m, self)) {
    m->depth++;
    return 1;
  }
  if (try_fast(m)) {
    become_holder(m, self, 1);
    return 1;
  }
  // Held, or released just now: looked at again under the guard.
  pthread_mutex_lock(&m->guard);
  uint32_t w = m->word.load(std::memory_order_relaxed);
  int taken = 0;
  if ((w & kHeld) == 0 &&
      m->word.compare_exchange_strong(w, kHeld | (m->waiters > 0 ? kWaiters : 0),
                                      std::memory_order_acquire, std::memory_order_relaxed)) {
    become_holder(m, self, 1);
    taken = 1;
  }
  pthread_mutex_unlock(&m->guard);
  return taken;
}

int boost_mutex_unlock(boost_mutex* m) {
  if (!is_holder(m, self_id())) return 0;  // a non-holder changes nothing
  if (--m->depth > 0) return 0;
  m->owner.store(0, std::memory_order_relaxed);
  uint32_t w = kHeld;
  if (m->word.compare_exchange_strong(w, 0, std::memory_order_release, std::memory_order_relaxed))
    return 0;
  release_slow(m);  // kWaiters: someone sleeps for it
  return 0;
}

int boost_mutex_is_own(boost_mutex* m) {
  if (m == nullptr) return 0;
  return is_holder(m, self_id()) ? 1 : 0;
}

// ---- condition ----
//
// A condition is a sequence number that every signal and broadcast bumps, and
// a waiter sleeps on it as a futex word while it still reads what it read
// before giving up its mutex: a wake-up that follows that read is never lost,
// and no guard mutex is held across the wait, so that a woken waiter's way
// back costs no more system calls than taking its own mutex does. (A POSIX
// condition hands its mutex back marked contended, and the next unlock of it
// always enters the kernel.)

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

uint32_t* futex_word(boost_cond* c) { return reinterpret_cast<uint32_t*>(&c->seq); }

void wake_waiters(boost_cond* c, int n) {
  c->seq.fetch_add(1, std::memory_order_seq_cst);
  if (c->waiters.load(std::memory_order_seq_cst) > 0)
    syscall(SYS_futex, futex_word(c), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

// Gives m up completely, sleeps until a signal, a broadcast or `until`
// (CLOCK_MONOTONIC; null: no bound), and takes m back at its depth. True
// when the time ran out.
bool wait_on(boost_cond* c, boost_mutex* m, const timespec* until) {
  c->waiters.fetch_add(1, std::memory_order_seq_cst);
  const uint32_t seen = c->seq.load(std::memory_order_seq_cst);
  const int depth = m->depth;
  m->depth = 1;
  boost_mutex_unlock(m);
  const long rc = syscall(SYS_futex, futex_word(c), FUTEX_WAIT_BITSET_PRIVATE, seen, until, nullptr,
                          FUTEX_BITSET_MATCH_ANY);
  const bool timed_out = rc != 0 && errno == ETIMEDOUT;
  c->waiters.fetch_sub(1, std::memory_order_seq_cst);
  boost_mutex_lock(m);
  m->depth = depth;
  return timed_out;
}

}  // namespace

boost_cond* boost_cond_init(void) { return alloc_record<boost_cond>(); }

// A waiter woken by the last broadcast still reads the record on its way
// out of the wait, before it takes its mutex back; a POSIX condition may be
// destroyed right after that broadcast, so this one waits for those waiters
// to be gone. (A waiter nobody woke would be a caller's fault, as it is for
// a POSIX condition.)
void boost_cond_destroy(boost_cond* c) {
  if (c == nullptr) return;
  while (c->waiters.load(std::memory_order_acquire) > 0) sched_yield();
  delete c;
}

void boost_cond_wait(boost_cond* c, boost_mutex* m) {
  if (c == nullptr) return;
  wait_on(c, m, nullptr);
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
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  boost_deadline d = boost_deadline_after(now.tv_sec, now.tv_nsec, ms);
  timespec until;
  until.tv_sec = static_cast<time_t>(d.sec);
  until.tv_nsec = static_cast<long>(d.nsec);
  return wait_on(c, m, &until) ? kTimedOut : 0;
}

int boost_cond_signal(boost_cond* c) {
  if (c != nullptr) wake_waiters(c, 1);
  return 0;
}

int boost_cond_broadcast(boost_cond* c) {
  if (c != nullptr) wake_waiters(c, INT32_MAX);
  return 0;
}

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

// Threading primitives: recursion, condition waits at depth, try-lock, timed
// waits, thread handles and the random source.
#include "unix/lib/qnmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

struct Mutex {
  boost_mutex* m = boost_mutex_init();
  ~Mutex() { boost_mutex_destroy(m); }
};

struct Cond {
  boost_cond* c = boost_cond_init();
  ~Cond() { boost_cond_destroy(c); }
};

TEST(BoostMutex, LockedTwiceUnlockedOnceStillHeld) {
  Mutex mu;
  boost_mutex_lock(mu.m);
  boost_mutex_lock(mu.m);
  boost_mutex_unlock(mu.m);
  EXPECT_EQ(boost_mutex_is_own(mu.m), 1);

  std::atomic<bool> other_has_it{false};
  std::thread other([&] {
    boost_mutex_lock(mu.m);
    other_has_it = true;
    boost_mutex_unlock(mu.m);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other_has_it) << "another thread got the lock while it was held at depth 1";
  boost_mutex_unlock(mu.m);
  other.join();
  EXPECT_TRUE(other_has_it);
  EXPECT_EQ(boost_mutex_is_own(mu.m), 0);
}

TEST(BoostMutex, UnlockByNonHolderChangesNothing) {
  Mutex mu;
  boost_mutex_lock(mu.m);
  std::thread other([&] {
    boost_mutex_unlock(mu.m);
    EXPECT_EQ(boost_mutex_trylock(mu.m), 0);
  });
  other.join();
  EXPECT_EQ(boost_mutex_is_own(mu.m), 1);
  boost_mutex_unlock(mu.m);
}

TEST(BoostMutex, TryLock) {
  struct Row {
    const char* state;
    int held_here;     // levels the caller holds before trying
    bool held_there;   // another thread holds it
    int expect;
  };
  const Row rows[] = {
      {"free lock is taken", 0, false, 1},
      {"caller's own lock is re-entered", 1, false, 1},
      {"another thread's lock is refused at once", 0, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    Mutex mu;
    std::atomic<bool> holding{false}, release{false};
    std::thread holder;
    if (r.held_there) {
      holder = std::thread([&] {
        boost_mutex_lock(mu.m);
        holding = true;
        while (!release) std::this_thread::yield();
        boost_mutex_unlock(mu.m);
      });
      while (!holding) std::this_thread::yield();
    }
    for (int i = 0; i < r.held_here; i++) boost_mutex_lock(mu.m);
    auto t0 = Clock::now();
    EXPECT_EQ(boost_mutex_trylock(mu.m), r.expect);
    EXPECT_LT(ms_since(t0), 1000);
    if (r.expect) {
      // One more level: after releasing everything taken here, the lock is free.
      for (int i = 0; i < r.held_here + 1; i++) boost_mutex_unlock(mu.m);
      EXPECT_EQ(boost_mutex_is_own(mu.m), 0);
    }
    release = true;
    if (holder.joinable()) holder.join();
  }
}

// Contended locking, where threads spin briefly and then sleep: the lock is
// exclusive at every depth, and a holder's depth survives other threads'
// spinning and sleeping. The plain counter also lets TSan see a lost exclusion.
TEST(BoostMutex, ContendedLockStaysExclusiveAndRecursive) {
  struct Row {
    const char* why;
    int threads;
    int rounds;
    bool long_holds;  // some holders sleep with the lock, so spinners give up
  };
  const Row rows[] = {
      {"short holds: waiters mostly spin", 8, 20000, false},
      {"long holds: waiters must sleep", 4, 200, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    Mutex mu;
    long counter = 0;  // guarded by mu
    std::atomic<int> inside{0};
    std::atomic<int> faults{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < r.threads; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < r.rounds; i++) {
          boost_mutex_lock(mu.m);
          boost_mutex_lock(mu.m);
          if (inside.fetch_add(1) != 0) faults++;
          counter++;
          if (r.long_holds && (i + t) % 8 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          boost_mutex_unlock(mu.m);
          if (boost_mutex_is_own(mu.m) != 1) faults++;  // still held at depth 1
          inside.fetch_sub(1);
          boost_mutex_unlock(mu.m);
          if (boost_mutex_is_own(mu.m) != 0) faults++;
        }
      });
    }
    for (auto& th : ts) th.join();
    EXPECT_EQ(faults, 0);
    boost_mutex_lock(mu.m);
    EXPECT_EQ(counter, static_cast<long>(r.threads) * r.rounds);
    boost_mutex_unlock(mu.m);
  }
}

// Two threads hand a turn back and forth through one condition, each waiting
// at depth 2, while other threads keep taking the lock. A thread that took
// the lock in the instant between a waiter giving it up and the waiter's
// POSIX wait could signal too early: the wake-up would be lost and the
// hand-off would stop (the test would hang).
TEST(BoostCond, HandOffLosesNoWakeUpWhileOthersTakeTheLock) {
  Mutex mu;
  Cond turn_changed;
  int turn = 0;        // guarded by mu
  long bystanders = 0; // guarded by mu
  constexpr int kRounds = 5000;
  std::atomic<bool> done{false};
  auto player = [&](int me) {
    for (int i = 0; i < kRounds; i++) {
      boost_mutex_lock(mu.m);
      boost_mutex_lock(mu.m);
      while (turn != me) boost_cond_wait(turn_changed.c, mu.m);
      EXPECT_EQ(boost_mutex_is_own(mu.m), 1);
      turn = 1 - me;
      boost_cond_signal(turn_changed.c);
      boost_mutex_unlock(mu.m);
      boost_mutex_unlock(mu.m);
    }
  };
  std::vector<std::thread> others;
  for (int t = 0; t < 2; t++) {
    others.emplace_back([&] {
      while (!done) {
        boost_mutex_lock(mu.m);
        bystanders++;
        boost_mutex_unlock(mu.m);
      }
    });
  }
  std::thread a(player, 0), b(player, 1);
  a.join();
  b.join();
  done = true;
  for (auto& th : others) th.join();
  boost_mutex_lock(mu.m);
  EXPECT_EQ(turn, 0);
  boost_mutex_unlock(mu.m);
}

TEST(BoostCond, WaitAtDepthThreeLetsOthersInAndRestoresDepth) {
  Mutex mu;
  Cond cv;
  int stage = 0;  // guarded by mu
  std::thread waiter([&] {
    for (int i = 0; i < 3; i++) boost_mutex_lock(mu.m);
    stage = 1;
    while (stage != 2) boost_cond_wait(cv.c, mu.m);
    // Depth 3 again: two unlocks leave it held, the third frees it.
    boost_mutex_unlock(mu.m);
    boost_mutex_unlock(mu.m);
    EXPECT_EQ(boost_mutex_is_own(mu.m), 1);
    boost_mutex_unlock(mu.m);
    EXPECT_EQ(boost_mutex_is_own(mu.m), 0);
  });
  for (;;) {
    boost_mutex_lock(mu.m);  // possible only while the waiter waits
    if (stage == 1) break;
    boost_mutex_unlock(mu.m);
    std::this_thread::yield();
  }
  stage = 2;
  boost_cond_signal(cv.c);
  boost_mutex_unlock(mu.m);
  waiter.join();
}

TEST(BoostCond, NullConditionReturnsAtOnce) {
  Mutex mu;
  boost_mutex_lock(mu.m);
  boost_cond_wait(nullptr, mu.m);
  EXPECT_EQ(boost_mutex_is_own(mu.m), 1);
  boost_mutex_unlock(mu.m);
}

TEST(BoostCond, TimedWaitTimesOutWith35) {
  Mutex mu;
  Cond cv;
  boost_mutex_lock(mu.m);
  auto t0 = Clock::now();
  int rc = boost_cond_timedwait(cv.c, mu.m, 200);
  long took = ms_since(t0);
  EXPECT_EQ(rc, 35);
  EXPECT_GE(took, 190);
  EXPECT_LT(took, 5000);
  EXPECT_EQ(boost_mutex_is_own(mu.m), 1);
  boost_mutex_unlock(mu.m);
}

TEST(BoostCond, TimedWaitSignalledBeforeDeadlineReturns0) {
  for (int timeout : {5000, 0, -7}) {  // 0 and negative wait without bound
    SCOPED_TRACE(timeout);
    Mutex mu;
    Cond cv;
    bool ready = false;
    int rc = -1;
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
      boost_mutex_lock(mu.m);
      waiting = true;
      while (!ready) rc = boost_cond_timedwait(cv.c, mu.m, timeout);
      boost_mutex_unlock(mu.m);
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    boost_mutex_lock(mu.m);
    ready = true;
    boost_cond_broadcast(cv.c);
    boost_mutex_unlock(mu.m);
    waiter.join();
    EXPECT_EQ(rc, 0);
  }
}

// A condition may go as soon as the last broadcast on it is made, as a POSIX
// one may: its waiters are woken and only the mutex is still theirs to take.
// Waiters at several depths, with and without a bound, each still on its way
// out of the wait when the condition is destroyed.
TEST(BoostCond, DestroyedRightAfterABroadcastWhileItsWaitersLeave) {
  for (int round = 0; round < 200; ++round) {
    Mutex mu;
    boost_cond* c = boost_cond_init();
    bool go = false;
    int woke = 0;
    std::atomic<int> waiting{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i)
      waiters.emplace_back([&, i] {
        const int depth = 1 + i % 3;
        for (int d = 0; d < depth; ++d) boost_mutex_lock(mu.m);
        ++waiting;
        while (!go) boost_cond_timedwait(c, mu.m, (i & 1) ? 0 : 60000);
        ++woke;
        for (int d = 0; d < depth; ++d) boost_mutex_unlock(mu.m);
      });
    while (waiting < 6) std::this_thread::yield();
    boost_mutex_lock(mu.m);
    go = true;
    boost_cond_broadcast(c);
    boost_mutex_unlock(mu.m);
    boost_cond_destroy(c);
    for (std::thread& t : waiters) t.join();
    ASSERT_EQ(woke, 6) << "round " << round;
    ASSERT_EQ(boost_mutex_trylock(mu.m), 1) << "every level given back, round " << round;
    boost_mutex_unlock(mu.m);
  }
}

TEST(BoostDeadline, CarriesWholeSecondsOutOfNanoseconds) {
  struct Row {
    int64_t sec, nsec;
    int ms;
    int64_t want_sec, want_nsec;
    const char* why;
  };
  const Row rows[] = {
      {10, 900000000, 250, 11, 150000000, "fraction overflows one second"},
      {10, 0, 1500, 11, 500000000, "whole seconds of the time-out"},
      {10, 999999999, 1, 11, 999999, "one millisecond past the edge"},
      {10, 400000000, 600, 11, 0, "exactly one second"},
      {0, 0, 999, 0, 999000000, "no carry"},
      {5, 123456789, 86400000, 86405, 123456789, "one day"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    boost_deadline d = boost_deadline_after(r.sec, r.nsec, r.ms);
    EXPECT_EQ(d.sec, r.want_sec);
    EXPECT_EQ(d.nsec, r.want_nsec);
  }
}

void* record_self(void* arg) {
  auto* t = static_cast<boost_thread**>(arg);
  // The handle is published before the thread needs it.
  while (__atomic_load_n(t, __ATOMIC_ACQUIRE) == nullptr) std::this_thread::yield();
  EXPECT_EQ(boost_thread_is_own(*t), 1);
  return nullptr;
}

TEST(BoostThread, StartJoinAndOwnership) {
  boost_thread* handle = nullptr;
  boost_thread* t = boost_thread_start(record_self, &handle);
  __atomic_store_n(&handle, t, __ATOMIC_RELEASE);
  EXPECT_EQ(boost_thread_is_own(t), 0);
  boost_thread_wait(t);
  boost_thread_destroy(t);
}

TEST(BoostThread, NullHandlesAreAccepted) {
  EXPECT_EQ(boost_thread_is_own(nullptr), 0);
  EXPECT_EQ(boost_thread_save_id(nullptr), 0u);
  boost_thread_wait(nullptr);
  boost_thread_destroy(nullptr);
  boost_thread_detach(nullptr);
  boost_mutex_destroy(nullptr);
  boost_cond_destroy(nullptr);
}

void* count_up(void* arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  return nullptr;
}

TEST(BoostThread, DetachedThreadRunsToTheEnd) {
  std::atomic<int> ran{0};
  boost_thread* t = boost_thread_start(count_up, &ran);
  boost_thread_detach(t);
  boost_thread_destroy(t);
  for (int i = 0; i < 5000 && ran == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ran, 1);
}

TEST(BoostThread, SaveIdStoresTheCallersId) {
  std::atomic<int> ran{0};
  boost_thread* t = boost_thread_start(count_up, &ran);
  boost_thread_wait(t);
  EXPECT_EQ(boost_thread_is_own(t), 0);
  EXPECT_NE(boost_thread_save_id(t), 0u);
  EXPECT_EQ(boost_thread_is_own(t), 1);
  boost_thread_destroy(t);
}

TEST(BoostRand, NonNegativeAndNotRepeating) {
  std::set<int> seen;
  for (int i = 0; i < 1000; i++) {
    int v = boost_rand();
    ASSERT_GE(v, 0);
    seen.insert(v);
  }
  // 1000 draws from 2^31 values: a repeat is all but impossible for a sound source.
  EXPECT_GE(seen.size(), 999u);
}

TEST(BoostRand, SpreadsOverTheLowBits) {
  // Ports and flow labels use low bits: each of the low 16 bits takes both values.
  int ones[16] = {};
  const int draws = 4000;
  for (int i = 0; i < draws; i++) {
    int v = boost_rand();
    for (int b = 0; b < 16; b++) ones[b] += (v >> b) & 1;
  }
  for (int b = 0; b < 16; b++) {
    EXPECT_GT(ones[b], draws / 4) << "bit " << b;
    EXPECT_LT(ones[b], draws * 3 / 4) << "bit " << b;
  }
}

TEST(BoostRand, ThreadsDrawWithoutRace) {
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> drawn(4);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) drawn[t].push_back(boost_rand());
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> all;
  for (auto& d : drawn) all.insert(d.begin(), d.end());
  EXPECT_GE(all.size(), 1995u);
}

}  // namespace

// Kernel locks and sleep: recursive mtx across threads, msleep time-outs and
// wake-ups, sx locks and the mutex pools.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/sx.h"
#include "ovtcpip/sys/systm.h"
#include "tests/ovtcpip/support/stack_test.h"
// Last: the stack's error numbers replace the host's names from here on.
#include "ovtcpip/sys/errno.h"

namespace ovtcpip {
namespace {

using Clock = std::chrono::steady_clock;

// Truncates towards zero, so 249.9 ms reads as 249; the steady clock keeps wall-clock changes out
// of the timing checks.
long ms_since(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Gives each case a fresh mutex and sleep channel. They are made after the stack is up and
// destroyed before it goes down, so a case must have joined its threads by the time it returns.
class KernSynch : public ovtcpip_test::StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    mtx_init(&m, "test", nullptr, MTX_DEF);
    cv_init(&chan, "chan");
  }
  void TearDown() override {
    cv_destroy(&chan);
    mtx_destroy(&m);
    StackTest::TearDown();
  }
  mtx m{};
  cv chan{};
};

TEST_F(KernSynch, MtxInitSetsKindAndMarker) {
  EXPECT_EQ(m.mtx_kind, 1);
  EXPECT_EQ(m.mtx_marker, 0xfdfdfdfdu);
  EXPECT_NE(m.mtx_prim, nullptr);
  mtx other;
  mtx_init(&other, "x", nullptr, 0);
  mtx_destroy(&other);
  EXPECT_EQ(other.mtx_prim, nullptr);
}

TEST_F(KernSynch, MsleepWithTicksTimesOutWith35) {
  mtx_lock(&m);
  auto t0 = Clock::now();
  // Nobody wakes chan here, so only the 250-tick bound can end the sleep. The lower check of 240
  // ms leaves 10 ms of slack for rounding.
  int rc = msleep(&chan, &m, PSOCK | PCATCH, "test", 250);
  long took = ms_since(t0);
  EXPECT_EQ(rc, EWOULDBLOCK);
  // The literal pins the stack's own number, so the case fails if the host's EWOULDBLOCK slips in
  // through a change of include order.
  EXPECT_EQ(rc, 35);
  EXPECT_GE(took, 240);
  EXPECT_LT(took, 5000);
  // msleep gives m up while it sleeps and must hold it again on return, after a time-out too.
  EXPECT_EQ(mtx_owned(&m), 1);
  mtx_unlock(&m);
}

TEST_F(KernSynch, MsleepWithoutBoundWaitsForWakeup) {
  for (bool one : {false, true}) {
    SCOPED_TRACE(one ? "wakeup_one" : "wakeup");
    bool ready = false;
    int rc = -1;
    std::atomic<bool> asleep{false};
    std::thread sleeper([&] {
      mtx_lock(&m);
      // Set with m held: once the main thread sees it and gets m, the sleeper has released m
      // inside msleep, so the wake-up cannot come too early and be lost.
      asleep = true;
      while (!ready) rc = msleep(&chan, &m, PSOCK, "test", 0);
      mtx_unlock(&m);
    });
    while (!asleep) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    mtx_lock(&m);
    ready = true;
    if (one)
      wakeup_one(&chan);
    else
      wakeup(&chan);
    mtx_unlock(&m);
    sleeper.join();
    EXPECT_EQ(rc, 0);
  }
}

TEST_F(KernSynch, WakeupOneWakesExactlyOneOfThreeWakeupWakesAll) {
  int tokens = 0;  // guarded by m: a sleeper leaves by taking one
  int asleep = 0;
  std::atomic<int> done{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 3; i++) {
    sleepers.emplace_back([&] {
      mtx_lock(&m);
      asleep++;
      while (tokens == 0) msleep(&chan, &m, PSOCK, "test", 0);
      tokens--;
      mtx_unlock(&m);
      done++;
    });
  }
  for (;;) {
    mtx_lock(&m);
    // Each sleeper counts itself under m and lets go of m only by sleeping, so reading 3 here
    // means all three are in msleep.
    bool all = asleep == 3;
    mtx_unlock(&m);
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Three tokens but one wake-up: exactly one sleeper leaves.
  mtx_lock(&m);
  // With a token for everyone, a second sleeper woken by mistake would also leave and be counted,
  // instead of finding none and going back to sleep unseen.
  tokens = 3;
  wakeup_one(&chan);
  mtx_unlock(&m);
  for (int i = 0; i < 2000 && done == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Time for a wrongly woken second sleeper to show up in done.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(done, 1);
  mtx_lock(&m);
  wakeup(&chan);
  mtx_unlock(&m);
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(done, 3);
}

TEST_F(KernSynch, SleeperHoldingTwiceLetsOthersInAndHoldsTwiceAfter) {
  bool ready = false;
  std::atomic<bool> asleep{false};
  std::thread sleeper([&] {
    mtx_lock(&m);
    // The second level is the point: if msleep released only one, the main thread's mtx_lock would
    // block for good.
    mtx_lock(&m);
#ifndef NDEBUG
    EXPECT_EQ(mtx_held_count(), 2);
#endif
    asleep = true;
    while (!ready) msleep(&chan, &m, PSOCK, "test", 0);
    // Drops one of two levels, so m is still owned; had msleep restored only one, the next check
    // would fail.
    mtx_unlock(&m);
    EXPECT_EQ(mtx_owned(&m), 1);
    mtx_unlock(&m);
    EXPECT_EQ(mtx_owned(&m), 0);
  });
  while (!asleep) std::this_thread::yield();
  mtx_lock(&m);  // only possible while the sleeper sleeps
  ready = true;
  wakeup(&chan);
  mtx_unlock(&m);
  sleeper.join();
}

TEST_F(KernSynch, TrylockOnMtx) {
  EXPECT_EQ(mtx_trylock(&m), 1);
  EXPECT_EQ(mtx_trylock(&m), 1);  // recursive
  // Recursion is for the owning thread only; another thread gets 0 at once instead of blocking.
  std::thread other([&] { EXPECT_EQ(mtx_trylock(&m), 0); });
  other.join();
  mtx_unlock(&m);
  mtx_unlock(&m);
  std::thread again([&] {
    EXPECT_EQ(mtx_trylock(&m), 1);
    mtx_unlock(&m);
  });
  again.join();
}

TEST_F(KernSynch, HeldCountFollowsLockLevels) {
#ifdef NDEBUG
  GTEST_SKIP() << "the count is kept in debug builds only";
#else
  EXPECT_EQ(mtx_held_count(), 0);
  mtx_lock(&m);
  mtx_lock(&m);
  // A successful trylock adds a level like mtx_lock does: 2 + 1 = 3.
  EXPECT_EQ(mtx_trylock(&m), 1);
  EXPECT_EQ(mtx_held_count(), 3);
  std::thread other([&] {
    mtx_unlock(&m);  // not the holder: no level released, count untouched
    EXPECT_EQ(mtx_held_count(), 0);
  });
  other.join();
  mtx_unlock(&m);
  mtx_unlock(&m);
  mtx_unlock(&m);
  EXPECT_EQ(mtx_held_count(), 0);
  mtx_assert_none_held();
#endif
}

TEST_F(KernSynch, SxTakersRunOneAfterTheOther) {
  sx s;
  sx_init(&s, "test sx");
  // The sx has no mutex of its own but uses the pool's lock for its address.
  EXPECT_EQ(s.sx_lock, mtx_pool_find(mtxpool_lockbuilder, &s));
  int inside = 0;  // threads inside the sx at once; guarded by the sx itself
  int max_inside = 0;
  int entered = 0;
  std::vector<std::thread> threads;
  // Held before the threads start, so that all three have to queue up.
  sx_xlock(&s);
  for (int i = 0; i < 3; i++) {
    threads.emplace_back([&] {
      sx_xlock(&s);
      inside++;
      max_inside = std::max(max_inside, inside);
      entered++;
      // Stays inside for a while, so that a second taker let in by mistake would overlap and raise
      // max_inside to 2.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      inside--;
      sx_xunlock(&s);
    });
  }
  // Wait until all three sit in the exclusive wait.
  for (;;) {
    // The waiter count is read under the pool mutex behind the sx.
    mtx_lock(s.sx_lock);
    int waiting = s.sx_excl_wcnt;
    mtx_unlock(s.sx_lock);
    if (waiting == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(entered, 0);
  // -1 stands for one exclusive holder, here the main thread.
  EXPECT_EQ(s.sx_cnt, -1);
  sx_xunlock(&s);
  for (auto& t : threads) t.join();
  EXPECT_EQ(entered, 3);
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(s.sx_cnt, 0);
  EXPECT_EQ(s.sx_excl_wcnt, 0);
  sx_destroy(&s);
}

TEST_F(KernSynch, PoolFindIsStableAndHashesByAddress) {
  int objects[64];
  for (int& o : objects) {
    mtx* a = mtx_pool_find(mtxpool_lockbuilder, &o);
    EXPECT_EQ(a, mtx_pool_find(mtxpool_lockbuilder, &o));
    // Only the low 32 bits of the address enter the hash. Shifting right by 25 keeps its top 7
    // bits, an index from 0 to 127 that fits the pool's 128 locks.
    uint32_t h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&o)) * 0x9E3779B9u;
    EXPECT_EQ(a, &mtxpool_lockbuilder->mtx_pool_ary[h >> 25]);
  }
}

TEST_F(KernSynch, PoolAllocWrapsAfterSize) {
  mtx_pool* pool = mtx_pool_create("test pool", 128, MTX_DEF);
  mtx* first = mtx_pool_alloc(pool);
  for (int i = 1; i < 128; i++) EXPECT_NE(mtx_pool_alloc(pool), first);
  EXPECT_EQ(mtx_pool_alloc(pool), first);  // the 129th call
  mtx_pool_destroy(&pool);
  EXPECT_EQ(pool, nullptr);
}

TEST_F(KernSynch, PoolCreateSizes) {
  struct Row {
    int asked, size, shift;
  };
  // The shift is 32 less the bits of the index: 128 locks need 7 bits and give 25, 64 need 6 and
  // give 26, one lock needs none and gives 32.
  const Row rows[] = {{0, 128, 25}, {-4, 128, 25}, {100, 128, 25}, {64, 64, 26}, {1, 1, 32}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.asked);
    mtx_pool* pool = mtx_pool_create("sized", r.asked, MTX_DEF);
    EXPECT_EQ(pool->mtx_pool_size, r.size);
    EXPECT_EQ(pool->mtx_pool_mask, r.size - 1);
    EXPECT_EQ(pool->mtx_pool_shift, r.shift);
    int x;
    // Only the address of x matters. The one-lock row is the edge case: C++ does not define
    // shifting a 32-bit value by 32, yet the look-up must land inside the array.
    mtx* found = mtx_pool_find(pool, &x);
    EXPECT_TRUE(found >= pool->mtx_pool_ary && found < pool->mtx_pool_ary + r.size);
    mtx_pool_destroy(&pool);
  }
}

TEST_F(KernSynch, StartupPoolsExist) {
  // Asserted, not expected, because the checks below dereference both pools.
  ASSERT_NE(mtxpool_lockbuilder, nullptr);
  ASSERT_NE(mtxpool_sleep, nullptr);
  EXPECT_EQ(mtxpool_lockbuilder->mtx_pool_size, 128);
  EXPECT_EQ(mtxpool_sleep->mtx_pool_size, 128);
  EXPECT_NE(Giant.mtx_prim, nullptr);
  ovtcpip_mtx_pool_setup();  // a second call changes nothing
  EXPECT_EQ(mtxpool_lockbuilder->mtx_pool_size, 128);
}

}  // namespace
}  // namespace ovtcpip

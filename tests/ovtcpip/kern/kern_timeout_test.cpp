// Callouts: firing, re-arming, stopping, and destruction from the handler
// itself or from a thread holding a lock the handler waits for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ovtcpip/sys/callout.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/vm/uma.h"
#include "tests/ovtcpip/support/stack_test.h"

namespace ovtcpip {
namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

template <typename Pred>
bool wait_for(Pred pred, int max_ms = 5000) {
  auto t0 = Clock::now();
  while (!pred()) {
    if (ms_since(t0) > max_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Counter {
  std::atomic<int> fired{0};
  std::atomic<long> last_fire_ms{0};
  Clock::time_point t0 = Clock::now();
};

void count_firing(void* arg) {
  auto* c = static_cast<Counter*>(arg);
  c->last_fire_ms = ms_since(c->t0);
  c->fired++;
}

// Every case ends with the threads of its callouts ended: a callout
// destroyed while its handler ran leaves a thread that ends on its own once
// the handler returns, and the next case must not start beside it.
class CalloutTest : public ovtcpip_test::StackTest {
 protected:
  void drain_callouts() {
    EXPECT_TRUE(wait_for([] { return callout_orphans_running() == 0; }, 30000))
        << "a callout's thread outlived its case";
  }
  void TearDown() override {
    drain_callouts();
    StackTest::TearDown();
  }
};

class Callouts : public CalloutTest {};

TEST_F(Callouts, ZeroTicksFiresAfterAboutOneMillisecond) {
  callout c;
  callout_init(&c, 1);
  Counter k;
  EXPECT_EQ(callout_reset(&c, 0, count_firing, &k), 0);  // first arming
  ASSERT_TRUE(wait_for([&] { return k.fired > 0; }, 2000));
  EXPECT_LT(k.last_fire_ms.load(), 1000);
  callout_destroy(&c);
  EXPECT_EQ(c.c_core, nullptr);
}

TEST_F(Callouts, ResetBeforePeriodEndsPostponesFiring) {
  callout c;
  callout_init(&c, 1);
  Counter k;
  const int period = 300;
  for (int i = 0; i < 6; i++) {
    callout_reset(&c, period, count_firing, &k);
    sleep_ms(50);
  }
  EXPECT_EQ(k.fired, 0);
  auto last_reset = Clock::now();
  callout_reset(&c, period, count_firing, &k);
  ASSERT_TRUE(wait_for([&] { return k.fired > 0; }));
  long after = ms_since(last_reset);
  EXPECT_GE(after, period - 10);
  callout_destroy(&c);
}

TEST_F(Callouts, UntouchedHandlerFiresEveryPeriodUntilStopped) {
  callout c;
  callout_init(&c, 1);
  Counter k;
  callout_reset(&c, 20, count_firing, &k);
  ASSERT_TRUE(wait_for([&] { return k.fired >= 3; }));
  EXPECT_EQ(callout_active(&c), 1);  // firing does not clear active
  EXPECT_EQ(_callout_stop_safe(&c, 0), 1);
  EXPECT_EQ(callout_active(&c), 0);
  int at_stop = k.fired;
  sleep_ms(150);
  // A firing whose period ran out just as the stop came may still happen once.
  EXPECT_LE(k.fired, at_stop + 1);
  callout_destroy(&c);
}

TEST_F(Callouts, StopOnArmedCalloutKeepsHandlerFromRunning) {
  callout c;
  callout_init(&c, 1);
  Counter k;
  EXPECT_EQ(callout_stop(&c), 1);  // never armed: nothing changes
  callout_reset(&c, 100, count_firing, &k);
  EXPECT_EQ(callout_stop(&c), 1);
  sleep_ms(250);
  EXPECT_EQ(k.fired, 0);
  EXPECT_EQ(callout_stop(&c), 1);  // idle
  EXPECT_EQ(callout_active(&c), 0);
  // Re-arming an idle callout works.
  callout_reset(&c, 5, count_firing, &k);
  ASSERT_TRUE(wait_for([&] { return k.fired > 0; }));
  callout_destroy(&c);
}

TEST_F(Callouts, ResetReportsWhetherThreadWasWaitingOutItsPeriod) {
  callout c;
  callout_init(&c, 1);
  Counter k;
  EXPECT_EQ(callout_reset(&c, 10000, count_firing, &k), 0);
  ASSERT_TRUE(wait_for([&] { return callout_pending(&c) == 1; }));
  EXPECT_EQ(callout_reset(&c, 10000, count_firing, &k), 1);
  callout_destroy(&c);
  EXPECT_EQ(k.fired, 0);
}

TEST_F(Callouts, DestroyOfNeverArmedCalloutHasNoThreadToJoin) {
  callout c;
  callout_init(&c, 1);
  EXPECT_EQ(callout_active(&c), 0);
  callout_destroy(&c);
  EXPECT_EQ(c.c_core, nullptr);
  callout_destroy(&c);  // already destroyed: nothing
}

TEST_F(Callouts, DestroyOfIdleCalloutJoinsItsThread) {
  callout c;
  callout_init(&c, 1);
  Counter k;
  callout_reset(&c, 5, count_firing, &k);
  ASSERT_TRUE(wait_for([&] { return k.fired > 0; }));
  callout_stop(&c);
  auto t0 = Clock::now();
  callout_destroy(&c);
  EXPECT_LT(ms_since(t0), 2000);  // the thread ends at its next look, not after its idle second
}

// ---- the BSD handler pattern, re-arming itself a fixed number of times ----

struct Periodic {
  mtx lock;
  callout c;
  int runs = 0;  // guarded by lock
};

void periodic_handler(void* arg) {
  auto* p = static_cast<Periodic*>(arg);
  mtx_lock(&p->lock);
  if (callout_current_destroyed() || callout_pending(&p->c) || !callout_active(&p->c)) {
    mtx_unlock(&p->lock);
    return;
  }
  callout_deactivate(&p->c);
  if (++p->runs < 3) callout_reset(&p->c, 5, periodic_handler, p);
  mtx_unlock(&p->lock);
}

TEST_F(Callouts, HandlerThatDeactivatesAndRearmsRunsAsOftenAsItRearms) {
  Periodic p;
  mtx_init(&p.lock, "periodic", nullptr, MTX_DEF);
  callout_init(&p.c, 1);
  mtx_lock(&p.lock);
  callout_reset(&p.c, 5, periodic_handler, &p);
  mtx_unlock(&p.lock);
  ASSERT_TRUE(wait_for([&] {
    mtx_lock(&p.lock);
    int r = p.runs;
    mtx_unlock(&p.lock);
    return r == 3;
  }));
  sleep_ms(60);
  mtx_lock(&p.lock);
  EXPECT_EQ(p.runs, 3);
  EXPECT_EQ(callout_active(&p.c), 0);
  mtx_unlock(&p.lock);
  callout_destroy(&p.c);
  mtx_destroy(&p.lock);
}

// ---- a re-arm that meets a handler already blocked on the owner's lock ----

long us_since(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
}

struct Owner {
  mtx lock;
  callout c;
  Clock::time_point t0 = Clock::now();
  std::atomic<int> entered{0};
  std::atomic<int> ran{0};     // firings taken as an expiry
  std::atomic<int> bailed{0};  // firings the handler found stale
  std::atomic<long> ran_at_us{-1};
};

void owner_handler(void* arg) {
  auto* o = static_cast<Owner*>(arg);
  o->entered++;
  mtx_lock(&o->lock);
  if (callout_current_destroyed() || callout_pending(&o->c) || !callout_active(&o->c)) {
    o->bailed++;
    mtx_unlock(&o->lock);
    return;
  }
  callout_deactivate(&o->c);
  o->ran_at_us = us_since(o->t0);
  o->ran++;
  mtx_unlock(&o->lock);
}

// A retransmission timer that fires while input holds the connection's lock,
// and input then restarts it: the stale firing must not count as a timeout,
// and the restarted timer must still fire, once, and not before its deadline.
TEST_F(Callouts, RearmWhileHandlerWaitsForOwnerLockFiresOnceAtNewDeadline) {
  struct Row {
    const char* why;
    int rearm_ticks;
  };
  const Row rows[] = {
      {"restarted for later", 300},
      {"restarted for a moment later", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Owner o;
    mtx_init(&o.lock, "owner", nullptr, MTX_DEF);
    callout_init(&o.c, 1);
    mtx_lock(&o.lock);
    callout_reset(&o.c, 5, owner_handler, &o);
    ASSERT_TRUE(wait_for([&] { return o.entered == 1; }));  // firing: it needs our lock
    long rearm_us = us_since(o.t0);
    callout_reset(&o.c, row.rearm_ticks, owner_handler, &o);
    mtx_unlock(&o.lock);
    EXPECT_TRUE(wait_for([&] { return o.ran + o.bailed >= 2; }));
    mtx_lock(&o.lock);
    EXPECT_EQ(o.bailed, 1) << "the stale firing was taken as an expiry";
    EXPECT_EQ(o.ran, 1);
    EXPECT_GE(o.ran_at_us - rearm_us, row.rearm_ticks * 1000L) << "fired before its new deadline";
    EXPECT_EQ(callout_active(&o.c), 0);
    EXPECT_EQ(callout_pending(&o.c), 0);
    mtx_unlock(&o.lock);
    callout_destroy(&o.c);
    mtx_destroy(&o.lock);
  }
}

// ---- wake-ups of the callout's thread ----

// The bulk data path re-arms timers on nearly every segment; each re-arm that
// only moves the deadline later must leave the thread asleep.
TEST_F(Callouts, RearmToLaterDeadlineDoesNotWakeThreadAndFiresOnceAtNewest) {
  callout c;
  callout_init(&c, 1);
  Counter k;
  // Deadlines a second away: a loaded machine may stretch the loop's short
  // sleeps a lot before any deadline comes near.
  callout_reset(&c, 1000, count_firing, &k);
  ASSERT_TRUE(wait_for([&] { return callout_get_stats(&c).waits >= 1; }));
  long last_us = 0;
  int last_ticks = 0;
  for (int i = 1; i <= 10; i++) {
    last_ticks = 1000 + 20 * i;
    last_us = us_since(k.t0);
    callout_reset(&c, last_ticks, count_firing, &k);
    sleep_ms(10);
  }
  ASSERT_TRUE(wait_for([&] { return k.fired >= 1; }));
  EXPECT_GE(k.last_fire_ms * 1000L, last_us + last_ticks * 1000L - 1000)
      << "fired before the newest deadline";
  callout_stop(&c);
  callout_stats st = callout_get_stats(&c);
  EXPECT_EQ(st.signals, 0);
  EXPECT_EQ(st.early_wakeups, 0);
  EXPECT_EQ(k.fired, 1);
  callout_destroy(&c);
}

TEST_F(Callouts, OnlyEarlierDeadlineWakesWaitingThread) {
  struct Row {
    const char* why;
    int first_ticks;
    int second_ticks;  // 0: stop instead of re-arming
    int signals;
  };
  const Row rows[] = {
      {"earlier deadline wakes", 60000, 20, 1},
      {"later deadline does not", 20, 60000, 0},
      {"same period again does not", 60000, 60000, 0},
      {"stop does not", 60000, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    callout c;
    callout_init(&c, 1);
    Counter k;
    callout_reset(&c, row.first_ticks, count_firing, &k);
    ASSERT_TRUE(wait_for([&] { return callout_get_stats(&c).waits >= 1; }));
    if (row.second_ticks == 0)
      callout_stop(&c);
    else
      callout_reset(&c, row.second_ticks, count_firing, &k);
    EXPECT_EQ(callout_get_stats(&c).signals, row.signals);
    callout_stop(&c);
    callout_destroy(&c);
  }
}

// A handler that stops its own callout, and notes how many waits its thread
// had begun by then.
struct StopsItself {
  callout* c;
  std::atomic<int> waits_then{0};
  std::atomic<int> fired{0};
};

void fire_and_stop(void* arg) {
  auto* s = static_cast<StopsItself*>(arg);
  callout_stop(s->c);
  s->waits_then = callout_get_stats(s->c).waits;
  s->fired++;
}

TEST_F(Callouts, ArmingAnIdleCalloutWakesItsThread) {
  callout c;
  callout_init(&c, 1);
  StopsItself once{&c};
  callout_reset(&c, 1, fire_and_stop, &once);
  ASSERT_TRUE(wait_for([&] { return once.fired >= 1; }));
  // Stopped from its handler, the callout is not armed again: the next wait
  // its thread begins is the idle one, which only a signal ends. (Stopped
  // from here, the thread could go idle before the count was read.)
  ASSERT_TRUE(wait_for([&] { return callout_get_stats(&c).waits > once.waits_then; }));
  Counter k;
  int fired = k.fired;
  const int signals = callout_get_stats(&c).signals;
  callout_reset(&c, 5, count_firing, &k);
  EXPECT_EQ(callout_get_stats(&c).signals, signals + 1);
  ASSERT_TRUE(wait_for([&] { return k.fired > fired; }));
  callout_destroy(&c);
}

// ---- owners that live in a zone, as connections do ----

struct Conn {
  callout timer;
  std::atomic<int>* done;
  std::atomic<int>* saw_destroyed;
};

class CalloutOwners : public CalloutTest {
 protected:
  void SetUp() override {
    CalloutTest::SetUp();
    zone = uma_zcreate("test conns", sizeof(Conn), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
    uma_zone_set_max(zone, 4);
  }
  void TearDown() override {
    drain_callouts();
    EXPECT_EQ(uma_zone_inuse(zone), 0);
    uma_zdestroy(zone);
    CalloutTest::TearDown();
  }
  Conn* new_conn() {
    auto* c = static_cast<Conn*>(uma_zalloc(zone, M_NOWAIT | M_ZERO));
    callout_init(&c->timer, 1);
    c->done = &done;
    c->saw_destroyed = &saw_destroyed;
    return c;
  }
  uma_zone_t zone = nullptr;
  std::atomic<int> done{0};
  std::atomic<int> saw_destroyed{0};
};

uma_zone_t conn_zone;

// A connection closed by its own timer: the handler destroys the callout and
// frees the record back to its zone (where AddressSanitizer poisons it).
void close_from_own_timer(void* arg) {
  auto* c = static_cast<Conn*>(arg);
  std::atomic<int>* done = c->done;
  callout_destroy(&c->timer);
  uma_zfree(conn_zone, c);
  done->fetch_add(1);
}

TEST_F(CalloutOwners, HandlerDestroysItsOwnCalloutAndFreesTheRecord) {
  conn_zone = zone;
  Conn* c = new_conn();
  callout_reset(&c->timer, 5, close_from_own_timer, c);
  ASSERT_TRUE(wait_for([&] { return done == 1; }));
}

TEST_F(CalloutOwners, HandlerStopsItsOwnCallout) {
  conn_zone = zone;
  Conn* c = new_conn();
  callout_reset(&c->timer, 5, [](void* arg) {
    auto* conn = static_cast<Conn*>(arg);
    callout_stop(&conn->timer);
    conn->done->fetch_add(1);
  }, c);
  ASSERT_TRUE(wait_for([&] { return done == 1; }));
  sleep_ms(60);
  EXPECT_EQ(done, 1);
  callout_destroy(&c->timer);
  uma_zfree(zone, c);
}

// The handler first takes the "table" lock, as a TCP timer takes its global
// lock; the destroying thread holds that lock while it discards the connection.
mtx table_lock;
std::atomic<int> handler_entered{0};

void timer_needing_table_lock(void* arg) {
  auto* c = static_cast<Conn*>(arg);
  std::atomic<int>* done = c->done;
  std::atomic<int>* saw = c->saw_destroyed;
  handler_entered = 1;  // from here on the record may be freed
  mtx_lock(&table_lock);
  if (callout_current_destroyed()) {
    // The connection is gone: touch nothing of it.
    saw->fetch_add(1);
  }
  mtx_unlock(&table_lock);
  done->fetch_add(1);
}

TEST_F(CalloutOwners, DestroyDoesNotWaitForHandlerBlockedOnDestroyersLock) {
  mtx_init(&table_lock, "table", nullptr, MTX_DEF);
  handler_entered = 0;
  Conn* c = new_conn();
  mtx_lock(&table_lock);
  callout_reset(&c->timer, 5, timer_needing_table_lock, c);
  ASSERT_TRUE(wait_for([] { return handler_entered == 1; }));
  sleep_ms(20);  // the handler is now blocked on table_lock
  auto t0 = Clock::now();
  callout_destroy(&c->timer);  // would deadlock if it joined the handler's thread
  EXPECT_LT(ms_since(t0), 1000);
  uma_zfree(zone, c);
  mtx_unlock(&table_lock);
  ASSERT_TRUE(wait_for([&] { return done == 1; }));
  EXPECT_EQ(saw_destroyed, 1);
  sleep_ms(20);
  mtx_destroy(&table_lock);
}

// As timer_needing_table_lock, for a connection that outlives the firing: the
// handler deactivates its callout, as a connection's timer does once it has
// done its work, so that no later firing runs after the record is freed.
void timer_of_live_conn(void* arg) {
  auto* c = static_cast<Conn*>(arg);
  mtx_lock(&table_lock);
  if (callout_current_destroyed()) c->saw_destroyed->fetch_add(1);
  callout_deactivate(&c->timer);
  mtx_unlock(&table_lock);
  c->done->fetch_add(1);  // the last touch of the record
}

TEST_F(CalloutOwners, HandlerOfLiveCalloutSeesItNotDestroyed) {
  mtx_init(&table_lock, "table", nullptr, MTX_DEF);
  Conn* c = new_conn();
  callout_reset(&c->timer, 5, timer_of_live_conn, c);
  ASSERT_TRUE(wait_for([&] { return done >= 1; }));
  EXPECT_EQ(saw_destroyed, 0);
  EXPECT_EQ(callout_current_destroyed(), 0);  // not inside a handler
  callout_destroy(&c->timer);
  uma_zfree(zone, c);
  mtx_destroy(&table_lock);
}

std::atomic<int> busy_firings{0};

TEST_F(CalloutOwners, ManyConnectionsDestroyedWhileTheirTimersRun) {
  // Four connections whose 1 ms timers keep firing; each is destroyed and freed
  // at an arbitrary point of its thread's life.
  for (int round = 0; round < 20; round++) {
    Conn* conns[4];
    for (Conn*& c : conns) {
      c = new_conn();
      // The handler touches nothing of the record: it may be freed meanwhile.
      callout_reset(&c->timer, 1, [](void*) { busy_firings++; }, c);
    }
    sleep_ms(round % 4);
    for (Conn* c : conns) {
      callout_destroy(&c->timer);
      uma_zfree(zone, c);
    }
  }
  sleep_ms(20);
}

}  // namespace
}  // namespace ovtcpip

// Time arithmetic, the rate limiter and the start-up tunables.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/time.h"
#include "tests/ovtcpip/support/stack_test.h"
// Last: the stack's error numbers replace the host's names from here on.
#include "ovtcpip/sys/errno.h"

namespace ovtcpip {
namespace {

// Checks the stack's time conversions, its per-second rate limiter and its start-up tunables,
// largely through tables of inputs and expected results. The expected tick counts rest on hz and
// tick both being 1000, so one tick is a millisecond; the parameter test pins those two values as
// well. Rate-limiter tests either read the running clock or pass a tick of their own, which makes
// window edges and the 32-bit wrap exact. The limiter keeps its state in a pair of ints owned by
// the caller, so each case starts by setting up that pair.
class KernClock : public ovtcpip_test::StackTest {};

TEST_F(KernClock, TvtohzConvertsRoundingUpPlusOne) {
  struct Row {
    long sec, usec;
    int want;
    const char* why;
  };
  // Whole ticks are rounded up and one more is added, because the current tick is already partly
  // over. For 2147 s and 999999 us that is 2147000 + 1000 + 1 = 2148001. Times of zero or less
  // still give 1, and times too large for an int give 0x7fffffff instead of wrapping.
  const Row rows[] = {
      {1, 500000, 1501, "1.5 s"},
      {0, 0, 1, "zero"},
      {-1, 0, 1, "negative"},
      {0, 1, 2, "one microsecond rounds up to a tick, plus one"},
      {0, -1, 1, "negative microseconds borrow into a negative second"},
      {2, -500000, 1501, "borrow: 1.5 s"},
      {2147, 999999, 2148001, "largest exact range"},
      {2148, 0, 2148001, "second range"},
      {0x7fffffffL / 1000, 0, static_cast<int>(0x7fffffffL / 1000 * 1000 + 1), "edge of the second range"},
      {0x7fffffffL / 1000 + 1, 0, 0x7fffffff, "beyond: the largest count"},
      {1, -5000000, 1, "microseconds still negative after the borrow"},
      {0, -3000000, 1, "negative microseconds of a zero second"},
      {2147, LONG_MAX, 0x7fffffff, "huge microseconds saturate"},
      {5000, LONG_MAX, 0x7fffffff, "huge microseconds in the second range"},
      {3, LONG_MIN, 1, "hugely negative microseconds"},
      {LONG_MIN, 0, 1, "most negative second"},
      {LONG_MAX, 999999, 0x7fffffff, "largest second"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    timeval tv{r.sec, r.usec};
    EXPECT_EQ(tvtohz(&tv), r.want);
  }
}

TEST_F(KernClock, ItimerfixChecksRangeAndRaisesTinyValues) {
  struct Row {
    long sec, usec;
    int want;
    long want_usec;
  };
  // Only a nonzero time below one tick is raised, to 1000 us; {1, 1} keeps its single microsecond
  // because its seconds are not zero. 100000000 seconds is the last value accepted.
  const Row rows[] = {
      {0, 0, 0, 0},        {0, 1, 0, 1000},          {0, 999, 0, 1000},   {0, 1000, 0, 1000},
      {1, 1, 0, 1},        {100000000, 0, 0, 0},     {100000001, 0, EINVAL, 0},
      {-1, 0, EINVAL, 0},  {0, 1000000, EINVAL, 1000000}, {0, -1, EINVAL, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.sec << "." << r.usec);
    timeval tv{r.sec, r.usec};
    EXPECT_EQ(itimerfix(&tv), r.want);
    // The microseconds are compared only on success, so want_usec in the EINVAL rows is not
    // checked.
    if (r.want == 0) {
      EXPECT_EQ(tv.tv_usec, r.want_usec);
    }
  }
}

TEST_F(KernClock, TimevalAddAndSubNormalise) {
  struct Row {
    timeval a, b;
    bool add;
    timeval want;
  };
  // The first row carries: 600000 + 500000 = 1100000 becomes one more second and 100000 us. The
  // second borrows: 100000 - 200000 becomes 900000 with one second less.
  const Row rows[] = {
      {{1, 600000}, {0, 500000}, true, {2, 100000}},
      {{1, 100000}, {0, 200000}, false, {0, 900000}},
      {{5, 0}, {2, 0}, false, {3, 0}},
      {{0, 999999}, {0, 1}, true, {1, 0}},
  };
  for (const Row& r : rows) {
    timeval t = r.a;
    if (r.add)
      timevaladd(&t, &r.b);
    else
      timevalsub(&t, &r.b);
    EXPECT_EQ(t.tv_sec, r.want.tv_sec);
    EXPECT_EQ(t.tv_usec, r.want.tv_usec);
  }
}

TEST_F(KernClock, PpsratecheckAllowsLimitMinusOnePerWindow) {
  int last = 0, count = 0;
  int allowed = 0;
  // A call is allowed while the count after it is below the limit, so calls 1 to 99 pass and 100
  // to 150 fail. All 150 must fall within one window of 1000 ticks.
  for (int i = 0; i < 150; i++) allowed += ppsratecheck(&last, &count, 100);
  EXPECT_EQ(allowed, 99);
  // A window that began a second ago is over: the next call starts a new one.
  last = static_cast<int>(qnstack_now()) - hz;
  // Moving the stamp from 0 to -1 makes it one tick older, so the window is still over.
  if (last == 0) last = -1;
  EXPECT_EQ(ppsratecheck(&last, &count, 100), 1);
  // The count stood at 150, so 1 shows that the new window restarted it rather than adding to it.
  EXPECT_EQ(count, 1);
}

// Tick 0 is a tick like any other: the clock reads it in its first
// millisecond and again after every wrap of the 32-bit count.
TEST_F(KernClock, PpsratecheckWindowsAtTickZeroAndAcrossTheWrap) {
  struct Call {
    int now;
    int allowed;
    int count_after;
  };
  struct Row {
    const char* why;
    int last, count;  // the pair before the first call
    std::vector<Call> calls;
  };
  const int kWrapped = static_cast<int>(0xffffff00u);  // 256 ticks before the wrap
  // The limit is 2, so only the call that brings the count to 1 passes. A window lasts 1000 ticks:
  // from -256, tick 743 is 999 ticks in and still counts, while 744 is 1000 in and opens a new
  // one. The first two rows differ in where the window starts: a pair with count 0 opens at its
  // first call, so after a first call at 500 tick 1000 is still inside and 1500 is not.
  const Row rows[] = {
      {"a window begun at tick 0 goes on counting", 0, 0,
       {{0, 1, 1}, {0, 0, 2}, {999, 0, 3}, {1000, 1, 1}}},
      {"a zeroed pair opens a window at the first call", 0, 0,
       {{500, 1, 1}, {600, 0, 2}, {1000, 0, 3}, {1500, 1, 1}}},
      {"a window that began just before the wrap ends a second later", kWrapped, 1,
       {{0, 0, 2}, {743, 0, 3}, {744, 1, 1}}},
      {"a window begun at tick 0 after the wrap", -1000, 5, {{0, 1, 1}, {1, 0, 2}}},
      {"a stamp ahead of the clock starts a new window", 5000, 1, {{100, 1, 1}, {200, 0, 2}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // The pair is copied once per row and carried through its calls, so each expected count
    // depends on the calls before it.
    int last = r.last, count = r.count;
    for (const Call& c : r.calls) {
      SCOPED_TRACE(testing::Message() << "at tick " << c.now);
      EXPECT_EQ(ppsratecheck_at(c.now, &last, &count, 2), c.allowed);
      EXPECT_EQ(count, c.count_after);
    }
  }
}

TEST_F(KernClock, PpsratecheckZeroLimitRefusesNegativeAllows) {
  int last = 0, count = 0;
  for (int i = 0; i < 5; i++) EXPECT_EQ(ppsratecheck(&last, &count, 0), 0);
  // Clearing the pair keeps the refused calls above from counting against the negative limit.
  last = 0;
  count = 0;
  for (int i = 0; i < 500; i++) EXPECT_EQ(ppsratecheck(&last, &count, -1), 1);
}

TEST_F(KernClock, MicrotimeAgreesWithGetmicrotime) {
  timeval a, b;
  getmicrotime(&a);
  microtime(&b);
  EXPECT_GE(b.tv_usec, 0);
  EXPECT_LT(b.tv_usec, 1000000);
  // The coarse clock is read first, so the difference should not be negative beyond rounding; the
  // upper bound of five seconds leaves room for a slow machine.
  long diff_us = (b.tv_sec - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec);
  EXPECT_GE(diff_us, -2);  // bintime's fraction loses at most a microsecond
  EXPECT_LT(diff_us, 5000000);
  struct bintime bt;
  bintime(&bt);
  // A value this large shows that the seconds count from the Unix epoch and not from start-up.
  EXPECT_GT(bt.sec, 1600000000);
}

TEST_F(KernClock, StartupParametersHaveTheirValues) {
  ovtcpip_init_param(nullptr);
  struct Row {
    const char* name;
    long got, want;
  };
  // Several values hang together, so changing one moves others: maxfiles 552 is twice maxproc,
  // maxprocperuid 248 and maxfilesperproc 496 are nine tenths of maxproc and maxfiles rounded
  // down, and ncallout 844 is 16 + 276 + 552.
  const Row rows[] = {
      {"hz", hz, 1000},
      {"tick", tick, 1000},
      {"maxusers", maxusers, 16},
      {"maxproc", maxproc, 276},
      {"maxprocperuid", maxprocperuid, 248},
      {"maxfiles", maxfiles, 552},
      {"maxfilesperproc", maxfilesperproc, 496},
      {"maxsockets", maxsockets, 128},
      {"nmbclusters", nmbclusters, 4096},
      {"ifqmaxlen", ifqmaxlen, 1024},
      {"debug_mpsafenet", debug_mpsafenet, 1},
      {"nbuf", nbuf, 0},
      {"ncallout", ncallout, 844},
      {"maxswzone", maxswzone, 0x2000000},
      {"maxbcache", maxbcache, 0xC800000},
      {"maxtsiz", static_cast<long>(maxtsiz), 0x8000000},
      {"dfldsiz", static_cast<long>(dfldsiz), 0x8000000},
      {"maxdsiz", static_cast<long>(maxdsiz), 0x20000000},
      {"dflssiz", static_cast<long>(dflssiz), 0x800000},
      {"maxssiz", static_cast<long>(maxssiz), 0x4000000},
      {"sgrowsiz", static_cast<long>(sgrowsiz), 0x20000},
      {"maxpipekva", maxpipekva, 0x80000},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
  int mode;
  // Only the address is compared: the call returns the pointer it was given, so mode needs no
  // value.
  EXPECT_EQ(ovtcpip_init_param(&mode), &mode);
}

TEST_F(KernClock, TicksSinceIsModular) {
  uint32_t now = qnstack_now();
  // The subtraction is unsigned, so now - 50 is a valid earlier stamp even when the clock is below
  // 50 and the result wraps.
  EXPECT_GE(ticks_since(now - 50), 50);
  EXPECT_LT(ticks_since(now - 50), 50 + 10000);
}

}  // namespace
}  // namespace ovtcpip

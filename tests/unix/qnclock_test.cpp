// The tick clock: monotonic milliseconds, modular differences across the wrap.
#include "unix/lib/qnclock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Checks the conversion from 64-bit milliseconds to 32-bit ticks with fixed inputs, then the live
// clocks with loose bounds.
TEST(QnClock, TicksAreTheLow32BitsOfElapsedMilliseconds) {
  struct Row {
    uint64_t mono, start;
    uint32_t want;
    const char* why;
  };
  const Row rows[] = {
      {5000, 5000, 0, "start"},
      {6500, 5000, 1500, "elapsed"},
      {5000 + 0xFFFFFFFFull, 5000, 0xFFFFFFFFu, "last value before the wrap"},
      {5000 + 0x100000000ull, 5000, 0, "wrapped"},
      {5000 + 0x100000000ull + 67107840ull, 5000, 67107840u, "no wrap at the old modulus"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(qnclock_ticks(r.mono, r.start), r.want);
  }
}

TEST(QnClock, ModularDifferenceStaysRightAcrossTheWrap) {
  const uint64_t start = 1000;
  uint32_t before = qnclock_ticks(start + 0xFFFFFFFFull - 20, start);  // 20 ms before the wrap
  uint32_t after = qnclock_ticks(start + 0x100000000ull + 30, start);  // 30 ms after it
  // before is 0xFFFFFFEB and after is 30, so the unsigned subtraction wraps to 21 + 30 = 51. Read
  // as signed, the reverse order gives -51.
  EXPECT_EQ(static_cast<int32_t>(after - before), 51);
  EXPECT_EQ(static_cast<int32_t>(before - after), -51);
}

TEST(QnClock, AdvancesWithElapsedTime) {
  uint32_t a = qnstack_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  uint32_t b = qnstack_now();
  int32_t d = static_cast<int32_t>(b - a);
  // Slightly under the 120 ms slept, which leaves room for whole-millisecond ticks; the upper
  // bound is wide so that a busy machine still passes.
  EXPECT_GE(d, 115);
  EXPECT_LT(d, 10000);
}

TEST(QnClock, WallAndMonotonicReadingsAreNormalised) {
  int64_t s, us;
  qnclock_walltime(&s, &us);
  EXPECT_GT(s, 1600000000);  // a date after 2020
  // Normalised means the microseconds stay within 0 to 999999, with whole seconds carried into s.
  EXPECT_GE(us, 0);
  EXPECT_LT(us, 1000000);
  qnclock_monotime(&s, &us);
  EXPECT_GE(us, 0);
  EXPECT_LT(us, 1000000);
}

}  // namespace

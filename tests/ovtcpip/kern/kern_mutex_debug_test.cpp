// Debug-build lock checks: a thread that leaves the stack holding a mutex is
// stopped at once, wherever the check runs.
#include <gtest/gtest.h>

#include "ovtcpip/sys/mutex.h"
#include "tests/ovtcpip/support/stack_test.h"

namespace ovtcpip {
namespace {

class MutexDebugDeathTest : public ovtcpip_test::StackTest {};

TEST_F(MutexDebugDeathTest, AssertNoneHeldStopsAThreadStillHoldingAMutex) {
#ifdef NDEBUG
  GTEST_SKIP() << "debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  mtx m;
  mtx_init(&m, "held", nullptr, MTX_DEF);
  mtx_assert_none_held();  // nothing held: passes
  EXPECT_DEATH(
      {
        mtx_lock(&m);
        mtx_assert_none_held();
      },
      "still holds 1 stack mutex");
  mtx_destroy(&m);
#endif
}

TEST_F(MutexDebugDeathTest, MtxAssertChecksOwnership) {
#ifdef NDEBUG
  GTEST_SKIP() << "debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  mtx m;
  mtx_init(&m, "owned", nullptr, MTX_DEF);
  mtx_assert(&m, MA_NOTOWNED);
  EXPECT_DEATH(mtx_assert(&m, MA_OWNED), "not owned");
  mtx_lock(&m);
  mtx_assert(&m, MA_OWNED);
  EXPECT_DEATH(mtx_assert(&m, MA_NOTOWNED), "owned by this thread");
  mtx_unlock(&m);
  mtx_destroy(&m);
#endif
}

}  // namespace
}  // namespace ovtcpip

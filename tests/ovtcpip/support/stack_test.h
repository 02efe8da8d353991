// Fixture of every stack test: the kernel runtime is started once per program,
// and every zone must be back at its in-use count of SetUp when the test ends.
//
//   class SocketBufferTest : public ovtcpip_test::StackTest {};
//   TEST_F(SocketBufferTest, AppendsRecord) { ... }
//
// Zones created during a test count from 0 (destroy them or free every item).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovtcpip_test {

// Runs once per process: tunables, mutex pools, Giant and the mbuf/cluster
// zones, with max_linkhdr 16 and max_protohdr 60 as a started stack has them.
void start_kernel_runtime();

struct ZoneCount {
  std::string name;
  const void* zone;
  int inuse;
};
// Every registered zone with its items in use right now.
std::vector<ZoneCount> snapshot_zones();
// Empty when every zone of `now` is at its count in `before` (0 for zones not
// in `before`); otherwise one line per zone that is not.
std::string zone_differences(const std::vector<ZoneCount>& before,
                             const std::vector<ZoneCount>& now);

class StackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_kernel_runtime(); }
  void SetUp() override;
  void TearDown() override;

 private:
  std::vector<ZoneCount> baseline_;
};

}  // namespace ovtcpip_test

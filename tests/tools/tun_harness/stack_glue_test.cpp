// The glue between the stack's tunnel interface and a packet peer, without a
// kernel device: what the stack sends reaches the sink whole, and received
// packets go to the IPv6 input queue.

#include "tools/tun_harness/stack_glue.h"

#include <gtest/gtest.h>

#include <vector>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/netisr.h"
#include "ovtcpip/netinet6/scope6_var.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/mbuf.h"
#include "tests/ovtcpip/support/stack_test.h"

namespace {

namespace glue = tun_harness::stack_glue;

class StackGlue : public ovtcpip_test::StackTest {
 protected:
  static void SetUpTestSuite() {
    ovtcpip_test::StackTest::SetUpTestSuite();
    ovtcpip::tcpip_module_init(nullptr);
    ovtcpip::scope6_init();  // IPv6 input's init does it at start-up; idempotent
  }
  void TearDown() override {
    glue::set_output(nullptr);
    ovtcpip_test::StackTest::TearDown();
  }
};

const std::array<std::uint8_t, 16> kStackAddress = {0xfd, 0x00, 0x74, 0x61, 0x72, 0x6e, 0, 0,
                                                   0,    0,    0,    0,    0,    0,    0, 1};

TEST_F(StackGlue, StartGivesTunTheAddressWithItsLinkUp) {
  ASSERT_EQ(glue::start(kStackAddress), 0);
  EXPECT_EQ(ovtcpip::if_link_state_get(ovtcpip::tun0_ifp), ovtcpip::LINK_STATE_UP);
  glue::link_down();
  EXPECT_EQ(ovtcpip::if_link_state_get(ovtcpip::tun0_ifp), ovtcpip::LINK_STATE_DOWN);
}

TEST_F(StackGlue, StackOutputReachesTheSinkAsOneFlatPacket) {
  ASSERT_EQ(glue::start(kStackAddress), 0);
  std::vector<std::vector<std::uint8_t>> got;
  glue::set_output([&](std::span<const std::uint8_t> p) { got.emplace_back(p.begin(), p.end()); });

  ovtcpip::mbuf* m = ovtcpip::m_getcl(ovtcpip::M_NOWAIT, ovtcpip::MT_DATA, ovtcpip::M_PKTHDR);
  ASSERT_NE(m, nullptr);
  m->m_next = ovtcpip::m_get(ovtcpip::M_NOWAIT, ovtcpip::MT_DATA);
  ASSERT_NE(m->m_next, nullptr);
  for (int i = 0; i < 1400; i++) mtod(m, std::uint8_t*)[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 100; i++) mtod(m->m_next, std::uint8_t*)[i] = static_cast<std::uint8_t>(1400 + i);
  m->m_len = 1400;
  m->m_next->m_len = 100;
  m->m_pkthdr.len = 1500;
  EXPECT_EQ(ovtcpip::tun0_ifp->if_output(ovtcpip::tun0_ifp, m, nullptr, nullptr), 0);

  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 1500u);
  for (int i = 0; i < 1500; i++) ASSERT_EQ(got[0][static_cast<size_t>(i)], static_cast<std::uint8_t>(i));
  EXPECT_EQ(glue::output_too_big(), 0u);
}

TEST(StackGlueInput, ReceivedPacketsAreDispatchedToTheIpv6Queue) {
  ovtcpip_test::start_kernel_runtime();
  ovtcpip::tcpip_module_init(nullptr);
  const unsigned long before = ovtcpip::if_counter_get(ovtcpip::isrstat.isrs_count);
  const std::vector<std::uint8_t> packet(60, 0x60);
  glue::input(packet);
  glue::input({});  // nothing to deliver: not dispatched
  EXPECT_EQ(ovtcpip::if_counter_get(ovtcpip::isrstat.isrs_count) - before, 1u);
}

}  // namespace

// The stack's Ethernet mode against the Linux kernel, through a TAP device
// in the harness namespace: the gratuitous request when the IPv4 address is
// set, arping answered with the stack's link address, and ping over
// Ethernet in both families (Linux given a static neighbour entry, since the
// stack has no neighbour discovery).
//
// Host network headers only here; the stack is reached through
// ether_tun_stack.h and the harness glue.

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/ovtcpip/net/ether_tun_stack.h"
#include "tests/ovtcpip/support/tun_link.h"
#include "tools/tun_harness/net_namespace.h"
#include "tools/tun_harness/stack_glue.h"
#include "tools/tun_harness/tun_device.h"
#include "tools/tun_harness/tun_pump.h"

namespace {

using namespace tun_harness;
using frame = std::vector<std::uint8_t>;

// Runs the stack and Linux against each other over one TAP link shared by the whole suite. Frames
// from the stack go to an output callback that records a copy and passes them to the pump for the
// device; frames from Linux come back through the pump into the stack's input. The tests either
// search the recorded frames or run arping and ping in the namespace and read their output. If the
// link cannot be used here, the suite never starts the stack and each test skips itself.
struct link_state : tun_link {
  std::mutex lock;
  std::vector<frame> sent;  // every frame the stack sent
};

// Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
link_state* the_link = nullptr;

std::string mac_text(const std::array<std::uint8_t, 6>& a) {
  // Six pairs of digits, five colons and the final zero byte: 12 + 5 + 1 = 18.
  char buf[18];
  std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                a[5]);
  return buf;
}

std::string lower(std::string s) {
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

class EtherTun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    the_link = new link_state;
    tun_config c;
    c.tap = true;
    c.linux_address4 = "10.78.0.2";
    c.stack_address4 = "10.78.0.1";
    ASSERT_NO_FATAL_FAILURE(open_tun_link(*the_link, c));
    if (!the_link->skip_reason.empty()) return;
    std::array<std::uint8_t, 16> a6{};
    std::array<std::uint8_t, 4> a4{};
    ASSERT_EQ(inet_pton(AF_INET6, c.stack_address.c_str(), a6.data()), 1);
    ASSERT_EQ(inet_pton(AF_INET, c.stack_address4.c_str(), a4.data()), 1);
    ASSERT_EQ(ether_tun::start_stack(a6), 0);
    link_state* l = the_link;
    stack_glue::set_output([l](std::span<const std::uint8_t> f) {
      {
        // The lock covers only the append, so delivery to the device never holds up a test reading
        // the list. The frame is copied because a span does not own its bytes.
        std::lock_guard<std::mutex> g(l->lock);
        l->sent.emplace_back(f.begin(), f.end());
      }
      l->pump->deliver(f);
    });
    // Input starts after the output callback is in place, so an answer to the first frame already
    // has somewhere to go.
    l->pump->start([](std::span<const std::uint8_t> f) { stack_glue::input(f); });
    // Set last, so that its announcement is seen.
    ASSERT_EQ(ether_tun::add_ipv4(a4), 0);
  }
  static void TearDownTestSuite() {
    // The callback holds a plain pointer to the link, so it must be gone before the link is
    // deleted.
    stack_glue::set_output({});
    delete the_link;
    the_link = nullptr;
  }
  void SetUp() override {
    if (!the_link->skip_reason.empty()) GTEST_SKIP() << the_link->skip_reason;
    // Reached when the link was not skipped but suite set-up failed before a pump existed; the
    // test then stops here instead of using a null pump.
    ASSERT_TRUE(the_link->pump) << "the link could not be set up";
  }
  static const tun_config& config() { return the_link->device->config(); }
};

TEST_F(EtherTun, SettingTheAddressSendsAGratuitousRequest) {
  const std::array<std::uint8_t, 6> mac = ether_tun::link_address();
  std::array<std::uint8_t, 4> ours{};
  inet_pton(AF_INET, config().stack_address4.c_str(), ours.data());
  std::vector<frame> frames;
  {
    std::lock_guard<std::mutex> g(the_link->lock);
    // The frames are copied under the lock and searched without it, as the stack may still be
    // sending.
    frames = the_link->sent;
  }
  bool found = false;
  for (const frame& f : frames) {
    // 42 bytes are the 14-byte Ethernet header plus a 28-byte ARP message. The offsets below count
    // from the frame's start: operation at 20, sender's link address at 22, sender's IPv4 address
    // at 28, target's at 38.
    if (f.size() < 42 || f[12] != 0x08 || f[13] != 0x06) continue;
    const bool broadcast = std::all_of(f.begin(), f.begin() + 6, [](auto b) { return b == 0xff; });
    const bool request = f[20] == 0 && f[21] == 1;
    const bool from_us = std::equal(mac.begin(), mac.end(), f.begin() + 22) &&
                         std::equal(mac.begin(), mac.end(), f.begin() + 6);
    const bool spa = std::equal(ours.begin(), ours.end(), f.begin() + 28);
    const bool tpa = std::equal(ours.begin(), ours.end(), f.begin() + 38);
    if (broadcast && request && from_us && spa && tpa) found = true;
  }
  EXPECT_TRUE(found) << "no broadcast ARP request with our address as sender and target among "
                     << frames.size() << " frames";
}

TEST_F(EtherTun, ArpingIsAnsweredWithTheStacksLinkAddress) {
  // Read beforehand because the counter runs for the whole suite; only the rise matters. Linux may
  // send further requests of its own, hence at least two more.
  const std::uint64_t replies = ether_tun::arp_replies_sent();
  const command_result r = the_link->ns->exec(
      {"arping", "-c", "2", "-w", "5", "-I", config().name, config().stack_address4});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(lower(r.output).find(mac_text(ether_tun::link_address())), std::string::npos)
      << r.output;
  EXPECT_GE(ether_tun::arp_replies_sent(), replies + 2);
}

TEST_F(EtherTun, PingOverEthernetWorksInBothFamilies) {
  const std::string mac = mac_text(ether_tun::link_address());
  struct Row {
    const char* why;
    const char* family;
    std::string address;
  };
  const Row rows[] = {
      {"IPv4 (the stack resolves Linux with ARP)", "-4", config().stack_address4},
      {"IPv6", "-6", config().stack_address},
  };
  for (const Row& r : rows) {
    // A permanent entry keeps Linux from resolving the stack by itself, and replace works whether
    // or not the earlier test left an entry behind.
    const command_result n = the_link->ns->ip(
        {r.family, "neigh", "replace", r.address, "lladdr", mac, "dev", config().name, "nud",
         "permanent"});
    ASSERT_EQ(n.exit_status, 0) << r.why << ": " << n.output;
    const command_result p = the_link->ns->exec(
        {"ping", r.family, "-n", "-c", "3", "-i", "0.2", "-W", "3", r.address});
    EXPECT_EQ(p.exit_status, 0) << r.why << "\n" << p.output;
    // ping exits with 0 after a single answer, so the text is checked as well to demand all three.
    EXPECT_NE(p.output.find("3 received"), std::string::npos) << r.why << "\n" << p.output;
  }
}

}  // namespace

// ICMPv6 of the stack against the Linux kernel, through the TUN harness:
// Linux pings the stack (small and fragmented), Linux sends a header the
// stack does not know, and the stack pings Linux from a raw ICMPv6 socket.
//
// Host network headers only here; the stack is reached through
// icmp6_tun_stack.h and the harness glue.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/ovtcpip/netinet6/icmp6_tun_stack.h"
#include "tests/ovtcpip/support/tun_link.h"
#include "tools/tun_harness/net_namespace.h"
#include "tools/tun_harness/stack_glue.h"
#include "tools/tun_harness/tun_device.h"
#include "tools/tun_harness/tun_pump.h"

namespace {

using namespace tun_harness;
using address = std::array<std::uint8_t, 16>;

address parse(const std::string& text) {
  address a{};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.data()), 1) << text;
  return a;
}

// One link for the whole program: the stack can be started only once.
struct link_state : tun_link {};

link_state* the_link = nullptr;

class Icmp6Tun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    the_link = new link_state;
    ASSERT_NO_FATAL_FAILURE(open_tun_link(*the_link, {}));
    if (!the_link->skip_reason.empty()) return;
    ASSERT_EQ(icmp6_tun::start_stack(parse(the_link->device->config().stack_address)), 0);
    join_stack_to_link(*the_link);
  }
  static void TearDownTestSuite() {
    stack_glue::set_output({});
    delete the_link;  // pump, device, namespace, in that order
    the_link = nullptr;
  }
  void SetUp() override {
    if (!the_link->skip_reason.empty()) GTEST_SKIP() << the_link->skip_reason;
    ASSERT_TRUE(the_link->pump) << "the link could not be set up";
  }

  const tun_config& config() const { return the_link->device->config(); }

  command_result ping(const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {"ping", "-6", "-n", "-i", "0.2", "-W", "3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(config().stack_address);
    return the_link->ns->exec(argv);
  }
};

TEST_F(Icmp6Tun, LinuxPingIsAnswered) {
  const std::uint64_t replies = icmp6_tun::echo_replies_sent();
  const command_result r = ping({"-c", "3"});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("3 received"), std::string::npos) << r.output;
  EXPECT_GE(icmp6_tun::echo_replies_sent(), replies + 3);
}

TEST_F(Icmp6Tun, LargePingIsReassembledAndAnsweredInFragments) {
  const std::uint64_t reassembled = icmp6_tun::reassembled();
  const std::uint64_t fragments = icmp6_tun::fragments_sent();
  const command_result r = ping({"-c", "2", "-s", "3000"});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("2 received"), std::string::npos) << r.output;
  EXPECT_GE(icmp6_tun::reassembled(), reassembled + 2) << "Linux fragmented the requests";
  EXPECT_GE(icmp6_tun::fragments_sent(), fragments + 4) << "the stack fragmented the replies";
}

TEST_F(Icmp6Tun, UnknownNextHeaderDrawsParameterProblem) {
  const address stack_addr = parse(config().stack_address);
  const std::uint64_t problems = icmp6_tun::param_problems_sent();
  std::array<std::uint8_t, 64> reply{};
  ssize_t got = -1;
  std::string failure;
  const int rc = the_link->ns->run_inside([&] {
    // Linux's own ICMPv6 socket sees the answer; the sender speaks protocol
    // 253, which is reserved for experiments and unknown to the stack.
    int icmp = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    int raw = socket(AF_INET6, SOCK_RAW, 253);
    if (icmp < 0 || raw < 0) {
      failure = std::string("socket: ") + std::strerror(errno);
    } else {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      std::memcpy(&to.sin6_addr, stack_addr.data(), 16);
      const char payload[16] = "who knows 253?";
      if (sendto(raw, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof(to)) < 0) {
        failure = std::string("sendto: ") + std::strerror(errno);
      } else {
        // Skip anything else ICMPv6 the link carries until the error comes.
        for (int tries = 0; tries < 20 && got < 0; tries++) {
          pollfd p{icmp, POLLIN, 0};
          if (poll(&p, 1, 250) <= 0) continue;
          ssize_t n = recv(icmp, reply.data(), reply.size(), 0);
          if (n >= 8 && reply[0] == 4) got = n;
        }
      }
    }
    if (icmp >= 0) close(icmp);
    if (raw >= 0) close(raw);
  });
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(failure.empty()) << failure;
  ASSERT_GE(got, 8) << "no parameter problem reached Linux";
  EXPECT_EQ(reply[0], 4);  // parameter problem
  EXPECT_EQ(reply[1], 1);  // unrecognised next header
  const std::uint32_t pointer = static_cast<std::uint32_t>(reply[4]) << 24 | reply[5] << 16 |
                                reply[6] << 8 | reply[7];
  EXPECT_EQ(pointer, 6u) << "the IPv6 header's next-header byte";
  EXPECT_EQ(icmp6_tun::param_problems_sent(), problems + 1);
}

TEST_F(Icmp6Tun, StackPingsLinuxThroughARawSocket) {
  const address ours = parse(config().stack_address);
  const address linux_addr = parse(config().linux_address);
  struct Row {
    const char* why;
    std::size_t datalen;
  };
  const Row rows[] = {
      {"a small echo", 56},
      {"an echo fragmented both ways", 3000},
  };
  std::uint16_t seq = 1;
  for (const Row& r : rows)
    EXPECT_EQ(icmp6_tun::raw_echo(ours, linux_addr, 0x7461, seq++, r.datalen, 5000), 0) << r.why;
}

}  // namespace

// End to end before TCP: Linux in a private network namespace pings the
// stack through a TUN device, the test relay, TLS frames and the client, and
// the stack pings Linux back the same way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

#include "qnlib/broker.h"
#include "qnlib/qnsdk.h"
#include "tests/ovtcpip/netinet6/icmp6_tun_stack.h"
#include "tests/qnlib/peer_process.h"

namespace {

// Returns the first thing found missing, or "" when the test can run; the caller turns the text
// into a skip, not a failure.
std::string missing_prerequisite() {
  if (geteuid() != 0) return "needs root for the network namespace";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  if (std::system("ip -V >/dev/null 2>&1") != 0) return "needs ip (iproute2)";
  if (std::system("command -v ping >/dev/null 2>&1") != 0) return "needs ping (iputils-ping)";
  return "";
}

// Gives the shell's status, 0 when ping succeeded. Without a -w deadline ping exits with 0 as soon
// as one echo was answered, so not all three replies are required.
int ping(const std::string& ns, const std::string& args) {
  const std::string cmd = "ip netns exec " + ns + " ping -6 -n -q " + args + " 2001:db8:1:2::1 >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

TEST(RelayPing, EchoesBothWaysThroughTheRelay) {
  if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
  struct Row {
    std::string impair;
    const char* why;
  };
  // impair is pasted in right behind "tun": true, so a non-empty one must start with its own
  // comma; "" leaves the scenario valid JSON.
  const Row rows[] = {
      {"", "a clean link"},
      {R"(, "impair": {"seed": 7, "dup": 0.3, "reorder": 0.3})", "duplicated and reordered towards Linux"},
  };
  QNS_init(nullptr);
  qnc_broker_set_retry_pause_ms(0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // In the raw string \n stays a backslash and an n, a JSON escape; a real line break there
    // would make the JSON string invalid.
    peer::Process p(R"({"broker": [{"body": "server.ppp.ipaddr=127.0.0.1\nserver.ppp.port={relay_port}\n"}], )"
                    R"("tun": true)" +
                    r.impair + "}");
    ASSERT_TRUE(p.ok());
    // With an empty name, ip netns exec would take the word ping as the namespace.
    ASSERT_FALSE(p.netns().empty());
    ASSERT_EQ(peer::connect(p), 1);
    EXPECT_EQ(ping(p.netns(), "-c 3 -W 10"), 0) << "plain echoes";
    EXPECT_EQ(ping(p.netns(), "-c 3 -W 10 -s 3000"), 0) << "3,000-byte echoes, fragmented both ways";
    // And the other way: the stack's echo requests reach Linux.
    const std::array<std::uint8_t, 16> stack = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
    // Differs from the stack's address only in the last byte: ::2 here, ::1 for the stack, which
    // is also the target written out in ping().
    const std::array<std::uint8_t, 16> linux_side = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(icmp6_tun::raw_echo(stack, linux_side, 0x5151, 1, 56, 20000), 0) << "plain echo from the stack";
    EXPECT_EQ(icmp6_tun::raw_echo(stack, linux_side, 0x5151, 2, 3000, 20000), 0)
        << "3,000-byte echo from the stack";
    EXPECT_EQ(QNS_GetConnectionStatus(), QNS_STATUS_CONNECTED);
    QNS_disconnectServer();
    // Waits for the event while p still lives, as its destructor tells the peer to quit; "" means
    // the peer ended or 60 seconds passed without it.
    EXPECT_FALSE(p.wait("conn_close_received").empty());
  }
}

}  // namespace

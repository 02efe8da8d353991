// IPv4, ICMPv4 and UDP of the stack against the Linux kernel, through the
// TUN harness: Linux pings the stack over IPv4, exchanges datagrams with UDP
// echo servers built on the stack's call interface (IPv4, IPv6 and an IPv6
// socket reached through an IPv4-mapped address), hears port unreachable for
// a closed port, and sends datagrams with bad checksums.
//
// Host network headers only here; the stack is reached through
// ip4_tun_stack.h and the harness glue.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/ovtcpip/netinet/ip4_tun_stack.h"
#include "tests/ovtcpip/support/tun_link.h"
#include "tools/tun_harness/net_namespace.h"
#include "tools/tun_harness/stack_glue.h"
#include "tools/tun_harness/tun_device.h"
#include "tools/tun_harness/tun_pump.h"

namespace {

using namespace tun_harness;

// Exchanges real traffic between Linux and the stack over one TUN link that the whole suite
// shares. Suite setup opens the link, starts the stack on it and leaves three echo servers running
// in the_link; SetUp skips or fails a test when that did not work out. The socket code runs inside
// the link's network namespace through run_inside and hands its outcome back in captured locals,
// which are asserted on after it returns. The stack's counters keep growing across tests, so they
// are mostly compared with a reading taken just before the traffic.
constexpr std::uint16_t kPort4 = 7001;     // IPv4 echo
constexpr std::uint16_t kPort6 = 7002;     // IPv6-only echo
constexpr std::uint16_t kPortDual = 7003;  // dual-stack IPv6 echo
// No echo server is bound here, so a datagram to this port finds no socket in the stack.
constexpr std::uint16_t kClosedPort = 7999;

tun_config link_config() {
  tun_config c;
  c.linux_address4 = "10.77.0.2";
  c.stack_address4 = "10.77.0.1";
  return c;
}

struct link_state : tun_link {
  std::unique_ptr<ip4_tun::echo_server> echo4, echo6, echo_dual;
};

// Owned by the suite: created in SetUpTestSuite, deleted and set back to null in
// TearDownTestSuite.
link_state* the_link = nullptr;

class Ip4Tun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    the_link = new link_state;
    // A fatal assertion inside a helper only returns from that helper; this wrapper makes its
    // failure end the setup as well.
    ASSERT_NO_FATAL_FAILURE(open_tun_link(*the_link, link_config()));
    // With a skip reason the stack is not started and the servers stay null. SetUp repeats the
    // check for each test and reports the reason there.
    if (!the_link->skip_reason.empty()) return;
    const tun_config& c = the_link->device->config();
    std::array<std::uint8_t, 16> a6{};
    std::array<std::uint8_t, 4> a4{};
    ASSERT_EQ(inet_pton(AF_INET6, c.stack_address.c_str(), a6.data()), 1);
    ASSERT_EQ(inet_pton(AF_INET, c.stack_address4.c_str(), a4.data()), 1);
    ASSERT_EQ(ip4_tun::start_stack(a6, a4), 0);
    join_stack_to_link(*the_link);
    int e = 0;
    the_link->echo4 = ip4_tun::echo_server::start(ip4_tun::echo_kind::ipv4, kPort4, a6, &e);
    ASSERT_TRUE(the_link->echo4) << "IPv4 echo socket: error " << e;
    the_link->echo6 = ip4_tun::echo_server::start(ip4_tun::echo_kind::ipv6_only, kPort6, a6, &e);
    ASSERT_TRUE(the_link->echo6) << "IPv6 echo socket: error " << e;
    the_link->echo_dual = ip4_tun::echo_server::start(ip4_tun::echo_kind::dual, kPortDual, a6, &e);
    ASSERT_TRUE(the_link->echo_dual) << "dual-stack echo socket: error " << e;
  }
  static void TearDownTestSuite() {
    // The order matters: the stack's output is replaced first, then the servers stop and join
    // their threads while the link still exists, and the link is deleted last.
    stack_glue::set_output({});
    if (the_link != nullptr) {
      the_link->echo4.reset();
      the_link->echo6.reset();
      the_link->echo_dual.reset();
    }
    delete the_link;
    the_link = nullptr;
  }
  void SetUp() override {
    if (!the_link->skip_reason.empty()) GTEST_SKIP() << the_link->skip_reason;
    // The dual-stack server is the last thing the setup creates, so its presence shows that the
    // earlier steps went through. After a failed setup this stops the test body from using null
    // servers.
    ASSERT_TRUE(the_link->echo_dual) << "the link could not be set up";
  }

  static const tun_config& config() { return the_link->device->config(); }

  // A socket address of the stack for family (AF_INET or AF_INET6) and port.
  static sockaddr_storage stack_sockaddr(int family, std::uint16_t port) {
    sockaddr_storage ss{};
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      inet_pton(AF_INET, config().stack_address4.c_str(), &sin->sin_addr);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      inet_pton(AF_INET6, config().stack_address.c_str(), &sin6->sin6_addr);
    }
    return ss;
  }
  // The length of the address actually held, since sockaddr_storage is larger than either kind.
  static socklen_t sockaddr_len(int family) {
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  }
};

// Waits (bounded) for a datagram on fd; its length, or -1 with errno.
ssize_t receive(int fd, std::vector<std::uint8_t>& buf, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout returns 0 and leaves errno alone, so it is set here to give callers something
  // meaningful for strerror. A failing poll is reported the same way.
  if (poll(&p, 1, timeout_ms) <= 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  return recv(fd, buf.data(), buf.size(), 0);
}

TEST_F(Ip4Tun, LinuxPingIsAnswered) {
  struct Row {
    const char* why;
    std::vector<std::string> args;
    const char* expect;
    bool fragmented;
  };
  const Row rows[] = {
      {"plain echo requests", {"-c", "3"}, "3 received", false},
      {"requests Linux fragments, replies the stack fragments", {"-c", "2", "-s", "3000"},
       "2 received", true},
  };
  for (const Row& r : rows) {
    const ip4_tun::counters before = ip4_tun::read_counters();
    std::vector<std::string> argv = {"ping", "-4", "-n", "-i", "0.2", "-W", "3"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    argv.push_back(config().stack_address4);
    const command_result res = the_link->ns->exec(argv);
    EXPECT_EQ(res.exit_status, 0) << r.why << "\n" << res.output;
    // The summary text is checked besides the exit status, because ping already exits with 0 when
    // only some of its requests were answered.
    EXPECT_NE(res.output.find(r.expect), std::string::npos) << r.why << "\n" << res.output;
    const ip4_tun::counters after = ip4_tun::read_counters();
    EXPECT_GT(after.icmp_echo_replies, before.icmp_echo_replies) << r.why;
    if (r.fragmented) {
      // Two pings of 3000 data bytes: one reassembly for each request makes 2, and at least two
      // fragments for each reply make 4.
      EXPECT_GE(after.ip_reassembled, before.ip_reassembled + 2) << r.why;
      EXPECT_GE(after.ip_fragments_sent, before.ip_fragments_sent + 4) << r.why;
    }
  }
}

TEST_F(Ip4Tun, LinuxExchangesDatagramsWithTheStacksEchoServers) {
  struct Row {
    const char* why;
    int family;
    std::uint16_t port;
    bool mapped;  // the dual-stack server should see an IPv4-mapped sender
  };
  const Row rows[] = {
      {"IPv4 socket", AF_INET, kPort4, false},
      {"IPv6-only socket", AF_INET6, kPort6, false},
      {"IPv6 socket reached over IPv4 through a mapped address", AF_INET, kPortDual, true},
  };
  const std::size_t sizes[] = {1, 1200, 3000};  // the last is fragmented both ways
  for (const Row& r : rows) {
    std::string failure;
    // Problems inside the namespace are recorded in failure and end the exchange early; the
    // assertions follow once the socket is closed and run_inside has returned.
    const int rc = the_link->ns->run_inside([&] {
      int fd = socket(r.family, SOCK_DGRAM, 0);
      if (fd < 0) {
        failure = std::string("socket: ") + std::strerror(errno);
        return;
      }
      const sockaddr_storage to = stack_sockaddr(r.family, r.port);
      std::uint8_t seed = 1;
      for (std::size_t size : sizes) {
        std::vector<std::uint8_t> msg(size);
        // The bytes wrap modulo 256, and the seed differs for each size, so an echo of the wrong
        // bytes shows up. With seed 1 the single byte is 1; the 1200-byte message starts 2, 9, 16.
        for (std::size_t i = 0; i < size; i++) msg[i] = static_cast<std::uint8_t>(i * 7 + seed);
        seed++;
        if (sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sockaddr_len(r.family)) != static_cast<ssize_t>(size)) {
          failure = std::string("sendto: ") + std::strerror(errno);
          break;
        }
        // Much larger than any message sent, so an echo that is too long shows up as a difference
        // instead of being cut to the right length.
        std::vector<std::uint8_t> got(65536);
        const ssize_t n = receive(fd, got, 3000);
        if (n < 0) {
          failure = "no echo of " + std::to_string(size) + " bytes: " + std::strerror(errno);
          break;
        }
        got.resize(static_cast<std::size_t>(n));
        if (got != msg) {
          failure = "echo of " + std::to_string(size) + " bytes differs";
          break;
        }
      }
      close(fd);
    });
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(failure.empty()) << r.why << ": " << failure;
    if (r.port == kPortDual) {
      // No wait is needed: the server stores the flag before it sends the echo, and the echo has
      // been received by now.
      EXPECT_EQ(the_link->echo_dual->last_from_mapped(), r.mapped) << r.why;
    }
  }
}

TEST_F(Ip4Tun, ClosedPortDrawsPortUnreachable) {
  struct Row {
    const char* why;
    int family;
  };
  const Row rows[] = {{"over IPv4 (ICMP)", AF_INET}, {"over IPv6 (ICMPv6)", AF_INET6}};
  for (const Row& r : rows) {
    const ip4_tun::counters before = ip4_tun::read_counters();
    int err = 0;
    std::string failure;
    const int rc = the_link->ns->run_inside([&] {
      int fd = socket(r.family, SOCK_DGRAM, 0);
      const sockaddr_storage to = stack_sockaddr(r.family, kClosedPort);
      // The socket has to be connected, because Linux by default does not report an ICMP port
      // unreachable to an unconnected UDP socket.
      if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sockaddr_len(r.family)) != 0) {
        failure = std::string("socket/connect: ") + std::strerror(errno);
      } else if (send(fd, "anyone?", 7, 0) != 7) {
        failure = std::string("send: ") + std::strerror(errno);
      } else {
        std::vector<std::uint8_t> buf(64);
        pollfd p{fd, POLLIN, 0};
        // The ICMP error wakes poll, and recv then fails with the pending error. If nothing
        // arrives within 3 seconds, err stays 0 and the check below fails.
        if (poll(&p, 1, 3000) > 0 && recv(fd, buf.data(), buf.size(), 0) < 0) err = errno;
      }
      if (fd >= 0) close(fd);
    });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(failure.empty()) << r.why << ": " << failure;
    EXPECT_EQ(err, ECONNREFUSED) << r.why;
    EXPECT_GE(ip4_tun::read_counters().udp_noport, before.udp_noport + 1) << r.why;
  }
  // An absolute value rather than a difference: one unreachable message sent at any time since the
  // stack started is enough.
  EXPECT_GE(ip4_tun::read_counters().icmp_unreach_sent, 1u);
}

// One's-complement sum of bytes, for building datagrams by hand.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  // Bytes are paired high byte first whatever the host's byte order, and an odd last byte counts
  // as the high half of a word: {1, 2, 3} gives 0x0102 + 0x0300 = 0x0402. The carries stay in the
  // upper bits, so a sum can be continued over another buffer, provided the earlier one had an
  // even length.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  return sum;
}
// Adds the carries back in until 16 bits remain. One pass may produce a new carry, hence the loop:
// 0x1ffff becomes 0x10000 and then 1.
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum >> 16) + (sum & 0xffff);
  return static_cast<std::uint16_t>(sum);
}

TEST_F(Ip4Tun, BadChecksumsAreDroppedAndCounted) {
  // zero leaves the checksum field at 0, which in UDP means that no checksum was computed. IPv4
  // permits that, so only IPv6 has such a row.
  enum class kind { wrong, zero };
  struct Row {
    const char* why;
    int family;
    std::uint16_t port;
    kind sum;
    // A pointer to member, so that the same row can pick its counter out of both the earlier and
    // the later reading.
    std::uint64_t ip4_tun::counters::*counter;
  };
  const Row rows[] = {
      {"IPv4 with a wrong checksum", AF_INET, kPort4, kind::wrong, &ip4_tun::counters::udp_badsum},
      {"IPv6 with a wrong checksum", AF_INET6, kPort6, kind::wrong, &ip4_tun::counters::udp_badsum},
      {"IPv6 without a checksum (mandatory there)", AF_INET6, kPort6, kind::zero,
       &ip4_tun::counters::udp_nosum},
  };
  for (const Row& r : rows) {
    const ip4_tun::counters before = ip4_tun::read_counters();
    std::string failure;
    std::vector<std::uint8_t> first_echo;
    const int rc = the_link->ns->run_inside([&] {
      // A raw UDP socket: Linux adds the IP header and leaves the UDP
      // header, checksum included, as given.
      int raw = socket(r.family, SOCK_RAW, IPPROTO_UDP);
      int udp = socket(r.family, SOCK_DGRAM, 0);
      const sockaddr_storage to = stack_sockaddr(r.family, r.port);
      if (raw < 0 || udp < 0) {
        failure = std::string("socket: ") + std::strerror(errno);
      } else {
        // The datagram comes from the regular socket's port, so that an
        // echo of it (which must not happen) would reach that socket first.
        sockaddr_storage self{};
        self.ss_family = static_cast<sa_family_t>(r.family);
        socklen_t selflen = sizeof(self);
        // Port 0 lets Linux choose a free port, which getsockname then reads back. It is already
        // in network order and is copied into the datagram unchanged.
        bind(udp, reinterpret_cast<sockaddr*>(&self), sockaddr_len(r.family));
        getsockname(udp, reinterpret_cast<sockaddr*>(&self), &selflen);
        const std::uint16_t sport = r.family == AF_INET
                                        ? reinterpret_cast<sockaddr_in*>(&self)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&self)->sin6_port;
        const char bad_payload[] = "corrupted";
        // 8 bytes of UDP header and 10 of payload, counting the terminating zero: 18 in all. The
        // vector starts zeroed, so the checksum field is 0 while the sum is taken, as the
        // algorithm requires.
        std::vector<std::uint8_t> dgram(8 + sizeof(bad_payload));
        std::memcpy(dgram.data(), &sport, 2);
        const std::uint16_t dport = htons(r.port);
        std::memcpy(dgram.data() + 2, &dport, 2);
        // The UDP length, high byte first: 18 is stored as 0x00, 0x12.
        dgram[4] = static_cast<std::uint8_t>(dgram.size() >> 8);
        dgram[5] = static_cast<std::uint8_t>(dgram.size());
        std::memcpy(dgram.data() + 8, bad_payload, sizeof(bad_payload));
        if (r.sum == kind::wrong) {
          // The right checksum, then every bit of it flipped.
          std::uint32_t s = 0;
          std::vector<std::uint8_t> pseudo;
          if (r.family == AF_INET) {
            // The IPv4 pudeo header: source at 0, destination at 4, a zero byte at 8, the protocol
            // at 9 and the UDP length at 10.
            pseudo.resize(12);
            inet_pton(AF_INET, config().linux_address4.c_str(), pseudo.data());
            inet_pton(AF_INET, config().stack_address4.c_str(), pseudo.data() + 4);
            pseudo[9] = IPPROTO_UDP;
            pseudo[10] = dgram[4];
            pseudo[11] = dgram[5];
          } else {
            // The IPv6 pseudo header: source at 0, destination at 16, a 32-bit length at 32, three
            // zero bytes and the next header at 39. The length fits in its low two bytes, so the
            // upper two stay 0.
            pseudo.resize(40);
            inet_pton(AF_INET6, config().linux_address.c_str(), pseudo.data());
            inet_pton(AF_INET6, config().stack_address.c_str(), pseudo.data() + 16);
            pseudo[34] = dgram[4];
            pseudo[35] = dgram[5];
            pseudo[39] = IPPROTO_UDP;
          }
          // The two parts can be summed one after the other because the pseudo header has an even
          // length (12 or 40), which keeps the word pairing intact.
          s = sum16(pseudo.data(), pseudo.size(), s);
          s = sum16(dgram.data(), dgram.size(), s);
          std::uint16_t right = static_cast<std::uint16_t>(~fold(s));
          // A computed 0 is sent as 0xffff, since 0 in the field stands for "no checksum".
          if (right == 0) right = 0xffff;
          // The XOR inverts the low byte, so 0x1234 becomes 0x12cb; htons puts the result in wire
          // order for the copy.
          const std::uint16_t wrong = htons(static_cast<std::uint16_t>(right ^ 0x00ff));
          std::memcpy(dgram.data() + 6, &wrong, 2);
        }
        // A raw socket's destination port would name a protocol: none.
        const sockaddr_storage raw_to = stack_sockaddr(r.family, 0);
        if (sendto(raw, dgram.data(), dgram.size(), 0, reinterpret_cast<const sockaddr*>(&raw_to),
                   sockaddr_len(r.family)) < 0) {
          failure = std::string("raw sendto: ") + std::strerror(errno);
        } else {
          // A good datagram after it: its echo proves the bad one was seen
          // (and dropped) first.
          if (sendto(udp, "good", 4, 0, reinterpret_cast<const sockaddr*>(&to),
                     sockaddr_len(r.family)) != 4) {
            failure = std::string("sendto: ") + std::strerror(errno);
          } else {
            std::vector<std::uint8_t> got(256);
            const ssize_t n = receive(udp, got, 3000);
            if (n < 0) failure = "no echo of the good datagram";
            else first_echo.assign(got.begin(), got.begin() + n);
          }
        }
      }
      if (raw >= 0) close(raw);
      if (udp >= 0) close(udp);
    });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(failure.empty()) << r.why << ": " << failure;
    // Had the stack echoed the bad datagram, that echo would have arrived first and "corrupted"
    // would be found here.
    EXPECT_EQ(std::string(first_echo.begin(), first_echo.end()), "good")
        << r.why << ": the bad datagram was echoed";
    // Exactly one more: the good datagram must not move the counter. Its echo has already arrived,
    // so the bad one has been dealt with by the time of this reading.
    EXPECT_EQ(ip4_tun::read_counters().*r.counter, before.*r.counter + 1) << r.why;
  }
}

}  // namespace

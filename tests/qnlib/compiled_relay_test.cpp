// The compiled test relay that carries the relay benchmarks
// (tools/test_relay): a client logs in through its broker and relay, and a
// transfer each way between a Linux socket in the relay's namespace and the
// stack arrives byte for byte, so the benchmark's figures stay figures of a
// working path. Through it, with its delay line on, a relay connection offers
// a window that covers a distant relay's round trip.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ovtcpip/sys/sockbuf.h"
#include "qnlib/broker.h"
#include "qnlib/qnsdk.h"
#include "tests/qnlib/peer_process.h"

namespace {

constexpr std::uint16_t kPort = 8090;

std::vector<std::uint8_t> random_bytes(size_t n, unsigned seed) {
  std::vector<std::uint8_t> d(n);
  std::mt19937 rng(seed);
  for (auto& b : d) b = std::uint8_t(rng());
  return d;
}

// On the calling thread, which it moves into the relay's namespace: connects
// to the stack's listening socket. Returns the socket, or -1; *handshake (when
// given) gets how long the connect call that succeeded took.
int connect_from(const std::string& netns, std::chrono::steady_clock::duration* handshake = nullptr) {
  const int nsfd = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
    if (nsfd >= 0) close(nsfd);
    return -1;
  }
  close(nsfd);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(kPort);
  inet_pton(AF_INET6, "2001:db8:1:2::1", &sa.sin6_addr);
  // The listening socket is up before this starts; retries only cover the
  // kernel's neighbour discovery on a fresh device.
  for (int i = 0; i < 200; i++) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto start = std::chrono::steady_clock::now();
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      if (handshake) *handshake = std::chrono::steady_clock::now() - start;
      return fd;
    }
    close(fd);
    usleep(50000);
  }
  return -1;
}

// From inside the relay's namespace: sends `up`, half-closes, then reads
// until the stack closes. Returns what was read.
std::vector<std::uint8_t> linux_side(const std::string& netns, const std::vector<std::uint8_t>& up) {
  std::vector<std::uint8_t> got;
  std::thread t([&] {
    const int fd = connect_from(netns);
    if (fd < 0) return;
    size_t at = 0;
    while (at < up.size()) {
      const ssize_t n = write(fd, up.data() + at, up.size() - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    shutdown(fd, SHUT_WR);
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    close(fd);
  });
  t.join();
  return got;
}

bool missing_prerequisites() {
  return geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0 || std::system("ip -V >/dev/null 2>&1") != 0;
}

// Logs into the relay p runs and listens on kPort through it. Returns the
// listening relay socket, or -1 (with the failure reported).
int listen_through(const peer::Process& p) {
  EXPECT_TRUE(p.ok());
  EXPECT_FALSE(p.netns().empty());
  if (!p.ok() || p.netns().empty()) return -1;
  QNS_init(nullptr);
  qnc_broker_set_retry_pause_ms(0);
  const int connected = peer::connect(p);
  EXPECT_EQ(connected, 1);
  if (connected != 1) return -1;
  const int lfd = QNS_socket(1, kPort);
  EXPECT_GE(lfd, 0);
  if (lfd < 0) return -1;
  const int listening = QNS_listen(lfd, 4);
  EXPECT_EQ(listening, 0);
  return listening == 0 ? lfd : -1;
}

TEST(CompiledRelay, CarriesBytesUnchangedEachWay) {
  if (missing_prerequisites()) GTEST_SKIP() << "needs root, /dev/net/tun and ip";
  peer::Process p("", TARN_TEST_RELAY);
  const int lfd = listen_through(p);
  ASSERT_GE(lfd, 0);

  // More than a TUN read batch, a TLS record and the client's windows each
  // way, in pieces that do not line up with frames.
  const auto up = random_bytes(3 * 1024 * 1024 + 1234, 5);
  const auto down = random_bytes(2 * 1024 * 1024 + 4321, 6);
  auto server = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> got;
    std::uint8_t addr[28];
    int len = sizeof addr;
    const int fd = QNS_accept(lfd, addr, &len);
    if (fd < 0) return got;
    std::vector<std::uint8_t> buf(40000);
    for (;;) {
      const int n = QNS_recvfrom(fd, buf.data(), buf.size(), 0, nullptr, nullptr);
      if (n <= 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    size_t at = 0;
    while (at < down.size()) {
      const int n = QNS_send(fd, down.data() + at, std::min<size_t>(down.size() - at, 30000), 0);
      if (n <= 0) break;
      at += size_t(n);
    }
    QNS_close(fd);
    return got;
  });
  const auto received_by_linux = linux_side(p.netns(), up);
  const auto received_by_stack = server.get();
  EXPECT_TRUE(received_by_stack == up) << received_by_stack.size() << " of " << up.size() << " bytes, or changed";
  EXPECT_TRUE(received_by_linux == down) << received_by_linux.size() << " of " << down.size() << " bytes, or changed";
  QNS_close(lfd);
  QNS_disconnectServer();
}

// What Linux learnt of the stack's side of one relay connection.
struct seen_from_linux {
  bool connected = false;
  bool scaling = false;        // both SYNs carried a window scale
  int shift = -1;              // the shift the stack's SYN-ACK offered
  std::uint32_t window = 0;    // the stack's last window, scaled (bytes)
  std::chrono::steady_clock::duration handshake{};  // the connect call that succeeded
};

// From inside the relay's namespace: connects, sends `request`, waits for the
// stack's one-byte answer (sent after it has read the request, so that its
// window is the whole receive space again) and reads the connection's state.
seen_from_linux ask_and_look(const std::string& netns, size_t request) {
  seen_from_linux seen;
  std::thread t([&] {
    const int fd = connect_from(netns, &seen.handshake);
    if (fd < 0) return;
    seen.connected = true;
    const std::vector<char> out(request, 'r');
    size_t at = 0;
    while (at < out.size()) {
      const ssize_t n = write(fd, out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    char answer;
    if (read(fd, &answer, 1) == 1) {
      tcp_info ti{};
      socklen_t len = sizeof ti;
      if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0) {
        seen.scaling = (ti.tcpi_options & TCPI_OPT_WSCALE) != 0;
        seen.shift = ti.tcpi_snd_wscale;
        seen.window = ti.tcpi_snd_wnd;
      }
    }
    close(fd);
  });
  t.join();
  return seen;
}

// Through a relay that holds every packet 30 ms each way, a connection to a
// relay listening socket offers, in its SYN-ACK, the window scale that the
// largest socket buffer needs (more than a 64 KiB buffer's shift of 1), and
// once it has read what came, advertises that whole space: far more than the
// 64 KiB default that held an upload to one such window per round trip.
TEST(CompiledRelay, ARelayConnectionOffersTheLargestWindowABufferHolds) {
  if (missing_prerequisites()) GTEST_SKIP() << "needs root, /dev/net/tun and ip";
  constexpr int kHoldMs = 30;
  setenv("TARN_TEST_RELAY_DELAY_MS", std::to_string(kHoldMs).c_str(), 1);
  peer::Process p("", TARN_TEST_RELAY);
  unsetenv("TARN_TEST_RELAY_DELAY_MS");
  const int lfd = listen_through(p);
  ASSERT_GE(lfd, 0);

  constexpr size_t kRequest = 100000;  // more than Linux's first window: several round trips
  auto server = std::async(std::launch::async, [&] {
    std::uint8_t addr[28];
    int len = sizeof addr;
    const int fd = QNS_accept(lfd, addr, &len);
    if (fd < 0) return false;
    std::vector<std::uint8_t> buf(65536);
    size_t got = 0;
    while (got < kRequest) {
      const int n = QNS_recvfrom(fd, buf.data(), buf.size(), 0, nullptr, nullptr);
      if (n <= 0) break;
      got += size_t(n);
    }
    const bool answered = got == kRequest && QNS_send(fd, "k", 1, 0) == 1;
    // Until Linux has looked and closed.
    while (QNS_recvfrom(fd, buf.data(), buf.size(), 0, nullptr, nullptr) > 0) {
    }
    QNS_close(fd);
    return answered;
  });
  const seen_from_linux seen = ask_and_look(p.netns(), kRequest);
  EXPECT_TRUE(server.get());
  ASSERT_TRUE(seen.connected);
  EXPECT_TRUE(seen.scaling);
  int shift = 0;
  while ((65535u << shift) < ovtcpip::SB_MAX_ADJ) ++shift;
  EXPECT_EQ(seen.shift, shift) << "the shift the largest receive space needs";
  EXPECT_GT(shift, 1) << "more than a 64 KiB buffer needs";
  EXPECT_GE(seen.window, ovtcpip::SB_MAX_ADJ - ((1u << shift) - 1))
      << "the whole receive space, to the scale's precision";
  EXPECT_GE(seen.handshake, std::chrono::milliseconds(2 * kHoldMs)) << "the SYN and its answer were each held";
  QNS_close(lfd);
  QNS_disconnectServer();
}

}  // namespace

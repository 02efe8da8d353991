// The compiled test relay that carries the relay benchmarks
// (tools/test_relay): a client logs in through its broker and relay, and a
// transfer each way between a Linux socket in the relay's namespace and the
// stack arrives byte for byte, so the benchmark's figures stay figures of a
// working path.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// From inside the relay's namespace: sends `up`, half-closes, then reads
// until the stack closes. Returns what was read.
std::vector<std::uint8_t> linux_side(const std::string& netns, const std::vector<std::uint8_t>& up) {
  std::vector<std::uint8_t> got;
  std::thread t([&] {
    const int nsfd = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
    close(nsfd);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(kPort);
    inet_pton(AF_INET6, "2001:db8:1:2::1", &sa.sin6_addr);
    int fd = -1;
    // The listening socket is up before this starts; retries only cover the
    // kernel's neighbour discovery on a fresh device.
    for (int i = 0; i < 200 && fd < 0; i++) {
      fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        fd = -1;
        usleep(50000);
      }
    }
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

TEST(CompiledRelay, CarriesBytesUnchangedEachWay) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0 || std::system("ip -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root, /dev/net/tun and ip";
  peer::Process p("", TARN_TEST_RELAY);
  ASSERT_TRUE(p.ok());
  ASSERT_FALSE(p.netns().empty());
  QNS_init(nullptr);
  qnc_broker_set_retry_pause_ms(0);
  ASSERT_EQ(peer::connect(p), 1);
  const int lfd = QNS_socket(1, kPort);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(QNS_listen(lfd, 4), 0);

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

}  // namespace

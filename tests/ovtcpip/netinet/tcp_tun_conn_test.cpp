// Many connections between the stack and Linux at once and one after the
// other, aborted transfers and an active open from the stack; afterwards every
// zone is back at its count and no connection timer thread is left.
//
// Host network headers only here; the stack is reached through
// tcp_tun_server.h and the harness glue.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "ovtcpip/netinet/tcp_syncache.h"
#include "tests/ovtcpip/netinet/tcp_tun_link.h"

namespace {

using namespace tcp_tun_link;

constexpr int kStackECONNRESET = 54;    // the stack's BSD numbers
constexpr int kStackEPIPE = 32;
constexpr int kStackECONNREFUSED = 61;

class TcpTunConnections : public TcpTun {
 protected:
  void SetUp() override {
    TcpTun::SetUp();
    if (IsSkipped()) return;
    use_link({});
    // One connection first, so that the stack's lazily started global timers
    // (SYN-cache queues) run before the counts are taken; then let it settle.
    warm_up();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    tcp_tun::purge_host_cache();
    tcp_tun::mark_zones();
    threads_ = thread_count();
  }

  void warm_up() {
    const int lfd = tcp_tun::listen_on(8300, 1);
    ASSERT_GE(lfd, 0);
    auto server = std::async(std::launch::async, [&] { return tcp_tun::serve_echo(lfd); });
    const command_result r = python(R"(
import socket, sys
s = socket.create_connection((sys.argv[1], 8300), timeout=30)
s.sendall(b'x' * 100)
s.shutdown(socket.SHUT_WR)
while s.recv(4096):
    pass
s.close()
)",
                                    {config().stack_address});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(server.get().bytes, 100u);
    tcp_tun::close_fd(lfd);
  }

  // Connections in time-wait and timer threads of closed connections go away
  // shortly: wait for every zone and the thread count to be back (up to a
  // minute: a loaded machine schedules the exiting threads late).
  // The SYN cache's queues for retransmitted SYN-ACKs are global timers whose
  // threads start the first time a SYN-ACK is sent again, which happens only
  // when the machine is slow to answer, and then live as long as the stack:
  // they are not threads of closed connections.
  static constexpr int kLateGlobalTimers = ovtcpip::SYNCACHE_MAXREXMTS;

  void expect_everything_freed() {
    std::string diff;
    int threads = 0;
    for (int i = 0; i < 1200; i++) {
      tcp_tun::purge_host_cache();
      diff = tcp_tun::zone_differences();
      threads = thread_count();
      if (diff.empty() && threads <= threads_ + kLateGlobalTimers) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(diff, "");
    EXPECT_LE(threads, threads_ + kLateGlobalTimers) << "callout threads left behind";
  }

  int threads_ = 0;
};

TEST_F(TcpTunConnections, SixteenParallelDownloadsThenAThousandSequentialEchoes) {
  constexpr int kParallel = 16;
  const std::uint64_t kSize = sized(2ull << 20);
  const int lfd = tcp_tun::listen_on(8200, kParallel);
  ASSERT_GE(lfd, 0);
  std::vector<std::future<tcp_tun::outcome>> servers;
  for (int i = 0; i < kParallel; i++)
    servers.push_back(std::async(std::launch::async, [&] {
      return tcp_tun::serve_http(lfd, kSize, source_of(std::make_shared<pattern>(5)));
    }));
  std::string script;
  for (int i = 0; i < kParallel; i++) script += "curl -sS --max-time 300 " + url(8200) + " | sha256sum & ";
  script += "wait";
  const command_result r = the_link->ns->exec({"sh", "-c", script}, std::chrono::seconds(320));
  for (auto& s : servers) {
    const tcp_tun::outcome out = s.get();
    EXPECT_EQ(out.error, 0);
    EXPECT_EQ(out.bytes, kSize);
  }
  tcp_tun::close_fd(lfd);
  const std::string expected = pattern_sha256(kSize, 5);
  std::istringstream lines(r.output);
  std::string line;
  int good = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(first_word(line), expected) << line;
    good += first_word(line) == expected;
  }
  EXPECT_EQ(good, kParallel) << r.output;

  const int kSequential = static_cast<int>(sized(1000));
  const int efd = tcp_tun::listen_on(8201, 8);
  ASSERT_GE(efd, 0);
  std::atomic<int> served{0};
  std::atomic<int> failures{0};
  std::thread echo([&] {
    for (int i = 0; i < kSequential; i++) {
      const tcp_tun::outcome out = tcp_tun::serve_echo(efd);
      if (out.error != 0 || out.bytes != 100) failures++;
      served++;
    }
  });
  const char* program = R"(
import socket, sys
host, n = sys.argv[1], int(sys.argv[2])
ok = 0
for i in range(n):
    s = socket.create_connection((host, 8201), timeout=30)
    msg = bytes([(i + k) % 256 for k in range(100)])
    s.sendall(msg)
    s.shutdown(socket.SHUT_WR)
    got = b''
    while True:
        b = s.recv(4096)
        if not b:
            break
        got += b
    s.close()
    ok += got == msg
print(ok)
)";
  const command_result seq = python(program, {config().stack_address, std::to_string(kSequential)});
  echo.join();
  tcp_tun::close_fd(efd);
  EXPECT_EQ(first_word(seq.output), std::to_string(kSequential)) << seq.output;
  EXPECT_EQ(served.load(), kSequential);
  EXPECT_EQ(failures.load(), 0);
  expect_everything_freed();
}

TEST_F(TcpTunConnections, ClientAbortMidTransferFailsTheServersSendWithAReset) {
  const int lfd = tcp_tun::listen_on(8210, 4);
  ASSERT_GE(lfd, 0);
  auto server = std::async(std::launch::async, [&] {
    return tcp_tun::serve_sender(lfd, 1ull << 30, source_of(std::make_shared<pattern>(3)));
  });
  const char* program = R"(
import socket, struct, sys
s = socket.create_connection((sys.argv[1], 8210), timeout=30)
got = 0
while got < (1 << 20):
    b = s.recv(65536)
    if not b:
        break
    got += len(b)
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
s.close()
print(got >= (1 << 20))
)";
  const command_result r = python(program, {config().stack_address});
  EXPECT_EQ(first_word(r.output), "True") << r.output;
  const tcp_tun::outcome out = server.get();
  // The send that meets the reset reports it; one that starts after the
  // reset has closed the sending side finds a broken pipe, as BSD does.
  EXPECT_TRUE(out.error == kStackECONNRESET || out.error == kStackEPIPE) << out.error;
  EXPECT_LT(out.bytes, 1ull << 30);
  tcp_tun::close_fd(lfd);
  expect_everything_freed();
}

TEST_F(TcpTunConnections, StackOpensAConnectionToALinuxListener) {
  const std::uint64_t kSize = sized(8ull << 20);
  const char* program = R"(
import hashlib, socket, sys
l = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind((sys.argv[1], 9000))
l.listen(1)
l.settimeout(60)
c, _ = l.accept()
h = hashlib.sha256()
n = 0
while True:
    b = c.recv(65536)
    if not b:
        break
    h.update(b)
    n += len(b)
c.close()
print(h.hexdigest(), n)
)";
  auto linux_side = std::async(std::launch::async, [&] {
    return python(program, {config().linux_address});
  });
  // The listener may not be up yet: a refused open is tried again.
  tcp_tun::outcome out;
  for (int i = 0; i < 100; i++) {
    out = tcp_tun::connect_and_send(parse(config().stack_address), parse(config().linux_address),
                                    9000, kSize,
                                    source_of(std::make_shared<pattern>(4)));
    if (out.error != kStackECONNREFUSED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(out.error, 0);
  EXPECT_EQ(out.bytes, kSize);
  const command_result r = linux_side.get();
  EXPECT_EQ(r.output, pattern_sha256(kSize, 4) + " " + std::to_string(kSize) + "\n");
  expect_everything_freed();
}

}  // namespace

// The stack's TCP against the Linux kernel's, through the TUN harness: curl
// and Python clients in the harness namespace download from and upload to a
// small server built on the ovtcpip_ calls, byte for byte, on a clean link and
// under loss, reordering and duplication; Linux's options switched off; the
// segment size Linux sees; resets; many connections; an active open.
//
// Host network headers only here; the stack is reached through
// tcp_tun_server.h and the harness glue.

#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/ovtcpip/netinet/tcp_tun_link.h"

namespace {

using namespace tcp_tun_link;

TEST_F(TcpTun, CurlDownloadsAndPythonUploadsByteForByteOnACleanLink) {
  use_link({});
  expect_download(8080, sized(64ull << 20), 1);
  expect_upload(8081, sized(16ull << 20));
}

TEST_F(TcpTun, TransfersSurviveLossReorderingAndDuplicationBothWays) {
  use_link(lossy());
  expect_download(8082, sized(64ull << 20), 2);
  std::printf("after the download: %s\n", tcp_tun::counters().c_str());
  expect_upload(8083, sized(16ull << 20));
  std::printf("after the upload: %s\n", tcp_tun::counters().c_str());
}


// The optimised, non-sanitised stage of scripts/test runs this one
// (TARN_TCP_LARGE=1), and the tests above in full size; under the sanitizers
// their smaller sizes stand in for it.
// The rates are a fifth of a percent: every loss at the tail of a flight (or a
// reordered packet held back there) costs a retransmission timeout of at least
// 200 ms, which at 1 % makes a gibibyte take ten minutes.
TEST_F(TcpTun, LargeTransfersUnderLoss) {
  if (std::getenv("TARN_TCP_LARGE") == nullptr)
    GTEST_SKIP() << "runs in the optimised stage of scripts/test (TARN_TCP_LARGE=1)";
  pump_options o;
  o.to_stack = {.drop = 0.002, .duplicate = 0.002, .reorder = 0.002, .seed = 31};
  o.to_linux = {.drop = 0.002, .duplicate = 0.002, .reorder = 0.002, .seed = 32};
  use_link(o);
  expect_download(8110, 1ull << 30, 21);
  expect_upload(8111, 100ull << 20);
  std::printf("%s\n", tcp_tun::counters().c_str());
}

// Linux without one of its TCP options still exchanges data byte for byte with
// the stack, under loss (so recovery without SACK, RTT without timestamps and
// windows without scaling are all exercised).
TEST_F(TcpTun, TransfersCompleteWithEachLinuxOptionSwitchedOff) {
  struct Row {
    const char* sysctl;
    const char* reason;
  };
  const Row rows[] = {
      {"net.ipv4.tcp_sack=0", "recovery from duplicate ACKs alone"},
      {"net.ipv4.tcp_timestamps=0", "RTT from timed segments, no PAWS"},
      {"net.ipv4.tcp_window_scaling=0", "windows of at most 65535 bytes"},
  };
  std::uint16_t port = 8090;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.sysctl) + ": " + row.reason);
    use_link(lossy());
    const command_result set = the_link->ns->exec({"sysctl", "-w", row.sysctl});
    ASSERT_EQ(set.exit_status, 0) << set.output;
    expect_download(port, sized(8ull << 20), port);
    expect_upload(static_cast<std::uint16_t>(port + 1), sized(2ull << 20));
    port = static_cast<std::uint16_t>(port + 2);
  }
}

// Reads the harness capture: every TCP segment between the stack and Linux.
struct captured_segment {
  bool from_stack;
  std::uint8_t flags;
  int mss_option;  // -1: none
  std::size_t payload;
  std::size_t packet_len;
  std::uint8_t next_header;
};

std::vector<captured_segment> read_capture(const std::string& path, const address& stack) {
  std::vector<captured_segment> out;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 24;
  while (pos + 16 <= all.size()) {
    std::uint32_t incl;
    std::memcpy(&incl, all.data() + pos + 8, 4);
    pos += 16;
    if (pos + incl > all.size()) break;
    const auto* p = reinterpret_cast<const std::uint8_t*>(all.data() + pos);
    pos += incl;
    if (incl < 40 || (p[0] >> 4) != 6) continue;
    captured_segment s{};
    s.from_stack = std::memcmp(p + 8, stack.data(), 16) == 0;
    s.next_header = p[6];
    s.packet_len = incl;
    if (p[6] != IPPROTO_TCP) {
      out.push_back(s);
      continue;
    }
    if (incl < 60) continue;
    const std::uint8_t* th = p + 40;
    const std::size_t thlen = static_cast<std::size_t>(th[12] >> 4) * 4;
    const std::size_t plen = (static_cast<std::size_t>(p[4]) << 8) | p[5];
    s.flags = th[13];
    s.payload = plen >= thlen ? plen - thlen : 0;
    s.mss_option = -1;
    for (std::size_t i = 20; i < thlen && 40 + i < incl;) {
      const std::uint8_t kind = th[i];
      if (kind == 0) break;
      if (kind == 1) {
        i++;
        continue;
      }
      if (i + 1 >= thlen) break;
      const std::uint8_t len = th[i + 1];
      if (len < 2) break;
      if (kind == 2 && len == 4) s.mss_option = (th[i + 2] << 8) | th[i + 3];
      i += len;
    }
    out.push_back(s);
  }
  return out;
}

TEST_F(TcpTun, StackOffersMssFromTheLinkMtuAndNeverSendsMoreThanLinuxTakes) {
  pump_options o;
  o.pcap_path = ::testing::TempDir() + "tcp_tun_mss.pcap";
  use_link(o);
  expect_download(8100, 4ull << 20, 9);
  expect_upload(8101, 1ull << 20);
  the_link->pump->stop();
  const auto segs = read_capture(o.pcap_path, parse(config().stack_address));
  int linux_mss = -1;
  int stack_mss = -1;
  for (const auto& s : segs) {
    if (s.next_header != IPPROTO_TCP || !(s.flags & 0x02)) continue;
    if (s.from_stack)
      stack_mss = s.mss_option;
    else
      linux_mss = s.mss_option;
  }
  EXPECT_EQ(stack_mss, 1440) << "MTU 1500 less 60 bytes of IPv6 and TCP headers";
  ASSERT_GT(linux_mss, 0);
  std::size_t biggest = 0;
  for (const auto& s : segs) {
    if (!s.from_stack) continue;
    EXPECT_EQ(s.next_header, IPPROTO_TCP) << "the stack fragmented or sent something else";
    EXPECT_LE(s.packet_len, 1500u);
    if (s.payload > biggest) biggest = s.payload;
  }
  EXPECT_LE(biggest, static_cast<std::size_t>(linux_mss));
  EXPECT_GT(biggest, 1000u) << "full-sized segments were sent";
  std::remove(o.pcap_path.c_str());
}

// After the tunnel address changes, a SYN to the old address must not reach a
// listener bound to the unspecified address; the new address does.
TEST_F(TcpTun, OldTunnelAddressNeverReachesAWildcardListener) {
  use_link({});
  const std::string old_addr = config().stack_address;
  const std::string new_addr = "fd00:7461:726e::3";
  ASSERT_EQ(tcp_tun::set_address(parse(new_addr)), 0);
  const int lfd = tcp_tun::listen_on(8120, 4);
  ASSERT_GE(lfd, 0);
  auto server = std::async(std::launch::async, [&] { return tcp_tun::serve_echo(lfd); });
  const char* program = R"(
import socket, sys
def attempt(host):
    try:
        s = socket.create_connection((host, 8120), timeout=3)
    except OSError as e:
        return type(e).__name__
    s.sendall(b'hello')
    s.shutdown(socket.SHUT_WR)
    got = s.recv(100)
    s.close()
    return 'echo:' + got.decode()
print(attempt(sys.argv[1]), attempt(sys.argv[2]))
)";
  const command_result r = python(program, {old_addr, new_addr});
  const tcp_tun::outcome out = server.get();
  tcp_tun::close_fd(lfd);
  ASSERT_EQ(tcp_tun::set_address(parse(old_addr)), 0);  // what the other tests use
  EXPECT_NE(first_word(r.output), "echo:hello") << "the old address reached the listener";
  EXPECT_NE(r.output.find(" echo:hello"), std::string::npos) << r.output;
  EXPECT_EQ(out.bytes, 5u);
}

TEST_F(TcpTun, ClosedPortIsRefused) {
  use_link({});
  const char* program = R"(
import socket, sys
try:
    socket.create_connection((sys.argv[1], 8199), timeout=10)
    print("connected")
except ConnectionRefusedError:
    print("refused")
except Exception as e:
    print(type(e).__name__)
)";
  const command_result r = python(program, {config().stack_address});
  EXPECT_EQ(first_word(r.output), "refused") << r.output;
}

}  // namespace

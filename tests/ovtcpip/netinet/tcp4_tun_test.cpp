// The stack's TCP over IPv4 against the Linux kernel's, through the TUN
// harness: the harness gives the stack an IPv4 address and hands it IPv4, and
// curl and Python clients in the namespace download and upload byte for byte,
// on a clean link and under loss, and meet a closed port.
//
// Host network headers only here; the stack is reached through
// tcp_tun_server.h and the harness glue.

#include <gtest/gtest.h>

#include "tests/ovtcpip/netinet/tcp_tun_link.h"

namespace {

using namespace tcp_tun_link;

tun_config ipv4_link() {
  tun_config c;
  c.linux_address4 = "10.78.0.2";
  c.stack_address4 = "10.78.0.1";
  return c;
}

TEST_F(TcpTun, Ipv4DownloadAndUploadByteForByteOnACleanLink) {
  use_link({}, ipv4_link());
  expect_download(8200, sized(16ull << 20), 41);
  expect_upload(8201, sized(4ull << 20));
}

TEST_F(TcpTun, Ipv4TransfersSurviveLossReorderingAndDuplicationBothWays) {
  use_link(lossy(), ipv4_link());
  expect_download(8202, sized(16ull << 20), 42);
  expect_upload(8203, sized(4ull << 20));
  std::printf("%s\n", tcp_tun::counters().c_str());
}

// A SYN to an IPv4 port nobody listens on is answered with a reset, which
// Linux reports as a refused connection; a listener on the same stack still
// answers on its own port, so the reset came from the right place.
TEST_F(TcpTun, Ipv4ClosedPortAnswersReset) {
  use_link({}, ipv4_link());
  const int lfd = tcp_tun::listen_on4(8210, 4);
  ASSERT_GE(lfd, 0);
  auto server = std::async(std::launch::async, [&] { return tcp_tun::serve_echo(lfd); });
  const char* program = R"(
import socket, sys
def attempt(port):
    try:
        s = socket.create_connection((sys.argv[1], port), timeout=5)
    except OSError as e:
        return type(e).__name__
    s.sendall(b'ping4')
    s.shutdown(socket.SHUT_WR)
    got = s.recv(100)
    s.close()
    return 'echo:' + got.decode()
print(attempt(8211), attempt(8210))
)";
  const command_result r = python(program, {host()});
  const tcp_tun::outcome out = server.get();
  tcp_tun::close_fd(lfd);
  EXPECT_EQ(r.output, "ConnectionRefusedError echo:ping4\n");
  EXPECT_EQ(out.error, 0);
  EXPECT_EQ(out.bytes, 5u);
}

}  // namespace

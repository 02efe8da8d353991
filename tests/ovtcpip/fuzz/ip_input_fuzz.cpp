// Fuzz target: one received IPv4 datagram through IPv4 input (header and
// option checks, reassembly, ICMP, UDP, TCP and raw input), synchronously on
// the fuzzer's thread. The stack is started once, with tun0 holding 192.0.2.1
// and 2001:db8::1, a UDP socket bound to port 7 so that datagrams reach a
// receive buffer, a TCP listener on port 80, and everything the stack sends
// dropped.

#include <cstdint>
#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/netisr.h"
#include "ovtcpip/netinet/in.h"
#include "ovtcpip/netinet/ip_var.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/socket.h"

namespace {

int drop_output(ovtcpip::mbuf*) { return 0; }
int udp_fd = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace ovtcpip;
  tcpip_module_init(nullptr);
  ovtcpip_set_qn_output(drop_output);
  sockaddr_in6 s6{};
  s6.sin6_len = sizeof(s6);
  s6.sin6_family = AF_INET6;
  s6.sin6_addr.s6_addr[0] = 0x20;
  s6.sin6_addr.s6_addr[1] = 0x01;
  s6.sin6_addr.s6_addr[2] = 0x0d;
  s6.sin6_addr.s6_addr[3] = 0xb8;
  s6.sin6_addr.s6_addr[15] = 1;
  ovtcpip_set_if_ipaddr(reinterpret_cast<sockaddr*>(&s6), sizeof(s6), 1);
  sockaddr_in s4{};
  s4.sin_len = sizeof(s4);
  s4.sin_family = AF_INET;
  s4.sin_addr.s_addr = htonl(0xc0000201u);
  ovtcpip_set_if_ipaddr(reinterpret_cast<sockaddr*>(&s4), sizeof(s4), 0);
  int error = 0;
  udp_fd = ovtcpip_socket(AF_INET, SOCK_DGRAM, 0, &error);
  sockaddr_in any{};
  any.sin_len = sizeof(any);
  any.sin_family = AF_INET;
  any.sin_port = htons(7);
  ovtcpip_bind(udp_fd, reinterpret_cast<sockaddr*>(&any), sizeof(any), &error);
  // A TCP listener on port 80, so that segments also reach the SYN cache
  // and the connections it completes, not only the closed-port reset.
  const int tcp_fd = ovtcpip_socket(AF_INET, SOCK_STREAM, 0, &error);
  any.sin_port = htons(80);
  ovtcpip_bind(tcp_fd, reinterpret_cast<sockaddr*>(&any), sizeof(any), &error);
  ovtcpip_listen(tcp_fd, 8, &error);
  return 0;
}

volatile unsigned empty_tcp = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovtcpip;
  if (size == 0 || size > 65535) return 0;
  mbuf* m = m_devget(reinterpret_cast<const char*>(data), static_cast<int>(size), 0, tun0_ifp,
                     nullptr);
  if (m == nullptr) return 0;
  // The input queue's test for what it hands over at once reads the same
  // outside bytes first.
  if (tcp_bare_ack(m)) ++empty_tcp;
  ip_input(m);
  // Keep the receive buffer from filling up.
  char buf[2048];
  int error = 0;
  while (ovtcpip_recvfrom(udp_fd, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr, &error) >= 0) {
  }
  return 0;
}

// Only stack headers here (see ip4_tun_stack.h).
#include "tests/ovtcpip/netinet/ip4_tun_stack.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "ovtcpip/netinet/in.h"
#include "ovtcpip/netinet/ip_icmp.h"
#include "ovtcpip/netinet/ip_var.h"
#include "ovtcpip/netinet/udp_var.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/proc.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/sysproto.h"
#include "tools/tun_harness/stack_glue.h"

namespace ip4_tun {

// Runs the stack's half of the tunnel tests: brings the stack up with one IPv6 and one IPv4
// address, echoes UDP datagrams through the stack's own sockets, and copies its counters out as
// plain integers. start_stack has to come first, because the echo servers create their sockets in
// the stack it initialises. An echo server is bound before its thread starts polling in run, and
// the thread goes on until the destructor raises stop_. The atomics are what that thread shares
// with the test's thread.
int start_stack(const std::array<std::uint8_t, 16>& ours6, const std::array<std::uint8_t, 4>& ours4) {
  ovtcpip::tcpip_module_init(nullptr);
  ovtcpip::ip6_init();
  if (tun_harness::stack_glue::start(ours6) != 0) return -1;
  return tun_harness::stack_glue::add_ipv4(ours4) == 0 ? 0 : -1;
}

std::unique_ptr<echo_server> echo_server::start(echo_kind kind, std::uint16_t port,
                                                const std::array<std::uint8_t, 16>& ours6,
                                                int* error) {
  // An early return below destroys the object through this pointer, and the destructor then closes
  // fd_ if it was opened. No thread exists at that point, which is why the destructor tests
  // joinable().
  std::unique_ptr<echo_server> s(new echo_server);
  const int family = kind == echo_kind::ipv4 ? ovtcpip::AF_INET : ovtcpip::AF_INET6;
  s->fd_ = ovtcpip::ovtcpip_socket(family, ovtcpip::SOCK_DGRAM, 0, error);
  if (s->fd_ < 0) return nullptr;
  if (kind == echo_kind::dual) {
    const int off = 0;
    if (ovtcpip::ovtcpip_setsockopt(s->fd_, ovtcpip::IPPROTO_IPV6, ovtcpip::IPV6_V6ONLY, &off,
                                    sizeof(off), error) != 0)
      return nullptr;
  }
  int rc;
  if (family == ovtcpip::AF_INET) {
    ovtcpip::sockaddr_in sin{};
    sin.sin_len = sizeof(sin);
    sin.sin_family = ovtcpip::AF_INET;
    sin.sin_port = ovtcpip::htons(port);
    rc = ovtcpip::ovtcpip_bind(s->fd_, reinterpret_cast<ovtcpip::sockaddr*>(&sin), sizeof(sin), error);
  } else {
    ovtcpip::sockaddr_in6 sin6{};
    sin6.sin6_len = sizeof(sin6);
    sin6.sin6_family = ovtcpip::AF_INET6;
    sin6.sin6_port = ovtcpip::htons(port);
    // A dual server keeps the zeroed address, which is ::, so that IPv4 senders can reach it too.
    if (kind == echo_kind::ipv6_only) std::memcpy(sin6.sin6_addr.s6_addr, ours6.data(), 16);
    rc = ovtcpip::ovtcpip_bind(s->fd_, reinterpret_cast<ovtcpip::sockaddr*>(&sin6), sizeof(sin6),
                               error);
  }
  if (rc != 0) return nullptr;
  // Started last, so run() finds fd_ already bound. The raw pointer stays valid because the
  // destructor joins the thread before the members go away.
  s->thread_ = std::thread([p = s.get()] { p->run(); });
  return s;
}

void echo_server::run() {
  std::vector<std::uint8_t> buf(65536);
  while (!stop_.load()) {
    ovtcpip::sockaddr_storage from{};
    std::uint32_t fromlen = sizeof(from);
    int error = 0;
    // Non-blocking, so that the loop gets back to stop_; a blocking receive could keep the
    // destructor waiting in join() for good.
    const int n = ovtcpip::ovtcpip_recvfrom(fd_, buf.data(), buf.size(), ovtcpip::MSG_DONTWAIT,
                                            reinterpret_cast<ovtcpip::sockaddr*>(&from), &fromlen,
                                            &error);
    // Any error counts as "nothing yet" and is retried after 5 ms. An empty datagram gives n == 0
    // and is echoed like the others.
    if (n < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (from.ss_family == ovtcpip::AF_INET6) {
      const auto* sin6 = reinterpret_cast<const ovtcpip::sockaddr_in6*>(&from);
      // Stored before the echo is sent, so a client that holds the echo can rely on the flag
      // describing its datagram.
      last_mapped_.store(ovtcpip::IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr));
    }
    ovtcpip::call_context td = ovtcpip::call_context_new();
    ovtcpip::sendto_args a{fd_, buf.data(), static_cast<size_t>(n), 0, &from,
                           static_cast<int>(from.ss_len)};
    // Counted after the send returns, so a client may have its echo slightly before echoed() goes
    // up. A failed send is neither counted nor retried.
    if (ovtcpip::syscall_sendto(&td, &a) == 0) echoed_.fetch_add(1);
  }
}

echo_server::~echo_server() {
  stop_.store(true);
  // The join must come before the close, or run() could still be receiving on a closed descriptor.
  if (thread_.joinable()) thread_.join();
  int error = 0;
  if (fd_ >= 0) ovtcpip::ovtcpip_close(fd_, &error);
}

counters read_counters() {
  using ovtcpip::stat_get;
  // The values are matched to the fields of counters by position. All are 64-bit integers, so a
  // swapped pair would still compile.
  return counters{
      stat_get(ovtcpip::ipstat.ips_reassembled),
      stat_get(ovtcpip::ipstat.ips_ofragments),
      stat_get(ovtcpip::icmpstat.icps_outhist[ovtcpip::ICMP_ECHOREPLY]),
      stat_get(ovtcpip::icmpstat.icps_outhist[ovtcpip::ICMP_UNREACH]),
      stat_get(ovtcpip::udpstat.udps_badsum),
      stat_get(ovtcpip::udpstat.udps_nosum),
      stat_get(ovtcpip::udpstat.udps_noport),
  };
}

}  // namespace ip4_tun

// Only stack headers here (see tcp_bench_stack.h).
#include "bench/tcp_bench_stack.h"

#include <cstring>
#include <vector>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/netinet/in.h"
#include "ovtcpip/netinet/tcp.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/file.h"
#include "ovtcpip/sys/proc.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "tools/tun_harness/stack_glue.h"

namespace tcp_bench {

// Brings up the stack's module, then its IPv6 part, and only then the glue with our address; any
// nonzero result of the glue becomes -1.
int start_stack(const std::array<std::uint8_t, 16>& ours) {
  ovtcpip::tcpip_module_init(nullptr);
  ovtcpip::ip6_init();
  return tun_harness::stack_glue::start(ours) == 0 ? 0 : -1;
}

int listen_on(std::uint16_t port) {
  int error = 0;
  int fd = ovtcpip::ovtcpip_socket(ovtcpip::AF_INET6, ovtcpip::SOCK_STREAM, 0, &error);
  if (fd < 0) return -error;
  // Zeroing leaves the address as the IPv6 wildcard, so only length, family and port need setting.
  ovtcpip::sockaddr_in6 sa{};
  sa.sin6_len = sizeof(sa);
  sa.sin6_family = ovtcpip::AF_INET6;
  sa.sin6_port = ovtcpip::htons(port);
  if (ovtcpip::ovtcpip_bind(fd, reinterpret_cast<const ovtcpip::sockaddr*>(&sa), sizeof(sa),
                            &error) != 0 ||
      ovtcpip::ovtcpip_listen(fd, 4, &error) != 0) {
    // close_fd keeps an error variable of its own, so the code left by the failed bind or listen
    // is still there to return.
    close_fd(fd);
    return -error;
  }
  return fd;
}

std::uint64_t serve_send(int lfd, std::uint64_t bytes) {
  int error = 0;
  int fd = ovtcpip::ovtcpip_accept(lfd, nullptr, nullptr, &error);
  if (fd < 0) return 0;
  std::vector<char> buf(65536, 'x');
  std::uint64_t sent = 0;
  while (sent < bytes) {
    // The last chunk is cut to what remains: 100000 bytes go as 65536, then 34464 if the first
    // send takes everything.
    std::size_t n = bytes - sent < buf.size() ? static_cast<std::size_t>(bytes - sent) : buf.size();
    int r = ovtcpip::ovtcpip_send(fd, buf.data(), n, 0, &error);
    if (r <= 0) break;
    // A send may take less than n; counting r keeps the total exact, and as the buffer holds one
    // repeated byte, each send can start at its beginning.
    sent += static_cast<std::uint64_t>(r);
  }
  close_fd(fd);
  return sent;
}

std::uint64_t serve_sink(int lfd) {
  int error = 0;
  int fd = ovtcpip::ovtcpip_accept(lfd, nullptr, nullptr, &error);
  if (fd < 0) return 0;
  std::vector<char> buf(65536);
  std::uint64_t got = 0;
  for (;;) {
    int r = ovtcpip::ovtcpip_recvfrom(fd, buf.data(), buf.size(), 0, nullptr, nullptr, &error);
    // Zero is the peer's end of stream and a negative result an error; both end the loop and keep
    // the count so far.
    if (r <= 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  close_fd(fd);
  return got;
}

void close_fd(int fd) {
  int error = 0;
  ovtcpip::ovtcpip_close(fd, &error);
}

// The call interface sets options but reads none: TCP_INFO is read here the
// way a getsockopt would, through the descriptor's socket.
bool windows_of(int fd, windows& w) {
  using namespace ovtcpip;
  call_context ctx = call_context_new();
  socket* so = nullptr;
  if (fgetsock(&ctx, fd, &so, nullptr) != 0) return false;
  tcp_info ti{};
  sockopt sopt{SOPT_GET, IPPROTO_TCP, TCP_INFO, &ti, sizeof ti, &ctx};
  // A protocol without a control hook counts as an error, so the result is false and w stays
  // untouched.
  const int error = so->so_proto != nullptr && so->so_proto->pr_ctloutput != nullptr
                        ? so->so_proto->pr_ctloutput(so, &sopt)
                        : ENOPROTOOPT;
  // Gives back the socket obtained by fgetsock before the error check, so that both outcomes
  // release it.
  fputsock(so);
  if (error != 0) return false;
  w.peer_window = ti.tcpi_snd_wnd;
  // The low four bits hold the peer's shift: 0x7a gives 10.
  w.peer_shift = ti.tcpi_scale & 0x0f;
  return true;
}

}  // namespace tcp_bench

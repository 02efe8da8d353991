// The stack's side of the bulk-transfer benchmark, behind an interface that
// names no stack type (the benchmark itself uses the host's socket headers).
#pragma once

#include <array>
#include <cstdint>

namespace tcp_bench {

// Starts the stack with tun0 at `ours`/64. 0 or -1.
int start_stack(const std::array<std::uint8_t, 16>& ours);
// Listening socket on [::]:port; the descriptor or -error.
int listen_on(std::uint16_t port);
// Accepts one connection and sends `bytes` bytes, then closes. Bytes sent.
std::uint64_t serve_send(int lfd, std::uint64_t bytes);
// Accepts one connection and reads until the peer's FIN. Bytes received.
std::uint64_t serve_sink(int lfd);
void close_fd(int fd);

// What a connection of the stack knows of its peer's window: the one the
// peer last advertised (scaled) and the shift it announced. false when `fd`
// is no TCP connection.
struct windows {
  std::uint32_t peer_window = 0;
  int peer_shift = 0;
};
bool windows_of(int fd, windows& w);

}  // namespace tcp_bench

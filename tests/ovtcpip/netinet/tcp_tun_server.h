// The stack's side of the TCP end-to-end tests: a small server (and client)
// built only on the ovtcpip_ calls, behind an interface that names no stack
// type, so that the tests themselves can use the host's network headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tcp_tun {

using address = std::array<std::uint8_t, 16>;
// Fills a buffer with the next bytes of a stream (data to send).
using source = std::function<void(std::uint8_t* buf, std::size_t len)>;
// Sees every received byte, in order.
using sink = std::function<void(const std::uint8_t* buf, std::size_t len)>;

// Starts the stack with tun0 at `ours`/64 (through the harness glue). 0 or -1.
int start_stack(const address& ours);

// Gives the stack an IPv4 address too and lets the harness hand it IPv4
// (a = 4 bytes, network order). 0 or -1.
int add_ipv4(const std::array<std::uint8_t, 4>& ours4);

// A listening IPv4 stream socket bound to 0.0.0.0:port. The descriptor, or -error.
int listen_on4(std::uint16_t port, int backlog);

// Gives tun0 a new address, as a new relay session does. 0 or -1.
int set_address(const address& ours);

// A listening IPv6 stream socket bound to [::]:port. The descriptor, or -error.
int listen_on(std::uint16_t port, int backlog);
// A listening socket bound to a given local address.
int listen_on_address(const address& local, std::uint16_t port, int backlog);
void close_fd(int fd);

struct outcome {
  int error = 0;            // first stack error met (0: none)
  std::uint64_t bytes = 0;  // payload bytes sent or received
};

// Each accepts one connection on `lfd` and serves it, then closes it.
// An HTTP/1.0 responder: reads the request head, answers 200 with `size` body
// bytes from `body`.
outcome serve_http(int lfd, std::uint64_t size, const source& body);
// Sends `size` bytes, then closes.
outcome serve_sender(int lfd, std::uint64_t size, const source& data);
// Reads until the peer's FIN; every byte goes to `seen`.
outcome serve_sink(int lfd, const sink& seen);
// Sends back whatever arrives, until the peer's FIN.
outcome serve_echo(int lfd);

// Active open from local (the stack picks no source without a route, so the
// socket is bound first) to [peer]:port, sends `size` bytes, closes.
outcome connect_and_send(const address& local, const address& peer, std::uint16_t port,
                         std::uint64_t size, const source& data);
// Active open only: 0 on success (the descriptor in *fd), else the error.
int connect_to(const address& local, const address& peer, std::uint16_t port, int* fd);

// Zones whose items in use differ from the snapshot taken by mark_zones()
// (one line each); empty when every zone is back.
void mark_zones();
// Empties the host cache, which by design keeps what connections learnt.
void purge_host_cache();
std::string zone_differences();

// A line of the stack's TCP event counters, for messages.
std::string counters();

// Stack tunables for the tests: time-wait lasts 2 x msl_ms.
void set_msl(int msl_ms);
// SYN-cache bucket limit override is not offered: a full bucket is made by
// sending SYNs from many ports.

// What the stack sees of one of its connections, by descriptor.
struct tcp_view {
  int state = -1;
  std::uint32_t maxseg = 0;
  std::uint32_t snd_cwnd = 0;
};
tcp_view view(int fd);

}  // namespace tcp_tun

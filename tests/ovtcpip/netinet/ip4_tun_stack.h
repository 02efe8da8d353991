// The stack's side of the IPv4 and UDP end-to-end tests, behind an interface
// that names no stack type, so that the tests themselves can use the host's
// network headers (the two sets of headers never meet in one translation
// unit).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace ip4_tun {

// Starts the stack with tun0 at `ours6`/64 and `ours4`, with IPv4 received
// through the harness glue. 0, or -1.
int start_stack(const std::array<std::uint8_t, 16>& ours6, const std::array<std::uint8_t, 4>& ours4);

// Which kind of stack socket an echo server listens on.
enum class echo_kind {
  ipv4,       // AF_INET, bound to 0.0.0.0
  ipv6_only,  // AF_INET6, IPv6-only (the default), bound to the stack's IPv6 address
  dual,       // AF_INET6 with IPV6_V6ONLY off, bound to ::: IPv4 arrives mapped
};

// A UDP echo server built on the stack's call interface: every datagram is
// sent back to where it came from, on a thread of its own until destruction.
class echo_server {
 public:
  // Null with *error set (a stack error number) when the socket cannot be made.
  // `ours6` is the address an IPv6-only server binds to: without routes the
  // stack has an IPv6 source only for a socket bound to an address.
  static std::unique_ptr<echo_server> start(echo_kind kind, std::uint16_t port,
                                            const std::array<std::uint8_t, 16>& ours6, int* error);
  ~echo_server();
  std::uint64_t echoed() const { return echoed_.load(); }
  // Whether the last datagram came from an IPv4-mapped IPv6 address.
  bool last_from_mapped() const { return last_mapped_.load(); }

 private:
  echo_server() = default;
  void run();
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> echoed_{0};
  std::atomic<bool> last_mapped_{false};
  std::thread thread_;
};

// Counters of the stack, for the tests' checks.
struct counters {
  std::uint64_t ip_reassembled;
  std::uint64_t ip_fragments_sent;
  std::uint64_t icmp_echo_replies;
  std::uint64_t icmp_unreach_sent;
  std::uint64_t udp_badsum;
  std::uint64_t udp_nosum;
  std::uint64_t udp_noport;
};
counters read_counters();

}  // namespace ip4_tun

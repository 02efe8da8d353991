// The stack's side of the ICMPv6 end-to-end test, behind an interface that
// names no stack type, so that the test itself can use the host's network
// headers (the two sets of headers never meet in one translation unit).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace icmp6_tun {

// Starts the stack with tun0 at `ours`/64 (through the harness glue) and the
// IPv6 input queue served. 0, or -1.
int start_stack(const std::array<std::uint8_t, 16>& ours);

// Sends an ICMPv6 echo request with `datalen` bytes of data from a raw
// ICMPv6 socket of the stack (bound to `ours`) to `peer`, and waits up to
// `timeout_ms` for the matching echo reply on that socket. 0 when it came;
// else a stack error number, or -1 on time-out. `zone` is the scope id of
// both addresses when they are link-local (tun0's index).
int raw_echo(const std::array<std::uint8_t, 16>& ours, const std::array<std::uint8_t, 16>& peer,
             std::uint16_t id, std::uint16_t seq, std::size_t datalen, int timeout_ms,
             std::uint32_t zone = 0);

// Gives tun0 one more address (say a link-local one) beside its tunnel
// address. 0, or a stack error number.
int add_address(const std::array<std::uint8_t, 16>& address, int prefixlen);

// tun0's interface index (the zone of its link-local addresses).
std::uint32_t tun0_index();

// Counters of the stack, for the test's messages.
std::uint64_t echo_replies_sent();      // icmp6stat.reflects
std::uint64_t reassembled();            // ip6stat.reassembled
std::uint64_t fragments_sent();         // ip6stat.out_fragments
std::uint64_t param_problems_sent();    // icmp6stat.out_hist[4]

}  // namespace icmp6_tun

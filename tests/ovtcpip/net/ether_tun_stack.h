// The stack's side of the Ethernet-mode end-to-end test, behind an
// interface that names no stack type (see netinet/ip4_tun_stack.h).
#pragma once

#include <array>
#include <cstdint>

namespace ether_tun {

// Starts the stack in Ethernet mode with tun0 at `ours6`/64 (through the
// harness glue). The IPv4 address comes later, with add_ipv4. 0, or -1.
int start_stack(const std::array<std::uint8_t, 16>& ours6);
int add_ipv4(const std::array<std::uint8_t, 4>& ours4);
// tun0's link address.
std::array<std::uint8_t, 6> link_address();
std::uint64_t arp_replies_sent();

}  // namespace ether_tun

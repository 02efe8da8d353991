#pragma once
// Joins the stack's tunnel interface to a packet peer (a tun_pump) the way the
// relay tunnel does: received packets go to the stack's IPv6 input queue, and
// every packet the stack sends reaches a callback as a flat copy.
//
// This header names no stack type and no host network header, so a test can
// include it next to either side. One stack per process: these are process-wide.
//
//   stack_glue::start(address);
//   stack_glue::set_output([&](auto p) { pump->deliver(p); });
//   pump->start([](auto p) { stack_glue::input(p); });
#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace tun_harness::stack_glue {

using packet_sink = std::function<void(std::span<const std::uint8_t>)>;

// Starts the stack (once per process) and gives tun0 `ipv6_address` with
// prefix length 64, attaching it and marking its link up. 0, or -1 when the
// stack refuses the address. With `ethernet` the stack runs in its Ethernet
// mode: it sends and expects Ethernet frames (a TAP device's peer).
int start(const std::array<std::uint8_t, 16>& ipv6_address, bool ethernet = false);

// Gives tun0 the IPv4 address `ipv4_address` as well (the product never does:
// its tunnel speaks IPv6 only) and from then on hands received IPv4 packets
// to the stack's IPv4 input queue, so that Linux can be a real peer of the
// IPv4 paths. 0, or -1 when the stack refuses the address.
int add_ipv4(const std::array<std::uint8_t, 4>& ipv4_address);

// Every packet the stack sends from now on is copied and handed to `out`, in
// the order the stack sent it, one call at a time. What the stack marks as
// sent together (one write, one run of received packets) is handed on when
// the mark ends, after the stack's locks are given up; other packets at once,
// on the sending thread, which may hold the stack's locks. Either way the
// thread that calls `out` may be another sender's: `out` must not block for
// long and must never call into the stack. An empty sink drops output.
// Returns once no call of the previous sink is running (so it must not be
// called from inside a sink); packets still held for the previous sink are
// dropped.
void set_output(packet_sink out);

// One received packet for the stack: IPv6, or IPv4 once add_ipv4 ran; in
// Ethernet mode one frame (ARP, IPv4 or IPv6) (copied; any thread, typically the
// pump's reader). Packets the stack cannot take are dropped and counted by it.
void input(std::span<const std::uint8_t> packet);

// The session ends: tun0's link goes down and its watchers are told.
void link_down();

// Packets the output could not copy whole (larger than 65535 bytes).
std::uint64_t output_too_big();

}  // namespace tun_harness::stack_glue

#pragma once
// The one link of a TUN-harness test program: a network namespace, a TUN or
// TAP device inside it and the pump that carries its packets. Opened once per
// program (the stack can be started only once) and torn down pump first, then
// device, then namespace, which the member order gives.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tools/tun_harness/net_namespace.h"
#include "tools/tun_harness/stack_glue.h"
#include "tools/tun_harness/tun_device.h"
#include "tools/tun_harness/tun_pump.h"

struct tun_link {
  std::unique_ptr<tun_harness::net_namespace> ns;
  std::unique_ptr<tun_harness::tun_device> device;
  std::unique_ptr<tun_harness::tun_pump> pump;
  std::string skip_reason;  // why this machine cannot run the tests, if it cannot
};

// Opens the namespace, the device with config and its pump; or only records
// skip_reason when root or /dev/net/tun is missing. Call it through
// ASSERT_NO_FATAL_FAILURE so that a failed step ends the caller's set-up.
inline void open_tun_link(tun_link& link, const tun_harness::tun_config& config) {
  if (std::string why = tun_harness::missing_prerequisite(); !why.empty()) {
    link.skip_reason = why;
    return;
  }
  std::string error;
  link.ns = tun_harness::net_namespace::create(error);
  ASSERT_TRUE(link.ns) << error;
  link.device = tun_harness::tun_device::open(*link.ns, config, error);
  ASSERT_TRUE(link.device) << error;
  link.pump = tun_harness::tun_pump::create(*link.device, {}, error);
  ASSERT_TRUE(link.pump) << error;
}

// Joins the started stack to the link both ways: what it sends goes out of the
// device, what Linux sends goes to its input.
inline void join_stack_to_link(tun_link& link) {
  tun_harness::tun_pump* pump = link.pump.get();
  tun_harness::stack_glue::set_output([pump](std::span<const std::uint8_t> p) { pump->deliver(p); });
  pump->start([](std::span<const std::uint8_t> p) { tun_harness::stack_glue::input(p); });
}

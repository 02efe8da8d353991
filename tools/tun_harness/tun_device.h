#pragma once
// A TUN device (IFF_TUN | IFF_NO_PI: one raw IP packet per read or write;
// or, with tun_config::tap, a TAP device: one Ethernet frame)
// created inside a net_namespace, with the Linux side's IPv6 address on it and
// the link up. The stack under test plays the far end of the link. The device
// goes away when the descriptor is closed, that is on destruction.

#include <memory>
#include <string>

#include "tools/tun_harness/net_namespace.h"

namespace tun_harness {

struct tun_config {
  std::string name = "tarn0";
  int mtu = 1500;  // bytes
  // The Linux end; the stack answers for stack_address in the same /64.
  std::string linux_address = "fd00:7461:726e::2";
  std::string stack_address = "fd00:7461:726e::1";
  int prefix_length = 64;
  // IPv4 on the link too, when set: Linux gets linux_address4/prefix_length4,
  // and the stack is expected at stack_address4.
  std::string linux_address4;
  std::string stack_address4;
  int prefix_length4 = 24;
  // A TAP device instead: Ethernet frames rather than bare IP packets, for
  // the stack's Ethernet mode.
  bool tap = false;
};

class tun_device {
 public:
  // Null on failure, with the reason in `error`. The namespace must outlive
  // the device.
  static std::unique_ptr<tun_device> open(const net_namespace& ns, const tun_config& config,
                                          std::string& error);

  tun_device(const tun_device&) = delete;
  tun_device& operator=(const tun_device&) = delete;
  ~tun_device();

  // Non-blocking, close-on-exec.
  int fd() const { return fd_; }
  const tun_config& config() const { return config_; }

 private:
  tun_device(int fd, tun_config config) : fd_(fd), config_(std::move(config)) {}

  int fd_;
  tun_config config_;
};

}  // namespace tun_harness

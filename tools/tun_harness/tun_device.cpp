/*
 * Creates a TUN or TAP interface inside a given network namespace and configures it until the link
 * is up. The interface is made by ioctl on a thread joined to that namespace, then set up through
 * a series of ip commands run against the same namespace. The returned object owns the descriptor,
 * and the first step that fails ends the work with null and a message.
 */
#include "tools/tun_harness/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tun_harness {

std::unique_ptr<tun_device> tun_device::open(const net_namespace& ns, const tun_config& config,
                                             std::string& error) {
  // IFNAMSIZ is 16 on Linux and counts the terminator, so 15 characters pass and 16 are refused;
  // the memcpy into ifr_name below relies on this bound.
  if (config.name.empty() || config.name.size() >= IFNAMSIZ) {
    error = "TUN device name must have 1 to " + std::to_string(IFNAMSIZ - 1) + " characters";
    return nullptr;
  }
  int fd = -1;
  std::string failure;
  // The device is born in the namespace of the thread that creates it.
  int joined = ns.run_inside([&] {
    fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      failure = std::string("open /dev/net/tun: ") + std::strerror(errno);
      return;
    }
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>((config.tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI);
    std::memcpy(ifr.ifr_name, config.name.c_str(), config.name.size());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      failure = std::string("TUNSETIFF: ") + std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  });
  if (joined != 0) {
    error = "joining namespace " + ns.name() + ": " + std::strerror(joined);
    return nullptr;
  }
  if (fd < 0) {
    error = failure;
    return nullptr;
  }
  // From here the object owns the descriptor, so a failed ip command below closes it on return and
  // the half-configured interface goes with it.
  std::unique_ptr<tun_device> dev(new tun_device(fd, config));

  const std::string address = config.linux_address + "/" + std::to_string(config.prefix_length);
  // nodad: the address is usable at once instead of after duplicate detection.
  std::vector<std::vector<std::string>> steps = {
      {"link", "set", "dev", config.name, "mtu", std::to_string(config.mtu)},
      {"-6", "address", "add", address, "dev", config.name, "nodad"},
  };
  if (!config.linux_address4.empty())
    steps.push_back({"-4", "address", "add",
                     config.linux_address4 + "/" + std::to_string(config.prefix_length4), "dev",
                     config.name});
  // Comes last, so the MTU and the addresses are in place before the link carries traffic.
  steps.push_back({"link", "set", "dev", config.name, "up"});
  for (const auto& step : steps) {
    command_result r = ns.ip(step);
    if (r.exit_status != 0) {
      std::string line = "ip -n " + ns.name();
      for (const std::string& a : step) line += " " + a;
      error = line + " failed: " + r.output;
      return nullptr;
    }
  }
  return dev;
}

tun_device::~tun_device() { ::close(fd_); }

}  // namespace tun_harness

#pragma once
// A private, uniquely named network namespace ("tarn-<pid>-<n>") with `lo` up,
// deleted again on destruction. Nothing here touches the namespace the process
// itself runs in: commands reach the private one through `ip -n` and
// `ip netns exec`, and code through run_inside(), which joins it on a thread
// of its own.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/tun_harness/command.h"

namespace tun_harness {

// Empty when this process can create namespaces and TUN devices; otherwise why
// not, worded for a GTEST_SKIP message.
std::string missing_prerequisite();

class net_namespace {
 public:
  // Null on failure, with the reason in `error`. First deletes the namespaces
  // that crashed runs left behind ("tarn-<pid>-*" whose process is gone).
  static std::unique_ptr<net_namespace> create(std::string& error);

  net_namespace(const net_namespace&) = delete;
  net_namespace& operator=(const net_namespace&) = delete;
  ~net_namespace();

  const std::string& name() const { return name_; }

  // `ip -n NAME args...`
  command_result ip(const std::vector<std::string>& args) const;
  // `ip netns exec NAME argv...`: a program run inside the namespace.
  command_result exec(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Runs `fn` on a fresh thread that has joined the namespace, and waits for
  // it. Sockets and TUN descriptors opened there belong to the namespace and
  // may be used from any thread afterwards. Answers 0, or the errno of the
  // failed join (then `fn` did not run).
  int run_inside(const std::function<void()>& fn) const;

 private:
  net_namespace(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}

  std::string name_;
  int fd_;  // the namespace itself, kept open for setns()
};

}  // namespace tun_harness

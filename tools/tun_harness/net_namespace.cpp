#include "tools/tun_harness/net_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

namespace tun_harness {
namespace {

std::atomic<int> namespace_serial{0};

// A test that crashed leaves its namespaces behind. Those whose process is
// gone are deleted; a live process's, another test program's included, are
// left alone.
void delete_orphaned_namespaces() {
  DIR* dir = opendir("/run/netns");
  if (!dir) return;
  std::vector<std::string> orphans;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with("tarn-")) continue;
    std::string_view rest = name.substr(5);
    long pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc{} || end == rest.data() || *end != '-' || pid <= 0) continue;
    struct stat st {};
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 && errno == ENOENT)
      orphans.emplace_back(name);
  }
  closedir(dir);
  for (const std::string& name : orphans) run_command({"ip", "netns", "delete", name});
}

// Whether the effective capability set holds capability `bit` (a container
// may run us as root without the ones namespaces need).
bool has_capability(int bit) {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return false;
  char line[256];
  unsigned long long effective = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f))
    found = std::sscanf(line, "CapEff: %llx", &effective) == 1;
  std::fclose(f);
  return found && (effective >> bit & 1) != 0;
}

constexpr int cap_net_admin = 12, cap_sys_admin = 21;

}  // namespace

std::string missing_prerequisite() {
  if (geteuid() != 0) return "needs root to create network namespaces and TUN devices";
  if (!has_capability(cap_net_admin) || !has_capability(cap_sys_admin))
    return "needs CAP_NET_ADMIN and CAP_SYS_ADMIN to create network namespaces";
  if (access("/dev/net/tun", R_OK | W_OK) != 0)
    return std::string("/dev/net/tun is not usable: ") + std::strerror(errno);
  if (!program_available("ip")) return "the ip program (iproute2) is not on PATH";
  return {};
}

std::unique_ptr<net_namespace> net_namespace::create(std::string& error) {
  if (std::string why = missing_prerequisite(); !why.empty()) {
    error = why;
    return nullptr;
  }
  delete_orphaned_namespaces();
  // A name left behind by a crashed run of an earlier process with the same
  // pid is skipped rather than reused: it may still hold that run's devices.
  for (int tries = 0; tries < 16; ++tries) {
    std::string name = "tarn-" + std::to_string(getpid()) + "-" +
                       std::to_string(namespace_serial.fetch_add(1));
    command_result added = run_command({"ip", "netns", "add", name});
    if (added.exit_status != 0) {
      if (added.output.find("File exists") != std::string::npos) continue;
      error = "ip netns add " + name + " failed: " + added.output;
      return nullptr;
    }
    std::string path = "/run/netns/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = "open " + path + ": " + std::strerror(errno);
      run_command({"ip", "netns", "delete", name});
      return nullptr;
    }
    std::unique_ptr<net_namespace> ns(new net_namespace(std::move(name), fd));
    command_result lo = ns->ip({"link", "set", "dev", "lo", "up"});
    if (lo.exit_status != 0) {
      error = "bringing up lo in " + ns->name() + " failed: " + lo.output;
      return nullptr;
    }
    return ns;
  }
  error = "no free namespace name after 16 tries";
  return nullptr;
}

net_namespace::~net_namespace() {
  close(fd_);
  run_command({"ip", "netns", "delete", name_});
}

command_result net_namespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

command_result net_namespace::exec(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds timeout) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_command(full, timeout);
}

int net_namespace::run_inside(const std::function<void()>& fn) const {
  int result = 0;
  // setns() moves only the calling thread, and this one ends right after, so
  // the caller's threads never leave the namespace they are in.
  std::thread worker([&] {
    if (setns(fd_, CLONE_NEWNET) != 0) {
      result = errno;
      return;
    }
    fn();
  });
  worker.join();
  return result;
}

}  // namespace tun_harness

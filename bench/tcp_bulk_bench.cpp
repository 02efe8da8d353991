// Bulk-transfer benchmark: our stack against the Linux kernel's own TCP, both
// reached by a Linux client through the same TUN pump code.
//
//   stack:  Linux client (namespace A) <-> tarn0 <-> pump <-> our stack
//   kernel: Linux client (namespace A) <-> tarn0 <-> pump <-> pump <-> tarn0
//           <-> Linux server (namespace B)
//
// Every transfer runs in a child process of its own; the two setups alternate
// within each round, download then upload, so that a machine busy with other
// work weighs on both alike. For each setup and direction it prints the median
// of the rounds with their min and max: throughput, the process CPU seconds per
// GiB, the context switches and futex calls per MiB of every thread of the
// process (the counts `perf stat` gives, read through perf_event_open; without
// it, context switches from getrusage and no futex count) and, for our stack,
// the resident memory; and the stack-to-kernel ratios of throughput and CPU,
// round by round. A benchmark, not a test: nothing passes or fails.
//
//   tcp_bulk_bench [MiB per transfer, default 1024] [rounds, default 5]
//                  [stack | kernel: only that setup, for profiling]

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_rounds.h"
#include "bench/tcp_bench_stack.h"
#include "tools/tun_harness/net_namespace.h"
#include "tools/tun_harness/stack_glue.h"
#include "tools/tun_harness/tun_device.h"
#include "tools/tun_harness/tun_pump.h"

namespace {

using namespace tun_harness;
using clk = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 5001;
constexpr const char* kServerAddr = "fd00:7461:726e::1";  // the stack's side
constexpr const char* kClientAddr = "fd00:7461:726e::2";

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// Context switches and futex calls of every thread of this process over one
// transfer. Per-thread perf counters are opened on every thread alive at the
// start, inheriting into the threads they start (whose counts join their
// parent's when they exit); threads that end during the transfer keep their
// counters readable.
class thread_counts {
 public:
  void start() {
    close_all();
    perf_ok_ = futex_id_ >= 0;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    rusage_switches0_ = ru.ru_nvcsw + ru.ru_nivcsw;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) {
      perf_ok_ = false;
      return;
    }
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      int cs = open_counter(tid, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES);
      int fx = futex_id_ >= 0 ? open_counter(tid, PERF_TYPE_TRACEPOINT, static_cast<std::uint64_t>(futex_id_)) : -1;
      if (cs < 0 || fx < 0) perf_ok_ = false;
      if (cs >= 0) switch_fds_.push_back(cs);
      if (fx >= 0) futex_fds_.push_back(fx);
    }
    closedir(d);
  }
  // Reads the counts; false when perf counters were not available (then the
  // context switches come from getrusage and futex calls are unknown, -1).
  bool stop(double& switches, double& futexes) {
    if (perf_ok_) {
      switches = static_cast<double>(sum(switch_fds_));
      futexes = static_cast<double>(sum(futex_fds_));
    } else {
      rusage ru{};
      getrusage(RUSAGE_SELF, &ru);
      switches = static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw - rusage_switches0_);
      futexes = -1;
    }
    close_all();
    return perf_ok_;
  }
  ~thread_counts() { close_all(); }

 private:
  static int read_futex_id() {
    for (const char* path : {"/sys/kernel/tracing/events/syscalls/sys_enter_futex/id",
                             "/sys/kernel/debug/tracing/events/syscalls/sys_enter_futex/id"}) {
      std::ifstream in(path);
      int id = -1;
      if (in >> id) return id;
    }
    return -1;
  }
  static int open_counter(pid_t tid, std::uint32_t type, std::uint64_t config) {
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = type;
    a.config = config;
    a.inherit = 1;
    a.sample_period = type == PERF_TYPE_TRACEPOINT ? 1 : 0;
    return static_cast<int>(syscall(SYS_perf_event_open, &a, tid, -1, -1, 0));
  }
  static std::uint64_t sum(const std::vector<int>& fds) {
    std::uint64_t total = 0;
    for (int fd : fds) {
      std::uint64_t v = 0;
      if (read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) total += v;
    }
    return total;
  }
  void close_all() {
    for (int fd : switch_fds_) close(fd);
    for (int fd : futex_fds_) close(fd);
    switch_fds_.clear();
    futex_fds_.clear();
  }
  int futex_id_ = read_futex_id();
  bool perf_ok_ = false;
  long rusage_switches0_ = 0;
  std::vector<int> switch_fds_, futex_fds_;
};

struct measure {
  double seconds = 0;
  double cpu = 0;
  std::uint64_t bytes = 0;
  double switches = 0;
  double futexes = -1;  // unknown without perf counters
  bool perf_counted = false;
  long rss_kb = -1;  // peak, of a stack child
  double mib() const { return static_cast<double>(bytes) / 1048576.0; }
  double mib_per_s() const { return seconds > 0 ? mib() / seconds : 0; }
  double cpu_per_gib() const {
    return bytes > 0 ? cpu / (static_cast<double>(bytes) / 1073741824.0) : 0;
  }
  double switches_per_mib() const { return bytes > 0 ? switches / mib() : 0; }
  double futexes_per_mib() const { return bytes > 0 && futexes >= 0 ? futexes / mib() : -1; }
};

// A connected kernel socket opened inside `ns` towards kServerAddr.
int linux_connect(const net_namespace& ns) {
  int fd = -1;
  ns.run_inside([&] {
    fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(kPort);
    inet_pton(AF_INET6, kServerAddr, &sa.sin6_addr);
    for (int i = 0; i < 100; i++) {
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return;
      close(fd);
      fd = socket(AF_INET6, SOCK_STREAM, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(fd);
    fd = -1;
  });
  return fd;
}

std::uint64_t linux_read_all(int fd) {
  std::vector<char> buf(1 << 16);
  std::uint64_t got = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  close(fd);
  return got;
}

// Writes `bytes` to a kernel socket; bytes written.
std::uint64_t linux_send(int fd, std::uint64_t bytes) {
  std::vector<char> buf(1 << 16, 'y');
  std::uint64_t sent = 0;
  while (sent < bytes) {
    std::size_t n = bytes - sent < buf.size() ? static_cast<std::size_t>(bytes - sent) : buf.size();
    ssize_t w = write(fd, buf.data(), n);
    if (w <= 0) break;
    sent += static_cast<std::uint64_t>(w);
  }
  return sent;
}

std::uint64_t linux_write_all(int fd, std::uint64_t bytes) {
  const std::uint64_t sent = linux_send(fd, bytes);
  shutdown(fd, SHUT_WR);
  char c;
  while (read(fd, &c, 1) > 0) {
  }
  close(fd);
  return sent;
}

// Times one transfer: `server` runs on its own thread, `client` here.
template <typename Server, typename Client>
measure timed(Server server, Client client) {
  measure m;
  thread_counts counts;
  counts.start();
  const double cpu0 = cpu_seconds();
  const auto t0 = clk::now();
  std::uint64_t sv = 0;
  // A thread of its own, joined before the counts are read, so that its
  // counts have joined ours.
  std::thread s([&] { sv = server(); });
  const std::uint64_t c = client();
  s.join();
  m.seconds = std::chrono::duration<double>(clk::now() - t0).count();
  m.cpu = cpu_seconds() - cpu0;
  m.perf_counted = counts.stop(m.switches, m.futexes);
  m.bytes = c < sv ? c : sv;
  return m;
}

// One transfer through our stack, in a child process. Errors go to stderr and
// give a round that moved nothing.
measure run_stack(std::uint64_t bytes, bool upload) {
  measure m;
  std::string error;
  auto ns = net_namespace::create(error);
  tun_config cfg;
  std::unique_ptr<tun_device> dev;
  std::unique_ptr<tun_pump> pump;
  if (ns) dev = tun_device::open(*ns, cfg, error);
  if (dev) pump = tun_pump::create(*dev, {}, error);
  std::array<std::uint8_t, 16> ours{};
  inet_pton(AF_INET6, cfg.stack_address.c_str(), ours.data());
  if (!pump || tcp_bench::start_stack(ours) != 0) {
    std::fprintf(stderr, "stack setup: %s\n", error.empty() ? "stack start-up failed" : error.c_str());
    return m;
  }
  tun_pump* p = pump.get();
  stack_glue::set_output([p](std::span<const std::uint8_t> b) { p->deliver(b); });
  pump->start([](std::span<const std::uint8_t> b) { stack_glue::input(b); });

  const int lfd = tcp_bench::listen_on(kPort);
  if (lfd < 0) {
    std::fprintf(stderr, "stack setup: the stack refused the listening socket (error %d)\n", -lfd);
  } else if (upload) {
    m = timed([&] { return tcp_bench::serve_sink(lfd); },
              [&] { return linux_write_all(linux_connect(*ns), bytes); });
  } else {
    m = timed([&] { return tcp_bench::serve_send(lfd, bytes); },
              [&] { return linux_read_all(linux_connect(*ns)); });
  }
  m.rss_kb = status_kb("VmHWM:");
  if (lfd >= 0) tcp_bench::close_fd(lfd);
  stack_glue::set_output({});
  pump->stop();
  return m;
}

// The same transfer between two Linux sockets, in a child process.
measure run_kernel(std::uint64_t bytes, bool upload) {
  measure m;
  std::string error;
  auto ns_client = net_namespace::create(error);
  auto ns_server = ns_client ? net_namespace::create(error) : nullptr;
  tun_config client_cfg;  // Linux at ::2
  tun_config server_cfg;
  server_cfg.linux_address = kServerAddr;  // the server namespace answers for ::1
  server_cfg.stack_address = kClientAddr;
  std::unique_ptr<tun_device> dev_c, dev_s;
  std::unique_ptr<tun_pump> pump_c, pump_s;
  if (ns_server) dev_c = tun_device::open(*ns_client, client_cfg, error);
  if (dev_c) dev_s = tun_device::open(*ns_server, server_cfg, error);
  if (dev_s) pump_c = tun_pump::create(*dev_c, {}, error);
  if (pump_c) pump_s = tun_pump::create(*dev_s, {}, error);
  if (!pump_s) {
    std::fprintf(stderr, "kernel setup: %s\n", error.c_str());
    return m;
  }
  tun_pump* pc = pump_c.get();
  tun_pump* ps = pump_s.get();
  pump_c->start([ps](std::span<const std::uint8_t> b) { ps->deliver(b); });
  pump_s->start([pc](std::span<const std::uint8_t> b) { pc->deliver(b); });

  int lfd = -1;
  ns_server->run_inside([&] {
    lfd = socket(AF_INET6, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(kPort);
    inet_pton(AF_INET6, kServerAddr, &sa.sin6_addr);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 4) != 0) {
      close(lfd);
      lfd = -1;
    }
  });
  if (lfd < 0) {
    std::fprintf(stderr, "kernel setup: the listener failed\n");
  } else if (upload) {
    m = timed([&] { return linux_read_all(accept(lfd, nullptr, nullptr)); },
              [&] { return linux_write_all(linux_connect(*ns_client), bytes); });
  } else {
    m = timed(
        [&] {
          const int fd = accept(lfd, nullptr, nullptr);
          const std::uint64_t sent = linux_send(fd, bytes);
          close(fd);
          return sent;
        },
        [&] { return linux_read_all(linux_connect(*ns_client)); });
  }
  if (lfd >= 0) close(lfd);
  pump_c->stop();
  pump_s->stop();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  using bench::each, bench::spread;
  if (std::string why = missing_prerequisite(); !why.empty()) {
    std::fprintf(stderr, "tcp_bulk_bench: %s\n", why.c_str());
    return 0;
  }
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string only = argc > 3 ? argv[3] : "";
  const std::uint64_t bytes = mib << 20;
  std::vector<measure> runs[2][2];  // [stack][upload]
  for (int r = 0; r < rounds; ++r)
    for (int upload = 0; upload < 2; ++upload)
      for (int stack = 0; stack < 2; ++stack)
        if (only.empty() || only == (stack ? "stack" : "kernel"))
          runs[stack][upload].push_back(bench::in_child<measure>(
              [&] { return stack ? run_stack(bytes, upload) : run_kernel(bytes, upload); }));

  std::printf("bulk transfer of %llu MiB each way through the TUN pump, %d alternating rounds: "
              "median (min-max)\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("%-16s | %-22s | %-22s | %-22s | %-22s\n", "", "MiB/s", "CPU s/GiB", "ctx switches/MiB",
              "futex calls/MiB");
  bool perf = true;
  for (int upload = 0; upload < 2; ++upload) {
    for (int stack = 0; stack < 2; ++stack) {
      const auto& ms = runs[stack][upload];
      if (ms.empty()) continue;
      const std::string label = std::string(stack ? "stack  " : "kernel ") + (upload ? "upload" : "download");
      std::printf("%-16s | %-22s | %-22s | %-22s | %-22s\n", label.c_str(),
                  spread(each(ms, [](const measure& m) { return m.mib_per_s(); }), "%.1f").c_str(),
                  spread(each(ms, [](const measure& m) { return m.cpu_per_gib(); }), "%.2f").c_str(),
                  spread(each(ms, [](const measure& m) { return m.switches_per_mib(); }), "%.0f").c_str(),
                  spread(each(ms, [](const measure& m) { return m.futexes_per_mib(); }), "%.0f").c_str());
      for (const measure& m : ms)
        if (m.bytes > 0 && !m.perf_counted) perf = false;
      const size_t empty = size_t(std::count_if(ms.begin(), ms.end(), [](const measure& m) { return m.bytes == 0; }));
      if (empty > 0) std::printf("%-16s   %zu of %zu rounds moved nothing\n", "", empty, ms.size());
    }
    const auto& s = runs[1][upload];
    const auto& k = runs[0][upload];
    std::printf("%-16s | %-22s   (stack / kernel, round by round)\n", upload ? "ratio upload" : "ratio download",
                spread(bench::ratios(s, k, [](const measure& m) { return m.mib_per_s(); }), "%.2f").c_str());
    std::printf("%-16s | %-22s   (stack / kernel, round by round)\n", "  CPU per GiB",
                spread(bench::ratios(s, k, [](const measure& m) { return m.cpu_per_gib(); }), "%.2f").c_str());
    std::printf("%-16s | %-22s   (stack / kernel, round by round)\n", "  switches/MiB",
                spread(bench::ratios(s, k, [](const measure& m) { return m.switches_per_mib(); }), "%.2f").c_str());
  }
  std::vector<double> rss;
  for (const auto& ms : runs[1])
    for (const measure& m : ms)
      if (m.rss_kb > 0) rss.push_back(double(m.rss_kb));
  std::printf("stack peak resident memory: %s KiB (whole process, pump included)\n", spread(rss, "%.0f").c_str());
  std::printf("counts: every thread of the process, %s\n",
              perf ? "perf counters (context-switches, syscalls:sys_enter_futex)"
                   : "getrusage context switches (perf counters unavailable in some rounds; futex calls -1)");
  return 0;
}

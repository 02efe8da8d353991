// Bulk benchmark through the relay: the same transfers between our stack and a
// Linux client, once over the bare TUN pump and once over the full relay path,
// each way (download: the stack sends; upload: Linux sends).
//
//   bare:  Linux client (namespace) <-> TUN <-> pump <-> our stack
//   relay: Linux client (namespace) <-> TUN <-> compiled test relay
//          (tools/test_relay) <-> TLS frames <-> relay client <-> our stack
//
// Every transfer runs in a child process of its own, so that each starts its
// stack afresh; bare and relay rounds alternate, so that a machine busy with
// other work weighs on both alike. Prints, per path and direction, the median
// of the rounds with their min and max: throughput, CPU seconds per GiB of
// each process (ours: the stack and the pump or relay client; the test
// relay's) and of the Linux socket's thread, which runs in our process but is
// counted apart, and context switches per MiB of ours and the relay's. A
// benchmark, not a test: nothing passes or fails.
//
// "distant" runs the relay path alone through a relay that holds what it
// forwards for half the round trip each way (the test relay's delay line),
// one connection each way, and prints beside each figure the largest window
// each side advertised and the shift it announced, as the other side saw
// them.
//
//   relay_bulk_bench [MiB, default 256] [rounds, default 5]
//   relay_bulk_bench distant [MiB, default 32] [rounds, default 3] [round trip ms, default 50]

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_rounds.h"
#include "bench/tcp_bench_stack.h"
#include "qnlib/broker.h"
#include "qnlib/qnsdk.h"
#include "tests/qnlib/peer_process.h"
#include "tools/tun_harness/net_namespace.h"
#include "unix/lib/io.h"
#include "webserver/network.h"
#include "tools/tun_harness/stack_glue.h"
#include "tools/tun_harness/tun_device.h"
#include "tools/tun_harness/tun_pump.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr std::uint16_t kPort = 5002;

struct usage {
  double cpu = 0;          // user + system seconds, all threads
  double switches = 0;     // voluntary + involuntary context switches
};

usage usage_now(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return {double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
          double(ru.ru_nvcsw + ru.ru_nivcsw)};
}

usage usage_self() { return usage_now(RUSAGE_SELF); }

// Another process so far, all its threads (zeros when unknown).
usage usage_of(pid_t pid) {
  usage u;
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string stat = peer::read_file(base + "/stat");
  const size_t paren = stat.rfind(')');
  unsigned long utime = 0, stime = 0;
  // After the command: state, then fields 4..13, then utime (14) and stime (15).
  if (paren != std::string::npos &&
      std::sscanf(stat.c_str() + paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                  &stime) == 2)
    u.cpu = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  // The process's own status counts its first thread only.
  if (DIR* d = opendir((base + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string st = peer::read_file(base + "/task/" + e->d_name + "/status");
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        const size_t at = st.find(std::string("\n") + key);
        if (at != std::string::npos) u.switches += std::strtod(st.c_str() + at + 1 + std::strlen(key), nullptr);
      }
    }
    closedir(d);
  }
  return u;
}

// The largest window each side advertised over a transfer, as the other side
// saw it, with the shifts they announced.
struct seen_windows {
  std::uint32_t stack = 0, linux_side = 0;
  int stack_shift = -1, linux_shift = -1;
};

// Windows are looked at this often during a transfer.
constexpr auto kWindowLook = std::chrono::milliseconds(5);

struct measure {
  double seconds = 0;
  seen_windows windows;
  // ours: the stack and the pump or relay client, without the Linux
  // socket's thread, which runs in the same process and is counted apart.
  usage ours, relay, linux_socket;
  std::uint64_t bytes = 0, tls_writes = 0;
  double mib() const { return double(bytes) / 1048576.0; }
  double mib_per_s() const { return seconds > 0 ? mib() / seconds : 0; }
  double per_gib(double c) const { return bytes > 0 ? c / (mib() / 1024.0) : 0; }
  double per_mib(double c) const { return bytes > 0 ? c / mib() : 0; }
};

// A connection to [address]:port from inside the network namespace `netns_fd`
// (entered on this thread only): reads everything (download) or writes
// `bytes` and closes (upload). Bytes moved; `used` gets what its thread used.
// With `windows`, the stack's largest window and its shift, as Linux saw them.
std::uint64_t linux_side(int netns_fd, const char* address, std::uint16_t port, bool upload, std::uint64_t bytes,
                         usage& used, seen_windows* windows = nullptr) {
  std::uint64_t moved = 0;
  std::thread t([&] {
    struct counted {
      usage& used;
      ~counted() { used = usage_now(RUSAGE_THREAD); }
    } count{used};
    if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) != 0) return;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &sa.sin6_addr);
    int fd = -1;
    for (int i = 0; i < 100; i++) {
      fd = socket(AF_INET6, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
      close(fd);
      fd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd < 0) return;
    std::vector<char> buf(1 << 16, 'y');
    auto next_look = clk::now();
    const auto look = [&] {
      if (windows == nullptr || clk::now() < next_look) return;
      next_look = clk::now() + kWindowLook;
      tcp_info ti{};
      socklen_t len = sizeof ti;
      if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return;
      windows->stack = std::max(windows->stack, ti.tcpi_snd_wnd);
      if (ti.tcpi_options & TCPI_OPT_WSCALE) windows->stack_shift = ti.tcpi_snd_wscale;
    };
    if (upload) {
      while (moved < bytes) {
        const ssize_t n = write(fd, buf.data(), std::min<std::uint64_t>(buf.size(), bytes - moved));
        if (n <= 0) break;
        moved += std::uint64_t(n);
        look();
      }
    } else {
      for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        moved += std::uint64_t(n);
        look();
      }
    }
    close(fd);
  });
  t.join();
  return moved;
}

// The bare path, in a child process.
measure bare_child(std::uint64_t bytes, bool upload) {
  measure m;
  std::string error;
  auto ns = tun_harness::net_namespace::create(error);
  tun_harness::tun_config cfg;
  std::unique_ptr<tun_harness::tun_device> dev;
  std::unique_ptr<tun_harness::tun_pump> pump;
  if (ns) dev = tun_harness::tun_device::open(*ns, cfg, error);
  if (dev) pump = tun_harness::tun_pump::create(*dev, {}, error);
  std::array<std::uint8_t, 16> ours{};
  inet_pton(AF_INET6, cfg.stack_address.c_str(), ours.data());
  if (!pump || tcp_bench::start_stack(ours) != 0) {
    std::fprintf(stderr, "bare path: %s\n", error.empty() ? "stack start-up failed" : error.c_str());
    return m;
  }
  tun_harness::tun_pump* p = pump.get();
  tun_harness::stack_glue::set_output([p](std::span<const std::uint8_t> b) { p->deliver(b); });
  pump->start([](std::span<const std::uint8_t> b) { tun_harness::stack_glue::input(b); });
  const int lfd = tcp_bench::listen_on(kPort);
  int nsfd = -1;
  ns->run_inside([&] { nsfd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); });
  const usage u0 = usage_self();
  const auto t0 = clk::now();
  auto server = std::async(std::launch::async, [&] {
    return upload ? tcp_bench::serve_sink(lfd) : tcp_bench::serve_send(lfd, bytes);
  });
  const std::uint64_t linux_moved = linux_side(nsfd, cfg.stack_address.c_str(), kPort, upload, bytes, m.linux_socket);
  const std::uint64_t stack_moved = server.get();
  m.seconds = std::chrono::duration<double>(clk::now() - t0).count();
  const usage u1 = usage_self();
  m.ours = {u1.cpu - u0.cpu - m.linux_socket.cpu, u1.switches - u0.switches - m.linux_socket.switches};
  m.bytes = upload ? stack_moved : linux_moved;
  if (nsfd >= 0) close(nsfd);
  tcp_bench::close_fd(lfd);
  tun_harness::stack_glue::set_output({});
  pump->stop();
  return m;
}

// The relay path, in a child process: the compiled test relay, our relay
// client and stack. hold_ms: how long the relay holds what it forwards, each
// way; with it, the windows are looked at too.
measure relay_child(std::uint64_t bytes, bool upload, int hold_ms = 0) {
  measure m;
  if (hold_ms > 0) setenv("TARN_TEST_RELAY_DELAY_MS", std::to_string(hold_ms).c_str(), 1);
  peer::Process p("", TARN_TEST_RELAY);
  if (!p.ok() || p.netns().empty()) {
    std::fprintf(stderr, "relay path: the test relay did not start\n");
    return m;
  }
  QNS_init(nullptr);
  qnc_broker_set_retry_pause_ms(0);
  // The suite the web server's relay login asks for.
  if (peer::connect(p, 30, QN_LOGIN_CIPHER) != 1) {
    std::fprintf(stderr, "relay path: no link\n");
    return m;
  }
  const int lfd = QNS_socket(1, kPort);
  QNS_listen(lfd, 4);
  const int nsfd = open(("/var/run/netns/" + p.netns()).c_str(), O_RDONLY | O_CLOEXEC);
  const usage u0 = usage_self(), r0 = usage_of(p.pid());
  const std::uint64_t writes0 = qn_io_tls_writes();
  const auto t0 = clk::now();
  auto server = std::async(std::launch::async, [&] {
    std::uint8_t addr[28];
    int len = sizeof addr;
    const int fd = QNS_accept(lfd, addr, &len);
    std::uint64_t moved = 0;
    if (fd < 0) return moved;
    std::vector<char> buf(65536, 'x');
    auto next_look = clk::now();
    for (;;) {
      const size_t want = upload ? buf.size() : size_t(std::min<std::uint64_t>(buf.size(), bytes - moved));
      if (want == 0) break;
      const int r = upload ? QNS_recvfrom(fd, buf.data(), want, 0, nullptr, nullptr) : QNS_send(fd, buf.data(), want, 0);
      if (r <= 0) break;
      moved += std::uint64_t(r);
      tcp_bench::windows w;
      if (hold_ms > 0 && clk::now() >= next_look && tcp_bench::windows_of(fd - QNS_FD_BASE, w)) {
        next_look = clk::now() + kWindowLook;
        m.windows.linux_side = std::max(m.windows.linux_side, w.peer_window);
        m.windows.linux_shift = w.peer_shift;
      }
    }
    QNS_close(fd);
    return moved;
  });
  seen_windows by_linux;
  const std::uint64_t linux_moved = linux_side(nsfd, "2001:db8:1:2::1", kPort, upload, bytes, m.linux_socket,
                                               hold_ms > 0 ? &by_linux : nullptr);
  const std::uint64_t stack_moved = server.get();
  m.seconds = std::chrono::duration<double>(clk::now() - t0).count();
  m.windows.stack = by_linux.stack;
  m.windows.stack_shift = by_linux.stack_shift;
  const usage u1 = usage_self(), r1 = usage_of(p.pid());
  m.ours = {u1.cpu - u0.cpu - m.linux_socket.cpu, u1.switches - u0.switches - m.linux_socket.switches};
  m.relay = {r1.cpu - r0.cpu, r1.switches - r0.switches};
  m.tls_writes = qn_io_tls_writes() - writes0;
  m.bytes = upload ? stack_moved : linux_moved;
  if (nsfd >= 0) close(nsfd);
  QNS_close(lfd);
  QNS_disconnectServer();
  return m;
}

// The relay path alone, through a relay `rtt_ms` away, one connection each
// way: throughput and the windows.
void distant(std::uint64_t mib, int rounds, int rtt_ms) {
  using bench::each, bench::spread;
  std::vector<measure> runs[2];  // [upload]
  for (int r = 0; r < rounds; ++r)
    for (int upload = 0; upload < 2; ++upload)
      runs[upload].push_back(
          bench::in_child<measure>([&] { return relay_child(mib << 20, upload, rtt_ms / 2); }));
  std::printf("%llu MiB each way through a relay %d ms away (round trip), one connection, %d rounds: "
              "median (min-max)\n",
              static_cast<unsigned long long>(mib), rtt_ms, rounds);
  std::printf("%-15s | %-22s | %-22s | %-32s | %-32s\n", "", "MiB/s", "ours CPU s/GiB",
              "stack's window, largest (shift)", "Linux's window, largest (shift)");
  for (int upload = 0; upload < 2; ++upload) {
    const auto& ms = runs[upload];
    const auto window = [&](bool stack) {
      const auto sizes = each(ms, [&](const measure& m) { return double(stack ? m.windows.stack : m.windows.linux_side); });
      int shift = -1;
      for (const measure& m : ms)
        if (m.bytes > 0) shift = stack ? m.windows.stack_shift : m.windows.linux_shift;
      return spread(sizes, "%.0f") + " (" + std::to_string(shift) + ")";
    };
    std::printf("%-15s | %-22s | %-22s | %-32s | %-32s\n", upload ? "relay upload" : "relay download",
                spread(each(ms, [](const measure& m) { return m.mib_per_s(); }), "%.2f").c_str(),
                spread(each(ms, [](const measure& m) { return m.per_gib(m.ours.cpu); }), "%.2f").c_str(),
                window(true).c_str(), window(false).c_str());
    const size_t empty = size_t(std::count_if(ms.begin(), ms.end(), [](const measure& m) { return m.bytes == 0; }));
    if (empty > 0) std::printf("%-15s   %zu of %zu rounds moved nothing\n", "", empty, ms.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  using bench::each, bench::spread;
  if (std::string why = tun_harness::missing_prerequisite(); !why.empty()) {
    std::fprintf(stderr, "relay_bulk_bench: %s\n", why.c_str());
    return 0;
  }
  // The relay's certificates are made once, here, and every round's relay
  // finds them: made in each round's own process they would be made anew
  // every round, three RSA keys at a time.
  (void)peer::shared_dir();
  if (argc > 1 && std::string(argv[1]) == "distant") {
    distant(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32, argc > 3 ? std::max(1, std::atoi(argv[3])) : 3,
            argc > 4 ? std::max(2, std::atoi(argv[4])) : 50);
    return 0;
  }
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::uint64_t bytes = mib << 20;
  std::vector<measure> runs[2][2];  // [relay][upload]
  for (int r = 0; r < rounds; ++r)
    for (int upload = 0; upload < 2; ++upload)
      for (int relay = 0; relay < 2; ++relay) runs[relay][upload].push_back(bench::in_child<measure>(
            [&] { return relay ? relay_child(bytes, upload) : bare_child(bytes, upload); }));

  std::printf("%llu MiB each way between the stack and Linux, %d alternating rounds: median (min-max)\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("%-15s | %-22s | %-22s | %-22s | %-22s | %-22s | %-22s\n", "", "MiB/s", "ours CPU s/GiB",
              "relay CPU s/GiB", "Linux socket CPU s/GiB", "ours switches/MiB", "relay switches/MiB");
  for (int upload = 0; upload < 2; ++upload) {
    for (int relay = 0; relay < 2; ++relay) {
      const auto& ms = runs[relay][upload];
      const std::string label = std::string(relay ? "relay " : "bare  ") + (upload ? "upload" : "download");
      std::printf("%-15s | %-22s | %-22s | %-22s | %-22s | %-22s | %-22s\n", label.c_str(),
                  spread(each(ms, [](const measure& m) { return m.mib_per_s(); }), "%.1f").c_str(),
                  spread(each(ms, [](const measure& m) { return m.per_gib(m.ours.cpu); }), "%.2f").c_str(),
                  relay ? spread(each(ms, [](const measure& m) { return m.per_gib(m.relay.cpu); }), "%.2f").c_str() : "-",
                  spread(each(ms, [](const measure& m) { return m.per_gib(m.linux_socket.cpu); }), "%.2f").c_str(),
                  spread(each(ms, [](const measure& m) { return m.per_mib(m.ours.switches); }), "%.0f").c_str(),
                  relay ? spread(each(ms, [](const measure& m) { return m.per_mib(m.relay.switches); }), "%.0f").c_str()
                        : "-");
      const size_t empty = size_t(std::count_if(ms.begin(), ms.end(), [](const measure& m) { return m.bytes == 0; }));
      if (empty > 0) std::printf("%-15s   %zu of %zu rounds moved nothing\n", "", empty, ms.size());
    }
    const auto ratio = bench::ratios(runs[1][upload], runs[0][upload], [](const measure& m) { return m.mib_per_s(); });
    std::printf("%-15s | %-22s   (relay / bare, round by round)\n", upload ? "ratio upload" : "ratio download",
                spread(ratio, "%.2f").c_str());
    std::vector<double> writes = each(runs[1][upload], [](const measure& m) { return m.per_mib(double(m.tls_writes)); });
    std::printf("%-15s | %-22s   (a 16 KiB record carries about 11 full-sized packets)\n", "TLS writes/MiB",
                spread(writes, "%.1f").c_str());
  }
  return 0;
}

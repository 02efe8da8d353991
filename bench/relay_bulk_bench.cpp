// Download benchmark through the relay: the same transfer from our stack to a
// Linux client, once over the bare TUN pump and once over the full relay path.
//
//   bare:  Linux client (namespace) <-> TUN <-> pump <-> our stack
//   relay: Linux client (namespace) <-> TUN <-> test relay (tools/relay_peer)
//          <-> TLS frames <-> relay client <-> our stack
//
// The bare path runs in a child process so that each path starts its stack
// afresh. Prints throughput, the ratio relay / bare and CPU seconds per GiB
// (our process; for the relay path also the test relay's own process). A
// benchmark, not a test: nothing passes or fails.
//
//   relay_bulk_bench [MiB, default 256]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/tcp_bench_stack.h"
#include "qnlib/broker.h"
#include "qnlib/qnsdk.h"
#include "tests/qnlib/peer_process.h"
#include "tools/tun_harness/net_namespace.h"
#include "unix/lib/io.h"
#include "tools/tun_harness/stack_glue.h"
#include "tools/tun_harness/tun_device.h"
#include "tools/tun_harness/tun_pump.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr std::uint16_t kPort = 5002;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of another process so far (0 when unknown).
double cpu_seconds_of(pid_t pid) {
  const std::string stat = peer::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  unsigned long utime = 0, stime = 0;
  // After the command: state, then fields 4..13, then utime (14) and stime (15).
  if (std::sscanf(stat.c_str() + paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                  &stime) != 2)
    return 0;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct measure {
  double seconds = 0, cpu = 0, peer_cpu = 0;
  std::uint64_t bytes = 0, tls_writes = 0;
  double mib_per_s() const { return seconds > 0 ? double(bytes) / 1048576.0 / seconds : 0; }
  double per_gib(double c) const { return bytes > 0 ? c / (double(bytes) / 1073741824.0) : 0; }
};

// Reads everything from a connection to [address]:port opened from inside
// the named network namespace (entered on this thread only).
std::uint64_t linux_download(int netns_fd, const char* address, std::uint16_t port) {
  std::uint64_t got = 0;
  std::thread t([&] {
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
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      got += std::uint64_t(n);
    }
    close(fd);
  });
  t.join();
  return got;
}

// The bare path, in a child process: the result goes back through `out`.
void bare_child(std::uint64_t bytes, int out) {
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
  if (pump && tcp_bench::start_stack(ours) == 0) {
    tun_harness::tun_pump* p = pump.get();
    tun_harness::stack_glue::set_output([p](std::span<const std::uint8_t> b) { p->deliver(b); });
    pump->start([](std::span<const std::uint8_t> b) { tun_harness::stack_glue::input(b); });
    const int lfd = tcp_bench::listen_on(kPort);
    int nsfd = -1;
    ns->run_inside([&] { nsfd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); });
    const double cpu0 = cpu_seconds();
    const auto t0 = clk::now();
    auto server = std::async(std::launch::async, [&] { return tcp_bench::serve_send(lfd, bytes); });
    const std::uint64_t got = linux_download(nsfd, cfg.stack_address.c_str(), kPort);
    server.get();
    m.seconds = std::chrono::duration<double>(clk::now() - t0).count();
    m.cpu = cpu_seconds() - cpu0;
    m.bytes = got;
    if (nsfd >= 0) close(nsfd);
    tcp_bench::close_fd(lfd);
    tun_harness::stack_glue::set_output({});
    pump->stop();
  } else {
    std::fprintf(stderr, "bare path: %s\n", error.empty() ? "stack start-up failed" : error.c_str());
  }
  (void)!write(out, &m, sizeof m);
  close(out);
}

measure bare_path(std::uint64_t bytes) {
  measure m;
  int p[2];
  if (pipe(p) != 0) return m;
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    bare_child(bytes, p[1]);
    _exit(0);
  }
  close(p[1]);
  if (read(p[0], &m, sizeof m) != ssize_t(sizeof m)) m = measure{};
  close(p[0]);
  int status;
  waitpid(pid, &status, 0);
  return m;
}

measure relay_path(std::uint64_t bytes) {
  measure m;
  peer::Process p(R"({"broker": [{"body": "server.ppp.ipaddr=127.0.0.1\nserver.ppp.port={relay_port}\n"}], )"
                  R"("tun": true})");
  if (!p.ok() || p.netns().empty()) {
    std::fprintf(stderr, "relay path: the test relay did not start\n");
    return m;
  }
  QNS_init(nullptr);
  qnc_broker_set_retry_pause_ms(0);
  QNS_setCACertString(p.ca_pem().c_str());
  QNS_setQNCACertString(p.ca_pem().c_str());
  qnc_config c = peer::settings(p);
  c.timeout = 30;
  if (QNS_connectServer(&c) != 1) {
    std::fprintf(stderr, "relay path: no link\n");
    return m;
  }
  const int lfd = QNS_socket(1, kPort);
  QNS_listen(lfd, 4);
  const int nsfd = open(("/var/run/netns/" + p.netns()).c_str(), O_RDONLY | O_CLOEXEC);
  const double cpu0 = cpu_seconds(), peer0 = cpu_seconds_of(p.pid());
  const std::uint64_t writes0 = qn_io_tls_writes();
  const auto t0 = clk::now();
  auto server = std::async(std::launch::async, [&] {
    std::uint8_t addr[28];
    int len = sizeof addr;
    const int fd = QNS_accept(lfd, addr, &len);
    if (fd < 0) return;
    std::vector<char> buf(65536, 'x');
    std::uint64_t sent = 0;
    while (sent < bytes) {
      const size_t n = bytes - sent < buf.size() ? size_t(bytes - sent) : buf.size();
      const int r = QNS_send(fd, buf.data(), n, 0);
      if (r <= 0) break;
      sent += std::uint64_t(r);
    }
    QNS_close(fd);
  });
  const std::uint64_t got = linux_download(nsfd, "2001:db8:1:2::1", kPort);
  server.get();
  m.seconds = std::chrono::duration<double>(clk::now() - t0).count();
  m.cpu = cpu_seconds() - cpu0;
  m.peer_cpu = cpu_seconds_of(p.pid()) - peer0;
  m.tls_writes = qn_io_tls_writes() - writes0;
  m.bytes = got;
  if (nsfd >= 0) close(nsfd);
  QNS_close(lfd);
  QNS_disconnectServer();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::string why = tun_harness::missing_prerequisite(); !why.empty()) {
    std::fprintf(stderr, "relay_bulk_bench: %s\n", why.c_str());
    return 0;
  }
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::uint64_t bytes = mib << 20;
  const measure bare = bare_path(bytes);  // first, before this process has threads
  const measure relay = relay_path(bytes);
  std::printf("download of %llu MiB from the stack to Linux (ratio = relay / bare)\n",
              static_cast<unsigned long long>(mib));
  std::printf("bare   %8.1f MiB/s %6.2f CPU s/GiB (%llu bytes)\n", bare.mib_per_s(), bare.per_gib(bare.cpu),
              static_cast<unsigned long long>(bare.bytes));
  std::printf("relay  %8.1f MiB/s %6.2f CPU s/GiB, test relay %6.2f CPU s/GiB (%llu bytes)\n", relay.mib_per_s(),
              relay.per_gib(relay.cpu), relay.per_gib(relay.peer_cpu), static_cast<unsigned long long>(relay.bytes));
  if (relay.bytes > 0)
    std::printf("relay  %8.1f TLS writes per MiB (a 16 KiB record carries about 11 full-sized packets)\n",
                double(relay.tls_writes) / (double(relay.bytes) / 1048576.0));
  std::printf("ratio  %.2f\n", bare.mib_per_s() > 0 ? relay.mib_per_s() / bare.mib_per_s() : 0);
  return 0;
}

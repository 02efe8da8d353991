// Host side of the TCP end-to-end tests: the link through the TUN harness
// (one at a time; the stack starts once per program and keeps its address),
// a deterministic byte pattern, sha256, and the fixture with curl and Python
// clients in the harness namespace.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/ovtcpip/netinet/tcp_tun_server.h"
#include "tools/tun_harness/net_namespace.h"
#include "tools/tun_harness/stack_glue.h"
#include "tools/tun_harness/tun_device.h"
#include "tools/tun_harness/tun_pump.h"

namespace tcp_tun_link {

using namespace tun_harness;
using tcp_tun::address;

inline address parse(const std::string& text) {
  address a{};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.data()), 1) << text;
  return a;
}

// A deterministic byte stream (xorshift64*), the same on both sides.
class pattern {
 public:
  explicit pattern(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void fill(std::uint8_t* buf, std::size_t len) {
    for (std::size_t i = 0; i < len; i++) {
      if (left_ == 0) {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        word_ = state_ * 0x2545F4914F6CDD1Dull;
        left_ = 8;
      }
      buf[i] = static_cast<std::uint8_t>(word_ >> (8 * --left_));
    }
  }

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

class sha256 {
 public:
  sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~sha256() { EVP_MD_CTX_free(ctx_); }
  void update(const std::uint8_t* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    char out[65];
    for (unsigned i = 0; i < 32; i++) std::snprintf(out + 2 * i, 3, "%02x", md[i]);
    return std::string(out, 64);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The sha256 of `size` bytes of pattern `seed`.
inline std::string pattern_sha256(std::uint64_t size, std::uint64_t seed) {
  pattern p(seed);
  sha256 h;
  std::vector<std::uint8_t> buf(65536);
  while (size > 0) {
    std::size_t n = size < buf.size() ? static_cast<std::size_t>(size) : buf.size();
    p.fill(buf.data(), n);
    h.update(buf.data(), n);
    size -= n;
  }
  return h.hex();
}

inline tcp_tun::source source_of(std::shared_ptr<pattern> p) {
  return [p](std::uint8_t* b, std::size_t n) { p->fill(b, n); };
}

inline int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

inline std::string first_word(const std::string& s) {
  std::size_t end = s.find_first_of(" \n\t");
  return s.substr(0, end);
}

// One link at a time; the stack itself starts once per program and keeps its
// address, so a new link (other impairment) is a new namespace and device with
// the same addresses.
struct link_state {
  std::unique_ptr<net_namespace> ns;
  std::unique_ptr<tun_device> device;
  std::unique_ptr<tun_pump> pump;
  std::string pcap_path;
};

inline std::unique_ptr<link_state> the_link;
inline std::string skip_reason;
inline bool stack_started = false;
inline bool ipv4_added = false;

inline void close_link() {
  if (!the_link) return;
  stack_glue::set_output({});
  if (the_link->pump) the_link->pump->stop();
  the_link.reset();
}

// Replaces the link by one with these options (and device settings, for
// IPv4 on the link). Empty string, or what failed.
inline std::string open_link(const pump_options& options, const tun_config& device = {}) {
  close_link();
  auto link = std::make_unique<link_state>();
  std::string error;
  link->ns = net_namespace::create(error);
  if (!link->ns) return error;
  link->device = tun_device::open(*link->ns, device, error);
  if (!link->device) return error;
  link->pump = tun_pump::create(*link->device, options, error);
  if (!link->pump) return error;
  link->pcap_path = options.pcap_path;
  if (!stack_started) {
    if (tcp_tun::start_stack(parse(link->device->config().stack_address)) != 0)
      return "stack start-up failed";
    stack_started = true;
  }
  if (!device.stack_address4.empty() && !ipv4_added) {
    std::array<std::uint8_t, 4> a4{};
    if (inet_pton(AF_INET, device.stack_address4.c_str(), a4.data()) != 1 ||
        tcp_tun::add_ipv4(a4) != 0)
      return "IPv4 address refused";
    ipv4_added = true;
  }
  tun_pump* pump = link->pump.get();
  stack_glue::set_output([pump](std::span<const std::uint8_t> p) { pump->deliver(p); });
  pump->start([](std::span<const std::uint8_t> p) { stack_glue::input(p); });
  the_link = std::move(link);
  return "";
}

// Transfer sizes and counts: in full in the optimised stage of scripts/test
// (TARN_TCP_LARGE=1), a quarter of them under the sanitizers, where every
// byte costs many times more and the smaller runs take the same paths (loss
// recovery, window updates, many connections) many times over all the same.
inline bool full_size() { return std::getenv("TARN_TCP_LARGE") != nullptr; }
inline std::uint64_t sized(std::uint64_t full) { return full_size() ? full : full / 4; }

inline pump_options lossy() {
  pump_options o;
  o.to_stack = {.drop = 0.01, .duplicate = 0.01, .reorder = 0.01, .seed = 11};
  o.to_linux = {.drop = 0.01, .duplicate = 0.01, .reorder = 0.01, .seed = 12};
  return o;
}

class TcpTun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::string why = missing_prerequisite(); !why.empty()) {
      skip_reason = why;
      return;
    }
  }
  static void TearDownTestSuite() { close_link(); }

  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  }

  void use_link(const pump_options& options, const tun_config& device = {}) {
    over_ipv4 = !device.stack_address4.empty();
    std::string why = open_link(options, device);
    ASSERT_EQ(why, "");
    // Short time-wait (after the stack's start-up set its own), so that
    // connections are gone again within a test.
    tcp_tun::set_msl(100);
  }

  const tun_config& config() const { return the_link->device->config(); }
  // The stack's address the clients use: IPv6 unless the link carries IPv4.
  std::string host() const { return over_ipv4 ? config().stack_address4 : config().stack_address; }
  std::string url(std::uint16_t port) const {
    if (over_ipv4) return "http://" + host() + ":" + std::to_string(port) + "/";
    return "http://[" + config().stack_address + "]:" + std::to_string(port) + "/";
  }
  int listen(std::uint16_t port, int backlog) const {
    return over_ipv4 ? tcp_tun::listen_on4(port, backlog) : tcp_tun::listen_on(port, backlog);
  }

  bool over_ipv4 = false;

  // Runs a Python program in the namespace with the given arguments.
  command_result python(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(300)) const {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", program};
    argv.insert(argv.end(), args.begin(), args.end());
    return the_link->ns->exec(argv, timeout);
  }

  // curl downloads `size` bytes of pattern `seed` from the stack's HTTP
  // responder; the sha256 of what it received must be the pattern's.
  void expect_download(std::uint16_t port, std::uint64_t size, std::uint64_t seed) {
    const int lfd = listen(port, 8);
    ASSERT_GE(lfd, 0);
    auto server = std::async(std::launch::async, [&] {
      return tcp_tun::serve_http(lfd, size, source_of(std::make_shared<pattern>(seed)));
    });
    const command_result r = the_link->ns->exec(
        {"sh", "-c", "curl -sS --max-time 600 " + url(port) + " | sha256sum"},
        std::chrono::seconds(620));
    const tcp_tun::outcome out = server.get();
    tcp_tun::close_fd(lfd);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(out.error, 0);
    EXPECT_EQ(out.bytes, size);
    EXPECT_EQ(first_word(r.output), pattern_sha256(size, seed)) << r.output;
  }

  // Python uploads `size` bytes of pattern-like data and prints their sha256;
  // the stack's sink must have seen exactly those bytes.
  void expect_upload(std::uint16_t port, std::uint64_t size) {
    const int lfd = listen(port, 8);
    ASSERT_GE(lfd, 0);
    auto digest = std::make_shared<sha256>();
    auto server = std::async(std::launch::async, [&] {
      return tcp_tun::serve_sink(lfd, [digest](const std::uint8_t* p, std::size_t n) {
        digest->update(p, n);
      });
    });
    const char* program = R"(
import hashlib, random, socket, sys
host, port, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(size)
h = hashlib.sha256()
s = socket.create_connection((host, port), timeout=300)
left = size
while left:
    n = min(left, 65536)
    b = rng.randbytes(n)
    s.sendall(b)
    h.update(b)
    left -= n
s.shutdown(socket.SHUT_WR)
assert s.recv(1) == b''
s.close()
print(h.hexdigest())
)";
    const command_result r =
        python(program, {host(), std::to_string(port), std::to_string(size)});
    const tcp_tun::outcome out = server.get();
    tcp_tun::close_fd(lfd);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(out.error, 0);
    EXPECT_EQ(out.bytes, size);
    EXPECT_EQ(first_word(r.output), digest->hex()) << r.output;
  }
};

}  // namespace tcp_tun_link

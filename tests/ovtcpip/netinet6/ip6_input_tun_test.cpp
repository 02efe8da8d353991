// IPv6 input of the stack against packets that Linux sends through the TUN
// harness: which packets are taken, extension headers, option overruns,
// fragment reassembly cases, and link-local and all-nodes echoes both ways.
//
// Crafted packets leave a Linux raw socket whole (header included), so every
// byte on the wire is the test's. Host network headers only here; the stack
// is reached through icmp6_tun_stack.h and the harness glue.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/ovtcpip/netinet6/icmp6_tun_stack.h"
#include "tests/ovtcpip/support/tun_link.h"
#include "tools/tun_harness/net_namespace.h"
#include "tools/tun_harness/stack_glue.h"
#include "tools/tun_harness/tun_device.h"
#include "tools/tun_harness/tun_pump.h"

namespace {

using namespace tun_harness;
using address = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;

address parse(const std::string& text) {
  address a{};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.data()), 1) << text;
  return a;
}

void put16(Bytes& b, size_t at, unsigned v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
unsigned get16(const Bytes& b, size_t at) { return static_cast<unsigned>(b[at] << 8 | b[at + 1]); }
std::uint32_t get32(const Bytes& b, size_t at) { return get16(b, at) << 16 | get16(b, at + 2); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes ip6(const address& src, const address& dst, std::uint8_t nxt, const Bytes& payload) {
  Bytes p(40);
  p[0] = 0x60;
  put16(p, 4, static_cast<unsigned>(payload.size()));
  p[6] = nxt;
  p[7] = 64;
  std::memcpy(&p[8], src.data(), 16);
  std::memcpy(&p[24], dst.data(), 16);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// An ICMPv6 echo request between src and dst, checksum included: the sum
// does not depend on the extension headers that may go in front of it.
Bytes echo_request(const address& src, const address& dst, unsigned id, unsigned seq,
                   size_t datalen = 40) {
  Bytes m(8 + datalen);
  m[0] = 128;
  put16(m, 4, id);
  put16(m, 6, seq);
  for (size_t i = 0; i < datalen; i++) m[8 + i] = static_cast<std::uint8_t>(i * 3 + seq);
  std::uint32_t sum = 0;
  for (size_t i = 0; i < 16; i += 2) sum += (src[i] << 8 | src[i + 1]) + (dst[i] << 8 | dst[i + 1]);
  sum += static_cast<std::uint32_t>(m.size()) + 58;
  for (size_t i = 0; i + 1 < m.size(); i += 2) sum += get16(m, i);
  if (m.size() & 1) sum += m.back() << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put16(m, 2, ~sum & 0xffff);
  return m;
}

Bytes fraghdr(std::uint8_t nxt, unsigned off, bool more, std::uint32_t ident) {
  Bytes h(8);
  h[0] = nxt;
  put16(h, 2, off | (more ? 1 : 0));
  put16(h, 4, ident >> 16);
  put16(h, 6, ident & 0xffff);
  return h;
}

Bytes slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

// What the stack sent, in order, for the whole program.
struct output_log {
  std::mutex lock;
  std::condition_variable grew;
  std::vector<Bytes> packets;
};

struct link_state : tun_link {
  output_log out;
  int raw = -1;  // Linux raw IPv6 socket, header included, opened in the namespace
  unsigned ifindex = 0;  // tarn0's index in the namespace
};

link_state* the_link = nullptr;

constexpr unsigned kSentinelId = 0x5e17;

class Ip6InputTun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    the_link = new link_state;
    ASSERT_NO_FATAL_FAILURE(open_tun_link(*the_link, {}));
    if (!the_link->skip_reason.empty()) return;
    ASSERT_EQ(icmp6_tun::start_stack(parse(the_link->device->config().stack_address)), 0);
    tun_pump* pump = the_link->pump.get();
    output_log* log = &the_link->out;
    stack_glue::set_output([pump, log](std::span<const std::uint8_t> p) {
      {
        std::lock_guard<std::mutex> g(log->lock);
        log->packets.emplace_back(p.begin(), p.end());
      }
      log->grew.notify_all();
      pump->deliver(p);
    });
    pump->start([](std::span<const std::uint8_t> p) { stack_glue::input(p); });
    const std::string dev = the_link->device->config().name;
    ASSERT_EQ(the_link->ns->run_inside([&] {
      the_link->raw = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
      the_link->ifindex = if_nametoindex(dev.c_str());
    }),
              0);
    ASSERT_GE(the_link->raw, 0) << std::strerror(errno);
    ASSERT_NE(the_link->ifindex, 0u);
  }
  static void TearDownTestSuite() {
    stack_glue::set_output({});
    if (the_link->raw >= 0) close(the_link->raw);
    delete the_link;  // pump, device, namespace, in that order
    the_link = nullptr;
  }
  void SetUp() override {
    if (!the_link->skip_reason.empty()) GTEST_SKIP() << the_link->skip_reason;
    ASSERT_TRUE(the_link->pump) << "the link could not be set up";
  }

  const tun_config& config() const { return the_link->device->config(); }
  address linux_addr() const { return parse(config().linux_address); }
  address stack_addr() const { return parse(config().stack_address); }

  // Sends a whole IPv6 packet from Linux (its header as built).
  void send(const Bytes& packet) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    std::memcpy(&to.sin6_addr, &packet[24], 16);
    if (packet[24] == 0xff || (packet[24] == 0xfe && (packet[25] & 0xc0) == 0x80))
      to.sin6_scope_id = the_link->ifindex;
    ASSERT_EQ(sendto(the_link->raw, packet.data(), packet.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(packet.size()))
        << std::strerror(errno);
  }

  size_t output_mark() {
    std::lock_guard<std::mutex> g(the_link->out.lock);
    return the_link->out.packets.size();
  }

  // The stack handles packets one at a time in arrival order: once the
  // answer to a later plain echo is out, whatever the stack had to say about
  // the earlier packets is out too. Returns what it sent from `mark` up to
  // that answer.
  std::vector<Bytes> output_until_sentinel(size_t mark, unsigned seq) {
    send(ip6(linux_addr(), stack_addr(), 58, echo_request(linux_addr(), stack_addr(), kSentinelId, seq)));
    std::unique_lock<std::mutex> g(the_link->out.lock);
    std::vector<Bytes> seen;
    const bool came = the_link->out.grew.wait_for(g, std::chrono::seconds(10), [&] {
      auto& all = the_link->out.packets;
      for (size_t i = mark; i < all.size(); i++) {
        const Bytes& p = all[i];
        if (p.size() >= 48 && p[6] == 58 && p[40] == 129 && get16(p, 44) == kSentinelId &&
            get16(p, 46) == seq) {
          seen.assign(all.begin() + static_cast<long>(mark), all.begin() + static_cast<long>(i));
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(came) << "the stack stopped answering";
    return seen;
  }
};

// One thing the stack sends back: an echo reply with this sequence number,
// or a parameter problem with this code and pointer.
struct Answer {
  int type;
  int code;
  std::uint32_t value;  // echo reply: sequence; parameter problem: pointer
  bool operator==(const Answer&) const = default;
};

std::vector<Answer> answers_in(const std::vector<Bytes>& packets) {
  std::vector<Answer> out;
  for (const Bytes& p : packets) {
    if (p.size() < 48 || p[6] != 58) continue;
    if (p[40] == 129) out.push_back({129, 0, get16(p, 46)});
    if (p[40] == 4) out.push_back({4, p[41], get32(p, 44)});
  }
  return out;
}

std::string describe(const std::vector<Answer>& v) {
  std::string s;
  for (const Answer& a : v)
    s += "{" + std::to_string(a.type) + "," + std::to_string(a.code) + "," + std::to_string(a.value) + "} ";
  return s.empty() ? "nothing" : s;
}

TEST_F(Ip6InputTun, PacketsFromLinuxAreTakenOrRefusedAsTheyShould) {
  const address L = linux_addr(), S = stack_addr(), unspecified{};
  const address not_ours = parse("fd00:7461:726e::99");
  constexpr unsigned id = 0x7461;
  auto echo = [&](unsigned seq) { return echo_request(L, S, id, seq); };
  const Bytes pad_dstopts = {58, 0, 1, 4, 0, 0, 0, 0};
  const Bytes pad_dstopts_udp = {17, 0, 1, 4, 0, 0, 0, 0};  // UDP follows
  const Bytes rh0_spent = cat({{58, 2, 0, 0, 0, 0, 0, 0}, Bytes(16, 0x11)});
  const Bytes rh0_live = cat({{58, 2, 0, 1, 0, 0, 0, 0}, Bytes(16, 0x11)});
  const Bytes rh4_spent = cat({{58, 2, 4, 0, 0, 0, 0, 0}, Bytes(16, 0x11)});

  // Fragments of a 48-byte echo: two halves of 24 bytes.
  auto frag = [&](std::uint32_t ident, unsigned off, bool more, const Bytes& data,
                  std::uint8_t nxt = 58) {
    return ip6(L, S, 44, cat({fraghdr(nxt, off, more, ident), data}));
  };
  const Bytes e10 = echo(10), e11 = echo(11), e12 = echo(12), e14 = echo(14),
              e15 = echo(15), e16 = echo(16);
  Bytes e11_changed = e11;
  e11_changed[10] ^= 0x01;  // one data byte of the first half
  const Bytes e14_behind_dstopts = cat({pad_dstopts, e14});  // 56 bytes after the fragment header

  struct Row {
    const char* why;
    std::vector<Bytes> packets;
    std::vector<Answer> expected;
  };
  const Row rows[] = {
      {"plain echo", {ip6(L, S, 58, echo(1))}, {{129, 0, 1}}},
      {"echo from the unspecified address", {ip6(unspecified, S, 58, echo_request(unspecified, S, id, 2))}, {}},
      {"echo from our own address", {ip6(S, S, 58, echo_request(S, S, id, 3))}, {}},
      {"echo to an address that is not ours", {ip6(L, not_ours, 58, echo_request(L, not_ours, id, 4))}, {}},
      // Destination options and routing headers.
      {"destination options with padding", {ip6(L, S, 60, cat({pad_dstopts, echo(5)}))}, {{129, 0, 5}}},
      {"destination option 10xxxxxx", {ip6(L, S, 60, cat({{58, 0, 0x9e, 4, 0, 0, 0, 0}, echo(6)}))}, {{4, 2, 42}}},
      {"destination option running past its header", {ip6(L, S, 60, cat({{58, 0, 1, 9, 0, 0, 0, 0}, echo(7)}))},
       {{4, 0, 43}}},
      {"hop-by-hop option running past its header", {ip6(L, S, 0, cat({{58, 0, 0x1e, 9, 0, 0, 0, 0}, echo(8)}))},
       {{4, 0, 43}}},
      {"routing type 0, no segment left", {ip6(L, S, 43, cat({rh0_spent, echo(9)}))}, {{129, 0, 9}}},
      {"routing type 4, no segment left", {ip6(L, S, 43, cat({rh4_spent, echo(17)}))}, {{129, 0, 17}}},
      {"routing type 0 with a segment left: the pointer names the type",
       {ip6(L, S, 43, cat({rh0_live, echo(18)}))}, {{4, 0, 42}}},
      // Fragments.
      {"two fragments", {frag(0x100, 0, true, slice(e10, 0, 24)), frag(0x100, 24, false, slice(e10, 24, 48))},
       {{129, 0, 10}}},
      {"same place and length, one byte differs: the packet is discarded",
       {frag(0x101, 0, true, slice(e11, 0, 24)), frag(0x101, 0, true, slice(e11_changed, 0, 24)),
        frag(0x101, 24, false, slice(e11, 24, 48))},
       {}},
      {"an identical copy is only dropped",
       {frag(0x102, 0, true, slice(e12, 0, 24)), frag(0x102, 0, true, slice(e12, 0, 24)),
        frag(0x102, 24, false, slice(e12, 24, 48))},
       {{129, 0, 12}}},
      {"first fragment without the upper-layer header",
       {frag(0x103, 0, true, pad_dstopts_udp, 60)}, {{4, 3, 0}}},
      {"empty first fragment, then the real one behind destination options",
       {frag(0x104, 0, true, {}, 60), frag(0x104, 0, true, slice(e14_behind_dstopts, 0, 24), 60),
        frag(0x104, 24, false, slice(e14_behind_dstopts, 24, 56), 60)},
       {{4, 3, 0}, {129, 0, 14}}},
      {"atomic fragment beside a pending packet with its identification",
       {frag(0x105, 0, true, slice(e15, 0, 24)), frag(0x105, 0, false, e16), frag(0x105, 24, false, slice(e15, 24, 48))},
       {{129, 0, 16}, {129, 0, 15}}},
  };
  unsigned sentinel = 1;
  for (const Row& r : rows) {
    const size_t mark = output_mark();
    for (const Bytes& p : r.packets) send(p);
    const std::vector<Answer> got = answers_in(output_until_sentinel(mark, sentinel++));
    EXPECT_EQ(got, r.expected) << r.why << ": got " << describe(got);
  }
}

TEST_F(Ip6InputTun, LinkLocalAndAllNodesEchoesWorkBothWays) {
  const address stack_ll = parse("fe80::1"), linux_ll = parse("fe80::2");
  ASSERT_EQ(icmp6_tun::add_address(stack_ll, 64), 0);
  const std::string dev = config().name;
  command_result r = the_link->ns->exec({"ip", "-6", "addr", "add", "fe80::2/64", "dev", dev, "nodad"});
  ASSERT_EQ(r.exit_status, 0) << r.output;

  r = the_link->ns->exec({"ping", "-6", "-n", "-c", "2", "-i", "0.2", "-W", "3", "fe80::1%" + dev});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("2 received"), std::string::npos) << r.output;

  // The stack's answer to an all-nodes ping comes from its link-local
  // address. Linux is told not to answer its own: ping ends once it has as
  // many answers as it sent requests, and Linux's would end it before a
  // stack that is slow on a busy machine had answered.
  r = the_link->ns->exec({"sh", "-c", "echo 1 > /proc/sys/net/ipv6/icmp/echo_ignore_multicast"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  r = the_link->ns->exec({"ping", "-6", "-n", "-c", "2", "-i", "0.2", "-W", "3", "ff02::1%" + dev});
  EXPECT_NE(r.output.find("from fe80::1"), std::string::npos) << r.output;

  EXPECT_EQ(icmp6_tun::raw_echo(stack_ll, linux_ll, 0x6c6c, 1, 56, 5000, icmp6_tun::tun0_index()), 0)
      << "the stack pings Linux's link-local address";
}

}  // namespace

// Helpers of the ICMPv6, reassembly and raw IPv6 tests: a started stack with
// tun0 at fd00:7461:726e::1/64 whose output is captured, and builders of the
// IPv6 packets a peer at fd00:7461:726e::2 would send.
//
// Packets are fed to ip6_input on the test's own thread, so whatever the
// stack answers has been captured when the call returns.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/icmp6.h"
#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet6/frag6.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/mbuf.h"
#include "tests/ovtcpip/support/stack_test.h"

namespace icmp6_test {

using Bytes = std::vector<uint8_t>;
using Addr = std::array<uint8_t, 16>;

inline constexpr Addr kOurs = {0xfd, 0x00, 0x74, 0x61, 0x72, 0x6e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline constexpr Addr kPeer = {0xfd, 0x00, 0x74, 0x61, 0x72, 0x6e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
inline constexpr Addr kOther = {0xfd, 0x00, 0x74, 0x61, 0x72, 0x6e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
inline constexpr Addr kAllNodes = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline constexpr Addr kUnspecified = {};

// ---- output capture ----

inline std::mutex& capture_lock() {
  static std::mutex m;
  return m;
}
inline std::vector<Bytes>& capture_list() {
  static std::vector<Bytes> v;
  return v;
}
inline int capture_hook(ovtcpip::mbuf* chain) {
  int len = 0;
  for (ovtcpip::mbuf* m = chain; m != nullptr; m = m->m_next) len += m->m_len;
  Bytes b(static_cast<size_t>(len));
  ovtcpip::m_copydata(chain, 0, len, reinterpret_cast<char*>(b.data()));
  std::lock_guard<std::mutex> g(capture_lock());
  capture_list().push_back(std::move(b));
  return 0;
}
// Everything sent since the last call.
inline std::vector<Bytes> take_sent() {
  std::lock_guard<std::mutex> g(capture_lock());
  std::vector<Bytes> out;
  out.swap(capture_list());
  return out;
}

// Starts the stack once per program: tun0 gets our address and its output
// is captured.
inline void start_stack() {
  static std::once_flag once;
  std::call_once(once, [] {
    ovtcpip_test::start_kernel_runtime();
    ovtcpip::tcpip_module_init(nullptr);
    ovtcpip::ip6_init();  // idempotent; start-up may already have run it
    ovtcpip::ovtcpip_set_qn_output(capture_hook);
    ovtcpip::sockaddr_in6 sin6{};
    sin6.sin6_len = sizeof(sin6);
    sin6.sin6_family = ovtcpip::AF_INET6;
    std::memcpy(sin6.sin6_addr.s6_addr, kOurs.data(), 16);
    ASSERT_EQ(ovtcpip::ovtcpip_set_if_ipaddr(reinterpret_cast<ovtcpip::sockaddr*>(&sin6),
                                             sizeof(sin6), 1),
              0);
  });
}

// Fixture: stack started, capture empty, a fresh rate-limit window.
class Icmp6StackTest : public ovtcpip_test::StackTest {
 protected:
  static void SetUpTestSuite() {
    ovtcpip_test::StackTest::SetUpTestSuite();
    start_stack();
  }
  void SetUp() override {
    ovtcpip_test::StackTest::SetUp();
    take_sent();
    ovtcpip::icmp6errppslim_last = 0;
    ovtcpip::icmp6errpps_count = 0;
  }
  void TearDown() override {
    take_sent();
    ovtcpip_test::StackTest::TearDown();
  }
};

// ---- packet building ----

inline void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}
inline uint16_t get16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
inline uint32_t get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}
inline Addr src_of(const Bytes& p) {
  Addr a;
  std::memcpy(a.data(), p.data() + 8, 16);
  return a;
}
inline Addr dst_of(const Bytes& p) {
  Addr a;
  std::memcpy(a.data(), p.data() + 24, 16);
  return a;
}

// A 40-byte IPv6 header followed by `payload`; the payload length is set
// from the payload.
inline Bytes ip6_packet(const Addr& src, const Addr& dst, uint8_t nxt, const Bytes& payload,
                        uint8_t hlim = 64, uint32_t flow = 0x60000000) {
  Bytes p(40 + payload.size());
  put32(p, 0, flow);
  put16(p, 4, static_cast<uint16_t>(payload.size()));
  p[6] = nxt;
  p[7] = hlim;
  std::memcpy(p.data() + 8, src.data(), 16);
  std::memcpy(p.data() + 24, dst.data(), 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  return p;
}

// The Internet checksum of an upper-layer message of `len` bytes at `off`,
// with the pseudo-header from the packet's IPv6 header (written here from
// scratch, so that it checks the stack's own).
inline uint16_t upper_cksum(const Bytes& p, size_t off, size_t len, uint8_t nxt) {
  uint32_t sum = 0;
  for (size_t i = 8; i < 40; i += 2) sum += get16(p, i);
  sum += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
  sum += nxt;
  for (size_t i = 0; i + 1 < len; i += 2) sum += get16(p, off + i);
  if (len & 1) sum += static_cast<uint32_t>(p[off + len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// ICMPv6 message with a correct checksum inside an IPv6 packet.
inline Bytes icmp6_packet(const Addr& src, const Addr& dst, uint8_t type, uint8_t code,
                          uint32_t word, const Bytes& body) {
  Bytes msg(8 + body.size());
  msg[0] = type;
  msg[1] = code;
  put32(msg, 4, word);
  std::copy(body.begin(), body.end(), msg.begin() + 8);
  Bytes p = ip6_packet(src, dst, 58, msg);
  put16(p, 42, upper_cksum(p, 40, msg.size(), 58));
  return p;
}

inline Bytes pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// An mbuf chain holding p, received on tun0.
inline ovtcpip::mbuf* to_mbuf(const Bytes& p) {
  return ovtcpip::m_devget(reinterpret_cast<const char*>(p.data()), static_cast<int>(p.size()), 0,
                           ovtcpip::tun0_ifp, nullptr);
}
inline Bytes from_mbuf(ovtcpip::mbuf* m) {
  Bytes b(static_cast<size_t>(ovtcpip::m_length(m, nullptr)));
  ovtcpip::m_copydata(m, 0, static_cast<int>(b.size()), reinterpret_cast<char*>(b.data()));
  return b;
}

// Received by the stack, on this thread.
inline void feed(const Bytes& p) {
  ovtcpip::mbuf* m = to_mbuf(p);
  ASSERT_NE(m, nullptr);
  ovtcpip::ip6_input(m);
}

inline uint64_t stat(std::atomic<uint64_t>& c) { return c.load(); }
inline uint64_t stat(uint64_t& c) { return ovtcpip::ip6stat_get(c); }

}  // namespace icmp6_test

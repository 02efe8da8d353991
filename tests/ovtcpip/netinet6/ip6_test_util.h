// Shared pieces of the IPv6 layer tests: a started stack with tun0 holding
// 2001:db8::1, packets built as byte vectors, and the tunnel output captured
// through the interface's output hook.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/icmp6.h"
#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/netinet6/scope6_var.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/mbuf.h"
#include "tests/ovtcpip/support/stack_test.h"

namespace ip6_test {

using namespace ovtcpip;
using Bytes = std::vector<uint8_t>;

inline in6_addr addr6(std::initializer_list<int> bytes) {
  in6_addr a{};
  int i = 0;
  for (int b : bytes) a.s6_addr[i++] = static_cast<uint8_t>(b);
  return a;
}

// 2001:db8::<host>
inline in6_addr doc6(int host) {
  return addr6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, host});
}
inline const in6_addr kLocal = doc6(1);
inline const in6_addr kPeer = doc6(2);

// Next-header value of the test protocol (an experimental number).
inline constexpr uint8_t kTestProto = 253;

inline void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline uint16_t get16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
inline uint32_t get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// A 40-byte header followed by `after` (extension headers and payload); the
// payload length field counts `after`.
inline Bytes packet(uint8_t nxt, const Bytes& after, const in6_addr& src = kPeer,
                    const in6_addr& dst = kLocal, uint8_t hlim = 64) {
  Bytes b(40);
  b[0] = 0x60;
  put16(b, 4, static_cast<uint16_t>(after.size()));
  b[6] = nxt;
  b[7] = hlim;
  std::memcpy(&b[8], src.s6_addr, 16);
  std::memcpy(&b[24], dst.s6_addr, 16);
  b.insert(b.end(), after.begin(), after.end());
  return b;
}

inline Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A packet as received from the tunnel on tun0.
inline mbuf* to_mbuf(const Bytes& b) {
  return m_devget(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0,
                  tun0_ifp, nullptr);
}

// A packet as a chain of mbufs of the given sizes, then as many buffers as
// the rest needs.
inline mbuf* to_chain(const Bytes& b, std::initializer_list<int> sizes) {
  mbuf* head = m_gethdr(M_DONTWAIT, MT_DATA);
  head->m_pkthdr.len = static_cast<int>(b.size());
  head->m_pkthdr.rcvif = tun0_ifp;
  mbuf* cur = head;
  size_t at = 0;
  auto it = sizes.begin();
  bool first = true;
  while (at < b.size()) {
    int want = it != sizes.end() ? *it++ : static_cast<int>(b.size() - at);
    if (want > static_cast<int>(b.size() - at)) want = static_cast<int>(b.size() - at);
    mbuf* m = cur;
    if (!first) {
      m = m_get(M_DONTWAIT, MT_DATA);
      cur->m_next = m;
    }
    if (want > M_TRAILINGSPACE(m)) m_clget(m, M_DONTWAIT);
    if (want > M_TRAILINGSPACE(m)) want = M_TRAILINGSPACE(m);
    std::memcpy(mtod(m, uint8_t*), &b[at], static_cast<size_t>(want));
    m->m_len = want;
    at += static_cast<size_t>(want);
    cur = m;
    first = false;
  }
  return head;
}

inline Bytes from_mbuf(const mbuf* m) {
  Bytes out;
  for (; m != nullptr; m = m->m_next) {
    const auto* p = mtod(m, const uint8_t*);
    out.insert(out.end(), p, p + m->m_len);
  }
  return out;
}

// Packets handed to the tunnel, in order. The hook runs on the sending
// thread; these tests send from the test thread only.
inline std::vector<Bytes>& sent() {
  static std::vector<Bytes> packets;
  return packets;
}
inline int capture_hook(mbuf* m) {
  sent().push_back(from_mbuf(m));
  return 0;
}

// An ICMPv6 error captured from the tunnel output.
struct Icmp6Error {
  int type = -1;
  int code = -1;
  uint32_t param = 0;
};
inline std::vector<Icmp6Error> sent_icmp6_errors() {
  std::vector<Icmp6Error> out;
  for (const Bytes& p : sent()) {
    if (p.size() < 48 || p[6] != IPPROTO_ICMPV6 || p[40] >= 128) continue;
    out.push_back({p[40], p[41], get32(p, 44)});
  }
  return out;
}

class Ip6Test : public ovtcpip_test::StackTest {
 protected:
  static void SetUpTestSuite() {
    ovtcpip_test::StackTest::SetUpTestSuite();
    tcpip_module_init(nullptr);
    ip6_init();
    sockaddr_in6 s{};
    s.sin6_len = sizeof(s);
    s.sin6_family = AF_INET6;
    s.sin6_addr = kLocal;
    ASSERT_EQ(ovtcpip_set_if_ipaddr(reinterpret_cast<sockaddr*>(&s), sizeof(s), 1), 0);
  }
  void SetUp() override {
    ovtcpip_test::StackTest::SetUp();
    sent().clear();
    ovtcpip_set_qn_output(capture_hook);
  }
  void TearDown() override {
    ovtcpip_set_qn_output(nullptr);
    sent().clear();
    ovtcpip_test::StackTest::TearDown();
  }
};

}  // namespace ip6_test

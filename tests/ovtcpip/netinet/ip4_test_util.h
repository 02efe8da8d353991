// Shared pieces of the IPv4 layer tests: a started stack with tun0 holding
// 192.0.2.1/24 (and the IPv6 test address), IPv4 datagrams built as byte
// vectors, and the tunnel output captured through the interface's hook.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "ovtcpip/netinet/in.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet/ip.h"
#include "ovtcpip/netinet/ip_icmp.h"
#include "ovtcpip/netinet/ip_var.h"
#include "ovtcpip/netinet/udp_var.h"
#include "ovtcpip/sys/proc.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/uio.h"
#include "tests/ovtcpip/netinet6/ip6_test_util.h"

namespace ip4_test {

using namespace ovtcpip;
using ip6_test::Bytes;
using ip6_test::from_mbuf;
using ip6_test::get16;
using ip6_test::pattern;
using ip6_test::put16;
using ip6_test::sent;
using ip6_test::to_chain;
using ip6_test::to_mbuf;

// 192.0.2.<host>, network order.
inline in_addr doc4(int host) {
  return in_addr{htonl(0xc0000200u | static_cast<uint32_t>(host))};
}
inline const in_addr kLocal4 = doc4(1);
inline const in_addr kPeer4 = doc4(2);

inline uint16_t cksum(const Bytes& b, size_t from, size_t len, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(b[from + i] << 8 | b[from + i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(b[from + len - 1] << 8);
  while (sum >> 16) sum = (sum >> 16) + (sum & 0xffff);
  return static_cast<uint16_t>(~sum);
}

struct Dgram {
  uint8_t proto = IPPROTO_ICMP;
  Bytes payload;
  in_addr src = kPeer4;
  in_addr dst = kLocal4;
  Bytes options;        // a multiple of 4 bytes
  uint16_t off = 0;     // flags and offset in 8-byte units, host order
  uint16_t id = 0x4242;
  uint8_t ttl = 64;
  uint8_t tos = 0;
};

// An IPv4 datagram with a correct header checksum.
inline Bytes dgram(const Dgram& d) {
  const size_t hlen = 20 + d.options.size();
  Bytes b(hlen);
  b[0] = static_cast<uint8_t>(0x40 | (hlen / 4));
  b[1] = d.tos;
  put16(b, 2, static_cast<uint16_t>(hlen + d.payload.size()));
  put16(b, 4, d.id);
  put16(b, 6, d.off);
  b[8] = d.ttl;
  b[9] = d.proto;
  std::memcpy(&b[12], &d.src.s_addr, 4);
  std::memcpy(&b[16], &d.dst.s_addr, 4);
  if (!d.options.empty()) std::memcpy(&b[20], d.options.data(), d.options.size());
  put16(b, 10, cksum(b, 0, hlen));
  b.insert(b.end(), d.payload.begin(), d.payload.end());
  return b;
}

// Recomputes the header checksum after a test changed a header byte.
inline void fix_header_sum(Bytes& b) {
  const size_t hlen = (b[0] & 0x0f) * 4u;
  put16(b, 10, 0);
  put16(b, 10, cksum(b, 0, hlen));
}

// An ICMP echo request message (type 8) with a correct checksum.
inline Bytes echo_request(uint16_t id, uint16_t seq, const Bytes& data) {
  Bytes b(8);
  b[0] = ICMP_ECHO;
  put16(b, 4, id);
  put16(b, 6, seq);
  b.insert(b.end(), data.begin(), data.end());
  put16(b, 2, cksum(b, 0, b.size()));
  return b;
}

// A UDP datagram (header and data) with a correct checksum over IPv4.
inline Bytes udp4(uint16_t sport, uint16_t dport, const Bytes& data, in_addr src = kPeer4,
                  in_addr dst = kLocal4) {
  Bytes b(8);
  put16(b, 0, sport);
  put16(b, 2, dport);
  put16(b, 4, static_cast<uint16_t>(8 + data.size()));
  b.insert(b.end(), data.begin(), data.end());
  Bytes pseudo(12);
  std::memcpy(&pseudo[0], &src.s_addr, 4);
  std::memcpy(&pseudo[4], &dst.s_addr, 4);
  pseudo[9] = IPPROTO_UDP;
  put16(pseudo, 10, static_cast<uint16_t>(b.size()));
  uint32_t sum = 0;
  for (size_t i = 0; i < 12; i += 2) sum += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
  uint16_t s = cksum(b, 0, b.size(), sum);
  if (s == 0) s = 0xffff;
  put16(b, 6, s);
  return b;
}

// The IPv4 datagrams the stack sent, in order.
inline std::vector<Bytes> sent4() {
  std::vector<Bytes> out;
  for (const Bytes& p : sent())
    if (!p.empty() && (p[0] >> 4) == 4) out.push_back(p);
  return out;
}

inline int hlen_of(const Bytes& p) { return (p[0] & 0x0f) * 4; }

// Fixture: the stack started, tun0 holding 2001:db8::1 and 192.0.2.1.
class Ip4Test : public ip6_test::Ip6Test {
 protected:
  static void SetUpTestSuite() {
    ip6_test::Ip6Test::SetUpTestSuite();
    sockaddr_in s{};
    s.sin_len = sizeof(s);
    s.sin_family = AF_INET;
    s.sin_addr = kLocal4;
    ASSERT_EQ(ovtcpip_set_if_ipaddr(reinterpret_cast<sockaddr*>(&s), sizeof(s), 0), 0);
  }
  // Hands a received datagram to IPv4 input on this thread.
  static void input(const Bytes& b) { ip_input(to_mbuf(b)); }
};

// A socket of the stack driven through the socket layer, closed at the end.
struct Sock {
  socket* so = nullptr;
  int error = 0;
  Sock(int family, int type, int proto = 0) {
    call_context td = call_context_new();
    error = socreate(family, &so, type, proto, &td);
  }
  ~Sock() {
    if (so != nullptr) soclose(so);
  }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  int setopt(int level, int name, const void* val, size_t len) {
    sockopt s{SOPT_SET, level, name, const_cast<void*>(val), len, nullptr};
    return sosetopt(so, &s);
  }
  int setint(int level, int name, int v) { return setopt(level, name, &v, sizeof(v)); }
  // Reads an option through the protocol's option routine.
  int getopt(int level, int name, void* val, size_t* len) {
    sockopt s{SOPT_GET, level, name, val, *len, nullptr};
    const int e = so->so_proto->pr_ctloutput(so, &s);
    *len = s.sopt_valsize;
    return e;
  }
  int bind(const void* sa) {
    call_context td = call_context_new();
    return sobind(so, static_cast<sockaddr*>(const_cast<void*>(sa)), &td);
  }
  int connect(const void* sa) {
    call_context td = call_context_new();
    return so->so_proto->pr_usrreqs->pru_connect(so, static_cast<sockaddr*>(const_cast<void*>(sa)),
                                                 &td);
  }
  int sendto(const Bytes& data, const void* to) {
    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    uio u{&iov, 1, 0, static_cast<int>(data.size()), UIO_SYSSPACE, UIO_WRITE};
    return sosend(so, static_cast<sockaddr*>(const_cast<void*>(to)), &u, nullptr, nullptr, 0,
                  nullptr);
  }
  // One datagram without waiting: EWOULDBLOCK when none is queued.
  int recv(Bytes* data, sockaddr_storage* from = nullptr) {
    data->assign(65536, 0);
    iovec iov{data->data(), data->size()};
    uio u{&iov, 1, 0, static_cast<int>(data->size()), UIO_SYSSPACE, UIO_READ};
    int flags = MSG_DONTWAIT;
    sockaddr* sa = nullptr;
    const int e = soreceive(so, &sa, &u, nullptr, nullptr, &flags);
    data->resize(data->size() - static_cast<size_t>(u.uio_resid));
    if (sa != nullptr) {
      if (from != nullptr) std::memcpy(from, sa, sa->sa_len);
      std::free(sa);
    }
    return e;
  }
  int sockname(sockaddr_storage* out) {
    sockaddr* sa = nullptr;
    const int e = so->so_proto->pr_usrreqs->pru_sockaddr(so, &sa);
    if (sa != nullptr) {
      std::memcpy(out, sa, sa->sa_len);
      std::free(sa);
    }
    return e;
  }
  bool connected() const { return (so->so_state & SS_ISCONNECTED) != 0; }
};

inline sockaddr_in sin4(in_addr a, uint16_t port) {
  sockaddr_in s{};
  s.sin_len = sizeof(s);
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  s.sin_addr = a;
  return s;
}

inline sockaddr_in6 sin6_mapped(in_addr a, uint16_t port) {
  sockaddr_in6 s{};
  s.sin6_len = sizeof(s);
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(port);
  s.sin6_addr.s6_addr[10] = 0xff;
  s.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&s.sin6_addr.s6_addr[12], &a.s_addr, 4);
  return s;
}

}  // namespace ip4_test

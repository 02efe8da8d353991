// Helpers of the protocol-control-block, scope and source-selection tests:
// address literals, a started stack with tun0 attached, addresses added and
// removed through the address control, bare sockets for PCBs to hang on,
// and a PCB table of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/in.h"
#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/netinet6/in6_pcb.h"
#include "ovtcpip/netinet6/in6_src.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/scope6_var.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "tests/ovtcpip/support/stack_test.h"

namespace ovtcpip_test {

// ---- address literals ----

// "2001:db8::1", "::", "fe80::1", "::ffff:0:0" ... (hex groups, at most one "::").
inline ovtcpip::in6_addr in6(std::string_view text) {
  auto groups = [](std::string_view part) {
    std::vector<uint16_t> out;
    while (!part.empty()) {
      size_t colon = part.find(':');
      std::string_view g = part.substr(0, colon);
      out.push_back(static_cast<uint16_t>(std::stoul(std::string(g), nullptr, 16)));
      if (colon == std::string_view::npos) break;
      part.remove_prefix(colon + 1);
    }
    return out;
  };
  std::vector<uint16_t> head, tail;
  size_t dbl = text.find("::");
  if (dbl == std::string_view::npos) {
    head = groups(text);
  } else {
    head = groups(text.substr(0, dbl));
    tail = groups(text.substr(dbl + 2));
  }
  ovtcpip::in6_addr a{};
  size_t i = 0;
  for (uint16_t g : head) {
    a.s6_addr[2 * i] = static_cast<uint8_t>(g >> 8);
    a.s6_addr[2 * i + 1] = static_cast<uint8_t>(g);
    i++;
  }
  i = 8 - tail.size();
  for (uint16_t g : tail) {
    a.s6_addr[2 * i] = static_cast<uint8_t>(g >> 8);
    a.s6_addr[2 * i + 1] = static_cast<uint8_t>(g);
    i++;
  }
  return a;
}

inline std::string text6(const ovtcpip::in6_addr& a) {
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; i++) {
    std::snprintf(buf, sizeof(buf), "%x", (a.s6_addr[2 * i] << 8) | a.s6_addr[2 * i + 1]);
    if (i) out += ':';
    out += buf;
  }
  return out;
}

inline ovtcpip::in_addr in4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return ovtcpip::in_addr{ovtcpip::htonl((uint32_t{a} << 24) | (uint32_t{b} << 16) |
                                         (uint32_t{c} << 8) | d)};
}

inline ovtcpip::sockaddr_in6 sin6(std::string_view text, uint16_t port, uint32_t scope = 0) {
  ovtcpip::sockaddr_in6 s{};
  s.sin6_len = sizeof(s);
  s.sin6_family = ovtcpip::AF_INET6;
  s.sin6_port = ovtcpip::htons(port);
  s.sin6_addr = in6(text);
  s.sin6_scope_id = scope;
  return s;
}

inline ovtcpip::sockaddr_in sin4(ovtcpip::in_addr a, uint16_t port) {
  ovtcpip::sockaddr_in s{};
  s.sin_len = sizeof(s);
  s.sin_family = ovtcpip::AF_INET;
  s.sin_port = ovtcpip::htons(port);
  s.sin_addr = a;
  return s;
}

template <typename T>
ovtcpip::sockaddr* sa(T* s) {
  return reinterpret_cast<ovtcpip::sockaddr*>(s);
}

// ---- the stack and tun0 ----

// Starts the stack once per program and attaches tun0 (index 1).
inline void start_tun0() {
  ovtcpip::tcpip_module_init(nullptr);
  ovtcpip::scope6_init();
  ovtcpip::addrsel_policy_init();
  ovtcpip::ifnet* ifp = ovtcpip::tun0_ifp;
  // Attaching after the domains are up gives tun0 its IPv6 data (zones).
  if (!ifp->if_attached) ovtcpip::if_attach(ifp);
}

inline int add_in6(std::string_view text, int plen = 64, int flags6 = 0) {
  ovtcpip::in6_aliasreq r{};
  std::strcpy(r.ifra_name, "tun0");
  r.ifra_addr = sin6(text, 0);
  r.ifra_prefixmask.sin6_len = sizeof(ovtcpip::sockaddr_in6);
  r.ifra_prefixmask.sin6_family = ovtcpip::AF_INET6;
  ovtcpip::in6_prefixlen2mask(&r.ifra_prefixmask.sin6_addr, plen);
  r.ifra_flags = flags6;
  return ovtcpip::in6_control(nullptr, ovtcpip::SIOCAIFADDR_IN6, &r, ovtcpip::tun0_ifp, nullptr);
}

inline void remove_all_in6() {
  for (;;) {
    mtx_lock(&ovtcpip::in6_ifaddr_mtx);
    ovtcpip::in6_ifaddr* ia = ovtcpip::in6_ifaddr_head;
    mtx_unlock(&ovtcpip::in6_ifaddr_mtx);
    if (ia == nullptr) return;
    ovtcpip::in6_unlink_ifa(ia, ia->ia_ifp);
  }
}

inline int add_in4(ovtcpip::in_addr a, ovtcpip::in_addr mask) {
  ovtcpip::in_aliasreq r{};
  std::strcpy(r.ifra_name, "tun0");
  r.ifra_addr = sin4(a, 0);
  r.ifra_mask = sin4(mask, 0);
  return ovtcpip::in_control(nullptr, ovtcpip::SIOCAIFADDR, &r, ovtcpip::tun0_ifp, nullptr);
}

inline void remove_all_in4() {
  for (;;) {
    mtx_lock(&ovtcpip::in_ifaddr_mtx);
    ovtcpip::in_ifaddr* ia = TAILQ_FIRST(&ovtcpip::in_ifaddrhead);
    ovtcpip::sockaddr_in addr{};
    if (ia != nullptr) addr = ia->ia_addr;
    mtx_unlock(&ovtcpip::in_ifaddr_mtx);
    if (ia == nullptr) return;
    ovtcpip::ifreq r{};
    std::strcpy(r.ifr_name, "tun0");
    std::memcpy(&r.ifr_addr, &addr, sizeof(addr));
    if (ovtcpip::in_control(nullptr, ovtcpip::SIOCDIFADDR, &r, ovtcpip::tun0_ifp, nullptr) != 0)
      return;
  }
}

// ---- sockets and PCBs ----

// A bare socket for a PCB to hang on: the protocol entry of its family and
// type, options, a live socket lock and one descriptor reference (so detach
// never frees it).
struct TestSocket {
  ovtcpip::socket so{};
  TestSocket(int family, int type, int options = 0) {
    mtx_init(&so.so_rcv.sb_mtx, "so_rcv", nullptr, ovtcpip::MTX_DEF);
    so.so_type = static_cast<int16_t>(type);
    so.so_options = static_cast<uint16_t>(options);
    so.so_count = 1;
    ovtcpip::protosw* table = family == ovtcpip::AF_INET6 ? ovtcpip::inet6sw : ovtcpip::inetsw;
    // Fixed entry order: 1 UDP, 2 TCP.
    so.so_proto = &table[type == ovtcpip::SOCK_STREAM ? 2 : 1];
  }
  ~TestSocket() { mtx_destroy(&so.so_rcv.sb_mtx); }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;
  ovtcpip::inpcb* pcb() { return static_cast<ovtcpip::inpcb*>(so.so_pcb); }
};

// The leading fields of TCP's time-wait record, as the PCB code reads them.
struct TimeWaitRecord {
  ovtcpip::inpcb* tw_inpcb;
  uint32_t snd_nxt, rcv_nxt, iss, irs;
  uint16_t last_win;
  uint16_t tw_so_options;
};

// A PCB table of the test's own (zone "test_pcb"), destroyed with every PCB
// still in it detached.
struct TestTable {
  ovtcpip::inpcbinfo info{};
  ovtcpip::inpcbhead head{};
  TestTable(int buckets = 512) {
    ovtcpip::in_pcbinfo_init(&info, &head, buckets, buckets, "test_pcb", 128);
  }
  ~TestTable() {
    INP_INFO_WLOCK(&info);
    while (ovtcpip::inpcb* inp = LIST_FIRST(&head)) {
      INP_LOCK(inp);
      ovtcpip::in_pcbdetach(inp);
    }
    INP_INFO_WUNLOCK(&info);
    ovtcpip::in_pcbinfo_destroy(&info);
  }
  TestTable(const TestTable&) = delete;
  TestTable& operator=(const TestTable&) = delete;

  // Attaches a PCB to the socket with the version bits a protocol's attach
  // would set: IPv4 only for an IPv4 socket; IPv6, plus IPv4 unless
  // V6ONLY, for an IPv6 socket.
  ovtcpip::inpcb* attach(TestSocket& s) {
    INP_INFO_WLOCK(&info);
    if (ovtcpip::in_pcballoc(&s.so, &info) != 0) {
      INP_INFO_WUNLOCK(&info);
      return nullptr;
    }
    ovtcpip::inpcb* inp = s.pcb();
    INP_LOCK(inp);
    if (inp->vflag & ovtcpip::INPV_IPV6PROTO) {
      inp->vflag |= ovtcpip::INPV_IPV6;
      if ((inp->flags & ovtcpip::INPF_V6ONLY) == 0) inp->vflag |= ovtcpip::INPV_IPV4;
    } else {
      inp->vflag |= ovtcpip::INPV_IPV4;
    }
    inp->ip6_hops = -1;
    inp->ip6_cksum = -1;
    INP_UNLOCK(inp);
    INP_INFO_WUNLOCK(&info);
    return inp;
  }
  void detach(ovtcpip::inpcb* inp) {
    INP_INFO_WLOCK(&info);
    INP_LOCK(inp);
    ovtcpip::in_pcbdetach(inp);
    INP_INFO_WUNLOCK(&info);
  }
  // Runs f(inp) under the table lock and the PCB lock, as protocols do.
  template <typename F>
  int locked(ovtcpip::inpcb* inp, F f) {
    INP_INFO_WLOCK(&info);
    INP_LOCK(inp);
    int r = f(inp);
    INP_UNLOCK(inp);
    INP_INFO_WUNLOCK(&info);
    return r;
  }
};

}  // namespace ovtcpip_test

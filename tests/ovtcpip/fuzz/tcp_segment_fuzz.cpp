// Fuzz target: arbitrary bytes as one TCP segment inside a well-formed IPv6
// header, fed to IPv6 input of a started stack that has a listener on port
// 80 and an established connection from the peer.
//
// The first input byte steers the segment so that it gets past the early
// checks often enough to reach the deep paths:
//   bit 0  write a correct checksum
//   bit 1  aim it at the established connection (its ports)
//   bit 2  with bit 1: sequence and acknowledgement near the connection's
//   bit 3  otherwise: aim it at the listener (destination port 80)
// The rest is the TCP segment. After each input the harness accepts and
// aborts new connections, drains the established one, and opens a fresh one
// when the input reset it, so every input meets the same kind of stack.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet/tcp_var.h"
#include "ovtcpip/netinet6/in6_pcb.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/socket.h"

using namespace ovtcpip;

namespace {

in6_addr doc6(int host) {
  in6_addr a{};
  a.s6_addr[0] = 0x20;
  a.s6_addr[1] = 0x01;
  a.s6_addr[2] = 0x0d;
  a.s6_addr[3] = 0xb8;
  a.s6_addr[15] = static_cast<uint8_t>(host);
  return a;
}
const in6_addr kLocal = doc6(1);
const in6_addr kPeer = doc6(2);
constexpr uint16_t kPort = 80;

// The last SYN-ACK the stack sent (the hook may run on timer threads).
std::mutex out_mu;
uint32_t last_synack_seq = 0;
uint16_t last_synack_port = 0;

int capture(mbuf* m) {
  uint8_t b[60];
  if (m->m_pkthdr.len < 60 || m_copydata(m, 0, 60, reinterpret_cast<char*>(b)) != 0) return 0;
  if (b[6] == 6 && b[53] == (TH_SYN | TH_ACK)) {
    std::lock_guard<std::mutex> g(out_mu);
    last_synack_port = static_cast<uint16_t>(b[42] << 8 | b[43]);
    last_synack_seq = static_cast<uint32_t>(b[44]) << 24 | static_cast<uint32_t>(b[45]) << 16 |
                      static_cast<uint32_t>(b[46]) << 8 | b[47];
  }
  return 0;
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

uint16_t checksum(const uint8_t* pkt, size_t tcp_len) {
  uint32_t sum = 0;
  for (int i = 8; i < 40; i += 2) sum += static_cast<uint32_t>(pkt[i] << 8 | pkt[i + 1]);
  sum += static_cast<uint32_t>(tcp_len >> 16) + static_cast<uint32_t>(tcp_len & 0xffff) + 6;
  const uint8_t* t = pkt + 40;
  for (size_t i = 0; i < tcp_len; i += 2)
    sum += static_cast<uint32_t>(t[i] << 8 | (i + 1 < tcp_len ? t[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void feed(std::vector<uint8_t> tcp, bool fix_sum) {
  std::vector<uint8_t> p(40 + tcp.size());
  p[0] = 0x60;
  put16(&p[4], static_cast<uint16_t>(tcp.size()));
  p[6] = 6;
  p[7] = 64;
  std::memcpy(&p[8], kPeer.s6_addr, 16);
  std::memcpy(&p[24], kLocal.s6_addr, 16);
  if (!tcp.empty()) std::memcpy(&p[40], tcp.data(), tcp.size());
  if (fix_sum && tcp.size() >= 18) {
    p[56] = p[57] = 0;
    put16(&p[56], checksum(p.data(), tcp.size()));
  }
  mbuf* m = m_devget(reinterpret_cast<const char*>(p.data()), static_cast<int>(p.size()), 0,
                     tun0_ifp, nullptr);
  if (m != nullptr) ip6_input(m);
}

std::vector<uint8_t> segment(uint16_t sport, uint32_t seq, uint32_t ack, uint8_t flags) {
  std::vector<uint8_t> s(20 + 8);
  put16(&s[0], sport);
  put16(&s[2], kPort);
  put32(&s[4], seq);
  put32(&s[8], ack);
  s[12] = 7 << 4;
  s[13] = flags;
  put16(&s[14], 65535);
  const uint8_t opts[8] = {2, 4, 0x05, 0xa0, 1, 3, 3, 2};  // MSS 1440, shift 2
  if (flags & TH_SYN) {
    std::memcpy(&s[20], opts, 8);
  } else {
    std::memset(&s[20], 1, 8);
  }
  return s;
}

struct Harness {
  int listen_fd = -1;
  int conn_fd = -1;
  uint16_t conn_port = 1000;
};
Harness h;

void abort_fd(int fd) {
  int error = 0;
  linger l{1, 0};
  ovtcpip_setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l), &error);
  ovtcpip_close(fd, &error);
}

void open_connection() {
  if (h.conn_fd >= 0) abort_fd(h.conn_fd);
  h.conn_fd = -1;
  if (++h.conn_port > 60000) h.conn_port = 1001;
  feed(segment(h.conn_port, 1000, 0, TH_SYN), true);
  uint32_t iss;
  {
    std::lock_guard<std::mutex> g(out_mu);
    if (last_synack_port != h.conn_port) return;
    iss = last_synack_seq;
  }
  feed(segment(h.conn_port, 1001, iss + 1, TH_ACK), true);
  int error = 0;
  h.conn_fd = ovtcpip_accept(h.listen_fd, nullptr, nullptr, &error);
  if (h.conn_fd >= 0) ovtcpip_set_async(h.conn_fd, &error);
}

// The connection's next expected and next sent sequence numbers.
bool conn_numbers(uint32_t* rcv_nxt, uint32_t* snd_nxt) {
  bool found = false;
  INP_INFO_WLOCK(&tcbinfo);
  inpcb* inp = in6_pcblookup_hash(&tcbinfo, &kPeer, htons(h.conn_port), &kLocal, htons(kPort), 0);
  if (inp != nullptr) {
    INP_LOCK(inp);
    if ((inp->vflag & INPV_TIMEWAIT) == 0 && intotcpcb(inp) != nullptr) {
      *rcv_nxt = intotcpcb(inp)->rcv_nxt;
      *snd_nxt = intotcpcb(inp)->snd_nxt;
      found = true;
    }
    INP_UNLOCK(inp);
  }
  INP_INFO_WUNLOCK(&tcbinfo);
  return found;
}

void start() {
  tcpip_module_init(nullptr);
  sockaddr_in6 s{};
  s.sin6_len = sizeof(s);
  s.sin6_family = AF_INET6;
  s.sin6_addr = kLocal;
  ovtcpip_set_if_ipaddr(reinterpret_cast<sockaddr*>(&s), sizeof(s), 1);
  ovtcpip_set_qn_output(capture);
  int error = 0;
  h.listen_fd = ovtcpip_socket(AF_INET6, SOCK_STREAM, 6, &error);
  sockaddr_in6 a{};
  a.sin6_len = sizeof(a);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kPort);
  ovtcpip_bind(h.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a), &error);
  ovtcpip_listen(h.listen_fd, 16, &error);
  ovtcpip_set_async(h.listen_fd, &error);
  open_connection();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (start(), true);
  (void)started;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> seg(data + 1, data + size);
  if (seg.size() >= 20) {
    uint32_t rcv_nxt = 0, snd_nxt = 0;
    if ((mode & 2) && conn_numbers(&rcv_nxt, &snd_nxt)) {
      put16(&seg[0], h.conn_port);
      put16(&seg[2], kPort);
      if (mode & 4) {
        // Keep the fuzzer's low bits as an offset into (or just past) the window.
        put32(&seg[4], rcv_nxt + (static_cast<uint32_t>(seg[4]) << 8 | seg[5]) - 256);
        put32(&seg[8], snd_nxt - (seg[8] & 3));
      }
    } else if (mode & 8) {
      put16(&seg[2], kPort);
    }
  }
  feed(std::move(seg), (mode & 1) != 0);

  // Keep the stack in the same shape for the next input.
  int error = 0;
  for (int fd; (fd = ovtcpip_accept(h.listen_fd, nullptr, nullptr, &error)) >= 0;) abort_fd(fd);
  bool alive = h.conn_fd >= 0;
  if (alive) {
    char buf[4096];
    for (;;) {
      int n = ovtcpip_recvfrom(h.conn_fd, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr, &error);
      if (n > 0) continue;
      if (n == 0 || error != EWOULDBLOCK) alive = false;
      break;
    }
  }
  uint32_t r, s;
  if (!alive || !conn_numbers(&r, &s)) open_connection();
  return 0;
}

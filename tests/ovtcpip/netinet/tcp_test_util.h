// A started stack with tun0 holding 2001:db8::1 and the test playing the
// peer 2001:db8::2: segments are built as bytes and fed to IPv6 input on the
// test thread; what the stack sends is captured through the tunnel output
// hook (from any thread: timers send too).
#pragma once

// Segments are written as designated initialisers naming only the fields
// that matter; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet/tcp_var.h"
#include "ovtcpip/netinet6/in6_pcb.h"
#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/tunables.h"
#include "tests/ovtcpip/netinet6/ip6_test_util.h"

namespace tcp_test {

using namespace ovtcpip;
using ip6_test::Bytes;
using ip6_test::kLocal;
using ip6_test::kPeer;

inline constexpr uint16_t kListenPort = 80;

// One segment from the peer.
struct Seg {
  uint16_t sport = 40000;
  uint16_t dport = kListenPort;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t win = 65535;
  uint16_t urp = 0;
  Bytes opts;           // padded to a multiple of 4 with EOL bytes
  Bytes data;
  int data_offset = -1;  // words; -1: from the options
  bool bad_checksum = false;
  in6_addr src = kPeer;
  in6_addr dst = kLocal;
};

inline void put32(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

inline uint16_t tcp6_checksum(const in6_addr& src, const in6_addr& dst, const Bytes& seg) {
  uint32_t sum = 0;
  auto add16 = [&sum](uint16_t v) { sum += v; };
  for (int i = 0; i < 16; i += 2) add16(static_cast<uint16_t>(src.s6_addr[i] << 8 | src.s6_addr[i + 1]));
  for (int i = 0; i < 16; i += 2) add16(static_cast<uint16_t>(dst.s6_addr[i] << 8 | dst.s6_addr[i + 1]));
  add16(static_cast<uint16_t>(seg.size() >> 16));
  add16(static_cast<uint16_t>(seg.size()));
  add16(IPPROTO_TCP);
  for (size_t i = 0; i < seg.size(); i += 2) {
    uint16_t hi = seg[i];
    uint16_t lo = i + 1 < seg.size() ? seg[i + 1] : 0;
    add16(static_cast<uint16_t>(hi << 8 | lo));
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The TCP segment alone (header, options, payload), checksummed for src/dst.
inline Bytes tcp_bytes(const Seg& s) {
  Bytes opts = s.opts;
  while (opts.size() % 4 != 0) opts.push_back(0);
  Bytes b(20);
  ip6_test::put16(b, 0, s.sport);
  ip6_test::put16(b, 2, s.dport);
  put32(b, 4, s.seq);
  put32(b, 8, s.ack);
  int words = s.data_offset >= 0 ? s.data_offset : static_cast<int>(5 + opts.size() / 4);
  b[12] = static_cast<uint8_t>(words << 4);
  b[13] = s.flags;
  ip6_test::put16(b, 14, s.win);
  ip6_test::put16(b, 18, s.urp);
  b.insert(b.end(), opts.begin(), opts.end());
  b.insert(b.end(), s.data.begin(), s.data.end());
  uint16_t sum = tcp6_checksum(s.src, s.dst, b);
  if (s.bad_checksum) sum ^= 0x0101;
  ip6_test::put16(b, 16, sum);
  return b;
}

inline Bytes packet_of(const Seg& s) { return ip6_test::packet(IPPROTO_TCP, tcp_bytes(s), s.src, s.dst); }

// Options.
inline Bytes opt_mss(uint16_t v) { return {2, 4, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes opt_wscale(uint8_t s) { return {1, 3, 3, s}; }
inline Bytes opt_ts(uint32_t val, uint32_t ecr) {
  Bytes b{1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
  put32(b, 4, val);
  put32(b, 8, ecr);
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) { return ip6_test::concat(parts); }

// One segment the stack sent.
struct Out {
  in6_addr src{}, dst{};
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t win = 0;
  Bytes opts;
  Bytes data;
  int opt_mss = -1;      // -1: absent
  int opt_wscale = -1;
  bool has_ts = false;
  uint32_t tsval = 0, tsecr = 0;
};

inline Out parse_out(const Bytes& p) {
  Out o;
  std::memcpy(o.src.s6_addr, &p[8], 16);
  std::memcpy(o.dst.s6_addr, &p[24], 16);
  const size_t t = 40;
  o.sport = ip6_test::get16(p, t);
  o.dport = ip6_test::get16(p, t + 2);
  o.seq = ip6_test::get32(p, t + 4);
  o.ack = ip6_test::get32(p, t + 8);
  const size_t hlen = static_cast<size_t>(p[t + 12] >> 4) * 4;
  o.flags = p[t + 13];
  o.win = ip6_test::get16(p, t + 14);
  o.opts.assign(p.begin() + t + 20, p.begin() + t + hlen);
  o.data.assign(p.begin() + t + hlen, p.end());
  for (size_t i = 0; i < o.opts.size();) {
    uint8_t k = o.opts[i];
    if (k == 0) break;
    if (k == 1) {
      i++;
      continue;
    }
    if (i + 1 >= o.opts.size()) break;
    uint8_t len = o.opts[i + 1];
    if (len < 2) break;
    if (k == 2 && len == 4) o.opt_mss = o.opts[i + 2] << 8 | o.opts[i + 3];
    if (k == 3 && len == 3) o.opt_wscale = o.opts[i + 2];
    if (k == 8 && len == 10) {
      o.has_ts = true;
      o.tsval = ip6_test::get32(o.opts, i + 2);
      o.tsecr = ip6_test::get32(o.opts, i + 6);
    }
    i += len;
  }
  return o;
}

// Captured TCP segments; the hook may run on callout threads.
class Capture {
 public:
  static Capture& get() {
    static Capture c;
    return c;
  }
  static int hook(mbuf* m) {
    // A tunnel without room: the packet is refused as a lack of buffers.
    for (int n = get().refuse.load(); n > 0;)
      if (get().refuse.compare_exchange_weak(n, n - 1)) return ENOBUFS;
    // A tunnel whose queue is full: the packet is refused for now.
    for (int n = get().refuse_full.load(); n > 0;)
      if (get().refuse_full.compare_exchange_weak(n, n - 1)) return EQFULL;
    Bytes b = ip6_test::from_mbuf(m);
    if (b.size() >= 60 && b[6] == IPPROTO_TCP) {
      std::lock_guard<std::mutex> g(get().mu_);
      get().segs_.push_back(parse_out(b));
    }
    return 0;
  }
  std::atomic<int> refuse{0};       // packets still to refuse
  std::atomic<int> refuse_full{0};  // packets still to refuse as a full queue
  std::vector<Out> take() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Out> out;
    out.swap(segs_);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Out> segs_;
};

// The state of the connection from the peer's port to port 80: a TCPS_
// value, TCPS_TIME_WAIT for a time-wait record, -1 when there is none.
inline int conn_state(uint16_t peer_port, uint16_t local_port = kListenPort, const in6_addr& peer = kPeer) {
  INP_INFO_WLOCK(&tcbinfo);
  inpcb* inp = in6_pcblookup_hash(&tcbinfo, &peer, htons(peer_port), &kLocal, htons(local_port), 0);
  int st = -1;
  if (inp != nullptr) {
    INP_LOCK(inp);
    if (inp->vflag & INPV_TIMEWAIT)
      st = TCPS_TIME_WAIT;
    else if (intotcpcb(inp) != nullptr)
      st = intotcpcb(inp)->t_state;
    INP_UNLOCK(inp);
  }
  INP_INFO_WUNLOCK(&tcbinfo);
  return st;
}

// Runs fn on the connection's tcpcb under its locks; false when there is none.
template <typename Fn>
bool with_tcpcb(uint16_t peer_port, Fn fn, const in6_addr& peer = kPeer) {
  INP_INFO_WLOCK(&tcbinfo);
  inpcb* inp = in6_pcblookup_hash(&tcbinfo, &peer, htons(peer_port), &kLocal, htons(kListenPort), 0);
  bool found = false;
  if (inp != nullptr) {
    INP_LOCK(inp);
    if ((inp->vflag & INPV_TIMEWAIT) == 0 && intotcpcb(inp) != nullptr) {
      fn(intotcpcb(inp));
      found = true;
    }
    INP_UNLOCK(inp);
  }
  INP_INFO_WUNLOCK(&tcbinfo);
  return found;
}

// An accepted connection as the peer sees it.
struct Conn {
  int fd = -1;
  uint16_t port = 0;
  uint32_t snd = 0;  // peer's next sequence number
  uint32_t rcv = 0;  // stack's next sequence number (what the peer acknowledges)
  Out synack;
};

class TcpStackTest : public ip6_test::Ip6Test {
 protected:
  static constexpr int kTestMsl = 600000;  // ten minutes

  void SetUp() override {
    Ip6Test::SetUp();
    ovtcpip_set_qn_output(&Capture::hook);
    Capture::get().take();
    saved_delack_ = tcp_delack_enabled;
    saved_rexmit_min_ = tcp_rexmit_min;
    saved_msl_ = tcp_msl;
    // Deterministic answers: every ACK at once, and no retransmission timer
    // firing in the middle of a test once an RTT is known.
    tcp_delack_enabled = 0;
    tcp_rexmit_min = 60000;
    // Time-wait records never expire on their own while a test runs (the
    // stack's slow timer would end them at any moment); reap_time_wait ends
    // them when the test says.
    tcp_msl = kTestMsl;
    int error = 0;
    listen_fd_ = ovtcpip_socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP, &error);
    ASSERT_GE(listen_fd_, 0) << error;
    sockaddr_in6 a{};
    a.sin6_len = sizeof(a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kListenPort);
    ASSERT_EQ(ovtcpip_bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a), &error), 0) << error;
    ASSERT_EQ(ovtcpip_listen(listen_fd_, 8, &error), 0) << error;
    ASSERT_EQ(ovtcpip_set_async(listen_fd_, &error), 0) << error;
  }
  void TearDown() override {
    int error = 0;
    for (int fd : fds_) abort_fd(fd);
    if (listen_fd_ >= 0) ovtcpip_close(listen_fd_, &error);
    reap_time_wait();
    tcp_delack_enabled = saved_delack_;
    tcp_rexmit_min = saved_rexmit_min_;
    tcp_msl = saved_msl_;
    ovtcpip_set_qn_output(nullptr);
    Capture::get().refuse = 0;
    Capture::get().refuse_full = 0;
    Capture::get().take();
    Ip6Test::TearDown();
  }

  static void feed(const Seg& s) { ip6_input(ip6_test::to_mbuf(packet_of(s))); }
  static std::vector<Out> sent() { return Capture::get().take(); }

  // Closes with a zero linger, which aborts the connection.
  static void abort_fd(int fd) {
    int error = 0;
    linger l{1, 0};
    ovtcpip_setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l), &error);
    ovtcpip_close(fd, &error);
  }

  // Ends every time-wait record now.
  static void reap_time_wait() {
    INP_INFO_WLOCK(&tcbinfo);
    const int msl = tcp_msl;
    tcp_msl = 0;
    inpcb* inp;
    LIST_FOREACH(inp, tcbinfo.listhead, list_link) {
      if (inp->vflag & INPV_TIMEWAIT) tcp_timer_2msl_reset(intotw(inp), 1);
    }
    tcp_timer_2msl_tw(0);
    tcp_msl = msl;
    INP_INFO_WUNLOCK(&tcbinfo);
  }

  // Three-way handshake from peer_port (of the peer `from`); the SYN carries
  // syn_opts.
  Conn open(uint16_t peer_port, const Bytes& syn_opts = opt_mss(1440), uint16_t win = 65535,
            const in6_addr& from = kPeer) {
    Conn c;
    c.port = peer_port;
    feed({.sport = peer_port, .seq = 1000, .flags = TH_SYN, .win = win, .opts = syn_opts, .src = from});
    std::vector<Out> out = sent();
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return c;
    c.synack = out[0];
    EXPECT_EQ(c.synack.flags, TH_SYN | TH_ACK);
    c.snd = 1001;
    c.rcv = c.synack.seq + 1;
    Bytes ack_opts;
    if (c.synack.has_ts) ack_opts = opt_ts(5000, c.synack.tsval);
    feed({.sport = peer_port, .seq = c.snd, .ack = c.rcv, .flags = TH_ACK, .win = win, .opts = ack_opts,
          .src = from});
    int error = 0;
    c.fd = ovtcpip_accept(listen_fd_, nullptr, nullptr, &error);
    EXPECT_GE(c.fd, 0) << error;
    if (c.fd >= 0) {
      fds_.push_back(c.fd);
      ovtcpip_set_async(c.fd, &error);
    }
    sent();
    return c;
  }

  // Forgets fd for the teardown (the test closed it itself).
  void forget(int fd) { std::erase(fds_, fd); }
  // Aborts each of fds and forgets it.
  void abort_all(const std::vector<int>& fds) {
    for (int fd : fds) {
      abort_fd(fd);
      forget(fd);
    }
  }

  int listen_fd_ = -1;
  std::vector<int> fds_;

 private:
  int saved_delack_ = 1;
  int saved_rexmit_min_ = 3;
  int saved_msl_ = 30000;
};

}  // namespace tcp_test

// Segment size, initial window, retransmission back-off, ISNs, drops with soft
// errors, ICMPv6 packet-too-big, socket options, time-wait limits and the host
// cache, against a started stack with the test playing the peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ovtcpip/netinet/tcp_hostcache.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "tests/ovtcpip/netinet/tcp_test_util.h"

namespace {

using namespace tcp_test;

// A peer on the network 2001:db8:0:net::/64.
in6_addr peer_on(int net, int host) {
  return ip6_test::addr6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, net, 0, 0, 0, 0, 0, 0, 0, host});
}

bool sockets_all_taken() {
  return uma_zone_inuse(socket_zone) >= uma_zone_get_max(socket_zone);
}

// What the stack sends from its own threads, gathered until `done` says it
// is all there; the bound only turns a fault into a failure instead of a hang.
template <typename Done>
std::vector<Out> sent_until(Done done) {
  std::vector<Out> all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done(all) && std::chrono::steady_clock::now() < deadline) {
    std::vector<Out> more = Capture::get().take();
    if (more.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

// A connection the application closed while the peer has not closed its
// side: the stack keeps it, with no descriptor (an orphan). What its peer
// does with the answer's end:
enum class Taking {
  kAllOfIt,      // took the answer and our FIN; its own FIN awaited (FIN_WAIT_2)
  kAllButFin,    // took the answer but not yet our FIN
  kTheTail,      // takes the answer's tail as it goes out
  kShutWindow,   // took a part, then shut its window
  kSilent,       // acknowledged nothing over a retransmission timeout
  kTheTailAgain, // takes the tail again after its retransmission timer ran out
  kTheTailLate,  // takes the tail, the last segment sent long after its last ACK
  kDupAcks,      // acknowledged nothing over a retransmission timeout, yet sends ACKs of nothing new
};

struct Orphan {
  in6_addr peer;
  uint16_t port;
  Taking taking = Taking::kAllOfIt;
  uint32_t snd = 0;
  int state = -1;  // as made
};

class TcpSubr : public TcpStackTest {
 protected:
  void TearDown() override {
    tcp_hc_purge(reinterpret_cast<void*>(1));  // entries a test left behind
    TcpStackTest::TearDown();
  }

  // Opens connections from port 43000 on until the stack's sockets are all
  // taken but `leave`; their descriptors.
  std::vector<int> take_every_socket(int leave = 0) {
    std::vector<int> held;
    for (uint16_t port = 43000; uma_zone_inuse(socket_zone) < uma_zone_get_max(socket_zone) - leave; port++) {
      Conn c = open(port);
      EXPECT_GE(c.fd, 0);
      if (c.fd < 0) break;
      held.push_back(c.fd);
    }
    return held;
  }

  // A newcomer (port 44000 of peer_on(0xd, 1)) completes its handshake: what
  // the stack sent for its completing ACK.
  static std::vector<Out> newcomer_completes() {
    const in6_addr newcomer = peer_on(0xd, 1);
    feed({.sport = 44000, .seq = 1000, .flags = TH_SYN, .opts = opt_mss(1440), .src = newcomer});
    // (A timer of another connection may send meanwhile.)
    std::vector<Out> synack = sent();
    std::erase_if(synack, [](const Out& o) { return o.dport != 44000; });
    EXPECT_EQ(synack.size(), 1u);
    if (synack.size() != 1) return {};
    feed({.sport = 44000, .seq = 1001, .ack = synack[0].seq + 1, .flags = TH_ACK, .src = newcomer});
    return sent();
  }

  // Opens o's connection, writes an answer, closes it and plays the peer as
  // o.taking says; notes the state the orphan is left in.
  void make_orphan(Orphan& o) {
    // A tail moves a segment per acknowledgement through a window of one.
    const bool tail = o.taking == Taking::kTheTail || o.taking == Taking::kTheTailAgain ||
                      o.taking == Taking::kTheTailLate;
    const uint16_t win = tail ? 1000 : 65535;
    Conn c = open(o.port, opt_mss(1000), win, o.peer);
    ASSERT_GE(c.fd, 0);
    o.snd = c.snd;
    int error = 0;
    if (o.taking != Taking::kAllOfIt) {
      std::vector<uint8_t> answer(o.taking == Taking::kAllButFin ? 500 : 6000, 'o');
      ASSERT_EQ(ovtcpip_send(c.fd, answer.data(), answer.size(), 0, &error), long(answer.size())) << error;
    }
    ASSERT_EQ(ovtcpip_close(c.fd, &error), 0);
    forget(c.fd);
    uint32_t sent_to = c.rcv;  // what the stack has sent up to, its FIN counted
    for (const Out& s : sent())
      sent_to = std::max(sent_to, s.seq + static_cast<uint32_t>(s.data.size()) + ((s.flags & TH_FIN) ? 1 : 0));
    const Seg ack{.sport = o.port, .seq = c.snd, .ack = sent_to, .flags = TH_ACK, .win = win, .src = o.peer};
    // The retransmission timer runs out now: the first segment is sent again.
    auto run_out_rexmt = [&] {
      ASSERT_TRUE(with_tcpcb(o.port, [](tcpcb* tp) { callout_reset(tp->tt_rexmt, 1, tcp_timer_rexmt, tp); },
                             o.peer));
      auto first_again = [&](const Out& s) { return s.dport == o.port && s.seq == c.rcv && !s.data.empty(); };
      const std::vector<Out> resent = sent_until(
          [&](const std::vector<Out>& all) { return std::any_of(all.begin(), all.end(), first_again); });
      ASSERT_TRUE(std::any_of(resent.begin(), resent.end(), first_again)) << "nothing resent";
    };
    // Nothing has come from the peer, nor been acknowledged, for ten minutes.
    auto peer_quiet_for_ten_minutes = [&] {
      ASSERT_TRUE(with_tcpcb(
          o.port, [](tcpcb* tp) { tp->t_rcvtime = tp->t_acktime = qnstack_now() - 600000; }, o.peer));
    };
    // An acknowledgement of sent data also keeps the retransmission timer at
    // the test's minute, so that nothing is resent meanwhile.
    switch (o.taking) {
      case Taking::kAllOfIt:
      case Taking::kTheTail:
        feed(ack);
        break;
      case Taking::kTheTailAgain:
        // Without timestamps nothing resets the back-off until a segment
        // sent afterwards is timed and acknowledged.
        run_out_rexmt();
        feed(ack);
        break;
      case Taking::kTheTailLate:
        feed(ack);
        peer_quiet_for_ten_minutes();
        break;
      case Taking::kAllButFin: {
        Seg s = ack;
        s.ack = sent_to - 1;
        feed(s);
        break;
      }
      case Taking::kShutWindow: {
        Seg s = ack;
        s.win = 0;
        feed(s);
        break;
      }
      case Taking::kSilent:
        run_out_rexmt();
        peer_quiet_for_ten_minutes();
        break;
      case Taking::kDupAcks: {
        run_out_rexmt();
        peer_quiet_for_ten_minutes();
        // An ACK of what was acknowledged already: the peer speaks, and
        // takes nothing.
        Seg s = ack;
        s.ack = c.rcv;
        feed(s);
        break;
      }
    }
    sent();
    o.state = conn_state(o.port, kListenPort, o.peer);
    EXPECT_EQ(o.state, o.taking == Taking::kAllOfIt ? TCPS_FIN_WAIT_2 : TCPS_FIN_WAIT_1);
  }
};

in_conninfo peer_key() {
  in_conninfo inc{};
  inc.conn_flags = INC_ISIPV6;
  inc.foreign_addr = kPeer;
  inc.local_addr = kLocal;
  return inc;
}

// The MSS the stack offers comes from tun0's MTU (1500) or a smaller path MTU
// learnt from packet-too-big; the MSS it sends with is also bounded by the
// peer's offer (raised to the 216-byte floor; 1220 when the SYN names none),
// less 12 bytes when timestamps are in use; the first window is RFC 3390's
// min(4 MSS, max(2 MSS, 4380)), also for a peer the host cache remembers.
TEST_F(TcpSubr, MssChoiceAndInitialWindow) {
  struct Row {
    const char* reason;
    Bytes syn_opts;
    uint32_t cached_mtu;  // 0: none
    int offered;          // MSS in our SYN-ACK
    uint32_t maxseg;
    uint32_t cwnd;
    uint32_t cached_rtt = 0;   // metrics an earlier connection left (0: none)
    uint32_t cached_cwnd = 0;
  };
  const Row rows[] = {
      {"no MSS option: the IPv6 minimum", {}, 0, 1440, 1220, 4380},
      {"peer's 1220 is honoured", opt_mss(1220), 0, 1440, 1220, 4380},
      {"timestamps take 12 bytes", cat({opt_mss(1220), opt_ts(7, 0)}), 0, 1440, 1208, 4380},
      {"jumbo offer bounded by tun0", opt_mss(9000), 0, 1440, 1440, 4380},
      {"tiny offer raised to the floor", opt_mss(100), 0, 1440, 216, 864},
      {"MTU learnt from packet-too-big", opt_mss(1440), 1280, 1220, 1220, 4380},
      {"returning peer with RTT samples and a window", opt_mss(1440), 0, 1440, 1440, 4380, 3200,
       100000},
      {"returning peer with a small remembered window", opt_mss(1440), 0, 1440, 1440, 4380, 3200,
       2000},
      {"returning peer without the MSS option", {}, 0, 1440, 1220, 4380, 3200, 100000},
  };
  uint16_t port = 41000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    tcp_hc_purge(reinterpret_cast<void*>(1));
    in_conninfo inc = peer_key();
    if (r.cached_mtu != 0) tcp_hc_updatemtu(&inc, r.cached_mtu);
    if (r.cached_rtt != 0) {
      hc_metrics_lite m{};
      m.rmx_rtt = r.cached_rtt;
      m.rmx_rttvar = r.cached_rtt / 4;
      m.rmx_cwnd = r.cached_cwnd;
      tcp_hc_update(&inc, &m);
    }
    Conn c = open(port, r.syn_opts);
    EXPECT_EQ(c.synack.opt_mss, r.offered);
    uint32_t maxseg = 0, cwnd = 0;
    ASSERT_TRUE(with_tcpcb(port, [&](tcpcb* tp) {
      maxseg = tp->t_maxseg;
      cwnd = tp->snd_cwnd;
    }));
    EXPECT_EQ(maxseg, r.maxseg);
    EXPECT_EQ(cwnd, r.cwnd);
    if (r.cached_rtt != 0) {
      // What the window lets out at once on the first send.
      int error = 0;
      const Bytes data = ip6_test::pattern(20000);
      ASSERT_EQ(ovtcpip_send(c.fd, data.data(), data.size(), 0, &error), 20000) << error;
      size_t flight = 0;
      for (const Out& o : sent()) flight += o.data.size();
      EXPECT_EQ(flight, r.cwnd / r.maxseg * r.maxseg) << "bytes sent before the first ACK";
    }
    port++;
  }
}

// Back-off of the retransmission timeout: the whole timeout (slop included)
// doubles at each expiry up to 64 s, whatever became of the estimate.
TEST(TcpBackoff, TimeoutsDoubleUpToTheCeiling) {
  struct Row {
    const char* reason;
    int state;
    int srtt, rttvar;
    int rxtcur;                 // the first timeout
    bool clear_estimate;        // as the timer does after the fourth expiry
    std::vector<int> expected;  // t_rxtcur after expiry 1, 2, ...
  };
  const Row rows[] = {
      {"no RTT sample: 3 s base", TCPS_ESTABLISHED, 0, 12000, 3000, false,
       {6000, 12000, 24000, 48000, 64000, 64000, 64000, 64000, 64000, 64000, 64000, 64000}},
      {"100 ms sample: 500 ms base", TCPS_ESTABLISHED, 3200, 800, 500, false,
       {1000, 2000, 4000, 8000, 16000, 32000, 64000, 64000, 64000, 64000, 64000, 64000}},
      {"1 ms sample: the fixed 200 ms backs off too", TCPS_ESTABLISHED, 32, 8, 203, false,
       {406, 812, 1624, 3248, 6496, 12992, 25984, 51968, 64000, 64000, 64000, 64000}},
      {"estimate cleared on the way: no shrinking", TCPS_ESTABLISHED, 3200, 800, 500, true,
       {1000, 2000, 4000, 8000, 16000, 32000, 64000, 64000, 64000, 64000, 64000, 64000}},
      {"SYN retries back off late", TCPS_SYN_SENT, 0, 12000, 3000, false,
       {3200, 3200, 3200, 3200, 6400, 12800, 25600, 51200, 64000, 64000, 64000, 64000}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    tcpcb tp{};
    tp.t_state = r.state;
    tp.t_srtt = r.srtt;
    tp.t_rttvar = r.rttvar;
    tp.t_rttmin = 3;
    tp.t_rxtcur = r.rxtcur;
    for (size_t i = 0; i < r.expected.size(); i++) {
      tp.t_rxtshift = static_cast<int>(i + 1);
      const int t = tcp_rexmt_timeout(&tp);
      EXPECT_EQ(t, r.expected[i]) << "expiry " << i + 1;
      EXPECT_GE(t, tp.t_rxtcur) << "expiry " << i + 1 << " shrank the timeout";
      tp.t_rxtcur = t;
      if (r.clear_estimate && tp.t_rxtshift > 3) tp.t_srtt = 0;
    }
  }
}

// A peer that goes quiet on a fast path: the real timer, fired at once each
// time, arms the timeouts a quiet peer would wait out. The connection must
// survive an outage of well over 100 s and be dropped after 12 resends.
TEST_F(TcpSubr, QuietPeerOnAFastPathIsGivenMinutes) {
  Conn c = open(41150, opt_mss(1000));
  int error = 0;
  const Bytes data = ip6_test::pattern(1000);
  ASSERT_EQ(ovtcpip_send(c.fd, data.data(), data.size(), 0, &error), 1000) << error;
  ASSERT_EQ(sent().size(), 1u);
  int64_t total = 0;
  ASSERT_TRUE(with_tcpcb(41150, [&](tcpcb* tp) {
    // What a 1 ms round trip leaves behind.
    tp->t_rttmin = 3;
    tp->t_srtt = 32;
    tp->t_rttvar = 8;
    tp->t_rxtcur = 203;
    total = tp->t_rxtcur;
  }));
  int resends = 0;
  bool dropped = false;
  while (!dropped && resends < 20) {
    const bool armed = with_tcpcb(41150, [](tcpcb* tp) {
      callout_reset(tp->tt_rexmt, 1, tcp_timer_rexmt, tp);
    });
    ASSERT_TRUE(armed);
    std::vector<Out> out;
    for (int i = 0; i < 20000 && out.empty(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      out = sent();
    }
    // One segment per expiry. On a machine busy enough to hold this thread
    // past the timeout the stack armed itself, that timer expires too: each
    // of its segments counts as a resend of its own.
    ASSERT_FALSE(out.empty()) << "the expiry sent nothing";
    for (const Out& o : out) {
      if (o.flags & TH_RST) {
        dropped = true;
        break;
      }
      EXPECT_EQ(o.seq, c.rcv) << "the oldest unacknowledged byte again";
      resends++;
    }
    if (dropped) break;
    ASSERT_TRUE(with_tcpcb(41150, [&](tcpcb* tp) { total += tp->t_rxtcur; }));
  }
  EXPECT_TRUE(dropped);
  EXPECT_EQ(resends, 12) << "sent 13 times in all before the drop";
  EXPECT_GT(total, 100000) << "milliseconds from the first send to the drop";
  // The reset goes out before the timer thread, still holding the locks,
  // records the error and closes: the lookup waits for it to finish.
  EXPECT_FALSE(with_tcpcb(41150, [](tcpcb*) {})) << "still open after the reset";
  char b[4];
  EXPECT_EQ(ovtcpip_recvfrom(c.fd, b, sizeof b, 0, nullptr, nullptr, &error), -1);
  EXPECT_EQ(error, ETIMEDOUT);
}

// The retransmission timer, run on a short timeout: the oldest unacknowledged
// segment goes out again and the window collapses to one segment.
TEST_F(TcpSubr, RetransmissionTimeoutResendsTheOldestSegment) {
  Conn c = open(41100, opt_mss(1000));
  int error = 0;
  const Bytes data = ip6_test::pattern(3000);
  ASSERT_EQ(ovtcpip_send(c.fd, data.data(), data.size(), 0, &error), 3000) << error;
  std::vector<Out> first = sent();
  ASSERT_FALSE(first.empty());
  const int saved_slop = tcp_rexmit_slop;
  tcp_rexmit_slop = 0;
  ASSERT_TRUE(with_tcpcb(41100, [](tcpcb* tp) {
    tp->t_rttmin = 1;
    tp->t_srtt = 0;
    tp->t_rttvar = 80;  // 20 ms base
    callout_reset(tp->tt_rexmt, 20, tcp_timer_rexmt, tp);
  }));
  std::vector<Out> again;
  for (int i = 0; i < 500 && again.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    again = sent();
  }
  tcp_rexmit_slop = saved_slop;
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0].seq, c.rcv) << "the oldest unacknowledged byte";
  EXPECT_EQ(again[0].data.size(), 1000u);
  ASSERT_TRUE(with_tcpcb(41100, [](tcpcb* tp) {
    EXPECT_GE(tp->t_rxtshift, 1);
    EXPECT_EQ(tp->snd_cwnd, tp->t_maxseg);
    EXPECT_EQ(tp->snd_ssthresh, 2 * tp->t_maxseg);
    tp->t_rttmin = 60000;  // no more expiries during the teardown
    tp->t_rxtcur = 60000;
    callout_reset(tp->tt_rexmt, 60000, tcp_timer_rexmt, tp);
  }));
}

// Zero-window probes back off from the 5 s floor, doubling up to 60 s, on a
// fast path as on a slow one.
TEST(TcpPersist, ProbesBackOffFromFiveSecondsToAMinute) {
  struct Row {
    const char* reason;
    int srtt, rttvar;
    std::vector<int> expected;  // interval armed at back-off 0, 1, ...
  };
  const Row rows[] = {
      {"1 ms path: the floor doubles", 32, 8,
       {5000, 10000, 20000, 40000, 60000, 60000, 60000, 60000, 60000, 60000, 60000, 60000}},
      {"no RTT sample (3 s base)", 0, 12000,
       {6200, 12200, 24200, 48200, 60000, 60000, 60000, 60000, 60000, 60000, 60000, 60000}},
      {"1 s path: the estimate is above the floor", 32000, 8000,
       {8200, 16200, 32200, 60000, 60000, 60000, 60000, 60000, 60000, 60000, 60000, 60000}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    tcpcb tp{};
    tp.t_state = TCPS_ESTABLISHED;
    tp.t_srtt = r.srtt;
    tp.t_rttvar = r.rttvar;
    tp.t_rttmin = 3;
    for (size_t i = 0; i < r.expected.size(); i++) {
      tp.t_rxtshift = static_cast<int>(i);
      EXPECT_EQ(tcp_persist_timeout(&tp), r.expected[i]) << "back-off " << i;
    }
  }
}

// Keep-alive probes go out with sequence snd_una - 1; on a connection that
// agreed on timestamps they carry them, like every other segment of it.
TEST_F(TcpSubr, KeepAliveProbeCarriesTimestampsWhenAgreed) {
  struct Row {
    const char* reason;
    Bytes syn_opts;
    bool ts;
  };
  const Row rows[] = {
      {"timestamps agreed", cat({opt_mss(1440), opt_ts(4000, 0)}), true},
      {"no timestamps", opt_mss(1440), false},
  };
  uint16_t port = 41700;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    Conn c = open(port, r.syn_opts);
    ASSERT_GE(c.fd, 0);
    int error = 0;
    const int on = 1;
    ASSERT_EQ(ovtcpip_setsockopt(c.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on, &error), 0);
    ASSERT_TRUE(with_tcpcb(port, [](tcpcb* tp) {
      callout_reset(tp->tt_keep, 1, tcp_timer_keep, tp);
    }));
    std::vector<Out> out;
    for (int i = 0; i < 20000 && out.empty(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      out = sent();
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TH_ACK);
    EXPECT_EQ(out[0].seq, c.rcv - 1) << "one below snd_una, which the peer must answer";
    EXPECT_EQ(out[0].ack, c.snd);
    EXPECT_TRUE(out[0].data.empty());
    EXPECT_EQ(out[0].has_ts, r.ts);
    if (r.ts) {
      EXPECT_EQ(out[0].tsecr, 5000u) << "the peer's latest timestamp (open's ACK)";
      EXPECT_FALSE(TSTMP_LT(out[0].tsval, c.synack.tsval)) << "our clock never runs back";
    }
    port++;
  }
}

TEST_F(TcpSubr, IsnsForTheSameEndpointsAdvanceByFourToEightK) {
  open(41200);
  std::vector<tcp_seq> isns;
  ASSERT_TRUE(with_tcpcb(41200, [&](tcpcb* tp) {
    for (int i = 0; i < 20; i++) isns.push_back(tcp_new_isn(tp));
  }));
  for (size_t i = 1; i < isns.size(); i++) {
    const uint32_t step = isns[i] - isns[i - 1];
    EXPECT_GE(step, 4096u);
    EXPECT_LE(step, 8191u + 10485u) << "a clock tick may add its share";
  }
}

// A connection dropped by its timers reports the last ICMP error it noted
// rather than a bare time-out, and tells the peer with RST|ACK.
TEST_F(TcpSubr, TimedOutDropReportsTheSoftError) {
  Conn c = open(41300);
  INP_INFO_WLOCK(&tcbinfo);
  inpcb* inp = in6_pcblookup_hash(&tcbinfo, &kPeer, htons(41300), &kLocal, htons(kListenPort), 0);
  ASSERT_NE(inp, nullptr);
  INP_LOCK(inp);
  tcpcb* tp = intotcpcb(inp);
  tp->t_softerror = EHOSTUNREACH;
  tcp_drop(tp, ETIMEDOUT);
  INP_INFO_WUNLOCK(&tcbinfo);
  const std::vector<Out> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, TH_RST | TH_ACK);
  char b[4];
  int error = 0;
  EXPECT_EQ(ovtcpip_recvfrom(c.fd, b, sizeof b, 0, nullptr, nullptr, &error), -1);
  EXPECT_EQ(error, EHOSTUNREACH);
}

// ICMPv6 checksum over the pseudo-header and message.
uint16_t icmp6_sum(const Bytes& p) {
  uint32_t sum = 0;
  const size_t len = p.size() - 40;
  for (size_t i = 8; i < 40; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  sum += static_cast<uint32_t>(len) + 58;
  for (size_t i = 40; i < p.size(); i += 2)
    sum += static_cast<uint32_t>(p[i] << 8 | (i + 1 < p.size() ? p[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Packet too big from the peer's side, quoting our segment with sequence seq.
Bytes too_big(uint16_t peer_port, uint32_t seq, uint32_t mtu) {
  Bytes quoted = packet_of({.sport = kListenPort, .dport = peer_port, .seq = seq,
                            .flags = TH_ACK, .src = kLocal, .dst = kPeer});
  Bytes msg(8);
  msg[0] = 2;  // packet too big
  put32(msg, 4, mtu);
  msg.insert(msg.end(), quoted.begin(), quoted.end());
  Bytes p = ip6_test::packet(58, msg, kPeer, kLocal);
  const uint16_t s = icmp6_sum(p);
  p[42] = static_cast<uint8_t>(s >> 8);
  p[43] = static_cast<uint8_t>(s);
  return p;
}

// Only a report quoting data we sent and that is not yet acknowledged lowers
// the segment size: anything else may come from an off-path sender.
TEST_F(TcpSubr, PacketTooBigActsOnlyOnUnacknowledgedSequenceNumbers) {
  struct Row {
    const char* reason;
    int64_t seq_from_una;  // quoted sequence relative to snd_una
    bool acts;
  };
  const Row rows[] = {
      {"first unacknowledged byte", 0, true},
      {"inside the flight", 1500, true},
      {"already acknowledged", -1, false},
      {"never sent (snd_max)", 3000, false},
      {"far away", 1 << 30, false},
  };
  uint16_t port = 41400;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    tcp_hc_purge(reinterpret_cast<void*>(1));
    Conn c = open(port, opt_mss(1440));
    int error = 0;
    const Bytes data = ip6_test::pattern(3000);
    ASSERT_EQ(ovtcpip_send(c.fd, data.data(), data.size(), 0, &error), 3000) << error;
    sent();
    ip6_input(ip6_test::to_mbuf(too_big(port, c.rcv + static_cast<uint32_t>(r.seq_from_una), 1280)));
    uint32_t maxseg = 0;
    ASSERT_TRUE(with_tcpcb(port, [&](tcpcb* tp) { maxseg = tp->t_maxseg; }));
    const std::vector<Out> out = sent();
    in_conninfo key = peer_key();
    EXPECT_EQ(tcp_hc_getmtu(&key), r.acts ? 1280u : 0u) << "what the host cache keeps for later";
    if (r.acts) {
      EXPECT_EQ(maxseg, 1220u) << "1280 less 60 bytes of headers";
      ASSERT_FALSE(out.empty()) << "the flight is sent again in smaller segments";
      EXPECT_EQ(out[0].seq, c.rcv);
      EXPECT_LE(out[0].data.size(), 1220u);
    } else {
      EXPECT_EQ(maxseg, 1440u);
      EXPECT_TRUE(out.empty());
    }
    port++;
  }
}

TEST_F(TcpSubr, SocketOptionsAtTheTcpLevel) {
  Conn c = open(41500, opt_mss(1440));
  struct Row {
    const char* reason;
    int name;
    int value;
    int error;
  };
  const Row rows[] = {
      {"MSS below the floor (100 + 40 < 216)", TCP_MAXSEG, 100, EINVAL},
      {"MSS above the current one", TCP_MAXSEG, 1441, EINVAL},
      {"smaller MSS", TCP_MAXSEG, 1000, 0},
      {"no delay", TCP_NODELAY, 1, 0},
      {"no push", TCP_NOPUSH, 1, 0},
      {"info is read-only", TCP_INFO, 1, EINVAL},
      {"unknown option", 99, 1, ENOPROTOOPT},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    int error = 0;
    const int rc = ovtcpip_setsockopt(c.fd, IPPROTO_TCP, r.name, &r.value, sizeof r.value, &error);
    EXPECT_EQ(rc, r.error == 0 ? 0 : -1);
    EXPECT_EQ(error, r.error);
  }
  ASSERT_TRUE(with_tcpcb(41500, [](tcpcb* tp) {
    EXPECT_EQ(tp->t_maxseg, 1000u);
    EXPECT_TRUE(tp->t_flags & TF_NODELAY);
    EXPECT_TRUE(tp->t_flags & TF_NOPUSH);
  }));
}

// Default buffer sizes a socket buffer cannot reserve refuse the socket with
// EINVAL and a message naming the limit, instead of a socket that can never
// send; SO_SNDBUF over the limit is refused as before. The default send space
// is the largest one a buffer may take or below it.
TEST_F(TcpSubr, BufferSpacesOverTheSocketBufferMaximumAreRefusedAndSaySo) {
  static_assert(TCP_SENDSPACE_DEFAULT > 32768 && TCP_SENDSPACE_DEFAULT <= int(SB_MAX_ADJ));
  const int send0 = tcp_sendspace, recv0 = tcp_recvspace;
  struct Row {
    const char* reason;
    int send, recv;
    int error;
  };
  const Row rows[] = {
      {"the default", send0, recv0, 0},
      {"both at the maximum", int(SB_MAX_ADJ), int(SB_MAX_ADJ), 0},
      {"send space one over", int(SB_MAX_ADJ) + 1, recv0, EINVAL},
      {"receive space one over", send0, int(SB_MAX_ADJ) + 1, EINVAL},
      {"send space zero", 0, recv0, EINVAL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    tcp_sendspace = r.send;
    tcp_recvspace = r.recv;
    testing::internal::CaptureStderr();
    int error = 0;
    const int fd = ovtcpip_socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP, &error);
    const std::string said = testing::internal::GetCapturedStderr();
    tcp_sendspace = send0;
    tcp_recvspace = recv0;
    if (r.error == 0) {
      ASSERT_GE(fd, 0) << error;
      const int over = int(SB_MAX_ADJ) + 1;
      EXPECT_EQ(ovtcpip_setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &over, sizeof over, &error), -1);
      EXPECT_EQ(error, ENOBUFS);
      ovtcpip_close(fd, &error);
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(error, r.error);
      EXPECT_NE(said.find(std::to_string(SB_MAX_ADJ)), std::string::npos) << said;
    }
  }
}

// A segment with data and FIN that the tunnel refuses for want of buffers
// gives back its whole place in the sequence space, the FIN's included: sent
// again later it starts where it did, and the peer's acknowledgement of all
// of it is taken.
TEST_F(TcpSubr, RefusedSegmentWithFinIsSentAgainFromItsStart) {
  constexpr uint16_t kPort = 41710;
  Conn c = open(kPort);
  ASSERT_GE(c.fd, 0);
  const char data[100] = {};
  int error = 0;
  Capture::get().refuse = 1;
  ASSERT_EQ(ovtcpip_send(c.fd, data, sizeof(data), 0, &error), long(sizeof(data))) << error;
  Capture::get().refuse = 1;
  ASSERT_EQ(ovtcpip_shutdown(c.fd, SHUT_WR, &error), 0) << error;
  EXPECT_EQ(Capture::get().refuse.load(), 0) << "the data and the FIN were offered together";
  EXPECT_TRUE(sent().empty());
  ASSERT_TRUE(with_tcpcb(kPort, [&](tcpcb* tp) {
    EXPECT_EQ(tp->snd_nxt, tp->snd_una) << "nothing left";
    EXPECT_EQ(tp->t_flags & TF_SENTFIN, 0) << "the FIN did not leave";
    (void)tcp_output(tp);
  }));
  const std::vector<Out> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, c.rcv);
  EXPECT_EQ(out[0].data.size(), sizeof(data));
  EXPECT_TRUE(out[0].flags & TH_FIN);
  feed({.sport = kPort, .seq = c.snd, .ack = c.rcv + uint32_t(sizeof(data)) + 1, .flags = TH_ACK});
  EXPECT_EQ(conn_state(kPort), TCPS_FIN_WAIT_2);
}

// A tunnel with a full queue is local flow control, not congestion: the
// refused segment keeps its place in the send buffer (its sequence space
// given back), the congestion window and threshold stay, and once the
// tunnel says it has room the stack sends it, from where it started, on a
// thread of its own.
TEST_F(TcpSubr, FullTunnelPushesDataBackWithoutCuttingTheWindow) {
  constexpr uint16_t kPort = 41720;
  Conn c = open(kPort, opt_mss(1440));
  ASSERT_GE(c.fd, 0);
  uint32_t cwnd = 0, ssthresh = 0;
  ASSERT_TRUE(with_tcpcb(kPort, [&](tcpcb* tp) {
    cwnd = tp->snd_cwnd;
    ssthresh = tp->snd_ssthresh;
  }));
  // Two whole segments: nothing for the Nagle rule to hold back.
  const Bytes data = ip6_test::pattern(2880);
  int error = 0;
  Capture::get().refuse_full = 1;
  ASSERT_EQ(ovtcpip_send(c.fd, data.data(), data.size(), 0, &error), 2880) << error;
  EXPECT_EQ(Capture::get().refuse_full.load(), 0);
  EXPECT_TRUE(sent().empty()) << "nothing after the refused segment in the same call";
  ASSERT_TRUE(with_tcpcb(kPort, [&](tcpcb* tp) {
    EXPECT_EQ(tp->snd_nxt, tp->snd_una);
    EXPECT_EQ(tp->snd_cwnd, cwnd);
    EXPECT_EQ(tp->snd_ssthresh, ssthresh);
  }));
  ovtcpip_qn_output_room();
  size_t bytes = 0;
  const std::vector<Out> out = sent_until([&](const std::vector<Out>& all) {
    bytes = 0;
    for (const Out& o : all) bytes += o.data.size();
    return bytes >= data.size();
  });
  ASSERT_EQ(bytes, data.size());
  uint32_t next = c.rcv;
  for (const Out& o : out) {
    EXPECT_EQ(o.seq, next) << "in order, from the refused segment's start";
    next += uint32_t(o.data.size());
  }
  ASSERT_TRUE(with_tcpcb(kPort, [&](tcpcb* tp) { EXPECT_EQ(tp->snd_cwnd, cwnd); }));
}

// Data the full tunnel refused never left: with nothing else in flight the
// connection has nothing outstanding, times no round trip and runs no
// retransmission timer, so however long the tunnel stays full, the window,
// the threshold and the back-off stay as they were (a timeout there would
// cut the window to one segment and, repeated, drop the connection). A
// second connection, its retransmission timer set to the same timeout, shows
// when that timeout has passed twice over.
TEST_F(TcpSubr, DataRefusedByAFullTunnelRunsNoTimerWhileTheTunnelStaysFull) {
  constexpr uint16_t kPort = 41723, kWitness = 41724;
  tcp_rexmit_min = 200;
  Conn c = open(kPort, opt_mss(1440));
  Conn w = open(kWitness, opt_mss(1440));
  ASSERT_GE(c.fd, 0);
  ASSERT_GE(w.fd, 0);
  const Bytes data = ip6_test::pattern(2880);
  int error = 0;
  Capture::get().refuse_full = 1;
  ASSERT_EQ(ovtcpip_send(c.fd, data.data(), data.size(), 0, &error), 2880) << error;
  ASSERT_EQ(Capture::get().refuse_full.load(), 0);
  uint32_t cwnd = 0, ssthresh = 0;
  int rxtcur = 0;
  ASSERT_TRUE(with_tcpcb(kPort, [&](tcpcb* tp) {
    EXPECT_FALSE(callout_active(tp->tt_rexmt)) << "nothing is in flight";
    EXPECT_EQ(tp->snd_max, tp->snd_una);
    EXPECT_EQ(tp->snd_nxt, tp->snd_una);
    EXPECT_EQ(tp->t_rtttime, 0) << "no round trip is timed for what never left";
    EXPECT_EQ(tp->t_rxtshift, 0);
    cwnd = tp->snd_cwnd;
    ssthresh = tp->snd_ssthresh;
    rxtcur = tp->t_rxtcur;
  }));
  ASSERT_TRUE(with_tcpcb(kWitness, [&](tcpcb* tp) { tp->t_rxtcur = rxtcur; }));
  const Bytes probe = ip6_test::pattern(100);
  ASSERT_EQ(ovtcpip_send(w.fd, probe.data(), probe.size(), 0, &error), 100) << error;
  // The witness's segment and two retransmissions: at least three of its
  // timeouts after ours would have started.
  std::vector<Out> out = sent_until([&](const std::vector<Out>& all) {
    return std::count_if(all.begin(), all.end(),
                         [&](const Out& o) { return o.dport == kWitness && !o.data.empty(); }) >= 3;
  });
  feed({.sport = kWitness, .seq = w.snd, .ack = w.rcv + 100, .flags = TH_ACK});
  for (const Out& o : out) EXPECT_EQ(o.dport, kWitness) << "nothing of the refused data left";
  ASSERT_TRUE(with_tcpcb(kPort, [&](tcpcb* tp) {
    EXPECT_EQ(tp->snd_cwnd, cwnd);
    EXPECT_EQ(tp->snd_ssthresh, ssthresh);
    EXPECT_EQ(tp->t_rxtshift, 0);
    EXPECT_EQ(tp->snd_max, tp->snd_una);
  }));

  // Room: the data leaves and only then is in flight, under a timer.
  ovtcpip_qn_output_room();
  size_t bytes = 0;
  out = sent_until([&](const std::vector<Out>& all) {
    bytes = 0;
    for (const Out& o : all)
      if (o.dport == kPort) bytes += o.data.size();
    return bytes >= data.size();
  });
  ASSERT_GE(bytes, data.size());
  ASSERT_TRUE(with_tcpcb(kPort, [&](tcpcb* tp) {
    EXPECT_EQ(tp->snd_max, tp->snd_una + 2880);
    EXPECT_TRUE(callout_active(tp->tt_rexmt));
  }));
  feed({.sport = kPort, .seq = c.snd, .ack = c.rcv + 2880, .flags = TH_ACK});
}

// An acknowledgement the full tunnel refuses on a connection with nothing in
// flight stays owed and arms neither the retransmission nor the persist timer
// (a connection that only receives must not time out for want of room on our
// side); it leaves once the tunnel has room. The same holds for the ACK that
// answers the peer's FIN in time-wait.
TEST_F(TcpSubr, RefusedAcknowledgementStaysOwedWithoutATimer) {
  constexpr uint16_t kPort = 41721;
  Conn c = open(kPort, opt_mss(1440));
  ASSERT_GE(c.fd, 0);
  Capture::get().refuse_full = 1;
  feed({.sport = kPort, .seq = c.snd, .ack = c.rcv, .flags = TH_ACK, .data = ip6_test::pattern(500)});
  EXPECT_EQ(Capture::get().refuse_full.load(), 0) << "the ACK was offered at once";
  EXPECT_TRUE(sent().empty());
  ASSERT_TRUE(with_tcpcb(kPort, [](tcpcb* tp) {
    EXPECT_FALSE(callout_active(tp->tt_rexmt)) << "nothing is in flight";
    EXPECT_FALSE(callout_active(tp->tt_persist));
    EXPECT_TRUE(tp->t_flags & TF_ACKNOW) << "the ACK is still owed";
  }));
  ovtcpip_qn_output_room();
  std::vector<Out> out = sent_until([](const std::vector<Out>& all) { return !all.empty(); });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, c.snd + 500);
  EXPECT_TRUE(out[0].data.empty());
  c.snd += 500;

  // Time-wait: our FIN acknowledged, the peer's FIN answered by a refused ACK.
  int error = 0;
  ASSERT_EQ(ovtcpip_shutdown(c.fd, SHUT_WR, &error), 0) << error;
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].flags & TH_FIN);
  feed({.sport = kPort, .seq = c.snd, .ack = c.rcv + 1, .flags = TH_ACK});
  Capture::get().refuse_full = 1;
  feed({.sport = kPort, .seq = c.snd, .ack = c.rcv + 1, .flags = TH_ACK | TH_FIN});
  EXPECT_EQ(Capture::get().refuse_full.load(), 0);
  EXPECT_EQ(conn_state(kPort), TCPS_TIME_WAIT);
  EXPECT_TRUE(sent().empty());
  ovtcpip_qn_output_room();
  out = sent_until([](const std::vector<Out>& all) { return !all.empty(); });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, TH_ACK);
  EXPECT_EQ(out[0].ack, c.snd + 1) << "the peer's FIN acknowledged";
}

// A SYN-ACK the full tunnel refuses keeps its cache entry: the entry's own
// timer answers again and the handshake completes.
TEST_F(TcpSubr, RefusedSynAckIsSentAgainByItsTimer) {
  constexpr uint16_t kPort = 41722;
  Capture::get().refuse_full = 1;
  feed({.sport = kPort, .seq = 1000, .flags = TH_SYN, .opts = opt_mss(1440)});
  EXPECT_EQ(Capture::get().refuse_full.load(), 0);
  EXPECT_TRUE(sent().empty());
  const std::vector<Out> out = sent_until([](const std::vector<Out>& all) { return !all.empty(); });
  ASSERT_EQ(out.size(), 1u) << "the entry's timer answers again (3 s)";
  EXPECT_EQ(out[0].flags, TH_SYN | TH_ACK);
  EXPECT_EQ(out[0].ack, 1001u);
  feed({.sport = kPort, .seq = 1001, .ack = out[0].seq + 1, .flags = TH_ACK});
  int error = 0;
  const int fd = ovtcpip_accept(listen_fd_, nullptr, nullptr, &error);
  ASSERT_GE(fd, 0) << error;
  fds_.push_back(fd);
  EXPECT_EQ(conn_state(kPort), TCPS_ESTABLISHED);
}

// A writer asleep for room in a full send buffer is woken once a third of the
// buffer is free again, not by every acknowledgement that frees a segment or
// two (each wake-up would find too little room and sleep again); a writer
// whose whole write fits in less is woken as soon as it fits.
TEST_F(TcpSubr, SleepingWriterWakesOnceAThirdOfItsBufferIsFree) {
  struct Row {
    const char* why;
    uint16_t port;
    long bytes;  // 0: twice the buffer
  };
  const Row rows[] = {
      {"a write larger than the buffer", 41700, 0},
      {"a write of 1000 bytes", 41701, 1000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    Conn c = open(r.port, opt_mss(1440));
    ASSERT_GE(c.fd, 0);
    std::vector<char> chunk(65536, 'x');
    int error = 0;
    while (ovtcpip_send(c.fd, chunk.data(), chunk.size(), 0, &error) > 0) {
    }
    ASSERT_EQ(error, EWOULDBLOCK) << "the buffer is full";
    socket* so = nullptr;
    ASSERT_TRUE(with_tcpcb(r.port, [&](tcpcb* tp) { so = tp->t_inpcb->socket; }));
    SOCK_LOCK(so);
    so->so_state &= ~SS_NBIO;  // the writer below blocks
    SOCK_UNLOCK(so);
    const auto snd = [&](bool* asleep, long* space) {
      SOCKBUF_LOCK(&so->so_snd);
      *asleep = (so->so_snd.sb_flags & SB_WAIT) != 0;
      *space = sbspace(&so->so_snd);
      SOCKBUF_UNLOCK(&so->so_snd);
    };
    // The connection rounded its buffer to whole segments.
    const long third = long(so->so_snd.sb_hiwat / 3);
    const long bytes = r.bytes > 0 ? r.bytes : 2 * long(so->so_snd.sb_hiwat);
    const long wake_at = bytes < third ? bytes : third;
    std::vector<char> big(size_t(bytes), 'y');
    std::atomic<bool> done{false};
    std::thread writer([&] {
      int e = 0;
      ovtcpip_send(c.fd, big.data(), big.size(), 0, &e);
      done = true;
    });
    // The deadline is far beyond any machine's pace: it turns a fault into a
    // failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto stuck = [&](const char* what) {
      if (std::chrono::steady_clock::now() <= deadline) return false;
      ADD_FAILURE() << what;
      abort_fd(c.fd);
      writer.join();
      forget(c.fd);
      return true;
    };
    bool asleep = false;
    long space = 0;
    for (snd(&asleep, &space); !asleep; snd(&asleep, &space)) {
      if (stuck("the writer never went to sleep")) return;
      std::this_thread::yield();
    }
    ASSERT_LT(space, wake_at);
    // The peer acknowledges each data segment on its own, as it comes; the
    // stack sends more as the window moves, until the writer is done.
    int acks_before_wake = 0;
    long room_at_wake = -1;
    while (!done) {
      if (stuck("the writer was never done")) return;
      const std::vector<Out> out = sent();
      for (const Out& o : out) {
        if (o.data.empty()) continue;
        // Taken before the acknowledgement, while the writer still sleeps:
        // once woken it writes and the room shrinks again.
        snd(&asleep, &space);
        const long room = space + long(o.data.size());
        feed({.sport = r.port, .seq = c.snd, .ack = o.seq + uint32_t(o.data.size()), .flags = TH_ACK});
        if (room_at_wake < 0) {
          snd(&asleep, &space);
          if (asleep && !done)
            ++acks_before_wake;
          else
            room_at_wake = room;
        }
      }
      if (out.empty()) std::this_thread::yield();
    }
    writer.join();
    EXPECT_GE(room_at_wake, wake_at) << "after " << acks_before_wake << " acknowledgements";
    EXPECT_LT(room_at_wake, wake_at + 1440) << "woken by the acknowledgement that made room";
    if (r.bytes == 0) EXPECT_GT(acks_before_wake, 10) << "the acknowledgements freed a segment each";
    // The closing connection leaves its round-trip samples in the host cache.
    abort_fd(c.fd);
    forget(c.fd);
    tcp_hc_purge(reinterpret_cast<void*>(1));
    sent();  // what the first connection still sent is not the next one's
  }
}

// Active close from the stack, completed by the peer: the connection waits in
// time-wait; with the 25 records all taken, the oldest is ended early.
TEST_F(TcpSubr, TimeWaitRecordsAreCappedAndTheOldestGivesWay) {
  constexpr int kConns = 26;
  const uint16_t base = 41600;
  // Records that do not expire while the test runs, whatever the slow timer does.
  tcp_msl = 60000;
  for (int i = 0; i < kConns; i++) {
    const uint16_t port = static_cast<uint16_t>(base + i);
    Conn c = open(port);
    int error = 0;
    ASSERT_EQ(ovtcpip_close(c.fd, &error), 0);
    forget(c.fd);
    std::vector<Out> fin = sent();
    ASSERT_EQ(fin.size(), 1u);
    ASSERT_TRUE(fin[0].flags & TH_FIN);
    feed({.sport = port, .seq = c.snd, .ack = c.rcv + 1, .flags = TH_ACK | TH_FIN});
    sent();
    ASSERT_EQ(conn_state(port), TCPS_TIME_WAIT) << "connection " << i;
  }
  EXPECT_EQ(tcp_timer_twq_length(), 25);
  EXPECT_EQ(conn_state(base), -1) << "the oldest time-wait was ended for the newest";
  EXPECT_EQ(conn_state(static_cast<uint16_t>(base + 1)), TCPS_TIME_WAIT);
  // Let them all expire now, for the teardown's reaping.
  tcp_msl = 0;
  INP_INFO_WLOCK(&tcbinfo);
  for (int i = 1; i < kConns; i++) {
    inpcb* inp = in6_pcblookup_hash(&tcbinfo, &kPeer, htons(static_cast<uint16_t>(base + i)),
                                    &kLocal, htons(kListenPort), 0);
    if (inp != nullptr && (inp->vflag & INPV_TIMEWAIT)) tcp_timer_2msl_reset(intotw(inp), 1);
  }
  INP_INFO_WUNLOCK(&tcbinfo);
}

// With every socket taken, a new connection ends one orphan for its room:
// one whose peer takes nothing more, the oldest of the client (address, or
// IPv6 /64) that holds the most such; one whose peer is still taking the
// answer only when there is no other. The newcomer is served, and every
// other orphan stays as it was.
TEST_F(TcpSubr, ANewConnectionWithTheSocketsAllTakenEndsTheOldestStuckOrphanOfTheClientWithTheMost) {
  struct Row {
    const char* what;
    std::vector<Orphan> orphans;  // oldest first
    size_t dropped;               // which one goes
  };
  const in6_addr a = peer_on(0xa, 1), b = peer_on(0xb, 1);
  const Taking all = Taking::kAllOfIt, tail = Taking::kTheTail, shut = Taking::kShutWindow,
               silent = Taking::kSilent;
  const Row rows[] = {
      {"one address holds the most",
       {{peer_on(0xb, 1), 42001}, {peer_on(0xa, 1), 42002}, {peer_on(0xa, 1), 42003},
        {peer_on(0xb, 1), 42004}, {peer_on(0xa, 1), 42005}, {peer_on(0xc, 1), 42006}},
       1},
      {"addresses of one /64 are one client",
       {{peer_on(0xb, 1), 42101}, {peer_on(0xa, 1), 42102}, {peer_on(0xa, 2), 42103},
        {peer_on(0xb, 1), 42104}, {peer_on(0xa, 3), 42105}, {peer_on(0xc, 1), 42106}},
       1},
      {"a shut window goes before a client reading two tails",
       {{a, 42301, tail}, {a, 42302, tail}, {b, 42303, shut}}, 2},
      {"a silent peer's goes before a client reading two tails",
       {{a, 42401, tail}, {b, 42402, silent}, {a, 42403, tail}}, 1},
      {"stuck ones counted by client among themselves: 1 stuck of 3 against 2 of 2",
       {{a, 42501, tail}, {b, 42502, shut}, {a, 42503, tail}, {a, 42504, shut}, {b, 42505, silent}}, 1},
      {"stuck ones counted by client among themselves: 2 stuck of 3 against 1 of 3",
       {{b, 42601, tail}, {a, 42602, silent}, {b, 42603, tail}, {a, 42604, shut}, {b, 42605, shut},
        {a, 42606, tail}},
       1},
      {"an answer taken whole (FIN_WAIT_2) goes before a client reading two tails",
       {{a, 42701, tail}, {a, 42702, tail}, {b, 42703, all}}, 2},
      {"an answer taken whole but our FIN goes before a client reading two tails",
       {{a, 42801, tail}, {b, 42802, Taking::kAllButFin}, {a, 42803, tail}}, 1},
      {"with every peer reading, the client with the most still gives one up",
       {{a, 42901, tail}, {b, 42902, tail}, {b, 42903, tail}}, 1},
      {"a tail taken again after a retransmission is being read",
       {{a, 42911, tail}, {b, 42912, Taking::kTheTailAgain}, {a, 42913, tail}}, 0},
      {"a tail whose last segment left long after the peer's last ACK is being read",
       {{a, 42921, tail}, {b, 42922, Taking::kTheTailLate}, {a, 42923, tail}}, 0},
      {"a peer that answers the retransmission with ACKs of nothing new goes before a client reading two tails",
       {{a, 42931, tail}, {b, 42932, Taking::kDupAcks}, {a, 42933, tail}}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<Orphan> orphans = row.orphans;
    // Open connections take the sockets the orphans leave; the orphans are
    // made last, so that no timer of theirs runs before the newcomer comes.
    std::vector<int> held = take_every_socket(static_cast<int>(orphans.size()));
    for (Orphan& o : orphans) {
      make_orphan(o);
      ASSERT_NE(o.state, -1);
    }
    ASSERT_TRUE(sockets_all_taken());
    // The newcomer's handshake; its completing ACK wants a socket.
    std::vector<Out> out = newcomer_completes();
    // (The persist timer of a shut window may have sent its probe.)
    std::erase_if(out, [&](const Out& s) {
      return !(s.flags & TH_RST) && std::any_of(orphans.begin(), orphans.end(), [&](const Orphan& o) {
               return o.taking == Taking::kShutWindow && o.port == s.dport;
             });
    });
    ASSERT_EQ(out.size(), 1u) << "one reset, nothing else";
    EXPECT_TRUE(out[0].flags & TH_RST);
    const Orphan& gone = orphans[row.dropped];
    EXPECT_TRUE(IN6_ARE_ADDR_EQUAL(&out[0].dst, &gone.peer));
    EXPECT_EQ(out[0].dport, gone.port);
    int error = 0;
    const int fd = ovtcpip_accept(listen_fd_, nullptr, nullptr, &error);
    EXPECT_GE(fd, 0) << "the newcomer was refused: " << error;
    if (fd >= 0) held.push_back(fd);
    for (size_t i = 0; i < orphans.size(); i++)
      EXPECT_EQ(conn_state(orphans[i].port, kListenPort, orphans[i].peer), i == row.dropped ? -1 : orphans[i].state)
          << "orphan " << i;
    // The peers end what is left.
    for (const Orphan& o : orphans)
      feed({.sport = o.port, .seq = o.snd, .flags = TH_RST, .src = o.peer});
    abort_all(held);
    sent();
    ASSERT_FALSE(sockets_all_taken());
  }
}

// While there is room, no orphan is ended for a new connection, least of all
// one whose last bytes are still on their way.
TEST_F(TcpSubr, OrphansStayWhileThereIsRoom) {
  struct Row {
    const char* what;
    size_t unsent;  // bytes written just before the close
    uint16_t win;   // the peer's window
  };
  const Row rows[] = {
      {"the answer's tail goes out as the peer acknowledges", 6000, 1000},
      {"the answer taken whole, the peer's FIN awaited", 0, 65535},
  };
  uint16_t port = 42200;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const uint16_t orphan_port = ++port;
    Conn c = open(orphan_port, opt_mss(1000), row.win);
    ASSERT_GE(c.fd, 0);
    int error = 0;
    if (row.unsent > 0) {
      std::vector<uint8_t> data(row.unsent, 'o');
      ASSERT_EQ(ovtcpip_send(c.fd, data.data(), data.size(), 0, &error), long(row.unsent)) << error;
    }
    ASSERT_EQ(ovtcpip_close(c.fd, &error), 0);
    forget(c.fd);
    uint32_t acked = c.rcv;
    for (const Out& o : sent())
      acked = std::max(acked, o.seq + static_cast<uint32_t>(o.data.size()) + ((o.flags & TH_FIN) ? 1 : 0));
    // The peer acknowledges what it has: the tail goes on, or the FIN is
    // taken. (An acknowledgement of sent data also keeps the retransmission
    // timer at the test's minute, so that nothing is resent meanwhile.)
    feed({.sport = orphan_port, .seq = c.snd, .ack = acked, .flags = TH_ACK, .win = row.win});
    sent();
    const int state = conn_state(orphan_port);
    ASSERT_EQ(state, row.unsent > 0 ? TCPS_FIN_WAIT_1 : TCPS_FIN_WAIT_2);
    std::vector<int> held;
    for (int i = 0; i < 8; i++) {
      Conn n = open(++port, opt_mss(1440), 65535, peer_on(0xd, 1));
      ASSERT_GE(n.fd, 0);
      held.push_back(n.fd);
    }
    EXPECT_EQ(conn_state(orphan_port), state) << "the orphan was ended with room to spare";
    feed({.sport = orphan_port, .seq = c.snd, .flags = TH_RST});
    abort_all(held);
    sent();
  }
}

// accept takes a completed connection off the queue, holding a reference,
// then gives it its descriptor (soaccept clears SS_NOFDREF). In between the
// socket has SS_NOFDREF and no queue, as an orphan has; so does one a
// listener's close takes off its queue to abort it, which holds a reference
// too. Neither is an orphan to end.
TEST_F(TcpSubr, AConnectionBeingAcceptedIsNotTakenForAnOrphan) {
  constexpr uint16_t kPort = 45000;
  feed({.sport = kPort, .seq = 1000, .flags = TH_SYN, .opts = opt_mss(1440)});
  std::vector<Out> out = sent();
  ASSERT_EQ(out.size(), 1u);
  feed({.sport = kPort, .seq = 1001, .ack = out[0].seq + 1, .flags = TH_ACK});
  sent();
  socket* so = nullptr;
  ASSERT_TRUE(with_tcpcb(kPort, [&](tcpcb* tp) { so = tp->t_inpcb->socket; }));
  // What kern_accept does before soaccept.
  ACCEPT_LOCK();
  socket* head = so->so_head;
  const bool queued = head != nullptr && (so->so_qstate & SQ_COMP);
  if (queued) {
    soq_remove(&head->so_comp, so);
    head->so_qlen--;
    SOCK_LOCK(so);
    soref(so);
    SOCK_UNLOCK(so);
    so->so_qstate &= ~SQ_COMP;
    so->so_head = nullptr;
  }
  ACCEPT_UNLOCK();
  ASSERT_TRUE(queued);
  std::vector<int> held = take_every_socket();
  ASSERT_TRUE(sockets_all_taken());
  out = newcomer_completes();
  bool reset = false;
  for (const Out& o : out) reset = reset || ((o.flags & TH_RST) && o.dport == kPort);
  EXPECT_FALSE(reset) << "the connection being accepted was reset as an orphan";
  sockaddr* sa = nullptr;
  const int accept_error = soaccept(so, &sa);
  std::free(sa);
  EXPECT_EQ(accept_error, 0) << "accept of a live connection fails";
  // The descriptor's close, then the rest ends.
  soclose(so);
  feed({.sport = kPort, .seq = 1001, .flags = TH_RST});
  int error = 0;
  const int fd = ovtcpip_accept(listen_fd_, nullptr, nullptr, &error);
  if (fd >= 0) held.push_back(fd);
  abort_all(held);
  sent();
}

// A reset buys the newcomer nothing when the listen queue refuses it anyway.
TEST_F(TcpSubr, NoOrphanIsEndedForANewcomerTheListenQueueRefuses) {
  constexpr uint16_t kSmallPort = 81;
  int error = 0;
  const int lfd = ovtcpip_socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP, &error);
  ASSERT_GE(lfd, 0) << error;
  sockaddr_in6 a{};
  a.sin6_len = sizeof(a);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kSmallPort);
  ASSERT_EQ(ovtcpip_bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a), &error), 0) << error;
  ASSERT_EQ(ovtcpip_listen(lfd, 0, &error), 0) << error;  // takes one completed connection
  ASSERT_EQ(ovtcpip_set_async(lfd, &error), 0) << error;
  // An orphan (our FIN acknowledged).
  const in6_addr op = peer_on(0xa, 1);
  Conn o = open(46000, opt_mss(1440), 65535, op);
  ASSERT_GE(o.fd, 0);
  ASSERT_EQ(ovtcpip_close(o.fd, &error), 0);
  forget(o.fd);
  sent();
  feed({.sport = 46000, .seq = o.snd, .ack = o.rcv + 1, .flags = TH_ACK, .src = op});
  sent();
  ASSERT_EQ(conn_state(46000, kListenPort, op), TCPS_FIN_WAIT_2);
  // Leave one socket.
  std::vector<int> held = take_every_socket(1);
  // Two handshakes to the small listener; the first takes the last socket
  // and its queue's one place.
  const in6_addr x = peer_on(0xb, 1), n = peer_on(0xc, 1);
  feed({.sport = 47000, .dport = kSmallPort, .seq = 1000, .flags = TH_SYN, .opts = opt_mss(1440), .src = x});
  std::vector<Out> sx = sent();
  feed({.sport = 47001, .dport = kSmallPort, .seq = 1000, .flags = TH_SYN, .opts = opt_mss(1440), .src = n});
  std::vector<Out> sn = sent();
  ASSERT_EQ(sx.size(), 1u);
  ASSERT_EQ(sn.size(), 1u);
  feed({.sport = 47000, .dport = kSmallPort, .seq = 1001, .ack = sx[0].seq + 1, .flags = TH_ACK, .src = x});
  sent();
  ASSERT_TRUE(sockets_all_taken());
  feed({.sport = 47001, .dport = kSmallPort, .seq = 1001, .ack = sn[0].seq + 1, .flags = TH_ACK, .src = n});
  std::vector<Out> out = sent();
  bool orphan_reset = false;
  for (const Out& s : out) orphan_reset = orphan_reset || ((s.flags & TH_RST) && s.dport == 46000);
  const int q1 = ovtcpip_accept(lfd, nullptr, nullptr, &error);
  const int q2 = ovtcpip_accept(lfd, nullptr, nullptr, &error);
  EXPECT_FALSE(orphan_reset) << "an orphan was reset for a newcomer the queue refuses all the same";
  for (int f : {q1, q2})
    if (f >= 0) abort_fd(f);
  feed({.sport = 46000, .seq = o.snd, .flags = TH_RST, .src = op});
  abort_all(held);
  ovtcpip_close(lfd, &error);
  sent();
}

TEST_F(TcpSubr, HostCacheMergesAndEvicts) {
  tcp_hc_purge(reinterpret_cast<void*>(1));
  in_conninfo a = peer_key();
  hc_metrics_lite got{};
  tcp_hc_get(&a, &got);
  EXPECT_EQ(got.rmx_rtt, 0u) << "an unknown host has no metrics";
  EXPECT_EQ(got.rmx_mtu, 0u);

  struct Row {
    uint32_t rtt;
    uint32_t expected;
    const char* reason;
  };
  const Row rows[] = {
      {100, 100, "first value is taken"},
      {300, 200, "later ones are averaged"},
      {0, 200, "zero leaves the value"},
  };
  for (const Row& r : rows) {
    hc_metrics_lite m{};
    m.rmx_rtt = r.rtt;
    tcp_hc_update(&a, &m);
    tcp_hc_get(&a, &got);
    EXPECT_EQ(got.rmx_rtt, r.expected) << r.reason;
  }

  // 31 addresses in one bucket: the least recently used one gives way.
  std::vector<in_conninfo> keys;
  for (uint32_t i = 0; i < 31; i++) {
    in_conninfo k = peer_key();
    k.foreign_addr.s6_addr32[1] = htonl(i << 16);  // xor of the words keeps the bucket
    k.foreign_addr.s6_addr32[2] = htonl(i << 16);
    keys.push_back(k);
  }
  const unsigned bucket = tcp_hc_hash(&keys[0]);
  for (const in_conninfo& k : keys) {
    ASSERT_EQ(tcp_hc_hash(&k), bucket);
    tcp_hc_updatemtu(&k, 1400);
  }
  EXPECT_EQ(tcp_hc_getmtu(&keys[0]), 0u) << "the oldest entry was taken over";
  EXPECT_EQ(tcp_hc_getmtu(&keys[30]), 1400u);
  EXPECT_EQ(tcp_hc_getmtu(&keys[1]), 1400u);
  tcp_hc_purge(reinterpret_cast<void*>(1));
  EXPECT_EQ(tcp_hostcache.cache_count.load(), 0u);
}

}  // namespace

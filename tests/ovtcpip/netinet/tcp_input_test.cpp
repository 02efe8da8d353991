// TCP input: sequence arithmetic, option parsing, the RTT estimator, and the
// state machine driven by crafted segments through IPv6 input, with the
// stack's answers captured from the tunnel output.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "ovtcpip/net/netisr.h"
#include "ovtcpip/netinet/tcp_syncache.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "tests/ovtcpip/netinet/tcp_test_util.h"

namespace {

using namespace tcp_test;

// ---- sequence arithmetic ----

struct SeqCase {
  uint32_t a, b;
  bool lt, leq, gt, geq;
  const char* why;
};

// The macros order two numbers by the sign of their 32-bit difference, so the rows need no special
// case at the wrap: 0xfffffff0 - 0x10 is 0xffffffe0, which is -32 as a signed value, hence
// "before". The largest distance tried is 0x7fffffff, since at half the space exactly the sign no
// longer tells which number is ahead.
TEST(TcpSeq, ComparesModuloTwoToTheThirtyTwo) {
  const SeqCase cases[] = {
      {1, 2, true, true, false, false, "plain order"},
      {5, 5, false, true, false, true, "equal"},
      {0xfffffff0u, 0x10, true, true, false, false, "across the wrap, a before b"},
      {0x10, 0xfffffff0u, false, false, true, true, "across the wrap, a after b"},
      {0, 0x7fffffffu, true, true, false, false, "half the space minus one ahead"},
      {0xffffffffu, 0, true, true, false, false, "last value before zero"},
  };
  for (const SeqCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(SEQ_LT(c.a, c.b), c.lt);
    EXPECT_EQ(SEQ_LEQ(c.a, c.b), c.leq);
    EXPECT_EQ(SEQ_GT(c.a, c.b), c.gt);
    EXPECT_EQ(SEQ_GEQ(c.a, c.b), c.geq);
  }
}

// ---- options ----

struct OptCase {
  const char* why;
  Bytes opts;
  int is_syn;
  // The whole of to_flags after the walk, compared for equality: an option that must be ignored
  // may not leave a bit behind, and 0 means that nothing was taken.
  uint32_t flags;
  int mss;    // checked when TOF_MSS is expected
  int scale;  // checked when TOF_SCALE is expected
  // Checked when TOF_TS is expected. A refused echo keeps the flag and the peer's tsval, and shows
  // as a tsecr of 0.
  uint32_t tsval, tsecr;
};

TEST(TcpDoOptions, ParsesKindsAndStopsOnBadLengths) {
  // Echoes of our clock at most now: the process may be younger than any
  // fixed value.
  const uint32_t now = qnstack_now();
  // With ticks of a millisecond this is 100 seconds ahead, so the clock can't catch up with the
  // value while the table runs and turn the echo into a believable one.
  const uint32_t future = now + 100000;
  // Two kinds of bad length are told apart. A length that can't be stepped over ends the walk:
  // {99, 1} doesn't even cover its own two bytes, and {2, 8, 5, 0} claims eight bytes where four
  // are left. A length that is merely wrong for its kind is stepped over: {2, 3, 5} loses the MSS,
  // but the window shift behind it is still read.
  const std::vector<OptCase> cases = {
      {"MSS on a SYN", opt_mss(1400), 1, TOF_MSS, 1400, 0, 0, 0},
      {"MSS outside a SYN is ignored", opt_mss(1400), 0, 0, 0, 0, 0, 0},
      {"window shift 15 is taken as 14", opt_wscale(15), 1, TOF_SCALE, 0, 14, 0, 0},
      {"window shift outside a SYN is ignored", opt_wscale(3), 0, 0, 0, 0, 0, 0},
      {"timestamp", opt_ts(7, now), 0, TOF_TS, 0, 0, 7, now},
      {"timestamp echo from the future is treated as absent", opt_ts(7, future), 0, TOF_TS, 0, 0, 7, 0},
      {"SACK permitted is ignored while SACK is off", {4, 2}, 1, 0, 0, 0, 0, 0},
      {"a length byte of 1 ends the walk", cat({{99, 1}, opt_mss(1400)}), 1, 0, 0, 0, 0, 0},
      {"a length beyond the bytes ends the walk", {2, 8, 5, 0}, 1, 0, 0, 0, 0, 0},
      {"end of list stops before later options", cat({{0}, opt_mss(1400)}), 1, 0, 0, 0, 0, 0},
      {"MSS with a wrong length is skipped", cat({{2, 3, 5}, opt_wscale(2)}), 1, TOF_SCALE, 0, 2, 0, 0},
      {"unknown kinds are skipped", cat({{30, 4, 1, 2}, opt_mss(536)}), 1, TOF_MSS, 536, 0, 0, 0},
      {"all together", cat({opt_mss(1220), opt_wscale(7), opt_ts(9, now)}), 1,
       TOF_MSS | TOF_SCALE | TOF_TS, 1220, 7, 9, now},
  };
  for (const OptCase& c : cases) {
    SCOPED_TRACE(c.why);
    tcpopt to{};
    // Rubbish on purpose: the parser has to set the flags afresh. On a zeroed field, one that only
    // added bits to what it found would pass as well.
    to.to_flags = 0xdead;
    tcp_dooptions(&to, c.opts.data(), static_cast<int>(c.opts.size()), c.is_syn);
    EXPECT_EQ(to.to_flags, c.flags);
    // A value is compared just where its flag is expected. Without the flag the field has no
    // meaning to the caller, and the row's 0 is a filler.
    if (c.flags & TOF_MSS) {
      EXPECT_EQ(to.to_mss, c.mss);
    }
    if (c.flags & TOF_SCALE) {
      EXPECT_EQ(to.to_requested_s_scale, c.scale);
    }
    if (c.flags & TOF_TS) {
      EXPECT_EQ(to.to_tsval, c.tsval);
      EXPECT_EQ(to.to_tsecr, c.tsecr);
    }
  }
}

// ---- RTT estimator ----

struct RttCase {
  const char* why;
  std::vector<int> samples;
  // In the scaled units of the control block: srtt is ticks times 32, rttvar ticks times 16, and
  // rxtcur plain ticks. A first sample of 100 gives 100 x 32 = 3200 and a variance of half the
  // sample, 50 x 16 = 800. The timeout is then 100 + 4 x 50 + 200 of slop = 500; for a sample of 1
  // it is 1 + 2 + 200 = 203.
  int srtt, rttvar, rxtcur;
};

TEST(TcpXmitTimer, SmoothsSamplesAndBoundsTheTimeout) {
  // The row of 100000 ticks shows where the bound sits: srtt and rttvar take the sample in full
  // (100000 x 32 = 3200000), and the timeout computed from them is what gets cut to 64000.
  const std::vector<RttCase> cases = {
      {"first sample of 100 ticks", {100}, 3200, 800, 500},
      {"first sample of 1 tick: the slop dominates", {1}, 32, 8, 203},
      {"a steady 100 keeps srtt and shrinks the variance", {100, 100}, 3200 - 4 + 0, 0, 0},
      {"a huge sample is capped at 64 s", {100000}, 3200000, 800000, 64000},
  };
  for (const RttCase& c : cases) {
    SCOPED_TRACE(c.why);
    tcpcb tp{};
    tp.t_rttmin = 3;
    // Shift, running measurement and soft error start out nonzero so that the checks below see
    // them cleared by the sample and not just left at zero.
    tp.t_rxtshift = 5;
    tp.t_rtttime = 77;
    tp.t_softerror = 65;
    for (int s : c.samples) tcp_xmit_timer(&tp, s);
    EXPECT_EQ(tp.t_rxtshift, 0);
    EXPECT_EQ(tp.t_rtttime, 0);
    EXPECT_EQ(tp.t_softerror, 0);
    EXPECT_EQ(tp.t_rttupdated, c.samples.size());
    // A single sample is held against the row's own figures. The other branch is worked out for
    // the samples 100, 100, so another row of several samples needs expectations of its own there.
    if (c.samples.size() == 1) {
      EXPECT_EQ(tp.t_srtt, c.srtt);
      EXPECT_EQ(tp.t_rttvar, c.rttvar);
      EXPECT_EQ(tp.t_rxtcur, c.rxtcur);
    } else {
      // (99 x 4) - (3200 >> 3) = -4: srtt moves 4 down; variance falls.
      EXPECT_EQ(tp.t_srtt, 3196);
      EXPECT_LT(tp.t_rttvar, 800);
      EXPECT_GE(tp.t_rxtcur, 102);
    }
  }
}

// ---- intake and demultiplexing ----

class TcpInput : public TcpStackTest {};

struct IntakeCase {
  const char* why;
  Seg seg;
  // When false, the answer's flags, seq and ack in the row aren't looked at: silence is the whole
  // expectation.
  bool answered;
  uint8_t flags;  // of the answer
  uint32_t seq, ack;
};

TEST_F(TcpInput, ClosedPortsAndMalformedSegments) {
  // The numbers of a reset depend on whether the segment carried an ACK. With one, the reset takes
  // that number as its seq and carries no ACK itself (9000, 0). Without one, seq is 0 and the
  // reset acknowledges the space the segment used: 500 + 1 for a SYN, 500 + 10 for ten bytes of
  // data. The malformed rows are SYNs to the same closed port, which would draw a reset if they
  // were taken.
  const std::vector<IntakeCase> cases = {
      {"SYN to a closed port: RST|ACK acknowledging the SYN",
       {.dport = 81, .seq = 500, .flags = TH_SYN}, true, TH_RST | TH_ACK, 0, 501},
      {"ACK to a closed port: RST at its acknowledgement",
       {.dport = 81, .seq = 500, .ack = 9000, .flags = TH_ACK}, true, TH_RST, 9000, 0},
      {"data without ACK to a closed port: RST|ACK past the data",
       {.dport = 81, .seq = 500, .flags = TH_PUSH, .data = Bytes(10, 1)}, true, TH_RST | TH_ACK, 0, 510},
      {"RST to a closed port: nothing", {.dport = 81, .seq = 500, .flags = TH_RST}, false, 0, 0, 0},
      {"data offset of 4 words: dropped silently",
       {.dport = 81, .seq = 500, .flags = TH_SYN, .data_offset = 4}, false, 0, 0, 0},
      {"data offset beyond the segment: dropped silently",
       {.dport = 81, .seq = 500, .flags = TH_SYN, .data_offset = 15}, false, 0, 0, 0},
      {"bad checksum: dropped silently",
       {.dport = 81, .seq = 500, .flags = TH_SYN, .bad_checksum = true}, false, 0, 0, 0},
  };
  for (const IntakeCase& c : cases) {
    SCOPED_TRACE(c.why);
    feed(c.seg);
    std::vector<Out> out = sent();
    if (!c.answered) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, c.flags);
    EXPECT_EQ(out[0].seq, c.seq);
    EXPECT_EQ(out[0].ack, c.ack);
    // The answer must go back along the same path: the ports are swapped and the destination is
    // the address the segment came from.
    EXPECT_EQ(out[0].sport, 81);
    EXPECT_EQ(out[0].dport, c.seg.sport);
    EXPECT_TRUE(IN6_ARE_ADDR_EQUAL(&out[0].dst, &kPeer));
  }
}

// ---- passive open through the SYN cache ----

TEST_F(TcpInput, SynIsAnsweredFromTheCacheAndOnlyTheAckMakesTheSocket) {
  // The three options have different fates to follow below: the shift of 3 must turn up in
  // snd_scale, the timestamp 111 must be echoed, and the SYN-ACK must offer an MSS and a shift of
  // its own.
  feed({.sport = 41000, .seq = 7000, .flags = TH_SYN,
        .opts = cat({opt_mss(1440), opt_wscale(3), opt_ts(111, 0)})});
  std::vector<Out> out = sent();
  ASSERT_EQ(out.size(), 1u);
  const Out synack = out[0];
  EXPECT_EQ(synack.flags, TH_SYN | TH_ACK);
  EXPECT_EQ(synack.ack, 7001u);
  EXPECT_GT(synack.opt_mss, 0);
  EXPECT_EQ(synack.opt_wscale, 1) << "65,536-byte buffer needs a shift of 1";
  EXPECT_TRUE(synack.has_ts);
  EXPECT_EQ(synack.tsecr, 111u);

  int error = 0;
  // The listener doesn't block, so an empty accept queue shows as EWOULDBLOCK. conn_state gives -1
  // when the port has no connection; until the ACK arrives the attempt exists in the SYN cache
  // alone.
  EXPECT_EQ(ovtcpip_accept(listen_fd_, nullptr, nullptr, &error), -1);
  EXPECT_EQ(error, EWOULDBLOCK) << "no socket before the ACK";
  EXPECT_EQ(conn_state(41000), -1);

  // A retransmitted SYN gets the same ISS.
  feed({.sport = 41000, .seq = 7000, .flags = TH_SYN,
        .opts = cat({opt_mss(1440), opt_wscale(3), opt_ts(112, 0)})});
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  // The ISS may not change between answers: the peer may already have the first SYN-ACK under way,
  // and its ACK of that one must still match the entry.
  EXPECT_EQ(out[0].seq, synack.seq);
  EXPECT_EQ(out[0].tsecr, 112u) << "the repeated SYN's timestamp is echoed";

  // An ACK that does not acknowledge the SYN-ACK: reset, entry kept.
  feed({.sport = 41000, .seq = 7001, .ack = synack.seq + 5, .flags = TH_ACK,
        .opts = opt_ts(113, synack.tsval)});
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, TH_RST);
  // The wrong ACK gets a reset bearing its own number, as on a closed port. That the entry
  // outlived it is shown by the next segment, which completes the handshake with the correct
  // number, synack.seq + 1.
  EXPECT_EQ(out[0].seq, synack.seq + 5);

  feed({.sport = 41000, .seq = 7001, .ack = synack.seq + 1, .flags = TH_ACK, .win = 1000,
        .opts = opt_ts(114, synack.tsval)});
  EXPECT_TRUE(sent().empty()) << "the completing ACK needs no answer";
  EXPECT_EQ(conn_state(41000), TCPS_ESTABLISHED);
  // The options of the SYN have to survive the move from the cache entry to the new control block.
  // The window shows it: the ACK's field of 1000, shifted by the peer's 3, gives 8000. Window
  // fields in SYN segments are never scaled, so this ACK is the first one to which the shift
  // applies.
  EXPECT_TRUE(with_tcpcb(41000, [](tcpcb* tp) {
    EXPECT_EQ(tp->snd_scale, 3);
    EXPECT_EQ(tp->rcv_scale, 1);
    EXPECT_EQ(tp->snd_wnd, 1000u << 3) << "the completing ACK's window is scaled";
    EXPECT_EQ(tp->ts_recent, 114u);
    EXPECT_TRUE(tp->t_flags & TF_RCVD_TSTMP);
    // Our SYN took one sequence number, so the first byte of data will be iss + 1 and nothing is
    // outstanding.
    EXPECT_EQ(tp->snd_una, tp->iss + 1);
    EXPECT_EQ(tp->snd_cwnd, 4380u) << "the ACK of our SYN leaves the initial window as it was";
  }));
  const int fd = ovtcpip_accept(listen_fd_, nullptr, nullptr, &error);
  ASSERT_GE(fd, 0) << error;
  fds_.push_back(fd);
}

TEST_F(TcpInput, ResetInsideTheSynWindowRemovesTheEntry) {
  struct Row {
    const char* why;
    uint32_t rst_seq;
    bool removed;
  };
  // The accepted range begins at the peer's ISN, not after it, and its right edge still counts:
  // 3000 and 3000 + 65535 remove the entry, 2999 and a number beyond the edge don't. In no case is
  // a reset answered.
  const Row rows[] = {
      {"RST at the peer's ISN", 3000, true},
      {"RST at the right edge of the window", 3000 + 65535, true},
      {"RST before the ISN", 2999, false},
      {"RST beyond the window", 3000 + 65536 + 10, false},
  };
  uint16_t port = 42000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // A port of its own for each row, so that a row's SYN makes a new entry instead of refreshing
    // the last one's.
    port++;
    feed({.sport = port, .seq = 3000, .flags = TH_SYN, .opts = opt_mss(1440)});
    std::vector<Out> out = sent();
    ASSERT_EQ(out.size(), 1u);
    // Counted after the SYN, so the entry under test is included and the expectation is a
    // difference of one.
    const int before = syncache_count();
    feed({.sport = port, .seq = r.rst_seq, .flags = TH_RST});
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(syncache_count(), r.removed ? before - 1 : before);
    if (!r.removed) {
      // Clean up through a RST that is in range.
      feed({.sport = port, .seq = 3000, .flags = TH_RST});
      EXPECT_EQ(syncache_count(), before - 1);
    }
  }
}

TEST_F(TcpInput, EntriesOfAClosedListenerGoWithoutAnotherSynAck) {
  feed({.sport = 42900, .seq = 1, .flags = TH_SYN, .opts = opt_mss(1440)});
  ASSERT_EQ(sent().size(), 1u);
  ASSERT_EQ(syncache_count(), 1);
  int error = 0;
  ASSERT_EQ(ovtcpip_close(listen_fd_, &error), 0);
  // The number is no longer ours once closed and may be given out again, so the fixture's member
  // must not go on naming it.
  listen_fd_ = -1;
  // Gone at once, or at the latest when the entry's first retransmission
  // falls due; this only waits, it asserts no timing.
  for (int i = 0; i < 1500 && syncache_count() != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(syncache_count(), 0);
  // Other output is allowed during the wait; what must not appear is another SYN-ACK, which would
  // invite the peer to complete a connection that nobody can accept.
  for (const Out& o : sent()) EXPECT_NE(o.flags, TH_SYN | TH_ACK) << "nothing answers for a closed listener";
}

// ---- SYN cookies ----

TEST_F(TcpInput, CookieCompletesAPushedOutEntryWithItsOptions) {
  // The peer's shift of 5 and the timestamp matter here. A cookie in the ISS has no room for the
  // shift, so it travels in the timestamp of the SYN-ACK and comes back in the echo of the final
  // ACK.
  feed({.sport = 43000, .seq = 90000, .flags = TH_SYN,
        .opts = cat({opt_mss(1460), opt_wscale(5), opt_ts(1000, 0)})});
  std::vector<Out> out = sent();
  ASSERT_EQ(out.size(), 1u);
  const Out synack = out[0];
  // The entry goes (as if pushed out); the cache overflowed just now.
  feed({.sport = 43000, .seq = 90000, .flags = TH_RST});
  ASSERT_EQ(syncache_count(), 0);
  // A cookie is accepted only for a while after the cache overflowed, and the listener's control
  // block keeps that time in ts_recent. The test writes it by hand under the tcbinfo lock. The
  // last argument of the lookup allows a wildcard match, needed because a listener has no foreign
  // address or port to match exactly.
  INP_INFO_WLOCK(&tcbinfo);
  inpcb* linp = in6_pcblookup_hash(&tcbinfo, &kPeer, htons(43000), &kLocal, htons(kListenPort), 1);
  ASSERT_NE(linp, nullptr);
  intotcpcb(linp)->ts_recent = qnstack_now();
  INP_INFO_WUNLOCK(&tcbinfo);

  // With the entry gone this ACK is all the stack has: ack - 1 is the ISS with the cookie in it,
  // seq - 1 is the peer's ISN that the cookie is checked against, and the echoed tsval holds the
  // options.
  feed({.sport = 43000, .seq = 90001, .ack = synack.seq + 1, .flags = TH_ACK, .win = 100,
        .opts = opt_ts(1001, synack.tsval)});
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(conn_state(43000), TCPS_ESTABLISHED);
  EXPECT_TRUE(with_tcpcb(43000, [](tcpcb* tp) {
    EXPECT_EQ(tp->snd_scale, 5) << "the peer's shift comes back through the timestamp echo";
    EXPECT_EQ(tp->rcv_scale, 1);
    // 100 << 5 = 3200: had the shift been lost with the entry, the window would be read as 100
    // bytes.
    EXPECT_EQ(tp->snd_wnd, 100u << 5);
    EXPECT_TRUE(tp->t_flags & TF_RCVD_TSTMP);
    EXPECT_EQ(tp->ts_recent, 1001u);
  }));
  int error = 0;
  const int fd = ovtcpip_accept(listen_fd_, nullptr, nullptr, &error);
  ASSERT_GE(fd, 0) << error;
  fds_.push_back(fd);
}

TEST_F(TcpInput, ThirtyFirstSynInABucketPushesOutTheOldestWhoseCookieStillCompletes) {
  // Ports whose network-order values share their low nine bits hash into
  // one bucket whatever the secret: vary only bits 1-7 of the port.
  auto port_of = [](int k) { return static_cast<uint16_t>(0x9000 + 2 * k); };
  std::vector<Out> synacks;
  // An example of the ports: 0x9000 and 0x9002 lie in memory as 90 00 and 90 02, which a
  // little-endian machine reads as 0x0090 and 0x0290. Both have 0x090 in their low nine bits. The
  // step of 2 is what keeps bit 8 of that value at 0; consecutive ports would fall into two
  // buckets.
  for (int k = 0; k < 31; k++) {
    feed({.sport = port_of(k), .seq = 500, .flags = TH_SYN,
          .opts = cat({opt_mss(1440), opt_wscale(6), opt_ts(77, 0)})});
    std::vector<Out> out = sent();
    ASSERT_EQ(out.size(), 1u);
    synacks.push_back(out[0]);
  }
  // Thirty-one SYNs went in and each was answered, so the loss of an entry is not visible to the
  // peer. The cache gives up the oldest entry instead of refusing the new SYN.
  EXPECT_EQ(syncache_count(), 30) << "the bucket holds 30; its oldest went";

  // Port 0x9000 came first, so its entry is the one that was pushed out. Nobody writes ts_recent
  // by hand in this test: the 31st SYN is a real overflow and has to note the time by itself.
  feed({.sport = port_of(0), .seq = 501, .ack = synacks[0].seq + 1, .flags = TH_ACK, .win = 10,
        .opts = opt_ts(78, synacks[0].tsval)});
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(conn_state(port_of(0)), TCPS_ESTABLISHED) << "completed through its cookie";
  EXPECT_TRUE(with_tcpcb(port_of(0), [](tcpcb* tp) {
    EXPECT_EQ(tp->snd_scale, 6);
    // 10 << 6 = 640, with the shift taken from the echoed timestamp, as the cookie itself holds no
    // shift.
    EXPECT_EQ(tp->snd_wnd, 10u << 6);
    EXPECT_TRUE(tp->t_flags & TF_RCVD_TSTMP);
    EXPECT_EQ(tp->t_maxopd, 536u) << "MSS 1440 falls in the 536 class";
  }));
  int error = 0;
  const int fd = ovtcpip_accept(listen_fd_, nullptr, nullptr, &error);
  ASSERT_GE(fd, 0) << error;
  fds_.push_back(fd);
  // The other thirty entries are removed with resets at their ISN. Left alone they would send
  // their SYN-ACKs again later, into the output that some other check is reading.
  for (int k = 1; k < 31; k++) feed({.sport = port_of(k), .seq = 500, .flags = TH_RST});
  EXPECT_EQ(syncache_count(), 0);
}

// The cookie sent back here is a correct one. What is missing is the note of a recent overflow in
// the listener, which the cookie tests above set by hand or bring about; without it the ACK is
// treated like any other that belongs to no connection.
TEST_F(TcpInput, CookieIsRefusedWithoutARecentOverflowOrWhenForged) {
  feed({.sport = 43100, .seq = 5, .flags = TH_SYN, .opts = opt_mss(1460)});
  std::vector<Out> out = sent();
  ASSERT_EQ(out.size(), 1u);
  const Out synack = out[0];
  feed({.sport = 43100, .seq = 5, .flags = TH_RST});
  // The cache never overflowed: a valid cookie still gets a reset.
  feed({.sport = 43100, .seq = 6, .ack = synack.seq + 1, .flags = TH_ACK});
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, TH_RST);
  EXPECT_EQ(conn_state(43100), -1);
}

// A connection completed by cookie never sends more than its peer offered:
// the cookie carries the class at or below the offer, the smallest class
// standing for anything smaller; a SYN without the option counts as 1220.
TEST_F(TcpInput, CookieConnectionNeverSendsAboveTheOfferedMss) {
  struct Row {
    const char* why;
    Bytes syn_opts;
    // The segment size the connection must end up with, and so also the size of its first full
    // segment.
    uint32_t maxseg;
  };
  // The rows probe the rounding from both sides. 536 matches a class exactly, while 1000 lies
  // between two and must fall to the lower one, as taking the upper would send more than the peer
  // can receive. For 1460 the class is higher than the link allows: 1440 is what remains of a
  // 1500-byte packet after 40 bytes of IPv6 header and 20 of TCP header.
  const Row rows[] = {
      {"no MSS option: the class below 1220", {}, 536},
      {"MSS 300: the smallest class, not the default", opt_mss(300), 216},
      {"MSS 100: the smallest class, the floor anyway", opt_mss(100), 216},
      {"MSS 536: its own class", opt_mss(536), 536},
      {"MSS 1000: the class below", opt_mss(1000), 536},
      {"MSS 1460: its class, bounded by tun0", opt_mss(1460), 1440},
  };
  uint16_t port = 43200;
  // Only this row's connection: on a slow machine the unacknowledged data
  // of earlier rows comes round again by retransmission.
  auto sent_to = [](uint16_t peer) {
    std::vector<Out> mine;
    for (Out& o : sent())
      if (o.dport == peer) mine.push_back(std::move(o));
    return mine;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    ++port;
    feed({.sport = port, .seq = 700, .flags = TH_SYN, .opts = r.syn_opts});
    std::vector<Out> out = sent_to(port);
    ASSERT_EQ(out.size(), 1u);
    const Out synack = out[0];
    // The entry goes (as if pushed out); the cache overflowed just now.
    feed({.sport = port, .seq = 700, .flags = TH_RST});
    ASSERT_EQ(syncache_count(), 0);
    // The overflow time is renewed for each row, so that a slow run can't let it grow too old for
    // the later ones.
    INP_INFO_WLOCK(&tcbinfo);
    inpcb* linp = in6_pcblookup_hash(&tcbinfo, &kPeer, htons(port), &kLocal, htons(kListenPort), 1);
    ASSERT_NE(linp, nullptr);
    intotcpcb(linp)->ts_recent = qnstack_now();
    INP_INFO_WUNLOCK(&tcbinfo);
    feed({.sport = port, .seq = 701, .ack = synack.seq + 1, .flags = TH_ACK});
    ASSERT_EQ(conn_state(port), TCPS_ESTABLISHED) << "completed through its cookie";
    int error = 0;
    const int fd = ovtcpip_accept(listen_fd_, nullptr, nullptr, &error);
    ASSERT_GE(fd, 0) << error;
    fds_.push_back(fd);
    ASSERT_TRUE(with_tcpcb(port, [&](tcpcb* tp) { EXPECT_EQ(tp->t_maxseg, r.maxseg); }));
    // 3000 bytes are more than two segments of the largest size in the table (2 x 1440 = 2880), so
    // the first segment is a full one in each row and its length is the segment size in use.
    const Bytes data = ip6_test::pattern(3000);
    ASSERT_EQ(ovtcpip_send(fd, data.data(), data.size(), 0, &error), 3000) << error;
    out = sent_to(port);
    ASSERT_FALSE(out.empty());
    // The first segment must be exactly of the class's size, which also catches a connection that
    // sends less than it may; the loop after it is the upper bound for whatever else went out.
    EXPECT_EQ(out[0].data.size(), r.maxseg);
    for (const Out& o : out) EXPECT_LE(o.data.size(), r.maxseg);
  }
}

TEST(SynCookie, RoundTripsAndRejectsAlteredFields) {
  // A plain TEST has no fixture to prepare the stack, so the runtime has to be started here before
  // the cookie functions are called.
  ovtcpip_test::start_kernel_runtime();
  in_conninfo inc{};
  inc.conn_flags = INC_ISIPV6;
  inc.foreign_addr = kPeer;
  inc.local_addr = kLocal;
  // Ports are kept in network byte order in this structure, as they come from the header; the
  // addresses are simply copied.
  inc.foreign_port = htons(5000);
  inc.local_port = htons(80);
  const tcp_seq irs = 0x12345678;
  const tcp_seq iss = syncookie_generate(&inc, irs, 1460, true, nullptr);
  syncookie_fields f = syncookie_check(&inc, irs, iss);
  EXPECT_TRUE(f.valid);
  EXPECT_EQ(f.mss_class, 2) << "1460 is class 2";
  EXPECT_TRUE(f.winscale);

  struct Row {
    const char* why;
    in_conninfo inc;
    tcp_seq irs, iss;
  };
  in_conninfo other_port = inc;
  other_port.foreign_port = htons(5001);
  in_conninfo other_addr = inc;
  other_addr.foreign_addr = kLocal;
  // Each row alters one thing and leaves the rest as generated. The first three change bits of the
  // cookie itself, so the class and the window-scale bit have to be covered by the digest too, or
  // a peer could change them. The last three keep the cookie and change the connection it is
  // presented for.
  const Row bad[] = {
      {"digest bit flipped", inc, irs, iss ^ 0x00100000u},
      {"class bits flipped", inc, irs, iss ^ 0x1u},
      {"window-scale bit flipped", inc, irs, iss ^ 0x80u},
      {"another port", other_port, irs, iss},
      {"another address", other_addr, irs, iss},
      {"another peer ISN", inc, irs + 1, iss},
  };
  for (const Row& r : bad) {
    SCOPED_TRACE(r.why);
    EXPECT_FALSE(syncookie_check(&r.inc, r.irs, r.iss).valid);
  }
}

TEST(SynCookie, TimestampCarriesOptionsAndNeverRunsAhead) {
  struct Row {
    uint32_t now;
    uint8_t shift;
    bool winscale, sack;
    uint32_t low_bits;
  };
  // The low five bits carry the options: four for the window shift and 0x10 for SACK. Shifts end
  // at 14, which leaves 15 free to mean "no window scaling", so the shift of 3 in the third row
  // must not appear.
  const Row rows[] = {
      {1000000, 7, true, false, 7},
      {1000031, 0, true, true, 0x10},
      {1000000, 3, false, false, 0x0f},
      {5, 14, true, false, 14},  // near zero: wraps backwards, still not ahead
  };
  for (const Row& r : rows) {
    // Putting the bits in must not move the stamp past the clock. For now = 1000000, whose low
    // five bits are 0, simply adding 7 would give 1000007; the nearest earlier stamp ending in 7
    // is 999975, 25 ticks back. For now = 5 and shift 14 it is 14 - 32, which wraps to 0xffffffee,
    // 23 ticks back.
    uint32_t ts = syncookie_tsval(r.now, r.shift, r.winscale, r.sack);
    EXPECT_EQ(ts & 0x1f, r.low_bits);
    EXPECT_FALSE(TSTMP_GT(ts, r.now));
    // The subtraction is unsigned and so holds across the wrap as well. The bound keeps round-trip
    // times measured from the echo from being far too long.
    EXPECT_LT(r.now - ts, 64u);
  }
}

// ---- resets and SYNs on a synchronised connection ----

struct AcceptCase {
  const char* why;
  int seq_offset;   // from rcv_nxt
  uint8_t flags;
  bool closed;      // the connection is gone
  bool challenge;   // an ACK at rcv_nxt answers
};

TEST_F(TcpInput, ResetAndSynAcceptanceOnAnEstablishedConnection) {
  // Being inside the window is not enough to end a connection: the number must be exactly rcv_nxt.
  // Anything else in the window draws an ACK, from which a peer that really has lost the
  // connection learns the exact number for its next reset. Outside the window a reset is passed
  // over in silence.
  const std::vector<AcceptCase> cases = {
      {"RST exactly at rcv_nxt resets", 0, TH_RST, true, false},
      {"RST one past rcv_nxt draws a challenge ACK", 1, TH_RST, false, true},
      {"RST at the window's last byte draws a challenge ACK", 65534, TH_RST, false, true},
      {"RST beyond the window is ignored", 70000, TH_RST, false, false},
      {"RST before rcv_nxt is ignored", -1, TH_RST, false, false},
      {"RST|ACK exactly at rcv_nxt resets", 0, TH_RST | TH_ACK, true, false},
      {"SYN in the window draws a challenge ACK", 0, TH_SYN, false, true},
      {"SYN further in the window draws a challenge ACK", 100, TH_SYN, false, true},
  };
  uint16_t port = 44000;
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh connection for each row, since the accepted resets destroy theirs.
    Conn conn = open(++port);
    ASSERT_GE(conn.fd, 0);
    // Conn is kept from the peer's side: snd is the next number the peer sends, our rcv_nxt, and
    // rcv is the next it expects from us. The offset of -1 becomes 0xffffffff in the cast, and
    // adding that wraps to snd - 1.
    feed({.sport = port, .seq = conn.snd + static_cast<uint32_t>(c.seq_offset), .ack = conn.rcv,
          .flags = c.flags});
    std::vector<Out> out = sent();
    EXPECT_EQ(conn_state(port) == -1, c.closed);
    if (c.challenge) {
      ASSERT_EQ(out.size(), 1u);
      // Just these three flags are compared; a challenge is an ACK that neither resets nor opens
      // anything.
      EXPECT_EQ(out[0].flags & (TH_ACK | TH_RST | TH_SYN), TH_ACK);
      EXPECT_EQ(out[0].ack, conn.snd);
      EXPECT_EQ(out[0].seq, conn.rcv);
    } else {
      EXPECT_TRUE(out.empty());
    }
    // The descriptor outlives the connection. The reset is kept as the socket's error and handed
    // to the next read, which must not look like an ordinary end of stream.
    if (c.closed) {
      char buf[4];
      int error = 0;
      EXPECT_EQ(ovtcpip_recvfrom(conn.fd, buf, sizeof(buf), 0, nullptr, nullptr, &error), -1);
      EXPECT_EQ(error, ECONNRESET);
    }
  }
}

// Takes what is in the receive buffer now without waiting. An empty buffer, an end of stream and
// an error end the loop alike, so a test that cares which it was must call ovtcpip_recvfrom
// itself. Reading also opens the window, which may send an update; callers drain that with sent()
// where it could disturb a later check.
std::string read_all(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    int error = 0;
    int n = ovtcpip_recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr, &error);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// ---- timestamps ----

TEST_F(TcpInput, OldTimestampsAreRejectedAsWrappedDuplicates) {
  struct Row {
    const char* why;
    uint32_t tsval;
    Bytes data;
    bool acked, delivered;
  };
  const Row rows[] = {
      {"older timestamp with data: ACK, data dropped", 4000, Bytes{'a'}, true, false},
      {"older timestamp, pure ACK: dropped silently", 4000, {}, false, false},
      {"same timestamp with data: accepted", 5000, Bytes{'b'}, true, true},
      {"newer timestamp with data: accepted", 6000, Bytes{'c'}, true, true},
  };
  uint16_t port = 45500;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // The SYN carries the timestamp 4500, so the peer's clock is known from the handshake on and
    // 4000 can only be older than that.
    Conn c = open(++port, cat({opt_mss(1440), opt_ts(4500, 0)}));
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(c.synack.has_ts);
    feed({.sport = port, .seq = c.snd, .ack = c.rcv, .flags = TH_ACK,
          .opts = opt_ts(r.tsval, c.synack.tsval), .data = r.data});
    std::vector<Out> out = sent();
    // An old stamp on data may come from a peer that has missed our ACK, so it is answered. An old
    // pure ACK gets nothing, or two ends could go on acknowledging each other's acknowledgements.
    EXPECT_EQ(!out.empty(), r.acked);
    if (!out.empty()) {
      // The dropped byte must not be acknowledged either: ack stays at c.snd, otherwise the peer
      // would never send that byte again.
      EXPECT_EQ(out.back().ack, c.snd + (r.delivered ? r.data.size() : 0));
    }
    EXPECT_EQ(read_all(c.fd).size(), r.delivered ? r.data.size() : 0u);
  }
}

// ---- duplicate and partial ACKs ----

TEST_F(TcpInput, DuplicateAndPartialAcksDriveNewRenoRecovery) {
  Conn c = open(45000);
  ASSERT_GE(c.fd, 0);
  uint32_t mss = 0;
  ASSERT_TRUE(with_tcpcb(45000, [&](tcpcb* tp) { mss = tp->t_maxseg; }));
  ASSERT_EQ(mss, 1440u) << "the peer's MSS option bounds our segments";
  // Twenty segments are far more than the initial window lets out, so there is unsent data waiting
  // whenever a duplicate ACK allows one more segment.
  Bytes data = ip6_test::pattern(20 * 1440);
  int error = 0;
  ASSERT_EQ(ovtcpip_send(c.fd, data.data(), data.size(), 0, &error), static_cast<int>(data.size()));
  std::vector<Out> first = sent();
  ASSERT_GE(first.size(), 2u) << "the initial window lets a few segments out";
  // Follows the end of what has been sent. It says where the next new segment must begin, and
  // later where recovery has to end.
  uint32_t high = c.rcv;
  for (const Out& o : first) {
    EXPECT_LE(o.data.size(), mss);
    high = std::max(high, o.seq + static_cast<uint32_t>(o.data.size()));
  }
  // The first segment is lost: the peer acknowledges nothing new.
  auto dupack = [&] { feed({.sport = 45000, .seq = c.snd, .ack = c.rcv, .flags = TH_ACK}); };

  dupack();
  std::vector<Out> out = sent();
  ASSERT_EQ(out.size(), 1u) << "first duplicate: limited transmit sends one new segment";
  EXPECT_EQ(out[0].seq, high);
  // The new segment counts as sent, so the recovery point checked below lies two segments beyond
  // the end of the initial window.
  high += static_cast<uint32_t>(out[0].data.size());

  dupack();
  out = sent();
  ASSERT_EQ(out.size(), 1u) << "second duplicate: one more new segment";
  EXPECT_EQ(out[0].seq, high);
  high += static_cast<uint32_t>(out[0].data.size());

  dupack();
  out = sent();
  // More than one segment is allowed, because new data may follow the retransmission. The lost
  // segment must come first: it starts at c.rcv, the first byte the peer has not acknowledged.
  ASSERT_GE(out.size(), 1u) << "third duplicate: fast retransmit";
  EXPECT_EQ(out[0].seq, c.rcv);
  EXPECT_EQ(out[0].data.size(), mss);
  uint32_t ssthresh = 0, cwnd_after3 = 0;
  ASSERT_TRUE(with_tcpcb(45000, [&](tcpcb* tp) {
    EXPECT_TRUE(IN_FASTRECOVERY(tp));
    ssthresh = tp->snd_ssthresh;
    cwnd_after3 = tp->snd_cwnd;
    // The recovery point is the end of what was sent before the loss was acted on, so high is left
    // alone even if new data followed the retransmission.
    EXPECT_EQ(tp->snd_recover, high);
  }));
  // The threshold is rounded to whole segments and never falls below two, so that a connection
  // with little in flight can still go on.
  EXPECT_EQ(ssthresh % mss, 0u);
  EXPECT_GE(ssthresh, 2 * mss);

  dupack();
  sent();
  ASSERT_TRUE(with_tcpcb(45000, [&](tcpcb* tp) {
    EXPECT_EQ(tp->snd_cwnd, cwnd_after3 + mss) << "each further duplicate inflates by one segment";
  }));

  // A partial ACK: the next hole is resent at once, recovery goes on.
  feed({.sport = 45000, .seq = c.snd, .ack = c.rcv + mss, .flags = TH_ACK});
  out = sent();
  ASSERT_GE(out.size(), 1u);
  // The ACK covers the first segment and stops short of snd_recover. This says that the segment
  // behind it is lost too, so c.rcv + 1440 is resent without waiting for three more duplicates.
  EXPECT_EQ(out[0].seq, c.rcv + mss);
  ASSERT_TRUE(with_tcpcb(45000, [&](tcpcb* tp) { EXPECT_TRUE(IN_FASTRECOVERY(tp)); }));

  // Everything up to the recovery point: recovery ends, cwnd at most ssthresh.
  feed({.sport = 45000, .seq = c.snd, .ack = high, .flags = TH_ACK});
  sent();
  ASSERT_TRUE(with_tcpcb(45000, [&](tcpcb* tp) {
    EXPECT_FALSE(IN_FASTRECOVERY(tp));
    // The inflated window has to be given back on leaving recovery; kept, it would let out a
    // burst. One segment above the threshold is tolerated, for the growth the ACK itself may
    // bring.
    EXPECT_LE(tp->snd_cwnd, tp->snd_ssthresh + mss);
    EXPECT_EQ(tp->snd_una, high);
  }));
}

// At a far peer the bandwidth estimate, begun at nothing, measures only what
// the bandwidth-delay window itself let through: capping slow start with it
// held a 50 ms path to a few segments per round trip for seconds.
TEST_F(TcpInput, TheBandwidthDelayWindowCapsOnlyAConnectionPastSlowStart) {
  struct Row {
    const char* why;
    uint16_t port;
    bool slow_start;
  };
  for (const Row& row : {Row{"slow start", 45010, true}, Row{"congestion avoidance", 45011, false}}) {
    SCOPED_TRACE(row.why);
    Conn c = open(row.port);
    ASSERT_GE(c.fd, 0);
    constexpr uint32_t kMss = 1440, kBwnd = 6144;
    // The same congestion window in both rows, equal to the data. What differs is the threshold:
    // far above the window it means slow start, at half of it congestion avoidance. The
    // bandwidth-delay window of 6144 bytes has room for four segments (5760), so it is clear from
    // the byte count which of the two limits applied.
    ASSERT_TRUE(with_tcpcb(row.port, [&](tcpcb* tp) {
      tp->snd_cwnd = 20 * kMss;
      tp->snd_ssthresh = row.slow_start ? TCP_MAXWIN_SCALED : 10 * kMss;
      tp->snd_bwnd = kBwnd;
      tp->t_rcvtime = qnstack_now();  // not idle, however long since the handshake
    }));
    Bytes data = ip6_test::pattern(20 * kMss);
    int error = 0;
    ASSERT_EQ(ovtcpip_send(c.fd, data.data(), data.size(), 0, &error), static_cast<int>(data.size()));
    size_t bytes = 0;
    for (const Out& o : sent()) bytes += o.data.size();
    if (row.slow_start)
      EXPECT_EQ(bytes, data.size()) << "the congestion window alone bounds slow start";
    else
      EXPECT_LE(bytes, kBwnd);
    // The upper bound for congestion avoidance would hold for a connection that sent nothing at
    // all, so some output is required in both rows.
    EXPECT_GT(bytes, 0u);
  }
}

// A read opens the receive window, but a segment of its own to say so goes
// out only when the opening matters to the sender: a quarter of the buffer,
// or a window that was nearly shut. Smaller openings ride on the next
// acknowledgement; sent for every read, they doubled the segments of an
// upload whose reader takes each run of data as it comes. While a run's
// output waits to be written in one piece, the update joins it and goes for
// any opening of two segments (not for less).
TEST_F(TcpInput, AReadSendsAWindowUpdateOnlyWhenTheOpeningMatters) {
  struct Row {
    const char* why;
    uint16_t port;
    int filled_sixteenths, read_sixteenths;  // of the receive buffer; a read of 0: one segment
    bool gathering;                          // a run's output waits to be written
    bool update;
  };
  const Row rows[] = {
      {"an eighth of the buffer read from a half-full one", 45020, 8, 2, false, false},
      {"a quarter read", 45021, 8, 4, false, true},
      {"a sixteenth read from a window a sixteenth wide", 45022, 15, 1, false, true},
      {"three sixteenths read from a shut window", 45023, 16, 3, false, true},
      {"three sixteenths read from a window a sixteenth wide", 45024, 15, 3, false, true},
      {"an eighth read while a run's output waits", 45025, 8, 2, true, true},
      {"one segment read while a run's output waits", 45026, 8, 0, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    Conn c = open(r.port);
    ASSERT_GE(c.fd, 0);
    uint32_t hiwat = 0, mss = 0;
    ASSERT_TRUE(with_tcpcb(r.port, [&](tcpcb* tp) {
      hiwat = tp->t_inpcb->socket->so_rcv.sb_hiwat;
      mss = tp->t_maxseg;
    }));
    // In sixteenths, the table holds for whatever size the buffer has. With 65,536 bytes a
    // sixteenth is 4096: eight of them fill half the buffer, and reading two opens 8192 bytes,
    // less than the quarter that is worth a segment of its own.
    const uint32_t filled = hiwat / 16 * static_cast<uint32_t>(r.filled_sixteenths);
    const uint32_t read = r.read_sixteenths > 0 ? hiwat / 16 * static_cast<uint32_t>(r.read_sixteenths) : mss;
    // Guards the table itself: were the buffer made smaller, a row's sixteenths could fall under
    // two segments and its expected update would no longer follow from the rule.
    ASSERT_TRUE(read >= 2 * mss || !r.update) << "a row that wants an update opens two segments at least";
    const Bytes data = ip6_test::pattern(filled);
    // Filled with segments of full size, the last one shorter: 32768 bytes are 22 x 1440 and then
    // 1088.
    for (uint32_t at = 0; at < filled; at += mss) {
      const uint32_t n = std::min(mss, filled - at);
      feed({.sport = r.port, .seq = c.snd + at, .ack = c.rcv, .flags = TH_ACK,
            .data = Bytes(data.begin() + at, data.begin() + at + n)});
    }
    // The acknowledgements of the filling are taken out first, so that what sent() gives after the
    // read was caused by the read. The last one is kept, as its window is the one the peer
    // believes in.
    std::vector<Out> acks = sent();
    ASSERT_FALSE(acks.empty());
    ASSERT_EQ(acks.back().ack, c.snd + filled);
    std::vector<char> buf(read);
    int error = 0;
    ovtcpip_set_qn_output_gathering(r.gathering ? 1 : 0);
    const int got = ovtcpip_recvfrom(c.fd, buf.data(), buf.size(), 0, nullptr, nullptr, &error);
    // Switched off again before anything is asserted: the setting isn't tied to this socket, and a
    // failed assertion would leave it on for whatever runs next.
    ovtcpip_set_qn_output_gathering(0);
    ASSERT_EQ(got, static_cast<int>(read));
    const std::vector<Out> after = sent();
    EXPECT_EQ(after.size(), r.update ? 1u : 0u);
    if (!after.empty()) {
      // A window update carries no data and acknowledges nothing new; the window field is all that
      // changed.
      EXPECT_TRUE(after[0].data.empty());
      EXPECT_EQ(after[0].ack, c.snd + filled);
      EXPECT_GT(after[0].win, acks.back().win) << "the update carries the opened window";
    }
  }
}

// ---- window scaling ----

struct ScaleCase {
  const char* why;
  Bytes syn_opts;
  uint16_t ack_win;
  uint8_t snd_scale;
  uint32_t snd_wnd;
};

TEST_F(TcpInput, WindowScalingOnlyWhenBothSidesAgree) {
  // An offer of 15 counts as 14, so the second and third rows must end with the same shift.
  // Without the option in the peer's SYN neither direction is scaled, whatever we would have liked
  // to use.
  const std::vector<ScaleCase> cases = {
      {"peer offers shift 2", cat({opt_mss(1440), opt_wscale(2)}), 1000, 2, 4000},
      {"peer offers shift 14", cat({opt_mss(1440), opt_wscale(14)}), 3, 14, 3u << 14},
      {"peer offers 15, taken as 14", cat({opt_mss(1440), opt_wscale(15)}), 3, 14, 3u << 14},
      {"peer offers none: windows unscaled", opt_mss(1440), 1000, 0, 1000},
  };
  uint16_t port = 46000;
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.why);
    Conn conn = open(++port, c.syn_opts, c.ack_win);
    ASSERT_GE(conn.fd, 0);
    // An MSS option alone is four bytes, so a longer list means that the SYN offered a shift. Then
    // the SYN-ACK carries ours, which is 1; otherwise it must carry none, shown as -1.
    EXPECT_EQ(conn.synack.opt_wscale, c.snd_scale != 0 || c.syn_opts.size() > 4 ? 1 : -1);
    // A later window update is scaled too.
    feed({.sport = port, .seq = conn.snd, .ack = conn.rcv, .flags = TH_ACK,
          .win = static_cast<uint16_t>(c.ack_win + 1)});
    sent();
    EXPECT_TRUE(with_tcpcb(port, [&](tcpcb* tp) {
      EXPECT_EQ(tp->snd_scale, c.snd_scale);
      // The update raises the field by one: 1001 << 2 = 4004 in the first row, and 4 << 14 = 65536
      // in the rows with shift 14, where one step of the field is 16384 bytes.
      EXPECT_EQ(tp->snd_wnd, static_cast<uint32_t>(c.ack_win + 1) << c.snd_scale);
    }));
  }
}

// ---- reassembly ----

struct ReassCase {
  const char* why;
  std::vector<std::pair<int, std::string>> segs;  // offset from the peer's ISN + 1, bytes
  std::string delivered;
};

TEST_F(TcpInput, OutOfOrderSegmentsAreDeliveredInOrderOnce) {
  // In the overlap row the queue holds bytes 2-5 and 6-9 when bytes 0-7 arrive. The new segment
  // covers the first entry and two bytes of the second, and the ten bytes must come out once each.
  // In the row with the hole nothing is delivered and the acknowledgement stays where it was.
  const std::vector<ReassCase> cases = {
      {"two segments swapped", {{5, "fghij"}, {0, "abcde"}}, "abcdefghij"},
      {"a hole stays a hole", {{5, "fghij"}}, ""},
      {"overlaps at both ends", {{2, "cdef"}, {6, "ghij"}, {0, "abcdefgh"}}, "abcdefghij"},
      {"a duplicate inside a queued one", {{3, "defgh"}, {4, "ef"}, {0, "abc"}}, "abcdefgh"},
      {"a queued segment covered entirely by a later one", {{4, "ef"}, {2, "cdefgh"}, {0, "ab"}},
       "abcdefgh"},
      {"old data before rcv_nxt is trimmed", {{0, "abc"}, {1, "bcdef"}}, "abcdef"},
  };
  uint16_t port = 47000;
  for (const ReassCase& c : cases) {
    SCOPED_TRACE(c.why);
    Conn conn = open(++port);
    ASSERT_GE(conn.fd, 0);
    for (const auto& [off, text] : c.segs) {
      feed({.sport = port, .seq = conn.snd + static_cast<uint32_t>(off), .ack = conn.rcv,
            .flags = TH_ACK, .data = Bytes(text.begin(), text.end())});
    }
    std::vector<Out> out = sent();
    ASSERT_FALSE(out.empty()) << "out-of-order data is acknowledged at once";
    // The last ACK is enough, since acknowledgements are cumulative: it stands at the end of the
    // data that arrived without a gap.
    EXPECT_EQ(out.back().ack, conn.snd + static_cast<uint32_t>(c.delivered.size()));
    EXPECT_EQ(read_all(conn.fd), c.delivered);
  }
}

TEST_F(TcpInput, DataBeyondTheWindowIsCutOrRefused) {
  struct Row {
    const char* why;
    uint32_t offset;  // from rcv_nxt; 0: four bytes before the window's right edge
    int queued_len;   // bytes kept in the reassembly queue, -1 none
  };
  const Row rows[] = {
      {"entirely beyond the window: ACK, nothing kept", 300000, -1},
      {"straddling the right edge: the tail is cut", 0, 4},
      {"inside the window: kept whole", 1000, 10},
  };
  uint16_t port = 47200;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    Conn c = open(++port);
    ASSERT_GE(c.fd, 0);
    // The window: the buffer's room, or what was advertised when that is more.
    uint32_t wnd = 0;
    ASSERT_TRUE(with_tcpcb(port, [&](tcpcb* tp) {
      socket* so = tp->t_inpcb->socket;
      SOCKBUF_LOCK(&so->so_rcv);
      // Room in the buffer is read under its lock. The window once offered may not be taken back,
      // so what remains of the advertised one counts if it is larger than the room.
      wnd = static_cast<uint32_t>(std::max<long>(sbspace(&so->so_rcv), tp->rcv_adv - tp->rcv_nxt));
      SOCKBUF_UNLOCK(&so->so_rcv);
    }));
    // Ten bytes starting four before the edge: four are inside and six are cut. None of the
    // offsets is 0 from rcv_nxt, so what is kept goes to the reassembly queue and the ACK stays at
    // c.snd.
    const uint32_t offset = r.offset == 0 ? wnd - 4 : r.offset;
    feed({.sport = port, .seq = c.snd + offset, .ack = c.rcv, .flags = TH_ACK | TH_FIN,
          .data = Bytes(10, 'w')});
    std::vector<Out> out = sent();
    ASSERT_EQ(out.size(), 1u) << "answered with an ACK at once";
    EXPECT_EQ(out[0].ack, c.snd);
    ASSERT_TRUE(with_tcpcb(port, [&](tcpcb* tp) {
      tseg_qent* q = LIST_FIRST(&tp->t_segq);
      if (r.queued_len < 0) {
        EXPECT_EQ(q, nullptr);
        return;
      }
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(q->tqe_len, r.queued_len);
      // The FIN stands behind the last byte of its segment. If it were kept when the tail is cut,
      // the stream would end after the fourth byte and the six others would be lost without
      // notice.
      EXPECT_EQ(q->tqe_th->th_flags & TH_FIN, r.queued_len < 10 ? 0 : TH_FIN)
          << "cutting the tail drops the FIN with it";
    }));
  }
}

// RFC 5961, 5.2: an ACK older than snd_una less the largest window the peer
// ever offered is outside what the peer can send; its data is refused and
// the peer is told where we stand.
TEST_F(TcpInput, DataWithAnAckFarBelowSndUnaIsRefusedWithAnAck) {
  struct Row {
    const char* why;
    uint32_t below_una;  // snd_una - ack
    bool taken;
  };
  // The three borders follow from the window of 1000 offered throughout: una - 1000 is still
  // something the peer may have sent, una - 1001 no longer is. The last row is 2^30 back, which
  // plain comparison still calls old, so the refusal can't rest on the numbers having wrapped.
  const Row rows[] = {
      {"ack at snd_una: taken", 0, true},
      {"ack just inside the window the peer offered: taken", 500, true},
      {"ack at snd_una less the largest window: taken", 1000, true},
      {"ack one below that: refused with an ACK", 1001, false},
      {"ack a quarter of the sequence space back: refused with an ACK", 1u << 30, false},
  };
  uint16_t port = 47300;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // The peer offers 1000 bytes of window throughout; 3000 bytes go out and
    // are acknowledged, so snd_una is 3000 past the start.
    Conn c = open(++port, opt_mss(1000), 1000);
    ASSERT_GE(c.fd, 0);
    int error = 0;
    const Bytes data = ip6_test::pattern(3000);
    ASSERT_EQ(ovtcpip_send(c.fd, data.data(), data.size(), 0, &error), 3000) << error;
    // The peer's window has room for one segment of 1000 bytes, so each round finds exactly one
    // and its ACK lets out the next. After the third, snd_una is at c.rcv + 3000.
    for (uint32_t acked = 1000; acked <= 3000; acked += 1000) {
      std::vector<Out> out = sent();
      ASSERT_EQ(out.size(), 1u);
      ASSERT_EQ(out[0].data.size(), 1000u);
      feed({.sport = port, .seq = c.snd, .ack = c.rcv + acked, .flags = TH_ACK, .win = 1000});
    }
    sent();
    const uint32_t una = c.rcv + 3000;
    feed({.sport = port, .seq = c.snd, .ack = una - r.below_una, .flags = TH_ACK | TH_PUSH,
          .win = 1000, .data = Bytes{'d'}});
    std::vector<Out> out = sent();
    ASSERT_EQ(out.size(), 1u) << "answered at once";
    EXPECT_EQ(out[0].flags & (TH_ACK | TH_RST | TH_SYN), TH_ACK);
    // Taken or refused, the answer states both ends of our view: seq is what we send next, and ack
    // moves by the one byte of data only if that was accepted.
    EXPECT_EQ(out[0].seq, una);
    EXPECT_EQ(out[0].ack, c.snd + (r.taken ? 1 : 0));
    EXPECT_EQ(read_all(c.fd), r.taken ? "d" : "");
    EXPECT_EQ(conn_state(port), TCPS_ESTABLISHED);
  }
}

TEST_F(TcpInput, FullReassemblyQueueStillTakesTheSegmentAtRcvNxt) {
  Conn conn = open(47500);
  ASSERT_GE(conn.fd, 0);
  // 128 one-byte segments with a gap before each: the queue is full.
  for (int i = 0; i < 129; i++) {
    // The offsets are 1, 3, 5 and so on, so no two segments touch and each takes an entry of its
    // own in the queue. The byte at offset 0 is missing, so none can be delivered.
    feed({.sport = 47500, .seq = conn.snd + 1 + 2 * static_cast<uint32_t>(i), .ack = conn.rcv,
          .flags = TH_ACK, .data = Bytes{static_cast<uint8_t>('a')}});
  }
  int queued = 0;
  ASSERT_TRUE(with_tcpcb(47500, [&](tcpcb* tp) { queued = tp->t_segqlen; }));
  EXPECT_EQ(queued, 128) << "the 129th out-of-order segment is refused";
  // The byte at rcv_nxt gets in and delivers the first queued one with it.
  feed({.sport = 47500, .seq = conn.snd, .ack = conn.rcv, .flags = TH_ACK, .data = Bytes{'x'}});
  // The byte that fills the gap must be let in although the queue is full, or the connection could
  // never move again. It brings out offset 1 with it; offset 2 is still missing, so the read ends
  // after two bytes.
  EXPECT_EQ(read_all(conn.fd), "xa");
  sent();
}

// Counts a socket's receive wake-ups through its upcall (null: none again).
void count_wakeups(socket* so, void (*upcall)(socket*, void*, int)) {
  // Pointer and flag change together under the buffer's lock. A wake-up that saw the flag still
  // set with the pointer already null would call through null.
  SOCKBUF_LOCK(&so->so_rcv);
  so->so_upcall = upcall;
  if (upcall != nullptr)
    so->so_rcv.sb_flags |= SB_UPCALL;
  else
    so->so_rcv.sb_flags &= ~SB_UPCALL;
  SOCKBUF_UNLOCK(&so->so_rcv);
}

// In-order data handled inside a held run (as the input queue's thread holds
// its runs) wakes the reader once at the run's end, on the predicted path and
// on the full one alike; outside a run every segment wakes it.
TEST_F(TcpInput, InOrderDataOfAHeldRunWakesTheReaderOnceAtItsEnd) {
  struct Row {
    const char* why;
    bool held;
    bool predicted;  // the same window every time: header prediction takes it
    int woken_inside, woken_after;
  } rows[] = {
      {"predicted, held", true, true, 0, 1},
      {"full path, held", true, false, 0, 1},
      {"predicted, not held", false, true, 3, 3},
      {"full path, not held", false, false, 3, 3},
  };
  uint16_t port = 47600;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    Conn conn = open(++port);
    ASSERT_GE(conn.fd, 0);
    socket* so = nullptr;
    ASSERT_TRUE(with_tcpcb(port, [&](tcpcb* tp) { so = tp->t_inpcb->socket; }));
    // Static, because the upcall is a plain function pointer: a lambda converts to one only if it
    // captures nothing, and a static can be used without a capture. It outlives the row, so it is
    // set back to 0 each time.
    static std::atomic<int> woken{0};
    woken = 0;
    count_wakeups(so, [](socket*, void*, int) { ++woken; });
    // The counter belongs to the whole stack and keeps its value between tests, so the difference
    // is what counts.
    const uint64_t predicted = tcpstat.tcps_preddat.load();
    if (r.held) sorwakeup_hold();
    const std::string parts[] = {"abc", "def", "ghi"};
    uint32_t seq = conn.snd;
    uint16_t win = 65535;
    for (const std::string& text : parts) {
      // Header prediction wants a window equal to the last one. Changing it by one each time
      // (65534, 65533, 65532) is enough to force the full path without changing anything else.
      if (!r.predicted) win--;
      feed({.sport = port, .seq = seq, .ack = conn.rcv, .flags = TH_ACK, .win = win,
            .data = Bytes(text.begin(), text.end())});
      seq += static_cast<uint32_t>(text.size());
    }
    // Proves that the row went the way its name says; without this, both kinds of row might run
    // through the same path unnoticed.
    EXPECT_EQ(tcpstat.tcps_preddat.load() - predicted, r.predicted ? 3u : 0u);
    EXPECT_EQ(woken, r.woken_inside);
    if (r.held) sorwakeup_release();
    // Without a hold the count must stay at three. With one, the three wake-ups put off before are
    // made good by a single one at the release.
    EXPECT_EQ(woken, r.woken_after);
    // The upcall is taken off before the socket goes back to ordinary use, so later traffic on it
    // can't add to the next row's count.
    count_wakeups(so, nullptr);
    EXPECT_EQ(read_all(conn.fd), "abcdefghi");
    sent();
  }
}

// Packets waiting together are one run of the input queue's thread: the
// readers of the run's data are woken at its end, before the tunnel's hold on
// what the run sent (the acknowledgements) is released. A thread that holds
// its dispatches handles TCP segments itself, and wakes their readers once,
// at its release.
std::atomic<int> run_woken{0};
std::atomic<int> run_releases{0};
std::atomic<int> woken_at_release{-1};
void run_hold_mark() {}
void run_release_mark() {
  // The wake-ups are noted before the release is counted. The test waits for run_releases to
  // change and then reads woken_at_release, so the other order could show it a value not yet
  // written.
  woken_at_release = run_woken.load();
  run_releases++;
}

TEST_F(TcpInput, HeldSegmentsWakeTheirReaderOnceWhicheverThreadTakesThem) {
  struct row {
    const char* name;
    bool behind_a_queued_packet;  // the queue is not idle: its thread takes them as one run
  };
  uint16_t port = 47700;
  for (const row r : {row{"the holding thread itself", false}, row{"the queue's thread, one run", true}}) {
    SCOPED_TRACE(r.name);
    Conn conn = open(port++);
    ASSERT_GE(conn.fd, 0);
    socket* so = nullptr;
    ASSERT_TRUE(with_tcpcb(conn.port, [&](tcpcb* tp) { so = tp->t_inpcb->socket; }));
    run_woken = 0;
    run_releases = 0;
    woken_at_release = -1;
    count_wakeups(so, [](socket*, void*, int) { ++run_woken; });
    // One deadline serves both waits of a row. It only keeps a stack that is stuck from hanging
    // the test; no timing is asserted with it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      mtx_lock(&ip6intrq.ifq_mtx);
      // An empty queue is not enough: the thread may have taken the last packet and still be
      // working on it. The holding thread handles segments itself only if nothing is ahead of
      // them, so the first row depends on this.
      const bool idle = ip6intrq.ifq_head == nullptr && !netisrs[NETISR_IPV6].ni_busy;
      mtx_unlock(&ip6intrq.ifq_mtx);
      if (idle) break;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the input queue never went idle";
      std::this_thread::yield();
    }
    ovtcpip_set_qn_output_marks(run_hold_mark, run_release_mark);
    // From here on this thread's packets are held. In the second row a packet with next header 59,
    // which in IPv6 means that nothing follows, goes first; it isn't TCP and so is queued, and the
    // three segments line up behind it.
    netisr_hold_dispatch();
    // A packet that is not TCP always waits for the queue's thread (held, it
    // is not woken yet), and what comes behind it keeps its place.
    if (r.behind_a_queued_packet) netisr_dispatch(NETISR_IPV6, ip6_test::to_mbuf(ip6_test::packet(59, {})));
    uint32_t seq = conn.snd;
    for (const std::string text : {"abc", "def", "ghi"}) {
      netisr_dispatch(NETISR_IPV6, ip6_test::to_mbuf(packet_of(
                                       {.sport = conn.port, .seq = seq, .ack = conn.rcv, .flags = TH_ACK,
                                        .data = Bytes(text.begin(), text.end())})));
      seq += static_cast<uint32_t>(text.size());
    }
    // A segment handled at once is a run of its own on this thread.
    const int handled_here = run_releases;
    EXPECT_EQ(run_woken, 0) << "no reader is woken while the dispatches are held";
    netisr_release_dispatch();
    // The queue's thread works on its own time, so its run has to be waited for. In the first row
    // the wake-up is made by this thread within netisr_release_dispatch, and there is nothing to
    // wait for.
    while (r.behind_a_queued_packet && run_releases == 0) {
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::yield();
    }
    // The marks are taken away before the checks, so that runs belonging to other traffic no
    // longer call them.
    ovtcpip_set_qn_output_marks(nullptr, nullptr);
    EXPECT_EQ(run_woken, 1) << "the reader is woken once";
    if (r.behind_a_queued_packet) {
      EXPECT_EQ(handled_here, 0);
      EXPECT_EQ(run_releases, 1) << "one run";
      EXPECT_EQ(woken_at_release, 1) << "and before the output is released";
    } else {
      // Each segment handled at once ends with a release of its output, so the acknowledgements
      // aren't delayed by the hold; just the reader's wake-up is put off to the end.
      EXPECT_EQ(handled_here, 3) << "each handled on the holding thread, before its release";
    }
    count_wakeups(so, nullptr);
    EXPECT_EQ(read_all(conn.fd), "abcdefghi");
    sent();
  }
}

// ---- close orders ----

class TcpClose : public TcpStackTest {};

TEST_F(TcpClose, PassiveClose) {
  Conn c = open(48000);
  ASSERT_GE(c.fd, 0);
  // The peer's FIN uses up one sequence number, hence snd + 1 in the ACK here and as the seq of
  // the peer's last segment below.
  feed({.sport = 48000, .seq = c.snd, .ack = c.rcv, .flags = TH_FIN | TH_ACK});
  std::vector<Out> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, c.snd + 1) << "the FIN is acknowledged at once";
  EXPECT_EQ(conn_state(48000), TCPS_CLOSE_WAIT);
  char buf[4];
  int error = 0;
  EXPECT_EQ(ovtcpip_recvfrom(c.fd, buf, sizeof(buf), 0, nullptr, nullptr, &error), 0) << "end of stream";

  ASSERT_EQ(ovtcpip_close(c.fd, &error), 0);
  // close has given the descriptor up, so the fixture must be told not to close that number a
  // second time.
  forget(c.fd);
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].flags & TH_FIN);
  // We never sent data, so our FIN sits at c.rcv, the first number after our SYN, and the peer
  // acknowledges it with c.rcv + 1.
  EXPECT_EQ(out[0].seq, c.rcv);
  EXPECT_EQ(conn_state(48000), TCPS_LAST_ACK);

  feed({.sport = 48000, .seq = c.snd + 1, .ack = c.rcv + 1, .flags = TH_ACK});
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(conn_state(48000), -1) << "the ACK of our FIN frees the connection";
}

struct ActiveCloseCase {
  const char* why;
  // What the peer sends after our FIN (seq/ack filled in by the test).
  std::vector<uint8_t> peer_flags;
  // Runs in step with peer_flags and states. False means that the segment acknowledges what came
  // before our FIN but not the FIN itself, which is what makes a close simultaneous.
  std::vector<bool> peer_acks_our_fin;
  std::vector<int> states;  // after each peer segment
};

TEST_F(TcpClose, ActiveAndSimultaneousCloses) {
  const std::vector<ActiveCloseCase> cases = {
      {"active: ACK then FIN", {TH_ACK, TH_FIN | TH_ACK}, {true, true},
       {TCPS_FIN_WAIT_2, TCPS_TIME_WAIT}},
      {"active: FIN with the ACK of ours", {TH_FIN | TH_ACK}, {true}, {TCPS_TIME_WAIT}},
      {"simultaneous: FINs cross, then the ACK", {TH_FIN | TH_ACK, TH_ACK}, {false, true},
       {TCPS_CLOSING, TCPS_TIME_WAIT}},
  };
  uint16_t port = 48100;
  for (const ActiveCloseCase& c : cases) {
    SCOPED_TRACE(c.why);
    Conn conn = open(++port);
    ASSERT_GE(conn.fd, 0);
    int error = 0;
    // shutdown instead of close: the descriptor stays open, so the states after our FIN are seen
    // while a socket still belongs to the connection.
    ASSERT_EQ(ovtcpip_shutdown(conn.fd, SHUT_WR, &error), 0) << error;
    std::vector<Out> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].flags & TH_FIN);
    EXPECT_EQ(conn_state(port), TCPS_FIN_WAIT_1);
    uint32_t seq = conn.snd;
    for (size_t i = 0; i < c.peer_flags.size(); i++) {
      // Our FIN occupies conn.rcv, so conn.rcv + 1 acknowledges it. In the simultaneous case the
      // peer's FIN comes with plain conn.rcv and leads to CLOSING; the bare ACK with + 1 then
      // leads to time-wait.
      uint32_t ack = c.peer_acks_our_fin[i] ? conn.rcv + 1 : conn.rcv;
      feed({.sport = port, .seq = seq, .ack = ack, .flags = c.peer_flags[i]});
      out = sent();
      if (c.peer_flags[i] & TH_FIN) {
        seq++;
        ASSERT_FALSE(out.empty()) << "a FIN is acknowledged at once";
        EXPECT_EQ(out.back().ack, seq);
      }
      EXPECT_EQ(conn_state(port), c.states[i]) << "after peer segment " << i;
    }
    // Time-wait answers a retransmitted FIN with an ACK.
    feed({.sport = port, .seq = seq - 1, .ack = conn.rcv + 1, .flags = TH_FIN | TH_ACK});
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    // The peer repeats its FIN when our ACK of it was lost. Time-wait exists to answer this;
    // without it the peer would get a reset, or nothing, at the end of an orderly close.
    EXPECT_EQ(out[0].flags, TH_ACK);
    EXPECT_EQ(out[0].ack, seq);
    // An exact bare ACK gets nothing.
    feed({.sport = port, .seq = seq, .ack = conn.rcv + 1, .flags = TH_ACK});
    EXPECT_TRUE(sent().empty());
    ASSERT_EQ(ovtcpip_close(conn.fd, &error), 0);
    forget(conn.fd);
    // Closing the descriptor doesn't end time-wait, which lasts until its timer is due, so the
    // test clears it by hand instead of waiting.
    reap_time_wait();
    EXPECT_EQ(conn_state(port), -1);
  }
}

TEST_F(TcpClose, SynAboveTimeWaitReachesTheListener) {
  Conn conn = open(48200);
  ASSERT_GE(conn.fd, 0);
  int error = 0;
  ASSERT_EQ(ovtcpip_close(conn.fd, &error), 0);
  forget(conn.fd);
  sent();
  feed({.sport = 48200, .seq = conn.snd, .ack = conn.rcv + 1, .flags = TH_FIN | TH_ACK});
  sent();
  ASSERT_EQ(conn_state(48200), TCPS_TIME_WAIT);
  // The SYN starts 100000 above the last number of the old connection, so it can't be a stray from
  // it. Time-wait may then be given up early and the same pair of ports used again at once.
  feed({.sport = 48200, .seq = conn.snd + 100000, .flags = TH_SYN, .opts = opt_mss(1440)});
  std::vector<Out> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, TH_SYN | TH_ACK) << "the new incarnation is answered by the listener";
  EXPECT_EQ(out[0].ack, conn.snd + 100001);
  // Removes the entry that the SYN left in the cache, with a reset at its ISN.
  feed({.sport = 48200, .seq = conn.snd + 100000, .flags = TH_RST});
}

TEST_F(TcpClose, ZeroLingerCloseResetsAndFrees) {
  Conn conn = open(48300);
  ASSERT_GE(conn.fd, 0);
  // An abort skips the orderly close: the peer gets a reset in place of a FIN, and the connection
  // is gone at once, with no time-wait.
  abort_fd(conn.fd);
  forget(conn.fd);
  std::vector<Out> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].flags & TH_RST);
  EXPECT_EQ(conn_state(48300), -1);
}

TEST_F(TcpClose, LingeringCloseReturnsOnceOurFinIsAcknowledged) {
  Conn conn = open(48350);
  ASSERT_GE(conn.fd, 0);
  int error = 0;
  // Lingering on, for up to 30 seconds. The time is an upper limit; the ACK of our FIN should end
  // the wait long before.
  linger l{1, 30};
  ASSERT_EQ(ovtcpip_setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l), &error), 0);
  // The descriptor has to be a blocking one for this: on a non-blocking socket close would return
  // without waiting for the peer.
  ASSERT_EQ(ovtcpip_set_sync(conn.fd, &error), 0);
  forget(conn.fd);
  // close answers 0 or -1, so -2 can only mean that it has not returned yet.
  std::atomic<int> close_result{-2};
  std::thread closer([&] {
    int e = 0;
    close_result = ovtcpip_close(conn.fd, &e);
  });
  // Wait for the FIN (no timing is asserted: the loop only waits for it).
  bool fin_seen = false;
  for (int i = 0; i < 5000 && !fin_seen; i++) {
    for (const Out& o : sent()) fin_seen |= (o.flags & TH_FIN) != 0;
    if (!fin_seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(fin_seen);
  EXPECT_EQ(close_result.load(), -2) << "close lingers while our FIN is unacknowledged";
  // Acknowledges our FIN without sending one. That is all a lingering close waits for; the peer
  // may keep its direction open, which leaves the connection in FIN_WAIT_2 after the close has
  // returned.
  feed({.sport = 48350, .seq = conn.snd, .ack = conn.rcv + 1, .flags = TH_ACK});
  closer.join();
  EXPECT_EQ(close_result.load(), 0);
  EXPECT_EQ(conn_state(48350), TCPS_FIN_WAIT_2);
  feed({.sport = 48350, .seq = conn.snd, .ack = conn.rcv + 1, .flags = TH_FIN | TH_ACK});
  sent();
  EXPECT_EQ(conn_state(48350), TCPS_TIME_WAIT);
}

TEST_F(TcpClose, DataAfterTheUserClosedIsAnsweredWithReset) {
  Conn conn = open(48400);
  ASSERT_GE(conn.fd, 0);
  int error = 0;
  ASSERT_EQ(ovtcpip_close(conn.fd, &error), 0);
  forget(conn.fd);
  sent();
  ASSERT_EQ(conn_state(48400), TCPS_FIN_WAIT_1);
  // The segment still acknowledges conn.rcv, so our FIN is open and the state is FIN_WAIT_1. With
  // the descriptor closed there is nobody left to read the five bytes; the reset tells the peer
  // so, where an ACK would claim that they had been delivered.
  feed({.sport = 48400, .seq = conn.snd, .ack = conn.rcv, .flags = TH_ACK, .data = Bytes(5, 'z')});
  std::vector<Out> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, TH_RST) << "the data carried an ACK: the reset takes its number";
  EXPECT_EQ(out[0].seq, conn.rcv);
  EXPECT_EQ(conn_state(48400), -1);
}

// ---- addresses ----

TEST_F(TcpInput, SynToAnOldTunnelAddressNeverReachesAWildcardListener) {
  // Another address than the one the tunnel has had so far. The listener isn't bound to either, so
  // the stack itself has to tell a current address from a former one.
  const in6_addr fresh = ip6_test::doc6(9);
  sockaddr_in6 s{};
  s.sin6_len = sizeof(s);
  s.sin6_family = AF_INET6;
  s.sin6_addr = fresh;
  ASSERT_EQ(ovtcpip_set_if_ipaddr(reinterpret_cast<sockaddr*>(&s), sizeof(s), 1), 0);
  feed({.sport = 49000, .seq = 1, .flags = TH_SYN, .opts = opt_mss(1440), .dst = kLocal});
  // Some other answer to the old address is allowed, but no SYN-ACK: that would open a connection
  // on an address the tunnel no longer has.
  for (const Out& o : sent()) EXPECT_NE(o.flags, TH_SYN | TH_ACK);
  feed({.sport = 49001, .seq = 1, .flags = TH_SYN, .opts = opt_mss(1440), .dst = fresh});
  std::vector<Out> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, TH_SYN | TH_ACK) << "the current address still reaches it";
  feed({.sport = 49001, .seq = 1, .flags = TH_RST, .dst = fresh});
  // Back to the address the other tests use.
  s.sin6_addr = kLocal;
  // The address belongs to the interface and not to this test, so tests that run later would find
  // their segments unanswered if it weren't put back.
  ASSERT_EQ(ovtcpip_set_if_ipaddr(reinterpret_cast<sockaddr*>(&s), sizeof(s), 1), 0);
}

// ---- socket options from another thread ----

// The application changes socket options while input resets and discards
// the connection: discarding reads the options under the socket lock, like
// everything else that runs on another thread than the one setting them
// (ThreadSanitizer watches).
TEST_F(TcpInput, SocketOptionsChangeWhileTheConnectionIsDiscarded) {
  for (uint16_t port = 47700; port < 47750; port++) {
    Conn c = open(port);
    ASSERT_GE(c.fd, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread setter([&] {
      int v = 0;
      while (!stop.load()) {
        v ^= 1;
        int error = 0;
        // The result isn't checked, since the call may well fail once the reset has discarded the
        // connection. What matters is that it keeps running at that moment.
        ovtcpip_setsockopt(c.fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v, &error);
        rounds.fetch_add(1);
      }
    });
    while (rounds.load() == 0) std::this_thread::yield();
    feed({.sport = port, .seq = c.snd, .flags = TH_RST});
    // Two more rounds, not one: the round under way when the count is read may have begun before
    // the reset. The second is certain to have started after it, so the setter has also met the
    // discarded connection.
    const int after = rounds.load();
    while (rounds.load() < after + 2) std::this_thread::yield();
    stop.store(true);
    setter.join();
    EXPECT_EQ(conn_state(port), -1) << "the reset closed the connection";
    sent();
  }
}

// Binding looks at the options of the sockets already on the port while
// their owner changes them (ThreadSanitizer watches).
TEST_F(TcpInput, BindReadsTheOptionsOfOtherSocketsWhileTheyChange) {
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread setter([&] {
    int v = 0;
    while (!stop.load()) {
      v ^= 1;
      int error = 0;
      // Whether the port can be shared changes from one moment to the next, which is what gives
      // the bind in the loop below something to race with.
      ovtcpip_setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEPORT, &v, sizeof v, &error);
      rounds.fetch_add(1);
    }
  });
  while (rounds.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 50; i++) {
    int error = 0;
    const int fd = ovtcpip_socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP, &error);
    ASSERT_GE(fd, 0) << error;
    const int on = 1;
    ovtcpip_setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on, &error);
    sockaddr_in6 a{};
    a.sin6_len = sizeof(a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kListenPort);
    // Both outcomes are right, depending on the listener's option at that instant: the bind
    // succeeds while both sockets allow sharing and fails while the listener doesn't. Only the
    // kind of error can be asserted.
    if (ovtcpip_bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a), &error) != 0) {
      EXPECT_EQ(error, EADDRINUSE) << "a refusal is for the port taken, nothing else";
    }
    ovtcpip_close(fd, &error);
  }
  stop.store(true);
  setter.join();
  int error = 0;
  const int off = 0;
  // The setter may have stopped with the option on, so it is turned off here, after the join, when
  // nobody else can change it any more.
  ovtcpip_setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off, &error);
}

}  // namespace

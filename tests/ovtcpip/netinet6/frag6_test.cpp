// IPv6 fragment reassembly: order, duplicates, overlaps, limits and the
// queue lifetime.

#include "tests/ovtcpip/netinet6/icmp6_test_util.h"

#include <string>

#include "ovtcpip/sys/protosw.h"

namespace {

using namespace icmp6_test;
using ovtcpip::ip6stat;

// Cuts an upper-layer message into IPv6 fragments, hands them straight to frag6_input and checks
// the result code, the rebuilt packet, the queue counters and the ICMPv6 messages sent in answer.
// fragment() builds the packet a Frag describes; Frag6Test::input passes it on and, when a
// protocol number comes back instead of IPPROTO_DONE, copies the result to rebuilt_ for
// comparison. The queues, limits and counters are globals of the stack, so table rows use new
// identifications or drain in between, and statistics are compared with a value read beforehand.
constexpr uint8_t kUdp = 17;

// A slice of the message. Because off is a multiple of 8 its low three bits are clear, so it goes
// into the offset field unshifted, with the more flag in bit 0: offset 1232 with more to come is
// 0x4d0 | 1 = 0x4d1.
struct Frag {
  size_t off;      // bytes, multiple of 8
  size_t len;      // data bytes
  bool more;
};

// One fragment of `data` (a whole upper-layer message) with identification
// `ident`; `unfrag` is inserted between the IPv6 and fragment headers (its
// first byte is then set to 44 and the IPv6 header names its type).
Bytes fragment(const Bytes& data, const Frag& f, uint32_t ident, const Addr& src = kPeer,
               const Bytes& unfrag = {}, uint8_t unfrag_type = 0, uint32_t flow = 0x60000000) {
  Bytes payload = unfrag;
  if (!payload.empty()) payload[0] = 44;
  // Index of the fragment header within the payload; in the packet it lies 40 bytes further on.
  // With no unfrag that is 40, with an 8-byte extension header 48, and input() has to be given
  // that same offset.
  const size_t fh = payload.size();
  payload.resize(fh + 8);
  payload[fh] = kUdp;
  payload[fh + 1] = 0;
  put16(payload, fh + 2, static_cast<uint16_t>(f.off | (f.more ? 1 : 0)));
  put32(payload, fh + 4, ident);
  // The slice has to lie inside data, since nothing here checks it: off 2464 with len 536 ends
  // exactly at byte 3000 of a 3000-byte message. A len of 0 is valid and adds no data after the
  // fragment header.
  payload.insert(payload.end(), data.begin() + static_cast<long>(f.off),
                 data.begin() + static_cast<long>(f.off + f.len));
  return ip6_packet(src, kOurs, unfrag.empty() ? 44 : unfrag_type, payload, 64, flow);
}

// Saves the three reassembly limits before a test and puts them back afterwards, so tests can
// overwrite them freely, even when a failed ASSERT leaves the test body early.
class Frag6Test : public Icmp6StackTest {
 protected:
  void SetUp() override {
    Icmp6StackTest::SetUp();
    saved_packets_ = ovtcpip::ip6_maxfragpackets;
    saved_frags_ = ovtcpip::ip6_maxfrags;
    saved_share_ = ovtcpip::ip6_maxfragsperpacket;
  }
  void TearDown() override {
    // Nothing may stay queued across tests (the zones are checked).
    ovtcpip::frag6_drain();
    ovtcpip::ip6_maxfragpackets = saved_packets_;
    ovtcpip::ip6_maxfrags = saved_frags_;
    ovtcpip::ip6_maxfragsperpacket = saved_share_;
    Icmp6StackTest::TearDown();
  }

  // frag6_input on the packet, with the fragment header at `off`. Returns its
  // result; a rebuilt packet is stored in rebuilt_.
  int input(const Bytes& p, int off = 40) {
    ovtcpip::mbuf* m = to_mbuf(p);
    EXPECT_NE(m, nullptr);
    int nxt = ovtcpip::frag6_input(&m, &off, 44);
    // After IPPROTO_DONE the packet belongs to the reassembly code, held or freed, so m must not
    // be touched. With another result it is the caller's again, to be copied out and freed here.
    if (nxt != ovtcpip::IPPROTO_DONE) {
      rebuilt_ = from_mbuf(m);
      rebuilt_off_ = off;
      EXPECT_EQ(m->m_pkthdr.len, static_cast<int>(rebuilt_.size()));
      ovtcpip::m_freem(m);
    }
    return nxt;
  }

  // Left as they were when input() returns IPPROTO_DONE, so after such a call they still describe
  // an earlier packet.
  Bytes rebuilt_;
  int rebuilt_off_ = 0;

 private:
  int saved_packets_ = 0, saved_frags_ = 0, saved_share_ = 0;
};

TEST_F(Frag6Test, PacketIsRebuiltWhateverTheArrivalOrder) {
  const Bytes data = pattern(3000, 5);
  // 1232 + 1232 + 536 = 3000, so the three cover the message with no gap or overlap; the one
  // without the more flag fixes the total length.
  const Frag a{0, 1232, true}, b{1232, 1232, true}, c{2464, 536, false};
  struct Row {
    const char* why;
    std::vector<Frag> order;
  };
  const Row rows[] = {
      {"in order", {a, b, c}},
      {"last first: it creates the queue", {c, b, a}},
      {"first fragment fills the last gap", {b, c, a}},
  };
  uint32_t ident = 100;
  for (const Row& r : rows) {
    ident++;
    const uint64_t reassembled = stat(ip6stat.reassembled);
    for (size_t i = 0; i + 1 < r.order.size(); i++)
      EXPECT_EQ(input(fragment(data, r.order[i], ident)), ovtcpip::IPPROTO_DONE) << r.why;
    ASSERT_EQ(input(fragment(data, r.order.back(), ident)), kUdp) << r.why;
    EXPECT_EQ(rebuilt_off_, 40) << r.why;
    ASSERT_EQ(rebuilt_.size(), 40 + data.size()) << r.why;
    EXPECT_EQ(get16(rebuilt_, 4), data.size()) << r.why;
    EXPECT_EQ(rebuilt_[6], kUdp) << r.why;
    EXPECT_EQ(src_of(rebuilt_), kPeer) << r.why;
    EXPECT_EQ(dst_of(rebuilt_), kOurs) << r.why;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), rebuilt_.begin() + 40)) << r.why;
    EXPECT_EQ(stat(ip6stat.reassembled), reassembled + 1) << r.why;
    EXPECT_EQ(ovtcpip::frag6_nfragpackets, 0) << r.why;
    EXPECT_EQ(ovtcpip::frag6_nfrags, 0) << r.why;
  }
}

TEST_F(Frag6Test, HopByHopHeaderStaysAndNamesTheUpperLayer) {
  const Bytes data = pattern(100);
  const Bytes hbh = {0, 0, 1, 4, 0, 0, 0, 0};  // PadN filling the 8 bytes
  // The fragment header follows the 40-byte IPv6 header and the 8 bytes of options, hence 48.
  // fragment() has set the options' first byte to 44, and reassembly must change that byte, at
  // offset 40 of the packet, to 17.
  ASSERT_EQ(input(fragment(data, {0, 48, true}, 7, kPeer, hbh, 0), 48), ovtcpip::IPPROTO_DONE);
  ASSERT_EQ(input(fragment(data, {48, 52, false}, 7, kPeer, hbh, 0), 48), kUdp);
  EXPECT_EQ(rebuilt_off_, 48);
  ASSERT_EQ(rebuilt_.size(), 48 + data.size());
  EXPECT_EQ(rebuilt_[6], 0) << "the IPv6 header still names hop-by-hop";
  EXPECT_EQ(rebuilt_[40], kUdp) << "the hop-by-hop header now names the upper layer";
  EXPECT_EQ(get16(rebuilt_, 4), 8 + data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), rebuilt_.begin() + 48));
}

TEST_F(Frag6Test, SameIdentificationFromTwoSourcesMakesTwoPackets) {
  const Bytes one = pattern(64, 1), two = pattern(64, 2);
  // Queues must be told apart by source as well as identification. If the lookup went by
  // identification alone, the two halves sent from different sources would be mixed.
  EXPECT_EQ(input(fragment(one, {0, 32, true}, 9, kPeer)), ovtcpip::IPPROTO_DONE);
  EXPECT_EQ(input(fragment(two, {0, 32, true}, 9, kOther)), ovtcpip::IPPROTO_DONE);
  EXPECT_EQ(ovtcpip::frag6_nfragpackets, 2);
  ASSERT_EQ(input(fragment(two, {32, 32, false}, 9, kOther)), kUdp);
  EXPECT_EQ(src_of(rebuilt_), kOther);
  EXPECT_TRUE(std::equal(two.begin(), two.end(), rebuilt_.begin() + 40));
  ASSERT_EQ(input(fragment(one, {32, 32, false}, 9, kPeer)), kUdp);
  EXPECT_TRUE(std::equal(one.begin(), one.end(), rebuilt_.begin() + 40));
}

TEST_F(Frag6Test, ExactDuplicateIsDroppedAndTheQueueKept) {
  const Bytes data = pattern(64);
  const uint64_t dropped = stat(ip6stat.frag_dropped);
  EXPECT_EQ(input(fragment(data, {0, 32, true}, 11)), ovtcpip::IPPROTO_DONE);
  // Same place and same bytes as the held fragment: the copy is counted as dropped and one
  // fragment stays queued, so the second half can still complete the packet.
  EXPECT_EQ(input(fragment(data, {0, 32, true}, 11)), ovtcpip::IPPROTO_DONE);
  EXPECT_EQ(stat(ip6stat.frag_dropped), dropped + 1);
  EXPECT_EQ(ovtcpip::frag6_nfrags, 1);
  ASSERT_EQ(input(fragment(data, {32, 32, false}, 11)), kUdp);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), rebuilt_.begin() + 40));
}

TEST_F(Frag6Test, OverlapDiscardsTheWholePacket) {
  const Bytes data = pattern(128);
  struct Row {
    const char* why;
    Frag held, arriving;
  };
  // In bytes: 56-120 meets 0-64 in 56-64; 0-72 meets 64-128 in 64-72; 0-32 and 16-32 both lie
  // within 0-64. A shorter fragment at the same offset is thus an overlap, not a duplicate.
  const Row rows[] = {
      {"overlaps the end of an earlier fragment by 8 bytes", {0, 64, true}, {56, 64, false}},
      {"overlaps the start of a later fragment", {64, 64, false}, {0, 72, true}},
      {"same offset, different length", {0, 64, true}, {0, 32, true}},
      {"inside a held fragment", {0, 64, true}, {16, 16, true}},
  };
  uint32_t ident = 200;
  for (const Row& r : rows) {
    ident++;
    const uint64_t dropped = stat(ip6stat.frag_dropped);
    EXPECT_EQ(input(fragment(data, r.held, ident)), ovtcpip::IPPROTO_DONE) << r.why;
    EXPECT_EQ(input(fragment(data, r.arriving, ident)), ovtcpip::IPPROTO_DONE) << r.why;
    EXPECT_EQ(ovtcpip::frag6_nfragpackets, 0) << r.why;
    EXPECT_EQ(ovtcpip::frag6_nfrags, 0) << r.why;
    // Two drops: the fragment that was held and the one that overlapped it.
    EXPECT_EQ(stat(ip6stat.frag_dropped), dropped + 2) << r.why;
    // What would have completed the packet now starts a new one.
    EXPECT_EQ(input(fragment(data, {0, 64, true}, ident)), ovtcpip::IPPROTO_DONE) << r.why;
    EXPECT_EQ(ovtcpip::frag6_nfragpackets, 1) << r.why;
    ovtcpip::frag6_drain();
    // The drained queue holds its first fragment, so the drain may answer it with one message. A
    // second would mean the overlap itself had been answered.
    EXPECT_TRUE(take_sent().size() <= 1) << r.why;
  }
}

TEST_F(Frag6Test, PacketOverItsShareOfTheFragmentLimitIsRefused) {
  // Four fragments at 8, 16, 24 and 32 fill the share. The fifth, at 48, touches none of them, so
  // neither a duplicate nor an overlap explains why it is refused.
  ovtcpip::ip6_maxfragsperpacket = 4;
  const Bytes data = pattern(64);
  const uint64_t dropped = stat(ip6stat.frag_dropped);
  for (size_t i = 0; i < 4; i++)
    EXPECT_EQ(input(fragment(data, {8 + i * 8, 8, true}, 300)), ovtcpip::IPPROTO_DONE);
  EXPECT_EQ(ovtcpip::frag6_nfrags, 4);
  EXPECT_EQ(input(fragment(data, {48, 8, true}, 300)), ovtcpip::IPPROTO_DONE);
  EXPECT_EQ(ovtcpip::frag6_nfragpackets, 0);
  EXPECT_EQ(ovtcpip::frag6_nfrags, 0);
  // The whole packet goes: four held fragments plus the one that went over the share make five
  // drops.
  EXPECT_EQ(stat(ip6stat.frag_dropped), dropped + 5);
  EXPECT_TRUE(take_sent().empty()) << "refused silently";
}

TEST_F(Frag6Test, LimitsOnPacketsAndFragments) {
  const Bytes data = pattern(64);
  struct Row {
    const char* why;
    int maxpackets, maxfrags;
    int kept;
  };
  // In the first three rows the limit not under test is 100, well above the three fragments sent,
  // so a single limit is at work. Zero packets turns reassembly off, while a negative limit stands
  // for none.
  const Row rows[] = {
      {"third packet over a limit of two packets", 2, 100, 2},
      {"third fragment over a limit of two fragments", 100, 2, 2},
      {"no reassembly at all", 0, 100, 0},
      {"no limit", -1, -1, 3},
  };
  uint32_t ident = 400;
  for (const Row& r : rows) {
    ovtcpip::ip6_maxfragpackets = r.maxpackets;
    ovtcpip::ip6_maxfrags = r.maxfrags;
    // A new identification for each fragment makes it a packet of its own, so both counters must
    // agree; offset 8 leaves a gap at the start, so nothing can complete.
    for (int i = 0; i < 3; i++) input(fragment(data, {8, 8, true}, ++ident));
    EXPECT_EQ(ovtcpip::frag6_nfragpackets, r.kept) << r.why;
    EXPECT_EQ(ovtcpip::frag6_nfrags, r.kept) << r.why;
    ovtcpip::ip6_maxfragpackets = -1;
    ovtcpip::frag6_drain();
  }
}

TEST_F(Frag6Test, MalformedFragmentsAreAnsweredWithParameterProblems) {
  struct Row {
    const char* why;
    Bytes packet;
    uint32_t pointer;
  };
  Bytes odd = fragment(pattern(64), {0, 36, true}, 500);  // 36 is not a multiple of 8
  Bytes far = fragment(pattern(64), {0, 64, true}, 501);
  // Bytes 42 and 43 are the offset field of a fragment header at 40. 65528 + 64 = 65592, which is
  // 57 bytes more than the 65535 that fit.
  put16(far, 42, static_cast<uint16_t>(65528 | 1));  // offset 65528 + 64 bytes > 65535
  Bytes jumbo = fragment(pattern(64), {0, 16, true}, 502);
  put16(jumbo, 4, 0);
  const Row rows[] = {
      {"non-final fragment not a multiple of 8: payload length field", odd, 4},
      {"packet would exceed 65535 bytes: the offset field", far, 42},
      {"payload length 0: the fragment header", jumbo, 40},
  };
  for (const Row& r : rows) {
    const uint64_t dropped = stat(ip6stat.frag_dropped);
    EXPECT_EQ(input(r.packet), ovtcpip::IPPROTO_DONE) << r.why;
    auto sent = take_sent();
    ASSERT_EQ(sent.size(), 1u) << r.why;
    EXPECT_EQ(sent[0][40], 4) << r.why;
    EXPECT_EQ(sent[0][41], 0) << r.why;
    EXPECT_EQ(get32(sent[0], 44), r.pointer) << r.why;
    EXPECT_EQ(stat(ip6stat.frag_dropped), dropped) << r.why << ": answered, not dropped";
    ovtcpip::frag6_drain();
  }
}

TEST_F(Frag6Test, QueueTimesOutAfterSixtySecondsOfSlowTicks) {
  const Bytes data = pattern(64);
  struct Row {
    const char* why;
    Frag held;
    bool answered;
  };
  const Row rows[] = {
      {"first fragment held: time exceeded quoting it", {0, 32, true}, true},
      {"first fragment never came: freed silently", {32, 32, false}, false},
  };
  uint32_t ident = 600;
  for (const Row& r : rows) {
    ident++;
    const Bytes held = fragment(data, r.held, ident);
    const uint64_t timeouts = stat(ip6stat.frag_timeout);
    // The slow timer ticks every 500 ms: 119 ticks are 59.5 s. The stack's
    // own timer keeps running, so the test holds the (recursive) queue lock
    // from the fragment's arrival on: no tick of the timer thread falls in.
    ovtcpip::mtx_lock(&ovtcpip::ip6qlock);
    input(held);
    // 120 ticks of 500 ms make the 60 s. The queue must outlive 119 of them and go on the next,
    // which pins the limit to one tick.
    for (int i = 0; i < 119; i++) ovtcpip::frag6_slowtimo();
    EXPECT_EQ(ovtcpip::frag6_nfragpackets, 1) << r.why;
    ovtcpip::frag6_slowtimo();
    EXPECT_EQ(ovtcpip::frag6_nfragpackets, 0) << r.why;
    ovtcpip::mtx_unlock(&ovtcpip::ip6qlock);
    EXPECT_EQ(ovtcpip::frag6_nfrags, 0) << r.why;
    EXPECT_EQ(stat(ip6stat.frag_timeout), timeouts + 1) << r.why;
    auto sent = take_sent();
    ASSERT_EQ(sent.size(), r.answered ? 1u : 0u) << r.why;
    if (r.answered) {
      EXPECT_EQ(sent[0][40], 3) << r.why;
      EXPECT_EQ(sent[0][41], 1) << r.why;
      EXPECT_EQ(dst_of(sent[0]), kPeer) << r.why;
      // The quoted packet starts after 40 bytes of IPv6 and 8 of ICMPv6 header. Comparing the
      // whole of held, headers included, catches a fragment that was altered while it waited.
      EXPECT_TRUE(std::equal(held.begin(), held.end(), sent[0].begin() + 48)) << r.why;
    }
  }
}

TEST_F(Frag6Test, OldestQueuesGoWhenThereAreTooMany) {
  const Bytes data = pattern(64);
  for (uint32_t i = 0; i < 3; i++) input(fragment(data, {8, 8, true}, 700 + i));
  // Lowered after three queues exist, so the timer, not the arrival of a fragment, has to trim
  // them: 3 - 1 = 2 go, counted as overflow.
  ovtcpip::ip6_maxfragpackets = 1;
  const uint64_t overflow = stat(ip6stat.frag_overflow);
  ovtcpip::frag6_slowtimo();
  EXPECT_EQ(ovtcpip::frag6_nfragpackets, 1);
  EXPECT_EQ(stat(ip6stat.frag_overflow), overflow + 2);
  // The newest survived: its last fragment completes it.
  ovtcpip::ip6_maxfragpackets = -1;
  // Bytes 8 to 16 are held from before; this adds 16 to 64, and the next call supplies 0 to 8 and
  // closes the last gap.
  input(fragment(data, {16, 48, false}, 702));
  EXPECT_EQ(input(fragment(data, {0, 8, true}, 702)), kUdp);
}

TEST_F(Frag6Test, CongestionMarksMustAgreeAcrossFragments) {
  const Bytes data = pattern(64);
  // The two ECN bits sit at bits 20-21 of the first header word.
  auto flow = [](uint32_t ecn) { return 0x60000000u | ecn << 20; };
  struct Row {
    const char* why;
    uint32_t first_ecn, second_ecn;
    bool completes;
    uint32_t rebuilt_ecn;
  };
  // The two-bit values: 0 not capable, 1 and 2 capable, 3 congestion experienced. A 3 joined to a
  // 2 gives 3, but a 0 mixed with a 1 or a 3 must not yield a packet.
  const Row rows[] = {
      {"both capable", 2, 2, true, 2},
      {"congestion seen on a capable packet marks the whole packet", 2, 3, true, 3},
      {"congestion seen on a packet whose sender cannot take marks", 0, 3, false, 0},
      {"not capable joining capable fragments", 1, 0, false, 0},
  };
  uint32_t ident = 800;
  for (const Row& r : rows) {
    ident++;
    input(fragment(data, {0, 32, true}, ident, kPeer, {}, 0, flow(r.first_ecn)));
    const int nxt = input(fragment(data, {32, 32, false}, ident, kPeer, {}, 0, flow(r.second_ecn)));
    EXPECT_EQ(nxt, r.completes ? kUdp : ovtcpip::IPPROTO_DONE) << r.why;
    if (r.completes) {
      EXPECT_EQ((get32(rebuilt_, 0) >> 20) & 3, r.rebuilt_ecn) << r.why;
    }
    ovtcpip::frag6_drain();
    take_sent();
  }
}

TEST_F(Frag6Test, DrainDropsEveryQueue) {
  const Bytes data = pattern(64);
  // Packet 900 holds its first fragment and packet 901 does not, so draining both gives two drops
  // but one message.
  input(fragment(data, {0, 32, true}, 900));
  input(fragment(data, {32, 16, true}, 901));
  const uint64_t dropped = stat(ip6stat.frag_dropped);
  ovtcpip::frag6_drain();
  EXPECT_EQ(ovtcpip::frag6_nfragpackets, 0);
  EXPECT_EQ(ovtcpip::frag6_nfrags, 0);
  EXPECT_EQ(stat(ip6stat.frag_dropped), dropped + 2) << "one per queue";
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u) << "the queue holding its first fragment is answered";
  EXPECT_EQ(sent[0][40], 3);
  EXPECT_EQ(sent[0][41], 1);
}

}  // namespace

namespace {

// The same fragment with its fragment header naming `nxt` as what follows.
Bytes with_next(Bytes p, uint8_t nxt, size_t fraghdr_at = 40) {
  p[fraghdr_at] = nxt;
  return p;
}

TEST_F(Frag6Test, ACopyThatDiffersFromAHeldFragmentDiscardsThePacket) {
  const Bytes data = pattern(64);
  Bytes other = data;
  other[40] ^= 1;  // inside the second half
  Bytes other_first = data;
  other_first[3] ^= 1;  // inside the first half
  struct Row {
    const char* why;
    Bytes held, arriving;
    bool kept;  // the queue survives (the copy was merely dropped)
  };
  // One identification serves all rows, because held and arriving have to meet in the same queue;
  // the drain at the end of each row empties it for the next.
  const uint32_t id = 1000;
  // The last row changes nothing but the next-header byte, from 17 to 58: equal data does not make
  // a copy identical if it names another protocol.
  const Row rows[] = {
      {"byte-identical copy: only the copy goes", fragment(data, {32, 32, false}, id),
       fragment(data, {32, 32, false}, id), true},
      {"same place and length, one byte differs", fragment(data, {32, 32, false}, id),
       fragment(other, {32, 32, false}, id), false},
      {"a second first fragment with other data", fragment(data, {0, 32, true}, id),
       fragment(other_first, {0, 32, true}, id), false},
      {"a second first fragment naming another protocol", fragment(data, {0, 32, true}, id),
       with_next(fragment(data, {0, 32, true}, id), 58), false},
  };
  for (const Row& r : rows) {
    const uint64_t dropped = stat(ip6stat.frag_dropped);
    EXPECT_EQ(input(r.held), ovtcpip::IPPROTO_DONE) << r.why;
    EXPECT_EQ(input(r.arriving), ovtcpip::IPPROTO_DONE) << r.why;
    EXPECT_EQ(ovtcpip::frag6_nfragpackets, r.kept ? 1 : 0) << r.why;
    EXPECT_EQ(ovtcpip::frag6_nfrags, r.kept ? 1 : 0) << r.why;
    EXPECT_EQ(stat(ip6stat.frag_dropped), dropped + (r.kept ? 1 : 2)) << r.why;
    ovtcpip::frag6_drain();
    take_sent();
  }
}

TEST_F(Frag6Test, FirstFragmentMustHoldTheWholeHeaderChain) {
  // What follows the fragment header, as the first fragment carries it.
  Bytes dstopts_then_udp = pattern(24);
  // Byte 1 of an options header counts 8-byte units beyond the first eight: 0 means 8 bytes, 2
  // means 8 + 2 * 8 = 24.
  dstopts_then_udp[0] = kUdp;  // destination options, 8 bytes, then UDP
  dstopts_then_udp[1] = 0;
  Bytes long_dstopts = pattern(16);
  long_dstopts[0] = kUdp;
  long_dstopts[1] = 2;  // 24 bytes, more than the fragment holds
  struct Row {
    const char* why;
    uint8_t nxt;
    Bytes data;  // the first fragment's data
    bool refused;
  };
  // A fragment with more to come needs a multiple of 8 bytes, so 16 and 24 stand on either side of
  // TCP's 20. When the protocol's header size is unknown, completeness cannot be judged and the
  // fragment is held.
  const Row rows[] = {
      {"destination options but no UDP header", 60, Bytes(dstopts_then_udp.begin(), dstopts_then_udp.begin() + 8), true},
      {"destination options longer than the fragment", 60, long_dstopts, true},
      {"16 bytes of a 20-byte TCP header", 6, pattern(16), true},
      {"destination options and a whole UDP header", 60, Bytes(dstopts_then_udp.begin(), dstopts_then_udp.begin() + 16), false},
      {"a whole TCP header", 6, pattern(24), false},
      {"a protocol whose header size is not known", 253, pattern(8), false},
  };
  uint32_t ident = 1100;
  for (const Row& r : rows) {
    ident++;
    const Bytes first = with_next(fragment(r.data, {0, r.data.size(), true}, ident), r.nxt);
    EXPECT_EQ(input(first), ovtcpip::IPPROTO_DONE) << r.why;
    auto sent = take_sent();
    if (r.refused) {
      ASSERT_EQ(sent.size(), 1u) << r.why;
      EXPECT_EQ(sent[0][40], 4) << r.why;
      EXPECT_EQ(sent[0][41], 3) << r.why << ": incomplete header chain";
      EXPECT_EQ(get32(sent[0], 44), 0u) << r.why;
      EXPECT_EQ(ovtcpip::frag6_nfragpackets, 0) << r.why;
    } else {
      EXPECT_TRUE(sent.empty()) << r.why;
      EXPECT_EQ(ovtcpip::frag6_nfrags, 1) << r.why << ": held";
    }
    ovtcpip::frag6_drain();
    take_sent();
  }
}

TEST_F(Frag6Test, EmptyFragmentsThatPromiseMoreAreDiscarded) {
  const Bytes data = pattern(64);
  const uint64_t dropped = stat(ip6stat.frag_dropped);
  // Zero bytes with the more flag set: offset 16 is valid and 0 is a multiple of 8, so nothing but
  // the missing data speaks against it.
  EXPECT_EQ(input(fragment(data, {16, 0, true}, 1200)), ovtcpip::IPPROTO_DONE);
  EXPECT_EQ(stat(ip6stat.frag_dropped), dropped + 1);
  EXPECT_EQ(ovtcpip::frag6_nfragpackets, 0) << "no queue for nothing";
  EXPECT_TRUE(take_sent().empty());

  // An empty first fragment behind destination options, then the real one:
  // the rebuilt packet's length must agree with its bytes.
  Bytes body = pattern(24);
  body[0] = kUdp;  // destination options (8 bytes), then 16 bytes of UDP
  body[1] = 0;
  EXPECT_EQ(input(with_next(fragment(body, {0, 0, true}, 1201), 60)), ovtcpip::IPPROTO_DONE);
  take_sent();
  // Sixteen bytes hold the options (8) and a UDP header (8), so the header chain is complete; 16 +
  // 8 = 24 finishes the message. The result is 60, the type named by the fragment header, not UDP.
  EXPECT_EQ(input(with_next(fragment(body, {0, 16, true}, 1201), 60)), ovtcpip::IPPROTO_DONE);
  ASSERT_EQ(input(with_next(fragment(body, {16, 8, false}, 1201), 60)), 60);
  ASSERT_EQ(rebuilt_.size(), 40 + body.size());
  EXPECT_EQ(get16(rebuilt_, 4), body.size()) << "payload length matches the bytes";
  EXPECT_TRUE(std::equal(body.begin(), body.end(), rebuilt_.begin() + 40));
}

TEST_F(Frag6Test, AtomicFragmentIsProcessedOnItsOwn) {
  const Bytes data = pattern(64);
  EXPECT_EQ(input(fragment(data, {0, 32, true}, 1300)), ovtcpip::IPPROTO_DONE);
  const Bytes atomic = pattern(24, 9);
  // Offset 0 and no more flag make it a whole packet, which must bypass the queue of the same
  // identification. Its fragment header is not removed, so the offset moves on to 40 + 8 = 48 and
  // the data is compared from there.
  ASSERT_EQ(input(fragment(atomic, {0, 24, false}, 1300)), kUdp)
      << "same identification as the pending packet";
  EXPECT_EQ(rebuilt_off_, 48) << "the upper layer follows the fragment header";
  EXPECT_TRUE(std::equal(atomic.begin(), atomic.end(), rebuilt_.begin() + 48));
  EXPECT_EQ(ovtcpip::frag6_nfrags, 1) << "the pending packet is untouched";
  ASSERT_EQ(input(fragment(data, {32, 32, false}, 1300)), kUdp);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), rebuilt_.begin() + 40));
}

TEST_F(Frag6Test, FullTableMakesTheOldestPacketGiveWay) {
  const Bytes data = pattern(64);
  struct Row {
    const char* why;
    int maxpackets, maxfrags;
  };
  const Row rows[] = {
      {"too many packets", 2, 100},
      {"too many fragments", 100, 2},
  };
  uint32_t ident = 1400;
  for (const Row& r : rows) {
    ovtcpip::ip6_maxfragpackets = r.maxpackets;
    ovtcpip::ip6_maxfrags = r.maxfrags;
    const uint32_t oldest = ++ident, middle = ++ident, newest = ++ident;  // in order of arrival
    const uint64_t overflow = stat(ip6stat.frag_overflow);
    for (uint32_t id : {oldest, middle, newest})
      EXPECT_EQ(input(fragment(data, {0, 32, true}, id)), ovtcpip::IPPROTO_DONE) << r.why;
    EXPECT_EQ(stat(ip6stat.frag_overflow), overflow + 1) << r.why;
    EXPECT_EQ(ovtcpip::frag6_nfragpackets, 2) << r.why;
    EXPECT_EQ(input(fragment(data, {32, 32, false}, newest)), kUdp) << r.why << ": the newcomer completes";
    // With newest completed, middle alone is queued. The second half of oldest finds no first half
    // and waits in a new queue, which fits the limit of 2 again.
    EXPECT_EQ(input(fragment(data, {32, 32, false}, oldest)), ovtcpip::IPPROTO_DONE)
        << r.why << ": the oldest was given up";
    ovtcpip::frag6_drain();
    take_sent();
  }
}

}  // namespace

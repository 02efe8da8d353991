// IPv6 input: header checks, hop-by-hop options, trimming, the dispatch
// loop, and the header walk routines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/protosw.h"
#include "tests/ovtcpip/netinet6/ip6_test_util.h"

namespace {

using namespace ip6_test;

// The test protocol: records what reaches it and answers as told.
struct TestProto {
  int calls = 0;
  int offset = -1;
  int pkt_len = -1;
  bool single_mbuf = false;
  // The whole packet from its IPv6 header on, not just the bytes after offset; stays empty when
  // answer is set.
  Bytes payload;
  // Takes over the packet when set: it either frees the mbuf, nulls *mp and returns IPPROTO_DONE,
  // or leaves the mbuf alone and returns the protocol to dispatch next.
  int (*answer)(mbuf** mp, int* offp, TestProto& self) = nullptr;
};
// The switch calls test_input with no context argument, so the current record is found through
// this pointer. It is set from SetUp to TearDown only, and test_input does not check it for null.
TestProto* proto = nullptr;

int test_input(mbuf** mp, int* offp, int) {
  TestProto& p = *proto;
  // The fields are filled in before answer runs, since answer may free the packet; answer also
  // sees calls already counting this one, starting at 1.
  p.calls++;
  p.offset = *offp;
  p.pkt_len = (*mp)->m_pkthdr.len;
  p.single_mbuf = (*mp)->m_next == nullptr;
  if (p.answer != nullptr) return p.answer(mp, offp, p);
  p.payload = from_mbuf(*mp);
  m_freem(*mp);
  *mp = nullptr;
  // Tells the dispatch loop that the packet is used up and there is no next header.
  return IPPROTO_DONE;
}

// Routes kTestProto to test_input through a spare switch entry for the
// length of a test; the table and the entry are restored afterwards.
class Ip6Input : public Ip6Test {
 protected:
  void SetUp() override {
    Ip6Test::SetUp();
    // Table and entry are saved before they are changed, as both are globals shared with the other
    // tests.
    std::memcpy(saved_protox_, ip6_protox, sizeof(saved_protox_));
    entry_ = &inet6sw[1];
    saved_input_ = entry_->pr_input.v6;
    entry_->pr_input.v6 = test_input;
    // The table maps a protocol number to an index in inet6sw; 1 is the entry patched above.
    ip6_protox[kTestProto] = 1;
    proto = &proto_;
  }
  void TearDown() override {
    entry_->pr_input.v6 = saved_input_;
    std::memcpy(ip6_protox, saved_protox_, sizeof(saved_protox_));
    proto = nullptr;
    Ip6Test::TearDown();
  }
  TestProto proto_;

 private:
  uint8_t saved_protox_[256];
  protosw* entry_ = nullptr;
  pr_input6_t* saved_input_ = nullptr;
};

using Counter = uint64_t ovtcpip::ip6stat::*;

struct InputCase {
  const char* name;
  Bytes pkt;
  Counter counter;      // must grow by one (null: none checked)
  bool delivered;       // reaches the test protocol
  int icmp_code;        // parameter problem expected with this code, -1 none
  // Offset of the faulty byte, counted from the start of the IPv6 header; compared only when
  // icmp_code is not negative.
  uint32_t icmp_ptr;
};

// Builds a hop-by-hop header; destination options have the same layout and use it too. The length
// byte counts 8-byte units after the first, so options.size() + 2 must be a multiple of 8: 6
// option bytes give 0, and 14 give 16 / 8 - 1 = 1.
Bytes hbh(uint8_t nxt, const Bytes& options) {
  Bytes h{nxt, static_cast<uint8_t>((options.size() + 2) / 8 - 1)};
  h.insert(h.end(), options.begin(), options.end());
  return h;
}

// Overwrites the payload length field. A jumbo packet carries 0 there; the row that passes 70
// gives the true length, 8 + 62, to clash with the option.
Bytes jumbo_packet(uint16_t plen_field, const Bytes& jumbo_opt, size_t payload) {
  Bytes p = packet(IPPROTO_HOPOPTS, concat({hbh(kTestProto, jumbo_opt), pattern(payload)}));
  put16(p, 4, plen_field);
  return p;
}

// Cuts the bytes but leaves the payload length field as it was.
Bytes truncated(Bytes p, size_t n) {
  p.resize(n);
  return p;
}

Bytes with_plen(Bytes p, uint16_t plen) {
  put16(p, 4, plen);
  return p;
}

// A hop-by-hop header whose length byte says 32 bytes where 8 arrived.
Bytes hbh_past_end() {
  Bytes p = packet(0, hbh(kTestProto, {1, 4, 0, 0, 0, 0}));
  // Byte 41 is the second byte of the hop-by-hop header, after 40 bytes of IPv6 header: (3 + 1) *
  // 8 = 32.
  p[41] = 3;
  return p;
}

// The low four bits of the second byte are the scope: e is global and 2 is link-local. Of these
// two groups, the node belongs only to the second.
const in6_addr kMulticast = addr6({0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const in6_addr kAllNodes = addr6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// A routing header of 24 bytes (one address) of the given type.
Bytes rthdr(uint8_t nxt, uint8_t type, uint8_t segleft) {
  // Length 2 means (2 + 1) * 8 = 24 bytes. The type is the third byte, so it sits at 42 when this
  // header directly follows the IPv6 header.
  Bytes h = {nxt, 2, type, segleft, 0, 0, 0, 0};
  const Bytes hop = pattern(16);
  h.insert(h.end(), hop.begin(), hop.end());
  return h;
}

// Error pointers in the table follow from the layout: with 40 bytes of IPv6 header and 2 of
// options header, the first option has its type at 42, its length at 43 and its data at 44. After
// an empty PadN {1, 0} the second option starts at 44, so its length is at 45; behind an 8-byte
// hop-by-hop header the first option is at 40 + 8 + 2 = 50.
std::vector<InputCase> input_cases() {
  const Bytes payload = pattern(60);
  Bytes v5 = packet(kTestProto, payload);
  v5[0] = 0x50;
  Bytes v4(60, 0);
  v4[0] = 0x45;
  const in6_addr mapped = addr6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1});
  const in6_addr iflocal_mc = addr6({0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // The top two bits of an option type say what to do if it is unknown: 0x1e has 00 (skip), 0x5e
  // 01 (drop), 0x9e 10 (answer) and 0xde 11 (answer unless the destination is multicast). Jumbo
  // data is a 32-bit length: {0, 0, 0xff, 0xff} is 65535, one short of the smallest allowed, and
  // {0, 1, 0x11, 0x70} is 70000, far more than arrives.
  return {
      {"plain packet", packet(kTestProto, payload), &ip6stat::delivered, true, -1, 0},
      {"version 5", v5, &ip6stat::bad_version, false, -1, 0},
      {"IPv4 packet on the IPv6 queue", v4, &ip6stat::bad_version, false, -1, 0},
      {"shorter than the fixed header", truncated(packet(kTestProto, {}), 30), &ip6stat::too_short,
       false, -1, 0},
      {"payload length beyond the packet", with_plen(packet(kTestProto, payload), 100),
       &ip6stat::too_short, false, -1, 0},
      {"multicast source", packet(kTestProto, payload, kMulticast), &ip6stat::bad_scope, false,
       -1, 0},
      {"unspecified destination", packet(kTestProto, payload, kPeer, in6addr_any),
       &ip6stat::bad_scope, false, -1, 0},
      {"IPv4-mapped destination", packet(kTestProto, payload, kPeer, mapped),
       &ip6stat::bad_scope, false, -1, 0},
      {"IPv4-mapped source", packet(kTestProto, payload, mapped), &ip6stat::bad_scope, false, -1,
       0},
      {"interface-local multicast destination", packet(kTestProto, payload, kPeer, iflocal_mc),
       &ip6stat::bad_scope, false, -1, 0},
      {"destination not ours: dropped, the stack never forwards",
       packet(kTestProto, payload, kPeer, doc6(0x99)), &ip6stat::cant_forward, false, -1, 0},
      {"multicast group this node is not in", packet(kTestProto, payload, kPeer, kMulticast),
       &ip6stat::not_member, false, -1, 0},
      {"all nodes on the link", packet(kTestProto, payload, kPeer, kAllNodes), &ip6stat::delivered,
       true, -1, 0},
      {"our own address as the source: forged", packet(kTestProto, payload, kLocal),
       &ip6stat::bad_scope, false, -1, 0},
      // Hop-by-hop options header.
      {"hop-by-hop with padding", packet(0, concat({hbh(kTestProto, {1, 4, 0, 0, 0, 0}), payload})),
       &ip6stat::delivered, true, -1, 0},
      {"hop-by-hop longer than the packet", hbh_past_end(), &ip6stat::too_short, false, -1, 0},
      {"PadN type in the last byte", packet(0, concat({hbh(kTestProto, {0, 0, 0, 0, 0, 1}), payload})),
       &ip6stat::too_small, false, -1, 0},
      {"router alert", packet(0, concat({hbh(kTestProto, {5, 2, 0, 0, 1, 0}), payload})),
       &ip6stat::delivered, true, -1, 0},
      {"router alert with length 3", packet(0, concat({hbh(kTestProto, {5, 3, 0, 0, 0, 1}), payload})),
       nullptr, false, 0, 43},
      {"router alert cut short", packet(0, concat({hbh(kTestProto, {1, 1, 0, 5, 2, 0}), payload})),
       &ip6stat::too_small, false, -1, 0},
      {"jumbo option with a payload length", jumbo_packet(70, {0xc2, 4, 0, 1, 0, 0}, 62),
       &ip6stat::bad_options, false, 0, 42},
      {"jumbo length not above 65535", jumbo_packet(0, {0xc2, 4, 0, 0, 0xff, 0xff}, 62),
       &ip6stat::bad_options, false, 0, 44},
      {"jumbo option with length 3", jumbo_packet(0, {0xc2, 3, 0, 1, 0, 0}, 62), nullptr, false, 0,
       43},
      {"jumbo option cut short", jumbo_packet(0, {1, 0, 0xc2, 4, 0, 1}, 62), &ip6stat::too_small,
       false, -1, 0},
      {"jumbo length beyond the packet", jumbo_packet(0, {0xc2, 4, 0, 1, 0x11, 0x70}, 62),
       &ip6stat::too_short, false, -1, 0},
      {"zero payload length without jumbo", with_plen(packet(0, concat({hbh(kTestProto, {1, 4, 0, 0, 0, 0}), payload})), 0),
       &ip6stat::bad_options, false, 0, 4},
      {"unknown option 00: skipped", packet(0, concat({hbh(kTestProto, {0x1e, 4, 0, 0, 0, 0}), payload})),
       &ip6stat::delivered, true, -1, 0},
      {"unknown option 01: dropped silently",
       packet(0, concat({hbh(kTestProto, {0x5e, 4, 0, 0, 0, 0}), payload})), nullptr, false, -1, 0},
      {"unknown option 10: parameter problem",
       packet(0, concat({hbh(kTestProto, {0x9e, 4, 0, 0, 0, 0}), payload})), &ip6stat::bad_options,
       false, 2, 42},
      {"unknown option 11 to unicast: parameter problem",
       packet(0, concat({hbh(kTestProto, {1, 0, 0xde, 2, 0, 0}), payload})),
       &ip6stat::bad_options, false, 2, 44},
      {"unknown option 11 to multicast: dropped",
       packet(0, concat({hbh(kTestProto, {0xde, 4, 0, 0, 0, 0}), payload}), kPeer, kAllNodes),
       &ip6stat::bad_options, false, -1, 0},
      // An option running past the end of its header: the header is malformed.
      {"PadN longer than the header", packet(0, concat({hbh(kTestProto, {1, 5, 0, 0, 0, 0}), payload})),
       &ip6stat::bad_options, false, 0, 43},
      {"unknown option 00 longer than the header",
       packet(0, concat({hbh(kTestProto, {0x1e, 9, 0, 0, 0, 0}), payload})), &ip6stat::bad_options,
       false, 0, 43},
      {"second option longer than what is left",
       packet(0, concat({hbh(kTestProto, {1, 0, 0x1e, 3, 0, 0}), payload})), &ip6stat::bad_options,
       false, 0, 45},
      // Destination options: walked like hop-by-hop options, then stepped over.
      {"destination options with padding",
       packet(60, concat({hbh(kTestProto, {1, 4, 0, 0, 0, 0}), payload})), &ip6stat::delivered,
       true, -1, 0},
      {"destination options, unknown option 00: skipped",
       packet(60, concat({hbh(kTestProto, {0x1e, 4, 0, 0, 0, 0}), payload})), &ip6stat::delivered,
       true, -1, 0},
      {"destination options, unknown option 01: dropped silently",
       packet(60, concat({hbh(kTestProto, {0x5e, 4, 0, 0, 0, 0}), payload})), nullptr, false, -1, 0},
      {"destination options, unknown option 10: parameter problem",
       packet(60, concat({hbh(kTestProto, {0x9e, 4, 0, 0, 0, 0}), payload})), &ip6stat::bad_options,
       false, 2, 42},
      {"destination options: router alert means nothing there (00, skipped)",
       packet(60, concat({hbh(kTestProto, {5, 2, 0, 0, 1, 0}), payload})), &ip6stat::delivered,
       true, -1, 0},
      {"destination options: jumbo means nothing there (11, answered)",
       packet(60, concat({hbh(kTestProto, {0xc2, 4, 0, 1, 0, 0}), payload})), &ip6stat::bad_options,
       false, 2, 42},
      {"destination options: option longer than the header",
       packet(60, concat({hbh(kTestProto, {1, 0, 1, 9, 0, 0}), payload})), &ip6stat::bad_options,
       false, 0, 45},
      {"destination options behind hop-by-hop: pointer counts from the packet start",
       packet(0, concat({hbh(60, {1, 4, 0, 0, 0, 0}), hbh(kTestProto, {0x9e, 4, 0, 0, 0, 0}), payload})),
       &ip6stat::bad_options, false, 2, 50},
      // Routing headers: the stack never forwards.
      {"routing type 0, no segment left: stepped over",
       packet(43, concat({rthdr(kTestProto, 0, 0), payload})), &ip6stat::delivered, true, -1, 0},
      {"routing type 4, no segment left: stepped over",
       packet(43, concat({rthdr(kTestProto, 4, 0), payload})), &ip6stat::delivered, true, -1, 0},
      // The pointer names the Routing Type, the field that makes the header
      // one this node cannot process.
      {"routing type 0 with a segment left: refused at the type",
       packet(43, concat({rthdr(kTestProto, 0, 1), payload})), &ip6stat::bad_options, false, 0, 42},
      {"routing type 2 with a segment left: refused at the type",
       packet(43, concat({rthdr(kTestProto, 2, 1), payload})), &ip6stat::bad_options, false, 0, 42},
      {"routing type 4 with many segments left: refused at the type",
       packet(43, concat({rthdr(kTestProto, 4, 200), payload})), &ip6stat::bad_options, false, 0, 42},
  };
}

TEST_F(Ip6Input, MalformedAndValidPacketsAreCountedAndAnswered) {
  for (InputCase c : input_cases()) {
    SCOPED_TRACE(c.name);
    // The cases share one test, so the sent packets and the record start afresh for each.
    sent().clear();
    proto_ = TestProto{};
    // c.counter is a pointer to member, so one loop can read whichever counter the row names;
    // growth is measured, since the counters are not reset between cases.
    const uint64_t before = c.counter != nullptr ? ip6stat_get(ip6stat.*c.counter) : 0;
    ip6_input(to_mbuf(c.pkt));
    if (c.counter != nullptr) {
      EXPECT_EQ(ip6stat_get(ip6stat.*c.counter), before + 1);
    }
    EXPECT_EQ(proto_.calls, c.delivered ? 1 : 0);
    const auto errors = sent_icmp6_errors();
    if (c.icmp_code < 0) {
      // Nothing at all may be sent, not only no ICMPv6 error.
      EXPECT_TRUE(sent().empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].type, ICMP6_PARAM_PROB);
      EXPECT_EQ(errors[0].code, c.icmp_code);
      EXPECT_EQ(errors[0].param, c.icmp_ptr);
      // The error goes back to the sender.
      EXPECT_EQ(0, std::memcmp(&sent()[0][24], kPeer.s6_addr, 16));
    }
  }
}

TEST_F(Ip6Input, TrailingBytesAreTrimmedToThePayloadLength) {
  Bytes p = packet(kTestProto, pattern(60));
  const Bytes extra = pattern(200, 9);
  p.insert(p.end(), extra.begin(), extra.end());
  ip6_input(to_mbuf(p));
  ASSERT_EQ(proto_.calls, 1);
  // 40 bytes of header and the 60 that the length field covers; the 200 extra bytes are gone.
  EXPECT_EQ(proto_.pkt_len, 100);
  EXPECT_EQ(proto_.payload, Bytes(p.begin(), p.begin() + 100));
}

TEST_F(Ip6Input, HandsOverPastTheHopByHopHeader) {
  const Bytes p = packet(0, concat({hbh(kTestProto, {1, 4, 0, 0, 0, 0}), pattern(20)}));
  ip6_input(to_mbuf(p));
  ASSERT_EQ(proto_.calls, 1);
  EXPECT_EQ(proto_.offset, 48);
}

TEST_F(Ip6Input, ShortChainsAreCompactedIntoOneBuffer) {
  const Bytes p = packet(kTestProto, pattern(300));
  // The first buffer holds 20 bytes, half the IPv6 header, so the header can be read in place only
  // after the pieces are joined.
  ip6_input(to_chain(p, {20, 50, 100}));
  ASSERT_EQ(proto_.calls, 1);
  EXPECT_TRUE(proto_.single_mbuf);
  EXPECT_EQ(proto_.payload, p);
}

TEST_F(Ip6Input, LongChainWithSplitHeaderIsDropped) {
  const Bytes p = packet(kTestProto, pattern(5000));
  const uint64_t before = ip6stat_get(ip6stat.hdr_not_contig);
  // 5040 bytes are too many for the joining seen with the 340-byte packet, so the header stays
  // split over two buffers and the packet is dropped.
  ip6_input(to_chain(p, {20}));
  EXPECT_EQ(proto_.calls, 0);
  EXPECT_EQ(ip6stat_get(ip6stat.hdr_not_contig), before + 1);
}

TEST_F(Ip6Input, LongChainWithWholeHeaderIsDelivered) {
  const Bytes p = packet(kTestProto, pattern(5000));
  // The first buffer holds the full 40-byte header, so length alone does not get the packet
  // dropped.
  ip6_input(to_chain(p, {100, 3000}));
  ASSERT_EQ(proto_.calls, 1);
  EXPECT_EQ(proto_.payload, p);
}

TEST_F(Ip6Input, FiftyHandOversAreAllowedAndTheFiftyFirstDrops) {
  struct Row {
    int done_after;  // the protocol finishes at this call, 0 never
    int calls;
    uint64_t too_many;
  };
  // The first row ends on the last hand-over allowed. In the second, calls starts at 1 and so
  // never equals 0; the protocol keeps naming itself until the loop gives up after 50 calls.
  for (Row r : {Row{50, 50, 0}, Row{0, 50, 1}}) {
    SCOPED_TRACE(r.done_after);
    // Static because answer is a plain function pointer: only a lambda without captures converts
    // to one, and such a lambda can still name a static local. It is assigned separately, since an
    // initialiser would run for the first row only.
    static int done_after;
    done_after = r.done_after;
    proto_ = TestProto{};
    proto_.answer = [](mbuf** mp, int*, TestProto& self) {
      if (self.calls == done_after) {
        m_freem(*mp);
        *mp = nullptr;
        return IPPROTO_DONE;
      }
      return static_cast<int>(kTestProto);
    };
    const uint64_t before = ip6stat_get(ip6stat.too_many_headers);
    ip6_input(to_mbuf(packet(kTestProto, pattern(16))));
    EXPECT_EQ(proto_.calls, r.calls);
    EXPECT_EQ(ip6stat_get(ip6stat.too_many_headers), before + r.too_many);
  }
}

TEST_F(Ip6Input, OffsetPastThePacketIsTooShort) {
  proto_.answer = [](mbuf**, int* offp, TestProto&) {
    *offp = 500;
    // The packet is neither freed nor nulled, so it stays with ip6_input, which has to check the
    // new offset of 500 against 56 bytes before it dispatches again.
    return static_cast<int>(kTestProto);
  };
  const uint64_t before = ip6stat_get(ip6stat.too_short);
  ip6_input(to_mbuf(packet(kTestProto, pattern(16))));
  EXPECT_EQ(proto_.calls, 1);
  EXPECT_EQ(ip6stat_get(ip6stat.too_short), before + 1);
}

TEST_F(Ip6Input, UnclaimedNextHeadersGoToTheRawEntry) {
  int raw = -1;
  // The end pointer is one past the last entry, and the position found is the kind of index that
  // ip6_protox holds.
  for (protosw* pr = inet6domain.dom_protosw; pr < inet6domain.dom_protoswNPROTOSW; pr++)
    if (pr->pr_type == SOCK_RAW && pr->pr_protocol == IPPROTO_RAW)
      raw = static_cast<int>(pr - inet6domain.dom_protosw);
  ASSERT_GE(raw, 0);
  // Hop-by-hop after the first header, IPv6 in IPv6 and no next header have
  // no entry of their own; destination options and routing headers do.
  for (int nh : {IPPROTO_HOPOPTS, IPPROTO_IPV6, IPPROTO_NONE, 200})
    EXPECT_EQ(ip6_protox[nh], raw) << nh;
  EXPECT_EQ(inet6sw[ip6_protox[IPPROTO_DSTOPTS]].pr_protocol, IPPROTO_DSTOPTS);
  EXPECT_EQ(inet6sw[ip6_protox[IPPROTO_ROUTING]].pr_protocol, IPPROTO_ROUTING);
  EXPECT_EQ(inet6sw[ip6_protox[IPPROTO_FRAGMENT]].pr_protocol, IPPROTO_FRAGMENT);
  EXPECT_EQ(inet6sw[ip6_protox[IPPROTO_ICMPV6]].pr_protocol, IPPROTO_ICMPV6);
}

TEST_F(Ip6Input, ExtensionHeadersAreSteppedOverToTheUpperLayer) {
  const Bytes payload = pattern(32);
  const Bytes pad = {1, 4, 0, 0, 0, 0};
  struct Row {
    const char* why;
    Bytes pkt;
    int offset;  // where the upper layer starts
  };
  // Offsets are the sums of the header sizes: 40 + 8 = 48, 40 + 8 + 8 = 56, 40 + 24 + 8 = 72 and
  // 40 + 16 = 56.
  const Row rows[] = {
      {"destination options", packet(60, concat({hbh(kTestProto, pad), payload})), 48},
      {"hop-by-hop, then destination options",
       packet(0, concat({hbh(60, pad), hbh(kTestProto, pad), payload})), 56},
      {"routing header, then destination options",
       packet(43, concat({rthdr(60, 0, 0), hbh(kTestProto, pad), payload})), 72},
      {"destination options of 16 bytes",
       packet(60, concat({hbh(kTestProto, {1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), payload})), 56},
  };
  for (const Row& r : rows) {
    proto_ = TestProto{};
    ip6_input(to_mbuf(r.pkt));
    ASSERT_EQ(proto_.calls, 1) << r.why;
    EXPECT_EQ(proto_.offset, r.offset) << r.why;
    // Must hold before the comparison below, which reads 32 bytes from offset on with no bound of
    // its own.
    ASSERT_EQ(proto_.payload.size(), r.pkt.size()) << r.why;
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), proto_.payload.begin() + r.offset)) << r.why;
  }
}

TEST_F(Ip6Input, HopByHopAfterTheFirstHeaderIsRefusedByTheRawInput) {
  if (inet6sw[ip6_protox[IPPROTO_HOPOPTS]].pr_input.v6 == nullptr)
    GTEST_SKIP() << "raw input not built";
  // The test protocol says a hop-by-hop header follows its 8 bytes.
  proto_.answer = [](mbuf**, int* offp, TestProto&) {
    *offp += 8;
    // The offset, now 48, points at the hop-by-hop header, but the dispatch loop looks its number
    // up in the switch, where it maps to the raw entry.
    return static_cast<int>(IPPROTO_HOPOPTS);
  };
  ip6_input(to_mbuf(packet(kTestProto, concat({Bytes{0, 0, 0, 0, 0, 0, 0, 0},
                                                  hbh(kTestProto, {1, 4, 0, 0, 0, 0})}))));
  const auto errors = sent_icmp6_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].type, ICMP6_PARAM_PROB);
  // Hop-by-hop options are valid only right after the IPv6 header, so elsewhere their number
  // counts as an unrecognised next header.
  EXPECT_EQ(errors[0].code, ICMP6_PARAMPROB_NEXTHEADER);
}

// hop-by-hop (8) -> destination options (16) -> fragment (8) -> test protocol
Bytes header_chain(uint16_t frag_offlg) {
  // The headers start at 40, 48, 64 and 72. The length byte 1 makes this one 16 bytes, and 12 is
  // the PadN length that fills it.
  const Bytes dest = {IPPROTO_FRAGMENT, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The 16-bit field holds the fragment offset in its upper 13 bits, in units of 8 bytes, and the
  // more-fragments flag in its lowest. 0x0001 is offset 0 with more to come; 0x0008 is offset 8,
  // so what follows is the middle of the data, not a header.
  const Bytes frag = {kTestProto, 0, static_cast<uint8_t>(frag_offlg >> 8),
                      static_cast<uint8_t>(frag_offlg), 0, 0, 0, 7};
  return packet(0, concat({hbh(IPPROTO_DSTOPTS, {1, 4, 0, 0, 0, 0}), dest, frag, pattern(16)}));
}

TEST_F(Ip6Input, HeaderWalkFindsEachHeaderAndTheLast) {
  struct Row {
    const char* name;
    uint16_t offlg;
    int last_off;
    int last_nxt;
  };
  for (Row r : {Row{"first fragment", 0x0001, 72, kTestProto},
                Row{"later fragment hides what follows", 0x0008, 64, IPPROTO_FRAGMENT}}) {
    SCOPED_TRACE(r.name);
    mbuf* m = to_mbuf(header_chain(r.offlg));
    int nxt = -1;
    // Given the offset and protocol of one header, returns the offset of the next and stores that
    // one's protocol in nxt.
    EXPECT_EQ(ip6_nexthdr(m, 40, IPPROTO_HOPOPTS, &nxt), 48);
    EXPECT_EQ(nxt, IPPROTO_DSTOPTS);
    EXPECT_EQ(ip6_nexthdr(m, 48, IPPROTO_DSTOPTS, &nxt), 64);
    EXPECT_EQ(nxt, IPPROTO_FRAGMENT);
    EXPECT_EQ(ip6_nexthdr(m, 0, IPPROTO_IPV6, &nxt), 40);
    EXPECT_EQ(nxt, IPPROTO_HOPOPTS);
    // The test protocol is not an extension header, so the walk ends with -1.
    EXPECT_EQ(ip6_nexthdr(m, 72, kTestProto, &nxt), -1);
    // Reset, so that a stale value cannot pass for one set by ip6_lasthdr.
    nxt = -1;
    EXPECT_EQ(ip6_lasthdr(m, 40, IPPROTO_HOPOPTS, &nxt), r.last_off);
    EXPECT_EQ(nxt, r.last_nxt);
    // The byte naming the fragment header is the destination options' first.
    EXPECT_EQ(ip6_get_prevhdr(m, 64), mtod(m, uint8_t*) + 48);
    // Byte 6 is the next header field of the fixed header, which names whatever is at 40.
    EXPECT_EQ(ip6_get_prevhdr(m, 40), mtod(m, uint8_t*) + 6);
    m_freem(m);
  }
}

TEST_F(Ip6Input, HeaderWalkStopsAtTheEndOfAShortPacket) {
  Bytes p = header_chain(0x0001);
  p.resize(60);  // the destination options header is cut
  mbuf* m = to_mbuf(p);
  // The result, 48 + 16 = 64, lies beyond the 60 bytes present: an offset returned here is no
  // proof that the header is there.
  EXPECT_EQ(ip6_nexthdr(m, 48, IPPROTO_DSTOPTS, nullptr), 64);  // its length byte is there
  EXPECT_EQ(ip6_nexthdr(m, 64, IPPROTO_FRAGMENT, nullptr), -1);  // past the end
  EXPECT_EQ(ip6_nexthdr(m, 58, IPPROTO_FRAGMENT, nullptr), -1);  // 8 bytes not there
  EXPECT_EQ(ip6_nexthdr(m, 40, 17, nullptr), -1);                // not an extension header
  m_freem(m);
}

// What output fragments, input reassembles (fragment header dispatch to
// reassembly) and hands on whole.
TEST_F(Ip6Input, OutputFragmentsReassembleOnInput) {
  Bytes orig = packet(kTestProto, pattern(4032));
  put16(orig, 4, 0);
  mbuf* m = to_mbuf(orig);
  m->m_pkthdr.rcvif = nullptr;
  ASSERT_EQ(ip6_output(m, nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
  // A copy, as sent() is cleared before the fragments are fed back in.
  const std::vector<Bytes> frags = sent();
  ASSERT_EQ(frags.size(), 3u);
  sent().clear();
  for (const Bytes& f : frags) ip6_input(to_mbuf(f));
  ASSERT_EQ(proto_.calls, 1);
  ASSERT_EQ(proto_.payload.size(), 4072u);
  // Compared from the upper layer on; the IPv6 header is left out, since orig has its length field
  // zeroed.
  EXPECT_EQ(Bytes(proto_.payload.begin() + proto_.offset, proto_.payload.end()),
            Bytes(orig.begin() + 40, orig.end()));
}

}  // namespace

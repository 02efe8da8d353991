// IPv4 input: every malformed datagram is counted under exactly one counter
// and dropped (or answered with the right ICMP error), fragments are
// reassembled into the right bytes or discarded as a whole, and the
// Internet checksum agrees with a byte-wise computation however a chain is
// split.

#include "tests/ovtcpip/netinet/ip4_test_util.h"

namespace {

using namespace ip4_test;

// Feeds hand-built IPv4 datagrams to the stack's input and judges the outcome by the datagrams
// sent in return and by how far the counters in ipstat move. The counters accumulate, so they are
// read before and after each step. echo_dgram builds an ICMP echo request, whose reply proves
// delivery, and fragments cuts such a message into pieces. The reassembly tests also watch nipq,
// which must be back at 0 once a datagram has been completed or given up. The last test leaves the
// input path aside and calls the checksum routine directly on mbuf chains.
class Ip4Input : public Ip4Test {};

// The drop counters a malformed datagram may land in.
struct DropCounters {
  // The size must match the list in all(): with fewer initialisers the remaining pointers would be
  // null, and snapshot() dereferences each one. ips_delivered is in the list so that a malformed
  // datagram that is delivered after all gets noticed.
  uint32_t* c[12];
  static DropCounters all() {
    return {{&ipstat.ips_tooshort, &ipstat.ips_toosmall, &ipstat.ips_badhlen, &ipstat.ips_badlen,
             &ipstat.ips_badsum, &ipstat.ips_badvers, &ipstat.ips_badaddr, &ipstat.ips_badoptions,
             &ipstat.ips_cantforward, &ipstat.ips_noproto, &ipstat.ips_fragdropped,
             &ipstat.ips_delivered}};
  }
};

// Keeps the order of d.c, so the same index in two snapshots means the same counter.
std::vector<uint32_t> snapshot(const DropCounters& d) {
  std::vector<uint32_t> v;
  for (uint32_t* p : d.c) v.push_back(stat_get(*p));
  return v;
}

// Callers choose the header fields and options through d; its protocol and payload are overwritten
// here.
Bytes echo_dgram(Dgram d = {}) {
  d.proto = IPPROTO_ICMP;
  d.payload = echo_request(7, 1, pattern(24));
  return dgram(d);
}

TEST_F(Ip4Input, MalformedDatagramsAreCountedOnceUnderTheirCounter) {
  struct Row {
    const char* why;
    Bytes packet;
    uint32_t* counter;
    int icmp_type;  // -1: nothing is sent back
    int icmp_code;
    int pointer;    // parameter problem pointer, -1 when not checked
  };
  // Edits a copy of the packet. With refix the header checksum is recomputed, so that the edit
  // itself is what the stack objects to. The two header length rows leave the old checksum in
  // place and still expect ips_badhlen, which pins the length check ahead of the checksum check.
  auto with = [](Bytes b, std::initializer_list<std::pair<size_t, uint8_t>> edits, bool refix) {
    for (auto [at, v] : edits) b[at] = v;
    if (refix) fix_header_sum(b);
    return b;
  };
  const Bytes good = echo_dgram();
  // One byte less than the smallest IPv4 header.
  Bytes short19(good.begin(), good.begin() + 19);
  Bytes too_long_field = good;
  // Bytes 2 and 3 hold the total length; here it claims one byte more than there is.
  put16(too_long_field, 2, static_cast<uint16_t>(good.size() + 1));
  fix_header_sum(too_long_field);
  Bytes below_header = good;
  // 16 is less than the 20 bytes of the header itself.
  put16(below_header, 2, 16);
  fix_header_sum(below_header);

  Dgram opt_len1;
  // Options start at byte 20 of the header, and the parameter problem pointer counts from byte 0.
  // A fault in the option's length byte is therefore reported as 21, one in its pointer byte as 22
  // and one in the timestamp flag byte as 23.
  opt_len1.options = {IPOPT_RR, 1, 4, 0};
  Dgram opt_len_beyond;
  opt_len_beyond.options = {IPOPT_RR, 9, 4, 0, 0, 0, 0, 0};
  Dgram rr_low_ptr;
  // Option pointers count from 1 and the first three bytes are type, length and pointer, so 4 is
  // the lowest valid value.
  rr_low_ptr.options = {IPOPT_RR, 7, 3, 0, 0, 0, 0, IPOPT_EOL};
  Dgram ts_short;
  // One byte short of the four that type, length, pointer and flag take up.
  ts_short.options = {IPOPT_TS, 3, 5, IPOPT_EOL};
  Dgram ts_bad_flag;
  ts_bad_flag.options = {IPOPT_TS, 12, 5, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
  Dgram lsrr_to_us;  // a loose source route whose next hop lies beyond us
  // The NOP pads the 7-byte option to 8. Pointer 4 lies within length 7, so one hop is left;
  // pointer 8 in the next case lies past the end, so none is.
  lsrr_to_us.options = {IPOPT_NOP, IPOPT_LSRR, 7, 4, 198, 51, 100, 7};
  Dgram lsrr_at_end;  // the route is used up: the datagram claims to have arrived
  lsrr_at_end.options = {IPOPT_NOP, IPOPT_LSRR, 7, 8, 198, 51, 100, 7};
  Dgram not_ours;
  not_ours.dst = in_addr{htonl(0xc6336409)};  // 198.51.100.9
  Dgram multicast;
  multicast.dst = in_addr{htonl(0xe0000001)};
  Dgram from_loopback;
  from_loopback.src = in_addr{htonl(INADDR_LOOPBACK)};
  Dgram to_loopback;
  to_loopback.dst = in_addr{htonl(INADDR_LOOPBACK)};
  Dgram odd_fragment;
  // More fragments are announced after these 12 bytes, but offsets count in units of 8, so no
  // later fragment could start at byte 12.
  odd_fragment.off = IP_MF;
  odd_fragment.proto = 253;
  odd_fragment.payload = pattern(12);
  Dgram unknown_proto;
  unknown_proto.proto = 253;  // experimental; no raw socket takes it
  unknown_proto.payload = pattern(8);

  const Row rows[] = {
      {"19 bytes", short19, &ipstat.ips_tooshort, -1, 0, -1},
      {"version 6 in the nibble", with(good, {{0, 0x65}}, true), &ipstat.ips_badvers, -1, 0, -1},
      {"header length 16", with(good, {{0, 0x44}}, false), &ipstat.ips_badhlen, -1, 0, -1},
      {"header length 60 in a 48-byte datagram", with(good, {{0, 0x4f}}, false),
       &ipstat.ips_badhlen, -1, 0, -1},
      {"source 127.0.0.1 on tun0", echo_dgram(from_loopback), &ipstat.ips_badaddr, -1, 0, -1},
      {"destination 127.0.0.1 on tun0", echo_dgram(to_loopback), &ipstat.ips_badaddr, -1, 0, -1},
      {"header checksum off by one", with(good, {{11, static_cast<uint8_t>(good[11] ^ 1)}}, false),
       &ipstat.ips_badsum, -1, 0, -1},
      {"total length below the header", below_header, &ipstat.ips_badlen, -1, 0, -1},
      {"total length beyond the datagram", too_long_field, &ipstat.ips_tooshort, -1, 0, -1},
      {"option length 1", echo_dgram(opt_len1), &ipstat.ips_badoptions, ICMP_PARAMPROB, 0, 21},
      {"option length past the header", echo_dgram(opt_len_beyond), &ipstat.ips_badoptions,
       ICMP_PARAMPROB, 0, 21},
      {"record route pointer 3", echo_dgram(rr_low_ptr), &ipstat.ips_badoptions, ICMP_PARAMPROB,
       0, 22},
      {"timestamp option of 3 bytes", echo_dgram(ts_short), &ipstat.ips_badoptions,
       ICMP_PARAMPROB, 0, 21},
      {"timestamp flag 2", echo_dgram(ts_bad_flag), &ipstat.ips_badoptions, ICMP_PARAMPROB, 0, 23},
      {"source route with hops left: not forwarded", echo_dgram(lsrr_to_us),
       &ipstat.ips_cantforward, -1, 0, -1},
      {"source route used up: refused", echo_dgram(lsrr_at_end), &ipstat.ips_badoptions,
       ICMP_UNREACH, ICMP_UNREACH_SRCFAIL, -1},
      {"not addressed to us", echo_dgram(not_ours), &ipstat.ips_cantforward, -1, 0, -1},
      {"multicast destination", echo_dgram(multicast), &ipstat.ips_cantforward, -1, 0, -1},
      {"fragment whose length is not a multiple of 8", dgram(odd_fragment), &ipstat.ips_toosmall,
       -1, 0, -1},
      {"protocol nobody takes", dgram(unknown_proto), &ipstat.ips_noproto, -1, 0, -1},
  };
  const DropCounters counters = DropCounters::all();
  for (const Row& r : rows) {
    // Forgets what earlier rows caused to be sent, so that the output examined below belongs to
    // this row.
    sent().clear();
    const std::vector<uint32_t> before = snapshot(counters);
    const uint32_t target_before = stat_get(*r.counter);
    input(r.packet);
    const std::vector<uint32_t> after = snapshot(counters);
    EXPECT_EQ(stat_get(*r.counter), target_before + 1) << r.why;
    for (size_t i = 0; i < before.size(); i++) {
      // The row's own counter has just been checked for a step of exactly one; the others must
      // stand still.
      if (counters.c[i] == r.counter) continue;
      // Raw input takes back its delivered count when nobody wanted the datagram.
      EXPECT_EQ(after[i], before[i]) << r.why << ": counter " << i << " moved as well";
    }
    const std::vector<Bytes> out = sent4();
    if (r.icmp_type < 0) {
      EXPECT_TRUE(out.empty()) << r.why << ": something was sent";
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << r.why;
    const Bytes& e = out[0];
    // 20 bytes of IP header and 8 of ICMP header. The fixed positions below (type at 20, code at
    // 21, pointer at 24) rely on the error carrying no IP options.
    ASSERT_GE(e.size(), 28u) << r.why;
    EXPECT_EQ(e[9], IPPROTO_ICMP) << r.why;
    EXPECT_EQ(e[20], r.icmp_type) << r.why;
    EXPECT_EQ(e[21], r.icmp_code) << r.why;
    if (r.pointer >= 0) {
      EXPECT_EQ(e[24], r.pointer) << r.why;
    }
    // Summing over data that already contains its correct checksum gives 0, so no expected value
    // has to be worked out.
    EXPECT_EQ(cksum(e, 20, e.size() - 20), 0) << r.why << ": ICMP checksum";
    EXPECT_EQ(cksum(e, 0, 20), 0) << r.why << ": header checksum";
  }
}

TEST_F(Ip4Input, DatagramLongerThanItsLengthFieldIsTrimmedAndDelivered) {
  Bytes b = echo_dgram();
  const size_t real = b.size();
  // Added after the header was built, so the length field still says real. The reply must have
  // that length too, which shows that the padding was not echoed.
  b.resize(real + 10, 0xee);  // ten bytes of link padding
  input(b);
  const std::vector<Bytes> out = sent4();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), real);
  EXPECT_EQ(out[0][20], ICMP_ECHOREPLY);
  EXPECT_EQ(get16(out[0], 2), real);
}

TEST_F(Ip4Input, TimestampOptionIsFilledAndReflected) {
  Dgram d;
  // Length 12 is 4 bytes of option header and room for two 4-byte timestamps; pointer 5 names the
  // first slot. With the 20-byte header this makes the 32 bytes expected below.
  d.options = {IPOPT_TS, 12, 5, IPOPT_TS_TSONLY, 0, 0, 0, 0, 0, 0, 0, 0};
  input(echo_dgram(d));
  const std::vector<Bytes> out = sent4();
  ASSERT_EQ(out.size(), 1u);
  const Bytes& r = out[0];
  ASSERT_EQ(hlen_of(r), 32) << "the reply carries the timestamp option back";
  EXPECT_EQ(r[20], IPOPT_TS);
  EXPECT_EQ(r[22], 9) << "one timestamp written, pointer advanced by 4";
  EXPECT_EQ(r[hlen_of(r)], ICMP_ECHOREPLY);
  EXPECT_EQ(cksum(r, 0, 32), 0);
}

// Fragments of one ICMP echo request: `pieces` are (offset in bytes, length,
// more fragments) of the ICMP message.
std::vector<Bytes> fragments(const Bytes& icmp_msg, uint16_t id,
                             std::initializer_list<std::tuple<int, int, bool>> pieces) {
  std::vector<Bytes> out;
  for (auto [off, len, mf] : pieces) {
    Dgram d;
    d.id = id;
    // The field holds the offset in units of 8 bytes beside the flag bits: offset 16 is stored as
    // 2. Offsets passed in must therefore be multiples of 8.
    d.off = static_cast<uint16_t>((off / 8) | (mf ? IP_MF : 0));
    d.payload.assign(icmp_msg.begin() + off, icmp_msg.begin() + off + len);
    out.push_back(dgram(d));
  }
  return out;
}

TEST_F(Ip4Input, FragmentsAreReassembledOrTheDatagramDiscarded) {
  const Bytes msg = echo_request(9, 3, pattern(40));  // 48 bytes of ICMP
  struct Row {
    const char* why;
    std::vector<Bytes> frags;
    bool answered;
    uint32_t* counter;  // bumped by `bump`
    uint32_t bump;
  };
  // Each row uses its own id, so its fragments cannot join those of another. The drop counts
  // include the arriving fragment: bytes 8 to 23 overlap the held 0 to 15, which discards two held
  // fragments and the new one, 3 in all. The duplicate discards one held fragment and itself, 2 in
  // all.
  const Row rows[] = {
      {"in order", fragments(msg, 1, {{0, 16, true}, {16, 16, true}, {32, 16, false}}), true,
       &ipstat.ips_reassembled, 1},
      {"out of order", fragments(msg, 2, {{32, 16, false}, {0, 16, true}, {16, 16, true}}), true,
       &ipstat.ips_reassembled, 1},
      {"overlap discards every fragment held",
       fragments(msg, 3, {{0, 16, true}, {32, 16, false}, {8, 16, true}}), false,
       &ipstat.ips_fragdropped, 3},
      {"exact duplicate is an overlap too",
       fragments(msg, 4, {{0, 16, true}, {0, 16, true}}), false,
       &ipstat.ips_fragdropped, 2},
  };
  for (const Row& r : rows) {
    sent().clear();
    const uint32_t before = stat_get(*r.counter);
    for (const Bytes& f : r.frags) input(f);
    EXPECT_EQ(stat_get(*r.counter), before + r.bump) << r.why;
    const std::vector<Bytes> out = sent4();
    if (!r.answered) {
      EXPECT_TRUE(out.empty()) << r.why;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << r.why;
    Bytes expect = msg;
    expect[0] = ICMP_ECHOREPLY;
    Bytes got(out[0].begin() + 20, out[0].end());
    // The checksum differs between request and reply because the type does, so it is blanked on
    // both sides before the comparison.
    got[2] = got[3] = expect[2] = expect[3] = 0;
    EXPECT_EQ(got, expect) << r.why << ": the reply carries the reassembled bytes";
  }
  // Nothing of the refused datagrams stayed queued.
  EXPECT_EQ(nipq, 0);
}

TEST_F(Ip4Input, ReassemblyLimitsFreeTheQueue) {
  // A datagram that would end past 65535 bytes.
  {
    const uint32_t toolong = stat_get(ipstat.ips_toolong);
    Dgram first;
    first.id = 20;
    first.off = IP_MF;
    first.payload = pattern(16);
    Dgram last;
    last.id = 20;
    last.off = 16 / 8;
    // With its 20-byte header this fragment is exactly 65535 bytes long. Placed at offset 16, the
    // whole datagram would come to 20 + 16 + 65515 = 65551.
    last.payload = pattern(65515);  // the fragment fits; the datagram would not
    input(dgram(first));
    input(dgram(last));
    EXPECT_EQ(stat_get(ipstat.ips_toolong), toolong + 1);
    EXPECT_EQ(nipq, 0);
  }
  // The 129th fragment of an incomplete datagram frees it.
  {
    const uint32_t dropped = stat_get(ipstat.ips_fragdropped);
    for (int i = 0; i < 129; i++) {
      Dgram d;
      d.id = 21;
      d.proto = 253;
      // The offsets are 8, 24, 40 and so on with 8 bytes of data each, so the pieces neither
      // overlap nor join up. Only the number of fragments can end this datagram.
      d.off = static_cast<uint16_t>((8 + i * 16) / 8 | IP_MF);  // never the first: a gap stays
      d.payload = pattern(8);
      input(dgram(d));
      if (i == 127) {
        EXPECT_EQ(nipq, 1) << "128 fragments are still held";
      }
    }
    // The 128 held fragments and the one that went over the limit.
    EXPECT_EQ(stat_get(ipstat.ips_fragdropped), dropped + 129);
    EXPECT_EQ(nipq, 0);
  }
}

TEST_F(Ip4Input, IncompleteDatagramTimesOutAfterSixtySlowTimerPeriods) {
  const uint32_t timedout = stat_get(ipstat.ips_fragtimeout);
  Dgram d;
  d.id = 30;
  d.off = IP_MF;
  d.payload = pattern(16);
  input(dgram(d));
  ASSERT_EQ(nipq, 1);
  // The timer is called by hand, one call for each period, so the test takes no real time.
  for (int i = 0; i < IPFRAGTTL; i++) ip_slowtimo();
  EXPECT_EQ(nipq, 0);
  EXPECT_EQ(stat_get(ipstat.ips_fragtimeout), timedout + 1);
}

TEST_F(Ip4Input, ChecksumOfASplitChainMatchesTheByteWiseSum) {
  // An odd length, so the last byte has to be padded to a full word as well.
  const Bytes data = pattern(301, 9);
  const uint16_t expect = cksum(data, 0, data.size());
  struct Row {
    const char* why;
    std::initializer_list<int> sizes;
    int skip;
  };
  // After a part of odd length the next one starts in the middle of a 16-bit word, so its bytes
  // trade halves; the size lists vary where that happens. In the last two rows the skip ends 3
  // bytes into a 5-byte part and exactly at the end of a 20-byte part.
  const Row rows[] = {
      {"one mbuf", {}, 0},
      {"odd then even parts", {1, 2, 7, 50}, 0},
      {"even then odd parts", {2, 3, 5, 11}, 0},
      {"many one-byte parts", {1, 1, 1, 1, 1, 1, 1}, 0},
      {"skipped header ends inside a part", {5, 30}, 3},
      {"skipped header ends on a boundary", {20, 33}, 20},
  };
  for (const Row& r : rows) {
    mbuf* m = to_chain(data, r.sizes);
    const uint16_t want = cksum(data, static_cast<size_t>(r.skip), data.size() - r.skip);
    // The length passed covers the whole chain, skipped bytes included, whereas want is computed
    // over the remainder. The result is in network order and is converted for the comparison.
    const uint16_t got = ntohs(in_cksum_skip(m, static_cast<int>(data.size()), r.skip));
    EXPECT_EQ(got, want) << r.why;
    if (r.skip == 0) {
      EXPECT_EQ(got, expect) << r.why;
    }
    // The checksum only reads the chain, so each row frees its own.
    m_freem(m);
  }
}

}  // namespace

// The upper-layer checksum over the pseudo-header and a byte range of a
// chain, against a plain one's complement sum of the same bytes.

#include <gtest/gtest.h>

#include "tests/ovtcpip/netinet6/ip6_test_util.h"

namespace {

using namespace ip6_test;

// Internet checksum of the pseudo-header and bytes [off, off + len), as the
// 16-bit value that goes on the wire (big-endian).
uint16_t reference(const Bytes& pkt, uint8_t nxt, size_t off, uint32_t len) {
  // Bytes 8 to 39 of the IPv6 header are the source and destination addresses, the first 32 bytes
  // of the pseudo-header.
  Bytes sum_over(pkt.begin() + 8, pkt.begin() + 40);
  // The length as 32 bits, three zero bytes and the next header; a length of 300 gives 0, 0, 1,
  // 44.
  const uint8_t pseudo[8] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                             static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0,
                             nxt};
  sum_over.insert(sum_over.end(), pseudo, pseudo + 8);
  sum_over.insert(sum_over.end(), pkt.begin() + static_cast<long>(off),
                  pkt.begin() + static_cast<long>(off + len));
  // A zero on the right makes the last odd byte the high half of its word. The pseudo-header is 40
  // bytes, so only `len` decides whether this happens.
  if (sum_over.size() % 2) sum_over.push_back(0);
  // 64 bits collect the carries, which the loop below folds back into the low 16.
  uint64_t sum = 0;
  for (size_t i = 0; i < sum_over.size(); i += 2) sum += get16(sum_over, i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

// in6_cksum's result as it would be stored into a header field.
uint16_t wire(int cksum) {
  // Goes through memory because the checksum is held in the host's byte order. On a little-endian
  // host 0x3412 is stored as 0x12, 0x34 and comes out as 0x1234, comparable with reference().
  const uint16_t v = static_cast<uint16_t>(cksum);
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class In6Cksum : public Ip6Test {};

// The row with offset 47 and length 199 covers bytes 47 to 245: words are paired from the start of
// the range, not of the packet. The empty range leaves the pseudo-header alone to be summed.
TEST_F(In6Cksum, MatchesThePlainSumAcrossBuffersAndOddSplits) {
  struct Row {
    const char* name;
    size_t payload;
    std::initializer_list<int> split;
    uint32_t off;
    uint32_t len;
  };
  const Row rows[] = {
      {"one buffer", 100, {}, 40, 100},
      {"odd length", 101, {}, 40, 101},
      {"split at odd boundaries", 300, {41, 3, 77, 1}, 40, 300},
      {"range inside the chain", 300, {45, 50, 51}, 47, 199},
      {"long payload in clusters", 5000, {100, 4095, 3}, 40, 5000},
      {"empty range", 10, {}, 50, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Bytes pkt = packet(IPPROTO_UDP, pattern(r.payload, 0xf3));
    mbuf* m = r.split.size() != 0 ? to_chain(pkt, r.split) : to_mbuf(pkt);
    EXPECT_EQ(wire(in6_cksum(m, IPPROTO_UDP, r.off, r.len)),
              reference(pkt, IPPROTO_UDP, r.off, r.len));
    m_freem(m);
  }
}

TEST_F(In6Cksum, ACorrectPacketSumsToZero) {
  // An 8-byte UDP header whose length field says 15 and whose checksum is still zero, then 7 data
  // bytes.
  Bytes pkt = packet(IPPROTO_UDP, concat({Bytes{0x12, 0x34, 0x00, 0x35, 0, 15, 0, 0}, pattern(7)}));
  const uint16_t c = reference(pkt, IPPROTO_UDP, 40, 15);
  // The checksum field is at 40 + 6. With it filled in, the words add up to 0xffff, whose
  // complement is 0.
  put16(pkt, 46, c);
  mbuf* m = to_chain(pkt, {43, 1});
  EXPECT_EQ(in6_cksum(m, IPPROTO_UDP, 40, 15), 0);
  m_freem(m);
}

// The chain given to in6_cksum holds the zone, while the expected value comes from the packet
// without it. The global row makes sure that bytes 2 and 3 are skipped only for addresses that can
// carry a zone.
TEST_F(In6Cksum, EmbeddedZoneIndexIsNoPartOfTheSum) {
  const in6_addr link_local = addr6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  const in6_addr all_nodes = addr6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const in6_addr global_with_bytes = addr6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  struct Row {
    const char* name;
    in6_addr src, dst;
    bool zoned;  // bytes 2 and 3 hold a zone inside the stack
  };
  const Row rows[] = {
      {"link-local source, all-nodes destination", link_local, all_nodes, true},
      {"link-local both ways", link_local, link_local, true},
      {"global addresses keep every byte in the sum", global_with_bytes, kLocal, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Bytes on_wire = packet(IPPROTO_UDP, pattern(33), r.src, r.dst);
    Bytes inside = on_wire;
    if (r.zoned) {
      // Byte 3 of the source is at 8 + 3, byte 3 of the destination at 24 + 3.
      inside[11] = 1;  // zone 1 in bytes 2 and 3 of both addresses
      inside[27] = 1;
    }
    mbuf* m = to_mbuf(inside);
    EXPECT_EQ(wire(in6_cksum(m, IPPROTO_UDP, 40, 33)), reference(on_wire, IPPROTO_UDP, 40, 33));
    m_freem(m);
  }
}

TEST_F(In6Cksum, RangePastThePacketIsRefused) {
  mbuf* m = to_mbuf(packet(IPPROTO_UDP, pattern(20)));
  // The packet is 60 bytes long and the range would end at 61. The answer -1 cannot be mistaken
  // for a checksum, which lies between 0 and 0xffff.
  EXPECT_EQ(in6_cksum(m, IPPROTO_UDP, 40, 21), -1);
  m_freem(m);
}

}  // namespace

// Packet buffers: building chains from flat packets and back, copies that share
// clusters, trimming, splitting, pulling up and prepending.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/vm/uma.h"
#include "tests/ovtcpip/support/stack_test.h"
// Last: the stack's error numbers replace the host's names from here on.
#include "ovtcpip/sys/errno.h"

namespace ovtcpip {
namespace {

// Byte i is (i * 7 + seed) mod 256: 0, 7, 14 and so on, with byte 37 wrapping to 3 (259 - 256). As
// 7 is odd, all 256 values appear before the sequence repeats, so data shifted by fewer than 256
// bytes does not compare equal. Another seed starts at another value, which tells two buffers in
// one packet apart.
std::string pattern(int n, int seed = 0) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; i++) s[static_cast<size_t>(i)] = static_cast<char>((i * 7 + seed) & 0xff);
  return s;
}

std::string flatten(const mbuf* m) {
  int len = 0;
  // The length is summed from the mbufs and not taken from m_pkthdr.len, so a wrong packet length
  // shows up in its own check and does not distort the bytes compared here.
  for (const mbuf* p = m; p != nullptr; p = p->m_next) len += p->m_len;
  std::string out(static_cast<size_t>(len), '\0');
  EXPECT_EQ(m_copydata(m, 0, len, out.data()), 0);
  return out;
}

int chain_count(const mbuf* m) {
  int n = 0;
  for (; m != nullptr; m = m->m_next) n++;
  return n;
}

// A packet of internal mbufs holding the given lengths, filled from `data`.
mbuf* internal_chain(const std::vector<int>& lens, const std::string& data) {
  mbuf* top = nullptr;
  // mp is the place where the next mbuf gets linked: first top itself, then the m_next of the mbuf
  // just added. The first one therefore needs no special case.
  mbuf** mp = &top;
  size_t at = 0;
  for (size_t i = 0; i < lens.size(); i++) {
    // Only the first mbuf carries a packet header, which makes its data area smaller than that of
    // the others. The lengths are not checked, so each must fit: at most MHLEN for the first and
    // MLEN for the rest.
    mbuf* m = i == 0 ? m_gethdr(M_NOWAIT, MT_DATA) : m_get(M_NOWAIT, MT_DATA);
    EXPECT_NE(m, nullptr);
    std::memcpy(m->m_data, data.data() + at, static_cast<size_t>(lens[i]));
    m->m_len = lens[i];
    at += static_cast<size_t>(lens[i]);
    *mp = m;
    mp = &m->m_next;
  }
  // The packet length is the sum of all pieces, and setting it needs at least one entry in lens,
  // since top is null for an empty list.
  top->m_pkthdr.len = static_cast<int>(at);
  return top;
}

// Valid only for an mbuf with M_EXT set. All mbufs that share a cluster point to one counter, so
// the answer is the same through whichever of them it is read.
uint32_t refs(const mbuf* m) { return __atomic_load_n(m->m_ext.ref_cnt, __ATOMIC_ACQUIRE); }

class Mbufs : public ovtcpip_test::StackTest {};

TEST_F(Mbufs, RecordKeepsTheDataAreaSizes) {
  mbuf m;
  EXPECT_EQ(sizeof(m.m_dat), static_cast<size_t>(MLEN));
  EXPECT_EQ(sizeof(m.m_pktdat), static_cast<size_t>(MHLEN));
  EXPECT_EQ(MSIZE, 256);
  // 209 is one more than the 208 bytes a packet-header mbuf holds: the first length that needs a
  // cluster.
  EXPECT_EQ(MINCLSIZE, 209);
  EXPECT_EQ(MCLBYTES, 4096);
  EXPECT_EQ(uma_zone_get_max(zone_mbuf), 6144);
  // This 4096 is a number of clusters and has nothing to do with the 4096 bytes of MCLBYTES above.
  EXPECT_EQ(uma_zone_get_max(zone_clust), 4096);
}

TEST_F(Mbufs, DevgetShapesPacketsByLength) {
  struct Row {
    int len;
    int mbufs;
    bool first_ext;
    int first_len;
    int first_offset;  // data offset in the first mbuf's area (internal only)
    bool second_ext;
    const char* why;
  };
  // Up to 192 bytes the data starts at offset 16, as 192 + 16 = 208 just fits; from 193 on it
  // starts at 0. What is left after a full cluster follows the same limit: 4109 - 4096 = 13 bytes
  // go into an internal mbuf, while 5000 - 4096 = 904 is above 208 and takes a second cluster.
  const Row rows[] = {
      {40, 1, false, 40, 16, false, "small: room for a link header in front"},
      {192, 1, false, 192, 16, false, "192 + 16 still fits 208"},
      {193, 1, false, 193, 0, false, "193 + 16 does not: from the start"},
      {200, 1, false, 200, 0, false, "header mbuf from the start of its area"},
      {208, 1, false, 208, 0, false, "largest internal packet"},
      {209, 1, true, 209, 0, false, "smallest cluster packet"},
      {1500, 1, true, 1500, 0, false, "one cluster"},
      {4096, 1, true, 4096, 0, false, "one full cluster"},
      {4109, 2, true, 4096, 0, false, "cluster then 13 bytes internal"},
      {5000, 2, true, 4096, 0, true, "two clusters, 4096 + 904"},
  };
  int ifp_token;
  // Only the address counts: it has to come back in rcvif. There is no interface behind it, so
  // nothing may follow the pointer.
  auto* ifp = reinterpret_cast<ifnet*>(&ifp_token);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    std::string data = pattern(r.len);
    mbuf* m = m_devget(data.data(), r.len, 0, ifp, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(chain_count(m), r.mbufs);
    EXPECT_TRUE(m->m_flags & M_PKTHDR);
    EXPECT_EQ(m->m_pkthdr.len, r.len);
    EXPECT_EQ(m->m_pkthdr.rcvif, ifp);
    EXPECT_EQ(m->m_type, MT_DATA);
    EXPECT_EQ((m->m_flags & M_EXT) != 0, r.first_ext);
    EXPECT_EQ(m->m_len, r.first_len);
    // With a cluster, m_data points outside the mbuf, and its distance from m_pktdat would mean
    // nothing.
    if (!r.first_ext) {
      EXPECT_EQ(m->m_data - m->m_pktdat, r.first_offset);
    }
    if (r.mbufs > 1) {
      EXPECT_FALSE(m->m_next->m_flags & M_PKTHDR);
      EXPECT_EQ((m->m_next->m_flags & M_EXT) != 0, r.second_ext);
      EXPECT_EQ(m->m_next->m_len, r.len - 4096);
    }
    EXPECT_EQ(flatten(m), data);
    m_freem(m);
  }
}

TEST_F(Mbufs, DevgetRefusesBadArguments) {
  char buf[300] = {};
  EXPECT_EQ(m_devget(buf, 0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(m_devget(buf, -5, 0, nullptr, nullptr), nullptr);
  // An offset of 209 lies beyond the 208-byte area even before any data is added.
  EXPECT_EQ(m_devget(buf, 10, 209, nullptr, nullptr), nullptr);
  // Offset plus length past INT_MAX would wrap and size the first mbuf
  // from a negative sum.
  EXPECT_EQ(m_devget(buf, INT_MAX, 1, nullptr, nullptr), nullptr);
  // INT_MAX - 100 + 208 passes INT_MAX by 108, though neither value overflows alone. The source is
  // only 300 bytes long, so the refusal has to come before any copying.
  EXPECT_EQ(m_devget(buf, INT_MAX - 100, MHLEN, nullptr, nullptr), nullptr);
}

TEST_F(Mbufs, DevgetOffsetAndCopyFunction) {
  static int copies;
  // Reset by hand because the static keeps its value when gtest repeats the test in one process.
  copies = 0;
  std::string data = pattern(100);
  mbuf* m = m_devget(data.data(), 100, 8, nullptr, [](const char* from, char* to, unsigned int len) {
    copies++;
    std::memcpy(to, from, len);
  });
  ASSERT_NE(m, nullptr);
  // 16 + 8 + 100 = 124 bytes fit in one mbuf, so the copy function runs once, for the whole
  // packet.
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(m->m_data - m->m_pktdat, 16 + 8);  // link header room, then the offset
  EXPECT_EQ(flatten(m), data);
  m_freem(m);
}

TEST_F(Mbufs, RandomPacketsRoundTripThroughDevgetByteForByte) {
  // The fixed seed gives the same packets on every run with the same library, so a failing length
  // can be reproduced; SCOPED_TRACE prints it.
  std::mt19937 rng(20261214);
  // The fixed sizes sit on both sides of each change of shape: 192/193 for the link header room,
  // 208/209 for the first cluster, 4096/4097 for the second mbuf. The random ones fill the space
  // between.
  std::vector<int> sizes = {1, 2, 191, 192, 193, 207, 208, 209, 210, 4095, 4096, 4097, 4108, 4109};
  std::uniform_int_distribution<int> size_dist(1, 4109);
  for (int i = 0; i < 400; i++) sizes.push_back(size_dist(rng));
  for (int len : sizes) {
    SCOPED_TRACE(len);
    std::string data(static_cast<size_t>(len), '\0');
    for (char& ch : data) ch = static_cast<char>(rng());
    mbuf* m = m_devget(data.data(), len, 0, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m_length(m, nullptr), len);
    ASSERT_EQ(m->m_pkthdr.len, len);
    // Eight spare bytes of a known value follow the packet, so a copy that runs past its length
    // changes them and is caught below.
    std::string back(static_cast<size_t>(len) + 8, '\x5a');
    ASSERT_EQ(m_copydata(m, 0, len, back.data()), 0);
    ASSERT_EQ(back.substr(0, static_cast<size_t>(len)), data);
    ASSERT_EQ(back.substr(static_cast<size_t>(len)), std::string(8, '\x5a')) << "wrote past the length";
    // A random slice too.
    int off = std::uniform_int_distribution<int>(0, len - 1)(rng);
    // n is drawn from what remains after off, so the slice never leaves the packet, and it may be
    // empty. For a packet of one byte off is 0 and n is 0 or 1.
    int n = std::uniform_int_distribution<int>(0, len - off)(rng);
    std::string slice(static_cast<size_t>(n), '\0');
    ASSERT_EQ(m_copydata(m, off, n, slice.data()), 0);
    ASSERT_EQ(slice, data.substr(static_cast<size_t>(off), static_cast<size_t>(n)));
    m_freem(m);
  }
}

TEST_F(Mbufs, CopydataChecksOffsetAndLengthAgainstTheChain) {
  std::string data = pattern(300);
  mbuf* m = internal_chain({100, 200}, data);
  struct Row {
    int off, len, want;
    const char* why;
  };
  // A row succeeds just when off and len are not negative and len is at most 300 - off. At 250
  // there are 50 bytes left, so 51 is refused. Adding instead would fail for the last row, where 1
  // + INT_MAX overflows an int.
  const Row rows[] = {
      {0, 300, 0, "whole chain"},
      {299, 1, 0, "last byte"},
      {300, 0, 0, "empty copy at the end"},
      {100, 200, 0, "exactly the second mbuf"},
      {300, 1, EINVAL, "one byte past the end"},
      {250, 51, EINVAL, "runs over the end"},
      {-1, 5, EINVAL, "negative offset"},
      {0, -1, EINVAL, "negative length"},
      {INT_MAX, 1, EINVAL, "offset far beyond"},
      {1, INT_MAX, EINVAL, "length far beyond, no overflow"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    std::string out(310, '\x33');
    EXPECT_EQ(m_copydata(m, r.off, r.len, out.data()), r.want);
    if (r.want == 0) {
      EXPECT_EQ(out.substr(0, static_cast<size_t>(r.len)),
                data.substr(static_cast<size_t>(r.off), static_cast<size_t>(r.len)));
    } else {
      EXPECT_EQ(out, std::string(310, '\x33')) << "a refused copy wrote something";
    }
  }
  m_freem(m);
}

TEST_F(Mbufs, CopymSharesAClusterThatIsFreedOnce) {
  // Counts are compared with a value taken at the start, as the zone may already have clusters in
  // use for other reasons.
  const int clusters_before = uma_zone_inuse(zone_clust);
  std::string data = pattern(1500);
  mbuf* m = m_devget(data.data(), 1500, 0, nullptr, nullptr);
  ASSERT_TRUE(m->m_flags & M_EXT);
  EXPECT_EQ(refs(m), 1u);
  mbuf* n = m_copym(m, 0, M_COPYALL, M_NOWAIT);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(refs(m), 2u);
  // Same counter and same data address: the copy refers to the cluster and holds no bytes of its
  // own.
  EXPECT_EQ(n->m_ext.ref_cnt, m->m_ext.ref_cnt);
  EXPECT_EQ(n->m_data, m->m_data);
  EXPECT_TRUE(n->m_flags & M_PKTHDR);
  EXPECT_EQ(n->m_pkthdr.len, 1500);
  // While two mbufs refer to the cluster, writing to it through one would change the other's
  // packet. It therefore counts as read-only and offers no space at either end, even though 1500
  // bytes leave much of its 4096 unused.
  EXPECT_EQ(M_WRITABLE(m), 0);
  EXPECT_EQ(M_LEADINGSPACE(m), 0);
  EXPECT_EQ(M_TRAILINGSPACE(m), 0);
  EXPECT_EQ(uma_zone_inuse(zone_clust), clusters_before + 1);
  m_freem(m);
  EXPECT_EQ(uma_zone_inuse(zone_clust), clusters_before + 1) << "cluster freed while still shared";
  // With the first packet gone the count is back to 1, and the data must still be whole. Only
  // freeing the second packet gives the cluster back to the zone.
  EXPECT_EQ(refs(n), 1u);
  EXPECT_EQ(flatten(n), data);
  m_freem(n);
  EXPECT_EQ(uma_zone_inuse(zone_clust), clusters_before);
}

TEST_F(Mbufs, CopymOfInternalDataCopiesTheRange) {
  std::string data = pattern(300);
  mbuf* m = internal_chain({100, 200}, data);
  struct Row {
    int off, len;
    bool hdr;
  };
  // The copy has a packet header only when it starts at offset 0. The range {50, 100} crosses the
  // boundary: 50 bytes come from the first mbuf and 50 from the second.
  const Row rows[] = {{0, 300, true}, {0, M_COPYALL, true}, {50, 100, false}, {100, 200, false},
                      {150, M_COPYALL, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.off);
    mbuf* n = m_copym(m, r.off, r.len, M_NOWAIT);
    ASSERT_NE(n, nullptr);
    // M_COPYALL stands for the rest of the chain, so from offset 150 it means 150 bytes.
    int want = r.len == M_COPYALL ? 300 - r.off : r.len;
    EXPECT_EQ(flatten(n), data.substr(static_cast<size_t>(r.off), static_cast<size_t>(want)));
    EXPECT_EQ((n->m_flags & M_PKTHDR) != 0, r.hdr);
    if (r.hdr) {
      EXPECT_EQ(n->m_pkthdr.len, want);
    }
    m_freem(n);
  }
  EXPECT_EQ(m_copym(m, 301, 1, M_NOWAIT), nullptr);  // offset beyond the chain
  // 200 + 101 is one byte too many. A refused copy leaves the source alone, so m still has to be
  // freed below.
  EXPECT_EQ(m_copym(m, 200, 101, M_NOWAIT), nullptr);  // runs over the end
  m_freem(m);
}

TEST_F(Mbufs, CopypacketKeepsOffsetsAndSharesClusters) {
  std::string small = pattern(40);
  mbuf* m = m_devget(small.data(), 40, 0, nullptr, nullptr);
  std::string big = pattern(3000, 5);
  // The flags are 0 because this mbuf becomes the second of a packet, and only the first may carry
  // a header.
  mbuf* tail = m_getcl(M_NOWAIT, MT_DATA, 0);
  std::memcpy(tail->m_data, big.data(), 3000);
  tail->m_len = 3000;
  m->m_next = tail;
  // Linking by hand does not touch the packet length, so it is set here to 40 + 3000.
  m->m_pkthdr.len = 3040;
  mbuf* n = m_copypacket(m, M_NOWAIT);
  ASSERT_NE(n, nullptr);
  // The copy keeps the 16 bytes of room in front of its data, so a link header can still be put
  // there without another mbuf.
  EXPECT_EQ(n->m_data - n->m_pktdat, m->m_data - m->m_pktdat);
  EXPECT_EQ(n->m_pkthdr.len, 3040);
  EXPECT_EQ(n->m_next->m_data, tail->m_data);
  EXPECT_EQ(refs(tail), 2u);
  EXPECT_EQ(flatten(n), small + big);
  m_freem(m);
  m_freem(n);
}

TEST_F(Mbufs, AdjTrimsHeadAndTail) {
  struct Row {
    std::vector<int> lens;
    int adj;
    std::vector<int> want_lens;
    int want_pktlen;
    const char* why;
  };
  // In the first row 10 bytes come off the end: the last mbuf gives its 4 and the one before gives
  // 6, leaving 94. In the third, 120 off the front takes all 100 of the first mbuf and 20 of the
  // second, leaving 30. Trimming more than the packet holds empties it.
  const Row rows[] = {
      {{100, 4}, -10, {94, 0}, 94, "last holds 4: emptied, the previous trimmed by 6"},
      {{100, 50}, -10, {100, 40}, 140, "last holds enough"},
      {{100, 50}, 120, {0, 30}, 30, "head trim across mbufs"},
      {{100, 50}, 10, {90, 50}, 140, "head trim inside the first"},
      {{100, 50}, -500, {0, 0}, 0, "tail trim of more than everything"},
      {{100, 50}, 500, {0, 0}, 0, "head trim of more than everything"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    int total = 0;
    for (int l : r.lens) total += l;
    std::string data = pattern(total);
    mbuf* m = internal_chain(r.lens, data);
    m_adj(m, r.adj);
    std::vector<int> got;
    // Emptied mbufs stay linked with length 0, which is why the lengths are listed one by one and
    // zeros are expected.
    for (mbuf* p = m; p != nullptr; p = p->m_next) got.push_back(p->m_len);
    EXPECT_EQ(got, r.want_lens);
    EXPECT_EQ(m->m_pkthdr.len, r.want_pktlen);
    // The offset is limited to the size of the data because substr throws when it starts past the
    // end. For a trim of 500 from 150 bytes it becomes 150, which gives an empty string.
    std::string expect = r.adj >= 0 ? data.substr(std::min<size_t>(static_cast<size_t>(r.adj), data.size()))
                                    : data.substr(0, static_cast<size_t>(r.want_pktlen));
    EXPECT_EQ(flatten(m), expect);
    m_freem(m);
  }
}

TEST_F(Mbufs, SplitKeepsHeadAndBuildsTail) {
  std::string data = pattern(300);
  struct Row {
    int at;
    bool tail_null;
    const char* why;
  };
  // Splitting at 300, the exact length, still gives a tail packet, though an empty one; 301 is
  // refused with null. A caller can thus tell an empty tail from a failure.
  const Row rows[] = {
      {0, false, "everything to the tail"},   {50, false, "inside the first mbuf"},
      {100, false, "at the mbuf boundary"},   {150, false, "inside the second mbuf"},
      {300, false, "at the very end: empty tail"}, {301, true, "beyond the chain"},
      {-1, true, "negative"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    mbuf* m = internal_chain({100, 200}, data);
    mbuf* tail = m_split(m, r.at, M_NOWAIT);
    if (r.tail_null) {
      EXPECT_EQ(tail, nullptr);
      EXPECT_EQ(flatten(m), data) << "a refused split changed the chain";
      EXPECT_EQ(m->m_pkthdr.len, 300);
    } else {
      ASSERT_NE(tail, nullptr);
      // The head keeps exactly r.at bytes and its header is corrected to match. At 0 it remains a
      // valid packet with no data, which the caller still has to free.
      EXPECT_EQ(m->m_pkthdr.len, r.at);
      EXPECT_EQ(m_length(m, nullptr), r.at);
      EXPECT_TRUE(tail->m_flags & M_PKTHDR);
      EXPECT_EQ(tail->m_pkthdr.len, 300 - r.at);
      EXPECT_EQ(flatten(m) + flatten(tail), data);
      // After a split there are two separate packets, each freed on its own. After a refusal only
      // m exists, still whole and still the caller's.
      m_freem(tail);
    }
    m_freem(m);
  }
}

TEST_F(Mbufs, SplitInsideAClusterSharesIt) {
  std::string data = pattern(3000);
  mbuf* m = m_devget(data.data(), 3000, 0, nullptr, nullptr);
  mbuf* tail = m_split(m, 1000, M_NOWAIT);
  ASSERT_NE(tail, nullptr);
  EXPECT_TRUE(tail->m_flags & M_EXT);
  EXPECT_EQ(tail->m_ext.ref_cnt, m->m_ext.ref_cnt);
  EXPECT_EQ(refs(m), 2u);
  // The tail starts 1000 bytes further into the same cluster, so its 2000 bytes were not copied.
  // The cluster returns to the zone only when both packets are freed.
  EXPECT_EQ(tail->m_data, m->m_data + 1000);
  EXPECT_EQ(flatten(m) + flatten(tail), data);
  m_freem(m);
  m_freem(tail);
}

TEST_F(Mbufs, PullupGathersTheHeader) {
  std::string data = pattern(120);
  mbuf* m = internal_chain({20, 100}, data);
  // The result must replace the old pointer: the first mbuf may be a different one afterwards, and
  // on failure the chain is already freed. Here 40 bytes have to come over from the second mbuf to
  // make 60 contiguous.
  m = m_pullup(m, 60);
  ASSERT_NE(m, nullptr);
  // The check is for at least 60, since m_pullup may gather more than it was asked for.
  EXPECT_GE(m->m_len, 60);
  EXPECT_TRUE(m->m_flags & M_PKTHDR);
  EXPECT_EQ(flatten(m), data);
  m_freem(m);
}

TEST_F(Mbufs, PullupFromClusterMovesHeaderIntoFreshMbuf) {
  std::string data = pattern(300);
  mbuf* m = m_devget(data.data(), 300, 0, nullptr, nullptr);
  ASSERT_TRUE(m->m_flags & M_EXT);
  mbuf* cluster_mbuf = m;
  m = m_pullup(m, 40);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m, cluster_mbuf);
  EXPECT_TRUE(m->m_flags & M_PKTHDR);
  EXPECT_FALSE(m->m_flags & M_EXT);
  // The old mbuf can still be looked at because it remains in the chain. The new one holds at most
  // 208 of the 300 bytes, so at least 92 stay in the cluster. Its header flag must be gone, as a
  // packet has just one header.
  EXPECT_FALSE(cluster_mbuf->m_flags & M_PKTHDR);
  EXPECT_GE(m->m_len, 40);
  EXPECT_EQ(m->m_pkthdr.len, 300);
  EXPECT_EQ(flatten(m), data);
  m_freem(m);
}

TEST_F(Mbufs, PullupFailuresFreeTheChain) {
  const int mbufs_before = uma_zone_inuse(zone_mbuf);
  std::string data = pattern(400);
  mbuf* m = internal_chain({100, 200}, data);
  // Neither chain is freed by the test, as m_pullup does that when it fails. The first asks for
  // one byte more than the 208 that fit; the second has only 20 + 30 = 50 bytes where 80 are
  // wanted.
  EXPECT_EQ(m_pullup(m, 209), nullptr);  // more than a header mbuf holds
  m = internal_chain({20, 30}, data);
  EXPECT_EQ(m_pullup(m, 80), nullptr);  // the chain is too short
  // The count also covers an mbuf that m_pullup may have taken to gather the data before it found
  // the chain too short.
  EXPECT_EQ(uma_zone_inuse(zone_mbuf), mbufs_before);
}

TEST_F(Mbufs, PrependPutsHeaderMbufInFront) {
  std::string data = pattern(100);
  mbuf* old_first = m_devget(data.data(), 100, 0, nullptr, nullptr);
  mbuf* m = m_prepend(old_first, 20, M_NOWAIT);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m, old_first);
  EXPECT_TRUE(m->m_flags & M_PKTHDR);
  EXPECT_FALSE(old_first->m_flags & M_PKTHDR);
  EXPECT_EQ(m->m_len, 20);
  // The 20 bytes sit at the end of the area, from byte 188 to 208, which leaves 188 bytes in front
  // for headers of lower layers.
  EXPECT_EQ(m->m_data + 20, m->m_pktdat + MHLEN);  // ends at byte 208 of its area
  EXPECT_EQ(m->m_pkthdr.len, 100);  // the caller accounts for the new bytes
  // This frees old_first as well, since it is now the second mbuf of the chain.
  m_freem(m);
}

// The mbuf that gives its packet header to the new first one keeps its data
// where the header layout put it, which can end past the plain data area.
TEST_F(Mbufs, TrailingSpaceOfAnMbufThatGaveUpItsHeaderIsNeverNegative) {
  struct Row {
    const char* what;
    int len;  // bytes in the original packet-header mbuf
  };
  const Row rows[] = {
      {"full header area", MHLEN},
      {"one byte short of full", MHLEN - 1},
      {"half full", MHLEN / 2},
  };
  for (const Row& r : rows) {
    mbuf* old_first = m_gethdr(M_NOWAIT, MT_DATA);
    ASSERT_NE(old_first, nullptr);
    // Only the length is set. The bytes are never read, so their contents do not matter.
    old_first->m_len = r.len;
    old_first->m_pkthdr.len = old_first->m_len;
    mbuf* m = m_prepend(old_first, 20, M_NOWAIT);
    ASSERT_NE(m, nullptr) << r.what;
    ASSERT_EQ(m->m_next, old_first) << r.what;
    // A negative value would be taken as a size by code that appends data. The rows cover an area
    // that is full, one with a single byte free and one half used (104 of 208 bytes).
    EXPECT_GE(M_TRAILINGSPACE(old_first), 0) << r.what;
    // What the space says may be appended stays inside the record.
    const char* end = old_first->m_data + old_first->m_len + M_TRAILINGSPACE(old_first);
    // The end of the data plus the reported space must not pass the end of the mbuf itself, or an
    // append would write into whatever lies behind it.
    EXPECT_LE(end, reinterpret_cast<const char*>(old_first) + sizeof(mbuf)) << r.what;
    m_freem(m);
  }
}

TEST_F(Mbufs, PrependMacroUsesLeadingSpaceFirst) {
  std::string data = pattern(40);
  mbuf* m = m_devget(data.data(), 40, 0, nullptr, nullptr);  // 16 bytes in front
  mbuf* before = m;
  // The macro assigns to m, so m may name another mbuf afterwards. Here the 16 free bytes are just
  // enough: the data grows from 40 to 56 in place.
  M_PREPEND(m, 16, M_NOWAIT);
  ASSERT_EQ(m, before);
  EXPECT_EQ(m->m_len, 56);
  EXPECT_EQ(m->m_pkthdr.len, 56);
  M_PREPEND(m, 8, M_NOWAIT);  // no room left: a new mbuf
  ASSERT_NE(m, before);
  // Unlike a bare m_prepend, the macro adds the new bytes to the packet length itself: 56 + 8 =
  // 64.
  EXPECT_EQ(m->m_pkthdr.len, 64);
  EXPECT_EQ(m_length(m, nullptr), 64);
  m_freem(m);
}

TEST_F(Mbufs, CatCopiesWhatFitsAndLinksTheRest) {
  std::string data = pattern(250);
  mbuf* a = internal_chain({50}, data);
  mbuf* b = internal_chain({30}, data.substr(50));
  // The 30 bytes fit behind the 50 and are copied, so b is used up and must not be touched again.
  m_cat(a, b);
  EXPECT_EQ(chain_count(a), 1);
  EXPECT_EQ(a->m_len, 80);
  mbuf* c = internal_chain({170}, data.substr(80));
  m_cat(a, c);  // 80 + 170 does not fit the 208-byte area: linked
  EXPECT_EQ(chain_count(a), 2);
  // c now belongs to the chain of a, so freeing a below frees both.
  EXPECT_EQ(flatten(a), data);
  m_freem(a);
}

TEST_F(Mbufs, DtomFindsTheMbufOfAnInternalPointer) {
  mbuf* m = m_get(M_NOWAIT, MT_DATA);
  // dtom rounds the address down to a multiple of MSIZE (256), which relies on mbufs being aligned
  // to their size. It works only for pointers into the mbuf itself; a pointer into a cluster would
  // round to something that is no mbuf.
  EXPECT_EQ(dtom(m->m_dat + 100), m);
  EXPECT_EQ(dtom(m->m_dat), m);
  m_freem(m);
}

TEST_F(Mbufs, UninitialisedMbufLeavesCountsAlone) {
  const long live = __atomic_load_n(&mbstat.m_mbufs, __ATOMIC_RELAXED);
  // The zone is called directly to pass MT_NOINIT to its constructor, so the mbuf comes out marked
  // MT_NOTMBUF and not as a normal one.
  mb_args args{0, MT_NOINIT};
  auto* m = static_cast<mbuf*>(uma_zalloc_arg(zone_mbuf, &args, M_NOWAIT));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->m_type, MT_NOTMBUF);
  EXPECT_EQ(__atomic_load_n(&mbstat.m_mbufs, __ATOMIC_RELAXED), live);
  uma_zfree(zone_mbuf, m);
  // The free must skip the statistics just as the allocation did. If only one side counted, the
  // number of live mbufs would drift with each such mbuf.
  EXPECT_EQ(__atomic_load_n(&mbstat.m_mbufs, __ATOMIC_RELAXED), live);
}

TEST_F(Mbufs, GetclWithoutClustersReturnsNullAndKeepsNoMbuf) {
  const int mbufs_before = uma_zone_inuse(zone_mbuf);
  // Every free cluster is taken and remembered. With M_NOWAIT the zone returns null when it is
  // empty, and that ends the loop.
  std::vector<void*> clusters;
  while (void* cl = uma_zalloc(zone_clust, M_NOWAIT)) clusters.push_back(cl);
  EXPECT_EQ(m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR), nullptr);
  // m_getcl needs both an mbuf and a cluster; when the cluster cannot be had, the mbuf must go
  // back too.
  EXPECT_EQ(uma_zone_inuse(zone_mbuf), mbufs_before);
  std::string data = pattern(1000);
  // 1000 bytes are above the internal limit of 208, so this packet cannot be built without a
  // cluster either.
  EXPECT_EQ(m_devget(data.data(), 1000, 0, nullptr, nullptr), nullptr);
  // The zone is shared with the other tests, which would find it empty if the clusters were not
  // returned.
  for (void* cl : clusters) uma_zfree(zone_clust, cl);
}

TEST_F(Mbufs, TagsAreCopiedLocatedAndFreedWithTheMbuf) {
  mbuf* m = m_gethdr(M_NOWAIT, MT_DATA);
  m_tag* keep = m_tag_alloc(7, 1 | MTAG_PERSISTENT, 4, M_NOWAIT);
  m_tag* drop = m_tag_alloc(7, 2, 8, M_NOWAIT);
  // The tag's own data follows directly after its header, so keep + 1 is the first of the 4 bytes
  // asked for.
  std::memcpy(keep + 1, "keep", 4);
  m_tag_prepend(m, keep);
  // Each tag goes to the front, so the list now reads drop, then keep. The order checks below rest
  // on this.
  m_tag_prepend(m, drop);
  EXPECT_EQ(m_tag_alloc(7, 3, -1, M_NOWAIT), nullptr);
  EXPECT_EQ(m_tag_locate(m, 7, 1 | MTAG_PERSISTENT, nullptr), keep);
  EXPECT_EQ(m_tag_locate(m, 8, 2, nullptr), nullptr);
  // Only keep follows drop, and it has another type, so nothing is found although drop itself
  // would match.
  EXPECT_EQ(m_tag_locate(m, 7, 2, drop), nullptr);  // search starts after drop

  mbuf* n = m_gethdr(M_NOWAIT, MT_DATA);
  // m_dup_pkthdr returns 1 on success. The new header gets its own copies of the tags, including
  // the data behind them, so the two mbufs can be freed independently.
  ASSERT_EQ(m_dup_pkthdr(n, m, M_NOWAIT), 1);
  m_tag* first = m_tag_first(n);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->m_tag_id, 2);  // same order
  m_tag* second = m_tag_next(n, first);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::memcmp(second + 1, "keep", 4), 0);

  // This removes drop from m and frees it, so that pointer is dead from here on. The copy held by
  // n is not affected.
  m_tag_delete_nonpersistent(m);
  EXPECT_EQ(m_tag_first(m), keep);
  EXPECT_EQ(m_tag_next(m, keep), nullptr);
  m_freem(m);  // frees the remaining tag (LeakSanitizer would notice otherwise)
  m_freem(n);
}

}  // namespace
}  // namespace ovtcpip

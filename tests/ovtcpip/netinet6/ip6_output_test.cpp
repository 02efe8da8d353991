// IPv6 output: header fields, extension headers, the source check, sending
// whole or in fragments, and the don't-fragment and minimum-MTU rules. The
// packets are captured at the tunnel's output hook.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/protosw.h"
#include "tests/ovtcpip/netinet6/ip6_test_util.h"

namespace {

using namespace ip6_test;

// Hand-built packets go straight into ip6_output, and the bytes that come out are compared with
// values worked out by hand. A test makes the packet with out_packet, turns it into an mbuf with
// out_mbuf, may attach settings and headers through Opts, then reads the result from sent(). Split
// packets go through reassemble, which rebuilds the payload for comparison with the original
// bytes. sent() accumulates and the fixture empties it only between tests, so the loops over table
// rows clear it themselves. The path MTU test calls ip6_getpmtu directly and sends nothing.
class Ip6Output : public Ip6Test {};

// A locally made packet: header filled except the payload length.
mbuf* out_mbuf(const Bytes& b) {
  mbuf* m = to_mbuf(b);
  // to_mbuf marks the packet as received on tun0; clearing the receive interface makes it look
  // locally originated.
  m->m_pkthdr.rcvif = nullptr;
  return m;
}

// The caller's header with a flow word and hop limit of its choice.
Bytes out_packet(size_t payload, const in6_addr& dst = kPeer, uint32_t flow = 0x60000000,
                 uint8_t hlim = 64, const in6_addr& src = kLocal) {
  Bytes p = packet(IPPROTO_UDP, pattern(payload), src, dst, hlim);
  // These four bytes replace the version byte that packet() wrote, so flow must carry the 6 in its
  // top nibble: 0x60012345 is version 6, traffic class 0 and flow label 0x12345.
  p[0] = static_cast<uint8_t>(flow >> 24);
  p[1] = static_cast<uint8_t>(flow >> 16);
  p[2] = static_cast<uint8_t>(flow >> 8);
  p[3] = static_cast<uint8_t>(flow);
  // Zeroed so that a correct length in the output can only have been written by ip6_output.
  put16(p, 4, 0);
  return p;
}

// Options record owned by a test; frees what it holds.
struct Opts {
  ip6_pktopts o;
  Opts() { ip6_initpktopts(&o); }
  ~Opts() { ip6_clearpktopts(&o, -1); }
  template <typename H>
  static H* header(const Bytes& b) {
    void* p = std::malloc(b.size());
    std::memcpy(p, b.data(), b.size());
    return static_cast<H*>(p);
  }
};

const in6_addr kMulticast = addr6({0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

TEST_F(Ip6Output, FillsPayloadLengthHopLimitAndTrafficClass) {
  struct Row {
    const char* name;
    in6_addr dst;
    uint32_t flow;      // first header word as the caller wrote it
    int opt_hlim;       // -1 none
    int opt_tclass;     // -1 none
    uint8_t want_hlim;
    uint32_t want_flow;
  };
  // The traffic class sits in bits 20 to 27 of the first word. Class 0xb9 shifted there is
  // 0x0b900000, which turns 0x60012345 into 0x6b912345. In the last row the caller already has
  // class 0xa8, whose low two ECN bits are zero; 0x57 supplies only its ECN bits, 3, giving 0xab
  // and so 0x6ab12345.
  const Row rows[] = {
      {"unicast keeps the caller's hop limit", kPeer, 0x60012345, -1, -1, 37, 0x60012345},
      {"option hop limit wins", kPeer, 0x60000000, 5, -1, 5, 0x60000000},
      {"multicast without options gets hop limit 1", kMulticast, 0x60000000, -1, -1, 1, 0x60000000},
      {"class from the options into an empty class", kPeer, 0x60012345, -1, 0xb9, 37, 0x6b912345},
      {"only the empty ECN bits are filled", kPeer, 0x6a812345, -1, 0x57, 37, 0x6ab12345},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sent().clear();
    Opts opts;
    opts.o.hlim = r.opt_hlim;
    opts.o.tclass = r.opt_tclass;
    // Rows without option values pass a null options pointer, so the path with no options record
    // is covered too.
    const bool use_opts = r.opt_hlim != -1 || r.opt_tclass != -1;
    ifnet* ifp = nullptr;
    ASSERT_EQ(ip6_output(out_mbuf(out_packet(100, r.dst, r.flow, 37)), use_opts ? &opts.o : nullptr,
                         nullptr, 0, nullptr, &ifp, nullptr),
              0);
    EXPECT_EQ(ifp, tun0_ifp);
    ASSERT_EQ(sent().size(), 1u);
    const Bytes& p = sent()[0];
    EXPECT_EQ(p.size(), 140u);
    EXPECT_EQ(get16(p, 4), 100);
    EXPECT_EQ(p[7], r.want_hlim);
    EXPECT_EQ(get32(p, 0), r.want_flow);
  }
}

// Reassembles fragments of one packet: the unfragmentable part of the first
// fragment and the fragment data in offset order.
struct Reassembled {
  Bytes payload;          // fragment data, joined
  uint32_t ident = 0;
  bool ok = true;
};
// frag_hdr_at is the byte offset of the fragment header: 40 directly behind the IPv6 header, 48
// behind an 8-byte hop-by-hop header. Fragments must be in sending order, as ident comes from the
// first and the more flag is checked by position. An empty list yields ok with no payload, so
// callers assert the packet count first.
Reassembled reassemble(const std::vector<Bytes>& frags, size_t frag_hdr_at) {
  Reassembled r;
  std::map<int, Bytes> parts;
  for (size_t i = 0; i < frags.size(); i++) {
    const Bytes& f = frags[i];
    const uint16_t offlg = get16(f, frag_hdr_at + 2);
    const uint32_t id = get32(f, frag_hdr_at + 4);
    if (i == 0) r.ident = id;
    if (id != r.ident) r.ok = false;
    const bool more = (offlg & 1) != 0;
    // The more-fragments bit must be set on every fragment except the last one sent.
    if (more != (i + 1 < frags.size())) r.ok = false;
    // The offset counts 8-byte units in the upper 13 bits, so masking off the low three bits gives
    // the offset in bytes. A field of 1449 means offset 1448 with the more flag set.
    parts[offlg & 0xfff8] = Bytes(f.begin() + static_cast<long>(frag_hdr_at + 8), f.end());
  }
  for (const auto& [off, data] : parts) {
    // The map walks in offset order, so each piece must start exactly where the joined data ends;
    // a gap or an overlap clears ok.
    if (static_cast<size_t>(off) != r.payload.size()) r.ok = false;
    r.payload.insert(r.payload.end(), data.begin(), data.end());
  }
  return r;
}

TEST_F(Ip6Output, A4072BytePacketLeavesAsThreeFragments) {
  const Bytes orig = out_packet(4032);
  // The counters are global and keep running across tests, so only their increase is compared.
  const uint64_t frags_before = ip6stat_get(ip6stat.out_fragments);
  const uint64_t fragmented_before = ip6stat_get(ip6stat.fragmented);
  ASSERT_EQ(ip6_output(out_mbuf(orig), nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(sent().size(), 3u);
  // A 1500-byte MTU less 40 bytes of IPv6 header and 8 of fragment header leaves 1452, rounded
  // down to 1448 because data before the last fragment must be a multiple of 8. The 4032 payload
  // bytes split into 1448 + 1448 + 1136.
  const int data[] = {1448, 1448, 1136};
  const int offsets[] = {0, 1448, 2896};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const Bytes& f = sent()[static_cast<size_t>(i)];
    EXPECT_EQ(f.size(), static_cast<size_t>(48 + data[i]));
    EXPECT_LE(f.size(), 1500u);
    EXPECT_EQ(get16(f, 4), 8 + data[i]);
    EXPECT_EQ(f[6], IPPROTO_FRAGMENT);
    EXPECT_EQ(f[40], IPPROTO_UDP);
    EXPECT_EQ(f[41], 0);
    EXPECT_EQ(get16(f, 42) & 0xfff8, offsets[i]);
    EXPECT_EQ(get16(f, 42) & 1, i < 2 ? 1 : 0);
    EXPECT_EQ(0, std::memcmp(&f[8], &orig[8], 32));  // addresses
  }
  const Reassembled r = reassemble(sent(), 40);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.payload, Bytes(orig.begin() + 40, orig.end()));
  EXPECT_EQ(ip6stat_get(ip6stat.out_fragments), frags_before + 3);
  EXPECT_EQ(ip6stat_get(ip6stat.fragmented), fragmented_before + 1);
}

TEST_F(Ip6Output, EachPacketGetsItsOwnIdentification) {
  ASSERT_EQ(ip6_output(out_mbuf(out_packet(3000)), nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(ip6_output(out_mbuf(out_packet(3000)), nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(sent().size(), 6u);
  // Each 3000-byte payload makes three fragments (1448 + 1448 + 104), so indexes 0 to 2 belong to
  // the first packet and 3 starts the second. Offset 44 is the identification field, 4 bytes into
  // the fragment header.
  EXPECT_EQ(get32(sent()[0], 44), get32(sent()[2], 44));
  EXPECT_NE(get32(sent()[0], 44), get32(sent()[3], 44));
}

TEST_F(Ip6Output, SendsWholeUpToTheMtuAndFragmentsAbove) {
  struct Row {
    const char* name;
    size_t total;
    int flags;
    // -2 marks no options because 0 and 1 are real settings used by the rows.
    int minmtu;            // options' minmtu, -2 no options
    in6_addr dst;
    size_t packets;
    size_t largest;
  };
  // At 1501 bytes the payload is 1461, split into 1448 + 13, so the largest packet is 1496 and not
  // 1500. At the 1280-byte minimum MTU, 1280 - 48 = 1232 is already a multiple of 8, so 1360 bytes
  // split into 1232 + 128 and the first fragment fills the MTU exactly.
  const Row rows[] = {
      {"exactly 1500 bytes", 1500, 0, -2, kPeer, 1, 1500},
      {"1501 bytes", 1501, 0, -2, kPeer, 2, 1496},
      {"minimum MTU by flag", 1400, IPV6_MINMTU, -2, kPeer, 2, 1280},
      {"minimum MTU by option", 1400, 0, 1, kPeer, 2, 1280},
      {"multicast uses the minimum MTU", 1400, 0, -2, kMulticast, 2, 1280},
      {"multicast with minmtu 0 uses the link MTU", 1400, 0, 0, kMulticast, 1, 1400},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sent().clear();
    Opts opts;
    if (r.minmtu != -2) opts.o.minmtu = r.minmtu;
    const Bytes orig = out_packet(r.total - 40, r.dst);
    ASSERT_EQ(ip6_output(out_mbuf(orig), r.minmtu != -2 ? &opts.o : nullptr, nullptr, r.flags,
                         nullptr, nullptr, nullptr),
              0);
    ASSERT_EQ(sent().size(), r.packets);
    size_t largest = 0;
    for (const Bytes& p : sent()) largest = std::max(largest, p.size());
    EXPECT_EQ(largest, r.largest);
    if (r.packets > 1) {
      // Subtracting the 40-byte header and the 8-byte fragment header leaves the data; the last
      // fragment is exempt from the multiple-of-8 rule.
      for (size_t i = 0; i + 1 < sent().size(); i++)
        EXPECT_EQ((sent()[i].size() - 48) % 8, 0u);
      const Reassembled re = reassemble(sent(), 40);
      EXPECT_TRUE(re.ok);
      EXPECT_EQ(re.payload, Bytes(orig.begin() + 40, orig.end()));
    }
  }
}

struct CtlEvent {
  int cmd = -1;
  uint32_t mtu = 0;
  in6_addr dst{};
};
// The control-input hook is a plain function pointer and cannot carry state, so it finds the
// running test's record here. Null makes the recorder ignore the call.
CtlEvent* ctl_event = nullptr;

// Stands in for a protocol's control-input handler. The mtu stays 0 when no parameter block or
// argument comes with the call, which tells a missing announcement from a real one.
void record_ctlinput(int cmd, sockaddr* sa, void* param) {
  if (ctl_event == nullptr) return;
  ctl_event->cmd = cmd;
  ctl_event->dst = reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr;
  auto* cp = static_cast<ip6_ctlparam*>(param);
  if (cp != nullptr && cp->ip6c_cmdarg != nullptr)
    ctl_event->mtu = *static_cast<uint32_t*>(cp->ip6c_cmdarg);
}

TEST_F(Ip6Output, DontFragmentTooBigAnnouncesTheMtuAndFails) {
  // inet6sw is shared by the whole stack, so the original handler is kept to be put back at the
  // end.
  auto* const saved = inet6sw[1].pr_ctlinput;
  inet6sw[1].pr_ctlinput = record_ctlinput;
  CtlEvent ev;
  ctl_event = &ev;
  Opts opts;
  opts.o.flags = IP6PO_DONTFRAG;
  // 1560 + 40 = 1600 bytes exceed the 1500-byte link MTU, and the flag forbids splitting.
  EXPECT_EQ(ip6_output(out_mbuf(out_packet(1560)), &opts.o, nullptr, 0, nullptr, nullptr, nullptr),
            EMSGSIZE);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(ev.cmd, PRC_MSGSIZE);
  EXPECT_EQ(ev.mtu, 1500u);
  EXPECT_EQ(0, std::memcmp(&ev.dst, &kPeer, 16));

  // Below the link MTU it is sent whole, even above the minimum MTU.
  opts.o.minmtu = 1;
  // The don't-fragment flag is still set from above. 1400 bytes lie between the 1280 requested
  // through minmtu and the link's 1500.
  EXPECT_EQ(ip6_output(out_mbuf(out_packet(1360)), &opts.o, nullptr, 0, nullptr, nullptr, nullptr),
            0);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].size(), 1400u);
  ctl_event = nullptr;
  inet6sw[1].pr_ctlinput = saved;
}

TEST_F(Ip6Output, RefusedPackets) {
  struct Row {
    const char* name;
    Bytes pkt;
    int flags;
    int expected;
    size_t sent;
  };
  // The multicast row sets IPV6_UNSPECSRC to show that the flag lifts the refusal for the
  // unspecified address only. 93441 is one more than 64 times 1460, the room left in 1500 bytes
  // after the IPv6 header.
  const Row rows[] = {
      {"unspecified source", out_packet(100, kPeer, 0x60000000, 64, in6addr_any), 0, EOPNOTSUPP, 0},
      {"unspecified source allowed by flag", out_packet(100, kPeer, 0x60000000, 64, in6addr_any),
       IPV6_UNSPECSRC, 0, 1},
      {"multicast source", out_packet(100, kPeer, 0x60000000, 64, kMulticast), IPV6_UNSPECSRC,
       EOPNOTSUPP, 0},
      {"payload over 65535 bytes", out_packet(65536), 0, EMSGSIZE, 0},
      {"payload over 64 fragments' worth", out_packet(93441), 0, EMSGSIZE, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sent().clear();
    EXPECT_EQ(ip6_output(out_mbuf(r.pkt), nullptr, nullptr, r.flags, nullptr, nullptr, nullptr),
              r.expected);
    EXPECT_EQ(sent().size(), r.sent);
  }
}

// len_units counts 8-byte units beyond the first, so 0 gives 8 bytes and 1 gives 16. Byte 0, the
// next-header field, is left 0 for ip6_output to fill in. Space after the body becomes zeros,
// which read as one-byte padding options; a body too long for the length is cut.
Bytes ext_header(uint8_t len_units, const Bytes& body) {
  Bytes h{0, len_units};
  h.insert(h.end(), body.begin(), body.end());
  h.resize(static_cast<size_t>(len_units + 1) * 8, 0);
  return h;
}

TEST_F(Ip6Output, ChainsExtensionHeadersBehindTheHeader) {
  Opts opts;
  opts.o.hbh = Opts::header<ip6_hbh>(ext_header(0, {1, 4, 0, 0, 0, 0}));
  opts.o.dest1 = Opts::header<ip6_dest>(ext_header(0, {1, 4, 0, 0, 0, 0}));  // no routing header: left out
  // Option type 1 is padding: two bytes of header, two of type and length, and 12 of data make
  // exactly 16.
  opts.o.dest2 = Opts::header<ip6_dest>(ext_header(1, {1, 12}));
  const Bytes orig = out_packet(100);
  ASSERT_EQ(ip6_output(out_mbuf(orig), &opts.o, nullptr, 0, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(sent().size(), 1u);
  const Bytes& p = sent()[0];
  ASSERT_EQ(p.size(), 40u + 8 + 16 + 100);
  // The payload length includes the extension headers: 8 + 16 + 100 = 124.
  EXPECT_EQ(get16(p, 4), 124);
  EXPECT_EQ(p[6], IPPROTO_HOPOPTS);
  EXPECT_EQ(p[40], IPPROTO_DSTOPTS);
  EXPECT_EQ(p[48], IPPROTO_UDP);
  EXPECT_EQ(p[49], 1);
  EXPECT_EQ(Bytes(p.begin() + 64, p.end()), Bytes(orig.begin() + 40, orig.end()));
}

TEST_F(Ip6Output, FragmentsRepeatTheUnfragmentableHeaders) {
  Opts opts;
  opts.o.hbh = Opts::header<ip6_hbh>(ext_header(0, {1, 4, 0, 0, 0, 0}));
  opts.o.dest2 = Opts::header<ip6_dest>(ext_header(0, {1, 4, 0, 0, 0, 0}));
  const Bytes orig = out_packet(3000);
  ASSERT_EQ(ip6_output(out_mbuf(orig), &opts.o, nullptr, 0, nullptr, nullptr, nullptr), 0);
  // The repeated 8-byte hop-by-hop header leaves 1500 - 48 - 8 = 1444, rounded down to 1440. The
  // 8-byte destination options and 3000 payload bytes split into 1440 + 1440 + 128.
  ASSERT_EQ(sent().size(), 3u);
  for (const Bytes& f : sent()) {
    EXPECT_LE(f.size(), 1500u);
    EXPECT_EQ(f[6], IPPROTO_HOPOPTS);
    EXPECT_EQ(f[40], IPPROTO_FRAGMENT);  // hop-by-hop names the fragment header
    EXPECT_EQ(f[48], IPPROTO_DSTOPTS);   // which names the fragmentable part
    EXPECT_EQ(get16(f, 4), f.size() - 40);
  }
  const Reassembled r = reassemble(sent(), 48);
  EXPECT_TRUE(r.ok);
  // The destination options header travels in the fragmentable part.
  ASSERT_EQ(r.payload.size(), 8u + 3000);
  EXPECT_EQ(r.payload[0], IPPROTO_UDP);
  EXPECT_EQ(Bytes(r.payload.begin() + 8, r.payload.end()), Bytes(orig.begin() + 40, orig.end()));
}

TEST_F(Ip6Output, OwnHopByHopOptionsAreCheckedAndRoutingHeadersRefused) {
  struct Row {
    const char* name;
    Bytes hbh;
    Bytes rthdr;
    int expected;
  };
  // The top two bits of an option type say what to do when it is unknown; 0x5e starts with 01,
  // meaning discard. The router alert takes 4 bytes and a 2-byte padding option completes the 8.
  // The routing header has length 2, hence 24 bytes, with type 0, one segment left and one
  // address.
  const Row rows[] = {
      {"unknown option to be discarded", ext_header(0, {0x5e, 4, 0, 0, 0, 0}), {}, EINVAL},
      {"router alert passes", ext_header(0, {5, 2, 0, 0, 1, 0}), {}, 0},
      {"type 0 routing header", {}, Bytes{0, 2, 0, 1, 0, 0, 0, 0, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 0, 9},
       EINVAL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sent().clear();
    Opts opts;
    if (!r.hbh.empty()) opts.o.hbh = Opts::header<ip6_hbh>(r.hbh);
    if (!r.rthdr.empty()) {
      Bytes rt = r.rthdr;
      rt.resize(24, 0);
      opts.o.rthdr = Opts::header<ip6_rthdr>(rt);
    }
    EXPECT_EQ(ip6_output(out_mbuf(out_packet(100)), &opts.o, nullptr, 0, nullptr, nullptr, nullptr),
              r.expected);
    EXPECT_EQ(sent().size(), r.expected == 0 ? 1u : 0u);
  }
}

TEST_F(Ip6Output, PathMtuIsTheInterfaceMtu) {
  uint32_t mtu = 0;
  // Starts at -1 so that the 0 expected below proves the call wrote it.
  int alwaysfrag = -1;
  route_in6 ro{};
  EXPECT_EQ(ip6_getpmtu(&ro, &ro, tun0_ifp, &kPeer, &mtu, &alwaysfrag), 0);
  EXPECT_EQ(mtu, 1500u);
  EXPECT_EQ(alwaysfrag, 0);
  // With neither an interface nor a usable route there is nothing to take an MTU from. The null
  // last argument shows that the always-fragment result is optional.
  EXPECT_EQ(ip6_getpmtu(&ro, nullptr, nullptr, &kPeer, &mtu, nullptr), EHOSTUNREACH);
  // ro began zeroed, so the destination found here was stored by ip6_getpmtu, and it is present
  // even though the last call failed.
  EXPECT_EQ(0, std::memcmp(&ro.ro_dst.sin6_addr, &kPeer, 16));
}

}  // namespace

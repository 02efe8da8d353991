// ICMPv6: echo replies, generated errors (shape, clipping, the never-answer
// rules, the rate limit) and received errors handed to the protocols.

#include "tests/ovtcpip/netinet6/icmp6_test_util.h"

#include <functional>
#include <string>

#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/protosw.h"

namespace {

using namespace icmp6_test;
using ovtcpip::icmp6stat;

// Feeds hand-built packets to the stack, or calls icmp6_error through error_for, then takes what
// was sent and checks it at fixed offsets: IPv6 header at 0, ICMPv6 at 40, data or quoted packet
// at 48. Statistics are global, so they are compared with a value read before the call. The
// control-input tests swap one protocol's handler for record_ctlinput, which leaves its arguments
// in last_ctl; that is cleared before a message goes in, so a stale call cannot pass for a new
// one. The rate-limit tests depend on elapsed time and abandon a measurement that takes too long.
class Icmp6Test : public Icmp6StackTest {};

// ---- echo ----

TEST_F(Icmp6Test, EchoRequestIsAnsweredFromTheAddressItWasSentTo) {
  struct Row {
    const char* why;
    size_t data;
  };
  const Row rows[] = {
      {"ping's default 56 bytes, in one small mbuf", 56},
      {"1000 bytes: received into a cluster, the reply gets its own header mbuf", 1000},
      {"no data at all", 0},
  };
  for (const Row& r : rows) {
    // Four extra bytes are made and then skipped. The seed is the size cut to a byte, 1000
    // becoming 232, so the rows use different seeds.
    const Bytes body = pattern(r.data + 4, static_cast<uint8_t>(r.data));
    const uint32_t idseq = 0x1234abcd;
    Bytes data(body.begin() + 4, body.end());
    const uint64_t reflects = stat(icmp6stat.reflects);
    feed(icmp6_packet(kPeer, kOurs, 128, 0, idseq, data));
    auto sent = take_sent();
    ASSERT_EQ(sent.size(), 1u) << r.why;
    const Bytes& p = sent[0];
    ASSERT_EQ(p.size(), 48 + data.size()) << r.why;
    EXPECT_EQ(p[0] >> 4, 6) << r.why;
    EXPECT_EQ(get16(p, 4), 8 + data.size()) << r.why;
    EXPECT_EQ(p[6], 58) << r.why;
    EXPECT_EQ(p[7], 64) << r.why;
    EXPECT_EQ(src_of(p), kOurs) << r.why;
    EXPECT_EQ(dst_of(p), kPeer) << r.why;
    EXPECT_EQ(p[40], 129) << r.why;
    EXPECT_EQ(p[41], 0) << r.why;
    EXPECT_EQ(get32(p, 44), idseq) << r.why;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), p.begin() + 48)) << r.why;
    // Summing a message together with its checksum field gives 0 when the checksum is right.
    EXPECT_EQ(upper_cksum(p, 40, p.size() - 40, 58), 0) << r.why;
    EXPECT_EQ(stat(icmp6stat.reflects), reflects + 1) << r.why;
  }
}

TEST_F(Icmp6Test, EchoIsAnsweredOnlyWhenItIsOursAndTheSenderCanBeReached) {
  constexpr Addr kLinkPeer = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  struct Row {
    const char* why;
    Addr src, dst;
    bool answered;
  };
  const Row rows[] = {
      {"from the unspecified address: nobody to answer", kUnspecified, kOurs, false},
      {"from our own address: forged on the tunnel", kOurs, kOurs, false},
      {"to an address that is not ours", kPeer, kOther, false},
      {"to all nodes", kPeer, kAllNodes, true},
      {"to all nodes from a link-local sender", kLinkPeer, kAllNodes, true},
  };
  for (const Row& r : rows) {
    const Bytes data = pattern(24);
    feed(icmp6_packet(r.src, r.dst, 128, 0, 0x00010002, data));
    auto sent = take_sent();
    ASSERT_EQ(sent.size(), r.answered ? 1u : 0u) << r.why;
    if (!r.answered) continue;
    const Bytes& p = sent[0];
    EXPECT_EQ(p[40], 129) << r.why;
    EXPECT_EQ(src_of(p), kOurs) << r.why << ": tun0's address, not the group";
    // Compares the full 16 address bytes, so a zone index left inside the link-local address would
    // show up here.
    EXPECT_EQ(dst_of(p), r.src) << r.why << ": no zone index on the wire";
    EXPECT_EQ(upper_cksum(p, 40, p.size() - 40, 58), 0) << r.why << ": summed as sent";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), p.begin() + 48)) << r.why;
  }
}

TEST_F(Icmp6Test, MessagesThatGetNoAnswer) {
  struct Row {
    const char* why;
    Bytes packet;
    // A function rather than a value, because the counter is read both before and after the packet
    // goes in.
    std::function<uint64_t()> counter;
  };
  Bytes bad_sum = icmp6_packet(kPeer, kOurs, 128, 0, 1, pattern(16));
  // Bytes 42 and 43 are the checksum field; one flipped bit there spoils the sum and leaves the
  // rest of the message valid.
  bad_sum[42] ^= 0x01;
  Bytes truncated = ip6_packet(kPeer, kOurs, 58, Bytes{128, 0, 0});
  Row rows[] = {
      {"echo request with code 1", icmp6_packet(kPeer, kOurs, 128, 1, 1, pattern(8)),
       [] { return stat(icmp6stat.in_badcode); }},
      {"neighbour solicitation: counted and ignored",
       icmp6_packet(kPeer, kOurs, 135, 0, 0, pattern(16)),
       [] { return stat(icmp6stat.in_hist[135]); }},
      {"echo reply nobody waits for", icmp6_packet(kPeer, kOurs, 129, 0, 7, pattern(8)),
       [] { return stat(icmp6stat.in_hist[129]); }},
      {"bad checksum", bad_sum, [] { return stat(icmp6stat.in_badsum); }},
      {"shorter than an ICMPv6 header", truncated,
       [] { return stat(ovtcpip::ip6stat.too_short); }},
  };
  for (Row& r : rows) {
    const uint64_t before = r.counter();
    feed(r.packet);
    EXPECT_TRUE(take_sent().empty()) << r.why;
    EXPECT_EQ(r.counter(), before + 1) << r.why;
  }
}

// ---- generated errors ----

// Sends the error for `offending` as another layer would.
std::vector<Bytes> error_for(const Bytes& offending, int type, int code, int param) {
  ovtcpip::mbuf* m = to_mbuf(offending);
  EXPECT_NE(m, nullptr);
  // icmp6_error takes over the packet: it is neither used nor freed here afterwards.
  ovtcpip::icmp6_error(m, type, code, param);
  return take_sent();
}

TEST_F(Icmp6Test, ErrorCarriesTypeCodeParameterAndTheOffendingPacket) {
  struct Row {
    const char* why;
    int type, code;
    uint32_t param;
  };
  const Row rows[] = {
      {"unknown next header, pointer at the IPv6 header's next-header byte", 4, 1, 6},
      {"erroneous header field, pointer 4", 4, 0, 4},
      {"port unreachable: the word is unused", 1, 4, 0},
      {"packet too big carries the MTU", 2, 0, 1280},
      {"reassembly time exceeded", 3, 1, 0},
  };
  // 140 bytes in all, so the answer, 48 + 140 = 188, stays below the size at which errors are
  // clipped and must quote the packet whole.
  const Bytes offending = ip6_packet(kPeer, kOurs, 99, pattern(100));
  for (const Row& r : rows) {
    auto sent = error_for(offending, r.type, r.code, static_cast<int>(r.param));
    ASSERT_EQ(sent.size(), 1u) << r.why;
    const Bytes& p = sent[0];
    EXPECT_EQ(p.size(), 48 + offending.size()) << r.why;
    EXPECT_EQ(src_of(p), kOurs) << r.why;
    EXPECT_EQ(dst_of(p), kPeer) << r.why;
    EXPECT_EQ(p[6], 58) << r.why;
    EXPECT_EQ(p[7], 64) << r.why;
    EXPECT_EQ(p[40], r.type) << r.why;
    EXPECT_EQ(p[41], r.code) << r.why;
    EXPECT_EQ(get32(p, 44), r.param) << r.why;
    EXPECT_TRUE(std::equal(offending.begin(), offending.end(), p.begin() + 48)) << r.why;
    EXPECT_EQ(upper_cksum(p, 40, p.size() - 40, 58), 0) << r.why;
  }
}

TEST_F(Icmp6Test, ErrorIsClippedToTheMinimumMtu) {
  const Bytes offending = ip6_packet(kPeer, kOurs, 17, pattern(1460));  // 1500 bytes
  auto sent = error_for(offending, 1, 4, 0);
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& p = sent[0];
  // 1280 - 40 - 8 leaves 1232 bytes of quote, so the last 268 of the 1500 are cut. The payload
  // length is 1280 - 40 = 1240, and the checksum has to cover the message as clipped.
  EXPECT_EQ(p.size(), 1280u);
  EXPECT_EQ(get16(p, 4), 1240);
  EXPECT_TRUE(std::equal(offending.begin(), offending.begin() + 1232, p.begin() + 48));
  EXPECT_EQ(upper_cksum(p, 40, p.size() - 40, 58), 0);
}

TEST_F(Icmp6Test, ErrorsThatAreNeverSent) {
  // `passes`: the error gets past the rules (it is counted in out_hist). An
  // error about a multicast packet that passes leaves from one of tun0's
  // addresses, the group not being one.
  struct Row {
    const char* why;
    Bytes offending;
    int type, code;
    bool passes;
    bool sent;
    bool counts_cant;
  };
  const Bytes udp = pattern(20);
  // The same multicast packet is refused for type 1 and for type 4 code 0 but answered for type 2
  // and type 4 code 2. An error about an error or a redirect is refused, while one about an echo
  // request, an informational message, may be sent.
  Row rows[] = {
      {"to a multicast destination", ip6_packet(kPeer, kAllNodes, 17, udp), 1, 4, false, false,
       false},
      {"to multicast, but packet too big", ip6_packet(kPeer, kAllNodes, 17, udp), 2, 0, true,
       true, false},
      {"to multicast, but an unrecognised option", ip6_packet(kPeer, kAllNodes, 17, udp), 4, 2,
       true, true, false},
      {"to multicast, other parameter problems", ip6_packet(kPeer, kAllNodes, 17, udp), 4, 0,
       false, false, false},
      {"from the unspecified address", ip6_packet(kUnspecified, kOurs, 17, udp), 1, 4, false,
       false, false},
      {"from a multicast address", ip6_packet(kAllNodes, kOurs, 17, udp), 1, 4, false, false,
       false},
      {"about an echo request", icmp6_packet(kPeer, kOurs, 128, 0, 0, pattern(8)), 4, 0, true,
       true, false},
      {"about a destination unreachable", icmp6_packet(kPeer, kOurs, 1, 4, 0, pattern(48)), 4, 0,
       false, false, true},
      {"about a redirect", icmp6_packet(kPeer, kOurs, 137, 0, 0, pattern(32)), 4, 0, false,
       false, true},
  };
  for (Row& r : rows) {
    const uint64_t cant = stat(icmp6stat.err_cant);
    const uint64_t calls = stat(icmp6stat.err_calls);
    const uint64_t out = stat(icmp6stat.out_hist[r.type]);
    auto sent = error_for(r.offending, r.type, r.code, 0);
    EXPECT_EQ(stat(icmp6stat.out_hist[r.type]), out + (r.passes ? 1 : 0)) << r.why;
    EXPECT_EQ(sent.size(), r.sent ? 1u : 0u) << r.why;
    // err_cant rises for the rows about an error or a redirect; refusals because of an address
    // leave it unchanged. err_calls goes up by one per call, sent or not.
    EXPECT_EQ(stat(icmp6stat.err_cant), cant + (r.counts_cant ? 1 : 0)) << r.why;
    EXPECT_EQ(stat(icmp6stat.err_calls), calls + 1) << r.why;
  }
}

TEST_F(Icmp6Test, RateLimitPassesNinetyNineErrorsPerSecond) {
  const Bytes offending = ip6_packet(kPeer, kOurs, 99, pattern(8));
  const uint32_t start = ::qnstack_now();
  const uint64_t toofreq = stat(icmp6stat.err_toofreq);
  size_t sent = 0;
  for (int i = 0; i < 150; i++) sent += error_for(offending, 4, 1, 6).size();
  // A run near a second long could reach a new window and let more errors through, and the counts
  // below, 99 sent and 51 suppressed, would no longer hold.
  if (ovtcpip::ticks_since(start) >= 900) GTEST_SKIP() << "150 errors took most of a second";
  EXPECT_EQ(sent, 99u);
  EXPECT_EQ(stat(icmp6stat.err_toofreq), toofreq + 51);
}

TEST_F(Icmp6Test, RateLimitOfZeroPassesNoneAndNegativePassesAll) {
  struct Row {
    int limit;
    size_t expect;
  };
  // The first error of a window always opens it; the rest pass while the
  // window's count stays below the limit.
  const Row rows[] = {{0, 0}, {-1, 150}, {1, 1}, {2, 1}, {3, 2}};
  const Bytes offending = ip6_packet(kPeer, kOurs, 99, pattern(8));
  const int saved = ovtcpip::icmp6errppslim;
  for (const Row& r : rows) {
    ovtcpip::icmp6errppslim = r.limit;
    // Forgets the window of the previous row; with that still open, its count would carry over
    // into this one.
    ovtcpip::icmp6errppslim_last = 0;
    size_t sent = 0;
    const uint32_t start = ::qnstack_now();
    for (int i = 0; i < 150; i++) sent += error_for(offending, 4, 1, 6).size();
    if (ovtcpip::ticks_since(start) >= 900) continue;
    EXPECT_EQ(sent, r.expect) << "limit " << r.limit;
  }
  // The loop uses no ASSERT, which would return early on failure and leave the changed limit to
  // later tests.
  ovtcpip::icmp6errppslim = saved;
}

// ---- received errors reach the protocols ----

struct CtlCall {
  int cmd = -1;
  ovtcpip::sockaddr_in6 dst{};
  Addr src{};
  int off = 0;
  int nxt = 0;
  uint32_t mtu = 0;
  bool called = false;
};
// A global, because pr_ctlinput is a plain function pointer with no argument for a test object.
CtlCall last_ctl;

void record_ctlinput(int cmd, ovtcpip::sockaddr* sa, void* param) {
  last_ctl.called = true;
  last_ctl.cmd = cmd;
  // Addresses are copied, not kept by pointer, because the test reads them after the handler has
  // returned. A full sockaddr_in6 must lie behind sa.
  std::memcpy(&last_ctl.dst, sa, sizeof(last_ctl.dst));
  auto* cp = static_cast<ovtcpip::ip6_ctlparam*>(param);
  std::memcpy(last_ctl.src.data(), cp->ip6c_src->sin6_addr.s6_addr, 16);
  last_ctl.off = cp->ip6c_off;
  last_ctl.nxt = cp->ip6c_nxt;
  // The argument pointer may be null; mtu is then 0.
  last_ctl.mtu = cp->ip6c_cmdarg ? *static_cast<uint32_t*>(cp->ip6c_cmdarg) : 0;
}

// Points next header 6 at a protocol entry whose control input records its
// calls, for the test's duration.
class Icmp6CtlInputTest : public Icmp6Test {
 protected:
  void SetUp() override {
    Icmp6Test::SetUp();
    saved_index_ = ovtcpip::ip6_protox[6];
    saved_ctl_ = ovtcpip::inet6sw[2].pr_ctlinput;
    // The handler goes in before protocol 6 is pointed at entry 2, so record_ctlinput is already
    // there once the index leads to it. TearDown undoes the two in the opposite order.
    ovtcpip::inet6sw[2].pr_ctlinput = record_ctlinput;
    ovtcpip::ip6_protox[6] = 2;
    last_ctl = CtlCall{};
  }
  void TearDown() override {
    ovtcpip::ip6_protox[6] = saved_index_;
    ovtcpip::inet6sw[2].pr_ctlinput = saved_ctl_;
    Icmp6Test::TearDown();
  }

 private:
  uint8_t saved_index_ = 0;
  ovtcpip::pr_ctlinput_t* saved_ctl_ = nullptr;
};

// A TCP segment we sent to the peer, as quoted in the peer's error.
Bytes our_tcp_segment() { return ip6_packet(kOurs, kPeer, 6, pattern(20)); }

TEST_F(Icmp6CtlInputTest, ErrorsBecomeControlCommands) {
  struct Row {
    const char* why;
    uint8_t type, code;
    int cmd;
  };
  const Row rows[] = {
      {"no route", 1, 0, ovtcpip::PRC_UNREACH_NET},
      {"administratively prohibited", 1, 1, ovtcpip::PRC_UNREACH_PROTOCOL},
      {"beyond scope", 1, 2, ovtcpip::PRC_PARAMPROB},
      {"address unreachable", 1, 3, ovtcpip::PRC_HOSTDEAD},
      {"port unreachable", 1, 4, ovtcpip::PRC_UNREACH_PORT},
      {"packet too big", 2, 0, ovtcpip::PRC_MSGSIZE},
      {"hop limit exceeded in transit", 3, 0, ovtcpip::PRC_TIMXCEED_INTRANS},
      {"reassembly time exceeded", 3, 1, ovtcpip::PRC_TIMXCEED_REASS},
      {"unrecognised next header", 4, 1, ovtcpip::PRC_UNREACH_PROTOCOL},
      {"erroneous header field", 4, 0, ovtcpip::PRC_PARAMPROB},
      {"unrecognised option", 4, 2, ovtcpip::PRC_PARAMPROB},
      {"an error type nobody knows", 100, 0, ovtcpip::PRC_NCMDS},
  };
  for (const Row& r : rows) {
    last_ctl = CtlCall{};
    // 1400 fills the word after the checksum; it is an MTU for type 2 and is checked for that type
    // alone.
    feed(icmp6_packet(kPeer, kOurs, r.type, r.code, 1400, our_tcp_segment()));
    ASSERT_TRUE(last_ctl.called) << r.why;
    EXPECT_EQ(last_ctl.cmd, r.cmd) << r.why;
    EXPECT_EQ(last_ctl.dst.sin6_family, ovtcpip::AF_INET6) << r.why;
    EXPECT_EQ(last_ctl.dst.sin6_len, sizeof(ovtcpip::sockaddr_in6)) << r.why;
    // The quoted packet went from us to the peer, so its destination is kPeer and its source
    // kOurs, the reverse of the error that carries it.
    EXPECT_EQ(0, std::memcmp(last_ctl.dst.sin6_addr.s6_addr, kPeer.data(), 16)) << r.why;
    EXPECT_EQ(last_ctl.src, kOurs) << r.why;
    EXPECT_EQ(last_ctl.nxt, 6) << r.why;
    // Counted from the start of the received packet: outer IPv6 header, ICMPv6 header and quoted
    // IPv6 header, 88 bytes together.
    EXPECT_EQ(last_ctl.off, 40 + 8 + 40) << r.why;
    if (r.type == 2) {
      EXPECT_EQ(last_ctl.mtu, 1400u) << r.why;
    }
    EXPECT_TRUE(take_sent().empty()) << r.why << ": an error is never answered";
  }
}

TEST_F(Icmp6CtlInputTest, InnerHeadersAreWalkedToTheUpperLayer) {
  struct Row {
    const char* why;
    Bytes inner_payload;
    uint8_t first_nxt;
    bool reaches;
    int off;
  };
  // hop-by-hop (8 bytes) then TCP
  Bytes hbh = pattern(28);
  // 8 bytes of extension header and 20 for TCP: byte 0 names TCP, and a length byte of 0 means 8
  // bytes.
  hbh[0] = 6;
  hbh[1] = 0;
  // first fragment (offset 0) then TCP
  Bytes frag0 = pattern(28);
  frag0[0] = 6;
  frag0[1] = 0;
  frag0[2] = 0;
  // Bytes 2 and 3 now hold 0x0001: offset 0 with the more flag.
  frag0[3] = 1;
  // a later fragment: the upper layer cannot be seen
  Bytes frag1 = frag0;
  frag1[2] = 0;
  // 0x0009 is offset 8 with the more flag, so the quoted data comes from the middle of the segment
  // and does not begin with a TCP header.
  frag1[3] = 0x08 | 1;
  Row rows[] = {
      {"hop-by-hop options first", hbh, 0, true, 88 + 8},
      {"first fragment", frag0, 44, true, 88 + 8},
      {"a later fragment notifies nobody", frag1, 44, false, 0},
  };
  for (Row& r : rows) {
    last_ctl = CtlCall{};
    const Bytes quoted = ip6_packet(kOurs, kPeer, r.first_nxt, r.inner_payload);
    feed(icmp6_packet(kPeer, kOurs, 1, 4, 0, quoted));
    EXPECT_EQ(last_ctl.called, r.reaches) << r.why;
    if (r.reaches) {
      EXPECT_EQ(last_ctl.nxt, 6) << r.why;
      EXPECT_EQ(last_ctl.off, r.off) << r.why;
    }
  }
}

TEST_F(Icmp6CtlInputTest, ErrorTooShortToQuoteAnIpv6HeaderIsDropped) {
  const uint64_t tooshort = stat(icmp6stat.in_tooshort);
  // 39 bytes are one short of an IPv6 header, though the ICMPv6 header in front of them is whole.
  feed(icmp6_packet(kPeer, kOurs, 1, 4, 0, pattern(39)));
  EXPECT_FALSE(last_ctl.called);
  EXPECT_EQ(stat(icmp6stat.in_tooshort), tooshort + 1);
}

}  // namespace

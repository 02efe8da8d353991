// Ethernet mode without a real peer: ARP input (malformed messages each
// counted under their own counter, requests for our address answered),
// resolution of IPv4 destinations through ARP, and the framing rules of
// ether_output.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/net/ethernet.h"
#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/netisr.h"
#include "ovtcpip/netinet/if_ether.h"
#include "ovtcpip/netinet/in.h"
#include "ovtcpip/netinet/ip.h"
#include "ovtcpip/netinet/ip_var.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/socket.h"
#include "tests/ovtcpip/support/stack_test.h"

namespace {

using namespace ovtcpip;
using Bytes = std::vector<uint8_t>;

// Tests ARP and Ethernet framing by feeding messages straight into arpintr and datagrams into
// ip_output or ether_output. Whatever the stack sends ends up in capture, which flattens each mbuf
// chain into one byte vector in a shared list. The tests then empty that list with take_sent and
// compare bytes at fixed offsets. The stack is host 1 and the simulated peer is host 2 with the
// link address below, and every test starts with a flushed ARP table and an empty list.
const uint8_t kPeerMac[6] = {0x0a, 0x00, 0x00, 0x00, 0x00, 0x02};
// The host number is ORed into the last byte, so it must lie between 0 and 255: v4(7) is
// 0xc0000207 before the swap to network order.
in_addr v4(int host) { return in_addr{htonl(0xc0000200u | static_cast<uint32_t>(host))}; }

std::mutex sent_lock;
std::vector<Bytes> sent_frames;

int capture(mbuf* m) {
  Bytes b;
  // The Ethernet header and its payload may sit in different mbufs; joining them lets the tests
  // index a frame from its first byte.
  for (; m != nullptr; m = m->m_next) b.insert(b.end(), mtod(m, uint8_t*), mtod(m, uint8_t*) + m->m_len);
  std::lock_guard<std::mutex> g(sent_lock);
  sent_frames.push_back(std::move(b));
  return 0;
}

std::vector<Bytes> take_sent() {
  std::lock_guard<std::mutex> g(sent_lock);
  std::vector<Bytes> out;
  // Swapping empties the shared list in the same step, so each call returns only the frames sent
  // since the previous one.
  out.swap(sent_frames);
  return out;
}

// The defaults form a valid request from the peer for our address, so a test case changes just the
// field it is about. Numbers are in host order until arp_bytes swaps them; the IPv4 addresses are
// in network order already.
struct Arp {
  uint16_t hrd = ARPHRD_ETHER, pro = ETHERTYPE_IP;
  uint8_t hln = 6, pln = 4;
  uint16_t op = ARPOP_REQUEST;
  const uint8_t* sha = kPeerMac;
  in_addr spa = v4(2);
  in_addr tpa = v4(1);
};

Bytes arp_bytes(const Arp& a) {
  // Zeroing the message leaves the target's link address at zero, which a requester does not know
  // yet.
  ether_arp m{};
  m.ar_hrd = htons(a.hrd);
  m.ar_pro = htons(a.pro);
  m.ar_hln = a.hln;
  m.ar_pln = a.pln;
  m.ar_op = htons(a.op);
  std::memcpy(m.arp_sha, a.sha, 6);
  std::memcpy(m.arp_spa, &a.spa.s_addr, 4);
  std::memcpy(m.arp_tpa, &a.tpa.s_addr, 4);
  const auto* p = reinterpret_cast<const uint8_t*>(&m);
  return Bytes(p, p + sizeof(m));
}

void arp_in(const Bytes& b) {
  // The message goes in without an Ethernet header, with tun0 as the receiving interface.
  arpintr(m_devget(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0, tun0_ifp,
                   nullptr));
}

class EtherMode : public ovtcpip_test::StackTest {
 protected:
  static void SetUpTestSuite() {
    ovtcpip_test::StackTest::SetUpTestSuite();
    static int ethernet = 1;
    tcpip_module_init(&ethernet);
    sockaddr_in6 s6{};
    s6.sin6_len = sizeof(s6);
    s6.sin6_family = AF_INET6;
    s6.sin6_addr.s6_addr[0] = 0x20;
    s6.sin6_addr.s6_addr[1] = 0x01;
    s6.sin6_addr.s6_addr[2] = 0x0d;
    s6.sin6_addr.s6_addr[3] = 0xb8;
    s6.sin6_addr.s6_addr[15] = 1;
    // The capture is installed before the addresses because setting the IPv4 address sends an
    // announcement. That frame lands in the list and is dropped by the first SetUp.
    ovtcpip_set_qn_output(capture);
    // The last argument chooses the family: 1 here for IPv6, 0 below for IPv4.
    ASSERT_EQ(ovtcpip_set_if_ipaddr(reinterpret_cast<sockaddr*>(&s6), sizeof(s6), 1), 0);
    sockaddr_in s4{};
    s4.sin_len = sizeof(s4);
    s4.sin_family = AF_INET;
    s4.sin_addr = v4(1);
    ASSERT_EQ(ovtcpip_set_if_ipaddr(reinterpret_cast<sockaddr*>(&s4), sizeof(s4), 0), 0);
  }
  void SetUp() override {
    ovtcpip_test::StackTest::SetUp();
    // A peer learned in an earlier test would let a datagram go out at once where a test expects
    // it to be held. The list is emptied last, to drop anything sent up to this point.
    arp_flush();
    take_sent();
  }
  void TearDown() override {
    arp_flush();
    ovtcpip_test::StackTest::TearDown();
  }
  static const uint8_t* own() { return IF_LLADDR(tun0_ifp); }
};

TEST_F(EtherMode, AddressAnnouncementAndLinkAddress) {
  ASSERT_NE(own(), nullptr);
  EXPECT_EQ(std::memcmp(own(), ether_default_lladdr, 6), 0);
  EXPECT_EQ(tun0_ifp->if_output, &ether_output);
}

TEST_F(EtherMode, ArpInputIsCheckedAndRequestsForUsAreAnswered) {
  Arp for_us;
  Arp not_for_us;
  not_for_us.tpa = v4(9);
  Arp wrong_hrd;
  wrong_hrd.hrd = 6;
  Arp wrong_hln;
  // Only the length field changes; the message keeps its 28 bytes, so it is dropped for the field
  // and not for being short.
  wrong_hln.hln = 8;
  Arp wrong_pro;
  wrong_pro.pro = ETHERTYPE_IPV6;
  Arp from_our_mac;
  from_our_mac.sha = ether_default_lladdr;
  Arp from_broadcast;
  from_broadcast.sha = etherbroadcastaddr;
  Arp claims_our_address;
  // The sender's address is ours but its link address is the peer's, which is what makes it a
  // conflict and not our own frame coming back.
  claims_our_address.spa = v4(1);
  claims_our_address.tpa = v4(1);
  Arp reply_to_us;
  reply_to_us.op = ARPOP_REPLY;
  // Host 3 appears in no earlier row. The rows share one ARP table, where host 2 may already be
  // known from its requests.
  reply_to_us.spa = v4(3);
  Bytes short_msg = arp_bytes(for_us);
  short_msg.resize(20);
  Bytes padded = arp_bytes(for_us);
  // 46 bytes are the smallest Ethernet payload, so 18 bytes of padding follow the 28-byte message.
  // The reply must not copy them.
  padded.resize(46, 0);  // Ethernet pads short frames

  struct Row {
    const char* why;
    Bytes msg;
    uint32_t* counter;
    bool reply_sent;
  };
  const Row rows[] = {
      {"shorter than a message", short_msg, &arpstat.dropped_short, false},
      {"hardware type not Ethernet", arp_bytes(wrong_hrd), &arpstat.dropped_hrd, false},
      {"hardware address of 8 bytes", arp_bytes(wrong_hln), &arpstat.dropped_hrd, false},
      {"protocol not IPv4", arp_bytes(wrong_pro), &arpstat.dropped_pro, false},
      {"sent from our own link address", arp_bytes(from_our_mac), &arpstat.dropped_mine, false},
      {"sent from the broadcast address", arp_bytes(from_broadcast), &arpstat.dropped_bcast, false},
      {"a request for us", arp_bytes(for_us), &arpstat.replies_sent, true},
      {"a request for us with link padding", padded, &arpstat.replies_sent, true},
      {"someone claims our address: defended", arp_bytes(claims_our_address), &arpstat.dupaddr,
       true},
      {"a reply to us is learned", arp_bytes(reply_to_us), &arpstat.updates, false},
      {"a request for another address", arp_bytes(not_for_us), &arpstat.received, false},
  };
  for (const Row& r : rows) {
    // Several rows share a counter and none is reset in between, so each row checks a rise of
    // exactly one.
    const uint32_t before = stat_get(*r.counter);
    arp_in(r.msg);
    EXPECT_EQ(stat_get(*r.counter), before + 1) << r.why;
    const std::vector<Bytes> out = take_sent();
    ASSERT_EQ(out.size(), r.reply_sent ? 1u : 0u) << r.why;
    if (!r.reply_sent) continue;
    const Bytes& f = out[0];
    ASSERT_EQ(f.size(), 14u + 28u) << r.why << ": a 28-byte reply";
    EXPECT_EQ(std::memcmp(&f[0], kPeerMac, 6), 0) << r.why << ": addressed to the requester";
    EXPECT_EQ(std::memcmp(&f[6], own(), 6), 0) << r.why;
    EXPECT_EQ(f[12], 0x08);
    EXPECT_EQ(f[13], 0x06);
    // The low byte of the operation field; the high byte at offset 20 is not looked at.
    EXPECT_EQ(f[21], ARPOP_REPLY) << r.why;
    EXPECT_EQ(std::memcmp(&f[22], own(), 6), 0) << r.why << ": our link address";
    const in_addr us = v4(1);
    EXPECT_EQ(std::memcmp(&f[28], &us.s_addr, 4), 0) << r.why;
    EXPECT_EQ(std::memcmp(&f[32], kPeerMac, 6), 0) << r.why;
  }
}

// An IPv4 datagram as a protocol hands it to ip_output.
mbuf* outgoing(in_addr dst) {
  mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
  // Leaves room in front of the datagram for the link header, so it can be prepended in the same
  // mbuf.
  m->m_data += max_linkhdr;
  auto* h = mtod(m, ip*);
  std::memset(h, 0, 28);
  // 20 bytes of header and 8 of zero payload. The length is stored in host byte order, unlike the
  // destination, which comes from v4 already swapped.
  h->ip_len = 28;
  h->ip_ttl = 64;
  h->ip_p = 253;
  h->ip_dst = dst;
  m->m_len = 28;
  // In a single mbuf the packet length and the mbuf's own length must be equal.
  m->m_pkthdr.len = 28;
  return m;
}

TEST_F(EtherMode, UnicastIsHeldUntilArpAnswers) {
  ASSERT_EQ(ip_output(outgoing(v4(7)), nullptr, nullptr, 0, nullptr), 0);
  std::vector<Bytes> out = take_sent();
  ASSERT_EQ(out.size(), 1u) << "only the request goes out";
  const Bytes& req = out[0];
  EXPECT_EQ(std::memcmp(&req[0], etherbroadcastaddr, 6), 0);
  // 0x06 as the low type byte means ARP; an IPv4 frame would have 0x00 here.
  EXPECT_EQ(req[13], 0x06);
  const in_addr seven = v4(7);
  EXPECT_EQ(std::memcmp(&req[38], &seven.s_addr, 4), 0) << "asks for the destination";

  Arp answer;
  answer.op = ARPOP_REPLY;
  // The answer names the address asked for, host 7, but carries the peer's link address, which the
  // held datagram must then be sent to.
  answer.spa = v4(7);
  arp_in(arp_bytes(answer));
  out = take_sent();
  ASSERT_EQ(out.size(), 1u) << "the held datagram follows the answer";
  EXPECT_EQ(std::memcmp(&out[0][0], kPeerMac, 6), 0);
  EXPECT_EQ(out[0][12], 0x08);
  EXPECT_EQ(out[0][13], 0x00);
  EXPECT_EQ(out[0].size(), 14u + 28u);

  // Now resolved: the next one goes at once.
  ASSERT_EQ(ip_output(outgoing(v4(7)), nullptr, nullptr, 0, nullptr), 0);
  // One frame and not two: the learned entry is used without another request.
  out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::memcmp(&out[0][0], kPeerMac, 6), 0);
}

TEST_F(EtherMode, FramingFollowsTheDestination) {
  // The all-ones broadcast.
  ASSERT_EQ(ip_output(outgoing(in_addr{htonl(INADDR_BROADCAST)}), nullptr, nullptr,
                      IP_ALLOWBROADCAST, nullptr),
            0);
  std::vector<Bytes> out = take_sent();
  // A single IPv4 frame shows that broadcast goes straight to the all-ones link address, with no
  // ARP request first.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::memcmp(&out[0][0], etherbroadcastaddr, 6), 0);
  EXPECT_EQ(out[0][12], 0x08);
  EXPECT_EQ(out[0][13], 0x00);

  struct Row {
    const char* why;
    int family;
    const uint8_t* dst;
    int error;
    bool sent;
  };
  const Row rows[] = {
      {"a complete header to another station", AF_UNSPEC, kPeerMac, 0, true},
      {"a frame to our own address is not sent", AF_UNSPEC, ether_default_lladdr, 0, false},
      {"an unknown family", 16, kPeerMac, EAFNOSUPPORT, false},
  };
  for (const Row& r : rows) {
    sockaddr sa{};
    sa.sa_len = sizeof(sa);
    sa.sa_family = static_cast<uint8_t>(r.family);
    ether_header eh{};
    std::memcpy(eh.ether_dhost, r.dst, 6);
    eh.ether_type = htons(ETHERTYPE_IP);
    // With AF_UNSPEC the caller supplies the finished header in the address itself; its 14 bytes
    // exactly fill sa_data.
    std::memcpy(sa.sa_data, &eh, sizeof(eh));
    EXPECT_EQ(ether_output(tun0_ifp, outgoing(v4(2)), &sa, nullptr), r.error) << r.why;
    // The frame count is checked apart from the error because a frame to our own address returns 0
    // and still sends nothing.
    EXPECT_EQ(take_sent().size(), r.sent ? 1u : 0u) << r.why;
  }
}

}  // namespace

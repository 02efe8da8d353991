// The tunnel interface, its addresses, its output and its link-state watch,
// through the call interface as the tunnel client uses them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/scope6_var.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/proc.h"
#include "tests/ovtcpip/support/stack_test.h"

namespace {

using namespace ovtcpip;

// Fixture for the tests that need the stack running. Its suite setup brings up the stack once, and
// its per-test teardown removes whatever output hook a test installed.
class TunnelInterface : public ovtcpip_test::StackTest {
 protected:
  static void SetUpTestSuite() {
    ovtcpip_test::StackTest::SetUpTestSuite();
    tcpip_module_init(nullptr);
    // IPv6 input's init makes the scope records at start-up; idempotent.
    scope6_init();
  }
  void TearDown() override {
    // The hook goes first, so that a test that stopped early at a failed assertion leaves no hook
    // installed that would write to its local log, and the base teardown runs without one.
    ovtcpip_set_qn_output(nullptr);
    ovtcpip_test::StackTest::TearDown();
  }
};

// Builds an address from its leading bytes; those not given stay zero, so addr6({0xfe, 0x80}) is
// fe80::. The list must hold at most 16 bytes.
in6_addr addr6(std::initializer_list<int> bytes) {
  in6_addr a{};
  int i = 0;
  for (int b : bytes) a.s6_addr[i++] = static_cast<uint8_t>(b);
  return a;
}

// 2001:db8:<c>:<d>::<host>
in6_addr doc6(int c, int d, int host) {
  // Each argument fills one byte, so it must be below 256. The first eight bytes form the /64
  // prefix: changing c or d moves the address to another prefix, while changing host stays inside
  // it.
  return addr6({0x20, 0x01, 0x0d, 0xb8, 0, c, 0, d, 0, 0, 0, 0, 0, 0, 0, host});
}

sockaddr_in6 sin6_of(const in6_addr& a) {
  sockaddr_in6 s{};
  s.sin6_len = sizeof(s);
  s.sin6_family = AF_INET6;
  s.sin6_addr = a;
  return s;
}

// Takes the address in host order and stores it in network order, so 0x0a010203 means 10.1.2.3.
sockaddr_in sin_of(uint32_t host_order) {
  sockaddr_in s{};
  s.sin_len = sizeof(s);
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(host_order);
  return s;
}

// Gives the tunnel an IPv6 address through the same call the client uses. No prefix length is
// passed in, so the interface code has to supply it.
int set6(const in6_addr& a, int attach = 1) {
  sockaddr_in6 s = sin6_of(a);
  return ovtcpip_set_if_ipaddr(reinterpret_cast<sockaddr*>(&s), sizeof(s), attach);
}

int attached_interfaces() {
  int n = 0;
  IFNET_RLOCK();
  ifnet* ifp;
  TAILQ_FOREACH(ifp, &ifnet_head, if_link) n++;
  IFNET_RUNLOCK();
  return n;
}

int ipv6_addresses(ifnet* ifp) {
  int n = 0;
  IF_ADDR_LOCK(ifp);
  ifaddr* ifa;
  // The comparison yields 1 or 0, so the sum is the number of IPv6 records.
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) n += ifa->ifa_addr->sa_family == AF_INET6;
  IF_ADDR_UNLOCK(ifp);
  return n;
}

in_ifaddr* first_ipv4(ifnet* ifp) {
  IF_ADDR_LOCK(ifp);
  ifaddr* ifa;
  // When no record matches, the loop runs off the end and leaves ifa null; the return below relies
  // on that.
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (ifa->ifa_addr->sa_family == AF_INET) break;
  }
  IF_ADDR_UNLOCK(ifp);
  return ifa == nullptr ? nullptr : ifatoia(ifa);
}

// ---- tunnel address ----

TEST_F(TunnelInterface, FirstAddressAttachesTunOnceWithLinkUpAndPrefix64) {
  ASSERT_EQ(set6(doc6(1, 2, 1)), 0);
  EXPECT_EQ(ifunit("tun0"), tun0_ifp);
  EXPECT_EQ(if_link_state_get(tun0_ifp), LINK_STATE_UP);
  in6_addr a = doc6(1, 2, 1);
  in6_ifaddr* ia = in6ifa_ifpwithaddr(tun0_ifp, &a);
  ASSERT_NE(ia, nullptr);
  EXPECT_EQ(in6_mask2len(IA6_MASKIN6(ia), nullptr), 64);
  EXPECT_EQ(ia->ia6_flags, 0);
  ASSERT_NE(in6_ifdata(tun0_ifp), nullptr) << "attachment gives tun0 its IPv6 data";

  // The address as the get request reports it.
  call_context ctx = call_context_new();
  in6_ifreq ifr{};
  // Only the four letters are copied; the terminating zero comes from the zero-initialised
  // request.
  std::memcpy(ifr.ifr_name, "tun0", 4);
  ifr.ifr_ifru.ifru_addr = sin6_of(a);
  ASSERT_EQ(in6_control(nullptr, SIOCGIFNETMASK_IN6, &ifr, tun0_ifp, &ctx), 0);
  EXPECT_EQ(in6_mask2len(&ifr.ifr_ifru.ifru_addr.sin6_addr, nullptr), 64);
  // The mask was returned in the same field that carried the address, so the address has to be put
  // back before the next request.
  ifr.ifr_ifru.ifru_addr = sin6_of(a);
  ASSERT_EQ(in6_control(nullptr, SIOCGIFSTAT_IN6, &ifr, tun0_ifp, &ctx), 0);

  // A new session attaches again: still one interface.
  ASSERT_EQ(set6(doc6(1, 3, 1)), 0);
  EXPECT_EQ(attached_interfaces(), 1);
}

TEST_F(TunnelInterface, NewAddressStopsThePreviousOneBeingLocal) {
  const in6_addr old_addr = doc6(7, 1, 1);
  const in6_addr new_addr = doc6(7, 2, 1);
  // A neighbour in the old /64, 2001:db8:7:1::55. It is checked as local before the change, so
  // that the later 0 can only come from the address change.
  const in6_addr old_peer = doc6(7, 1, 0x55);
  ASSERT_EQ(set6(old_addr), 0);
  ASSERT_EQ(in6_localaddr(&old_peer), 1);

  ASSERT_EQ(set6(new_addr), 0);
  EXPECT_EQ(in6ifa_ifpwithaddr(tun0_ifp, &old_addr), nullptr) << "old address still ours";
  EXPECT_EQ(in6_localaddr(&old_peer), 0) << "old prefix still local";
  EXPECT_NE(in6ifa_ifpwithaddr(tun0_ifp, &new_addr), nullptr);
  EXPECT_EQ(ipv6_addresses(tun0_ifp), 1);
}

TEST_F(TunnelInterface, SameAddressAgainUpdatesTheRecord) {
  const in6_addr a = doc6(8, 1, 1);
  ASSERT_EQ(set6(a), 0);
  in6_ifaddr* first = in6ifa_ifpwithaddr(tun0_ifp, &a);
  ASSERT_EQ(set6(a), 0);
  // The same pointer means the existing record was updated in place rather than removed and made
  // again.
  EXPECT_EQ(in6ifa_ifpwithaddr(tun0_ifp, &a), first);
  EXPECT_EQ(ipv6_addresses(tun0_ifp), 1);
  EXPECT_GE(first->ia6_updatetime, first->ia6_createtime);
}

TEST_F(TunnelInterface, AddressIsCheckedBeforeTheLinkIsMarkedUp) {
  struct Row {
    uint8_t len;
    uint8_t family;
    int arg_len;
    int expected;
    bool link_up_after;
    const char* why;
  };
  // The first two numbers are the raw length and family bytes, where 30 is IPv6 and 2 is IPv4. An
  // unknown family is refused before the link is touched. The third row passes the family check,
  // so the link comes up, and is then refused for its length byte: the call fails but the link
  // stays up.
  const Row rows[] = {
      {28, 17, 28, -1, false, "unknown family: nothing changes"},
      {28, 0, 28, -1, false, "no family"},
      {16, 30, 28, -1, true, "IPv6 family but the length byte of an IPv4 address"},
      {28, 30, 28, 0, true, "IPv6 address"},
      {16, 2, 16, 0, true, "IPv4 address"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // Every row starts from a valid address with the link down, so the state read at the end shows
    // what this row's call did.
    ASSERT_EQ(set6(doc6(9, 1, 1)), 0);
    ovtcpip_if_down();
    sockaddr_storage ss{};
    if (r.family == AF_INET) {
      sockaddr_in s = sin_of(0x0a010203);
      std::memcpy(&ss, &s, sizeof(s));
    } else {
      sockaddr_in6 s = sin6_of(doc6(9, 2, 1));
      std::memcpy(&ss, &s, sizeof(s));
    }
    // The two bytes are overwritten after the copy, which allows combinations a well-formed
    // address could not have, such as IPv6 contents with a length of 16.
    ss.ss_len = r.len;
    ss.ss_family = r.family;
    EXPECT_EQ(ovtcpip_set_if_ipaddr(reinterpret_cast<sockaddr*>(&ss), r.arg_len, 1), r.expected);
    EXPECT_EQ(if_link_state_get(tun0_ifp) == LINK_STATE_UP, r.link_up_after);
  }
}

TEST_F(TunnelInterface, Ipv4AddressTakesItsClassMaskAndBroadcast) {
  struct Row {
    uint32_t addr;
    uint32_t mask;
    uint32_t broadcast;
  };
  const Row rows[] = {
      {0x0a010203, 0xff000000, 0x0affffff},  // 10.1.2.3: class A
      {0xac100504, 0xffff0000, 0xac10ffff},  // 172.16.5.4: class B
      {0xc0a80709, 0xffffff00, 0xc0a807ff},  // 192.168.7.9: class C
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.addr);
    sockaddr_in s = sin_of(r.addr);
    ASSERT_EQ(ovtcpip_set_if_ipaddr(reinterpret_cast<sockaddr*>(&s), sizeof(s), 1), 0);
    in_ifaddr* ia = first_ipv4(tun0_ifp);
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(ia->ia_addr.sin_addr.s_addr, htonl(r.addr));
    // The subnet mask is kept in host order, unlike the addresses around it, so it is compared
    // without conversion.
    EXPECT_EQ(ia->ia_subnetmask, r.mask);
    EXPECT_EQ(ntohl(ia->ia_broadaddr.sin_addr.s_addr), r.broadcast);
    EXPECT_EQ(in_localaddr(in_addr{htonl((r.addr & r.mask) | 1)}), 1);
    EXPECT_EQ(in_localaddr(in_addr{htonl(r.addr ^ 0x80000000u)}), 0);
  }
  // Only the last one is still an address of ours.
  sockaddr_in first = sin_of(0x0a010203);
  EXPECT_EQ(ifa_ifwithaddr(reinterpret_cast<sockaddr*>(&first)), nullptr);
  sockaddr_in last = sin_of(0xc0a80709);
  EXPECT_NE(ifa_ifwithaddr(reinterpret_cast<sockaddr*>(&last)), nullptr);
}

TEST_F(TunnelInterface, BroadcastAddressesOfTheInterface) {
  sockaddr_in s = sin_of(0xc0a80709);
  ASSERT_EQ(ovtcpip_set_if_ipaddr(reinterpret_cast<sockaddr*>(&s), sizeof(s), 1), 0);
  struct Row {
    uint32_t addr;
    int expected;
    const char* why;
  };
  const Row rows[] = {
      {0xffffffff, 1, "limited broadcast"},
      {0x00000000, 1, "all zeros"},
      {0xc0a807ff, 1, "subnet broadcast"},
      {0xc0a80700, 1, "old all-zero host form"},
      {0xc0a80709, 0, "our own address"},
      {0xc0a808ff, 0, "another subnet's broadcast"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(in_broadcast(in_addr{htonl(r.addr)}, tun0_ifp), r.expected) << r.why;
  }
}

TEST_F(TunnelInterface, AddressRequestsRefuseBadPrefixes) {
  call_context ctx = call_context_new();
  struct Row {
    int family;
    uint32_t prefixlen;
    int expected;
  };
  // Each length is one past the longest its family allows, 32 bits for IPv4 and 128 for IPv6.
  const Row rows[] = {{AF_INET, 33, EINVAL}, {AF_INET6, 129, EINVAL}};
  for (const Row& r : rows) {
    if_laddrreq req{};
    std::memcpy(req.iflr_name, "tun0", 4);
    req.prefixlen = r.prefixlen;
    if (r.family == AF_INET) {
      sockaddr_in s = sin_of(0x0a000001);
      std::memcpy(&req.addr, &s, sizeof(s));
      EXPECT_EQ(in_control(nullptr, SIOCALIFADDR, &req, tun0_ifp, &ctx), r.expected);
    } else {
      sockaddr_in6 s = sin6_of(doc6(10, 1, 1));
      std::memcpy(&req.addr, &s, sizeof(s));
      EXPECT_EQ(in6_control(nullptr, SIOCALIFADDR, &req, tun0_ifp, &ctx), r.expected);
    }
  }
  // A mask with a hole.
  in6_aliasreq ifra{};
  std::memcpy(ifra.ifra_name, "tun0", 4);
  ifra.ifra_addr = sin6_of(doc6(10, 2, 1));
  ifra.ifra_prefixmask.sin6_len = sizeof(sockaddr_in6);
  // The ones resume in the fourth byte after a zero third byte, so no prefix length describes this
  // mask.
  ifra.ifra_prefixmask.sin6_addr = addr6({0xff, 0xff, 0x00, 0xff});
  EXPECT_EQ(in6_control(nullptr, SIOCAIFADDR_IN6, &ifra, tun0_ifp, &ctx), EINVAL);
  in6_addr a = doc6(10, 2, 1);
  EXPECT_EQ(in6ifa_ifpwithaddr(tun0_ifp, &a), nullptr) << "a refused request left a record";
}

TEST_F(TunnelInterface, Ipv6AddressesAreNeverDeleted) {
  ASSERT_EQ(set6(doc6(11, 1, 1)), 0);
  call_context ctx = call_context_new();
  in6_ifreq ifr{};
  std::memcpy(ifr.ifr_name, "tun0", 4);
  ifr.ifr_ifru.ifru_addr = sin6_of(doc6(11, 1, 1));
  // The two errors differ on purpose: an address the interface holds gets "not supported", while
  // one it does not hold gets "not available". Neither request removes anything.
  EXPECT_EQ(in6_control(nullptr, SIOCDIFADDR_IN6, &ifr, tun0_ifp, &ctx), EOPNOTSUPP);
  ifr.ifr_ifru.ifru_addr = sin6_of(doc6(11, 9, 9));
  EXPECT_EQ(in6_control(nullptr, SIOCDIFADDR_IN6, &ifr, tun0_ifp, &ctx), EADDRNOTAVAIL);
  in6_addr a = doc6(11, 1, 1);
  EXPECT_NE(in6ifa_ifpwithaddr(tun0_ifp, &a), nullptr);
}

TEST_F(TunnelInterface, SourceCandidateIsTheTunnelAddress) {
  const in6_addr a = doc6(12, 1, 1);
  ASSERT_EQ(set6(a), 0);
  // This is 2001:db8:ff00::9, which shares only its first 32 bits with the tunnel address. The
  // address must still be offered as source for a destination outside its own /64.
  const in6_addr dst = addr6({0x20, 0x01, 0x0d, 0xb8, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  in6_ifaddr* ia = in6_ifawithifp(tun0_ifp, &dst);
  ASSERT_NE(ia, nullptr);
  EXPECT_TRUE(IN6_ARE_ADDR_EQUAL(IA6_IN6(ia), &a));
}

// Adds (or updates) an address of tun0 with prefix length 64 and the given flags.
int add6(const in6_addr& a, int flags) {
  call_context ctx = call_context_new();
  in6_aliasreq ifra{};
  std::memcpy(ifra.ifra_name, "tun0", 4);
  ifra.ifra_addr = sin6_of(a);
  ifra.ifra_prefixmask.sin6_len = sizeof(sockaddr_in6);
  in6_prefixlen2mask(&ifra.ifra_prefixmask.sin6_addr, 64);
  // The flags go into the request as given, which lets a test put an address into a state such as
  // tentative or duplicated directly.
  ifra.ifra_flags = flags;
  return in6_control(nullptr, SIOCAIFADDR_IN6, &ifra, tun0_ifp, &ctx);
}

TEST_F(TunnelInterface, SourceCandidateSkipsUnusableAddresses) {
  const in6_addr a = doc6(20, 1, 1);
  const in6_addr b = doc6(20, 2, 1);
  struct Row {
    int flags_a;
    int flags_b;
    in6_addr dst;
    const in6_addr* expected;
    const char* why;
  };
  // For the destination 2001:db8:14:2::99, b shares 120 leading bits and a only 62, so b wins. In
  // the later rows the destination is nearer to a, so choosing b there shows that the flags
  // outweigh the prefix match.
  const Row rows[] = {
      {0, 0, doc6(20, 2, 0x99), &b, "longest shared prefix wins"},
      {0, 0, doc6(20, 1, 0x99), &a, "longest shared prefix wins"},
      {IA6_TENTATIVE, IA6_DEPRECATED, doc6(20, 1, 0x99), &b, "deprecated only as a last resort"},
      {IA6_ANYCAST, 0, doc6(20, 1, 0x99), &b, "anycast is never a source"},
      {IA6_DUPLICATED, IA6_DETACHED, doc6(20, 1, 0x99), nullptr, "nothing usable"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // Setting the tunnel address retires the b left by the previous row; the two calls after it
    // then set both records' flags afresh, so no row depends on the one before.
    ASSERT_EQ(set6(a), 0);
    ASSERT_EQ(add6(a, r.flags_a), 0);
    ASSERT_EQ(add6(b, r.flags_b), 0);
    in6_ifaddr* ia = in6_ifawithifp(tun0_ifp, &r.dst);
    if (r.expected == nullptr) {
      EXPECT_EQ(ia, nullptr);
    } else {
      ASSERT_NE(ia, nullptr);
      EXPECT_TRUE(IN6_ARE_ADDR_EQUAL(IA6_IN6(ia), r.expected)) << ip6_sprintf(IA6_IN6(ia));
    }
  }
  ASSERT_EQ(set6(a), 0);
  EXPECT_EQ(ipv6_addresses(tun0_ifp), 1) << "the next tunnel address retires the extra one";
}

// ---- link state ----

TEST_F(TunnelInterface, LinkDownIsReportedToTheWatchAndLinkUpIsNot) {
  int error = -1;
  const int kq = ovtcpip_kqueue(&error);
  ASSERT_GE(kq, 0) << error;
  const int dev = ovtcpip_devopen(&error);
  ASSERT_GE(dev, 0) << error;
  ASSERT_EQ(ovtcpip_add_netdev_kevent(kq, dev), 0);

  int ident = 0, readable = -1, writable = -1;
  // A start value that is not the expected flag, so the later check proves that the wait wrote it.
  uint32_t fflags = 99;
  ASSERT_EQ(set6(doc6(13, 1, 1)), 0);
  // A wait of 0 returns at once. It reports no event and sets ident to -1, so a caller can tell
  // that no descriptor fired.
  EXPECT_EQ(ovtcpip_wait_kevent(kq, &ident, 0, &readable, &writable, &error, &fflags), 0)
      << "link up must not wake the watch";
  EXPECT_EQ(ident, -1);

  ovtcpip_if_down();
  EXPECT_EQ(if_link_state_get(tun0_ifp), LINK_STATE_DOWN);
  ASSERT_EQ(ovtcpip_wait_kevent(kq, &ident, 5000, &readable, &writable, &error, &fflags), 1);
  EXPECT_EQ(ident, dev);
  EXPECT_EQ(fflags, static_cast<uint32_t>(NOTE_LINKDOWN));
  // A link event is neither readable nor writable; the client has to recognise it by ident and
  // fflags.
  EXPECT_EQ(readable, 0);
  EXPECT_EQ(writable, 0);

  EXPECT_EQ(ovtcpip_close(dev, &error), 0);
  EXPECT_EQ(ovtcpip_close(kq, &error), 0);
}

TEST_F(TunnelInterface, NetdevWatchNeedsAnOpenDescriptor) {
  int error = -1;
  const int kq = ovtcpip_kqueue(&error);
  ASSERT_GE(kq, 0);
  // This test opens only the queue, so 100 names no open descriptor and the registration must
  // fail.
  EXPECT_EQ(ovtcpip_add_netdev_kevent(kq, 100), -1);
  EXPECT_EQ(ovtcpip_close(kq, &error), 0);
}

TEST_F(TunnelInterface, NetdevDescriptorRefusesOtherFilters) {
  int error = -1;
  const int kq = ovtcpip_kqueue(&error);
  const int dev = ovtcpip_devopen(&error);
  ASSERT_GE(kq, 0);
  ASSERT_GE(dev, 0);
  // The general registration call asks for a different filter from the link watch, and the device
  // descriptor must refuse it with EINVAL.
  EXPECT_EQ(ovtcpip_add_kevent(kq, dev, 1, &error), -1);
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(ovtcpip_close(dev, &error), 0);
  EXPECT_EQ(ovtcpip_close(kq, &error), 0);
}

// ---- output ----

// Builds a packet of the given segment sizes; byte i of the packet is i mod 251.
mbuf* chain_of(const std::vector<int>& sizes) {
  mbuf* head = nullptr;
  // Points at the link to fill next: head at first, then the m_next of the last mbuf. The first
  // mbuf therefore needs no special case, and head always leads to everything built so far, which
  // is what the failure path frees.
  mbuf** tail = &head;
  int total = 0;
  for (size_t k = 0; k < sizes.size(); k++) {
    // Only the first mbuf carries a packet header, because the total length is stored there once
    // it is known.
    mbuf* m = m_getcl(M_NOWAIT, MT_DATA, k == 0 ? M_PKTHDR : 0);
    if (m == nullptr) {
      m_freem(head);
      return nullptr;
    }
    // The pattern follows the position in the whole packet, not in the mbuf, so lost or shifted
    // bytes at a boundary show up. With sizes 1000 and 200 the second mbuf starts with 1000 % 251
    // = 247. Each size must fit in one cluster, since nothing here splits it.
    for (int i = 0; i < sizes[k]; i++) mtod(m, char*)[i] = static_cast<char>((total + i) % 251);
    m->m_len = sizes[k];
    total += sizes[k];
    *tail = m;
    tail = &m->m_next;
  }
  if (head != nullptr) head->m_pkthdr.len = total;
  return head;
}

TEST_F(TunnelInterface, FlatCopyTakesOnlyWholePackets) {
  struct Row {
    std::vector<int> sizes;
    int room;
    int expected;
    const char* why;
  };
  const Row rows[] = {
      {{1500}, 4109, 1500, "one cluster into the tunnel's unit"},
      {{1000, 200}, 1200, 1200, "exact fit"},
      {{1000, 0, 200}, 4109, 1200, "empty mbufs are skipped"},
      {{1000, 200}, 1100, 0, "the tail does not fit: no partial packet"},
      {{1000, 200}, 900, 0, "the first mbuf does not fit"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    mbuf* m = chain_of(r.sizes);
    ASSERT_NE(m, nullptr);
    std::vector<char> buf(static_cast<size_t>(r.room), 'x');
    const unsigned long drops = if_counter_get(tun0_ifp->if_oerrors);
    EXPECT_EQ(ovtcpip_mbuf2buff(m, buf.data(), r.room), r.expected);
    for (int i = 0; i < r.expected; i++) ASSERT_EQ(buf[i], static_cast<char>(i % 251)) << i;
    // A packet that does not fit counts as exactly one output error, and a successful copy adds
    // none.
    EXPECT_EQ(if_counter_get(tun0_ifp->if_oerrors) - drops, r.expected == 0 ? 1u : 0u);
    // The copy leaves the chain with its caller, whether it succeeds or not, so it is freed here.
    m_freem(m);
  }
  char buf[16];
  EXPECT_EQ(ovtcpip_mbuf2buff(nullptr, buf, sizeof(buf)), 0);
}

// What copying_hook received, and the result it should give back. The hook is a plain function
// without captures, so it reaches the current test's log through the global pointer below.
struct HookLog {
  std::vector<std::vector<char>> packets;
  int answer = 0;
};
HookLog* hook_log = nullptr;

int copying_hook(mbuf* chain) {
  std::vector<char> copy(4109);
  // Cuts the buffer to the number of bytes copied, so a recorded packet's size is its real length.
  // The chain is not freed here; that is left to ovtcpip_qn_output.
  copy.resize(ovtcpip_mbuf2buff(chain, copy.data(), static_cast<int>(copy.size())));
  hook_log->packets.push_back(std::move(copy));
  return hook_log->answer;
}

TEST_F(TunnelInterface, OutputHandsTheHookThePacketAndFreesIt) {
  HookLog log;
  hook_log = &log;
  ovtcpip_set_qn_output(copying_hook);
  const unsigned long opackets = if_counter_get(tun0_ifp->if_opackets);
  const unsigned long oerrors = if_counter_get(tun0_ifp->if_oerrors);

  EXPECT_EQ(ovtcpip_qn_output(tun0_ifp, chain_of({300, 60}), nullptr, nullptr), 0);
  ASSERT_EQ(log.packets.size(), 1u);
  ASSERT_EQ(log.packets[0].size(), 360u);
  // The last byte, 359, lies in the second mbuf, so this checks that the hook saw the whole chain
  // and not just its first part.
  EXPECT_EQ(log.packets[0][359], static_cast<char>(359 % 251));
  EXPECT_EQ(if_counter_get(tun0_ifp->if_opackets) - opackets, 1u);

  // The hook's error must reach the caller and count as an output error, although the hook has
  // already recorded the packet.
  log.answer = ENOBUFS;
  EXPECT_EQ(ovtcpip_qn_output(tun0_ifp, chain_of({100}), nullptr, nullptr), ENOBUFS);
  EXPECT_EQ(if_counter_get(tun0_ifp->if_oerrors) - oerrors, 1u);

  ovtcpip_set_qn_output(nullptr);
  EXPECT_EQ(ovtcpip_qn_output(tun0_ifp, chain_of({100}), nullptr, nullptr), ENETDOWN);
  // Still the two packets from before: with no hook installed, the third was refused with
  // ENETDOWN.
  EXPECT_EQ(log.packets.size(), 2u);
  hook_log = nullptr;
  // Every chain is freed whatever the answer: the fixture checks the zones.
}

// ---- address arithmetic and text ----

TEST(Ipv6AddressText, RotatingBuffersWithFourDigitGroups) {
  struct Row {
    in6_addr addr;
    const char* text;
  };
  // Nonzero groups are padded to four digits, but a zero group outside the shortened run prints as
  // a single 0. In the fifth row the run of four zero groups becomes "::" and the lone one before
  // it stays "0".
  const Row rows[] = {
      {addr6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:0db8::0001"},
      {addr6({}), "::"},
      {addr6({0xfe, 0x80}), "fe80::"},
      {addr6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::0001"},
      {addr6({0x20, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:0:0001::0001"},
      {addr6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6}),
       "2001:0db8:0001:0002:0003:0004:0005:0006"},
  };
  for (const Row& r : rows) EXPECT_STREQ(ip6_sprintf(&r.addr), r.text);
  // Eight texts can be held at once.
  const char* first = ip6_sprintf(&rows[0].addr);
  // Seven more calls make eight in all, so the first text must not have been overwritten yet.
  for (int i = 0; i < 7; i++) ip6_sprintf(&rows[1].addr);
  EXPECT_STREQ(first, "2001:0db8::0001");
}

TEST(Ipv6Masks, LengthsAndHoles) {
  struct Row {
    in6_addr mask;
    int len;
  };
  // 0xff then 0xfe gives 8 + 7 = 15 bits. 0xfd is 11111101, a one after a zero, so it is rejected
  // with -1, as is a hole between whole bytes.
  const Row rows[] = {
      {addr6({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 64},
      {addr6({0xff, 0xfe}), 15},
      {addr6({}), 0},
      {addr6({0xff, 0x00, 0xff}), -1},
      {addr6({0xfd}), -1},
  };
  for (const Row& r : rows) EXPECT_EQ(in6_mask2len(&r.mask, nullptr), r.len);
  in6_addr m = addr6({1, 2, 3});
  in6_prefixlen2mask(&m, 129);
  EXPECT_EQ(m.s6_addr[0], 1) << "an impossible length leaves the mask alone";
  in6_prefixlen2mask(&m, 12);
  // The old bytes 1, 2, 3 have to be cleared beyond bit 12; a leftover one in the third byte would
  // make this -1.
  EXPECT_EQ(in6_mask2len(&m, nullptr), 12);
  const in6_addr a = doc6(1, 2, 3);
  const in6_addr b = doc6(1, 3, 3);
  EXPECT_EQ(in6_matchlen(&a, &a), 128);
  // Byte 7 is 2 in one address and 3 in the other, which differ only in the last bit, so 7 * 8 + 7
  // = 63 bits match.
  EXPECT_EQ(in6_matchlen(&a, &b), 63);
}

TEST(Ipv4Addresses, ForwardingAndMasks) {
  struct Row {
    uint32_t addr;
    int forward;
  };
  const Row rows[] = {{0x0a000001, 1}, {0x00000001, 0}, {0x7f000001, 0}, {0xe0000001, 0},
                      {0xf0000001, 0}, {0xc0a80001, 1}};
  for (const Row& r : rows) EXPECT_EQ(in_canforward(in_addr{htonl(r.addr)}), r.forward) << r.addr;
  in_addr mask{};
  in_len2mask(&mask, 20);
  EXPECT_EQ(ntohl(mask.s_addr), 0xfffff000u);
  EXPECT_EQ(in_mask2len(&mask), 20);
}

}  // namespace

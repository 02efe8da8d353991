// The routing table as this system has it (no entry can ever be made), and
// the radix tree underneath, exercised on a head of the test's own.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ovtcpip/net/radix.h"
#include "ovtcpip/net/route.h"
#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/socket.h"
#include "tests/ovtcpip/kern/syscall_test_util.h"

namespace ovtcpip_test {
namespace {

using namespace ovtcpip;

// An IPv4 socket address (16 bytes): length, family, port, address.
struct sin_bytes {
  // The address starts at b[4] with its highest byte first, so a byte-by-byte comparison from the
  // front meets the most significant bits first.
  uint8_t b[16];
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(b); }
};
// Value initialisation leaves the port and the eight tail bytes zero, so two calls with the same
// address give identical bytes.
sin_bytes sin4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  sin_bytes s{};
  s.b[0] = 16;
  s.b[1] = AF_INET;
  s.b[4] = a;
  s.b[5] = b;
  s.b[6] = c;
  s.b[7] = d;
  return s;
}
// A mask in socket-address form, trimmed to its significant bytes.
sin_bytes mask4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  sin_bytes s = sin4(a, b, c, d);
  int len = 8;
  while (len > 4 && s.b[len - 1] == 0) len--;
  s.b[0] = static_cast<uint8_t>(len);
  // sin4 put AF_INET here; a mask has no family, so only the address bytes may carry bits.
  s.b[1] = 0;
  return s;
}

// Despite the name, the address is 2001:: and not the unspecified one. It starts at byte 8 of an
// IPv6 socket address, which is ss_pad[6] because length and family take the first two bytes.
sockaddr_storage sin6_any() {
  sockaddr_storage ss{};
  ss.ss_len = 28;
  ss.ss_family = AF_INET6;
  ss.ss_pad[6] = 0x20;  // 2001::
  ss.ss_pad[7] = 0x01;
  return ss;
}

class RouteTest : public SyscallTest {};

TEST_F(RouteTest, OnlyTheIpv4TableExists) {
  // The later expectations rest on this split: an IPv6 add fails for want of a table, an IPv4 add
  // gets further and fails at the entry.
  EXPECT_NE(rt_tables[AF_INET], nullptr);
  EXPECT_EQ(rt_tables[AF_INET6], nullptr);
  // 28 is the length of an IPv6 socket address, the longer of the two families, even though only
  // IPv4 has a table here.
  EXPECT_EQ(max_keylen, 28);
}

TEST_F(RouteTest, LookupsMissAndAreCounted) {
  sockaddr_storage v6 = sin6_any();
  sin_bytes v4 = sin4(10, 1, 2, 3);
  struct Row {
    const char* what;
    sockaddr* dst;
  };
  const Row rows[] = {
      {"IPv6 has no table", reinterpret_cast<sockaddr*>(&v6)},
      {"the IPv4 table is empty", v4.sa()},
  };
  for (const Row& r : rows) {
    // The counter is global and may hold counts from earlier lookups, so each row checks a step of
    // exactly one.
    int16_t before = rtstat.rts_unreach;
    EXPECT_EQ(rtalloc1(r.dst, 1, 0), nullptr) << r.what;
    EXPECT_EQ(rtstat.rts_unreach, before + 1) << r.what;
  }
  // rtalloc reads the destination out of the route and leaves its finding in ro_rt, so the 16
  // address bytes must be in place before the call.
  route ro{};
  std::memcpy(&ro.ro_dst, v4.b, 16);
  rtalloc(&ro);
  EXPECT_EQ(ro.ro_rt, nullptr);
}

TEST_F(RouteTest, RouteRequestsFailAsWithoutEntries) {
  sockaddr_storage v6 = sin6_any();
  sin_bytes net = sin4(10, 0, 0, 0);
  sin_bytes mask = mask4(255, 0, 0, 0);
  sin_bytes gw6{};
  std::memcpy(gw6.b, &v6, 16);  // family 30, as a gateway of another family
  ifaddr some_ifa{};  // any interface address will do: the entry cannot be allocated
  struct Row {
    const char* what;
    int req;
    sockaddr* dst;
    sockaddr* gateway;
    sockaddr* netmask;
    int flags;
    bool with_ifa;
    int error;
  };
  // Rows are built to fail at different points. The first two differ only in the interface
  // address: with one, the request gets as far as allocating the entry (ENOBUFS); without one, it
  // stops earlier with ENETUNREACH.
  const Row rows[] = {
      {"IPv4 network route with an interface address", RTM_ADD, net.sa(), nullptr, mask.sa(),
       static_cast<int>(RTF_UP), true, ENOBUFS},
      {"IPv4 route without an interface address", RTM_ADD, net.sa(), nullptr, mask.sa(),
       static_cast<int>(RTF_UP), false, ENETUNREACH},
      {"gateway route without a gateway", RTM_ADD, net.sa(), nullptr, mask.sa(),
       static_cast<int>(RTF_GATEWAY), true, EINVAL},
      {"gateway of another family", RTM_ADD, net.sa(), gw6.sa(), mask.sa(),
       static_cast<int>(RTF_GATEWAY), true, EINVAL},
      {"any IPv6 route", RTM_ADD, reinterpret_cast<sockaddr*>(&v6), nullptr, nullptr, 0, true,
       EAFNOSUPPORT},
      {"delete of a missing route", RTM_DELETE, net.sa(), nullptr, mask.sa(), 0, false, ESRCH},
      {"resolve without a parent", RTM_RESOLVE, net.sa(), nullptr, nullptr, 0, false, EINVAL},
      {"unknown request", 7, net.sa(), nullptr, nullptr, 0, false, EOPNOTSUPP},
  };
  for (const Row& r : rows) {
    // A fresh record for each row keeps pointers from the previous row out; a slot left null means
    // that address was not given.
    rt_addrinfo info{};
    info.rti_flags = r.flags;
    info.rti_info[RTAX_DST] = r.dst;
    info.rti_info[RTAX_GATEWAY] = r.gateway;
    info.rti_info[RTAX_NETMASK] = r.netmask;
    if (r.with_ifa) info.rti_ifa = &some_ifa;
    // Starts null so that the check after the call shows a failed request handed out no entry.
    rtentry* rt = nullptr;
    EXPECT_EQ(rtrequest1(r.req, &info, &rt), r.error) << r.what;
    EXPECT_EQ(rt, nullptr) << r.what;
  }
  // The variant with separate arguments must report the same error as the table row, here with
  // null as the place for the entry.
  EXPECT_EQ(rtrequest(RTM_DELETE, net.sa(), nullptr, mask.sa(), 0, nullptr), ESRCH);

  // Link-layer output without a cached route has nothing to check.
  rtentry* rt = nullptr;
  rtentry* rt0 = nullptr;
  EXPECT_EQ(rt_check(&rt, &rt0, net.sa()), 0);
  EXPECT_EQ(rt, nullptr);
}

// Adds fail by family, because the table or the entry is missing. Deletes fail the same way for
// both families, and only RTF_HOST decides between EHOSTUNREACH and ENETUNREACH.
TEST_F(RouteTest, InterfaceAddressRoutesCannotBeMade) {
  sockaddr_storage v6 = sin6_any();
  sockaddr_storage v6mask{};
  v6mask.ss_len = 28;
  v6mask.ss_family = AF_INET6;
  // Offset 6 in the pad is where the address begins, so eight 0xff bytes set its first 64 bits.
  std::memset(v6mask.ss_pad + 6, 0xff, 8);  // /64
  sin_bytes v4 = sin4(10, 1, 2, 3);
  sin_bytes v4peer = sin4(10, 1, 2, 4);
  sin_bytes v4mask = mask4(255, 255, 255, 0);
  ifaddr ia6{};
  ia6.ifa_addr = reinterpret_cast<sockaddr*>(&v6);
  ia6.ifa_dstaddr = reinterpret_cast<sockaddr*>(&v6);
  ia6.ifa_netmask = reinterpret_cast<sockaddr*>(&v6mask);
  ifaddr ia4{};
  ia4.ifa_addr = v4.sa();
  // Host routes lead to the peer address and network routes to ifa_addr under the netmask, so both
  // kinds of row need these pointers set.
  ia4.ifa_dstaddr = v4peer.sa();
  ia4.ifa_netmask = v4mask.sa();
  struct Row {
    const char* what;
    ifaddr* ifa;
    int cmd, flags, error;
  };
  const Row rows[] = {
      {"IPv6 network add", &ia6, RTM_ADD, 0, EAFNOSUPPORT},
      {"IPv6 host add", &ia6, RTM_ADD, static_cast<int>(RTF_HOST), EAFNOSUPPORT},
      {"IPv6 network delete", &ia6, RTM_DELETE, 0, ENETUNREACH},
      {"IPv6 host delete", &ia6, RTM_DELETE, static_cast<int>(RTF_HOST), EHOSTUNREACH},
      {"IPv4 network add", &ia4, RTM_ADD, 0, ENOBUFS},
      {"IPv4 host add", &ia4, RTM_ADD, static_cast<int>(RTF_HOST), ENOBUFS},
      {"IPv4 network delete", &ia4, RTM_DELETE, 0, ENETUNREACH},
      {"IPv4 host delete", &ia4, RTM_DELETE, static_cast<int>(RTF_HOST), EHOSTUNREACH},
  };
  for (const Row& r : rows) EXPECT_EQ(rtinit(r.ifa, r.cmd, r.flags), r.error) << r.what;
}

TEST_F(RouteTest, RedirectsAreCountedBad) {
  sin_bytes dst = sin4(10, 9, 9, 9);
  sin_bytes gw = sin4(10, 1, 2, 1);
  sin_bytes src = sin4(10, 1, 2, 254);
  // The outcome is read from the counter, so its value must be taken before the call.
  int16_t before = rtstat.rts_badredirect;
  rtredirect(dst.sa(), gw.sa(), nullptr, static_cast<int>(RTF_HOST), src.sa());
  EXPECT_EQ(rtstat.rts_badredirect, before + 1);
}

TEST_F(RouteTest, RefinesComparesMasks) {
  sin_bytes m24 = mask4(255, 255, 255, 0);
  sin_bytes m16 = mask4(255, 255, 0, 0);
  sin_bytes odd = mask4(255, 0, 255, 0);
  struct Row {
    const char* what;
    // The rows hold references, so the masks above must outlive the table.
    const sin_bytes& m;
    const sin_bytes& n;
    int expected;
  };
  const Row rows[] = {
      {"/24 refines /16", m24, m16, 1},
      {"/16 does not refine /24", m16, m24, 0},
      {"a mask does not refine itself", m24, m24, 0},
      {"a mask with a bit the other lacks", odd, m16, 0},
      {"/24 refines a non-contiguous mask it covers", m24, odd, 1},
  };
  for (const Row& r : rows) EXPECT_EQ(rn_refines(r.m.b, r.n.b), r.expected) << r.what;
}

// ---- the tree itself, on a head of the test's own ----

struct leaf {
  // Must stay the first member: the tree hands back a pointer to nodes[0], and match and
  // record_leaf cast that pointer straight to leaf. The tree needs two nodes per route, one for
  // the leaf and one for the branch above it.
  radix_node nodes[2];
  // The tree refers to the key by pointer, so it is stored beside the nodes and lives as long as
  // they do.
  sin_bytes key;
  sin_bytes mask;
  bool has_mask;
  std::string name;
};

// Where record_leaf writes; a test must point it at a live vector before it starts a walk.
std::vector<std::string>* g_walked;
// Returning 0 lets the walk go on; any other value would end it early and become the walk's
// result.
int record_leaf(radix_node* rn, void*) {
  g_walked->push_back(reinterpret_cast<leaf*>(rn)->name);
  return 0;
}

// Owns the head and each leaf passed through add. A leaf deleted from the tree stays allocated
// until TearDown, so tests may still read its name. add and match take the head lock themselves
// and must be called without it.
class RadixTest : public SyscallTest {
 protected:
  void SetUp() override {
    SyscallTest::SetUp();
    // 32 is the bit offset where keys begin to count: it skips the four bytes of length, family
    // and port. A result of 1 means the head was made.
    ASSERT_EQ(rn_inithead(reinterpret_cast<void**>(&head_), 32), 1);
  }
  void TearDown() override {
    // Deleting every route gives the mask annotations back.
    RADIX_NODE_HEAD_LOCK(head_);
    // Routes that a test has already deleted have lost RNF_ACTIVE and are skipped. The rest must
    // leave the tree before their memory, which holds the tree's nodes, is freed.
    for (leaf* l : leaves_)
      if (l->nodes[0].rn_flags & RNF_ACTIVE)
        head_->rnh_deladdr(l->key.b, l->has_mask ? l->mask.b : nullptr, head_);
    RADIX_NODE_HEAD_UNLOCK(head_);
    mtx_destroy(&head_->rnh_mtx);
    std::free(head_);
    for (leaf* l : leaves_) delete l;
    SyscallTest::TearDown();
  }
  leaf* add(const char* name, sin_bytes key, const sin_bytes* mask) {
    auto* l = new leaf{};
    l->key = key;
    l->has_mask = mask != nullptr;
    if (mask != nullptr) l->mask = *mask;
    l->name = name;
    // Recorded before the insertion, so TearDown frees the leaf even if the tree refuses it.
    leaves_.push_back(l);
    RADIX_NODE_HEAD_LOCK(head_);
    // The caller's mask goes in here while deletion uses the leaf's copy, so the tree has to
    // identify a mask by its bytes and not by its address. A null mask makes a host route.
    radix_node* rn = head_->rnh_addaddr(l->key.b, mask != nullptr ? const_cast<uint8_t*>(mask->b) : nullptr,
                                        head_, l->nodes);
    RADIX_NODE_HEAD_UNLOCK(head_);
    // Success returns the very nodes passed in; a refused route returns null.
    EXPECT_EQ(rn, l->nodes) << name;
    return l;
  }
  std::string match(sin_bytes key) {
    RADIX_NODE_HEAD_LOCK(head_);
    radix_node* rn = head_->rnh_matchaddr(key.b, head_);
    RADIX_NODE_HEAD_UNLOCK(head_);
    if (rn == nullptr) return "none";
    // The cast below holds only for nodes that sit inside a leaf, which the tree's own boundary
    // nodes do not.
    EXPECT_EQ(rn->rn_flags & RNF_ROOT, 0) << "a boundary node is never returned";
    return reinterpret_cast<leaf*>(rn)->name;
  }
  radix_node_head* head_ = nullptr;
  std::vector<leaf*> leaves_;
};

TEST_F(RadixTest, EmptyTreeMatchesNothing) {
  // All zeros and all ones are the keys of the boundary nodes, so these two ends would show a
  // boundary leaking out as a match.
  EXPECT_EQ(match(sin4(0, 0, 0, 0)), "none");
  EXPECT_EQ(match(sin4(10, 1, 2, 3)), "none");
  EXPECT_EQ(match(sin4(255, 255, 255, 255)), "none");
}

TEST_F(RadixTest, MostSpecificMaskedRouteWins) {
  sin_bytes m8 = mask4(255, 0, 0, 0);
  sin_bytes m16 = mask4(255, 255, 0, 0);
  sin_bytes m0 = mask4(0, 0, 0, 0);
  // Its all-zero key equals the low boundary's, so this also covers a real route that shares a key
  // with a boundary node.
  add("default", sin4(0, 0, 0, 0), &m0);
  add("10/8", sin4(10, 0, 0, 0), &m8);
  add("10.1/16", sin4(10, 1, 0, 0), &m16);
  add("host 10.1.2.3", sin4(10, 1, 2, 3), nullptr);
  add("192.168/16", sin4(192, 168, 0, 0), &m16);
  struct Row {
    sin_bytes dst;
    const char* expected;
  };
  const Row rows[] = {
      {sin4(10, 1, 2, 3), "host 10.1.2.3"},
      {sin4(10, 1, 2, 4), "10.1/16"},
      {sin4(10, 2, 0, 1), "10/8"},
      {sin4(192, 168, 7, 7), "192.168/16"},
      {sin4(192, 169, 0, 1), "default"},
      {sin4(11, 0, 0, 1), "default"},
  };
  for (const Row& r : rows) EXPECT_EQ(match(r.dst), r.expected) << int(r.dst.b[4]) << "." << int(r.dst.b[5]);

  std::vector<std::string> walked;
  g_walked = &walked;
  RADIX_NODE_HEAD_LOCK(head_);
  EXPECT_EQ(head_->rnh_walktree(head_, record_leaf, nullptr), 0);
  RADIX_NODE_HEAD_UNLOCK(head_);
  EXPECT_EQ(walked.size(), 5u) << "every leaf once, boundaries skipped";

  // Deleting the /16 lets 10.1.x fall back to the /8.
  RADIX_NODE_HEAD_LOCK(head_);
  sin_bytes key = sin4(10, 1, 0, 0);
  radix_node* gone = head_->rnh_deladdr(key.b, m16.b, head_);
  RADIX_NODE_HEAD_UNLOCK(head_);
  // Stops the test here on null, because the next line reads through the pointer.
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(reinterpret_cast<leaf*>(gone)->name, "10.1/16");
  EXPECT_EQ(match(sin4(10, 1, 9, 9)), "10/8");
  EXPECT_EQ(match(sin4(10, 1, 2, 3)), "host 10.1.2.3");
  RADIX_NODE_HEAD_LOCK(head_);
  EXPECT_EQ(head_->rnh_deladdr(key.b, m16.b, head_), nullptr) << "already gone";
  RADIX_NODE_HEAD_UNLOCK(head_);
}

TEST_F(RadixTest, SameKeyWithDifferentMasksFormsADuplicateChain) {
  sin_bytes m8 = mask4(255, 0, 0, 0);
  sin_bytes m16 = mask4(255, 255, 0, 0);
  add("10/8", sin4(10, 0, 0, 0), &m8);
  add("10.0/16", sin4(10, 0, 0, 0), &m16);
  EXPECT_EQ(match(sin4(10, 0, 5, 5)), "10.0/16");
  EXPECT_EQ(match(sin4(10, 9, 5, 5)), "10/8");
  RADIX_NODE_HEAD_LOCK(head_);
  sin_bytes key = sin4(10, 0, 0, 0);
  EXPECT_NE(head_->rnh_lookup(key.b, m8.b, head_), nullptr);
  // Calls the tree directly because add expects success. These nodes are local, which works only
  // because the duplicate is refused and never linked.
  radix_node dup[2];
  EXPECT_EQ(head_->rnh_addaddr(key.b, m8.b, head_, dup), nullptr) << "same key and mask again";
  RADIX_NODE_HEAD_UNLOCK(head_);
}

// Longest-prefix match of the tree against a plain scan, over random routes,
// before and after deleting half of them.
TEST_F(RadixTest, MatchAgreesWithALinearLongestPrefixScan) {
  // A fixed seed makes each run build the same routes and destinations.
  std::mt19937 rng(12345);
  struct route4 {
    uint32_t net;
    int len;
    leaf* l;
    bool live;
  };
  std::vector<route4> routes;
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for length 0. Length 8
  // gives 0xff000000.
  auto mask_of = [](int len) { return len == 0 ? 0u : ~0u << (32 - len); };
  auto bytes = [](uint32_t v) {
    return sin4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
  };
  while (routes.size() < 150) {
    int len = static_cast<int>(rng() % 33);
    uint32_t net = static_cast<uint32_t>(rng()) & mask_of(len);
    if (rng() % 3 == 0) net = (0x0a000000u | (static_cast<uint32_t>(rng()) & 0x00ffffffu)) & mask_of(len);
    bool dup = false;
    // The tree refuses the same key and mask twice, which would fail the expectation in add.
    for (const route4& r : routes) dup = dup || (r.net == net && r.len == len);
    if (dup) continue;
    uint32_t m = mask_of(len);
    sin_bytes mask = mask4(static_cast<uint8_t>(m >> 24), static_cast<uint8_t>(m >> 16),
                           static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m));
    std::string name = std::to_string(net) + "/" + std::to_string(len);
    // Length 32 goes in as a host route without a mask, so both kinds of leaf take part.
    leaf* l = add(name.c_str(), bytes(net), len == 32 ? nullptr : &mask);
    routes.push_back({net, len, l, true});
  }
  auto check = [&](const char* phase) {
    for (int i = 0; i < 3000; i++) {
      uint32_t dst = static_cast<uint32_t>(rng());
      // Half the destinations are placed inside a known route, since purely random ones would
      // rarely hit the long prefixes. Net 0x0a010000 of length 16 with random 0xc0a80707 gives
      // 0x0a010707. After the deletions this also picks deleted routes and tests their fallback.
      if (i % 2 == 0) {
        const route4& near = routes[rng() % routes.size()];
        dst = near.net | (dst & ~mask_of(near.len));
      }
      const route4* best = nullptr;
      // No tie can arise: two routes of equal length that cover one destination have the same net,
      // and duplicates were rejected above.
      for (const route4& r : routes)
        if (r.live && (dst & mask_of(r.len)) == r.net && (best == nullptr || r.len > best->len)) best = &r;
      std::string expected = best == nullptr ? "none" : best->l->name;
      // ASSERT returns from the lambda only, so a mismatch ends this phase and not the whole test.
      ASSERT_EQ(match(bytes(dst)), expected) << phase << ": destination " << dst;
    }
  };
  check("all routes");
  for (route4& r : routes) {
    if (rng() % 2 == 0) continue;
    RADIX_NODE_HEAD_LOCK(head_);
    radix_node* gone = head_->rnh_deladdr(r.l->key.b, r.l->has_mask ? r.l->mask.b : nullptr, head_);
    RADIX_NODE_HEAD_UNLOCK(head_);
    // Routes may share a key and differ in mask, so the tree must return this route's own nodes
    // and not a neighbour's.
    ASSERT_EQ(gone, r.l->nodes) << r.l->name;
    // Keeps the linear scan in step with the tree; the second check depends on it.
    r.live = false;
  }
  check("after deletions");
}

}  // namespace
}  // namespace ovtcpip_test

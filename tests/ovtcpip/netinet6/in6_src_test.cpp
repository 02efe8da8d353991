// IPv6 source address selection, interface and route selection, and hop
// limits.

#include <initializer_list>
#include <tuple>
#include <memory>

#include "ovtcpip/netinet6/ip6_var.h"
#include "tests/ovtcpip/netinet/pcb_test_util.h"

namespace ovtcpip_test {
namespace {

using namespace ovtcpip;

// Calls source address, interface and hop limit selection directly, with no packet sent, and
// compares the results with expected ones. The fixture starts tun0 once for the suite; a test then
// installs its own addresses and mostly passes opts_, whose pktinfo points at pi_, so a change to
// either member reaches the next call. select() turns an address or an error into one string,
// which lets a table row hold both kinds of outcome.
struct Addr {
  const char* text;
  int flags6;
};

class In6SrcTest : public StackTest {
 protected:
  static void SetUpTestSuite() {
    StackTest::SetUpTestSuite();
    start_tun0();
  }
  void SetUp() override {
    StackTest::SetUp();
    // The policy table outlives a test, so it is reset here and again in TearDown; labels left
    // behind would change the ranking in the next test.
    addrsel_policy_init();
    pi_.ipi6_ifindex = tun0_ifp->if_index;
    // These fields are -1 to leave the choice to the defaults; the zero from opts_{} would be a
    // real setting, such as a hop limit of 0.
    opts_.hlim = -1;
    opts_.tclass = -1;
    opts_.minmtu = -1;
    opts_.prefer_tempaddr = -1;
    opts_.pktinfo = &pi_;
  }
  void TearDown() override {
    remove_all_in6();
    addrsel_policy_init();
    EXPECT_EQ(mtx_held_count(), 0);
    StackTest::TearDown();
  }
  void addresses(std::initializer_list<Addr> list) {
    remove_all_in6();
    // A failed ASSERT here only leaves this helper, and the calling test goes on with the
    // addresses added so far.
    for (const Addr& a : list) ASSERT_EQ(add_in6(a.text, 64, a.flags6), 0) << a.text;
  }
  // The chosen source in text form, or the error as "error N".
  std::string select(const char* dst, ip6_pktopts* opts, const in6_addr* laddr = nullptr) {
    sockaddr_in6 d = sin6(dst, 80);
    // Starts at -1 so that the check for 0 below proves the callee wrote it on success.
    int error = -1;
    ifnet* ifp = nullptr;
    const in6_addr* src = in6_selectsrc(&d, opts, nullptr, nullptr, laddr, &ifp, &error);
    if (src == nullptr) return "error " + std::to_string(error);
    EXPECT_EQ(error, 0);
    return text6(*src);
  }

  in6_pktinfo pi_{};
  ip6_pktopts opts_{};
};

TEST_F(In6SrcTest, BoundAddressIsReturnedAsItIs) {
  addresses({{"2001:db8:1:2::1", 0}});
  in6_addr bound = in6("2001:db8:1:2::1");
  sockaddr_in6 d = sin6("2001:db8:9::1", 80);
  int error = -1;
  // Compares pointers: the caller's own address object comes back, not an equal copy.
  EXPECT_EQ(in6_selectsrc(&d, nullptr, nullptr, nullptr, &bound, nullptr, &error), &bound);
  EXPECT_EQ(error, 0);
}

TEST_F(In6SrcTest, UnboundWithoutPacketInfoHasNoRoute) {
  addresses({{"2001:db8:1:2::1", 0}});
  uint64_t before = ip6stat_get(ip6stat.no_route);
  // An all-zero laddr counts as unbound, so selection goes on and fails for want of an interface.
  in6_addr any{};
  EXPECT_EQ(select("2001:db8:9::1", nullptr, &any), "error " + std::to_string(EHOSTUNREACH));
  EXPECT_EQ(ip6stat_get(ip6stat.no_route), before + 1);
}

TEST_F(In6SrcTest, PacketInfoInterfaceGetsTheBestAddressByTheRules) {
  struct Row {
    const char* why;
    std::initializer_list<Addr> addrs;
    const char* dst;
    int prefer_tempaddr;
    // Longest prefix, worked: 2001:db8:5::9 shares 45 bits with 2001:db8:1:2::1 and 61 with
    // 2001:db8:5:5::1, so the latter wins. The skipped tentative and anycast addresses would win
    // the same way if they were considered. The link-local result fe80:1::1 carries the interface
    // index 1 in its second group.
    const char* expect;
  } rows[] = {
      {"a single global address", {{"2001:db8:1:2::1", 0}}, "2001:db8:5::9", -1,
       "2001:db8:1:2::1"},
      {"rule 1: the destination itself", {{"2001:db8:1:2::1", 0}, {"2001:db8:1:2::2", 0}},
       "2001:db8:1:2::2", -1, "2001:db8:1:2::2"},
      {"rule 2: global scope for a global destination",
       {{"fe80::1", 0}, {"2001:db8:1:2::1", 0}}, "2001:db8:5::9", -1, "2001:db8:1:2::1"},
      {"rule 2: link-local scope for a link-local destination",
       {{"2001:db8:1:2::1", 0}, {"fe80::1", 0}}, "fe80::77", -1, "fe80:1::1"},
      {"rule 7: non-temporary by default",
       {{"2001:db8:1:2::2", IN6_IFF_TEMPORARY}, {"2001:db8:1:2::1", 0}}, "2001:db8:5::9", -1,
       "2001:db8:1:2::1"},
      {"rule 7: temporary when the socket asks",
       {{"2001:db8:1:2::1", 0}, {"2001:db8:1:2::2", IN6_IFF_TEMPORARY}}, "2001:db8:5::9", 1,
       "2001:db8:1:2::2"},
      {"rule 14: longest common prefix", {{"2001:db8:1:2::1", 0}, {"2001:db8:5:5::1", 0}},
       "2001:db8:5::9", -1, "2001:db8:5:5::1"},
      {"unusable addresses are skipped",
       {{"2001:db8:5:5::1", IN6_IFF_TENTATIVE}, {"2001:db8:5:6::1", IN6_IFF_ANYCAST},
        {"2001:db8:1:2::1", 0}},
       "2001:db8:5::9", -1, "2001:db8:1:2::1"},
      {"nothing usable", {{"2001:db8:1:2::1", IN6_IFF_DUPLICATED}}, "2001:db8:5::9", -1,
       "error 49"},
  };
  for (const Row& r : rows) {
    addresses(r.addrs);
    opts_.prefer_tempaddr = r.prefer_tempaddr;
    // Both sides go through text6, which writes out the zero groups, so the short forms in the
    // table can match; error strings are left alone.
    std::string want = std::string_view(r.expect).starts_with("error") ? r.expect
                                                                       : text6(in6(r.expect));
    EXPECT_EQ(select(r.dst, &opts_), want) << r.why;
  }
}

TEST_F(In6SrcTest, PolicyLabelOutranksPrefixLength) {
  addresses({{"2001:db8:1:2::1", 0}, {"2001:db8:5:5::1", 0}});
  EXPECT_EQ(select("2001:db8:5::9", &opts_), "2001:db8:5:5:0:0:0:1") << "without policies";
  addrsel_policy dst{}, src{};
  for (auto [p, prefix, plen] : {std::tuple{&dst, "2001:db8:5::", 48},
                                 std::tuple{&src, "2001:db8:1:2::", 64}}) {
    p->addr = sin6(prefix, 0);
    p->addrmask.sin6_len = sizeof(sockaddr_in6);
    p->addrmask.sin6_family = AF_INET6;
    in6_prefixlen2mask(&p->addrmask.sin6_addr, plen);
    // The destination's prefix and the source 2001:db8:1:2::1 get the same label, which rule 6
    // prefers before prefix lengths are compared.
    p->label = 7;
    ASSERT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, p), 0);
  }
  // 2001:db8:5:5::1 also matches the /48 entry: give its /64 a label of its own.
  addrsel_policy other = src;
  other.addr = sin6("2001:db8:5:5::", 0);
  other.label = 9;
  ASSERT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &other), 0);
  EXPECT_EQ(select("2001:db8:5::9", &opts_), "2001:db8:1:2:0:0:0:1") << "rule 6: same label";
}

TEST_F(In6SrcTest, PacketInfoAddressMustBeOursAndUsable) {
  // A detached address stands for one that a new tunnel address retired
  // between the lookup and the use.
  addresses({{"2001:db8:1:2::1", 0},
             {"2001:db8:1:2::6", IN6_IFF_ANYCAST},
             {"2001:db8:1:2::7", IN6_IFF_DETACHED}});
  struct Row {
    const char* why;
    const char* src;
    unsigned ifindex;
    std::string expect;
  } rows[] = {
      {"our address", "2001:db8:1:2::1", 1, "2001:db8:1:2:0:0:0:1"},
      {"not ours", "2001:db8:1:2::99", 1, "error 49"},
      {"anycast", "2001:db8:1:2::6", 1, "error 49"},
      {"retired", "2001:db8:1:2::7", 1, "error 49"},
      {"no interface named: no route", "2001:db8:1:2::1", 0, "error 65"},
  };
  for (const Row& r : rows) {
    // With an address set, packet info is checked instead of the rules being run; ifindex 0 fails
    // even for our own address.
    pi_.ipi6_addr = in6(r.src);
    pi_.ipi6_ifindex = r.ifindex;
    EXPECT_EQ(select("2001:db8:9::1", &opts_), r.expect) << r.why;
  }
}

TEST_F(In6SrcTest, RouteSelectionNeedsANamedInterface) {
  addresses({{"2001:db8:1:2::1", 0}});
  ip6_moptions mopts{};
  mopts.im6o_multicast_ifp = tun0_ifp;
  struct Row {
    const char* why;
    const char* dst;
    ip6_pktopts* opts;
    ip6_moptions* mopts;
    bool with_cache;
    int error;
    ifnet* ifp;
  } rows[] = {
      {"packet info names tun0", "2001:db8:9::1", &opts_, nullptr, false, 0, tun0_ifp},
      {"multicast options name tun0", "ff02::1", nullptr, &mopts, false, 0, tun0_ifp},
      {"unicast without options", "2001:db8:9::1", nullptr, &mopts, false, EHOSTUNREACH,
       nullptr},
      {"a route cache finds no route either", "2001:db8:9::1", nullptr, nullptr, true,
       EHOSTUNREACH, nullptr},
  };
  for (const Row& r : rows) {
    // Zone 3 is given so that the cache check below can see it dropped.
    sockaddr_in6 d = sin6(r.dst, 80, 3);
    route_in6 ro{};
    // Stays null when no route is found; the rows with an error expect that.
    ifnet* ifp = nullptr;
    EXPECT_EQ(in6_selectif(&d, r.opts, r.mopts, r.with_cache ? &ro : nullptr, &ifp), r.error)
        << r.why;
    EXPECT_EQ(ifp, r.ifp) << r.why;
    if (r.with_cache) {
      EXPECT_EQ(ro.ro_rt, nullptr) << r.why;
      EXPECT_EQ(ro.ro_dst.sin6_scope_id, 0u) << "the cached destination drops its zone";
      EXPECT_EQ(text6(ro.ro_dst.sin6_addr), text6(in6(r.dst))) << r.why;
    }
  }
}

TEST_F(In6SrcTest, HopLimitIsTheSocketsOrTheDefault) {
  inpcb fake{};
  fake.ip6_hops = 10;
  EXPECT_EQ(in6_selecthlim(&fake, tun0_ifp), 10);
  // -1 stands for no choice by the socket; the default of 64 is then used, as it is with no socket
  // and no interface at all.
  fake.ip6_hops = -1;
  EXPECT_EQ(in6_selecthlim(&fake, tun0_ifp), 64);
  EXPECT_EQ(in6_selecthlim(nullptr, nullptr), 64);
}

}  // namespace
}  // namespace ovtcpip_test

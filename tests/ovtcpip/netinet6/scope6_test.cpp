// Scoped IPv6 addresses: scope values, zones embedded into and recovered
// from the internal form, and the per-interface zone records.

#include "tests/ovtcpip/netinet/pcb_test_util.h"

namespace ovtcpip_test {
namespace {

using namespace ovtcpip;

// Checks how a zone number travels between the scope id of a socket address and bytes 2-3 of the
// address, the form used inside the stack. Tables of addresses go through the set, clear, embed
// and recover calls, and the results are compared as text. The expected values rely on tun0 having
// index 1, so it is started once for the suite. Zone records and the address selection policy
// table outlive a single test, and the tests that change them put them back. After each test no
// stack mutex may still be held.
class Scope6Test : public StackTest {
 protected:
  static void SetUpTestSuite() {
    StackTest::SetUpTestSuite();
    start_tun0();
  }
  void TearDown() override {
    EXPECT_EQ(mtx_held_count(), 0);
    StackTest::TearDown();
  }
};

TEST_F(Scope6Test, AddressScopes) {
  struct Row {
    const char* addr;
    int scope;
  } rows[] = {
      {"fe80::1", 2},       {"ff02::1", 2},  {"ff01::1", 1},     {"fec0::1", 5},
      {"ff05::1", 5},       {"2001:db8::1", 14}, {"ff0e::1", 14}, {"::1", 2},
      {"::", 14},           {"fe00::1", 14}, {"ff08::1", 14},
  };
  // The interesting rows are the odd ones: loopback counts as link-local (2), while the
  // unspecified address and multicast scope 8 both fall back to global (14).
  for (const Row& r : rows) {
    in6_addr a = in6(r.addr);
    EXPECT_EQ(in6_addrscope(&a), r.scope) << r.addr;
  }
}

TEST_F(Scope6Test, SetScopeEmbedsTheInterfaceZone) {
  // The table is written for index 1, which shows up as the second group: fe80::1 becomes
  // fe80:1::1.
  ASSERT_EQ(tun0_ifp->if_index, 1);
  struct Row {
    const char* addr;
    int error;
    const char* internal;
    uint32_t zone;
  } rows[] = {
      {"fe80::1", 0, "fe80:1::1", 1},
      {"ff02::1", 0, "ff02:1::1", 1},
      {"ff01::1", 0, "ff01:1::1", 1},
      {"2001:db8::1", 0, "2001:db8::1", 0},
      {"ff05::1", 0, "ff05::1", 0},  // site-local: no zone configured, nothing embedded
      {"::1", EINVAL, "::1", 99},    // tun0 is no loopback interface
  };
  for (const Row& r : rows) {
    in6_addr a = in6(r.addr);
    // 99 is no zone used here, so finding it again after the refused ::1 shows that the output is
    // left alone on error.
    uint32_t zone = 99;
    EXPECT_EQ(in6_setscope(&a, tun0_ifp, &zone), r.error) << r.addr;
    EXPECT_EQ(text6(a), text6(in6(r.internal))) << r.addr;
    EXPECT_EQ(zone, r.zone) << r.addr;
  }
}

TEST_F(Scope6Test, ClearScopeSaysWhetherAZoneWasThere) {
  struct Row {
    const char* addr;
    int result;
    const char* after;
  } rows[] = {
      {"fe80:1::1", 1, "fe80::1"},
      {"fe80::1", 0, "fe80::1"},
      {"ff02:3::1", 1, "ff02::1"},
      {"2001:db8::1", 0, "2001:db8::1"},  // bytes 2-3 are no zone here
  };
  // The result tells whether a zone was removed, not whether the call worked: fe80::1 gives 0
  // because its bytes 2-3 were already zero.
  for (const Row& r : rows) {
    in6_addr a = in6(r.addr);
    EXPECT_EQ(in6_clearscope(&a), r.result) << r.addr;
    EXPECT_EQ(text6(a), text6(in6(r.after))) << r.addr;
  }
}

TEST_F(Scope6Test, RecoverScopeMovesTheZoneToTheScopeId) {
  struct Row {
    const char* addr;
    int error;
    const char* after;
    uint32_t scope_id;
  } rows[] = {
      {"fe80:1::1", 0, "fe80::1", 1},
      {"fe80:7::1", ENXIO, "fe80:7::1", 0},  // zone 7 names no interface
      {"fe80::1", 0, "fe80::1", 0},          // no zone carried
      {"2001:db8::1", 0, "2001:db8::1", 0},
  };
  // On ENXIO nothing is moved: the address keeps its 7 and the scope id stays 0. On success the
  // zone is in the scope id and no longer in the address.
  for (const Row& r : rows) {
    sockaddr_in6 s = sin6(r.addr, 0);
    s.sin6_addr = in6(r.addr);
    EXPECT_EQ(sa6_recoverscope(&s), r.error) << r.addr;
    EXPECT_EQ(text6(s.sin6_addr), text6(in6(r.after))) << r.addr;
    EXPECT_EQ(s.sin6_scope_id, r.scope_id) << r.addr;
  }
}

TEST_F(Scope6Test, EmbedScopeMovesTheScopeIdIntoTheAddress) {
  struct Row {
    const char* addr;
    uint32_t scope_id;
    int defaultok;
    int error;
    const char* after;
    uint32_t scope_after;
  } rows[] = {
      {"fe80::1", 1, 0, 0, "fe80:1::1", 0},
      {"ff02::1", 1, 0, 0, "ff02:1::1", 0},
      {"fe80::1", 7, 0, ENXIO, "fe80::1", 7},
      {"fe80::1", 0, 1, 0, "fe80::1", 0},  // default zones are 0: nothing to do
      {"2001:db8::1", 1, 0, 0, "2001:db8::1", 1},
  };
  // Embedding moves the number and does not copy it, so the scope id reads 0 afterwards. A refused
  // zone leaves both parts unchanged, and a global address keeps its scope id of 1 because there
  // is nothing to embed.
  for (const Row& r : rows) {
    sockaddr_in6 s = sin6(r.addr, 0, r.scope_id);
    EXPECT_EQ(sa6_embedscope(&s, r.defaultok), r.error) << r.addr;
    EXPECT_EQ(text6(s.sin6_addr), text6(in6(r.after))) << r.addr;
    EXPECT_EQ(s.sin6_scope_id, r.scope_after) << r.addr;
  }
}

TEST_F(Scope6Test, EmbedThenRecoverRoundTrips) {
  // Starts from the outside form with scope id 1 and must end with the same address and id, though
  // the id is 0 in between.
  sockaddr_in6 s = sin6("fe80::abcd", 80, 1);
  ASSERT_EQ(sa6_embedscope(&s, 0), 0);
  ASSERT_EQ(sa6_recoverscope(&s), 0);
  EXPECT_EQ(text6(s.sin6_addr), text6(in6("fe80::abcd")));
  EXPECT_EQ(s.sin6_scope_id, 1u);
}

TEST_F(Scope6Test, InterfaceZonesAreSetWithinLimits) {
  scope6_id got{};
  // A starting state of 1, 1 and 0 is needed by the rows below, which try to change these three
  // zones.
  ASSERT_EQ(scope6_get(tun0_ifp, &got), 0);
  EXPECT_EQ(got.s6id_list[IPV6_ADDR_SCOPE_INTFACELOCAL], 1u);
  EXPECT_EQ(got.s6id_list[IPV6_ADDR_SCOPE_LINKLOCAL], 1u);
  EXPECT_EQ(got.s6id_list[IPV6_ADDR_SCOPE_SITELOCAL], 0u);

  struct Row {
    const char* why;
    int scope;
    uint32_t value;
    int error;
  } rows[] = {
      {"interface-local must be the interface's index", IPV6_ADDR_SCOPE_INTFACELOCAL, 2, EINVAL},
      {"link-local beyond the interfaces", IPV6_ADDR_SCOPE_LINKLOCAL, 2, EINVAL},
      {"unchanged values pass", IPV6_ADDR_SCOPE_LINKLOCAL, 1, 0},
      {"site-local is free", IPV6_ADDR_SCOPE_SITELOCAL, 3, 0},
  };
  // Each request has a single nonzero entry. As zero entries are skipped by scope6_set, a row
  // tests its own scope and leaves the others alone.
  for (const Row& r : rows) {
    scope6_id want{};
    want.s6id_list[r.scope] = r.value;
    EXPECT_EQ(scope6_set(tun0_ifp, &want), r.error) << r.why;
  }
  // The site-local change took effect, and the refused link-local value 2 did not replace the 1.
  ASSERT_EQ(scope6_get(tun0_ifp, &got), 0);
  EXPECT_EQ(got.s6id_list[IPV6_ADDR_SCOPE_SITELOCAL], 3u);
  EXPECT_EQ(got.s6id_list[IPV6_ADDR_SCOPE_LINKLOCAL], 1u);

  // A site-local address now carries zone 3 as its zone, but no embedding.
  in6_addr a = in6("fec0::1");
  uint32_t zone = 0;
  EXPECT_EQ(in6_setscope(&a, tun0_ifp, &zone), 0);
  EXPECT_EQ(zone, 3u);
  EXPECT_EQ(text6(a), text6(in6("fec0::1")));

  // Zero entries are left alone by scope6_set; restore through the record.
  IF_AFDATA_LOCK(tun0_ifp);
  in6_ifdata(tun0_ifp)->scope6_id->s6id_list[IPV6_ADDR_SCOPE_SITELOCAL] = 0;
  IF_AFDATA_UNLOCK(tun0_ifp);

  scope6_id def{};
  // A nonzero value is planted first, so the 0 read back must have been written by the call.
  def.s6id_list[2] = 77;
  EXPECT_EQ(scope6_get_default(&def), 0);
  EXPECT_EQ(def.s6id_list[2], 0u);
  in6_addr loop = in6("::1");
  EXPECT_EQ(scope6_addr2default(&loop), 0u);
}

TEST_F(Scope6Test, AttachGivesInterfaceAndLinkZonesTheIndex) {
  // This interface is never registered with the stack. Only its index is filled in, and 5 differs
  // from tun0's 1, so the zones can only have come from this structure.
  ifnet fake{};
  fake.if_index = 5;
  scope6_id* sid = scope6_ifattach(&fake);
  ASSERT_NE(sid, nullptr);
  for (int i = 0; i < 16; i++) {
    uint32_t want = (i == 1 || i == 2) ? 5u : 0u;
    EXPECT_EQ(sid->s6id_list[i], want) << "scope " << i;
  }
  // The record was made for this test alone and has to be given back here.
  scope6_ifdetach(sid);
}

// ---- address selection policy ----

addrsel_policy policy(const char* prefix, int plen, int preced, int label) {
  // Builds a table entry from a prefix and its length. The mask is a full socket address, so its
  // length and family are set too; plen 32 gives the mask ffff:ffff::.
  addrsel_policy p{};
  p.addr = sin6(prefix, 0);
  p.addrmask.sin6_len = sizeof(sockaddr_in6);
  p.addrmask.sin6_family = AF_INET6;
  in6_prefixlen2mask(&p.addrmask.sin6_addr, plen);
  p.preced = preced;
  p.label = label;
  return p;
}

// The policy table is shared by the process, so it is emptied before and after each test; a
// leftover entry would turn an add into EEXIST or win a lookup.
class AddrSelPolicyTest : public Scope6Test {
 protected:
  void SetUp() override {
    Scope6Test::SetUp();
    addrsel_policy_init();
  }
  void TearDown() override {
    addrsel_policy_init();  // empties the table
    Scope6Test::TearDown();
  }
};

TEST_F(AddrSelPolicyTest, RequestsAreChecked) {
  addrsel_policy p = policy("2001:db8::", 32, 10, 5);
  addrsel_policy minus = policy("2001:db9::", 32, 10, -1);
  addrsel_policy holey = policy("2001:dba::", 32, 10, 5);
  // A /32 mask has ones in bytes 0-3. Setting byte 5 while byte 4 stays zero breaks the run of
  // ones.
  holey.addrmask.sin6_addr.s6_addr[5] = 0xff;  // a one bit after a zero bit
  struct Row {
    const char* why;
    unsigned long cmd;
    addrsel_policy* entry;
    int error;
  } rows[] = {
      {"add", SIOCAADDRCTL_POLICY, &p, 0},
      {"add again", SIOCAADDRCTL_POLICY, &p, EEXIST},
      {"label -1", SIOCAADDRCTL_POLICY, &minus, EINVAL},
      {"mask with a hole", SIOCAADDRCTL_POLICY, &holey, EINVAL},
      {"other request", 0x8048756eUL, &p, EOPNOTSUPP},
      {"delete", SIOCDADDRCTL_POLICY, &p, 0},
      {"delete again", SIOCDADDRCTL_POLICY, &p, ESRCH},
  };
  // The rows depend on their order, since p is added, refused as a duplicate, deleted, and then no
  // longer found.
  for (const Row& r : rows) EXPECT_EQ(in6_src_ioctl(r.cmd, r.entry), r.error) << r.why;
}

TEST_F(AddrSelPolicyTest, LookupTakesTheLongestMatchAndCountsUse) {
  addrsel_policy wide = policy("2001::", 16, 1, 10);
  addrsel_policy narrow = policy("2001:db8::", 32, 2, 20);
  // The entries are nested: 2001:db8:ffff::9 matches all three, and the /48 with label 30 must win
  // over /32 and /16.
  addrsel_policy unmasked = policy("2001:db8:ffff::1", 48, 3, 30);  // prefix gets masked
  ASSERT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &wide), 0);
  ASSERT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &narrow), 0);
  ASSERT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &unmasked), 0);
  struct Row {
    const char* addr;
    int label;
  } rows[] = {
      {"2001:db8:1::1", 20},
      {"2001:db8:ffff::9", 30},
      {"2001:1::1", 10},
      {"3000::1", -1},
  };
  // An address that matches no entry still gets a result, the default entry with label -1, so the
  // pointer can be used without a null check.
  for (const Row& r : rows) {
    sockaddr_in6 key = sin6(r.addr, 0);
    EXPECT_EQ(lookup_addrsel_policy(&key)->label, r.label) << r.addr;
  }
  sockaddr_in6 key = sin6("2001:db8:1::2", 0);
  addrsel_policy* hit = lookup_addrsel_policy(&key);
  // The first row of the table and the lookup just made hit the /32 entry. 2001:db8:ffff::9
  // matched it as well but was counted on the longer one.
  EXPECT_EQ(hit->use, 2u) << "two lookups matched this entry";
  sockaddr_in6 none = sin6("3000::2", 0);
  EXPECT_EQ(lookup_addrsel_policy(&none)->use, 0u) << "the default entry is not counted";
}

}  // namespace
}  // namespace ovtcpip_test

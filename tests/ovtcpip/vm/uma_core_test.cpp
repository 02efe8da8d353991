// Zone allocator: fixed pools, LIFO reuse, refusal, zeroing, and the refusal
// of double frees and foreign pointers.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>
#include <set>
#include <vector>

#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/vm/uma.h"
#include "tests/ovtcpip/support/stack_test.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(TEST_ASAN)
// GCC announces the sanitizer through this macro rather than __has_feature; the extra condition
// avoids defining TEST_ASAN twice.
#define TEST_ASAN 1
#endif
#ifdef TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace ovtcpip {
namespace {

struct Item {
  int a;
  char text[20];
};

// Globals, because the zone callbacks are plain functions. SetUp resets the two counters but not
// the last argument and flags.
int ctor_calls, dtor_calls;
void* last_ctor_arg;
int last_ctor_flags;

int count_ctor(void*, int size, void* arg, int flags) {
  EXPECT_EQ(size, static_cast<int>(sizeof(Item)));
  ctor_calls++;
  last_ctor_arg = arg;
  last_ctor_flags = flags;
  return 0;
}

void count_dtor(void*, int, void*) { dtor_calls++; }

class Zones : public ovtcpip_test::StackTest {
 protected:
  // The base class takes its snapshot first, so the zone created here is not part of the baseline.
  // Its limit of two lets a test exhaust it with two allocations.
  void SetUp() override {
    StackTest::SetUp();
    ctor_calls = dtor_calls = 0;
    two = uma_zcreate("test two", sizeof(Item), count_ctor, count_dtor, nullptr, nullptr,
                      UMA_ALIGN_PTR, 0);
    uma_zone_set_max(two, 2);
  }
  // The zone is destroyed before the base class compares the counts, so the comparison no longer
  // sees it.
  void TearDown() override {
    uma_zdestroy(two);
    StackTest::TearDown();
  }
  uma_zone_t two = nullptr;
};

TEST_F(Zones, ZoneOfTwoHandsOutTwoRefusesThirdAndReusesLastFreed) {
  auto* a = static_cast<Item*>(uma_zalloc(two, M_NOWAIT));
  auto* b = static_cast<Item*>(uma_zalloc(two, M_WAITOK));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(uma_zone_item_index(two, a), 0);  // a fresh zone hands out slots in order
  EXPECT_EQ(uma_zone_item_index(two, b), 1);
  EXPECT_EQ(uma_zalloc(two, M_WAITOK), nullptr);  // refused at once, even when asked to wait
  EXPECT_EQ(uma_zone_inuse(two), 2);
  uma_zfree(two, a);
  EXPECT_EQ(uma_zalloc(two, M_NOWAIT), a);  // last in, first out
  uma_zfree(two, b);
  uma_zfree(two, a);
  // a was freed after b, so it comes back first.
  EXPECT_EQ(uma_zalloc(two, M_NOWAIT), a);
  EXPECT_EQ(uma_zalloc(two, M_NOWAIT), b);
  uma_zfree(two, a);
  uma_zfree(two, b);
  EXPECT_EQ(uma_zone_inuse(two), 0);
  // Five allocations succeed: two at the start, one after the first free and two after both were
  // freed. Each is matched by one free.
  EXPECT_EQ(ctor_calls, 5);  // the refused allocation constructs nothing
  EXPECT_EQ(dtor_calls, 5);
}

TEST_F(Zones, ConstructorGetsArgumentAndFlags) {
  // Only the address of token matters; its value is never read.
  int token;
  void* p = uma_zalloc_arg(two, &token, M_NOWAIT | M_ZERO);
  EXPECT_EQ(last_ctor_arg, &token);
  EXPECT_EQ(last_ctor_flags, M_NOWAIT | M_ZERO);
  uma_zfree_arg(two, p, &token);
}

TEST_F(Zones, ZeroFlagZeroesReusedSlot) {
  auto* a = static_cast<Item*>(uma_zalloc(two, M_NOWAIT));
  a->a = 77;
  std::strcpy(a->text, "left behind");
  uma_zfree(two, a);
  auto* again = static_cast<Item*>(uma_zalloc(two, M_NOWAIT | M_ZERO));
  // The zero checks mean something only if this is the slot that was just written, which last-in,
  // first-out reuse provides.
  ASSERT_EQ(again, a);
  EXPECT_EQ(again->a, 0);
  for (char ch : again->text) EXPECT_EQ(ch, 0);
  uma_zfree(two, again);
}

// Pools sized for the worst case must not cost memory until they are used:
// only the pages of slots handed out become resident, and slots never written
// read as zeros without M_ZERO.
TEST_F(Zones, StorageIsZeroAndUntouchedUntilUsed) {
  const long page = sysconf(_SC_PAGESIZE);
  const int items = 2048;
  const int size = 4096;
  // 2048 slots of 4096 bytes make 8 MiB, of which the test touches only the first four slots, 16
  // KiB.
  uma_zone_t big = uma_zcreate("test big", size, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  uma_zone_set_max(big, items);
  std::vector<char*> got;
  for (int i = 0; i < 4; i++) got.push_back(static_cast<char*>(uma_zalloc(big, M_NOWAIT)));
  for (char* p : got) {
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < size; i++) ASSERT_EQ(p[i], 0) << "fresh slot not zero-filled";
  }
  // A fresh zone hands out slot 0 first: the storage starts there. Its upper
  // half lies well beyond any page the first slots touched.
  const uintptr_t pg = static_cast<uintptr_t>(page);
  const size_t half = static_cast<size_t>(items) * size / 2;
  // mincore needs a page-aligned address, so the midpoint of the storage is rounded up to the next
  // page.
  uintptr_t upper = (reinterpret_cast<uintptr_t>(got[0]) + half + pg - 1) / pg * pg;
  // Two pages less than half, so that the rounded-up start plus the span stays inside the storage.
  // With 4096-byte pages that is 4194304 - 8192 = 4186112 bytes, or 1022 pages.
  const size_t span = half - 2 * static_cast<size_t>(page);
  std::vector<unsigned char> resident(span / static_cast<size_t>(page));
  ASSERT_EQ(mincore(reinterpret_cast<void*>(upper), span, resident.data()), 0);
  size_t touched = 0;
  // mincore writes one byte per page, and its lowest bit tells whether the page is resident.
  for (unsigned char r : resident) touched += r & 1;
  EXPECT_EQ(touched, 0u) << "zone storage was touched before its slots were used";
  for (char* p : got) uma_zfree(big, p);
  uma_zdestroy(big);
}

// A zone that was never given a maximum has 0, which means no items at all rather than no limit.
// Asking to wait does not change the refusal.
TEST_F(Zones, ZoneWithoutMaximumRefusesEverything) {
  uma_zone_t none = uma_zcreate("test rtentry", 64, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  EXPECT_EQ(uma_zone_get_max(none), 0);
  EXPECT_EQ(uma_zalloc(none, M_NOWAIT), nullptr);
  EXPECT_EQ(uma_zalloc(none, M_WAITOK | M_ZERO), nullptr);
  uma_zdestroy(none);
}

TEST_F(Zones, SetMaxTwiceDoesNotGrowTheZone) {
  // SetUp already set 2, and the first maximum stands.
  uma_zone_set_max(two, 10);
  EXPECT_EQ(uma_zone_get_max(two), 2);
}

TEST_F(Zones, RegistryListsZonesWithTheirCounts) {
  EXPECT_EQ(uma_zone_find("test two"), two);
  EXPECT_EQ(uma_zone_find("no such zone"), nullptr);
  void* p = uma_zalloc(two, M_NOWAIT);
  bool found = false;
  for (const auto& z : ovtcpip_test::snapshot_zones()) {
    // Compared by handle, so a second zone with the same name could not satisfy the test.
    if (z.zone == two) {
      found = true;
      EXPECT_EQ(z.name, "test two");
      EXPECT_EQ(z.inuse, 1);
    }
  }
  EXPECT_TRUE(found);
  uma_zfree(two, p);
}

TEST_F(Zones, BaselineCheckNamesZoneLeftWithItemsOut) {
  auto before = ovtcpip_test::snapshot_zones();
  // Left out on purpose while the second snapshot is taken, then freed so that the fixture's own
  // check passes.
  void* p = uma_zalloc(two, M_NOWAIT);
  std::string diff = ovtcpip_test::zone_differences(before, ovtcpip_test::snapshot_zones());
  EXPECT_NE(diff.find("\"test two\": 1 in use, 0 at the start"), std::string::npos) << diff;
  uma_zfree(two, p);
  EXPECT_EQ(ovtcpip_test::zone_differences(before, ovtcpip_test::snapshot_zones()), "");
}

TEST_F(Zones, ItemBaseFindsTheSlotOfAnInteriorPointer) {
  auto* a = static_cast<Item*>(uma_zalloc(two, M_NOWAIT));
  // item_base maps any address within a slot to its start, while item_index accepts only the start
  // itself and answers -1 for the rest.
  EXPECT_EQ(uma_zone_item_base(two, &a->text[5]), a);
  EXPECT_EQ(uma_zone_item_index(two, &a->text[5]), -1);
  int outside;
  EXPECT_EQ(uma_zone_item_base(two, &outside), nullptr);
  uma_zfree(two, a);
}

TEST_F(Zones, EveryClusterAllocatesFreesAndReallocatesToItsOwnSlot) {
  const int n = uma_zone_get_max(zone_clust);
  ASSERT_EQ(n, 4096);
  // Clusters may already be in use when the test begins, so the expected numbers below are
  // relative to this count.
  const int base = uma_zone_inuse(zone_clust);
  std::vector<void*> got;
  // Drains the zone until it refuses, which must happen after exactly the clusters that were free.
  for (;;) {
    void* cl = uma_zalloc(zone_clust, M_NOWAIT);
    if (cl == nullptr) break;
    got.push_back(cl);
  }
  ASSERT_EQ(static_cast<int>(got.size()), n - base);
  std::set<int> slots;
  // A set drops duplicates, so a slot handed out twice would make it smaller than the list.
  for (void* cl : got) slots.insert(uma_zone_item_index(zone_clust, cl));
  EXPECT_EQ(slots.size(), got.size()) << "two live clusters share a slot";
  // Free in a scrambled order; each free must give back exactly its own slot.
  std::vector<void*> order;
  for (size_t i = 0; i < got.size(); i += 2) order.push_back(got[i]);
  for (size_t i = 1; i < got.size(); i += 2) order.push_back(got[got.size() - i]);
  for (void* cl : order) uma_zfree(zone_clust, cl);
  EXPECT_EQ(uma_zone_inuse(zone_clust), base);
  std::set<void*> again;
  for (size_t i = 0; i < got.size(); i++) {
    void* cl = uma_zalloc(zone_clust, M_NOWAIT);
    ASSERT_NE(cl, nullptr);
    again.insert(cl);
  }
  // Equal sets show that the frees neither lost a slot nor entered one twice: either would leave
  // an original address missing here.
  EXPECT_EQ(again, std::set<void*>(got.begin(), got.end()));
  for (void* cl : again) uma_zfree(zone_clust, cl);
}

#ifdef TEST_ASAN
// Between a free and the next allocation an access to the slot has to trip the sanitizer. The test
// only asks about the addresses and never reads through them.
TEST_F(Zones, FreeSlotIsPoisoned) {
  void* p = uma_zalloc(two, M_NOWAIT);
  EXPECT_FALSE(__asan_address_is_poisoned(p));
  uma_zfree(two, p);
  EXPECT_TRUE(__asan_address_is_poisoned(p));
  void* cl = uma_zalloc(zone_clust, M_NOWAIT);
  uma_zfree(zone_clust, cl);
  EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(cl) + 2048));
}
#endif

// A double free or a foreign pointer must not give one slot two owners.
#ifndef NDEBUG
using ZonesDeathTest = Zones;

TEST_F(ZonesDeathTest, DoubleFreeIsCaught) {
  // The threadsafe style runs the test again in a fresh process for the death statement, instead
  // of continuing in a forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* p = uma_zalloc(two, M_NOWAIT);
  uma_zfree(two, p);
  // The second free happens only in the child process, so the parent's zone still has balanced
  // counts at tear-down.
  EXPECT_DEATH(uma_zfree(two, p), "double free");
}

TEST_F(ZonesDeathTest, ItemOfAnotherZoneIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* cl = uma_zalloc(zone_clust, M_NOWAIT);
  // cl is a live item, but of the cluster zone. It is still allocated in the parent afterwards and
  // has to go back to its own zone.
  EXPECT_DEATH(uma_zfree(two, cl), "not an item of this zone");
  uma_zfree(zone_clust, cl);
}

TEST_F(ZonesDeathTest, PointerInsideASlotIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto* a = static_cast<Item*>(uma_zalloc(two, M_NOWAIT));
  // The address lies in a live slot of the right zone but not at its start, and only the start may
  // be freed.
  EXPECT_DEATH(uma_zfree(two, &a->text[3]), "not an item of this zone");
  uma_zfree(two, a);
}
#else
// With NDEBUG defined a bad free does not end the program; it is counted and otherwise has no
// effect.
TEST_F(Zones, DoubleAndForeignFreesAreCountedAndRefused) {
  void* p = uma_zalloc(two, M_NOWAIT);
  void* q = uma_zalloc(two, M_NOWAIT);
  uma_zfree(two, p);
  uma_zfree(two, p);  // double
  void* cl = uma_zalloc(zone_clust, M_NOWAIT);
  uma_zfree(two, cl);  // foreign
  // One double free and one foreign free were refused; the valid free of p is not counted.
  EXPECT_EQ(uma_zone_refused(two), 2);
  // q is the item still out. Had the second free of p been accepted, the count would have fallen
  // too far.
  EXPECT_EQ(uma_zone_inuse(two), 1);
  // The slot has one owner only: the next two allocations are p, then nothing.
  EXPECT_EQ(uma_zalloc(two, M_NOWAIT), p);
  EXPECT_EQ(uma_zalloc(two, M_NOWAIT), nullptr);
  uma_zfree(two, p);
  uma_zfree(two, q);
  // The refused free left cl allocated in its own zone, so it still has to be returned there.
  uma_zfree(zone_clust, cl);
}
#endif

}  // namespace
}  // namespace ovtcpip

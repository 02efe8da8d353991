// Pools, handle lists and the send list with its duplicate removal and its
// wake-ups of the writer.
#include "unix/lib/send_list.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/thread_sleeping.h"
#include "unix/lib/linklist.h"
#include "unix/lib/obj_pool.h"

namespace {

// An IPv4 TCP segment: 20-byte IP header, 20-byte TCP header, payload bytes.
std::vector<uint8_t> ipv4_segment(uint32_t seq, int payload, uint16_t sport = 40000) {
  std::vector<uint8_t> p(40 + size_t(payload), 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[9] = 6;
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[22] = 0;
  p[23] = 80;
  p[24] = uint8_t(seq >> 24);
  p[25] = uint8_t(seq >> 16);
  p[26] = uint8_t(seq >> 8);
  p[27] = uint8_t(seq);
  p[32] = 5 << 4;
  for (int i = 0; i < payload; ++i) p[40 + size_t(i)] = uint8_t(i);
  return p;
}

std::vector<uint8_t> ipv6_segment(uint32_t seq, int payload) {
  std::vector<uint8_t> p(60 + size_t(payload), 0);
  p[0] = 0x60;
  const int plen = 20 + payload;
  p[4] = uint8_t(plen >> 8);
  p[5] = uint8_t(plen);
  p[6] = 6;
  p[7] = 64;
  p[8] = 0x20;
  p[23] = 1;
  p[24] = 0x20;
  p[39] = 2;
  p[40] = 0x9c;
  p[43] = 80;
  p[44] = uint8_t(seq >> 24);
  p[47] = uint8_t(seq);
  p[52] = 5 << 4;
  return p;
}

qnc_send_list_ctrl* list() {
  static qnc_send_list_ctrl* ctrl = [] {
    auto* c = new qnc_send_list_ctrl();
    EXPECT_EQ(qn_send_list_init(c, QN_SEND_UNITS), 0);
    return c;
  }();
  send_list_reuse(ctrl);
  return ctrl;
}

send_unit* queue(qnc_send_list_ctrl* c, const std::vector<uint8_t>& pkt) {
  send_unit* u = qn_send_list_pool_get(c);
  if (u == nullptr) return nullptr;
  std::memcpy(u->packet, pkt.data(), pkt.size());
  u->length = int(pkt.size());
  EXPECT_EQ(qn_send_list_enqueue_tail(c, u), 0);
  return u;
}

TEST(ObjPool, StackOrderExhaustionAndForeignPointers) {
  const int pool = qn_obj_pool_new(16, 2, nullptr, nullptr);
  ASSERT_GT(pool, 0);
  void* a = qn_obj_pool_get(pool, 0);
  void* b = qn_obj_pool_get(pool, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(qn_obj_pool_get(pool, 0), nullptr) << "exhausted pool must not wait";
  char outside[16];
  qn_obj_pool_back(pool, outside, 0);
  qn_obj_pool_back(pool, static_cast<char*>(b) + 16, 0);  // just past the last object
  qn_obj_pool_back(pool, static_cast<char*>(a) + 1, 0);   // not on an object boundary
  EXPECT_EQ(qn_obj_pool_taken(pool), 2);
  qn_obj_pool_back(pool, a, 0);
  qn_obj_pool_back(pool, a, 0);  // a second return must not free a slot twice
  EXPECT_EQ(qn_obj_pool_taken(pool), 1);
  EXPECT_EQ(qn_obj_pool_get(pool, 0), a) << "the object returned last comes out first";
  EXPECT_EQ(qn_obj_pool_get(pool, 0), nullptr) << "the refused second return made no extra object";
  qn_obj_pool_back(pool, b, 0);
  qn_obj_pool_back(pool, a, 0);
  qn_obj_pool_back(pool, b, 0);  // b is already free again, a was out
  EXPECT_EQ(qn_obj_pool_taken(pool), 0);
  EXPECT_EQ(qn_obj_pool_get(pool, 0), a);
  EXPECT_EQ(qn_obj_pool_get(pool, 0), b);
  qn_obj_pool_delete(pool);
}

TEST(ObjPool, WaitingGetReturnsTheObjectAnotherThreadGivesBack) {
  const int pool = qn_obj_pool_new(8, 1, nullptr, nullptr);
  void* only = qn_obj_pool_get(pool, 0);
  std::atomic<void*> got{nullptr};
  std::thread waiter([&] { got = qn_obj_pool_get(pool, 1); });
  qn_obj_pool_back(pool, only, 0);
  waiter.join();
  EXPECT_EQ(got.load(), only);
  qn_obj_pool_delete(pool);
}

TEST(LinkList, IteratorRemovalKeepsTheWalkWhole) {
  ASSERT_EQ(qn_linklist_init(), 0);
  const int l = qn_linklist_new();
  ASSERT_GT(l, 0);
  int values[5] = {1, 2, 3, 4, 5};
  for (int& v : values) ASSERT_EQ(qn_linklist_add_tail(l, &v, 1), 1);
  struct Walk {
    std::vector<int> seen;
  } walk;
  qn_linklist_iterate(
      l,
      [](int it, void* e, void* arg) -> void* {
        auto* w = static_cast<Walk*>(arg);
        const int v = *static_cast<int*>(e);
        w->seen.push_back(v);
        if (v == 2 || v == 3) qn_linklist_iterator_remove(it);
        return e;
      },
      &walk);
  EXPECT_EQ(walk.seen, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(qn_linklist_size(l), 3);

  // Removing and jumping to the end stops the walk after one removal.
  walk.seen.clear();
  qn_linklist_iterate(
      l,
      [](int it, void* e, void* arg) -> void* {
        static_cast<Walk*>(arg)->seen.push_back(*static_cast<int*>(e));
        qn_linklist_iterator_remove(it);
        return qn_linklist_iterator_last(it);
      },
      &walk);
  EXPECT_EQ(walk.seen, (std::vector<int>{1}));
  EXPECT_EQ(qn_linklist_size(l), 2);
  const int it = qn_linklist_iterator_new(l);
  while (qn_linklist_iterator_has_next(it)) {
    qn_linklist_iterator_next(it);
    qn_linklist_iterator_remove(it);
  }
  qn_linklist_iterator_delete(it);
  qn_linklist_delete(l);
}

TEST(SendList, SentSegmentDropsItsQueuedCopies) {
  struct Row {
    std::vector<std::vector<uint8_t>> queued;
    std::vector<int> sent;  // indexes into queued that reach the relay, in order
    const char* why;
  };
  const Row rows[] = {
      {{ipv4_segment(1000, 100), ipv4_segment(1000, 100), ipv4_segment(1000, 100)}, {0},
       "a segment and two retransmissions: one goes out"},
      {{ipv4_segment(1000, 100), ipv4_segment(1100, 100)}, {0, 1}, "different sequence numbers both go"},
      {{ipv4_segment(1000, 100), ipv4_segment(1000, 100, 40001)}, {0, 1}, "different connections both go"},
      {{ipv4_segment(1000, 100), ipv4_segment(1000, 50)}, {0, 1}, "same sequence, other length"},
      {{ipv6_segment(7, 200), ipv4_segment(1, 10), ipv6_segment(7, 200)}, {0, 1}, "IPv6 copy dropped"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    qnc_send_list_ctrl* c = list();
    std::vector<send_unit*> units;
    for (const auto& p : r.queued) units.push_back(queue(c, p));
    std::vector<int> sent;
    while (qn_send_list_queued(c) > 0) {
      send_unit* u = qn_send_list_dequeue(c);
      ASSERT_NE(u, nullptr);
      for (size_t i = 0; i < units.size(); ++i)
        if (units[i] == u) sent.push_back(int(i));
      qn_send_list_delete_duplication(c, u);
      qn_send_list_pool_back(c, u);
    }
    EXPECT_EQ(sent, r.sent);
    EXPECT_EQ(qn_obj_pool_taken(c->pool), 0) << "every unit back in the pool";
  }
}

TEST(SendList, ExhaustionRefusalCancelAndReuse) {
  qnc_send_list_ctrl* c = list();
  std::vector<send_unit*> out;
  for (int i = 0; i < QN_SEND_UNITS; ++i) out.push_back(queue(c, ipv4_segment(uint32_t(i) * 100, 10)));
  EXPECT_EQ(qn_send_list_pool_get(c), nullptr) << "all units out: no waiting";

  // A session ends with units queued; the next one starts with all free.
  send_list_reuse(c);
  EXPECT_EQ(qn_obj_pool_taken(c->pool), 0);

  // Not TCP: refused, and the lock is free afterwards.
  send_unit* u = qn_send_list_pool_get(c);
  std::vector<uint8_t> udp = ipv4_segment(0, 10);
  udp[9] = 17;
  std::memcpy(u->packet, udp.data(), udp.size());
  u->length = int(udp.size());
  EXPECT_EQ(qn_send_list_enqueue_tail(c, u), -1);
  EXPECT_EQ(pthread_mutex_trylock(&c->lock), 0);
  pthread_mutex_unlock(&c->lock);
  // A truncated packet must not be read past its length.
  u->length = 12;
  EXPECT_EQ(hash_calc(u), -1);
  qn_send_list_pool_back(c, u);

  // A waiting writer is released by a cancel and gets nothing.
  std::atomic<bool> done{false};
  send_unit* got = reinterpret_cast<send_unit*>(1);
  std::thread writer([&] {
    got = qn_send_list_dequeue(c);
    done = true;
  });
  qn_send_list_cancel(c);
  writer.join();
  EXPECT_EQ(got, nullptr);
}

// The writer's batch: what one wake-up takes and sends in one write.
TEST(SendList, TakeFillsOneWriteAndDropsCopiesWithinIt) {
  struct Row {
    std::vector<std::vector<uint8_t>> queued;
    int max_bytes;
    std::vector<std::vector<int>> batches;  // indexes into queued, per take
    const char* why;
  };
  const auto seg = [](uint32_t seq) { return ipv4_segment(seq, 960); };  // 1000-byte packets
  const Row rows[] = {
      {{seg(0), seg(1000), seg(2000)}, 16384, {{0, 1, 2}}, "a burst leaves in one take"},
      {{seg(0), seg(1000), seg(2000)}, 2008, {{0, 1}, {2}}, "frames (4-byte header each) fill the limit exactly"},
      {{seg(0), seg(1000), seg(2000)}, 2007, {{0}, {1}, {2}}, "one byte short: the next frame waits"},
      {{seg(0)}, 100, {{0}}, "a unit larger than the limit still goes alone"},
      {{seg(0), seg(0), seg(1000), seg(0)}, 16384, {{0, 2}}, "queued copies of a taken segment are dropped"},
      {{ipv6_segment(7, 200), ipv4_segment(1, 10), ipv6_segment(7, 200)}, 16384, {{0, 1}}, "IPv6 copy dropped"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    qnc_send_list_ctrl* c = list();
    std::vector<send_unit*> units;
    for (const auto& p : r.queued) units.push_back(queue(c, p));
    std::vector<std::vector<int>> batches;
    send_unit* out[QN_SEND_UNITS];
    while (qn_send_list_queued(c) > 0) {
      const int n = qn_send_list_take(c, out, QN_SEND_UNITS, r.max_bytes);
      ASSERT_GT(n, 0);
      std::vector<int> b;
      for (int k = 0; k < n; ++k) {
        for (size_t i = 0; i < units.size(); ++i)
          if (units[i] == out[k]) b.push_back(int(i));
        qn_send_list_delete_duplication(c, out[k]);
        qn_send_list_pool_back(c, out[k]);
      }
      batches.push_back(b);
    }
    EXPECT_EQ(batches, r.batches);
    EXPECT_EQ(qn_obj_pool_taken(c->pool), 0) << "every unit back in the pool";
  }
  qnc_send_list_ctrl* c = list();
  queue(c, seg(0));
  qn_send_list_cancel(c);
  send_unit* out[1];
  EXPECT_EQ(qn_send_list_take(c, out, 1, 16384), 0) << "nothing after a cancel";
  send_list_reuse(c);
}

// Whether a thread sleeps (in the kernel: here, the writer on its condition).
// Waits for a state; the deadline is far beyond any machine's pace and only
// turns a fault into a failure instead of a hang.
template <class Ready>
bool reached(Ready ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// While a thread holds wake-ups (the reader turning one received batch into
// packets), the sleeping writer is woken once a record's worth is queued or
// when the hold ends, not by the first packet, so that one write carries a
// full record; packets of another thread count towards that record.
TEST(SendList, HeldWakeUpsWakeTheWriterWithAFullRecordOrAtTheRelease) {
  const auto seg = [](uint32_t seq) { return ipv4_segment(seq, 960); };  // 1004-byte frames
  struct Row {
    int queued;
    int by_another;  // then queued by a thread that holds nothing
    bool woken_while_held;
    const char* why;
  };
  const Row rows[] = {
      {3, 0, false, "three packets: the release wakes the writer"},
      {17, 0, true, "17 frames fill a record: the writer is woken while the hold lasts"},
      {3, 5, false, "eight frames, five of them another thread's: the release wakes the writer"},
      {3, 14, true, "another thread's frames fill the record: the writer is woken while the hold lasts"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    qnc_send_list_ctrl* c = list();
    std::atomic<pid_t> tid{0};
    std::atomic<bool> woke{false};
    std::thread writer([&] {
      tid = pid_t(syscall(SYS_gettid));
      qn_send_list_wait(c);
      woke = true;
    });
    if (!reached([&] { return tid != 0 && thread_sleeping(tid); })) {
      ADD_FAILURE() << "the writer never went to sleep";
      qn_send_list_cancel(c);
      writer.join();
      send_list_reuse(c);
      continue;
    }
    qn_send_list_hold_wakeups();
    int bytes = 0;
    for (int i = 0; i < r.queued; ++i) {
      queue(c, seg(uint32_t(i) * 1000));
      bytes += 1004;
      if (bytes < QN_RECORD_BYTES) {
        EXPECT_FALSE(woke) << "woken with " << bytes << " bytes queued";
      }
    }
    std::thread([&] {
      for (int i = 0; i < r.by_another; ++i) {
        queue(c, seg(uint32_t(r.queued + i) * 1000));
        bytes += 1004;
        if (bytes < QN_RECORD_BYTES) {
          EXPECT_FALSE(woke) << "woken with " << bytes << " bytes queued";
        }
      }
    }).join();
    if (r.woken_while_held) {
      EXPECT_TRUE(reached([&] { return woke.load(); })) << "not woken while the hold lasts";
    } else {
      EXPECT_FALSE(woke);
    }
    qn_send_list_release_wakeups(c);
    writer.join();
    EXPECT_TRUE(woke);
    send_list_reuse(c);
  }
}

}  // namespace

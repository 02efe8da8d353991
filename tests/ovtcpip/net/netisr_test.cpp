// Input queues: packets dispatched on one thread reach the queue's handler on
// the queue's own thread, in order, and a full queue drops and counts; bare TCP
// acknowledgements without payload may be handled on the dispatching thread
// when that passes no earlier packet.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/netisr.h"
#include "ovtcpip/sys/mbuf.h"
#include "tests/ovtcpip/support/stack_test.h"
#include "tests/support/thread_sleeping.h"

namespace {

using namespace ovtcpip;

// What a test handler saw. One per queue number; registration is for the
// life of the process, so every test uses its own number.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;  // sequence numbers, in handling order
  std::thread::id handler_thread;
  std::atomic<pid_t> handler_tid{0};
  bool hold_first = false;  // the first packet blocks until released
  bool first_entered = false;
  bool released = false;
};
Sink sinks[NETISR_MAX];

template <int N>
void handler(mbuf* m) {
  Sink& s = sinks[N];
  int seq = 0;
  m_copydata(m, 0, sizeof(seq), reinterpret_cast<char*>(&seq));
  m_freem(m);
  std::unique_lock<std::mutex> lock(s.mu);
  s.handler_thread = std::this_thread::get_id();
  s.handler_tid = pid_t(syscall(SYS_gettid));
  if (s.hold_first && !s.first_entered) {
    s.first_entered = true;
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return s.released; });
  }
  s.seen.push_back(seq);
  s.cv.notify_all();
}

mbuf* packet(int seq) {
  mbuf* m = m_gethdr(M_NOWAIT, MT_DATA);
  if (m == nullptr) return nullptr;
  std::memcpy(mtod(m, char*), &seq, sizeof(seq));
  m->m_len = m->m_pkthdr.len = sizeof(seq);
  return m;
}

bool wait_for(Sink& s, size_t count) {
  std::unique_lock<std::mutex> lock(s.mu);
  return s.cv.wait_for(lock, std::chrono::seconds(30), [&] { return s.seen.size() >= count; });
}

int drops_of(packet_queue& q) {
  mtx_lock(&q.ifq_mtx);
  const int d = q.ifq_drops;
  mtx_unlock(&q.ifq_mtx);
  return d;
}

class InputQueue : public ovtcpip_test::StackTest {};

TEST_F(InputQueue, PacketDispatchedToAnIdleQueueIsHandledOnTheQueueThread) {
  constexpr int kNum = 5;
  static packet_queue q;
  q.ifq_maxlen = 1024;
  netisr_register(kNum, handler<kNum>, &q, NETISR_MPSAFE);
  netisr_dispatch(kNum, packet(42));
  ASSERT_TRUE(wait_for(sinks[kNum], 1)) << "an idle queue must not wait for a second packet";
  std::lock_guard<std::mutex> lock(sinks[kNum].mu);
  EXPECT_EQ(sinks[kNum].seen, std::vector<int>{42});
  EXPECT_NE(sinks[kNum].handler_thread, std::this_thread::get_id());
}

TEST_F(InputQueue, FullQueueDropsAndCountsThenDrainsInOrder) {
  constexpr int kNum = 6;
  static packet_queue q;
  q.ifq_maxlen = 1024;
  Sink& s = sinks[kNum];
  s.hold_first = true;
  netisr_register(kNum, handler<kNum>, &q, NETISR_MPSAFE);

  // Packet 0 is taken off the queue and holds the thread in its handler.
  netisr_dispatch(kNum, packet(0));
  {
    std::unique_lock<std::mutex> lock(s.mu);
    ASSERT_TRUE(s.cv.wait_for(lock, std::chrono::seconds(30), [&] { return s.first_entered; }));
  }
  for (int i = 1; i <= 1024; i++) netisr_dispatch(kNum, packet(i));
  EXPECT_EQ(drops_of(q), 0);
  netisr_dispatch(kNum, packet(1025));
  EXPECT_EQ(drops_of(q), 1) << "the 1025th queued packet is dropped";

  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.released = true;
  }
  s.cv.notify_all();
  ASSERT_TRUE(wait_for(s, 1025));
  std::lock_guard<std::mutex> lock(s.mu);
  ASSERT_EQ(s.seen.size(), 1025u);
  for (int i = 0; i < 1025; i++) ASSERT_EQ(s.seen[static_cast<size_t>(i)], i);
}

TEST_F(InputQueue, ManyDispatchingThreadsLoseNothingBelowTheLimit) {
  constexpr int kNum = 7;
  static packet_queue q;
  q.ifq_maxlen = 1 << 20;
  netisr_register(kNum, handler<kNum>, &q, NETISR_MPSAFE);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++)
    senders.emplace_back([t] {
      for (int i = 0; i < kEach; i++) netisr_dispatch(kNum, packet(t * kEach + i));
    });
  for (auto& t : senders) t.join();
  ASSERT_TRUE(wait_for(sinks[kNum], kThreads * kEach));
  std::lock_guard<std::mutex> lock(sinks[kNum].mu);
  std::vector<int> seen = sinks[kNum].seen;
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < kThreads * kEach; i++) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
  EXPECT_EQ(drops_of(q), 0);
}

// Where each packet was handled: on the dispatching thread or not.
struct Where {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> threads;
};
Where where[NETISR_MAX];

template <int N>
void where_handler(mbuf* m) {
  m_freem(m);
  std::lock_guard<std::mutex> lock(where[N].mu);
  where[N].threads.push_back(std::this_thread::get_id());
  where[N].cv.notify_all();
}

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// An IP packet carrying a TCP header of `header` bytes with `flags` and
// `data` bytes after it.
std::vector<uint8_t> tcp_packet(int version, int header, int data, uint8_t flags = kAck) {
  const int ip = version == 6 ? 40 : 20;
  std::vector<uint8_t> p(size_t(ip + header + data), 0);
  if (version == 6) {
    p[0] = 0x60;
    p[4] = uint8_t((header + data) >> 8);
    p[5] = uint8_t(header + data);
    p[6] = 6;
  } else {
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[9] = 6;
  }
  p[size_t(ip) + 12] = uint8_t((header / 4) << 4);
  p[size_t(ip) + 13] = flags;
  return p;
}

mbuf* raw(const std::vector<uint8_t>& b) {
  mbuf* m = m_gethdr(M_NOWAIT, MT_DATA);
  if (m == nullptr) return nullptr;
  std::memcpy(mtod(m, char*), b.data(), b.size());
  m->m_len = m->m_pkthdr.len = int(b.size());
  return m;
}

// A queue that asks for it has TCP segments without payload handled on the
// dispatching thread; everything else, and every packet of a queue that did
// not ask, goes to the queue's own thread.
TEST_F(InputQueue, SegmentsWithoutPayloadAreHandledOnTheDispatchingThread) {
  constexpr int kDirect = 8, kQueued = 9;
  static packet_queue qd, qq;
  qd.ifq_maxlen = qq.ifq_maxlen = 64;
  netisr_register(kDirect, where_handler<kDirect>, &qd, NETISR_MPSAFE | NETISR_DIRECT_TCP);
  netisr_register(kQueued, where_handler<kQueued>, &qq, NETISR_MPSAFE);
  std::vector<uint8_t> fragment = tcp_packet(4, 20, 0);
  fragment[6] = 0x20;  // more fragments
  std::vector<uint8_t> extension = tcp_packet(6, 20, 0);
  extension[6] = 0;  // hop-by-hop options first
  std::vector<uint8_t> udp = tcp_packet(6, 20, 0);
  udp[6] = 17;
  std::vector<uint8_t> truncated = tcp_packet(6, 20, 0);
  truncated.resize(50);
  struct Row {
    const char* why;
    int queue;
    std::vector<uint8_t> packet;
    bool direct;
  };
  const Row rows[] = {
      {"IPv6 acknowledgement", kDirect, tcp_packet(6, 20, 0), true},
      {"IPv6 acknowledgement with timestamps", kDirect, tcp_packet(6, 32, 0), true},
      {"IPv6 segment with one data byte", kDirect, tcp_packet(6, 20, 1), false},
      {"IPv4 acknowledgement", kDirect, tcp_packet(4, 20, 0), true},
      {"IPv4 segment with data", kDirect, tcp_packet(4, 20, 100), false},
      {"IPv4 fragment", kDirect, fragment, false},
      {"IPv6 extension header before TCP", kDirect, extension, false},
      {"UDP", kDirect, udp, false},
      {"TCP header cut short", kDirect, truncated, false},
      {"FIN without data", kDirect, tcp_packet(4, 20, 0, kFin | kAck), false},
      {"RST", kDirect, tcp_packet(6, 20, 0, kRst | kAck), false},
      {"SYN", kDirect, tcp_packet(4, 20, 0, kSyn), false},
      {"acknowledgement to a queue that did not ask", kQueued, tcp_packet(6, 20, 0), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    Where& w = where[r.queue];
    size_t before;
    {
      std::lock_guard<std::mutex> lock(w.mu);
      before = w.threads.size();
    }
    // The queue's thread counts as busy until it has found its queue empty
    // after the last row's packet; an acknowledgement waits behind that.
    packet_queue* q = r.queue == kDirect ? &qd : &qq;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      mtx_lock(&q->ifq_mtx);
      const bool idle = q->ifq_head == nullptr && !netisrs[r.queue].ni_busy;
      mtx_unlock(&q->ifq_mtx);
      if (idle) break;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the queue's thread never went idle";
      std::this_thread::yield();
    }
    netisr_dispatch(r.queue, raw(r.packet));
    std::unique_lock<std::mutex> lock(w.mu);
    ASSERT_TRUE(w.cv.wait_for(lock, std::chrono::seconds(30), [&] { return w.threads.size() > before; }));
    EXPECT_EQ(w.threads.back() == std::this_thread::get_id(), r.direct);
  }
}

// A bare acknowledgement never passes packets of its queue that wait or are
// being handled: it is queued behind them instead.
std::mutex gate_mu;
std::condition_variable gate_cv;
bool gate_open = false;
std::vector<int> gate_order;  // payload length of each packet, in handling order
bool gate_handling = false;

void gate_handler(mbuf* m) {
  const int len = m->m_pkthdr.len;
  m_freem(m);
  std::unique_lock<std::mutex> lock(gate_mu);
  // Only data waits at the gate: an acknowledgement handled on the
  // dispatching thread must not stall the test.
  if (len > 40) {
    gate_handling = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [] { return gate_open; });
  }
  gate_order.push_back(len - 40);
  gate_cv.notify_all();
}

TEST_F(InputQueue, AnAcknowledgementWaitsBehindPacketsOfItsQueue) {
  constexpr int kGate = 10;
  static packet_queue q;
  q.ifq_maxlen = 64;
  netisr_register(kGate, gate_handler, &q, NETISR_MPSAFE | NETISR_DIRECT_TCP);
  // The first data segment is being handled (held at the gate), the second waits.
  netisr_dispatch(kGate, raw(tcp_packet(4, 20, 100)));
  {
    std::unique_lock<std::mutex> lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(60), [] { return gate_handling; }));
  }
  netisr_dispatch(kGate, raw(tcp_packet(4, 20, 0)));
  netisr_dispatch(kGate, raw(tcp_packet(4, 20, 60)));
  netisr_dispatch(kGate, raw(tcp_packet(4, 20, 0)));
  std::unique_lock<std::mutex> lock(gate_mu);
  gate_open = true;
  gate_cv.notify_all();
  ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(60), [] { return gate_order.size() == 4; }));
  EXPECT_EQ(gate_order, (std::vector<int>{100, 0, 60, 0}));
}

// The tunnel's marks: how deep the calling thread holds its output, and how
// many holds and releases each thread made (input threads of earlier tests
// may still be ending their last run).
thread_local int output_held = 0;
std::mutex marks_mu;
std::map<std::thread::id, std::pair<int, int>> marks;  // holds, releases
void hold_mark() {
  ++output_held;
  std::lock_guard<std::mutex> lock(marks_mu);
  ++marks[std::this_thread::get_id()].first;
}
void release_mark() {
  --output_held;
  std::lock_guard<std::mutex> lock(marks_mu);
  ++marks[std::this_thread::get_id()].second;
}

std::mutex run_mu;
std::condition_variable run_cv;
bool run_open = false, run_first_in = false;
std::thread::id run_thread;
std::vector<int> run_held;  // output_held as each packet was handled

void run_handler(mbuf* m) {
  m_freem(m);
  std::unique_lock<std::mutex> lock(run_mu);
  run_thread = std::this_thread::get_id();
  if (!run_first_in) {
    run_first_in = true;
    run_cv.notify_all();
    run_cv.wait(lock, [] { return run_open; });
  }
  run_held.push_back(output_held);
  run_cv.notify_all();
}

// The queue's thread handles the packets it finds waiting as runs under the
// tunnel's hold, so that what it sends in answer can leave together: no run
// is longer than 16 packets, and the hold ends once the queue is empty, so
// nothing the stack sent waits for a packet that may never come.
TEST_F(InputQueue, PacketsAreHandledInShortRunsUnderTheTunnelsHold) {
  constexpr int kRun = 11;
  static packet_queue q;
  q.ifq_maxlen = 64;
  ovtcpip_set_qn_output_marks(hold_mark, release_mark);
  netisr_register(kRun, run_handler, &q, NETISR_MPSAFE);
  netisr_dispatch(kRun, packet(0));
  {
    std::unique_lock<std::mutex> lock(run_mu);
    ASSERT_TRUE(run_cv.wait_for(lock, std::chrono::seconds(60), [] { return run_first_in; }));
  }
  for (int i = 1; i < 40; i++) netisr_dispatch(kRun, packet(i));
  std::thread::id queue_thread;
  {
    std::unique_lock<std::mutex> lock(run_mu);
    run_open = true;
    run_cv.notify_all();
    ASSERT_TRUE(run_cv.wait_for(lock, std::chrono::seconds(60), [] { return run_held.size() == 40; }));
    queue_thread = run_thread;
  }
  const auto of_queue = [&] {
    std::lock_guard<std::mutex> lock(marks_mu);
    return marks[queue_thread];
  };
  // The last release comes after the last handler has returned.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (of_queue().second < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the hold was never released";
    std::this_thread::yield();
  }
  ovtcpip_set_qn_output_marks(nullptr, nullptr);
  EXPECT_EQ(run_held, std::vector<int>(40, 1)) << "every packet handled under one hold";
  EXPECT_EQ(of_queue(), std::make_pair(3, 3)) << "40 packets in runs of at most 16";
}

// A bare acknowledgement handled on the dispatching thread is handled inside
// the tunnel's hold, like a run of the queue's thread: what the stack sends
// in answer leaves after the handler has given up the stack's locks.
std::atomic<int> direct_held{-1};
std::atomic<bool> direct_on_dispatcher{false};
std::thread::id direct_dispatcher;

void direct_handler(mbuf* m) {
  m_freem(m);
  direct_on_dispatcher = std::this_thread::get_id() == direct_dispatcher;
  direct_held = output_held;
}

TEST_F(InputQueue, AcknowledgementOnTheDispatchingThreadIsHandledInsideAHold) {
  constexpr int kNum = 13;
  static packet_queue q;
  q.ifq_maxlen = 64;
  netisr_register(kNum, direct_handler, &q, NETISR_MPSAFE | NETISR_DIRECT_TCP);
  direct_dispatcher = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(marks_mu);
    marks.erase(direct_dispatcher);
  }
  ovtcpip_set_qn_output_marks(hold_mark, release_mark);
  netisr_dispatch(kNum, raw(tcp_packet(6, 20, 0)));
  ovtcpip_set_qn_output_marks(nullptr, nullptr);
  EXPECT_TRUE(direct_on_dispatcher) << "a bare acknowledgement to an idle queue";
  EXPECT_EQ(direct_held, 1) << "handled inside the hold";
  EXPECT_EQ(output_held, 0) << "and released before the dispatch returns";
  std::lock_guard<std::mutex> lock(marks_mu);
  EXPECT_EQ(marks[direct_dispatcher], std::make_pair(1, 1));
}

// A thread holding its dispatches (a receive pass handing on a batch) wakes
// the queue's thread once a run's worth of packets waits or when it
// releases, not for the first packet of the batch; nested holds wake at the
// outer release. Nothing is lost or reordered.
TEST_F(InputQueue, HeldDispatchesWakeTheQueueOnceForTheBatch) {
  constexpr int kNum = 12;
  static packet_queue q;
  q.ifq_maxlen = 64;
  netisr_register(kNum, handler<kNum>, &q, NETISR_MPSAFE);
  Sink& s = sinks[kNum];
  unsigned long last = if_counter_get(isrstat.isrs_swi_count);
  // Wake-ups sent since the last look.
  const auto woken = [&last] {
    const unsigned long now = if_counter_get(isrstat.isrs_swi_count);
    const unsigned long n = now - last;
    last = now;
    return n;
  };
  int next = 0;
  const auto dispatch = [&next](int n) {
    for (int i = 0; i < n; i++) netisr_dispatch(kNum, packet(next++));
  };

  netisr_hold_dispatch();
  dispatch(5);
  EXPECT_EQ(woken(), 0u) << "a held batch of 5";
  netisr_release_dispatch();
  EXPECT_EQ(woken(), 1u) << "the release wakes the queue's thread";
  ASSERT_TRUE(wait_for(s, 5));

  // With the queue's thread asleep, 16 waiting packets wake it while the
  // hold lasts.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!thread_sleeping(s.handler_tid)) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the queue's thread never went to sleep";
    std::this_thread::yield();
  }
  netisr_hold_dispatch();
  dispatch(15);
  EXPECT_EQ(woken(), 0u) << "15 held packets";
  dispatch(1);
  EXPECT_EQ(woken(), 1u) << "16 held packets";
  ASSERT_TRUE(wait_for(s, 21)) << "16 waiting packets are handled while the hold lasts";
  netisr_release_dispatch();
  EXPECT_EQ(woken(), 0u) << "nothing more owed";

  netisr_hold_dispatch();
  netisr_hold_dispatch();
  dispatch(1);
  netisr_release_dispatch();
  EXPECT_EQ(woken(), 0u) << "an inner release";
  netisr_release_dispatch();
  EXPECT_EQ(woken(), 1u) << "the outer release";
  ASSERT_TRUE(wait_for(s, 22));

  dispatch(1);
  EXPECT_EQ(woken(), 1u) << "unheld, the packet that ends the emptiness wakes it";
  ASSERT_TRUE(wait_for(s, 23));
  std::lock_guard<std::mutex> lock(s.mu);
  ASSERT_EQ(s.seen.size(), 23u);
  for (int i = 0; i < 23; i++) EXPECT_EQ(s.seen[size_t(i)], i);
}

TEST_F(InputQueue, UnregisteredQueueNumberDropsAndCounts) {
  const unsigned long drops = if_counter_get(isrstat.isrs_drop);
  const unsigned long count = if_counter_get(isrstat.isrs_count);
  netisr_dispatch(30, packet(1));
  netisr_dispatch(NETISR_MAX + 3, packet(2));
  EXPECT_EQ(if_counter_get(isrstat.isrs_drop) - drops, 2u);
  EXPECT_EQ(if_counter_get(isrstat.isrs_count) - count, 2u);
  // Both packets are freed: the fixture checks the mbuf zone.
}

}  // namespace

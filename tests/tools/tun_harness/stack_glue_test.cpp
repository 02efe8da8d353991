// The glue between the stack's tunnel interface and a packet peer, without a
// kernel device: what the stack sends reaches the sink whole, held output
// leaves at its release in the order it was sent, a sender never waits for
// another's sink call, and received packets go to the IPv6 input queue.

#include "tools/tun_harness/stack_glue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/netisr.h"
#include "ovtcpip/netinet6/scope6_var.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/mbuf.h"
#include "tests/ovtcpip/support/stack_test.h"

namespace {

namespace glue = tun_harness::stack_glue;

class StackGlue : public ovtcpip_test::StackTest {
 protected:
  static void SetUpTestSuite() {
    ovtcpip_test::StackTest::SetUpTestSuite();
    ovtcpip::tcpip_module_init(nullptr);
    ovtcpip::scope6_init();  // IPv6 input's init does it at start-up; idempotent
  }
  void TearDown() override {
    glue::set_output(nullptr);
    ovtcpip_test::StackTest::TearDown();
  }
};

const std::array<std::uint8_t, 16> kStackAddress = {0xfd, 0x00, 0x74, 0x61, 0x72, 0x6e, 0, 0,
                                                   0,    0,    0,    0,    0,    0,    0, 1};

TEST_F(StackGlue, StartGivesTunTheAddressWithItsLinkUp) {
  ASSERT_EQ(glue::start(kStackAddress), 0);
  EXPECT_EQ(ovtcpip::if_link_state_get(ovtcpip::tun0_ifp), ovtcpip::LINK_STATE_UP);
  glue::link_down();
  EXPECT_EQ(ovtcpip::if_link_state_get(ovtcpip::tun0_ifp), ovtcpip::LINK_STATE_DOWN);
}

TEST_F(StackGlue, StackOutputReachesTheSinkAsOneFlatPacket) {
  ASSERT_EQ(glue::start(kStackAddress), 0);
  std::vector<std::vector<std::uint8_t>> got;
  glue::set_output([&](std::span<const std::uint8_t> p) { got.emplace_back(p.begin(), p.end()); });

  ovtcpip::mbuf* m = ovtcpip::m_getcl(ovtcpip::M_NOWAIT, ovtcpip::MT_DATA, ovtcpip::M_PKTHDR);
  ASSERT_NE(m, nullptr);
  m->m_next = ovtcpip::m_get(ovtcpip::M_NOWAIT, ovtcpip::MT_DATA);
  ASSERT_NE(m->m_next, nullptr);
  for (int i = 0; i < 1400; i++) mtod(m, std::uint8_t*)[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 100; i++) mtod(m->m_next, std::uint8_t*)[i] = static_cast<std::uint8_t>(1400 + i);
  m->m_len = 1400;
  m->m_next->m_len = 100;
  m->m_pkthdr.len = 1500;
  EXPECT_EQ(ovtcpip::tun0_ifp->if_output(ovtcpip::tun0_ifp, m, nullptr, nullptr), 0);

  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 1500u);
  for (int i = 0; i < 1500; i++) ASSERT_EQ(got[0][static_cast<size_t>(i)], static_cast<std::uint8_t>(i));
  EXPECT_EQ(glue::output_too_big(), 0u);
}

// ---- held output and concurrent senders ----

// Sent through tun0 as the stack sends: `who` names the sender, `seq` its
// order.
void send_numbered(std::uint8_t who, std::uint32_t seq) {
  ovtcpip::mbuf* m = ovtcpip::m_gethdr(ovtcpip::M_NOWAIT, ovtcpip::MT_DATA);
  ASSERT_NE(m, nullptr);
  std::uint8_t* p = mtod(m, std::uint8_t*);
  p[0] = who;
  std::memcpy(p + 1, &seq, sizeof seq);
  m->m_len = m->m_pkthdr.len = 1 + sizeof seq;
  EXPECT_EQ(ovtcpip::tun0_ifp->if_output(ovtcpip::tun0_ifp, m, nullptr, nullptr), 0);
}

struct Numbered {
  std::uint8_t who;
  std::uint32_t seq;
  bool operator==(const Numbered&) const = default;
};

Numbered numbered(std::span<const std::uint8_t> p) {
  Numbered n{};
  if (p.size() != 5) return {0xff, 0};
  n.who = p[0];
  std::memcpy(&n.seq, p.data() + 1, sizeof n.seq);
  return n;
}

// A sink that records what reaches it and on which thread, and can be shut:
// while shut, every call waits in it until it opens.
class Sink {
 public:
  glue::packet_sink fn() {
    return [this](std::span<const std::uint8_t> p) {
      std::unique_lock<std::mutex> lock(mu_);
      got_.push_back(numbered(p));
      writers_.push_back(std::this_thread::get_id());
      in_call_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !shut_; });
      in_call_ = false;
    };
  }
  void shut() {
    std::lock_guard<std::mutex> lock(mu_);
    shut_ = true;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    shut_ = false;
    changed_.notify_all();
  }
  // Waits for a call to be in the sink; false when none comes (a fault).
  bool wait_in_call() {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return in_call_; });
  }
  std::vector<Numbered> got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  std::vector<std::thread::id> writers() {
    std::lock_guard<std::mutex> lock(mu_);
    return writers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool shut_ = false;
  bool in_call_ = false;
  std::vector<Numbered> got_;
  std::vector<std::thread::id> writers_;
};

// A flag another thread raises, waited for with a bound far beyond any
// machine's pace: only a sender stuck behind another's sink call misses it.
class Flag {
 public:
  void raise() {
    std::lock_guard<std::mutex> lock(mu_);
    up_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return up_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
};

TEST_F(StackGlue, HeldOutputLeavesInOrderAtTheOutermostRelease) {
  ASSERT_EQ(glue::start(kStackAddress), 0);
  Sink sink;
  glue::set_output(sink.fn());

  ovtcpip::qn_output_mark* outer = ovtcpip::ovtcpip_qn_output_hold();
  ASSERT_NE(outer, nullptr) << "the glue installs no output marks";
  send_numbered(1, 0);
  send_numbered(1, 1);
  ovtcpip::qn_output_mark* inner = ovtcpip::ovtcpip_qn_output_hold();
  ASSERT_NE(inner, nullptr);
  send_numbered(1, 2);
  inner();
  EXPECT_TRUE(sink.got().empty()) << "an inner release let held output go";
  send_numbered(1, 3);
  EXPECT_TRUE(sink.got().empty());
  outer();
  EXPECT_EQ(sink.got(), (std::vector<Numbered>{{1, 0}, {1, 1}, {1, 2}, {1, 3}}));

  // Nothing held any more: the next packet leaves before its send returns.
  send_numbered(1, 4);
  EXPECT_EQ(sink.got().size(), 5u);
}

TEST_F(StackGlue, SetOutputDropsWhatIsHeldForTheOldSink) {
  ASSERT_EQ(glue::start(kStackAddress), 0);
  Sink old_sink, new_sink;
  glue::set_output(old_sink.fn());
  ovtcpip::qn_output_mark* release = ovtcpip::ovtcpip_qn_output_hold();
  ASSERT_NE(release, nullptr);
  send_numbered(2, 0);
  send_numbered(2, 1);
  glue::set_output(new_sink.fn());
  send_numbered(2, 2);
  release();
  EXPECT_TRUE(old_sink.got().empty());
  EXPECT_EQ(new_sink.got(), (std::vector<Numbered>{{2, 2}}));
}

// A sender that finds another thread in the sink returns at once: the one in
// the sink writes its packet too, after its own, once the sink lets it go.
TEST_F(StackGlue, ASenderNeverWaitsForAnotherThreadsSinkCall) {
  ASSERT_EQ(glue::start(kStackAddress), 0);
  Sink sink;
  glue::set_output(sink.fn());
  sink.shut();
  std::thread first([] { send_numbered(1, 0); });
  const std::thread::id first_id = first.get_id();
  ASSERT_TRUE(sink.wait_in_call());

  Flag unheld_returned, held_returned;
  std::thread unheld([&] {
    send_numbered(2, 0);
    unheld_returned.raise();
  });
  std::thread held([&] {
    ovtcpip::qn_output_run run;
    send_numbered(3, 0);
    send_numbered(3, 1);
    run.give_up();
    held_returned.raise();
  });
  const bool unheld_ok = unheld_returned.wait();
  const bool held_ok = held_returned.wait();
  EXPECT_TRUE(unheld_ok) << "an unheld sender waited for another's sink call";
  EXPECT_TRUE(held_ok) << "a release waited for another's sink call";
  EXPECT_EQ(sink.got().size(), 1u);
  sink.open();
  first.join();
  unheld.join();
  held.join();

  const std::vector<Numbered> got = sink.got();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Numbered{1, 0}));
  // The other two were sent in either order, each in its own order.
  const std::vector<Numbered> rest(got.begin() + 1, got.end());
  const auto at = [&](Numbered n) { return std::find(rest.begin(), rest.end(), n) - rest.begin(); };
  EXPECT_LT(at({2, 0}), 3);
  EXPECT_LT(at({3, 0}), at({3, 1}));
  EXPECT_LT(at({3, 1}), 3);
  for (std::thread::id w : sink.writers()) EXPECT_EQ(w, first_id) << "not written by the one in the sink";
}

// set_output while another thread is in the old sink: once it returns, the
// old sink is called no more, whatever was waiting behind that call.
TEST_F(StackGlue, SetOutputReturnsOnceTheOldSinkIsLeftForGood) {
  ASSERT_EQ(glue::start(kStackAddress), 0);
  Sink old_sink, new_sink;
  glue::set_output(old_sink.fn());
  old_sink.shut();
  std::thread first([] { send_numbered(1, 0); });
  ASSERT_TRUE(old_sink.wait_in_call());
  std::thread second([] { send_numbered(2, 0); });  // behind the call in the sink
  size_t old_calls_at_return = 0;
  Flag replaced;
  std::thread replacer([&] {
    glue::set_output(new_sink.fn());
    old_calls_at_return = old_sink.got().size();
    replaced.raise();
  });
  // Give the replacer time to reach the sink's lock; the checks hold however
  // far it got.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  old_sink.open();
  ASSERT_TRUE(replaced.wait());
  replacer.join();
  first.join();
  second.join();
  send_numbered(3, 0);
  EXPECT_EQ(old_sink.got().size(), old_calls_at_return);
  const std::vector<Numbered> fresh = new_sink.got();
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh.back(), (Numbered{3, 0}));
  EXPECT_LE(old_sink.got().size() + fresh.size(), 3u) << "a packet reached both sinks";
}

// Threads send numbered packets at once, some inside holds (nested too), and
// the sink is slow whenever one of them is the writer: every packet reaches
// the sink exactly once, each thread's in the order it sent them.
TEST_F(StackGlue, ConcurrentSendersEachReachTheSinkOnceAndInOrder) {
  ASSERT_EQ(glue::start(kStackAddress), 0);
  constexpr int kThreads = 4;
  constexpr std::uint32_t kPackets = 300;
  std::mutex mu;
  std::vector<Numbered> got;
  std::atomic<std::thread::id> slow_writer{};
  glue::set_output([&](std::span<const std::uint8_t> p) {
    {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(numbered(p));
    }
    if (std::this_thread::get_id() == slow_writer.load())
      for (int i = 0; i < 50; i++) std::this_thread::yield();
  });
  std::atomic<int> ready{0};
  const auto sender = [&](std::uint8_t who) {
    if (who == 0) slow_writer.store(std::this_thread::get_id());
    ready.fetch_add(1);
    while (ready.load() < kThreads) std::this_thread::yield();
    for (std::uint32_t seq = 0; seq < kPackets;) {
      switch (who) {
        case 1: {  // runs of five inside one hold
          ovtcpip::qn_output_run run;
          for (int i = 0; i < 5 && seq < kPackets; i++) send_numbered(who, seq++);
          break;
        }
        case 2: {  // a hold nested in a hold
          ovtcpip::qn_output_run outer;
          send_numbered(who, seq++);
          {
            ovtcpip::qn_output_run inner;
            for (int i = 0; i < 3 && seq < kPackets; i++) send_numbered(who, seq++);
          }
          if (seq < kPackets) send_numbered(who, seq++);
          break;
        }
        default:
          send_numbered(who, seq++);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) threads.emplace_back(sender, static_cast<std::uint8_t>(t));
  for (std::thread& t : threads) t.join();

  // Every sender has returned and no hold is left: nothing may still wait.
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(got.size(), kThreads * kPackets);
  std::vector<std::uint32_t> next(kThreads, 0);
  for (const Numbered& n : got) {
    ASSERT_LT(n.who, kThreads);
    ASSERT_EQ(n.seq, next[n.who]) << "sender " << int{n.who};
    next[n.who]++;
  }
}

TEST(StackGlueInput, ReceivedPacketsAreDispatchedToTheIpv6Queue) {
  ovtcpip_test::start_kernel_runtime();
  ovtcpip::tcpip_module_init(nullptr);
  const unsigned long before = ovtcpip::if_counter_get(ovtcpip::isrstat.isrs_count);
  const std::vector<std::uint8_t> packet(60, 0x60);
  glue::input(packet);
  glue::input({});  // nothing to deliver: not dispatched
  EXPECT_EQ(ovtcpip::if_counter_get(ovtcpip::isrstat.isrs_count) - before, 1u);
}

}  // namespace

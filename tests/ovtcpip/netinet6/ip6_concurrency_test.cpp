// The IPv6 layer across threads: several senders at once (as application
// threads, TCP timers and the input thread send), and input arriving through
// the IPv6 input queue's own thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ovtcpip/net/netisr.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/protosw.h"

#include "tests/ovtcpip/netinet6/ip6_test_util.h"

namespace {

using namespace ip6_test;

std::mutex sent_mu;
std::vector<Bytes> shared_sent;

int locked_capture(mbuf* m) {
  Bytes b = from_mbuf(m);
  std::lock_guard<std::mutex> lock(sent_mu);
  shared_sent.push_back(std::move(b));
  return 0;
}

class Ip6Concurrency : public Ip6Test {
 protected:
  void SetUp() override {
    Ip6Test::SetUp();
    shared_sent.clear();
    ovtcpip_set_qn_output(locked_capture);
  }
};

TEST_F(Ip6Concurrency, ParallelSendersKeepPacketsAndCountersWhole) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  const uint64_t local_out = ip6stat_get(ip6stat.local_out);
  const uint64_t fragmented = ip6stat_get(ip6stat.fragmented);
  const uint64_t out_fragments = ip6stat_get(ip6stat.out_fragments);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; i++) {
        // Every other packet needs two fragments.
        const size_t payload = i % 2 ? 2000 : 200;
        Bytes p = packet(IPPROTO_UDP, pattern(payload, static_cast<uint8_t>(t)), kLocal, kPeer);
        mbuf* m = to_mbuf(p);
        m->m_pkthdr.rcvif = nullptr;
        EXPECT_EQ(ip6_output(m, nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  constexpr uint64_t kPackets = kThreads * kPerThread;
  EXPECT_EQ(ip6stat_get(ip6stat.local_out), local_out + kPackets);
  EXPECT_EQ(ip6stat_get(ip6stat.fragmented), fragmented + kPackets / 2);
  EXPECT_EQ(ip6stat_get(ip6stat.out_fragments), out_fragments + kPackets);
  std::lock_guard<std::mutex> lock(sent_mu);
  EXPECT_EQ(shared_sent.size(), kPackets / 2 + kPackets);
  for (const Bytes& p : shared_sent) EXPECT_EQ(get16(p, 4) + 40u, p.size());
  shared_sent.clear();
}

std::atomic<int> queue_deliveries{0};
std::atomic<int> queue_offset{-1};

int counting_input(mbuf** mp, int* offp, int) {
  queue_offset.store(*offp);
  queue_deliveries.fetch_add(1);
  m_freem(*mp);
  *mp = nullptr;
  return IPPROTO_DONE;
}

// Packets the tunnel puts on queue 27 reach the upper layer on the queue's
// own thread.
TEST_F(Ip6Concurrency, InputQueueDeliversThroughIp6Input) {
  uint8_t saved_protox[256];
  std::memcpy(saved_protox, ip6_protox, sizeof(saved_protox));
  pr_input6_t* const saved_input = inet6sw[1].pr_input.v6;
  inet6sw[1].pr_input.v6 = counting_input;
  ip6_protox[kTestProto] = 1;
  queue_deliveries = 0;
  constexpr int kPackets = 20;
  for (int i = 0; i < kPackets; i++)
    netisr_dispatch(NETISR_IPV6, to_mbuf(packet(kTestProto, pattern(64))));
  // Generous bound: the queue thread only has to run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (queue_deliveries.load() < kPackets && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(queue_deliveries.load(), kPackets);
  EXPECT_EQ(queue_offset.load(), 40);
  inet6sw[1].pr_input.v6 = saved_input;
  std::memcpy(ip6_protox, saved_protox, sizeof(saved_protox));
}

}  // namespace

// The IPv6 layer across threads: several senders at once (as application
// threads, TCP timers and the input thread send), and input arriving through
// the IPv6 input queue's own thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ovtcpip/net/netisr.h"
#include "ovtcpip/netinet/icmp6.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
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

int set_tunnel_address(const in6_addr& a) {
  sockaddr_in6 s{};
  s.sin6_len = sizeof(s);
  s.sin6_family = AF_INET6;
  s.sin6_addr = a;
  return ovtcpip_set_if_ipaddr(reinterpret_cast<sockaddr*>(&s), sizeof(s), 0);
}

// A new tunnel address retires the old one while other threads bind to an
// address, or answer a packet from the address it was sent to: whatever they
// read of the address's state must be whole (ThreadSanitizer watches), and
// an answer never leaves from an address that was never ours.
TEST_F(Ip6Concurrency, AddressReplacementRacesBindsAndReplies) {
  constexpr int kReplacements = 150;
  const in6_addr kNext = doc6(3);
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::atomic<long> binds{0}, replies{0};
  std::thread replacer([&] {
    for (int i = 0; i < kReplacements; i++) {
      // Each replacement overlaps some work of both other threads.
      const long b0 = binds, r0 = replies;
      while (binds == b0 || replies == r0) std::this_thread::yield();
      if (set_tunnel_address(i % 2 == 0 ? kNext : kLocal) != 0) odd++;
    }
    stop = true;
  });
  std::thread binder([&] {
    while (!stop) {
      int error = 0;
      int fd = ovtcpip_socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &error);
      if (fd < 0) {
        odd++;
        continue;
      }
      sockaddr_in6 ours{};
      ours.sin6_len = sizeof(ours);
      ours.sin6_family = AF_INET6;
      ours.sin6_addr = kLocal;
      if (ovtcpip_bind(fd, reinterpret_cast<sockaddr*>(&ours), sizeof(ours), &error) != 0 &&
          error != EADDRNOTAVAIL)
        odd++;
      ovtcpip_close(fd, &error);
      binds++;
    }
  });
  std::thread replier([&] {
    while (!stop) {
      for (const in6_addr& dst : {kLocal, kNext}) {
        mbuf* m = to_mbuf(packet(IPPROTO_UDP, pattern(16), kPeer, dst));
        m->m_pkthdr.rcvif = tun0_ifp;
        icmp6_error(m, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT, 0);
      }
      replies++;
    }
  });
  replacer.join();
  binder.join();
  replier.join();
  ASSERT_EQ(set_tunnel_address(kLocal), 0);
  EXPECT_EQ(odd.load(), 0);
  std::lock_guard<std::mutex> lock(sent_mu);
  EXPECT_FALSE(shared_sent.empty()) << "replies were sent meanwhile";
  for (const Bytes& p : shared_sent) {
    in6_addr src;
    std::memcpy(&src, p.data() + 8, sizeof(src));
    EXPECT_TRUE(IN6_ARE_ADDR_EQUAL(&src, &kLocal) || IN6_ARE_ADDR_EQUAL(&src, &kNext));
  }
  shared_sent.clear();
}

// A UDP datagram to port, checksummed over the IPv6 pseudo-header.
Bytes udp_to(uint16_t port, const Bytes& data) {
  Bytes u(8);
  put16(u, 0, 5000);
  put16(u, 2, port);
  put16(u, 4, static_cast<uint16_t>(8 + data.size()));
  u.insert(u.end(), data.begin(), data.end());
  uint32_t sum = 0;
  for (const in6_addr* a : {&kPeer, &kLocal})
    for (int i = 0; i < 16; i += 2)
      sum += static_cast<uint32_t>(a->s6_addr[i] << 8 | a->s6_addr[i + 1]);
  sum += static_cast<uint32_t>(u.size()) + IPPROTO_UDP;
  for (size_t i = 0; i < u.size(); i += 2)
    sum += static_cast<uint32_t>(u[i] << 8 | (i + 1 < u.size() ? u[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put16(u, 6, static_cast<uint16_t>(~sum));
  return packet(IPPROTO_UDP, u, kPeer, kLocal);
}

// The application turns receive timestamps on and off while datagrams come
// in: input reads the option under the socket lock (ThreadSanitizer
// watches), and every datagram arrives whatever the option was.
TEST_F(Ip6Concurrency, TimestampOptionChangesWhileDatagramsArrive) {
  ovtcpip_set_qn_output(capture_hook);
  int error = 0;
  const int fd = ovtcpip_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &error);
  ASSERT_GE(fd, 0) << error;
  sockaddr_in6 a{};
  a.sin6_len = sizeof(a);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(7400);
  ASSERT_EQ(ovtcpip_bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a), &error), 0) << error;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread setter([&] {
    int v = 0;
    while (!stop.load()) {
      v ^= 1;
      int e = 0;
      ovtcpip_setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &v, sizeof v, &e);
      rounds.fetch_add(1);
    }
  });
  while (rounds.load() == 0) std::this_thread::yield();
  constexpr int kDatagrams = 40;
  int received = 0;
  for (int i = 0; i < kDatagrams; i++) {
    ip6_input(to_mbuf(udp_to(7400, pattern(32, static_cast<uint8_t>(i)))));
    char buf[64];
    const int n = ovtcpip_recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr, &error);
    if (n == 32) received++;
  }
  stop.store(true);
  setter.join();
  EXPECT_EQ(received, kDatagrams);
  ovtcpip_close(fd, &error);
}

}  // namespace

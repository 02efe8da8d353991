// The address lists while the tunnel changes its address: readers on other
// threads (as input and output are) always find a usable source address and
// never see a list half-way through a change.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/scope6_var.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "tests/ovtcpip/support/stack_test.h"

namespace {

using namespace ovtcpip;

class AddressChange : public ovtcpip_test::StackTest {
 protected:
  static void SetUpTestSuite() {
    ovtcpip_test::StackTest::SetUpTestSuite();
    tcpip_module_init(nullptr);
    scope6_init();  // IPv6 input's init does it at start-up; idempotent
  }
};

in6_addr doc6(int c, int host) {
  in6_addr a{};
  a.s6_addr[0] = 0x20;
  a.s6_addr[1] = 0x01;
  a.s6_addr[2] = 0x0d;
  a.s6_addr[3] = 0xb8;
  a.s6_addr[5] = static_cast<uint8_t>(c);
  a.s6_addr[15] = static_cast<uint8_t>(host);
  return a;
}

int set6(const in6_addr& a) {
  sockaddr_in6 s{};
  s.sin6_len = sizeof(s);
  s.sin6_family = AF_INET6;
  s.sin6_addr = a;
  return ovtcpip_set_if_ipaddr(reinterpret_cast<sockaddr*>(&s), sizeof(s), 1);
}

TEST_F(AddressChange, ReadersAlwaysFindASourceWhileSessionsChangeTheAddress) {
  const in6_addr addrs[2] = {doc6(1, 1), doc6(2, 1)};
  ASSERT_EQ(set6(addrs[0]), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&, t] {
      const in6_addr dst = doc6(t % 2 + 1, 0x77);
      while (!stop.load()) {
        if (in6_ifawithifp(tun0_ifp, &dst) == nullptr) misses.fetch_add(1);
        (void)in6_localaddr(&dst);
        (void)in6ifa_ifpwithaddr(tun0_ifp, &addrs[t % 2]);
      }
    });
  }
  for (int i = 0; i < 300; i++) ASSERT_EQ(set6(addrs[i % 2]), 0);
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(misses.load(), 0) << "a new address is added before the old one is retired";
}

}  // namespace

// Protocol control blocks under concurrent use: several threads attach, bind
// ephemeral ports, look up and detach in one table while others fan control
// events out over it and run the port rate guard.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/ovtcpip/netinet/pcb_test_util.h"

namespace ovtcpip_test {
namespace {

using namespace ovtcpip;

class InPcbConcurrencyTest : public StackTest {
 protected:
  static void SetUpTestSuite() {
    StackTest::SetUpTestSuite();
    start_tun0();
  }
  void SetUp() override {
    StackTest::SetUp();
    ASSERT_EQ(add_in6("2001:db8:1:2::1"), 0);
    ASSERT_EQ(add_in4(in4(10, 1, 2, 3), in4(255, 0, 0, 0)), 0);
  }
  void TearDown() override {
    remove_all_in6();
    remove_all_in4();
    StackTest::TearDown();
  }
};

inpcb* notify_keep(inpcb* inp, int) { return inp; }

TEST_F(InPcbConcurrencyTest, EphemeralBindsStayUniqueAcrossThreads) {
  TestTable table;
  constexpr int kWorkers = 4;
  constexpr int kRounds = 150;
  std::atomic<int> duplicates{0};
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};

  auto worker = [&](int id) {
    for (int i = 0; i < kRounds; i++) {
      bool v6 = (i + id) % 2 == 0;
      TestSocket s(v6 ? AF_INET6 : AF_INET, SOCK_STREAM);
      inpcb* inp = table.attach(s);
      if (inp == nullptr) {
        failures++;
        continue;
      }
      INP_INFO_WLOCK(&table.info);
      INP_LOCK(inp);
      int error = v6 ? in6_pcbbind(inp, nullptr) : in_pcbbind(inp, nullptr);
      if (error != 0) {
        failures++;
      } else {
        // The exact local lookup of a fresh wildcard bind must find this PCB
        // and no other holder of the port.
        inpcb* found;
        if (v6) {
          in6_addr any{};
          found = in6_pcblookup_local(&table.info, &any, inp->local_port, 0);
        } else {
          found = in_pcblookup_local(&table.info, in_addr{INADDR_ANY}, inp->local_port, 0);
        }
        if (found != inp) duplicates++;
      }
      INP_UNLOCK(inp);
      INP_INFO_WUNLOCK(&table.info);

      sockaddr* name = nullptr;
      int e = v6 ? in6_setsockaddr(&s.so, &name) : in_setsockaddr(&s.so, &name, &table.info);
      if (e == 0) std::free(name);
      table.detach(inp);
    }
  };
  auto notifier = [&] {
    sockaddr_in6 dst = sin6("2001:db8:9::1", 80);
    while (!done.load()) {
      in6_pcbnotify(&table.info, sa(&dst), 0, nullptr, 0, PRC_HOSTDEAD, nullptr, notify_keep);
      in_pcbnotifyall(&table.info, in4(10, 7, 0, 1), EHOSTDOWN, notify_keep);
      ipport_tick(nullptr);
    }
  };

  std::thread side(notifier);
  std::vector<std::thread> workers;
  for (int id = 0; id < kWorkers; id++) workers.emplace_back(worker, id);
  for (std::thread& t : workers) t.join();
  done = true;
  side.join();

  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(table.info.count, 0u);
  EXPECT_EQ(LIST_FIRST(&table.head), nullptr);
}

}  // namespace
}  // namespace ovtcpip_test

// Start-up runs once however many threads ask for it, and the stack's calls
// work right after it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/net/if_var.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/vm/uma.h"
#include "tests/ovtcpip/support/stack_test.h"

namespace {

using namespace ovtcpip;

// Zones named `name` (TCP's are made once, by its init in the domain start-up).
int zones_named(const char* name) {
  // The walk takes a callback without captures, so the name to look for and the running count
  // travel together through its void pointer.
  struct Ctx {
    const char* name;
    int n;
  } ctx{name, 0};
  uma_zone_foreach(
      [](uma_zone_t z, void* p) {
        auto* c = static_cast<Ctx*>(p);
        if (std::strcmp(uma_zone_name(z), c->name) == 0) c->n++;
      },
      &ctx);
  return ctx.n;
}

// Declared first: it needs a process in which nothing has started the stack.
TEST(StartUp, RunsOnceWhenManyThreadsCallItTogether) {
  ASSERT_EQ(tun0_ifp, nullptr) << "run this test in a fresh process";
  // The threads spin on this flag until all eight have been created, which makes their calls
  // overlap instead of running one after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // A thread that finds the start-up already in progress must not return early: the check that
      // follows needs the finished result in every thread.
      tcpip_module_init(nullptr);
      // Whoever returns finds the stack started.
      EXPECT_NE(tun0_ifp, nullptr);
    });
  go.store(true);
  for (auto& t : threads) t.join();
  // One more call after the start-up is complete covers the late caller; it must not run anything
  // again either.
  tcpip_module_init(nullptr);
  // A second run would have made another zone of the same name, so the count shows how often TCP
  // was initialised.
  EXPECT_EQ(zones_named("tcpcb"), 1);
  // TCP took its place in the start-up: IPv6 stream sockets exist.
  int error = -1;
  // The error starts at -1, so reading 0 afterwards shows that success writes it too.
  const int s = ovtcpip_socket(AF_INET6, SOCK_STREAM, 0, &error);
  EXPECT_GE(s, 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ovtcpip_close(s, &error), 0);
}

// Calls the stack's C-style interface as a program would. The start-up call may find the stack
// already running, and then has nothing left to do.
class CallInterface : public ovtcpip_test::StackTest {
 protected:
  static void SetUpTestSuite() {
    ovtcpip_test::StackTest::SetUpTestSuite();
    tcpip_module_init(nullptr);
  }
};

TEST_F(CallInterface, TunExistsButIsNotAttachedUntilItsFirstAddress) {
  ASSERT_NE(tun0_ifp, nullptr);
  // Attaching is a lasting change to the process, so this state can only be seen if no earlier
  // test gave tun0 an address.
  if (tun0_ifp->if_attached != 0) GTEST_SKIP() << "another test of this process attached tun0";
  EXPECT_EQ(ifunit("tun0"), nullptr);
  EXPECT_EQ(if_link_state_get(tun0_ifp), LINK_STATE_UNKNOWN);
  EXPECT_EQ(tun0_ifp->if_mtu, 1500u);
  EXPECT_EQ(tun0_ifp->if_flags, IFF_BROADCAST | IFF_SIMPLEX);
}

TEST_F(CallInterface, ErrorsComeBackAsMinusOneAndTheBsdNumber) {
  struct Row {
    const char* call;
    int result;
    int error;
  };
  int e_socket = -1, e_sync = -1, e_close = -1, e_listen = -1;
  // Elements of a braced list are evaluated from left to right, so each call has filled in its
  // error variable before the same row reads it.
  const Row rows[] = {
      {"socket of an unknown domain", ovtcpip_socket(99, 1, 0, &e_socket), e_socket},
      {"set_sync of a closed descriptor", ovtcpip_set_sync(77, &e_sync), e_sync},
      {"close of a closed descriptor", ovtcpip_close(77, &e_close), e_close},
      {"listen on a closed descriptor", ovtcpip_listen(77, 5, &e_listen), e_listen},
  };
  // Matched to the rows by index, so a row added above needs its number at the same place here.
  const int expected[] = {EPROTONOSUPPORT, EBADF, EBADF, EBADF};
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
    EXPECT_EQ(rows[i].result, -1) << rows[i].call;
    EXPECT_EQ(rows[i].error, expected[i]) << rows[i].call;
  }
}

TEST_F(CallInterface, WaitWithZeroTimeoutAndNothingReadyReturnsNothing) {
  int error = -1;
  const int kq = ovtcpip_kqueue(&error);
  ASSERT_GE(kq, 0);
  EXPECT_EQ(error, 0);
  // The fives are marks: each output must be overwritten even though no event is reported.
  int ident = 5, readable = 5, writable = 5;
  uint32_t fflags = 5;
  EXPECT_EQ(ovtcpip_wait_kevent(kq, &ident, 0, &readable, &writable, &error, &fflags), 0);
  EXPECT_EQ(ident, -1);
  EXPECT_EQ(readable, 0);
  EXPECT_EQ(writable, 0);
  EXPECT_EQ(fflags, 0u);
  // Null readable and writable are allowed.
  EXPECT_EQ(ovtcpip_wait_kevent(kq, &ident, 0, nullptr, nullptr, &error, &fflags), 0);
  EXPECT_EQ(ovtcpip_close(kq, &error), 0);
}

TEST_F(CallInterface, WaitOnSomethingThatIsNotAQueueFails) {
  int error = -1;
  const int dev = ovtcpip_devopen(&error);
  ASSERT_GE(dev, 0);
  int ident = 5;
  uint32_t fflags = 0;
  // The descriptor is open and valid but is no queue, so it is refused with EBADF just like a
  // closed one, and ident is set to -1.
  EXPECT_EQ(ovtcpip_wait_kevent(dev, &ident, 0, nullptr, nullptr, &error, &fflags), -1);
  EXPECT_EQ(error, EBADF);
  EXPECT_EQ(ident, -1);
  EXPECT_EQ(ovtcpip_close(dev, &error), 0);
}

TEST_F(CallInterface, UnboundedWaitReturnsWhenTheLinkGoesDown) {
  int error = -1;
  const int kq = ovtcpip_kqueue(&error);
  const int dev = ovtcpip_devopen(&error);
  ASSERT_GE(kq, 0);
  ASSERT_GE(dev, 0);
  ASSERT_EQ(ovtcpip_add_netdev_kevent(kq, dev), 0);
  // -2 is neither an error return (-1) nor an event count, so it would show that the waiter never
  // stored a result.
  std::atomic<int> result{-2};
  int ident = -5;
  uint32_t fflags = 0;
  std::thread waiter([&] {
    int werror = -1;
    // With timeout -1 a lost link-down report would leave the join below waiting forever. The
    // waiter writes ident and fflags without a lock, so they are read only after the join.
    result.store(ovtcpip_wait_kevent(kq, &ident, -1, nullptr, nullptr, &werror, &fflags));
  });
  // The waiter may or may not be asleep yet; either way the report reaches it.
  ovtcpip_if_down();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(ident, dev);
  EXPECT_EQ(fflags, static_cast<uint32_t>(NOTE_LINKDOWN));
  EXPECT_EQ(ovtcpip_close(dev, &error), 0);
  EXPECT_EQ(ovtcpip_close(kq, &error), 0);
}

}  // namespace

// System calls that sleep, and what another thread's close or shutdown does
// to them: accept, receive and event collection.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/event.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/vm/uma.h"
#include "tests/ovtcpip/kern/syscall_test_util.h"
#include "tests/support/thread_sleeping.h"

namespace ovtcpip_test {
namespace {

using namespace ovtcpip;
using namespace std::chrono_literals;

class BlockingCallTest : public SyscallTest {};

// Waits until the future is ready or `limit` passes; true when ready.
template <typename T>
bool finishes(std::future<T>& f, std::chrono::milliseconds limit = 10s) {
  return f.wait_for(limit) == std::future_status::ready;
}

// Runs call on a new thread and returns its result's future once that
// thread is asleep, which is inside the call: nothing else here makes it
// wait (or once the call has returned). A descriptor closed any earlier
// would refuse the call at once, which is not what these tests are after.
template <typename F>
auto asleep_in(F call) {
  auto tid = std::make_shared<std::atomic<pid_t>>(0);
  auto result = std::async(std::launch::async, [tid, call]() mutable {
    *tid = static_cast<pid_t>(syscall(SYS_gettid));
    return call();
  });
  while (result.wait_for(1ms) != std::future_status::ready && (*tid == 0 || !thread_sleeping(*tid))) {
  }
  return result;
}

// A new event queue watching fd for input, and a thread asleep in it
// without a time-out for up to `room` events; the wait gives (error, events).
struct queue_wait {
  int kq = -1;
  std::future<std::pair<int, int>> waited;
};

void wait_in_new_queue(int fd, int room, queue_wait* w) {
  ASSERT_EQ(sys_kqueue(&w->kq), 0);
  kevent add{static_cast<uint32_t>(fd), EVFILT_READ, EV_ADD, 0, 0, nullptr};
  ASSERT_EQ(sys_kevent(w->kq, &add, 1, nullptr, 0, nullptr, nullptr), 0);
  w->waited = asleep_in([kq = w->kq, room] {
    std::vector<kevent> out(static_cast<size_t>(room));
    int n = -1;
    int error = sys_kevent(kq, nullptr, 0, out.data(), room, nullptr, &n);
    return std::make_pair(error, n);
  });
}

TEST_F(BlockingCallTest, CloseOrShutdownOfTheListenerEndsABlockedAccept) {
  struct Row {
    const char* what;
    bool close;  // else shutdown of the receive side
  };
  const Row rows[] = {{"close", true}, {"shutdown", false}};
  uint16_t port = 7500;
  for (const Row& r : rows) {
    int listener = listen_fd(port++);
    ASSERT_GE(listener, 0);
    auto accepted = asleep_in([listener] {
      int fd = -1;
      int error = sys_accept(listener, nullptr, nullptr, &fd);
      return std::make_pair(error, fd);
    });
    if (r.close)
      EXPECT_EQ(sys_close(listener), 0) << r.what;
    else
      EXPECT_EQ(sys_shutdown(listener, SHUT_RD), 0) << r.what;
    ASSERT_TRUE(finishes(accepted)) << r.what << ": accept still asleep";
    auto [error, fd] = accepted.get();
    EXPECT_EQ(error, ECONNABORTED) << r.what;
    EXPECT_EQ(fd, -1) << r.what;
    if (!r.close) {
      EXPECT_EQ(sys_close(listener), 0);
    }
  }
}

TEST_F(BlockingCallTest, BlockedAcceptTakesAConnectionThatArrives) {
  int listener = listen_fd(7510);
  auto accepted = asleep_in([listener] {
    int fd = -1;
    int error = sys_accept(listener, nullptr, nullptr, &fd);
    return std::make_pair(error, fd);
  });
  int client = connect_fd(7510);
  ASSERT_TRUE(finishes(accepted));
  auto [error, server] = accepted.get();
  EXPECT_EQ(error, 0);
  EXPECT_GE(server, 0);
  for (int fd : {server, client, listener}) EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(BlockingCallTest, CloseLetsABlockedReceiveFinishFirst) {
  fd_pair p = make_fd_pair(7520);
  int server = p.server;
  auto received = asleep_in([server] {
    char buf[16];
    int got = -1;
    int error = sys_recv(server, buf, sizeof buf, 0, &got);
    return std::make_pair(error, std::string(buf, got > 0 ? static_cast<size_t>(got) : 0));
  });
  EXPECT_EQ(sys_close(p.server), 0) << "the descriptor goes at once";
  p.server = -1;
  EXPECT_FALSE(finishes(received, 200ms)) << "the receive still waits on its socket";
  int sent;
  ASSERT_EQ(sys_send(p.client, "late", 4, 0, &sent), 0);
  ASSERT_TRUE(finishes(received));
  auto [error, data] = received.get();
  EXPECT_EQ(error, 0);
  EXPECT_EQ(data, "late");
  p.close_all();
}

TEST_F(BlockingCallTest, EventWaitWithoutTimeOutReturnsWhenAWatchFires) {
  fd_pair p = make_fd_pair(7530);
  queue_wait w;
  ASSERT_NO_FATAL_FAILURE(wait_in_new_queue(p.server, 2, &w));
  EXPECT_FALSE(finishes(w.waited, 200ms));
  int sent;
  ASSERT_EQ(sys_send(p.client, "x", 1, 0, &sent), 0);
  ASSERT_TRUE(finishes(w.waited));
  EXPECT_EQ(w.waited.get(), std::make_pair(0, 1));
  EXPECT_EQ(sys_close(w.kq), 0);
  p.close_all();
}

TEST_F(BlockingCallTest, ClosingAQueueWhileAnotherThreadWaitsInIt) {
  fd_pair p = make_fd_pair(7540);
  queue_wait w;
  ASSERT_NO_FATAL_FAILURE(wait_in_new_queue(p.server, 1, &w));
  // The descriptor goes; the queue itself stays until the waiter leaves.
  EXPECT_EQ(sys_close(w.kq), 0);
  kevent out[1];
  ::timespec zero{0, 0};
  int n;
  EXPECT_EQ(sys_kevent(w.kq, nullptr, 0, out, 1, &zero, &n), EBADF);
  int sent;
  ASSERT_EQ(sys_send(p.client, "x", 1, 0, &sent), 0);
  ASSERT_TRUE(finishes(w.waited));
  EXPECT_EQ(w.waited.get(), std::make_pair(0, 1));
  p.close_all();
}

// A collector that finds its only ready watch no longer ready goes back to
// sleep; a registration that waited for that watch (in flux meanwhile) must
// not sleep on until the collector's own wait ends.
TEST_F(BlockingCallTest, RegistrationWaitingOnACollectedWatchIsNotLeftAsleep) {
  fd_pair p = make_fd_pair(7550);
  int kq;
  ASSERT_EQ(sys_kqueue(&kq), 0);
  int sent;
  ASSERT_EQ(sys_send(p.client, "hello", 5, 0, &sent), 0);
  kevent add{static_cast<uint32_t>(p.server), EVFILT_READ, EV_ADD, 0, 0, nullptr};
  ASSERT_EQ(sys_kevent(kq, &add, 1, nullptr, 0, nullptr, nullptr), 0);

  socket* so = fd_socket(p.server);
  // Holding the receive buffer's lock stops the collector inside the watch's
  // event function, with the watch in flux.
  SOCKBUF_LOCK(&so->so_rcv);
  std::atomic<bool> collector_done{false};
  auto collected = asleep_in([kq, &collector_done] {
    kevent out[1];
    int n = -1;
    ::timespec long_wait{10, 0};
    int error = sys_kevent(kq, nullptr, 0, out, 1, &long_wait, &n);
    collector_done = true;
    return std::make_pair(error, n);
  });
  int marker = 0;
  auto registered = asleep_in([kq, fd = p.server, &marker] {
    kevent again{static_cast<uint32_t>(fd), EVFILT_READ, EV_ADD, 0, 0, &marker};
    return sys_kevent(kq, &again, 1, nullptr, 0, nullptr, nullptr);
  });
  // The watch is not ready any more when the collector looks at it.
  so->so_rcv.sb_lowat = 100;
  SOCKBUF_UNLOCK(&so->so_rcv);

  ASSERT_TRUE(finishes(registered, 20s));
  EXPECT_EQ(registered.get(), 0);
  EXPECT_FALSE(collector_done) << "the registration waited for the collector's whole time-out";

  SOCKBUF_LOCK(&so->so_rcv);
  so->so_rcv.sb_lowat = 1;
  SOCKBUF_UNLOCK(&so->so_rcv);
  ASSERT_EQ(sys_send(p.client, "x", 1, 0, &sent), 0);
  ASSERT_TRUE(finishes(collected, 20s));
  EXPECT_EQ(collected.get(), std::make_pair(0, 1));
  EXPECT_EQ(sys_close(kq), 0);
  p.close_all();
}

// A receive that waits for the rest of a full request (MSG_WAITALL) sleeps
// without the buffer's long-term lock, so shutting the receive side from
// another thread neither waits for that receive nor for data that may never
// come; the receive then ends with what it had.
TEST_F(BlockingCallTest, ShutdownIsNotHeldUpByAReceiveWaitingForAllItAskedFor) {
  fd_pair p = make_fd_pair(7560);
  // Only a limit on the receive's sleep ends the test without the change.
  so_timeval limit{20, 0};
  ASSERT_EQ(sys_setsockopt(p.server, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  int sent;
  ASSERT_EQ(sys_send(p.client, "0123456789", 10, 0, &sent), 0);
  // Asking for more than the buffer holds makes the receive take the ten
  // bytes first and then wait for the rest.
  const size_t want = fd_socket(p.server)->so_rcv.sb_hiwat + 1000;
  auto received = std::async(std::launch::async, [fd = p.server, want] {
    std::string buf(want, '\0');
    int got = -1;
    int error = sys_recv(fd, buf.data(), want, MSG_WAITALL, &got);
    return std::make_pair(error, got);
  });
  // The ten bytes leave the buffer only once the receive holds them.
  socket* so = fd_socket(p.server);
  for (int i = 0; i < 1000; i++) {
    SOCKBUF_LOCK(&so->so_rcv);
    bool taken = so->so_rcv.sb_cc == 0;
    SOCKBUF_UNLOCK(&so->so_rcv);
    if (taken) break;
    std::this_thread::sleep_for(10ms);
  }
  auto shut = std::async(std::launch::async, [fd = p.server] { return sys_shutdown(fd, SHUT_RD); });
  ASSERT_TRUE(finishes(shut, 10s)) << "shutdown waited for the receive";
  EXPECT_EQ(shut.get(), 0);
  ASSERT_TRUE(finishes(received, 10s));
  EXPECT_EQ(received.get(), std::make_pair(0, 10));
  p.close_all();
}

TEST_F(BlockingCallTest, ManyThreadsRegisterCollectAndCloseConcurrently) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 30;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < kRounds; round++) {
        fd_pair p = make_fd_pair(static_cast<uint16_t>(7600 + t * 100 + round));
        int kq = -1;
        if (p.server < 0 || sys_kqueue(&kq) != 0) {
          failures++;
          p.close_all();
          continue;
        }
        kevent add[2] = {{static_cast<uint32_t>(p.server), EVFILT_READ, EV_ADD, 0, 0, nullptr},
                         {static_cast<uint32_t>(p.client), EVFILT_WRITE, EV_ADD, 0, 0, nullptr}};
        int sent, n = -1;
        kevent out[4];
        ::timespec wait{1, 0};
        if (sys_kevent(kq, add, 2, nullptr, 0, nullptr, nullptr) != 0 ||
            sys_send(p.client, "x", 1, 0, &sent) != 0 ||
            sys_kevent(kq, nullptr, 0, out, 4, &wait, &n) != 0 || n != 2)
          failures++;
        // Close the watched descriptors before the queue half of the time.
        if (round % 2 == 0) p.close_all();
        sys_close(kq);
        p.close_all();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// fcntl(F_SETFL) on a descriptor that socket() has entered in the table but
// is still filling in: it must neither use the file's operations unlocked nor
// touch a file that is not set up (ThreadSanitizer sees the former).
TEST_F(BlockingCallTest, SetFlagsRacingSocketSetupSeesAWholeSocketOrEbadf) {
  constexpr int kRounds = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> odd_errors{0};
  std::thread setter([&] {
    for (long i = 0; !stop; i++) {
      for (int fd = 0; fd < 2; fd++) {
        int error = sys_fcntl(fd, F_SETFL, (i & 1) != 0 ? O_NONBLOCK : 0, nullptr);
        if (error != 0 && error != EBADF) odd_errors++;
      }
    }
  });
  for (int round = 0; round < kRounds; round++) {
    int a = -1, b = -1;
    ASSERT_EQ(sys_socket(AF_INET6, SOCK_STREAM, 0, &a), 0);
    ASSERT_EQ(sys_socket(AF_INET6, SOCK_STREAM, 0, &b), 0);
    EXPECT_EQ(sys_close(a), 0);
    EXPECT_EQ(sys_close(b), 0);
  }
  stop = true;
  setter.join();
  EXPECT_EQ(odd_errors.load(), 0);
}

// A registration that looked up descriptor X before another thread closed X
// and opened a new socket in its place must not attach a watch holding the
// old file: that watch kept the closed socket open, and a later close of X
// dropped the old file's last reference under the descriptor-table lock,
// which deadlocked against socket() (file list, then table).
TEST_F(BlockingCallTest, RegistrationRacingCloseAndReopenLeavesNoClosedSocketOpen) {
  constexpr int kRounds = 4000;
  int kq = -1;
  ASSERT_EQ(sys_kqueue(&kq), 0);
  int x = -1;
  ASSERT_EQ(sys_socket(AF_INET6, SOCK_STREAM, 0, &x), 0);
  std::atomic<bool> stop{false};
  std::thread registrar([&] {
    kevent add{static_cast<uint32_t>(x), EVFILT_READ, EV_ADD, 0, 0, nullptr};
    while (!stop) sys_kevent(kq, &add, 1, nullptr, 0, nullptr, nullptr);
  });
  std::thread churn([&] {
    while (!stop) {
      int fd = -1;
      if (sys_socket(AF_INET6, SOCK_STREAM, 0, &fd) == 0) sys_close(fd);
    }
  });
  for (int round = 0; round < kRounds; round++) {
    ASSERT_EQ(sys_close(x), 0);
    for (;;) {  // the churn thread may take the number first
      int fd = -1;
      ASSERT_EQ(sys_socket(AF_INET6, SOCK_STREAM, 0, &fd), 0);
      if (fd == x) break;
      sys_close(fd);
    }
  }
  stop = true;
  registrar.join();
  churn.join();
  EXPECT_EQ(sys_close(x), 0);
  // Only the queue is left open: every socket that was closed is gone.
  EXPECT_EQ(uma_zone_inuse(uma_zone_find("socket")), 0);
  EXPECT_EQ(uma_zone_inuse(uma_zone_find("Files")), 1);
  EXPECT_EQ(sys_close(kq), 0);
}

// Look-ups (option setting, event registration), status reads and socket
// creation and closing on one table from many threads at once. The table's
// rules hold throughout: no descriptor is handed to two live sockets, every
// descriptor lies in 0..127, a look-up sees a whole socket or EBADF (never a
// file still being set up), and once everything is closed the lowest
// descriptor is free again.
TEST_F(BlockingCallTest, DescriptorTableKeepsItsRulesUnderManyThreads) {
  constexpr int kChurners = 4;
  constexpr int kRounds = 300;
  int kq = -1;
  ASSERT_EQ(sys_kqueue(&kq), 0);
  std::atomic<int> owner[NDFILE_MAX] = {};
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  auto fault = [&](const char* what, int fd, int value) {
    if (faults.fetch_add(1) < 5) ADD_FAILURE() << what << " on descriptor " << fd << ": " << value;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kChurners; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        int fd = -1;
        int error = sys_socket(AF_INET6, SOCK_STREAM, 0, &fd);
        if (error != 0) {
          fault("socket failed", fd, error);
          continue;
        }
        if (fd < 0 || fd >= NDFILE_MAX) {
          fault("descriptor out of range", fd, fd);
          continue;
        }
        int expected = 0;
        if (!owner[fd].compare_exchange_strong(expected, t + 1))
          fault("descriptor handed to two live sockets", fd, expected);
        std::this_thread::yield();
        owner[fd].store(0);
        if ((error = sys_close(fd)) != 0) fault("close failed", fd, error);
      }
    });
  }
  // Look-ups through getsock, through fget (event registration), and status
  // reads through the sleeping table lock.
  threads.emplace_back([&] {
    const int one = 1;
    for (int i = 0; !stop; i++) {
      int fd = i % 16;
      if (fd == kq) continue;
      int error = sys_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (error != 0 && error != EBADF) fault("option on a socket", fd, error);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; i++) {
      int fd = i % 16;
      if (fd == kq) continue;
      kevent add{static_cast<uint32_t>(fd), EVFILT_READ, EV_ADD, 0, 0, nullptr};
      int error = sys_kevent(kq, &add, 1, nullptr, 0, nullptr, nullptr);
      if (error != 0 && error != EBADF) fault("registration", fd, error);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; i++) {
      int fd = i % 16;
      if (fd == kq) continue;
      int flags = -1;
      int error = sys_fcntl(fd, F_GETFL, 0, &flags);
      if (error != 0 && error != EBADF) fault("status flags", fd, error);
      if (error == 0 && flags != 2) fault("status flags of a blocking socket", fd, flags);
    }
  });
  for (int t = 0; t < kChurners; t++) threads[static_cast<size_t>(t)].join();
  stop = true;
  for (size_t t = kChurners; t < threads.size(); t++) threads[t].join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(sys_close(kq), 0);
  EXPECT_EQ(uma_zone_inuse(uma_zone_find("socket")), 0);
  int fd = -1;
  ASSERT_EQ(sys_socket(AF_INET6, SOCK_STREAM, 0, &fd), 0);
  EXPECT_EQ(fd, 0) << "the lowest free descriptor was not handed out";
  EXPECT_EQ(sys_close(fd), 0);
}

}  // namespace
}  // namespace ovtcpip_test

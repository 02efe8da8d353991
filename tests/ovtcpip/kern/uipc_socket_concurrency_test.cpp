// Sleeping and waking across threads: blocked receivers, senders, accepts and
// lingering closes, and a close that races a blocked receive.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "tests/ovtcpip/support/socket_test_util.h"

namespace ovtcpip_test {
namespace {

using namespace ovtcpip;
using namespace std::chrono_literals;

class SocketWakeupTest : public SocketTest {};

// Waits (bounded) until a thread sleeps for data or space on the buffer.
void wait_for_sleeper(socket_buffer* sb) {
  // Polls for at least 5 seconds before the assertion fails. Tests call this before acting, so
  // that their event has to wake a sleeping thread rather than be found already there.
  for (int i = 0; i < 5000 && !sb_has_waiter(sb); i++) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(sb_has_waiter(sb));
}

// Waits (bounded) until a thread sleeps in accept on the listener.
bool accept_sleeping(std::atomic<bool>& entered) {
  // An accept does not sleep on a socket buffer, so sb_has_waiter cannot show it. The thread's own
  // flag is polled instead, and the result is returned for the caller to assert on.
  for (int i = 0; i < 5000 && !entered; i++) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // from the flag to the sleep itself
  return entered;
}

TEST_F(SocketWakeupTest, BlockedReceiveWakesForDataOrEndOfFile) {
  struct Row {
    bool close_peer;
    std::string expect;
    const char* why;
  } rows[] = {
      {false, "ping", "data arrives"},
      {true, "", "the peer closes: end of file"},
  };
  for (const Row& r : rows) {
    so_pair p = so_make_pair(7300);
    ASSERT_NE(p.server, nullptr);
    std::string got;
    // Starts at -1, so a later 0 shows that the receive really returned success.
    int error = -1;
    std::thread reader([&] {
      got = so_recv_string(p.server, 16, 0, &error);
      // Runs in the reader itself, to check that a receive that slept and woke gives back each
      // mutex it took.
      mtx_assert_none_held();
    });
    wait_for_sleeper(&p.server->so_rcv);
    if (r.close_peer) {
      soclose(p.client);
      // The pair must forget the closed client, or so_close_pair would close it again.
      p.client = nullptr;
    } else {
      int sent = 0;
      ASSERT_EQ(so_send_bytes(p.client, "ping", 4, 0, &sent), 0);
    }
    reader.join();
    EXPECT_EQ(error, 0) << r.why;
    EXPECT_EQ(got, r.expect) << r.why;
    so_close_pair(p);
  }
}

// The receiving thread holds its own reference, as a system call does, so
// the socket outlives the close and goes when that reference is dropped.
TEST_F(SocketWakeupTest, CloseWhileAnotherThreadIsBlockedInReceive) {
  so_pair p = so_make_pair(7301);
  ASSERT_NE(p.server, nullptr);
  socket* so = p.server;
  // Taken before the thread starts and before soclose can drop the descriptor's reference. The
  // reader gives it back as its last use of the socket.
  so_hold(so);
  std::string got = "unset";
  int error = -1;
  std::thread reader([&] {
    got = so_recv_string(so, 16, 0, &error);
    so_release(so);
  });
  wait_for_sleeper(&so->so_rcv);
  EXPECT_EQ(soclose(so), 0);
  p.server = nullptr;
  reader.join();
  // A local close looks like end of file to the blocked reader: no error and no data. The initial
  // "unset" tells that empty result from one never written.
  EXPECT_EQ(error, 0);
  EXPECT_EQ(got, "");
  so_close_pair(p);
}

TEST_F(SocketWakeupTest, BlockingSendCompletesAsTheReaderDrains) {
  so_pair p = so_make_pair(7302);
  ASSERT_NE(p.server, nullptr);
  std::string data;
  // Multiplying by 7 steps through all 256 byte values before repeating, so a lost or shifted
  // stretch shows up in the comparison unless its length is a multiple of 256.
  for (int i = 0; i < 100000; i++) data.push_back(static_cast<char>(i * 7));
  int sent = 0, send_error = -1;
  std::thread sender([&] { send_error = so_send_bytes(p.client, data.data(), data.size(), 0, &sent); });
  std::string got;
  char buf[3000];
  // The sender cannot finish by itself: without a reader a pair takes in far less than 100000
  // bytes. Each read frees space, and the join is reached only after all the data has been read.
  while (got.size() < data.size()) {
    int n = 0;
    ASSERT_EQ(so_recv_bytes(p.server, buf, sizeof buf, 0, &n), 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  sender.join();
  EXPECT_EQ(send_error, 0);
  EXPECT_EQ(sent, 100000);
  EXPECT_TRUE(got == data);
  so_close_pair(p);
}

TEST_F(SocketWakeupTest, WaitAllCollectsPiecesFromAnotherThread) {
  so_pair p = so_make_pair(7303);
  ASSERT_NE(p.server, nullptr);
  std::thread sender([&] {
    for (int i = 0; i < 10; i++) {
      std::this_thread::sleep_for(2ms);
      int sent = 0;
      // The temporary string lives until the end of the full expression, so its data stays valid
      // for the whole call.
      so_send_bytes(p.client, std::string(100, static_cast<char>('0' + i)).data(), 100, 0, &sent);
    }
  });
  int error = -1;
  // Without MSG_WAITALL the receive could return after the first 100-byte piece. With it the call
  // sleeps again until all 1000 bytes are in, and the tail of nines shows the last piece came
  // last.
  std::string got = so_recv_string(p.server, 1000, MSG_WAITALL, &error);
  sender.join();
  EXPECT_EQ(error, 0);
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.substr(900), std::string(100, '9'));
  so_close_pair(p);
}

TEST_F(SocketWakeupTest, ConcurrentSendsArriveWhole) {
  so_pair p = so_make_pair(7304);
  ASSERT_NE(p.server, nullptr);
  std::atomic<int> errors{0};
  auto send_block = [&](char c) {
    std::string block(4096, c);
    int sent = 0;
    if (so_send_bytes(p.client, block.data(), block.size(), 0, &sent) != 0 || sent != 4096) errors++;
  };
  std::thread a(send_block, 'A'), b(send_block, 'B');
  // Both senders are joined before anything is read, so the pair has to buffer all 8192 bytes.
  // Larger blocks could leave the senders waiting for space forever.
  a.join();
  b.join();
  EXPECT_EQ(errors, 0);
  int error = -1;
  std::string got = so_recv_string(p.server, 8192, MSG_WAITALL, &error);
  ASSERT_EQ(got.size(), 8192u);
  // Either block may come first, so each half is compared with its own first byte. Two uniform
  // halves with different letters mean neither send was split by the other.
  EXPECT_EQ(got.substr(0, 4096), std::string(4096, got[0]));
  EXPECT_EQ(got.substr(4096), std::string(4096, got[4096]));
  EXPECT_NE(got[0], got[4096]);
  so_close_pair(p);
}

TEST_F(SocketWakeupTest, DisconnectWakesASenderBlockedForSpace) {
  so_pair p = so_make_pair(7305);
  ASSERT_NE(p.server, nullptr);
  std::vector<char> big(50000, 'b');
  int sent = 0, error = -1;
  std::thread sender([&] { error = so_send_bytes(p.client, big.data(), big.size(), 0, &sent); });
  wait_for_sleeper(&p.client->so_snd);
  tsp_peer_reset(p.client);
  sender.join();
  EXPECT_EQ(error, EPIPE);
  // The count covers what the call had taken in before the reset, even though the part still in
  // the send buffer was then thrown away.
  EXPECT_EQ(sent, 16384);
  EXPECT_EQ(p.client->so_snd.sb_cc, 0u) << "unsent data discarded";
  so_close_pair(p);
}

TEST_F(SocketWakeupTest, AcceptWakesWhenAConnectionCompletes) {
  socket* l = so_listener(7306);
  ASSERT_NE(l, nullptr);
  std::atomic<bool> entered{false};
  socket* accepted = nullptr;
  int error = -1;
  std::thread acceptor([&] {
    entered = true;
    error = so_accept_wait(l, &accepted);
  });
  ASSERT_TRUE(accept_sleeping(entered));
  socket* c = nullptr;
  ASSERT_EQ(socreate(AF_INET6, &c, SOCK_STREAM, 0, nullptr), 0);
  ASSERT_EQ(so_connect(c, 7306), 0);
  acceptor.join();
  EXPECT_EQ(error, 0);
  ASSERT_NE(accepted, nullptr);
  EXPECT_NE(accepted->so_state & SS_ISCONNECTED, 0);
  // A clear SS_NOFDREF means the socket has left the listen queue's care and belongs to the
  // caller, who has to close it.
  EXPECT_EQ(accepted->so_state & SS_NOFDREF, 0);
  soclose(accepted);
  soclose(c);
  soclose(l);
}

// A thread blocked in accept must not sleep on for a connection that can no
// longer come once its listening socket is closed or shut for receiving.
TEST_F(SocketWakeupTest, ClosingOrShuttingAListenerEndsABlockedAccept) {
  struct Row {
    bool close;
    const char* why;
  } rows[] = {
      {true, "close"},
      {false, "shutdown for receiving"},
  };
  for (const Row& r : rows) {
    socket* l = so_listener(7307);
    ASSERT_NE(l, nullptr);
    so_hold(l);  // the accepting call's own reference
    std::atomic<bool> entered{false};
    socket* accepted = nullptr;
    int error = -1;
    std::thread acceptor([&] {
      entered = true;
      error = so_accept_wait(l, &accepted);
      so_release(l);
    });
    ASSERT_TRUE(accept_sleeping(entered));
    if (r.close)
      soclose(l);
    else
      soshutdown(l, SHUT_RD);
    acceptor.join();
    EXPECT_EQ(error, ECONNABORTED) << r.why;
    EXPECT_EQ(accepted, nullptr) << r.why;
    // After a shutdown the listener still has its descriptor reference and needs closing. In the
    // close row it may already be freed once the acceptor has released it, so l is not touched
    // again.
    if (!r.close) soclose(l);
  }
}

TEST_F(SocketWakeupTest, LingeringCloseEndsWhenThePeerAnswers) {
  so_pair p = so_make_pair(7308);
  ASSERT_NE(p.server, nullptr);
  // Keeps the protocol from finishing the disconnect by itself, so that soclose really has to
  // linger until tsp_finish_close.
  tsp_hold_close(p.client, true);
  int32_t l[2] = {1, 30};  // would wait 30 s
  ASSERT_EQ(so_setopt_bytes(p.client, SO_LINGER, l, sizeof l), 0);
  socket* client = p.client;
  p.client = nullptr;
  std::thread peer([&] {
    // Answer once the closing thread lingers on the socket.
    for (int i = 0; i < 5000; i++) {
      SOCK_LOCK(client);
      bool closing = (client->so_state & SS_ISDISCONNECTING) != 0;
      SOCK_UNLOCK(client);
      if (closing) break;
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
    tsp_finish_close(client);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(soclose(client), 0);
  peer.join();
  // 20 s lies between the two outcomes: the peer answers after roughly 5 s of polling at worst,
  // while a missed wake-up would last the full 30 s linger.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  so_close_pair(p);
}

TEST_F(SocketWakeupTest, SecondReceiverWaitsForTheFirst) {
  so_pair p = so_make_pair(7309);
  ASSERT_NE(p.server, nullptr);
  std::string first;
  int error1 = -1;
  std::thread r1([&] { first = so_recv_string(p.server, 4, MSG_WAITALL, &error1); });
  wait_for_sleeper(&p.server->so_rcv);
  // The first reader sleeps for data without the long-term lock, so a
  // non-waiting second reader is not refused for the lock but for the data.
  int got = 0;
  char c;
  EXPECT_EQ(so_recv_bytes(p.server, &c, 1, MSG_DONTWAIT, &got), EWOULDBLOCK);
  int sent = 0;
  ASSERT_EQ(so_send_bytes(p.client, "wxyz", 4, 0, &sent), 0);
  r1.join();
  EXPECT_EQ(error1, 0);
  // All four bytes reach the first reader, so the refused one took nothing from the stream.
  EXPECT_EQ(first, "wxyz");
  so_close_pair(p);
}

}  // namespace
}  // namespace ovtcpip_test

// sosend: errors and their order, non-blocking partial sends, the send
// timeout, the long-term lock without waiting, how bytes are packed into
// mbufs, out-of-band sends, and the tunnel's output hold around a write.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "tests/ovtcpip/support/output_marks.h"
#include "tests/ovtcpip/support/socket_test_util.h"
#include "tests/support/thread_sleeping.h"

namespace ovtcpip_test {
namespace {

using namespace ovtcpip;
using Clock = std::chrono::steady_clock;

// Exercises sosend on one end of an in-process connected pair and then reads the socket's own
// fields to see what happened. Each test makes its pair with so_make_pair, sends from the client
// through so_send_bytes or sosend itself, and closes the pair at the end. Tests that look at the
// sender's mbufs first call fill_peer, so that nothing they send can leave the client's buffer.
// The hold tests at the end also wrap the client's protocol in marked_proto and compare its record
// of sends with the counters of output_marks.
class SosendTest : public SocketTest {};

// Makes all later sends on the socket non-blocking, where MSG_NBIO does so for a single call. The
// state word is changed under the socket lock because this is a read-modify-write of shared flags.
void set_nbio(socket* so) {
  SOCK_LOCK(so);
  so->so_state |= SS_NBIO;
  SOCK_UNLOCK(so);
}

// Fills the peer's receive buffer so that later sends stay in the sender's
// send buffer, where their mbufs can be looked at.
void fill_peer(so_pair& p) {
  // The fill is exactly the peer's high-water mark, so one send uses up the whole window and
  // leaves no remainder behind.
  std::vector<char> fill(p.server->so_rcv.sb_hiwat, 'f');
  int sent = 0;
  ASSERT_EQ(so_send_bytes(p.client, fill.data(), fill.size(), 0, &sent), 0);
  // Both conditions matter to the callers: an empty send buffer means sb_mb will later point at
  // the test's own data, and no space at the peer means that data stays there.
  ASSERT_EQ(p.client->so_snd.sb_cc, 0u);
  ASSERT_EQ(sbspace(&p.server->so_rcv), 0);
}

TEST_F(SosendTest, RefusedSends) {
  enum Setup { kConnected, kUnconnected, kShutWrite, kPendingError, kPeerReset };
  struct Row {
    Setup setup;
    int flags;
    int resid;  // -1: negative residual count
    int error;
    const char* why;
  } rows[] = {
      {kConnected, 0, -1, EINVAL, "negative count"},
      {kConnected, MSG_EOR, 10, EINVAL, "records on a stream socket"},
      {kUnconnected, 0, 10, ENOTCONN, "the protocol needs a connection"},
      {kShutWrite, 0, 10, EPIPE, "send side shut"},
      {kPendingError, 0, 10, ECONNREFUSED, "a pending error is reported"},
      {kPeerReset, 0, 10, EPIPE, "the shut side is looked at before the reset error"},
  };
  // Each row gets a new pair, since a shut, reset or failed socket would change the result of the
  // next row.
  for (const Row& r : rows) {
    so_pair p = so_make_pair(7100);
    ASSERT_NE(p.server, nullptr);
    socket* so = p.client;
    socket* fresh = nullptr;
    switch (r.setup) {
      case kConnected:
        break;
      case kUnconnected:
        // This socket was never connected. The pair made above stays idle in this row and is
        // closed with the rest at the end.
        ASSERT_EQ(socreate(AF_INET6, &fresh, SOCK_STREAM, 0, nullptr), 0);
        so = fresh;
        break;
      case kShutWrite:
        soshutdown(so, SHUT_WR);
        break;
      case kPendingError:
        SOCK_LOCK(so);
        so->so_error = ECONNREFUSED;
        SOCK_UNLOCK(so);
        break;
      case kPeerReset:
        tsp_peer_reset(so);
        break;
    }
    char buf[10] = {};
    iovec iov{buf, sizeof buf};
    // The iovec always describes 10 bytes; only the residual count comes from the row. The -1 row
    // thus tests the count alone, with a valid buffer behind it.
    uio u{&iov, 1, 0, r.resid, UIO_SYSSPACE, UIO_WRITE};
    // sosend is called directly because the row needs control over the uio's residual count.
    EXPECT_EQ(sosend(so, nullptr, &u, nullptr, nullptr, r.flags, nullptr), r.error) << r.why;
    if (r.setup == kPendingError) {
      // Reporting the error also clears it, so the same socket must accept the next 10 bytes.
      EXPECT_EQ(so->so_error, 0) << "reported once: " << r.why;
      int sent = 0;
      EXPECT_EQ(so_send_bytes(so, buf, 10, 0, &sent), 0) << r.why;
    }
    // Holds for the successful second send as well as for every refusal. A lock left behind would
    // stop the next sender on this socket.
    EXPECT_EQ(so->so_snd.sb_flags & SB_LOCK, 0) << "the long-term lock is given back: " << r.why;
    if (fresh != nullptr) soclose(fresh);
    so_close_pair(p);
  }
}

TEST_F(SosendTest, NonBlockingSendMovesWhatFits) {
  so_pair p = so_make_pair(7101);
  ASSERT_NE(p.server, nullptr);
  set_nbio(p.client);
  std::vector<char> big(100000, 'n');
  int sent = 0;
  // The error comes back even though bytes were moved, so a caller has to look at the count as
  // well as the error.
  EXPECT_EQ(so_send_bytes(p.client, big.data(), big.size(), 0, &sent), EWOULDBLOCK);
  // The peer's 8192-byte window plus the sender's 8192-byte buffer.
  EXPECT_EQ(sent, 16384);
  EXPECT_EQ(p.server->so_rcv.sb_cc, 8192u);
  EXPECT_EQ(p.client->so_snd.sb_cc, 8192u);
  so_close_pair(p);
}

// The socket itself stays blocking here; only the flag on the call keeps it from sleeping. With
// the peer full, just the sender's 8192-byte buffer can take data, so 808 of the 9000 bytes are
// left over.
TEST_F(SosendTest, NonBlockingFlagPerCall) {
  so_pair p = so_make_pair(7102);
  ASSERT_NE(p.server, nullptr);
  fill_peer(p);
  std::vector<char> big(9000, 'n');
  int sent = 0;
  EXPECT_EQ(so_send_bytes(p.client, big.data(), big.size(), MSG_NBIO, &sent), EWOULDBLOCK);
  EXPECT_EQ(sent, 8192);
  so_close_pair(p);
}

TEST_F(SosendTest, SendTimeoutReturnsWouldBlockWithThePartialCount) {
  so_pair p = so_make_pair(7103);
  ASSERT_NE(p.server, nullptr);
  fill_peer(p);
  so_timeval tv{0, 200000};  // 200 ms
  ASSERT_EQ(so_setopt_bytes(p.client, SO_SNDTIMEO, &tv, sizeof tv), 0);
  // 8192 bytes go into the send buffer at once and the remaining 1808 wait for room that never
  // comes, since nobody reads at the peer.
  std::vector<char> big(10000, 't');
  int sent = 0;
  auto start = Clock::now();
  EXPECT_EQ(so_send_bytes(p.client, big.data(), big.size(), 0, &sent), EWOULDBLOCK);
  // The bound sits below the 200 ms timeout to allow for a slightly early wake-up. There is no
  // upper bound, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            150);
  EXPECT_EQ(sent, 8192);
  so_close_pair(p);
}

TEST_F(SosendTest, DontWaitFailsWhileAnotherSenderHoldsTheBuffer) {
  so_pair p = so_make_pair(7104);
  ASSERT_NE(p.server, nullptr);
  SOCKBUF_LOCK(&p.client->so_snd);
  // The hold is taken by this same thread. Without MSG_DONTWAIT the send below would sleep for a
  // lock that only this thread can give back.
  ASSERT_EQ(sblock(&p.client->so_snd, M_NOWAIT), 0);  // another sender's hold
  SOCKBUF_UNLOCK(&p.client->so_snd);
  int sent = 0;
  EXPECT_EQ(so_send_bytes(p.client, "abc", 3, MSG_DONTWAIT, &sent), EWOULDBLOCK);
  EXPECT_EQ(sent, 0);
  SOCKBUF_LOCK(&p.client->so_snd);
  // A sender that failed to get the long-term lock must not release it on its way out, or two
  // writers could interleave their data.
  EXPECT_NE(p.client->so_snd.sb_flags & SB_LOCK, 0) << "the other sender's hold is left alone";
  sbunlock(&p.client->so_snd);
  SOCKBUF_UNLOCK(&p.client->so_snd);
  so_close_pair(p);
}

TEST_F(SosendTest, BytesArePackedIntoOneMbufOrCluster) {
  struct Row {
    int len;
    bool cluster;
    uint32_t mbcnt;
    const char* why;
  } rows[] = {
      {200, false, 256, "fits a header mbuf"},
      {208, false, 256, "exactly a header mbuf's room"},
      {209, true, 256 + 4096, "from 209 bytes a cluster"},
      {300, true, 256 + 4096, "one cluster"},
      {4096, true, 256 + 4096, "a full cluster"},
  };
  // A new pair for each row starts sb_mbcnt from zero, so the value checked is the cost of this
  // one send.
  for (const Row& r : rows) {
    so_pair p = so_make_pair(7105);
    ASSERT_NE(p.server, nullptr);
    fill_peer(p);
    std::string data(static_cast<size_t>(r.len), 'p');
    int sent = 0;
    ASSERT_EQ(so_send_bytes(p.client, data.data(), data.size(), 0, &sent), 0) << r.why;
    mbuf* m = p.client->so_snd.sb_mb;
    ASSERT_NE(m, nullptr) << r.why;
    EXPECT_EQ(m->m_next, nullptr) << r.why;
    EXPECT_EQ(m->m_len, r.len) << r.why;
    EXPECT_EQ((m->m_flags & M_EXT) != 0, r.cluster) << r.why;
    EXPECT_NE(m->m_flags & M_PKTHDR, 0) << r.why;
    // sb_mbcnt counts storage, not data: 208 bytes cost 256, while one byte more costs 256 + 4096
    // = 4352.
    EXPECT_EQ(p.client->so_snd.sb_mbcnt, r.mbcnt) << r.why;
    so_close_pair(p);
  }
}

TEST_F(SosendTest, LargeSendIsCutIntoClusters) {
  so_pair p = so_make_pair(7106);
  ASSERT_NE(p.server, nullptr);
  fill_peer(p);
  std::string data(5000, 'q');
  int sent = 0;
  ASSERT_EQ(so_send_bytes(p.client, data.data(), data.size(), 0, &sent), 0);
  // 4096 in a cluster, then 904 (still at least 209 bytes) in another.
  mbuf* m = p.client->so_snd.sb_mb;
  ASSERT_NE(m, nullptr);
  // The second piece hangs off m_next, so the write is one chain and not two separate records.
  ASSERT_NE(m->m_next, nullptr);
  EXPECT_EQ(m->m_len, 4096);
  EXPECT_EQ(m->m_next->m_len, 904);
  EXPECT_NE(m->m_next->m_flags & M_EXT, 0);
  so_close_pair(p);
}

TEST_F(SosendTest, OutOfBandSendMarksThePeer) {
  so_pair p = so_make_pair(7107);
  ASSERT_NE(p.server, nullptr);
  int sent = 0;
  ASSERT_EQ(so_send_bytes(p.client, "abc", 3, MSG_OOB, &sent), 0);
  // The count includes the urgent byte, although the peer's stream buffer grows by only two.
  EXPECT_EQ(sent, 3);
  // "ab" in the stream, "c" urgent; the mark sits after the two bytes.
  EXPECT_EQ(p.server->so_rcv.sb_cc, 2u);
  EXPECT_EQ(p.server->so_oobmark, 2u);
  EXPECT_EQ(sopoll(p.server, POLLPRI, nullptr), POLLPRI);
  so_close_pair(p);
}

// Sends on a protocol that keeps messages whole: the client is given such a
// protocol entry for the test.
TEST_F(SosendTest, AtomicMessagesGoWholeOrNotAtAll) {
  so_pair p = so_make_pair(7108);
  ASSERT_NE(p.server, nullptr);
  fill_peer(p);
  protosw* original = p.client->so_proto;
  // The entry is copied because the original may be shared by other sockets; only this client sees
  // the added flag.
  protosw atomic = *original;
  atomic.pr_flags |= PR_ATOMIC;
  p.client->so_proto = &atomic;
  // Makes the last send below return instead of sleeping for room.
  set_nbio(p.client);

  std::vector<char> big(9000, 'm');
  // Starts at -1 so that the check for 0 proves the failed call wrote the count.
  int sent = -1;
  // 9000 bytes can never fit in an 8192-byte buffer, so waiting would be pointless and the error
  // is not EWOULDBLOCK.
  EXPECT_EQ(so_send_bytes(p.client, big.data(), big.size(), 0, &sent), EMSGSIZE)
      << "larger than the send buffer";
  EXPECT_EQ(sent, 0);

  ASSERT_EQ(so_send_bytes(p.client, big.data(), 5000, 0, &sent), 0);
  mbuf* m = p.client->so_snd.sb_mb;
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m->m_flags & M_PKTHDR, 0);
  EXPECT_EQ(m->m_pkthdr.len, 5000) << "one chain for the whole message";
  // The length in the packet header and the sum over the chain must agree, as a message cut in two
  // would show in either.
  EXPECT_EQ(m_length(m, nullptr), 5000);

  // 4000 bytes would fit in an empty buffer, so this is a matter of waiting and not of size. A
  // stream would have taken the 3192 bytes that fit.
  EXPECT_EQ(so_send_bytes(p.client, big.data(), 4000, 0, &sent), EWOULDBLOCK)
      << "3192 bytes of room: nothing goes";
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(p.client->so_snd.sb_cc, 5000u);

  // The entry in use is a local of this test, so the socket must get its own back before the local
  // goes away.
  p.client->so_proto = original;
  so_close_pair(p);
}

TEST_F(SosendTest, SmallAtomicMessageLeavesRoomForHeaders) {
  so_pair p = so_make_pair(7109);
  ASSERT_NE(p.server, nullptr);
  fill_peer(p);
  protosw* original = p.client->so_proto;
  protosw atomic = *original;
  atomic.pr_flags |= PR_ATOMIC;
  p.client->so_proto = &atomic;
  int sent = 0;
  // The temporary string lives until the end of the whole statement, so its bytes stay valid
  // throughout the call.
  ASSERT_EQ(so_send_bytes(p.client, std::string(100, 'h').data(), 100, 0, &sent), 0);
  mbuf* m = p.client->so_snd.sb_mb;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->m_flags & M_EXT, 0);
  // (208 - 100) rounded down to 4: the data ends at the end of the mbuf.
  EXPECT_EQ(mtod(m, char*) - m->m_pktdat, 108);
  p.client->so_proto = original;
  so_close_pair(p);
}

// With the tunnel's marks installed: what one write makes the protocol send is
// held until the write ends, but never while the writer sleeps for room that
// only the peer's answer to the held output can make.
class SosendHoldTest : public SosendTest {
 protected:
  void SetUp() override {
    SosendTest::SetUp();
    output_marks::install();
  }
  // Runs after the test body has closed its pair, so the checks cover the output of the close too.
  // The marks are removed before the base class takes its own state down.
  void TearDown() override {
    output_marks::remove();
    EXPECT_EQ(output_marks::faults, 0) << "a mark under a stack mutex, or a release without a hold";
    EXPECT_EQ(output_marks::depth, 0);
    SosendTest::TearDown();
  }
};

TEST_F(SosendHoldTest, OneWriteSendsEverythingInsideOneHold) {
  so_pair p = so_make_pair(7110);
  ASSERT_NE(p.server, nullptr);
  {
    // The inner block ends the wrapper's life before the pair is closed.
    marked_proto mp(p.client);
    // Two clusters' worth, but a stream's write is one chain: one protocol send.
    std::string data(5000, 'w');
    int sent = 0;
    ASSERT_EQ(so_send_bytes(p.client, data.data(), data.size(), 0, &sent), 0);
    EXPECT_EQ(sent, 5000);
    // The braces make a list with the single element 1: one protocol send, recorded inside a hold.
    EXPECT_EQ(marked_proto::sends(), (std::vector<int>{1})) << "the send inside the hold";
    EXPECT_EQ(output_marks::holds, 1) << "one hold for the whole write";
    EXPECT_EQ(output_marks::releases, 1) << "released when the write ends";
    EXPECT_EQ(p.server->so_rcv.sb_cc, 5000u);
  }
  so_close_pair(p);
}

TEST_F(SosendHoldTest, WriterReleasesItsHoldBeforeSleepingForRoom) {
  so_pair p = so_make_pair(7111);
  ASSERT_NE(p.server, nullptr);
  {
    marked_proto mp(p.client);
    // The peer's window and the sender's buffer take 16384 bytes; the rest
    // waits for the reader.
    std::string data;
    // A repeating alphabet makes lost, doubled or reordered bytes visible in the final comparison,
    // which a constant fill would hide.
    for (int i = 0; i < 20000; i++) data.push_back(static_cast<char>('a' + i % 26));
    // Zero means the writer has not started. This is atomic because both threads use it while
    // running; the plain ints below are read only after the join.
    std::atomic<pid_t> writer_tid{0};
    int send_error = -1;
    int sent = 0;
    std::thread writer([&] {
      writer_tid = static_cast<pid_t>(syscall(SYS_gettid));
      send_error = so_send_bytes(p.client, data.data(), data.size(), 0, &sent);
    });
    const auto end = Clock::now() + std::chrono::seconds(60);
    // All three conditions are needed: the thread has started, it is registered as waiting on the
    // send buffer, and the system shows it asleep. By then 16384 bytes have been taken and 3616
    // are left.
    while (writer_tid == 0 || !sb_has_waiter(&p.client->so_snd) || !thread_sleeping(writer_tid)) {
      ASSERT_LT(Clock::now(), end) << "the writer never slept for room";
      std::this_thread::yield();
    }
    EXPECT_EQ(output_marks::outstanding(), 0) << "the writer sleeps without its hold";
    // Taken before anything is read from the server, so that later sends can be told from those
    // made before the sleep.
    const size_t before_sleep = marked_proto::sends().size();
    EXPECT_GE(before_sleep, 1u) << "what the room took went before the sleep";

    so_timeval tv{30, 0};  // a failure shows as a timeout, not a hang
    ASSERT_EQ(so_setopt_bytes(p.server, SO_RCVTIMEO, &tv, sizeof tv), 0);
    std::string got;
    // Each read may return less than asked for. Emptying the server's buffer opens the window,
    // which in turn makes room for the sleeping writer; asking only for the remainder keeps the
    // total at 20000.
    while (got.size() < data.size()) {
      int error = 0;
      std::string part = so_recv_string(p.server, data.size() - got.size(), 0, &error);
      ASSERT_EQ(error, 0);
      ASSERT_FALSE(part.empty());
      got += part;
    }
    // The join orders the writer's last stores before the reads of send_error and sent.
    writer.join();
    EXPECT_EQ(send_error, 0);
    EXPECT_EQ(sent, 20000);
    // Comparing inside EXPECT_TRUE keeps two 20000-byte strings out of a failure message.
    EXPECT_TRUE(got == data);
    const std::vector<int> sends = marked_proto::sends();
    EXPECT_GT(sends.size(), before_sleep);
    // The parentheses build a list of as many ones as there were sends, so a single send outside a
    // hold breaks the equality.
    EXPECT_EQ(sends, std::vector<int>(sends.size(), 1))
        << "every send inside a hold, the ones after the sleep too";
    EXPECT_EQ(output_marks::outstanding(), 0);
  }
  so_close_pair(p);
}

}  // namespace
}  // namespace ovtcpip_test

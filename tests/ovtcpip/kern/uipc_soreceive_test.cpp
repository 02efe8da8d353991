// soreceive: end of file, would-block and not-connected answers, pending
// errors, peeking, short counts and the low-water mark, the receive timeout,
// WAITALL across window updates, mbuf hand-back and out-of-band data.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "tests/ovtcpip/support/output_marks.h"
#include "tests/ovtcpip/support/socket_test_util.h"

namespace ovtcpip_test {
namespace {

using namespace ovtcpip;
using Clock = std::chrono::steady_clock;

// Sends bytes from the client of a connected pair and checks what soreceive hands out at the
// server: the data, the error, and what stays in the receive buffer. Where a wrong result could be
// an endless sleep, a receive timeout is set first so that it ends as an error. Two further
// fixtures build on this one: one records whether output is held while the protocol is told about
// a read, the other swaps the socket's protocol entry so that the same code runs on whole records.
// In those record tests data is appended to the buffer directly, with no sender.
class SoreceiveTest : public SocketTest {};

// Requires the whole string to be accepted, so later checks can count on each byte being sent. A
// failed assertion here ends only this helper; the calling test goes on with the failure recorded.
void send_str(socket* so, const std::string& s, int flags = 0) {
  int sent = 0;
  ASSERT_EQ(so_send_bytes(so, s.data(), s.size(), flags, &sent), 0);
  ASSERT_EQ(sent, static_cast<int>(s.size()));
}

TEST_F(SoreceiveTest, AnswersWithoutData) {
  enum Setup { kEmpty, kNbio, kPeerClosed, kUnconnected, kZeroResid };
  struct Row {
    Setup setup;
    int flags;
    int error;
    const char* why;
  } rows[] = {
      {kEmpty, MSG_DONTWAIT, EWOULDBLOCK, "nothing queued, no waiting for this call"},
      {kNbio, 0, EWOULDBLOCK, "non-blocking socket"},
      {kEmpty, MSG_NBIO, EWOULDBLOCK, "non-blocking call"},
      {kPeerClosed, 0, 0, "end of file: 0 bytes"},
      {kUnconnected, 0, ENOTCONN, "the protocol needs a connection"},
      {kZeroResid, 0, 0, "nothing asked, nothing to wait for"},
  };
  for (const Row& r : rows) {
    so_pair p = so_make_pair(7200);
    ASSERT_NE(p.server, nullptr);
    socket* so = p.server;
    socket* fresh = nullptr;
    size_t len = 16;
    switch (r.setup) {
      case kEmpty:
        break;
      case kNbio:
        SOCK_LOCK(so);
        so->so_state |= SS_NBIO;
        SOCK_UNLOCK(so);
        break;
      case kPeerClosed:
        soclose(p.client);
        // The client is already closed; clearing the pointer keeps so_close_pair from closing it a
        // second time.
        p.client = nullptr;
        break;
      case kUnconnected:
        ASSERT_EQ(socreate(AF_INET6, &fresh, SOCK_STREAM, 0, nullptr), 0);
        // The pair is still made but not used in this row; fresh is closed separately after the
        // checks.
        so = fresh;
        break;
      case kZeroResid:
        // The socket is blocking and empty, so this row would hang if a request for 0 bytes waited
        // for data.
        len = 0;
        break;
    }
    char buf[16];
    // Starts at -1, so the 0 expected below must have been written by the receive call.
    int got = -1;
    EXPECT_EQ(so_recv_bytes(so, buf, len, r.flags, &got), r.error) << r.why;
    EXPECT_EQ(got, 0) << r.why;
    // The early exits, with or without an error, must also release the sleep lock on the buffer; a
    // lock left behind would block the next reader.
    EXPECT_EQ(so->so_rcv.sb_flags & SB_LOCK, 0) << r.why;
    if (fresh != nullptr) soclose(fresh);
    so_close_pair(p);
  }
}

TEST_F(SoreceiveTest, ResetErrorComesOnceAfterTheData) {
  so_pair p = so_make_pair(7201);
  ASSERT_NE(p.server, nullptr);
  send_str(p.client, "hello");
  // The reset leaves a pending error while five bytes are still queued. The reads below take them
  // in turn: the data peeked then taken, the error peeked then taken, and at last end of file.
  tsp_peer_reset(p.server);
  int error = 0;
  EXPECT_EQ(so_recv_string(p.server, 16, MSG_PEEK, &error), "hello") << "data before the error";
  EXPECT_EQ(so_recv_string(p.server, 16, 0, &error), "hello");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(so_recv_string(p.server, 16, MSG_PEEK, &error), "");
  EXPECT_EQ(error, ECONNRESET) << "peeking leaves the error in place";
  EXPECT_EQ(so_recv_string(p.server, 16, 0, &error), "");
  EXPECT_EQ(error, ECONNRESET);
  // Reporting the error cleared it, and the receive side is shut, so a further read returns at
  // once with nothing.
  EXPECT_EQ(so_recv_string(p.server, 16, 0, &error), "");
  EXPECT_EQ(error, 0) << "then end of file";
  so_close_pair(p);
}

TEST_F(SoreceiveTest, PeekLeavesTheDataInPlace) {
  so_pair p = so_make_pair(7202);
  ASSERT_NE(p.server, nullptr);
  send_str(p.client, "abcdef");
  int error = 0;
  EXPECT_EQ(so_recv_string(p.server, 4, MSG_PEEK, &error), "abcd");
  // A second peek starts again from the first byte, not after the four already shown.
  EXPECT_EQ(so_recv_string(p.server, 16, MSG_PEEK, &error), "abcdef");
  EXPECT_EQ(p.server->so_rcv.sb_cc, 6u);
  EXPECT_EQ(so_recv_string(p.server, 4, 0, &error), "abcd");
  EXPECT_EQ(so_recv_string(p.server, 16, 0, &error), "ef");
  EXPECT_EQ(p.server->so_rcv.sb_cc, 0u);
  // Head and tail must both be cleared when the last byte leaves; a stale tail would make the next
  // append link to a freed mbuf.
  EXPECT_EQ(p.server->so_rcv.sb_mb, nullptr);
  EXPECT_EQ(p.server->so_rcv.sb_mbtail, nullptr);
  so_close_pair(p);
}

TEST_F(SoreceiveTest, PeekWithWaitAllHandsEachByteOutOnce) {
  so_pair p = so_make_pair(7211);
  ASSERT_NE(p.server, nullptr);
  send_str(p.client, "abcdef");
  so_timeval tv{2, 0};  // a failure shows as a timeout, not a hang
  ASSERT_EQ(so_setopt_bytes(p.server, SO_RCVTIMEO, &tv, sizeof tv), 0);
  int error = -1;
  // More than the buffer can ever hold, so the call does not wait first.
  const int want = static_cast<int>(p.server->so_rcv.sb_hiwat) + 1;
  // As a peek removes nothing, a loop that went on for the remaining count from the head of the
  // buffer would hand out "abcdef" again. The six bytes must come once, and the short result is
  // not an error.
  EXPECT_EQ(so_recv_string(p.server, want, MSG_PEEK | MSG_WAITALL, &error), "abcdef");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(p.server->so_rcv.sb_cc, 6u) << "a peek leaves the data queued";
  so_close_pair(p);
}

TEST_F(SoreceiveTest, ShortCountsAndTheLowWaterMark) {
  struct Row {
    int lowat;
    int flags;
    int error;
    std::string got;
    const char* why;
  } rows[] = {
      {1, 0, 0, "0123456789", "less than asked but above the mark: returned at once"},
      {50, MSG_DONTWAIT, 0, "0123456789", "a non-waiting call takes what is there"},
      {50, 0, EWOULDBLOCK, "", "below the mark: waits, and the timeout ends it"},
      {50, MSG_WAITALL, EWOULDBLOCK, "", "WAITALL waits too"},
  };
  for (const Row& r : rows) {
    so_pair p = so_make_pair(7203);
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(so_setopt_int(p.server, SO_RCVLOWAT, r.lowat), 0);
    // 100 ms, enough to show that the call waits, and short because two of the rows run into it.
    so_timeval tv{0, 100000};
    ASSERT_EQ(so_setopt_bytes(p.server, SO_RCVTIMEO, &tv, sizeof tv), 0);
    send_str(p.client, "0123456789");
    int error = -1;
    // Each row asks for 100 bytes with 10 queued, so none can be filled. Whether the call returns
    // or sleeps depends on 10 against the mark: at least 1 in the first row, below 50 in the
    // others, where only MSG_DONTWAIT gets the data.
    EXPECT_EQ(so_recv_string(p.server, 100, r.flags, &error), r.got) << r.why;
    EXPECT_EQ(error, r.error) << r.why;
    so_close_pair(p);
  }
}

TEST_F(SoreceiveTest, ReceiveTimeoutOnAnIdleSocket) {
  so_pair p = so_make_pair(7204);
  ASSERT_NE(p.server, nullptr);
  so_timeval tv{0, 300000};  // 300 ms
  ASSERT_EQ(so_setopt_bytes(p.server, SO_RCVTIMEO, &tv, sizeof tv), 0);
  auto start = Clock::now();
  int error = 0;
  EXPECT_EQ(so_recv_string(p.server, 16, 0, &error), "");
  EXPECT_EQ(error, EWOULDBLOCK);
  // The bound is 250 for a timeout of 300, to allow for tick rounding between the two clocks.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            250);
  so_close_pair(p);
}

TEST_F(SoreceiveTest, WaitAllReturnsShortWhenThePeerCloses) {
  so_pair p = so_make_pair(7205);
  ASSERT_NE(p.server, nullptr);
  send_str(p.client, std::string(100, 'w'));
  // Shut before the read, so the 100 bytes and end of file are both there: WAITALL must stop at
  // 100 of 1000 and report no error.
  soshutdown(p.client, SHUT_WR);
  int error = 0;
  EXPECT_EQ(so_recv_string(p.server, 1000, MSG_WAITALL, &error).size(), 100u);
  EXPECT_EQ(error, 0);
  so_close_pair(p);
}

// More than the receive buffer holds: the reader drains the window, the
// protocol refills it from the sender's buffer while the reader has let go
// of the buffer mutex, and the reader must see that data instead of sleeping.
TEST_F(SoreceiveTest, WaitAllLargerThanTheBufferFollowsWindowUpdates) {
  so_pair p = so_make_pair(7206);
  ASSERT_NE(p.server, nullptr);
  SOCK_LOCK(p.client);
  // The sender must return although the peer's buffer cannot take everything; the part that does
  // not fit stays in the client's send buffer until the window opens.
  p.client->so_state |= SS_NBIO;
  SOCK_UNLOCK(p.client);
  std::string data;
  for (int i = 0; i < 16384; i++) data.push_back(static_cast<char>('a' + i % 26));
  int sent = 0;
  so_send_bytes(p.client, data.data(), data.size(), 0, &sent);
  // All bytes have to be accepted now, since nothing sends more once the reader has started.
  ASSERT_EQ(sent, 16384);
  so_timeval tv{2, 0};  // a failure shows as a timeout, not a hang
  ASSERT_EQ(so_setopt_bytes(p.server, SO_RCVTIMEO, &tv, sizeof tv), 0);
  int error = -1;
  // One call must return all 16384 bytes: it empties the buffer, tells the protocol, and goes
  // round again for what the update brought in.
  std::string got = so_recv_string(p.server, 16384, MSG_WAITALL, &error);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(error, 0);
  // Proves that the data came by way of window updates; without one the next check on the mutex
  // would pass for nothing.
  EXPECT_GT(tsp_stats().rcvd_calls, 0);
  EXPECT_EQ(tsp_stats().rcvd_with_rcv_mutex, 0) << "the protocol is told without the buffer mutex";
  so_close_pair(p);
}

// What the window update after a read makes the protocol send is held by the
// tunnel until the update is done.
class SoreceiveHoldTest : public SoreceiveTest {
 protected:
  void SetUp() override {
    // The marks go in after the base set-up and come out before the base tear-down, so work done
    // by the base fixture is not recorded.
    SoreceiveTest::SetUp();
    output_marks::install();
  }
  void TearDown() override {
    output_marks::remove();
    EXPECT_EQ(output_marks::faults, 0) << "a mark under a stack mutex, or a release without a hold";
    SoreceiveTest::TearDown();
  }
};

TEST_F(SoreceiveHoldTest, WindowUpdateRunsInsideAnOutputHold) {
  so_pair p = so_make_pair(7220);
  ASSERT_NE(p.server, nullptr);
  {
    // The inner braces end mp before the pair is closed, so the close no longer runs through it.
    marked_proto mp(p.server);
    SOCK_LOCK(p.client);
    p.client->so_state |= SS_NBIO;
    SOCK_UNLOCK(p.client);
    std::string data(16384, 'u');  // the peer's window full, the rest waits
    int sent = 0;
    so_send_bytes(p.client, data.data(), data.size(), 0, &sent);
    ASSERT_EQ(sent, 16384);
    int error = -1;
    EXPECT_EQ(so_recv_string(p.server, 8192, 0, &error).size(), 8192u);
    EXPECT_EQ(error, 0);
    // 16384 sent less 8192 read leaves 8192, all at the server now: what had waited at the client
    // was moved by the update inside this one read.
    EXPECT_EQ(p.server->so_rcv.sb_cc, 8192u) << "the update brought the rest";
    const std::vector<int> updates = marked_proto::updates();
    EXPECT_FALSE(updates.empty());
    // Compares with a list of the same length filled with 1, so each recorded update must have run
    // at a hold depth of exactly one. The check for an empty list comes first because two empty
    // lists would compare equal.
    EXPECT_EQ(updates, std::vector<int>(updates.size(), 1));
    // Each hold taken for an update was released again by the time the read returned.
    EXPECT_EQ(output_marks::outstanding(), 0);
  }
  so_close_pair(p);
}

TEST_F(SoreceiveTest, MbufHandBack) {
  so_pair p = so_make_pair(7207);
  ASSERT_NE(p.server, nullptr);
  send_str(p.client, "0123456789");
  struct Row {
    int len;
    std::string expect;
    uint32_t left;
    const char* why;
  } rows[] = {
      {4, "0123", 6, "part of an mbuf is copied"},
      {100, "456789", 0, "the rest is handed over"},
  };
  for (const Row& r : rows) {
    // There is no destination buffer: with an mbuf pointer passed to soreceive, the data comes
    // back as a chain, and only the length in the uio counts.
    iovec iov{nullptr, static_cast<size_t>(r.len)};
    uio u{&iov, 1, 0, r.len, UIO_SYSSPACE, UIO_READ};
    mbuf* m = nullptr;
    int flags = 0;
    ASSERT_EQ(soreceive(p.server, nullptr, &u, &m, nullptr, &flags), 0) << r.why;
    std::string got(static_cast<size_t>(m_length(m, nullptr)), '\0');
    m_copydata(m, 0, static_cast<int>(got.size()), got.data());
    EXPECT_EQ(got, r.expect) << r.why;
    // The count still falls by what was delivered: 4 - 4 = 0 in the first row, 100 - 6 = 94 in the
    // second.
    EXPECT_EQ(u.uio_resid, r.len - static_cast<int>(r.expect.size())) << r.why;
    EXPECT_EQ(p.server->so_rcv.sb_cc, r.left) << r.why;
    // The chain belongs to the caller after the call, whether its bytes were copied or the mbufs
    // themselves were handed over.
    m_freem(m);
  }
  so_close_pair(p);
}

TEST_F(SoreceiveTest, OutOfBandData) {
  so_pair p = so_make_pair(7208);
  ASSERT_NE(p.server, nullptr);
  // Only the last byte of an out-of-band send is urgent: 'c' is set aside, while "ab" stays in the
  // normal stream with the mark after it.
  send_str(p.client, "abc", MSG_OOB);
  send_str(p.client, "de");
  int error = 0;
  int flags = 0;
  char b = 0;
  int got = 0;
  // The peek must leave the urgent byte for the real read below, which then takes it for good.
  EXPECT_EQ(so_recv_bytes(p.server, &b, 1, MSG_OOB | MSG_PEEK, &got), 0);
  EXPECT_EQ(b, 'c');
  // A normal read stops at the mark, and the buffer is then at the mark.
  EXPECT_EQ(so_recv_string(p.server, 16, 0, &error), "ab");
  EXPECT_NE(p.server->so_rcv.sb_state & SBS_RCVATMARK, 0);
  EXPECT_EQ(so_recv_bytes(p.server, &b, 1, MSG_OOB, &got, &flags), 0);
  EXPECT_EQ(b, 'c');
  EXPECT_EQ(got, 1);
  EXPECT_EQ(so_recv_bytes(p.server, &b, 1, MSG_OOB, &got), EINVAL) << "taken already";
  // Reading past the mark also clears SBS_RCVATMARK, so the state holds only while the reader
  // stands exactly there.
  EXPECT_EQ(so_recv_string(p.server, 16, 0, &error), "de");
  EXPECT_EQ(p.server->so_rcv.sb_state & SBS_RCVATMARK, 0);
  so_close_pair(p);
}

TEST_F(SoreceiveTest, PeekStopsAtTheMarkToo) {
  so_pair p = so_make_pair(7209);
  ASSERT_NE(p.server, nullptr);
  send_str(p.client, "xyz", MSG_OOB);
  send_str(p.client, "tail");
  int error = 0;
  // The buffer holds "xy" and "tail", six bytes, and 16 were asked for; the peek still ends after
  // two, where a normal read would.
  EXPECT_EQ(so_recv_string(p.server, 16, MSG_PEEK, &error), "xy");
  // The mark is an offset from the head of the buffer. It shrinks only when bytes are removed, so
  // it is still 2, the length of "xy".
  EXPECT_EQ(p.server->so_oobmark, 2u) << "peeking does not move the mark";
  so_close_pair(p);
}

// Record-oriented protocols: the socket is given a protocol entry that keeps
// messages whole and starts each record with the sender's address.
class DatagramReceiveTest : public SoreceiveTest {
 protected:
  void SetUp() override {
    SoreceiveTest::SetUp();
    ASSERT_EQ(socreate(AF_INET6, &so_, SOCK_STREAM, 0, nullptr), 0);
    original_ = so_->so_proto;
    // A copy is changed and not the entry itself, because the entry is shared by other sockets of
    // the protocol.
    dgram_ = *original_;
    // An assignment, so the stream flags go away too, including the need for a connection, and an
    // unconnected socket can receive.
    dgram_.pr_flags = PR_ATOMIC | PR_ADDR;
    so_->so_proto = &dgram_;
  }
  void TearDown() override {
    // The original entry comes back before the close, so the socket is torn down by the protocol
    // entry it was created with.
    so_->so_proto = original_;
    soclose(so_);
    SoreceiveTest::TearDown();
  }
  // Appends a record: address (port), one control message, then data.
  void append_record(uint16_t port, const std::string& data, int32_t control) {
    sockaddr_storage from = tsp_addr(port);
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    ASSERT_NE(m, nullptr);
    // There is no length check: the data must fit the single mbuf with its packet header, as the
    // short strings used here do.
    std::memcpy(mtod(m, char*), data.data(), data.size());
    // The length of the mbuf and of the whole packet must agree, since this one mbuf is the entire
    // record.
    m->m_len = m->m_pkthdr.len = static_cast<int>(data.size());
    mbuf* c = sbcreatecontrol(&control, sizeof control, SCM_TIMESTAMP, SOL_SOCKET);
    // Returns 1 when the record was queued; the mbufs then belong to the buffer and are not freed
    // here.
    ASSERT_EQ(sbappendaddr(&so_->so_rcv, reinterpret_cast<sockaddr*>(&from), m, c), 1);
  }
  struct received {
    int error;
    std::string data;
    int flags;
    uint16_t port;
    int32_t control;
  };
  received receive(size_t len, int flags) {
    received r{};
    std::string buf(len, '\0');
    iovec iov{buf.data(), len};
    uio u{&iov, 1, 0, static_cast<int>(len), UIO_SYSSPACE, UIO_READ};
    sockaddr* from = nullptr;
    mbuf* control = nullptr;
    r.flags = flags;
    r.error = soreceive(so_, &from, &u, nullptr, &control, &r.flags);
    // What was not filled is left in uio_resid, so the delivered length is the difference: 100
    // asked and 94 left gives the 6 bytes of "second".
    r.data = buf.substr(0, len - static_cast<size_t>(u.uio_resid));
    if (from != nullptr) {
      // The port is in network order, high byte first: 1001 is 3 * 256 + 233. The casts to
      // unsigned matter, because 233 in a signed char is negative and would spoil the high byte.
      r.port = static_cast<uint16_t>((static_cast<uint8_t>(from->sa_data[0]) << 8) |
                                     static_cast<uint8_t>(from->sa_data[1]));
      // The address is a separate allocation that passes to the caller, even on a peek.
      std::free(from);
    }
    if (control != nullptr) {
      std::memcpy(&r.control, CMSG_DATA(mtod(control, cmsghdr*)), sizeof r.control);
      m_freem(control);
    }
    return r;
  }
  socket* so_ = nullptr;
  protosw* original_ = nullptr;
  // A member, so that it lives as long as the socket points to it.
  protosw dgram_{};
};

TEST_F(DatagramReceiveTest, OneRecordPerReceive) {
  append_record(1001, "first-message", 11);
  append_record(1002, "second", 22);
  struct Row {
    size_t len;
    int flags;
    std::string data;
    bool trunc;
    uint16_t port;
    int32_t control;
    const char* why;
  } rows[] = {
      {5, MSG_PEEK, "first", true, 1001, 11, "peek: address and control copied, record kept"},
      {5, 0, "first", true, 1001, 11, "short buffer: the rest of the record is dropped"},
      {100, 0, "second", false, 1002, 22, "the next record, whole; never mixed with another"},
  };
  // The rows depend on their order: the peek leaves the first record, the second row takes it, and
  // the third finds the next one.
  for (const Row& r : rows) {
    received got = receive(r.len, r.flags);
    EXPECT_EQ(got.error, 0) << r.why;
    EXPECT_EQ(got.data, r.data) << r.why;
    // "first-message" has 13 bytes and 5 were asked for, so the flag reports the loss. The other 8
    // must not show up in the third row.
    EXPECT_EQ((got.flags & MSG_TRUNC) != 0, r.trunc) << r.why;
    EXPECT_EQ(got.port, r.port) << r.why;
    EXPECT_EQ(got.control, r.control) << r.why;
  }
  EXPECT_EQ(so_->so_rcv.sb_cc, 0u);
  // The storage count covers the address and control mbufs as well as the data, so 0 shows that
  // the dropped remainder was released along with them.
  EXPECT_EQ(so_->so_rcv.sb_mbcnt, 0u);
  EXPECT_EQ(so_->so_rcv.sb_mb, nullptr);
  EXPECT_EQ(so_->so_rcv.sb_lastrecord, nullptr);
}

}  // namespace
}  // namespace ovtcpip_test

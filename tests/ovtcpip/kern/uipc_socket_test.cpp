// The socket layer: creation and the socket pool, listen limits, socket-level
// options, shutdown, close with lingering, the listen queues and sonewconn,
// connection-state changes, poll readiness and the event filters.

#include <chrono>
#include <cstring>
#include <vector>

#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/event.h"
#include "ovtcpip/sys/file.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "tests/ovtcpip/support/socket_test_util.h"

namespace ovtcpip_test {
namespace {

using namespace ovtcpip;
using Clock = std::chrono::steady_clock;

// Calls the socket layer's functions directly and checks their return codes, the fields they leave
// in the socket, and the calls and aborts that a test protocol records. Several tests are tables
// whose rows build a new socket or a connected pair, so that one row's state cannot reach the
// next. A pair has a listener, a client and a server end; a test that closes one end itself clears
// that pointer before so_close_pair. The test protocol can hold back a handshake or a close, which
// keeps a socket in a state that would otherwise pass at once. The event filters are asked first
// directly and then through a real event queue.
long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

class SocketLayerTest : public SocketTest {};

TEST_F(SocketLayerTest, CreateFindsTheProtocolOrRefuses) {
  struct Row {
    int family, type, proto;
    bool fail_attach;
    int error;
    const char* why;
  } rows[] = {
      {AF_INET6, SOCK_STREAM, 6, false, 0, "stream entry by protocol"},
      {AF_INET6, SOCK_STREAM, 0, false, 0, "stream entry by type"},
      {AF_INET6, SOCK_RAW, 255, false, EPROTONOSUPPORT, "entry without an attach operation"},
      {AF_INET6, SOCK_DGRAM, 6, false, EPROTONOSUPPORT, "no entry has protocol 6 and type 2"},
      {99, SOCK_STREAM, 0, false, EPROTONOSUPPORT, "unknown family"},
      {AF_INET6, SOCK_STREAM, 0, true, ENOBUFS, "the attach error; the half-made socket is freed"},
  };
  for (const Row& r : rows) {
    // Written for each row, not only for the failing one, so that a row's outcome depends on that
    // row alone.
    tsp_config().fail_attach = r.fail_attach;
    socket* so = nullptr;
    EXPECT_EQ(socreate(r.family, &so, r.type, r.proto, nullptr), r.error) << r.why;
    if (r.error == 0) {
      // Stops the test here on a null socket, because the checks below read through the pointer.
      ASSERT_NE(so, nullptr);
      // A new socket starts with one reference, the creator's, which the soclose below gives up.
      EXPECT_EQ(so->so_count, 1) << r.why;
      EXPECT_EQ(so->so_type, r.type) << r.why;
      EXPECT_EQ(soclose(so), 0) << r.why;
    }
  }
}

TEST_F(SocketLayerTest, PoolExhaustionRefusesUntilASocketIsFreed) {
  std::vector<socket*> open;
  socket* so = nullptr;
  int error = 0;
  // The refusal itself ends the loop, so the test need not know the size of the pool. The bound
  // inside stops a pool that never refuses: a 129th open socket fails the test.
  while ((error = socreate(AF_INET6, &so, SOCK_STREAM, 0, nullptr)) == 0) {
    open.push_back(so);
    ASSERT_LE(open.size(), 128u);
  }
  EXPECT_EQ(error, ENOBUFS);
  EXPECT_GT(open.size(), 0u);
  // Closing one socket must make room at once: the next socreate has to succeed with the others
  // still open.
  soclose(open.back());
  open.pop_back();
  ASSERT_EQ(socreate(AF_INET6, &so, SOCK_STREAM, 0, nullptr), 0);
  open.push_back(so);
  for (socket* s : open) soclose(s);
}

TEST_F(SocketLayerTest, ListenStoresABoundedBacklog) {
  struct Row {
    int backlog;
    uint16_t qlimit;
    const char* why;
  } rows[] = {
      {-1, 128, "negative becomes the largest limit"},
      {1000, 128, "above 128 is cut"},
      {0, 0, "0 stays 0"},
      {5, 5, "in range"},
  };
  for (const Row& r : rows) {
    // The listener is closed at the end of the row, before the next row listens on the same port.
    socket* l = so_listener(7000, r.backlog);
    ASSERT_NE(l, nullptr) << r.why;
    EXPECT_EQ(l->so_qlimit, r.qlimit) << r.why;
    // SO_ACCEPTCONN is how a socket is marked as listening; solisten sets it whatever the backlog,
    // even for a stored limit of 0.
    EXPECT_NE(l->so_options & SO_ACCEPTCONN, 0) << r.why;
    soclose(l);
  }
}

TEST_F(SocketLayerTest, ListenOnAConnectedSocketIsRefused) {
  so_pair p = so_make_pair(7001);
  ASSERT_NE(p.server, nullptr);
  // The client end already has a connection, so it cannot turn into a listener; the call reports
  // EINVAL and the pair is closed as usual.
  EXPECT_EQ(solisten(p.client, 5, nullptr), EINVAL);
  so_close_pair(p);
}

TEST_F(SocketLayerTest, SocketLevelOptions) {
  struct Row {
    int name;
    // The value as 32-bit words: one for a plain option, two for linger (the on flag, then the
    // seconds).
    std::vector<int32_t> value;
    size_t len;  // 0: the value's own size
    int error;
    const char* why;
  } rows[] = {
      {SO_REUSEADDR, {1}, 0, 0, "non-zero sets the bit"},
      {SO_REUSEADDR, {1}, 2, EINVAL, "shorter than an int"},
      {SO_ACCEPTCONN, {1}, 0, ENOPROTOOPT, "listening is not an option"},
      {SO_ERROR, {1}, 0, ENOPROTOOPT, "read-only option"},
      {SO_LABEL, {1}, 0, EOPNOTSUPP, "labels are not supported"},
      {SO_LINGER, {1, 5}, 0, 0, "on, 5 s"},
      {SO_LINGER, {1}, 0, EINVAL, "linger needs 8 bytes"},
      {SO_SNDBUF, {0}, 0, EINVAL, "below 1"},
      {SO_SNDBUF, {300000}, 0, ENOBUFS, "above the largest reservation"},
      {SO_RCVBUF, {20000}, 0, 0, "reserved"},
      {SO_SNDLOWAT, {100000}, 0, 0, "capped at the send reservation"},
      {SO_RCVLOWAT, {0}, 0, EINVAL, "below 1"},
  };
  for (const Row& r : rows) {
    socket* so = nullptr;
    ASSERT_EQ(socreate(AF_INET6, &so, SOCK_STREAM, 0, nullptr), 0);
    // The linger row {1, 5} passes 2 * 4 = 8 bytes, while the row with len 2 offers only half of
    // the int it holds.
    size_t len = r.len != 0 ? r.len : r.value.size() * sizeof(int32_t);
    EXPECT_EQ(so_setopt_bytes(so, r.name, r.value.data(), len), r.error) << r.why;
    if (r.error == 0) {
      switch (r.name) {
        case SO_REUSEADDR:
          EXPECT_NE(so->so_options & SO_REUSEADDR, 0) << r.why;
          break;
        case SO_LINGER:
          EXPECT_NE(so->so_options & SO_LINGER, 0) << r.why;
          // The second word of {1, 5} is the time, kept in seconds and not converted to ticks as
          // the timeout options are.
          EXPECT_EQ(so->so_linger, 5) << r.why;
          break;
        case SO_RCVBUF:
          EXPECT_EQ(so->so_rcv.sb_hiwat, 20000u) << r.why;
          break;
        case SO_SNDLOWAT:
          // Compared with the socket's own reservation and not with a number: asking for 100000
          // must end at sb_hiwat, since a mark above the reservation could never be reached.
          EXPECT_EQ(so->so_snd.sb_lowat, static_cast<int32_t>(so->so_snd.sb_hiwat)) << r.why;
          break;
      }
    } else {
      // A refused value must not leave its bit behind. This matters for the 2-byte SO_REUSEADDR
      // and the 4-byte SO_LINGER rows, where the option itself is valid and only the length is
      // wrong.
      EXPECT_EQ(so->so_options & (SO_REUSEADDR | SO_LINGER), 0) << r.why;
    }
    soclose(so);
  }
}

TEST_F(SocketLayerTest, OptionClearsItsBitAndReachesTheProtocol) {
  socket* so = nullptr;
  ASSERT_EQ(socreate(AF_INET6, &so, SOCK_STREAM, 0, nullptr), 0);
  // The counter may already have moved, so the checks below look at the difference from this
  // value.
  int before = tsp_stats().ctloutput_calls;
  EXPECT_EQ(so_setopt_int(so, SO_KEEPALIVE, 1), 0);
  EXPECT_NE(so->so_options & SO_KEEPALIVE, 0);
  EXPECT_EQ(so_setopt_int(so, SO_KEEPALIVE, 0), 0);
  EXPECT_EQ(so->so_options & SO_KEEPALIVE, 0);
  // One call for setting and one for clearing: an accepted socket-level option is handled here and
  // then also offered to the protocol.
  EXPECT_EQ(tsp_stats().ctloutput_calls, before + 2);
  EXPECT_EQ(tsp_stats().last_ctloutput_name, SO_KEEPALIVE);
  // A refused option is not passed on.
  EXPECT_EQ(so_setopt_int(so, SO_RCVLOWAT, 0), EINVAL);
  // Still before + 2, so the refused low-water mark ended inside the socket layer.
  EXPECT_EQ(tsp_stats().ctloutput_calls, before + 2);
  // Other levels belong to the protocol alone.
  int32_t v = 1;
  // The option name is 1 and the last argument is the level, 6. As that is not SOL_SOCKET, no
  // socket option is looked up under this name.
  EXPECT_EQ(so_setopt_bytes(so, 1, &v, sizeof v, 6), ENOPROTOOPT);
  soclose(so);
}

TEST_F(SocketLayerTest, OptionValueCopies) {
  struct Row {
    size_t caller_len, dest_len, minlen;
    int error;
    size_t copied;
    const char* why;
  } rows[] = {
      {4, 4, 4, 0, 4, "exact"},
      {8, 4, 4, 0, 4, "a longer value is cut to the destination"},
      {2, 4, 4, EINVAL, 0, "shorter than the minimum"},
  };
  for (const Row& r : rows) {
    char src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    char dst[8] = {};
    sockopt sopt{SOPT_SET, SOL_SOCKET, SO_DEBUG, src, r.caller_len, nullptr};
    // For the second row, 8 bytes are offered to a 4-byte destination with a minimum of 4: the
    // copy succeeds with 4 bytes. In the third, 2 is less than the minimum, so the call fails with
    // EINVAL.
    EXPECT_EQ(sooptcopyin(&sopt, dst, r.dest_len, r.minlen), r.error) << r.why;
    if (r.error == 0) {
      // The length is cut down along with the data, from 8 to 4 in the second row, so that whoever
      // reads sopt_valsize later sees what was really copied.
      EXPECT_EQ(sopt.sopt_valsize, r.copied) << r.why;
      EXPECT_EQ(std::memcmp(dst, src, r.copied), 0) << r.why;
    }
  }
  char out[4] = {};
  const char value[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  sockopt get{SOPT_GET, SOL_SOCKET, SO_DEBUG, out, sizeof out, nullptr};
  // Copying out an 8-byte value to a 4-byte buffer is not an error: the caller gets the first four
  // bytes, 9, 8, 7, 6, and the shortened length.
  EXPECT_EQ(sooptcopyout(&get, value, sizeof value), 0);
  EXPECT_EQ(get.sopt_valsize, 4u) << "the smaller of the two lengths";
  EXPECT_EQ(std::memcmp(out, value, 4), 0);
  // A null buffer with a size of 16 asks how long the value is: the answer is min(16, 8) = 8, and
  // nothing is written.
  sockopt none{SOPT_GET, SOL_SOCKET, SO_DEBUG, nullptr, 16, nullptr};
  EXPECT_EQ(sooptcopyout(&none, value, sizeof value), 0);
  EXPECT_EQ(none.sopt_valsize, 8u) << "no buffer: only the length";
}

TEST_F(SocketLayerTest, OptionValueChains) {
  struct Row {
    size_t len;
    std::vector<int> pieces;  // m_len of each mbuf
    std::vector<bool> clusters;
    const char* why;
  } rows[] = {
      {0, {0}, {false}, "an empty value still gets one mbuf"},
      {232, {232}, {false}, "fits a plain mbuf"},
      {233, {233}, {true}, "larger values take clusters"},
      {5000, {4096, 904}, {true, true}, "cluster by cluster"},
      {4300, {4096, 204}, {true, false}, "a small remainder takes a plain mbuf"},
  };
  for (const Row& r : rows) {
    std::vector<char> value(r.len);
    // Neighbouring bytes differ, and the pattern repeats only after 256 bytes, so a copy that is
    // off by a few bytes shows in the comparison below.
    for (size_t i = 0; i < r.len; i++) value[i] = static_cast<char>(i * 3);
    sockopt sopt{SOPT_SET, 41, 1, value.data(), r.len, nullptr};
    mbuf* m = nullptr;
    // Builds an empty chain sized from sopt_valsize; the data only arrives with soopt_mcopyin. The
    // two calls must therefore see the same length.
    ASSERT_EQ(soopt_getm(&sopt, &m), 0) << r.why;
    size_t i = 0;
    for (mbuf* n = m; n != nullptr; n = n->m_next, i++) {
      ASSERT_LT(i, r.pieces.size()) << r.why;
      // The lengths are set when the chain is built, before any data is copied. 5000 bytes give
      // 4096 and a remainder of 904, which exceeds 232 and takes a second cluster; 4300 leaves
      // 204, which fits a plain mbuf.
      EXPECT_EQ(n->m_len, r.pieces[i]) << r.why;
      EXPECT_EQ((n->m_flags & M_EXT) != 0, r.clusters[i]) << r.why;
    }
    // Catches a chain that is too short; the assertion inside the loop catches one that is too
    // long before it indexes past the expected pieces.
    EXPECT_EQ(i, r.pieces.size()) << r.why;
    ASSERT_EQ(soopt_mcopyin(&sopt, m), 0) << r.why;
    // The copy counts sopt_valsize down as it goes, so it is 0 afterwards and the original length
    // is known only from r.len.
    EXPECT_EQ(sopt.sopt_valsize, 0u) << r.why;
    std::vector<char> back(r.len);
    // With an empty value there is nothing to read back, and the data pointer of an empty vector
    // may be null.
    if (r.len != 0) m_copydata(m, 0, static_cast<int>(r.len), back.data());
    EXPECT_TRUE(back == value) << r.why;
    m_freem(m);
  }
}

TEST_F(SocketLayerTest, DisconnectNeedsAConnection) {
  so_pair p = so_make_pair(7012);
  ASSERT_NE(p.server, nullptr);
  socket* idle = nullptr;
  ASSERT_EQ(socreate(AF_INET6, &idle, SOCK_STREAM, 0, nullptr), 0);
  EXPECT_EQ(sodisconnect(idle), ENOTCONN);
  // Keeps the close from completing, so the client stays between connected and disconnected.
  // Without the hold, the second sodisconnect could find the connection already gone and would not
  // answer EALREADY.
  tsp_hold_close(p.client, true);
  EXPECT_EQ(sodisconnect(p.client), 0);
  EXPECT_EQ(sodisconnect(p.client), EALREADY) << "already disconnecting";
  // Lets the held close complete; from here the client answers like the socket that never had a
  // connection.
  tsp_finish_close(p.client);
  EXPECT_EQ(sodisconnect(p.client), ENOTCONN);
  soclose(idle);
  so_close_pair(p);
}

TEST_F(SocketLayerTest, TimeoutsAreConvertedToTicks) {
  struct Row {
    int name;
    int32_t sec, usec;
    int error;
    int32_t ticks;
    const char* why;
  } rows[] = {
      {SO_RCVTIMEO, 0, 1, 0, 1, "a non-zero part never rounds to 0 (no limit)"},
      {SO_RCVTIMEO, 1, 500000, 0, 1500, "ms"},
      {SO_SNDTIMEO, 2, 0, 0, 2000, "send side"},
      {SO_RCVTIMEO, 0, 0, 0, 0, "0 waits without a limit"},
      {SO_RCVTIMEO, -1, 0, EDOM, 0, "negative seconds"},
      {SO_RCVTIMEO, 1, 1000000, EDOM, 0, "microseconds out of range"},
      {SO_RCVTIMEO, 1, -1, EDOM, 0, "negative microseconds"},
      {SO_RCVTIMEO, 2147484, 0, EDOM, 0, "seconds above INT_MAX / hz"},
      {SO_RCVTIMEO, 2147483, 0, 0, 2147483000, "largest whole seconds"},
      {SO_RCVTIMEO, 2147483, 999999, EDOM, 0, "the ticks would pass INT_MAX"},
  };
  // The rows imply 1000 ticks a second: 1 s and 500000 us give 1000 + 500 = 1500. The limit
  // follows from that: 2147483 s is 2147483000 ticks and fits an int, but 999999 us more adds 999
  // and makes 2147483999, above 2147483647.
  for (const Row& r : rows) {
    socket* so = nullptr;
    ASSERT_EQ(socreate(AF_INET6, &so, SOCK_STREAM, 0, nullptr), 0);
    so_timeval tv{r.sec, r.usec};
    EXPECT_EQ(so_setopt_bytes(so, r.name, &tv, sizeof tv), r.error) << r.why;
    socket_buffer* sb = r.name == SO_SNDTIMEO ? &so->so_snd : &so->so_rcv;
    // A refused row expects 0, the value of a new socket, so a bad time must leave the old timeout
    // alone and not store a partly computed one.
    EXPECT_EQ(sb->sb_timeo, r.ticks) << r.why;
    soclose(so);
  }
}

TEST_F(SocketLayerTest, ShutdownDirections) {
  struct Row {
    int how;
    int error;
    bool rcv_shut, snd_shut;
    const char* why;
  } rows[] = {
      {3, EINVAL, false, false, "no such direction"},
      {SHUT_RD, 0, true, false, "received data is discarded, sending goes on"},
      {SHUT_WR, 0, false, true, "the peer sees end of file"},
      {SHUT_RDWR, 0, true, true, "both"},
  };
  for (const Row& r : rows) {
    so_pair p = so_make_pair(7002);
    ASSERT_NE(p.server, nullptr);
    int sent = 0;
    // Queued at the server before the shutdown, so that the receive side has five bytes to discard
    // when it is shut.
    ASSERT_EQ(so_send_bytes(p.client, "hello", 5, 0, &sent), 0);
    // Only the server end is shut. The checks then look at its two buffers and, through a send or
    // a receive on the client, at what the peer notices.
    EXPECT_EQ(soshutdown(p.server, r.how), r.error) << r.why;
    EXPECT_EQ((p.server->so_rcv.sb_state & SBS_CANTRCVMORE) != 0, r.rcv_shut) << r.why;
    EXPECT_EQ((p.server->so_snd.sb_state & SBS_CANTSENDMORE) != 0, r.snd_shut) << r.why;
    if (r.rcv_shut) {
      // Both the byte count and the chain must be empty; a count of 0 with mbufs still linked
      // would leave the buffer inconsistent.
      EXPECT_EQ(p.server->so_rcv.sb_cc, 0u) << r.why;
      EXPECT_EQ(p.server->so_rcv.sb_mb, nullptr) << r.why;
    }
    if (!r.snd_shut) {
      // This also runs for the refused direction 3, which shows that the failed call did not
      // disturb the connection.
      EXPECT_EQ(so_send_bytes(p.server, "back", 4, 0, &sent), 0) << r.why;
      int error = 0;
      EXPECT_EQ(so_recv_string(p.client, 16, 0, &error), "back") << r.why;
    } else {
      int error = 0;
      EXPECT_EQ(so_recv_string(p.client, 16, 0, &error), "") << r.why;
      // An empty read with no error is end of file, which tells an orderly shutdown from a reset.
      EXPECT_EQ(error, 0) << r.why;
    }
    so_close_pair(p);
  }
}

TEST_F(SocketLayerTest, NewConnectionLimits) {
  struct Row {
    int backlog;
    int offered;
    int queued;
    const char* why;
  } rows[] = {
      {2, 6, 4, "four wait; the fifth is refused (4 > 3)"},
      {0, 3, 1, "a limit of 0 admits one"},
      {1, 4, 2, "a limit of 1 admits two"},
  };
  // The rows fit the rule that a connection is refused once the queue holds more than 3 * limit /
  // 2 in integer arithmetic. Limit 2 gives 3, so a queue of 4 refuses; limit 1 gives 1, so 2
  // refuses; limit 0 gives 0, so 1 refuses.
  for (const Row& r : rows) {
    socket* l = so_listener(7003, r.backlog);
    ASSERT_NE(l, nullptr);
    int made = 0;
    for (int i = 0; i < r.offered; i++) {
      // Passing SS_ISCONNECTED puts the new socket straight on the completed queue. A null return
      // is the refusal, and nothing is left for the caller to free.
      if (sonewconn(l, SS_ISCONNECTED) != nullptr) made++;
    }
    EXPECT_EQ(made, r.queued) << r.why;
    EXPECT_EQ(l->so_qlen, r.queued) << r.why;
    socket* first = soq_first(&l->so_comp);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->so_head, l) << r.why;
    EXPECT_EQ(first->so_qstate, SQ_COMP) << r.why;
    // Nobody holds a reference before the connection is accepted: the count is 0, SS_NOFDREF is
    // set, and the listener's queue is what leads to the socket.
    EXPECT_EQ(first->so_count, 0) << r.why;
    EXPECT_NE(first->so_state & SS_NOFDREF, 0) << r.why;
    soclose(l);  // aborts every queued connection
  }
}

TEST_F(SocketLayerTest, IncompleteQueueDropsTheOldest) {
  socket* l = so_listener(7004, 2);
  ASSERT_NE(l, nullptr);
  std::vector<uint64_t> gens;
  for (int i = 0; i < 4; i++) {
    // A state of 0 makes the connection half-open. Unlike a full completed queue, a full
    // incomplete queue does not refuse: the fourth call still returns a socket.
    socket* so = sonewconn(l, 0);
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(so->so_qstate, SQ_INCOMP);
    // The generation number is kept and not the pointer, because the dropped socket is freed and
    // its memory may be used again by a later one.
    gens.push_back(so->so_gencnt);
  }
  // Up to one over the limit waits half-open; the fourth pushed the first out.
  EXPECT_EQ(l->so_incqlen, 3);
  EXPECT_EQ(tsp_aborted(), std::vector<uint64_t>{gens[0]});
  // Completing a half-open connection moves it to the completed queue.
  socket* second = soq_first(&l->so_incomp);
  // With the first socket gone, the head of the queue is the second one made. Completing it takes
  // the incomplete count from 3 to 2 and the completed count from 0 to 1.
  soisconnected(second);
  EXPECT_EQ(l->so_incqlen, 2);
  EXPECT_EQ(l->so_qlen, 1);
  EXPECT_EQ(soq_first(&l->so_comp), second);
  EXPECT_EQ(second->so_qstate, SQ_COMP);
  soclose(l);
}

TEST_F(SocketLayerTest, AbortedHalfOpenConnectionLeavesItsQueue) {
  socket* l = so_listener(7013, 5);
  ASSERT_NE(l, nullptr);
  // Leaves the connection half-open: so_connect returns 0, but the socket made for the listener
  // stays on so_incomp.
  tsp_config().defer_handshake = true;
  socket* c = nullptr;
  ASSERT_EQ(socreate(AF_INET6, &c, SOCK_STREAM, 0, nullptr), 0);
  ASSERT_EQ(so_connect(c, 7013), 0);
  socket* half = soq_first(&l->so_incomp);
  ASSERT_NE(half, nullptr);
  // Read before soabort, since half points to a freed socket afterwards.
  uint64_t gen = half->so_gencnt;
  // The protocol gives up on the handshake: the socket is freed at once and
  // its listener forgets it.
  EXPECT_EQ(soabort(half), 0);
  EXPECT_EQ(l->so_incqlen, 0);
  EXPECT_EQ(soq_first(&l->so_incomp), nullptr);
  EXPECT_EQ(tsp_aborted(), std::vector<uint64_t>{gen});
  // The abort freed the listener's side only; the client socket still belongs to the test.
  soclose(c);
  soclose(l);
}

TEST_F(SocketLayerTest, ClosingAListenerAbortsHalfOpenConnectionsFirst) {
  socket* l = so_listener(7005, 5);
  ASSERT_NE(l, nullptr);
  tsp_config().defer_handshake = true;
  socket* clients[3] = {};
  for (socket*& c : clients) {
    ASSERT_EQ(socreate(AF_INET6, &c, SOCK_STREAM, 0, nullptr), 0);
    ASSERT_EQ(so_connect(c, 7005), 0);
  }
  // Queue order: incomplete [c0's, c2's], completed [c1's].
  std::vector<uint64_t> incomplete, complete;
  // Completing the middle connection makes the expected abort order, c0, c2, c1, differ from the
  // order of arrival, so the two cannot be confused.
  tsp_complete(clients[1]);
  // Both queues are written down before the listener is closed, because the close frees the
  // sockets on them.
  for (socket* s = soq_first(&l->so_incomp); s != nullptr; s = s->so_list.next)
    incomplete.push_back(s->so_gencnt);
  complete.push_back(soq_first(&l->so_comp)->so_gencnt);
  ASSERT_EQ(incomplete.size(), 2u);

  EXPECT_EQ(soclose(l), 0);
  std::vector<uint64_t> expect = {incomplete[0], incomplete[1], complete[0]};
  EXPECT_EQ(tsp_aborted(), expect);
  for (socket* c : clients) {
    // The abort reaches the other end: each client is disconnected, yet still allocated until the
    // test closes it.
    EXPECT_NE(c->so_state & SS_ISDISCONNECTED, 0);
    soclose(c);
  }
}

TEST_F(SocketLayerTest, ConnectionStateChanges) {
  socket* so = nullptr;
  ASSERT_EQ(socreate(AF_INET6, &so, SOCK_STREAM, 0, nullptr), 0);
  // Only the connection bits are compared, so other bits in so_state do not matter to the steps.
  constexpr uint16_t kStates =
      SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING | SS_ISDISCONNECTED;
  struct Step {
    void (*op)(socket*);
    uint16_t state;
    bool rcv_shut, snd_shut;
    const char* why;
  } steps[] = {
      {soisconnecting, SS_ISCONNECTING, false, false, "connect started"},
      {soisconnected, SS_ISCONNECTED, false, false, "handshake complete"},
      {soisdisconnecting, SS_ISCONNECTED | SS_ISDISCONNECTING, true, true,
       "close begins: both directions shut, still connected"},
      {soisdisconnected, SS_ISDISCONNECTED, true, true, "connection gone"},
  };
  // The steps share one socket and must run in this order, each starting from the state the last
  // one left. The third adds SS_ISDISCONNECTING beside SS_ISCONNECTED; the fourth clears both.
  for (const Step& s : steps) {
    s.op(so);
    EXPECT_EQ(so->so_state & kStates, s.state) << s.why;
    EXPECT_EQ((so->so_rcv.sb_state & SBS_CANTRCVMORE) != 0, s.rcv_shut) << s.why;
    EXPECT_EQ((so->so_snd.sb_state & SBS_CANTSENDMORE) != 0, s.snd_shut) << s.why;
  }
  soclose(so);
}

TEST_F(SocketLayerTest, DisconnectedDiscardsUnsentData) {
  so_pair p = so_make_pair(7006);
  ASSERT_NE(p.server, nullptr);
  // Fill the peer's window so that the rest stays in the send buffer.
  SOCK_LOCK(p.client);
  // Non-blocking, so that the send below returns when it runs out of room; no one reads at the
  // server, and a blocking send would sleep.
  p.client->so_state |= SS_NBIO;
  SOCK_UNLOCK(p.client);
  std::vector<char> big(20000, 'z');
  int sent = 0;
  EXPECT_EQ(so_send_bytes(p.client, big.data(), big.size(), 0, &sent), EWOULDBLOCK);
  // Without unsent bytes the checks after soisdisconnected would pass without testing anything.
  ASSERT_GT(p.client->so_snd.sb_cc, 0u);
  soisdisconnected(p.client);
  EXPECT_EQ(p.client->so_snd.sb_cc, 0u);
  // The storage count must drop together with the byte count, or the buffer would look partly full
  // with no data in it.
  EXPECT_EQ(p.client->so_snd.sb_mbcnt, 0u);
  so_close_pair(p);
}

TEST_F(SocketLayerTest, PollReadiness) {
  so_pair p = so_make_pair(7007);
  ASSERT_NE(p.server, nullptr);
  constexpr int kAll = POLLIN | POLLRDNORM | POLLOUT | POLLPRI;
  EXPECT_EQ(sopoll(p.server, kAll, nullptr), POLLOUT) << "connected, nothing received";
  int sent = 0;
  ASSERT_EQ(so_send_bytes(p.client, "x", 1, 0, &sent), 0);
  EXPECT_EQ(sopoll(p.server, kAll, nullptr), POLLIN | POLLRDNORM | POLLOUT) << "one byte waits";
  // POLLINIGNEOF is answered with its own bit and not with POLLIN; here it is set because real
  // data waits.
  EXPECT_EQ(sopoll(p.server, POLLINIGNEOF, nullptr), POLLINIGNEOF);

  // Nothing ready: the buffers remember that a poll is interested.
  socket* idle = nullptr;
  ASSERT_EQ(socreate(AF_INET6, &idle, SOCK_STREAM, 0, nullptr), 0);
  EXPECT_EQ(sopoll(idle, POLLIN | POLLOUT, nullptr), 0) << "unconnected stream socket";
  // The flags are set on both buffers since both directions were asked for; a later change in a
  // buffer can then tell that a poller has to be woken.
  EXPECT_NE(idle->so_rcv.sb_flags & SB_SEL, 0);
  EXPECT_NE(idle->so_snd.sb_flags & SB_SEL, 0);
  soclose(idle);

  // A shut receive side reads as ready, except for POLLINIGNEOF.
  int error = 0;
  // Takes the waiting byte first, so that readiness after the shutdown can only come from end of
  // file.
  so_recv_string(p.server, 8, 0, &error);
  soshutdown(p.client, SHUT_WR);
  EXPECT_EQ(sopoll(p.server, POLLIN, nullptr), POLLIN);
  EXPECT_EQ(sopoll(p.server, POLLINIGNEOF, nullptr), 0);

  // A listener is readable once a connection completed.
  socket* c = nullptr;
  ASSERT_EQ(socreate(AF_INET6, &c, SOCK_STREAM, 0, nullptr), 0);
  // The pair's own connection was taken off the queue when the pair was made, so the listener
  // starts out not readable.
  EXPECT_EQ(sopoll(p.listener, POLLIN, nullptr), 0);
  ASSERT_EQ(so_connect(c, 7007), 0);
  EXPECT_EQ(sopoll(p.listener, POLLIN, nullptr), POLLIN);
  soclose(c);
  so_close_pair(p);
}

// A watch whose filter is asked directly, as the event queue asks it (with
// the watched buffer's mutex held).
struct watch {
  // kn points to this member, so a watch must stay where it was built; a copy would still refer to
  // the file of the original.
  file fp{};
  struct knote kn{};
  watch(socket* so, filterops* fop, uint32_t sfflags = 0, int32_t sdata = 0) {
    fp.f_data = so;
    fp.f_type = DTYPE_SOCKET;
    kn.kn_fp = &fp;
    kn.kn_fop = fop;
    kn.kn_sfflags = sfflags;
    kn.kn_sdata = sdata;
  }
  int event(socket_buffer* sb) {
    SOCKBUF_LOCK(sb);
    // The return value says whether the watch fires. The filter also writes kn_data and kn_flags,
    // which the tests read after this call.
    int ready = kn.kn_fop->f_event(&kn, 0);
    SOCKBUF_UNLOCK(sb);
    return ready;
  }
};

TEST_F(SocketLayerTest, EventFilterConditions) {
  so_pair p = so_make_pair(7008);
  ASSERT_NE(p.server, nullptr);
  socket_buffer* rcv = &p.server->so_rcv;

  watch rd(p.server, &soread_filtops);
  // NOTE_LOWAT replaces the socket's low-water mark by 10 for this watch alone: the same 6 bytes
  // make rd ready and leave rd_lowat waiting.
  watch rd_lowat(p.server, &soread_filtops, NOTE_LOWAT, 10);
  EXPECT_EQ(rd.event(rcv), 0) << "nothing received";
  int sent = 0;
  ASSERT_EQ(so_send_bytes(p.client, "abcdef", 6, 0, &sent), 0);
  EXPECT_EQ(rd.event(rcv), 1);
  EXPECT_EQ(rd.kn.kn_data, 6);
  EXPECT_EQ(rd_lowat.event(rcv), 0) << "below the watch's own mark";
  soshutdown(p.client, SHUT_WR);
  EXPECT_EQ(rd_lowat.event(rcv), 1) << "end of file fires whatever the mark";
  EXPECT_NE(rd_lowat.kn.kn_flags & EV_EOF, 0);

  watch wr(p.server, &sowrite_filtops);
  EXPECT_EQ(wr.event(&p.server->so_snd), 1);
  // For a write watch kn_data is the room left in the send buffer, not a number of queued bytes.
  EXPECT_EQ(wr.kn.kn_data, sbspace(&p.server->so_snd));
  socket* idle = nullptr;
  ASSERT_EQ(socreate(AF_INET6, &idle, SOCK_STREAM, 0, nullptr), 0);
  watch wr_idle(idle, &sowrite_filtops);
  EXPECT_EQ(wr_idle.event(&idle->so_snd), 0) << "unconnected on a protocol that needs a connection";
  soclose(idle);

  // A listener has its own filter, which looks at the completed queue; the call still holds the
  // mutex of its receive buffer.
  watch ls(p.listener, &solisten_filtops);
  EXPECT_EQ(ls.event(&p.listener->so_rcv), 0) << "no completed connection";
  socket* c = nullptr;
  ASSERT_EQ(socreate(AF_INET6, &c, SOCK_STREAM, 0, nullptr), 0);
  ASSERT_EQ(so_connect(c, 7008), 0);
  EXPECT_EQ(ls.event(&p.listener->so_rcv), 1);
  EXPECT_EQ(ls.kn.kn_data, 1) << "the queue length";
  soclose(c);
  so_close_pair(p);
}

// The same filters reached through an event queue and descriptors: the
// socket's kqfilter picks the listen, read or write filter and the buffers
// report their changes to the queue.
TEST_F(SocketLayerTest, EventQueueWatchesSockets) {
  int err = 0;
  int lfd = ovtcpip_socket(AF_INET6, SOCK_STREAM, 0, &err);
  ASSERT_GE(lfd, 0) << err;
  sockaddr_storage a = tsp_addr(7011);
  ASSERT_EQ(ovtcpip_bind(lfd, reinterpret_cast<sockaddr*>(&a), 28, &err), 0) << err;
  ASSERT_EQ(ovtcpip_listen(lfd, 5, &err), 0) << err;
  int kq = ovtcpip_kqueue(&err);
  ASSERT_GE(kq, 0) << err;

  kevent bad{static_cast<uint32_t>(lfd), -3, EV_ADD, 0, 0, nullptr};
  kevent out{};
  timespec zero{0, 0};
  // A change that cannot be applied is reported as an event when there is room for one: the call
  // returns 1 and the error code is in out.data, marked by EV_ERROR.
  EXPECT_EQ(ovtcpip_kevent(kq, &bad, 1, &out, 1, &zero, &err), 1);
  EXPECT_NE(out.flags & EV_ERROR, 0);
  EXPECT_EQ(out.data, EINVAL) << "a socket has no link-state filter";

  // The third argument picks the direction: 1 watches for reading, 0 for writing, as used near the
  // end of this test.
  ASSERT_EQ(ovtcpip_add_kevent(kq, lfd, 1, &err), 0) << err;
  int ident = 0, readable = 0, writable = 0;
  uint32_t fflags = 0;
  // A wait time of 0 only asks for the present state; the calls that expect an event pass 1000 to
  // allow it time to arrive.
  EXPECT_EQ(ovtcpip_wait_kevent(kq, &ident, 0, &readable, &writable, &err, &fflags), 0)
      << "nothing to accept";
  socket* c = nullptr;
  ASSERT_EQ(socreate(AF_INET6, &c, SOCK_STREAM, 0, nullptr), 0);
  ASSERT_EQ(so_connect(c, 7011), 0);
  EXPECT_EQ(ovtcpip_wait_kevent(kq, &ident, 1000, &readable, &writable, &err, &fflags), 1);
  EXPECT_EQ(ident, lfd);
  EXPECT_EQ(readable, 1);

  int afd = ovtcpip_accept(lfd, nullptr, nullptr, &err);
  ASSERT_GE(afd, 0) << err;
  // The earlier event must not be reported again: readiness is judged anew at each wait, and
  // accepting emptied the queue.
  EXPECT_EQ(ovtcpip_wait_kevent(kq, &ident, 0, &readable, &writable, &err, &fflags), 0)
      << "the queue is empty again";

  ASSERT_EQ(ovtcpip_add_kevent(kq, afd, 1, &err), 0) << err;
  int sent = 0;
  ASSERT_EQ(so_send_bytes(c, "hi", 2, 0, &sent), 0);
  EXPECT_EQ(ovtcpip_wait_kevent(kq, &ident, 1000, &readable, &writable, &err, &fflags), 1);
  EXPECT_EQ(ident, afd);
  char buf[8];
  EXPECT_EQ(ovtcpip_recvfrom(afd, buf, sizeof buf, 0, nullptr, nullptr, &err), 2);
  EXPECT_EQ(ovtcpip_wait_kevent(kq, &ident, 0, &readable, &writable, &err, &fflags), 0)
      << "read empty: no longer ready";

  // The read watch goes before the write watch is added, so the next event can come only from the
  // write side.
  ASSERT_EQ(ovtcpip_del_kevent(kq, afd, 1, &err), 0) << err;
  ASSERT_EQ(ovtcpip_add_kevent(kq, afd, 0, &err), 0) << err;
  EXPECT_EQ(ovtcpip_wait_kevent(kq, &ident, 1000, &readable, &writable, &err, &fflags), 1);
  EXPECT_EQ(ident, afd);
  EXPECT_EQ(writable, 1) << "connected with room to send";

  // The three descriptors are closed through the call layer; c was made with socreate, has no
  // descriptor and needs soclose.
  ovtcpip_close(afd, &err);
  ovtcpip_close(lfd, &err);
  ovtcpip_close(kq, &err);
  soclose(c);
}

TEST_F(SocketLayerTest, LingeringCloseTimesOutButStillReleases) {
  so_pair p = so_make_pair(7009);
  ASSERT_NE(p.server, nullptr);
  tsp_hold_close(p.client, true);  // the peer never acknowledges the close
  int32_t l[2] = {1, 1};           // on, 1 s
  ASSERT_EQ(so_setopt_bytes(p.client, SO_LINGER, l, sizeof l), 0);
  auto start = Clock::now();
  // The close waits out the linger time and reports EWOULDBLOCK, but the socket is released all
  // the same, so the caller must not use or close it again.
  EXPECT_EQ(soclose(p.client), EWOULDBLOCK);
  // 900 and not 1000 leaves room for the rounding of ticks against this clock.
  EXPECT_GE(elapsed_ms(start), 900);
  p.client = nullptr;  // released: the zone check at the end proves it
  so_close_pair(p);
}

TEST_F(SocketLayerTest, LingeringCloseOfANonBlockingSocketReturnsAtOnce) {
  so_pair p = so_make_pair(7010);
  ASSERT_NE(p.server, nullptr);
  tsp_hold_close(p.client, true);
  // 30 s is far above the 10 s allowed below, so a close that wrongly waits cannot pass, while a
  // slow machine still can.
  int32_t l[2] = {1, 30};
  ASSERT_EQ(so_setopt_bytes(p.client, SO_LINGER, l, sizeof l), 0);
  SOCK_LOCK(p.client);
  // Linger asks for a wait but SS_NBIO forbids sleeping; the non-blocking state wins, and soclose
  // returns 0 with the close still unfinished.
  p.client->so_state |= SS_NBIO;
  SOCK_UNLOCK(p.client);
  auto start = Clock::now();
  EXPECT_EQ(soclose(p.client), 0);
  EXPECT_LT(elapsed_ms(start), 10000);
  p.client = nullptr;
  so_close_pair(p);
}

}  // namespace
}  // namespace ovtcpip_test

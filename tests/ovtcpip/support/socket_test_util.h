// Helpers of the socket-layer tests: a fixture that installs the test stream
// protocol, transfers over flat buffers, and the descriptor layer's accept
// loop reduced to the socket layer (sleep on so_timeo under accept_mtx, give
// up with ECONNABORTED once the receive side is shut).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/systm.h"
#include "ovtcpip/sys/uio.h"
#include "tests/ovtcpip/support/stack_test.h"
#include "tests/ovtcpip/support/test_stream_proto.h"

namespace ovtcpip_test {

class SocketTest : public StackTest {
 protected:
  static void SetUpTestSuite() { tsp_install(); }
  void SetUp() override {
    StackTest::SetUp();
    tsp_reset_config();
    tsp_clear_aborted();
    tsp_stats().rcvd_calls = 0;
    tsp_stats().rcvd_with_rcv_mutex = 0;
  }
  void TearDown() override {
    // Every socket-layer call must come back with no stack mutex held.
    EXPECT_EQ(ovtcpip::mtx_held_count(), 0);
    StackTest::TearDown();
  }
};

// Sends len bytes; *sent is what went (also on an error).
inline int so_send_bytes(ovtcpip::socket* so, const void* buf, size_t len, int flags, int* sent) {
  ovtcpip::iovec iov{const_cast<void*>(buf), len};
  ovtcpip::uio u{&iov, 1, 0, static_cast<int>(len), ovtcpip::UIO_SYSSPACE, ovtcpip::UIO_WRITE};
  int error = ovtcpip::sosend(so, nullptr, &u, nullptr, nullptr, flags, nullptr);
  if (sent != nullptr) *sent = static_cast<int>(len) - u.uio_resid;
  return error;
}

// Receives into buf; *got is the byte count, *flagsp (optional) the flags out.
inline int so_recv_bytes(ovtcpip::socket* so, void* buf, size_t len, int flags, int* got,
                         int* flagsp = nullptr) {
  ovtcpip::iovec iov{buf, len};
  ovtcpip::uio u{&iov, 1, 0, static_cast<int>(len), ovtcpip::UIO_SYSSPACE, ovtcpip::UIO_READ};
  int f = flags;
  int error = ovtcpip::soreceive(so, nullptr, &u, nullptr, nullptr, &f);
  if (got != nullptr) *got = static_cast<int>(len) - u.uio_resid;
  if (flagsp != nullptr) *flagsp = f;
  return error;
}

inline std::string so_recv_string(ovtcpip::socket* so, size_t len, int flags, int* error) {
  std::string out(len, '\0');
  int got = 0;
  *error = so_recv_bytes(so, out.data(), len, flags, &got);
  out.resize(static_cast<size_t>(got));
  return out;
}

inline int so_setopt_bytes(ovtcpip::socket* so, int name, const void* val, size_t len,
                           int level = ovtcpip::SOL_SOCKET) {
  ovtcpip::sockopt sopt{ovtcpip::SOPT_SET, level, name, const_cast<void*>(val), len, nullptr};
  return ovtcpip::sosetopt(so, &sopt);
}

inline int so_setopt_int(ovtcpip::socket* so, int name, int32_t v) {
  return so_setopt_bytes(so, name, &v, sizeof v);
}

// The accept of the descriptor layer, on sockets.
inline int so_accept_wait(ovtcpip::socket* head, ovtcpip::socket** out) {
  using namespace ovtcpip;
  ACCEPT_LOCK();
  int error = 0;
  for (;;) {
    if (soq_first(&head->so_comp) != nullptr) break;
    SOCK_LOCK(head);
    if (head->so_rcv.sb_state & SBS_CANTRCVMORE) head->so_error = ECONNABORTED;
    error = head->so_error;
    head->so_error = 0;
    SOCK_UNLOCK(head);
    if (error != 0) break;
    msleep(&head->so_timeo, &accept_mtx, PSOCK, "accept", 0);
  }
  if (error != 0) {
    ACCEPT_UNLOCK();
    return error;
  }
  socket* so = soq_first(&head->so_comp);
  soq_remove(&head->so_comp, so);
  head->so_qlen--;
  so->so_qstate &= ~SQ_COMP;
  so->so_head = nullptr;
  SOCK_LOCK(so);
  soref(so);
  SOCK_UNLOCK(so);
  ACCEPT_UNLOCK();
  sockaddr* sa = nullptr;
  error = soaccept(so, &sa);
  std::free(sa);
  *out = so;
  return error;
}

// A listening socket on port and a connected client/server pair through it.
struct so_pair {
  ovtcpip::socket* listener = nullptr;
  ovtcpip::socket* client = nullptr;
  ovtcpip::socket* server = nullptr;
};

inline ovtcpip::socket* so_listener(uint16_t port, int backlog = 5) {
  using namespace ovtcpip;
  socket* l = nullptr;
  if (socreate(AF_INET6, &l, SOCK_STREAM, 0, nullptr) != 0) return nullptr;
  sockaddr_storage a = tsp_addr(port);
  if (sobind(l, reinterpret_cast<sockaddr*>(&a), nullptr) != 0 ||
      solisten(l, backlog, nullptr) != 0) {
    soclose(l);
    return nullptr;
  }
  return l;
}

inline int so_connect(ovtcpip::socket* client, uint16_t port) {
  ovtcpip::sockaddr_storage a = tsp_addr(port);
  return client->so_proto->pr_usrreqs->pru_connect(
      client, reinterpret_cast<ovtcpip::sockaddr*>(&a), nullptr);
}

inline so_pair so_make_pair(uint16_t port) {
  using namespace ovtcpip;
  so_pair p;
  p.listener = so_listener(port);
  if (p.listener == nullptr) return p;
  if (socreate(AF_INET6, &p.client, SOCK_STREAM, 0, nullptr) != 0) return p;
  if (so_connect(p.client, port) != 0) return p;
  so_accept_wait(p.listener, &p.server);
  return p;
}

inline void so_close_pair(so_pair& p) {
  if (p.client != nullptr) ovtcpip::soclose(p.client);
  if (p.server != nullptr) ovtcpip::soclose(p.server);
  if (p.listener != nullptr) ovtcpip::soclose(p.listener);
  p = so_pair{};
}

// Takes the socket reference a blocked system call holds (fgetsock) and
// gives it back (fputsock).
inline void so_hold(ovtcpip::socket* so) {
  ovtcpip::SOCK_LOCK(so);
  ovtcpip::soref(so);
  ovtcpip::SOCK_UNLOCK(so);
}
inline void so_release(ovtcpip::socket* so) {
  ovtcpip::ACCEPT_LOCK();
  ovtcpip::SOCK_LOCK(so);
  ovtcpip::sorele(so);
}

// True once a thread sleeps in sbwait on the buffer.
inline bool sb_has_waiter(ovtcpip::socket_buffer* sb) {
  ovtcpip::SOCKBUF_LOCK(sb);
  bool waiting = (sb->sb_flags & ovtcpip::SB_WAIT) != 0;
  ovtcpip::SOCKBUF_UNLOCK(sb);
  return waiting;
}

}  // namespace ovtcpip_test

// Helpers of the descriptor and event-queue tests: a fixture that starts the
// socket layer with the test stream protocol plus the descriptor table and
// routing, and thin wrappers over the system-call bodies that return the
// error and hand out the result word.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/route.h"
#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/event.h"
#include "ovtcpip/sys/file.h"
#include "ovtcpip/sys/filedesc.h"
#include "ovtcpip/sys/proc.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/sysproto.h"
#include "tests/ovtcpip/support/socket_test_util.h"

namespace ovtcpip_test {

// gtest runs this through SetUpTestSuite once for each suite whose fixture derives from
// SyscallTest, so a test program with several such suites makes these calls again in the same
// process.
inline void start_descriptor_stack() {
  tsp_install();
  ovtcpip::ovtcpip_if_init(nullptr);  // interface lookups of the routing code
  ovtcpip::ovtcpip_filelistinit();
  ovtcpip::ovtcpip_route_init();
}

class SyscallTest : public SocketTest {
 protected:
  // The tests of a suite share one descriptor table and one protocol switch, so whatever a test
  // changes there is still changed for the next test unless it puts it back.
  static void SetUpTestSuite() { start_descriptor_stack(); }
  void TearDown() override {
    // Every test closes what it opened: no descriptor may be left behind.
    EXPECT_EQ(open_descriptors(), 0);
    // The base teardown comes last so that the count above sees the state the test left behind. A
    // failed EXPECT does not return, so this call is reached in either case.
    SocketTest::TearDown();
  }

  static int open_descriptors() {
    ovtcpip::filedesc* fdp = ovtcpip::ovtcpip_proc.p_fd;
    // The table size and the array are read under one lock, so the loop bound belongs to the array
    // being walked.
    ovtcpip::FILEDESC_LOCK(fdp);
    int n = 0;
    for (int i = 0; i < fdp->fd_nfiles; i++)
      if (fdp->fd_ofiles[i] != nullptr) n++;
    ovtcpip::FILEDESC_UNLOCK(fdp);
    return n;
  }
};

// ---- system calls: 0 or the error; the result word through `out` ----

inline int sys_socket(int domain, int type, int protocol, int* fd) {
  ovtcpip::call_context td = ovtcpip::call_context_new();
  ovtcpip::socket_args a{domain, type, protocol};
  int error = ovtcpip::syscall_socket(&td, &a);
  // The result word is read only after success. On an error the caller gets -1, so it can test the
  // descriptor with fd >= 0 and need not look at the error.
  if (fd != nullptr) *fd = error == 0 ? td.td_retval[0] : -1;
  return error;
}

inline int sys_close(int fd) {
  ovtcpip::call_context td = ovtcpip::call_context_new();
  ovtcpip::close_args a{fd};
  return ovtcpip::syscall_close(&td, &a);
}

inline int sys_bind(int fd, uint16_t port) {
  ovtcpip::call_context td = ovtcpip::call_context_new();
  ovtcpip::sockaddr_storage ss = tsp_addr(port);
  // The length comes from the address's own ss_len, not from the size of the storage it sits in.
  ovtcpip::bind_args a{fd, &ss, ss.ss_len};
  return ovtcpip::syscall_bind(&td, &a);
}

inline int sys_listen(int fd, int backlog) {
  ovtcpip::call_context td = ovtcpip::call_context_new();
  ovtcpip::listen_args a{fd, backlog};
  return ovtcpip::syscall_listen(&td, &a);
}

inline int sys_accept(int fd, void* name, uint32_t* namelen, int* newfd) {
  ovtcpip::call_context td = ovtcpip::call_context_new();
  // name and namelen go through unchanged; make_fd_pair passes null for both because it has no use
  // for the peer address.
  ovtcpip::accept_args a{fd, name, namelen};
  int error = ovtcpip::syscall_accept(&td, &a);
  if (newfd != nullptr) *newfd = error == 0 ? td.td_retval[0] : -1;
  return error;
}

inline int sys_send(int fd, const void* buf, size_t len, int flags, int* sent) {
  ovtcpip::call_context td = ovtcpip::call_context_new();
  // With a null destination and length 0 this is a plain send to the connected peer.
  ovtcpip::sendto_args a{fd, buf, len, flags, nullptr, 0};
  int error = ovtcpip::syscall_sendto(&td, &a);
  if (sent != nullptr) *sent = error == 0 ? td.td_retval[0] : -1;
  return error;
}

inline int sys_recv(int fd, void* buf, size_t len, int flags, int* got) {
  ovtcpip::call_context td = ovtcpip::call_context_new();
  ovtcpip::recvfrom_args a{fd, buf, len, flags, nullptr, nullptr};
  int error = ovtcpip::syscall_recvfrom(&td, &a);
  // End of stream is a success with *got at 0, which keeps it apart from a failure, where *got is
  // -1.
  if (got != nullptr) *got = error == 0 ? td.td_retval[0] : -1;
  return error;
}

inline int sys_shutdown(int fd, int how) {
  ovtcpip::call_context td = ovtcpip::call_context_new();
  ovtcpip::shutdown_args a{fd, how};
  return ovtcpip::syscall_shutdown(&td, &a);
}

inline int sys_setsockopt(int fd, int level, int name, const void* val, int valsize) {
  ovtcpip::call_context td = ovtcpip::call_context_new();
  ovtcpip::setsockopt_args a{fd, level, name, val, valsize};
  return ovtcpip::syscall_setsockopt(&td, &a);
}

inline int sys_fcntl(int fd, int cmd, long arg, int* value) {
  ovtcpip::call_context td = ovtcpip::call_context_new();
  ovtcpip::fcntl_args a{fd, cmd, arg};
  int error = ovtcpip::syscall_fcntl(&td, &a);
  if (value != nullptr) *value = error == 0 ? td.td_retval[0] : -1;
  return error;
}

inline int sys_kqueue(int* fd) {
  ovtcpip::call_context td = ovtcpip::call_context_new();
  int error = ovtcpip::syscall_kqueue(&td);
  if (fd != nullptr) *fd = error == 0 ? td.td_retval[0] : -1;
  return error;
}

inline int sys_kevent(int kq, const ovtcpip::kevent* changes, int nchanges,
                      ovtcpip::kevent* events, int nevents, const ::timespec* timeout,
                      int* count) {
  ovtcpip::call_context td = ovtcpip::call_context_new();
  ovtcpip::kevent_args a{kq, changes, nchanges, events, nevents, timeout};
  int error = ovtcpip::syscall_kevent(&td, &a);
  // As with BSD kevent, a timeout that runs out is no error: the call returns 0 and *count is 0,
  // while -1 means that the call itself failed.
  if (count != nullptr) *count = error == 0 ? td.td_retval[0] : -1;
  return error;
}

// The socket behind a descriptor (no reference taken).
inline ovtcpip::socket* fd_socket(int fd) {
  ovtcpip::filedesc* fdp = ovtcpip::ovtcpip_proc.p_fd;
  ovtcpip::FILEDESC_LOCK(fdp);
  // fd indexes the array without a check, so it must be an open descriptor, and one of a socket,
  // or the cast below is wrong. The pointer returned is good only while that descriptor stays
  // open.
  ovtcpip::file* fp = fdp->fd_ofiles[fd];
  auto* so = static_cast<ovtcpip::socket*>(fp->f_data);
  ovtcpip::FILEDESC_UNLOCK(fdp);
  return so;
}

// A listening descriptor on port.
inline int listen_fd(uint16_t port, int backlog = 5) {
  int fd = -1;
  if (sys_socket(ovtcpip::AF_INET6, ovtcpip::SOCK_STREAM, 0, &fd) != 0) return -1;
  // listen is tried only if bind worked. On either failure the descriptor is closed here, because
  // the caller sees just -1 and could not close it, and the count in TearDown would then fail.
  if (sys_bind(fd, port) != 0 || sys_listen(fd, backlog) != 0) {
    sys_close(fd);
    return -1;
  }
  return fd;
}

// A client descriptor connected to port (the server end waits in the
// listener's completed queue).
inline int connect_fd(uint16_t port) {
  int fd = -1;
  if (sys_socket(ovtcpip::AF_INET6, ovtcpip::SOCK_STREAM, 0, &fd) != 0) return -1;
  // The connect goes straight to the socket behind the descriptor, not through a system call body.
  if (so_connect(fd_socket(fd), port) != 0) {
    sys_close(fd);
    return -1;
  }
  return fd;
}

// Listener, client and accepted server descriptors.
struct fd_pair {
  int listener = -1;
  int client = -1;
  int server = -1;
  void close_all() {
    // The listener goes last, after both ends of the connection. Each field is set back to -1, so
    // a second call does nothing, and descriptors that were never opened are skipped.
    for (int* fd : {&server, &client, &listener}) {
      if (*fd >= 0) sys_close(*fd);
      *fd = -1;
    }
  }
};

inline fd_pair make_fd_pair(uint16_t port) {
  fd_pair p;
  // The order matters: the client needs a listener to connect to, and accept takes the server end
  // which that connect queued. Errors are not returned; a step that failed leaves -1 in its field,
  // so a test should check the fields before using them.
  p.listener = listen_fd(port);
  p.client = connect_fd(port);
  sys_accept(p.listener, nullptr, nullptr, &p.server);
  return p;
}

}  // namespace ovtcpip_test

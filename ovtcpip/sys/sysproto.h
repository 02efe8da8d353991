// Argument records and bodies of the system calls that the stack's call
// interface invokes. Each body fills td->td_retval[0] and returns 0 or a BSD
// error number. Pointers in the records are the caller's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/uio.h"

namespace ovtcpip {

struct call_context;
struct sockaddr;
struct msghdr;
struct mbuf;
struct kevent;

// Debug builds: no stack mutex may still be held when a system call returns.
// Declared first in a body, it checks after every other local is gone.
struct syscall_exit_check {
  syscall_exit_check() = default;
  syscall_exit_check(const syscall_exit_check&) = delete;
  syscall_exit_check& operator=(const syscall_exit_check&) = delete;
  ~syscall_exit_check() { mtx_assert_none_held(); }
};

struct socket_args {
  int domain;
  int type;
  int protocol;
};
struct bind_args {
  int s;
  const void* name;  // socket address
  int namelen;
};
struct connect_args {
  int s;
  const void* name;  // socket address
  int namelen;
};
struct listen_args {
  int s;
  int backlog;
};
struct accept_args {
  int s;
  void* name;          // address buffer, may be null
  uint32_t* anamelen;  // in: room; out: bytes stored
};
struct sendto_args {
  int s;
  const void* buf;
  size_t len;
  int flags;
  const void* to;  // destination address, may be null
  int tolen;
};
struct recvfrom_args {
  int s;
  void* buf;
  size_t len;
  int flags;
  void* from;             // address buffer, may be null
  uint32_t* fromlenaddr;  // may be null
};
struct shutdown_args {
  int s;
  int how;
};
struct setsockopt_args {
  int s;
  int level;
  int name;
  const void* val;
  int valsize;
};
struct close_args {
  int fd;
};
struct fcntl_args {
  int fd;
  int cmd;
  long arg;
};
struct kevent_args {
  int fd;
  const kevent* changelist;
  int nchanges;
  kevent* eventlist;
  int nevents;
  const ::timespec* timeout;  // null waits without bound
};

int syscall_socket(call_context* td, socket_args* uap);
int syscall_bind(call_context* td, bind_args* uap);
int kern_bind(call_context* td, int fd, sockaddr* sa);
int syscall_connect(call_context* td, connect_args* uap);
int syscall_listen(call_context* td, listen_args* uap);
int syscall_accept(call_context* td, accept_args* uap);
int syscall_sendto(call_context* td, sendto_args* uap);
int sendit(call_context* td, int s, msghdr* mp, int flags);
int kern_sendit(call_context* td, int s, msghdr* mp, int flags, mbuf* control, uio_seg segflg);
int syscall_recvfrom(call_context* td, recvfrom_args* uap);
int recvit(call_context* td, int s, msghdr* mp, uint32_t* namelenp);
int kern_recvit(call_context* td, int s, msghdr* mp, uio_seg fromseg, mbuf** controlp);
int syscall_shutdown(call_context* td, shutdown_args* uap);
int syscall_setsockopt(call_context* td, setsockopt_args* uap);
int kern_setsockopt(call_context* td, int s, int level, int name, const void* val, uio_seg valseg,
                    int valsize);
int syscall_close(call_context* td, close_args* uap);
int syscall_fcntl(call_context* td, fcntl_args* uap);
int syscall_kqueue(call_context* td);

// How kern_kevent moves records between the caller's arrays and its work
// array; each function moves `count` whole records and advances `arg`.
struct kevent_copyops {
  void* arg;
  int (*k_copyout)(void* arg, kevent* kevp, int count);
  int (*k_copyin)(void* arg, kevent* kevp, int count);
};
int kern_kevent(call_context* td, int fd, int nchanges, int nevents, kevent_copyops* k_ops,
                const ::timespec* timeout);
int syscall_kevent(call_context* td, kevent_args* uap);

// Copying in from the caller.
int getsockaddr(sockaddr** namp, const void* uaddr, size_t len);
int sockargs(mbuf** mp, const void* buf, int buflen, int type);

}  // namespace ovtcpip

// The socket and event-queue facade over the stack's call interface.
// Descriptors given out are the stack's plus QNS_FD_BASE. Only stack headers
// here (see stack_seam.cpp).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ovtcpip/netinet/in.h"
#include "ovtcpip/netinet/tcp.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/event.h"
#include "ovtcpip/sys/filedesc.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/sockbuf.h"
#include "qnlib/qnsdk.h"
#include "unix/client/client.h"

namespace {

constexpr int kMapSize = 128;
std::atomic<int> socket_map[kMapSize];
std::atomic<int> netdevice{-1};
// Per event queue: the device descriptor + 1 whose link event it watches (0
// none), so that a queue is registered once, not on every wait. Cleared when
// the queue is closed here; a queue number beyond the table registers on
// every wait.
constexpr int kQueueSlots = 1024;
std::atomic<int> netdev_watched[kQueueSlots];

bool connected() { return QNS_GetConnectionStatus() == QNS_STATUS_CONNECTED; }

// The stack descriptor of a caller's descriptor, or -1.
int stack_fd(int fd) {
  const int s = fd - QNS_FD_BASE;
  return s >= 0 && s < kMapSize ? s : -1;
}

// The host's number for an error of the stack, which speaks BSD numbers
// (this file sees the host's names). 1 to 34 are the same on both.
int host_errno(int stack_error) {
  static const struct {
    int stack, host;
  } differing[] = {
      {35, EAGAIN},       {36, EINPROGRESS},  {37, EALREADY},     {38, ENOTSOCK},     {39, EDESTADDRREQ},
      {40, EMSGSIZE},     {41, EPROTOTYPE},   {42, ENOPROTOOPT},  {43, EPROTONOSUPPORT}, {44, ESOCKTNOSUPPORT},
      {45, EOPNOTSUPP},   {46, EPFNOSUPPORT}, {47, EAFNOSUPPORT}, {48, EADDRINUSE},   {49, EADDRNOTAVAIL},
      {50, ENETDOWN},     {51, ENETUNREACH},  {52, ENETRESET},    {53, ECONNABORTED}, {54, ECONNRESET},
      {55, ENOBUFS},      {56, EISCONN},      {57, ENOTCONN},     {58, ESHUTDOWN},    {59, ETOOMANYREFS},
      {60, ETIMEDOUT},    {61, ECONNREFUSED}, {62, ELOOP},        {63, ENAMETOOLONG}, {64, EHOSTDOWN},
      {65, EHOSTUNREACH}, {66, ENOTEMPTY},    {78, ENOSYS},
  };
  if (stack_error > 0 && stack_error < 35) return stack_error;
  for (const auto& e : differing)
    if (e.stack == stack_error) return e.host;
  return EIO;
}

// -1, with errno telling why: the stack's error, or, for a call made
// outside a session or with a descriptor that is no relay socket, the
// facade's own.
int fail(int host_error) {
  errno = host_error;
  return -1;
}
int fail_stack(int stack_error) { return fail(host_errno(stack_error)); }

void shut_and_close(int s) {
  int error = 0;
  ovtcpip::ovtcpip_shutdown(s, ovtcpip::SHUT_RDWR, &error);
  ovtcpip::ovtcpip_close(s, &error);
}

}  // namespace

void qns_socket_reset(void) {
  for (auto& f : socket_map) f = 0;
}

int set_reuse_addr(int s) {
  int error = 0;
  const int one = 1;
  ovtcpip::ovtcpip_setsockopt(s, ovtcpip::SOL_SOCKET, ovtcpip::SO_REUSEADDR, &one, sizeof(one), &error);
  return error;
}

namespace {

// A relay connection's round trip runs through the relay, which may be far
// away: what one connection moves per round trip is its window, which is its
// send space for what it sends and its receive space for what it receives.
// The stack's default receive space of 64 KiB held an upload through a relay
// 50 ms away to about 1.3 MB/s. So a relay TCP socket reserves, for each
// direction, the most one socket buffer may hold (its connections inherit
// it and offer the window scale it needs); other sockets keep the defaults.
int reserve_relay_spaces(int s) {
  int error = 0;
  const int space = int(ovtcpip::SB_MAX_ADJ);
  for (const int name : {ovtcpip::SO_SNDBUF, ovtcpip::SO_RCVBUF})
    if (ovtcpip::ovtcpip_setsockopt(s, ovtcpip::SOL_SOCKET, name, &space, sizeof(space), &error) != 0) return error;
  return 0;
}

}  // namespace

int QNS_socket(int type, int port) {
  if (!connected()) return -1;
  int proto;
  if (type == 1) proto = ovtcpip::IPPROTO_TCP;
  else if (type == 2) proto = ovtcpip::IPPROTO_UDP;
  else return -1;
  if (port < 0 || port > 65535) return -1;
  int error = 0;
  const int s = ovtcpip::ovtcpip_socket(ovtcpip::AF_INET6, type == 1 ? ovtcpip::SOCK_STREAM : ovtcpip::SOCK_DGRAM,
                                        proto, &error);
  if (s < 0) return s;
  if (s >= kMapSize) {
    ovtcpip::ovtcpip_close(s, &error);
    return -1;
  }
  set_reuse_addr(s);
  if (type == 1 && reserve_relay_spaces(s) != 0) {
    ovtcpip::ovtcpip_close(s, &error);
    return -1;
  }
  ovtcpip::sockaddr_in6 sin6{};
  sin6.sin6_len = sizeof(sin6);
  sin6.sin6_family = ovtcpip::AF_INET6;
  auto* port_bytes = reinterpret_cast<uint8_t*>(&sin6.sin6_port);  // network order
  port_bytes[0] = uint8_t(port >> 8);
  port_bytes[1] = uint8_t(port);
  if (ovtcpip::ovtcpip_bind(s, reinterpret_cast<ovtcpip::sockaddr*>(&sin6), sizeof(sin6), &error) != 0) {
    ovtcpip::ovtcpip_close(s, &error);
    return -1;
  }
  socket_map[s] = 1;
  return s + QNS_FD_BASE;
}

int QNS_listen(int fd, int backlog) {
  const int s = stack_fd(fd);
  if (!connected() || s < 0) return -1;
  int error = 0;
  return ovtcpip::ovtcpip_listen(s, backlog, &error) == 0 ? 0 : -1;
}

int QNS_accept(int fd, void* addr, int* addrlen) {
  const int s = stack_fd(fd);
  if (!connected()) return fail(ENETDOWN);
  if (s < 0) return fail(EBADF);
  if (addr == nullptr || addrlen == nullptr || *addrlen < 28) return fail(EINVAL);
  ovtcpip::sockaddr_in6 peer{};
  uint32_t len = sizeof(peer);
  int error = 0;
  const int n = ovtcpip::ovtcpip_accept(s, reinterpret_cast<ovtcpip::sockaddr*>(&peer), &len, &error);
  if (n < 0) return fail_stack(error);
  if (n >= kMapSize) {
    shut_and_close(n);
    return fail(EMFILE);
  }
  std::memcpy(addr, &peer, 28);
  *addrlen = 28;
  socket_map[n] = 1;
  return n + QNS_FD_BASE;
}

int QNS_send(int fd, const void* buf, size_t len, int flags) {
  const int s = stack_fd(fd);
  if (!connected()) return fail(ENETDOWN);
  if (s < 0) return fail(EBADF);
  if (buf == nullptr) return fail(EFAULT);
  int error = 0;
  const int n = ovtcpip::ovtcpip_send(s, buf, len, flags, &error);
  return n < 0 ? fail_stack(error) : n;
}

int QNS_write(int fd, const void* buf, size_t len) { return QNS_send(fd, buf, len, 0); }

int QNS_recvfrom(int fd, void* buf, size_t len, int flags, void* from, int* fromlen) {
  const int s = stack_fd(fd);
  if (!connected() || s < 0 || buf == nullptr) return -1;
  ovtcpip::sockaddr_in6 peer{};
  uint32_t plen = sizeof(peer);
  int error = 0;
  const int n = ovtcpip::ovtcpip_recvfrom(s, buf, len, flags, reinterpret_cast<ovtcpip::sockaddr*>(&peer),
                                          &plen, &error);
  if (n < 0) return -1;
  if (n > 0 && from != nullptr && fromlen != nullptr && *fromlen >= 28) {
    std::memcpy(from, &peer, 28);
    *fromlen = 28;
  }
  return n;
}

int QNS_read(int fd, void* buf, size_t len) { return QNS_recvfrom(fd, buf, len, 0, nullptr, nullptr); }

int QNS_close(int fd) {
  const int s = stack_fd(fd);
  if (!connected() || s < 0) return -1;
  // Whoever clears the flag closes: the teardown's QNS_closeAll may run at
  // the same time.
  if (socket_map[s].exchange(0) == 1) shut_and_close(s);
  return 0;
}

int QNS_reset(int fd) {
  const int s = stack_fd(fd);
  if (!connected() || s < 0) return -1;
  if (socket_map[s].exchange(0) != 1) return 0;
  // Lingering for no time makes the close a reset: nothing of the
  // connection is left behind in the stack.
  int error = 0;
  const ovtcpip::linger abort{1, 0};
  ovtcpip::ovtcpip_setsockopt(s, ovtcpip::SOL_SOCKET, ovtcpip::SO_LINGER, &abort, sizeof(abort), &error);
  ovtcpip::ovtcpip_close(s, &error);
  return 0;
}

int QNS_shutdown(int fd, int how) {
  const int s = stack_fd(fd);
  if (!connected()) return fail(ENETDOWN);
  if (s < 0 || socket_map[s].load() != 1) return fail(EBADF);
  // The stack wakes a sender waiting for room when its send side shuts: it
  // sees the shut side and gives up. The socket stays open, so that its
  // number cannot pass to another socket under a thread still using it.
  int error = 0;
  return ovtcpip::ovtcpip_shutdown(s, how, &error) == 0 ? 0 : fail_stack(error);
}

int QNS_setSendTimeout(int fd, int ms) {
  const int s = stack_fd(fd);
  if (!connected() || s < 0 || ms < 0) return -1;
  ovtcpip::so_timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  int error = 0;
  return ovtcpip::ovtcpip_setsockopt(s, ovtcpip::SOL_SOCKET, ovtcpip::SO_SNDTIMEO, &tv, sizeof(tv), &error) == 0
             ? 0
             : -1;
}

int QNS_sendQueued(int fd) {
  const int s = stack_fd(fd);
  if (!connected()) return fail(ENETDOWN);
  if (s < 0 || socket_map[s].load() != 1) return fail(EBADF);
  int queued = 0;
  int error = 0;
  return ovtcpip::ovtcpip_ioctl(s, ovtcpip::FIONWRITE, &queued, &error) == 0 ? queued : fail_stack(error);
}

void QNS_closeAll(void) {
  for (int s = 0; s < kMapSize; ++s)
    if (socket_map[s].exchange(0) == 1) shut_and_close(s);
}

int QNS_setAsyncMode(int fd, int flag) {
  const int s = stack_fd(fd);
  if (s < 0) return 1;
  int error = 0;
  if (flag) ovtcpip::ovtcpip_set_async(s, &error);
  else ovtcpip::ovtcpip_set_sync(s, &error);
  return 1;
}

int QNS_setNoDelay(int fd, int flag) {
  if (!connected()) return -1;
  const int s = stack_fd(fd);
  if (s < 0) return -1;
  int error = 0;
  const int value = flag ? 1 : 0;
  ovtcpip::ovtcpip_setsockopt(s, ovtcpip::IPPROTO_TCP, ovtcpip::TCP_NODELAY, &value, sizeof(value), &error);
  return error == 0 ? 0 : -1;
}

int QNS_kqueue(void) {
  if (!connected()) return -1;
  int error = 0;
  const int kq = ovtcpip::ovtcpip_kqueue(&error);
  return kq < 0 ? -1 : kq;
}

int QNS_closeKqueue(int kq) {
  if (!connected()) return -1;
  if (kq >= 0 && kq < kQueueSlots) netdev_watched[kq] = 0;
  int error = 0;
  return ovtcpip::ovtcpip_close(kq, &error) == 0 ? 0 : -1;
}

int QNS_eventAdd(int kq, int fd, int read) {
  const int s = stack_fd(fd);
  if (!connected() || s < 0) return -1;
  int error = 0;
  return ovtcpip::ovtcpip_add_kevent(kq, s, read, &error) == 0 ? 0 : -1;
}

int QNS_eventDel(int kq, int fd, int read) {
  const int s = stack_fd(fd);
  if (!connected() || s < 0) return -1;
  int error = 0;
  return ovtcpip::ovtcpip_del_kevent(kq, s, read, &error) == 0 ? 0 : -1;
}

int QNS_kevent(int kq, qns_event_mask* mask, int timeout_ms) {
  if (!connected()) return fail(ENETDOWN);
  if (kq < 0) return fail(EBADF);
  int dev = netdevice;
  if (dev < 0) {
    int error = 0;
    const int opened = ovtcpip::ovtcpip_devopen(&error);
    if (opened < 0) return -1;
    int expected = -1;
    if (netdevice.compare_exchange_strong(expected, opened)) {
      dev = opened;
    } else {
      ovtcpip::ovtcpip_close(opened, &error);  // another thread opened it first
      dev = expected;
    }
  }
  const bool slot = kq >= 0 && kq < kQueueSlots;
  if (!slot || netdev_watched[kq].load() != dev + 1) {
    if (ovtcpip::ovtcpip_add_netdev_kevent(kq, dev) != 0) {
      if (slot) netdev_watched[kq] = 0;
      // The device is forgotten (and opened again by the next wait) only
      // when it is gone. A registration that failed for the queue's sake (a
      // queue that was never made or is closed, the stack short of room)
      // leaves it alone: a device forgotten while still open is never
      // closed, and with every such wait opening another, the stack's
      // descriptors would soon all be taken, for good.
      // (A device's flags read as -1: the error tells.)
      int error = 0;
      ovtcpip::ovtcpip_fcntl(dev, ovtcpip::F_GETFL, 0, &error);
      if (error != 0) {
        int expected = dev;
        netdevice.compare_exchange_strong(expected, -1);
      }
      return fail(EBADF);
    }
    if (slot) netdev_watched[kq] = dev + 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The teardown marks the status before it takes the link down: a waiter
    // that registered too late for the link event sees the status instead.
    if (!connected()) return -1;
    int wait_ms = timeout_ms;
    if (timeout_ms > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() > 0 ? int(left.count()) : 0;
    }
    int ident = -1, readable = 0, writable = 0, error = 0;
    uint32_t fflags = 0;
    const int n = ovtcpip::ovtcpip_wait_kevent(kq, &ident, wait_ms, &readable, &writable, &error, &fflags);
    if (n <= 0 || ident < 0) return -1;
    if (ident == dev) {
      if (!connected()) return -1;
      // The link event of an earlier session, still standing on a queue the
      // caller kept: watch afresh for this session's link.
      ovtcpip::kevent del{};
      del.ident = uint32_t(dev);
      del.filter = ovtcpip::EVFILT_NETDEV;
      del.flags = ovtcpip::EV_DELETE;
      ovtcpip::ovtcpip_kevent(kq, &del, 1, nullptr, 0, nullptr, &error);
      if (ovtcpip::ovtcpip_add_netdev_kevent(kq, dev) != 0) {
        if (slot) netdev_watched[kq] = 0;
        return -1;
      }
      continue;
    }
    if (!connected()) return -1;
    if (readable) {
      if (mask) *mask = QNS_EVENT_READABLE;
    } else if (writable) {
      if (mask) *mask = QNS_EVENT_WRITABLE;
    } else {
      return -1;
    }
    return ident + QNS_FD_BASE;
  }
}

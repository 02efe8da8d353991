// The stack's call interface and its start-up.
//
// Each call runs on the caller's thread with a fresh call context of the
// stack's one pseudo-process, runs the matching system-call body and turns
// its error number into the (-1, *error) form. No stack lock may be held when
// a call returns; debug builds check it.

#include "ovtcpip/other/ovtcpip_syscalls.h"

#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/if_ether.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/scope6_var.h"
#include "ovtcpip/sys/accf.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/file.h"
#include "ovtcpip/sys/filedesc.h"
#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/proc.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/sysproto.h"

namespace ovtcpip {

namespace {

// The (-1, *error) form of a body's result.
int finish(int error, const call_context& ctx, int* errorp) {
  // Runs after the system-call body has returned, so a lock the body forgot to release shows up
  // here, on the call that leaked it.
  mtx_assert_none_held();
  // Success stores 0 too, so a number left over from an earlier call never survives. Callers with
  // no interest in the number may pass null.
  if (errorp != nullptr) *errorp = error;
  // The body leaves its value in td_retval[0], which is read only when the error is 0. After a
  // failure its content is ignored and the caller gets -1.
  return error != 0 ? -1 : ctx.td_retval[0];
}

// The order is a dependency chain. Locks come first: ovtcpip_domaininit links the families into a
// list written under dom_mtx and starts the protocol timers, whose callout threads run from then
// on, so a lock set up after it could be used before it exists.
void run_startup(void* mode) {
  ovtcpip_init_param(mode);
  ovtcpip_tunable_mbinit();
  ovtcpip_mtx_pool_setup();
  ovtcpip_filelistinit();
  ovtcpip_dom_mtx_init();
  ovtcpip_accept_mtx_init();
  ovtcpip_mutex_init();
  ovtcpip_kq_global_init();
  ovtcpip_knlist_lock_init();
  ovtcpip_filterops_lock_init();
  ovtcpip_accept_filter_mtx_init();
  ovtcpip_mtx_mbuf_global_init();
  ovtcpip_mbuf_init();
  ovtcpip_if_init(mode);
  ovtcpip_domaininit();
  ovtcpip_domainattach_init();
  ovtcpip_route_init();
  // Ethernet mode only (a non-null mode); the app always starts in tunnel mode.
  if (mode != nullptr) ovtcpip_arp_init();
}

}  // namespace

// Only the first caller's mode counts, because the lambda captures it and runs once. A later call
// with a different mode changes nothing.
void tcpip_module_init(void* mode) {
  // A function-local static is initialised exactly once; a caller arriving
  // while another runs the start-up waits for it to finish.
  static const bool started = [mode] {
    run_startup(mode);
    return true;
  }();
  (void)started;
  mtx_assert_none_held();
}

int ovtcpip_socket(int domain, int type, int protocol, int* error) {
  call_context ctx = call_context_new();
  socket_args a{domain, type, protocol};
  // finish takes ctx by reference, so it sees the td_retval the body has just written, in whatever
  // order the arguments are evaluated. Taking ctx by value could copy it before the body ran. The
  // other wrappers rely on the same thing.
  return finish(syscall_socket(&ctx, &a), ctx, error);
}

int ovtcpip_bind(int s, const sockaddr* name, int namelen, int* error) {
  call_context ctx = call_context_new();
  bind_args a{s, name, namelen};
  return finish(syscall_bind(&ctx, &a), ctx, error);
}

int ovtcpip_connect(int s, const sockaddr* name, int namelen, int* error) {
  call_context ctx = call_context_new();
  connect_args a{s, name, namelen};
  return finish(syscall_connect(&ctx, &a), ctx, error);
}

int ovtcpip_listen(int s, int backlog, int* error) {
  call_context ctx = call_context_new();
  listen_args a{s, backlog};
  return finish(syscall_listen(&ctx, &a), ctx, error);
}

int ovtcpip_accept(int s, sockaddr* name, uint32_t* anamelen, int* error) {
  call_context ctx = call_context_new();
  accept_args a{s, name, anamelen};
  return finish(syscall_accept(&ctx, &a), ctx, error);
}

int ovtcpip_send(int s, const void* buf, size_t len, int flags, int* error) {
  call_context ctx = call_context_new();
  // A send is a sendto with no destination (null, length 0), so the data goes to the peer the
  // socket is already connected to.
  sendto_args a{s, buf, len, flags, nullptr, 0};
  return finish(syscall_sendto(&ctx, &a), ctx, error);
}

int ovtcpip_recvfrom(int s, void* buf, size_t len, int flags, sockaddr* from, uint32_t* fromlen,
                     int* error) {
  call_context ctx = call_context_new();
  recvfrom_args a{s, buf, len, flags, from, fromlen};
  return finish(syscall_recvfrom(&ctx, &a), ctx, error);
}

int ovtcpip_shutdown(int s, int how, int* error) {
  call_context ctx = call_context_new();
  shutdown_args a{s, how};
  return finish(syscall_shutdown(&ctx, &a), ctx, error);
}

int ovtcpip_close(int fd, int* error) {
  call_context ctx = call_context_new();
  close_args a{fd};
  return finish(syscall_close(&ctx, &a), ctx, error);
}

int ovtcpip_setsockopt(int s, int level, int name, const void* val, int valsize, int* error) {
  call_context ctx = call_context_new();
  setsockopt_args a{s, level, name, val, valsize};
  return finish(syscall_setsockopt(&ctx, &a), ctx, error);
}

int ovtcpip_fcntl(int fd, int cmd, long arg, int* error) {
  call_context ctx = call_context_new();
  fcntl_args a{fd, cmd, arg};
  return finish(syscall_fcntl(&ctx, &a), ctx, error);
}

int ovtcpip_ioctl(int fd, unsigned long cmd, void* data, int* error) {
  call_context ctx = call_context_new();
  file* fp;
  // fp is set only when fget succeeds, so it is used only inside the e == 0 branch. The reference
  // fget takes keeps the file alive during the request, even if another thread closes the
  // descriptor, and fdrop gives it back whether or not the request failed.
  int e = fget(&ctx, fd, &fp);
  if (e == 0) {
    // The request is dispatched through the descriptor's own operations table, so what cmd means
    // depends on the kind of file behind fd.
    e = fp->f_ops->fo_ioctl(fp, cmd, data, &ctx);
    fdrop(fp, &ctx);
  }
  return finish(e, ctx, error);
}

// F_SETFL replaces the settable status flags as a set: 0 clears non-blocking together with any
// other flag that was on. ovtcpip_set_async likewise leaves FNONBLOCK as the only one.
int ovtcpip_set_sync(int fd, int* error) { return ovtcpip_fcntl(fd, F_SETFL, 0, error); }

int ovtcpip_set_async(int fd, int* error) {
  return ovtcpip_fcntl(fd, F_SETFL, static_cast<long>(FNONBLOCK), error);
}

int ovtcpip_kqueue(int* error) {
  call_context ctx = call_context_new();
  return finish(syscall_kqueue(&ctx), ctx, error);
}

int ovtcpip_kevent(int kq, const kevent* changelist, int nchanges, kevent* eventlist, int nevents,
                   const ::timespec* timeout, int* error) {
  call_context ctx = call_context_new();
  kevent_args a{kq, changelist, nchanges, eventlist, nevents, timeout};
  return finish(syscall_kevent(&ctx, &a), ctx, error);
}

namespace {

// Builds a single change record. udata stays null, so an event can be traced back only by its
// ident and filter. The 16-bit filter is signed, which keeps the negative filter numbers intact.
kevent change_of(int fd, int filter, int flags, uint32_t fflags) {
  kevent kev{};
  kev.ident = static_cast<uint32_t>(fd);
  kev.filter = static_cast<int16_t>(filter);
  kev.flags = static_cast<uint16_t>(flags);
  kev.fflags = fflags;
  kev.data = 0;
  kev.udata = nullptr;
  return kev;
}

}  // namespace

int ovtcpip_add_kevent(int kq, int fd, int read, int* error) {
  const kevent kev = change_of(fd, read != 0 ? EVFILT_READ : EVFILT_WRITE, EV_ADD, 0);
  // With room for no events, kevent applies the change and returns at once despite the null
  // timeout. A rejected change also has no event slot to be reported in, so it comes back as -1
  // with *error set.
  const int n = ovtcpip_kevent(kq, &kev, 1, nullptr, 0, nullptr, error);
  return n < 0 ? -1 : 0;
}

int ovtcpip_del_kevent(int kq, int fd, int read, int* error) {
  const kevent kev = change_of(fd, read != 0 ? EVFILT_READ : EVFILT_WRITE, EV_DELETE, 0);
  const int n = ovtcpip_kevent(kq, &kev, 1, nullptr, 0, nullptr, error);
  return n < 0 ? -1 : 0;
}

int ovtcpip_add_netdev_kevent(int kq, int devfd) {
  // The note bit goes in fflags. When the event fires, ovtcpip_wait_kevent hands it out through
  // its fflags, with readable and writable both 0, since the filter is neither of those two.
  const kevent kev = change_of(devfd, EVFILT_NETDEV, EV_ADD, NOTE_LINKDOWN);
  int error = 0;
  return ovtcpip_kevent(kq, &kev, 1, nullptr, 0, nullptr, &error) < 0 ? -1 : 0;
}

int ovtcpip_wait_kevent(int kq, int* ident, int timeout_ms, int* readable, int* writable,
                        int* error, uint32_t* fflags) {
  // Set before the wait so that a time-out or an error leaves -1; only a collected event
  // overwrites it.
  if (ident != nullptr) *ident = -1;
  ::timespec ts{};
  const ::timespec* tsp = nullptr;
  // 1500 ms becomes 1 s and 500000000 ns. A timeout of 0 still passes a pointer, to a zero time,
  // and so polls; a negative one leaves tsp null and waits without bound.
  if (timeout_ms >= 0) {
    ts.tv_sec = timeout_ms / 1000;
    ts.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
    tsp = &ts;
  }
  kevent ev{};
  // The event list has one slot, so n can only be 1, 0 (time-out) or -1. Further ready events stay
  // queued for later calls.
  const int n = ovtcpip_kevent(kq, nullptr, 0, &ev, 1, tsp, error);
  if (n == 1) {
    if (ident != nullptr) *ident = static_cast<int>(ev.ident);
    if (fflags != nullptr) *fflags = ev.fflags;
    if (readable != nullptr) *readable = ev.filter == EVFILT_READ ? 1 : 0;
    if (writable != nullptr) *writable = ev.filter == EVFILT_WRITE ? 1 : 0;
  } else {
    if (fflags != nullptr) *fflags = 0;
    if (readable != nullptr) *readable = 0;
    if (writable != nullptr) *writable = 0;
  }
  return n;
}

int ovtcpip_devopen(int* error) {
  call_context ctx = call_context_new();
  return finish(syscall_devopen(&ctx), ctx, error);
}

int ovtcpip_set_if_ipaddr(const sockaddr* addr, int len, int attach) {
  ifnet* ifp = tun0_ifp;
  // The family is read from byte 1 of the address, the BSD layout with a length byte in front, so
  // fewer than 2 bytes cannot be examined.
  if (ifp == nullptr || addr == nullptr || len < 2) return -1;
  // The family is checked before anything changes: an address the stack
  // cannot take must not leave the link marked up.
  const int family = reinterpret_cast<const uint8_t*>(addr)[1];
  if (family != AF_INET && family != AF_INET6) return -1;

  if (attach != 0) if_attach(ifp);
  if_link_state_set(ifp, LINK_STATE_UP);

  if_laddrreq req;
  std::memset(&req, 0, sizeof(req));
  std::memcpy(req.iflr_name, ifp->if_xname, IFNAMSIZ);
  // Copies at most what the request can hold. A shorter address leaves the remaining bytes 0 from
  // the memset.
  const int n = len > static_cast<int>(sizeof(req.addr)) ? static_cast<int>(sizeof(req.addr)) : len;
  std::memcpy(&req.addr, addr, static_cast<size_t>(n));

  call_context ctx = call_context_new();
  int error;
  if (family == AF_INET) {
    req.prefixlen = 0;
    error = in_control(nullptr, SIOCALIFADDR, &req, ifp, &ctx);
    // The old address is retired only once the new one is in place, so a refused request leaves
    // the previous one working.
    if (error == 0) {
      // The previous session's address stops being ours.
      in_retire_other_addrs(ifp, reinterpret_cast<const sockaddr_in*>(&req.addr)->sin_addr);
    }
  } else {
    req.prefixlen = 64;
    error = in6_control(nullptr, SIOCALIFADDR, &req, ifp, &ctx);
    if (error == 0) {
      // The request's address as stored (zone embedded, for a scoped one).
      in6_addr keep = reinterpret_cast<const sockaddr_in6*>(&req.addr)->sin6_addr;
      // Stored link-local addresses carry the zone in bytes 2-3, so the address to keep must have
      // the same form or the comparison would miss it: on interface index 2, fe80::1 becomes
      // fe80:2::1. A global address is unchanged. If in6_setscope refuses, as for ::1 on a
      // non-loopback interface, nothing is retired.
      if (in6_setscope(&keep, ifp, nullptr) == 0) in6_retire_other_addrs(ifp, &keep);
    }
  }
  // This call does not go through finish, so it makes the lock check itself and reduces any error
  // number to -1.
  mtx_assert_none_held();
  return error == 0 ? 0 : -1;
}

}  // namespace ovtcpip

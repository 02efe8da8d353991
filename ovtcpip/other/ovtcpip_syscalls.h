// The stack's call interface: start-up and the socket, event and interface
// calls of the relay tunnel client.
//
// Every call runs on the caller's thread and may sleep there. Except where
// noted, a call stores 0 in *error and returns its value, or stores a BSD
// error number and returns -1. Descriptors are the stack's own (0 to 127).
// No stack lock is held when a call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "ovtcpip/sys/event.h"
#include "ovtcpip/sys/socket.h"

namespace ovtcpip {

struct mbuf;

// Start-up, once per process; later and concurrent calls return when the
// first one has finished, without doing anything. mode null: tunnel mode.
void tcpip_module_init(void* mode);

int ovtcpip_socket(int domain, int type, int protocol, int* error);
int ovtcpip_bind(int s, const sockaddr* name, int namelen, int* error);
// Active open: blocks until connected or refused (non-blocking: EINPROGRESS).
int ovtcpip_connect(int s, const sockaddr* name, int namelen, int* error);
int ovtcpip_listen(int s, int backlog, int* error);
// anamelen: in, the room of name; out, the bytes stored. name may be null.
int ovtcpip_accept(int s, sockaddr* name, uint32_t* anamelen, int* error);
int ovtcpip_send(int s, const void* buf, size_t len, int flags, int* error);
// Returns 0 at the end of the stream. from and fromlen may be null.
int ovtcpip_recvfrom(int s, void* buf, size_t len, int flags, sockaddr* from, uint32_t* fromlen,
                     int* error);
int ovtcpip_shutdown(int s, int how, int* error);
int ovtcpip_close(int fd, int* error);
int ovtcpip_setsockopt(int s, int level, int name, const void* val, int valsize, int* error);
int ovtcpip_fcntl(int fd, int cmd, long arg, int* error);  // F_GETFL 3, F_SETFL 4
// The socket requests of sys/filedesc.h (FIONREAD, FIONWRITE, ...); data
// holds the request's value.
int ovtcpip_ioctl(int fd, unsigned long cmd, void* data, int* error);
int ovtcpip_set_sync(int fd, int* error);   // blocking
int ovtcpip_set_async(int fd, int* error);  // non-blocking

int ovtcpip_kqueue(int* error);
// timeout null waits without bound.
int ovtcpip_kevent(int kq, const kevent* changelist, int nchanges, kevent* eventlist, int nevents,
                   const ::timespec* timeout, int* error);
// read non-zero: read watch (-1); zero: write watch (-2).
int ovtcpip_add_kevent(int kq, int fd, int read, int* error);
int ovtcpip_del_kevent(int kq, int fd, int read, int* error);
// Link-down watch (filter -3, filter flags 2) on an interface descriptor;
// 0 or -1, no error number.
int ovtcpip_add_netdev_kevent(int kq, int devfd);
// Collects at most one event. timeout_ms < 0 waits without bound. On an event:
// *ident, *fflags, *readable (filter -1), *writable (filter -2); otherwise
// *ident -1 and the flags 0. readable and writable may be null. Returns the
// number of events (0 or 1) or -1 with *error set.
int ovtcpip_wait_kevent(int kq, int* ident, int timeout_ms, int* readable, int* writable,
                        int* error, uint32_t* fflags);
// New link-state descriptor of the tunnel interface.
int ovtcpip_devopen(int* error);
// The tunnel's address (IPv6, prefix length 64; or IPv4). attach non-zero:
// attach tun0 first (once). Marks the link up. The previous address of the
// same family stops being ours. 0, or -1 without an error number.
int ovtcpip_set_if_ipaddr(const sockaddr* addr, int len, int attach);

// ---- packet entries of the tunnel (defined with the interface) ----
// In: m_devget (sys/mbuf.h) then netisr_dispatch(NETISR_IPV6, m) (net/netisr.h).
// Out: the hook installed with ovtcpip_set_qn_output gets each chain.
using qn_output_hook = int(mbuf* chain);
void ovtcpip_set_qn_output(qn_output_hook* hook);
void ovtcpip_qn_output_room();
using qn_output_mark = void();
void ovtcpip_set_qn_output_marks(qn_output_mark* hold, qn_output_mark* release);
void ovtcpip_set_qn_output_gathering(int on);
uint16_t ovtcpip_mbuf2buff(mbuf* m, char* buf, int len);
void ovtcpip_if_down();

}  // namespace ovtcpip

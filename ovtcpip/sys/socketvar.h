// The socket record and the protocol-independent socket operations.
//
// Locks, in the order they are taken: accept_mtx (accept queues, their
// counters, so_head and so_qstate of every socket), then the send buffer's
// mutex, then the socket lock (the receive buffer's mutex: so_state,
// so_options, so_linger, so_error and the receive buffer). so_global_mtx
// guards only the generation count and the open-socket count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/socket.h"

namespace ovtcpip {

struct protosw;
struct file;
struct knote;
struct filterops;
struct uio;
struct uma_zone;

// so_state bits.
inline constexpr uint16_t SS_NOFDREF = 0x0001;
inline constexpr uint16_t SS_ISCONNECTED = 0x0002;
inline constexpr uint16_t SS_ISCONNECTING = 0x0004;
inline constexpr uint16_t SS_ISDISCONNECTING = 0x0008;
inline constexpr uint16_t SS_NBIO = 0x0100;
inline constexpr uint16_t SS_ASYNC = 0x0200;
inline constexpr uint16_t SS_ISCONFIRMING = 0x0400;
inline constexpr uint16_t SS_ISDISCONNECTED = 0x2000;

// so_qstate bits.
inline constexpr uint32_t SQ_INCOMP = 0x0800;
inline constexpr uint32_t SQ_COMP = 0x1000;

// Poll events answered by sopoll.
inline constexpr int POLLIN = 0x0001;
inline constexpr int POLLPRI = 0x0002;
inline constexpr int POLLOUT = 0x0004;
inline constexpr int POLLWRNORM = 0x0004;
inline constexpr int POLLRDNORM = 0x0040;
inline constexpr int POLLRDBAND = 0x0080;
inline constexpr int POLLINIGNEOF = 0x2000;

// An accept filter and an installed instance of one on a listening socket.
struct accept_filter {
  char accf_name[16];
  void (*accf_callback)(socket* so, void* arg, int waitflag);
  void* (*accf_create)(socket* so, char* arg);
  void (*accf_destroy)(socket* so);
  accept_filter* accf_next;
};

struct so_accf {
  accept_filter* so_accept_filter;
  void* so_accept_filter_arg;  // what the filter's create returned
  char* so_accept_filter_str;  // saved copy of the filter's name, or null
};

// Head and link of a listening socket's accept queues.
struct so_queue_head {
  socket* first;
  socket* last;
};
struct so_queue_link {
  socket* next;
  socket* prev;
};

struct socket {
  int so_count;            // descriptor references; 0 while waiting in a listen queue
  int16_t so_type;
  uint16_t so_options;     // SO_* bits
  int16_t so_linger;       // seconds
  uint16_t so_state;       // SS_*
  uint32_t so_qstate;      // SQ_*
  void* so_pcb;            // null once the protocol has detached
  protosw* so_proto;
  socket* so_head;         // listening socket whose queue holds this one
  so_queue_head so_incomp; // incomplete connections (listening socket)
  so_queue_head so_comp;   // completed, unaccepted connections (listening socket)
  so_queue_link so_list;   // link in so_head's queue
  uint16_t so_qlen;
  uint16_t so_incqlen;
  uint16_t so_qlimit;
  cv so_timeo;             // accept waits here (with accept_mtx), close lingers here
  uint16_t so_error;       // pending error, reported once
  uint32_t so_oobmark;     // bytes in so_rcv before the out-of-band mark
  socket_buffer so_rcv;    // its mutex is the socket lock
  socket_buffer so_snd;
  void (*so_upcall)(socket* so, void* arg, int waitflag);
  void* so_upcallarg;
  uint64_t so_gencnt;
  struct so_accf* so_accf;  // accept filter of a listening socket, or null
};

inline mtx* SOCK_MTX(socket* so) { return &so->so_rcv.sb_mtx; }
inline void SOCK_LOCK(socket* so) { mtx_lock(&so->so_rcv.sb_mtx); }
inline void SOCK_UNLOCK(socket* so) { mtx_unlock(&so->so_rcv.sb_mtx); }
void SOCK_LOCK_ASSERT(socket* so);

// so_options as the socket lock guards it, for code that runs on another
// thread than the one setting options (input, timers).
inline uint16_t so_options_locked(socket* so) {
  SOCK_LOCK(so);
  const uint16_t o = so->so_options;
  SOCK_UNLOCK(so);
  return o;
}

extern mtx accept_mtx;
extern mtx so_global_mtx;
extern uma_zone* socket_zone;
extern uint64_t so_gencnt;
extern int numopensockets;

inline void ACCEPT_LOCK() { mtx_lock(&accept_mtx); }
inline void ACCEPT_UNLOCK() { mtx_unlock(&accept_mtx); }
void ACCEPT_LOCK_ASSERT();

// First socket of an accept queue, or null.
inline socket* soq_first(const so_queue_head* q) { return q->first; }
void soq_insert_tail(so_queue_head* q, socket* so);
void soq_remove(so_queue_head* q, socket* so);

// Reference counting. soref: socket lock held. sorele: accept_mtx and the
// socket lock held; both are released, and the last reference frees the
// socket when it may be freed.
void soref(socket* so);
void sorele(socket* so);

// The option request of sosetopt and of the protocols' option handlers.
enum sopt_dir { SOPT_GET = 0, SOPT_SET = 1 };
struct sockopt {
  enum sopt_dir sopt_dir;
  int sopt_level;
  int sopt_name;
  void* sopt_val;          // the caller's value
  size_t sopt_valsize;     // its length in bytes
  call_context* sopt_td;   // non-null: the caller may wait
};

socket* soalloc(int mflags);
void sodealloc(socket* so);

int socreate(int dom, socket** aso, int type, int proto, call_context* td);
int sobind(socket* so, sockaddr* nam, call_context* td);
int soconnect(socket* so, sockaddr* nam, call_context* td);
int solisten(socket* so, int backlog, call_context* td);
int solisten_proto_check(socket* so);
void solisten_proto(socket* so);
int soaccept(socket* so, sockaddr** nam);
int sodisconnect(socket* so);
int soshutdown(socket* so, int how);
int soclose(socket* so);
int soabort(socket* so);
void sofree(socket* so);
void sorflush(socket* so);
int sosetopt(socket* so, sockopt* sopt);
int sooptcopyin(sockopt* sopt, void* buf, size_t len, size_t minlen);
int sooptcopyout(sockopt* sopt, const void* buf, size_t len);
int soopt_getm(sockopt* sopt, mbuf** mp);
int soopt_mcopyin(sockopt* sopt, mbuf* m);
int sopoll(socket* so, int events, call_context* td);
int soo_kqfilter(file* fp, struct knote* kn);
void sohasoutofband(socket* so);
void ovtcpip_accept_mtx_init();

int sosend(socket* so, sockaddr* addr, uio* uio, mbuf* top, mbuf* control, int flags,
           call_context* td);
int soreceive(socket* so, sockaddr** psa, uio* uio, mbuf** mp0, mbuf** controlp, int* flagsp);

extern filterops solisten_filtops;
extern filterops soread_filtops;
extern filterops sowrite_filtops;

}  // namespace ovtcpip

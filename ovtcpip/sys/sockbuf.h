// Socket buffers: the byte and record queues of a socket, their space
// accounting, the long-term buffer lock and the sleep/wakeup protocol.
//
// Locking: sb_mtx guards every field of its buffer; the receive buffer's
// mutex is also the socket's lock. When both buffers are needed the send
// buffer's mutex is taken first. The accept lock comes before any socket lock.
#pragma once

#include <cstdint>

#include "ovtcpip/sys/condvar.h"
#include "ovtcpip/sys/event.h"
#include "ovtcpip/sys/mutex.h"

namespace ovtcpip {

struct mbuf;
struct socket;
struct sockaddr;
struct call_context;

// Ceiling of a buffer's mbuf-storage limit, in bytes.
inline constexpr uint32_t SB_MAX = 262144;
// Largest byte reservation: SB_MAX * MCLBYTES / (MSIZE + MCLBYTES), rounded down.
inline constexpr uint32_t SB_MAX_ADJ = 246723;
// The storage limit is this many times the reserved byte count (capped at sb_max).
inline constexpr uint32_t SB_EFFICIENCY = 8;
extern uint32_t sb_max;

// sb_state bits.
inline constexpr uint16_t SBS_CANTSENDMORE = 0x0010;
inline constexpr uint16_t SBS_CANTRCVMORE = 0x0020;
inline constexpr uint16_t SBS_RCVATMARK = 0x0040;

// sb_flags bits.
inline constexpr uint16_t SB_LOCK = 0x0001;
inline constexpr uint16_t SB_WANT = 0x0002;
inline constexpr uint16_t SB_WAIT = 0x0004;
inline constexpr uint16_t SB_SEL = 0x0008;
inline constexpr uint16_t SB_ASYNC = 0x0010;
inline constexpr uint16_t SB_UPCALL = 0x0020;
inline constexpr uint16_t SB_NOINTR = 0x0040;
inline constexpr uint16_t SB_AIO = 0x0080;
inline constexpr uint16_t SB_KNOTE = 0x0100;
inline constexpr uint16_t SB_WAKE_OWED = 0x0200;  // a held run owes its readers a wake-up

struct socket_buffer {
  knlist sb_knotes;      // event-queue watches, locked by sb_mtx
  mtx sb_mtx;
  uint16_t sb_state;     // SBS_*
  cv sb_datawait;        // senders and receivers waiting for space or data ("sbwait")
  cv sb_lockwait;        // threads waiting for the long-term lock ("sblock")
  // Everything from here to sb_flags is what sorflush moves out and zeroes.
  mbuf* sb_mb;           // first mbuf of the first record
  mbuf* sb_mbtail;       // last mbuf of the whole chain
  mbuf* sb_lastrecord;   // first mbuf of the last record
  uint32_t sb_cc;        // bytes held, data and control
  uint32_t sb_hiwat;     // reserved bytes
  uint32_t sb_mbcnt;     // storage in use: MSIZE per mbuf plus cluster sizes
  uint32_t sb_mbmax;     // storage limit
  uint32_t sb_ctl;       // bytes in control and address mbufs
  int32_t sb_lowat;      // low-water mark, bytes
  int32_t sb_timeo;      // sleep limit in ticks (ms); 0 waits without limit
  uint16_t sb_flags;     // SB_*
  long sb_want;          // least room a writer asleep for room needs; 0 none
};

inline mtx* SOCKBUF_MTX(socket_buffer* sb) { return &sb->sb_mtx; }
inline void SOCKBUF_LOCK(socket_buffer* sb) { mtx_lock(&sb->sb_mtx); }
inline void SOCKBUF_UNLOCK(socket_buffer* sb) { mtx_unlock(&sb->sb_mtx); }
void SOCKBUF_LOCK_ASSERT(socket_buffer* sb);

// Free space in bytes: the smaller of byte room and storage room; may be negative.
inline long sbspace(const socket_buffer* sb) {
  long bytes = static_cast<long>(sb->sb_hiwat) - static_cast<long>(sb->sb_cc);
  long storage = static_cast<long>(sb->sb_mbmax) - static_cast<long>(sb->sb_mbcnt);
  return bytes < storage ? bytes : storage;
}

// Does a state change of this buffer have anyone to tell?
inline bool sb_notify(const socket_buffer* sb) {
  return (sb->sb_flags & (SB_WAIT | SB_SEL | SB_ASYNC | SB_UPCALL | SB_AIO | SB_KNOTE)) != 0;
}

// Account an mbuf entering / leaving the buffer.
void sballoc(socket_buffer* sb, mbuf* m);
void sbfree(socket_buffer* sb, mbuf* m);

int sbreserve_locked(socket_buffer* sb, uint32_t cc, socket* so, call_context* td);
int sbreserve(socket_buffer* sb, uint32_t cc, socket* so, call_context* td);
int soreserve(socket* so, uint32_t sndcc, uint32_t rcvcc);
void sbrelease_locked(socket_buffer* sb, socket* so);
void sbrelease(socket_buffer* sb, socket* so);
void sbflush_locked(socket_buffer* sb);
void sbflush(socket_buffer* sb);
void sbdrop_locked(socket_buffer* sb, int len);
void sbdrop(socket_buffer* sb, int len);
void sbdroprecord_locked(socket_buffer* sb);
void sbdroprecord(socket_buffer* sb);
void sbappendstream_locked(socket_buffer* sb, mbuf* m);
void sbappendstream(socket_buffer* sb, mbuf* m);
// 1 when appended as a new record; 0 when refused (the caller keeps the chains).
int sbappendaddr_locked(socket_buffer* sb, const sockaddr* asa, mbuf* m0, mbuf* control);
int sbappendaddr(socket_buffer* sb, const sockaddr* asa, mbuf* m0, mbuf* control);
void sbcompress(socket_buffer* sb, mbuf* m, mbuf* n);
mbuf* sbcreatecontrol(const void* p, int size, int type, int level);
// Heap copy (std::malloc; release with std::free) of an address, its length
// byte giving the size; null when memory is short.
sockaddr* sodupsockaddr(const sockaddr* sa, int mflags);

// Long-term buffer lock, held across a whole send or receive. sb_lock sleeps
// for it; sblock with a no-wait flag fails with EWOULDBLOCK instead. Both
// expect sb_mtx held.
int sb_lock(socket_buffer* sb);
int sblock(socket_buffer* sb, int wf);
void sbunlock(socket_buffer* sb);

// Sleeps for data or space (sb_mtx held); 0, or EWOULDBLOCK when sb_timeo runs out.
int sbwait(socket_buffer* sb);
// Wakes sleepers and watches; called with sb_mtx held, returns with it released.
void sowakeup(socket* so, socket_buffer* sb);

// Wake-if-needed forms. The _locked ones expect the buffer's mutex and
// release it.
void sorwakeup_locked(socket* so);
void sowwakeup_locked(socket* so);
void sorwakeup(socket* so);
void sowwakeup(socket* so);
// New in-order data was appended (sb_mtx of so_rcv held, released): as
// sorwakeup_locked, except inside a run of received packets that an input
// thread handles in a row (between sorwakeup_hold and sorwakeup_release on
// that thread), where the readers and watches of a socket with a descriptor
// hear of the run's data once, at its end, instead of once per segment.
void sorwakeup_data_locked(socket* so);
void sorwakeup_hold();
void sorwakeup_release();  // holding no stack mutex
// After an acknowledgement freed send-buffer space: watches as sowwakeup_locked,
// but a writer sleeping for space is woken only once a third of the buffer
// (at least its low-water mark) is free, so that it fills the buffer in a
// few large steps instead of one wake-up per acknowledgement; sooner when
// its whole write fits already, or when all_acked (nothing sent is
// unacknowledged, so no later acknowledgement may come).
void sowwakeup_acked_locked(socket* so, bool all_acked);

// Connection-state reports of the protocols; each takes the locks it needs,
// except the _locked forms, which expect the buffer's mutex and release it.
void soisconnecting(socket* so);
void soisconnected(socket* so);
void soisdisconnecting(socket* so);
void soisdisconnected(socket* so);
void socantsendmore(socket* so);
void socantsendmore_locked(socket* so);
void socantrcvmore(socket* so);
void socantrcvmore_locked(socket* so);
// A new socket for an incoming connection on a listening socket; status is 0
// (incomplete) or SS_ISCONNECTED. Null when refused.
socket* sonewconn(socket* head, int connstatus);

}  // namespace ovtcpip

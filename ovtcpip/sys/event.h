// Event queues: the kevent record, watches (knotes), the lists that watched
// objects keep of their watches, and the filter operations.
//
// Lock order: an object's list lock (a socket buffer's mutex, the interface's
// list lock) before a queue's lock; kq_global before a queue's lock; the
// descriptor-table lock before kq_global.
#pragma once

#include <cstdint>

namespace ovtcpip {

struct mtx;
struct file;
struct kqueue;
struct call_context;

inline constexpr int EVFILT_READ = -1;
inline constexpr int EVFILT_WRITE = -2;
inline constexpr int EVFILT_NETDEV = -3;  // link state of the interface descriptor
inline constexpr int EVFILT_SYSCOUNT = 3;

// The record exchanged with callers; it is copied whole.
struct kevent {
  uint32_t ident;   // descriptor
  int16_t filter;
  uint16_t flags;
  uint32_t fflags;  // filter flags
  int32_t data;
  void* udata;      // handed back untouched
};

inline constexpr int EV_ADD = 0x0001;
inline constexpr int EV_DELETE = 0x0002;
inline constexpr int EV_ENABLE = 0x0004;
inline constexpr int EV_DISABLE = 0x0008;
inline constexpr int EV_ONESHOT = 0x0010;
inline constexpr int EV_CLEAR = 0x0020;  // reset the state after reporting
inline constexpr int EV_SYSFLAGS = 0xF000;  // cleared from every submitted change
inline constexpr int EV_ERROR = 0x4000;  // a change failed; data is the error number
inline constexpr int EV_EOF = 0x8000;

// Read and write filters: the watch's data is a low-water mark.
inline constexpr int NOTE_LOWAT = 0x0001;
// Link-state filter.
inline constexpr int NOTE_LINKUP = 0x0001;
inline constexpr int NOTE_LINKDOWN = 0x0002;
inline constexpr int NOTE_LINKINV = 0x0004;

struct knote;

// A watched object's list of watches. The lock functions take kl_lockarg.
struct knlist {
  knote* kl_list;
  void (*kl_lock)(void* arg);
  void (*kl_unlock)(void* arg);
  int (*kl_locked)(void* arg);
  void* kl_lockarg;  // the mtx that guards the list
};

struct filterops {
  int f_isfd;  // 1: the watch's ident is a descriptor
  int (*f_attach)(knote* kn);
  void (*f_detach)(knote* kn);
  // Called with the object's list lock held; answers 1 when the watch is ready.
  int (*f_event)(knote* kn, long hint);
};

struct knote {
  knote* kn_link;     // next watch of the same descriptor in its queue
  knote* kn_selnext;  // next watch in the watched object's list
  knlist* kn_knlist;  // the object's list while attached
  knote* kn_tqe_next;   // ready list of the queue
  knote** kn_tqe_prev;
  kqueue* kn_kq;      // the owning queue
  struct kevent kn_kevent;  // what is reported
  int kn_status;      // KN_ bits, under the queue lock
  uint32_t kn_sfflags;  // filter flags given at registration
  int32_t kn_sdata;     // data given at registration
  file* kn_fp;        // the watched file; a reference is held while the watch exists
  filterops* kn_fop;
  void* kn_hook;      // the filter's own pointer
};

// kn_status bits
inline constexpr int KN_ACTIVE = 0x01;    // the event fired
inline constexpr int KN_QUEUED = 0x02;    // on the ready list
inline constexpr int KN_DISABLED = 0x04;
inline constexpr int KN_DETACHED = 0x08;  // not on an object's list
inline constexpr int KN_INFLUX = 0x10;    // being changed without the queue lock
inline constexpr int KN_MARKER = 0x20;    // a collector's place holder
inline constexpr int KN_KQUEUE = 0x40;    // watches an event queue
inline constexpr int KN_HASKQLOCK = 0x80; // the event function runs with the queue lock held

// Short names for the reported fields, as filters write them.
#define kn_id kn_kevent.ident
#define kn_filter kn_kevent.filter
#define kn_flags kn_kevent.flags
#define kn_fflags kn_kevent.fflags
#define kn_data kn_kevent.data

// Reports a state change of an object to its watches (the BSD knote()
// operation; a function cannot share the record's name here). `islocked`
// says whether the caller already holds the list lock.
void KNOTE(knlist* list, long hint, int islocked);
inline void KNOTE_LOCKED(knlist* list, long hint) { KNOTE(list, hint, 1); }
inline void KNOTE_UNLOCKED(knlist* list, long hint) { KNOTE(list, hint, 0); }

// A null lock uses knlist_lock; null functions use the mtx functions below.
void knlist_init(knlist* knl, void* lock, void (*kl_lock)(void*), void (*kl_unlock)(void*),
                 int (*kl_locked)(void*));
void knlist_destroy(knlist* knl);
void knlist_add(knlist* knl, knote* kn, int islocked);
void knlist_remove(knlist* knl, knote* kn, int islocked);
// For an event function that takes its own watch off the list.
void knlist_remove_inevent(knlist* knl, knote* kn);
int knlist_empty(knlist* knl);

// Drops every watch on descriptor fd from every queue of the caller's table;
// called by close with the table locked. The dropped watches still hold their
// file references (a last one must not be dropped under the table lock): they
// are chained on *deferred, which the caller hands to knote_release_deferred
// after unlocking the table.
void knote_fdclose(call_context* td, int fd, knote** deferred);
void knote_release_deferred(knote* deferred, call_context* td);

// Start-up: kq_global, knlist_lock, filterops_lock.
void ovtcpip_kq_global_init();
void ovtcpip_knlist_lock_init();
void ovtcpip_filterops_lock_init();

}  // namespace ovtcpip

// Threading primitives of the stack: the only stack code that calls pthreads.
//
// Everything here lives in the global namespace so that the stack (namespace
// ovtcpip) and the tunnel client reach it alike. The records are opaque: this
// header must not pull <pthread.h> into the stack's sources.
//
// boost_mutex is recursive and can be given up completely (whatever its depth)
// while its holder waits on a boost_cond, then taken back at the same depth.
#pragma once

#include <cstddef>
#include <cstdint>

struct boost_mutex;
struct boost_cond;
struct boost_thread;

// Thread ids as the host gives them (pthread_t on Linux is an unsigned long).
using boost_thread_id = unsigned long;

// --- recursive mutex ---------------------------------------------------------
boost_mutex* boost_mutex_init(void);
void boost_mutex_destroy(boost_mutex* m);  // null does nothing
int boost_mutex_lock(boost_mutex* m);      // 0; re-enters when the caller holds it
int boost_mutex_trylock(boost_mutex* m);   // 1 taken, 0 held by another thread
int boost_mutex_unlock(boost_mutex* m);    // 0; one level; a non-holder changes nothing
// 1 when the calling thread holds m (at any depth), else 0. Used by lock assertions.
int boost_mutex_is_own(boost_mutex* m);

// --- condition variable ------------------------------------------------------
// Timed waits measure against the monotonic clock, so setting the wall clock
// neither lengthens nor shortens them.
boost_cond* boost_cond_init(void);
void boost_cond_destroy(boost_cond* c);                // null does nothing
void boost_cond_wait(boost_cond* c, boost_mutex* m);   // null condition returns at once
// ms <= 0 waits without bound. Result 35 on time-out, 0 otherwise (signal or
// spurious wake-up).
int boost_cond_timedwait(boost_cond* c, boost_mutex* m, int ms);
int boost_cond_signal(boost_cond* c);     // 0
int boost_cond_broadcast(boost_cond* c);  // 0

// Deadline of a timed wait: now + ms, with whole seconds carried out of the
// nanoseconds. Pure, so the carry can be tested: 10 s + 900,000,000 ns + 250 ms
// gives 11 s + 150,000,000 ns.
struct boost_deadline {
  int64_t sec;
  int64_t nsec;
};
boost_deadline boost_deadline_after(int64_t now_sec, int64_t now_nsec, int ms);

// --- threads -----------------------------------------------------------------
// Starts a joinable thread with a 163,840-byte stack. Never returns null (a
// thread that cannot be started aborts the process: callers need one).
boost_thread* boost_thread_start(void* (*routine)(void*), void* arg);
boost_thread_id boost_thread_save_id(boost_thread* t);  // caller's id, 0 for null
int boost_thread_is_own(boost_thread* t);               // 0 for null
void boost_thread_destroy(boost_thread* t);             // frees the cell only; null ok
void boost_thread_wait(boost_thread* t);                // joins; null does nothing
// Detaches the thread so that its resources go back when it ends; for threads
// nobody will join. The handle stays valid until boost_thread_destroy, but must
// not be joined afterwards. Null does nothing.
void boost_thread_detach(boost_thread* t);

// --- random numbers ----------------------------------------------------------
// Non-negative 31-bit values from a ChaCha20 stream keyed once from getrandom.
// Thread-safe. Ephemeral ports, fragment ids and flow labels come from here, so
// the values must not be predictable from earlier ones.
int boost_rand(void);
// len bytes straight from the OS random source (getrandom), for secrets that
// must not share a stream with the values above. Thread-safe.
void boost_random_bytes(void* buf, size_t len);

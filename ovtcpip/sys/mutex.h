// Kernel mutexes and mutex pools of the stack.
//
// Every mtx is recursive (a boost_mutex underneath), whatever options its
// creator passes. Names, types and options are accepted for the BSD calling
// form and ignored.
#pragma once

#include "unix/lib/qnmutex.h"

namespace ovtcpip {

struct mtx {
  int mtx_kind;             // 1 once initialised
  boost_mutex* mtx_prim;    // null before mtx_init and after mtx_destroy
  unsigned int mtx_marker;  // 0xfdfdfdfd once initialised
};

// Options (ignored: every mtx is a recursive sleep mutex).
inline constexpr int MTX_DEF = 0x00000000;
inline constexpr int MTX_SPIN = 0x00000001;
inline constexpr int MTX_RECURSE = 0x00000004;
inline constexpr int MTX_NOWITNESS = 0x00000008;
inline constexpr int MTX_DUPOK = 0x00000020;

void mtx_init(mtx* m, const char* name, const char* type, int opts);
void mtx_destroy(mtx* m);
void mtx_lock(mtx* m);
void mtx_unlock(mtx* m);
int mtx_trylock(mtx* m);  // 1 taken (also re-entered), 0 held by another thread
int mtx_owned(mtx* m);    // 1 when the calling thread holds m

// Lock assertions, checked in debug builds only.
inline constexpr int MA_OWNED = 0x01;
inline constexpr int MA_NOTOWNED = 0x02;
void mtx_assert(mtx* m, int what);

// Debug builds count, per thread, the stack mutex levels the thread holds
// (mtx_lock / successful mtx_trylock add one, mtx_unlock by the holder takes
// one). mtx_assert_none_held() aborts when the count is not 0; it runs when a
// callout handler returns and where a thread leaves the stack (the ovtcpip_
// calls, the input-queue handlers). In release builds the count is always 0 and
// the assertion does nothing.
int mtx_held_count(void);
void mtx_assert_none_held(void);

// Giant: taken only by descriptor control (and by the socket calls when
// debug_mpsafenet is 0, which this system never sets).
extern mtx Giant;
void mutex_init(void);          // mtx_init of Giant
void ovtcpip_mutex_init(void);  // start-up step: mutex_init

// ---- mutex pools ----
struct mtx_pool {
  int mtx_pool_size;   // a power of two
  int mtx_pool_mask;   // size - 1
  int mtx_pool_shift;  // 32 - log2(size)
  int mtx_pool_next;   // index mtx_pool_alloc hands out next
  mtx* mtx_pool_ary;   // size mutexes
};

// The interlocks of every sx lock, chosen by the sx's address (128 mutexes).
extern mtx_pool* mtxpool_lockbuilder;
// Handed out in turn to open file records (128 mutexes).
extern mtx_pool* mtxpool_sleep;

// A size that is not a positive power of two becomes 128.
mtx_pool* mtx_pool_create(const char* name, int size, int opts);
void mtx_pool_destroy(mtx_pool** poolp);  // destroys its mutexes, frees it, clears *poolp
// pool->mtx_pool_ary must already hold `size` mutexes (a power of two).
void mtx_pool_initialize(mtx_pool* pool, const char* name, int size, int opts);
// Same address, same mutex: index = ((addr * 0x9E3779B9) mod 2^32 >> shift) & mask.
mtx* mtx_pool_find(mtx_pool* pool, const void* ptr);
mtx* mtx_pool_alloc(mtx_pool* pool);  // round robin
// Start-up step: the static lockbuilder pool and the sleep pool. Runs once; a
// second call does nothing.
void ovtcpip_mtx_pool_setup(void);

}  // namespace ovtcpip

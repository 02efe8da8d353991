// Kernel mutexes, Giant and the mutex pools.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "ovtcpip/sys/mutex.h"

namespace ovtcpip {

namespace {

#ifndef NDEBUG
// Stack mutex levels the calling thread holds (debug builds only).
thread_local int held_levels = 0;
#endif

// Runs only after the primitive has been acquired, so a failed mtx_trylock never raises
// held_levels. It does nothing in NDEBUG builds.
inline void count_taken() {
#ifndef NDEBUG
  held_levels++;
#endif
}

}  // namespace

// The name, type and option arguments are ignored, so MTX_DEF and MTX_RECURSE yield the same kind
// of mutex.
void mtx_init(mtx* m, const char*, const char*, int) {
  m->mtx_kind = 1;
  m->mtx_prim = boost_mutex_init();
  m->mtx_marker = 0xfdfdfdfdu;
}

void mtx_destroy(mtx* m) {
  boost_mutex_destroy(m->mtx_prim);
  m->mtx_prim = nullptr;
}

void mtx_lock(mtx* m) {
  boost_mutex_lock(m->mtx_prim);
  count_taken();
}

void mtx_unlock(mtx* m) {
#ifndef NDEBUG
  // Only the holder's unlock releases a level (and only it may lower the count).
  if (boost_mutex_is_own(m->mtx_prim)) held_levels--;
#endif
  // Must follow the ownership test above, which has to see the state from before this level is
  // released.
  boost_mutex_unlock(m->mtx_prim);
}

int mtx_trylock(mtx* m) {
  int taken = boost_mutex_trylock(m->mtx_prim);
  if (taken) count_taken();
  return taken;
}

int mtx_owned(mtx* m) { return boost_mutex_is_own(m->mtx_prim); }

// The bits of what are tested separately, and a mismatch aborts. NDEBUG builds check nothing.
void mtx_assert(mtx* m, int what) {
#ifndef NDEBUG
  int own = mtx_owned(m);
  if ((what & MA_OWNED) && !own) {
    std::fprintf(stderr, "mtx_assert: mutex %p not owned by this thread\n", static_cast<void*>(m));
    std::abort();
  }
  if ((what & MA_NOTOWNED) && own) {
    std::fprintf(stderr, "mtx_assert: mutex %p owned by this thread\n", static_cast<void*>(m));
    std::abort();
  }
#else
  (void)m;
  (void)what;
#endif
}

// In NDEBUG builds the result is 0 whatever the thread holds, so program logic must not depend on
// it.
int mtx_held_count(void) {
#ifndef NDEBUG
  return held_levels;
#else
  return 0;
#endif
}

void mtx_assert_none_held(void) {
#ifndef NDEBUG
  if (held_levels != 0) {
    std::fprintf(stderr, "mtx_assert_none_held: this thread still holds %d stack mutex level(s)\n",
                 held_levels);
    std::abort();
  }
#endif
}

// ---- Giant ----

mtx Giant;

void mutex_init(void) {
  // A non-null mtx_prim marks Giant as set up, so a repeated call keeps the existing primitive.
  if (Giant.mtx_prim == nullptr) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
}

void ovtcpip_mutex_init(void) { mutex_init(); }

// ---- pools ----

namespace {

constexpr int kDefaultPoolSize = 128;

mtx lockbuilder_mutexes[kDefaultPoolSize];
mtx_pool lockbuilder_pool = {0, 0, 0, 0, lockbuilder_mutexes};

// Clearing the lowest set bit leaves zero only for a power of two: 128 & 127 is 0, but 96 & 95 is
// 64.
bool power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

mtx_pool* mtxpool_lockbuilder;
mtx_pool* mtxpool_sleep;

// Needs mtx_pool_ary to point at size elements already, and size to be a power of two so that the
// mask works. For 128, log2 is 7, the mask 127 and the shift 25.
void mtx_pool_initialize(mtx_pool* pool, const char* name, int size, int opts) {
  int log2 = 0;
  while ((1 << log2) < size) log2++;
  pool->mtx_pool_size = size;
  pool->mtx_pool_mask = size - 1;
  pool->mtx_pool_shift = 32 - log2;
  pool->mtx_pool_next = 0;
  for (int i = 0; i < size; i++) mtx_init(&pool->mtx_pool_ary[i], name, nullptr, opts);
}

mtx_pool* mtx_pool_create(const char* name, int size, int opts) {
  // An unsuitable size is replaced, not rounded: both 100 and 300 give 128.
  if (!power_of_two(size)) size = kDefaultPoolSize;
  auto* pool = new (std::nothrow) mtx_pool();
  auto* ary = new (std::nothrow) mtx[size]();
  if (pool == nullptr || ary == nullptr) {
    std::fprintf(stderr, "mtx_pool_create: out of memory\n");
    std::abort();
  }
  pool->mtx_pool_ary = ary;
  mtx_pool_initialize(pool, name, size, opts);
  return pool;
}

// Only for pools from mtx_pool_create, since both the array and the pool are deleted. The caller's
// pointer is cleared, which makes a second call through it a no-op.
void mtx_pool_destroy(mtx_pool** poolp) {
  mtx_pool* pool = *poolp;
  if (pool == nullptr) return;
  for (int i = 0; i < pool->mtx_pool_size; i++) mtx_destroy(&pool->mtx_pool_ary[i]);
  delete[] pool->mtx_pool_ary;
  delete pool;
  *poolp = nullptr;
}

mtx* mtx_pool_find(mtx_pool* pool, const void* ptr) {
  // A pool of one has shift 32, and shifting a 32-bit value that far is undefined.
  if (pool->mtx_pool_shift >= 32) return &pool->mtx_pool_ary[0];
  // The product's top bits pick the slot, so one address always maps to the same mutex, while
  // different addresses may share one. With 128 slots, address 0x10 hashes to 0xE3779B90, and
  // shifting by 25 gives slot 113.
  uint32_t h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ptr)) * 0x9E3779B9u;
  int index = static_cast<int>(h >> pool->mtx_pool_shift) & pool->mtx_pool_mask;
  return &pool->mtx_pool_ary[index];
}

mtx* mtx_pool_alloc(mtx_pool* pool) {
  // Round robin; the pool's next index is shared by every caller.
  int i = __atomic_fetch_add(&pool->mtx_pool_next, 1, __ATOMIC_RELAXED) & pool->mtx_pool_mask;
  return &pool->mtx_pool_ary[i];
}

void ovtcpip_mtx_pool_setup(void) {
  // The lockbuilder pointer doubles as the done flag. Setup must precede sx_init, which takes its
  // interlock from that pool.
  if (mtxpool_lockbuilder != nullptr) return;
  mtx_pool_initialize(&lockbuilder_pool, "lockbuilder mtxpool", kDefaultPoolSize, MTX_DEF);
  mtxpool_lockbuilder = &lockbuilder_pool;
  mtxpool_sleep = mtx_pool_create("sleep mtxpool", kDefaultPoolSize, MTX_DEF);
}

}  // namespace ovtcpip

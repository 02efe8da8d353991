/*
 * Keeps a registry of object pools, each one zeroed block cut into equal slots, with a stack of
 * free slot numbers beside it. A handle is the registry position plus one. Creation and deletion
 * hold the registry lock; taking, returning and counting hold the pool's own lock, so they do not
 * hold up other pools. A pool must have no users or waiters left when it is deleted.
 */
#include "unix/lib/obj_pool.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "unix/lib/log.h"

namespace {

struct pool_record {
  int in_use;
  int object_size;
  int capacity;
  qn_obj_init_fn init;
  void* init_arg;
  pthread_mutex_t lock;
  pthread_cond_t available;
  // Doubles as the stack pointer: free_stack entries from taken to capacity - 1 are the free
  // indexes, and those below it are stale.
  int taken;
  int* free_stack;
  int* valid;
  // 1 while the object is in the free stack: lets a second return of the
  // same object be refused without searching the stack.
  unsigned char* is_free;
  unsigned char* objects;
};

constexpr int kPools = 256;
pool_record pool_list[kPools];
pthread_mutex_t list_lock = PTHREAD_MUTEX_INITIALIZER;

pool_record* record_of(int handle) {
  if (handle < 1 || handle > kPools) return nullptr;
  pool_record* r = &pool_list[handle - 1];
  return r->in_use ? r : nullptr;
}

}  // namespace

int qn_obj_pool_new(int object_size, int capacity, qn_obj_init_fn init, void* init_arg) {
  if (object_size <= 0 || capacity <= 0) return -1;
  pthread_mutex_lock(&list_lock);
  int idx = -1;
  for (int i = 0; i < kPools; ++i) {
    if (!pool_list[i].in_use) {
      idx = i;
      break;
    }
  }
  if (idx < 0) {
    pthread_mutex_unlock(&list_lock);
    _qn_log(__func__, "L08501");
    return -1;
  }
  pool_record* r = &pool_list[idx];
  r->free_stack = static_cast<int*>(std::calloc(size_t(capacity), sizeof(int)));
  r->valid = static_cast<int*>(std::calloc(size_t(capacity), sizeof(int)));
  r->is_free = static_cast<unsigned char*>(std::calloc(size_t(capacity), 1));
  r->objects = static_cast<unsigned char*>(std::calloc(size_t(capacity), size_t(object_size)));
  if (!r->free_stack || !r->valid || !r->is_free || !r->objects) {
    std::free(r->free_stack);
    std::free(r->valid);
    std::free(r->is_free);
    std::free(r->objects);
    r->free_stack = r->valid = nullptr;
    r->is_free = r->objects = nullptr;
    pthread_mutex_unlock(&list_lock);
    _qn_log(__func__, "L08502");
    return -1;
  }
  r->in_use = 1;
  r->object_size = object_size;
  r->capacity = capacity;
  r->init = init;
  r->init_arg = init_arg;
  r->taken = 0;
  pthread_mutex_init(&r->lock, nullptr);
  pthread_cond_init(&r->available, nullptr);
  for (int i = 0; i < capacity; ++i) {
    r->free_stack[i] = i;
    r->is_free[i] = 1;
    // init runs with list_lock held, so it must not create or delete a pool. Without an init every
    // object counts as valid.
    r->valid[i] = init ? (init(i, r->objects + size_t(i) * size_t(object_size), init_arg) >= 0) : 1;
  }
  pthread_mutex_unlock(&list_lock);
  return idx + 1;
}

void* qn_obj_pool_get(int handle, int wait) {
  pool_record* r = record_of(handle);
  if (r == nullptr) return nullptr;
  pthread_mutex_lock(&r->lock);
  while (wait && r->taken >= r->capacity) pthread_cond_wait(&r->available, &r->lock);
  if (r->taken >= r->capacity) {
    pthread_mutex_unlock(&r->lock);
    _qn_log(__func__, "L08503");
    return nullptr;
  }
  // With capacity 3 the stack starts as 0, 1, 2. Two calls hand out 0 and 1 and leave taken at 2;
  // returning 0 writes it to entry 1 and sets taken to 1, so the next call hands out 0 again.
  const int index = r->free_stack[r->taken++];
  r->is_free[index] = 0;
  void* obj = r->objects + size_t(index) * size_t(r->object_size);
  pthread_mutex_unlock(&r->lock);
  return obj;
}

void qn_obj_pool_back(int handle, void* object, int reinit) {
  pool_record* r = record_of(handle);
  if (r == nullptr || object == nullptr) return;
  const auto* p = static_cast<unsigned char*>(object);
  const size_t span = size_t(r->capacity) * size_t(r->object_size);
  // Accepts only the start of a slot: with 24-byte objects, offset 48 is slot 2, while offset 50
  // leaves remainder 2 and is refused.
  if (p < r->objects || p >= r->objects + span || size_t(p - r->objects) % size_t(r->object_size) != 0) {
    _qn_log(__func__, "L08504");
    return;
  }
  const int index = int(size_t(p - r->objects) / size_t(r->object_size));
  pthread_mutex_lock(&r->lock);
  // A second return of the same object would hand it out twice later.
  if (r->is_free[index] || r->taken == 0) {
    pthread_mutex_unlock(&r->lock);
    _qn_log(__func__, "L08504");
    return;
  }
  r->free_stack[--r->taken] = index;
  r->is_free[index] = 1;
  // Done before the unlock, so no other thread can be given the object while init rewrites it;
  // init must not call back into this pool.
  if (reinit && r->init) r->valid[index] = r->init(index, object, r->init_arg) >= 0;
  pthread_cond_signal(&r->available);
  pthread_mutex_unlock(&r->lock);
}

void qn_obj_pool_delete(int handle) {
  pthread_mutex_lock(&list_lock);
  pool_record* r = record_of(handle);
  if (r != nullptr) {
    // From here a later qn_obj_pool_new can give the same handle to a different pool.
    r->in_use = 0;
    pthread_mutex_destroy(&r->lock);
    pthread_cond_destroy(&r->available);
    std::free(r->free_stack);
    std::free(r->valid);
    std::free(r->is_free);
    std::free(r->objects);
    r->free_stack = r->valid = nullptr;
    r->is_free = r->objects = nullptr;
  }
  pthread_mutex_unlock(&list_lock);
}

int qn_obj_pool_taken(int handle) {
  pool_record* r = record_of(handle);
  if (r == nullptr) return -1;
  pthread_mutex_lock(&r->lock);
  const int t = r->taken;
  pthread_mutex_unlock(&r->lock);
  return t;
}

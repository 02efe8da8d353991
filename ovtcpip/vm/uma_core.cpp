// Zone allocator: one preallocated block of slots per zone and a stack of free
// slot numbers.
//
// Besides the free-slot stack each zone keeps one in-use byte per slot, so a
// double free or a pointer that is not an item of the zone is caught before it
// could hand one slot to two owners. Under AddressSanitizer every free slot is
// poisoned, so a use after free inside the stack's own pools is reported.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/vm/uma.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OVTCPIP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(OVTCPIP_ASAN)
#define OVTCPIP_ASAN 1
#endif

#ifdef OVTCPIP_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define SLOT_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define SLOT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
// Zone storage is not heap memory, so the leak checker would not look into it
// for pointers: items alive at exit (connections, their mutexes) would be
// reported as leaks.
#define STORAGE_MAPPED(p, n) __lsan_register_root_region((p), (n))
#define STORAGE_UNMAPPED(p, n) __lsan_unregister_root_region((p), (n))
#else
#define STORAGE_MAPPED(p, n) ((void)(p), (void)(n))
#define STORAGE_UNMAPPED(p, n) ((void)(p), (void)(n))
#define SLOT_POISON(p, n) ((void)(p), (void)(n))
#define SLOT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace ovtcpip {

struct uma_zone {
  const char* name;
  mtx lock;               // guards everything below; held across ctor and dtor
  int size;               // item size as callers see it
  int slot_size;          // size rounded up to 16 bytes
  int max;                // slots; 0 until uma_zone_set_max
  int allocated;          // items out; also the top of the free-slot stack
  int* free_slots;        // entries from index `allocated` up are free
  unsigned char* in_use;  // one byte per slot
  char* storage;          // max x slot_size bytes
  uma_ctor ctor;
  uma_dtor dtor;
  uma_init uminit;
  uma_fini fini;
  int refused;            // frees refused (release builds)
  uma_zone* next;         // registry, in creation order
};

namespace {

constexpr int kSlotAlign = 16;

// Zone storage is anonymous memory: the kernel hands it out zero-filled and
// backs a page only when a slot on it is first used, so the pools sized for
// the worst case (clusters, SYN cache, host cache) cost nothing until traffic
// needs them. Huge pages are declined, or a first slot would bring in 2 MiB.
// Page alignment covers kSlotAlign.
void* map_storage(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  STORAGE_MAPPED(p, bytes);
#ifdef MADV_NOHUGEPAGE
  (void)madvise(p, bytes, MADV_NOHUGEPAGE);
#endif
  return p;
}

struct Registry {
  mtx lock;
  uma_zone* first = nullptr;
  uma_zone** last = &first;
  Registry() { mtx_init(&lock, "uma registry", nullptr, MTX_DEF); }
};

Registry& registry() {
  static Registry r;
  return r;
}

[[noreturn]] void out_of_memory(const char* what) {
  std::fprintf(stderr, "uma: cannot allocate %s\n", what);
  std::abort();
}

// Slot number of an item, -1 when ptr is not the start of a slot.
int slot_of(const uma_zone* z, const void* ptr) {
  if (z->storage == nullptr) return -1;
  auto p = reinterpret_cast<uintptr_t>(ptr);
  auto base = reinterpret_cast<uintptr_t>(z->storage);
  if (p < base) return -1;
  uintptr_t off = p - base;
  if (off % static_cast<uintptr_t>(z->slot_size) != 0) return -1;
  uintptr_t idx = off / static_cast<uintptr_t>(z->slot_size);
  if (idx >= static_cast<uintptr_t>(z->max)) return -1;
  return static_cast<int>(idx);
}

// A free of something that is not a live item of the zone. Called with the
// zone locked.
void refuse_free(uma_zone* z, const void* item, const char* why) {
#ifndef NDEBUG
  std::fprintf(stderr, "uma: zone \"%s\": refused free of %p: %s\n", z->name, item, why);
  std::abort();
#else
  (void)item;
  (void)why;
  z->refused++;
#endif
}

}  // namespace

uma_zone_t uma_zcreate(const char* name, int size, uma_ctor ctor, uma_dtor dtor, uma_init uminit,
                       uma_fini fini, int, int) {
  auto* z = new (std::nothrow) uma_zone();
  if (z == nullptr) return nullptr;
  z->name = name;
  mtx_init(&z->lock, name, nullptr, MTX_DEF);
  z->size = size;
  z->slot_size = (size + kSlotAlign - 1) / kSlotAlign * kSlotAlign;
  if (z->slot_size == 0) z->slot_size = kSlotAlign;
  z->ctor = ctor;
  z->dtor = dtor;
  z->uminit = uminit;
  z->fini = fini;
  Registry& r = registry();
  mtx_lock(&r.lock);
  *r.last = z;
  r.last = &z->next;
  mtx_unlock(&r.lock);
  return z;
}

void uma_zone_set_max(uma_zone_t z, int nitems) {
  if (nitems <= 0) return;
  mtx_lock(&z->lock);
  if (z->storage != nullptr) {  // a zone is filled once and never grows
    mtx_unlock(&z->lock);
    return;
  }
  size_t bytes = static_cast<size_t>(nitems) * static_cast<size_t>(z->slot_size);
  void* storage = map_storage(bytes);
  auto* slots = new (std::nothrow) int[nitems];
  auto* in_use = new (std::nothrow) unsigned char[nitems]();
  if (storage == nullptr || slots == nullptr || in_use == nullptr) out_of_memory(z->name);
  for (int i = 0; i < nitems; i++) slots[i] = i;
  z->storage = static_cast<char*>(storage);
  z->free_slots = slots;
  z->in_use = in_use;
  z->max = nitems;
  z->allocated = 0;
  SLOT_POISON(z->storage, bytes);
  mtx_unlock(&z->lock);
}

void* uma_zalloc_arg(uma_zone_t z, void* arg, int flags) {
  mtx_lock(&z->lock);
  // Never waits, whatever the flags ask: an exhausted zone refuses at once.
  if (z->allocated >= z->max) {
    mtx_unlock(&z->lock);
    return nullptr;
  }
  int slot = z->free_slots[z->allocated++];
  z->in_use[slot] = 1;
  char* item = z->storage + static_cast<size_t>(slot) * static_cast<size_t>(z->slot_size);
  SLOT_UNPOISON(item, z->slot_size);
  if (flags & M_ZERO) std::memset(item, 0, static_cast<size_t>(z->size));
  if (z->ctor != nullptr) z->ctor(item, z->size, arg, flags);
  mtx_unlock(&z->lock);
  return item;
}

void uma_zfree_arg(uma_zone_t z, void* item, void* arg) {
  if (item == nullptr) return;
  mtx_lock(&z->lock);
  int slot = slot_of(z, item);
  if (slot < 0) {
    refuse_free(z, item, "not an item of this zone");
    mtx_unlock(&z->lock);
    return;
  }
  if (!z->in_use[slot]) {
    refuse_free(z, item, "double free");
    mtx_unlock(&z->lock);
    return;
  }
  z->allocated--;
  z->free_slots[z->allocated] = slot;
  z->in_use[slot] = 0;
  if (z->dtor != nullptr) z->dtor(item, z->size, arg);
  SLOT_POISON(item, z->slot_size);
  mtx_unlock(&z->lock);
}

void uma_zdestroy(uma_zone_t z) {
  if (z == nullptr) return;
  Registry& r = registry();
  mtx_lock(&r.lock);
  for (uma_zone** pp = &r.first; *pp != nullptr; pp = &(*pp)->next) {
    if (*pp == z) {
      *pp = z->next;
      if (r.last == &z->next) r.last = pp;
      break;
    }
  }
  mtx_unlock(&r.lock);
  if (z->storage != nullptr) {
    size_t bytes = static_cast<size_t>(z->max) * static_cast<size_t>(z->slot_size);
    SLOT_UNPOISON(z->storage, bytes);
    STORAGE_UNMAPPED(z->storage, bytes);
    munmap(z->storage, bytes);
  }
  delete[] z->free_slots;
  delete[] z->in_use;
  mtx_destroy(&z->lock);
  delete z;
}

const char* uma_zone_name(uma_zone_t z) { return z->name; }

int uma_zone_size(uma_zone_t z) { return z->size; }

int uma_zone_get_max(uma_zone_t z) {
  mtx_lock(&z->lock);
  int n = z->max;
  mtx_unlock(&z->lock);
  return n;
}

int uma_zone_inuse(uma_zone_t z) {
  mtx_lock(&z->lock);
  int n = z->allocated;
  mtx_unlock(&z->lock);
  return n;
}

int uma_zone_refused(uma_zone_t z) {
  mtx_lock(&z->lock);
  int n = z->refused;
  mtx_unlock(&z->lock);
  return n;
}

// Storage never moves once set, so the two lookups below need no lock beyond
// the one that published it.
int uma_zone_item_index(uma_zone_t z, const void* ptr) { return slot_of(z, ptr); }

void* uma_zone_item_base(uma_zone_t z, const void* ptr) {
  if (z->storage == nullptr) return nullptr;
  auto p = reinterpret_cast<uintptr_t>(ptr);
  auto base = reinterpret_cast<uintptr_t>(z->storage);
  uintptr_t span = static_cast<uintptr_t>(z->max) * static_cast<uintptr_t>(z->slot_size);
  if (p < base || p >= base + span) return nullptr;
  return z->storage + (p - base) / static_cast<uintptr_t>(z->slot_size) * static_cast<uintptr_t>(z->slot_size);
}

void uma_zone_foreach(void (*fn)(uma_zone_t zone, void* ctx), void* ctx) {
  Registry& r = registry();
  mtx_lock(&r.lock);
  for (uma_zone* z = r.first; z != nullptr; z = z->next) fn(z, ctx);
  mtx_unlock(&r.lock);
}

uma_zone_t uma_zone_find(const char* name) {
  Registry& r = registry();
  uma_zone* found = nullptr;
  mtx_lock(&r.lock);
  for (uma_zone* z = r.first; z != nullptr; z = z->next) {
    if (std::strcmp(z->name, name) == 0) {
      found = z;
      break;
    }
  }
  mtx_unlock(&r.lock);
  return found;
}

}  // namespace ovtcpip

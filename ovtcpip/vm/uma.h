// Zone allocator: fixed pools of same-sized items, preallocated whole.
//
// uma_zone_set_max allocates every slot at once; a zone never grows, never
// waits and never returns memory. An exhausted zone (or one without a maximum)
// refuses at once with null. Free slots are reused last in, first out.
//
// A pointer that is not a live item of the zone (a double free, an item of
// another zone, an address inside a slot) is refused: debug builds abort with a
// message, release builds count it (uma_zone_refused) and leave the zone
// untouched. Under AddressSanitizer free slots are poisoned.
#pragma once

#include "ovtcpip/sys/malloc.h"

namespace ovtcpip {

struct uma_zone;
using uma_zone_t = uma_zone*;

// Called on every allocation (result ignored) and every free, under the zone's
// lock: they must not allocate from or free into the same zone.
using uma_ctor = int (*)(void* mem, int size, void* arg, int flags);
using uma_dtor = void (*)(void* mem, int size, void* arg);
using uma_init = int (*)(void* mem, int size, int flags);  // stored, never called
using uma_fini = void (*)(void* mem, int size);            // stored, never called

inline constexpr int UMA_ALIGN_PTR = sizeof(void*) - 1;  // alignment arguments: ignored
inline constexpr int UMA_ALIGN_LONG = sizeof(long) - 1;
inline constexpr int UMA_ALIGN_INT = sizeof(int) - 1;
inline constexpr int UMA_ALIGN_CACHE = 63;
inline constexpr int UMA_ZONE_NOFREE = 0x0020;  // flags: ignored
inline constexpr int UMA_ZONE_ZINIT = 0x0002;

// New zone with maximum 0, registered for uma_zone_foreach; null when memory
// for the record cannot be had.
uma_zone_t uma_zcreate(const char* name, int size, uma_ctor ctor, uma_dtor dtor, uma_init uminit,
                       uma_fini fini, int align, int flags);
// Allocates storage for nitems slots (zero-filled) once; later calls change
// nothing. Slots are 16-byte aligned.
void uma_zone_set_max(uma_zone_t zone, int nitems);
// Item or null. M_ZERO zero-fills it; the constructor gets arg and flags.
void* uma_zalloc_arg(uma_zone_t zone, void* arg, int flags);
// Gives the item back (destructor called with arg); refuses non-items (above).
void uma_zfree_arg(uma_zone_t zone, void* item, void* arg);
inline void* uma_zalloc(uma_zone_t zone, int flags) { return uma_zalloc_arg(zone, nullptr, flags); }
inline void uma_zfree(uma_zone_t zone, void* item) { uma_zfree_arg(zone, item, nullptr); }
// Unregisters the zone and frees its storage and record. Only for zones whose
// items are all back (tests, and owners that go away); null does nothing.
void uma_zdestroy(uma_zone_t zone);

// ---- inspection ----
const char* uma_zone_name(uma_zone_t zone);
int uma_zone_size(uma_zone_t zone);     // item size
int uma_zone_get_max(uma_zone_t zone);  // number of slots, 0 without maximum
int uma_zone_inuse(uma_zone_t zone);    // items handed out and not yet freed
int uma_zone_refused(uma_zone_t zone);  // frees refused (double, foreign, misaligned)
// Slot number (0..max-1) of a live or free item of the zone, -1 when ptr is
// not the start of one of its slots. Lets an owner keep per-item side tables.
int uma_zone_item_index(uma_zone_t zone, const void* ptr);
// Start of the slot that contains ptr (anywhere inside it), null when ptr lies
// outside the zone's storage.
void* uma_zone_item_base(uma_zone_t zone, const void* ptr);
// Calls fn for every registered zone, in creation order, under the registry
// lock (fn must not create or destroy zones).
void uma_zone_foreach(void (*fn)(uma_zone_t zone, void* ctx), void* ctx);
// The registered zone with that name, or null.
uma_zone_t uma_zone_find(const char* name);

}  // namespace ovtcpip

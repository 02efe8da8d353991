// Fixed pools of equal-sized objects, created once and addressed by a handle
// (1..256). Handing out and taking back never allocates: the free objects are
// a stack of indexes, so the object returned last is the next handed out.
#pragma once

#include <cstdint>

using qn_obj_init_fn = int (*)(int index, void* object, void* arg);

// Handle, or -1 (no free registry record, or no memory).
int qn_obj_pool_new(int object_size, int capacity, qn_obj_init_fn init, void* init_arg);
// With wait set, blocks while every object is out; else null when none is free.
void* qn_obj_pool_get(int handle, int wait);
// Ignores a pointer that is not an object of the pool. reinit re-runs init.
void qn_obj_pool_back(int handle, void* object, int reinit);
void qn_obj_pool_delete(int handle);
// Objects currently handed out, or -1 for a handle without a pool.
int qn_obj_pool_taken(int handle);

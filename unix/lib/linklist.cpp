/*
 * Keeps circular doubly linked lists whose heads and iterators come from two object pools and are
 * reached through one-based handles. qn_linklist_init must run first, because lists and iterators
 * cannot be made while the pool handles are negative. An iterator starts on the list's head and
 * then stands on the element last returned; stepping and removal both work from that position.
 * Elements stay the caller's: removal frees the node, not what it points to.
 */
#include "unix/lib/linklist.h"

#include <pthread.h>

#include <cstdlib>

#include "unix/lib/log.h"
#include "unix/lib/obj_pool.h"

namespace {

struct node {
  node* next;
  node* prev;
  void* data;
};

// Kept apart from the head so that the head's first words can match a node's. index is the
// zero-based table slot, one less than the handle.
struct list_info {
  int index;
  int size;
  pthread_mutex_t lock;
};

// A head is the sentinel of a circular list; its first two words line up
// with a node's, so the head can stand in the ring.
struct list_head {
  node* next;
  node* prev;
  list_info* info;
};

struct iterator {
  int index;
  int list;
  node* current;
};

// The same constants size the pools and the handle tables, so a pool index can serve as a table
// slot.
constexpr int kLists = 1024;
constexpr int kIterators = 256;
list_head* linklist_list[kLists];
iterator* iterator_list[kIterators];
int linklist_pool = -1;
int iterator_pool = -1;

// Only next and prev may be used through the result: where a node has data, a head has info. Code
// must therefore compare with the head before reading data.
node* as_node(list_head* h) { return reinterpret_cast<node*>(h); }

// The info block is made only when absent, so running this again on a head keeps its mutex instead
// of initialising it twice.
int head_init(int index, void* object, void*) {
  auto* h = static_cast<list_head*>(object);
  if (h->info == nullptr) {
    h->info = static_cast<list_info*>(std::calloc(1, sizeof(list_info)));
    if (h->info == nullptr) return -1;
    pthread_mutex_init(&h->info->lock, nullptr);
  }
  h->info->index = index;
  h->info->size = 0;
  h->next = h->prev = as_node(h);
  return 0;
}

int iterator_init(int index, void* object, void*) {
  auto* it = static_cast<iterator*>(object);
  it->index = index;
  it->list = 0;
  it->current = nullptr;
  return 0;
}

// Handle 1 is slot 0 and handle 1024 is slot 1023. A handle out of range, not yet used or deleted
// gives null.
list_head* head_of(int list) {
  if (list < 1 || list > kLists) return nullptr;
  return linklist_list[list - 1];
}

iterator* iterator_of(int handle) {
  if (handle < 1 || handle > kIterators) return nullptr;
  return iterator_list[handle - 1];
}

}  // namespace

int qn_linklist_init(void) {
  // A repeated call leaves an existing pool alone.
  if (linklist_pool < 0) linklist_pool = qn_obj_pool_new(sizeof(list_head), kLists, head_init, nullptr);
  if (iterator_pool < 0) iterator_pool = qn_obj_pool_new(sizeof(iterator), kIterators, iterator_init, nullptr);
  return linklist_pool > 0 && iterator_pool > 0 ? 0 : -1;
}

int qn_linklist_new(void) {
  if (linklist_pool < 0) return -1;
  auto* h = static_cast<list_head*>(qn_obj_pool_get(linklist_pool, 0));
  if (h == nullptr || h->info == nullptr) {
    if (h) qn_obj_pool_back(linklist_pool, h, 0);
    _qn_log(__func__, "L08302");
    return -1;
  }
  // A head taken from the pool may carry links and a size from earlier use.
  h->next = h->prev = as_node(h);
  h->info->size = 0;
  linklist_list[h->info->index] = h;
  return h->info->index + 1;
}

int qn_linklist_size(int list) {
  list_head* h = head_of(list);
  return h ? h->info->size : -1;
}

// Pass lock as 0 when the list's lock is already held, as inside a qn_linklist_iterate callback;
// locking again there would block the thread on itself.
int qn_linklist_add_tail(int list, void* element, int lock) {
  list_head* h = head_of(list);
  if (h == nullptr) return -1;
  auto* n = static_cast<node*>(std::malloc(sizeof(node)));
  if (n == nullptr) {
    _qn_log(__func__, "L08301");
    return -1;
  }
  n->data = element;
  if (lock) pthread_mutex_lock(&h->info->lock);
  n->next = as_node(h);
  n->prev = h->prev;
  // In an empty list h->prev is the head itself, so this also sets the head's next and needs no
  // special case.
  h->prev->next = n;
  h->prev = n;
  h->info->size++;
  if (lock) pthread_mutex_unlock(&h->info->lock);
  return 1;
}

void qn_linklist_delete(int list) {
  list_head* h = head_of(list);
  if (h == nullptr) return;
  // Cleared before the head goes back, so the old handle no longer reaches a head the pool may
  // give out again.
  linklist_list[list - 1] = nullptr;
  qn_obj_pool_back(linklist_pool, h, 0);
}

// Visits the whole list whatever fn returns; the result is that of the last call, or null for an
// empty list. fn may remove the current element through the iterator it is given.
void* qn_linklist_iterate(int list, qn_linklist_fn fn, void* arg) {
  list_head* h = head_of(list);
  if (h == nullptr) return nullptr;
  // Taken before locking, so running out of iterators leaves no lock held.
  const int it = qn_linklist_iterator_new(list);
  if (it < 0) return nullptr;
  void* result = nullptr;
  pthread_mutex_lock(&h->info->lock);
  while (qn_linklist_iterator_has_next(it)) {
    void* element = qn_linklist_iterator_next(it);
    result = fn(it, element, arg);
  }
  pthread_mutex_unlock(&h->info->lock);
  qn_linklist_iterator_delete(it);
  return result;
}

int qn_linklist_iterator_new(int list) {
  list_head* h = head_of(list);
  if (h == nullptr || iterator_pool < 0) return -1;
  auto* it = static_cast<iterator*>(qn_obj_pool_get(iterator_pool, 0));
  if (it == nullptr) {
    _qn_log(__func__, "L08303");
    return -1;
  }
  it->list = list;
  it->current = as_node(h);
  iterator_list[it->index] = it;
  return it->index + 1;
}

int qn_linklist_iterator_has_next(int handle) {
  iterator* it = iterator_of(handle);
  list_head* h = it ? head_of(it->list) : nullptr;
  if (h == nullptr) return 0;
  return it->current->next != as_node(h) ? 1 : 0;
}

// At the end it returns null without moving. A stored null element looks the same, so use
// qn_linklist_iterator_has_next to tell them apart.
void* qn_linklist_iterator_next(int handle) {
  iterator* it = iterator_of(handle);
  list_head* h = it ? head_of(it->list) : nullptr;
  if (h == nullptr || it->current->next == as_node(h)) return nullptr;
  it->current = it->current->next;
  return it->current->data;
}

void* qn_linklist_iterator_last(int handle) {
  iterator* it = iterator_of(handle);
  list_head* h = it ? head_of(it->list) : nullptr;
  if (h == nullptr) return nullptr;
  it->current = h->prev;
  return it->current == as_node(h) ? nullptr : it->current->data;
}

// Steps back to the previous node so that the walk goes on correctly: in A, B, C, removing B
// leaves the iterator on A, and next gives C. A second removal without a next would take A. On the
// head it does nothing.
void qn_linklist_iterator_remove(int handle) {
  iterator* it = iterator_of(handle);
  list_head* h = it ? head_of(it->list) : nullptr;
  if (h == nullptr || h->info->size == 0 || it->current == as_node(h)) return;
  node* n = it->current;
  n->prev->next = n->next;
  n->next->prev = n->prev;
  it->current = n->prev;
  h->info->size--;
  std::free(n);
}

void qn_linklist_iterator_delete(int handle) {
  iterator* it = iterator_of(handle);
  if (it == nullptr) return;
  iterator_list[handle - 1] = nullptr;
  it->list = 0;
  it->current = nullptr;
  qn_obj_pool_back(iterator_pool, it, 0);
}

void qn_linklist_lock(int list) {
  if (list_head* h = head_of(list)) pthread_mutex_lock(&h->info->lock);
}

void qn_linklist_unlock(int list) {
  if (list_head* h = head_of(list)) pthread_mutex_unlock(&h->info->lock);
}

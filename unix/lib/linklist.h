// Doubly linked lists addressed by handles (1..1024), with iterators
// (handles 1..256) that allow removing the element a walk stands on.
// qn_linklist_new, _delete, _size and the iterator calls take no lock:
// callers serialise them. qn_linklist_iterate holds the list's lock for the
// whole walk; its callback must not take it again.
#pragma once

using qn_linklist_fn = void* (*)(int iterator, void* element, void* arg);

// Creates the head and iterator pools (once per process); 0 or -1.
int qn_linklist_init(void);
int qn_linklist_new(void);
int qn_linklist_size(int list);
// 1, or -1 (no such list, no memory).
int qn_linklist_add_tail(int list, void* element, int lock);
void qn_linklist_delete(int list);
void* qn_linklist_iterate(int list, qn_linklist_fn fn, void* arg);
int qn_linklist_iterator_new(int list);
int qn_linklist_iterator_has_next(int iterator);
void* qn_linklist_iterator_next(int iterator);
void* qn_linklist_iterator_last(int iterator);
void qn_linklist_iterator_remove(int iterator);
void qn_linklist_iterator_delete(int iterator);
// The list's own lock, for callers that walk a list with an iterator.
void qn_linklist_lock(int list);
void qn_linklist_unlock(int list);

// Intrusive singly and doubly linked lists and tail queues with the BSD kernel's
// macro names, so that list handling in the protocol code reads the usual way.
// Heads and entries are plain structs; nothing here allocates.
#pragma once

// ---- singly linked list ----
#define SLIST_HEAD(name, type) \
  struct name {                \
    struct type* slh_first;    \
  }
// The argument is unused: an empty list holds no pointer to its own head, so a zero-filled head is
// already a valid empty list.
#define SLIST_HEAD_INITIALIZER(head) {nullptr}
// Declares an unnamed struct to embed in the element; the member's name is what the other macros
// take as field. An element can sit on several lists at once through different fields, but on one
// list at a time per field.
#define SLIST_ENTRY(type)   \
  struct {                  \
    struct type* sle_next;  \
  }
#define SLIST_FIRST(head) ((head)->slh_first)
#define SLIST_EMPTY(head) ((head)->slh_first == nullptr)
#define SLIST_NEXT(elm, field) ((elm)->field.sle_next)
#define SLIST_INIT(head) (SLIST_FIRST(head) = nullptr)
// The step reads the link out of var after the body has run, so the body must not free or unlink
// var. When the loop runs to its end, var is null.
#define SLIST_FOREACH(var, head, field) \
  for ((var) = SLIST_FIRST(head); (var); (var) = SLIST_NEXT(var, field))
// Saves the successor in tvar before the body runs, so the body may unlink or free var, but not
// the element in tvar. The comma's 1 keeps the condition true at the last element, where tvar
// becomes null.
#define SLIST_FOREACH_SAFE(var, head, field, tvar) \
  for ((var) = SLIST_FIRST(head); (var) && ((tvar) = SLIST_NEXT(var, field), 1); (var) = (tvar))
// The do/while (0) makes the macro one statement, usable in an unbraced if/else. Arguments are
// expanded more than once, so pass expressions without side effects.
#define SLIST_INSERT_HEAD(head, elm, field)          \
  do {                                               \
    SLIST_NEXT(elm, field) = SLIST_FIRST(head);      \
    SLIST_FIRST(head) = (elm);                       \
  } while (0)
// The new element takes over the rest of the list first; linking it in earlier would lose
// everything after slistelm.
#define SLIST_INSERT_AFTER(slistelm, elm, field)              \
  do {                                                        \
    SLIST_NEXT(elm, field) = SLIST_NEXT(slistelm, field);     \
    SLIST_NEXT(slistelm, field) = (elm);                      \
  } while (0)
// The list must not be empty, because the first element is dereferenced. The removed element keeps
// its old link.
#define SLIST_REMOVE_HEAD(head, field) \
  (SLIST_FIRST(head) = SLIST_NEXT(SLIST_FIRST(head), field))
// With no back link, the predecessor is found by walking from the head, so the cost grows with the
// position. The element must be on the list: the walk has no end check and would run into a null
// pointer.
#define SLIST_REMOVE(head, elm, type, field)                          \
  do {                                                                \
    if (SLIST_FIRST(head) == (elm)) {                                 \
      SLIST_REMOVE_HEAD(head, field);                                 \
    } else {                                                          \
      struct type* slist_cur_ = SLIST_FIRST(head);                    \
      while (SLIST_NEXT(slist_cur_, field) != (elm))                  \
        slist_cur_ = SLIST_NEXT(slist_cur_, field);                   \
      SLIST_NEXT(slist_cur_, field) = SLIST_NEXT(SLIST_NEXT(slist_cur_, field), field); \
    }                                                                 \
  } while (0)

// ---- doubly linked list ----
#define LIST_HEAD(name, type) \
  struct name {               \
    struct type* lh_first;    \
  }
#define LIST_HEAD_INITIALIZER(head) {nullptr}
// le_prev holds the address of the pointer that leads to this element: the head's lh_first, or the
// previous element's le_next. That lets insertion before and removal work without knowing the head
// or treating the first element specially.
#define LIST_ENTRY(type)    \
  struct {                  \
    struct type* le_next;   \
    struct type** le_prev;  \
  }
#define LIST_FIRST(head) ((head)->lh_first)
#define LIST_EMPTY(head) ((head)->lh_first == nullptr)
#define LIST_NEXT(elm, field) ((elm)->field.le_next)
#define LIST_INIT(head) (LIST_FIRST(head) = nullptr)
#define LIST_FOREACH(var, head, field) \
  for ((var) = LIST_FIRST(head); (var); (var) = LIST_NEXT(var, field))
#define LIST_FOREACH_SAFE(var, head, field, tvar) \
  for ((var) = LIST_FIRST(head); (var) && ((tvar) = LIST_NEXT(var, field), 1); (var) = (tvar))
// The old first element, if there is one, must have its le_prev moved to the new element's link
// before lh_first is overwritten.
#define LIST_INSERT_HEAD(head, elm, field)                                  \
  do {                                                                      \
    if ((LIST_NEXT(elm, field) = LIST_FIRST(head)) != nullptr)              \
      LIST_FIRST(head)->field.le_prev = &LIST_NEXT(elm, field);             \
    LIST_FIRST(head) = (elm);                                               \
    (elm)->field.le_prev = &LIST_FIRST(head);                               \
  } while (0)
#define LIST_INSERT_AFTER(listelm, elm, field)                                  \
  do {                                                                          \
    if ((LIST_NEXT(elm, field) = LIST_NEXT(listelm, field)) != nullptr)         \
      LIST_NEXT(listelm, field)->field.le_prev = &LIST_NEXT(elm, field);        \
    LIST_NEXT(listelm, field) = (elm);                                          \
    (elm)->field.le_prev = &LIST_NEXT(listelm, field);                          \
  } while (0)
#define LIST_INSERT_BEFORE(listelm, elm, field)            \
  do {                                                     \
    (elm)->field.le_prev = (listelm)->field.le_prev;       \
    LIST_NEXT(elm, field) = (listelm);                     \
    *(listelm)->field.le_prev = (elm);                     \
    (listelm)->field.le_prev = &LIST_NEXT(elm, field);     \
  } while (0)
// For A, B, C, removing B sets C's le_prev to &A.le_next and A.le_next to C. B's own links stay as
// they were, so removing it a second time would write through stale pointers.
#define LIST_REMOVE(elm, field)                                          \
  do {                                                                   \
    if (LIST_NEXT(elm, field) != nullptr)                                \
      LIST_NEXT(elm, field)->field.le_prev = (elm)->field.le_prev;       \
    *(elm)->field.le_prev = LIST_NEXT(elm, field);                       \
  } while (0)

// ---- singly linked tail queue ----
#define STAILQ_HEAD(name, type) \
  struct name {                 \
    struct type* stqh_first;    \
    struct type** stqh_last;    \
  }
#define STAILQ_ENTRY(type)  \
  struct {                  \
    struct type* stqe_next; \
  }
#define STAILQ_FIRST(head) ((head)->stqh_first)
#define STAILQ_EMPTY(head) ((head)->stqh_first == nullptr)
#define STAILQ_NEXT(elm, field) ((elm)->field.stqe_next)
// An empty queue's stqh_last points at its own stqh_first, so a zero-filled head is not usable,
// and an empty head must not be copied bytewise to another address.
#define STAILQ_INIT(head)                          \
  do {                                             \
    STAILQ_FIRST(head) = nullptr;                  \
    (head)->stqh_last = &STAILQ_FIRST(head);       \
  } while (0)
#define STAILQ_FOREACH(var, head, field) \
  for ((var) = STAILQ_FIRST(head); (var); (var) = STAILQ_NEXT(var, field))
// Into an empty queue the new element is also the last one, so stqh_last has to move to its link.
#define STAILQ_INSERT_HEAD(head, elm, field)                               \
  do {                                                                     \
    if ((STAILQ_NEXT(elm, field) = STAILQ_FIRST(head)) == nullptr)         \
      (head)->stqh_last = &STAILQ_NEXT(elm, field);                        \
    STAILQ_FIRST(head) = (elm);                                            \
  } while (0)
// Constant time without a walk: stqh_last addresses the null pointer at the end of the chain,
// which is stqh_first when the queue is empty, so both cases share one store.
#define STAILQ_INSERT_TAIL(head, elm, field)            \
  do {                                                  \
    STAILQ_NEXT(elm, field) = nullptr;                  \
    *(head)->stqh_last = (elm);                         \
    (head)->stqh_last = &STAILQ_NEXT(elm, field);       \
  } while (0)
// The queue must not be empty. Taking the last element points stqh_last back at the head;
// otherwise the next tail insertion would write into the removed element.
#define STAILQ_REMOVE_HEAD(head, field)                                            \
  do {                                                                             \
    if ((STAILQ_FIRST(head) = STAILQ_NEXT(STAILQ_FIRST(head), field)) == nullptr)  \
      (head)->stqh_last = &STAILQ_FIRST(head);                                     \
  } while (0)

// ---- doubly linked tail queue ----
#define TAILQ_HEAD(name, type) \
  struct name {                \
    struct type* tqh_first;    \
    struct type** tqh_last;    \
  }
// Takes the head object itself, not a pointer to it as the other macros do, since it needs the
// address of its tqh_first.
#define TAILQ_HEAD_INITIALIZER(head) {nullptr, &(head).tqh_first}
// The order of the two members matters: TAILQ_LAST and TAILQ_PREV read an entry as if it were a
// head, so next/prev must line up with first/last.
#define TAILQ_ENTRY(type)   \
  struct {                  \
    struct type* tqe_next;  \
    struct type** tqe_prev; \
  }
#define TAILQ_FIRST(head) ((head)->tqh_first)
#define TAILQ_EMPTY(head) ((head)->tqh_first == nullptr)
#define TAILQ_NEXT(elm, field) ((elm)->field.tqe_next)
// tqh_last addresses the last element's tqe_next, the start of its entry. Read as a head, that
// entry's second member is tqe_prev, and following it gives the pointer to the last element. On an
// empty queue the cast lands on the head itself and the result is null.
#define TAILQ_LAST(head, headname) (*(((struct headname*)((head)->tqh_last))->tqh_last))
// Same cast through the previous element's entry. For the first element, tqe_prev leads to the
// head, whose tqh_last addresses the final null link, so the result is null.
#define TAILQ_PREV(elm, headname, field) (*(((struct headname*)((elm)->field.tqe_prev))->tqh_last))
// Required before any tail insertion, which writes through tqh_last. The first element's tqe_prev
// also points into the head, so a head in use must stay at its address.
#define TAILQ_INIT(head)                         \
  do {                                           \
    TAILQ_FIRST(head) = nullptr;                 \
    (head)->tqh_last = &TAILQ_FIRST(head);       \
  } while (0)
#define TAILQ_FOREACH(var, head, field) \
  for ((var) = TAILQ_FIRST(head); (var); (var) = TAILQ_NEXT(var, field))
#define TAILQ_FOREACH_SAFE(var, head, field, tvar) \
  for ((var) = TAILQ_FIRST(head); (var) && ((tvar) = TAILQ_NEXT(var, field), 1); (var) = (tvar))
#define TAILQ_INSERT_HEAD(head, elm, field)                                  \
  do {                                                                       \
    if ((TAILQ_NEXT(elm, field) = TAILQ_FIRST(head)) != nullptr)             \
      TAILQ_FIRST(head)->field.tqe_prev = &TAILQ_NEXT(elm, field);           \
    else                                                                     \
      (head)->tqh_last = &TAILQ_NEXT(elm, field);                            \
    TAILQ_FIRST(head) = (elm);                                               \
    (elm)->field.tqe_prev = &TAILQ_FIRST(head);                              \
  } while (0)
// tqe_prev takes the old tqh_last before that is advanced; it is the address of the link that now
// receives the new element.
#define TAILQ_INSERT_TAIL(head, elm, field)              \
  do {                                                   \
    TAILQ_NEXT(elm, field) = nullptr;                    \
    (elm)->field.tqe_prev = (head)->tqh_last;            \
    *(head)->tqh_last = (elm);                           \
    (head)->tqh_last = &TAILQ_NEXT(elm, field);          \
  } while (0)
#define TAILQ_INSERT_AFTER(head, listelm, elm, field)                            \
  do {                                                                           \
    if ((TAILQ_NEXT(elm, field) = TAILQ_NEXT(listelm, field)) != nullptr)        \
      TAILQ_NEXT(elm, field)->field.tqe_prev = &TAILQ_NEXT(elm, field);          \
    else                                                                         \
      (head)->tqh_last = &TAILQ_NEXT(elm, field);                                \
    TAILQ_NEXT(listelm, field) = (elm);                                          \
    (elm)->field.tqe_prev = &TAILQ_NEXT(listelm, field);                         \
  } while (0)
// Needs no head, because an element placed before another can't become the last and tqh_last stays
// valid.
#define TAILQ_INSERT_BEFORE(listelm, elm, field)           \
  do {                                                     \
    (elm)->field.tqe_prev = (listelm)->field.tqe_prev;     \
    TAILQ_NEXT(elm, field) = (listelm);                    \
    *(listelm)->field.tqe_prev = (elm);                    \
    (listelm)->field.tqe_prev = &TAILQ_NEXT(elm, field);   \
  } while (0)
// Unlike LIST_REMOVE this needs the head: when the last element goes, tqh_last must fall back to
// the link that led to it, which is tqh_first if the queue becomes empty.
#define TAILQ_REMOVE(head, elm, field)                                       \
  do {                                                                       \
    if (TAILQ_NEXT(elm, field) != nullptr)                                   \
      TAILQ_NEXT(elm, field)->field.tqe_prev = (elm)->field.tqe_prev;        \
    else                                                                     \
      (head)->tqh_last = (elm)->field.tqe_prev;                              \
    *(elm)->field.tqe_prev = TAILQ_NEXT(elm, field);                         \
  } while (0)

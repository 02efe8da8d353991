// The poll backend: a growable array of watched descriptors whose freed
// entries are reused.

#include <cstdio>
#include <cstdlib>
#include <poll.h>

#include "webserver/fdevent.h"

namespace {

// Event masks and the array itself go to poll() without translation, so the bit values and the
// entry size must match the system's.
static_assert(FDEVENT_IN == POLLIN && FDEVENT_OUT == POLLOUT && FDEVENT_ERR == POLLERR && FDEVENT_HUP == POLLHUP &&
              FDEVENT_NVAL == POLLNVAL && FDEVENT_PRI == POLLPRI);
static_assert(sizeof(fdevent_pollfd) == sizeof(struct pollfd));

enum { POLL_GROW = 16 };

void poll_free(fdevents *ev) {
    free(ev->pollfds);
    ev->pollfds = nullptr;
    free(ev->unused.ptr);
    ev->unused.ptr = nullptr;
}

// An index other than -1 must still name the entry of fd, and then only its event mask is
// replaced. With -1 the entry freed last is reused, or one is appended. With fds 5, 6 and 7 at 0,
// 1 and 2, deleting index 1 and adding fd 9 gives index 1 again, and used stays 3.
int poll_event_add(fdevents *ev, int fde_ndx, int fd, int events) {
    if (fde_ndx != -1) {
        if ((size_t)fde_ndx < ev->used && ev->pollfds[fde_ndx].fd == fd) {
            ev->pollfds[fde_ndx].events = (short)events;
            return fde_ndx;
        }
        fprintf(stderr, "%s.%d: add: (%d, %d)\n", __FILE__, __LINE__, fde_ndx,
                (size_t)fde_ndx < ev->used ? ev->pollfds[fde_ndx].fd : -1);
        return -1;
    }
    size_t k;
    if (ev->unused.used > 0) {
        k = (size_t)ev->unused.ptr[--ev->unused.used];
    } else {
        if (ev->used == ev->size) {
            size_t n = ev->size + POLL_GROW;
            void *p = realloc(ev->pollfds, n * sizeof(fdevent_pollfd));
            // The old array is still intact and still in ev->pollfds, because the result went to p
            // first.
            if (p == nullptr) return -1;
            ev->pollfds = static_cast<fdevent_pollfd *>(p);
            ev->size = n;
        }
        k = ev->used++;
    }
    ev->pollfds[k].fd = fd;
    ev->pollfds[k].events = (short)events;
    ev->pollfds[k].revents = 0;
    return (int)k;
}

// Gives -1 on every path, which fdevent_event_del stores as the caller's index: no entry held.
int poll_event_del(fdevents *ev, int fde_ndx, int fd) {
    if (fde_ndx < 0) return -1;
    if ((size_t)fde_ndx >= ev->used) {
        fprintf(stderr, "%s.%d: del! out of range %d %zd\n", __FILE__, __LINE__, fde_ndx, (ssize_t)ev->used);
        return -1;
    }
    if (ev->pollfds[fde_ndx].fd != fd) {
        fprintf(stderr, "%s.%d: add: (%d, %d)\n", __FILE__, __LINE__, fde_ndx, ev->pollfds[fde_ndx].fd);
        return -1;
    }
    // poll() skips negative descriptors, so the hole can stay in the array and the indexes held
    // for other entries remain valid.
    ev->pollfds[fde_ndx].fd = -1;
    ev->pollfds[fde_ndx].revents = 0;
    if (ev->unused.used == ev->unused.size) {
        size_t n = ev->unused.size + POLL_GROW;
        void *p = realloc(ev->unused.ptr, n * sizeof(int));
        if (p == nullptr) return -1;
        ev->unused.ptr = static_cast<int *>(p);
        ev->unused.size = n;
    }
    ev->unused.ptr[ev->unused.used++] = fde_ndx;
    return -1;
}

int poll_poll(fdevents *ev, int timeout_ms) {
    return poll(reinterpret_cast<struct pollfd *>(ev->pollfds), ev->used, timeout_ms);
}

int poll_get_revent(fdevents *ev, size_t ndx) {
    if (ndx >= ev->used) {
        fprintf(stderr, "%s.%d: dying because: event: %zd >= %zd\n", __FILE__, __LINE__, (ssize_t)ndx, (ssize_t)ev->used);
        return 0;
    }
    return ev->pollfds[ndx].revents;
}

int poll_get_fd(fdevents *ev, size_t ndx) { return ndx < ev->used ? ev->pollfds[ndx].fd : -1; }

// A scan starts with ndx -1 and ends when the result equals used: with events at entries 0 and 3
// of 4, successive calls give 0, 3 and 4.
int poll_next_fdndx(fdevents *ev, int ndx) {
    size_t i = ndx < 0 ? 0 : (size_t)ndx + 1;
    for (; i < ev->used; i++)
        if (ev->pollfds[i].revents) return (int)i;
    return (int)ev->used;
}

} // namespace

int fdevent_poll_init(fdevents *ev) {
    ev->type = FDEVENT_HANDLER_POLL;
    ev->free = poll_free;
    ev->poll = poll_poll;
    ev->event_add = poll_event_add;
    ev->event_del = poll_event_del;
    ev->event_next_fdndx = poll_next_fdndx;
    ev->event_get_fd = poll_get_fd;
    ev->event_get_revent = poll_get_revent;
    return 0;
}

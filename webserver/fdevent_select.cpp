// The select backend: descriptors below FD_SETSIZE (1,024) only.

#include <sys/select.h>

#include "webserver/fdevent.h"

namespace {

// With select_max_fd at -1, select_poll passes a descriptor count of 0 and just waits out its
// timeout.
int select_reset(fdevents *ev) {
    FD_ZERO(&ev->select_set_read);
    FD_ZERO(&ev->select_set_write);
    FD_ZERO(&ev->select_set_error);
    ev->select_max_fd = -1;
    return 0;
}

int select_event_add(fdevents *ev, int fde_ndx, int fd, int events) {
    (void)fde_ndx;
    // FD_SET and FD_CLR do no range check, so a number outside the set would touch memory beyond
    // it.
    if (fd < 0 || fd >= FD_SETSIZE) return -1;
    // Asking for one direction stops watching the other.
    if (events & FDEVENT_IN) {
        FD_SET(fd, &ev->select_set_read);
        FD_CLR(fd, &ev->select_set_write);
    }
    // When events holds both bits this block runs last, so fd ends up in the write set only.
    if (events & FDEVENT_OUT) {
        FD_CLR(fd, &ev->select_set_read);
        FD_SET(fd, &ev->select_set_write);
    }
    FD_SET(fd, &ev->select_set_error);
    // select_event_del never lowers this mark; it is an upper bound, which costs longer scans but
    // misses no descriptor.
    if (fd > ev->select_max_fd) ev->select_max_fd = fd;
    return fd;
}

int select_event_del(fdevents *ev, int fde_ndx, int fd) {
    if (fde_ndx < 0) return -1;
    if (fd < 0 || fd >= FD_SETSIZE) return -1;
    FD_CLR(fd, &ev->select_set_read);
    FD_CLR(fd, &ev->select_set_write);
    FD_CLR(fd, &ev->select_set_error);
    return -1;
}

int select_poll(fdevents *ev, int timeout_ms) {
    // select() overwrites the sets it is given with the ready descriptors, so it works on copies
    // and the registrations survive for the next poll.
    ev->select_read = ev->select_set_read;
    ev->select_write = ev->select_set_write;
    ev->select_error = ev->select_set_error;
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    // The remainder goes in as microseconds: 2500 ms becomes 2 s and 500000 us.
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    return select(ev->select_max_fd + 1, &ev->select_read, &ev->select_write, &ev->select_error, &tv);
}

int select_get_revent(fdevents *ev, size_t ndx) {
    int fd = (int)ndx, revents = 0;
    if (FD_ISSET(fd, &ev->select_read)) revents |= FDEVENT_IN;
    if (FD_ISSET(fd, &ev->select_write)) revents |= FDEVENT_OUT;
    if (FD_ISSET(fd, &ev->select_error)) revents |= FDEVENT_ERR;
    return revents;
}

int select_get_fd(fdevents *ev, size_t ndx) {
    (void)ev;
    return (int)ndx;
}

// Walks the ready descriptors in rising order; a negative ndx starts the walk. With 3 and 7 ready
// and a maximum of 7, passing -1, 3 and 7 returns 3, 7 and 8, where 8 (maximum + 1) marks the end.
int select_next_fdndx(fdevents *ev, int ndx) {
    int i = ndx < 0 ? 0 : ndx + 1;
    for (; i <= ev->select_max_fd; i++) {
        if (FD_ISSET(i, &ev->select_read) || FD_ISSET(i, &ev->select_write) || FD_ISSET(i, &ev->select_error))
            return i;
    }
    return ev->select_max_fd + 1;
}

} // namespace

int fdevent_select_init(fdevents *ev) {
    ev->type = FDEVENT_HANDLER_SELECT;
    ev->reset = select_reset;
    ev->poll = select_poll;
    ev->event_add = select_event_add;
    ev->event_del = select_event_del;
    ev->event_next_fdndx = select_next_fdndx;
    ev->event_get_fd = select_get_fd;
    ev->event_get_revent = select_get_revent;
    select_reset(ev);
    return 0;
}

// The relay backend: sockets of the tunnel's stack through the tunnel's
// event queue. One event per poll; a poll fails once the tunnel is gone,
// which is what ends the relay threads.

#include "qnlib/qnsdk.h"
#include "webserver/fdevent.h"
#include "webserver/network.h"

namespace {

void qn_free(fdevents *ev) {
    if (ev->qn_kqueue != -1) relay_close_kqueue(ev->qn_kqueue, ev->qn_session);
    ev->qn_kqueue = -1;
}

int qn_reset(fdevents *ev) {
    if (ev->qn_kqueue != -1) relay_close_kqueue(ev->qn_kqueue, ev->qn_session);
    ev->qn_session = relay_session_current();
    ev->qn_kqueue = QNS_kqueue();
    return ev->qn_kqueue == -1 ? -1 : 0;
}

// Input is always watched; output is watched as well while a write waits,
// so that a relay write that could not finish resumes.
int qn_event_add(fdevents *ev, int fde_ndx, int fd, int events) {
    (void)fde_ndx;
    if (fd < 0 || fd >= 1024) return -1;
    if (ev->qn_session != relay_session_current()) return -1; // its session has ended
    if (QNS_eventAdd(ev->qn_kqueue, fd, 1) != 0) return -1;
    if (events & FDEVENT_OUT) {
        if (QNS_eventAdd(ev->qn_kqueue, fd, 0) != 0) return -1;
    } else {
        QNS_eventDel(ev->qn_kqueue, fd, 0);
    }
    return fd;
}

int qn_event_del(fdevents *ev, int fde_ndx, int fd) {
    (void)ev;
    (void)fde_ndx;
    (void)fd;
    return 0;
}

int qn_poll(fdevents *ev, int timeout_ms) {
    qns_event_mask mask = 0;
    int fd = QNS_kevent(ev->qn_kqueue, &mask, timeout_ms);
    ev->qn_event_mask = mask;
    if (fd <= 0) return QNS_GetConnectionStatus() != QNS_STATUS_CONNECTED ? -1 : 0;
    ev->qn_ready_fd = fd;
    return 1;
}

int qn_get_revent(fdevents *ev, size_t ndx) {
    (void)ndx;
    return (ev->qn_event_mask & QNS_EVENT_WRITABLE) ? FDEVENT_OUT : FDEVENT_IN;
}

int qn_get_fd(fdevents *ev, size_t ndx) {
    (void)ev;
    return (int)ndx;
}

int qn_next_fdndx(fdevents *ev, int ndx) {
    (void)ndx;
    return ev->qn_ready_fd;
}

} // namespace

int fdevent_qn_init(fdevents *ev) {
    ev->type = FDEVENT_HANDLER_QN;
    ev->free = qn_free;
    ev->reset = qn_reset;
    ev->poll = qn_poll;
    ev->event_add = qn_event_add;
    ev->event_del = qn_event_del;
    ev->event_next_fdndx = qn_next_fdndx;
    ev->event_get_fd = qn_get_fd;
    ev->event_get_revent = qn_get_revent;
    ev->qn_session = relay_session_current();
    ev->qn_kqueue = QNS_kqueue();
    // Without its queue (the stack's descriptors all taken) the instance
    // could not wait: every poll would return at once.
    return ev->qn_kqueue == -1 ? -1 : 0;
}

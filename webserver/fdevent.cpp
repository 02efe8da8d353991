// Event instances: the registration table and the generic operations that
// forward to the backend's slots.

#include "webserver/fdevent.h"
#include "webserver/network.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

#include "qnlib/qnsdk.h"

namespace {

const char *const try_other = "try to set server.event-handler = \"poll\" or \"select\"";

int unsupported(const char *name) {
    fprintf(stderr, "%s.%d: %s not supported, %s\n", __FILE__, __LINE__, name, try_other);
    return -1;
}

// calloc leaves the slots null, which lets the generic functions test for optional ones. The
// descriptor fields need an explicit -1 because 0 is a valid descriptor. table_size records the
// real length of fdarray.
fdevents *fdevent_alloc(size_t maxfds) {
    fdevents *ev = static_cast<fdevents *>(calloc(1, sizeof(fdevents)));
    if (ev == nullptr) return nullptr;
    ev->fdarray = static_cast<fdnode **>(calloc(maxfds, sizeof(fdnode *)));
    if (ev->fdarray == nullptr) {
        free(ev);
        return nullptr;
    }
    ev->maxfds = maxfds;
    ev->table_size = maxfds;
    ev->select_max_fd = -1;
    ev->qn_kqueue = -1;
    ev->qn_ready_fd = -1;
    return ev;
}

} // namespace

fdevents *fdevent_init(size_t maxfds, int type) {
    fdevents *ev = fdevent_alloc(maxfds);
    if (ev == nullptr) return nullptr;
    ev->type = static_cast<fdevent_handler_t>(type);
    // rc stays -1 for types without a backend, so they take the failure path below; failed stays
    // null for them because the switch has already printed their message.
    int rc = -1;
    const char *failed = nullptr;
    switch (type) {
    case FDEVENT_HANDLER_SELECT:
        rc = fdevent_select_init(ev);
        failed = "event-handler select failed";
        break;
    case FDEVENT_HANDLER_POLL:
        rc = fdevent_poll_init(ev);
        failed = "event-handler poll failed";
        break;
    case FDEVENT_HANDLER_LINUX_RTSIG:
        unsupported("linux-rtsig");
        fprintf(stderr, "%s.%d: event-handler linux-rtsig failed, %s\n", __FILE__, __LINE__, try_other);
        break;
    case FDEVENT_HANDLER_LINUX_SYSEPOLL:
        unsupported("linux-sysepoll");
        fprintf(stderr, "%s.%d: event-handler linux-sysepoll failed, %s\n", __FILE__, __LINE__, try_other);
        break;
    case FDEVENT_HANDLER_SOLARIS_DEVPOLL:
        unsupported("solaris-devpoll");
        fprintf(stderr, "%s.%d: event-handler solaris-devpoll failed, %s\n", __FILE__, __LINE__, try_other);
        break;
    default:
        fprintf(stderr, "%s.%d: event-handler is unknown, %s\n", __FILE__, __LINE__, try_other);
        break;
    }
    if (rc != 0) {
        if (failed) fprintf(stderr, "%s.%d: %s\n", __FILE__, __LINE__, failed);
        // The free slot is still null for types without a backend, since no initialiser ran for
        // them.
        if (ev->free) ev->free(ev);
        free(ev->fdarray);
        free(ev);
        return nullptr;
    }
    return ev;
}

fdevents *fdevent_init_qns(size_t maxfds, int type) {
    (void)type;
    // The table is sized before maxfds drops to 8. Range checks use table_size, so with a table of
    // 64 descriptor 40 can still be registered.
    fdevents *ev = fdevent_alloc(maxfds);
    if (ev == nullptr) return nullptr;
    ev->type = FDEVENT_HANDLER_QN;
    // Relay registrations are released one by one by fdevent_unregister.
    ev->maxfds = 8;
    if (fdevent_qn_init(ev) != 0) {
        free(ev->fdarray);
        free(ev);
        return nullptr;
    }
    return ev;
}

// The backend releases its state first, as its free function still takes the instance. The nodes
// are freed, but not the ctx they point to, which stays with whoever registered it.
void fdevent_free(fdevents *ev) {
    if (ev == nullptr) return;
    if (ev->free) ev->free(ev);
    // Whatever is still registered goes with the instance.
    for (size_t i = 0; i < ev->table_size; i++) fdnode_free(ev->fdarray[i]);
    free(ev->fdarray);
    free(ev);
}

int fdevent_reset(fdevents *ev) { return ev->reset ? ev->reset(ev) : 0; }

fdnode *fdnode_init(void) {
    fdnode *n = static_cast<fdnode *>(calloc(1, sizeof(fdnode)));
    if (n) n->fd = -1;
    return n;
}

void fdnode_free(fdnode *fdn) { free(fdn); }

// The new node is made before the old one is freed, so an earlier registration of fd survives when
// memory runs out. On success the new node replaces it.
int fdevent_register(fdevents *ev, int fd, fdevent_handler handler, void *ctx) {
    if (fd < 0 || (size_t)fd >= ev->table_size) return -1;
    fdnode *n = fdnode_init();
    if (n == nullptr) return -1;
    n->handler = handler;
    n->ctx = ctx;
    n->fd = fd;
    fdnode_free(ev->fdarray[fd]);
    ev->fdarray[fd] = n;
    return 0;
}

// A null instance or a descriptor without a registration gives 0 as well. For a relay instance the
// queue removal comes before the range check, so it does not depend on fd having a place in the
// table.
int fdevent_unregister(fdevents *ev, int fd) {
    if (ev == nullptr) return 0;
    // A queue of an ended relay session is gone, and its number may be the
    // next session's.
    if (ev->type == FDEVENT_HANDLER_QN && ev->qn_kqueue != -1 && ev->qn_session == relay_session_current())
        QNS_eventDel(ev->qn_kqueue, fd, 1);
    if (fd < 0 || (size_t)fd >= ev->table_size) return 0;
    fdnode_free(ev->fdarray[fd]);
    ev->fdarray[fd] = nullptr;
    return 0;
}

// *fde_ndx goes in as the current index, -1 for none, and comes back as the backend's answer. The
// result is 0 even when the backend refuses; with the poll backend a failed add shows as -1 in
// *fde_ndx.
int fdevent_event_add(fdevents *ev, int *fde_ndx, int fd, int events) {
    if (ev->event_add) *fde_ndx = ev->event_add(ev, *fde_ndx, fd, events);
    return 0;
}

// The stored index is replaced by the backend's answer, -1 for poll, so that a later add takes a
// new entry.
int fdevent_event_del(fdevents *ev, int *fde_ndx, int fd) {
    if (ev == nullptr) return 0;
    if (ev->event_del) *fde_ndx = ev->event_del(ev, *fde_ndx, fd);
    return 0;
}

int fdevent_poll(fdevents *ev, int timeout_ms) { return ev->poll(ev, timeout_ms); }

int fdevent_event_next_fdndx(fdevents *ev, int ndx) { return ev->event_next_fdndx ? ev->event_next_fdndx(ev, ndx) : -1; }

int fdevent_event_get_revent(fdevents *ev, size_t ndx) { return ev->event_get_revent(ev, ndx); }

int fdevent_event_get_fd(fdevents *ev, size_t ndx) { return ev->event_get_fd(ev, ndx); }

fdevent_handler fdevent_get_handler(fdevents *ev, int fd) {
    if (fd < 0 || (size_t)fd >= ev->table_size || ev->fdarray[fd] == nullptr || ev->fdarray[fd]->fd != fd) return nullptr;
    return ev->fdarray[fd]->handler;
}

void *fdevent_get_context(fdevents *ev, int fd) {
    if (fd < 0 || (size_t)fd >= ev->table_size || ev->fdarray[fd] == nullptr || ev->fdarray[fd]->fd != fd) return nullptr;
    return ev->fdarray[fd]->ctx;
}

int fdevent_fcntl_set(fdevents *ev, int fd, int is_relay) {
    if (ev && ev->fcntl_set) return ev->fcntl_set(ev, fd);
    if (is_relay) return QNS_setAsyncMode(fd, 0) == 1 ? 0 : -1;
    // F_SETFL ignores the access mode, so this clears O_NONBLOCK together with the other status
    // flags it can change.
    return fcntl(fd, F_SETFL, O_RDWR);
}

int fdevent_fcntl_set_nonblock(int fd, int is_relay) {
    if (is_relay) return QNS_setAsyncMode(fd, 1) == 1 ? 0 : -1;
    int fl = fcntl(fd, F_GETFL);
    if (fl == -1) return -1;
    // Adds the bit to the flags just read, so the others are kept.
    return fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

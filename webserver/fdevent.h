#pragma once
// Event instances: a table of registrations and one backend (select or poll
// for system sockets, the relay event queue for sockets of the tunnel's
// stack) behind a set of operation slots.
//
// An instance belongs to one thread: the listening instances to the main
// loop and the relay event thread, a connection's instance to its thread.

#include <cstddef>
#include <sys/select.h>

#include "webserver/plugin.h" // handler_result

struct server;

enum {
    FDEVENT_IN = 1,
    FDEVENT_PRI = 2,
    FDEVENT_OUT = 4,
    FDEVENT_ERR = 8,
    FDEVENT_HUP = 16,
    FDEVENT_NVAL = 32,
};

enum fdevent_handler_t {
    FDEVENT_HANDLER_UNSET = 0,
    FDEVENT_HANDLER_SELECT = 1,
    FDEVENT_HANDLER_POLL = 2,
    FDEVENT_HANDLER_LINUX_RTSIG = 3,
    FDEVENT_HANDLER_LINUX_SYSEPOLL = 4,
    FDEVENT_HANDLER_SOLARIS_DEVPOLL = 5,
    FDEVENT_HANDLER_QN = 8,
};

typedef handler_result (*fdevent_handler)(server *srv, void *ctx, int revents);

struct fdnode {
    fdevent_handler handler;
    void *ctx;
    int fd; // -1 when unset
    fdnode *prev, *next; // spare
};

struct fdevent_pollfd {
    int fd;
    short events;
    short revents;
};

struct fdevent_buffer_int {
    int *ptr;
    size_t used;
    size_t size;
};

struct fdevents {
    fdevent_handler_t type;
    fdnode **fdarray;
    size_t maxfds;

    fdevent_pollfd *pollfds;
    size_t size;
    size_t used;
    fdevent_buffer_int unused;

    fd_set select_read, select_write, select_error;
    fd_set select_set_read, select_set_write, select_set_error;
    int select_max_fd;

    int qn_kqueue;
    unsigned qn_session; // the relay session qn_kqueue belongs to

    int (*reset)(fdevents *ev);
    void (*free)(fdevents *ev);
    int (*event_add)(fdevents *ev, int fde_ndx, int fd, int events);
    int (*event_del)(fdevents *ev, int fde_ndx, int fd);
    int (*event_get_revent)(fdevents *ev, size_t ndx);
    int (*event_get_fd)(fdevents *ev, size_t ndx);
    int (*event_next_fdndx)(fdevents *ev, int ndx);
    int (*poll)(fdevents *ev, int timeout_ms);
    int (*fcntl_set)(fdevents *ev, int fd);

    int qn_ready_fd;
    int qn_event_mask;

    // The number of table entries actually allocated (maxfds is 8 for a
    // relay instance, whose registrations are released one by one).
    size_t table_size;
};

fdevents *fdevent_init(size_t maxfds, int type);
fdevents *fdevent_init_qns(size_t maxfds, int type);
void fdevent_free(fdevents *ev);
int fdevent_reset(fdevents *ev);

// 0, or -1 for a descriptor outside the table.
int fdevent_register(fdevents *ev, int fd, fdevent_handler handler, void *ctx);
int fdevent_unregister(fdevents *ev, int fd);

int fdevent_event_add(fdevents *ev, int *fde_ndx, int fd, int events);
int fdevent_event_del(fdevents *ev, int *fde_ndx, int fd);
int fdevent_poll(fdevents *ev, int timeout_ms);
int fdevent_event_next_fdndx(fdevents *ev, int ndx);
int fdevent_event_get_revent(fdevents *ev, size_t ndx);
int fdevent_event_get_fd(fdevents *ev, size_t ndx);
fdevent_handler fdevent_get_handler(fdevents *ev, int fd);
void *fdevent_get_context(fdevents *ev, int fd);

// Makes a descriptor blocking: a system socket through its status flags, a
// relay socket (is_relay) through the tunnel.
int fdevent_fcntl_set(fdevents *ev, int fd, int is_relay);
// Makes a descriptor non-blocking likewise (listening sockets).
int fdevent_fcntl_set_nonblock(int fd, int is_relay);

fdnode *fdnode_init(void);
void fdnode_free(fdnode *fdn);

// Backend initialisers: 0 or -1.
int fdevent_select_init(fdevents *ev);
int fdevent_poll_init(fdevents *ev);
int fdevent_qn_init(fdevents *ev);

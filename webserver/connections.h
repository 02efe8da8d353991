#pragma once
// Connections: the record pool, accept, one thread per connection, reading,
// closing, and the state machine that runs a connection's requests.

#include "webserver/base.h"

// At most this many connections are live. A further client takes the slot
// of the connection idle longest, when one may give it up (a keep-alive wait,
// or a request head still incomplete after HEAD_RECLAIM_MS); else it waits in
// the listen queue, and the listening sockets are not watched meanwhile
// (except for a look once a second).
enum { MAX_LIVE_CONNECTIONS = 16 };
// Slots one client address holds at most. A further connection from it takes
// the slot of its own connection idle longest, or is closed at once.
enum { MAX_CONNECTIONS_PER_ADDRESS = 8 };
enum { HEAD_RECLAIM_MS = 5000 };

// Stack of every web-server thread, in bytes. Sanitizer builds need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
enum { HTTPD_THREAD_STACK = 1024 * 1024 };
#else
enum { HTTPD_THREAD_STACK = 81920 };
#endif

struct connection_thread_arg {
    server *srv;
    connection *con;
};

connection *connection_accept(server *srv, server_socket *srv_socket);
connection *connections_get_new_connection(server *srv);
int connection_del(server *srv, connection *con);
connection *connection_init(server *srv);
int connection_reset(server *srv, connection *con);
void connections_free(server *srv);
int connection_close(server *srv, connection *con);
int connection_handle_read(server *srv, connection *con);
handler_result connection_handle_fdevent(server *srv, void *ctx, int revents);
void *event_thread(void *arg);
void *event_qn_thread(void *arg);
// Ends the threads that wait for a next connection and joins them. Called at
// the end of a run once its connection threads have all ended, while no
// connection is being accepted.
void connection_threads_release_idle(void);
int connection_handle_read_ssl(server *srv, connection *con);

// While a run listens on system sockets, a waiting connection thread
// accepts from them itself (see connections.cpp). Opened by the run before
// its main loop; closed, never under sel_mutex, before those sockets close:
// the close returns once no thread is accepting from them any more.
void connection_acceptors_open(server *srv);
void connection_acceptors_close(void);
// Set while the main loop holds the listeners back (descriptors short): a
// waiting thread accepts nothing then.
void connection_acceptors_pause(int paused);
// 1 while a waiting thread watches the system listeners; the main loop
// leaves them unwatched meanwhile.
int connection_acceptor_leading(void);

// The state machine.
int connection_state_machine(server *srv, connection *con);
int connection_set_state(server *srv, connection *con, connection_state state);
const char *connection_get_state(connection_state state);
int connection_handle_read_state(server *srv, connection *con);
int connection_handle_write_prepare(server *srv, connection *con);
int connection_handle_write(server *srv, connection *con);

// Under sel_mutex, with every slot taken and a client waiting: tells the
// connection idle longest that may give its slot up to end, unless one told
// before is still ending. 1 when a slot is on its way, 0 when none can be had.
int connections_reclaim_idle(server *srv);
// Under sel_mutex: 1 when a client of a relay (relay 1) or system listener
// may have a slot now.
int connections_slot_free(server *srv, int relay);
// The connection's own thread, after each step of the state machine:
// publishes whether the connection may give its slot up (idle_mark).
// request_start: a new request's wait begins.
void connection_update_idle_mark(connection *con, bool request_start);

// Idle limits and the per-second traffic counters, checked by the
// connection's own thread after every wake-up (at least once a second).
void connection_check_timeouts(server *srv, connection *con);

#pragma once
// Connections: the record pool, accept, one thread per connection, reading,
// closing, and the state machine that runs a connection's requests.

#include "webserver/base.h"

// At most this many connections are live; a further client waits in the
// listen queue, and the listening sockets are not watched meanwhile.
enum { MAX_LIVE_CONNECTIONS = 16 };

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

// Idle limits and the per-second traffic counters, checked by the
// connection's own thread after every wake-up (at least once a second).
void connection_check_timeouts(server *srv, connection *con);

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

// Appends to the server's joblist under sel_mutex.
void connection_joblist_append(server *srv, connection *con);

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

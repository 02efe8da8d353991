#pragma once
// Connections: the record pool, accept, one thread per connection, reading,
// closing, and the state machine that runs a connection's requests.

#include "webserver/admission.h"
#include "webserver/base.h"

// Stack of every web-server thread, in bytes. Sanitizer builds need more
// (g++ says so with __SANITIZE_*__, clang with __has_feature).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HTTPD_SANITIZED_STACK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(HTTPD_SANITIZED_STACK)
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
// Keeps sce (a held stat cache entry, given over by the caller) with con
// until con is reset, giving back the one kept before: the entry of the
// file the response sends.
void connection_hold_file_entry(server *srv, connection *con, stat_cache_entry *sce);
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
// Called, outside every lock, by a waiting thread that has taken a slot for
// the next client of listener s before it accepts (SLOT_TAKEN), and once it
// has given the slot back because no client was left (SLOT_RETURNED); a
// test lines another acceptor up there. Null: none.
enum { CONNECTION_ACCEPT_SLOT_TAKEN = 0, CONNECTION_ACCEPT_SLOT_RETURNED = 1 };
void connection_set_accept_hook(void (*hook)(server *srv, server_socket *s, int stage));

// The state machine.
int connection_state_machine(server *srv, connection *con);
int connection_set_state(server *srv, connection *con, connection_state state);
const char *connection_get_state(connection_state state);
int connection_handle_read_state(server *srv, connection *con);
int connection_handle_write_prepare(server *srv, connection *con);
int connection_handle_write(server *srv, connection *con);

// Steady-clock milliseconds.
int64_t steady_now_ms(void);
// Bytes read from the socket into cq and not yet taken.
off_t unread_bytes(const chunkqueue *cq);
// The connection's own thread: sends the interim "100 Continue" for a body
// that a handler reads itself. 0, or -1 when the connection failed.
int connection_send_continue(server *srv, connection *con);

// Idle limits and the per-second traffic counters, checked by the
// connection's own thread after every wake-up (at least once a second).
void connection_check_timeouts(server *srv, connection *con);

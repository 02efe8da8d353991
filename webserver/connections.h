#pragma once
// Connections: the record pool, accept, one thread per connection, reading,
// closing, and the state machine that runs a connection's requests.

#include "webserver/base.h"

// At most this many connections are live. A client that comes while every slot
// is taken is accepted and held, unserved, until a slot frees for it. Clients
// are told apart by their IPv4 address or their IPv6 /64 (client_share). One
// that holds fewer than MAX_CONNECTIONS_PER_ADDRESS slots has a connection
// give its slot up: first a refusal held back by the brake on password
// guessing, then the connection waiting longest (a keep-alive wait, a request
// head still incomplete after HEAD_RECLAIM_MS, or a request body from a client
// beyond its share that has not brought BODY_PROGRESS_BYTES more in
// BODY_RECLAIM_MS), preferring those of the client that holds the most slots,
// and only one of a client that holds at least two slots more than its own or,
// for a client that holds none, any slot; one that holds its share already
// waits for a slot to free. While slots are free, one client may take any
// number of them. At most MAX_HELD_CLIENTS clients are held; when that many
// are, a newcomer whose client holds fewer places takes the place of the
// oldest held client of the client holding the most.
enum { MAX_LIVE_CONNECTIONS = 16 };
enum { MAX_CONNECTIONS_PER_ADDRESS = 8 };
enum { HEAD_RECLAIM_MS = 2000, BODY_RECLAIM_MS = 3000 };
// A body counts as trickled, not slow, while it brings fewer bytes than this
// in BODY_RECLAIM_MS.
enum { BODY_PROGRESS_BYTES = 16384 };
enum { MAX_HELD_CLIENTS = 256 };

// Every relay connection, live or held, and every connection waiting in the
// relay listener's queue is a socket of the tunnel's stack, which has 128
// (and as many descriptors; a live relay connection takes two, with its
// event queue). So that no client can take them all, a client (see
// client_share) holds at most RELAY_SOCKETS_PER_CLIENT relay sockets, live
// and held together, and at most RELAY_HELD_MAX relay clients are held in
// all; a relay client beyond either is reset as soon as it is accepted (a
// held client of the client holding the most gives its place up to one
// holding fewer by two, as among held clients of any kind). With the
// listener's queue (backlog 20, which the stack lets grow to 31), the worst
// case is 16 + 32 + 31 + the listener = 80 sockets, which leaves room for
// connections on their way out and for the other clients.
enum { RELAY_SOCKETS_PER_CLIENT = (int)MAX_LIVE_CONNECTIONS + (int)MAX_CONNECTIONS_PER_ADDRESS };
enum { RELAY_HELD_MAX = 32 };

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
// The connection's own thread, after each step of the state machine:
// publishes whether the connection may give its slot up (idle_mark).
// request_start: a new request's wait begins.
void connection_update_idle_mark(connection *con, bool request_start);
// Bytes read from the socket into cq and not yet taken.
off_t unread_bytes(const chunkqueue *cq);
// The connection's own thread, while a handler reads a request body from the
// socket itself: marks the wait as the core's own body reads are marked
// (CON_IDLE_BODY, moved on each BODY_PROGRESS_BYTES), so that a trickled body
// can give its slot up. bytes_so_far: the body's bytes read until now.
void connection_note_body_progress(connection *con, int64_t bytes_so_far);
// The same once the body is read: nothing of the request is left to wait for.
void connection_end_body_progress(connection *con);
// The connection's own thread: sends the interim "100 Continue" for a body
// that a handler reads itself. 0, or -1 when the connection failed.
int connection_send_continue(server *srv, connection *con);
// The connection's own thread, before it sends a refusal it held back:
// clears refusal_held and the mark under sel_mutex, so that no reclaim cuts
// the refusal once it goes. 0 when the connection was told to give its slot
// up first (its thread ends it).
int connection_release_refusal(connection *con);
// Under sel_mutex: hands free slots to held clients, and has idle
// connections give their slots up for held clients within their address's
// share. Called when a client is held, when a slot frees, and once a second.
void connections_rebalance(server *srv);
// Under sel_mutex, at the end of a run: closes every held client.
void connections_drop_held(server *srv);

// Idle limits and the per-second traffic counters, checked by the
// connection's own thread after every wake-up (at least once a second).
void connection_check_timeouts(server *srv, connection *con);

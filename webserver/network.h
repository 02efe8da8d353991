#pragma once
// Listening sockets, the relay login that must precede them, and the writers
// that send a connection's write queue to its socket.

struct server;
struct connection;
struct chunkqueue;
struct server_socket;
struct data_config;
struct context_config;

#include <cstdint>

#include "webserver/plugin.h" // handler_result

int network_init(server *srv);
int network_server_init(server *srv, const char *token, context_config *s);
int network_register_fdevents(server *srv);
handler_result network_server_handle_fdevent(server *srv, void *ctx, int revents);
int network_close(server *srv);

// Stops or resumes watching every listening socket of one kind (relay or
// system) for new connections. Each kind is changed only by the thread that
// polls its instance.
void network_unwatch_listeners(server *srv, int relay);
void network_watch_listeners(server *srv, int relay);
// The relay event thread, before each wait: watches the relay listeners,
// leaving one unwatched while it rests after a failed accept
// (accept_resume_ms). The wait's time-out in milliseconds: at most
// max_wait_ms, less when a rest ends before.
int network_watch_relay_listeners(server *srv, int max_wait_ms);

// The relay login: 1 logged in, -1 not.
int connect_qn(void);
int getQNConn(void);

// Relay sessions. Every login starts a new session; a relay descriptor is
// closed only while no later session exists, because a logout frees every
// relay descriptor and the next session hands their numbers out again (a
// thread that outlived the shutdown wait must not close what now belongs to
// the next run).
unsigned relay_session_current(void);
int relay_close(int fd, unsigned session);
// The same as a reset (QNS_reset): for a client turned away, so that nothing
// of its connection stays in the tunnel's stack.
int relay_reset(int fd, unsigned session);
// Shuts both directions down (QNS_shutdown) from any thread, leaving the
// descriptor open: a send that waits for the client fails at once.
int relay_shutdown(int fd, unsigned session);
int relay_close_kqueue(int kq, unsigned session);
void qns_makeUniqueId(void);

// The connection's own thread: the bytes its socket holds to send, not yet
// sent or not yet acknowledged by the client (the kernel's SIOCOUTQ, the
// tunnel stack's own send queue for a relay socket); -1 when it cannot say.
int64_t network_send_queued(const connection *con);

// 0 everything sent, 1 bytes left, -1 error.
int network_write_chunkqueue(server *srv, connection *con, chunkqueue *cq);
// The number of chunks completely sent, or -1.
int network_write_chunkqueue_write(server *srv, connection *con, int fd, chunkqueue *cq);

// The relay login's TLS suite: TLS 1.2 with forward secrecy.
#define QN_LOGIN_CIPHER "ECDHE-RSA-AES128-GCM-SHA256"
// Where the CA certificates come from when no file is set.
#define QN_DEFAULT_CA_FILE "/etc/ssl/certs/ca-certificates.crt"

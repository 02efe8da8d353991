#pragma once
// Admission: which clients the connection slots go to, the clients held
// while every slot is taken, and the connections that give their slots up
// for them.

#include <cstdint>
#include <deque>

#include "webserver/base.h"
#include "webserver/inet_ntop_cache.h"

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

// Clients accepted while every slot was taken, oldest first.
struct held_clients {
    struct client {
        int fd;
        sock_addr addr;
        client_share share;
        server_socket *s;
        int relay;
        unsigned session; // the relay session of a relay socket
    };
    std::deque<client> items;
};

// The connection's own thread, after each step of the state machine:
// publishes whether the connection may give its slot up (idle_mark).
// request_start: a new request's wait begins.
void connection_update_idle_mark(connection *con, bool request_start);
// The connection's own thread, while a handler reads a request body from the
// socket itself: marks the wait as the core's own body reads are marked
// (CON_IDLE_BODY, moved on each BODY_PROGRESS_BYTES), so that a trickled body
// can give its slot up. bytes_so_far: the body's bytes read until now.
void connection_note_body_progress(connection *con, int64_t bytes_so_far);
// The same once the body is read: nothing of the request is left to wait for.
void connection_end_body_progress(connection *con);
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

// Between the admission rules and the connection records (connections.cpp).
// Under sel_mutex: keeps an accepted client until a slot frees for it.
void hold_client(server *srv, int fd, const sock_addr *addr, server_socket *s);
// Under sel_mutex: closes a held client's socket.
void close_held(server *srv, const held_clients::client &c);
// Under sel_mutex, with a slot free: serves a held client (connections.cpp).
void serve_held(server *srv, const held_clients::client &c);
// Whether the client sent bytes that nobody read yet (connections.cpp).
bool input_pending(int fd);

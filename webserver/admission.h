#pragma once
// Admission: which clients the connection slots go to, the clients held
// while every slot is taken, and the connections that give their slots up
// for them.

#include <cstdint>
#include <deque>

#include "webserver/base.h"
#include "webserver/inet_ntop_cache.h"

// The rules. A client is an IPv4 address or an IPv6 /64 (client_share); its
// share is MAX_CONNECTIONS_PER_ADDRESS slots. At most MAX_LIVE_CONNECTIONS
// connections are live, and while slots are free a client may take any
// number of them. A client that comes while every slot is taken is held,
// unserved, until a slot frees for it. Meanwhile, while its client holds
// fewer slots than its share, a connection is reclaimed for it (told to give
// its slot up), the first that qualifies of:
//
//   who                                   when
//   1 a refusal held back by the brake    at once
//     on password guessing
//   2 a keep-alive wait, no byte yet      at once
//     a request head                      still incomplete HEAD_RECLAIM_MS after
//                                         it began
//     a request body, or a response on    slow: under SLOW_BYTES came, or were
//     a system or a relay socket,         acknowledged by its client, in the
//     whatever its client's share         last SLOW_WINDOW_MS (500 bytes a
//                                         second); one younger than that, once
//                                         SLOW_FIRST_MS old, when under
//                                         SLOW_FIRST_BYTES came or were
//                                         acknowledged in the last
//                                         SLOW_FIRST_MS (the same rate)
//     a request body of a client beyond   under BODY_PROGRESS_BYTES came in the
//     its share                           last BODY_RECLAIM_MS (the same rate)
//   3 a request body or a response        only for a client that holds no
//     waiting on its client, of a client  slot, once it has gone on
//     beyond its share (a request head    SHARE_RECLAIM_MS, whatever its rate
//     or a next request is left to 2: the
//     request may be on its way)
//
// A response's progress is what its client has acknowledged, not what its
// socket accepted (the socket's send queue tells the difference: SIOCOUTQ,
// or the tunnel stack's own queue for a relay socket), so that a client that
// takes nothing is seen to take nothing from the start.
//
// In what order: 1, then 2, then 3; within 2 the connections of the client
// that holds the most slots, the longest wait first; within 3 those of the
// client that holds the most, the least progressed first (the lowest rate of
// its body or response since it began). A
// connection is reclaimed only for a client that holds no slot, or at least
// two fewer than the connection's client (one fewer, and two clients would
// take a slot from each other in turn). Rule 3 waits for no rate, so that a
// client holding more than its share, however fast it reads, cannot keep one
// that holds nothing waiting; it cuts nothing for a client that is served
// already, so that a client's uploads beyond its share, moving healthily,
// are not cut while another's share is merely incomplete.
//
// Free slots go to the held clients whose client holds the fewest slots,
// then the fewest held, oldest first. At most MAX_HELD_CLIENTS are held;
// beyond that a newcomer whose client holds fewer places (slots and held,
// two fewer) takes the place of the oldest held client of the client that
// holds the most, and any other is closed. With nobody held nothing is
// reclaimed: only the idle limits end a connection (a response waits
// server.max-write-idle for its client).
//
// The relay listener's clients are sockets of the tunnel's stack, which has
// 128 (and as many descriptors; a live relay connection takes two, with its
// event queue). So that no client can take them all:
//
//   who                                   what happens to it
//   a relay client holding                reset as soon as it is accepted
//   RELAY_SOCKETS_PER_CLIENT sockets,
//   live and held together
//   a relay client accepted while         takes the place of the oldest held
//   RELAY_HELD_MAX relay clients are      relay connection of the client that
//   held                                  holds the most relay sockets, when
//                                         its own would still hold two fewer;
//                                         reset at once otherwise
//
// With the listener's queue (backlog 20, which the stack lets grow to 31),
// the worst case is 16 + 32 + 31 + the listener = 80 sockets, which leaves
// room for connections on their way out and for the other clients.
enum { MAX_LIVE_CONNECTIONS = 16 };
enum { MAX_CONNECTIONS_PER_ADDRESS = 8 };
enum { HEAD_RECLAIM_MS = 2000, BODY_RECLAIM_MS = 3000, SHARE_RECLAIM_MS = 1000 };
enum { SLOW_WINDOW_MS = 10000, SLOW_BYTES = 5000, SLOW_FIRST_MS = 3000 };
enum { SLOW_FIRST_BYTES = SLOW_BYTES * SLOW_FIRST_MS / SLOW_WINDOW_MS };
enum { BODY_PROGRESS_BYTES = 1500 };
enum { MAX_HELD_CLIENTS = 256 };
enum { RELAY_SOCKETS_PER_CLIENT = (int)MAX_LIVE_CONNECTIONS + (int)MAX_CONNECTIONS_PER_ADDRESS };
enum { RELAY_HELD_MAX = 32 };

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
// (CON_IDLE_BODY), so that a slow body can give its slot up. bytes_so_far: the body's bytes read until now.
void connection_note_body_progress(connection *con, int64_t bytes_so_far);
// The same once the body is read: nothing of the request is left to wait for.
void connection_end_body_progress(connection *con);
// The connection's own thread, as a response goes: sent more bytes of it
// into the socket (0 when the response begins, and while a send waits for
// room); what its client has acknowledged is looked up here, so that a
// response its client does not take can give its slot up.
void connection_note_write_progress(connection *con, int64_t sent);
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
// Under sel_mutex: whether a client just accepted on a relay listener may
// keep its socket (the relay rules above); at the held limit, the place of another
// client's held connection may be freed for it.
bool connection_relay_share_left(server *srv, const sock_addr *addr);

// Between the admission rules and the connection records (connections.cpp).
// Under sel_mutex: keeps an accepted client until a slot frees for it.
void hold_client(server *srv, int fd, const sock_addr *addr, server_socket *s);
// Under sel_mutex: closes a held client's socket.
void close_held(server *srv, const held_clients::client &c);
// Under sel_mutex, with a slot free: serves a held client (connections.cpp).
void serve_held(server *srv, const held_clients::client &c);
// Whether the client sent bytes that nobody read yet (connections.cpp).
bool input_pending(int fd);

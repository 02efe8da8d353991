// Admission: the connection slots, the clients held while every slot is
// taken, and the connections that give their slots up for them. Everything
// here but the marks runs under sel_mutex; the marks (idle_mark) are written
// by each connection's own thread and read here.

#include "webserver/admission.h"

#include <algorithm>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "webserver/connections.h"
#include "webserver/network.h"
#include "webserver/server.h"

namespace {

bool same_client(const sock_addr *a, const client_share *b) {
    client_share sa = client_share_of(a);
    return client_share_equal(&sa, b) != 0;
}

// Under sel_mutex: the slots a client (see client_share) holds, leaving out
// those told to give theirs up.
size_t slots_of(const server *srv, const client_share *who) {
    size_t n = 0;
    for (size_t i = 0; i < srv->conns->used; i++) {
        const connection *c = srv->conns->ptr[i];
        if (c->slot_ready && !c->reclaimed && same_client(&c->remote_addr, who)) n++;
    }
    return n;
}

// What a client holds: its slots and its held clients.
struct share_load {
    client_share who;
    size_t slots, held;
};
using share_loads = std::vector<share_load>;

share_load &load_of(share_loads &v, const client_share &who) {
    for (share_load &e : v)
        if (client_share_equal(&e.who, &who)) return e;
    v.push_back({who, 0, 0});
    return v.back();
}

// Under sel_mutex: what each client that has a client held holds.
share_loads held_loads(const server *srv) {
    share_loads v;
    if (srv->held == nullptr) return v;
    for (const held_clients::client &h : srv->held->items) load_of(v, h.share).held++;
    for (share_load &e : v) e.slots = slots_of(srv, &e.who);
    return v;
}

} // namespace

void close_held(server *srv, const held_clients::client &c) {
    if (c.relay) relay_close(c.fd, c.session);
    else close(c.fd);
    srv->cur_fds--;
}

namespace {

// Whether a body or a response (its mark CON_IDLE_BODY or CON_IDLE_WRITE)
// moves under SLOW_BYTES a slow window: one that has run the whole window,
// by what it moved in the last one (no step of SLOW_BYTES since
// slow_since_ms); a younger one, once it has run SLOW_FIRST_MS, by what it
// moved in the last SLOW_FIRST_MS (the same rate). Waiting out a whole
// window before judging would have the owner who comes just after a crowd's
// trickles began wait nearly that long; and a response's rate since it began
// would count the window's worth that a client's kernel acknowledges at
// once, however little its reader takes afterwards.
bool slow_stream(const connection *con, int64_t now) {
    const int64_t age = now - con->stream_start_ms.load(std::memory_order_relaxed);
    if (age >= SLOW_WINDOW_MS) return now - con->slow_since_ms.load(std::memory_order_relaxed) >= SLOW_WINDOW_MS;
    return age >= SLOW_FIRST_MS && now - con->recent_since_ms.load(std::memory_order_relaxed) >= SLOW_FIRST_MS;
}

// How far a body or a response has got: the bytes a second it has moved
// since it began (over a second at least).
double progress_rate(const connection *con, int64_t now) {
    const int64_t age = now - con->stream_start_ms.load(std::memory_order_relaxed);
    return (double)con->stream_moved.load(std::memory_order_relaxed) * 1000.0 / (double)std::max<int64_t>(age, 1000);
}

// Under sel_mutex: whether con may give its slot up now, since when it has
// waited, and whether it waits out the brake on password guessing (nothing
// of its request is lost then: the first to go). `slots`: the slots its
// client holds.
bool reclaimable(connection *con, int64_t now, size_t slots, int64_t *since, bool *refusal) {
    if (!con->slot_ready || con->reclaimed) return false;
    const int64_t mark = con->idle_mark.load(std::memory_order_acquire);
    const int kind = (int)(mark & CON_IDLE_KIND_MASK);
    *since = mark >> CON_IDLE_KIND_BITS;
    *refusal = kind == CON_IDLE_REFUSAL;
    switch (kind) {
    case CON_IDLE_REFUSAL:
        return true;
    case CON_IDLE_HEAD:
        return now - *since >= HEAD_RECLAIM_MS;
    case CON_IDLE_BODY:
        // A slow body goes whatever its client's share; a client beyond its
        // share has its trickles go sooner.
        if (slow_stream(con, now)) return true;
        return slots > MAX_CONNECTIONS_PER_ADDRESS && now - *since >= BODY_RECLAIM_MS;
    case CON_IDLE_WRITE:
        return slow_stream(con, now);
    case CON_IDLE_KEEP_ALIVE: {
        // A next request that its thread has not read yet makes it busy.
        std::lock_guard<std::mutex> g(con->fd_lock);
        return con->is_relay || con->fd < 0 || !input_pending(con->fd);
    }
    default:
        return false;
    }
}

// Under sel_mutex: the held clients (their places in the list) in the order
// in which free slots go to them: those whose client holds the fewest
// slots, then the fewest held, oldest first among equals; a client that
// keeps many waiting cannot make another's one wait behind them.
std::vector<size_t> serving_order(server *srv) {
    const std::deque<held_clients::client> &items = srv->held->items;
    share_loads loads = held_loads(srv);
    std::vector<std::pair<share_load, size_t>> order;
    order.reserve(items.size());
    for (size_t i = 0; i < items.size(); i++) order.push_back({load_of(loads, items[i].share), i});
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
        return a.first.slots != b.first.slots ? a.first.slots < b.first.slots : a.first.held < b.first.held;
    });
    std::vector<size_t> at;
    at.reserve(order.size());
    for (const auto &e : order) at.push_back(e.second);
    return at;
}

// Under sel_mutex: the connection that gives its slot up for a client that
// holds `held` slots: a refusal held back by the brake first, then one that
// the rules above let go, the longest wait among those of the client that
// holds the most slots; then, for a client that holds none, one beyond its
// client's share, whatever its rate, the least progressed of the client
// that holds the most. A client gives a slot up only to one that would
// still hold no more than it does (fewer by two before: two clients one slot
// apart would otherwise take a slot from each other for ever, closing a
// connection each time), or to one that holds none.
connection *idlest(server *srv, int64_t now, size_t held) {
    struct pick {
        connection *c = nullptr;
        bool refusal = false, by_rule = false;
        size_t slots = 0;
        double rate = 0;
        int64_t since = 0;
    } best;
    for (size_t i = 0; i < srv->conns->used; i++) {
        connection *c = srv->conns->ptr[i];
        if (!c->slot_ready || c->reclaimed) continue;
        const client_share who = client_share_of(&c->remote_addr);
        const size_t n = slots_of(srv, &who);
        if (held > 0 && n < held + 2) continue;
        pick p;
        p.c = c;
        p.slots = n;
        p.by_rule = reclaimable(c, now, n, &p.since, &p.refusal);
        if (!p.by_rule) {
            // Beyond its share: a body or a response that has gone on for
            // SHARE_RECLAIM_MS. One just begun is most often over a moment
            // later, and cut it would lose what its client asked for; a
            // request head, or a next request not read yet, is left to the
            // rules above for the same reason.
            if (held > 0 || n <= MAX_CONNECTIONS_PER_ADDRESS) continue;
            const int64_t mark = c->idle_mark.load(std::memory_order_acquire);
            const int kind = (int)(mark & CON_IDLE_KIND_MASK);
            if (kind != CON_IDLE_BODY && kind != CON_IDLE_WRITE) continue;
            if (now - c->stream_start_ms.load(std::memory_order_relaxed) < SHARE_RECLAIM_MS) continue;
            p.refusal = false;
            p.since = mark >> CON_IDLE_KIND_BITS;
            p.rate = progress_rate(c, now);
        }
        bool better;
        if (best.c == nullptr) better = true;
        else if (p.refusal != best.refusal) better = p.refusal;
        else if (p.by_rule != best.by_rule) better = p.by_rule;
        else if (p.slots != best.slots) better = p.slots > best.slots;
        else if (!p.by_rule && p.rate != best.rate) better = p.rate < best.rate;
        else better = p.since < best.since;
        if (better) best = p;
    }
    return best.c;
}

// Under sel_mutex: has con's own thread end it; the slot frees when the
// thread is done. The socket is shut down so that the thread wakes at once
// (a relay socket too: its send waiting for the client fails); it stays
// open, under fd_lock, until the thread closes it, so its number cannot
// pass to another socket meanwhile. A relay connection ended so, unanswered,
// is reset when closed (connection_close).
void reclaim(connection *con) {
    con->reclaimed = 1;
    con->thread_stop = 1;
    std::lock_guard<std::mutex> g(con->fd_lock);
    if (con->fd < 0) return;
    if (con->is_relay) relay_shutdown(con->fd, con->relay_session);
    else shutdown(con->fd, SHUT_RDWR);
}

} // namespace

// Under sel_mutex: keeps an accepted client until a slot frees for it. When
// MAX_HELD_CLIENTS are held already, a client that would still hold fewer
// places than the client holding the most takes the place of that one's
// oldest held client; any other is turned away. (Fewer by two before it
// comes: two clients one place apart would otherwise take each other's
// place for ever.)
void hold_client(server *srv, int fd, const sock_addr *addr, server_socket *s) {
    held_clients::client c{fd, *addr, client_share_of(addr), s, s->is_relay,
                           s->is_relay ? relay_session_current() : 0};
    if (srv_shutdown) {
        close_held(srv, c);
        return;
    }
    if (srv->held == nullptr) srv->held = new held_clients;
    std::deque<held_clients::client> &items = srv->held->items;
    if (items.size() >= MAX_HELD_CLIENTS) {
        // Oldest first: the first entry of the largest load is the oldest
        // held client of its client.
        share_loads loads = held_loads(srv);
        size_t most = 0, at = 0;
        for (size_t i = 0; i < items.size(); i++) {
            const share_load &l = load_of(loads, items[i].share);
            const size_t n = l.slots + l.held;
            if (n > most) {
                most = n;
                at = i;
            }
        }
        // The newcomer's places: counted above when it has others held.
        size_t own = slots_of(srv, &c.share);
        for (const share_load &e : loads)
            if (client_share_equal(&e.who, &c.share)) own = e.slots + e.held;
        if (own + 1 >= most) {
            close_held(srv, c);
            return;
        }
        close_held(srv, items[at]);
        items.erase(items.begin() + (long)at);
    }
    items.push_back(c);
}

int connection_release_refusal(connection *con) {
    std::lock_guard<std::mutex> g(sel_mutex);
    con->refusal_held = 0;
    if (con->reclaimed) return 0;
    con->idle_mark.store(0, std::memory_order_release);
    return 1;
}

void connections_rebalance(server *srv) {
    held_clients *h = srv->held;
    if (h == nullptr || h->items.empty() || srv_shutdown) return;
    std::deque<held_clients::client> &items = h->items;
    while (srv->conns->used < MAX_LIVE_CONNECTIONS && !items.empty()) {
        const size_t best = serving_order(srv).front();
        held_clients::client c = items[best];
        items.erase(items.begin() + (long)best);
        serve_held(srv, c);
    }
    if (items.empty()) return;

    // Every slot is taken. Held clients within their address's share are
    // owed a slot each, in the order in which slots are handed out, so that
    // the slots on their way go to those they were freed for; those beyond
    // their share wait for one to free.
    size_t coming = 0;
    for (size_t i = 0; i < srv->conns->used; i++)
        if (srv->conns->ptr[i]->reclaimed) coming++;
    std::vector<std::pair<const client_share *, size_t>> counted;
    const int64_t now = steady_now_ms();
    for (const size_t i : serving_order(srv)) {
        const held_clients::client &c = items[i];
        auto it = std::find_if(counted.begin(), counted.end(),
                               [&](const auto &e) { return client_share_equal(e.first, &c.share); });
        if (it == counted.end()) {
            counted.push_back({&c.share, slots_of(srv, &c.share)});
            it = counted.end() - 1;
        }
        if (it->second >= MAX_CONNECTIONS_PER_ADDRESS) continue;
        const size_t held = it->second++;
        // A slot on its way already covers this client.
        if (coming > 0) {
            coming--;
            continue;
        }
        connection *victim = idlest(srv, now, held);
        if (victim != nullptr) reclaim(victim);
    }
}

void connections_drop_held(server *srv) {
    if (srv->held == nullptr) return;
    for (const held_clients::client &c : srv->held->items) close_held(srv, c);
    srv->held->items.clear();
}

void connection_update_idle_mark(connection *con, bool request_start) {
    const int64_t old = con->idle_mark.load(std::memory_order_relaxed);
    const int old_kind = (int)(old & CON_IDLE_KIND_MASK);
    int64_t mark = 0;
    if (con->state == CON_STATE_HANDLE_REQ && con->refusal_held) {
        mark = old_kind == CON_IDLE_REFUSAL ? old : (steady_now_ms() << CON_IDLE_KIND_BITS) | CON_IDLE_REFUSAL;
    } else if (con->state == CON_STATE_READPOST) {
        connection_note_body_progress(con, con->request_content_queue->bytes_in);
        return;
    } else if (con->state == CON_STATE_WRITE && !chunkqueue_is_empty(con->write_queue)) {
        connection_note_write_progress(con, 0);
        return;
    } else if (con->state == CON_STATE_READ) {
        const bool pending = unread_bytes(con->read_queue) > 0;
        mark = old;
        if (request_start) {
            // The first request's head counts from the slot's start; a later
            // one's from its first byte, and until then the connection waits
            // in keep-alive.
            if (con->request_count <= 1) mark = (con->slot_ms << CON_IDLE_KIND_BITS) | CON_IDLE_HEAD;
            else
                mark = (steady_now_ms() << CON_IDLE_KIND_BITS) | (pending ? CON_IDLE_HEAD : CON_IDLE_KEEP_ALIVE);
        } else if (old_kind == CON_IDLE_KEEP_ALIVE && pending) {
            mark = (steady_now_ms() << CON_IDLE_KIND_BITS) | CON_IDLE_HEAD;
        }
    }
    if (mark != old) con->idle_mark.store(mark, std::memory_order_release);
}

namespace {

// The connection's own thread: bytes of a body or a response (kind
// CON_IDLE_BODY or CON_IDLE_WRITE) moved until now. Each counts from its last
// real progress: a healthy upload or download, however long, is never taken
// for a slow one. slow_since_ms is stored before the mark, so that whoever
// reads the mark finds the time that goes with it.
void note_progress(connection *con, int kind, int64_t bytes) {
    const int64_t old = con->idle_mark.load(std::memory_order_relaxed);
    const int64_t now = steady_now_ms();
    if ((int)(old & CON_IDLE_KIND_MASK) != kind) {
        con->stream_base_bytes = con->body_progress_bytes = con->slow_progress_bytes = con->recent_progress_bytes =
            bytes;
        con->stream_start_ms.store(now, std::memory_order_relaxed);
        con->stream_moved.store(0, std::memory_order_relaxed);
        con->recent_since_ms.store(now, std::memory_order_relaxed);
        con->slow_since_ms.store(now, std::memory_order_relaxed);
        con->idle_mark.store((now << CON_IDLE_KIND_BITS) | kind, std::memory_order_release);
        return;
    }
    con->stream_moved.store(bytes - con->stream_base_bytes, std::memory_order_relaxed);
    if (bytes - con->recent_progress_bytes >= SLOW_FIRST_BYTES) {
        con->recent_progress_bytes = bytes;
        con->recent_since_ms.store(now, std::memory_order_relaxed);
    }
    if (bytes - con->slow_progress_bytes >= SLOW_BYTES) {
        con->slow_progress_bytes = bytes;
        con->slow_since_ms.store(now, std::memory_order_relaxed);
        if (kind == CON_IDLE_WRITE)
            con->idle_mark.store((now << CON_IDLE_KIND_BITS) | kind, std::memory_order_release);
    }
    if (kind == CON_IDLE_BODY && bytes - con->body_progress_bytes >= BODY_PROGRESS_BYTES) {
        con->body_progress_bytes = bytes;
        con->idle_mark.store((now << CON_IDLE_KIND_BITS) | kind, std::memory_order_release);
    }
}

} // namespace

void connection_note_body_progress(connection *con, int64_t bytes_so_far) {
    note_progress(con, CON_IDLE_BODY, bytes_so_far);
}

void connection_note_write_progress(connection *con, int64_t sent) {
    con->response_bytes_sent += sent;
    // What the socket accepted is not taken yet: only what left its send
    // queue, acknowledged by the client, is. (A client that reads nothing
    // would otherwise look fast for as long as the socket buffer took to
    // fill.)
    const int64_t queued = network_send_queued(con);
    if (queued >= 0) con->response_bytes_taken = std::max(con->response_bytes_taken, con->response_bytes_sent - queued);
    note_progress(con, CON_IDLE_WRITE, con->response_bytes_taken);
}

void connection_end_body_progress(connection *con) { con->idle_mark.store(0, std::memory_order_release); }

// ---- The relay listener's share of the tunnel's stack ----

namespace {

// Under sel_mutex: the relay sockets of a client (who: its share key, or
// every client when null), live and held; *held gets the held ones.
size_t relay_sockets_of(const server *srv, const client_share *who, size_t *held) {
    size_t live = 0;
    *held = 0;
    for (size_t i = 0; i < srv->conns->used; i++) {
        const connection *c = srv->conns->ptr[i];
        // A record told to give its slot up still has its socket. (Its
        // descriptor is its thread's, under fd_lock: a record whose thread
        // has closed it already counts until it leaves the pool.) A relay
        // record is filled under sel_mutex, a system one may be filled
        // outside it, so is_relay is looked at first.
        if (c->is_relay && (who == nullptr || same_client(&c->remote_addr, who))) live++;
    }
    if (srv->held != nullptr)
        for (const held_clients::client &h : srv->held->items)
            if (h.relay && (who == nullptr || client_share_equal(&h.share, who))) (*held)++;
    return live + *held;
}

} // namespace

bool connection_relay_share_left(server *srv, const sock_addr *addr) {
    const client_share who = client_share_of(addr);
    size_t own_held = 0;
    const size_t own = relay_sockets_of(srv, &who, &own_held);
    if (own >= RELAY_SOCKETS_PER_CLIENT) return false;
    if (srv->conns->used < MAX_LIVE_CONNECTIONS) return true;
    size_t all_held = 0;
    relay_sockets_of(srv, nullptr, &all_held);
    if (all_held < RELAY_HELD_MAX) return true;
    // The oldest held relay connection of the client holding the most relay
    // sockets, when this one's client would still hold fewer by two.
    std::deque<held_clients::client> &items = srv->held->items;
    size_t most = 0, at = items.size();
    for (size_t i = 0; i < items.size(); i++) {
        if (!items[i].relay) continue;
        size_t h = 0;
        const size_t n = relay_sockets_of(srv, &items[i].share, &h);
        if (n > most) {
            most = n;
            at = i;
        }
    }
    if (at == items.size() || own + 1 >= most) return false;
    const held_clients::client c = items[at];
    items.erase(items.begin() + (long)at);
    relay_reset(c.fd, c.session);
    srv->cur_fds--;
    return true;
}

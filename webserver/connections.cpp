// Connections and their threads.
//
// Every accepted connection gets a record from a pool the server never
// shrinks and a detached thread of its own, which waits on a private event
// instance (at most a second at a time) and runs the state machine after
// every wake-up. The pool is changed only under sel_mutex: by accept (main
// loop, relay event thread, or a waiting connection thread that watches the
// system listeners) and by an ending thread. A thread's last touch of its
// record is its removal from the pool; after that the record may be handed
// to the next client at once.

#include "webserver/connections.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <mutex>
#include <new>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "qnlib/qnsdk.h"
#include "webserver/configfile.h"
#include "webserver/fdevent.h"
#include "webserver/httpd_api.h"
#include "webserver/inet_ntop_cache.h"
#include "webserver/joblist.h"
#include "webserver/log.h"
#include "webserver/mutex_spin.h"
#include "webserver/network.h"
#include "webserver/server.h"
#include "webserver/stat_cache.h"

namespace {

enum { POOL_GROW = 256 };
// Largest single read from a system socket.
enum { READ_MAX = 262144, READ_MIN = 16384 };
// How long a closing connection keeps reading what the client still sends,
// so that an error response is not lost to a reset.
enum { LINGER_MS = 2000, LINGER_MAX_BYTES = 4 * 1048576 };

void free_record(connection *con, size_t cond_count) {
    chunkqueue_reset(con->write_queue);
    chunkqueue_reset(con->read_queue);
    chunkqueue_reset(con->request_content_queue);
    chunkqueue_free(con->write_queue);
    chunkqueue_free(con->read_queue);
    chunkqueue_free(con->request_content_queue);
    array_free(con->request.headers);
    array_free(con->response.headers);

    buffer *buffers[] = {con->request.request, con->request.uri, con->request.orig_uri, con->request.request_line,
                         con->request.pathinfo, con->uri.scheme, con->uri.authority, con->uri.path,
                         con->uri.path_raw, con->uri.query, con->physical.path, con->physical.basedir,
                         con->physical.doc_root, con->physical.rel_path, con->physical.etag, con->parse_request,
                         con->authed_user, con->server_name, con->error_handler, con->remote_addr_buf,
                         con->scratch_buf, con->upload_target_path, con->delete_failed_path};
    for (buffer *b : buffers) buffer_free(b);
    free(con->plugin_ctx);
    config_cond_cache_free(con->cond_cache, cond_count);
    fdevent_free(con->ev);
    fdevent_free(con->ev_qn);
    con->~connection();
    free(con);
}

// Converts the tunnel stack's BSD-layout IPv6 address to the system's.
void qns_addr_to_sock_addr(const qns_sockaddr_in6 *in, sock_addr *out) {
    memset(out, 0, sizeof(*out));
    out->ipv6.sin6_family = AF_INET6;
    out->ipv6.sin6_port = in->port; // both in network order
    out->ipv6.sin6_flowinfo = in->flowinfo;
    memcpy(&out->ipv6.sin6_addr, in->addr, 16);
    out->ipv6.sin6_scope_id = in->scope_id;
}

} // namespace

// Bytes the client sent that nobody read: closing over them would reset the
// connection and could take the response with it.
bool input_pending(int fd) {
    int avail = 0;
    return ioctl(fd, FIONREAD, &avail) == 0 && avail > 0;
}

namespace {

void linger_then_close(int fd) {
    // The response is out; tell the client and read what it still sends
    // until it closes, briefly. The time counts from here whatever arrives,
    // so that a client trickling a refused body cannot keep the connection.
    if (shutdown(fd, SHUT_WR) == 0) {
        char sink[4096];
        int drained = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LINGER_MS);
        while (drained < LINGER_MAX_BYTES) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) break;
            struct pollfd pfd = {fd, POLLIN, 0};
            int r = poll(&pfd, 1, (int)std::min<long long>(left, 100));
            if (r == 0) continue;
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) break;
            ssize_t n = recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
            if (n <= 0) break;
            drained += (int)n;
        }
    }
}

} // namespace

int64_t steady_now_ms(void) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

connection *connection_init(server *srv) {
    void *mem = calloc(1, sizeof(connection));
    if (mem == nullptr) abort();
    connection *con = new (mem) connection();
    con->fd = 0;
    con->ndx = -1;
    con->fde_ndx = -1;

    con->request.request = buffer_init();
    con->request.uri = buffer_init();
    con->request.orig_uri = buffer_init();
    con->request.request_line = buffer_init();
    con->request.pathinfo = buffer_init();
    con->uri.scheme = buffer_init();
    con->uri.authority = buffer_init();
    con->uri.path = buffer_init();
    con->uri.path_raw = buffer_init();
    con->uri.query = buffer_init();
    con->physical.path = buffer_init();
    con->physical.basedir = buffer_init();
    con->physical.doc_root = buffer_init();
    con->physical.rel_path = buffer_init();
    con->physical.etag = buffer_init();
    con->parse_request = buffer_init();
    con->authed_user = buffer_init();
    con->server_name = buffer_init();
    con->error_handler = buffer_init();
    con->remote_addr_buf = buffer_init();
    con->scratch_buf = buffer_init();
    con->upload_target_path = buffer_init();
    con->delete_failed_path = buffer_init();

    con->write_queue = chunkqueue_init();
    con->read_queue = chunkqueue_init();
    con->request_content_queue = chunkqueue_init();
    chunkqueue_set_tempdirs(con->request_content_queue, srv->srvconf.upload_tempdirs);

    con->request.headers = array_init();
    con->response.headers = array_init();

    con->plugin_ctx = static_cast<void **>(calloc(srv->plugins.used + 1, sizeof(void *)));
    size_t nctx = srv->config_context->used ? srv->config_context->used : 1;
    con->cond_cache = static_cast<cond_cache_t *>(calloc(nctx, sizeof(cond_cache_t)));
    if (srv->config_storage) config_setup_connection(srv, con);
    return con;
}

void connection_hold_file_entry(server *srv, connection *con, stat_cache_entry *sce) {
    stat_cache_release_entry(srv, con->file_entry);
    con->file_entry = sce;
}

int connection_reset(server *srv, connection *con) {
    plugins_call_connection_reset(srv, con);
    connection_hold_file_entry(srv, con, nullptr);
    con->refusal_held = 0;

    // A relay read blocks, so a relay socket is read only after an input
    // event. A system socket keeps what its last read found: one drained is
    // not read again at once, its thread waits in the next read (a new
    // client's record is set by fill_record).
    if (con->is_relay) con->is_readable = 0;
    con->is_writable = 1;
    con->http_status_code = 0;
    con->content_finished = 0;
    con->parsed_response = 0;
    con->bytes_written = 0;
    con->bytes_written_cur_second = 0;
    con->bytes_read = 0;
    con->response_header_bytes = 0;
    con->loops_per_request = 0;
    con->request.http_method = HTTP_METHOD_UNSET;
    con->request.http_version = HTTP_VERSION_UNSET;
    con->request.http_if_modified_since = nullptr;
    con->request.http_if_none_match = nullptr;
    con->response.keep_alive = 0;
    con->response.content_length = -1;
    con->response.transfer_encoding = 0;
    con->mode = 0;

    buffer *buffers[] = {con->request.uri, con->request.orig_uri, con->request.request_line, con->request.request,
                         con->request.pathinfo, con->uri.scheme, con->uri.authority, con->uri.path,
                         con->uri.path_raw, con->uri.query, con->physical.path, con->physical.basedir,
                         con->physical.doc_root, con->physical.rel_path, con->physical.etag, con->parse_request,
                         con->authed_user, con->server_name, con->error_handler, con->scratch_buf,
                         con->upload_target_path, con->delete_failed_path};
    for (buffer *b : buffers) buffer_reset(b);
    con->upload_bytes_written = 0;
    con->request.http_host = nullptr;
    con->request.http_range = nullptr;
    con->request.http_content_type = nullptr;
    con->request.content_length = 0;
    con->is_chunked_request = 0;
    con->chunked_body_offset = 0;
    con->body_left_to_handler = 0;
    con->body_wanted = 0;

    array_reset(con->request.headers);
    array_reset(con->response.headers);
    chunkqueue_reset(con->write_queue);
    chunkqueue_reset(con->request_content_queue);
    // The read queue keeps what a pipelining client sent ahead.

    for (size_t i = 0; i < srv->plugins.used; i++) {
        plugin *p = srv->plugins.ptr[i];
        plugin_data *pd = static_cast<plugin_data *>(p->data);
        if (pd == nullptr) continue;
        if (con->plugin_ctx[pd->id] != nullptr)
            log_error_write(srv, __FILE__, __LINE__, "sb", "missing cleanup in", p->name);
        con->plugin_ctx[pd->id] = nullptr;
    }

    con->header_len = 0;
    con->in_error_handler = 0;
    con->header_scan_done = 0;
    con->header_scan_match = 0;
    if (srv->config_storage) config_setup_connection(srv, con);
    return 0;
}

namespace {

// Under sel_mutex: the record at position `used`, now live, not yet reset.
connection *connections_take(server *srv) {
    connections *conns = srv->conns;
    if (conns->size == 0 || conns->used == conns->size) {
        size_t n = conns->size + POOL_GROW;
        conns->ptr = static_cast<connection **>(realloc(conns->ptr, n * sizeof(connection *)));
        if (conns->ptr == nullptr) abort();
        for (size_t i = conns->size; i < n; i++) conns->ptr[i] = connection_init(srv);
        conns->size = n;
    }
    connection *con = conns->ptr[conns->used];
    con->ndx = (int)conns->used;
    con->idle_mark.store(0, std::memory_order_relaxed);
    con->slot_ready = 0;
    con->reclaimed = 0;
    conns->used++;
    return con;
}

} // namespace

connection *connections_get_new_connection(server *srv) {
    connection *con = connections_take(srv);
    connection_reset(srv, con);
    return con;
}

int connection_del(server *srv, connection *con) {
    if (con == nullptr || con->ndx < 0) return -1;
    connections *conns = srv->conns;
    size_t i = (size_t)con->ndx;
    if (i >= conns->used || conns->ptr[i] != con) return -1;
    size_t last = conns->used - 1;
    if (i != last) {
        connection *moved = conns->ptr[last];
        conns->ptr[i] = moved;
        conns->ptr[last] = con;
        moved->ndx = (int)i;
    }
    conns->used--;
    con->ndx = -1;
    return 0;
}

void connections_free(server *srv) {
    connections *conns = srv->conns;
    for (size_t i = 0; i < conns->size; i++) {
        connection *con = conns->ptr[i];
        connection_reset(srv, con);
        free_record(con, srv->config_context->used ? srv->config_context->used : 1);
    }
    free(conns->ptr);
    conns->ptr = nullptr;
    conns->size = conns->used = 0;
    if (srv->held) {
        connections_drop_held(srv);
        delete srv->held;
        srv->held = nullptr;
    }
}

int connection_close(server *srv, connection *con) {
    fdevents *ev = con->is_relay ? con->ev_qn : con->ev;
    if (ev) {
        fdevent_event_del(ev, &con->fde_ndx, con->fd);
        fdevent_unregister(ev, con->fd);
    }
    int fd = con->fd;
    if (fd >= 0) {
        if (!con->is_relay && con->state != CON_STATE_ERROR && input_pending(fd)) linger_then_close(fd);
        std::lock_guard<std::mutex> g(con->fd_lock);
        // A relay connection ended without an answer on its way (idle too
        // long, told to give its slot up, broken) is reset: after a FIN its
        // socket would stay in the tunnel's stack, up to ten minutes, for a
        // client that never closes its side, and such a client could fill
        // the stack with them. One that has answered a request in full (its
        // second is under way or awaited) is closed: the answer's tail may
        // still wait in the stack's send space, and a reset would throw it
        // away. A response cut on its way is no such answer: behind a
        // client that takes nothing, its FIN would never leave.
        const bool answered = con->request_count > 1 && !con->response_cut;
        int rc = !con->is_relay                                ? close(fd)
                 : con->state == CON_STATE_ERROR && !answered ? relay_reset(fd, con->relay_session)
                                                               : relay_close(fd, con->relay_session);
        if (rc != 0) log_error_write(srv, __FILE__, __LINE__, "sds", "(warning) close:", fd, strerror(errno));
        con->fd = -1;
    }
    srv->cur_fds--;
    con->response_cut = 0;
    con->state = CON_STATE_CONNECT;
    con->thread_stop = 1;
    return 0;
}

int connection_handle_read_ssl(server *srv, connection *con) {
    (void)srv;
    (void)con;
    return -1;
}

int connection_handle_read(server *srv, connection *con) {
    if (con->request_fully_read) {
        con->request_fully_read = 0;
        con->is_readable = 0;
        return 0;
    }
    if (con->conf.is_ssl) return connection_handle_read_ssl(srv, con);

    size_t amount;
    if (con->is_relay) {
        amount = 4096;
    } else {
        // No asking the socket how much waits first (a system call per read,
        // as costly as the read itself for a short request): a header is
        // read into READ_MIN, a body into room for what it still lacks, up
        // to READ_MAX. A short read tells that the socket is drained.
        amount = READ_MIN;
        if (con->state == CON_STATE_READPOST && con->request.content_length > 0) {
            off_t lacking = (off_t)con->request.content_length - (off_t)con->request_content_queue->bytes_in -
                            unread_bytes(con->read_queue);
            if (lacking > (off_t)READ_MAX) lacking = READ_MAX;
            if (lacking > (off_t)amount) amount = (size_t)lacking;
        }
    }

    // A read goes into the room left in the last chunk while there is any
    // (at most that much), so that a client sending a byte at a time fills
    // one chunk after another instead of holding a whole chunk per byte.
    buffer *b = nullptr;
    chunk *last = con->read_queue->last;
    const size_t room =
        last && last->type == MEM_CHUNK && last->mem->used > 0 ? last->mem->size - last->mem->used : 0;
    if (room > 0) {
        b = last->mem;
        if (amount > room) amount = room;
    } else {
        b = chunkqueue_get_append_buffer(con->read_queue);
        buffer_prepare_copy(b, (amount > (size_t)READ_MIN ? amount : (size_t)READ_MIN) + 1);
        b->ptr[0] = '\0';
        b->used = 1;
    }
    char *dst = b->ptr + b->used - 1;

    ssize_t n;
    if (con->is_relay) {
        n = QNS_read(con->fd, dst, amount);
        // Relay reads block: the next one waits for the next input event.
        con->is_readable = 0;
        if (n <= 0) {
            con->state = CON_STATE_ERROR;
            return -1;
        }
    } else {
        n = recv(con->fd, dst, amount, con->read_waits ? 0 : MSG_DONTWAIT);
        con->read_waits = 0;
        if (n < 0) {
            con->is_readable = 0;
            switch (errno) {
            case EAGAIN:
#if EAGAIN != EWOULDBLOCK
            case EWOULDBLOCK:
#endif
                return 0;
            case EINTR:
                con->is_readable = 1;
                return 0;
            case ETIMEDOUT:
                con->state = CON_STATE_CLOSE;
                return 0;
            case ECONNRESET:
                con->state = CON_STATE_ERROR;
                return -1;
            default:
                log_error_write(srv, __FILE__, __LINE__, "ssd", "connection closed - read failed: ", strerror(errno),
                                errno);
                con->state = CON_STATE_ERROR;
                return -1;
            }
        }
        if (n == 0) {
            con->is_readable = 0;
            return -2;
        }
        if ((size_t)n < amount) con->is_readable = 0;
    }
    b->used += (size_t)n;
    b->ptr[b->used - 1] = '\0';
    con->bytes_read += n;
    con->read_queue->bytes_in += n;
    return 0;
}

handler_result connection_handle_fdevent(server *srv, void *ctx, int revents) {
    connection *con = static_cast<connection *>(ctx);
    if (revents & FDEVENT_IN) con->is_readable = 1;
    if (revents & FDEVENT_OUT) con->is_writable = 1;

    if (revents & ~(FDEVENT_IN | FDEVENT_OUT)) {
        if (revents & FDEVENT_HUP) {
            // Input may still be waiting: read it before giving up.
            if (!(revents & FDEVENT_IN)) {
                if (con->state == CON_STATE_CLOSE) con->close_timeout_ts = 0;
                else con->state = CON_STATE_ERROR;
            }
        } else if (revents & FDEVENT_ERR) {
            con->state = CON_STATE_ERROR;
        } else {
            log_error_write(srv, __FILE__, __LINE__, "sd", "connection closed: poll() -> ???", revents);
        }
    }

    connection_state st = con->state;
    if (st == CON_STATE_READ || st == CON_STATE_READPOST) {
        connection_handle_read_state(srv, con);
    } else if (st == CON_STATE_WRITE && !chunkqueue_is_empty(con->write_queue) && con->is_writable) {
        connection_handle_write(srv, con);
        if (con->state == CON_STATE_WRITE) con->write_request_ts = srv->cur_ts;
    } else if (st == CON_STATE_CLOSE) {
        con->close_timeout_ts = 0;
    }
    return HANDLER_FINISHED;
}

void connection_check_timeouts(server *srv, connection *con) {
    time_t now = srv->cur_ts;
    connection_state st = con->state;
    if (st == CON_STATE_READ || st == CON_STATE_READPOST) {
        time_t limit = con->request_count == 1 ? con->conf.max_read_idle : con->conf.max_keep_alive_idle;
        if (st == CON_STATE_READPOST) limit = con->conf.max_read_idle;
        if (now - con->read_idle_ts > limit) con->state = CON_STATE_ERROR;
    }
    if (con->traffic_second != now) {
        con->traffic_second = now;
        if (con->traffic_limit_reached) {
            time_t secs = now - con->connection_start;
            if (secs < 1) secs = 1;
            if (con->conf.kbytes_per_second == 0 || con->bytes_written / secs < (off_t)con->conf.kbytes_per_second * 1024)
                con->traffic_limit_reached = 0;
        }
        con->bytes_written_cur_second = 0;
    }
}

namespace {

// A file block larger than this is let go when its record returns to the
// pool: an idle record keeps no large buffer.
enum { SCRATCH_KEEP = 4096 };

// Starting a thread costs far more than serving a short request, so a
// thread whose connection has ended waits a while for the next connection
// before it exits. Each connection still has a thread of its own for its
// whole life; only the threads outlive their connections.
//
// While a run listens on system sockets, the waiting threads watch those
// listeners themselves, each through an epoll instance of its own in which
// the listeners are exclusive: the kernel wakes one waiting thread per new
// client, and that thread accepts and serves it on the spot. The main loop
// accepts from them only while no thread watches. A waiting thread holds
// nothing of any server run except between its gate check and the end of
// its accept; the end of a run closes the gate, waits for that, then ends
// the waiting threads and joins them (connection_threads_release_idle).
struct thread_job {
    connection_thread_arg *arg;
    bool relay;
};

struct idle_thread {
    pthread_t id;
    int wake;       // eventfd of its own: a job, the gate or the end of the run
    bool full_wait; // found every slot taken: waits for one to free
};

struct reuse_state {
    std::mutex lock;
    std::condition_variable gate_cv; // the gate's closer waits for `inside` to reach 0
    std::deque<thread_job> jobs;     // handed over, not yet taken
    std::vector<idle_thread> idle;   // threads waiting for a job
    bool closing = false;            // waiting threads are to end
    // The system listeners waiting threads accept from.
    bool gate_open = false;
    unsigned gate_gen = 0; // counts openings: an epoll instance of an older one is built again
    server *gate_srv = nullptr;
    std::vector<server_socket *> gate_sockets;
    int inside = 0; // threads between the gate check and the end of their accept

    reuse_state() {
        // Held for a few instructions by every thread at each connection's
        // end and around each accept.
        mutex_spins_first(lock);
    }
};
// Never destroyed: a thread may still wait on it while the process exits.
reuse_state &reuse = *new reuse_state;
// Waiting threads inside their watch of the listeners.
std::atomic<int> watchers{0};
std::atomic<bool> acceptors_paused{false};

void wake_thread(const idle_thread &t) {
    uint64_t one = 1;
    ssize_t w = write(t.wake, &one, sizeof(one));
    (void)w;
}

// How long an idle thread waits for a next connection.
constexpr auto REUSE_WAIT = std::chrono::seconds(5);

// Serves one connection to its end. *was_full: every slot was taken until
// this one ended.
void connection_thread(connection_thread_arg *arg, bool relay, bool *was_full) {
    server *srv = arg->srv;
    connection *con = arg->con;
    free(arg);
    con->thread_stop = 0;
    fdevents *ev = relay ? con->ev_qn : con->ev;

    // A system socket's first read waits for the request: it is usually on
    // its way when the client is accepted.
    if (!relay) {
        con->read_waits = 1;
        connection_state_machine(srv, con);
        con->read_waits = 0;
    }

    while (!con->thread_stop) {
        if (!relay && con->state == CON_STATE_READ && !con->is_readable) {
            // Between requests the thread waits inside the read itself: one
            // call where a poll and a read would be two.
            con->is_readable = 1;
            con->read_waits = 1;
            connection_handle_read_state(srv, con);
            con->read_waits = 0;
        } else if (int n = fdevent_poll(ev, 1000); n > 0) {
            int ndx = fdevent_event_next_fdndx(ev, -1);
            if (ndx >= 0) {
                int revents = fdevent_event_get_revent(ev, (size_t)ndx);
                int fd = fdevent_event_get_fd(ev, (size_t)ndx);
                fdevent_handler h = fdevent_get_handler(ev, fd);
                if (h) h(srv, fdevent_get_context(ev, fd), revents);
            }
        } else if (n < 0 && errno != EINTR) {
            con->thread_stop = 1;
            break;
        }
        if (con->thread_stop) break;
        connection_check_timeouts(srv, con);
        connection_state_machine(srv, con);
    }

    // A thread that ends because its poll failed (a lost tunnel, a stop)
    // still owns an open socket.
    if (con->state != CON_STATE_CONNECT && con->fd >= 0) {
        con->state = CON_STATE_ERROR;
        if (con->http_status_code) plugins_call_handle_request_done(srv, con);
        if (con->mode != 0) plugins_call_handle_connection_close(srv, con);
        connection_reset(srv, con);
        connection_close(srv, con);
    }
    // A relay event queue belongs to its session and goes with the
    // connection; a system instance stays with the record for its next
    // connection (its socket was unregistered by the close).
    if (relay) {
        fdevent_free(con->ev_qn);
        con->ev_qn = nullptr;
    }
    if (con->scratch_buf->size > SCRATCH_KEEP) {
        buffer_free(con->scratch_buf);
        con->scratch_buf = buffer_init();
    }
    con->state = CON_STATE_CONNECT;
    chunkqueue_reset(con->read_queue);
    connection_hold_file_entry(srv, con, nullptr);
    con->request_count = 0;
    {
        std::lock_guard<std::mutex> g(sel_mutex);
        *was_full = srv->conns->used >= MAX_LIVE_CONNECTIONS;
        connection_del(srv, con);
        connections_rebalance(srv);
    }
    // From here on the record belongs to the pool.
    execNetCloseCallback(0);
    // The caller counts the thread out of srv->connection_threads and tells
    // whoever waits for a free slot (slot_freed).
}

// Under reuse.lock: a slot has come free after all were taken. A thread
// that found every slot taken watches again; without a watcher the main loop
// does, unless the caller is about to try the listeners itself.
void slot_freed(bool caller_tries_next) {
    bool caller_tries = caller_tries_next && reuse.gate_open && !reuse.closing;
    if (caller_tries) return;
    for (idle_thread &t : reuse.idle) {
        if (!t.full_wait) continue;
        t.full_wait = false;
        wake_thread(t);
        return;
    }
    if (watchers == 0) httpd_wake_main_loop();
}

// Returns a record taken by accept_into_pool, closing its socket.
// have_lock: the caller holds sel_mutex (and sees to the held clients).
void give_back(server *srv, connection *con, bool have_lock) {
    // Turned away unanswered: a relay socket is reset, so that nothing of it
    // stays in the tunnel's stack (see connection_close).
    if (con->is_relay) relay_reset(con->fd, con->relay_session);
    else close(con->fd);
    con->fd = -1;
    srv->cur_fds--;
    fdevent_free(con->ev_qn);
    con->ev_qn = nullptr;
    if (have_lock) {
        connection_del(srv, con);
    } else {
        std::lock_guard<std::mutex> g(sel_mutex);
        connection_del(srv, con);
        // A client held while this slot was taken is owed it now.
        connections_rebalance(srv);
    }
}

std::atomic<void (*)(server *, server_socket *, int)> accept_hook{nullptr};

void run_accept_hook(server *srv, server_socket *s, int stage) {
    if (void (*hook)(server *, server_socket *, int) = accept_hook.load()) hook(srv, s, stage);
}

} // namespace

namespace {

// A failing accept comes back at every wake-up while its cause lasts.
log_repeats accept_failures;

// Accepts one client of srv_socket: its descriptor, or -1 (logged unless the
// error is one of the quiet ones). An error that will still be there at the
// next try (anything but nothing waiting, an interruption or a client gone
// before it was taken) has the listener rest a while (accept_pause_ms), so
// that a readiness that stays does not turn the loop into a spin.
int accept_socket(server *srv, server_socket *srv_socket, sock_addr *addr) {
    memset(addr, 0, sizeof(*addr));
    int fd;
    if (srv_socket->is_relay) {
        qns_sockaddr_in6 qaddr;
        int len = sizeof(qaddr);
        fd = QNS_accept(srv_socket->fd, &qaddr, &len);
        if (fd >= 0) qns_addr_to_sock_addr(&qaddr, addr);
    } else {
        socklen_t len = sizeof(*addr);
        fd = accept4(srv_socket->fd, &addr->plain, &len, SOCK_CLOEXEC);
    }
    if (fd >= 0) {
        if (srv_socket->is_relay) srv_socket->accept_pause_ms = 0;
        return fd;
    }
    const int err = errno;
    switch (err) {
    case EAGAIN:
#if EAGAIN != EWOULDBLOCK
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EINTR:
        return fd;
    default:
        break;
    }
    // Descriptors short on the system are the main loop's to watch and
    // report (several threads accept from a system listener); on the
    // tunnel's stack they are the stack's own, and nothing else would tell.
    if (!srv_socket->is_relay && err == EMFILE) return fd;
    if (srv_socket->is_relay) {
        srv_socket->accept_pause_ms = std::clamp(srv_socket->accept_pause_ms * 2, (int)ACCEPT_PAUSE_MIN_MS,
                                                 (int)ACCEPT_PAUSE_MAX_MS);
        srv_socket->accept_resume_ms = steady_now_ms() + srv_socket->accept_pause_ms;
    }
    unsigned left_out = 0;
    if (!log_repeat_due(&accept_failures, err, steady_now_ms(), &left_out)) return fd;
    if (left_out > 0)
        log_error_write(srv, __FILE__, __LINE__, "ssdSDs", "accept failed:", strerror(err), err, "(", (int)left_out,
                        " more like it left out)");
    else
        log_error_write(srv, __FILE__, __LINE__, "ssd", "accept failed:", strerror(err), err);
    return fd;
}

// Fills a reset record of the pool for an accepted socket. is_relay is set
// by the caller, under sel_mutex.
void fill_record(server *srv, connection *con, int fd, server_socket *srv_socket, const sock_addr *addr) {
    int relay = srv_socket->is_relay;
    con->fd = fd;
    con->relay_session = relay_session_current();
    con->is_readable = relay ? 0 : 1;
    con->fde_ndx = -1;
    con->state = CON_STATE_REQ_START;
    con->connection_start = srv->cur_ts;
    con->slot_ms = steady_now_ms();
    con->traffic_second = srv->cur_ts;
    con->remote_addr = *addr;
    buffer *text = inet_ntop_cache_get_ip(srv, addr);
    buffer_copy_string_buffer(con->remote_addr_buf, text);
    buffer_free(text);
    con->srv_socket = srv_socket;
}

// Under sel_mutex: accepts one client of srv_socket into a record of the
// pool. Nothing when the accept fails.
connection *accept_into_pool(server *srv, server_socket *srv_socket) {
    sock_addr addr;
    int fd = accept_socket(srv, srv_socket, &addr);
    if (fd < 0) return nullptr;
    srv->cur_fds++;
    connection *con = connections_get_new_connection(srv);
    con->is_relay = srv_socket->is_relay;
    fill_record(srv, con, fd, srv_socket, &addr);
    return con;
}

// Readies an accepted record for its thread: socket mode and the
// connection's own event instance. False (logged, nothing left registered)
// when that fails; the caller gives the record back.
bool prepare_connection(server *srv, connection *con) {
    int fd = con->fd;
    int relay = con->is_relay;
    // A system socket comes from accept4 blocking already, with TCP_NODELAY
    // and its send and receive time-outs taken over from the listener
    // (network.cpp): the thread's wait between requests relies on the latter.
    if (relay && fdevent_fcntl_set(nullptr, fd, relay) != 0) {
        log_error_write(srv, __FILE__, __LINE__, "ss", "fcntl failed: ", strerror(errno));
        return false;
    }
    fdevents *ev;
    if (relay) {
        ev = fdevent_init_qns((size_t)srv->max_fds + 1, srv->event_handler);
    } else {
        // The record's instance from its last connection serves again when
        // it is of the run's kind and size.
        ev = con->ev;
        con->ev = nullptr;
        if (ev && (ev->type != (fdevent_handler_t)srv->event_handler || ev->table_size != (size_t)srv->max_fds + 1)) {
            fdevent_free(ev);
            ev = nullptr;
        }
        if (ev && fdevent_reset(ev) != 0) {
            fdevent_free(ev);
            ev = nullptr;
        }
        if (ev == nullptr) ev = fdevent_init((size_t)srv->max_fds + 1, srv->event_handler);
    }
    if (ev == nullptr || fdevent_register(ev, fd, connection_handle_fdevent, con) != 0) {
        fdevent_free(ev);
        log_error_write(srv, __FILE__, __LINE__, "sd", "cannot watch connection", fd);
        return false;
    }
    if (relay) con->ev_qn = ev;
    else con->ev = ev;
    fdevent_event_add(ev, &con->fde_ndx, fd, FDEVENT_IN);
    return true;
}

// Undoes prepare_connection's registration.
void unwatch_connection(connection *con) {
    fdevents *ev = con->is_relay ? con->ev_qn : con->ev;
    if (ev == nullptr) return;
    fdevent_event_del(ev, &con->fde_ndx, con->fd);
    fdevent_unregister(ev, con->fd);
}

void *reusable_thread(void *first);

// Serves arg's connection on a waiting thread, or on a new one. 0, or the
// error of pthread_create.
// A new reusable thread for the job.
int spawn_connection_thread(connection_thread_arg *arg, bool relay, pthread_t *thread) {
    thread_job *job = new (std::nothrow) thread_job{arg, relay};
    if (job == nullptr) return ENOMEM;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, HTTPD_THREAD_STACK);
    int rc = pthread_create(thread, &attr, reusable_thread, job);
    pthread_attr_destroy(&attr);
    if (rc != 0) delete job;
    return rc;
}

int start_connection_thread(connection_thread_arg *arg, bool relay, pthread_t *thread) {
    {
        std::lock_guard<std::mutex> g(reuse.lock);
        // Only as many jobs as there are threads to take them; the most
        // recent waiter (warmest) is woken for it.
        if (!reuse.closing && reuse.idle.size() > reuse.jobs.size()) {
            reuse.jobs.push_back({arg, relay});
            wake_thread(reuse.idle[reuse.idle.size() - reuse.jobs.size()]);
            return 0;
        }
    }
    return spawn_connection_thread(arg, relay, thread);
}


// Under sel_mutex: starts serving a record filled by an accept. Nothing when
// that fails (the record is given back).
connection *start_serving(server *srv, connection *con) {
    int relay = con->is_relay;
    if (!prepare_connection(srv, con)) {
        give_back(srv, con, true);
        return nullptr;
    }
    con->slot_ready = 1;
    connection_thread_arg *arg = static_cast<connection_thread_arg *>(malloc(sizeof(connection_thread_arg)));
    if (arg == nullptr) abort();
    arg->srv = srv;
    arg->con = con;
    // Counted before the thread takes it, so that a shutdown never misses it.
    srv->connection_threads++;
    int rc = start_connection_thread(arg, relay != 0, &con->thread);
    if (rc != 0) {
        srv->connection_threads--;
        free(arg);
        unwatch_connection(con);
        log_error_write(srv, __FILE__, __LINE__, "ss", "cannot start connection thread:", strerror(rc));
        give_back(srv, con, true);
        return nullptr;
    }
    return con;
}

} // namespace

// Under sel_mutex, with a slot free: serves a held client.
void serve_held(server *srv, const held_clients::client &c) {
    // A relay socket of an ended session is gone with it.
    if (c.relay && c.session != relay_session_current()) {
        close_held(srv, c);
        return;
    }
    connection *con = connections_get_new_connection(srv);
    con->is_relay = c.relay;
    fill_record(srv, con, c.fd, c.s, &c.addr);
    start_serving(srv, con);
}

namespace {

enum accept_result { ACCEPT_NOTHING, ACCEPT_FULL, ACCEPT_DONE };

// Under sel_mutex: a slot for the next client of a waiting thread, or
// nothing when every slot is taken.
connection *reserve_slot(server *srv) {
    if (srv->conns->used >= MAX_LIVE_CONNECTIONS) return nullptr;
    connection *con = connections_take(srv);
    con->fd = -1;
    con->is_relay = 0;
    return con;
}

// A thread that takes a client the moment its connection is made finds no
// request yet and sleeps a second time, for the request. While the server
// is busy (DEFER_ACCEPT_FROM live connections of either kind, this client
// counted) a system listener therefore hands over only clients whose
// request has begun to arrive, or that have closed; a client that sends
// nothing is handed over when the kernel gives up waiting, after about a
// second. A client that finds the server otherwise empty turns that off
// again: alone, its thread's second sleep overlaps the client's sending,
// while waiting for the request first would put the thread's wake-up after
// it. In between the setting stays as it is, so that it does not flip with
// every connection.
enum { DEFER_ACCEPT_FROM = 4 };

// Under sel_mutex (which orders the decisions with the count they come
// from): live is the number of connections with this client.
void adapt_accept_deferral(server *srv, server_socket *s, size_t live) {
    int want;
    if (live >= DEFER_ACCEPT_FROM) want = 1;
    else if (live <= 1) want = 0;
    else return;
    if (s->defers_accept == want) return;
    int seconds = want;
    if (setsockopt(s->fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds)) != 0)
        log_error_write(srv, __FILE__, __LINE__, "ss", "deferred accept not changed:", strerror(errno));
    // Recorded either way: a refusal is not tried again at every accept.
    s->defers_accept = want;
}

// Accepts a client of s for this thread. ACCEPT_DONE: *out is a new
// connection, already counted in connection_threads, that this thread now
// serves. ACCEPT_FULL: nothing may be accepted now. A client that comes
// while every slot is taken is held (ACCEPT_NOTHING).
accept_result accept_here(server *srv, server_socket *s, connection **out) {
    if (acceptors_paused) return ACCEPT_FULL;
    // The slot is taken before the accept, which then runs outside the
    // lock; the record is reset outside it too (only this thread uses the
    // record until its thread ends).
    connection *con = nullptr;
    {
        std::lock_guard<std::mutex> g(sel_mutex);
        con = reserve_slot(srv);
        adapt_accept_deferral(srv, s, srv->conns->used);
    }
    sock_addr addr;
    if (con == nullptr) {
        // Every slot is taken: the client is held until one frees for it.
        int fd = accept_socket(srv, s, &addr);
        if (fd < 0) return ACCEPT_NOTHING;
        srv->cur_fds++;
        std::lock_guard<std::mutex> g(sel_mutex);
        hold_client(srv, fd, &addr, s);
        connections_rebalance(srv);
        return ACCEPT_NOTHING;
    }
    run_accept_hook(srv, s, CONNECTION_ACCEPT_SLOT_TAKEN);
    int fd = accept_socket(srv, s, &addr);
    if (fd < 0) {
        {
            // Another acceptor took the client meanwhile, and held it if this
            // reservation filled the last slot: the slot goes to the held.
            std::lock_guard<std::mutex> g(sel_mutex);
            connection_del(srv, con);
            connections_rebalance(srv);
        }
        run_accept_hook(srv, s, CONNECTION_ACCEPT_SLOT_RETURNED);
        return ACCEPT_NOTHING;
    }
    srv->cur_fds++;
    connection_reset(srv, con);
    fill_record(srv, con, fd, s, &addr);
    if (!prepare_connection(srv, con)) {
        give_back(srv, con, false);
        return ACCEPT_NOTHING;
    }
    {
        std::lock_guard<std::mutex> g(sel_mutex);
        con->slot_ready = 1;
    }
    con->thread = pthread_self();
    srv->connection_threads++;
    *out = con;
    return ACCEPT_DONE;
}

// The thread's own epoll instance over the gate's listeners, built again
// for each opening of the gate.
struct thread_watch {
    int ep = -1;
    unsigned gen = 0;
    int wake = -1;
    ~thread_watch() {
        if (ep >= 0) close(ep);
        if (wake >= 0) close(wake);
    }
};
thread_local thread_watch watch;

bool build_watch(const std::vector<server_socket *> &socks, unsigned gen) {
    if (watch.ep >= 0 && watch.gen == gen) return true;
    if (watch.ep >= 0) close(watch.ep);
    watch.ep = epoll_create1(EPOLL_CLOEXEC);
    if (watch.ep < 0) return false;
    watch.gen = gen;
    struct epoll_event e = {};
    e.events = EPOLLIN;
    e.data.u64 = UINT64_MAX;
    bool ok = epoll_ctl(watch.ep, EPOLL_CTL_ADD, watch.wake, &e) == 0;
    for (size_t i = 0; ok && i < socks.size(); i++) {
        e.events = EPOLLIN | EPOLLEXCLUSIVE;
        e.data.u64 = i;
        ok = epoll_ctl(watch.ep, EPOLL_CTL_ADD, socks[i]->fd, &e) == 0;
    }
    if (!ok) {
        close(watch.ep);
        watch.ep = -1;
    }
    return ok;
}

void drain(int fd) {
    uint64_t v;
    while (read(fd, &v, sizeof(v)) > 0) {
    }
}

idle_thread *find_idle(pthread_t self) {
    for (idle_thread &t : reuse.idle)
        if (pthread_equal(t.id, self)) return &t;
    return nullptr;
}

// The wait of a thread on the idle list (reuse.lock held by g) for its next
// connection: a job handed over, or a client it accepts itself. False when
// the thread is to end; it is off the idle list then.
bool next_job(std::unique_lock<std::mutex> &g, thread_job *job) {
    const pthread_t self = pthread_self();
    const auto deadline = std::chrono::steady_clock::now() + REUSE_WAIT;
    auto leave_idle = [&] {
        auto it = std::find_if(reuse.idle.begin(), reuse.idle.end(),
                               [&](const idle_thread &t) { return pthread_equal(t.id, self); });
        if (it != reuse.idle.end()) reuse.idle.erase(it);
    };
    bool looked = false;
    for (;;) {
        idle_thread *me = find_idle(self);
        // Taken off the list by the end of a run, which joins this thread.
        if (me == nullptr) return false;
        if (!reuse.jobs.empty()) {
            leave_idle();
            *job = reuse.jobs.front();
            reuse.jobs.pop_front();
            // As for a client taken: the main loop watches while no thread
            // does (it may have left them to this one).
            if (reuse.gate_open && watchers == 0) httpd_wake_main_loop();
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        // When its time is up, a thread that can watch the listeners leaves
        // only after a last look at them: a client that came as the waits
        // ended may have had its wake-up go to a thread that is leaving too.
        const bool last_look = now >= deadline;
        const bool can_watch = reuse.gate_open && !reuse.closing && !me->full_wait;
        if (last_look && (looked || !can_watch)) {
            leave_idle();
            // The last thread to watch the listeners leaves them to the
            // main loop.
            if (watchers == 0) httpd_wake_main_loop();
            // Nobody joins a thread that leaves on its own.
            pthread_detach(self);
            return false;
        }
        int ms = (int)std::min<long long>(
            1000, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
        if (!can_watch) {
            // Nothing to watch: wait for a job, the gate, or (after every
            // slot was found taken) a freed slot; at most a second.
            bool was_full_wait = me->full_wait;
            g.unlock();
            struct pollfd pfd = {watch.wake, POLLIN, 0};
            poll(&pfd, 1, ms);
            drain(watch.wake);
            g.lock();
            if (was_full_wait && (me = find_idle(self)) != nullptr) me->full_wait = false;
            continue;
        }

        server *srv = reuse.gate_srv;
        // The socket list stays as it is while a thread is inside.
        const std::vector<server_socket *> &socks = reuse.gate_sockets;
        const unsigned gen = reuse.gate_gen;
        reuse.inside++;
        watchers++;
        g.unlock();
        connection *con = nullptr;
        accept_result r = ACCEPT_NOTHING;
        {
            // A client may wait already (one that waited for the slot this
            // thread freed, or whose wake-up went to a thread that could not
            // take it): the kernel wakes a new waiter only for the next
            // client, so look before waiting.
            struct pollfd pfd[8];
            size_t n = std::min<size_t>(socks.size(), 8);
            for (size_t i = 0; i < n; i++) pfd[i] = {socks[i]->fd, POLLIN, 0};
            if (poll(pfd, n, 0) > 0)
                for (size_t i = 0; i < n && r == ACCEPT_NOTHING; i++)
                    if (pfd[i].revents == POLLIN) r = accept_here(srv, socks[i], &con);
        }
        if (r == ACCEPT_NOTHING && !last_look) {
            if (!build_watch(socks, gen)) {
                r = ACCEPT_FULL; // wait a second, then try again
            } else {
                struct epoll_event evs[8];
                int n = epoll_wait(watch.ep, evs, 8, ms);
                for (int i = 0; i < n && r == ACCEPT_NOTHING; i++) {
                    if (evs[i].data.u64 == UINT64_MAX) {
                        drain(watch.wake);
                        continue;
                    }
                    if (evs[i].data.u64 >= socks.size()) continue;
                    // A listener in error: wait before looking at it again.
                    if (evs[i].events != EPOLLIN) r = ACCEPT_FULL;
                    else r = accept_here(srv, socks[evs[i].data.u64], &con);
                }
            }
        }
        watchers--;
        g.lock();
        if (--reuse.inside == 0) reuse.gate_cv.notify_all();
        if (r == ACCEPT_DONE) {
            leave_idle();
            // A job handed to this thread meanwhile goes to another one; a
            // job no waiting thread is left for gets a thread of its own
            // (else it would wait for some other connection to end).
            while (reuse.jobs.size() > reuse.idle.size()) {
                thread_job orphan = reuse.jobs.back();
                if (spawn_connection_thread(orphan.arg, orphan.relay, &orphan.arg->con->thread) != 0) break;
                reuse.jobs.pop_back();
            }
            for (size_t i = 0; i < reuse.jobs.size() && i < reuse.idle.size(); i++)
                wake_thread(reuse.idle[reuse.idle.size() - 1 - i]);
            // The last watcher took a client: the main loop watches until a
            // thread waits again (at the connection limit too, to hold the
            // clients that come meanwhile).
            if (watchers == 0) httpd_wake_main_loop();
            connection_thread_arg *arg = static_cast<connection_thread_arg *>(malloc(sizeof(connection_thread_arg)));
            if (arg == nullptr) abort();
            arg->srv = srv;
            arg->con = con;
            *job = {arg, false};
            return true;
        }
        looked = last_look;
        if (r == ACCEPT_FULL && (me = find_idle(self)) != nullptr) me->full_wait = true;
    }
}

void *reusable_thread(void *first) {
    thread_job *start = static_cast<thread_job *>(first);
    thread_job job = *start;
    delete start;
    watch.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (watch.wake < 0) {
        // Without its wake-up the thread cannot wait: it serves this one
        // connection and ends.
        server *srv = job.arg->srv;
        bool was_full = false;
        connection_thread(job.arg, job.relay, &was_full);
        {
            std::lock_guard<std::mutex> g(reuse.lock);
            if (was_full) slot_freed(false);
        }
        pthread_detach(pthread_self());
        srv->connection_threads--;
        return nullptr;
    }
    for (;;) {
        server *srv = job.arg->srv;
        bool was_full = false;
        connection_thread(job.arg, job.relay, &was_full);
        std::unique_lock<std::mutex> g(reuse.lock);
        if (was_full) slot_freed(true);
        reuse.idle.push_back({pthread_self(), watch.wake, false});
        // Counted out only once it is on the idle list: the end of a run,
        // which waits for the count to reach 0, then always finds this
        // thread there and joins it. srv is not touched after this.
        srv->connection_threads--;
        if (!next_job(g, &job)) return nullptr;
    }
}

void *plain_thread(void *arg, bool relay) {
    server *srv = static_cast<connection_thread_arg *>(arg)->srv;
    bool was_full = false;
    connection_thread(static_cast<connection_thread_arg *>(arg), relay, &was_full);
    if (was_full) {
        std::lock_guard<std::mutex> g(reuse.lock);
        slot_freed(false);
    }
    srv->connection_threads--;
    return nullptr;
}

} // namespace

void *event_thread(void *arg) { return plain_thread(arg, false); }
void *event_qn_thread(void *arg) { return plain_thread(arg, true); }

void connection_threads_release_idle(void) {
    std::vector<idle_thread> idle;
    {
        std::lock_guard<std::mutex> g(reuse.lock);
        reuse.closing = true;
        idle.swap(reuse.idle);
        for (const idle_thread &t : idle) wake_thread(t);
    }
    for (const idle_thread &t : idle) pthread_join(t.id, nullptr);
    std::lock_guard<std::mutex> g(reuse.lock);
    reuse.closing = false;
}

void connection_acceptors_open(server *srv) {
    std::lock_guard<std::mutex> g(reuse.lock);
    if (reuse.gate_open) return;
    reuse.gate_sockets.clear();
    for (size_t i = 0; i < srv->srv_sockets.used; i++) {
        server_socket *s = srv->srv_sockets.ptr[i];
        if (!s->is_relay && s->fd != -1) reuse.gate_sockets.push_back(s);
    }
    if (reuse.gate_sockets.empty()) return;
    reuse.gate_srv = srv;
    reuse.gate_gen++;
    reuse.gate_open = true;
    acceptors_paused = false;
    for (const idle_thread &t : reuse.idle) wake_thread(t);
}

void connection_acceptors_close(void) {
    std::unique_lock<std::mutex> g(reuse.lock);
    if (!reuse.gate_open) return;
    reuse.gate_open = false;
    for (const idle_thread &t : reuse.idle) wake_thread(t);
    reuse.gate_cv.wait(g, [] { return reuse.inside == 0; });
    reuse.gate_srv = nullptr;
    reuse.gate_sockets.clear();
}

void connection_acceptors_pause(int paused) { acceptors_paused = paused != 0; }

void connection_set_accept_hook(void (*hook)(server *srv, server_socket *s, int stage)) { accept_hook = hook; }

int connection_acceptor_leading(void) { return watchers > 0 ? 1 : 0; }

namespace {

// Under sel_mutex: accepts one client of a relay listener: served when a
// slot is free, held when not, reset at once beyond its client's share.
connection *relay_accept(server *srv, server_socket *srv_socket) {
    sock_addr addr;
    int fd = accept_socket(srv, srv_socket, &addr);
    if (fd < 0) return nullptr;
    if (srv_shutdown || !connection_relay_share_left(srv, &addr)) {
        relay_reset(fd, relay_session_current());
        return nullptr;
    }
    srv->cur_fds++;
    if (srv->conns->used >= MAX_LIVE_CONNECTIONS) {
        hold_client(srv, fd, &addr, srv_socket);
        connections_rebalance(srv);
        return nullptr;
    }
    connection *con = connections_get_new_connection(srv);
    con->is_relay = 1;
    fill_record(srv, con, fd, srv_socket, &addr);
    return start_serving(srv, con);
}

} // namespace

connection *connection_accept(server *srv, server_socket *srv_socket) {
    if (srv_socket->is_relay) return relay_accept(srv, srv_socket);
    adapt_accept_deferral(srv, srv_socket, srv->conns->used + 1);
    if (srv->conns->used >= MAX_LIVE_CONNECTIONS) {
        // Every slot is taken: the client is held until one frees for it.
        sock_addr addr;
        int fd = accept_socket(srv, srv_socket, &addr);
        if (fd < 0) return nullptr;
        srv->cur_fds++;
        hold_client(srv, fd, &addr, srv_socket);
        connections_rebalance(srv);
        return nullptr;
    }
    connection *con = accept_into_pool(srv, srv_socket);
    if (con == nullptr) return nullptr;
    return start_serving(srv, con);
}

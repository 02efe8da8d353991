// Connections and their threads.
//
// Every accepted connection gets a record from a pool the server never
// shrinks and a detached thread of its own, which waits on a private event
// instance (at most a second at a time) and runs the state machine after
// every wake-up. The pool is changed only under sel_mutex: by accept (main
// loop or relay event thread) and by an ending thread. A thread's last touch
// of its record is its removal from the pool; after that the record may be
// handed to the next client at once.

#include "webserver/connections.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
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
#include "webserver/joblist.h"
#include "webserver/log.h"
#include "webserver/network.h"
#include "webserver/server.h"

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

void connection_joblist_append(server *srv, connection *con) {
    std::lock_guard<std::mutex> g(sel_mutex);
    joblist_append(srv, con);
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

int connection_reset(server *srv, connection *con) {
    plugins_call_connection_reset(srv, con);

    // A relay read blocks, so a relay socket is read only after an input event.
    con->is_readable = con->is_relay ? 0 : 1;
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

connection *connections_get_new_connection(server *srv) {
    connections *conns = srv->conns;
    if (conns->size == 0 || conns->used == conns->size) {
        size_t n = conns->size + POOL_GROW;
        conns->ptr = static_cast<connection **>(realloc(conns->ptr, n * sizeof(connection *)));
        if (conns->ptr == nullptr) abort();
        for (size_t i = conns->size; i < n; i++) conns->ptr[i] = connection_init(srv);
        conns->size = n;
    }
    connection *con = conns->ptr[conns->used];
    connection_reset(srv, con);
    con->ndx = (int)conns->used;
    conns->used++;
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
}

int connection_close(server *srv, connection *con) {
    fdevents *ev = con->is_relay ? con->ev_qn : con->ev;
    if (ev) {
        fdevent_event_del(ev, &con->fde_ndx, con->fd);
        fdevent_unregister(ev, con->fd);
    }
    int fd = con->fd;
    if (fd >= 0) {
        if (!con->is_relay && con->state != CON_STATE_ERROR) linger_then_close(fd);
        // Under the lock so that the shutdown pass never touches a
        // descriptor number that has been handed out again.
        std::lock_guard<std::mutex> g(sel_mutex);
        int rc = con->is_relay ? relay_close(fd, con->relay_session) : close(fd);
        if (rc != 0) log_error_write(srv, __FILE__, __LINE__, "sds", "(warning) close:", fd, strerror(errno));
        con->fd = -1;
    }
    srv->cur_fds--;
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
        int avail = 0;
        if (ioctl(con->fd, FIONREAD, &avail) != 0) {
            log_error_write(srv, __FILE__, __LINE__, "sd", "unexpected end-of-file:", con->fd);
            return -1;
        }
        // Nothing announced: one byte tells data from the end of input.
        amount = avail > 0 ? (size_t)avail : 1;
        if (amount > READ_MAX) amount = READ_MAX;
    }

    // Small reads go into the room left in the last chunk, so that a client
    // sending a byte at a time does not make a chunk per byte.
    buffer *b = nullptr;
    chunk *last = con->read_queue->last;
    if (last && last->type == MEM_CHUNK && last->mem->used > 0 && last->mem->size - last->mem->used >= amount) {
        b = last->mem;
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
        n = recv(con->fd, dst, amount, MSG_DONTWAIT);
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
    connection_joblist_append(srv, con);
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

void *connection_thread(connection_thread_arg *arg, bool relay) {
    server *srv = arg->srv;
    connection *con = arg->con;
    free(arg);
    con->thread_stop = 0;
    fdevents *ev = relay ? con->ev_qn : con->ev;

    while (!con->thread_stop) {
        int n = fdevent_poll(ev, 1000);
        if (n > 0) {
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
    if (relay) {
        fdevent_free(con->ev_qn);
        con->ev_qn = nullptr;
    } else {
        fdevent_free(con->ev);
        con->ev = nullptr;
    }
    con->state = CON_STATE_CONNECT;
    chunkqueue_reset(con->read_queue);
    con->request_count = 0;
    bool was_full;
    {
        std::lock_guard<std::mutex> g(sel_mutex);
        was_full = srv->conns->used >= MAX_LIVE_CONNECTIONS;
        connection_del(srv, con);
    }
    // From here on the record belongs to the pool.
    if (was_full) httpd_wake_main_loop();
    execNetCloseCallback(0);
    // The caller counts the thread out of srv->connection_threads.
    return nullptr;
}

} // namespace

void *event_thread(void *arg) {
    server *srv = static_cast<connection_thread_arg *>(arg)->srv;
    connection_thread(static_cast<connection_thread_arg *>(arg), false);
    srv->connection_threads--;
    return nullptr;
}
void *event_qn_thread(void *arg) {
    server *srv = static_cast<connection_thread_arg *>(arg)->srv;
    connection_thread(static_cast<connection_thread_arg *>(arg), true);
    srv->connection_threads--;
    return nullptr;
}

namespace {

// Starting a thread costs far more than serving a short request, so a
// thread whose connection has ended waits a while for the next connection
// before it exits. Each connection still has a thread of its own for its
// whole life; only the threads outlive their connections. A waiting thread
// holds nothing of any server run, and the end of a run ends the waiting
// threads and joins them (connection_threads_release_idle).
struct thread_job {
    connection_thread_arg *arg;
    bool relay;
};

struct reuse_state {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<thread_job> jobs;  // handed over, not yet taken
    std::vector<pthread_t> idle;  // threads waiting for a job
    bool closing = false;         // waiting threads are to end
};
// Never destroyed: a thread may still wait on it while the process exits
// (destroying a condition variable with waiters blocks for ever).
reuse_state &reuse = *new reuse_state;
std::mutex &reuse_lock = reuse.lock;
std::condition_variable &reuse_cv = reuse.cv;
std::deque<thread_job> &reuse_jobs = reuse.jobs;
std::vector<pthread_t> &reuse_idle = reuse.idle;
bool &reuse_closing = reuse.closing;

// How long an idle thread waits for a next connection.
constexpr auto REUSE_WAIT = std::chrono::seconds(5);

void *reusable_thread(void *first) {
    thread_job *start = static_cast<thread_job *>(first);
    thread_job job = *start;
    delete start;
    const pthread_t self = pthread_self();
    for (;;) {
        server *srv = job.arg->srv;
        connection_thread(job.arg, job.relay);
        std::unique_lock<std::mutex> g(reuse_lock);
        reuse_idle.push_back(self);
        // Counted out only once it is on the idle list: the end of a run,
        // which waits for the count to reach 0, then always finds this
        // thread there and joins it. srv is not touched after this.
        srv->connection_threads--;
        bool got = reuse_cv.wait_for(g, REUSE_WAIT, [] { return !reuse_jobs.empty() || reuse_closing; });
        auto it = std::find_if(reuse_idle.begin(), reuse_idle.end(), [&](pthread_t t) { return pthread_equal(t, self); });
        // Taken off the list by the end of a run, which joins this thread.
        if (it == reuse_idle.end()) return nullptr;
        reuse_idle.erase(it);
        if (!got || reuse_jobs.empty()) {
            // Nobody joins a thread that leaves on its own.
            pthread_detach(self);
            return nullptr;
        }
        job = reuse_jobs.front();
        reuse_jobs.pop_front();
    }
}

// Serves arg's connection on a waiting thread, or on a new one. 0, or the
// error of pthread_create.
int start_connection_thread(connection_thread_arg *arg, bool relay, pthread_t *thread) {
    {
        std::lock_guard<std::mutex> g(reuse_lock);
        // Only as many jobs as there are threads to take them.
        if (!reuse_closing && reuse_idle.size() > reuse_jobs.size()) {
            reuse_jobs.push_back({arg, relay});
            reuse_cv.notify_one();
            return 0;
        }
    }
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

} // namespace

void connection_threads_release_idle(void) {
    std::vector<pthread_t> idle;
    {
        std::lock_guard<std::mutex> g(reuse_lock);
        reuse_closing = true;
        idle.swap(reuse_idle);
        reuse_cv.notify_all();
    }
    for (pthread_t t : idle) pthread_join(t, nullptr);
    std::lock_guard<std::mutex> g(reuse_lock);
    reuse_closing = false;
}

connection *connection_accept(server *srv, server_socket *srv_socket) {
    int relay = srv_socket->is_relay;
    if (srv->conns->used >= MAX_LIVE_CONNECTIONS) {
        network_unwatch_listeners(srv, relay);
        return nullptr;
    }

    sock_addr addr;
    memset(&addr, 0, sizeof(addr));
    int fd;
    if (relay) {
        qns_sockaddr_in6 qaddr;
        int len = sizeof(qaddr);
        fd = QNS_accept(srv_socket->fd, &qaddr, &len);
        if (fd >= 0) qns_addr_to_sock_addr(&qaddr, &addr);
    } else {
        socklen_t len = sizeof(addr);
        fd = accept4(srv_socket->fd, &addr.plain, &len, SOCK_CLOEXEC);
    }
    if (fd < 0) {
        switch (errno) {
        case EMFILE:
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
        case ECONNABORTED:
        case EINTR:
            break;
        default:
            log_error_write(srv, __FILE__, __LINE__, "ssd", "accept failed:", strerror(errno), errno);
        }
        return nullptr;
    }

    srv->cur_fds++;
    connection *con = connections_get_new_connection(srv);
    con->fd = fd;
    con->is_relay = relay;
    con->relay_session = relay_session_current();
    con->is_readable = relay ? 0 : 1;
    con->fde_ndx = -1;
    con->state = CON_STATE_REQ_START;
    con->connection_start = srv->cur_ts;
    con->traffic_second = srv->cur_ts;
    con->remote_addr = addr;
    buffer *text = inet_ntop_cache_get_ip(srv, &addr);
    buffer_copy_string_buffer(con->remote_addr_buf, text);
    buffer_free(text);
    con->srv_socket = srv_socket;

    auto give_back = [&]() {
        if (relay) relay_close(fd, con->relay_session);
        else close(fd);
        con->fd = -1;
        srv->cur_fds--;
        connection_del(srv, con);
        return nullptr;
    };

    if (!relay) {
        // Responses go out in whole pieces (see the writer's MSG_MORE); a
        // delayed last segment would only add latency.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    if (fdevent_fcntl_set(nullptr, fd, relay) != 0) {
        log_error_write(srv, __FILE__, __LINE__, "ss", "fcntl failed: ", strerror(errno));
        return give_back();
    }
    fdevents *ev = relay ? fdevent_init_qns((size_t)srv->max_fds + 1, srv->event_handler)
                         : fdevent_init((size_t)srv->max_fds + 1, srv->event_handler);
    if (ev == nullptr || fdevent_register(ev, fd, connection_handle_fdevent, con) != 0) {
        fdevent_free(ev);
        log_error_write(srv, __FILE__, __LINE__, "sd", "cannot watch connection", fd);
        return give_back();
    }
    if (relay) con->ev_qn = ev;
    else con->ev = ev;
    fdevent_event_add(ev, &con->fde_ndx, fd, FDEVENT_IN);

    connection_thread_arg *arg = static_cast<connection_thread_arg *>(malloc(sizeof(connection_thread_arg)));
    arg->srv = srv;
    arg->con = con;
    // Counted before the thread takes it, so that a shutdown never misses it.
    srv->connection_threads++;
    int rc = start_connection_thread(arg, relay != 0, &con->thread);
    if (rc != 0) {
        srv->connection_threads--;
        free(arg);
        fdevent_free(ev);
        con->ev = con->ev_qn = nullptr;
        log_error_write(srv, __FILE__, __LINE__, "ss", "cannot start connection thread:", strerror(rc));
        return give_back();
    }
    if (srv->conns->used >= MAX_LIVE_CONNECTIONS) network_unwatch_listeners(srv, relay);
    return con;
}

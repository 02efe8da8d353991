// Listening sockets, the relay login and the socket writers.
//
// The login and the socket set-up run on the run thread before any other
// thread of the run exists. The writers run on connection threads and touch
// only their connection, its queue, the stat cache and the context's shared
// byte counter (atomically).

#include "webserver/network.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <netdb.h>
#include <new>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "qnlib/qnsdk.h"
#include "webserver/base.h"
#include "webserver/connections.h"
#include "webserver/fdevent.h"
#include "webserver/httpd_api.h"
#include "webserver/joblist.h"
#include "webserver/log.h"
#include "webserver/server.h"
#include "webserver/stat_cache.h"

namespace {

std::atomic<int> qn_connected{0};
char connect_unique_id[256];

enum { NETWORK_BACKEND_WRITE = 1 };
// File ranges go to a relay socket through the connection's own block of
// this size.
enum { FILE_BLOCK = 65536 };

// What the writer of the current call may send (set per call on the
// connection's own thread).
thread_local off_t write_budget = std::numeric_limits<off_t>::max();

// Copies src into a fixed field; false (nothing copied) when it does not fit.
template <size_t N>
bool copy_field(char (&dst)[N], const char *src) {
    size_t n = strlen(src);
    if (n >= N) return false;
    memcpy(dst, src, n + 1);
    return true;
}

bool read_file(const char *path, std::string *out) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return false;
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), f)) > 0) out->append(block, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

void fire_net_write(off_t n) { execNetWriteCallback((int64_t)n); }

// Sends all of [p, p+len) to a system socket. The socket may be blocking or
// not: every send asks not to wait, and a full socket buffer is waited for
// in steps of a second so that a stop or a time-out set by the main loop is
// seen. -1 on a real error, a stop, or when the client took nothing for
// longer than the write idle limit.
//
// more: further bytes of the response follow at once, so the kernel may hold
// this piece back to fill a segment (the sockets have Nagle's delay off).
int os_send_all(server *srv, connection *con, const char *p, size_t len, bool more) {
    time_t last_progress = srv->cur_ts;
    while (len > 0) {
        ssize_t r = send(con->fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
        if (r > 0) {
            p += r;
            len -= (size_t)r;
            last_progress = srv->cur_ts;
            connection_note_write_progress(con, r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (con->thread_stop || con->state == CON_STATE_ERROR) return -1;
            if (srv->cur_ts - last_progress > (time_t)con->conf.max_write_idle) return -1;
            struct pollfd pfd = {con->fd, POLLOUT, 0};
            poll(&pfd, 1, 1000);
            // The client may take bytes without the socket taking more.
            connection_note_write_progress(con, 0);
            continue;
        }
        return -1;
    }
    return 0;
}

// The same for a relay socket (blocking). Its send time-out of a second,
// taken over from the listener, stands in for the poll: each send returns
// what its client took within a second at most.
int qn_send_all(server *srv, connection *con, const char *p, size_t len) {
    time_t last_progress = srv->cur_ts;
    while (len > 0) {
        int r = QNS_send(con->fd, p, len, 0);
        if (r > 0) {
            p += r;
            len -= (size_t)r;
            last_progress = srv->cur_ts;
            connection_note_write_progress(con, r);
            if (con->thread_stop) return -1;
            continue;
        }
        if (r < 0 && errno == EAGAIN) {
            if (con->thread_stop || con->state == CON_STATE_ERROR) return -1;
            if (srv->cur_ts - last_progress > (time_t)con->conf.max_write_idle) return -1;
            connection_note_write_progress(con, 0);
            continue;
        }
        return -1;
    }
    return 0;
}

// Sends len bytes of ifd from start to a system socket with sendfile, under
// the same rules as os_send_all (the socket's send time-out of a second
// stands in for its poll). -1 on an error, a stop, the write idle limit, or
// when the file ends before the range does.
int os_sendfile_all(server *srv, connection *con, int ifd, off_t start, off_t len) {
    time_t last_progress = srv->cur_ts;
    off_t pos = start;
    while (len > 0) {
        size_t want = (size_t)std::min<off_t>(len, 1 << 30);
        ssize_t r = sendfile(con->fd, ifd, &pos, want);
        if (r > 0) {
            len -= r;
            fire_net_write(r);
            last_progress = srv->cur_ts;
            connection_note_write_progress(con, r);
            continue;
        }
        // The file shrank under us: what was promised cannot be sent.
        if (r == 0) return -1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (con->thread_stop || con->state == CON_STATE_ERROR) return -1;
            if (srv->cur_ts - last_progress > (time_t)con->conf.max_write_idle) return -1;
            struct pollfd pfd = {con->fd, POLLOUT, 0};
            poll(&pfd, 1, 1000);
            // The client may take bytes without the socket taking more.
            connection_note_write_progress(con, 0);
            continue;
        }
        return -1;
    }
    return 0;
}

int send_all(server *srv, connection *con, const char *p, size_t len, bool more) {
    return con->is_relay ? qn_send_all(srv, con, p, len) : os_send_all(srv, con, p, len, more);
}

// The same for a relay socket: the file goes through the connection's own
// block, FILE_BLOCK at a time.
int qn_sendfile_all(server *srv, connection *con, int ifd, off_t start, off_t len) {
    buffer_prepare_copy(con->scratch_buf, FILE_BLOCK);
    for (off_t pos = 0; pos < len;) {
        size_t want = (size_t)std::min<off_t>(FILE_BLOCK, len - pos);
        ssize_t r = pread(ifd, con->scratch_buf->ptr, want, start + pos);
        if (r <= 0 || qn_send_all(srv, con, con->scratch_buf->ptr, (size_t)r) != 0) return -1;
        fire_net_write(r);
        pos += r;
    }
    return 0;
}

// Sends len bytes of ifd from start; on a system socket the kernel moves
// them without a copy.
int sendfile_all(server *srv, connection *con, int ifd, off_t start, off_t len) {
    return con->is_relay ? qn_sendfile_all(srv, con, ifd, start, len) : os_sendfile_all(srv, con, ifd, start, len);
}

} // namespace

int64_t network_send_queued(const connection *con) {
    if (con->is_relay) return QNS_sendQueued(con->fd);
    int queued = 0;
    return ioctl(con->fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

namespace {

void close_socket(const server_socket *s) {
    if (s->is_relay) relay_close(s->fd, s->relay_session);
    else close(s->fd);
}

fdevents *instance_of(server *srv, int relay) { return relay ? srv->ev_qn : srv->ev; }

bool stop_requested() { return loop_end == 1 || srv_shutdown != 0; }

std::shared_mutex relay_session_mutex; // shared: closing a relay descriptor; exclusive: a new session
std::atomic<unsigned> relay_session{0};

// Called after a login and before the session's first descriptor exists.
void relay_session_begin() {
    std::unique_lock<std::shared_mutex> g(relay_session_mutex);
    relay_session++;
}
// The login blocks for as long as the broker and relay take (their
// time-outs are tens of seconds), so it runs on a helper thread while this
// one watches for a stop. A stop ends the session being set up: the tunnel
// client's disconnect interrupts every wait of a login in progress (one that
// comes before the login's session exists ends that session as it is made).
// It is repeated until the login returns, because a disconnect that is over
// before the login has even started has nothing to interrupt.
int login_unless_stopped(qnc_config *cfg) {
    struct login_state {
        std::mutex lock;
        std::condition_variable done_cv;
        bool done = false;
        int result = 0;
    } state;
    std::thread login([&state, cfg] {
        int r = QNS_connectServer(cfg);
        std::lock_guard<std::mutex> g(state.lock);
        state.result = r;
        state.done = true;
        state.done_cv.notify_all();
    });
    bool stopped = false;
    {
        std::unique_lock<std::mutex> g(state.lock);
        while (!state.done) {
            if (stop_requested()) {
                stopped = true;
                g.unlock();
                QNS_disconnectServer();
                g.lock();
                if (state.done) break;
            }
            state.done_cv.wait_for(g, std::chrono::milliseconds(100));
        }
    }
    login.join();
    if (stopped || stop_requested()) {
        // A login that completed just as the stop came is ended too.
        if (state.result == 1) QNS_disconnectServer();
        return 0;
    }
    return state.result;
}

} // namespace

unsigned relay_session_current(void) { return relay_session.load(); }

int relay_close(int fd, unsigned session) {
    std::shared_lock<std::shared_mutex> g(relay_session_mutex);
    return session == relay_session.load() ? QNS_close(fd) : 0;
}

int relay_reset(int fd, unsigned session) {
    std::shared_lock<std::shared_mutex> g(relay_session_mutex);
    return session == relay_session.load() ? QNS_reset(fd) : 0;
}

int relay_shutdown(int fd, unsigned session) {
    std::shared_lock<std::shared_mutex> g(relay_session_mutex);
    return session == relay_session.load() ? QNS_shutdown(fd, 2) : 0;
}

int relay_close_kqueue(int kq, unsigned session) {
    std::shared_lock<std::shared_mutex> g(relay_session_mutex);
    return session == relay_session.load() ? QNS_closeKqueue(kq) : 0;
}

int getQNConn(void) { return qn_connected; }

void qns_makeUniqueId(void) {
    char id[33] = "";
    QNS_make_unique_id(id);
    snprintf(connect_unique_id, sizeof(connect_unique_id), "%s", id);
}

int connect_qn(void) {
    QNS_init(nullptr);

    // The settings record is large; the run thread's stack is small.
    auto cfg = std::make_unique<qnc_config>();
    memset(cfg.get(), 0, sizeof(qnc_config));

    // A value that does not fit is refused: a cut password or account would
    // log into something else, or fail in a way nobody can explain.
    bool fits = copy_field(cfg->account, getQN_usr()) && copy_field(cfg->password, getQN_passwd()) &&
                copy_field(cfg->broker_url[0], getQN_broker()) && copy_field(cfg->unique_id, connect_unique_id);
    cfg->server_type = 2;
    cfg->broker_retry = 5;
    cfg->log_level = 0;
    cfg->timeout = 30;
    cfg->keepalive = 30;
    cfg->use_tls = 1;
    copy_field(cfg->cipher, QN_LOGIN_CIPHER);
    cfg->protocol_version = 1;
    cfg->verify = 1;

    int ok = 0;
    if (fits) {
        const char *ca = getQNCAFile();
        std::string pem;
        if (read_file(ca && ca[0] ? ca : QN_DEFAULT_CA_FILE, &pem)) {
            QNS_setCACertString(pem.c_str());
            QNS_setQNCACertString(pem.c_str());
            ok = login_unless_stopped(cfg.get());
        }
    }
    // The record held the password: leave nothing of it behind.
    explicit_bzero(cfg.get(), sizeof(qnc_config));

    if (ok == 1) {
        relay_session_begin();
        qn_connected = 1;
        char addr[128] = "";
        QNS_GetIPAddrStr(addr);
        execConnectCallback(addr);
        return 1;
    }
    execDisconnectCallback(0);
    qn_connected = 0;
    return -1;
}

int network_server_init(server *srv, const char *token, context_config *s) {
    std::string t(token ? token : "");
    size_t colon = t.rfind(':');
    if (colon == std::string::npos) {
        log_error_write(srv, __FILE__, __LINE__, "ss", "value of $SERVER[\"socket\"] has to be \"ip:port\".", token);
        return -1;
    }
    std::string host = t.substr(0, colon);
    std::string port_text = t.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        s->use_ipv6 = 1;
    }
    long port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') {
            port = -1;
            break;
        }
        port = port * 10 + (c - '0');
        if (port > 65535) break;
    }
    if (host.empty() || host[0] != '/') {
        if (port <= 0 || port > 65535) {
            log_error_write(srv, __FILE__, __LINE__, "sd", "port out of range:", (int)port);
            return -1;
        }
    }

    // The relay socket on the tunnel's stack.
    server_socket *relay = static_cast<server_socket *>(calloc(1, sizeof(server_socket)));
    relay->fd = QNS_socket(1, (int)port);
    relay->is_relay = 1;
    relay->relay_session = relay_session_current();
    relay->fde_ndx = -1;
    relay->is_ssl = s->is_ssl;
    relay->srv_token = buffer_init_string(token);
    relay->addr.ipv6.sin6_family = AF_INET6;
    relay->addr.ipv6.sin6_addr = in6addr_any;
    relay->addr.ipv6.sin6_port = htons((uint16_t)port);
    if (relay->fd < 0) {
        log_error_write(srv, __FILE__, __LINE__, "ss", "socket failed:", strerror(errno));
        buffer_free(relay->srv_token);
        free(relay);
        return -1;
    }
    // A client that gives up between readiness and accept must not block
    // the loop in accept.
    // Accepted connections take the listener's no-delay, as system sockets
    // have it: responses leave whole (see the relay writer), so a held last
    // segment would only wait for the client's delayed acknowledgement.
    if (QNS_setNoDelay(relay->fd, 1) != 0)
        log_error_write(srv, __FILE__, __LINE__, "s", "relay socket: no-delay not set");
    // And its send time-out of a second, as system sockets have theirs: a
    // send that waits for its client returns, so that the connection's
    // thread sees a stop, its write idle limit and what its client took.
    if (QNS_setSendTimeout(relay->fd, 1000) != 0)
        log_error_write(srv, __FILE__, __LINE__, "s", "relay socket: send time-out not set");
    if (QNS_listen(relay->fd, 20) != 0 || fdevent_fcntl_set_nonblock(relay->fd, 1) != 0) {
        log_error_write(srv, __FILE__, __LINE__, "ss", "listen failed: ", "relay socket");
        QNS_close(relay->fd);
        buffer_free(relay->srv_token);
        free(relay);
        return -1;
    }

    server_socket *direct = nullptr;
    if (getUseDirect() == 1 && port > 1024) {
        direct = static_cast<server_socket *>(calloc(1, sizeof(server_socket)));
        direct->fde_ndx = -1;
        direct->is_ssl = s->is_ssl;
        direct->srv_token = buffer_init_string(token);
        auto fail = [&](int fd) {
            if (fd >= 0) close(fd);
            buffer_free(direct->srv_token);
            free(direct);
            QNS_close(relay->fd);
            buffer_free(relay->srv_token);
            free(relay);
            return -1;
        };
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            log_error_write(srv, __FILE__, __LINE__, "ss", "socket failed:", strerror(errno));
            return fail(-1);
        }
        direct->fd = fd;
        srv->cur_fds = fd;
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
            log_error_write(srv, __FILE__, __LINE__, "ss", "socketsockopt failed:", strerror(errno));
            return fail(fd);
        }
        direct->addr.ipv4.sin_family = AF_INET;
        direct->addr.ipv4.sin_port = htons((uint16_t)port);
        if (host.empty()) {
            direct->addr.ipv4.sin_addr.s_addr = htonl(INADDR_ANY);
        } else {
            struct addrinfo hints, *res = nullptr;
            memset(&hints, 0, sizeof(hints));
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
            if (rc != 0 || res == nullptr) {
                log_error_write(srv, __FILE__, __LINE__, "sds", "gethostbyname failed: ", rc, host.c_str());
                if (res) freeaddrinfo(res);
                return fail(fd);
            }
            if (res->ai_family != AF_INET) {
                log_error_write(srv, __FILE__, __LINE__, "sd", "addr-type != AF_INET: ", res->ai_family);
                freeaddrinfo(res);
                return fail(fd);
            }
            direct->addr.ipv4.sin_addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
            freeaddrinfo(res);
        }
        if (bind(fd, &direct->addr.plain, sizeof(direct->addr.ipv4)) != 0) {
            log_error_write(srv, __FILE__, __LINE__, "sssds", "can't bind to port:", host.c_str(), "", (int)port,
                            strerror(errno));
            return fail(fd);
        }
        if (listen(fd, 1024) != 0) {
            log_error_write(srv, __FILE__, __LINE__, "ss", "listen failed: ", strerror(errno));
            return fail(fd);
        }
        if (fdevent_fcntl_set_nonblock(fd, 0) != 0) {
            log_error_write(srv, __FILE__, __LINE__, "ss", "fcntl failed:", strerror(errno));
            return fail(fd);
        }
        // Accepted sockets take these over from the listener, which saves
        // three calls per connection. Responses go out in whole pieces (see
        // the writer's MSG_MORE), so a delayed last segment would only add
        // latency; a blocking file send returns within a second when the
        // client takes nothing, and so does a read that waits for a next
        // request, so that the connection's thread sees a stop or its idle
        // limit.
        struct timeval second = {1, 0};
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof(second)) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof(second)) != 0) {
            log_error_write(srv, __FILE__, __LINE__, "ss", "socketsockopt failed:", strerror(errno));
            return fail(fd);
        }
    }

    auto append = [&](server_socket *sock) {
        if (srv->srv_sockets.used == srv->srv_sockets.size) {
            srv->srv_sockets.size += 4;
            srv->srv_sockets.ptr = static_cast<server_socket **>(
                realloc(srv->srv_sockets.ptr, srv->srv_sockets.size * sizeof(server_socket *)));
        }
        srv->srv_sockets.ptr[srv->srv_sockets.used++] = sock;
    };
    if (direct) append(direct);
    append(relay);
    return 0;
}

int network_init(server *srv) {
    if (connect_qn() != 1) return -1;

    buffer *b = buffer_init();
    buffer_copy_string_buffer(b, srv->srvconf.bindhost);
    buffer_append_string_len(b, CONST_STR_LEN(":"));
    buffer_append_long(b, srv->srvconf.port);
    int rc = network_server_init(srv, b->ptr, srv->config_storage[0]);
    buffer_free(b);
    if (rc != 0) return -1;

    srv->network_backend_write = network_write_chunkqueue_write;
    if (!buffer_is_empty(srv->srvconf.network_backend) && srv->srvconf.network_backend->used > 1 &&
        !buffer_is_equal_string(srv->srvconf.network_backend, CONST_STR_LEN("write"))) {
        log_error_write(srv, __FILE__, __LINE__, "sb", "server.network-backend has a unknown value:",
                        srv->srvconf.network_backend);
        return -1;
    }

    for (size_t i = 1; i < srv->config_context->used; i++) {
        data_config *dc = static_cast<data_config *>(srv->config_context->data[i]);
        if (dc->kind != COND_SERVER_SOCKET) continue;
        if (dc->op != COND_OP_EQ) {
            log_error_write(srv, __FILE__, __LINE__, "s", "only == is allowed for $SERVER[\"socket\"].");
            return -1;
        }
        bool exists = false;
        for (size_t j = 0; j < srv->srv_sockets.used; j++)
            if (buffer_is_equal(srv->srv_sockets.ptr[j]->srv_token, dc->pattern)) exists = true;
        if (!exists && network_server_init(srv, dc->pattern->ptr, srv->config_storage[i]) != 0) return -1;
    }
    return 0;
}

int network_register_fdevents(server *srv) {
    if (fdevent_reset(srv->ev) != 0) return -1;
    if (fdevent_reset(srv->ev_qn) != 0) return -1;
    for (size_t i = 0; i < srv->srv_sockets.used; i++) {
        server_socket *s = srv->srv_sockets.ptr[i];
        if (s->fd == -1) continue;
        fdevents *ev = instance_of(srv, s->is_relay);
        if (fdevent_register(ev, s->fd, network_server_handle_fdevent, s) != 0) return -1;
        fdevent_event_add(ev, &s->fde_ndx, s->fd, FDEVENT_IN);
        s->unwatched = 0;
    }
    return 0;
}

void network_unwatch_listeners(server *srv, int relay) {
    for (size_t i = 0; i < srv->srv_sockets.used; i++) {
        server_socket *s = srv->srv_sockets.ptr[i];
        if (s->fd == -1 || s->is_relay != relay || s->unwatched) continue;
        if (relay) QNS_eventDel(srv->ev_qn->qn_kqueue, s->fd, 1);
        else fdevent_event_del(srv->ev, &s->fde_ndx, s->fd);
        s->unwatched = 1;
    }
}

void network_watch_listeners(server *srv, int relay) {
    for (size_t i = 0; i < srv->srv_sockets.used; i++) {
        server_socket *s = srv->srv_sockets.ptr[i];
        if (s->fd == -1 || s->is_relay != relay || !s->unwatched) continue;
        fdevent_event_add(instance_of(srv, relay), &s->fde_ndx, s->fd, FDEVENT_IN);
        s->unwatched = 0;
    }
}

int network_watch_relay_listeners(server *srv, int max_wait_ms) {
    const long long now = steady_now_ms();
    long long wait = max_wait_ms;
    for (size_t i = 0; i < srv->srv_sockets.used; i++) {
        server_socket *s = srv->srv_sockets.ptr[i];
        if (s->fd == -1 || !s->is_relay) continue;
        const bool resting = s->accept_pause_ms > 0 && now < s->accept_resume_ms;
        if (resting) {
            wait = std::min(wait, s->accept_resume_ms - now);
            if (!s->unwatched) {
                QNS_eventDel(srv->ev_qn->qn_kqueue, s->fd, 1);
                s->unwatched = 1;
            }
        } else if (s->unwatched) {
            fdevent_event_add(srv->ev_qn, &s->fde_ndx, s->fd, FDEVENT_IN);
            s->unwatched = 0;
        }
    }
    return (int)std::max<long long>(wait, 1);
}

handler_result network_server_handle_fdevent(server *srv, void *ctx, int revents) {
    server_socket *s = static_cast<server_socket *>(ctx);
    if (revents != FDEVENT_IN) {
        log_error_write(srv, __FILE__, __LINE__, "sdd", "strange event for server socket", s->fd, revents);
        return HANDLER_ERROR;
    }
    connection_accept(srv, s);
    return HANDLER_GO_ON;
}

int network_close(server *srv) {
    for (size_t i = 0; i < srv->srv_sockets.used; i++) {
        server_socket *s = srv->srv_sockets.ptr[i];
        if (s->fd != -1) {
            fdevents *ev = instance_of(srv, s->is_relay);
            if (ev && s->fde_ndx != -1) {
                fdevent_event_del(ev, &s->fde_ndx, s->fd);
            }
            if (ev) fdevent_unregister(ev, s->fd);
            close_socket(s);
        }
        buffer_free(s->srv_token);
        free(s);
    }
    free(srv->srv_sockets.ptr);
    srv->srv_sockets.ptr = nullptr;
    srv->srv_sockets.used = srv->srv_sockets.size = 0;
    return 0;
}

namespace {

// The pieces of a response are gathered first and leave in one send where
// they fit: a header with a small body is one segment and one call. A relay
// socket sends every QNS_send at once (Nagle's delay is off on it), so a
// header sent alone there would leave without its body; a system socket
// would need a second call.
enum { GATHER_BYTES = 16384, GATHER_PIECES = 16 };

struct gather {
    std::unique_ptr<char[]> buf;
    size_t used = 0;
    struct piece {
        chunk *c;
        off_t len;
    } pieces[GATHER_PIECES];
    int count = 0;

    size_t room() const { return GATHER_BYTES - used; }
    // Room for len more bytes of a new piece (the buffer made on first use).
    bool fits(size_t len) {
        if (count == GATHER_PIECES || len > room()) return false;
        if (!buf) buf.reset(new (std::nothrow) char[GATHER_BYTES]);
        return buf != nullptr;
    }
    void add(chunk *c, const char *p, size_t len) {
        if (p != nullptr) memcpy(buf.get() + used, p, len);
        used += len;
        pieces[count++] = {c, (off_t)len};
    }
    // Sends what was gathered (more: as send_all); the pieces count as
    // written once it is out.
    int flush(server *srv, connection *con, chunkqueue *cq, bool more) {
        if (used > 0 && send_all(srv, con, buf.get(), used, more) != 0) return -1;
        for (int i = 0; i < count; ++i) {
            fire_net_write(pieces[i].len);
            pieces[i].c->offset += pieces[i].len;
            cq->bytes_out += pieces[i].len;
        }
        used = 0;
        count = 0;
        return 0;
    }
};

// Writes todo bytes of a memory chunk (cut: the traffic budget ends them).
int gather_write_mem(server *srv, connection *con, chunkqueue *cq, chunk *c, size_t todo, bool cut, gather &g) {
    if (g.fits(todo)) {
        g.add(c, c->mem->ptr + c->offset, todo);
        return 0;
    }
    if (g.flush(srv, con, cq, true) != 0 ||
        send_all(srv, con, c->mem->ptr + c->offset, todo, cut || c->next != nullptr) != 0)
        return -1;
    fire_net_write((off_t)todo);
    c->offset += (off_t)todo;
    cq->bytes_out += (int64_t)todo;
    return 0;
}

// Writes todo bytes of a file chunk from start, read from ifd.
int gather_write_file(server *srv, connection *con, chunkqueue *cq, chunk *c, int ifd, off_t start, off_t todo,
                      gather &g) {
    // The file's first bytes join what was gathered before it (the
    // response header), and leave with it.
    off_t sent = 0;
    if (todo > 0 && g.used > 0 && g.fits(1)) {
        size_t want = (size_t)std::min<off_t>((off_t)g.room(), todo);
        ssize_t r = pread(ifd, g.buf.get() + g.used, want, start);
        if (r <= 0) return -1;
        g.add(c, nullptr, (size_t)r);
        sent = r;
    }
    if (g.flush(srv, con, cq, sent < todo) != 0) return -1;
    if (sent == todo) return 0; // the gathered start was counted by the flush
    if (sendfile_all(srv, con, ifd, start + sent, todo - sent) != 0) return -1;
    c->offset += todo - sent;
    cq->bytes_out += todo - sent;
    return 0;
}

// The file sce describes, opened by its name; -1 with errno set when it
// cannot be opened or the name now names another file (replaced since its
// status was taken, whose length the header gave).
int open_described(const stat_cache_entry *sce) {
    int fd = open(sce->name->ptr, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != sce->st.st_dev || st.st_ino != sce->st.st_ino) {
        close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

// Walks the queue under the traffic budget; returns the chunks finished, or
// -1. A chunk cut short by the budget spends it, which ends the walk; a
// later call finishes it.
int write_chunk_walk(server *srv, connection *con, chunkqueue *cq, gather &g) {
    int finished = 0;
    off_t budget = write_budget;
    for (chunk *c = cq->first; c != nullptr; c = c->next) {
        if (budget <= 0) break;
        switch (c->type) {
        case MEM_CHUNK: {
            size_t len = c->mem->used ? c->mem->used - 1 : 0;
            if (len == 0 || (off_t)len <= c->offset) {
                finished++;
                continue;
            }
            size_t todo = len - (size_t)c->offset;
            bool cut = (off_t)todo > budget;
            if (cut) todo = (size_t)budget;
            if (gather_write_mem(srv, con, cq, c, todo, cut, g) != 0) return -1;
            budget -= (off_t)todo;
            if (!cut) finished++;
            continue;
        }
        case FILE_CHUNK: {
            // The entry the response header was made from, when its handler
            // left it with the connection; else the path's entry now.
            stat_cache_held looked_up(srv);
            const stat_cache_entry *sce = con->file_entry;
            if (sce == nullptr || !buffer_is_equal(sce->name, c->file.name)) {
                if (looked_up.get(con, c->file.name) != HANDLER_GO_ON) {
                    log_error_write(srv, __FILE__, __LINE__, "sb", strerror(errno), c->file.name);
                    return -1;
                }
                sce = looked_up.entry();
            }
            off_t start = c->file.start + c->offset;
            off_t todo = c->file.length - c->offset;
            bool cut = todo > budget;
            if (cut) todo = budget;
            if (start > sce->st.st_size) {
                log_error_write(srv, __FILE__, __LINE__, "sb", "file was shrinked:", c->file.name);
                return -1;
            }
            // The entry's own descriptor when it kept one: the file its
            // status was taken of.
            int ifd = sce->fd;
            if (ifd == -1) ifd = open_described(sce);
            if (ifd == -1) {
                log_error_write(srv, __FILE__, __LINE__, "ss", "open failed: ", strerror(errno));
                return -1;
            }
            int r = gather_write_file(srv, con, cq, c, ifd, start, todo, g);
            if (ifd != sce->fd) close(ifd);
            if (r != 0) return -1;
            budget -= todo;
            if (!cut) finished++;
            continue;
        }
        default:
            log_error_write(srv, __FILE__, __LINE__, "ds", c->type, "type not known");
            return -1;
        }
    }
    return g.flush(srv, con, cq, false) != 0 ? -1 : finished;
}

} // namespace

int network_write_chunkqueue_write(server *srv, connection *con, int fd, chunkqueue *cq) {
    (void)fd;
    gather g;
    return write_chunk_walk(srv, con, cq, g);
}

int network_write_chunkqueue(server *srv, connection *con, chunkqueue *cq) {
    off_t *shared = con->conf.global_bytes_per_second_cnt_ptr;
    if (con->conf.global_kbytes_per_second && shared &&
        __atomic_load_n(shared, __ATOMIC_RELAXED) > (off_t)con->conf.global_kbytes_per_second * 1024) {
        con->traffic_limit_reached = 1;
        return 1;
    }

    // A limit bounds what one call sends: the rest of a large response
    // waits for the next second instead of going out at once.
    off_t budget = std::numeric_limits<off_t>::max();
    if (con->conf.kbytes_per_second)
        budget = std::max<off_t>(0, (off_t)con->conf.kbytes_per_second * 1024 - con->bytes_written_cur_second);
    if (con->conf.global_kbytes_per_second && shared)
        budget = std::min<off_t>(budget, std::max<off_t>(0, (off_t)con->conf.global_kbytes_per_second * 1024 -
                                                                  __atomic_load_n(shared, __ATOMIC_RELAXED)));
    if (budget == 0) {
        con->traffic_limit_reached = 1;
        return 1;
    }
    write_budget = budget;

    int64_t before = cq->bytes_out;
    int ret;
    if (con->srv_socket && con->srv_socket->is_ssl) {
        ret = -1;
    } else {
        ret = srv->network_backend_write(srv, con, con->fd, cq);
    }
    if (ret >= 0) {
        chunkqueue_remove_finished_chunks(cq);
        ret = chunkqueue_is_empty(cq) ? 0 : 1;
    }
    off_t written = (off_t)(cq->bytes_out - before);
    con->bytes_written += written;
    con->bytes_written_cur_second += written;
    if (shared) __atomic_fetch_add(shared, written, __ATOMIC_RELAXED);

    if (con->conf.kbytes_per_second && con->bytes_written_cur_second >= (off_t)con->conf.kbytes_per_second * 1024) {
        con->traffic_limit_reached = 1;
    }
    return ret;
}

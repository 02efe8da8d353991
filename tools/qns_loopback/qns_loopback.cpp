// A stand-in for the relay tunnel client, for tests and local runs: the QNS_
// calls over ordinary Linux sockets. A relay socket is a system socket bound
// to the IPv6 loopback address, handed out as its descriptor plus
// QNS_FD_BASE; event queues are epoll instances. The login succeeds or fails
// as the test asks, and the link can be dropped to play a lost tunnel.

#include "tools/qns_loopback/qns_loopback.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <string>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Starts uninitialised; QNS_init moves it to ready, a successful login to connected, and a dropped
// link or a disconnect back to ready. It is atomic because most calls test it without taking the
// lock.
std::atomic<int> status{QNS_STATUS_NOT_INITIALISED};
std::atomic<int> login_ok{1};
std::atomic<int> login_count{0};
std::atomic<int> disconnect_count{0};
std::mutex lock; // the maps below and the last settings
// These sets, like the inner keys of watch, hold system numbers, so a caller's descriptor must go
// through to_os before any lookup. A number is in at most one of the two sets.
std::set<int> open_sockets;              // system descriptors handed out
std::set<int> ended_sockets;             // ended with the link, not yet closed by their owner
std::map<int, std::map<int, int>> watch; // epoll fd -> system fd -> 1 read | 2 write
qnc_config last_config;
std::string tunnel_address = "fd00::2";
std::atomic<int> accept_error{0};
std::atomic<long> accept_calls{0};
std::atomic<bool> kqueues_fail{false};

// Applies to sockets alone: event queue numbers are handed out as the plain epoll descriptor,
// without the offset.
int to_os(int fd) { return fd - QNS_FD_BASE; }

bool connected() { return status == QNS_STATUS_CONNECTED; }

// Ends every relay socket as a lost tunnel does: the peers see the end and
// every later call fails, but each descriptor stays reserved until its owner
// closes it, so a connection thread still using its number never reaches a
// socket that was opened since under the same number.
void close_all_locked() {
    // The caller must hold the lock, which is not recursive. Shutting a socket down also wakes a
    // thread blocked in it.
    for (int fd : open_sockets) {
        shutdown(fd, SHUT_RDWR);
        // The descriptor stays open, so epoll would not forget it by itself and would go on
        // reporting the hang-up. It has to be removed from each queue that watches it.
        for (auto &kq : watch)
            if (kq.second.erase(fd)) epoll_ctl(kq.first, EPOLL_CTL_DEL, fd, nullptr);
        ended_sockets.insert(fd);
    }
    open_sockets.clear();
}

// Brings epoll in line with the mask in watch; the caller holds the lock and has already changed
// the mask.
int apply_watch(int kq, int fd) {
    // QNS_eventAdd creates the map entry before this check, so an entry for a socket that is not
    // open is taken out again.
    if (!open_sockets.count(fd)) {
        watch[kq].erase(fd);
        return -1;
    }
    int mask = watch[kq][fd];
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.data.fd = fd;
    if (mask & 1) ev.events |= EPOLLIN;
    if (mask & 2) ev.events |= EPOLLOUT;
    if (mask == 0) {
        watch[kq].erase(fd);
        epoll_ctl(kq, EPOLL_CTL_DEL, fd, nullptr);
        return 0;
    }
    // Modifying fails when the descriptor is not yet in the queue, as on its first watch, and then
    // it is added.
    if (epoll_ctl(kq, EPOLL_CTL_MOD, fd, &ev) == 0) return 0;
    return epoll_ctl(kq, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : -1;
}

} // namespace

void qns_loopback_set_login_result(int ok) { login_ok = ok; }
int qns_loopback_login_count(void) { return login_count; }
int qns_loopback_disconnect_count(void) { return disconnect_count; }

void qns_loopback_last_config(qnc_config *out) {
    std::lock_guard<std::mutex> g(lock);
    *out = last_config;
}

void qns_loopback_drop_link(void) {
    std::lock_guard<std::mutex> g(lock);
    // The status falls before the sockets end, so a thread woken by the shutdown already finds the
    // link down. Ready, not uninitialised, lets the next login go ahead without another QNS_init.
    if (status == QNS_STATUS_CONNECTED) status = QNS_STATUS_READY;
    close_all_locked();
}

void qns_loopback_fail_accepts(int error) { accept_error = error; }
long qns_loopback_accept_calls(void) { return accept_calls; }
void qns_loopback_fail_kqueues(int fail) { kqueues_fail = fail != 0; }

int qns_loopback_open_socket_count(void) {
    std::lock_guard<std::mutex> g(lock);
    // Sockets that ended with the link are not counted, even while their owners have yet to close
    // them.
    return (int)open_sockets.size();
}

int QNS_init(void *mode) {
    (void)mode;
    status = QNS_STATUS_READY;
    return 1;
}

// The two certificate calls report success differently: this one returns 0 for an accepted
// certificate and 3 otherwise, the next returns 1 and 0. Both look just for the PEM marker and
// parse nothing.
int QNS_setCACertString(const char *pem) { return pem && strstr(pem, "BEGIN CERTIFICATE") ? 0 : 3; }
int QNS_setQNCACertString(const char *pem) { return pem && strstr(pem, "BEGIN CERTIFICATE") ? 1 : 0; }

int QNS_connectServer(qnc_config *config) {
    // A login before QNS_init or while already connected is turned away here and leaves the count
    // and the recorded settings alone. A login refused by the test's setting, further down, has
    // changed both.
    if (status != QNS_STATUS_READY || config == nullptr) return 0;
    login_count++;
    {
        std::lock_guard<std::mutex> g(lock);
        last_config = *config;
    }
    if (!login_ok) return 0;
    status = QNS_STATUS_CONNECTED;
    return 1;
}

int QNS_disconnectServer(void) {
    std::lock_guard<std::mutex> g(lock);
    disconnect_count++;
    close_all_locked();
    // A disconnect before QNS_init must not make the client look ready, so that state is kept. The
    // call is counted either way.
    if (status != QNS_STATUS_NOT_INITIALISED) status = QNS_STATUS_READY;
    return 0;
}

int QNS_GetConnectionStatus(void) { return status; }

char *QNS_GetIPAddrStr(char *buf) {
    // The buffer must hold at least 48 bytes. While the link is down the caller gets an empty
    // string.
    snprintf(buf, 48, "%s", connected() ? tunnel_address.c_str() : "");
    return buf;
}

// Writes 32 hex digits and a terminator, so out needs 33 bytes. The digits follow from the process
// id alone, so repeated calls in one process give the same id.
char *QNS_make_unique_id(char *out) {
    static const char hex[] = "0123456789abcdef";
    unsigned v = (unsigned)getpid() * 2654435761u;
    for (int i = 0; i < 32; i++) {
        out[i] = hex[v & 15];
        v = v * 1103515245u + 12345u;
    }
    out[32] = '\0';
    return out;
}

int QNS_socket(int type, int port) {
    if (!connected() || type != 1) return -1;
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Keeps the socket to IPv6, so the same port number stays free for an IPv4 listener.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons((uint16_t)port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> g(lock);
    open_sockets.insert(fd);
    return fd + QNS_FD_BASE;
}

int QNS_listen(int fd, int backlog) {
    if (!connected()) return -1;
    return listen(to_os(fd), backlog) == 0 ? 0 : -1;
}

// Each try is counted before any check, so refused and failing accepts show in the count too.
int QNS_accept(int fd, void *addr, int *addrlen) {
    accept_calls++;
    if (!connected() || addr == nullptr || addrlen == nullptr || *addrlen < 28) return -1;
    // Loaded once, so the value tested is the value put in errno even if the test changes it
    // meanwhile.
    if (int e = accept_error.load()) {
        // As the stack's accept when its descriptors are all taken: the
        // client stays queued, the listener stays readable.
        errno = e;
        return -1;
    }
    struct sockaddr_in6 peer;
    socklen_t len = sizeof(peer);
    int c = accept4(to_os(fd), reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) return -1;
    // The stack speaks the BSD layout: length byte, then a one-byte family.
    qns_sockaddr_in6 out;
    memset(&out, 0, sizeof(out));
    out.len = 28;
    out.family = 30;
    // Port and flow info are copied as they are, still in network byte order.
    out.port = peer.sin6_port;
    out.flowinfo = peer.sin6_flowinfo;
    memcpy(out.addr, &peer.sin6_addr, 16);
    out.scope_id = peer.sin6_scope_id;
    memcpy(addr, &out, sizeof(out));
    *addrlen = 28;
    std::lock_guard<std::mutex> g(lock);
    open_sockets.insert(c);
    return c + QNS_FD_BASE;
}

int QNS_send(int fd, const void *buf, size_t len, int flags) {
    (void)flags;
    if (!connected() || buf == nullptr) return -1;
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and could end the
    // process. The result may be less than len, and the caller sends the rest.
    ssize_t n = send(to_os(fd), buf, len, MSG_NOSIGNAL);
    return n < 0 ? -1 : (int)n;
}

int QNS_write(int fd, const void *buf, size_t len) { return QNS_send(fd, buf, len, 0); }

// The sender's address is not filled in. A result of 0 means that the peer has finished sending.
int QNS_recvfrom(int fd, void *buf, size_t len, int flags, void *from, int *fromlen) {
    (void)flags;
    (void)from;
    (void)fromlen;
    if (!connected() || buf == nullptr) return -1;
    ssize_t n = recv(to_os(fd), buf, len, 0);
    return n < 0 ? -1 : (int)n;
}

int QNS_read(int fd, void *buf, size_t len) { return QNS_recvfrom(fd, buf, len, 0, nullptr, nullptr); }

int QNS_close(int fd) {
    std::lock_guard<std::mutex> g(lock);
    int os = to_os(fd);
    if (open_sockets.erase(os)) {
        for (auto &kq : watch) kq.second.erase(os);
        // On Linux, close alone does not wake a thread blocked in accept or recv on this socket;
        // the shutdown does.
        shutdown(os, SHUT_RDWR);
        close(os);
    } else if (ended_sockets.erase(os)) {
        close(os);
    }
    return 0;
}

int QNS_reset(int fd) {
    std::lock_guard<std::mutex> g(lock);
    int os = to_os(fd);
    if (open_sockets.erase(os)) {
        for (auto &kq : watch) kq.second.erase(os);
        // Lingering for zero seconds makes close drop unsent data and send a reset. There is no
        // shutdown first, as in QNS_close, because that would begin an orderly end.
        struct linger abort = {1, 0};
        setsockopt(os, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        close(os);
    } else if (ended_sockets.erase(os)) {
        close(os);
    }
    return 0;
}

void QNS_closeAll(void) {
    std::lock_guard<std::mutex> g(lock);
    // The status stays as it is, so new sockets can be opened at once if the link is up.
    close_all_locked();
}

int QNS_setAsyncMode(int fd, int flag) {
    int os = to_os(fd);
    int fl = fcntl(os, F_GETFL);
    if (fl != -1) fcntl(os, F_SETFL, flag ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
    return 1;
}

int QNS_shutdown(int fd, int how) {
    std::lock_guard<std::mutex> g(lock);
    int os = to_os(fd);
    // A socket that ended with the link fails here although its descriptor is still open.
    if (!connected() || !open_sockets.count(os)) {
        errno = EBADF;
        return -1;
    }
    return shutdown(os, how);
}

int QNS_setSendTimeout(int fd, int ms) {
    if (!connected() || ms < 0) return -1;
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. Zero means no
    // timeout.
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return setsockopt(to_os(fd), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

int QNS_sendQueued(int fd) {
    if (!connected()) {
        errno = ENETDOWN;
        return -1;
    }
    int queued = 0;
    // For TCP this counts the bytes the peer has not yet acknowledged, including those already
    // sent.
    return ioctl(to_os(fd), SIOCOUTQ, &queued) == 0 ? queued : -1;
}

int QNS_setNoDelay(int fd, int flag) {
    if (!connected()) return -1;
    int value = flag ? 1 : 0;
    return setsockopt(to_os(fd), IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0 ? 0 : -1;
}

int QNS_kqueue(void) {
    if (!connected() || kqueues_fail) return -1;
    return epoll_create1(EPOLL_CLOEXEC);
}

int QNS_closeKqueue(int kq) {
    std::lock_guard<std::mutex> g(lock);
    // Forgotten under the same lock as the close, so close_all_locked never works on a queue
    // number that has been reused.
    watch.erase(kq);
    return close(kq) == 0 ? 0 : -1;
}

int QNS_eventAdd(int kq, int fd, int read) {
    if (!connected()) return -1;
    std::lock_guard<std::mutex> g(lock);
    int os = to_os(fd);
    // Adds one direction and keeps the other: read then write takes the mask from 1 to 3.
    watch[kq][os] |= read ? 1 : 2;
    return apply_watch(kq, os);
}

int QNS_eventDel(int kq, int fd, int read) {
    std::lock_guard<std::mutex> g(lock);
    int os = to_os(fd);
    auto it = watch.find(kq);
    if (it == watch.end() || !it->second.count(os)) return -1;
    // Clears one direction: 3 without read leaves 2. At 0, apply_watch drops the socket from the
    // queue, and a further delete returns -1.
    it->second[os] &= read ? ~1 : ~2;
    return apply_watch(kq, os);
}

int QNS_kevent(int kq, qns_event_mask *mask, int timeout_ms) {
    // Waits in slices so that a dropped link is noticed as the real tunnel
    // client notices it.
    int waited = 0;
    while (connected()) {
        // A timeout of 250 is waited as 100, 100 and 50; 0 polls once; a negative one waits until
        // an event or the loss of the link.
        int slice = timeout_ms < 0 ? 100 : std::min(100, timeout_ms - waited);
        if (slice < 0) slice = 0;
        struct epoll_event ev;
        int n = epoll_wait(kq, &ev, 1, slice);
        if (n == 1) {
            if (!connected()) return -1;
            int m = 0;
            // Epoll reports hang-ups and errors unasked. They count as readable, so the owner
            // reads and meets the end or the error.
            if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) m |= QNS_EVENT_READABLE;
            if (ev.events & EPOLLOUT) m |= QNS_EVENT_WRITABLE;
            if (mask) *mask = m;
            return ev.data.fd + QNS_FD_BASE;
        }
        if (n < 0 && errno != EINTR) return -1;
        waited += slice;
        if (timeout_ms >= 0 && waited >= timeout_ms) return -1;
    }
    return -1;
}

#pragma once
// A crowd of test clients that keep the server's connections busy, each in
// the same way, from the addresses a test names.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <cerrno>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tests/webserver/httpd_fixture.h"
#include "webserver/connections.h"
#include "webserver/plugin.h"
#include "webserver/server.h"

namespace httpd_test {

// A connection begun without waiting to the server's port from source: a
// 127.0.0.0/8 address, or "relay" for the loopback stand-in's relay socket
// (from [::1]). rcvbuf: a receive buffer that small (set before the
// handshake, so that the window offered stays small), or 0 for the
// system's. -1 when it could not even be begun.
inline int crowd_connect(int port, const std::string &source, int rcvbuf = 0) {
    const bool relay = source == "relay";
    int fd = socket(relay ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    int rc;
    if (relay) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons((uint16_t)port);
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    } else {
        sockaddr_in from{}, a{};
        from.sin_family = a.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        rc = bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from));
        if (rc == 0) rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }
    if (rc != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Clients that keep their connections busy in one way, and connect again
// reopen_after_ms (a tenth of a second unless told) after the server drops
// them, until the crowd is destroyed. A source of "relay" connects to the
// loopback stand-in's relay socket (from [::1]); any other is a 127.0.0.0/8
// address.
enum class Busy {
    Silent,        // nothing at all
    WrongPassword, // a wrong Basic password for /hello, again whenever answered
    TrickledHead,  // a request head, a byte at a time
    TrickledBody,  // a body of a large POST, a byte at a time
    TrickledPut,   // a body of a large WebDAV PUT to /dav/ with a length, a byte at a time
    TrickledChunkedPut, // the same with a chunked body (one large chunk)
    NeverReading,  // a GET of /large.bin with a receive buffer of 2 KiB, nothing of it read
    // The same with the system's receive buffer: its kernel acknowledges a
    // window's worth (tens of kilobytes) at once, then nothing.
    NeverReadingSystemBuffer,
    SlowReading,   // the same, read at SLOW_READ_BYTES every 250 ms (1,000 bytes a second)
};

// What a Busy::SlowReading client reads every 250 ms: 1,000 bytes a second,
// twice the rate below which a response counts as slow.
inline constexpr size_t SLOW_READ_BYTES = 250;

inline const char WRONG_PASSWORD[] = "Authorization: Basic YWxpY2U6Z3Vlc3M=\r\n"; // alice:guess
inline const char RIGHT_PASSWORD[] = "Authorization: Basic YWxpY2U6d29uZGVybGFuZA==\r\n"; // alice:wonderland

struct BusyCrowd {
    struct Member {
        std::string source;
        int fd = -1;
        std::string out; // still to send
        int64_t next_byte_ms = 0;
        int64_t reopen_ms = 0;
        int64_t next_read_ms = 0; // Busy::SlowReading: when it reads next
    };
    int port;
    Busy how;
    std::vector<Member> members;
    int64_t reopen_after_ms;
    std::atomic<bool> stop{false};
    std::atomic<int> drops{0}; // connections the server dropped
    std::thread thread;

    BusyCrowd(int port_, Busy how_, const std::vector<std::pair<std::string, int>> &groups,
              int64_t reopen_after_ms_ = 100)
        : port(port_), how(how_), reopen_after_ms(reopen_after_ms_) {
        for (const auto &[source, n] : groups)
            for (int i = 0; i < n; i++) members.push_back(Member{source, -1, "", 0, 0});
        for (Member &m : members) open(m);
        thread = std::thread([this] { run(); });
    }
    ~BusyCrowd() {
        stop = true;
        thread.join();
        for (Member &m : members)
            if (m.fd >= 0) close(m.fd);
    }

    std::string first_bytes() const {
        switch (how) {
        case Busy::Silent:
            return "";
        case Busy::WrongPassword:
            return get("/hello", WRONG_PASSWORD);
        case Busy::TrickledHead:
            return "GET /hello HTTP/1.1\r\nHost: test\r\n";
        case Busy::TrickledBody:
            return "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 1000000\r\n\r\n";
        case Busy::TrickledPut:
            return "PUT /dav/trickled.txt HTTP/1.1\r\nHost: test\r\nContent-Length: 1000000\r\n\r\n";
        case Busy::TrickledChunkedPut:
            return "PUT /dav/trickled.txt HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\nF4240\r\n";
        case Busy::NeverReading:
        case Busy::NeverReadingSystemBuffer:
        case Busy::SlowReading:
            return get("/large.bin");
        }
        return "";
    }

    // Whether its clients read only what they choose to, when they choose.
    bool reads_responses() const {
        return how == Busy::NeverReading || how == Busy::NeverReadingSystemBuffer || how == Busy::SlowReading;
    }

    void open(Member &m) const {
        const bool small = how == Busy::NeverReading || how == Busy::SlowReading;
        m.fd = crowd_connect(port, m.source, small ? 2048 : 0);
        if (m.fd < 0) return;
        m.out = first_bytes();
        m.next_byte_ms = 0;
    }

    // Sends what is due: a whole request, or one more byte of a trickle.
    void send_due(Member &m, int64_t now) {
        const bool trickle = how != Busy::Silent && how != Busy::WrongPassword && !reads_responses() && m.out.empty();
        if (trickle) {
            if (now < m.next_byte_ms) return;
            m.out = how == Busy::TrickledHead ? "X" : "b";
            m.next_byte_ms = now + 200;
        }
        if (m.out.empty()) return;
        ssize_t n = send(m.fd, m.out.data(), m.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) m.out.erase(0, (size_t)n);
    }

    void run() {
        while (!stop) {
            std::vector<pollfd> p;
            for (const Member &m : members)
                p.push_back({m.fd, (short)((reads_responses() ? 0 : POLLIN) | (m.out.empty() ? 0 : POLLOUT)), 0});
            // A dropped member's slot in the poll is skipped (fd -1); the
            // wait ends when the first of them is due to connect again.
            int64_t wait = 50;
            const int64_t before = steady_now_ms();
            for (const Member &m : members)
                if (m.fd < 0) wait = std::max<int64_t>(0, std::min(wait, m.reopen_ms - before));
            poll(p.data(), p.size(), (int)wait);
            const int64_t now = steady_now_ms();
            for (size_t i = 0; i < members.size(); i++) {
                Member &m = members[i];
                if (m.fd < 0) {
                    if (now < m.reopen_ms) continue;
                    open(m);
                    continue;
                }
                // A client that never reads learns of its end by a reset
                // only; one that reads slowly reads on its own time.
                bool read_due = (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
                if (how == Busy::SlowReading) read_due = now >= m.next_read_ms;
                if ((how == Busy::NeverReading || how == Busy::NeverReadingSystemBuffer) && read_due) {
                    close(m.fd);
                    m.fd = -1;
                    m.reopen_ms = now + reopen_after_ms;
                    drops++;
                    continue;
                }
                if (read_due) {
                    char b[4096];
                    m.next_read_ms = now + 250;
                    ssize_t n = recv(m.fd, b, reads_responses() ? SLOW_READ_BYTES : sizeof(b), MSG_DONTWAIT);

                    if (n > 0) {
                        // A refused guess: the next one.
                        if (how == Busy::WrongPassword) m.out += first_bytes();
                    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        close(m.fd);
                        m.fd = -1;
                        m.reopen_ms = now + reopen_after_ms;
                        drops++;
                        continue;
                    }
                }
                send_due(m, now);
            }
        }
    }
};

// The server of the running test, taken by a module's once-a-second hook
// (the "probe" module), so that a test can look at its connections.
inline std::atomic<server *> probed_server{nullptr};
inline void *probe_init(void) { return calloc(1, sizeof(plugin_data)); }
inline handler_result probe_trigger(server *srv, void *) {
    probed_server = srv;
    return HANDLER_GO_ON;
}
inline handler_result probe_cleanup(server *, void *p_d) {
    probed_server = nullptr;
    free(p_d);
    return HANDLER_GO_ON;
}
inline int probe_plugin_init(plugin *p) {
    p->version = PLUGIN_VERSION;
    p->name = buffer_init_string("probe");
    p->init = probe_init;
    p->cleanup = probe_cleanup;
    p->handle_trigger = probe_trigger;
    return 0;
}

// Connections being served.
inline size_t live_connections() {
    std::lock_guard<std::mutex> g(sel_mutex);
    server *srv = probed_server;
    return srv ? srv->conns->used : 0;
}

// Connections being served to clients of the given sources (addresses that
// connect to the direct socket, and "relay" for any relay connection), in
// the given state, or in any when there is none. Any other client is left
// out; a slot that a waiting thread has taken for a client it is about to
// accept counts for that client once its address is filled in.
inline size_t waiting_in(const std::vector<std::pair<std::string, int>> &sources,
                         std::optional<connection_state> state = std::nullopt) {
    std::lock_guard<std::mutex> g(sel_mutex);
    server *srv = probed_server;
    size_t n = 0;
    for (size_t i = 0; srv && i < srv->conns->used; i++) {
        const connection *c = srv->conns->ptr[i];
        if (!c->slot_ready || (state && c->state != *state)) continue;
        for (const auto &[source, count] : sources) {
            in_addr a{};
            if (source == "relay" ? c->is_relay != 0
                                  : !c->is_relay && c->remote_addr.plain.sa_family == AF_INET &&
                                        inet_pton(AF_INET, source.c_str(), &a) == 1 &&
                                        c->remote_addr.ipv4.sin_addr.s_addr == a.s_addr) {
                n++;
                break;
            }
        }
    }
    return n;
}

} // namespace httpd_test

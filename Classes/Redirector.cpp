/*
 * Answers plain HTTP requests with a redirect to the node's path on the server port, from one
 * background thread. start opens the listener and hands it to run, which polls the listener, the
 * clients and a wake descriptor that stop writes to. Each client's bytes go through a
 * RedirectLineReader, and its verdict decides when the reply is sent. The node and server port are
 * guarded by the mutex and read afresh for each reply, so start can change them while the thread
 * runs.
 */
#include "Classes/Redirector.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Classes/InterfaceAddresses.h"
#include "Classes/NodeName.h"

namespace tarn {

namespace {

using Clock = std::chrono::steady_clock;

// After the reply the client gets this long to read it and close, so that
// closing on bytes it sent after its blank line does not reset the reply away.
constexpr std::chrono::milliseconds kLingerAfterReply{2000};

struct Client {
    int fd;
    RedirectLineReader reader;
    Clock::time_point connected;
    Clock::time_point last; // the last byte, or the connection
    bool answered = false;
};

// The HTTP date in the C locale, whatever the process's locale says.
std::string httpDate(std::time_t now) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// Reads errno, so call it before close() or anything else that may overwrite it.
void report(const char *what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
}

} // namespace

Redirector::Redirector(RedirectorConfig config) : config_(std::move(config)), serverPort_(config_.serverPort) {
    if (!config_.localAddress) config_.localAddress = GetIPAddresses;
}

Redirector::~Redirector() { stop(); }

Redirector &Redirector::shared() {
    static Redirector redirector;
    return redirector;
}

// Without a local address there is nowhere to point, hence the 503. With port 8080 and node demo
// the Location ends in :8080/demo/.
std::string Redirector::reply(const std::optional<std::string> &address, uint16_t serverPort,
                              const std::string &node, std::time_t now) {
    const std::string date = "Date: " + httpDate(now) + "\r\n";
    if (!address) return "HTTP/1.1 503 Service Unavailable\r\n" + date + "Connection: close\r\n\r\n";
    return "HTTP/1.1 301 Moved Permanently\r\n" + date + "Location: http://" + *address + ":" +
           std::to_string(serverPort) + "/" + node + "/\r\nConnection: close\r\n\r\n";
}

bool Redirector::start(const std::string &node, uint16_t serverPort) {
    // The node goes into the Location header unescaped, so it is checked before being stored; a
    // refused one leaves the current node in use.
    if (!isValidNodeName(node)) return false;
    std::lock_guard lock(mutex_);
    node_ = node;
    if (serverPort != 0) serverPort_ = serverPort;
    // Already running: the new node and port serve from the next reply on, while a changed listen
    // port waits for stop and a new start.
    if (thread_.joinable()) return true;

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        report("sv:socket");
        return false;
    }
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(config_.port);
    if (::inet_pton(AF_INET, config_.bindAddress.c_str(), &addr.sin_addr) != 1 ||
        ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        report("sv:bind");
        ::close(listener);
        return false;
    }
    if (::listen(listener, 128) != 0) {
        report("sv:listen");
        ::close(listener);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    // Asked back from the socket because a configured port of 0 lets the kernel choose.
    port_ = ntohs(addr.sin_port);

    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        report("sv:eventfd");
        ::close(listener);
        return false;
    }
    // The thread gets both descriptors by value, since stop clears wake_ under the lock. run
    // closes the listener; stop closes the wake descriptor.
    thread_ = std::thread([this, listener, wake = wake_] { run(listener, wake); });
    return true;
}

// The thread is moved out under the lock but joined outside it: run takes the same mutex for each
// reply, so joining with it held could deadlock. A second call finds nothing joinable and returns.
void Redirector::stop() {
    std::thread thread;
    int wake = -1;
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        thread = std::move(thread_);
        wake = wake_;
        wake_ = -1;
        port_ = 0;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    thread.join();
    ::close(wake);
}

void Redirector::setListenPort(uint16_t port) {
    std::lock_guard lock(mutex_);
    config_.port = port;
}

bool Redirector::running() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
}

uint16_t Redirector::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

std::string Redirector::currentNode() const {
    std::lock_guard lock(mutex_);
    return node_;
}

uint16_t Redirector::currentServerPort() const {
    std::lock_guard lock(mutex_);
    return serverPort_;
}

void Redirector::run(int listener, int wake) {
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    // Out of descriptors, the pending connection waits a little for a slot
    // rather than waking the loop at once again.
    Clock::time_point listenerPausedUntil{};
    // Fills the gap with the last client. Loops that call this go from high to low, so the moved
    // one has already been handled: closing 1 of 0 to 3 moves 3 into its place.
    const auto closeClient = [&](size_t i) {
        ::close(clients[i].fd);
        clients[i] = clients.back();
        clients.pop_back();
    };

    for (;;) {
        const auto now = Clock::now();
        // Drop clients past their limit, and wait no longer than the next one.
        auto wait = std::chrono::milliseconds(1000);
        for (size_t i = clients.size(); i-- > 0;) {
            const Client &c = clients[i];
            auto end = c.last + (c.answered ? std::min(kLingerAfterReply, config_.idleLimit) : config_.idleLimit);
            // The head limit counts from the connection, so a client sending slowly cannot stay
            // past it by renewing its idle time.
            if (!c.answered) end = std::min(end, c.connected + config_.headLimit);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
            if (left <= std::chrono::milliseconds(0)) {
                closeClient(i);
            } else {
                wait = std::min(wait, left);
            }
        }

        fds.clear();
        // Slot 0 is the wake descriptor, slot 1 the listener, and client i sits at i + 2.
        fds.push_back({wake, POLLIN, 0});
        const bool acceptNow = now >= listenerPausedUntil;
        if (!acceptNow) wait = std::min(wait, std::chrono::milliseconds(100));
        fds.push_back({listener, static_cast<short>(acceptNow ? POLLIN : 0), 0});
        for (const Client &c : clients) fds.push_back({c.fd, POLLIN, 0});
        // wait was cut down to whole milliseconds, so 1 is added to keep poll from waking just
        // before a limit.
        if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count()) + 1) < 0) {
            if (errno == EINTR) continue;
            report("sv:poll");
            break;
        }
        if (fds[0].revents) break;

        // Clients first: the table's indices match fds[2..] only until it changes.
        for (size_t i = clients.size(); i-- > 0;) {
            if (!fds[i + 2].revents) continue;
            Client &c = clients[i];
            char buf[4096];
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            c.last = Clock::now();
            // After the reply, input is read only to be thrown away until the client closes or
            // fails.
            if (c.answered) {
                if (n <= 0) closeClient(i);
                continue;
            }
            RedirectLineReader::Verdict verdict;
            if (n > 0) {
                verdict = c.reader.feed(std::string_view(buf, static_cast<size_t>(n)));
            } else if (n == 0) {
                verdict = c.reader.end();
            } else {
                verdict = RedirectLineReader::Verdict::Close;
            }
            if (verdict == RedirectLineReader::Verdict::More) continue;
            if (verdict == RedirectLineReader::Verdict::Answer) {
                const std::string text =
                    reply(config_.localAddress(), currentServerPort(), currentNode(), std::time(nullptr));
                // A fresh socket's send buffer takes the short reply whole.
                if (::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()) &&
                    n > 0 && ::shutdown(c.fd, SHUT_WR) == 0) {
                    // Reached only when the whole reply went out, the sending side is shut and the
                    // client had not ended its own; otherwise the client is closed at once.
                    c.answered = true;
                    continue;
                }
            }
            closeClient(i);
        }

        if (fds[1].revents) {
            // Takes waiting connections until accept4 has none left, which relies on the listener
            // being non-blocking.
            for (;;) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    if (errno != EAGAIN && errno != EWOULDBLOCK) {
                        listenerPausedUntil = Clock::now() + std::chrono::milliseconds(100);
                    }
                    break;
                }
                // Accepted and then closed, so that it does not stay queued and keep waking poll.
                if (clients.size() >= config_.maxClients) {
                    std::fputs("sv:too many client\n", stderr);
                    ::close(fd);
                    continue;
                }
                const auto at = Clock::now();
                clients.push_back({fd, {}, at, at});
            }
        }
    }

    // run owns the listener and the client sockets, so they are closed here on either way out of
    // the loop.
    for (const Client &c : clients) ::close(c.fd);
    ::close(listener);
}

} // namespace tarn

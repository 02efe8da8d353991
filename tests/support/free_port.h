#pragma once
// Ports for test servers to listen on, out of the way of the connections
// that tests running beside them open.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <utility>

namespace httpd_test {

// Where test servers take their ports: below the kernel's range for
// outgoing connections' local ports (or above it when there is no room
// below), so that a connection made by a test running beside this one (curl,
// a browser, a peer) cannot take the port between its pick and the server's
// bind. The first and last port, or {0, 0} when no such room exists. The
// browser tests' setup picks by the same rule (listeningPortRange).
inline std::pair<int, int> listening_port_range() {
    int low = 32768, high = 60999;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
        fclose(f);
    }
    if (low - 1 >= 11024) return {10000, low - 1};
    if (high + 1 <= 64535) return {high + 1, 65535};
    return {0, 0};
}

// Whether a stream socket can bind the port on the given loopback address.
inline bool bindable(int family, int port) {
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    } else {
        int one = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons((uint16_t)port);
        rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }
    close(fd);
    return rc == 0;
}

// A port free on both 127.0.0.1 and [::1], from listening_port_range(); -1
// when none was found.
inline int free_port() {
    static std::mt19937 pick{std::random_device{}()};
    static std::mutex pick_lock;
    auto [first, last] = listening_port_range();
    for (int attempt = 0; attempt < 200; attempt++) {
        int port;
        if (first == 0) { // no room outside the outgoing range: the kernel's pick
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(a);
            bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
            port = ntohs(a.sin_port);
            close(fd);
        } else {
            std::lock_guard<std::mutex> hold(pick_lock);
            port = std::uniform_int_distribution<int>(first, last)(pick);
        }
        if (port > 1024 && bindable(AF_INET, port) && bindable(AF_INET6, port)) return port;
    }
    return -1;
}

} // namespace httpd_test

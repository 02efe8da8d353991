#pragma once
// A whole server run inside the test process: configuration, served and
// upload folders, the relay login through the loopback stand-in (relay
// sockets on [::1]), direct mode on 127.0.0.1, and a raw-socket HTTP client.

#include <functional>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"
#include "tools/qns_loopback/qns_loopback.h"
#include "tools/test_handler/mod_testhandler.h"
#include "webserver/connections.h"
#include "webserver/httpd_api.h"
#include "webserver/server.h"

namespace httpd_test {

inline std::atomic<int> connect_calls{0};
inline std::atomic<int> disconnect_calls{0};
inline std::atomic<int> last_disconnect_arg{-1};

inline const char *on_connect(const char *addr) {
    connect_calls++;
    return addr;
}
inline int on_disconnect(int v) {
    last_disconnect_arg = v;
    disconnect_calls++;
    return v;
}

inline const plugin_registration test_modules[] = {{"testhandler", mod_testhandler_plugin_init}};

// Polls cond every 50 ms for up to the given seconds; its last answer. The
// default is a ceiling for a loaded machine (servers started under the
// sanitizers beside a full parallel suite have taken over 20 s), not the
// time anything is expected to take.
inline bool eventually(const std::function<bool()> &cond, int seconds = 120) {
    for (int i = 0; i < seconds * 20; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

// One client connection; every read waits at most `timeout_s` seconds. A
// direct one comes from the loopback address `source` when given (any of
// 127.0.0.0/8, so that tests can play several client addresses); relay ones
// all come from [::1].
struct Client {
    int fd = -1;
    std::string pending; // bytes received beyond the last response

    explicit Client(int port, bool relay = false, int timeout_s = 15, const char *source = nullptr) {
        if (relay) {
            fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons((uint16_t)port);
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) reset();
        } else {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons((uint16_t)port);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            if (source && (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
                           bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0))
                reset();
            else if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
                reset();
        }
        if (fd >= 0) {
            timeval tv{timeout_s, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
    }
    ~Client() { reset(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    bool ok() const { return fd >= 0; }

    bool send_all(const std::string &s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += (size_t)n;
        }
        return true;
    }

    // Reads more bytes into pending; false at the end of input, an error or
    // the time-out.
    bool fill() {
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        pending.append(buf, (size_t)n);
        return true;
    }

    struct Response {
        std::string status_line; // empty when none arrived
        std::string headers;
        std::string body;
        int status = 0;
        std::string header(const std::string &name) const {
            std::string needle = "\r\n" + name + ": ";
            size_t p = headers.find(needle);
            if (p == std::string::npos) return "";
            size_t e = headers.find("\r\n", p + needle.size());
            return headers.substr(p + needle.size(), e - p - needle.size());
        }
    };

    // One response with a Content-Length body (or none, for HEAD).
    Response response(bool head = false) {
        Response r;
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return r;
        std::string head_text = pending.substr(0, end);
        pending.erase(0, end + 4);
        size_t eol = head_text.find("\r\n");
        r.status_line = head_text.substr(0, eol);
        r.headers = eol == std::string::npos ? "" : head_text.substr(eol);
        if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
        std::string cl = r.header("Content-Length");
        size_t len = head || cl.empty() ? 0 : std::stoul(cl);
        while (pending.size() < len)
            if (!fill()) return r;
        r.body = pending.substr(0, len);
        pending.erase(0, len);
        return r;
    }

    // True when the server closes the connection (everything it still sends
    // is appended to pending).
    bool closed_by_server() {
        char buf[4096];
        while (true) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
            pending.append(buf, (size_t)n);
        }
    }
};

// The process-wide settings of a run whose files live in dir.
// modules: the request handlers of the run (default: the test handler).
inline void configure_run(const TempDir &dir, const std::string &config, bool direct,
                          const std::vector<plugin_registration> *modules = nullptr) {
    dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIBdGVzdA==\n-----END CERTIFICATE-----\n");
    dir.write("httpd.conf", config);
    setHttpdConf(dir.file("httpd.conf").c_str());
    setUseDirect(direct ? 1 : 0);
    setParam("account", "password", "https://broker.test/qn");
    setQNCAFile(dir.file("ca.pem").c_str());
    setConnecCallback(on_connect);
    setDisconnectCallback(on_disconnect);
    if (modules) httpd_set_extra_modules(modules->data(), modules->size());
    else httpd_set_extra_modules(test_modules, 1);
    httpd_retry_seconds = 1;
}

// A server run with the test handler, serving `dir/www`, uploads in
// `dir/uploads`.
struct RunningHttpd {
    TempDir dir;
    int port = -1;
    std::thread thread;

    explicit RunningHttpd(const std::string &extra_config = "", bool direct = true, bool wait = true,
                          const std::vector<plugin_registration> *modules = nullptr) {
        std::filesystem::create_directories(dir.file("www"));
        std::filesystem::create_directories(dir.file("uploads"));
        dir.write("www/index.txt", "served file\n");
        port = free_port();
        configure_run(dir,
                      "server.document-root = \"" + dir.file("www") + "\"\n" + "server.port = " + std::to_string(port) +
                          "\n" + "server.upload-dirs = ( \"" + dir.file("uploads") + "\" )\n" +
                          "server.errorlog = \"" + dir.file("error.log") + "\"\n" + extra_config,
                      direct, modules);
        setUploadTempDir(dir.file("uploads").c_str());
        thread = std::thread([] { createHttpd(nullptr); });
        if (wait) {
            EXPECT_TRUE(wait_listening(true)) << "the relay socket never listened";
        }
        if (wait && direct) {
            EXPECT_TRUE(wait_listening(false)) << "the direct socket never listened";
        }
    }
    ~RunningHttpd() { stop(); }

    void stop() {
        if (!thread.joinable()) return;
        stopHttpd(nullptr);
        thread.join();
    }

    bool wait_listening(bool relay, int seconds = 20) const {
        for (int i = 0; i < seconds * 20; i++) {
            Client c(port, relay);
            if (c.ok()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string error_log() const { return read_file(dir.file("error.log")); }

    size_t upload_files() const {
        size_t n = 0;
        for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(dir.file("uploads"))) n++;
        return n;
    }
};

inline std::string get(const std::string &path, const std::string &extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

} // namespace httpd_test

#pragma once
// The Bonjour redirector: a plain TCP listener (port 8082 unless moved) that answers every
// HTTP request with a permanent redirect to the web server's local page port
// (8080 unless moved) under the device's node path, so that a browser which picked the phone from
// its Bonjour list lands on the real server.
//
// One thread polls the listener and up to 1,024 clients, all non-blocking.
// A client is answered once it has sent a line of exactly two characters (the
// blank line that ends a request head); the request itself is never looked at
// or logged, since its headers may carry credentials.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Classes/RedirectLineReader.h"

namespace tarn {

struct RedirectorConfig {
    uint16_t port = 8082;           // 0: any free port (tests)
    std::string bindAddress = "0.0.0.0";
    uint16_t serverPort = 8080;     // where the redirect points
    size_t maxClients = 1024;
    std::chrono::milliseconds idleLimit{10000};
    // A client's whole request head must be in this long after it connected,
    // however steadily it trickles: else a byte now and then keeps a slot.
    std::chrono::milliseconds headLimit{10000};
    // The address the redirect names: the device's local IPv4 address. With
    // none, clients are told the service is unavailable.
    std::function<std::optional<std::string>()> localAddress;
};

class Redirector {
public:
    explicit Redirector(RedirectorConfig config = {});
    ~Redirector();
    Redirector(const Redirector &) = delete;
    Redirector &operator=(const Redirector &) = delete;

    // The process's one redirector, stopped when the process exits.
    static Redirector &shared();

    // Listens and starts the thread. While it runs, a later start only takes
    // the new node name and server port (0 keeps the one in use). False for a
    // node name that is not valid, or when the port cannot be had (the reason
    // is printed).
    bool start(const std::string &node, uint16_t serverPort = 0);
    void stop();
    // The port the next start listens on (0: any free port).
    void setListenPort(uint16_t port);
    bool running() const;
    uint16_t port() const; // the bound port while running

    // The whole reply to one client, as sent.
    static std::string reply(const std::optional<std::string> &address, uint16_t serverPort,
                             const std::string &node, std::time_t now);

private:
    void run(int listener, int wake);
    std::string currentNode() const;
    uint16_t currentServerPort() const;

    RedirectorConfig config_;
    mutable std::mutex mutex_;
    std::string node_;
    uint16_t serverPort_;
    std::thread thread_;
    int wake_ = -1;
    uint16_t port_ = 0;
};

} // namespace tarn

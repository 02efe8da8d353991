#pragma once
// Announces a service on the local network by multicast DNS through the Avahi
// daemon. Where no daemon answers (no system bus, no avahi-daemon), publishing
// says so once on standard error and does nothing: the app works without it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace platform::net {

class BonjourService {
public:
    enum class State { Idle, Registering, Published, Failed, NoDaemon };

    // name: the instance name ("Tarnwick@iPhone-node01"); type: "_http._tcp";
    // domain: "local" or empty for the default.
    BonjourService(std::string name, std::string type, std::string domain, uint16_t port);
    // Withdraws the service.
    ~BonjourService();
    BonjourService(const BonjourService &) = delete;
    BonjourService &operator=(const BonjourService &) = delete;

    // Starts publishing; the daemon confirms later (state() becomes Published,
    // or the name is changed on a collision). False when no daemon answers.
    bool publish();
    void withdraw();
    State state() const;
    // The name in use: the given one, or the alternative after a collision.
    std::string name() const;

private:
    struct Avahi;
    std::string name_, type_, domain_;
    uint16_t port_;
    std::unique_ptr<Avahi> avahi_;
};

} // namespace platform::net

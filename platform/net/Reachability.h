#pragma once
// Whether the network can be reached, from the state of the machine's network
// interfaces: an interface that is up, running and has an address other than
// loopback or link-local counts. Wireless and wired interfaces are the local
// network (the Wi-Fi kind); point-to-point and cellular modem interfaces are
// the carrier kind. The statuses are read again on a timer of the main run
// loop, and a change is posted as kReachabilityChangedNotification on the
// main thread. Tests set the statuses themselves.

#include "platform/core/RunLoop.h"

#include <optional>
#include <string>
#include <vector>

namespace platform::net {

enum class NetworkStatus { NotReachable = 0, ReachableViaCarrierDataNetwork = 1, ReachableViaWiFiNetwork = 2 };

inline constexpr char kReachabilityChangedNotification[] = "kNetworkReachabilityChangedNotification";

// One interface as the kernel reports it.
struct InterfaceState {
    std::string name;
    bool up = false;
    bool running = false;
    bool loopback = false;
    bool pointToPoint = false;
    bool wireless = false;
    bool routableAddress = false; // an IPv4 address, or an IPv6 one that is not link-local
};

struct ReachabilityStatuses {
    NetworkStatus remoteHost = NetworkStatus::NotReachable;
    NetworkStatus internet = NetworkStatus::NotReachable;
    NetworkStatus localWiFi = NetworkStatus::NotReachable;
    bool operator==(const ReachabilityStatuses &) const = default;
};

// The statuses that a set of interfaces gives.
ReachabilityStatuses statusesFromInterfaces(const std::vector<InterfaceState> &interfaces);
// The machine's interfaces now (getifaddrs, /sys/class/net for wireless ones).
std::vector<InterfaceState> currentInterfaces();

class Reachability {
public:
    static Reachability &shared();
    Reachability() = default;
    ~Reachability();
    Reachability(const Reachability &) = delete;
    Reachability &operator=(const Reachability &) = delete;

    // The host whose reachability remoteHostStatus() tells. No name lookup
    // is made: the host counts as reachable whenever the internet does.
    void setHostName(const std::string &host) { host_ = host; }
    const std::string &hostName() const { return host_; }

    // Starts or stops watching (main thread).
    void setNetworkStatusNotificationsEnabled(bool enabled);
    // Reads the interfaces again; posts the change notification when a
    // status changed. Main thread.
    void refresh();

    NetworkStatus remoteHostStatus() const { return statuses_.remoteHost; }
    NetworkStatus internetConnectionStatus() const { return statuses_.internet; }
    NetworkStatus localWiFiConnectionStatus() const { return statuses_.localWiFi; }

    // Tests and the command line: fixed statuses in place of the interfaces
    // (nothing: the interfaces again). A change is posted at once.
    void setOverride(std::optional<ReachabilityStatuses> statuses);

    static constexpr int64_t kPollMs = 2000;

private:
    void apply(const ReachabilityStatuses &statuses);
    std::string host_;
    std::optional<ReachabilityStatuses> override_;
    ReachabilityStatuses statuses_;
    bool read_ = false;
    TimerId timer_ = 0;
};

// All three statuses of one kind, for tests and the command line.
ReachabilityStatuses uniformStatuses(NetworkStatus status);

} // namespace platform::net

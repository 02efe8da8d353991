/*
 * Derives three network statuses from the machine's interfaces and posts a notification when they
 * change. The timer, setOverride and enabling notifications all lead to refresh, which takes the
 * override or a new interface reading and hands it to apply. apply stores the statuses and
 * compares them with the last ones. No lock guards this state, so it belongs to the main thread.
 */
#include "platform/net/Reachability.h"

#include "platform/core/NotificationCenter.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <map>

namespace platform::net {

ReachabilityStatuses statusesFromInterfaces(const std::vector<InterfaceState> &interfaces) {
    bool local = false, carrier = false;
    for (const auto &i : interfaces) {
        if (!i.up || !i.running || i.loopback || !i.routableAddress) continue;
        // ppp0 counts as carrier by its name and a tunnel by its point-to-point flag; eth0 is
        // local. A wireless interface is local even if one of these tests matches.
        const bool modem = i.pointToPoint || i.name.rfind("wwan", 0) == 0 || i.name.rfind("rmnet", 0) == 0 ||
                           i.name.rfind("ppp", 0) == 0;
        if (modem && !i.wireless) carrier = true;
        else local = true;
    }
    ReachabilityStatuses s;
    // Local wins when both kinds are present.
    s.internet = local     ? NetworkStatus::ReachableViaWiFiNetwork
                 : carrier ? NetworkStatus::ReachableViaCarrierDataNetwork
                           : NetworkStatus::NotReachable;
    s.remoteHost = s.internet;
    s.localWiFi = local ? NetworkStatus::ReachableViaWiFiNetwork : NetworkStatus::NotReachable;
    return s;
}

std::vector<InterfaceState> currentInterfaces() {
    std::map<std::string, InterfaceState> byName;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        // getifaddrs gives an entry per address, so an interface can appear several times. The map
        // merges them, and routableAddress, once set, is not cleared by a later entry.
        InterfaceState &s = byName[a->ifa_name];
        s.name = a->ifa_name;
        s.up = (a->ifa_flags & IFF_UP) != 0;
        s.running = (a->ifa_flags & IFF_RUNNING) != 0;
        s.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        s.pointToPoint = (a->ifa_flags & IFF_POINTOPOINT) != 0;
        if (!a->ifa_addr) continue;
        if (a->ifa_addr->sa_family == AF_INET) {
            s.routableAddress = true;
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr);
            if (!IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
                s.routableAddress = true;
        }
    }
    freeifaddrs(list);
    std::vector<InterfaceState> out;
    for (auto &[name, s] : byName) {
        struct stat st {};
        s.wireless = stat(("/sys/class/net/" + name + "/wireless").c_str(), &st) == 0;
        out.push_back(s);
    }
    return out;
}

ReachabilityStatuses uniformStatuses(NetworkStatus status) { return {status, status, status}; }

Reachability &Reachability::shared() {
    static Reachability reachability;
    return reachability;
}

Reachability::~Reachability() {
    // The timer's callback holds this and must not outlive it.
    if (timer_) RunLoop::main().cancel(timer_);
}

void Reachability::setNetworkStatusNotificationsEnabled(bool enabled) {
    // A timer_ of 0 means none is running, so enabling twice keeps one timer but still reads the
    // statuses at once.
    if (enabled && !timer_) {
        timer_ = RunLoop::main().scheduleRepeating(kPollMs, [this] { refresh(); });
    } else if (!enabled && timer_) {
        RunLoop::main().cancel(timer_);
        timer_ = 0;
    }
    if (enabled) refresh();
}

void Reachability::refresh() {
    apply(override_ ? *override_ : statusesFromInterfaces(currentInterfaces()));
}

void Reachability::setOverride(std::optional<ReachabilityStatuses> statuses) {
    override_ = statuses;
    refresh();
}

void Reachability::apply(const ReachabilityStatuses &statuses) {
    // The first reading counts as a change even when it equals the initial NotReachable values.
    // The new statuses are stored before the post, so observers that ask already get them.
    const bool changed = !read_ || !(statuses == statuses_);
    statuses_ = statuses;
    read_ = true;
    if (changed) NotificationCenter::defaultCenter().post(kReachabilityChangedNotification);
}

} // namespace platform::net

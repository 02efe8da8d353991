/*
 * Keeps one process-wide table of the IPv4 interfaces that are up and answers with the address in
 * its second slot. GetIPAddresses rebuilds the table on each call, and the other functions reset
 * or copy it under the same lock.
 */
#include "Classes/InterfaceAddresses.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>

namespace tarn {

namespace {
// The rebuild and the read of slot 1 happen under one lock: the main thread
// and worker threads (page generation, the redirector) both ask.
std::mutex gTableMutex;
InterfaceAddressTable gTable;

// The caller must already hold gTableMutex; locking it again here would deadlock, as a std::mutex
// is not recursive.
void clearLocked() {
    for (int i = 0; i < kMaxAddrs; ++i) {
        gTable.if_names[i].clear();
        gTable.ip_names[i].clear();
        gTable.ip_addrs[i] = 0;
    }
    gTable.nextAddr = 0;
}
} // namespace

void InitAddresses() {
    std::lock_guard lock(gTableMutex);
    // Only the fill position goes back to 0; the old entries stay until clearLocked wipes them.
    gTable.nextAddr = 0;
}

void FreeAddresses() {
    std::lock_guard lock(gTableMutex);
    clearLocked();
}

std::optional<std::string> GetIPAddresses() {
    std::lock_guard lock(gTableMutex);
    clearLocked();
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) {
        std::perror("getifaddrs failed");
        return std::nullopt;
    }
    std::string previous;
    for (ifaddrs *ifa = list; ifa && gTable.nextAddr < kMaxAddrs; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_name) continue;
        std::string name = ifa->ifa_name;
        // An alias such as eth0:1 is cut to eth0, so it counts as a repeat when it directly
        // follows that interface.
        if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
        if (name == previous) continue;
        // Remembered before the IFF_UP test, so an interface that is down also uses up its name.
        // Only neighbouring entries are compared.
        previous = name;
        if (!(ifa->ifa_flags & IFF_UP)) continue;
        const auto *sin = reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        const int slot = gTable.nextAddr++;
        gTable.if_names[slot] = name;
        gTable.ip_names[slot] = std::string(text).substr(0, 79);
        gTable.ip_addrs[slot] = sin->sin_addr.s_addr;
    }
    ::freeifaddrs(list);
    // Slot 0 is passed over: a list of lo and then eth0 yields eth0's address, and lo alone yields
    // nothing.
    if (gTable.nextAddr < 2) return std::nullopt;
    return gTable.ip_names[1];
}

InterfaceAddressTable addressTableSnapshot() {
    std::lock_guard lock(gTableMutex);
    return gTable;
}

} // namespace tarn

#pragma once
// The process-wide table of up IPv4 interfaces, in the order the system lists
// them, one slot per interface (aliases of the same interface share one).

#include <cstdint>
#include <optional>
#include <string>

namespace tarn {

inline constexpr int kMaxAddrs = 32;

struct InterfaceAddressTable {
    std::string if_names[kMaxAddrs];
    std::string ip_names[kMaxAddrs];
    uint32_t ip_addrs[kMaxAddrs] = {}; // network byte order
    int nextAddr = 0;
};

void InitAddresses();
void FreeAddresses();
// Rebuilds the table and returns the address of the second slot; nothing when
// fewer than two slots were filled or the lookup failed.
std::optional<std::string> GetIPAddresses();
// A copy of the table as last built.
InterfaceAddressTable addressTableSnapshot();

} // namespace tarn

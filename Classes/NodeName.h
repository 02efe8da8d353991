#pragma once
// The node name names the device on the relay: its links in the served tree,
// its paths and URLs, its Bonjour service. Wherever one enters the app (typed,
// from the account service, from the stored settings) it must be letters,
// digits and "-", 6 to 32 of them, so that it can go into any of those places
// as it stands.

#include <string_view>

namespace tarn {

inline constexpr size_t kNodeNameMin = 6;
inline constexpr size_t kNodeNameMax = 32;

bool isValidNodeName(std::string_view name);

} // namespace tarn

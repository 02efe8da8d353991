#pragma once
// What the account screens ask of the application delegate, which sits
// above them (it owns the server): the restart in a new relay region and the
// index page after an account change. Server control fills these in when it
// starts observing; until then the requests do nothing. Main thread only.

#include <functional>

namespace tarn {

struct AccountHooks {
    // A running server is stopped and started again; a stopped one stays so.
    std::function<void()> changeToQNServerConnetion;
    // Writes the index page again for the current account.
    std::function<void()> createIndexHtmlFile;
};

AccountHooks &accountHooks();

// The reachability monitor's change notification and its payload: the
// internet status as a decimal ("0" none, "1" cellular, "2" Wi-Fi).
inline constexpr const char *kReachabilityChangedNotification = "kNetworkReachabilityChangedNotification";
inline constexpr const char *kReachabilityStatusKey = "status";

} // namespace tarn

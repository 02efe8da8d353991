#pragma once
// Push notifications without a push service: a registration is recorded (the
// types asked for, and how often), and answered on the main run loop with
// this install's device token, 32 random bytes made at the first
// registration and kept in the given file. Nothing is ever delivered.

#include "platform/core/PostToken.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace platform::misc {

enum RemoteNotificationType : int { kRemoteNotificationBadge = 1, kRemoteNotificationSound = 2, kRemoteNotificationAlert = 4 };

class PushRegistration {
public:
    static PushRegistration &shared();
    // Where the token is kept (a 0600 file); empty: a token only for this run.
    void setTokenFile(std::string path) { tokenFile_ = std::move(path); }

    using Token = std::array<uint8_t, 32>;
    std::function<void(const Token &)> didRegister;
    std::function<void(const std::string &error)> didFailToRegister;

    void registerForRemoteNotificationTypes(int types);
    int registeredTypes() const { return types_; }
    int registrations() const { return registrations_; }
    // Forgets what was recorded (tests).
    void reset();

private:
    std::string tokenFile_;
    int types_ = 0;
    int registrations_ = 0;
    PostToken handOffs_;
};

} // namespace platform::misc

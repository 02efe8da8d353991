/*
 * Answers a registration with a device token read from the token file, or made anew when the file
 * does not hold exactly 32 bytes. The answer is posted to the main run loop, so the handlers are
 * looked up when it runs and not when the call is made.
 */
#include "platform/misc/Push.h"

#include "platform/core/AtomicFile.h"
#include "platform/core/RunLoop.h"

#include <fstream>
#include <iterator>
#include <random>

namespace platform::misc {

PushRegistration &PushRegistration::shared() {
    static PushRegistration push;
    return push;
}

// tokenFile_ stays set, so a token kept there outlives the reset.
void PushRegistration::reset() {
    types_ = 0;
    registrations_ = 0;
    didRegister = nullptr;
    didFailToRegister = nullptr;
}

void PushRegistration::registerForRemoteNotificationTypes(int types) {
    types_ = types;
    ++registrations_;
    Token token{};
    bool have = false;
    if (!tokenFile_.empty()) {
        std::ifstream in(tokenFile_, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() == token.size()) {
            std::copy(bytes.begin(), bytes.end(), token.begin());
            have = true;
        }
    }
    std::string error;
    if (!have) {
        std::random_device random;
        for (auto &b : token) b = static_cast<uint8_t>(random());
        // A token that could not be written is not handed out: the error goes to didFailToRegister
        // instead.
        if (!tokenFile_.empty() &&
            writeFileAtomically(tokenFile_, std::string(token.begin(), token.end()), 0600) != 0)
            error = "the device token could not be kept";
    }
    RunLoop::main().post(handOffs_, [this, token, error] {
        if (!error.empty()) {
            if (didFailToRegister) didFailToRegister(error);
        } else if (didRegister) {
            didRegister(token);
        }
    });
}

} // namespace platform::misc

#pragma once
// Typed access to the settings of the register: plain keys in the user
// defaults, secret keys in the secure store. A key never written reads as its
// neutral value.

#include "Classes/SettingsKeys.h"
#include "platform/core/Defaults.h"
#include "platform/core/SecureStore.h"

#include <optional>
#include <string>
#include <string_view>

namespace tarn {

class Settings {
public:
    Settings(platform::Defaults &defaults, platform::SecureStore &secure);
    // Over the app's standard stores.
    static Settings &shared();

    static const SettingKey *find(std::string_view key);
    static bool isSecret(std::string_view key);

    bool boolForKey(std::string_view key) const;
    int64_t integerForKey(std::string_view key) const;
    double floatForKey(std::string_view key) const;
    std::optional<std::string> stringForKey(std::string_view key) const;
    // True when a value is stored under key, whatever it is.
    bool hasValue(std::string_view key) const;

    void setBool(std::string_view key, bool value);
    void setInteger(std::string_view key, int64_t value);
    void setFloat(std::string_view key, double value);
    // 0 or the errno of a failed secure-store write.
    int setString(std::string_view key, const std::string &value);
    void removeObject(std::string_view key);

    // Moves secret values stored in the plain store by an earlier version
    // into the secure store and removes them from the plain one. A value
    // already in the secure store is newer and is kept. A value that could
    // not be stored securely stays where it is. Returns how many were moved.
    int migrateSecrets();

private:
    platform::Defaults &defaults_;
    platform::SecureStore &secure_;
};

} // namespace tarn

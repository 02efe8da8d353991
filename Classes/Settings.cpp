/*
 * Routes each settings call to one of two stores. String access, hasValue and removeObject ask
 * isSecret, which looks the key up in kSettingKeys, and go to the secure store for a secret key or
 * to the plain defaults otherwise. Bool, integer and float access goes straight to the defaults.
 * migrateSecrets moves secret values that still lie in the defaults.
 */
#include "Classes/Settings.h"

namespace tarn {

Settings::Settings(platform::Defaults &defaults, platform::SecureStore &secure) : defaults_(defaults), secure_(secure) {}

// The local static is built on the first call, and C++ does that once even when threads call
// together.
Settings &Settings::shared() {
    static Settings settings(platform::Defaults::standard(), platform::SecureStore::standard());
    return settings;
}

const SettingKey *Settings::find(std::string_view key) {
    for (const auto &k : kSettingKeys)
        if (k.name == key) return &k;
    return nullptr;
}

// A key without a row in the register counts as plain, so its strings go to the defaults.
bool Settings::isSecret(std::string_view key) {
    const SettingKey *k = find(key);
    return k && k->secret;
}

bool Settings::boolForKey(std::string_view key) const { return defaults_.boolForKey(std::string(key)); }

int64_t Settings::integerForKey(std::string_view key) const { return defaults_.integerForKey(std::string(key)); }

double Settings::floatForKey(std::string_view key) const { return defaults_.doubleForKey(std::string(key)); }

std::optional<std::string> Settings::stringForKey(std::string_view key) const {
    if (isSecret(key)) return secure_.get(std::string(key));
    return defaults_.stringForKey(std::string(key));
}

bool Settings::hasValue(std::string_view key) const {
    if (isSecret(key)) return secure_.get(std::string(key)).has_value();
    return defaults_.hasKey(std::string(key));
}

void Settings::setBool(std::string_view key, bool value) { defaults_.setBool(std::string(key), value); }

void Settings::setInteger(std::string_view key, int64_t value) { defaults_.setInteger(std::string(key), value); }

void Settings::setFloat(std::string_view key, double value) { defaults_.setDouble(std::string(key), value); }

int Settings::setString(std::string_view key, const std::string &value) {
    if (isSecret(key)) return secure_.set(std::string(key), value);
    defaults_.setString(std::string(key), value);
    return 0;
}

void Settings::removeObject(std::string_view key) {
    if (isSecret(key)) {
        secure_.remove(std::string(key));
        return;
    }
    defaults_.removeObject(std::string(key));
}

int Settings::migrateSecrets() {
    int moved = 0;
    for (const auto &k : kSettingKeys) {
        if (!k.secret) continue;
        const std::string key(k.name);
        if (!defaults_.hasKey(key)) continue;
        // With a secure value already there, the plain copy is dropped below without being
        // counted.
        if (!secure_.get(key)) {
            std::optional<std::string> value = defaults_.stringForKey(key);
            if (!value) value = std::string(); // a non-text value: the key is still cleared from the plain store
            // Stored before the removal: when the write fails the plain copy stays, and the next
            // call tries again.
            if (secure_.set(key, *value) != 0) continue;
            ++moved;
        }
        defaults_.removeObject(key);
    }
    defaults_.synchronize(); // the moved secrets leave the plain file now, not after the write delay
    return moved;
}

} // namespace tarn

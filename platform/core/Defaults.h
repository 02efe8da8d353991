#pragma once
// The user-defaults store: one flat dictionary of typed values that survives
// restarts. A key never written reads as its neutral value (NO, 0, 0.0, no
// text). Every change is written at once, atomically, as JSON.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

class Defaults {
public:
    // The store kept in file (created on the first write).
    explicit Defaults(std::string file);

    // The process-wide store; open() points it at the app's file.
    static Defaults &standard();
    void open(const std::string &file);

    bool boolForKey(const std::string &key) const;
    int64_t integerForKey(const std::string &key) const;
    double doubleForKey(const std::string &key) const;
    std::optional<std::string> stringForKey(const std::string &key) const;
    bool hasKey(const std::string &key) const;
    std::vector<std::string> keys() const;

    void setBool(const std::string &key, bool value);
    void setInteger(const std::string &key, int64_t value);
    void setDouble(const std::string &key, double value);
    void setString(const std::string &key, const std::string &value);
    void removeObject(const std::string &key);

    // 0 or the errno of the last failed write.
    int lastWriteError() const;

private:
    Defaults() = default;
    void load();
    void save();

    mutable std::mutex mutex_;
    std::string file_;
    nlohmann::json values_ = nlohmann::json::object();
    int lastError_ = 0;
};

} // namespace platform

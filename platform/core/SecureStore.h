#pragma once
// Secrets under their key names, kept apart from the user defaults in a file
// of mode 0600 inside a folder of mode 0700, written atomically. Values are
// never logged; nothing here prints a value.

#include <mutex>
#include <optional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace platform {

class SecureStore {
public:
    // folder holds the one file "secrets.json".
    explicit SecureStore(std::string folder);
    ~SecureStore();
    SecureStore(const SecureStore &) = delete;
    SecureStore &operator=(const SecureStore &) = delete;

    static SecureStore &standard();
    void open(const std::string &folder);

    std::optional<std::string> get(const std::string &key) const;
    // 0 or an errno value.
    int set(const std::string &key, const std::string &value);
    int remove(const std::string &key);

    std::string filePath() const;

private:
    SecureStore();
    void load();
    int save();

    mutable std::mutex mutex_;
    std::string folder_;
    // Behind a pointer, so that the many files that read settings need not
    // compile the JSON library.
    std::unique_ptr<nlohmann::json> values_;
};

} // namespace platform

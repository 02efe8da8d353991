#pragma once
// Named broadcasts. Observers are called synchronously on the posting thread,
// in the order they registered; an observer that touches the interface posts
// that work to the main run loop itself.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace platform {

using InfoValue = std::variant<std::string, int64_t, double, bool>;
using UserInfo = std::map<std::string, InfoValue>;

struct Notification {
    std::string name;
    UserInfo userInfo;

    // The text under key, or the empty text when absent or of another type.
    std::string stringValue(const std::string &key) const;
};

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification &)>;

    static NotificationCenter &defaultCenter();

    // owner identifies the observer for removal (usually `this`).
    void addObserver(const void *owner, const std::string &name, Handler handler);
    void removeObserver(const void *owner, const std::string &name);
    void removeObserver(const void *owner);
    void post(const std::string &name, UserInfo userInfo = {});

private:
    struct Entry {
        const void *owner;
        std::string name;
        Handler handler;
        bool removed = false;
    };
    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

} // namespace platform

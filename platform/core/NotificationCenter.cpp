#include "platform/core/NotificationCenter.h"

#include <algorithm>

namespace platform {

std::string Notification::stringValue(const std::string &key) const {
    auto it = userInfo.find(key);
    if (it == userInfo.end()) return {};
    if (auto *s = std::get_if<std::string>(&it->second)) return *s;
    return {};
}

NotificationCenter &NotificationCenter::defaultCenter() {
    // Never destroyed, like the main loop: objects that end after main
    // (other process-wide objects, detached work) remove their observers or
    // post as they go, whichever order exit destroys them in.
    static NotificationCenter *const center = new NotificationCenter;
    return *center;
}

void NotificationCenter::addObserver(const void *owner, const std::string &name, Handler handler) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::make_shared<Entry>(Entry{owner, name, std::move(handler)}));
}

void NotificationCenter::removeObserver(const void *owner, const std::string &name) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const std::shared_ptr<Entry> &e) {
        if (e->owner != owner || e->name != name) return false;
        e->removed = true;
        return true;
    });
}

void NotificationCenter::removeObserver(const void *owner) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const std::shared_ptr<Entry> &e) {
        if (e->owner != owner) return false;
        e->removed = true;
        return true;
    });
}

// The handlers run outside the lock so that they may post or remove
// observers; an observer removed during a delivery is not called after that.
void NotificationCenter::post(const std::string &name, UserInfo userInfo) {
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto &e : entries_)
            if (e->name == name) targets.push_back(e);
    }
    Notification note{name, std::move(userInfo)};
    for (auto &e : targets) {
        bool removed;
        {
            std::lock_guard lock(mutex_);
            removed = e->removed;
        }
        if (!removed) e->handler(note);
    }
}

} // namespace platform

/*
 * Keeps the device's place in the defaults store and passes it to the managers that are updating.
 * Starting puts a manager on a list guarded by a mutex and delivers once; setting a coordinate
 * delivers to every manager on the list.
 */
#include "platform/misc/Location.h"

#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform::misc {

namespace {

std::mutex &registryMutex() {
    static std::mutex m;
    return m;
}

std::vector<LocationManager *> &updating() {
    static std::vector<LocationManager *> managers;
    return managers;
}

} // namespace

LocationManager::~LocationManager() { stopUpdatingLocation(); }

bool LocationManager::locationServicesEnabled() {
    auto &d = Defaults::standard();
    return d.hasKey(kLocationLatitudeKey) && d.hasKey(kLocationLongitudeKey);
}

void LocationManager::setCoordinate(const Coordinate &where) {
    auto &d = Defaults::standard();
    d.setDouble(kLocationLatitudeKey, where.latitude);
    d.setDouble(kLocationLongitudeKey, where.longitude);
    // The list is copied so that deliver() runs with the mutex released.
    std::vector<LocationManager *> managers;
    {
        std::lock_guard lock(registryMutex());
        managers = updating();
    }
    for (auto *m : managers) m->deliver();
}

void LocationManager::startUpdatingLocation() {
    if (updating_) return;
    updating_ = true;
    {
        std::lock_guard lock(registryMutex());
        updating().push_back(this);
    }
    deliver();
}

void LocationManager::stopUpdatingLocation() {
    if (!updating_) return;
    updating_ = false;
    std::lock_guard lock(registryMutex());
    auto &v = updating();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void LocationManager::deliver() {
    if (!locationServicesEnabled()) return;
    RunLoop::main().post(handOffs_, [this] {
        // The manager may have been stopped between the post and now. The coordinates are read
        // here, not when posting, so two quick changes deliver the latest place twice.
        if (!updating_ || !didUpdateToLocation) return;
        auto &d = Defaults::standard();
        didUpdateToLocation({d.doubleForKey(kLocationLatitudeKey), d.doubleForKey(kLocationLongitudeKey)});
    });
}

} // namespace platform::misc

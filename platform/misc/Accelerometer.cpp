/*
 * Keeps one listener at a time and hands reported samples to it; setting another replaces it and
 * retires its id.
 */
#include "platform/misc/Accelerometer.h"

namespace platform {

Accelerometer &Accelerometer::shared() {
    static Accelerometer a;
    return a;
}

uint64_t Accelerometer::setListener(std::function<void(const Acceleration &)> listener) {
    listener_ = std::move(listener);
    id_ = ++next_;
    return id_;
}

void Accelerometer::removeListener(uint64_t id) {
    // The id of a replaced listener no longer matches, so removing it late leaves the newer one in
    // place.
    if (id != id_ || !listener_) return;
    listener_ = nullptr;
    id_ = 0;
}

void Accelerometer::report(const Acceleration &sample) {
    // A copy: the listener may replace or remove itself.
    auto listener = listener_;
    if (listener) listener(sample);
}

} // namespace platform

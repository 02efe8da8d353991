#pragma once
// The device's accelerometer. There is no sensor here: samples are fed in by
// a driver (the screen server's shake control, or a test) and reach the one
// listener on the main thread.

#include <cstdint>
#include <functional>

namespace platform {

struct Acceleration {
    double x = 0, y = 0, z = 0; // in g
};

class Accelerometer {
public:
    static Accelerometer &shared();

    // Seconds between samples that the listener asked for.
    double updateInterval = 0;

    // Replaces the listener; returns a number that names this listener, so
    // that only its owner takes it away again.
    uint64_t setListener(std::function<void(const Acceleration &)> listener);
    // Removes the listener when it is still the one named.
    void removeListener(uint64_t id);
    bool hasListener() const { return static_cast<bool>(listener_); }

    // One sample (main thread).
    void report(const Acceleration &sample);
    // What a hard shake of the device reads: well beyond any threshold.
    static constexpr Acceleration kShake{0.3, 2.6, -0.4};

private:
    std::function<void(const Acceleration &)> listener_;
    uint64_t id_ = 0, next_ = 0;
};

} // namespace platform

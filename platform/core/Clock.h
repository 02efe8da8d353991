#pragma once
// Time for the run loop, in milliseconds from an arbitrary start. The steady
// clock is the real one; tests step a ManualClock so timers fire in a fixed
// order and take no real time.

#include <atomic>
#include <cstdint>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t nowMs() const = 0;
    // True when time moves on its own (the run loop may sleep until a timer).
    virtual bool isReal() const = 0;
};

class SteadyClock final : public Clock {
public:
    int64_t nowMs() const override;
    bool isReal() const override { return true; }
};

class ManualClock final : public Clock {
public:
    int64_t nowMs() const override { return now_.load(); }
    bool isReal() const override { return false; }
    void set(int64_t ms) { now_.store(ms); }
    void advance(int64_t ms) { now_.fetch_add(ms); }

private:
    std::atomic<int64_t> now_{0};
};

} // namespace platform

#pragma once
// Runs the main loop until a condition holds, for tests whose events come
// from other threads over real sockets. The limit only ends a test that would
// otherwise hang; nothing is measured against it.

#include "platform/core/RunLoop.h"

#include <chrono>
#include <thread>

template <class Pred> bool pumpUntil(Pred pred, int limitSeconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        platform::RunLoop::main().runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    platform::RunLoop::main().runUntilIdle();
    return true;
}

#include "Classes/ClientFile/FileOpening.h"

#include <mutex>

namespace tarn {

namespace {

int openCount = 0; // main thread only

std::mutex gateMutex;
std::function<void(const std::string &, std::stop_token)> &gate() {
    static std::function<void(const std::string &, std::stop_token)> g;
    return g;
}

} // namespace

platform::Workers::Handle &FileOpening::latest() {
    static platform::Workers::Handle handle;
    return handle;
}

void FileOpening::begin() {
    stop();
    // One open at a time: the older one's decode would only compete.
    latest().requestStop();
    state_->loading = true;
    ++openCount;
}

void FileOpening::stop() {
    ++state_->generation;
    if (state_->loading) {
        state_->loading = false;
        --openCount;
    }
    handle_.requestStop();
    handle_ = {};
}

bool FileOpening::settle(State &state, uint64_t generation) {
    if (generation != state.generation || !state.loading) return false;
    state.loading = false;
    --openCount;
    return true;
}

int FileOpening::underWay() { return openCount; }

void FileOpening::setGate(std::function<void(const std::string &, std::stop_token)> g) {
    std::lock_guard lock(gateMutex);
    gate() = std::move(g);
}

void FileOpening::passGate(const char *kind, const std::stop_token &stop) {
    std::function<void(const std::string &, std::stop_token)> g;
    {
        std::lock_guard lock(gateMutex);
        g = gate();
    }
    if (g) g(kind, stop);
}

} // namespace tarn

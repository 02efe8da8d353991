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

std::weak_ptr<FileOpening::State> &FileOpening::latestState() {
    static std::weak_ptr<State> state;
    return state;
}

void FileOpening::end(State &state) {
    ++state.generation;
    if (state.loading) {
        state.loading = false;
        --openCount;
    }
}

void FileOpening::begin() {
    stop();
    // One open at a time: the older one's decode would only compete. It
    // counts as ended now, not when its dropped result comes back, so its
    // viewer coming back into view meanwhile opens its file again.
    latest().requestStop();
    if (auto older = latestState().lock()) end(*older);
    latestState() = state_;
    state_->loading = true;
    ++openCount;
}

void FileOpening::stop() {
    end(*state_);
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

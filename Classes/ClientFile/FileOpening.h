#pragma once
// The heavy part of opening a file in a viewer (decoding a picture, reading
// and converting a text, opening a PDF) runs on a worker of the app's
// registry, so the viewer is pushed at once with its loading state and the
// main loop keeps answering (Back above all) while the file is read.
//
// The result reaches the viewer on the main loop, and only while the viewer
// lives and still wants it: a viewer that has gone is never touched, and a
// result for an open that was stopped or started again is dropped. Only one
// open runs at a time: a newer open, by any viewer, stops the older one (its
// viewer starts it again when it comes back into view).

#include "platform/core/RunLoop.h"
#include "platform/core/Workers.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace tarn {

class FileOpening {
public:
    FileOpening() = default;
    FileOpening(const FileOpening &) = delete;
    FileOpening &operator=(const FileOpening &) = delete;
    // The viewer has gone: its work is told to stop.
    ~FileOpening() { stop(); }

    // Runs work(stop) on a worker, then done(viewer, result) on the main
    // loop while viewer lives and this open is still the one wanted. kind
    // names the file's kind for the test gate. Main thread only.
    template <class Viewer, class Result>
    void start(const char *kind, std::weak_ptr<Viewer> viewer, std::function<Result(std::stop_token)> work,
               std::function<void(Viewer &, Result)> done) {
        begin();
        auto state = state_;
        const uint64_t generation = state->generation;
        handle_ = platform::Workers::shared().start([kind, viewer = std::move(viewer), work = std::move(work),
                                                     done = std::move(done), state, generation](std::stop_token stop) {
            passGate(kind, stop);
            auto result = std::make_shared<Result>(stop.stop_requested() ? Result{} : work(stop));
            const bool stopped = stop.stop_requested();
            platform::RunLoop::main().post([viewer, done, state, generation, result, stopped] {
                if (!settle(*state, generation)) return;
                if (stopped) return;
                if (auto v = viewer.lock()) done(*v, std::move(*result));
            });
        });
        latest() = handle_;
    }

    // An open is under way (started, and neither ended nor stopped).
    bool loading() const { return state_->loading; }
    // Stops the open under way; its result is dropped.
    void stop();

    // Opens under way in the whole app (main thread only).
    static int underWay();

    // Tests hold opens back here: the gate runs on the worker before the
    // work, with the open's kind, and should return once stop is asked.
    static void setGate(std::function<void(const std::string &kind, std::stop_token stop)> gate);

private:
    struct State {
        uint64_t generation = 0;
        bool loading = false;
    };
    void begin();
    static void end(State &state);
    static std::weak_ptr<State> &latestState();
    static void passGate(const char *kind, const std::stop_token &stop);
    // True when the posted result is for the open still wanted; it then
    // counts as ended.
    static bool settle(State &state, uint64_t generation);
    static platform::Workers::Handle &latest();

    std::shared_ptr<State> state_ = std::make_shared<State>();
    platform::Workers::Handle handle_;
};

} // namespace tarn

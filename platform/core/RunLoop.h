#pragma once
// The main thread's run loop: posted work in order, one-shot timers that can be
// cancelled, repeating timers. Any thread may post; only the owning thread runs
// the loop. Time comes from an injectable Clock.

#include "platform/core/Clock.h"
#include "platform/core/PostToken.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

using TimerId = uint64_t;

class RunLoop {
public:
    explicit RunLoop(std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>());
    RunLoop(const RunLoop &) = delete;
    RunLoop &operator=(const RunLoop &) = delete;
    ~RunLoop();

    // The process-wide loop that owns every interface object.
    static RunLoop &main();

    // Work from a worker that touches an object must not outlive the object:
    // post it with the object's PostToken or a weak reference to it. The
    // plain forms are for work that owns everything it touches.
    void post(std::function<void()> work);
    TimerId postAfter(int64_t delayMs, std::function<void()> work);
    void post(const PostToken &token, std::function<void()> work) { post(token.guard(std::move(work))); }
    TimerId postAfter(int64_t delayMs, const PostToken &token, std::function<void()> work) {
        return postAfter(delayMs, token.guard(std::move(work)));
    }
    // work(target) runs only if the target is still alive then, and keeps it
    // alive while it runs.
    template <class T, class F> void post(std::weak_ptr<T> target, F work) {
        post(std::function<void()>([target = std::move(target), work = std::move(work)]() mutable {
            if (auto strong = target.lock()) work(*strong);
        }));
    }
    template <class T, class F> TimerId postAfter(int64_t delayMs, std::weak_ptr<T> target, F work) {
        return postAfter(delayMs, std::function<void()>([target = std::move(target), work = std::move(work)]() mutable {
            if (auto strong = target.lock()) work(*strong);
        }));
    }
    TimerId scheduleRepeating(int64_t intervalMs, std::function<void()> work);
    // True when the timer was still pending.
    bool cancel(TimerId id);

    // Runs posted work and every timer due by now, including work that this
    // work posts, until nothing is due. Returns the number of items run.
    size_t runUntilIdle();
    // Manual clocks only: moves time forward in steps to each timer that
    // falls due within ms, running everything due at each step.
    void advance(int64_t ms);
    // Runs until stop(); sleeps while nothing is due (real clocks).
    void run();
    void stop();

    // The thread that runs this loop (the constructing thread until run or
    // runUntilIdle is called from another thread).
    bool isOwningThread() const;
    void adoptCurrentThread();

    void setClock(std::shared_ptr<Clock> clock);
    Clock &clock() const { return *clock_; }
    int64_t nowMs() const { return clock_->nowMs(); }

private:
    struct Timer {
        int64_t due;
        int64_t interval; // 0: one-shot
        uint64_t seq;     // keeps insertion order among equal due times
        std::function<void()> work;
    };
    bool runOne();

    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> posted_;
    std::map<TimerId, Timer> timers_;
    TimerId nextId_ = 1;
    uint64_t nextSeq_ = 1;
    bool stopped_ = false;
    std::atomic<std::thread::id> owner_;
};

} // namespace platform

/*
 * Runs queued closures and timers one at a time on whichever thread drives the loop. Posting,
 * scheduling and cancelling change the containers under one mutex and may come from other threads;
 * runOne takes a single due item out under that mutex and calls it after release. run repeats this
 * and sleeps between items, while runUntilIdle and advance drive the same step without sleeping.
 * Time comes from a replaceable clock, so due times are readings of that clock.
 */
#include "platform/core/RunLoop.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace platform {

int64_t SteadyClock::nowMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The creating thread counts as the owner until run or runUntilIdle adopts the thread that calls
// it.
RunLoop::RunLoop(std::shared_ptr<Clock> clock) : clock_(std::move(clock)), owner_(std::this_thread::get_id()) {}

RunLoop::~RunLoop() {
    // Work left waiting may hold the last reference to an object whose
    // destructor cancels its own timer or posts again (a view that animates):
    // it is let go outside the lock, out of the containers those calls reach,
    // until nothing is left.
    for (;;) {
        std::deque<std::function<void()>> posted;
        std::map<TimerId, Timer> timers;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty() && timers_.empty()) return;
            posted.swap(posted_);
            timers.swap(timers_);
        }
    }
}

RunLoop &RunLoop::main() {
    // Never destroyed: a detached worker may still post to it while the
    // process exits.
    static RunLoop *loop = new RunLoop;
    return *loop;
}

void RunLoop::setClock(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

bool RunLoop::isOwningThread() const { return owner_.load() == std::this_thread::get_id(); }

void RunLoop::adoptCurrentThread() { owner_.store(std::this_thread::get_id()); }

void RunLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }
    wake_.notify_all();
}

TimerId RunLoop::postAfter(int64_t delayMs, std::function<void()> work) {
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        timers_.emplace(id, Timer{clock_->nowMs() + std::max<int64_t>(delayMs, 0), 0, nextSeq_++, std::move(work)});
    }
    wake_.notify_all();
    return id;
}

TimerId RunLoop::scheduleRepeating(int64_t intervalMs, std::function<void()> work) {
    TimerId id;
    // An interval of 0 marks a one-shot timer in runOne, so a repeating one gets at least 1 ms.
    int64_t interval = std::max<int64_t>(intervalMs, 1);
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        timers_.emplace(id, Timer{clock_->nowMs() + interval, interval, nextSeq_++, std::move(work)});
    }
    wake_.notify_all();
    return id;
}

// False when the id is unknown or a one-shot has already been taken to run. Work already taken is
// neither stopped nor waited for.
bool RunLoop::cancel(TimerId id) {
    std::lock_guard lock(mutex_);
    return timers_.erase(id) > 0;
}

// Posted work runs before timers; among due timers the earliest due time runs
// first, and equal due times run in the order they were scheduled.
bool RunLoop::runOne() {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        if (!posted_.empty()) {
            work = std::move(posted_.front());
            posted_.pop_front();
        } else {
            int64_t now = clock_->nowMs();
            auto best = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                if (it->second.due > now) continue;
                if (best == timers_.end() || it->second.due < best->second.due ||
                    (it->second.due == best->second.due && it->second.seq < best->second.seq))
                    best = it;
            }
            if (best == timers_.end()) return false;
            if (best->second.interval > 0) {
                work = best->second.work; // the timer stays; its copy runs
                // Stepping from the due time, not from now, keeps the rhythm and makes up missed
                // ticks: with interval 100 and due 100, a loop arriving at 350 runs it for 100,
                // 200 and 300, then leaves it due at 400.
                best->second.due += best->second.interval;
                // A fresh sequence number puts it behind timers already waiting for the same due
                // time.
                best->second.seq = nextSeq_++;
            } else {
                work = std::move(best->second.work);
                timers_.erase(best);
            }
        }
    }
    // The lock is released by now, so work may post, schedule or cancel on this loop.
    work();
    return true;
}

size_t RunLoop::runUntilIdle() {
    adoptCurrentThread();
    size_t n = 0;
    while (runOne()) ++n;
    return n;
}

void RunLoop::advance(int64_t ms) {
    auto *manual = dynamic_cast<ManualClock *>(clock_.get());
    int64_t end = clock_->nowMs() + ms;
    runUntilIdle();
    for (;;) {
        int64_t next = std::numeric_limits<int64_t>::max();
        {
            std::lock_guard lock(mutex_);
            for (auto &[id, t] : timers_) next = std::min(next, t.due);
        }
        if (next > end) break;
        // The clock stops at each due time on the way: a 100 ms timer started at 0 under
        // advance(250) runs at 100 and 200, and the clock ends at 250.
        if (manual && next > manual->nowMs()) manual->set(next);
        runUntilIdle();
    }
    if (manual && manual->nowMs() < end) manual->set(end);
    runUntilIdle();
}

void RunLoop::run() {
    adoptCurrentThread();
    {
        std::lock_guard lock(mutex_);
        stopped_ = false;
    }
    for (;;) {
        while (runOne()) {
            std::lock_guard lock(mutex_);
            // A stop takes effect after the current item; what is still queued stays for a later
            // run.
            if (stopped_) return;
        }
        std::unique_lock lock(mutex_);
        if (stopped_) return;
        // Work posted since runOne came back empty is caught here under the lock, before the wait
        // could miss its wake-up.
        if (!posted_.empty()) continue;
        int64_t next = std::numeric_limits<int64_t>::max();
        for (auto &[id, t] : timers_) next = std::min(next, t.due);
        if (next == std::numeric_limits<int64_t>::max() || !clock_->isReal()) {
            // Without a timer, or with a clock whose readings are not real time, there is no wait
            // to compute, so the loop looks again after a fixed pause.
            wake_.wait_for(lock, std::chrono::milliseconds(clock_->isReal() ? 1000 : 10));
        } else {
            int64_t wait = next - clock_->nowMs();
            if (wait > 0) wake_.wait_for(lock, std::chrono::milliseconds(wait));
        }
    }
}

void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

} // namespace platform

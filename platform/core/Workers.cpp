/*
 * Runs each job on its own thread and lists it until that thread is joined. A job marks itself
 * ended under the mutex and signals the waiters; reap joins it later, at the next start or after a
 * full wait. Handles share the job record but reach the mutex through a plain pointer, so the
 * registry must outlive their use.
 */
#include "platform/core/Workers.h"

#include <algorithm>

namespace platform {

Workers::~Workers() { waitAll(false); }

Workers &Workers::shared() {
    // Leaked on purpose: a static destructor would run after some library
    // statics are gone, too late to wait for anything.
    static Workers *const workers = new Workers();
    return *workers;
}

void Workers::Handle::requestStop() const {
    if (job_) job_->stop.request_stop();
}

bool Workers::Handle::ended() const {
    if (!job_) return true;
    std::lock_guard lock(owner_->mutex_);
    return job_->ended;
}

void Workers::Handle::wait() const {
    if (!job_) return;
    std::unique_lock lock(owner_->mutex_);
    // A job waiting for itself would block forever, since only its return marks it ended.
    if (job_->id == std::this_thread::get_id()) return;
    owner_->changed_.wait(lock, [this] { return job_->ended; });
}

Workers::Handle Workers::start(std::function<void(std::stop_token)> work) {
    reap();
    auto job = std::make_shared<Job>();
    // Held until id is set: a job that finishes at once needs this lock to mark itself ended, so
    // reap cannot meet a half-filled record.
    std::lock_guard lock(mutex_);
    if (cancelling_ > 0) job->stop.request_stop();
    jobs_.push_back(job);
    try {
        job->thread = std::thread([this, job, work = std::move(work)]() mutable {
            work(job->stop.get_token());
            // Captures are destroyed before the lock is taken, so their destructors can call the
            // registry without deadlock.
            work = nullptr;
            std::lock_guard lock(mutex_);
            job->ended = true;
            changed_.notify_all();
        });
        job->id = job->thread.get_id();
    } catch (...) {
        jobs_.pop_back();
        throw;
    }
    return Handle(this, job);
}

size_t Workers::running() const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(jobs_.begin(), jobs_.end(), [](const auto &job) { return !job->ended; }));
}

void Workers::reap() {
    std::list<std::shared_ptr<Job>> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            auto next = std::next(it);
            if ((*it)->ended) ended.splice(ended.end(), jobs_, it);
            it = next;
        }
    }
    // Outside the lock: an ended job's thread still takes it on its way out.
    for (auto &job : ended)
        if (job->thread.joinable()) job->thread.join();
}

void Workers::waitAll(bool cancel) {
    {
        std::unique_lock lock(mutex_);
        if (cancel) {
            // A count, not a flag, so that overlapping calls can finish in any order.
            ++cancelling_;
            for (auto &job : jobs_) job->stop.request_stop();
        }
        // Waiting releases the lock, so jobs can still start; each check scans the whole list and
        // includes them.
        changed_.wait(lock, [this] {
            return std::all_of(jobs_.begin(), jobs_.end(), [](const auto &job) { return job->ended; });
        });
        if (cancel) --cancelling_;
    }
    reap();
}

void Workers::cancelAndWait() { waitAll(true); }

void Workers::wait() { waitAll(false); }

} // namespace platform

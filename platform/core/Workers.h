#pragma once
// Every background job the app starts runs here, on a thread of its own that
// the registry keeps (none is detached). A job is handed a stop token: it
// polls it between steps and returns early once stop is asked, by its
// starter (through the stop source that start returns) or by cancelAndWait.
//
// The process must not end with a job still running: its static destructors
// (the libraries' as well as ours: qpdf's crypto provider, curl's state,
// loggers) would pull state from under it. So the registry is never left to
// a static destructor of its own, whose turn among the others depends on
// which was made first. The app's main calls cancelAndWait() before it
// returns, and the test programs call it after every case and once more
// before their main returns; both come before exit begins destroying
// statics.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace platform {

class Workers {
    struct Job;

public:
    // What the starter keeps of a job (nothing needs keeping: a job runs to
    // its end either way). Copies share the job.
    class Handle {
    public:
        Handle() = default;
        // Asks this job alone to stop.
        void requestStop() const;
        bool ended() const;
        // Waits for the job to end; returns at once when called from the
        // job itself or for an empty handle.
        void wait() const;

    private:
        friend class Workers;
        Handle(Workers *owner, std::shared_ptr<Job> job) : owner_(owner), job_(std::move(job)) {}
        Workers *owner_ = nullptr;
        std::shared_ptr<Job> job_;
    };

    Workers() = default;
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;
    // Waits for what is still running (cancelAndWait should have come first).
    ~Workers();

    // The process-wide registry (made on first use, and deliberately never
    // destroyed: see above).
    static Workers &shared();

    // Runs work on a new thread. A job started while cancelAndWait runs is
    // asked to stop at once. The job's captures are released on its own
    // thread before it counts as ended.
    Handle start(std::function<void(std::stop_token)> work);

    // Jobs started and not yet ended.
    size_t running() const;
    // Asks every job to stop, then waits for all of them to end (and for the
    // jobs they start meanwhile). Never called from a job.
    void cancelAndWait();
    // Waits for every job to end, without asking.
    void wait();

private:
    struct Job {
        std::thread thread; // joined outside the lock, by reap
        std::thread::id id; // read under the lock
        std::stop_source stop;
        bool ended = false;
    };
    // Joins the threads of ended jobs (each has returned or is returning).
    void reap();
    void waitAll(bool cancel);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<std::shared_ptr<Job>> jobs_;
    int cancelling_ = 0; // cancelAndWait calls under way
};

} // namespace platform

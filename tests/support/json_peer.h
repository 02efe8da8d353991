/*
 * Starts a child with pipes on its standard input and output and turns its output lines into a
 * queue of JSON events. A reader thread fills the queue under a mutex, while callers take events
 * out by name, either waiting for one or collecting those already there. The constructor blocks
 * until the first "ready" event arrives or the wait for it fails, so ok() should be checked before
 * the peer is used. The destructor ends the child first, then joins the reader, whose read
 * finishes when the output pipe closes.
 */
#pragma once
// Runs a Python test double from tools/ as a child process, as
//   /usr/bin/python3 PROGRAM DIR SCRIPT_JSON
// and reads the events it prints, one JSON object a line. The double prints
// {"event": "ready", ...} first; closing its standard input (or the line
// "quit") ends it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

class JsonPeer {
public:
    JsonPeer(const std::string &program, const std::string &dir, const nlohmann::json &script) {
        int in[2], out[2];
        // Close-on-exec keeps the child from inheriting the parent's ends: with its own copy of
        // in[1] it would never see its input close. The copies dup2 makes on 0 and 1 do not carry
        // the flag. After a failure here ready_ stays null, so ok() is false.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string text = script.dump();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl("/usr/bin/python3", "python3", program.c_str(), dir.c_str(), text.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        // Started only once from_ is set, because the thread reads from it at once.
        reader_ = std::thread([this] { readLoop(); });
        ready_ = wait("ready");
    }

    ~JsonPeer() {
        if (to_ >= 0) {
            (void)!::write(to_, "quit\n", 5);
            ::close(to_);
        }
        if (pid_ > 0) {
            int status;
            // Gives the child up to 5 seconds (100 polls of 50 ms) to leave by itself. If the loop
            // has already reaped it, the next waitpid returns -1, not 0, and the kill is skipped.
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(50000);
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        // The descriptor is closed only after the join, since the reader may still be using it.
        if (reader_.joinable()) reader_.join();
        if (from_ >= 0) ::close(from_);
    }

    // The reader thread holds this object's address, so the object must stay where it is.
    JsonPeer(const JsonPeer &) = delete;
    JsonPeer &operator=(const JsonPeer &) = delete;

    bool ok() const { return ready_.is_object(); }
    const nlohmann::json &ready() const { return ready_; }

    // The next event named name (other events stay); null when the peer
    // ended without one or a minute passed.
    nlohmann::json wait(const std::string &name) {
        std::unique_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if ((*it).value("event", "") == name) {
                    nlohmann::json e = std::move(*it);
                    events_.erase(it);
                    return e;
                }
            }
            // Tested after the scan, so events queued before the peer ended are still handed out.
            // Any wake-up leads to a fresh scan, as the new event may have another name.
            if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) return nullptr;
        }
    }

    // Every event named name received so far, taken.
    std::vector<nlohmann::json> takeAll(const std::string &name) {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> got;
        for (auto it = events_.begin(); it != events_.end();) {
            if ((*it).value("event", "") == name) {
                got.push_back(std::move(*it));
                // erase returns the element after the removed one, so only the other branch
                // advances.
                it = events_.erase(it);
            } else {
                ++it;
            }
        }
        return got;
    }

private:
    void readLoop() {
        // Holds the unfinished line between reads: one read may bring half a line or several. Text
        // without a closing newline at the end is dropped.
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, size_t(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                // With exceptions off, a line that is not JSON gives a discarded value, which is
                // no object and is skipped; a throw here would end the whole test program.
                nlohmann::json event = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
                pending.erase(0, nl + 1);
                if (!event.is_object()) continue;
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(event));
                cv_.notify_all();
            }
        }
        // Setting the flag under the lock keeps a waiter from missing it between its test and its
        // sleep.
        std::lock_guard lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<nlohmann::json> events_;
    bool ended_ = false;
    nlohmann::json ready_;
};

#pragma once
// The user-defaults store: one flat dictionary of typed values that survives
// restarts. A key never written reads as its neutral value (NO, 0, 0.0, no
// text). Changes are written atomically as JSON on the run loop, once a short
// delay after the first of them has passed (so a burst of sets costs one
// write, never on the caller's thread), and whatever is still pending is
// written when the store goes (a normal exit included).

#include "platform/core/PostToken.h"
#include "platform/core/RunLoop.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform {

class Defaults {
public:
    // How long changes gather before they are written (ms on the loop's clock).
    static constexpr int64_t kWriteDelayMs = 250;

    // The store kept in file (created on the first write); loop runs the
    // delayed writes.
    explicit Defaults(std::string file, RunLoop &loop = RunLoop::main());
    ~Defaults();
    Defaults(const Defaults &) = delete;
    Defaults &operator=(const Defaults &) = delete;

    // The process-wide store; open() points it at the app's file.
    static Defaults &standard();
    void open(const std::string &file);

    bool boolForKey(const std::string &key) const;
    int64_t integerForKey(const std::string &key) const;
    double doubleForKey(const std::string &key) const;
    std::optional<std::string> stringForKey(const std::string &key) const;
    bool hasKey(const std::string &key) const;
    std::vector<std::string> keys() const;

    void setBool(const std::string &key, bool value);
    void setInteger(const std::string &key, int64_t value);
    void setDouble(const std::string &key, double value);
    void setString(const std::string &key, const std::string &value);
    void removeObject(const std::string &key);

    // Writes now whatever changed since the last write, on the calling
    // thread. 0 or the errno of the write.
    int synchronize();
    // 0 or the errno of the last write (a failed write is tried again at the
    // next one).
    int lastWriteError() const;

private:
    Defaults();
    void load();
    // Under mutex_: records a change and makes sure a write is coming.
    void changed();

    RunLoop &loop_;
    mutable std::mutex mutex_;
    std::mutex writeMutex_; // one write at a time, in revision order; taken before mutex_
    std::string file_;
    // Behind a pointer, so that the many files that read settings need not
    // compile the JSON library.
    std::unique_ptr<nlohmann::json> values_;
    uint64_t revision_ = 0, written_ = 0;
    bool writeScheduled_ = false;
    int lastError_ = 0;
    PostToken handOffs_; // last: the delayed write never outlives the store
};

} // namespace platform

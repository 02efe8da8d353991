/*
 * Keeps settings as a JSON object in memory and writes them to a file in the background. Setters
 * call changed(), which posts one delayed synchronize() to the loop. synchronize() copies the text
 * under mutex_ but writes it without that lock, so readers do not wait for the disk. revision_
 * counts changes and written_ holds the revision last saved; when they are equal there is nothing
 * to write.
 */
#include "platform/core/Defaults.h"

#include <nlohmann/json.hpp>

#include "platform/core/AtomicFile.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

Defaults::Defaults(std::string file, RunLoop &loop)
    : loop_(loop), file_(std::move(file)), values_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {
    load();
}

// Without a file name nothing is written. Values set before open() live in memory only, and open()
// drops them when it loads the file.
Defaults::Defaults() : loop_(RunLoop::main()), values_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}

// The process-wide store is a function-local static made after the main loop,
// so it is destroyed before the loop, and its destructor is the exit write.
Defaults &Defaults::standard() {
    static Defaults store;
    return store;
}

Defaults::~Defaults() {
    handOffs_.cancel(); // waits for a delayed write running on the loop
    synchronize();
}

void Defaults::open(const std::string &file) {
    synchronize(); // what was set for the old file stays there
    std::lock_guard lock(mutex_);
    file_ = file;
    load();
    // What was just loaded counts as saved, so opening a file does not by itself cause a write.
    written_ = revision_;
}

// A damaged file is kept aside and the store starts empty: the app must still
// start, and the old file is there to look at.
void Defaults::load() {
    (*values_) = nlohmann::json::object();
    std::string text;
    // A missing file, as on a first start, simply leaves the store empty.
    if (file_.empty() || readWholeFile(file_, text) != 0) return;
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_object()) {
        (*values_) = std::move(parsed);
    } else {
        std::rename(file_.c_str(), (file_ + ".damaged").c_str());
        std::fprintf(stderr, "defaults: %s is not a dictionary; starting empty\n", file_.c_str());
    }
}

void Defaults::changed() {
    ++revision_;
    // Later changes join the write already due: sets at 0, 100 and 200 ms all go out with the one
    // at 250 ms.
    if (writeScheduled_) return;
    writeScheduled_ = true;
    loop_.postAfter(kWriteDelayMs, handOffs_, [this] {
        {
            // The flag is cleared before the write starts. A set that arrives while the file is
            // being written then posts a write of its own; cleared afterwards, that set would be
            // left without one.
            std::lock_guard lock(mutex_);
            writeScheduled_ = false;
        }
        synchronize();
    });
}

int Defaults::synchronize() {
    // Held for the whole call, so an older copy of the values cannot replace a newer one on disk.
    std::lock_guard writing(writeMutex_);
    std::string file, text;
    uint64_t revision;
    {
        std::lock_guard lock(mutex_);
        // A failed write leaves written_ behind revision_, so the next call gets past this test
        // and tries again.
        if (file_.empty() || written_ == revision_) return lastError_;
        file = file_;
        revision = revision_;
        // Text that is not valid UTF-8 would make dump throw; the replace handler writes a
        // replacement character instead.
        text = (*values_).dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    const int err = writeFileAtomically(file, text, 0600);
    std::lock_guard lock(mutex_);
    lastError_ = err;
    // Records the revision that was copied, not the current one. If a set moves revision_ from 5
    // to 6 during the write, written_ becomes 5 and the sixth change is still pending. When open()
    // has switched files meanwhile, the new file's count is left alone.
    if (!err && file == file_) written_ = revision;
    return err;
}

bool Defaults::boolForKey(const std::string &key) const {
    std::lock_guard lock(mutex_);
    auto it = (*values_).find(key);
    if (it == (*values_).end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) {
        const auto &s = it->get_ref<const std::string &>();
        // Beyond these exact words, text is true when it starts with a nonzero whole number:
        // "12abc" is true, while "0" and "True" are false.
        return s == "YES" || s == "yes" || s == "true" || std::atoll(s.c_str()) != 0;
    }
    return false;
}

int64_t Defaults::integerForKey(const std::string &key) const {
    std::lock_guard lock(mutex_);
    auto it = (*values_).find(key);
    if (it == (*values_).end()) return 0;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    // The fraction is cut off towards zero: 2.9 reads as 2 and -2.9 as -2.
    if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
    if (it->is_string()) return std::atoll(it->get_ref<const std::string &>().c_str());
    return 0;
}

double Defaults::doubleForKey(const std::string &key) const {
    std::lock_guard lock(mutex_);
    auto it = (*values_).find(key);
    if (it == (*values_).end()) return 0.0;
    if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) return std::atof(it->get_ref<const std::string &>().c_str());
    return 0.0;
}

std::optional<std::string> Defaults::stringForKey(const std::string &key) const {
    std::lock_guard lock(mutex_);
    auto it = (*values_).find(key);
    if (it == (*values_).end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // Numbers come back as their JSON text; booleans and other kinds give nothing.
    if (it->is_number()) return it->dump();
    return std::nullopt;
}

bool Defaults::hasKey(const std::string &key) const {
    std::lock_guard lock(mutex_);
    return (*values_).contains(key);
}

std::vector<std::string> Defaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto &[k, v] : (*values_).items()) out.push_back(k);
    return out;
}

void Defaults::setBool(const std::string &key, bool value) {
    std::lock_guard lock(mutex_);
    (*values_)[key] = value;
    changed();
}

void Defaults::setInteger(const std::string &key, int64_t value) {
    std::lock_guard lock(mutex_);
    (*values_)[key] = value;
    changed();
}

void Defaults::setDouble(const std::string &key, double value) {
    std::lock_guard lock(mutex_);
    (*values_)[key] = value;
    changed();
}

void Defaults::setString(const std::string &key, const std::string &value) {
    std::lock_guard lock(mutex_);
    (*values_)[key] = value;
    changed();
}

void Defaults::removeObject(const std::string &key) {
    std::lock_guard lock(mutex_);
    // Removing a key that is not there is no change and costs no write.
    if ((*values_).erase(key) > 0) changed();
}

int Defaults::lastWriteError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

} // namespace platform

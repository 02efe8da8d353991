#include "platform/core/Defaults.h"

#include "platform/core/AtomicFile.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

Defaults::Defaults(std::string file) : file_(std::move(file)) { load(); }

Defaults &Defaults::standard() {
    static Defaults store;
    return store;
}

void Defaults::open(const std::string &file) {
    std::lock_guard lock(mutex_);
    file_ = file;
    load();
}

// A damaged file is kept aside and the store starts empty: the app must still
// start, and the old file is there to look at.
void Defaults::load() {
    values_ = nlohmann::json::object();
    std::string text;
    if (file_.empty() || readWholeFile(file_, text) != 0) return;
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_object()) {
        values_ = std::move(parsed);
    } else {
        std::rename(file_.c_str(), (file_ + ".damaged").c_str());
        std::fprintf(stderr, "defaults: %s is not a dictionary; starting empty\n", file_.c_str());
    }
}

void Defaults::save() {
    if (file_.empty()) return;
    lastError_ = writeFileAtomically(file_, values_.dump(1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

bool Defaults::boolForKey(const std::string &key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) {
        const auto &s = it->get_ref<const std::string &>();
        return s == "YES" || s == "yes" || s == "true" || std::atoll(s.c_str()) != 0;
    }
    return false;
}

int64_t Defaults::integerForKey(const std::string &key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return 0;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
    if (it->is_string()) return std::atoll(it->get_ref<const std::string &>().c_str());
    return 0;
}

double Defaults::doubleForKey(const std::string &key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return 0.0;
    if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) return std::atof(it->get_ref<const std::string &>().c_str());
    return 0.0;
}

std::optional<std::string> Defaults::stringForKey(const std::string &key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return std::nullopt;
}

bool Defaults::hasKey(const std::string &key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

std::vector<std::string> Defaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto &[k, v] : values_.items()) out.push_back(k);
    return out;
}

void Defaults::setBool(const std::string &key, bool value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    save();
}

void Defaults::setInteger(const std::string &key, int64_t value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    save();
}

void Defaults::setDouble(const std::string &key, double value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    save();
}

void Defaults::setString(const std::string &key, const std::string &value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    save();
}

void Defaults::removeObject(const std::string &key) {
    std::lock_guard lock(mutex_);
    if (values_.erase(key) > 0) save();
}

int Defaults::lastWriteError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

} // namespace platform

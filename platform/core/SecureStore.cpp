/*
 * Keeps string secrets in an in-memory JSON object and mirrors it to one file. Opening a folder
 * replaces the memory copy with what its file holds, and a change rewrites the whole file before
 * the mutex is released. Lookups are answered from memory without touching the disk.
 */
#include "platform/core/SecureStore.h"

#include <nlohmann/json.hpp>

#include "platform/core/AtomicFile.h"

#include <cerrno>
#include <sys/stat.h>

namespace platform {

SecureStore::SecureStore() : values_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}

SecureStore::SecureStore(std::string folder)
    : folder_(std::move(folder)), values_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {
    load();
}

SecureStore::~SecureStore() = default;

// Starts without a folder: until open names one, set changes memory only and returns ENOENT.
SecureStore &SecureStore::standard() {
    static SecureStore store;
    return store;
}

void SecureStore::open(const std::string &folder) {
    std::lock_guard lock(mutex_);
    folder_ = folder;
    load();
}

std::string SecureStore::filePath() const { return folder_ + "/secrets.json"; }

void SecureStore::load() {
    (*values_) = nlohmann::json::object();
    std::string text;
    if (folder_.empty() || readWholeFile(filePath(), text) != 0) return;
    // With exceptions off, bad JSON gives a discarded value, for which is_object is false, so the
    // store stays empty.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_object()) (*values_) = std::move(parsed);
}

// The folder is made private before the file is written, also when it
// already existed with wider rights.
int SecureStore::save() {
    if (folder_.empty()) return ENOENT;
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat st {};
    // lstat examines a link itself, so a link in the folder's place gives ENOTDIR and its target's
    // mode is not changed.
    if (::lstat(folder_.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder_.c_str(), 0700) != 0) return errno;
    // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
    return writeFileAtomically(filePath(), (*values_).dump(1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

std::optional<std::string> SecureStore::get(const std::string &key) const {
    std::lock_guard lock(mutex_);
    auto it = (*values_).find(key);
    if (it == (*values_).end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

int SecureStore::set(const std::string &key, const std::string &value) {
    std::lock_guard lock(mutex_);
    (*values_)[key] = value;
    return save();
}

int SecureStore::remove(const std::string &key) {
    std::lock_guard lock(mutex_);
    if ((*values_).erase(key) == 0) return 0;
    return save();
}

} // namespace platform

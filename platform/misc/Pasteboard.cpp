/*
 * Keeps one typed item and its change counter under one mutex, so a single call never sees the
 * type of one item with the bytes of another.
 */
#include "platform/misc/Pasteboard.h"

namespace platform::misc {

Pasteboard &Pasteboard::general() {
    static Pasteboard board;
    return board;
}

void Pasteboard::setData(const std::string &type, std::string bytes) {
    std::lock_guard lock(mutex_);
    type_ = type;
    bytes_ = std::move(bytes);
    ++changes_;
}

std::optional<std::string> Pasteboard::dataForType(const std::string &type) const {
    std::lock_guard lock(mutex_);
    // An empty type_ marks an empty board, so even a request for the empty type gives nothing.
    if (type_.empty() || type_ != type) return std::nullopt;
    return bytes_;
}

std::string Pasteboard::type() const {
    std::lock_guard lock(mutex_);
    return type_;
}

uint64_t Pasteboard::changeCount() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

void Pasteboard::clear() {
    std::lock_guard lock(mutex_);
    type_.clear();
    bytes_.clear();
    ++changes_;
}

} // namespace platform::misc

#pragma once
// The general pasteboard: one item at a time, its bytes under a type
// identifier ("public.utf8-plain-text" for text). Any thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace platform::misc {

inline constexpr const char *kPlainTextPasteboardType = "public.utf8-plain-text";

class Pasteboard {
public:
    static Pasteboard &general();
    void setData(const std::string &type, std::string bytes);
    void setString(std::string text) { setData(kPlainTextPasteboardType, std::move(text)); }
    // The item's bytes when it has that type.
    std::optional<std::string> dataForType(const std::string &type) const;
    std::string type() const;
    // Counts every change, so a reader can tell a new copy of the same bytes.
    uint64_t changeCount() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::string type_, bytes_;
    uint64_t changes_ = 0;
};

} // namespace platform::misc

#pragma once
// What the page needs to bring its drawing up to date: the nodes added or
// changed since the last diff (each described alone, with its children as
// ids) and the ids removed. One walk of the screen tree finds them by
// comparing each view's revision with the one last sent; only those views
// are described, so a change costs what the change is.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace platform::ui::web {

class ScreenDiff {
public:
    // The changes since the previous call (everything on the first call).
    // Empty members mean nothing changed.
    nlohmann::json next();
    // The whole screen, as the first call would give it; leaves the
    // incremental state alone.
    static nlohmann::json full();
    // Whether a patch from next() carries anything.
    static bool isEmpty(const nlohmann::json &patch);

private:
    std::unordered_map<uint64_t, uint64_t> sent_; // view id -> revision the page has
    std::string lastFrame_;                       // layers, device, touch block, vibrations
};

} // namespace platform::ui::web

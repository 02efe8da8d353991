/*
 * Adds the end-of-playback action and the scaling mode to what WebView handles and describes.
 */
#include "platform/ui/MovieView.h"

#include <nlohmann/json.hpp>

namespace platform::ui {

bool MovieView::handleAction(const Action &action) {
    if (action.kind != ActionKind::Ended) return WebView::handleAction(action);
    // The callback may drop the last other owner of this view.
    auto keep = shared_from_this();
    if (onEnded) onEnded(*this);
    return true;
}

void MovieView::describe(nlohmann::json &out, uint64_t since) const {
    WebView::describe(out, since);
    static const char *const names[] = {"none", "aspectFit", "aspectFill", "fill"};
    // Indexed by enum value, so the names must follow the order of MovieScalingMode.
    out["scaling"] = names[static_cast<int>(scalingMode.get())];
}

} // namespace platform::ui

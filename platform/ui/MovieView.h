#pragma once
// A view that plays a movie or sound file where it is drawn: the page shows
// it in a video element, fed through the same per-load key as a web view's
// document, and reports when playback reached the end.

#include "platform/ui/WebView.h"

#include <functional>

namespace platform::ui {

enum class MovieScalingMode { None, AspectFit, AspectFill, Fill };

class MovieView : public WebView {
public:
    using WebView::WebView;
    const char *kind() const override { return "movie"; }

    Tracked<MovieScalingMode> scalingMode{this, MovieScalingMode::AspectFit};
    // Heard once playback reached the end (the page's video ended, or a test).
    std::function<void(MovieView &)> onEnded;

    bool handleAction(const Action &action) override;
    void describe(nlohmann::json &out, uint64_t since) const override;
};

} // namespace platform::ui

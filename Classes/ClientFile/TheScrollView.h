#pragma once
// The zooming scroll view around a PDF page. It turns a finger on the page
// into the viewer's gestures: a single tap (0.25 s after it, unless a second
// tap makes it a double tap), a double tap at a point, a vertical pull, and
// a pinch. A drag arrives whole (finger down, moved, lifted), so the pull
// is reported with its length and then with 0.
//
// The page may be pulled past its top or bottom edge; such an offset is
// kept beside the scroll view's own, which stays inside the content.

#include "platform/core/PostToken.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Controls.h"

namespace tarn {

class TheScrollView;

// What the scroll view tells its viewer.
struct TheScrollViewOwner {
    virtual ~TheScrollViewOwner() = default;
    virtual void singleTapForToggleFullScreen() = 0;
    virtual void doubleTapForZooming(platform::ui::Point location) = 0;
    virtual void moveView(double offset) = 0;
    // A pinch to scale times the page's present size.
    virtual void pinchZoom(double scale) = 0;
};

class TheScrollView : public platform::ui::ScrollView {
public:
    static constexpr int64_t kTapDelayMs = 250;

    using ScrollView::ScrollView;
    ~TheScrollView() override;

    // Not owned: the viewer clears it when it goes.
    TheScrollViewOwner *viewController = nullptr;

    platform::ui::Point location; // of the last double tap
    double diff = 0;              // the vertical drag so far
    bool movedFlg = false;        // while a drag is under way

    // The offset a person sees: a pull past the edge, or the scroll view's own.
    platform::ui::Point visibleOffset() const;
    // Any offset, past the content's edges too; the scroll handler hears it.
    void setVisibleOffset(platform::ui::Point offset);
    bool isPulled() const { return pulled_; }

    bool handleAction(const platform::ui::Action &action) override;
    platform::ui::Point contentShift() const override { return visibleOffset(); }
    void describe(nlohmann::json &out, uint64_t since) const override;

private:
    void cancelSingleTap();
    platform::ui::Point pull_;
    bool pulled_ = false;
    platform::TimerId singleTap_ = 0;
    platform::PostToken handOffs_;
};

} // namespace tarn

#pragma once
// A screen's view with a toolbar along its bottom edge, kept there whatever
// frame its container gives it: a layout is built from the window's bounds,
// and a navigation bar above, a turn or a tablet's size change them.

#include "platform/ui/Bars.h"
#include "platform/ui/View.h"

#include <memory>

namespace platform::ui {

class BottomToolbarView : public View {
public:
    static constexpr double kToolbarHeight = 44;

    using View::View;
    void setFrame(const Rect &frame) override;
    // The toolbar ("toolbar" to the screen walk), above the subviews added
    // so far.
    std::shared_ptr<Toolbar> addToolbar();

private:
    Rect toolbarFrame() const;
    // The toolbar is one of the subviews, which own it.
    std::weak_ptr<Toolbar> toolbar_;
};

} // namespace platform::ui

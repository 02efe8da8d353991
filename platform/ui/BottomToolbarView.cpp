/*
 * Places a toolbar from the view's current height: in a view 460 high it starts at 416 and fills
 * the last 44.
 */
#include "platform/ui/BottomToolbarView.h"

namespace platform::ui {

Rect BottomToolbarView::toolbarFrame() const {
    return Rect(0, frame().height() - kToolbarHeight, frame().width(), kToolbarHeight);
}

void BottomToolbarView::setFrame(const Rect &frame) {
    View::setFrame(frame);
    // toolbarFrame() reads the view's frame, so the base call has to come first.
    if (auto t = toolbar_.lock()) t->setFrame(toolbarFrame());
}

std::shared_ptr<Toolbar> BottomToolbarView::addToolbar() {
    auto toolbar = make<Toolbar>(toolbarFrame());
    toolbar->accessibilityKey = "toolbar";
    addSubview(toolbar);
    toolbar_ = toolbar;
    return toolbar;
}

} // namespace platform::ui

/*
 * Turns tap, drag and pinch actions into calls on the viewer, and lets the page sit past its
 * edges. An offset inside the content goes to the base scroll view; one outside is kept in pull_
 * with pulled_ set, and visibleOffset() picks between the two for contentShift() and describe().
 * Taps reach the viewer after a delay, drags and pinches at once.
 */
#include "Classes/ClientFile/TheScrollView.h"

#include <nlohmann/json.hpp>

namespace tarn {

using platform::RunLoop;
using platform::ui::Action;
using platform::ui::ActionKind;
using platform::ui::Point;

TheScrollView::~TheScrollView() { cancelSingleTap(); }

void TheScrollView::cancelSingleTap() {
    if (singleTap_) RunLoop::main().cancel(singleTap_);
    singleTap_ = 0;
}

Point TheScrollView::visibleOffset() const { return pulled_ ? pull_ : contentOffset(); }

void TheScrollView::setVisibleOffset(Point offset) {
    const Point most = maxOffset();
    const bool inside = offset.x >= 0 && offset.y >= 0 && offset.x <= most.x && offset.y <= most.y;
    if (inside) {
        const bool wasPulled = pulled_;
        pulled_ = false;
        if (wasPulled) touch();
        // Coming back from a pull to the offset the base still holds gives setContentOffset()
        // nothing to change, so the handler is told here.
        if (offset == contentOffset()) {
            if (wasPulled && onScroll) onScroll(*this);
            return;
        }
        setContentOffset(offset);
        return;
    }
    pulled_ = true;
    pull_ = offset;
    touch();
    if (onScroll) onScroll(*this);
}

bool TheScrollView::handleAction(const Action &a) {
    switch (a.kind) {
    case ActionKind::Tap:
        // A second tap within the delay comes as a double tap, which cancels
        // this one; a newer single tap replaces an older one.
        cancelSingleTap();
        singleTap_ = RunLoop::main().postAfter(kTapDelayMs, handOffs_, [this] {
            singleTap_ = 0;
            if (viewController) viewController->singleTapForToggleFullScreen();
        });
        return true;
    case ActionKind::DoubleTap:
        location = {a.x, a.y};
        cancelSingleTap();
        // The point is copied into the closure, so a later double tap cannot alter it.
        RunLoop::main().postAfter(kTapDelayMs, handOffs_, [this, at = location] {
            if (viewController) viewController->doubleTapForZooming(at);
        });
        return true;
    case ActionKind::Drag:
        ScrollView::handleAction(a);
        // Upward finger movement counts positive, as the offset does.
        diff += -a.dy;
        movedFlg = true;
        // A dy of -30 gives moveView(30), then moveView(0); viewController is tested again because
        // the first call may clear it.
        if (viewController) viewController->moveView(diff);
        diff = 0;
        movedFlg = false;
        if (viewController) viewController->moveView(0);
        return true;
    case ActionKind::Pinch:
        // Written as a negation so that NaN is refused too.
        if (!(a.scale > 0)) return false;
        if (viewController) viewController->pinchZoom(a.scale);
        return true;
    default:
        return ScrollView::handleAction(a);
    }
}

void TheScrollView::describe(nlohmann::json &out, uint64_t since) const {
    ScrollView::describe(out, since);
    const Point shown = visibleOffset();
    out["offset"] = {shown.x, shown.y};
}

} // namespace tarn

/*
 * Drives the screens: loads a controller's view on first use, sends appear and disappear calls
 * around pushes, pops, tab changes and modal screens, and works out the frames of stacks, tabs,
 * split panes and popovers. A container controller makes a ContainerView, whose layoutSubviews
 * calls back into layoutChildren, and that puts the shown children's views in the room the bars
 * leave. Containers hold their children by shared_ptr, while the links back up (parent_,
 * presenting_) are raw pointers that are set and cleared as screens come and go. Children may be
 * changed before the container's view exists: layout then returns early, and loadView ends by
 * laying out what is there. Popovers stand outside this tree and are placed in window coordinates.
 */
#include "platform/ui/ViewController.h"

#include "platform/core/Device.h"
#include "platform/ui/Application.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace platform::ui {

namespace {
constexpr double kNavigationBarHeight = 44;
constexpr double kToolbarHeight = 44;
constexpr double kTabBarHeight = 49;

// A container's view: it lays its children out again whenever its size
// changes (a rotation).
class ContainerView : public View {
public:
    ContainerView(const Rect &frame, ViewController *owner) : View(frame), owner_(owner) {}
    void layoutSubviews() override { owner_->layoutChildren(); }

private:
    // Raw on purpose of ownership: the controller holds this view by shared_ptr, so a shared_ptr
    // back would keep both alive for ever.
    ViewController *owner_;
};

// The toolbar of a navigation stack shows its top screen's items.
class StackToolbar : public Toolbar {
public:
    StackToolbar(const Rect &frame, NavigationController *owner) : Toolbar(frame), owner_(owner) {}

protected:
    const BarItems &shownItems() const override {
        // The method returns a reference, so an empty stack needs a list that outlives the call.
        static const BarItems none;
        ViewController *top = owner_->topViewController();
        return top ? top->toolbarItems.get() : none;
    }

private:
    NavigationController *owner_;
};

Rect screenRect() {
    return Application::shared().window()->bounds();
}

// Puts child's view into the container below the bars.
void place(View &container, ViewController &child, const Rect &frame) {
    auto &v = child.view();
    // child.view() loads the view if need be, and the frame is set before the view goes in. Index
    // 0 keeps it behind the bars; a view already in the container is not inserted again, so a mere
    // relayout leaves the order of subviews alone.
    v->setFrame(frame);
    if (v->superview() != &container) container.insertSubview(v, 0);
}
} // namespace

uint64_t ViewController::revision() const {
    // The highest of the three revisions, so that an edit to a bar item alone can raise the
    // controller's revision too.
    return std::max({Revisioned::revision(), navigationItem.revision(), itemsRevision(toolbarItems.get())});
}

const std::shared_ptr<View> &ViewController::view() {
    // A loadView override that sets no view gets a plain one. view_ is set before viewDidLoad
    // runs, so view() can be called from there; a loadView override must call setView before it
    // calls view(), or it would enter itself again.
    if (!view_) {
        loadView();
        if (!view_) view_ = make<View>(layoutFrame());
        viewDidLoad();
    }
    return view_;
}

Rect ViewController::layoutFrame() const { return layoutFrame_ ? *layoutFrame_ : screenRect(); }

void ViewController::loadView() {
    view_ = make<View>(layoutFrame());
    view_->backgroundColor = Color::white();
}

NavigationController *ViewController::navigationController() const {
    // The search starts at the parent, so a stack never finds itself, and the nearest one wins. It
    // does not follow presenting_, so a modal screen does not find the stack it was presented
    // over.
    for (ViewController *p = parent_; p; p = p->parent_)
        if (auto *n = dynamic_cast<NavigationController *>(p)) return n;
    return nullptr;
}

TabBarController *ViewController::tabBarController() const {
    for (ViewController *p = parent_; p; p = p->parent_)
        if (auto *t = dynamic_cast<TabBarController *>(p)) return t;
    return nullptr;
}

ViewController *ViewController::visibleController() {
    if (modal_) return modal_->visibleController();
    return this;
}

void ViewController::presentModalViewController(std::shared_ptr<ViewController> controller, bool animated,
                                                ModalTransition transition) {
    // One modal per controller: a second request is ignored while the first is up. To stack
    // modals, the presented controller presents the next one itself.
    if (!controller || modal_) return;
    controller->modalTransition = transition;
    controller->presenting_ = this;
    modal_ = std::move(controller);
    // controller is empty after the move, so modal_ is used from here on. The presenter gets no
    // disappear calls, and the modal's view is not inserted into the presenter's.
    modal_->view()->setFrame(screenRect());
    modal_->viewWillAppear(animated);
    touch(); // the screen's layers changed
    modal_->viewDidAppear(animated);
}

// A controller's own modal goes first. If A presents B and B presents C, the first call on B
// removes C; the second finds no modal on B and has A remove B.
void ViewController::dismissModalViewController(bool animated) {
    // Asked of the presented controller, the presenter does the dismissal.
    if (!modal_ && presenting_) {
        presenting_->dismissModalViewController(animated);
        return;
    }
    if (!modal_) return;
    // The move empties modal_ at once, so the callbacks below already see this controller without
    // a modal, while gone keeps the dismissed screen alive until the end.
    auto gone = std::move(modal_);
    gone->viewWillDisappear(animated);
    gone->presenting_ = nullptr;
    touch();
    gone->viewDidDisappear(animated);
    // The dismissed screen may have turned the window to an orientation the
    // screen now on top does not take: it turns back upright.
    auto &app = Application::shared();
    if (ViewController *top = app.topViewController(); top && !top->shouldAutorotateToInterfaceOrientation(app.orientation()))
        app.rotate(Orientation::Portrait);
}

NavigationController::NavigationController(std::shared_ptr<ViewController> root) {
    if (root) {
        // adopt reads *root, so it has to come before the move that empties root.
        adopt(*root);
        stack_.push_back(std::move(root));
    }
}

void NavigationController::loadView() {
    const Rect r = screenRect();
    // setView comes first because view() below would otherwise call loadView again. Both bars must
    // exist before showTop, which lays them out.
    setView(make<ContainerView>(r, this));
    bar_ = make<NavigationBar>(Rect(0, 0, r.width(), kNavigationBarHeight), this);
    toolbar_ = make<StackToolbar>(Rect(0, r.height() - kToolbarHeight, r.width(), kToolbarHeight), this);
    // Applies a setToolbarHidden made before the toolbar existed.
    toolbar_->hidden = toolbarHidden_;
    view()->addSubview(bar_);
    view()->addSubview(toolbar_);
    showTop();
}

void NavigationController::setToolbarHidden(bool hidden, bool) {
    toolbarHidden_ = hidden;
    if (toolbar_) toolbar_->hidden = hidden;
    layoutChildren();
}

void NavigationController::setNavigationBarHidden(bool hidden, bool) {
    navigationBarHidden_ = hidden;
    if (bar_) bar_->hidden = hidden;
    layoutChildren();
}

void NavigationController::layoutChildren() {
    // bar_ stands for both bars here: loadView makes the toolbar right after it, before any layout
    // of its own.
    if (!isViewLoaded() || !bar_) return;
    View &container = *view();
    const Rect r = container.bounds();
    bar_->setFrame({0, 0, r.width(), kNavigationBarHeight});
    toolbar_->setFrame({0, r.height() - kToolbarHeight, r.width(), kToolbarHeight});
    if (stack_.empty()) return;
    // In a 320 by 480 container with the navigation bar shown and the toolbar hidden, the top
    // screen gets y 44 and height 436; with both shown, height 392.
    const double top = navigationBarHidden_ ? 0 : kNavigationBarHeight;
    const double bottom = toolbarHidden_ ? 0 : kToolbarHeight;
    place(container, *stack_.back(), {0, top, r.width(), r.height() - top - bottom});
}

void NavigationController::showTop() {
    if (!isViewLoaded() || !bar_) return;
    View &container = *view();
    // Walks a copy, because removeFromSuperview changes the list being walked. The top screen's
    // view goes too if it is there, and layoutChildren puts it back.
    for (auto &s : std::vector<std::shared_ptr<View>>(container.subviews()))
        if (s != bar_ && s != toolbar_) s->removeFromSuperview();
    layoutChildren();
    // The bars' content depends on which screen is on top, which can change without any change to
    // the bars themselves.
    bar_->touch();
    toolbar_->touch();
}

void NavigationController::pushViewController(std::shared_ptr<ViewController> controller, bool animated) {
    if (!controller) return;
    ViewController *old = topViewController();
    if (old) old->viewWillDisappear(animated);
    // The parent link is set before view() loads the screen, so viewDidLoad can already reach
    // navigationController(). The view is loaded before viewWillAppear.
    adopt(*controller);
    stack_.push_back(controller);
    controller->view();
    controller->viewWillAppear(animated);
    showTop();
    if (old) old->viewDidDisappear(animated);
    controller->viewDidAppear(animated);
    last_ = {Transition::Push, animated};
}

std::shared_ptr<ViewController> NavigationController::popViewController(bool animated) {
    // The root cannot be popped: with fewer than two screens nothing happens and the result is
    // null.
    if (stack_.size() < 2) return nullptr;
    auto gone = stack_.back();
    gone->viewWillDisappear(animated);
    stack_.pop_back();
    stack_.back()->viewWillAppear(animated);
    showTop();
    gone->viewDidDisappear(animated);
    // Released only after viewDidDisappear, so the screen can still find its stack in both
    // disappear calls.
    release(*gone);
    stack_.back()->viewDidAppear(animated);
    last_ = {Transition::Pop, animated};
    return gone;
}

void NavigationController::popToRootViewController(bool animated) {
    // One step: only the top screen disappears and only the root appears. A
    // root that pushes a screen as it appears (the start-up routing does)
    // keeps that screen, instead of having it popped again without end.
    if (stack_.size() < 2) return;
    auto gone = stack_.back();
    // Holds the removed screens until they are released: from A, B, C, D it takes B, C and D. Of
    // these only D gets disappear calls.
    std::vector<std::shared_ptr<ViewController>> removed(stack_.begin() + 1, stack_.end());
    gone->viewWillDisappear(animated);
    stack_.resize(1);
    // Recorded before the root's callbacks, so that a push made by the root as it appears leaves
    // its own Push as the last transition.
    last_ = {Transition::PopToRoot, animated};
    auto root = stack_.front();
    root->viewWillAppear(animated);
    showTop();
    gone->viewDidDisappear(animated);
    for (auto &c : removed) release(*c);
    // If the root pushed a screen in viewWillAppear, that screen is on top now and the root has
    // not appeared.
    if (stack_.back() == root) root->viewDidAppear(animated);
}

ViewController *NavigationController::visibleController() {
    // A modal covers the whole container, so it is asked before the stack; each step then descends
    // until a controller has nothing above it.
    if (modalViewController()) return modalViewController()->visibleController();
    return stack_.empty() ? this : stack_.back()->visibleController();
}

std::vector<ViewController *> NavigationController::shownChildren() {
    if (stack_.empty()) return {};
    return {stack_.back().get()};
}

void TabBarController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers) {
    // The old tabs are released before the new ones are adopted, so a controller in both lists
    // ends up with its parent set.
    for (auto &c : tabs_) release(*c);
    tabs_ = std::move(controllers);
    for (auto &c : tabs_) adopt(*c);
    // Keeps the selection if it still fits: index 3 with two new tabs becomes 1, and -1 left by an
    // empty list becomes 0. The empty case is split off because std::clamp needs its low bound not
    // above its high one.
    selected_ = tabs_.empty() ? -1 : std::clamp(selected_, 0, static_cast<int>(tabs_.size()) - 1);
    showSelected();
}

ViewController *TabBarController::selectedViewController() const {
    return selected_ >= 0 && selected_ < static_cast<int>(tabs_.size()) ? tabs_[selected_].get() : nullptr;
}

void TabBarController::setSelectedIndex(int index) {
    // An index out of range or already selected is ignored, with no appear or disappear calls.
    // didSelect is not called from here either.
    if (index < 0 || index >= static_cast<int>(tabs_.size()) || index == selected_) return;
    ViewController *old = selectedViewController();
    if (old) old->viewWillDisappear(false);
    selected_ = index;
    tabs_[index]->view();
    tabs_[index]->viewWillAppear(false);
    showSelected();
    if (old) old->viewDidDisappear(false);
    tabs_[index]->viewDidAppear(false);
}

void TabBarController::loadView() {
    const Rect r = screenRect();
    setView(make<ContainerView>(r, this));
    bar_ = make<TabBar>(Rect(0, r.height() - kTabBarHeight, r.width(), kTabBarHeight), this);
    view()->addSubview(bar_);
    showSelected();
}

void TabBarController::showSelected() {
    if (!isViewLoaded() || !bar_) return;
    View &container = *view();
    // A copy again, since removal changes the container's own list.
    for (auto &s : std::vector<std::shared_ptr<View>>(container.subviews()))
        if (s != bar_) s->removeFromSuperview();
    layoutChildren();
    bar_->touch();
}

void TabBarController::layoutChildren() {
    if (!isViewLoaded() || !bar_) return;
    View &container = *view();
    const Rect r = container.bounds();
    ViewController *shown = selectedViewController();
    // A pushed screen that hides the bottom bar takes the tab bar's room.
    auto *nav = dynamic_cast<NavigationController *>(shown);
    // The flag counts only above the root of the stack, since a root was not pushed. This is
    // worked out afresh at each layout of the tab container, from the stack as it stands then.
    const bool hideBar = nav && nav->topViewController() && nav->topViewController()->hidesBottomBarWhenPushed &&
                         nav->viewControllers().size() > 1;
    bar_->hidden = hideBar;
    bar_->setFrame({0, r.height() - kTabBarHeight, r.width(), kTabBarHeight});
    // In a container 480 high the tab gets 431 with the bar shown and the full 480 with it hidden.
    if (shown) place(container, *shown, {0, 0, r.width(), r.height() - (hideBar ? 0 : kTabBarHeight)});
}

ViewController *TabBarController::visibleController() {
    if (modalViewController()) return modalViewController()->visibleController();
    ViewController *s = selectedViewController();
    return s ? s->visibleController() : this;
}

std::vector<ViewController *> TabBarController::shownChildren() {
    if (ViewController *s = selectedViewController()) return {s};
    return {};
}

SplitViewController::SplitViewController(std::shared_ptr<ViewController> master, std::shared_ptr<ViewController> detail)
    : master_(std::move(master)), detail_(std::move(detail)) {
    // The members are tested, as the parameters were emptied by the moves above.
    if (master_) adopt(*master_);
    if (detail_) adopt(*detail_);
}

void SplitViewController::setDetail(std::shared_ptr<ViewController> detail) {
    if (detail_) {
        detail_->viewWillDisappear(false);
        // Asking isViewLoaded first avoids loading a view only to remove it.
        if (detail_->isViewLoaded()) detail_->view()->removeFromSuperview();
        detail_->viewDidDisappear(false);
        release(*detail_);
    }
    detail_ = std::move(detail);
    // Null is allowed and leaves the right pane empty.
    if (!detail_) return;
    adopt(*detail_);
    // Unlike in a push, nothing here has loaded the detail's view yet: layoutChildren does so
    // through place, and only once the split's own view is loaded.
    detail_->viewWillAppear(false);
    layoutChildren();
    detail_->viewDidAppear(false);
}

void SplitViewController::loadView() {
    setView(make<ContainerView>(screenRect(), this));
    // This colour shows through the gap between the panes as the dividing line.
    view()->backgroundColor = Color::black();
    layoutChildren();
}

void SplitViewController::layoutChildren() {
    if (!isViewLoaded()) return;
    View &container = *view();
    const Rect r = container.bounds();
    // A one-point line between the panes.
    if (master_) place(container, *master_, {0, 0, kMasterWidth, r.height()});
    if (detail_) place(container, *detail_, {kMasterWidth + 1, 0, r.width() - kMasterWidth - 1, r.height()});
}

ViewController *SplitViewController::visibleController() {
    if (modalViewController()) return modalViewController()->visibleController();
    // The detail stands for the split here; the master is reached through shownChildren instead.
    return detail_ ? detail_->visibleController() : this;
}

std::vector<ViewController *> SplitViewController::shownChildren() {
    std::vector<ViewController *> out;
    if (master_) out.push_back(master_.get());
    if (detail_) out.push_back(detail_.get());
    return out;
}

PopoverController::PopoverController(std::shared_ptr<ViewController> content) : content_(std::move(content)) {}

void PopoverController::presentFromRect(const Rect &from, View &view, bool animated) {
    // The popover must be owned by a shared_ptr, as shared_from_this is used below. A call while
    // it is visible, or without content, does nothing.
    if (visible_ || !content_) return;
    const Rect w = screenRect();
    const Point corner = view.convertToWindow(from.origin);
    anchor_ = view.weak_from_this();
    from_ = from;
    fromWindow_ = {corner.x, corner.y, from.width(), from.height()};
    const double width = std::min(contentSize.width, w.width() - 20);
    const double below = corner.y + from.height() + 8;
    // A first height from the window's edges alone, used for the content's layout frame. place()
    // then finds the final frame with the bars counted in, and that is what the view gets.
    const double height = std::min(contentSize.height, std::max(w.height() - below - 10, corner.y - 18));
    frame_ = {0, 0, width, height};
    // Its own size, not the one this screen leaves it: shortened for a
    // turned screen, it is as tall as its content again once turned back.
    wanted_ = contentSize;
    place();
    // The content is laid out in the popover, not in the whole screen.
    content_->setLayoutFrame({0, 0, width, height});
    // The layout frame has to be set before this, since view() may load the content now and the
    // default loadView takes its size from layoutFrame().
    content_->view()->setFrame(frame_);
    content_->viewWillAppear(animated);
    visible_ = true;
    Application::shared().pushPopover(shared_from_this());
    content_->viewDidAppear(animated);
}

namespace {
// The bars that run along the top and the bottom of the screen that view is
// on, other than one holding view: their inner edges (the top of the bars at
// the bottom, the bottom of those at the top), within the screen w.
std::pair<double, double> barEdges(const View &view, const Rect &w) {
    // Climbs to the top of the view tree, so that bars of enclosing containers are found as well
    // as those beside the view.
    const View *root = &view;
    while (root->superview()) root = root->superview();
    double top = 0, bottom = w.height();
    std::vector<const View *> pending{root};
    while (!pending.empty()) {
        const View *v = pending.back();
        pending.pop_back();
        // Skips the whole subtree, so bars inside a hidden view take no room.
        if (v->hidden) continue;
        const std::string_view kind = v->kind();
        if ((kind == "toolbar" || kind == "navbar" || kind == "tabbar") && !view.isDescendantOf(v) && v != &view) {
            const Point at = v->convertToWindow({0, 0});
            const Rect r(at.x, at.y, v->frame().width(), v->frame().height());
            // A bar narrower than half the window is passed over: in a window 1024 wide, one over
            // a 320-point split master does not limit the popover.
            if (r.width() >= w.width() / 2) {
                // The bar's middle decides which edge it belongs to; with several bars on one
                // edge, the innermost sets the limit.
                if (r.y() + r.height() / 2 < w.height() / 2) top = std::max(top, r.y() + r.height());
                else bottom = std::min(bottom, r.y());
            }
            continue;
        }
        for (const auto &s : v->subviews()) pending.push_back(s.get());
    }
    return {top, bottom};
}
} // namespace

// Below what it came from, else above it; never past the screen's edges nor
// over the bars along them, and never over what it came from: where it fits
// on neither side (a turned screen is shorter) it is made shorter, on the
// side with more room.
void PopoverController::place() {
    const Rect w = screenRect();
    double top = 0, bottom = w.height();
    // The position is converted again because the anchor may have moved since. If the anchor is
    // gone, its last window position is used and the bars are not counted.
    if (auto anchor = anchor_.lock()) {
        const Point corner = anchor->convertToWindow(from_.origin);
        fromWindow_ = {corner.x, corner.y, from_.width(), from_.height()};
        std::tie(top, bottom) = barEdges(*anchor, w);
    }
    const Rect &a = fromWindow_;
    const double width = std::min(wanted_.width, w.width() - 20);
    double height = std::min(wanted_.height, w.height() - 20);
    const double below = a.y() + a.height() + 8;
    // Leaves 8 points to the anchor and 10 to the bar or screen edge. In a window 768 high with a
    // 44-point top bar and an anchor at y 400, 44 high, there is 306 below and 338 above; a
    // popover wanting 600 is cut to 338 and put at y 54, ending at 392.
    const double roomBelow = bottom - 10 - below, roomAbove = a.y() - 8 - (top + 10);
    // Centred on the anchor, then pushed inside: an anchor at x 0, 40 wide, would put a 320-wide
    // popover at -140, so it goes to 10. The width was capped at the window's less 20, which keeps
    // the upper bound from falling below 10.
    const double x = std::clamp(a.x() + a.width() / 2 - width / 2, 10.0, w.width() - 10 - width);
    double y;
    if (height <= roomBelow) {
        y = below;
    } else if (height <= roomAbove) {
        y = a.y() - 8 - height;
    } else if (std::max(roomBelow, roomAbove) >= kSmallestPopoverHeight) {
        height = std::max(roomBelow, roomAbove);
        // Equal room goes below.
        y = roomBelow >= roomAbove ? below : top + 10;
    } else {
        // No room beside it at all: inside the screen, as before.
        y = std::max(10.0, std::min(a.y() - 8 - height, w.height() - 10 - height));
    }
    frame_ = {x, y, width, height};
}

void PopoverController::screenTurned() {
    if (!visible_) return;
    // place() reads the anchor's position in the window, so the screen under the popover must
    // already be laid out for the new size.
    place();
    content_->view()->setFrame(frame_);
}

void PopoverController::dismiss(bool animated) {
    if (!visible_) return;
    // removePopover may drop the last other reference, and the members are still used after it.
    auto keep = shared_from_this();
    content_->viewWillDisappear(animated);
    // Cleared before the callbacks that follow, so a dismiss from them does nothing and didDismiss
    // may present the popover again.
    visible_ = false;
    Application::shared().removePopover(this);
    content_->viewDidDisappear(animated);
    if (didDismiss) didDismiss(*this);
}

} // namespace platform::ui

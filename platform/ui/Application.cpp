/*
 * Keeps the state of the one application: a window made on first use, the root controller in it,
 * and lists of alerts and popovers with the newest last. Changes to those lists, to touch blocking
 * and to the vibration count touch the window, which marks the screen as changed. A rotation first
 * asks the top controller, then resizes the window and the visible controllers between their
 * "will" and "did" calls.
 */
#include "platform/ui/Application.h"

#include "platform/core/Device.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ViewController.h"

#include <algorithm>

namespace platform::ui {

Application &Application::shared() {
    static Application app;
    return app;
}

const std::shared_ptr<View> &Application::window() {
    // After reset() the next call builds a fresh window here, in the device's unturned size.
    if (!window_) {
        const auto &d = Device::current();
        window_ = make<View>(Rect(0, 0, d.screenWidth(), d.screenHeight()));
        window_->backgroundColor = Color::black();
    }
    return window_;
}

void Application::setRootViewController(std::shared_ptr<ViewController> controller) {
    if (root_ && root_->isViewLoaded()) root_->view()->removeFromSuperview();
    root_ = std::move(controller);
    if (!root_) return;
    auto &w = window();
    auto &v = root_->view();
    v->setFrame(w->bounds());
    root_->viewWillAppear(false);
    w->addSubview(v);
    // Keep overlays above the root view.
    auto subs = w->subviews();
    // Adding a view again moves it to the end: overlay, root becomes root, overlay, and several
    // overlays keep their order. The loop runs over a copy because addSubview changes the list
    // itself.
    for (auto &s : subs)
        if (s != v) w->addSubview(s);
    root_->viewDidAppear(false);
}

ViewController *Application::topViewController() const { return root_ ? root_->visibleController() : nullptr; }

void Application::pushAlert(std::shared_ptr<View> alertOrSheet) {
    alerts_.push_back(std::move(alertOrSheet));
    window()->touch();
}

void Application::removeAlert(View *alertOrSheet) {
    std::erase_if(alerts_, [&](const std::shared_ptr<View> &v) { return v.get() == alertOrSheet; });
    window()->touch();
}

void Application::pushPopover(std::shared_ptr<PopoverController> popover) {
    popovers_.push_back(std::move(popover));
    window()->touch();
}

void Application::removePopover(PopoverController *popover) {
    std::erase_if(popovers_, [&](const std::shared_ptr<PopoverController> &p) { return p.get() == popover; });
    window()->touch();
}

void Application::beginIgnoringInteractionEvents() {
    // Only the outermost begin and its matching end change what isIgnoringInteractionEvents()
    // answers, so only they touch the window. An end without an open begin is ignored.
    if (ignoring_++ == 0) window()->touch();
}

void Application::endIgnoringInteractionEvents() {
    if (ignoring_ > 0 && --ignoring_ == 0) window()->touch();
}

void Application::vibrate() {
    ++vibrations_;
    window()->touch();
}

Orientation Application::orientation() const { return static_cast<Orientation>(orientation_); }

namespace {
// The visible controllers, outermost first: containers, their shown
// children, then modal screens.
void visibleChain(ViewController *c, std::vector<ViewController *> &out) {
    if (!c) return;
    out.push_back(c);
    // Parents go in before their children and a modal screen after both: a container showing A,
    // which presents M, gives container, A, M.
    for (ViewController *child : c->shownChildren()) visibleChain(child, out);
    visibleChain(c->modalViewController(), out);
}
} // namespace

bool Application::rotate(Orientation o) {
    const Orientation old = orientation();
    if (o == old) return true;
    ViewController *top = topViewController();
    // Refusal comes before anything is changed or told, so a false result leaves the screen as it
    // was.
    if (!root_ || (top && !top->shouldAutorotateToInterfaceOrientation(o))) return false;
    std::vector<ViewController *> chain;
    // Collected once, so the same controllers hear both calls. These are plain pointers: a
    // rotation handler must not destroy a controller in the chain.
    visibleChain(root_.get(), chain);
    for (ViewController *c : chain) c->willRotateToInterfaceOrientation(o);
    // Set between the calls: "will" handlers still read the old orientation, "did" handlers the
    // new one.
    orientation_ = static_cast<int>(o);
    const auto &d = Device::current();
    // The device's sizes are for portrait, so landscape swaps them: 320 by 480 becomes 480 wide
    // and 320 high.
    const double w = isLandscape(o) ? d.screenHeight() : d.screenWidth();
    const double h = isLandscape(o) ? d.screenWidth() : d.screenHeight();
    auto &win = window();
    win->setFrame({0, 0, w, h});
    root_->view()->setFrame({0, 0, w, h});
    // Presented screens get the full window size one by one, apart from the root view's own frame.
    for (ViewController *c : chain)
        if (c->presentingViewController()) c->view()->setFrame({0, 0, w, h});
    win->layoutIfNeeded();
    for (ViewController *c : chain)
        if (c->presentingViewController()) c->view()->layoutIfNeeded();
    // The copy keeps the loop valid, and each popover alive, if one is removed from the list while
    // it reacts.
    for (auto &p : std::vector<std::shared_ptr<PopoverController>>(popovers_)) p->screenTurned();
    for (ViewController *c : chain) c->didRotateFromInterfaceOrientation(old);
    return true;
}

AlertView *Application::topAlert() const {
    // Searches from the newest back and skips sheets, which share this list, so an alert beneath a
    // sheet is still found.
    for (auto it = alerts_.rbegin(); it != alerts_.rend(); ++it)
        if (auto *a = dynamic_cast<AlertView *>(it->get())) return a;
    return nullptr;
}

ActionSheet *Application::topSheet() const {
    for (auto it = alerts_.rbegin(); it != alerts_.rend(); ++it)
        if (auto *s = dynamic_cast<ActionSheet *>(it->get())) return s;
    return nullptr;
}

void Application::reset() {
    root_.reset();
    window_.reset();
    // The alerts are dropped without being dismissed, so no delegate is told.
    alerts_.clear();
    popovers_.clear();
    orientation_ = 0;
    ignoring_ = 0;
    onShake = nullptr;
    vibrations_ = 0;
}

void animate(double seconds, const std::function<void()> &changes, std::function<void()> completion) {
    if (changes) changes();
    if (!completion) return;
    // 0.25 seconds becomes 250 ms; a part of a millisecond is cut off. Even for 0 seconds the
    // completion goes through the run loop.
    RunLoop::main().postAfter(static_cast<int64_t>(seconds * 1000), std::move(completion));
}

} // namespace platform::ui

/*
 * Builds the stack of layers from the application's state and decides which views a finger can
 * reach. The last layer is the one that takes touches, and performAction is the gate: it checks
 * reachability, tells overlays, then lets the view handle the action. The stack is rebuilt on each
 * query and holds raw pointers, so a ScreenLayer is good only until the screen changes.
 */
#include "platform/ui/ScreenTree.h"

#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"

namespace platform::ui {

const char *layerName(LayerKind kind) {
    static const char *const names[] = {"window", "modal", "popover", "alert", "sheet"};
    return names[static_cast<int>(kind)];
}

namespace {
// Modals of shown children come first, so one presented by the container itself lies above them.
// If a controller presents M and M presents N, the order is M, N.
void modalsOf(ViewController *c, std::vector<ScreenLayer> &out) {
    if (!c) return;
    for (ViewController *child : c->shownChildren()) modalsOf(child, out);
    if (ViewController *m = c->modalViewController()) {
        out.push_back({LayerKind::Modal, m->view().get()});
        modalsOf(m, out);
    }
}
} // namespace

std::vector<ScreenLayer> screenLayers() {
    auto &app = Application::shared();
    std::vector<ScreenLayer> out;
    out.push_back({LayerKind::Window, app.window().get()});
    modalsOf(app.rootViewController().get(), out);
    for (auto &p : app.popovers()) out.push_back({LayerKind::Popover, p->content()->view().get(), p.get()});
    for (auto &a : app.alerts())
        out.push_back({std::string_view(a->kind()) == "sheet" ? LayerKind::Sheet : LayerKind::Alert, a.get()});
    // Laid out once the list is complete, so callers find subviews in their current places.
    for (auto &l : out) l.root->layoutIfNeeded();
    return out;
}

// The window is pushed unconditionally, so back() has an element.
ScreenLayer touchableLayer() { return screenLayers().back(); }

bool tapOutsideTopLayer() {
    if (Application::shared().isIgnoringInteractionEvents()) return false;
    ScreenLayer top = touchableLayer();
    // Only popover layers fill this pointer, so it also tells the kind of layer.
    if (top.popover) {
        top.popover->dismiss(true);
        return true;
    }
    auto *sheet = top.kind == LayerKind::Sheet ? dynamic_cast<ActionSheet *>(top.root) : nullptr;
    if (!sheet || !sheet->closesOnTapOutside()) return false;
    // Closing may remove the sheet from the application's list; this holds it until tapOutside has
    // returned.
    auto keep = sheet->shared_from_this();
    sheet->tapOutside();
    return true;
}

namespace {
View *findShownIn(View &v, uint64_t id) {
    if (v.hidden || v.alpha <= 0) return nullptr;
    if (v.objectId() == id) return &v;
    for (auto &s : v.subviews())
        if (View *hit = findShownIn(*s, id)) return hit;
    return nullptr;
}
} // namespace

// The search skips hidden and transparent branches; canTouch then adds the checks for blocked
// touches and disabled interaction.
View *findTouchable(uint64_t id) {
    View *v = findShownIn(*touchableLayer().root, id);
    return v && canTouch(*v) ? v : nullptr;
}

// Every ancestor up to the layer's root must be shown and enabled. A view in a lower layer, or off
// the screen, runs out of superviews without meeting the root and is refused.
bool canTouch(const View &view) {
    if (Application::shared().isIgnoringInteractionEvents()) return false;
    const View *root = touchableLayer().root;
    for (const View *v = &view; v; v = v->superview()) {
        if (v->hidden || v->alpha <= 0 || !v->userInteractionEnabled) return false;
        if (v == root) return true;
    }
    return false;
}

} // namespace platform::ui

namespace platform::ui {
namespace {
// What a finger does on purpose. A scroll is left out: the page also reports
// one that only a change of content made.
bool isFingerGesture(ActionKind kind) {
    switch (kind) {
    case ActionKind::Tap:
    case ActionKind::DoubleTap:
    case ActionKind::LongPress:
    case ActionKind::Swipe:
    case ActionKind::Drag:
    case ActionKind::Pinch:
    case ActionKind::Slide:
    case ActionKind::Toggle:
    case ActionKind::Focus:
    case ActionKind::Delete: return true;
    default: return false;
    }
}

// The overlays above target: shown subviews with touchedBeneath that come
// after target's own branch in one of its ancestors.
std::vector<std::shared_ptr<View>> overlaysAbove(View &target) {
    std::vector<std::shared_ptr<View>> out;
    for (View *branch = &target, *parent = target.superview(); parent; branch = parent, parent = parent->superview()) {
        bool above = false;
        for (const auto &s : parent->subviews()) {
            if (s.get() == branch) above = true;
            else if (above && s->touchedBeneath && !s->hidden && s->alpha > 0) out.push_back(s);
        }
    }
    return out;
}
} // namespace

bool performAction(View &target, const Action &action) {
    const bool alertButton = action.kind == ActionKind::Button && &target == touchableLayer().root;
    if (!alertButton && !canTouch(target)) return false;
    auto keep = target.shared_from_this(); // the action may take the view off the screen
    // Overlays hear the gesture before the target does, and cannot stop it from getting there.
    if (isFingerGesture(action.kind))
        for (const auto &overlay : overlaysAbove(target)) overlay->touchedBeneath(action);
    return target.handleAction(action);
}
} // namespace platform::ui

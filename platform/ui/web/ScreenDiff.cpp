/*
 * Turns the screen tree into JSON patches for the page. next() walks the layers, compares each
 * view's revision with the one last sent and describes just the new and changed views, while
 * full() describes the whole tree and touches no saved state. Each next() replaces that state, so
 * a patch it returns must not be dropped: the following call reports only what came after it.
 */
#include "platform/ui/web/ScreenDiff.h"

#include "platform/core/Device.h"
#include "platform/ui/Application.h"
#include "platform/ui/ScreenTree.h"
#include "platform/ui/ViewController.h"

namespace platform::ui::web {

using nlohmann::json;

namespace {

json describeNode(const View &v, uint64_t since) {
    json out;
    out["id"] = v.objectId();
    out["kind"] = v.kind();
    const Rect &f = v.frame();
    // The translation is folded into the position, so the page gets one final frame.
    out["frame"] = {f.x() + v.translation->x, f.y() + v.translation->y, f.width(), f.height()};
    // Values at their default are left out here; a missing key therefore means the default, not
    // "unchanged".
    if (v.hidden) out["hidden"] = true;
    if (v.alpha != 1.0) out["alpha"] = v.alpha.get();
    if (v.backgroundColor->a > 0) out["bg"] = v.backgroundColor->css();
    if (!v.backgroundImage.empty()) out["bgImage"] = v.backgroundImage.get();
    if (v.backgroundCapLeft > 0 || v.backgroundCapTop > 0) out["caps"] = {v.backgroundCapLeft.get(), v.backgroundCapTop.get()};
    if (v.tag) out["tag"] = v.tag.get();
    if (!v.accessibilityKey.empty()) out["key"] = v.accessibilityKey.get();
    v.describe(out, since);
    json children = json::array();
    for (auto &s : v.subviews()) children.push_back(s->objectId());
    out["children"] = std::move(children);
    return out;
}

// The parts of the screen that are not views: its layers, the device, the
// touch block and the vibration count.
json frameOf(const std::vector<ScreenLayer> &layers) {
    auto &app = Application::shared();
    const auto &device = Device::current();
    const Rect w = app.window()->frame();
    json out;
    out["device"] = {{"idiom", device.idiom() == Idiom::Tablet ? "tablet" : "phone"},
                     {"width", w.width()},
                     {"height", w.height()},
                     {"orientation", orientationName(app.orientation())}};
    out["ignoringTouches"] = app.isIgnoringInteractionEvents();
    out["vibrations"] = app.vibrations();
    json list = json::array();
    for (auto &l : layers) list.push_back({{"id", l.root->objectId()}, {"kind", layerName(l.kind)}});
    out["layers"] = std::move(list);
    return out;
}

template <class F> void walk(View &v, F &&visit) {
    // A parent is visited before its subviews, so its node comes ahead of theirs.
    visit(v);
    for (auto &s : v.subviews()) walk(*s, visit);
}

} // namespace

json ScreenDiff::next() {
    const auto layers = screenLayers();
    json patch = frameOf(layers);
    // The JSON object keeps its keys sorted, so equal content gives equal text and a string
    // comparison is enough.
    const std::string frame = patch.dump();
    const bool frameChanged = frame != lastFrame_;
    lastFrame_ = frame;
    json nodes = json::array();
    std::unordered_map<uint64_t, uint64_t> now;
    now.reserve(sent_.size() + 16);
    for (auto &l : layers)
        walk(*l.root, [&](View &v) {
            // Read before the view is described, so a change made meanwhile has a higher revision
            // and goes out next time.
            const uint64_t rev = v.revision();
            auto [it, fresh] = now.emplace(v.objectId(), rev);
            // A view reached a second time in the walk is sent once.
            if (!fresh) return;
            auto old = sent_.find(v.objectId());
            // A new view is described from 0, a changed one from the revision last sent: with 5
            // sent and 8 now, since is 5.
            if (old == sent_.end()) nodes.push_back(describeNode(v, 0));
            else if (old->second < rev) nodes.push_back(describeNode(v, old->second));
        });
    json removed = json::array();
    for (auto &[id, rev] : sent_)
        if (!now.count(id)) removed.push_back(id);
    // Replaced only after the removed ids are worked out from the old map. A view that leaves and
    // later returns counts as new.
    sent_ = std::move(now);
    if (!frameChanged && nodes.empty() && removed.empty()) return json::object();
    // The device, layers and touch block go only when they changed: a
    // change of one view costs that view.
    if (!frameChanged) patch = json::object();
    patch["nodes"] = std::move(nodes);
    patch["removed"] = std::move(removed);
    return patch;
}

json ScreenDiff::full() {
    const auto layers = screenLayers();
    json patch = frameOf(layers);
    json nodes = json::array();
    for (auto &l : layers) walk(*l.root, [&](View &v) { nodes.push_back(describeNode(v, 0)); });
    patch["nodes"] = std::move(nodes);
    patch["removed"] = json::array();
    patch["full"] = true;
    return patch;
}

// A patch that carries a change has "nodes" and "removed" even when both are empty arrays, so only
// the bare object from next() counts as empty.
bool ScreenDiff::isEmpty(const json &patch) { return patch.empty(); }

} // namespace platform::ui::web

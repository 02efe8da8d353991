#pragma once
// The one walk of the screen, shared by the test driver and the screen
// server: the window (root controller with its containers' bars and
// toolbars), then the modal screens presented from any visible controller,
// popovers, and alerts and sheets on top. Only the top layer takes touches;
// the page draws every layer and the test driver touches only the top one.

#include "platform/ui/View.h"

#include <cstdint>
#include <vector>

namespace platform::ui {

class PopoverController;

enum class LayerKind { Window, Modal, Popover, Alert, Sheet };
const char *layerName(LayerKind kind);

struct ScreenLayer {
    LayerKind kind;
    View *root;
    // The popover's controller, for a tap outside it.
    PopoverController *popover = nullptr;
};

// Bottom to top; lays out what needs it first.
std::vector<ScreenLayer> screenLayers();
// The layer that takes touches.
ScreenLayer touchableLayer();
// A finger beside the top layer: closes a popover, or a tablet's sheet shown
// from a bar button. False when the top layer stays (or touches are off).
bool tapOutsideTopLayer();
// A view of the touchable layer that is shown and takes touches, by id.
View *findTouchable(uint64_t id);
// Whether a finger can reach the view now (not hidden, interaction on, no
// touch block, inside the top layer).
bool canTouch(const View &view);

} // namespace platform::ui

namespace platform::ui {
struct Action;
// Hands the action to the view when a finger can reach it; an alert's or
// sheet's buttons answer even while touches are blocked, as they always have.
bool performAction(View &target, const Action &action);
} // namespace platform::ui

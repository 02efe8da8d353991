#pragma once
// The one application: its window (a root controller and overlays), the
// alerts and action sheets on top, touch blocking, the first responder, and
// a change count that the screen server watches.

#include "platform/ui/View.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform::ui {

class AlertView;
class ActionSheet;
class ViewController;
class PopoverController;
enum class Orientation;

class Application {
public:
    static Application &shared();

    // The window's root view holds the root controller's view and overlays
    // (such as the activity view) added on top of it.
    const std::shared_ptr<View> &window();
    void setRootViewController(std::shared_ptr<ViewController> controller);
    const std::shared_ptr<ViewController> &rootViewController() const { return root_; }
    // The controller on top: the top of a navigation stack, or a modal one.
    ViewController *topViewController() const;

    void pushAlert(std::shared_ptr<View> alertOrSheet);
    void removeAlert(View *alertOrSheet);
    const std::vector<std::shared_ptr<View>> &alerts() const { return alerts_; }
    AlertView *topAlert() const;
    ActionSheet *topSheet() const;

    void pushPopover(std::shared_ptr<PopoverController> popover);
    void removePopover(PopoverController *popover);
    const std::vector<std::shared_ptr<PopoverController>> &popovers() const { return popovers_; }

    // The device turned: when the screen on top agrees, the window takes the
    // new shape and the visible controllers hear the rotation calls. False
    // when the screen keeps its orientation.
    bool rotate(Orientation orientation);
    Orientation orientation() const;

    // Nested: each begin needs its end.
    void beginIgnoringInteractionEvents();
    void endIgnoringInteractionEvents();
    bool isIgnoringInteractionEvents() const { return ignoring_ > 0; }

    // A shake of the device (the screen server's control, or a test).
    std::function<void()> onShake;
    // Vibrations asked for so far (shown as a shake of the device frame).
    int vibrations() const { return vibrations_; }
    void vibrate();

    // Resets everything for the next test.
    void reset();

private:
    std::shared_ptr<View> window_;
    std::shared_ptr<ViewController> root_;
    std::vector<std::shared_ptr<View>> alerts_;
    std::vector<std::shared_ptr<PopoverController>> popovers_;
    int orientation_ = 0;
    std::atomic<int> ignoring_{0};
    int vibrations_ = 0;
};

// Animations: the changes apply at once (there are no pixels to move); the
// completion runs on the main run loop when the duration has passed on its
// clock.
void animate(double seconds, const std::function<void()> &changes, std::function<void()> completion = {});

} // namespace platform::ui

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

    // Nested: each begin needs its end.
    void beginIgnoringInteractionEvents() { ++ignoring_; }
    void endIgnoringInteractionEvents() {
        if (ignoring_ > 0) --ignoring_;
    }
    bool isIgnoringInteractionEvents() const { return ignoring_ > 0; }

    // A shake of the device (the screen server's control, or a test).
    std::function<void()> onShake;
    // Vibrations asked for so far (shown as a shake of the device frame).
    int vibrations = 0;

    // Resets everything for the next test.
    void reset();

private:
    std::shared_ptr<View> window_;
    std::shared_ptr<ViewController> root_;
    std::vector<std::shared_ptr<View>> alerts_;
    std::atomic<int> ignoring_{0};
};

// Animations: the changes apply at once (there are no pixels to move); the
// completion runs on the main run loop when the duration has passed on its
// clock.
void animate(double seconds, const std::function<void()> &changes, std::function<void()> completion = {});

} // namespace platform::ui

#include "Classes/PickerScreens.h"

#include "platform/ui/Bars.h"

namespace tarn {

using namespace platform::ui;

namespace {
constexpr double kWheelHeight = 216;
constexpr double kTabBarHeight = 40, kNavigationBarHeight = 44;
} // namespace

Size pickerFittingSize(const Rect &applicationFrame) { return {applicationFrame.width(), kWheelHeight}; }

Rect pickerFrameWithSize(const Size &size, const Rect &applicationFrame) {
    return Rect(0, applicationFrame.height() - kTabBarHeight - kNavigationBarHeight - size.height, size.width,
                size.height);
}

std::shared_ptr<View> wheelPickerLayout(const Rect &frame) {
    auto root = make<View>(frame);
    root->backgroundColor = Color::black();
    auto picker = make<PickerView>(pickerFrameWithSize(pickerFittingSize(frame), frame));
    picker->accessibilityKey = "myPickerView";
    root->addSubview(picker);
    return root;
}

void BlackBars::apply(ViewController &screen) {
    auto *nav = screen.navigationController();
    if (!nav || !nav->navigationBar()) return;
    if (!saved_) saved_ = nav->navigationBar()->backgroundColor.get();
    nav->navigationBar()->backgroundColor = Color::black();
}

void BlackBars::restore(ViewController &screen) {
    auto *nav = screen.navigationController();
    if (!saved_ || !nav || !nav->navigationBar()) return;
    nav->navigationBar()->backgroundColor = *saved_;
    saved_.reset();
}

} // namespace tarn

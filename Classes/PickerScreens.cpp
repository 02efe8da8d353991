/*
 * Builds a black screen with one wheel on it and connects that wheel to the titles a subclass
 * supplies. The layout tags the wheel with a key and setUpWheel finds it again by that key, so the
 * view must be loaded first. The navigation bar is blackened as the screen appears, and the colour
 * it had is held until the screen disappears.
 */
#include "Classes/PickerScreens.h"

#include "Classes/ScreenParts.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"

namespace tarn {

using namespace platform::ui;

namespace {
constexpr double kWheelHeight = 216;
} // namespace

Size pickerFittingSize(const Rect &applicationFrame) { return {applicationFrame.width(), kWheelHeight}; }

// For a 320 by 460 frame and a wheel 216 high, y is 460 - 40 - 44 - 216 = 160, so the wheel ends
// at 376.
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
    // Keeps the first colour seen: a second apply with no restore in between would otherwise save
    // black as the colour to give back.
    if (!saved_) saved_ = nav->navigationBar()->backgroundColor.get();
    nav->navigationBar()->backgroundColor = Color::black();
}

void BlackBars::restore(ViewController &screen) {
    auto *nav = screen.navigationController();
    if (!saved_ || !nav || !nav->navigationBar()) return;
    nav->navigationBar()->backgroundColor = *saved_;
    saved_.reset();
}

void WheelPickerScreen::loadView() { setView(wheelPickerLayout(Application::shared().window()->bounds())); }

void WheelPickerScreen::viewWillAppear(bool) { bars_.apply(*this); }

void WheelPickerScreen::viewWillDisappear(bool) { bars_.restore(*this); }

void WheelPickerScreen::setUpWheel(std::vector<std::string> titles) {
    pickerViewArray_ = std::move(titles);
    myPickerView_ = viewForKey<PickerView>(*view(), "myPickerView");
    // The screen owns the wheel and the wheel holds these callbacks, so a strong pointer in them
    // would keep the screen alive for good.
    std::weak_ptr<WheelPickerScreen> self = std::static_pointer_cast<WheelPickerScreen>(shared_from_this());
    myPickerView_->numberOfRows = [self] {
        auto s = self.lock();
        return s ? static_cast<int>(s->pickerViewArray_.size()) : 0;
    };
    myPickerView_->titleForRow = [self](int row) {
        auto s = self.lock();
        return s && row >= 0 && static_cast<size_t>(row) < s->pickerViewArray_.size()
                   ? s->pickerViewArray_[static_cast<size_t>(row)]
                   : std::string();
    };
    myPickerView_->didSelectRow = [self](PickerView &, int row) {
        if (auto s = self.lock()) s->pickerView_didSelectRow(row);
    };
}

} // namespace tarn

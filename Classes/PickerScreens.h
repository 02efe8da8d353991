#pragma once
// What the two pushed wheel pickers (text encoding, theme) share: the
// wheel's place above the tab and navigation bars, the black bars they show
// while they are up, and the screen that fills the wheel with its rows.

#include "platform/ui/Controls.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

// The bars under a picker: the tab bar, and the navigation bar above it.
constexpr double kTabBarHeight = 40, kNavigationBarHeight = 44;

// The wheel's frame for the size the picker fits in: at x 0, its bottom
// 40 + 44 points above the application frame's bottom.
platform::ui::Rect pickerFrameWithSize(const platform::ui::Size &size, const platform::ui::Rect &applicationFrame);
// A wheel's fitting size: the screen's width and a wheel's height.
platform::ui::Size pickerFittingSize(const platform::ui::Rect &applicationFrame);

// A black view over the whole application frame holding one wheel keyed
// "myPickerView".
std::shared_ptr<platform::ui::View> wheelPickerLayout(const platform::ui::Rect &frame);

// Turns the navigation bar black while a picker shows and gives it its own
// colour back when the picker goes.
class BlackBars {
public:
    void apply(platform::ui::ViewController &screen);
    void restore(platform::ui::ViewController &screen);

private:
    std::optional<platform::ui::Color> saved_;
};

// A pushed screen showing one wheel of fixed rows over black bars; a
// selected row goes to pickerView_didSelectRow.
class WheelPickerScreen : public platform::ui::ViewController {
public:
    void loadView() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    virtual void pickerView_didSelectRow(int row) = 0;
    const std::shared_ptr<platform::ui::PickerView> &pickerView() const { return myPickerView_; }

protected:
    // Takes the wheel from the loaded view and gives it these row titles.
    void setUpWheel(std::vector<std::string> titles);

    std::shared_ptr<platform::ui::PickerView> myPickerView_;
    std::vector<std::string> pickerViewArray_;

private:
    BlackBars bars_;
};

} // namespace tarn

#pragma once
// The theme picker: one wheel of the looks of the main screen. The chosen
// row is stored at once as "select_theme"; the main screen takes it at the
// next start, which an alert says every time.

#include "Classes/PickerScreens.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <string>
#include <vector>

namespace tarn {

class ThemePickerViewController : public platform::ui::ViewController {
public:
    static constexpr int kRestartAlertTag = 1;
    // The row titles' keys; the row is the stored value.
    static const std::vector<const char *> &themeKeys();

    static std::shared_ptr<ThemePickerViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void pickerView_didSelectRow(int row);
    const std::shared_ptr<platform::ui::PickerView> &pickerView() const { return myPickerView_; }

private:
    std::shared_ptr<platform::ui::PickerView> myPickerView_;
    std::vector<std::string> pickerViewArray_;
    BlackBars bars_;
};

} // namespace tarn

#pragma once
// The theme picker: one wheel of the looks of the main screen. The chosen
// row is stored at once as "select_theme"; the main screen takes it at the
// next start, which an alert says every time.

#include "Classes/PickerScreens.h"

#include <memory>
#include <string>
#include <vector>

namespace tarn {

class ThemePickerViewController : public WheelPickerScreen {
public:
    static constexpr int kRestartAlertTag = 1;
    // The row titles' keys; the row is the stored value.
    static const std::vector<const char *> &themeKeys();

    static std::shared_ptr<ThemePickerViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);

    void viewDidLoad() override;
    void pickerView_didSelectRow(int row) override;
};

} // namespace tarn

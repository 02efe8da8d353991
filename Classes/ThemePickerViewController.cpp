/*
 * Shows the looks as one wheel and stores the row picked. The key list ties it together: its order
 * gives the wheel's titles, the number stored and the bounds checked on load and on selection, so
 * reordering it changes what an already stored number means.
 */
#include "Classes/ThemePickerViewController.h"

#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"

namespace tarn {

using namespace platform::ui;

const std::vector<const char *> &ThemePickerViewController::themeKeys() {
    static const std::vector<const char *> keys = {"NormalTheme",   "DarkTheme",  "WhiteTheme",
                                                   "IceTheme",      "TarnwickTheme", "ZodidTheme"};
    return keys;
}

std::shared_ptr<View> ThemePickerViewController::phoneLayout(const Rect &frame) { return wheelPickerLayout(frame); }

std::shared_ptr<ThemePickerViewController> ThemePickerViewController::create() {
    auto c = std::make_shared<ThemePickerViewController>();
    c->title = localized("Theme");
    c->hidesBottomBarWhenPushed = true;
    return c;
}

void ThemePickerViewController::viewDidLoad() {
    std::vector<std::string> titles;
    for (const char *key : themeKeys()) titles.push_back(localized(key));
    setUpWheel(std::move(titles));
    // A stored number outside the list, such as 6 or -1, selects row 0 and is not written back.
    const int64_t stored = Settings::shared().integerForKey(select_themeKey);
    const int rows = static_cast<int>(themeKeys().size());
    myPickerView_->selectRow(stored >= 0 && stored < rows ? static_cast<int>(stored) : 0);
}

void ThemePickerViewController::pickerView_didSelectRow(int row) {
    // A row outside the list leaves the setting untouched and shows no alert.
    if (row < 0 || static_cast<size_t>(row) >= themeKeys().size()) return;
    Settings::shared().setInteger(select_themeKey, row);
    showOKAlert(localized("Info"), localized("NeedsRestart"), {}, kRestartAlertTag);
}

} // namespace tarn

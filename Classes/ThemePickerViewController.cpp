#include "Classes/ThemePickerViewController.h"

#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "platform/ui/Application.h"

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

void ThemePickerViewController::loadView() { setView(wheelPickerLayout(Application::shared().window()->bounds())); }

void ThemePickerViewController::viewDidLoad() {
    for (const char *key : themeKeys()) pickerViewArray_.push_back(localized(key));
    myPickerView_ = viewForKey<PickerView>(*view(), "myPickerView");
    std::weak_ptr<ThemePickerViewController> self =
        std::static_pointer_cast<ThemePickerViewController>(shared_from_this());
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
    const int64_t stored = Settings::shared().integerForKey(select_themeKey);
    const int rows = static_cast<int>(themeKeys().size());
    myPickerView_->selectRow(stored >= 0 && stored < rows ? static_cast<int>(stored) : 0);
}

void ThemePickerViewController::viewWillAppear(bool) { bars_.apply(*this); }

void ThemePickerViewController::viewWillDisappear(bool) { bars_.restore(*this); }

void ThemePickerViewController::pickerView_didSelectRow(int row) {
    if (row < 0 || static_cast<size_t>(row) >= themeKeys().size()) return;
    Settings::shared().setInteger(select_themeKey, row);
    showOKAlert(localized("Info"), localized("NeedsRestart"), {}, kRestartAlertTag);
}

} // namespace tarn

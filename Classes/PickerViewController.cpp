/*
 * Fills the wheel with localized encoding names and turns a chosen row into a stored number.
 * Loading sets the titles, appearing places the wheel from the settings, and a selection is
 * written back at once. The row list ties the two sides together, since titles and numbers are
 * matched by its order.
 */
#include "Classes/PickerViewController.h"

#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"

namespace tarn {

using namespace platform::ui;

namespace {
constexpr int kUTF8 = 4;
} // namespace

const std::vector<PickerViewController::Row> &PickerViewController::rows() {
    static const std::vector<Row> list = {
        {"NSUTF8StringEncoding", 4},         {"NSShiftJISStringEncoding", 8},
        {"NSISO2022JPStringEncoding", 21},   {"NSJapaneseEUCStringEncoding", 3},
        {"NSMacOSRomanStringEncoding", 30},
    };
    return list;
}

// The scan stops at the first match: 21 gives row 2, while 99 matches nothing and falls through to
// row 0.
int PickerViewController::rowForValue(int64_t stored) {
    for (size_t i = 0; i < rows().size(); ++i)
        if (rows()[i].value == stored) return static_cast<int>(i);
    return 0;
}

std::shared_ptr<View> PickerViewController::phoneLayout(const Rect &frame) { return wheelPickerLayout(frame); }

std::shared_ptr<PickerViewController> PickerViewController::create() {
    auto c = std::make_shared<PickerViewController>();
    c->title = localized("TextFileEncoding");
    return c;
}

void PickerViewController::viewDidLoad() {
    std::vector<std::string> titles;
    for (const Row &row : rows()) titles.push_back(localized(row.titleKey));
    setUpWheel(std::move(titles));
}

void PickerViewController::viewWillAppear(bool animated) {
    // The base class blackens the bar here, so dropping this call would leave the bar in its usual
    // colour.
    WheelPickerScreen::viewWillAppear(animated);
    const Settings &settings = Settings::shared();
    // Nothing stored reads as UTF-8, and stays unstored until the wheel moves.
    myPickerView_->selectRow(settings.hasValue(default_textencodingKey)
                                 ? rowForValue(settings.integerForKey(default_textencodingKey))
                                 : 0);
}

void PickerViewController::pickerView_didSelectRow(int row) {
    if (row < 0 || static_cast<size_t>(row) >= pickerViewArray_.size()) return;
    // The row's title names the encoding; two keys that read alike take the
    // first of them.
    const std::string &chosen = pickerViewArray_[static_cast<size_t>(row)];
    int value = kUTF8;
    for (size_t i = 0; i < rows().size(); ++i) {
        // pickerViewArray_ was filled in rows() order, so one index serves both lists. If rows 1
        // and 3 had the same title, choosing row 3 would store 8, not 3.
        if (pickerViewArray_[i] == chosen) {
            value = rows()[i].value;
            break;
        }
    }
    Settings::shared().setInteger(default_textencodingKey, value);
}

} // namespace tarn

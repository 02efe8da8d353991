/*
 * Builds the picture-size screen and keeps its two choices in the shared settings. phoneLayout
 * gives each control an accessibility key, and viewDidLoad finds the controls again by those keys,
 * fills in their texts, connects their callbacks and shows the stored values. From then on a
 * picker or segment change goes through its handler straight to Settings, so closing the screen
 * has nothing left to save. The close button only informs the delegate.
 */
#include "Classes/ImageSettingViewController.h"

#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

namespace tarn {

using namespace platform::ui;

const std::vector<const char *> &ImageSettingViewController::sizeKeys() {
    // The position in this list is what gets stored, so reordering or inserting entries changes
    // the meaning of values already saved: 3 means 640x480. New sizes can only go at the end.
    static const std::vector<const char *> keys = {"Original", "1024x768", "800x600", "640x480", "480x360", "240x180"};
    return keys;
}

// Fits the 320 x 480 popover as well as a phone's screen.
std::shared_ptr<View> ImageSettingViewController::phoneLayout(const Rect &frame) {
    auto root = make<View>(frame);
    root->backgroundColor = {0.15, 0.15, 0.15, 1};
    const double w = frame.width();
    // Captures root by reference and adds the label itself, so each call below only names the key,
    // the top edge and the font.
    auto label = [&](const char *key, double y, Font font) {
        auto l = make<Label>(Rect(20, y, w - 40, 30));
        l->accessibilityKey = key;
        l->font = font;
        l->textColor = Color::white();
        l->textAlignment = TextAlignment::Center;
        root->addSubview(l);
    };
    label("titleLabel", 20, Font::boldSystem(20));
    label("subTitleLabel", 60, Font::system(15));
    // The wheel ends at 95 + 216 = 311, just above the label at 320. The close button ends at 405
    // + 40 = 445, within a height of 480.
    auto picker = make<PickerView>(Rect(0, 95, w, 216));
    picker->accessibilityKey = "pickerView";
    root->addSubview(picker);
    label("saveCameraRollTitleLabel", 320, Font::system(15));
    auto segments = make<SegmentedControl>(Rect(40, 355, w - 80, 34), std::vector<std::string>{localized("Do"), localized("Dont")});
    segments->accessibilityKey = "cameraRollSaveButton";
    root->addSubview(segments);
    auto close = make<Button>(Rect(40, 405, w - 80, 40));
    close->accessibilityKey = "closeButton";
    root->addSubview(close);
    return root;
}

std::shared_ptr<ImageSettingViewController> ImageSettingViewController::create() {
    return std::make_shared<ImageSettingViewController>();
}

void ImageSettingViewController::loadView() {
    setView(loadLayout("ImageSettingViewController", layoutFrame()));
}

void ImageSettingViewController::viewDidLoad() {
    View &root = *view();
    pickerView_ = viewForKey<PickerView>(root, "pickerView");
    cameraRollSaveButton_ = viewForKey<SegmentedControl>(root, "cameraRollSaveButton");
    closeButton_ = viewForKey<Button>(root, "closeButton");
    titleLabel_ = viewForKey<Label>(root, "titleLabel");
    subTitleLabel_ = viewForKey<Label>(root, "subTitleLabel");
    saveCameraRollTitleLabel_ = viewForKey<Label>(root, "saveCameraRollTitleLabel");

    if (titleLabel_) titleLabel_->text = localized("ImageSetting");
    if (subTitleLabel_) subTitleLabel_->text = localized("ImageSize");
    if (saveCameraRollTitleLabel_) saveCameraRollTitleLabel_->text = localized("SaveToCameraRoll");
    // The callbacks below are held by controls that this screen itself holds. A strong pointer in
    // them would form a cycle and keep the screen alive for good.
    std::weak_ptr<ImageSettingViewController> self =
        std::static_pointer_cast<ImageSettingViewController>(shared_from_this());
    if (closeButton_) {
        setButtonTitle(*closeButton_, localized("OK"));
        closeButton_->action = [self](Button &) {
            if (auto s = self.lock()) s->done();
        };
    }
    // The titles are in place before the row callbacks are set and a row is selected, and they
    // follow the order of sizeKeys, so a picker row equals the stored value.
    for (const char *key : sizeKeys()) pickerViewArray_.push_back(localized(key));
    const Settings &settings = Settings::shared();
    if (pickerView_) {
        pickerView_->numberOfRows = [self] {
            auto s = self.lock();
            return s ? static_cast<int>(s->pickerViewArray_.size()) : 0;
        };
        pickerView_->titleForRow = [self](int row) {
            auto s = self.lock();
            return s && row >= 0 && static_cast<size_t>(row) < s->pickerViewArray_.size()
                       ? s->pickerViewArray_[static_cast<size_t>(row)]
                       : std::string();
        };
        pickerView_->didSelectRow = [self](PickerView &, int row) {
            if (auto s = self.lock()) s->pickerView_didSelectRow(row);
        };
        const int64_t size = settings.integerForKey(photosize_preferenceKey);
        // The range is checked on the 64-bit value before it is narrowed to int. A stored 2
        // selects 800x600, while -1 or 6 falls back to row 0.
        pickerView_->selectRow(size >= 0 && size < static_cast<int64_t>(sizeKeys().size()) ? static_cast<int>(size) : 0);
    }
    if (cameraRollSaveButton_) {
        const int64_t save = settings.integerForKey(savecameraroll_preferenceKey);
        // Segment 0 is "Do" and stands for saving, so a stored value other than 1 shows as saving.
        cameraRollSaveButton_->setSelectedSegmentIndex(save == 1 ? 1 : 0);
        cameraRollSaveButton_->action = [self](SegmentedControl &control) {
            if (auto s = self.lock()) s->segmentChanged(control.selectedSegmentIndex());
        };
    }
}

void ImageSettingViewController::done() {
    // The screen does not dismiss itself; if the delegate is already gone, the button does
    // nothing.
    if (auto d = delegate_.lock()) d->imageSettingViewControllerDidFinish(*this);
}

void ImageSettingViewController::pickerView_didSelectRow(int row) {
    if (row < 0 || static_cast<size_t>(row) >= sizeKeys().size()) return;
    Settings::shared().setInteger(photosize_preferenceKey, row);
    // The full-size warning comes after the value is stored: it informs but does not hold the
    // choice back.
    if (row == 0) showOKAlert(localized("Caution"), localized("BigSizeOn3G"), {}, kBigSizeAlertTag);
}

void ImageSettingViewController::segmentChanged(int index) {
    // Only the two segments' indices may reach the settings, where the index is itself the stored
    // value; something like -1 leaves the old one in place.
    if (index < 0 || index > 1) return;
    Settings::shared().setInteger(savecameraroll_preferenceKey, index);
}

} // namespace tarn

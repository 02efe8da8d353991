#pragma once
// The picture-size screen the camera opens: a wheel of the sizes a taken
// picture is saved at ("photosize_preference") and whether it also goes to
// the camera roll ("savecameraroll_preference", 0 = yes). The close button
// tells the delegate, which dismisses the screen.

#include "platform/ui/Controls.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <string>
#include <vector>

namespace tarn {

class ImageSettingViewController;

struct ImageSettingViewControllerDelegate {
    virtual ~ImageSettingViewControllerDelegate() = default;
    virtual void imageSettingViewControllerDidFinish(ImageSettingViewController &controller) = 0;
};

class ImageSettingViewController : public platform::ui::ViewController {
public:
    static constexpr int kBigSizeAlertTag = 1;
    // The size rows' title keys; the row is the stored value (0: full size).
    static const std::vector<const char *> &sizeKeys();

    static std::shared_ptr<ImageSettingViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);

    void setDelegate(std::weak_ptr<ImageSettingViewControllerDelegate> delegate) { delegate_ = std::move(delegate); }
    void loadView() override;
    void viewDidLoad() override;

    // The close button.
    void done();
    void pickerView_didSelectRow(int row);
    void segmentChanged(int index);

    const std::shared_ptr<platform::ui::PickerView> &pickerView() const { return pickerView_; }
    const std::shared_ptr<platform::ui::SegmentedControl> &cameraRollSaveButton() const { return cameraRollSaveButton_; }

private:
    std::shared_ptr<platform::ui::PickerView> pickerView_;
    std::shared_ptr<platform::ui::SegmentedControl> cameraRollSaveButton_;
    std::shared_ptr<platform::ui::Button> closeButton_;
    std::shared_ptr<platform::ui::Label> titleLabel_, subTitleLabel_, saveCameraRollTitleLabel_;
    std::vector<std::string> pickerViewArray_;
    std::weak_ptr<ImageSettingViewControllerDelegate> delegate_; // not owned
};

} // namespace tarn

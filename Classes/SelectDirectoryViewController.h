#pragma once
// The older wheel picker of the photo-sharing target's folder: turning the
// wheel stores the folder at once; "OK" tells the delegate the user is done.

#include "platform/ui/Controls.h"
#include "platform/ui/ViewController.h"

namespace tarn {

class SelectDirectoryViewController;

struct SelectDirectoryViewControllerDelegate {
    virtual ~SelectDirectoryViewControllerDelegate() = default;
    virtual void selectDirectoryViewControllerDidFinish(SelectDirectoryViewController &controller) = 0;
};

class SelectDirectoryViewController : public platform::ui::ViewController {
public:
    static std::shared_ptr<SelectDirectoryViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    static std::shared_ptr<platform::ui::View> tabletLayout(const platform::ui::Rect &frame);

    void loadView() override;
    void viewDidLoad() override;

    void done();
    std::weak_ptr<SelectDirectoryViewControllerDelegate> delegate;
    const std::shared_ptr<platform::ui::PickerView> &pickerView() const { return myPickerView_; }

private:
    std::shared_ptr<platform::ui::PickerView> myPickerView_;
    std::shared_ptr<platform::ui::Label> titleLabel_;
    std::shared_ptr<platform::ui::Button> settingButton_;
    std::vector<std::string> pickerViewArray_;
};

} // namespace tarn

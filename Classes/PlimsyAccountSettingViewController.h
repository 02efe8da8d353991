#pragma once
// The photo-sharing target: another device's account, checked with the
// account service's lookup (always the production set) before its node name,
// folder and upload host are stored, with the pickers of its device kind and
// folder.

#include "Classes/SelectDirectoryViewController.h"
#include "platform/core/PostToken.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ViewController.h"

namespace tarn {

class PlimsyAccountSettingViewController : public platform::ui::ViewController,
                                           public platform::ui::AlertViewDelegate,
                                           public SelectDirectoryViewControllerDelegate {
public:
    enum AlertTag { kSavedTag = 1, kInvalidTag = 2, kReachabilityTag = 3 };

    static std::shared_ptr<PlimsyAccountSettingViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    static std::shared_ptr<platform::ui::View> tabletLayout(const platform::ui::Rect &frame);
    ~PlimsyAccountSettingViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void pushDoneButton() { checkAccount(); }
    void checkAccount();
    void pushSelectDeviceButton(platform::ui::Button &sender);
    void pushSelectFolderButton(platform::ui::Button &sender);
    void selectDirectory();
    void selectDirectoryViewControllerDidFinish(SelectDirectoryViewController &controller) override;
    void popoverControllerDidDismissPopover();
    void reachabilityChanged(int internetStatus);

    int internetConnectionStatus() const { return internetConnectionStatus_; }

private:
    void showStoredChoices();
    void openList(std::shared_ptr<platform::ui::ViewController> list, platform::ui::Button &sender);

    std::shared_ptr<platform::ui::TextField> mailAddress_, password_;
    std::shared_ptr<platform::ui::Label> nodename_, directory_, device_;
    std::shared_ptr<platform::ui::Button> selectDeviceButton_, selectFolderButton_, selectDirectoryButton_;
    std::shared_ptr<platform::ui::PopoverController> popoverController_;
    std::shared_ptr<platform::ui::TextFieldDelegate> fieldDelegate_;
    int internetConnectionStatus_ = 0;
    // Last, so that it goes first: a network change handed over after the
    // screen has gone is dropped.
    platform::PostToken handOffs_;
};

} // namespace tarn

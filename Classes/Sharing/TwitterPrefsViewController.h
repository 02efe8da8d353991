#pragma once
// The posting settings: the tweet sent once the server has connected, the
// periodic tweet (its switch, period in minutes and text), the hashtag, the
// style of the place link, and signing the account in or out. The values are
// read again each time the view loads and all written back when the screen
// goes; the place-link style is written as soon as it changes.

#include "platform/ui/Alert.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ViewController.h"

#include <memory>

namespace tarn {

class TwitterPrefsViewController : public platform::ui::ViewController, public platform::ui::ActionSheetDelegate {
public:
    enum { kSignOutSheetTag = 1 };
    static std::shared_ptr<TwitterPrefsViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    static std::shared_ptr<platform::ui::View> tabletLayout(const platform::ui::Rect &frame);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool) override;
    void viewWillDisappear(bool) override;

    void settingAccount();
    void changeUrlTypeButton();
    void actionSheet_clickedButtonAtIndex(platform::ui::ActionSheet &sheet, int index) override;

    // Writes every value of the screen into the settings.
    void saveSettings();

private:
    void setAccountTitle(bool signedIn);

    std::shared_ptr<platform::ui::Switch> startupTweet_, polingFlag_;
    std::shared_ptr<platform::ui::TextField> polingTime_, autoTextField_, hashTextField_;
    std::shared_ptr<platform::ui::SegmentedControl> urlType_;
    std::shared_ptr<platform::ui::Button> accountSettingButton_;
};

} // namespace tarn

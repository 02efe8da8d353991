#pragma once
// The set-up of an existing account: its address, password and the user's
// name, checked with the account lookup before anything is stored.

#include "Classes/ScreenParts.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ViewController.h"

#include <functional>

namespace tarn {

class SetupAccountViewController : public platform::ui::ViewController, public platform::ui::AlertViewDelegate {
public:
    enum AlertTag { kMissingTag = 1, kInvalidTag = 2, kIncorrectTag = 3 };

    static std::shared_ptr<SetupAccountViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    static std::shared_ptr<platform::ui::View> tabletLayout(const platform::ui::Rect &frame);

    void loadView() override;
    void viewDidLoad() override;
    bool shouldAutorotate() override { return true; }

    void pushSaveButton();
    void pushCancelButton();

    // Heard once the screen has been dismissed (saved or cancelled).
    std::function<void()> didFinish;

private:
    void dismiss();

    std::shared_ptr<platform::ui::TextField> emailAddressTextField_, passwordTextField_, nameTextField_;
    std::shared_ptr<platform::ui::TextFieldDelegate> fieldDelegate_;
    KeyboardLift lift_;
};

} // namespace tarn

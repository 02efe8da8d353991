#pragma once
// Signup, step 2: the password, the mailed signup key and the user's name
// complete the account at the address step 1 received.

#include "Classes/ScreenParts.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ViewController.h"

#include <functional>

namespace tarn {

class SignupLastViewController : public platform::ui::ViewController, public platform::ui::AlertViewDelegate {
public:
    enum AlertTag { kMissingTag = 1, kInvalidTag = 2, kRefusedTag = 3 };

    static std::shared_ptr<SignupLastViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    static std::shared_ptr<platform::ui::View> tabletLayout(const platform::ui::Rect &frame);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    bool shouldAutorotate() override { return true; }

    void pushSaveButton();
    void pushCancelButton();
    void pushDoneButton(platform::ui::TextField &field);

    // Heard once the screen has been dismissed (completed or cancelled).
    std::function<void()> didFinish;

private:
    void dismiss();

    std::shared_ptr<platform::ui::Label> emailAddressLabel_;
    std::shared_ptr<platform::ui::TextField> passwordTextField_, signupkeyTextField_, nameTextField_;
    std::shared_ptr<platform::ui::TextFieldDelegate> fieldDelegate_;
    KeyboardLift lift_;
};

} // namespace tarn

#pragma once
// Signup, step 2: the password, the mailed signup key and the user's name
// complete the account at the address step 1 received.

#include "Classes/ScreenParts.h"

namespace tarn {

class SignupLastViewController : public AccountFormViewController {
public:
    enum AlertTag { kMissingTag = 1, kInvalidTag = 2, kRefusedTag = 3 };

    static std::shared_ptr<SignupLastViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    static std::shared_ptr<platform::ui::View> tabletLayout(const platform::ui::Rect &frame);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    void pushSaveButton() override;
    void pushCancelButton() override;

private:
    std::shared_ptr<platform::ui::Label> emailAddressLabel_;
    std::shared_ptr<platform::ui::TextField> passwordTextField_, signupkeyTextField_, nameTextField_;
};

} // namespace tarn

#pragma once
// The set-up of an existing account: its address, password and the user's
// name, checked with the account lookup before anything is stored.

#include "Classes/ScreenParts.h"

namespace tarn {

class SetupAccountViewController : public AccountFormViewController {
public:
    enum AlertTag { kMissingTag = 1, kInvalidTag = 2, kIncorrectTag = 3 };

    static std::shared_ptr<SetupAccountViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    static std::shared_ptr<platform::ui::View> tabletLayout(const platform::ui::Rect &frame);

    void loadView() override;
    void viewDidLoad() override;

    void pushSaveButton() override;
    void pushCancelButton() override;

private:
    std::shared_ptr<platform::ui::TextField> emailAddressTextField_, passwordTextField_, nameTextField_;
};

} // namespace tarn

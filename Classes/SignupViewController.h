#pragma once
// Signup, step 1: the e-mail address goes to the account service, which
// mails a signup key and answers with the address of step 2. The screen also
// opens the set-up of an existing account and, once an account is stored,
// shows the finished view whose button leads back to the root screen.
//
// The signup's progress is kept in the settings across launches:
//   signup_mailaddress + signup_reqURL  waiting for the key: step 2 at once
//   finished_signup                     shown as the finished view, then
//   finished_finalsignup                for the root screen to route on.

#include "Classes/ScreenParts.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ViewController.h"

namespace tarn {

class SignupViewController : public platform::ui::ViewController, public platform::ui::AlertViewDelegate {
public:
    enum AlertTag { kNoReplyTag = 1, kRefusedTag = 2, kMailSentTag = 3 };

    static std::shared_ptr<SignupViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    static std::shared_ptr<platform::ui::View> tabletLayout(const platform::ui::Rect &frame);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    // The send button is enabled exactly when the field holds text.
    void changeEmailButton();
    void pushDoneButton();
    void pushSendEmailButton();
    void pushSetupButton();
    void finishedSignup();
    void nextSignupView(bool animated, const std::string &mailAddress);
    // Step 2 or the set-up screen has been dismissed.
    void modalScreenDidFinish();

    const std::shared_ptr<platform::ui::TextField> &textField() const { return textField_; }
    const std::shared_ptr<platform::ui::View> &finishedView() const { return finishedView_; }
    double animatedDistance() const { return lift_.animatedDistance(); }

private:
    void showFinishedWhenDone();

    std::shared_ptr<platform::ui::TextField> textField_;
    std::shared_ptr<platform::ui::Button> sendButton_, setupButton_, finishedButton_;
    std::shared_ptr<platform::ui::Label> descriptionTextLabel_, firstTimeTextLabel_, accountDescriptionTextLabel_,
        finishedTextLabel_;
    std::shared_ptr<platform::ui::ImageView> imageView_;
    std::shared_ptr<platform::ui::View> finishedView_;
    std::shared_ptr<platform::ui::TextFieldDelegate> fieldDelegate_;
    KeyboardLift lift_;
};

} // namespace tarn

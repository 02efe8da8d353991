/*
 * Puts the address, password and name of an existing account on one form and stores them once the
 * account lookup has accepted the address and password. The layout functions build the views under
 * string keys and viewDidLoad finds them again by those keys, so the two lists must agree. Saving
 * goes from local checks to the lookup to the settings; a failed step shows an alert and returns
 * with nothing stored and the form still open.
 */
#include "Classes/SetupAccountViewController.h"

#include "Classes/AccountService.h"
#include "Classes/Settings.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

namespace tarn {

using namespace platform::ui;

namespace {

std::shared_ptr<View> setupAccountLayout(const Rect &frame, double margin) {
    using F = AccountFormLayout;
    return AccountFormLayout(frame, margin)
        .row("emailAddressTextLabel", F::field("emailAddressTextField", false, KeyboardType::Email))
        .row("passwordTextLabel", F::field("passwordTextField", true, KeyboardType::ASCII))
        .row("nameTextLabel", F::field("nameTextField", false, KeyboardType::Default))
        .finish("emailDescriptionLabel");
}

} // namespace

// Phone and tablet get the same rows under the same keys and differ only in the margin, 20 against
// 120, so viewDidLoad needs no case for either.
std::shared_ptr<View> SetupAccountViewController::phoneLayout(const Rect &frame) { return setupAccountLayout(frame, 20); }
std::shared_ptr<View> SetupAccountViewController::tabletLayout(const Rect &frame) { return setupAccountLayout(frame, 120); }

std::shared_ptr<SetupAccountViewController> SetupAccountViewController::create() {
    return std::make_shared<SetupAccountViewController>();
}

void SetupAccountViewController::loadView() {
    setView(loadLayout("SetupAccountViewController", Application::shared().window()->bounds()));
}

void SetupAccountViewController::viewDidLoad() {
    View &root = *view();
    emailAddressTextField_ = viewForKey<TextField>(root, "emailAddressTextField");
    passwordTextField_ = viewForKey<TextField>(root, "passwordTextField");
    nameTextField_ = viewForKey<TextField>(root, "nameTextField");
    viewForKey<Label>(root, "emailAddressTextLabel")->text = localized("EmailAddress");
    viewForKey<Label>(root, "passwordTextLabel")->text = localized("Password");
    viewForKey<Label>(root, "nameTextLabel")->text = localized("YourName");
    viewForKey<Label>(root, "emailDescriptionLabel")->text = localized("MailAddressText");

    setUpForm({emailAddressTextField_, passwordTextField_, nameTextField_});
}

void SetupAccountViewController::pushSaveButton() {
    const std::string mail = emailAddressTextField_->text, password = passwordTextField_->text,
                      name = nameTextField_->text;
    auto self = std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this());
    // The checks that need no lookup come first, so an empty field or an unusable password never
    // reaches getQNAccount.
    if (mail.empty() || password.empty() || name.empty()) {
        showOKAlert(localized("Error"), localized("NoInputAllField"), self, kMissingTag);
        return;
    }
    if (!isPasswordAlphabet(password)) {
        showOKAlert(localized("Error"), localized("InvalidPassword"), self, kInvalidTag);
        return;
    }
    std::string refusal;
    // Any result but 0 is a refusal. Its own text is shown when it gives one, otherwise the
    // general message.
    if (getQNAccount(mail, password, relayAccount(), &refusal) != 0) {
        showOKAlert(localized("Error"), refusal.empty() ? localized("IncorrectAccount") : refusal, self,
                    kIncorrectTag);
        return;
    }
    Settings &settings = Settings::shared();
    settings.setString(email_preferenceKey, mail);
    settings.setString(qnpassword_preferenceKey, password);
    settings.setString(yourname_preferenceKey, name);
    // Sign-up is marked finished after the three values are set, so the flag does not go ahead of
    // the data it vouches for.
    settings.setBool(finished_signupKey, true);
    dismiss();
}

void SetupAccountViewController::pushCancelButton() { dismiss(); }

} // namespace tarn

/*
 * Completes a signup with a password, a mailed key and a name, checked here and then sent, apart
 * from the name, to the request address waiting in the settings. That address and the mail address
 * are read from the settings rather than passed in, so the screen works the same right after step
 * 1 and after a relaunch. Saving stores the account, clears the waiting pair and raises the
 * finished flag before the screen is dismissed; cancelling just clears the pair.
 */
#include "Classes/SignupLastViewController.h"

#include "Classes/AccountService.h"
#include "Classes/Settings.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

namespace tarn {

using namespace platform::ui;

namespace {

// Phone and tablet differ in the margin alone. The keys given here are the ones viewDidLoad looks
// up and dereferences, so a key renamed in one place must be renamed in the other.
std::shared_ptr<View> signupLastLayout(const Rect &frame, double margin) {
    using F = AccountFormLayout;
    auto address = make<Label>();
    address->accessibilityKey = "emailAddressLabel";
    return AccountFormLayout(frame, margin)
        .row("emailAddressTextLabel", address)
        .row("passwordTextLabel", F::field("passwordTextField", true, KeyboardType::ASCII))
        .row("signupkeyTextLabel", F::field("signupkeyTextField", false, KeyboardType::Default))
        .row("nameTextLabel", F::field("nameTextField", false, KeyboardType::Default))
        .finish("descriptionLabel");
}

} // namespace

std::shared_ptr<View> SignupLastViewController::phoneLayout(const Rect &frame) { return signupLastLayout(frame, 20); }
std::shared_ptr<View> SignupLastViewController::tabletLayout(const Rect &frame) { return signupLastLayout(frame, 120); }

std::shared_ptr<SignupLastViewController> SignupLastViewController::create() {
    return std::make_shared<SignupLastViewController>();
}

void SignupLastViewController::loadView() {
    setView(loadLayout("SignupLastViewController", Application::shared().window()->bounds()));
}

void SignupLastViewController::viewDidLoad() {
    View &root = *view();
    emailAddressLabel_ = viewForKey<Label>(root, "emailAddressLabel");
    passwordTextField_ = viewForKey<TextField>(root, "passwordTextField");
    signupkeyTextField_ = viewForKey<TextField>(root, "signupkeyTextField");
    nameTextField_ = viewForKey<TextField>(root, "nameTextField");
    viewForKey<Label>(root, "emailAddressTextLabel")->text = localized("EmailAddress");
    viewForKey<Label>(root, "passwordTextLabel")->text = localized("Password");
    viewForKey<Label>(root, "signupkeyTextLabel")->text = localized("SignupKey");
    viewForKey<Label>(root, "nameTextLabel")->text = localized("YourName");
    viewForKey<Label>(root, "descriptionLabel")->text = localized("SignupKeyText");

    setUpForm({passwordTextField_, signupkeyTextField_, nameTextField_});
    // Shown inside its own navigation stack, the screen may not hear its
    // appearance: the address is there from the start.
    viewWillAppear(false);
}

void SignupLastViewController::viewWillAppear(bool) {
    emailAddressLabel_->text = Settings::shared().stringForKey(signup_mailaddressKey).value_or("");
}

void SignupLastViewController::pushSaveButton() {
    const std::string mail = emailAddressLabel_->text;
    const std::string password = passwordTextField_->text, key = signupkeyTextField_->text,
                      name = nameTextField_->text;
    auto self = std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this());
    // Both checks on the input come before anything is sent, and each returns with the fields as
    // they were, so the user can correct them and save again.
    if (key.empty() || password.empty() || name.empty()) {
        showOKAlert(localized("Error"), localized("NoInputAllField"), self, kMissingTag);
        return;
    }
    if (!isPasswordAlphabet(password)) {
        showOKAlert(localized("Error"), localized("InvalidRegistMailAddress"), self, kInvalidTag);
        return;
    }
    // The password goes nowhere but to the account service: a stored address
    // that is not one of its own is refused as step 1 refuses it.
    const std::string reqURL = Settings::shared().stringForKey(signup_reqURLKey).value_or("");
    if (!isAccountServiceAddress(reqURL)) {
        showOKAlert("Invalid Error!", "Error Signup", self, kRefusedTag);
        return;
    }
    const std::string reply =
        sendAccountForm(reqURL, {{"mail_addr", mail}, {"password", password}, {"mail_key", key}});
    // An empty reply ends the attempt with the settings untouched: the signup still waits, and the
    // same values can be sent again.
    if (reply.empty()) return;
    // rfind with position 0 is a test of the beginning: "err" and "err 12" match, "no err" does
    // not.
    if (reply.rfind("err", 0) == 0 || reply.rfind("sesion-expire", 0) == 0) {
        showOKAlert(localized("Error"), localized("InvalidRegistMailAddress"), self, kRefusedTag);
        return;
    }
    Settings &settings = Settings::shared();
    // Stored after the service has accepted the form, so a refused signup leaves an account
    // already in the settings as it was. The name is kept here and is not part of the form.
    settings.setString(email_preferenceKey, mail);
    settings.setString(qnpassword_preferenceKey, password);
    settings.setString(yourname_preferenceKey, name);
    // A failure here is retried when the main screen is routed to; values
    // that can never be used are said at once.
    std::string refusal;
    // An alert needs both a non-zero result and a refusal text; a failure without a text passes
    // quietly. Either way the signup counts as finished and the lines below run.
    if (getQNAccount(mail, password, relayAccount(), &refusal) != 0 && !refusal.empty())
        showOKAlert(localized("Error"), refusal);
    // With the waiting pair still stored, step 1 would open this screen again when its view next
    // loads. The flag must be set before dismiss, because step 1 looks for it when this screen
    // goes away.
    settings.removeObject(signup_mailaddressKey);
    settings.removeObject(signup_reqURLKey);
    settings.setBool(finished_signupKey, true);
    dismiss();
}

// Forgets the waiting signup, so step 1 starts afresh with its form. The finished flag is not set,
// which keeps the finished view hidden.
void SignupLastViewController::pushCancelButton() {
    Settings &settings = Settings::shared();
    settings.removeObject(signup_mailaddressKey);
    settings.removeObject(signup_reqURLKey);
    dismiss();
}

} // namespace tarn

#include "Classes/SignupLastViewController.h"

#include "Classes/AccountService.h"
#include "Classes/Settings.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

namespace tarn {

using namespace platform::ui;

namespace {

// A caption over a field (or over the address label), one row of the form.
void addRow(View &root, double margin, double y, double w, const char *captionKey, std::shared_ptr<View> value) {
    auto caption = make<Label>(Rect(margin, y, w, 20));
    caption->accessibilityKey = captionKey;
    caption->font = Font::system(14);
    root.addSubview(caption);
    value->setFrame(Rect(margin, y + 22, w, 31));
    root.addSubview(value);
}

std::shared_ptr<TextField> field(const char *key, bool secure) {
    auto f = make<TextField>();
    f->accessibilityKey = key;
    f->secureTextEntry = secure;
    f->autocorrection = false;
    f->returnKeyType = ReturnKey::Done;
    f->keyboardType = secure ? KeyboardType::ASCII : KeyboardType::Default;
    return f;
}

std::shared_ptr<View> buildLayout(const Rect &frame, double margin) {
    const double w = frame.width() - 2 * margin;
    auto root = make<View>(frame);
    root->backgroundColor = Color::white();
    auto address = make<Label>();
    address->accessibilityKey = "emailAddressLabel";
    addRow(*root, margin, 10, w, "emailAddressTextLabel", address);
    addRow(*root, margin, 70, w, "passwordTextLabel", field("passwordTextField", true));
    addRow(*root, margin, 130, w, "signupkeyTextLabel", field("signupkeyTextField", false));
    addRow(*root, margin, 190, w, "nameTextLabel", field("nameTextField", false));
    auto description = make<Label>(Rect(margin, 252, w, 80));
    description->accessibilityKey = "descriptionLabel";
    description->numberOfLines = 0;
    description->font = Font::system(13);
    root->addSubview(description);
    return root;
}

} // namespace

std::shared_ptr<View> SignupLastViewController::phoneLayout(const Rect &frame) { return buildLayout(frame, 20); }
std::shared_ptr<View> SignupLastViewController::tabletLayout(const Rect &frame) { return buildLayout(frame, 120); }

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

    std::weak_ptr<SignupLastViewController> self =
        std::static_pointer_cast<SignupLastViewController>(shared_from_this());
    navigationItem.rightBarButtonItem = std::make_shared<BarButtonItem>(BarSystemItem::Done);
    navigationItem.rightBarButtonItem.get()->action = [self] {
        if (auto s = self.lock()) s->pushSaveButton();
    };
    navigationItem.leftBarButtonItem = std::make_shared<BarButtonItem>(localized("Back"), [self] {
        if (auto s = self.lock()) s->pushCancelButton();
    });

    fieldDelegate_ = std::make_shared<TextFieldDelegate>();
    fieldDelegate_->shouldBeginEditing = [self](TextField &f) {
        if (auto s = self.lock()) s->lift_.begin(f, *s->view());
        return true;
    };
    fieldDelegate_->didEndEditing = [self](TextField &) {
        if (auto s = self.lock()) s->lift_.end(*s->view());
    };
    fieldDelegate_->shouldReturn = [self](TextField &f) {
        if (auto s = self.lock()) s->pushDoneButton(f);
        return false;
    };
    for (auto *f : {passwordTextField_.get(), signupkeyTextField_.get(), nameTextField_.get()})
        f->delegate = fieldDelegate_;
    // Shown inside its own navigation stack, the screen may not hear its
    // appearance: the address is there from the start.
    viewWillAppear(false);
}

void SignupLastViewController::viewWillAppear(bool) {
    emailAddressLabel_->text = Settings::shared().stringForKey(signup_mailaddressKey).value_or("");
}

void SignupLastViewController::pushDoneButton(TextField &field) { field.resignFirstResponder(); }

void SignupLastViewController::pushSaveButton() {
    const std::string mail = emailAddressLabel_->text;
    const std::string password = passwordTextField_->text, key = signupkeyTextField_->text,
                      name = nameTextField_->text;
    auto self = std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this());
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
    if (reply.empty()) return;
    if (reply.rfind("err", 0) == 0 || reply.rfind("sesion-expire", 0) == 0) {
        showOKAlert(localized("Error"), localized("InvalidRegistMailAddress"), self, kRefusedTag);
        return;
    }
    Settings &settings = Settings::shared();
    settings.setString(email_preferenceKey, mail);
    settings.setString(qnpassword_preferenceKey, password);
    settings.setString(yourname_preferenceKey, name);
    // A failure here is retried when the main screen is routed to.
    getQNAccount(mail, password, relayAccount());
    settings.removeObject(signup_mailaddressKey);
    settings.removeObject(signup_reqURLKey);
    settings.setBool(finished_signupKey, true);
    dismiss();
}

void SignupLastViewController::pushCancelButton() {
    Settings &settings = Settings::shared();
    settings.removeObject(signup_mailaddressKey);
    settings.removeObject(signup_reqURLKey);
    dismiss();
}

void SignupLastViewController::dismiss() {
    for (auto *f : {passwordTextField_.get(), signupkeyTextField_.get(), nameTextField_.get()})
        f->resignFirstResponder();
    if (auto *nav = navigationController()) nav->dismissModalViewController(true);
    else dismissModalViewController(true);
    if (didFinish) {
        auto done = didFinish; // the call may release this screen
        done();
    }
}

} // namespace tarn

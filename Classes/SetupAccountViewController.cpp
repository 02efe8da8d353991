#include "Classes/SetupAccountViewController.h"

#include "Classes/AccountService.h"
#include "Classes/Settings.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

namespace tarn {

using namespace platform::ui;

namespace {

std::shared_ptr<View> buildLayout(const Rect &frame, double margin) {
    const double w = frame.width() - 2 * margin;
    auto root = make<View>(frame);
    root->backgroundColor = Color::white();
    struct Row {
        const char *caption, *field;
        bool secure;
        KeyboardType keyboard;
    };
    const Row rows[] = {{"emailAddressTextLabel", "emailAddressTextField", false, KeyboardType::Email},
                        {"passwordTextLabel", "passwordTextField", true, KeyboardType::ASCII},
                        {"nameTextLabel", "nameTextField", false, KeyboardType::Default}};
    double y = 10;
    for (const Row &r : rows) {
        auto caption = make<Label>(Rect(margin, y, w, 20));
        caption->accessibilityKey = r.caption;
        caption->font = Font::system(14);
        root->addSubview(caption);
        auto field = make<TextField>(Rect(margin, y + 22, w, 31));
        field->accessibilityKey = r.field;
        field->secureTextEntry = r.secure;
        field->keyboardType = r.keyboard;
        field->autocorrection = false;
        field->returnKeyType = ReturnKey::Done;
        root->addSubview(field);
        y += 60;
    }
    auto description = make<Label>(Rect(margin, y + 2, w, 80));
    description->accessibilityKey = "emailDescriptionLabel";
    description->numberOfLines = 0;
    description->font = Font::system(13);
    root->addSubview(description);
    return root;
}

} // namespace

std::shared_ptr<View> SetupAccountViewController::phoneLayout(const Rect &frame) { return buildLayout(frame, 20); }
std::shared_ptr<View> SetupAccountViewController::tabletLayout(const Rect &frame) { return buildLayout(frame, 120); }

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

    std::weak_ptr<SetupAccountViewController> self =
        std::static_pointer_cast<SetupAccountViewController>(shared_from_this());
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
    // Return closes the keyboard; the fields hold one line.
    fieldDelegate_->shouldReturn = [](TextField &f) {
        f.resignFirstResponder();
        return false;
    };
    for (auto *f : {emailAddressTextField_.get(), passwordTextField_.get(), nameTextField_.get()})
        f->delegate = fieldDelegate_;
}

void SetupAccountViewController::pushSaveButton() {
    const std::string mail = emailAddressTextField_->text, password = passwordTextField_->text,
                      name = nameTextField_->text;
    auto self = std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this());
    if (mail.empty() || password.empty() || name.empty()) {
        showOKAlert(localized("Error"), localized("NoInputAllField"), self, kMissingTag);
        return;
    }
    if (!isPasswordAlphabet(password)) {
        showOKAlert(localized("Error"), localized("InvalidPassword"), self, kInvalidTag);
        return;
    }
    if (getQNAccount(mail, password, relayAccount()) != 0) {
        showOKAlert(localized("Error"), localized("IncorrectAccount"), self, kIncorrectTag);
        return;
    }
    Settings &settings = Settings::shared();
    settings.setString(email_preferenceKey, mail);
    settings.setString(qnpassword_preferenceKey, password);
    settings.setString(yourname_preferenceKey, name);
    settings.setBool(finished_signupKey, true);
    dismiss();
}

void SetupAccountViewController::pushCancelButton() { dismiss(); }

void SetupAccountViewController::dismiss() {
    for (auto *f : {emailAddressTextField_.get(), passwordTextField_.get(), nameTextField_.get()})
        f->resignFirstResponder();
    if (auto *nav = navigationController()) nav->dismissModalViewController(true);
    else dismissModalViewController(true);
    if (didFinish) {
        auto done = didFinish;
        done();
    }
}

} // namespace tarn

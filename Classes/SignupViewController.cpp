/*
 * Posts an e-mail address to the account service and, when the reply is an acceptable address,
 * stores both and presents the key-entry screen. Screens exchange their state through the
 * settings: the presented screen changes the keys, and this one reads them again when it comes
 * back. viewWillAppear and the didFinish callbacks both end in showFinishedWhenDone, which
 * consumes the finished flag, so whichever comes first does the work and the other finds nothing
 * to do. The handlers hold the controller weakly and do nothing once it has gone.
 */
#include "Classes/SignupViewController.h"

#include "Classes/AccountService.h"
#include "Classes/Settings.h"
#include "Classes/SetupAccountViewController.h"
#include "Classes/SignupLastViewController.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

namespace tarn {

using namespace platform::ui;

namespace {

// The key is how viewDidLoad finds the view again, so the strings in signupLayout and in
// viewDidLoad must agree.
template <class T> std::shared_ptr<T> makeKeyed(const Rect &frame, const char *key) {
    auto v = make<T>(frame);
    v->accessibilityKey = key;
    return v;
}

// Positions are counted from the top and do not depend on the frame's height; the width is what
// the two margins leave. A frame 320 wide with margin 20 gives w = 280, one 768 wide with margin
// 120 gives 528. The account text is two points smaller than the rest: 13 on the phone, 18 on the
// tablet.
std::shared_ptr<View> signupLayout(const Rect &frame, double margin, double fontSize) {
    const double w = frame.width() - 2 * margin;
    auto root = make<View>(frame);
    root->backgroundColor = Color::white();
    auto image = makeKeyed<ImageView>(Rect(margin, 10, w, 60), "imageView");
    image->image = "logo.png";
    root->addSubview(image);
    auto description = makeKeyed<Label>(Rect(margin, 76, w, 40), "descriptionTextLabel");
    description->numberOfLines = 2;
    description->font = Font::system(fontSize);
    root->addSubview(description);
    root->addSubview(makeKeyed<Button>(Rect(margin, 120, w, 37), "setupButton"));
    auto firstTime = makeKeyed<Label>(Rect(margin, 170, w, 24), "firstTimeTextLabel");
    firstTime->font = Font::boldSystem(fontSize);
    root->addSubview(firstTime);
    // Three lines on the phone.
    auto account = makeKeyed<Label>(Rect(margin, 194, w, 46), "accountDescriptionTextLabel");
    account->numberOfLines = 3;
    account->font = Font::system(fontSize - 2);
    root->addSubview(account);
    auto field = makeKeyed<TextField>(Rect(margin, 242, w, 31), "textField");
    field->keyboardType = KeyboardType::Email;
    field->returnKeyType = ReturnKey::Done;
    field->autocorrection = false;
    root->addSubview(field);
    root->addSubview(makeKeyed<Button>(Rect(margin, 285, w, 37), "sendButton"));

    // Covers the whole screen once the account is stored.
    auto finished = makeKeyed<View>(Rect(0, 0, frame.width(), frame.height()), "finishedView");
    finished->backgroundColor = Color::white();
    finished->hidden = true;
    auto finishedText = makeKeyed<Label>(Rect(margin, 80, w, 120), "finishedTextLabel");
    finishedText->numberOfLines = 0;
    finishedText->textAlignment = TextAlignment::Center;
    finished->addSubview(finishedText);
    finished->addSubview(makeKeyed<Button>(Rect(margin, 220, w, 37), "finishedButton"));
    // Added after the other views so that it lies over them; showFinishedWhenDone is what reveals
    // it.
    root->addSubview(finished);
    return root;
}

} // namespace

std::shared_ptr<View> SignupViewController::phoneLayout(const Rect &frame) { return signupLayout(frame, 20, 15); }
std::shared_ptr<View> SignupViewController::tabletLayout(const Rect &frame) { return signupLayout(frame, 120, 20); }

std::shared_ptr<SignupViewController> SignupViewController::create() {
    auto c = std::make_shared<SignupViewController>();
    c->title = localized("WelcomeTarnwick");
    return c;
}

void SignupViewController::loadView() {
    setView(loadLayout("SignupViewController", Application::shared().window()->bounds()));
}

void SignupViewController::viewDidLoad() {
    View &root = *view();
    // The pointers are dereferenced below without a null check, so a layout used for this screen
    // must carry the keys for the texts, the field and the buttons.
    textField_ = viewForKey<TextField>(root, "textField");
    sendButton_ = viewForKey<Button>(root, "sendButton");
    setupButton_ = viewForKey<Button>(root, "setupButton");
    descriptionTextLabel_ = viewForKey<Label>(root, "descriptionTextLabel");
    firstTimeTextLabel_ = viewForKey<Label>(root, "firstTimeTextLabel");
    accountDescriptionTextLabel_ = viewForKey<Label>(root, "accountDescriptionTextLabel");
    imageView_ = viewForKey<ImageView>(root, "imageView");
    finishedView_ = viewForKey<View>(root, "finishedView");
    finishedTextLabel_ = viewForKey<Label>(root, "finishedTextLabel");
    finishedButton_ = viewForKey<Button>(root, "finishedButton");

    descriptionTextLabel_->text = localized("AlreadyHaveAccount");
    firstTimeTextLabel_->text = localized("FirstTimeRegistration");
    accountDescriptionTextLabel_->text = localized("EmailBecomeTarnwickAccount");
    textField_->placeholder = localized("EmailAddress");
    setButtonTitle(*sendButton_, localized("SignupButton"));
    setButtonTitle(*setupButton_, localized("SettingButton"));
    setButtonTitle(*finishedButton_, localized("OK"));
    // The field starts without text and editingChanged reports later edits, so the button's first
    // state has to be set by hand.
    sendButton_->enabled = false;

    // Weak, because the controller owns the views and the views own these handlers: a strong
    // pointer would close a circle and the controller would not be freed.
    std::weak_ptr<SignupViewController> self = std::static_pointer_cast<SignupViewController>(shared_from_this());
    // Turns a member function into a button handler that first checks whether the controller still
    // exists.
    auto call = [self](void (SignupViewController::*fn)()) {
        return [self, fn](Button &) {
            if (auto s = self.lock()) ((*s).*fn)();
        };
    };
    sendButton_->action = call(&SignupViewController::pushSendEmailButton);
    setupButton_->action = call(&SignupViewController::pushSetupButton);
    finishedButton_->action = call(&SignupViewController::finishedSignup);
    textField_->editingChanged = [self](TextField &) {
        if (auto s = self.lock()) s->changeEmailButton();
    };
    fieldDelegate_ = std::make_shared<TextFieldDelegate>();
    // Beginning and ending an edit are a pair: lift_ moves the view out of the keyboard's way, and
    // end has to undo what begin did.
    fieldDelegate_->shouldBeginEditing = [self](TextField &field) {
        if (auto s = self.lock()) s->lift_.begin(field, *s->view());
        return true;
    };
    fieldDelegate_->didEndEditing = [self](TextField &) {
        if (auto s = self.lock()) s->lift_.end(*s->view());
    };
    // Return just closes the keyboard; sending the address takes the send button.
    fieldDelegate_->shouldReturn = [self](TextField &) {
        if (auto s = self.lock()) s->pushDoneButton();
        return false;
    };
    textField_->delegate = fieldDelegate_;

    // A signup left waiting for its key goes on where it stopped.
    Settings &settings = Settings::shared();
    const auto mail = settings.stringForKey(signup_mailaddressKey);
    const auto reqURL = settings.stringForKey(signup_reqURLKey);
    // Both values are needed, since step 2 shows the one and posts to the other. With either
    // missing or empty, the screen stays at the address form. Nothing is animated, so step 2
    // appears at once.
    if (mail && !mail->empty() && reqURL && !reqURL->empty()) nextSignupView(false, *mail);
}

void SignupViewController::viewWillAppear(bool) { showFinishedWhenDone(); }

void SignupViewController::modalScreenDidFinish() { showFinishedWhenDone(); }

void SignupViewController::showFinishedWhenDone() {
    // Before the view is loaded the label and the finished view are still null. Returning ahead of
    // the flag leaves it stored for a later call.
    if (!isViewLoaded()) return;
    Settings &settings = Settings::shared();
    if (!settings.boolForKey(finished_signupKey)) return;
    // Removing the flag makes the view appear once per signup; finished_finalsignup takes over as
    // the lasting mark.
    settings.removeObject(finished_signupKey);
    settings.setBool(finished_finalsignupKey, true);
    finishedTextLabel_->text = localized("SuccessSignup");
    finishedView_->hidden = false;
}

void SignupViewController::changeEmailButton() { sendButton_->enabled = !textField_->text.get().empty(); }

void SignupViewController::pushDoneButton() { textField_->resignFirstResponder(); }

void SignupViewController::pushSendEmailButton() {
    const std::string mail = textField_->text;
    if (mail.empty()) return;
    textField_->resignFirstResponder();
    const std::string country = localized("SignupCountry");
    // The localized country value fills both "lang" and "location", so the language of the app
    // decides the two together.
    const std::string reply = sendAccountForm(accountCallURL(AccountCall::mchk), {{"mail_addr", mail},
                                                                                  {"suffix", deviceSuffix()},
                                                                                  {"lang", country},
                                                                                  {"location", country},
                                                                                  {"redirect", "Y"}});
    auto self = std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this());
    if (reply.empty()) {
        showOKAlert("Error!", "Error Signup", self, kNoReplyTag);
        return;
    }
    // The reply names where the password will go: only the account service
    // itself is accepted.
    const size_t first = reply.find_first_not_of(" \t\r\n\v\f");
    const size_t last = reply.find_last_not_of(" \t\r\n\v\f");
    const std::string address = first == std::string::npos ? std::string() : reply.substr(first, last - first + 1);
    if (reply.rfind("err", 0) == 0 || !isAccountServiceAddress(address)) {
        showOKAlert("Invalid Error!", "Error Signup", self, kRefusedTag);
        return;
    }
    showOKAlert(localized("Success"), localized("SendSignupMail"), self, kMailSentTag);
    Settings &settings = Settings::shared();
    // Stored before step 2 is made, because step 2 reads the mail address from the settings while
    // its view loads. After a relaunch viewDidLoad finds the same pair and goes on from there.
    settings.setString(signup_mailaddressKey, mail);
    settings.setString(signup_reqURLKey, address);
    nextSignupView(true, mail);
}

void SignupViewController::nextSignupView(bool animated, const std::string &) {
    auto step2 = SignupLastViewController::create();
    std::weak_ptr<SignupViewController> self = std::static_pointer_cast<SignupViewController>(shared_from_this());
    // Step 2 sits in its own navigation stack, so this callback is the way its end is reported, in
    // addition to viewWillAppear.
    step2->didFinish = [self] {
        if (auto s = self.lock()) s->modalScreenDidFinish();
    };
    step2->title = localized("Signup");
    auto nav = std::make_shared<NavigationController>(step2);
    presentModalViewController(nav, animated);
}

// Returns the same way as step 2: whatever the set-up screen left in the settings is looked at by
// showFinishedWhenDone.
void SignupViewController::pushSetupButton() {
    auto setup = SetupAccountViewController::create();
    std::weak_ptr<SignupViewController> self = std::static_pointer_cast<SignupViewController>(shared_from_this());
    setup->didFinish = [self] {
        if (auto s = self.lock()) s->modalScreenDidFinish();
    };
    setup->title = localized("Setup");
    auto nav = std::make_shared<NavigationController>(setup);
    presentModalViewController(nav, true);
}

// The root screen routes on by the finished_finalsignup flag, which was set when the finished view
// was shown.
void SignupViewController::finishedSignup() {
    if (auto *nav = navigationController()) nav->popToRootViewController(true);
}

} // namespace tarn

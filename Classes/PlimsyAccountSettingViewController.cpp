/*
 * Lets the user enter another account, pick its device kind and folder, and have the account
 * service confirm it. Settings are the meeting point: the pickers' choices are read back from
 * there into the labels, and typed text goes there when a field ends editing. Save runs the check,
 * which looks the account up, validates the reply and stores the node name and folder if nothing
 * is missing. Network changes arrive as notifications and are passed to the main loop before they
 * raise an alert. Callbacks hold the screen weakly, so it must be owned by a shared pointer before
 * its view loads.
 */
#include "Classes/PlimsyAccountSettingViewController.h"

#include "Classes/AccountHooks.h"
#include "Classes/AccountService.h"
#include "Classes/NodeName.h"
#include "Classes/PhotoShareChoices.h"
#include "Classes/ScreenParts.h"
#include "Classes/SelectDeviceViewController.h"
#include "Classes/SelectFolderViewController.h"
#include "Classes/Settings.h"
#include "platform/core/Device.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

namespace tarn {

using namespace platform::ui;

namespace {

constexpr double kPopoverSide = 320;

// Phone and tablet share this layout and differ in the margin. With a width of 320 and a margin of
// 10, w is 300, the values start at x 128 and are 182 wide. The keys set here are the ones
// viewDidLoad looks up, so a renamed key has to change in both places.
std::shared_ptr<View> plimsyAccountLayout(const Rect &frame, double margin) {
    const double w = frame.width() - 2 * margin, captionWidth = 110, valueX = margin + captionWidth + 8,
                 valueWidth = w - captionWidth - 8;
    auto root = make<View>(frame);
    root->backgroundColor = Color{0.922, 0.922, 0.922, 1};
    auto title = make<Label>(Rect(margin, 10, w, 26));
    title->accessibilityKey = "settingTitleLabel";
    title->font = Font::boldSystem(17);
    root->addSubview(title);
    // The helpers below capture y by reference, so raising it by 42 between rows moves whatever
    // they add next: 46, 88, 130 and so on.
    double y = 46;
    auto caption = [&](const char *key) {
        auto l = make<Label>(Rect(margin, y, captionWidth, 31));
        l->accessibilityKey = key;
        l->font = Font::system(14);
        root->addSubview(l);
    };
    auto field = [&](const char *key, bool secure, KeyboardType keyboard) {
        auto f = make<TextField>(Rect(valueX, y, valueWidth, 31));
        f->accessibilityKey = key;
        f->secureTextEntry = secure;
        f->keyboardType = keyboard;
        f->autocorrection = false;
        f->returnKeyType = ReturnKey::Done;
        f->backgroundColor = Color::white();
        root->addSubview(f);
    };
    auto value = [&](const char *key, double width) {
        auto l = make<Label>(Rect(valueX, y, width, 31));
        l->accessibilityKey = key;
        root->addSubview(l);
    };
    auto button = [&](const char *key) {
        auto b = make<Button>(Rect(margin + w - 80, y, 80, 31));
        b->accessibilityKey = key;
        root->addSubview(b);
    };
    caption("mailAddressLabel");
    field("mailAddress", false, KeyboardType::Email);
    y += 42;
    caption("passwordLabel");
    field("password", true, KeyboardType::ASCII);
    y += 42;
    caption("deviceLabel");
    // The 88 taken off leaves room for the 80 point button and a gap of 8: at a width of 320 with
    // margin 10 the value ends at 222 and the button starts at 230.
    value("device", valueWidth - 88);
    button("selectDeviceButton");
    y += 42;
    caption("nodenameLabel");
    value("nodename", valueWidth);
    y += 42;
    caption("directoryLabel");
    value("directory", valueWidth - 88);
    button("selectFolderButton");
    y += 42;
    // The older wheel picker of the folder.
    auto wheel = make<Button>(Rect(margin, y, w, 31));
    wheel->accessibilityKey = "selectDirectoryButton";
    root->addSubview(wheel);
    return root;
}

// An empty result means the row has no device. Callers test for it and leave the label's present
// text alone.
std::string deviceLabel(int64_t row) {
    return row >= 0 && row < kPhotoShareDeviceCount ? kPhotoShareDevices[row].label : std::string();
}

} // namespace

std::shared_ptr<View> PlimsyAccountSettingViewController::phoneLayout(const Rect &frame) {
    return plimsyAccountLayout(frame, 10);
}
std::shared_ptr<View> PlimsyAccountSettingViewController::tabletLayout(const Rect &frame) {
    return plimsyAccountLayout(frame, 120);
}

std::shared_ptr<PlimsyAccountSettingViewController> PlimsyAccountSettingViewController::create() {
    auto c = std::make_shared<PlimsyAccountSettingViewController>();
    c->title = localized("PlimsyAccountSetting");
    return c;
}

// The observer was registered under this object's address and its handler captures that raw
// pointer, so it must be removed before the object goes.
PlimsyAccountSettingViewController::~PlimsyAccountSettingViewController() {
    platform::NotificationCenter::defaultCenter().removeObserver(this);
}

void PlimsyAccountSettingViewController::loadView() {
    setView(loadLayout("PlimsyAccountSettingViewController", Application::shared().window()->bounds()));
}

// Runs once the layout exists: finds the controls by key, then wires them. The lookups come first
// because the captions, actions and delegates below dereference their results.
void PlimsyAccountSettingViewController::viewDidLoad() {
    View &root = *view();
    mailAddress_ = viewForKey<TextField>(root, "mailAddress");
    password_ = viewForKey<TextField>(root, "password");
    nodename_ = viewForKey<Label>(root, "nodename");
    directory_ = viewForKey<Label>(root, "directory");
    device_ = viewForKey<Label>(root, "device");
    selectDeviceButton_ = viewForKey<Button>(root, "selectDeviceButton");
    selectFolderButton_ = viewForKey<Button>(root, "selectFolderButton");
    selectDirectoryButton_ = viewForKey<Button>(root, "selectDirectoryButton");

    std::weak_ptr<PlimsyAccountSettingViewController> self =
        std::static_pointer_cast<PlimsyAccountSettingViewController>(shared_from_this());
    navigationItem.rightBarButtonItem = std::make_shared<BarButtonItem>(localized("Save"), [self] {
        if (auto s = self.lock()) s->pushDoneButton();
    });

    // The monitor may post from any thread; the alert belongs to the main loop.
    platform::NotificationCenter::defaultCenter().addObserver(
        this, kReachabilityChangedNotification, [this, self](const platform::Notification &n) {
            // The status is read out here, so the posted work carries a plain int and does not
            // depend on the notification still existing. Text that is not a number gives 0.
            const int status = std::atoi(n.stringValue(kReachabilityStatusKey).c_str());
            // The raw pointer serves just to reach the token. The posted work locks the weak one
            // instead, since the screen may be gone by the time the main loop runs it.
            platform::RunLoop::main().post(handOffs_, [self, status] {
                if (auto s = self.lock()) s->reachabilityChanged(status);
            });
        });

    const std::pair<const char *, const char *> captions[] = {
        {"settingTitleLabel", "PlimsySettingTitle"}, {"mailAddressLabel", "EmailAddress"},
        {"passwordLabel", "Password"},               {"deviceLabel", "Device"},
        {"nodenameLabel", "NodeName"},               {"directoryLabel", "FolderName"}};
    // The result is dereferenced directly, so a layout must hold a label for each key in this
    // table.
    for (const auto &[key, text] : captions) viewForKey<Label>(root, key)->text = localized(text);
    setButtonTitle(*selectDeviceButton_, localized("Select"));
    setButtonTitle(*selectFolderButton_, localized("Select"));
    setButtonTitle(*selectDirectoryButton_, localized("FolderName"));
    selectDeviceButton_->action = [self](Button &b) {
        if (auto s = self.lock()) s->pushSelectDeviceButton(b);
    };
    selectFolderButton_->action = [self](Button &b) {
        if (auto s = self.lock()) s->pushSelectFolderButton(b);
    };
    selectDirectoryButton_->action = [self](Button &) {
        if (auto s = self.lock()) s->selectDirectory();
    };

    // Address and password are kept as typed, before any check.
    fieldDelegate_ = std::make_shared<TextFieldDelegate>();
    // One delegate serves both fields, and comparing addresses tells which setting the text
    // belongs to.
    fieldDelegate_->didEndEditing = [self](TextField &f) {
        auto s = self.lock();
        if (!s) return;
        if (&f == s->mailAddress_.get()) Settings::shared().setString(plimsy_email_preferenceKey, f.text);
        if (&f == s->password_.get()) Settings::shared().setString(plimsy_password_preferenceKey, f.text);
    };
    // Giving up focus ends the edit, which in turn stores the text through didEndEditing.
    fieldDelegate_->shouldReturn = [](TextField &f) {
        f.resignFirstResponder();
        return false;
    };
    mailAddress_->delegate = fieldDelegate_;
    password_->delegate = fieldDelegate_;
}

// Refills the screen from the settings on each appearance, which is how a choice made on a pushed
// picker shows up on return. Text that has not reached the settings by then is replaced, hence the
// forced end of editing in viewWillDisappear.
void PlimsyAccountSettingViewController::viewWillAppear(bool) {
    Settings &settings = Settings::shared();
    mailAddress_->text = settings.stringForKey(plimsy_email_preferenceKey).value_or("");
    password_->text = settings.stringForKey(plimsy_password_preferenceKey).value_or("");
    nodename_->text = settings.stringForKey(plimsy_nodename_preferenceKey).value_or("");
    directory_->text = settings.stringForKey(plimsy_directory_preferenceKey).value_or("");
    if (const std::string label = deviceLabel(settings.integerForKey(plimsy_device_preferenceKey)); !label.empty())
        device_->text = label;
}

void PlimsyAccountSettingViewController::viewWillDisappear(bool) {
    // A picker covering the screen while a field is being edited ends the
    // edit, so what was typed is kept: coming back refills the fields from
    // the settings.
    mailAddress_->resignFirstResponder();
    password_->resignFirstResponder();
}

// Refreshes just what the pickers can change. The address and password fields are left alone, so
// typing in progress is not overwritten.
void PlimsyAccountSettingViewController::showStoredChoices() {
    Settings &settings = Settings::shared();
    if (const std::string label = deviceLabel(settings.integerForKey(plimsy_device_preferenceKey)); !label.empty())
        device_->text = label;
    directory_->text = settings.stringForKey(plimsy_directory_preferenceKey).value_or("");
}

// Checks the typed account with the service and stores the result. The folder has to be chosen
// beforehand, because an empty folder label fails the check even when the account is found. On
// failure the stored node name and folder stay as they were.
void PlimsyAccountSettingViewController::checkAccount() {
    // Ending the edits first stores both texts through the field delegate, so they are kept even
    // if the check fails.
    mailAddress_->resignFirstResponder();
    password_->resignFirstResponder();
    Settings &settings = Settings::shared();
    const std::string mail = mailAddress_->text, password = password_->text;
    const int64_t row = settings.integerForKey(plimsy_device_preferenceKey);
    // The row indexes an array, so a stored value below 0 or at or beyond the device count falls
    // back to entry 0.
    const char *suffix = kPhotoShareDevices[row >= 0 && row < kPhotoShareDeviceCount ? row : 0].suffix;

    // The target's account is always looked up in the production set.
    const std::string reply = sendAccountForm(accountCallURL(AccountCall::getegid, /*development=*/false),
                                              {{"mail_addr", mail}, {"password", password}, {"suffix", suffix}});
    RelayAccountValues values;
    // The node name goes into upload paths and the proxy names the upload
    // host: a reply that cannot serve as either fails the check.
    const bool found = reply.rfind("egid=", 0) == 0 && parse_body(reply, values) == 0 &&
                       isValidNodeName(values.lmHost) && isHostNameOrAddress(values.proxyURL);
    if (found) {
        // The host has no label on this screen, so it is stored straight from the reply. The node
        // name goes into its label, and the test below reads it from there.
        settings.setString(plimsy_server_preferenceKey, values.proxyURL);
        nodename_->text = values.lmHost;
    }
    // Both alerts name this screen as their delegate, and the tag tells them apart.
    auto self = std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this());
    if (found && !mail.empty() && !password.empty() && !nodename_->text.empty() && !directory_->text.empty()) {
        settings.setString(plimsy_email_preferenceKey, mail);
        settings.setString(plimsy_password_preferenceKey, password);
        settings.setString(plimsy_nodename_preferenceKey, nodename_->text);
        settings.setString(plimsy_directory_preferenceKey, directory_->text);
        showOKAlert(localized("Success"), localized("SavePlimsyAccount"), self, kSavedTag);
    } else {
        showOKAlert(localized("Error"), localized("InvalidAccount"), self, kInvalidTag);
    }
}

// Shows a list in the way that suits the device. A phone pushes it, and viewWillAppear picks up
// the choice on return; a tablet shows a 320 by 320 popover pointing at the button, and the
// dismissal callback picks up the choice. The button must be in a view, as its superview is
// dereferenced.
void PlimsyAccountSettingViewController::openList(std::shared_ptr<ViewController> list, Button &sender) {
    if (platform::Device::current().idiom() != platform::Idiom::Tablet) {
        if (auto *nav = navigationController()) nav->pushViewController(list, true);
        return;
    }
    // Held in a member so that the popover outlives this call; opening another list replaces it.
    popoverController_ = std::make_shared<PopoverController>(list);
    popoverController_->contentSize = {kPopoverSide, kPopoverSide};
    std::weak_ptr<PlimsyAccountSettingViewController> self =
        std::static_pointer_cast<PlimsyAccountSettingViewController>(shared_from_this());
    // The screen owns the popover and the popover owns this callback, so a strong capture would
    // form a cycle.
    popoverController_->didDismiss = [self](PopoverController &) {
        if (auto s = self.lock()) s->popoverControllerDidDismissPopover();
    };
    popoverController_->presentFromRect(sender.frame(), *sender.superview(), true);
}

void PlimsyAccountSettingViewController::pushSelectDeviceButton(Button &sender) {
    openList(SelectDeviceViewController::create(), sender);
}

void PlimsyAccountSettingViewController::pushSelectFolderButton(Button &sender) {
    openList(SelectFolderViewController::create(), sender);
}

// Copies the list's choice from the settings into the labels.
void PlimsyAccountSettingViewController::popoverControllerDidDismissPopover() {
    showStoredChoices();
    if (popoverController_) popoverController_->dismiss(true);
}

void PlimsyAccountSettingViewController::selectDirectory() {
    auto wheel = SelectDirectoryViewController::create();
    // Set before the wheel is shown, so that its finish call can come back here to close it.
    wheel->delegate = std::dynamic_pointer_cast<SelectDirectoryViewControllerDelegate>(shared_from_this());
    presentModalViewController(wheel, true, ModalTransition::FlipHorizontal);
}

// Closes the wheel opened by selectDirectory, then reads the chosen folder back from the settings;
// the controller passed in is not used.
void PlimsyAccountSettingViewController::selectDirectoryViewControllerDidFinish(SelectDirectoryViewController &) {
    dismissModalViewController(true);
    showStoredChoices();
}

// Statuses 0 to 2 pick their own message and other values take the first. A status of 5 shows "Not
// Connection", yet internetConnectionStatus() still returns 5.
void PlimsyAccountSettingViewController::reachabilityChanged(int internetStatus) {
    internetConnectionStatus_ = internetStatus;
    static const char *const messages[] = {"Not Connection", "3G Mode", "WiFi Mode"};
    const char *message = internetStatus >= 0 && internetStatus <= 2 ? messages[internetStatus] : messages[0];
    showOKAlert("reachabilityChanged", message, std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this()),
                kReachabilityTag);
}

} // namespace tarn

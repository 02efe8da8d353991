/*
 * Builds the posting settings form, fills it from the shared Settings store and writes it back.
 * Views are tied to code by accessibility key: the layout sets the keys and viewDidLoad looks them
 * up, accepting that a control may be absent, which is why later code tests each pointer. Values
 * go from the store to the controls once per load and return through saveSettings when the screen
 * disappears. The account button follows whether sign-in data is stored and leads either to the
 * sign-in screen or to a sheet that confirms removing the data.
 */
#include "Classes/Sharing/TwitterPrefsViewController.h"

#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "Classes/Sharing/TwitterScreens.h"
#include "Classes/Sharing/TwitterSupport.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

namespace tarn {

using namespace platform::ui;

namespace {

// Places the rows from top to bottom. The helpers capture y by reference, so each puts its view on
// the current row and the code between the calls moves y on. A 320-wide frame with a margin of 12
// leaves a usable width w of 296. Captions get no text here; viewDidLoad fills them in by key.
std::shared_ptr<View> twitterPrefsLayout(const Rect &frame, double margin) {
    auto root = make<View>(frame);
    root->backgroundColor = Color{0.922, 0.922, 0.922, 1};
    const double w = frame.width() - 2 * margin;
    double y = 10;
    auto label = [&](const char *key, double x, double width) {
        auto l = make<Label>(Rect(x, y, width, 30));
        l->accessibilityKey = key;
        root->addSubview(l);
        return l;
    };
    auto sw = [&](const char *key) {
        // Aligned to the right margin: with w at 296 and a margin of 12 the switch spans 214 to
        // 308.
        auto s = make<Switch>(Rect(margin + w - 94, y, 94, 30));
        s->accessibilityKey = key;
        root->addSubview(s);
    };
    auto field = [&](const char *key, double x, double width, KeyboardType keyboard) {
        auto f = make<TextField>(Rect(x, y, width, 30));
        f->accessibilityKey = key;
        f->keyboardType = keyboard;
        f->returnKeyType = ReturnKey::Done;
        f->autocorrection = false;
        f->backgroundColor = Color::white();
        root->addSubview(f);
    };
    // A caption beside a switch takes two lines in a smaller font.
    auto caption = [&](const char *key) {
        // Stops short of the switch on the same row: 196 wide from 12 ends at 208, six points
        // before it.
        auto l = label(key, margin, w - 100);
        l->numberOfLines = 2;
        l->font = Font::system(13);
    };
    caption("startupTweetTextLabel");
    sw("startupTweet");
    y += 40;
    caption("polingTextLabel");
    sw("polingFlag");
    y += 40;
    field("polingTime", margin, 80, KeyboardType::Number);
    label("minTextLabel", margin + 90, 60);
    y += 40;
    label("autoTextLabel", margin, w);
    y += 32;
    field("autoTextField", margin, w, KeyboardType::Default);
    y += 40;
    label("hashTagTextLabel", margin, 110);
    field("hashTextField", margin + 120, w - 120, KeyboardType::Default);
    y += 40;
    label("mapURLTextLabel", margin, w);
    y += 32;
    // The order of the segments is part of the stored setting: the index is saved as it is, and
    // SendTwitterViewController::pasteMyPlace takes 0 as the location page and other values as the
    // map link.
    auto seg = std::make_shared<SegmentedControl>(Rect(margin, y, w, 32),
                                                  std::vector<std::string>{localized("LocationPage"),
                                                                           localized("MapLink")});
    seg->accessibilityKey = "urlType";
    root->addSubview(seg);
    y += 40;
    auto notice = label("urlNoticeTextLabel", margin, w);
    notice->numberOfLines = 2;
    notice->font = Font::system(13);
    y += 40;
    label("accountTextLabel", margin, w - 130);
    auto account = make<Button>(Rect(margin + w - 120, y, 120, 34));
    account->accessibilityKey = "accountSettingButton";
    root->addSubview(account);
    return root;
}

} // namespace

// Both layouts come from one builder and differ only in the side margin, so a row added there
// appears in both.
std::shared_ptr<View> TwitterPrefsViewController::phoneLayout(const Rect &frame) { return twitterPrefsLayout(frame, 12); }
std::shared_ptr<View> TwitterPrefsViewController::tabletLayout(const Rect &frame) { return twitterPrefsLayout(frame, 60); }

std::shared_ptr<TwitterPrefsViewController> TwitterPrefsViewController::create() {
    auto c = std::make_shared<TwitterPrefsViewController>();
    c->title = localized("TwitterSetting");
    return c;
}

void TwitterPrefsViewController::loadView() {
    const Rect b = Application::shared().window()->bounds();
    const Rect frame(0, 0, b.width(), b.height() - 44);
    auto v = loadLayout("TwitterPrefsViewController", frame);
    // Without a prepared layout the phone form is used whatever the device.
    if (!v) v = phoneLayout(frame);
    setView(v);
}

void TwitterPrefsViewController::viewDidLoad() {
    View &root = *view();
    startupTweet_ = viewForKey<Switch>(root, "startupTweet");
    polingFlag_ = viewForKey<Switch>(root, "polingFlag");
    polingTime_ = viewForKey<TextField>(root, "polingTime");
    autoTextField_ = viewForKey<TextField>(root, "autoTextField");
    hashTextField_ = viewForKey<TextField>(root, "hashTextField");
    urlType_ = viewForKey<SegmentedControl>(root, "urlType");
    accountSettingButton_ = viewForKey<Button>(root, "accountSettingButton");

    // Pairs the accessibility key of each label with the localization key of its text. The two
    // often differ: "mapURLTextLabel" shows the text for "MapURLtype".
    const struct {
        const char *outlet, *key;
    } labels[] = {{"polingTextLabel", "PolingTweetTextLabel"}, {"minTextLabel", "minTextLabel"},
                  {"hashTagTextLabel", "hashTextLabel"},       {"autoTextLabel", "autoTextLabel"},
                  {"mapURLTextLabel", "MapURLtype"},           {"accountTextLabel", "TwitterAccount"},
                  {"urlNoticeTextLabel", "UrlNotice"},         {"startupTweetTextLabel", "StartupTweet"}};
    for (const auto &l : labels)
        if (auto label = viewForKey<Label>(root, l.outlet)) label->text = localized(l.key);

    Settings &s = Settings::shared();
    if (urlType_) {
        urlType_->setSelectedSegmentIndex(static_cast<int>(s.integerForKey(twitter_urlType_preferenceKey)));
        std::weak_ptr<TwitterPrefsViewController> weak =
            std::static_pointer_cast<TwitterPrefsViewController>(shared_from_this());
        // The control belongs to this controller and stores the closure, so the controller is held
        // weakly to avoid a cycle.
        urlType_->action = [weak](SegmentedControl &) {
            if (auto c = weak.lock()) c->changeUrlTypeButton();
        };
    }
    // The stored period is normalized before it is shown, and saveSettings passes the typed text
    // through polingMinutesFromText, so neither direction uses the raw value.
    if (polingTime_)
        polingTime_->text = std::to_string(normalizedPolingMinutes(s.integerForKey(twitter_polingtimeKey)));
    if (hashTextField_) hashTextField_->text = s.stringForKey(twitter_hashtextKey).value_or("");
    if (autoTextField_) {
        auto text = s.stringForKey(twitter_autotextKey);
        // A text that was never stored shows the localized default, while one stored as empty
        // stays empty. As saveSettings writes the field back, the default becomes a stored value
        // once the screen goes.
        autoTextField_->text = text ? *text : localized("NowHere");
    }
    if (polingFlag_) polingFlag_->on = s.boolForKey(twitter_polingflagKey);
    if (startupTweet_) startupTweet_->on = s.boolForKey(twitter_startupflagKey);
    if (accountSettingButton_) {
        std::weak_ptr<TwitterPrefsViewController> weak =
            std::static_pointer_cast<TwitterPrefsViewController>(shared_from_this());
        accountSettingButton_->action = [weak](Button &) {
            if (auto c = weak.lock()) c->settingAccount();
        };
    }
}

// The title names what a press will do, not the present state: "Logout" while signed in.
void TwitterPrefsViewController::setAccountTitle(bool signedIn) {
    if (accountSettingButton_) setButtonTitle(*accountSettingButton_, localized(signedIn ? "Logout" : "Login"));
}

// Checked at each appearance rather than once at load, because the user may return from the
// sign-in screen pushed by settingAccount with the view still loaded.
void TwitterPrefsViewController::viewWillAppear(bool) { setAccountTitle(hasTwitterAuthData()); }

void TwitterPrefsViewController::viewWillDisappear(bool) { saveSettings(); }

void TwitterPrefsViewController::saveSettings() {
    // If the view never loaded there are no controls to read, and the stored values stay as they
    // are.
    if (!isViewLoaded()) return;
    Settings &s = Settings::shared();
    if (startupTweet_) s.setBool(twitter_startupflagKey, startupTweet_->on);
    if (polingFlag_) s.setBool(twitter_polingflagKey, polingFlag_->on);
    if (hashTextField_) s.setString(twitter_hashtextKey, hashTextField_->text);
    if (autoTextField_) s.setString(twitter_autotextKey, autoTextField_->text);
    if (polingTime_) s.setInteger(twitter_polingtimeKey, polingMinutesFromText(polingTime_->text));
    // A negative index is stored as 0, the first segment.
    if (urlType_) s.setInteger(twitter_urlType_preferenceKey, std::max(0, urlType_->selectedSegmentIndex()));
}

void TwitterPrefsViewController::changeUrlTypeButton() {
    if (urlType_)
        Settings::shared().setInteger(twitter_urlType_preferenceKey, std::max(0, urlType_->selectedSegmentIndex()));
}

void TwitterPrefsViewController::settingAccount() {
    if (!hasTwitterAuthData()) {
        // The sign-in screen pops itself when it finishes, and viewWillAppear then sets the
        // button's title anew.
        if (auto *nav = navigationController()) nav->pushViewController(TwitterAuthViewController::create(), true);
        return;
    }
    // Nothing is removed yet; the data goes only when the sheet's handler gets a choice other than
    // Cancel.
    auto sheet = make<ActionSheet>(localized("Your twitter account is delete."),
                                   std::dynamic_pointer_cast<ActionSheetDelegate>(shared_from_this()),
                                   localized("Cancel"), "", std::vector<std::string>{localized("OK")});
    sheet->tag = kSignOutSheetTag;
    sheet->show();
}

void TwitterPrefsViewController::actionSheet_clickedButtonAtIndex(ActionSheet &sheet, int index) {
    if (sheet.tag != kSignOutSheetTag || index == sheet.cancelButtonIndex()) return;
    // Signing out means dropping the stored data, which is what hasTwitterAuthData is asked about
    // elsewhere. The title is set directly below because this screen stays in view.
    Settings::shared().removeObject(authDataKey);
    showOKAlert(localized("Success"), localized("Your twitter account deleted."));
    setAccountTitle(false);
}

} // namespace tarn

/*
 * Lets the user pick a relay region on a wheel and, after a confirmation, asks the account service
 * to move the account there. Choosing a row only remembers it and raises an action sheet; OK posts
 * the account form, and the reply handler stores the new broker and region before it runs the
 * restart hook. Cancelling, no reply, a refusal or a reply without a broker returns the wheel to
 * the region held in Settings. Picker and reply callbacks hold the screen weakly, so one that
 * comes late does nothing.
 */
#include "Classes/ConnectionPickerViewController.h"

#include "Classes/AccountHooks.h"
#include "Classes/AccountService.h"
#include "Classes/Endpoints.h"
#include "Classes/PickerScreens.h"
#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "platform/ui/Application.h"

#include <cctype>

namespace tarn {

using namespace platform::ui;

namespace {

constexpr double kPickerHeight = 216;
// Position of China both in kRegionNames and in the table of regionCode; it has to move with them
// if rows are reordered.
constexpr int kChinaRow = 3;
// The row number itself is what gets stored as the country, so a new order here would change the
// meaning of settings already saved.
const char *const kRegionNames[] = {"Japan", "US", "UK", "China"};

// The wheel's top is measured up from the bottom of the frame: with a height of 480 it is 480 -
// 216 = 264, less the heights of both bars.
std::shared_ptr<View> connectionPickerLayout(const Rect &frame) {
    auto root = make<View>(frame);
    root->backgroundColor = Color::black();
    auto picker = make<PickerView>(
        Rect(0, frame.height() - kTabBarHeight - kNavigationBarHeight - kPickerHeight, frame.width(), kPickerHeight));
    // viewDidLoad finds the wheel by this key, so the two strings must stay equal.
    picker->accessibilityKey = "myPickerView";
    root->addSubview(picker);
    return root;
}

} // namespace

const char *ConnectionPickerViewController::regionCode(int row) {
    static const char *const codes[] = {"JP", "US", "UK", "CN"};
    // Row 3 gives "CN"; a row outside 0 to 3 falls back to "JP" and does not read past the table.
    return row >= 0 && row < kRegionCount ? codes[row] : "JP";
}

std::shared_ptr<View> ConnectionPickerViewController::phoneLayout(const Rect &frame) { return connectionPickerLayout(frame); }

std::shared_ptr<ConnectionPickerViewController> ConnectionPickerViewController::create() {
    auto c = std::make_shared<ConnectionPickerViewController>();
    c->title = localized("ConnectQNServer");
    c->hidesBottomBarWhenPushed = true;
    // The owner is handed over as a shared pointer, which exists only after make_shared returns,
    // so this cannot move into the constructor.
    c->alerts_.setOwner(std::static_pointer_cast<AlertViewDelegate>(c));
    return c;
}

void ConnectionPickerViewController::loadView() { setView(connectionPickerLayout(Application::shared().window()->bounds())); }

void ConnectionPickerViewController::viewDidLoad() {
    for (const char *name : kRegionNames) pickerViewArray_.push_back(localized(name));
    myPickerView_ = viewForKey<PickerView>(*view(), "myPickerView");
    // Weak, because the screen owns the wheel and the wheel keeps these callbacks; a strong
    // pointer would form a cycle and neither would be freed.
    std::weak_ptr<ConnectionPickerViewController> self =
        std::static_pointer_cast<ConnectionPickerViewController>(shared_from_this());
    myPickerView_->numberOfRows = [] { return kRegionCount; };
    myPickerView_->titleForRow = [self](int row) {
        auto s = self.lock();
        return s && row >= 0 && row < kRegionCount ? s->pickerViewArray_[size_t(row)] : std::string();
    };
    myPickerView_->didSelectRow = [self](PickerView &, int row) {
        if (auto s = self.lock()) s->pickerView_didSelectRow(row);
    };
}

void ConnectionPickerViewController::viewWillAppear(bool) { selectStoredRegion(); }

void ConnectionPickerViewController::selectStoredRegion() {
    const int64_t stored = Settings::shared().integerForKey(connection_countryKey);
    // Stored 2 selects the UK row; 0, a negative number or 7 selects Japan.
    myPickerView_->selectRow(stored >= 1 && stored <= 3 ? int(stored) : 0);
}

void ConnectionPickerViewController::pickerView_didSelectRow(int row) {
    // Held until the reply arrives: changeLocation sends its code, and connectionDidFinishLoading
    // stores it if the move succeeds.
    countryCode_ = row;
    sheet_ = make<ActionSheet>(localized("SwitchConnectionConfirm"),
                               std::dynamic_pointer_cast<ActionSheetDelegate>(shared_from_this()), localized("Cancel"),
                               "", std::vector<std::string>{localized("OK")});
    sheet_->tag = kConfirmTag;
    sheet_->show();
}

void ConnectionPickerViewController::actionSheet_clickedButtonAtIndex(ActionSheet &sheet, int index) {
    if (sheet.tag != kConfirmTag) return;
    if (index == sheet.cancelButtonIndex()) {
        selectStoredRegion();
        return;
    }
    changeLocation(countryCode_);
}

void ConnectionPickerViewController::send(const std::string &url, const platform::net::HeaderList &fields) {
    std::weak_ptr<ConnectionPickerViewController> self =
        std::static_pointer_cast<ConnectionPickerViewController>(shared_from_this());
    sendAccountFormAsync(url, fields, [self](std::optional<std::string> reply) {
        if (auto s = self.lock()) s->connectionDidFinishLoading(reply);
    });
}

void ConnectionPickerViewController::changeLocation(int row) {
    Settings &settings = Settings::shared();
    const std::string mail = settings.stringForKey(email_preferenceKey).value_or("");
    const std::string password = settings.stringForKey(qnpassword_preferenceKey).value_or("");
    // Tested before the progress alert goes up, because the reply is what takes that alert down
    // and here no request would be sent.
    if (mail.empty() || password.empty()) return;
    alerts_.createActivityView(localized("SwitchConnection"));
    send(accountCallURL(AccountCall::chloc), {{"mail_addr", mail},
                                              {"password", password},
                                              {"suffix", deviceSuffix()},
                                              {"location", regionCode(row)},
                                              {"redirect", "Y"}});
}

void ConnectionPickerViewController::connectionDidFinishLoading(const std::optional<std::string> &reply) {
    alerts_.dismissProgressAlert();
    if (!reply) {
        alertMessageView(localized("FailedSwitchedConnection"), localized("Error"));
        selectStoredRegion();
        return;
    }
    // The whole reply is read before anything is applied: a refusal anywhere
    // in it, or a broker that could not be used, leaves everything as it was.
    const RegionReply read = readRegionReply(*reply);
    const std::optional<std::string> &broker = read.broker;
    bool refused = read.refused;
    if (broker && !isUsableBrokerURL(*broker)) refused = true;
    if (refused) {
        alertMessageView(localized("FailedSwitchedConnection"), localized("Information"));
        selectStoredRegion();
        return;
    }
    // A cninfo reply with neither a broker nor a refusal ends here as well, when the new region is
    // already stored.
    if (!broker) {
        selectStoredRegion();
        return;
    }
    Settings &settings = Settings::shared();
    // Broker and region are both written before the hook runs, so anything it starts that reads
    // them finds the new values.
    settings.setString(usesDevelopmentSet() ? dev_broker_preferenceKey : broker_preferenceKey, *broker);
    settings.setInteger(connection_countryKey, countryCode_);
    if (accountHooks().changeToQNServerConnetion) accountHooks().changeToQNServerConnetion();
    if (countryCode_ == kChinaRow && settings.boolForKey(use_publicaccessKey)) {
        std::string info;
        // "090 1234" becomes "0901234". The unsigned type matters: isspace is undefined for
        // negative char values.
        for (unsigned char c : settings.stringForKey(SBFormattedPhoneNumberKey).value_or(""))
            if (!std::isspace(c)) info += char(c);
        // With no phone number stored, the relay account name is sent in its place.
        if (info.empty()) info = relayAccount().qnAccount;
        send(accountCallURL(AccountCall::cninfo), {{"mail_addr", settings.stringForKey(email_preferenceKey).value_or("")},
                                                   {"password", settings.stringForKey(qnpassword_preferenceKey).value_or("")},
                                                   {"suffix", deviceSuffix()},
                                                   {"info", info}});
    }
}

} // namespace tarn

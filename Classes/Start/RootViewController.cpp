/*
 * Picks the first screen each time the root view is about to appear. A stored mail address leads
 * to the main screen; without one, the sign-up screen is pushed if the app has it. Before the main
 * screen is created, the shared relay account is filled from the settings, and only if its account
 * name is still empty is it looked up and the result stored for later runs.
 */
#include "Classes/Start/RootViewController.h"

#include "Classes/AccountService.h"
#include "Classes/AppScreens.h"
#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "Classes/Start/MainViewController.h"
#include "platform/ui/Application.h"

namespace tarn {

using namespace platform::ui;

void RootViewController::loadView() {
    auto root = make<View>(Application::shared().window()->bounds());
    root->backgroundColor = Color::black();
    setView(root);
}

void RootViewController::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    auto &settings = Settings::shared();
    if (settings.boolForKey(finished_finalsignupKey)) settings.removeObject(finished_finalsignupKey);
    setupTarnwick();
}

void RootViewController::setupTarnwick() {
    NavigationController *nav = navigationController();
    // Routing happens only while this screen is the one coming into view.
    if (!nav || nav->topViewController() != this) return;
    const std::string mail = Settings::shared().stringForKey(email_preferenceKey).value_or("");
    if (!mail.empty()) {
        // Runs before the push so the relay values are in place when the main screen is created.
        // Its outcome is not checked: a missing password or failed lookup still opens the main
        // screen.
        setupPreference();
        nav->pushViewController(MainViewController::create(), true);
    } else if (auto signup = makeScreen("SignupViewController")) {
        nav->pushViewController(signup, true);
    }
}

void RootViewController::setupPreference() {
    auto &settings = Settings::shared();
    if (!settings.hasValue(email_preferenceKey) || !settings.hasValue(qnpassword_preferenceKey)) return;
    RelayAccountValues &account = relayAccount();
    // Each value cut to its field, leaving room for the end of the text.
    auto copy = [&](std::string_view key, std::string &into, size_t width) {
        // A missing key leaves the field as it was. A width of 32, for instance, keeps at most 31
        // characters, and shorter values are copied whole.
        if (auto value = settings.stringForKey(key)) into = value->substr(0, width - 1);
    };
    copy(qn_accountKey, account.qnAccount, RelayAccountValues::kAccountWidth);
    copy(qn_passwordKey, account.qnPassword, RelayAccountValues::kPasswordWidth);
    copy(nodename_preferenceKey, account.lmHost, RelayAccountValues::kHostWidth);
    copy(qn_proxyURLKey, account.proxyURL, RelayAccountValues::kProxyWidth);
    copy(qn_redirectKey, account.redirect, RelayAccountValues::kRedirectWidth);
    copy(qn_locationKey, account.location, RelayAccountValues::kLocationWidth);
    // An account name already held, from the settings or an earlier pass, skips the lookup and its
    // possible alert.
    if (!account.qnAccount.empty()) return;

    const std::string mail = settings.stringForKey(email_preferenceKey).value_or("");
    const std::string password = settings.stringForKey(qnpassword_preferenceKey).value_or("");
    // A failed lookup leaves the values (and stores nothing): the server
    // start then refuses while the account is empty.
    std::string refusal;
    if (getQNAccount(mail, password, account, &refusal) != 0) {
        if (!refusal.empty()) showOKAlert(localized("Error"), refusal);
        return;
    }
    // Stored under the keys read above, so the next pass with a non-empty account name returns
    // before the lookup.
    settings.setString(qn_accountKey, account.qnAccount);
    settings.setString(qn_passwordKey, account.qnPassword);
    settings.setString(nodename_preferenceKey, account.lmHost);
    settings.setString(qn_proxyURLKey, account.proxyURL);
    settings.setString(qn_redirectKey, account.redirect);
    settings.setString(qn_locationKey, account.location);
}

} // namespace tarn

// The signup, account, region and photo-sharing screens, driven as a finger
// would against the account service double of tools/account_service (HTTPS
// under a CA made at run time, accounts in memory, signup keys mailed to a
// file, scripted faults per call).

#include "Classes/PhotoShareChoices.h"
#include "Classes/ServedTree.h"
#include "platform/core/Bundle.h"
#include "Classes/AccountHooks.h"
#include "Classes/AccountService.h"
#include "Classes/AccountSettingViewController.h"
#include "Classes/AppScreens.h"
#include "Classes/ConnectionPickerViewController.h"
#include "Classes/Endpoints.h"
#include "Classes/PlimsyAccountSettingViewController.h"
#include "Classes/ScreenParts.h"
#include "Classes/SelectDirectoryViewController.h"
#include "Classes/Settings.h"
#include "Classes/SignupViewController.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/core/Device.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "platform/ui/ViewController.h"
#include "tests/support/account_service_double.h"
#include "tests/support/json_peer.h"
#include "tests/support/screen_fixture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

using namespace platform::ui;
using namespace tarn;
using nlohmann::json;

namespace {

const char *const kMail = "owner@example.com";
const char *const kPassword = "pw-123";

struct AccountScreens : ScreenFixture {
    std::unique_ptr<JsonPeer> service;
    std::string base; // the double's https://localhost:PORT
    int restarts = 0, indexPages = 0;

    void SetUp() override {
        ScreenFixture::SetUp();
        platform::net::HttpClient::shared().setDefaultTimeoutMs(10000);
        accountHooks().changeToQNServerConnetion = [this] { ++restarts; };
        accountHooks().createIndexHtmlFile = [this] { ++indexPages; };
        relayAccount() = {};
    }
    void TearDown() override {
        platform::RunLoop::main().advance(10000);
        Application::shared().reset();
        nav.reset();
        service.reset();
        accountHooks() = {};
        relayAccount() = {};
        Endpoints::shared().set(false, "account", "");
        Endpoints::shared().set(true, "account", "");
        Endpoints::shared().setCAFile("");
        platform::Device::current().setIdiom(platform::Idiom::Phone);
        platform::AppPaths::setHome("");
    }

    void start(json faults = json::object(), std::string proxy = "up.example.net") {
        json script = {{"accounts",
                        {{kMail,
                          {{"password", kPassword},
                           {"egid", "egid0001"},
                           {"relay_password", "relay-pw"},
                           {"lmhost", "node01"},
                           {"brk", ""},
                           {"proxy", proxy},
                           {"location", "JP"},
                           {"redirect", "Y"}}}}},
                       {"brokers", {{"JP", "https://jp.example/brk"}, {"US", "https://us.example/brk"},
                                    {"CN", "https://cn.example/brk"}}},
                       {"mailbox", home.file("mailbox")},
                       {"faults", faults}};
        service = std::make_unique<JsonPeer>(kAccountServiceDouble, accountServiceCertDir(), script);
        ASSERT_TRUE(service->ok()) << "the account service double did not start";
        base = "https://localhost:" + std::to_string(service->ready()["port"].get<int>());
        Endpoints::shared().set(false, "account", base);
        Endpoints::shared().set(true, "account", base);
        Endpoints::shared().setCAFile(service->ready()["ca"].get<std::string>());
    }

    // The requests the double has recorded so far, by call.
    std::vector<json> requests(const std::string &call) {
        std::vector<json> got;
        for (json &r : service->takeAll("request"))
            if (r["call"] == call) got.push_back(std::move(r));
        return got;
    }
    // Waits for the next request of the call (a minute at most).
    json waitFor(const std::string &call) {
        for (;;) {
            json r = service->wait("request");
            if (r.is_null() || r["call"] == call) return r;
        }
    }

    static std::string topAlertMessage() {
        AlertView *a = Application::shared().topAlert();
        return a ? a->title + " / " + a->message : "<no alert>";
    }
    static void closeAlerts() {
        while (AlertView *a = Application::shared().topAlert()) a->clickButton(0);
    }

    static std::string key(const std::string &k) { return localized(k); }
    static std::string setting(std::string_view k) { return Settings::shared().stringForKey(k).value_or("<none>"); }

    // The last signup key mailed to mail.
    std::string mailedKey(const std::string &mail) {
        std::istringstream box(read_file(home.file("mailbox")));
        std::string line, found;
        while (std::getline(box, line))
            if (line.rfind(mail + " ", 0) == 0) found = line.substr(mail.size() + 1);
        return found;
    }
};

// ---- signup ----

TEST_F(AccountScreens, SendButtonIsEnabledExactlyWhileTheAddressHoldsText) {
    auto signup = SignupViewController::create();
    show(signup);
    auto *send = driver.findAs<Button>("sendButton");
    ASSERT_NE(send, nullptr);
    EXPECT_FALSE(send->enabled.get()) << "disabled on an empty field";
    ASSERT_TRUE(driver.type("textField", "a"));
    EXPECT_TRUE(send->enabled.get()) << "enabled after the first character";
    ASSERT_TRUE(driver.type("textField", ""));
    EXPECT_FALSE(send->enabled.get());
}

TEST_F(AccountScreens, SignupWithTheMailedKeyStoresTheAccountAndShowsTheFinishedView) {
    start();
    auto signup = SignupViewController::create();
    show(signup);
    const std::string mail = "new+user@example.com";
    ASSERT_TRUE(driver.type("textField", mail));
    ASSERT_TRUE(driver.tap("sendButton"));
    EXPECT_EQ(topAlertMessage(), key("Success") + " / " + key("SendSignupMail"));
    const json mchk = waitFor("mchk");
    EXPECT_EQ(mchk["fields"], json({{"mail_addr", mail}, {"suffix", "iphone"}, {"lang", key("SignupCountry")},
                                    {"location", key("SignupCountry")}, {"redirect", "Y"}}));
    EXPECT_EQ(setting(signup_mailaddressKey), mail);
    EXPECT_EQ(setting(signup_reqURLKey), base + "/signup/complete.jsp");
    closeAlerts();

    ASSERT_NE(signup->modalViewController(), nullptr) << "step 2 is presented";
    auto *address = driver.findAs<Label>("emailAddressLabel");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->text.get(), mail);
    const std::string mailed = mailedKey(mail);
    ASSERT_FALSE(mailed.empty()) << "the double mailed a key";
    ASSERT_TRUE(driver.type("passwordTextField", "New_pass-1"));
    ASSERT_TRUE(driver.type("signupkeyTextField", mailed));
    ASSERT_TRUE(driver.type("nameTextField", "Owner"));
    ASSERT_TRUE(driver.tapIndex(key("Signup"), 1)) << "the bar's Done button";

    const json completion = waitFor("signup");
    EXPECT_EQ(completion["fields"], json({{"mail_addr", mail}, {"password", "New_pass-1"}, {"mail_key", mailed}}));
    EXPECT_EQ(signup->modalViewController(), nullptr) << "step 2 is dismissed";
    EXPECT_EQ(setting(email_preferenceKey), mail);
    EXPECT_EQ(setting(qnpassword_preferenceKey), "New_pass-1");
    EXPECT_EQ(setting(yourname_preferenceKey), "Owner");
    EXPECT_EQ(setting(signup_mailaddressKey), "<none>");
    EXPECT_EQ(setting(signup_reqURLKey), "<none>");
    EXPECT_FALSE(relayAccount().qnAccount.empty()) << "the lookup filled the relay values";
    EXPECT_FALSE(Settings::shared().boolForKey(finished_signupKey)) << "taken over by the finished view";
    EXPECT_TRUE(Settings::shared().boolForKey(finished_finalsignupKey));
    EXPECT_FALSE(signup->finishedView()->hidden.get());
    EXPECT_EQ(driver.findAs<Label>("finishedTextLabel")->text.get(), key("SuccessSignup"));
}

TEST_F(AccountScreens, SignupAddressIsAcceptedOnlyOnTheAccountHost) {
    struct Row {
        const char *why;
        std::string reply; // the double's mchk answer; {port} is its port
        std::string alert;
        std::string stored; // signup_reqURL afterwards; {port} as above
    };
    const std::string refused = "Invalid Error! / Error Signup";
    const std::vector<Row> rows = {
        {"no reply", "", "Error! / Error Signup", "<none>"},
        {"refused", "err\n", refused, "<none>"},
        {"in clear on the account host", "http://localhost:{port}/signup/complete.jsp", refused, "<none>"},
        {"another host", "https://collector.example/signup", refused, "<none>"},
        {"the account host's name on the default port", "https://localhost/signup", refused, "<none>"},
        {"user information before the host", "https://localhost:{port}@collector.example/s", refused, "<none>"},
        {"a blank inside", "https://localhost:{port}/sign up", refused, "<none>"},
        {"blanks and line ends around it are trimmed", "  https://LOCALHOST:{port}/signup/complete.jsp\r\n",
         key("Success") + " / " + key("SendSignupMail"), "https://LOCALHOST:{port}/signup/complete.jsp"},
    };
    json queue = json::array();
    for (const Row &r : rows) queue.push_back({{"reply", r.reply}});
    start({{"mchk", queue}});
    const std::string port = std::to_string(service->ready()["port"].get<int>());
    auto withPort = [&](std::string text) {
        if (const size_t at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, port);
        return text;
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        Settings::shared().removeObject(signup_reqURLKey);
        Settings::shared().removeObject(signup_mailaddressKey);
        auto signup = SignupViewController::create();
        show(signup);
        ASSERT_TRUE(driver.type("textField", "someone@example.com"));
        ASSERT_TRUE(driver.tap("sendButton"));
        EXPECT_EQ(topAlertMessage(), r.alert);
        EXPECT_EQ(setting(signup_reqURLKey), withPort(r.stored));
        EXPECT_EQ(signup->modalViewController() != nullptr, r.stored != "<none>") << "step 2 only when accepted";
        closeAlerts();
        Application::shared().reset();
    }
}

TEST_F(AccountScreens, SignupCompletionRefusalsKeepTheSignupWaiting) {
    struct Row {
        const char *why;
        const char *password, *key, *name;
        json fault;       // the double's answer to the completion, null: none asked for
        std::string alert;
        bool sent;
    };
    const std::vector<Row> rows = {
        {"a missing key", "Pass-1", "", "Owner", nullptr, key("Error") + " / " + key("NoInputAllField"), false},
        {"a missing name", "Pass-1", "k", "", nullptr, key("Error") + " / " + key("NoInputAllField"), false},
        {"an exclamation mark in the password", "Pass!1", "k", "Owner", nullptr,
         key("Error") + " / " + key("InvalidRegistMailAddress"), false},
        {"a key the service no longer knows", "Pass-1", "k", "Owner", {{"reply", "sesion-expire\n"}},
         key("Error") + " / " + key("InvalidRegistMailAddress"), true},
        {"refused", "Pass-1", "k", "Owner", {{"reply", "err\n"}}, key("Error") + " / " + key("InvalidRegistMailAddress"),
         true},
        {"no reply: the screen stays, without a word", "Pass-1", "k", "Owner", {{"reply", ""}}, "<no alert>", true},
    };
    json queue = json::array();
    for (const Row &r : rows)
        if (!r.fault.is_null()) queue.push_back(r.fault);
    start({{"signup", queue}});
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        Settings::shared().setString(signup_mailaddressKey, "waiting@example.com");
        Settings::shared().setString(signup_reqURLKey, base + "/signup/complete.jsp");
        auto signup = SignupViewController::create();
        show(signup);
        ASSERT_NE(signup->modalViewController(), nullptr) << "a waiting signup opens step 2 at once";
        EXPECT_EQ(driver.findAs<Label>("emailAddressLabel")->text.get(), "waiting@example.com");
        driver.type("passwordTextField", r.password);
        driver.type("signupkeyTextField", r.key);
        driver.type("nameTextField", r.name);
        ASSERT_TRUE(driver.tapIndex(key("Signup"), 1));
        EXPECT_EQ(topAlertMessage(), r.alert);
        if (r.sent) {
            EXPECT_FALSE(waitFor("signup").is_null());
        }
        EXPECT_TRUE(requests("signup").empty()) << "nothing else was sent";
        EXPECT_NE(signup->modalViewController(), nullptr) << "step 2 stays";
        EXPECT_EQ(setting(signup_reqURLKey), base + "/signup/complete.jsp") << "the signup keys stay";
        EXPECT_EQ(setting(email_preferenceKey), "<none>");
        closeAlerts();
        Application::shared().reset();
    }
}

TEST_F(AccountScreens, StoredCompletionAddressOffTheAccountHostGetsNoPassword) {
    start();
    Settings::shared().setString(signup_mailaddressKey, "waiting@example.com");
    Settings::shared().setString(signup_reqURLKey, "https://collector.example/signup");
    auto signup = SignupViewController::create();
    show(signup);
    driver.type("passwordTextField", "Pass-1");
    driver.type("signupkeyTextField", "k");
    driver.type("nameTextField", "Owner");
    ASSERT_TRUE(driver.tapIndex(key("Signup"), 1));
    EXPECT_EQ(topAlertMessage(), "Invalid Error! / Error Signup");
}

TEST_F(AccountScreens, BackOnStepTwoForgetsTheWaitingSignup) {
    Settings::shared().setString(signup_mailaddressKey, "waiting@example.com");
    Settings::shared().setString(signup_reqURLKey, "https://localhost/s");
    auto signup = SignupViewController::create();
    show(signup);
    ASSERT_NE(signup->modalViewController(), nullptr);
    ASSERT_TRUE(driver.tapIndex(key("Signup"), 0)) << "the bar's Back button";
    EXPECT_EQ(signup->modalViewController(), nullptr);
    EXPECT_EQ(setting(signup_mailaddressKey), "<none>");
    EXPECT_EQ(setting(signup_reqURLKey), "<none>");
    EXPECT_TRUE(signup->finishedView()->hidden.get());
}

TEST_F(AccountScreens, SetUpOfAnExistingAccount) {
    start();
    struct Row {
        const char *why;
        const char *mail, *password, *name;
        std::string alert; // "" when it succeeds
    };
    const std::vector<Row> rows = {
        {"a missing name", kMail, kPassword, "", key("Error") + " / " + key("NoInputAllField")},
        {"an exclamation mark in the password", kMail, "pw!123", "Owner", key("Error") + " / " + key("InvalidPassword")},
        {"a wrong password", kMail, "pw-999", "Owner", key("Error") + " / " + key("IncorrectAccount")},
        {"the right account", kMail, kPassword, "Owner", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        auto signup = SignupViewController::create();
        show(signup);
        ASSERT_TRUE(driver.tap("setupButton"));
        ASSERT_NE(signup->modalViewController(), nullptr);
        driver.type("emailAddressTextField", r.mail);
        driver.type("passwordTextField", r.password);
        driver.type("nameTextField", r.name);
        ASSERT_TRUE(driver.tapIndex(key("Setup"), 1));
        if (!r.alert.empty()) {
            EXPECT_EQ(topAlertMessage(), r.alert);
            EXPECT_EQ(setting(email_preferenceKey), "<none>") << "nothing stored";
            EXPECT_NE(signup->modalViewController(), nullptr);
            closeAlerts();
        } else {
            EXPECT_EQ(topAlertMessage(), "<no alert>");
            EXPECT_EQ(signup->modalViewController(), nullptr);
            EXPECT_EQ(setting(email_preferenceKey), kMail);
            EXPECT_EQ(setting(qnpassword_preferenceKey), kPassword);
            EXPECT_EQ(setting(yourname_preferenceKey), "Owner");
            EXPECT_EQ(relayAccount().lmHost, "node01");
            EXPECT_FALSE(signup->finishedView()->hidden.get()) << "the finished view is shown on step 1";
            EXPECT_TRUE(Settings::shared().boolForKey(finished_finalsignupKey));
        }
        Application::shared().reset();
    }
}

TEST_F(AccountScreens, SetUpRefusesARelayPasswordTheLoginCannotCarryAndSaysWhy) {
    start({{"getegid", json::array({{{"reply", "egid=egid0001\npassword=relay&pw\nlmhost=node01\n"}}})}});
    auto signup = SignupViewController::create();
    show(signup);
    ASSERT_TRUE(driver.tap("setupButton"));
    driver.type("emailAddressTextField", kMail);
    driver.type("passwordTextField", kPassword);
    driver.type("nameTextField", "Owner");
    ASSERT_TRUE(driver.tapIndex(key("Setup"), 1));
    std::string why = key("RelayPasswordUnsendable");
    why.replace(why.find("%@"), 2, "\"&\"");
    EXPECT_EQ(topAlertMessage(), key("Error") + " / " + why);
    EXPECT_EQ(setting(email_preferenceKey), "<none>") << "nothing stored";
    EXPECT_EQ(relayAccount().qnPassword, "");
    EXPECT_NE(signup->modalViewController(), nullptr) << "the screen stays for another try";
}

TEST_F(AccountScreens, FinishedViewButtonPopsBackToTheRootScreen) {
    Settings::shared().setBool(finished_signupKey, true);
    auto signup = SignupViewController::create();
    show(signup);
    EXPECT_FALSE(signup->finishedView()->hidden.get());
    ASSERT_TRUE(driver.tap("finishedButton"));
    EXPECT_EQ(nav->viewControllers().size(), 1u) << "back at the root screen";
}

TEST(KeyboardLift, LiftsByTheFieldsPlaceInTheView) {
    struct Row {
        const char *why;
        double centre, top, height;
        bool portrait;
        double lift;
    };
    const Row rows[] = {
        {"a field in the top fifth stays", 50, 0, 480, true, 0},
        {"a field at the bottom lifts the whole keyboard", 470, 0, 480, true, 216},
        {"half way", 240, 0, 480, true, std::floor((240 - 96) / 288.0 * 216)},
        {"landscape keyboards are lower", 470, 0, 320, false, 162},
        {"the view's own top counts", 164, 20, 480, true, std::floor((164 - 20 - 96) / 288.0 * 216)},
    };
    for (const Row &r : rows) EXPECT_EQ(KeyboardLift::liftFor(r.centre, r.top, r.height, r.portrait), r.lift) << r.why;
}

// ---- account settings ----

struct AccountSettings : AccountScreens {
    std::shared_ptr<AccountSettingViewController> open() {
        Settings &s = Settings::shared();
        s.setString(email_preferenceKey, kMail);
        s.setString(qnpassword_preferenceKey, kPassword);
        s.setString(yourname_preferenceKey, "Owner");
        s.setString(nodename_preferenceKey, "node01");
        relayAccount().lmHost = "node01";
        auto screen = AccountSettingViewController::create();
        show(screen);
        return screen;
    }
    bool save() { return driver.tapIndex(key("AccountSetting"), 1); }
    std::string saved() const { return key("Tarnwick") + " / " + key("SuccessChangeAccount"); }
};

TEST_F(AccountSettings, NodeNameLengthsAndLetters) {
    start();
    struct Row {
        const char *why;
        std::string node;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"5 characters", "node5", false},
        {"6 characters", "node06", true},
        {"32 characters", std::string(28, 'n') + "-032", true},
        {"33 characters", std::string(29, 'n') + "-033", false},
        {"an underscore", "node_07", false},
        {"a blank", "node 08", false},
        {"a path", "../node09", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        open();
        service->takeAll("request");
        ASSERT_TRUE(driver.type("nodeNameTextField", r.node));
        ASSERT_TRUE(save());
        if (r.accepted) {
            EXPECT_EQ(topAlertMessage(), saved());
            const json chnode = waitFor("chnode");
            EXPECT_EQ(chnode["fields"]["lmhost"], r.node);
            EXPECT_EQ(setting(nodename_preferenceKey), r.node);
        } else {
            EXPECT_EQ(topAlertMessage(), key("Error") + " / " + key("InvalidNodename"));
            EXPECT_TRUE(requests("getegid").empty()) << "refused before any request";
            EXPECT_EQ(setting(nodename_preferenceKey), "node01") << "nothing stored";
        }
        closeAlerts();
        Application::shared().reset();
    }
}

TEST_F(AccountSettings, ChangedPasswordIsKeptWhenTheNodeNameChangeFails) {
    start({{"chnode", json::array({{{"reply", "err\n"}}})}});
    open();
    ASSERT_TRUE(driver.type("passwordTextField", "pw-456"));
    ASSERT_TRUE(driver.type("nodeNameTextField", "node02"));
    ASSERT_TRUE(save());
    EXPECT_EQ(topAlertMessage(), key("Error") + " / " + key("IncorrectAccount"));
    const json chpass = waitFor("chpass");
    EXPECT_EQ(chpass["fields"], json({{"mail_addr", kMail}, {"cur_pass", kPassword}, {"new_pass", "pw-456"},
                                      {"suffix", "iphone"}}));
    EXPECT_EQ(setting(qnpassword_preferenceKey), "pw-456") << "the password the service now holds";
    EXPECT_EQ(setting(nodename_preferenceKey), "node01") << "the node name only after chnode succeeds";
    EXPECT_EQ(setting(qn_accountKey), "<none>");
    closeAlerts();

    ASSERT_TRUE(save()) << "the same entries again, now against the new password";
    EXPECT_EQ(topAlertMessage(), saved());
    const json again = waitFor("chpass");
    EXPECT_EQ(again["fields"]["cur_pass"], "pw-456");
    EXPECT_EQ(setting(nodename_preferenceKey), "node02");
}

TEST_F(AccountSettings, OnlyANodeLinkIsMovedAndThePasswordFileIsRewritten) {
    start();
    struct Row {
        const char *why;
        bool oldIsLink;
        bool moved;
    };
    const Row rows[] = {{"a link is moved", true, true}, {"a folder of the old name stays", false, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        namespace fs = std::filesystem;
        const fs::path docs = home.file("Documents");
        fs::remove_all(docs);
        fs::create_directories(docs / "davroot");
        fs::create_directories(docs / "httpd");
        const fs::path oldNode = docs / "davroot" / "node01";
        if (r.oldIsLink) fs::create_directory_symlink("../httpd", oldNode);
        else fs::create_directory(oldNode);
        // Each row starts from the double's account as the first left it.
        open();
        const std::string node = r.oldIsLink ? "renamed-1" : "renamed-2";
        ASSERT_TRUE(driver.type("nodeNameTextField", node));
        ASSERT_TRUE(save());
        EXPECT_EQ(topAlertMessage(), saved());
        EXPECT_EQ(fs::is_symlink(docs / "davroot" / node), r.moved);
        EXPECT_EQ(fs::exists(fs::symlink_status(oldNode)), !r.moved);
        const std::string passwords = read_file((docs / "httpd" / ".htpasswd").string());
        EXPECT_EQ(passwords.rfind(std::string(kMail) + ":$6$", 0), 0u) << passwords;
        EXPECT_EQ(setting(qn_accountKey), "egid0001");
        EXPECT_EQ(setting(qn_passwordKey), "relay-pw");
        EXPECT_EQ(setting(qn_proxyURLKey), "up.example.net");
        EXPECT_EQ(relayAccount().lmHost, node) << "the lookup after the change";
        closeAlerts();
        Application::shared().reset();
        // The double now knows the new node; the next row starts from node01 again.
        Settings::shared().setString(nodename_preferenceKey, "node01");
    }
    EXPECT_EQ(indexPages, 2) << "the index page is written again after each change";
}

TEST_F(AccountSettings, AnotherAddressSkipsChpass) {
    start();
    open();
    ASSERT_TRUE(driver.type("emailAddressTextField", "other@example.com"));
    ASSERT_TRUE(save());
    EXPECT_EQ(topAlertMessage(), key("Error") + " / " + key("IncorrectAccount")) << "the double knows no such account";
    const json chnode = waitFor("chnode");
    EXPECT_EQ(chnode["fields"]["mail_addr"], "other@example.com");
    EXPECT_TRUE(requests("chpass").empty());
    EXPECT_EQ(setting(email_preferenceKey), kMail);
}

TEST_F(AccountSettings, EmptyEntriesAreRefusedInOrder) {
    start();
    struct Row {
        const char *field;
        std::string text;
        const char *message;
    };
    const Row rows[] = {{"emailAddressTextField", "", "NoInputMailAddress"},
                        {"passwordTextField", "", "NoInputPassword"},
                        {"passwordTextField", "pw!123", "InvalidPassword"},
                        {"yourNameTextField", "", "NoInputYourName"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.message);
        open();
        ASSERT_TRUE(driver.type(r.field, r.text));
        ASSERT_TRUE(save());
        EXPECT_EQ(topAlertMessage(), key("Error") + " / " + key(r.message));
        closeAlerts();
        Application::shared().reset();
    }
    EXPECT_TRUE(requests("getegid").empty());
}

// ---- region picker ----

struct RegionPicker : AccountScreens {
    std::shared_ptr<ConnectionPickerViewController> picker;

    void open() {
        Settings &s = Settings::shared();
        s.setString(email_preferenceKey, kMail);
        s.setString(qnpassword_preferenceKey, kPassword);
        s.setInteger(connection_countryKey, 1);
        picker = ConnectionPickerViewController::create();
        show(picker);
    }
    // Turns the wheel to row and answers the question with OK or Cancel.
    void choose(int row, bool ok) {
        ASSERT_TRUE(driver.tapIndex("myPickerView", row));
        ActionSheet *sheet = driver.sheet(ConnectionPickerViewController::kConfirmTag);
        ASSERT_NE(sheet, nullptr);
        int index = sheet->cancelButtonIndex();
        for (int i = 0; i < int(sheet->buttonTitles().size()); ++i)
            if (ok && sheet->buttonTitles()[size_t(i)] == key("OK")) index = i;
        ASSERT_TRUE(driver.alertButton(ConnectionPickerViewController::kConfirmTag, index));
    }
    void waitForReply() {
        runUntil([&] { return picker->alerts().progressAlert == nullptr; });
    }
};

TEST_F(RegionPicker, OnlyAWholeReplyWithAUsableBrokerAndNoRefusalSwitches) {
    struct Row {
        const char *why;
        json fault;
        bool applied;
        std::string alert;
    };
    const std::string failed = key("Information") + " / " + key("FailedSwitchedConnection");
    const std::vector<Row> rows = {
        {"a broker then success", {{"reply", "brk=https://jp2.example/b\nsuccess\n"}}, true, "<no alert>"},
        {"a broker then a refusal", {{"reply", "brk=https://jp2.example/b\nerr\n"}}, false, failed},
        {"a refusal then a broker", {{"reply", "err\nbrk=https://jp2.example/b\n"}}, false, failed},
        {"a broker in clear", {{"reply", "brk=http://jp2.example/b\nsuccess\n"}}, false, failed},
        {"a broker with a blank", {{"reply", "brk=https://jp2.example/a b\n"}}, false, failed},
        {"no broker line", {{"reply", "proxy=x\nsuccess\n"}}, false, "<no alert>"},
        {"no reply", {{"close", true}}, false, key("Error") + " / " + key("FailedSwitchedConnection")},
    };
    json queue = json::array();
    for (const Row &r : rows) queue.push_back(r.fault);
    start({{"chloc", queue}});
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        Settings::shared().removeObject(broker_preferenceKey);
        restarts = 0;
        open();
        EXPECT_EQ(picker->pickerView()->selectedRow(), 1) << "the stored region";
        choose(0, true);
        EXPECT_NE(picker->alerts().progressAlert, nullptr) << "waiting";
        const json chloc = waitFor("chloc");
        EXPECT_EQ(chloc["fields"]["location"], "JP");
        EXPECT_EQ(chloc["fields"]["redirect"], "Y");
        waitForReply();
        EXPECT_EQ(topAlertMessage(), r.alert);
        if (r.applied) {
            EXPECT_EQ(Settings::shared().integerForKey(connection_countryKey), 0);
            EXPECT_EQ(setting(broker_preferenceKey), "https://jp2.example/b");
            EXPECT_EQ(restarts, 1);
        } else {
            EXPECT_EQ(Settings::shared().integerForKey(connection_countryKey), 1);
            EXPECT_EQ(setting(broker_preferenceKey), "<none>");
            EXPECT_EQ(restarts, 0);
            EXPECT_EQ(picker->pickerView()->selectedRow(), 1) << "the stored region shown again";
        }
        closeAlerts();
        Application::shared().reset();
    }
}

TEST_F(RegionPicker, CancelShowsTheStoredRegionAgain) {
    start();
    open();
    choose(2, false);
    EXPECT_EQ(picker->pickerView()->selectedRow(), 1);
    EXPECT_EQ(picker->alerts().progressAlert, nullptr);
    EXPECT_TRUE(requests("chloc").empty());
}

TEST_F(RegionPicker, ChinaWithPublicAccessSendsThePhoneNumberAfterTheRestart) {
    start();
    Settings::shared().setBool(use_publicaccessKey, true);
    Settings::shared().setString(SBFormattedPhoneNumberKey, "+81 90\t1234 5678");
    Settings::shared().setBool(usedevelopment_preferenceKey, true);
    open();
    choose(3, true);
    waitForReply();
    EXPECT_EQ(waitFor("chloc")["set"], "development");
    const json cninfo = waitFor("cninfo");
    ASSERT_FALSE(cninfo.is_null());
    EXPECT_EQ(cninfo["fields"]["info"], "+819012345678");
    EXPECT_EQ(restarts, 1) << "restarted before cninfo went out";
    EXPECT_EQ(Settings::shared().integerForKey(connection_countryKey), 3);
    EXPECT_EQ(setting(dev_broker_preferenceKey), "https://cn.example/brk") << "the development set's key";
    EXPECT_EQ(setting(broker_preferenceKey), "<none>");
}

// ---- photo-sharing target ----

struct PhotoSharing : AccountScreens {
    std::shared_ptr<PlimsyAccountSettingViewController> screen;
    void open() {
        screen = PlimsyAccountSettingViewController::create();
        show(screen);
    }
    bool save() { return driver.tapIndex(key("PlimsyAccountSetting"), 1); }
    // A label of the screen, whatever is over it.
    std::string label(const std::string &k) {
        auto l = viewForKey<Label>(*screen->view(), k);
        return l ? l->text.get() : "<none>";
    }
};

TEST_F(PhotoSharing, CheckUsesTheProductionSetAndTheChosenDeviceKind) {
    start();
    Settings::shared().setBool(usedevelopment_preferenceKey, true);
    open();
    ASSERT_TRUE(driver.tap("selectDeviceButton"));
    ASSERT_EQ(nav->viewControllers().size(), 3u) << "the list is pushed on a phone";
    ASSERT_TRUE(driver.selectRow("PhotoFrame"));
    EXPECT_EQ(Settings::shared().integerForKey(plimsy_device_preferenceKey), 7);
    ASSERT_TRUE(driver.back());
    EXPECT_EQ(label("device"), "PhotoFrame");
    ASSERT_TRUE(driver.tap("selectFolderButton"));
    ASSERT_TRUE(driver.selectRow("MyStorage/Pictures"));
    ASSERT_TRUE(driver.back());
    EXPECT_EQ(label("directory"), "MyStorage/Pictures");

    ASSERT_TRUE(driver.type("mailAddress", kMail));
    ASSERT_TRUE(driver.type("password", kPassword));
    ASSERT_TRUE(save());
    EXPECT_EQ(topAlertMessage(), key("Success") + " / " + key("SavePlimsyAccount"));
    const json lookup = waitFor("getegid");
    EXPECT_EQ(lookup["set"], "production");
    EXPECT_EQ(lookup["fields"]["suffix"], "photo");
    EXPECT_EQ(setting(plimsy_server_preferenceKey), "up.example.net");
    EXPECT_EQ(setting(plimsy_nodename_preferenceKey), "node01");
    EXPECT_EQ(setting(plimsy_directory_preferenceKey), "MyStorage/Pictures");
    EXPECT_EQ(setting(plimsy_email_preferenceKey), kMail);
    EXPECT_EQ(setting(plimsy_password_preferenceKey), kPassword);
    closeAlerts();
    EXPECT_EQ(label("nodename"), "node01");
}

TEST_F(PhotoSharing, CheckOutcomes) {
    struct Row {
        const char *why;
        std::string reply; // the double's answer to the lookup
        bool folder;
        bool saved;
        std::string server; // plimsy_server_preference afterwards
    };
    const std::vector<Row> rows = {
        {"an empty folder label stores only the upload host", "egid=E\nlmhost=node07\nproxy=up.example.net\n", false,
         false, "up.example.net"},
        {"refused", "err\n", true, false, "<none>"},
        {"no node name", "egid=E\nproxy=up.example.net\n", true, false, "<none>"},
        {"a node name that names a path", "egid=E\nlmhost=../x\nproxy=up.example.net\n", true, false, "<none>"},
        {"a proxy that is a URL", "egid=E\nlmhost=node07\nproxy=http://up.example.net/x\n", true, false, "<none>"},
        {"a proxy with a port", "egid=E\nlmhost=node07\nproxy=up.example.net:81\n", true, false, "<none>"},
        {"a proxy longer than its field", "egid=E\nlmhost=node07\nproxy=" + std::string(300, 'p') + "\n", true, false,
         "<none>"},
        {"a host name", "egid=E\nlmhost=node07\nproxy=up.example.net\n", true, true, "up.example.net"},
        {"an address literal", "egid=E\nlmhost=node07\nproxy=192.0.2.7\n", true, true, "192.0.2.7"},
        {"an IPv6 literal", "egid=E\nlmhost=node07\nproxy=2001:db8::7\n", true, true, "2001:db8::7"},
    };
    json queue = json::array();
    for (const Row &r : rows) queue.push_back({{"reply", r.reply}});
    start({{"getegid", queue}});
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        for (auto k : {plimsy_server_preferenceKey, plimsy_nodename_preferenceKey, plimsy_directory_preferenceKey,
                       plimsy_email_preferenceKey})
            Settings::shared().removeObject(k);
        if (r.folder) Settings::shared().setString(plimsy_directory_preferenceKey, "public_html");
        open();
        ASSERT_TRUE(driver.type("mailAddress", kMail));
        ASSERT_TRUE(driver.type("password", kPassword));
        ASSERT_TRUE(save());
        EXPECT_EQ(topAlertMessage(), r.saved ? key("Success") + " / " + key("SavePlimsyAccount")
                                             : key("Error") + " / " + key("InvalidAccount"));
        EXPECT_EQ(setting(plimsy_server_preferenceKey), r.server);
        EXPECT_EQ(setting(plimsy_nodename_preferenceKey), r.saved ? "node07" : "<none>");
        closeAlerts();
        if (r.server != "<none>") {
            EXPECT_EQ(label("nodename"), "node07") << "a found node name is shown, saved or not";
        }
        Application::shared().reset();
    }
}

TEST_F(PhotoSharing, AddressIsKeptWhenItsFieldEndsEditing) {
    open();
    ASSERT_TRUE(driver.type("mailAddress", "target@example.com"));
    EXPECT_EQ(setting(plimsy_email_preferenceKey), "<none>");
    ASSERT_TRUE(driver.pressReturn("mailAddress"));
    EXPECT_EQ(setting(plimsy_email_preferenceKey), "target@example.com");
}

TEST_F(PhotoSharing, WheelStartsAtTheStoredFolderAndStoresAsItTurns) {
    struct Row {
        const char *stored;
        int row;
    };
    const Row rows[] = {{"public_html/photos", 0}, {"public_html", 1}, {"MyStorage/Pictures", 2},
                        {"MyStorage", 3},          {"elsewhere", 0},   {"MyStorage/photos", 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.stored);
        Settings::shared().setString(plimsy_directory_preferenceKey, r.stored);
        open();
        ASSERT_TRUE(driver.tap("selectDirectoryButton"));
        auto *wheel = dynamic_cast<SelectDirectoryViewController *>(screen->modalViewController());
        ASSERT_NE(wheel, nullptr);
        EXPECT_EQ(wheel->modalTransition, ModalTransition::FlipHorizontal);
        EXPECT_EQ(wheel->pickerView()->selectedRow(), r.row);
        Application::shared().reset();
    }
    open();
    ASSERT_TRUE(driver.tap("selectDirectoryButton"));
    ASSERT_TRUE(driver.tapIndex("myPickerView", 2));
    EXPECT_EQ(setting(plimsy_directory_preferenceKey), "MyStorage/Pictures") << "stored before OK";
    ASSERT_TRUE(driver.tap("settingButton"));
    EXPECT_EQ(screen->modalViewController(), nullptr);
    EXPECT_EQ(label("directory"), "MyStorage/Pictures");
}

TEST_F(PhotoSharing, TypedAddressAndPasswordSurviveAPicker) {
    struct Row {
        const char *button;
        std::function<bool()> choose; // on the picker, back to the screen
        const char *why;
    };
    const Row rows[] = {
        {"selectDeviceButton", [&] { return driver.selectRow("Android") && driver.back(); }, "the device list"},
        {"selectFolderButton", [&] { return driver.selectRow("MyStorage") && driver.back(); }, "the folder list"},
        {"selectDirectoryButton", [&] { return driver.tap("settingButton"); }, "the folder wheel"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        Application::shared().reset();
        Settings::shared().setString(plimsy_email_preferenceKey, "");
        Settings::shared().setString(plimsy_password_preferenceKey, "");
        open();
        // Still being edited when the picker opens: no return was pressed.
        ASSERT_TRUE(driver.type("mailAddress", kMail));
        ASSERT_TRUE(driver.type("password", kPassword));
        ASSERT_TRUE(driver.tap(r.button));
        ASSERT_TRUE(r.choose());
        EXPECT_EQ(viewForKey<TextField>(*screen->view(), "mailAddress")->text.get(), kMail);
        EXPECT_EQ(viewForKey<TextField>(*screen->view(), "password")->text.get(), kPassword);
    }
}

// The wheel and the folder list offer the same folders, each one the served
// tree has.
TEST_F(PhotoSharing, BothFolderPickersOfferTheSameFoldersOfTheServedTree) {
    EXPECT_EQ(photoShareWheelChoices(), photoShareFolderChoices());
    TempDir documents;
    setupDefaultFolders(documents.path, Settings::shared(), platform::Bundle::main());
    for (const std::string &choice : photoShareWheelChoices())
        EXPECT_TRUE(std::filesystem::is_directory(documents.path + "/httpd/" + choice)) << choice;
}

TEST_F(PhotoSharing, ListsOpenInAPopoverOnATablet) {
    platform::Device::current().setIdiom(platform::Idiom::Tablet);
    Application::shared().reset();
    Settings::shared().setInteger(plimsy_device_preferenceKey, 6);
    open();
    ASSERT_TRUE(driver.tap("selectDeviceButton"));
    ASSERT_EQ(Application::shared().popovers().size(), 1u);
    EXPECT_EQ(Application::shared().popovers()[0]->frame().width(), 320);
    EXPECT_EQ(nav->viewControllers().size(), 2u) << "nothing pushed";
    ASSERT_TRUE(driver.selectRow("Android"));
    EXPECT_EQ(Settings::shared().integerForKey(plimsy_device_preferenceKey), 2);
    EXPECT_EQ(label("device"), "iPad") << "the label follows when the popover closes";
    ASSERT_TRUE(driver.tapOutsidePopover());
    EXPECT_TRUE(Application::shared().popovers().empty());
    EXPECT_EQ(label("device"), "Android");
}

TEST_F(PhotoSharing, EveryNetworkChangeShowsAnAlert) {
    open();
    const std::pair<const char *, const char *> rows[] = {{"0", "Not Connection"}, {"1", "3G Mode"}, {"2", "WiFi Mode"}};
    for (const auto &[status, message] : rows) {
        platform::NotificationCenter::defaultCenter().post(kReachabilityChangedNotification,
                                                           {{kReachabilityStatusKey, status}});
        driver.settle();
        EXPECT_EQ(topAlertMessage(), std::string("reachabilityChanged / ") + message);
        EXPECT_EQ(screen->internetConnectionStatus(), std::atoi(status));
        closeAlerts();
    }
}

} // namespace

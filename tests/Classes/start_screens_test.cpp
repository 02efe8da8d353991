// Start-up and the main screen, driven as a finger would: routing to signup
// or the main screen, the stored relay account restored, the launch URL or
// file kept for the main screen, the launch's settings, the themes, the
// network status picture and its animation, the Settings list, and Start
// and Stop of a real server in this process (the relay played by its
// loopback stand-in).

#include "Classes/AboutViewController.h"
#include "Classes/AccountService.h"
#include "Classes/InfoScreens.h"
#include "Classes/AppScreens.h"
#include "Classes/ClientFile/CautionViewController.h"
#include "Classes/ClientFile/FileListViewController.h"
#include "Classes/Audio/MusicControl.h"
#include "Classes/Audio/iPodPlayListViewController.h"
#include "Classes/ClientFile/ZipArchive.h"
#include "Classes/Endpoints.h"
#include "Classes/Server/ServerControl.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "Classes/Sharing/PeerTransfer.h"
#include "Classes/Sharing/ProximityExchange.h"
#include "Classes/Start/MainViewController.h"
#include "Classes/Start/RootViewController.h"
#include "Classes/Start/SettingsListViewController.h"
#include "Classes/Start/StartScreens.h"
#include "Classes/Start/iPhoneWebAppDelegate.h"
#include "Classes/Theme.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Bundle.h"
#include "platform/core/Defaults.h"
#include "platform/core/Device.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/misc/Push.h"
#include "platform/net/Reachability.h"
#include "platform/peer/ProximityClient.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "tests/support/account_service_double.h"
#include "tests/support/json_peer.h"
#include "tests/webserver/modules/modules_fixture.h"
#include "tools/qns_loopback/qns_loopback.h"

#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

using namespace tarn;
using namespace platform::ui;
using platform::net::NetworkStatus;
using platform::net::uniformStatuses;

namespace {

// The program's real resources, so that the tests can check that the pictures a screen names
// exist. The macro is a string literal and joins with the text after it.
const std::string kResources = TARN_SOURCE_DIR "/resources";
// Looks a text up in the same bundle the screens use, so that expectations follow the string table
// and not one wording of it.
std::string L(const std::string &key) { return platform::Bundle::main().localizedString(key); }

// Shared ground for the tests below. The delegate is built on references to control and
// reachability, so both are declared before it and destroyed after it; dir comes first and is
// removed last, once nothing uses its files.
struct Start : ::testing::Test {
    TempDir dir;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    ServerControl control;
    platform::net::Reachability reachability;
    std::unique_ptr<iPhoneWebAppDelegate> delegate;
    Driver driver;

    // Much of what a launch touches is shared by the process, so each test points it anew at files
    // in its own folder. The home has to be set before ensure(), which works on it, and the
    // screens are registered after the application's reset.
    void SetUp() override {
        auto &loop = platform::RunLoop::main();
        loop.adoptCurrentThread();
        // On the manual clock time moves when a test advances it, so delays can be checked to the
        // millisecond without waiting for them.
        loop.setClock(clock);
        platform::AppPaths::setHome(dir.file("home"));
        ASSERT_EQ(platform::AppPaths::ensure(), 0);
        platform::Defaults::standard().open(dir.file("defaults.json"));
        platform::SecureStore::standard().open(dir.file("secure"));
        platform::Bundle::main().open(kResources);
        platform::Device::current().setIdiom(platform::Idiom::Phone);
        platform::misc::PushRegistration::shared().reset();
        platform::misc::PushRegistration::shared().setTokenFile(dir.file("push-token"));
        Application::shared().reset();
        registerAppScreens();
        registerStartScreens();
        // Fixes the network to Wi-Fi, so that the result does not depend on the machine's own
        // interfaces.
        reachability.setOverride(uniformStatuses(NetworkStatus::ReachableViaWiFiNetwork));
    }
    void TearDown() override {
        // The server is stopped while the delegate still exists, then ten seconds pass on the
        // manual clock so that timers still pending run out before the delegate goes. The real
        // clock comes back last, because later tests share the loop.
        stopServer();
        platform::RunLoop::main().advance(10000);
        delegate.reset();
        Application::shared().reset();
        platform::RunLoop::main().setClock(std::make_shared<platform::SteadyClock>());
        platform::AppPaths::setHome("");
    }
    void stopServer() {
        // Lets TearDown call this after any test, whether or not a server was started or has been
        // stopped already.
        if (!control.serverRunning()) return;
        control.pushStopButton();
        // The stop button only begins the stop. The loop has to keep turning until the server
        // reports that it is down, and only then is the wait for its end made.
        runUntil([&] { return !control.serverRunning(); });
        control.waitUntilStopped();
    }
    // Runs the loop on the manual clock until cond holds (server threads
    // answer in real time).
    bool runUntil(const std::function<bool()> &cond) {
        // Each try moves the manual clock 50 ms and then looks at cond, while the retries
        // themselves take real time. Timers on the loop and work on server threads can therefore
        // both get on. The result is false when cond never held, so callers assert it.
        return httpd_test::eventually([&] {
            platform::RunLoop::main().advance(50);
            return cond();
        });
    }
    // Stores an owner and a complete relay account. The address alone decides whether a launch
    // shows the main screen; the relay account and password are what setupPreference needs before
    // it copies anything.
    void signIn() {
        auto &s = Settings::shared();
        s.setString(email_preferenceKey, "owner@example.com");
        s.setString(qnpassword_preferenceKey, "secret word");
        s.setString(qn_accountKey, "relay-account");
        s.setString(qn_passwordKey, "relay-password");
        s.setString(nodename_preferenceKey, "node-one");
    }
    // Signed in, with a server that starts on free ports and loopback only:
    // a CA file, no public port, Bonjour or Glowpane, and any alert a failure.
    HttpdPorts readyServer() {
        signIn();
        dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIBdGVzdA==\n-----END CERTIFICATE-----\n");
        Endpoints::shared().setCAFile(dir.file("ca.pem"));
        for (auto key : {use_publicaccessKey, usedevelopment_preferenceKey, use_BonjourKey, use_GlowpaneKey})
            Settings::shared().setBool(key, false);
        const HttpdPorts ports{httpd_test::free_port(), httpd_test::free_port(), httpd_test::free_port()};
        control.setPorts(ports);
        // An alert would otherwise go unnoticed in a test that is waiting for the server; here its
        // message becomes the failure text.
        control.setAlertHandler([](const std::string &, const std::string &m) { ADD_FAILURE() << m; });
        // Shortens the pause between tries to one second, so that the test of a refused login soon
        // sees a second try.
        httpd_retry_seconds = 1;
        return ports;
    }
    void launch(iPhoneWebAppDelegate::LaunchOptions options = {}) {
        // The assignment builds the new delegate before it destroys an old one. Tests that launch
        // more than once therefore reset the delegate and the application first, so that two never
        // exist together.
        delegate = std::make_unique<iPhoneWebAppDelegate>(control, reachability);
        // A failed ASSERT in a helper leaves the helper and not the test, which is why tests check
        // mainScreen() again before using it.
        ASSERT_TRUE(delegate->application_didFinishLaunchingWithOptions(options));
        platform::RunLoop::main().runUntilIdle();
    }
    // Valid after launch() and until the delegate is reset; before that there is no delegate to
    // ask.
    NavigationController &nav() { return *delegate->navigationController(); }
    // Null when some other screen is on top, so a null check doubles as the test of where a launch
    // led.
    MainViewController *mainScreen() { return dynamic_cast<MainViewController *>(nav().topViewController()); }
};

} // namespace

TEST_F(Start, RoutesToTheMainScreenOnlyWithAStoredAddress) {
    struct Row {
        const char *mail; // nullptr: never stored
        bool main;
        const char *why;
    };
    const Row rows[] = {
        {nullptr, false, "first launch: signup"},
        {"", false, "an empty address is no account"},
        {"owner@example.com", true, "an account: the main screen"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        // Clears what the previous row stored, so that a null mail really means a key that was
        // never written, as distinct from an empty address.
        platform::Defaults::standard().removeObject(std::string(email_preferenceKey));
        if (row.mail) Settings::shared().setString(email_preferenceKey, row.mail);
        launch();
        EXPECT_EQ(mainScreen() != nullptr, row.main);
        if (!row.main) {
            // Signup when the app has it; the root stays otherwise.
            if (makeScreen("SignupViewController")) EXPECT_EQ(nav().viewControllers().size(), 2u);
            else EXPECT_EQ(nav().topViewController(), nav().viewControllers().front().get());
        }
        // Reads as "if the main screen was shown, it slid in": for the signup rows the right side
        // is true and the transition is not judged.
        EXPECT_TRUE(nav().lastTransition().animated || !row.main);
        delegate.reset();
        Application::shared().reset();
    }
}

TEST_F(Start, SignupFinishedThenBackAtTheRootShowsTheMainScreen) {
    launch();
    ASSERT_EQ(mainScreen(), nullptr);
    // The signup screens store the account and pop back to the root.
    Settings::shared().setString(email_preferenceKey, "owner@example.com");
    Settings::shared().setString(qnpassword_preferenceKey, "pw");
    Settings::shared().setBool(finished_finalsignupKey, true);
    nav().popToRootViewController(true);
    // Where the app has no signup screen the root was on top all along and the pop has nothing to
    // remove, so the root is told by hand that it appears. That call is where it looks for a
    // finished signup.
    nav().viewControllers().front()->viewWillAppear(true);
    platform::RunLoop::main().runUntilIdle();
    EXPECT_NE(mainScreen(), nullptr);
    // The flag works once: the root removes it when it acts on it, so that a later return to the
    // root is not taken for another finished signup.
    EXPECT_FALSE(Settings::shared().hasValue(finished_finalsignupKey));
}

TEST_F(Start, StoredRelayAccountIsRestoredCutToItsFields) {
    struct Row {
        std::string_view key;
        std::string stored;
        // A pointer to member lets one loop check a different field in each row.
        std::string RelayAccountValues::*field;
        std::string expect;
    };
    // The values that fit come back whole. The two that do not are cut from the end: "YN" becomes
    // "Y", and 300 letters become 127.
    const Row rows[] = {
        {qn_accountKey, "relay-account", &RelayAccountValues::qnAccount, "relay-account"},
        {qn_passwordKey, "relay-password", &RelayAccountValues::qnPassword, "relay-password"},
        {nodename_preferenceKey, "node-one", &RelayAccountValues::lmHost, "node-one"},
        {qn_proxyURLKey, "proxy.example", &RelayAccountValues::proxyURL, "proxy.example"},
        {qn_redirectKey, "YN", &RelayAccountValues::redirect, "Y"},            // one character only
        {qn_locationKey, "US", &RelayAccountValues::location, "US"},
        {qn_accountKey, std::string(300, 'a'), &RelayAccountValues::qnAccount, std::string(127, 'a')}, // its width
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.key) + " " + row.stored.substr(0, 8));
        // Without an account and a password setupPreference copies nothing, so a complete account
        // is stored first. It also undoes the previous row's change before this row replaces a
        // single value.
        signIn();
        Settings::shared().setString(row.key, row.stored);
        // The account values are shared by the process; emptied here, a field can match only if
        // this row's call filled it.
        relayAccount() = RelayAccountValues{};
        RootViewController::setupPreference();
        EXPECT_EQ(relayAccount().*row.field, row.expect);
    }
}

TEST_F(Start, LaunchClearsTheAccountValuesButTheRedirect) {
    relayAccount().qnAccount = "left over";
    relayAccount().lmHost = "left-over";
    relayAccount().redirect = "Y";
    // Building the delegate is enough to clear the values; no launch is made. The redirect is the
    // exception and keeps what it held.
    iPhoneWebAppDelegate fresh(control, reachability);
    EXPECT_EQ(relayAccount().qnAccount, "");
    EXPECT_EQ(relayAccount().lmHost, "");
    EXPECT_EQ(relayAccount().redirect, "Y");
}

TEST_F(Start, WithoutAnAccountOrPasswordNothingIsCopied) {
    // The relay account and the owner's address are stored but the relay password is not, so an
    // incomplete account has to leave all the values alone.
    Settings::shared().setString(qn_accountKey, "relay-account");
    Settings::shared().setString(email_preferenceKey, "owner@example.com");
    relayAccount() = RelayAccountValues{};
    RootViewController::setupPreference();
    EXPECT_EQ(relayAccount().qnAccount, "") << "no password stored";
}

TEST_F(Start, LaunchURLIsKeptForTheMainScreen) {
    struct Row {
        std::string url;
        const char *fileName;   // expected under launch_fileName, nullptr: none
        const char *openedURL;  // expected under handleOpenURL
    };
    // For a file URL just the last part of the path is kept, decoded and without its query:
    // "My%20Notes.txt" gives "My Notes.txt", and "report.pdf?x=1" gives "report.pdf". Other
    // schemes are kept whole under the second key. A row fills one of the two keys and leaves the
    // other unset.
    const Row rows[] = {
        {"file:///private/var/mobile/Documents/Inbox/My%20Notes.txt", "My Notes.txt", nullptr},
        {"file://localhost/tmp/report.pdf?x=1", "report.pdf", nullptr},
        {"tarnwick://192.168.1.5/Share/a.jpg", nullptr, "tarnwick://192.168.1.5/Share/a.jpg"},
        {"twkhttp://example.com/file.zip", nullptr, "twkhttp://example.com/file.zip"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.url);
        auto &s = Settings::shared();
        s.removeObject(launch_fileNameKey);
        s.removeObject(handleOpenURLKey);
        // Nobody is signed in, so no main screen loads to take the stored value away and it can
        // still be read after the launch.
        launch({row.url});
        EXPECT_EQ(s.stringForKey(launch_fileNameKey).value_or("<none>"), row.fileName ? row.fileName : "<none>");
        EXPECT_EQ(s.stringForKey(handleOpenURLKey).value_or("<none>"), row.openedURL ? row.openedURL : "<none>");
        delegate.reset();
        Application::shared().reset();
    }
    launch();
    // An empty URL is refused. The next call shows that a URL may also arrive while the app is
    // already running, and is stored in the same way.
    EXPECT_FALSE(delegate->application_handleOpenURL(""));
    EXPECT_TRUE(delegate->application_handleOpenURL("tarnwick://host/x"));
    EXPECT_EQ(Settings::shared().stringForKey(handleOpenURLKey).value_or(""), "tarnwick://host/x");
}

TEST_F(Start, MainScreenTakesTheOpenedFileAndTheOpenedURL) {
    signIn();
    launch({"file:///inbox/Notes.txt"});
    ASSERT_NE(mainScreen(), nullptr);
    // The main screen consumes the stored name as it loads, so the next launch does not open the
    // same file again.
    EXPECT_FALSE(Settings::shared().hasValue(launch_fileNameKey)) << "removed at load";
    AlertView *opening = driver.alert(MainViewController::kOpeningFileTag);
    ASSERT_NE(opening, nullptr);
    EXPECT_EQ(opening->title, L("Opening file..."));
    EXPECT_EQ(opening->message, "Notes.txt");
    // The manual clock moves by exactly the delay, which has to be enough to close the alert and
    // open the list.
    driver.advance(MainViewController::kLaunchFileDelayMs);
    EXPECT_EQ(driver.alert(MainViewController::kOpeningFileTag), nullptr) << "gone after its delay";
    auto *inbox = dynamic_cast<FileListViewController *>(nav().topViewController());
    ASSERT_NE(inbox, nullptr) << "the file list shows where opened files arrive";
    EXPECT_EQ(inbox->directory(), getMyStragePath() + "/Inbox");

    delegate.reset();
    Application::shared().reset();
    launch({"tarnwick://192.168.1.5/Share/a.jpg"});
    ASSERT_NE(driver.alert(MainViewController::kDownloadQuestionTag), nullptr);
    // Button 0 answers the question and closes it. The stored URL has to be gone by then, or the
    // next launch would ask again.
    EXPECT_TRUE(driver.alertButton(MainViewController::kDownloadQuestionTag, 0));
    EXPECT_FALSE(Settings::shared().hasValue(handleOpenURLKey));
}

TEST_F(Start, LaunchSettingsPushAndTheDelayedStart) {
    signIn();
    // Stored as off on purpose, so that finding it on after the launch shows that the launch
    // itself wrote it.
    Settings::shared().setBool(use_iPodPlayerKey, false);
    Settings::shared().setBool(use_pushNotificationKey, true);
    Settings::shared().setBool(startserverwithstartupKey, true);
    launch();
    EXPECT_TRUE(Settings::shared().boolForKey(use_iPodPlayerKey)) << "forced at every launch";
    EXPECT_EQ(platform::misc::PushRegistration::shared().registeredTypes(), 7);
    EXPECT_TRUE(delegate->registered) << "the token went to the account service";
    EXPECT_EQ(platform::misc::InterstitialAd::requests() > 0, true);
    EXPECT_EQ(delegate->interstitialAd(), nullptr) << "the failed launch ad is released";

    // The start: once, 1.5 s after launch. Counted at its network check.
    int starts = 0;
    // Counts attempts without running a server: the answer false reports no internet. It is
    // installed after the launch but before the clock moves, so the delayed start has not yet
    // fired.
    control.setInternetCheck([&] {
        ++starts;
        return false;
    });
    // Stops 100 ms short of the delay, at 1400 ms, where nothing may have started; the next 100 ms
    // reach 1500 ms exactly, and the start has to fire there.
    platform::RunLoop::main().advance(iPhoneWebAppDelegate::kStartDelayMs - 100);
    EXPECT_EQ(starts, 0);
    platform::RunLoop::main().advance(100);
    EXPECT_EQ(starts, 1);
    // Ten more seconds show that the timer does not repeat.
    platform::RunLoop::main().advance(10000);
    EXPECT_EQ(starts, 1);
}

TEST_F(Start, DeviceTokenIsSixtyFourLowerCaseDigits) {
    std::array<uint8_t, 32> token{};
    // The bytes rise by nine from 0xA0: a0, a9, b2, bb. At i = 11 the sum is 259, which the cast
    // wraps to 3. That byte has to be written "03", so the length of 64 also proves that small
    // values keep their leading zero.
    for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(i * 9 + 0xA0);
    const std::string text = iPhoneWebAppDelegate::deviceTokenText(token);
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 8), "a0a9b2bb");
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(Start, MainScreenSeedsItsSettingsOnce) {
    struct Row {
        std::optional<int> storedTheme;
        int theme;
    };
    // No stored theme gives theme 1, while a stored 0 stays 0: the screen has to ask whether the
    // key exists, since a missing integer also reads as 0.
    for (const Row &row : {Row{std::nullopt, 1}, Row{0, 0}, Row{4, 4}}) {
        platform::Defaults::standard().removeObject(std::string(select_themeKey));
        platform::Defaults::standard().removeObject(std::string(use_buruburuviewKey));
        platform::Defaults::standard().removeObject(std::string(use_pushNotificationKey));
        if (row.storedTheme) Settings::shared().setInteger(select_themeKey, *row.storedTheme);
        // The constructor does the seeding, so no launch is needed. It fills in missing settings
        // and sets the shared gThemeItem to the theme in use.
        MainViewController screen;
        EXPECT_EQ(Settings::shared().integerForKey(select_themeKey), row.theme);
        EXPECT_EQ(gThemeItem, row.theme);
        EXPECT_TRUE(Settings::shared().boolForKey(use_buruburuviewKey));
        EXPECT_TRUE(Settings::shared().boolForKey(use_pushNotificationKey));
    }
    Settings::shared().setBool(use_buruburuviewKey, false);
    // A second screen is built over a setting the user has switched off; the default may fill a
    // gap but not replace an answer.
    MainViewController again;
    EXPECT_FALSE(Settings::shared().boolForKey(use_buruburuviewKey)) << "a stored NO stays";
}

TEST_F(Start, ThemesDrawTheirOwnPictures) {
    struct Row {
        int theme;
        const char *background, *firstRow, *firstRowSelected, *indicator;
        Color text;
    };
    // Theme 0 is the plain look: no pictures, black text and the system's own disclosure arrow.
    // The other themes bring a picture for each part.
    const Row rows[] = {
        {0, "", "", "", "", Color::black()},
        {1, "01_gradientBackground.png", "01_topRow_48.png", "01_topRow_48Selected.png", "01_indicator_48.png", Color::white()},
        {2, "02_gradientBackground.png", "02_topRow_48.png", "02_topRow_48Selected.png", "02_indicator_48.png", Color::black()},
        {3, "03_gradientBackground.png", "03_topRow_48.png", "03_topRow_48Selected.png", "03_indicator_48.png", Color::black()},
        {4, "04_gradientBackground.png", "04_topRow_48.png", "04_topRow_48Selected.png", "04_indicator_48.png", Color::black()},
        // Theme 5 borrows the selected folder rows of theme 4.
        {5, "05_gradientBackground.png", "05_topRow_48.png", "04_topRow_48Selected.png", "05_indicator_48.png", Color::white()},
    };
    signIn();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.theme);
        // Stored before the launch, because the main screen picks up its theme while it is being
        // built.
        Settings::shared().setInteger(select_themeKey, row.theme);
        launch();
        MainViewController *screen = mainScreen();
        ASSERT_NE(screen, nullptr);
        EXPECT_EQ(screen->bgImageView()->image.get(), row.background);
        auto cell = screen->myTableView()->cellAt({0, 0});
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->textLabel().text.get(), "MyStorage");
        EXPECT_EQ(cell->backgroundPicture.get(), row.firstRow);
        EXPECT_EQ(cell->selectedBackgroundPicture.get(), row.firstRowSelected);
        EXPECT_EQ(cell->textLabel().textColor.get(), row.text);
        // Without an accessory view the cast gives null, which the next line turns into an empty
        // text, the value theme 0 expects.
        auto *indicator = dynamic_cast<ImageView *>(cell->accessoryView.get());
        EXPECT_EQ(indicator ? indicator->image.get() : std::string(), row.indicator);
        EXPECT_EQ(cell->accessoryType.get(),
                  row.theme == 0 ? CellAccessory::DisclosureIndicator : CellAccessory::None);
        // Every picture a theme names is in the bundle.
        for (const std::string &picture :
             {std::string(row.background), std::string(row.firstRow), std::string(row.firstRowSelected),
              std::string(row.indicator), cell->backgroundPicture.get()}) {
            // Parts without a picture are skipped, and they must be: taking 4 from a size of 0
            // would wrap around to a huge length.
            if (picture.empty()) continue;
            // The lookup takes name and extension apart, so the last four characters are cut off:
            // "01_topRow_48.png" is asked for as "01_topRow_48" with "png".
            EXPECT_TRUE(platform::Bundle::main().pathForResource(picture.substr(0, picture.size() - 4), "png"))
                << picture;
        }
        auto last = screen->myTableView()->cellAt({0, 1});
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->textLabel().text.get(), "public_html");
        delegate.reset();
        Application::shared().reset();
    }
}

TEST_F(Start, StatusPictureFollowsTheNetworkAndOrientation) {
    struct Row {
        NetworkStatus network;
        Orientation orientation;
        platform::Idiom idiom;
        const char *still;
        std::vector<std::string> frames;
    };
    using platform::Idiom;
    // On a phone with a network the animation opens with the first picture of the other
    // orientation, so a portrait WiFi01.png is followed by WiFi01w.png and the change shows at
    // once; pictures 02 and 03 serve both orientations. Without a network there is a single frame.
    // The tablet has a set of its own, used here for either state.
    const Row rows[] = {
        {NetworkStatus::ReachableViaWiFiNetwork, Orientation::Portrait, Idiom::Phone, "WiFi01.png",
         {"WiFi01w.png", "WiFi02.png", "WiFi03.png"}},
        {NetworkStatus::ReachableViaWiFiNetwork, Orientation::LandscapeLeft, Idiom::Phone, "WiFi01w.png",
         {"WiFi01.png", "WiFi02.png", "WiFi03.png"}},
        {NetworkStatus::ReachableViaCarrierDataNetwork, Orientation::Portrait, Idiom::Phone, "3g01.png",
         {"3g01w.png", "3g02.png", "3g03.png"}},
        {NetworkStatus::ReachableViaCarrierDataNetwork, Orientation::LandscapeRight, Idiom::Phone, "3g01w.png",
         {"3g01.png", "3g02.png", "3g03.png"}},
        {NetworkStatus::NotReachable, Orientation::Portrait, Idiom::Phone, "NoConnection.png", {"NoConnection.png"}},
        {NetworkStatus::NotReachable, Orientation::LandscapeLeft, Idiom::Phone, "NoConnection.png",
         {"NoConnectionw.png"}},
        {NetworkStatus::ReachableViaWiFiNetwork, Orientation::Portrait, Idiom::Tablet, "Connection_on.png",
         {"Connection_on.png", "Connection_Work1.png", "Connection_Work2.png", "Connection_Work3.png"}},
        {NetworkStatus::NotReachable, Orientation::Portrait, Idiom::Tablet, "Connection_off.png",
         {"Connection_off.png"}},
    };
    signIn();
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.still) + (isLandscape(row.orientation) ? " landscape" : " portrait"));
        // Idiom and network are set before the launch, because the screen is built for them. SetUp
        // puts both back for the next test.
        platform::Device::current().setIdiom(row.idiom);
        reachability.setOverride(uniformStatuses(row.network));
        launch();
        MainViewController *screen = mainScreen();
        ASSERT_NE(screen, nullptr);
        // Called for portrait rows too, so each row goes through the same choice of pictures.
        screen->willRotateToInterfaceOrientation(row.orientation);
        ImageView *status = screen->netStatImageView();
        EXPECT_EQ(status->image.get(), row.still);
        EXPECT_EQ(status->animationImages, row.frames);
        // The duration covers the whole pass, not one frame: three frames get 100 ms each.
        EXPECT_DOUBLE_EQ(status->animationDuration, 0.3);
        EXPECT_EQ(status->animationRepeatCount, 1);
        for (const auto &picture : row.frames)
            EXPECT_TRUE(platform::Bundle::main().pathForResource(picture.substr(0, picture.size() - 4), "png"))
                << picture;
        // The tablet also names the connection in words, so its label has to agree with the
        // picture.
        if (row.idiom == platform::Idiom::Tablet) {
            EXPECT_EQ(screen->connectionStatusLabel()->text.get(),
                      row.network == NetworkStatus::NotReachable ? L("No Connection") : std::string("Wi-Fi"));
        }
        delegate.reset();
        Application::shared().reset();
    }
}

TEST_F(Start, ReachabilityChangeSwapsTheStatusPicture) {
    signIn();
    launch();
    ASSERT_NE(mainScreen(), nullptr);
    EXPECT_EQ(mainScreen()->netStatImageView()->image.get(), "WiFi01.png");
    // No new launch: the screen already showing has to change its picture when the notification
    // arrives.
    reachability.setOverride(uniformStatuses(NetworkStatus::NotReachable));
    platform::RunLoop::main().runUntilIdle();
    // The delegate keeps the status as a plain number, and 0 is the one for no network.
    EXPECT_EQ(delegate->internetConnectionStatus, 0);
    EXPECT_EQ(mainScreen()->netStatImageView()->image.get(), "NoConnection.png");
}

TEST_F(Start, RequestsPlayTheAnimationOnceWithoutRestartingIt) {
    signIn();
    launch();
    ImageView *status = mainScreen()->netStatImageView();
    // Posts one access notification from a second thread and waits until the main screen has had
    // it. The join makes sure it is posted before the loop runs; the loop then delivers it on the
    // thread that owns the screen.
    auto request = [] {
        // The access notification comes from a connection thread.
        std::thread([] {
            platform::NotificationCenter::defaultCenter().post(std::string(kGetAccessConnectionNotification));
        }).join();
        platform::RunLoop::main().runUntilIdle();
    };
    request();
    EXPECT_TRUE(status->isAnimating());
    EXPECT_EQ(status->currentImage(), "WiFi01w.png");
    // Halfway through the 300 ms pass: the first frame ended at 100 ms, so the second is showing.
    platform::RunLoop::main().advance(150);
    const std::string midway = status->currentImage();
    EXPECT_EQ(midway, "WiFi02.png");
    // A restart would put the first frame, WiFi01w.png, back on show; the unchanged picture proves
    // that the running pass went on.
    request();
    EXPECT_EQ(status->currentImage(), midway) << "a request while it plays does not restart it";
    // Far past the end of the pass. The view has to fall back to its still picture and be ready
    // for the next request.
    platform::RunLoop::main().advance(1000);
    EXPECT_FALSE(status->isAnimating()) << "one pass only";
    EXPECT_EQ(status->currentImage(), "WiFi01.png");
    request();
    EXPECT_TRUE(status->isAnimating()) << "the next request plays it again";
}

TEST_F(Start, ButtonsOpenTheirScreensAndTapsOnScreensNotInTheAppDoNothing) {
    signIn();
    // The node name is emptied before the launch, so that finding it filled further down shows
    // that the launch restored it from the stored account.
    relayAccount().lmHost.clear();
    launch();
    ASSERT_NE(mainScreen(), nullptr);
    ViewController *main = mainScreen();
    // The Bluetooth button opens the peer picker (its own test below).
    const std::pair<const char *, const char *> buttons[] = {
        {"CameraButton", "PlimsyViewController"},     {"MusicButton", "iPodPlayListViewController"},
        {"RecorderButton", "AudioRecViewController"}, {"PhotoFrameButton", "PhotoFrameViewController"},
        {"TwitterButton", "TwitterTLViewController"}};
    for (const auto &[key, screen] : buttons) {
        SCOPED_TRACE(key);
        // The tap itself has to succeed in either case: the button exists even if its screen is
        // not in the app.
        EXPECT_TRUE(driver.tap(key));
        // The posting service is not set up here (no consumer key): its
        // timeline says so.
        if (std::string(key) == "TwitterButton") {
            AlertView *said = Application::shared().topAlert();
            ASSERT_NE(said, nullptr);
            EXPECT_EQ(said->message, L("PostingNotSetUp"));
            // The alert lies over the screen and has to be closed before the test can go back and
            // tap the next button.
            said->clickButton(0);
            driver.settle();
        }
        // makeScreen builds a screen by name and gives null for a name nobody registered. The
        // screen it makes here is dropped at once; it serves as a question.
        if (makeScreen(screen)) {
            EXPECT_NE(nav().topViewController(), main);
            // The photo frame hides the bar until a touch brings it back,
            // as a person does before going back.
            nav().navigationBar()->hidden = false;
            nav().popViewController(false);
            driver.settle();
        }
        // Holds both ways: after coming back from a screen that opened, and where the tap had
        // nothing to open.
        EXPECT_EQ(nav().topViewController(), main);
    }
    // The sign-in has given the relay account its node: public_html opens
    // the public folder's page on that folder.
    ASSERT_FALSE(relayAccount().lmHost.empty());
    EXPECT_TRUE(driver.selectRow("public_html"));
    auto *caution = dynamic_cast<CautionViewController *>(nav().topViewController());
    ASSERT_NE(caution, nullptr);
    EXPECT_EQ(caution->filePath(), getPublicHtmlPath());
    nav().popViewController(false);
    driver.settle();
    // Without a node nothing opens.
    relayAccount().lmHost.clear();
    // The row still takes the touch, but with no node name there is no address for the folder's
    // page, so the main screen stays on top.
    EXPECT_TRUE(driver.selectRow("public_html"));
    EXPECT_EQ(nav().topViewController(), main);
    EXPECT_TRUE(driver.tapIndex(L("Top"), 0)) << "Info";
    EXPECT_NE(dynamic_cast<AboutViewController *>(nav().topViewController()), nullptr);
    nav().popViewController(false);
    driver.settle();
    EXPECT_EQ(nav().topViewController(), main);
}

// The standby screen opens from the main screen's button (slid in) and from
// showMachiukeView (turned over, no slide of its own); it takes the whole
// screen, the bar's place too, and its back button brings the bar back.
TEST_F(Start, StandbyOpensFromTheMainScreenAndTakesTheWholeScreen) {
    signIn();
    launch();
    MainViewController *main = mainScreen();
    ASSERT_NE(main, nullptr);
    // Taken before the standby screen opens. The main view begins right below the bar, so its y is
    // the height to find again afterwards.
    const double barHeight = main->view()->frame().y();
    struct Row {
        std::function<void()> open;
        bool animated;
        const char *why;
    } rows[] = {{[&] { EXPECT_TRUE(driver.tap("StandbyButton")); }, true, "the Standby button"},
                {[&] { main->showMachiukeView(); driver.settle(); }, false, "turned over"}};
    // The second opening starts from whatever the first one left behind, so a bar not fully
    // restored by the back button would show up there as well.
    for (const Row &r : rows) {
        r.open();
        auto *standby = dynamic_cast<MachiukeViewController *>(nav().topViewController());
        ASSERT_NE(standby, nullptr) << r.why;
        EXPECT_EQ(nav().lastTransition().animated, r.animated) << r.why;
        EXPECT_TRUE(nav().navigationBarHidden()) << r.why;
        // At y = 0 and as high as the whole navigation view, the screen also covers the place of
        // the bar. Hiding the bar without a new layout would leave a strip at the top.
        EXPECT_EQ(standby->view()->frame().y(), 0) << r.why << ": under no empty strip";
        EXPECT_EQ(standby->view()->frame().height(), nav().view()->bounds().height()) << r.why;
        ASSERT_TRUE(driver.tap("pushBackTopButton")) << r.why;
        EXPECT_EQ(nav().topViewController(), main) << r.why;
        EXPECT_FALSE(nav().navigationBarHidden()) << r.why;
        // The controller's own state and the bar's hidden property are separate, and both have to
        // be undone for the bar to show again.
        EXPECT_FALSE(nav().navigationBar()->hidden.get()) << r.why;
        EXPECT_EQ(main->view()->frame().y(), barHeight) << r.why << ": below the bar again";
    }
}

TEST_F(Start, MyStorageRowOpensTheFileListOnIt) {
    signIn();
    launch();
    ASSERT_NE(mainScreen(), nullptr);
    ASSERT_TRUE(driver.selectRow("MyStorage"));
    auto *list = dynamic_cast<FileListViewController *>(nav().topViewController());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->directory(), getMyStragePath());
    EXPECT_EQ(list->title.get(), "MyStorage");
    // A list opened from another list keeps that one as its parent; this one comes from the main
    // screen and has none.
    EXPECT_EQ(list->prevController(), nullptr) << "the first list has no parent list";
}

TEST_F(Start, MusicButtonOpensThePlaylistsAndTheDelegateOwnsTheMusic) {
    signIn();
    relayAccount().lmHost.clear();
    launch();
    ASSERT_NE(mainScreen(), nullptr);
    ASSERT_TRUE(driver.tap("MusicButton"));
    EXPECT_NE(dynamic_cast<iPodPlayListViewController *>(nav().topViewController()), nullptr);
    ASSERT_NE(appDelegate(), nullptr);
    // The address is compared, not the content: a second music object somewhere would have a state
    // of its own and get out of step with the delegate's.
    EXPECT_EQ(musicControl(), &appDelegate()->music()) << "screens reach the delegate's music";
    EXPECT_EQ(appDelegate()->audioPlayer(), nullptr);
    // A file that does not exist must leave no player behind, since other code takes a non-null
    // player as one it can use.
    appDelegate()->playMusicFile("/nowhere/missing.mp3");
    EXPECT_EQ(appDelegate()->audioPlayer(), nullptr);
}

TEST_F(Start, RecorderButtonOpensTheVoiceRecorder) {
    signIn();
    launch();
    ASSERT_NE(mainScreen(), nullptr);
    ASSERT_TRUE(driver.tap("RecorderButton"));
    EXPECT_EQ(nav().topViewController()->title.get(), L("VoiceRecorder"));
    EXPECT_NE(driver.find("toolbar"), nullptr);
}

TEST_F(Start, SettingsOpensTheListOfAccountScreens) {
    signIn();
    launch();
    // The stand-in list shows only while the app has no settings menu.
    if (makeScreen("PreferenceViewController")) {
        ASSERT_TRUE(driver.tap("SettingsButton"));
        EXPECT_EQ(nav().topViewController()->title.get(), L("Setup")) << "the settings menu opens";
        nav().popViewController(false);
        driver.settle();
        // The settings menu has taken over the button, so the list is put on the stack directly
        // and the rows below are checked in both cases.
        nav().pushViewController(SettingsListViewController::create(), false);
        driver.settle();
    } else {
        ASSERT_TRUE(driver.tap("SettingsButton"));
    }
    auto *list = dynamic_cast<SettingsListViewController *>(nav().topViewController());
    ASSERT_NE(list, nullptr);
    for (const auto &row : SettingsListViewController::rows()) {
        SCOPED_TRACE(row.screen);
        // The row has to be listed whether or not its screen exists; what differs is only what a
        // tap on it does.
        ASSERT_NE(driver.find(L(row.titleKey)), nullptr);
        const bool taken = driver.selectRow(L(row.titleKey));
        if (makeScreen(row.screen)) {
            EXPECT_TRUE(taken);
            EXPECT_NE(nav().topViewController(), list) << "the screen opens";
            // Goes back to the list, so that the next row is looked for on the right screen.
            driver.back();
        } else {
            EXPECT_EQ(nav().topViewController(), list) << "a screen the app lacks does nothing";
        }
    }
}

TEST_F(Start, StartAndStopTheServerFromTheMainScreen) {
    // Ports, certificate file and settings have to be in place before the launch, and the ports
    // are kept for the request further down.
    const HttpdPorts ports = readyServer();
    launch();
    MainViewController *screen = mainScreen();
    ASSERT_NE(screen, nullptr);
    // Asks for the button anew at each call, because a start or stop may put a different one in
    // the bar; a kept pointer could be stale.
    auto right = [&] { return screen->navigationItem.rightBarButtonItem.get()->title.get(); };
    EXPECT_EQ(right(), L("StartTarnwick"));

    // Without a network the start does nothing.
    reachability.setOverride(uniformStatuses(NetworkStatus::NotReachable));
    ASSERT_TRUE(driver.tapIndex(L("Top"), 1));
    // A full second on the manual clock gives a start that was wrongly begun the time to show
    // itself.
    platform::RunLoop::main().advance(1000);
    EXPECT_FALSE(control.serverFlag());
    EXPECT_EQ(right(), L("StartTarnwick"));

    reachability.setOverride(uniformStatuses(NetworkStatus::ReachableViaWiFiNetwork));
    ASSERT_TRUE(driver.tapIndex(L("Top"), 1));
    // The server's flag and the button's title need not change in the same turn of the loop, so
    // the wait is for both together.
    ASSERT_TRUE(runUntil([&] { return control.serverFlag() && right() == L("StopTarnwick"); }));
    EXPECT_TRUE(delegate->getConnectionStatus());

    // A request through the server plays the status animation.
    const std::string url = "http://127.0.0.1:" + std::to_string(ports.main) + "/node-one/";
    EXPECT_EQ(modules_test::curl({"-u", "owner@example.com:secret word"}, url).status, 200);
    // The notification comes from a server thread, so the loop has to turn before the picture
    // moves. The steps of 50 ms are well below the 300 ms of a pass, so the animation cannot start
    // and end between two looks.
    EXPECT_TRUE(runUntil([&] { return screen->netStatImageView()->isAnimating(); }));

    ASSERT_TRUE(driver.tapIndex(L("Top"), 1));
    ASSERT_TRUE(runUntil([&] { return !control.serverFlag() && right() == L("StartTarnwick"); }));
    // No HTTP status at all, rather than an error status: the connection finds no listener.
    EXPECT_EQ(modules_test::curl({}, url).status, 0) << "nothing listens once the button reads Start";
}

// A login the relay refuses leaves the server trying again: the button
// offers Stop all the while, and Stop ends the tries.
TEST_F(Start, TheButtonOffersStopWhileTheServerTriesAgain) {
    readyServer();
    // The relay's double keeps its answer for the whole process, so the last line of the test sets
    // it back to accepting logins.
    qns_loopback_set_login_result(0);
    launch();
    MainViewController *screen = mainScreen();
    ASSERT_NE(screen, nullptr);
    auto right = [&] { return screen->navigationItem.rightBarButtonItem.get()->title.get(); };

    // The counter runs on across tests, so only the difference counts.
    const int logins = qns_loopback_login_count();
    ASSERT_TRUE(driver.tapIndex(L("Top"), 1));
    // Strictly more than one above the start: from 4 the count has to reach 6, that is the first
    // login and at least one further try.
    ASSERT_TRUE(runUntil([&] { return qns_loopback_login_count() > logins + 1; })) << "the server tries again";
    EXPECT_EQ(right(), L("StopTarnwick"));
    // The flag is false all through the tries, so the button cannot go by it alone; it has to
    // offer Stop as long as the server is still running in this wider sense.
    EXPECT_FALSE(control.serverFlag());

    ASSERT_TRUE(driver.tapIndex(L("Top"), 1));
    ASSERT_TRUE(runUntil([&] { return right() == L("StartTarnwick"); }));
    // Checked after the title has changed: no further try may be pending once the button reads
    // Start.
    EXPECT_FALSE(control.serverRunning());
    qns_loopback_set_login_result(1);
}

TEST_F(Start, BluetoothButtonShowsTheInstructionsWhoseFindButtonOpensThePicker) {
    signIn();
    platform::Defaults::standard().setString("peer_announce_host", "127.255.255.255");
    // Gives a port from 47000 to 47999 that depends on the process: pid 12345 gives 47345. Test
    // programs running at the same time are thus unlikely to hear each other's announcements.
    platform::Defaults::standard().setInteger("peer_announce_port", 47000 + ::getpid() % 1000);
    // Off means the user has not yet asked to skip the instructions, so the button has to lead
    // there and not to the picker.
    Settings::shared().setBool(noview_bluetooth_instructionKey, false);
    launch();
    auto *main = mainScreen();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(driver.tap("BluetoothButton"));
    auto *instructions = dynamic_cast<BluetoothInstViewController *>(nav().topViewController());
    ASSERT_NE(instructions, nullptr) << "the instructions come first";
    // The picker must not open behind the instructions; it waits for the Find button.
    EXPECT_EQ(driver.alert(platform::peer::PeerPicker::kListAlertTag), nullptr);
    ASSERT_NE(instructions->toolbar(), nullptr);
    // Runs the action of the toolbar's fourth item, Find, without a touch. at() throws if the
    // toolbar has fewer items, where an index would read past the end.
    instructions->toolbar()->items().at(3)->action();
    driver.settle();
    ASSERT_NE(driver.alert(platform::peer::PeerPicker::kListAlertTag), nullptr) << "Find opens the picker";
    EXPECT_TRUE(driver.alertButton(platform::peer::PeerPicker::kListAlertTag, 0));
    // Cancelling has to release the picker as well as close its alert, so that the next tap on the
    // button can open a new one.
    EXPECT_FALSE(delegate->peerTransfer().picker);
}

TEST_F(Start, BluetoothButtonOpensThePeerPickerAndCancelCloses) {
    signIn();
    // The announcements stay on loopback.
    platform::Defaults::standard().setString("peer_announce_host", "127.255.255.255");
    platform::Defaults::standard().setInteger("peer_announce_port", 47000 + ::getpid() % 1000);
    // On skips the instructions, so the button opens the picker at once.
    Settings::shared().setBool(noview_bluetooth_instructionKey, true);
    launch();
    ASSERT_NE(mainScreen(), nullptr);
    EXPECT_TRUE(driver.tap("BluetoothButton"));
    auto *picker = driver.alert(platform::peer::PeerPicker::kListAlertTag);
    ASSERT_NE(picker, nullptr) << "the picker lists nearby devices";
    EXPECT_EQ(picker->buttonTitles().front(), "Cancel");
    EXPECT_FALSE(delegate->hasBluetoothSession()) << "no peer until one accepts";
    EXPECT_TRUE(driver.alertButton(platform::peer::PeerPicker::kListAlertTag, 0));
    EXPECT_EQ(driver.alert(platform::peer::PeerPicker::kListAlertTag), nullptr);
    EXPECT_FALSE(delegate->peerTransfer().picker);
}

namespace {

// The login page's Wi-Fi flag follows the network kind the reachability
// monitor reports, whatever addresses the machine has.
TEST_F(Start, TheLoginPageSaysWiFiOnlyOnWiFi) {
    signIn();
    for (auto key : {use_publicaccessKey, usedevelopment_preferenceKey, use_BonjourKey, use_GlowpaneKey})
        Settings::shared().setBool(key, false);
    // The login bundle, served by the account service double.
    const std::string src = dir.file("bundle-src");
    std::filesystem::create_directories(src);
    // The page is nothing but the marker the server fills in, so the finished file shows the
    // flag's value and can be compared as a whole.
    write_file(src + "/login.html", "wifi=%%WIFI_ENABLE");
    {
        // The archive has to be closed before the service is given it, because a zip file's
        // directory is written at its end.
        ZipArchive zip;
        ASSERT_TRUE(zip.CreateZipFile2(dir.file("login.zip")));
        ASSERT_TRUE(zip.addFileToZip_newname(src + "/login.html", "login.html"));
        ASSERT_TRUE(zip.CloseZipFile2());
    }
    JsonPeer service(kAccountServiceDouble, dir.file("certs"), {{"login_bundle", dir.file("login.zip")}});
    ASSERT_TRUE(service.ok());
    // The service picks its own port and reports it when ready, so the address can be built only
    // now. The certificate set below is the one its https connection is checked against.
    Endpoints::shared().set(false, "loginBundle",
                            "https://localhost:" + std::to_string(service.ready()["port"].get<int>()) +
                                "/bundle/login.zip");
    Endpoints::shared().setCAFile(service.ready()["ca"].get<std::string>());
    control.setPorts({httpd_test::free_port(), httpd_test::free_port(), httpd_test::free_port()});
    control.setAlertHandler([](const std::string &, const std::string &m) { ADD_FAILURE() << m; });
    launch();
    // Where the server puts the page it unpacked from the bundle; the file appearing there is the
    // sign the loop below waits for.
    const std::string page = platform::AppPaths::home() + "/Documents/httpd/MyStorage/login.html";

    struct Row {
        NetworkStatus network;
        const char *expected;
        const char *why;
    };
    const Row rows[] = {
        {NetworkStatus::ReachableViaWiFiNetwork, "wifi=true", "Wi-Fi"},
        {NetworkStatus::ReachableViaCarrierDataNetwork, "wifi=false", "a carrier network, local address or not"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        // Removes the page of the previous row, so that one found after the start was made by this
        // start, with this row's network.
        std::filesystem::remove(page);
        reachability.setOverride(uniformStatuses(row.network));
        platform::RunLoop::main().runUntilIdle();
        control.pushStartButton();
        ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(page); }));
        EXPECT_EQ(read_file(page), row.expected);
        // Pressing Start begins a new start only from a stopped server, and the flag is written
        // during the start.
        stopServer();
    }
    // The endpoints are shared by the process, and this address points to a service that ends with
    // the test.
    Endpoints::shared().set(false, "loginBundle", "");
}

} // namespace

// The proximity exchange's connected look, on the phone (the table's last
// row turns it on) and on the tablet (its own button does): while paired,
// the bar is pure red and the row, and on the tablet the button, name the
// other device's user; once the other leaves, all is as before.
TEST_F(Start, TheConnectedExchangeTurnsTheBarRedAndNamesThePeer) {
    // The service and the app's secure store get the same key, and so does the second device
    // further down.
    const std::string apiKey = "0123456789abcdef0123456789abcdef";
    struct Row {
        platform::Idiom idiom;
        const char *turnOn; // what the user taps
        const char *why;
    } rows[] = {
        {platform::Idiom::Phone, "TurnOnBumpMode", "the phone's row"},
        {platform::Idiom::Tablet, "bumpButton_iPad", "the tablet's button"},
    };
    signIn();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        // Each row gets its own service and folder, so no registration from the phone's turn can
        // be paired in the tablet's.
        TempDir serviceDir;
        JsonPeer service(TARN_SOURCE_DIR "/tools/proximity_service/proximity_service.py", serviceDir.path,
                         nlohmann::json{{"api_key", apiKey}, {"pair_window_s", 60}});
        ASSERT_TRUE(service.ok());
        const std::string url = "https://127.0.0.1:" + std::to_string(service.ready()["port"].get<int>());
        const std::string ca = service.ready()["ca"].get<std::string>();
        // Address, certificate, key and user name have to be stored before the tap, since the
        // app's side of the exchange is made from them then.
        platform::Defaults::standard().setString("bump_service_url", url);
        platform::Defaults::standard().setString("bump_ca_file", ca);
        platform::SecureStore::standard().set("bump_api_key", apiKey);
        Settings::shared().setString("yourname_preference", "Alice");
        platform::Device::current().setIdiom(r.idiom);
        launch();
        MainViewController *screen = mainScreen();
        ASSERT_NE(screen, nullptr);
        const bool tablet = r.idiom == platform::Idiom::Tablet;
        // The screen's own button (an alert on top hides it from the driver).
        auto bumpButton = [&]() -> std::string {
            auto b = viewForKey<Button>(*screen->view(), "bumpButton_iPad");
            return b ? b->title.get() : std::string("<none>");
        };
        auto bumpRow = [&] {
            auto cell = screen->myTableView()->cellAt({2, 0});
            return cell ? cell->textLabel().text.get() : std::string("<none>");
        };
        const Color black{0.05, 0.05, 0.05, 1}, red{1, 0, 0, 1};
        EXPECT_EQ(bumpRow(), L("TurnOnBumpMode"));
        EXPECT_EQ(nav().navigationBar()->backgroundColor.get(), black);
        if (tablet) {
            EXPECT_EQ(bumpButton(), L("TurnOnBumpMode"));
        }

        // The tablet's button is found by its key, the phone's row by the text it shows, which is
        // why only the second goes through L().
        ASSERT_TRUE(driver.tap(tablet ? r.turnOn : L(r.turnOn)));
        ASSERT_TRUE(delegate->hasBumpObject()) << "the tap turns the exchange on";
        // The other device is a second exchange in this same process, connected to the same
        // service under another name.
        auto other = ProximityExchange::create({{url, ca}, apiKey, "Bob"});
        other->connectBump();
        // A shake before the registration is sent once it is in.
        delegate->proximityExchange().shake();
        // Two devices are paired when both have shaken within the service's time window, so one
        // shake without the other would connect nobody.
        other->shake();
        // Both ends are waited for: each learns of the pairing from the service by itself, and the
        // test goes on to disconnect the other one.
        ASSERT_TRUE(runUntil([&] { return delegate->bumpPeerName().has_value() && other->isConnected(); }));
        // The delegate may know the peer's name a little before the table has been drawn again, so
        // the row gets a wait of its own.
        ASSERT_TRUE(runUntil([&] { return bumpRow() == "Connected with Bob"; }));
        EXPECT_EQ(nav().navigationBar()->backgroundColor.get(), red);
        if (tablet) {
            EXPECT_EQ(bumpButton(), "Connected with Bob");
        } else {
            EXPECT_EQ(bumpButton(), "<none>");
        }
        // Closes the alerts the pairing brought up, without animation and with index -1, which
        // stands for no button, so that none of their actions runs.
        for (auto &v : Application::shared().alerts())
            if (auto *a = dynamic_cast<AlertView *>(v.get()); a && a->isVisible()) a->dismissWithClickedButtonIndex(-1, false);

        // The other device leaves: the look is the unconnected one again.
        other->disconnectBump();
        // Waits for the exchange to be gone and the row to be redrawn; the bar and the button are
        // looked at after both.
        ASSERT_TRUE(runUntil([&] { return !delegate->hasBumpObject() && bumpRow() == L("TurnOnBumpMode"); }));
        EXPECT_EQ(nav().navigationBar()->backgroundColor.get(), black);
        if (tablet) {
            EXPECT_EQ(bumpButton(), L("TurnOnBumpMode"));
        }
        other.reset();
        // The client's workers run on their own threads. The count has to fall to zero before the
        // service, the delegate and this row's folder go away, or a worker could outlive what it
        // uses.
        ASSERT_TRUE(runUntil([] { return platform::peer::ProximityClient::liveWorkers() == 0; }));
        delegate.reset();
        Application::shared().reset();
    }
}

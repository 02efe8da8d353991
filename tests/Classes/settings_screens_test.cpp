// The settings screens and pickers driven as a finger would: what each row
// shows, what each control stores, and the alerts they raise.

#include "Classes/AccountService.h"
#include "Classes/AccountSettingViewController.h"
#include "Classes/AppScreens.h"
#include "Classes/Endpoints.h"
#include "Classes/PlimsyAccountSettingViewController.h"
#include "Classes/PreferenceViewController.h"
#include "Classes/PrefsViewController.h"
#include "Classes/ServedPaths.h"
#include "Classes/SettingsHooks.h"
#include "Classes/ImageSettingViewController.h"
#include "Classes/InfoScreens.h"
#include "Classes/PickerViewController.h"
#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "Classes/ThemePickerViewController.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/core/Device.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "tests/support/account_service_double.h"
#include "tests/support/json_peer.h"
#include "tests/support/screen_fixture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

using namespace platform::ui;
using namespace tarn;
using nlohmann::json;

namespace {

// start() puts this address both in the double's account list and in the stored settings, so the
// two agree and a test can compare what was sent with the same constant.
const char *const kMail = "owner@example.com";
// The characters are chosen for form encoding: & would end the field, = would split it, + would be
// read as a space and % would begin an escape. A body that carried the password raw would
// therefore decode to something else, which the request tests would notice when they compare the
// decoded fields.
const char *const kPassword = "pw&x=1 +%";

// The screens read process-wide objects (settings, hooks, endpoints, device idiom, relay account),
// so a test prepares those first, then creates and shows a screen, and TearDown puts back what the
// tests change outside the screen. A test that touches another shared object must have it reset
// there too.
struct SettingsScreens : ScreenFixture {
    // Null until start() runs, so requests() and direct calls on the double need start() first.
    // Tests that stay off the network leave it null, which TearDown's reset() accepts.
    std::unique_ptr<JsonPeer> service;

    void SetUp() override {
        platform::net::HttpClient::shared().setDefaultTimeoutMs(10000);
        ScreenFixture::SetUp();
    }
    void TearDown() override {
        // The loop is advanced before anything is released, so work that is still due finds the
        // window, the navigation controller and the double in place.
        platform::RunLoop::main().advance(20000);
        Application::shared().reset();
        nav.reset();
        service.reset();
        // Tests install lambdas that capture their own locals by reference. Those locals are gone
        // once the test body returns, so the hooks must not carry over into the next test.
        settingsHooks() = {};
        relayAccount() = {};
        // start() sets the account address under both flag values, so both have to be put back.
        Endpoints::shared().set(false, "account", "");
        Endpoints::shared().set(true, "account", "");
        Endpoints::shared().setCAFile("");
        // Several tests switch to the tablet, which changes the number of menu sections and the
        // suffix sent to the service. The phone is the state the other tests count on.
        platform::Device::current().setIdiom(platform::Idiom::Phone);
        platform::AppPaths::setHome("");
    }

    // The account service double with the owner's account; faults script
    // the replies call by call.
    void start(json faults = json::object()) {
        // nlohmann::json turns a list of pairs that begin with strings into an object, so the
        // extra braces around kMail make "accounts" an object with one entry keyed by the address.
        // "faults" is keyed by call name, with a list of replies used in order, as in {"cninfo",
        // [first, second, third]}.
        json script = {{"accounts", {{kMail, {{"password", kPassword}, {"egid", "egid0001"}, {"lmhost", "node01"}}}}},
                       {"faults", faults}};
        service = std::make_unique<JsonPeer>(kAccountServiceDouble, accountServiceCertDir(), script);
        // A fatal assertion needs a function returning void, which is why start() hands nothing
        // back. On failure it leaves before ready() is read for the port and the certificate file.
        ASSERT_TRUE(service->ok()) << "the account service double did not start";
        // The double reports the port it listens on, so the address is built only after it is
        // ready and no fixed port has to be free.
        const std::string base = "https://localhost:" + std::to_string(service->ready()["port"].get<int>());
        Endpoints::shared().set(false, "account", base);
        Endpoints::shared().set(true, "account", base);
        Endpoints::shared().setCAFile(service->ready()["ca"].get<std::string>());
        // The stored credentials match the scripted account. Tests about missing credentials
        // overwrite them after start(), not before, or these two lines would fill them in again.
        settings().setString(email_preferenceKey, kMail);
        settings().setString(qnpassword_preferenceKey, kPassword);
    }
    // The requests the double has recorded so far, by call.
    std::vector<json> requests(const std::string &call) {
        std::vector<json> got;
        // Requests for other calls are dropped from the result, so a count taken from it speaks
        // for the named call alone.
        for (json &r : service->takeAll("request"))
            if (r["call"] == call) got.push_back(std::move(r));
        return got;
    }

    static Settings &settings() { return Settings::shared(); }
    // Title and message are joined as "title / message", so one comparison covers both. With no
    // alert up, the placeholder text makes the comparison fail readably where a null pointer would
    // crash.
    static std::string topAlert() {
        AlertView *a = Application::shared().topAlert();
        return a ? a->title + " / " + a->message : "<no alert>";
    }
    // The application's list can hold views of other types; the cast counts just the alert views.
    static int alertCount() {
        int n = 0;
        for (const auto &v : Application::shared().alerts())
            if (dynamic_cast<AlertView *>(v.get())) ++n;
        return n;
    }
    // Presses the first button of the topmost alert until none is left. The loop ends because a
    // click takes its alert off the stack, so stacked alerts go from the top down.
    static void closeAlerts() {
        while (AlertView *a = Application::shared().topAlert()) a->clickButton(0);
    }
};

// ---- encoding picker ----

TEST_F(SettingsScreens, EncodingWheelStartsOnTheStoredEncoding) {
    // An empty optional means the key is absent, which is a different case from a stored number
    // even where both show row 0. The wheel's order isn't numeric: 21 sits on row 2 and 3 on row
    // 3, so a number has to be looked up and can't serve as an index.
    struct Row {
        std::optional<int64_t> stored;
        int row;
        const char *why;
    } rows[] = {
        {std::nullopt, 0, "nothing stored reads as UTF-8"},
        {4, 0, "UTF-8"},
        {8, 1, "Shift JIS"},
        {21, 2, "ISO-2022-JP"},
        {3, 3, "EUC-JP"},
        {30, 4, "Mac OS Roman"},
        {99, 0, "an unknown number shows UTF-8"},
        {-1, 0, "a negative number shows UTF-8"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        // Clearing first makes the "nothing stored" case true wherever it stands in the table,
        // since the other rows leave a number behind.
        settings().removeObject(default_textencodingKey);
        if (r.stored) settings().setInteger(default_textencodingKey, *r.stored);
        auto picker = PickerViewController::create();
        show(picker);
        EXPECT_EQ(picker->pickerView()->selectedRow(), r.row);
        EXPECT_EQ(picker->title.get(), localized("TextFileEncoding"));
        // Checks presence in both directions: with nothing stored the key must still be absent
        // after the wheel is shown, and with 99 stored it must still be there although the wheel
        // shows row 0.
        EXPECT_EQ(settings().hasValue(default_textencodingKey), r.stored.has_value())
            << "showing the wheel stores nothing";
        // Drops the shown screen so that the next round's picker starts fresh and reads the
        // setting again.
        Application::shared().reset();
    }
}

TEST_F(SettingsScreens, EncodingRowStoresItsEncodingNumberAtOnce) {
    // The rows are visited out of order, beginning with 4. With nothing stored the wheel starts on
    // row 0, so the first tap is a real move, and row 0 is reached later by moving back to it.
    struct Row {
        int row;
        int64_t stored;
        const char *title;
    } rows[] = {
        {4, 30, "NSMacOSRomanStringEncoding"}, {0, 4, "NSUTF8StringEncoding"},
        {1, 8, "NSShiftJISStringEncoding"},    {2, 21, "NSISO2022JPStringEncoding"},
        {3, 3, "NSJapaneseEUCStringEncoding"},
    };
    auto picker = PickerViewController::create();
    show(picker);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.title);
        EXPECT_EQ(picker->pickerView()->titleForRow(r.row), localized(r.title));
        // There is no save step: the setting is read straight after the tap, with the picker still
        // open.
        ASSERT_TRUE(driver.tapIndex("myPickerView", r.row));
        EXPECT_EQ(settings().integerForKey(default_textencodingKey), r.stored);
        EXPECT_EQ(alertCount(), 0);
    }
    // Rows run from 0 to 4, so 5 is the first index past the end. The refused tap must leave the 3
    // stored by the last table entry.
    EXPECT_FALSE(driver.tapIndex("myPickerView", 5)) << "no row past the last";
    EXPECT_EQ(settings().integerForKey(default_textencodingKey), 3);
}

TEST_F(SettingsScreens, PickersTurnTheBarBlackAndGiveItsColourBack) {
    // Any colour but black would do. It has to differ from the pickers' black, or a picker that
    // failed to restore the bar would look the same as one that did.
    const Color own{0.2, 0.4, 0.6, 1};
    show(std::make_shared<ViewController>());
    nav->navigationBar()->backgroundColor = own;
    // The navigation bar belongs to the controller and is shared by the screens on it, so a
    // picker's change would outlast the picker. The second pass also starts from the colour the
    // first one gave back.
    for (const char *name : {"PickerViewController", "ThemePickerViewController"}) {
        SCOPED_TRACE(name);
        nav->pushViewController(makeScreen(name), false);
        driver.settle();
        EXPECT_EQ(nav->navigationBar()->backgroundColor.get(), Color::black());
        ASSERT_TRUE(driver.back());
        EXPECT_EQ(nav->navigationBar()->backgroundColor.get(), own);
    }
}

TEST_F(SettingsScreens, PickerWheelSitsAboveTheBars) {
    auto picker = PickerViewController::create();
    show(picker);
    const Rect window = Application::shared().window()->bounds();
    const Rect wheel = picker->pickerView()->frame();
    EXPECT_EQ(wheel.x(), 0);
    // The wheel's bottom edge ends 84 points above the window's. In a window 480 high with a wheel
    // of 216, for example, the top would be at 480 - 40 - 44 - 216 = 180.
    EXPECT_EQ(wheel.y(), window.height() - 40 - 44 - wheel.height());
}

// ---- theme picker ----

TEST_F(SettingsScreens, ThemeRowIsStoredAndTheRestartAlertShowsEveryTime) {
    settings().setInteger(select_themeKey, 2);
    auto picker = ThemePickerViewController::create();
    show(picker);
    EXPECT_EQ(picker->pickerView()->selectedRow(), 2) << "starts on the stored theme";
    EXPECT_TRUE(picker->hidesBottomBarWhenPushed);
    // The position in this array is the wheel row and also the number stored, so the order here is
    // part of the stored format: moving an entry would change what an existing setting means.
    const char *keys[] = {"NormalTheme", "DarkTheme", "WhiteTheme", "IceTheme", "TarnwickTheme", "ZodidTheme"};
    // Covers the six rows, with 4 twice in a row to show that choosing the current theme again
    // still raises the alert. It starts at 5 because the wheel already stands on 2.
    for (int row : {5, 0, 4, 4, 1, 3, 2}) {
        SCOPED_TRACE(row);
        EXPECT_EQ(picker->pickerView()->titleForRow(row), localized(keys[row]));
        ASSERT_TRUE(driver.tapIndex("myPickerView", row));
        EXPECT_EQ(settings().integerForKey(select_themeKey), row);
        EXPECT_EQ(topAlert(), localized("Info") + " / " + localized("NeedsRestart"))
            << "also when the same row is chosen again";
        EXPECT_EQ(alertCount(), 1);
        // Without closing the alert here, the next round would count two.
        closeAlerts();
    }
}

TEST_F(SettingsScreens, ThemeWheelStartsAtTheTopForAStoredValueOutOfRange) {
    // 6 is the first number past the six themes and -1 lies below them. 2^40 doesn't fit in 32
    // bits, so the comparison with the stored value also shows that it comes back unshortened.
    for (int64_t stored : {int64_t(6), int64_t(-1), int64_t(1) << 40}) {
        settings().setInteger(select_themeKey, stored);
        auto picker = ThemePickerViewController::create();
        show(picker);
        EXPECT_EQ(picker->pickerView()->selectedRow(), 0) << stored;
        EXPECT_EQ(settings().integerForKey(select_themeKey), stored) << "nothing stored until the wheel moves";
        Application::shared().reset();
    }
}

// ---- picture-size screen ----

struct FinishCounter : ImageSettingViewControllerDelegate {
    int finished = 0;
    // Remembers which screen reported, so a test can check that the delegate was passed the very
    // screen that was tapped. The pointer doesn't own the screen; the test keeps that alive.
    ImageSettingViewController *last = nullptr;
    void imageSettingViewControllerDidFinish(ImageSettingViewController &c) override {
        ++finished;
        last = &c;
    }
};

TEST_F(SettingsScreens, PictureSizeRowsStoreTheirIndexAndOnlyFullSizeWarns) {
    // A stored 3 tells a wheel that reads the setting from one that merely starts at the top.
    settings().setInteger(photosize_preferenceKey, 3);
    auto screen = ImageSettingViewController::create();
    show(screen);
    EXPECT_EQ(screen->pickerView()->selectedRow(), 3);
    const std::vector<std::string> texts = driver.visibleTexts();
    for (const char *key : {"ImageSetting", "ImageSize", "SaveToCameraRoll", "OK"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), localized(key)), texts.end()) << key;
    // Full size, row 0, comes up twice, reached once from row 1 and once from row 4, so the
    // warning has to appear each time and not just the first. Row 3 isn't tapped, being the row
    // the wheel starts on.
    struct Row {
        int row;
        bool warns;
        const char *title;
    } rows[] = {
        {1, false, "1024x768"}, {0, true, "Original"}, {2, false, "800x600"},
        {5, false, "240x180"},  {4, false, "480x360"}, {0, true, "Original"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.title);
        EXPECT_EQ(screen->pickerView()->titleForRow(r.row), localized(r.title));
        ASSERT_TRUE(driver.tapIndex("pickerView", r.row));
        EXPECT_EQ(settings().integerForKey(photosize_preferenceKey), r.row);
        if (r.warns) {
            EXPECT_EQ(topAlert(), localized("Caution") + " / " + localized("BigSizeOn3G"));
        } else {
            EXPECT_EQ(alertCount(), 0);
        }
        // The entries after a warning expect no alert at all, so the warning must be gone before
        // the next tap.
        closeAlerts();
    }
}

TEST_F(SettingsScreens, CameraRollSegmentsStoreTheirIndex) {
    // The value is the segment's index, not a yes/no flag, and so runs opposite to one: 0 is "Do"
    // and 1 is "Dont". Starting from 1 makes the tap on segment 0 a real change.
    settings().setInteger(savecameraroll_preferenceKey, 1);
    auto screen = ImageSettingViewController::create();
    show(screen);
    EXPECT_EQ(screen->cameraRollSaveButton()->selectedSegmentIndex(), 1);
    EXPECT_EQ(screen->cameraRollSaveButton()->items(), (std::vector<std::string>{localized("Do"), localized("Dont")}));
    ASSERT_TRUE(driver.tapIndex("cameraRollSaveButton", 0));
    EXPECT_EQ(settings().integerForKey(savecameraroll_preferenceKey), 0) << "0: also saved to the camera roll";
    ASSERT_TRUE(driver.tapIndex("cameraRollSaveButton", 1));
    EXPECT_EQ(settings().integerForKey(savecameraroll_preferenceKey), 1);
}

TEST_F(SettingsScreens, CloseButtonReachesTheDelegateAndWorksWithoutOne) {
    auto screen = ImageSettingViewController::create();
    show(screen);
    ASSERT_TRUE(driver.tap("closeButton")) << "no delegate (the tablet's popover): nothing happens";
    auto counter = std::make_shared<FinishCounter>();
    screen->setDelegate(counter);
    ASSERT_TRUE(driver.tap("closeButton"));
    // The second tap still finds the button because the screen doesn't close itself. Closing is
    // left to the delegate, and this one just counts, so two taps give 2.
    ASSERT_TRUE(driver.tap("closeButton"));
    EXPECT_EQ(counter->finished, 2);
    EXPECT_EQ(counter->last, screen.get());
}

// ---- settings menu ----

TEST_F(SettingsScreens, MenuHasFiveSectionsOnAPhoneAndSixOnATablet) {
    struct Row {
        platform::Idiom idiom;
        int sections;
    } rows[] = {{platform::Idiom::Phone, 5}, {platform::Idiom::Tablet, 6}};
    // Each pair holds the title for row 0 and the caption for row 1 of the section with the same
    // index. The tablet's extra section comes last, so the phone's loop simply stops after the
    // first five and the section numbers agree on both devices.
    const char *titles[][2] = {{"AccountSetting", "TarnwickAccountSettingCaption"},
                               {"General", "GeneralSettingCaption"},
                               {"PlimsyAccountSetting", "PlimsyAccountSettingCaption"},
                               {"TwitterSetting", "TwitterSettingCaption"},
                               {"SendBluetoothFile", "FindBluetooth"},
                               {"PhotoFrameSettings", "PhotoFrameSettingsCaption"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.sections);
        // The idiom is set before the menu is created, so the menu is built for the right device
        // from the start.
        platform::Device::current().setIdiom(r.idiom);
        auto menu = PreferenceViewController::create();
        show(menu);
        EXPECT_EQ(menu->title.get(), localized("Setup"));
        TableView &table = *menu->tableView();
        ASSERT_EQ(table.numberOfSections(), r.sections);
        for (int s = 0; s < r.sections; ++s) {
            ASSERT_EQ(table.numberOfRows(s), 2);
            // Scrolling to the section's second row brings it into view before its cells are asked
            // for; both rows are then read after this one scroll.
            table.scrollToRow({s, 1});
            driver.settle();
            auto title = table.cellAt({s, 0});
            // The cast gives null for a cell of another type, so the assertion below covers both a
            // missing caption and a caption drawn with the wrong cell class.
            auto caption = std::dynamic_pointer_cast<SourceCell>(table.cellAt({s, 1}));
            ASSERT_TRUE(title && caption) << s;
            EXPECT_EQ(title->textLabel().text.get(), localized(titles[s][0]));
            EXPECT_EQ(caption->sourceLabel()->text.get(), localized(titles[s][1]));
            EXPECT_EQ(title->reuseIdentifier(), PreferenceViewController::sectionRows(s).titleCellId);
            EXPECT_EQ(table.rectForRow({s, 0}).height(), 40);
        }
        Application::shared().reset();
    }
}

TEST_F(SettingsScreens, MenuRowsOpenTheirScreensAndMissingOnesDoNothing) {
    struct Row {
        int section, row;
        const char *opens; // the screen's title key, or nothing: the menu stays
    } rows[] = {
        {0, 0, "AccountSettingViewController"},
        {0, 1, "AccountSettingViewController"},
        {1, 0, "PrefsViewController"},
        {1, 1, "PrefsViewController"},
        {2, 0, "PlimsyAccountSettingViewController"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.section) + "/" + std::to_string(r.row));
        auto menu = PreferenceViewController::create();
        show(menu);
        // The selection callback is called directly with an index, so the test needs no scrolling
        // and can pick the caption row as easily as the title row. In sections 0 and 1 both rows
        // must lead to the same screen.
        menu->didSelectRow(*menu->tableView(), {r.section, r.row});
        driver.settle();
        ViewController *top = nav->topViewController();
        // Asserted before the type checks: if the menu were still on top, the casts below would
        // only repeat the same failure.
        ASSERT_NE(top, menu.get());
        const std::string name = r.opens;
        if (name == "AccountSettingViewController") {
            EXPECT_NE(dynamic_cast<AccountSettingViewController *>(top), nullptr);
        }
        if (name == "PrefsViewController") {
            EXPECT_NE(dynamic_cast<PrefsViewController *>(top), nullptr);
            EXPECT_EQ(top->title.get(), localized("Preferences"));
        }
        if (name == "PlimsyAccountSettingViewController") {
            EXPECT_NE(dynamic_cast<PlimsyAccountSettingViewController *>(top), nullptr);
            EXPECT_EQ(top->title.get(), localized("PlimsyAccountSetting"));
        }
        Application::shared().reset();
    }
}

TEST_F(SettingsScreens, PeerRowClosesASessionElseShowsInstructionsElseOpensThePicker) {
    // The choice is made in a fixed order: an open session wins, then the instructions unless they
    // are turned off, then the picker. With session true and noInstructions true, for instance,
    // the result is one disconnect and no picker, because the second setting isn't reached.
    struct Row {
        bool session, noInstructions;
        int disconnects, pickers;
        bool instructions;
        const char *why;
    } rows[] = {
        {true, false, 1, 0, false, "an open session is closed"},
        {true, true, 1, 0, false, "an open session is closed whatever the instructions setting"},
        {false, false, 0, 0, true, "the instructions first"},
        {false, true, 0, 1, false, "instructions turned off: straight to the picker"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        int disconnects = 0, pickers = 0;
        settingsHooks().hasBluetoothSession = [&] { return r.session; };
        settingsHooks().disconnectBluetooth = [&] { ++disconnects; };
        settingsHooks().initBluetooth = [&] { ++pickers; };
        settings().setBool(noview_bluetooth_instructionKey, r.noInstructions);
        auto menu = PreferenceViewController::create();
        show(menu);
        // Section 4 is the Bluetooth section. It has to be in view, since the row is then selected
        // by its text.
        menu->tableView()->scrollToRow({4, 0});
        driver.settle();
        ASSERT_TRUE(driver.selectRow(localized("SendBluetoothFile")));
        EXPECT_EQ(disconnects, r.disconnects);
        EXPECT_EQ(pickers, r.pickers);
        const bool pushed = nav->topViewController() != menu.get();
        EXPECT_EQ(pushed, r.instructions);
        if (r.instructions) {
            EXPECT_NE(dynamic_cast<BluetoothInstViewController *>(nav->topViewController()), nullptr);
        }
        Application::shared().reset();
        // The lambdas refer to this round's counters, which end with the loop body, so the hooks
        // are emptied here and not left to TearDown.
        settingsHooks() = {};
    }
}

// ---- general settings ----

struct SettingRow {
    // A view without ownership: it must refer to text that outlives the table, as the setting key
    // constants used below do.
    std::string_view key;
    const char *control;
    // A switch sits on an even row, with its caption on the odd row beneath it, which is why a
    // section with three switches uses rows 0, 2 and 4.
    int section, row;
};

// The tests find switches through this table, so a switch added to the screen is covered once it
// has an entry here. Sections 4, 5 and 6 are absent because they hold the encoding, region and
// theme buttons instead.
const SettingRow kSwitchRows[] = {
    {startserverwithstartupKey, "startServerWithStartupSwitchCtl", 0, 0},
    {use_publicaccessKey, "usePublicHtmlSwitchCtl", 1, 0},
    {use_BonjourKey, "useBonjourSwitchCtl", 1, 2},
    {use_originalpictureKey, "usePictureOriginalSwitchCtl", 2, 0},
    {use_thumbnailpictureKey, "usePictureThumbnailSwitchCtl", 2, 2},
    {use_buruburuviewKey, "useBuruburuViewSwitchCtl", 3, 0},
    {use_camerarollKey, "cameraRollSwitchCtl", 7, 0},
    {use_locationKey, "getLocationWithStartupSwitchCtl", 8, 0},
    {use_sameAudioFileNameKey, "saveAudioSameFileNameSwitchCtl", 9, 0},
    {use_samePictureFileNameKey, "savePictureSameFileNameSwitchCtl", 9, 2},
    {use_sameVideoFileNameKey, "saveVideoSameFileNameSwitchCtl", 9, 4},
    {use_pushNotificationKey, "pushNotificationSwitchCtl", 10, 0},
    {use_copySampleFilesKey, "copySampleFilesSwitchCtl", 11, 0},
};

struct GeneralSettings : SettingsScreens {
    // Replaced by each open() and kept after the application is reset, so a test that loops has to
    // call open() again before it uses the screen.
    std::shared_ptr<PrefsViewController> prefs;

    // Settings and hooks that decide the starting state are set before this call. A later change
    // to a setting needs viewWillAppear() to show in the button titles.
    void open() {
        prefs = PrefsViewController::create();
        show(prefs);
    }
    // Brings the row into view, as a finger scrolling there would.
    void reveal(int section, int row) {
        prefs->tableView()->scrollToRow({section, row});
        driver.settle();
    }
    // The result tells whether the switch could be moved, not its new state. A switch that is off
    // limits gives false and leaves its setting alone.
    bool toggle(const SettingRow &r) {
        reveal(r.section, r.row);
        return driver.toggle(r.control);
    }
    // Falls back to the first entry, the startup switch, so that there is something to refer to
    // for any key. Callers pass keys that are in the table.
    static const SettingRow &rowOf(std::string_view key) {
        for (const SettingRow &r : kSwitchRows)
            if (r.key == key) return r;
        return kSwitchRows[0];
    }
};

TEST_F(GeneralSettings, TwelveSectionsWithTheirHeadersRowsAndHeights) {
    // Rows come in pairs, a control and then its caption, so the counts are even; MediaFileName's
    // 6 rows are three pairs. The 32 rows make 16 pairs: the 13 switches and the three picker
    // buttons.
    struct Row {
        const char *header;
        int rows;
        double captionHeight;
    } rows[] = {
        {"Startup", 2, 22},    {"WebServer", 4, 62},     {"Pictures", 4, 50},   {"Vibration", 2, 22},
        {"TextFile", 2, 46},   {"Option", 2, 50},        {"Theme", 2, 50},      {"CameraRoll", 2, 50},
        {"GPS", 2, 62},        {"MediaFileName", 6, 78}, {"PushNotification", 2, 62}, {"Sample", 2, 62},
    };
    open();
    TableView &table = *prefs->tableView();
    ASSERT_EQ(table.numberOfSections(), 12);
    for (int s = 0; s < 12; ++s) {
        SCOPED_TRACE(rows[s].header);
        EXPECT_EQ(table.numberOfRows(s), rows[s].rows);
        EXPECT_EQ(prefs->titleForHeader(table, s), localized(rows[s].header));
        for (int r = 0; r < rows[s].rows; ++r) {
            // Control rows have one fixed height and caption rows take the section's own. In
            // WebServer that gives 50, 62, 50, 62 for rows 0 to 3.
            EXPECT_EQ(table.rectForRow({s, r}).height(), r % 2 == 0 ? 50 : rows[s].captionHeight) << r;
            reveal(s, r);
            auto cell = table.cellAt({s, r});
            ASSERT_TRUE(cell);
            if (r % 2 == 0) {
                auto display = std::dynamic_pointer_cast<DisplayCell>(cell);
                ASSERT_TRUE(display) << r;
                EXPECT_NE(display->view(), nullptr) << "a setting row holds its control";
            } else {
                auto caption = std::dynamic_pointer_cast<SourceCell>(cell);
                ASSERT_TRUE(caption) << r;
                // A freshly made cell supplies the default font, so the check holds even if that
                // default changes. Captions before section 7 keep it; from CameraRoll onwards they
                // use size 12.
                const SourceCell plain(Rect(0, 0, 320, 44), kSourceCell_ID);
                EXPECT_EQ(caption->sourceLabel()->font.get(),
                          s >= 7 ? Font::system(12) : plain.sourceLabel()->font.get());
            }
        }
    }
}

TEST_F(GeneralSettings, EachSwitchShowsAndStoresItsOwnKey) {
    // Every switch starts from its key; no two share a key.
    std::vector<std::string_view> on = {use_BonjourKey, use_thumbnailpictureKey, use_copySampleFilesKey};
    for (std::string_view k : on) settings().setBool(k, true);
    // Set off explicitly, so the expected start state, worked out from the list above, doesn't
    // depend on what these two keys read as when unset.
    settings().setBool(use_buruburuviewKey, false);
    settings().setBool(use_pushNotificationKey, false);
    // Both types are offered, pictures first. Otherwise the picture or video file-name switch
    // would refuse to move and the toggle below would fail.
    settingsHooks().cameraMediaTypes = [] { return std::vector<std::string>{"public.image", "public.movie"}; };
    open();
    for (const SettingRow &r : kSwitchRows) {
        SCOPED_TRACE(r.control);
        const bool was = std::find(on.begin(), on.end(), r.key) != on.end();
        auto sw = prefs->switchFor(r.key);
        ASSERT_TRUE(sw);
        EXPECT_EQ(sw->on.get(), was);
        EXPECT_EQ(sw->accessibilityKey.get(), r.control);
        // The three switches that act beyond storing have tests of their own.
        if (r.key == use_publicaccessKey || r.key == use_camerarollKey || r.key == use_locationKey) continue;
        // A snapshot of the settings taken just before the toggle. Comparing the other keys with
        // it afterwards exposes a switch that writes to a neighbour's key, even if it writes its
        // own as well.
        std::map<std::string_view, bool> others;
        for (const SettingRow &other : kSwitchRows) others[other.key] = settings().boolForKey(other.key);
        ASSERT_TRUE(toggle(r));
        EXPECT_EQ(settings().boolForKey(r.key), !was);
        for (const SettingRow &other : kSwitchRows) {
            if (other.key == r.key) continue;
            EXPECT_EQ(settings().boolForKey(other.key), others[other.key]) << other.control;
        }
        // Toggling back tests the other direction and also restores the state that the remaining
        // switches are checked against.
        ASSERT_TRUE(toggle(r));
        EXPECT_EQ(settings().boolForKey(r.key), was);
        EXPECT_EQ(alertCount(), 0) << "storing alone raises nothing";
    }
}

// The two rules differ: pictures need "public.image" as the first type, while videos accept
// "public.movie" at any position. So {"public.movie", "public.image"} allows videos but not
// pictures, although both types are present.
TEST_F(GeneralSettings, SameNameSwitchesFollowWhatTheCameraOffers) {
    struct Row {
        std::vector<std::string> types;
        bool pictures, videos;
        const char *why;
    } rows[] = {
        {{}, false, false, "no camera: both stay off limits"},
        {{"public.image"}, true, false, "pictures only"},
        {{"public.image", "public.movie"}, true, true, "both"},
        {{"public.movie", "public.image"}, false, true, "pictures count only as the first type"},
        {{"public.movie"}, false, true, "movies only"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        settingsHooks().cameraMediaTypes = [&] { return r.types; };
        open();
        // One flag serves both checks: an allowed switch moves and its setting becomes true, a
        // forbidden one doesn't move and its setting stays false.
        EXPECT_EQ(toggle(rowOf(use_samePictureFileNameKey)), r.pictures);
        EXPECT_EQ(settings().boolForKey(use_samePictureFileNameKey), r.pictures);
        EXPECT_EQ(toggle(rowOf(use_sameVideoFileNameKey)), r.videos);
        EXPECT_EQ(settings().boolForKey(use_sameVideoFileNameKey), r.videos);
        EXPECT_TRUE(toggle(rowOf(use_sameAudioFileNameKey))) << "the recorder's switch always works";
        // The toggles start from off. If the picture key stayed true after "pictures only", the
        // toggle in the "both" round would turn it off, and the check that expects true would
        // fail.
        settings().removeObject(use_samePictureFileNameKey);
        settings().removeObject(use_sameVideoFileNameKey);
        settings().removeObject(use_sameAudioFileNameKey);
        Application::shared().reset();
    }
}

TEST_F(GeneralSettings, ButtonTitlesNameTheStoredChoice) {
    // The entries share one open screen, so their order matters: an entry without a title expects
    // the text left by the one before it. Region 7 follows region 2 and must still read "UK";
    // theme 6 follows theme 0 and must still read "NormalTheme".
    struct Row {
        std::string_view key;
        std::optional<int64_t> stored;
        const char *control;
        const char *title; // nothing: the title stays as it was
    } rows[] = {
        {connection_countryKey, 0, "changeQNServerButton", "Japan"},
        {connection_countryKey, 3, "changeQNServerButton", "China"},
        {connection_countryKey, 2, "changeQNServerButton", "UK"},
        {connection_countryKey, 7, "changeQNServerButton", nullptr},
        {select_themeKey, 5, "themePickerButton", "ZodidTheme"},
        {select_themeKey, 0, "themePickerButton", "NormalTheme"},
        {select_themeKey, 6, "themePickerButton", nullptr},
        {default_textencodingKey, std::nullopt, "encodingPickerButton", "NSUTF8StringEncoding"},
        {default_textencodingKey, 8, "encodingPickerButton", "NSShiftJISStringEncoding"},
        {default_textencodingKey, 21, "encodingPickerButton", "NSISO2022JPStringEncoding"},
        {default_textencodingKey, 3, "encodingPickerButton", "NSJapaneseEUCStringEncoding"},
        {default_textencodingKey, 30, "encodingPickerButton", "NSMacOSRomanStringEncoding"},
        {default_textencodingKey, 4, "encodingPickerButton", "NSUTF8StringEncoding"},
        {default_textencodingKey, 5, "encodingPickerButton", nullptr},
    };
    open();
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.key) + " " + (r.stored ? std::to_string(*r.stored) : "none"));
        // std::string is used because == between two const char pointers would compare addresses,
        // not text.
        auto button = r.control == std::string("changeQNServerButton") ? prefs->changeQNServerButton()
                      : r.control == std::string("themePickerButton")  ? prefs->themePickerButton()
                                                                        : prefs->encodingPickerButton();
        const std::string before = button->title.get();
        if (r.stored) settings().setInteger(r.key, *r.stored);
        else settings().removeObject(r.key);
        // The titles are refreshed when the screen appears. Calling this directly stands in for
        // returning from a picker, without pushing one for each entry.
        prefs->viewWillAppear(false);
        EXPECT_EQ(button->title.get(), r.title ? localized(r.title) : before);
    }
}

TEST_F(GeneralSettings, PickersPushedFromTheButtonsChangeTheirTitlesOnReturn) {
    settings().setInteger(select_themeKey, 0);
    open();
    reveal(6, 0);
    ASSERT_TRUE(driver.tap("themePickerButton"));
    auto *theme = dynamic_cast<ThemePickerViewController *>(nav->topViewController());
    ASSERT_NE(theme, nullptr);
    ASSERT_TRUE(driver.tapIndex("myPickerView", 3));
    // Choosing a theme raises the restart alert, which has to be closed before the way back is
    // tested. The encoding picker further down raises none.
    closeAlerts();
    ASSERT_TRUE(driver.back());
    EXPECT_EQ(prefs->themePickerButton()->title.get(), localized("IceTheme"));

    reveal(4, 0);
    ASSERT_TRUE(driver.tap("encodingPickerButton"));
    ASSERT_NE(dynamic_cast<PickerViewController *>(nav->topViewController()), nullptr);
    // Row 4 stores the number 30, and the button's title is found from that number, not from the
    // row. This checks that the picker and the settings screen agree on the mapping.
    ASSERT_TRUE(driver.tapIndex("myPickerView", 4));
    ASSERT_TRUE(driver.back());
    EXPECT_EQ(prefs->encodingPickerButton()->title.get(), localized("NSMacOSRomanStringEncoding"));

    reveal(5, 0);
    ASSERT_TRUE(driver.tap("changeQNServerButton"));
    EXPECT_EQ(nav->topViewController()->title.get(), localized("ConnectQNServer")) << "the region picker";
}

TEST_F(GeneralSettings, PublicAccessAsksForARestartExceptWhenTurnedOnInRegionThree) {
    // startOn is the state before the toggle, so false means the switch is being turned on. Just
    // the pair of region 3 and turning on sends a request; region 3 turned off still gives the
    // restart alert.
    struct Row {
        int64_t region;
        bool startOn;
        bool sends;
        const char *why;
    } rows[] = {
        {0, false, false, "on in Japan: restart alert"},
        {1, true, false, "off in the US: restart alert"},
        {3, true, false, "off in China: restart alert"},
        {3, false, true, "on in China: the information request, no alert"},
    };
    start();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        settings().setInteger(connection_countryKey, r.region);
        settings().setBool(use_publicaccessKey, r.startOn);
        open();
        ASSERT_TRUE(toggle(rowOf(use_publicaccessKey)));
        EXPECT_EQ(settings().boolForKey(use_publicaccessKey), !r.startOn);
        if (r.sends) {
            EXPECT_EQ(alertCount(), 0);
            // Takes the request off the double's queue, which the check after the loop relies on
            // when it expects to find none left.
            const json sent = service->wait("request");
            ASSERT_FALSE(sent.is_null());
            EXPECT_EQ(sent["call"], "cninfo");
        } else {
            EXPECT_EQ(topAlert(), localized("Information") + " / " + localized("NeedsRestart"));
        }
        closeAlerts();
        Application::shared().reset();
    }
    ::usleep(100000);
    // The pause of 100000 microseconds, a tenth of a second, gives a stray request time to arrive
    // before the queue is declared empty.
    EXPECT_TRUE(requests("cninfo").empty()) << "only the one request";
}

TEST_F(GeneralSettings, RegionInformationRequestIsAFormWithThePhoneNumberOrTheRelayAccount) {
    // Spaces and tabs are removed from the phone number: "+81 90 1234\t5678" becomes
    // "+819012345678". A number that is nothing but blanks ends up empty and counts as missing, so
    // it gives the relay account just as an absent key does. The suffix follows the device idiom.
    struct Row {
        const char *phone;
        const char *info;
        platform::Idiom idiom;
        const char *suffix;
    } rows[] = {
        {"+81 90 1234\t5678", "+819012345678", platform::Idiom::Phone, "iphone"},
        {" \t ", "egid0001", platform::Idiom::Tablet, "ipad"},
        {nullptr, "egid0001", platform::Idiom::Phone, "iphone"},
    };
    start();
    relayAccount().qnAccount = "egid0001";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.info);
        platform::Device::current().setIdiom(r.idiom);
        if (r.phone) {
            settings().setString(SBFormattedPhoneNumberKey, r.phone);
        } else {
            settings().removeObject(SBFormattedPhoneNumberKey);
        }
        open();
        prefs->sendCNInfo();
        const json sent = service->wait("request");
        ASSERT_FALSE(sent.is_null());
        EXPECT_EQ(sent["call"], "cninfo");
        // The whole object is compared, so an additional field would fail the test as well as a
        // wrong or missing one.
        EXPECT_EQ(sent["fields"], json({{"mail_addr", kMail}, {"password", kPassword}, {"suffix", r.suffix},
                                        {"info", r.info}}));
        // The fields above are already decoded. This looks at the raw body, where the password
        // must not appear as typed, since its & and = would break the form.
        EXPECT_EQ(sent["body"].get<std::string>().find(kPassword), std::string::npos)
            << "the password travels form-encoded";
        Application::shared().reset();
    }
}

TEST_F(GeneralSettings, RegionInformationRequestNeedsBothMailAndPassword) {
    start();
    for (std::string_view cleared : {email_preferenceKey, qnpassword_preferenceKey}) {
        // Both values are filled in again each round. Without that, the mail address cleared in
        // the first round would still be empty in the second, and the password's own check would
        // go untested.
        settings().setString(email_preferenceKey, kMail);
        settings().setString(qnpassword_preferenceKey, kPassword);
        settings().setString(cleared, "");
        open();
        prefs->sendCNInfo();
        Application::shared().reset();
    }
    // One complete request last: the first the double saw must be it.
    settings().setString(email_preferenceKey, kMail);
    settings().setString(qnpassword_preferenceKey, kPassword);
    open();
    prefs->sendCNInfo();
    // Requests arrive in order, so one sent with an empty mail address or password in the loop
    // would be returned here in place of the complete one, and a field check below would fail.
    const json first = service->wait("request");
    ASSERT_FALSE(first.is_null());
    EXPECT_EQ(first["fields"]["mail_addr"], kMail);
    EXPECT_EQ(first["fields"]["password"], kPassword);
}

TEST_F(GeneralSettings, RegionInformationReplyKeepsOnlyAnHttpsBrokerAndReportsRefusals) {
    struct Row {
        // The reply is read line by line. A "brk=" line is kept if its address is https and has no
        // blank in it, a line beginning with "err" raises the alert, and other lines are ignored.
        // The CR LF case needs the trailing CR removed, or it would be stored with the address.
        // "errors here" shows that a last line without a newline counts too.
        std::string reply;
        bool development;
        const char *broker; // stored under the set's key, or nothing
        bool alert;
        const char *why;
    } rows[] = {
        {"brk=https://cn.example/brk\nsuccess\n", false, "https://cn.example/brk", false, "production set"},
        {"brk=https://cn-dev.example/brk\n", true, "https://cn-dev.example/brk", false, "development set"},
        {"brk=https://cn.example/brk\r\nsuccess\r\n", false, "https://cn.example/brk", false, "CR LF lines"},
        {"brk=http://cn.example/brk\n", false, nullptr, false, "plain http is never kept"},
        {"brk=file:///etc/passwd\n", false, nullptr, false, "a file URL is never kept"},
        {"brk=https://cn.example/a b\n", false, nullptr, false, "a blank inside"},
        {"brk=\n", false, nullptr, false, "empty"},
        {"proxy=x\nsuccess\n", false, nullptr, false, "nothing to do"},
        {"err\n", false, nullptr, true, "refused"},
        {"errors here", false, nullptr, true, "a line beginning err"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        // Both keys are cleared, so a broker kept in an earlier round can't pass for this round's
        // result.
        settings().removeObject(broker_preferenceKey);
        settings().removeObject(dev_broker_preferenceKey);
        settings().setBool(usedevelopment_preferenceKey, r.development);
        open();
        // The reply is handed straight to the screen's handler, so this test needs no service and
        // no waiting.
        prefs->connectionDidFinishLoading(r.reply);
        const std::string_view used = r.development ? dev_broker_preferenceKey : broker_preferenceKey;
        const std::string_view other = r.development ? broker_preferenceKey : dev_broker_preferenceKey;
        EXPECT_EQ(settings().stringForKey(used).value_or("<none>"), r.broker ? r.broker : "<none>");
        // The development flag picks one key, and the other must stay untouched, or switching sets
        // would pick up the wrong broker.
        EXPECT_FALSE(settings().hasValue(other));
        if (r.alert) EXPECT_EQ(topAlert(), localized("Information") + " / " + localized("FailedSwitchedConnection"));
        else EXPECT_EQ(alertCount(), 0);
        Application::shared().reset();
    }
}

TEST_F(GeneralSettings, RegionInformationRoundTripThroughTheService) {
    // The three replies are used up in order, one for each time the switch is turned on: a broker
    // address, a refusal, and a connection closed without an answer.
    start({{"cninfo", {{{"reply", "brk=https://cn.example/brk\nsuccess\n"}}, {{"reply", "err\n"}}, {{"close", true}}}}});
    settings().setInteger(connection_countryKey, 3);
    open();
    ASSERT_TRUE(toggle(rowOf(use_publicaccessKey)));
    // The reply comes in through the run loop, so the test has to run it until the value is there;
    // reading the setting right after the toggle would be too early.
    runUntil([&] { return settings().hasValue(broker_preferenceKey); });
    EXPECT_EQ(settings().stringForKey(broker_preferenceKey).value_or(""), "https://cn.example/brk");

    // A request goes out only when the switch is turned on, so it's turned off first. The restart
    // alert from turning it off must be closed, or the wait for an alert below would end at once
    // on the wrong one.
    ASSERT_TRUE(toggle(rowOf(use_publicaccessKey)));
    closeAlerts(); // turning off asks for a restart
    ASSERT_TRUE(toggle(rowOf(use_publicaccessKey)));
    runUntil([&] { return alertCount() > 0; });
    EXPECT_EQ(topAlert(), localized("Information") + " / " + localized("FailedSwitchedConnection"));
    closeAlerts();

    ASSERT_TRUE(toggle(rowOf(use_publicaccessKey)));
    closeAlerts();
    ASSERT_TRUE(toggle(rowOf(use_publicaccessKey)));
    runUntil([&] { return requests("cninfo").size() >= 1; });
    // Nothing visible marks the end of a request without an answer, so the loop is run 40 times
    // with 5 ms pauses, about 200 ms in all, to let a wrongly raised alert appear.
    for (int i = 0; i < 40; ++i) {
        platform::RunLoop::main().runUntilIdle();
        ::usleep(5000);
    }
    EXPECT_EQ(alertCount(), 0) << "a request without an answer shows nothing";
    // The broker from the first reply is still there: neither the refusal nor the closed
    // connection removes it.
    EXPECT_EQ(settings().stringForKey(broker_preferenceKey).value_or(""), "https://cn.example/brk");
}

TEST_F(GeneralSettings, LocationOffRemovesThePagesAndCoordinatesAndOnStartsPublishing) {
    const std::string root = getPublicHtmlPath();
    std::filesystem::create_directories(root);
    write_file(root + "/location.html", "<html></html>");
    write_file(root + "/gps.xml", "<rss/>");
    // A neighbour that has nothing to do with the location pages. It must survive, which shows
    // that files are removed by name and the folder isn't emptied.
    write_file(root + "/index.html", "kept");
    settings().setBool(use_locationKey, true);
    settings().setFloat(latitude_valueKey, 35.6);
    settings().setFloat(longitude_valueKey, 139.7);
    int created = 0;
    // The hook only counts and writes no page. That is why the last switch-off in this test finds
    // neither files nor coordinates to remove.
    settingsHooks().createLocation = [&] { ++created; };
    open();
    ASSERT_TRUE(toggle(rowOf(use_locationKey)));
    EXPECT_FALSE(settings().boolForKey(use_locationKey));
    EXPECT_FALSE(std::filesystem::exists(root + "/location.html"));
    EXPECT_FALSE(std::filesystem::exists(root + "/gps.xml"));
    EXPECT_TRUE(std::filesystem::exists(root + "/index.html"));
    EXPECT_FALSE(settings().hasValue(latitude_valueKey));
    EXPECT_FALSE(settings().hasValue(longitude_valueKey));
    // The switch must accept touches once the removal is done; otherwise the next toggle couldn't
    // turn it on.
    EXPECT_TRUE(prefs->switchFor(use_locationKey)->userInteractionEnabled.get()) << "enabled again";
    EXPECT_EQ(created, 0);

    ASSERT_TRUE(toggle(rowOf(use_locationKey))) << "files already gone: no failure";
    EXPECT_TRUE(settings().boolForKey(use_locationKey));
    EXPECT_EQ(created, 1);
    ASSERT_TRUE(toggle(rowOf(use_locationKey)));
    EXPECT_FALSE(settings().boolForKey(use_locationKey)) << "off again with nothing to remove";
}

TEST_F(GeneralSettings, CameraRollOffRemovesTheMirrorWithoutFollowingLinks) {
    const std::string root = getPublicHtmlPath();
    const std::string mirror = root + "/cameraroll";
    // Holds the targets of the links, outside the public folder. If the removal followed a link,
    // these files would be the ones lost.
    TempDir outside;
    write_file(outside.file("keep.jpg"), "photo");
    std::filesystem::create_directories(outside.file("folder"));
    write_file(outside.file("folder/inner.jpg"), "photo");
    struct Row {
        const char *why;
        // Builds the folder layout for its round. The lambdas capture the mirror path and the
        // outside folder by reference, and both outlive the table.
        std::function<void()> make;
    } rows[] = {
        {"a mirror with files, a link to a file and a link to a folder",
         [&] {
             std::filesystem::create_directories(mirror + "/sub");
             write_file(mirror + "/a.jpg", "a");
             write_file(mirror + "/sub/b.jpg", "b");
             std::filesystem::create_symlink(outside.file("keep.jpg"), mirror + "/link.jpg");
             // This link lies one level down, so the rule is tested inside the recursion and not
             // just at the top of the mirror.
             std::filesystem::create_symlink(outside.file("folder"), mirror + "/sub/dirlink");
         }},
        {"the mirror itself a link to a folder",
         [&] {
             std::filesystem::create_directories(root);
             // Creating the link throws if the path exists, so this round depends on the one
             // before having removed the mirror completely.
             std::filesystem::create_directory_symlink(outside.file("folder"), mirror);
         }},
        {"no mirror at all", [] {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        r.make();
        settings().setBool(use_camerarollKey, true);
        open();
        ASSERT_TRUE(toggle(rowOf(use_camerarollKey)));
        EXPECT_FALSE(settings().boolForKey(use_camerarollKey));
        // symlink_status looks at the link itself. Plain exists() follows links, so a link left
        // behind with its target gone would wrongly count as removed.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mirror)));
        EXPECT_EQ(read_file(outside.file("keep.jpg")), "photo");
        // For a mirror that is itself a link, the link must go while the folder's content stays,
        // so the inner file is read back and not merely checked for presence.
        EXPECT_EQ(read_file(outside.file("folder/inner.jpg")), "photo");
        Application::shared().reset();
    }
}

TEST_F(GeneralSettings, RotatesEverywhereAndRedrawsItsRows) {
    open();
    EXPECT_TRUE(prefs->shouldAutorotateToInterfaceOrientation(Orientation::LandscapeLeft));
    EXPECT_TRUE(prefs->shouldAutorotateToInterfaceOrientation(Orientation::PortraitUpsideDown));
    // Holding the old cell keeps it alive through the rotation. A new cell therefore can't be
    // given the same address, and the comparison of pointers below is meaningful.
    auto before = prefs->tableView()->cellAt({0, 0});
    ASSERT_TRUE(driver.rotate(Orientation::LandscapeRight));
    auto after = prefs->tableView()->cellAt({0, 0});
    ASSERT_TRUE(before && after);
    EXPECT_NE(before, after) << "the rows are drawn again";
    EXPECT_GT(after->frame().width(), before->frame().width()) << "in the landscape width";
}

} // namespace

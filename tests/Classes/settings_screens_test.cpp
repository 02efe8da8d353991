// The settings screens and pickers driven as a finger would: what each row
// shows, what each control stores, and the alerts they raise.

#include "Classes/AppScreens.h"
#include "Classes/ImageSettingViewController.h"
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
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

using namespace platform::ui;
using namespace tarn;

namespace {

struct SettingsScreens : ::testing::Test {
    TempDir home;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    Driver driver;
    std::shared_ptr<NavigationController> nav;

    void SetUp() override {
        platform::AppPaths::setHome(home.path);
        platform::Defaults::standard().open(home.file("prefs.json"));
        platform::SecureStore::standard().open(home.file("Secure"));
        platform::Device::current().setIdiom(platform::Idiom::Phone);
        registerAppScreens();
        platform::RunLoop::main().setClock(clock);
        platform::RunLoop::main().adoptCurrentThread();
        Application::shared().reset();
    }
    void TearDown() override {
        platform::RunLoop::main().advance(20000);
        Application::shared().reset();
        nav.reset();
        platform::Device::current().setIdiom(platform::Idiom::Phone);
        platform::AppPaths::setHome("");
    }

    void show(std::shared_ptr<ViewController> screen) {
        nav = std::make_shared<NavigationController>(std::make_shared<ViewController>());
        Application::shared().setRootViewController(nav);
        nav->pushViewController(std::move(screen), false);
        driver.settle();
    }

    static Settings &settings() { return Settings::shared(); }
    static std::string topAlert() {
        AlertView *a = Application::shared().topAlert();
        return a ? a->title + " / " + a->message : "<no alert>";
    }
    static int alertCount() {
        int n = 0;
        for (const auto &v : Application::shared().alerts())
            if (dynamic_cast<AlertView *>(v.get())) ++n;
        return n;
    }
    static void closeAlerts() {
        while (AlertView *a = Application::shared().topAlert()) a->clickButton(0);
    }
};

// ---- encoding picker ----

TEST_F(SettingsScreens, EncodingWheelStartsOnTheStoredEncoding) {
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
        settings().removeObject(default_textencodingKey);
        if (r.stored) settings().setInteger(default_textencodingKey, *r.stored);
        auto picker = PickerViewController::create();
        show(picker);
        EXPECT_EQ(picker->pickerView()->selectedRow(), r.row);
        EXPECT_EQ(picker->title.get(), localized("TextFileEncoding"));
        EXPECT_EQ(settings().hasValue(default_textencodingKey), r.stored.has_value())
            << "showing the wheel stores nothing";
        Application::shared().reset();
    }
}

TEST_F(SettingsScreens, EncodingRowStoresItsEncodingNumberAtOnce) {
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
        ASSERT_TRUE(driver.tapIndex("myPickerView", r.row));
        EXPECT_EQ(settings().integerForKey(default_textencodingKey), r.stored);
        EXPECT_EQ(alertCount(), 0);
    }
    EXPECT_FALSE(driver.tapIndex("myPickerView", 5)) << "no row past the last";
    EXPECT_EQ(settings().integerForKey(default_textencodingKey), 3);
}

TEST_F(SettingsScreens, PickersTurnTheBarBlackAndGiveItsColourBack) {
    const Color own{0.2, 0.4, 0.6, 1};
    show(std::make_shared<ViewController>());
    nav->navigationBar()->backgroundColor = own;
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
    EXPECT_EQ(wheel.y(), window.height() - 40 - 44 - wheel.height());
}

// ---- theme picker ----

TEST_F(SettingsScreens, ThemeRowIsStoredAndTheRestartAlertShowsEveryTime) {
    settings().setInteger(select_themeKey, 2);
    auto picker = ThemePickerViewController::create();
    show(picker);
    EXPECT_EQ(picker->pickerView()->selectedRow(), 2) << "starts on the stored theme";
    EXPECT_TRUE(picker->hidesBottomBarWhenPushed);
    const char *keys[] = {"NormalTheme", "DarkTheme", "WhiteTheme", "IceTheme", "TarnwickTheme", "ZodidTheme"};
    for (int row : {5, 0, 4, 4, 1, 3, 2}) {
        SCOPED_TRACE(row);
        EXPECT_EQ(picker->pickerView()->titleForRow(row), localized(keys[row]));
        ASSERT_TRUE(driver.tapIndex("myPickerView", row));
        EXPECT_EQ(settings().integerForKey(select_themeKey), row);
        EXPECT_EQ(topAlert(), localized("Info") + " / " + localized("NeedsRestart"))
            << "also when the same row is chosen again";
        EXPECT_EQ(alertCount(), 1);
        closeAlerts();
    }
}

TEST_F(SettingsScreens, ThemeWheelStartsAtTheTopForAStoredValueOutOfRange) {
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
    ImageSettingViewController *last = nullptr;
    void imageSettingViewControllerDidFinish(ImageSettingViewController &c) override {
        ++finished;
        last = &c;
    }
};

TEST_F(SettingsScreens, PictureSizeRowsStoreTheirIndexAndOnlyFullSizeWarns) {
    settings().setInteger(photosize_preferenceKey, 3);
    auto screen = ImageSettingViewController::create();
    show(screen);
    EXPECT_EQ(screen->pickerView()->selectedRow(), 3);
    const std::vector<std::string> texts = driver.visibleTexts();
    for (const char *key : {"ImageSetting", "ImageSize", "SaveToCameraRoll", "OK"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), localized(key)), texts.end()) << key;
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
        closeAlerts();
    }
}

TEST_F(SettingsScreens, CameraRollSegmentsStoreTheirIndex) {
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
    ASSERT_TRUE(driver.tap("closeButton"));
    EXPECT_EQ(counter->finished, 2);
    EXPECT_EQ(counter->last, screen.get());
}

} // namespace

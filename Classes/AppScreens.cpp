/*
 * Holds the table that ties each screen's name to its layout builders and to a function that makes
 * its controller. At start-up registerAppScreens walks the table to register the layouts, then
 * hands makeScreen and a few other makers to the code that opens screens. From then on a screen is
 * made by looking its name up in the same table, so adding a row is enough for both its layout and
 * its controller. Controllers are made only on request, and none is kept here.
 */
#include "Classes/AppScreens.h"
#include "Classes/Sharing/RelayMail.h"

#include "Classes/Audio/AudioRecViewController.h"
#include "Classes/GestureTestViewController.h"
#include "Classes/ImageSettingViewController.h"
#include "Classes/PickerViewController.h"
#include "Classes/PreferenceViewController.h"
#include "Classes/PrefsViewController.h"
#include "Classes/ThemePickerViewController.h"
#include "Classes/AccountSettingViewController.h"
#include "Classes/Audio/PlayMusicViewController.h"
#include "Classes/Audio/iPodPlayListViewController.h"
#include "Classes/ConnectionPickerViewController.h"
#include "Classes/PlimsyAccountSettingViewController.h"
#include "Classes/ClientFile/FileListSending.h"
#include "Classes/ClientFile/FileListViewController.h"
#include "Classes/ClientFile/PDFFileViewController.h"
#include "Classes/Media/PlimsyViewController.h"
#include "Classes/ClientFile/ViewerScreens.h"
#include "Classes/Media/MusicSearchViewController.h"
#include "Classes/Media/PhotoFrameViewController.h"
#include "Classes/ScreenOpener.h"
#include "Classes/ScreenTestViewController.h"
#include "Classes/SelectDeviceViewController.h"
#include "Classes/SelectDirectoryViewController.h"
#include "Classes/SelectFolderViewController.h"
#include "Classes/SetupAccountViewController.h"
#include "Classes/SignupLastViewController.h"
#include "Classes/SignupViewController.h"
#include "Classes/Sharing/TwitterPrefsViewController.h"
#include "Classes/Sharing/TwitterScreens.h"
#include "Classes/Sharing/WebKitViewController.h"
#include "Classes/Sharing/AppsWebViewController.h"
#include "Classes/Settings.h"
#include "Classes/AboutViewController.h"
#include "Classes/InfoScreens.h"
#include "Classes/ClientFile/CautionViewController.h"
#include "Classes/Media/CameraSettingViewController.h"

namespace tarn {

namespace {
// Screens that build their views in code have no layout of their own: a
// plain view stands in for anyone who loads one by name.
std::shared_ptr<platform::ui::View> builtInCode(const platform::ui::Rect &frame) {
    // Used for the phone entry of rows whose controller sets up its own view, because registration
    // takes a phone builder from every row without testing it. The view is empty and has just the
    // frame asked for.
    return platform::ui::make<platform::ui::View>(frame);
}
} // namespace

// Serves both registration and lookup, so the two can't disagree on a name. In a row, a tablet
// entry of {} or nullptr means the same: no builder. Names should stay unique, as a lookup stops
// at the first row that matches.
const std::vector<AppScreen> &appScreens() {
    // Built on the first call rather than before main, and once only, even if two threads call at
    // the same time. The functions in the rows capture nothing, so building the table makes no
    // controller and reads no setting.
    static const std::vector<AppScreen> screens = {
        {"ScreenTestViewController", ScreenTestViewController::phoneLayout, ScreenTestViewController::tabletLayout,
         [] { return ScreenTestViewController::create(); }},
        {"GestureTestViewController", GestureTestViewController::phoneLayout, nullptr,
         [] { return GestureTestViewController::create(); }},
        // Signup and the account.
        {"SignupViewController", SignupViewController::phoneLayout, SignupViewController::tabletLayout,
         [] { return SignupViewController::create(); }},
        {"SignupLastViewController", SignupLastViewController::phoneLayout, SignupLastViewController::tabletLayout,
         [] { return SignupLastViewController::create(); }},
        {"SetupAccountViewController", SetupAccountViewController::phoneLayout,
         SetupAccountViewController::tabletLayout, [] { return SetupAccountViewController::create(); }},
        {"AccountSettingViewController", AccountSettingViewController::phoneLayout, {},
         [] { return AccountSettingViewController::create(); }},
        {"ConnectionPickerViewController", ConnectionPickerViewController::phoneLayout, {},
         [] { return ConnectionPickerViewController::create(); }},
        // The photo-sharing target and its pickers.
        {"PlimsyAccountSettingViewController", PlimsyAccountSettingViewController::phoneLayout,
         PlimsyAccountSettingViewController::tabletLayout, [] { return PlimsyAccountSettingViewController::create(); }},
        {"SelectDeviceViewController", SelectDeviceViewController::phoneLayout, {},
         [] { return SelectDeviceViewController::create(); }},
        {"SelectFolderViewController", SelectFolderViewController::phoneLayout, {},
         [] { return SelectFolderViewController::create(); }},
        {"SelectDirectoryViewController", SelectDirectoryViewController::phoneLayout,
         SelectDirectoryViewController::tabletLayout, [] { return SelectDirectoryViewController::create(); }},
        {"PDFFileViewController", PDFFileViewController::phoneLayout, PDFFileViewController::tabletLayout,
         [] { return PDFFileViewController::create(); }},
        {"AudioRecViewController", AudioRecViewController::phoneLayout, AudioRecViewController::tabletLayout,
         [] { return AudioRecViewController::create(); }},
        // Posting and web pages.
        {"SendTwitterViewController", SendTwitterViewController::phoneLayout, SendTwitterViewController::tabletLayout,
         [] { return SendTwitterViewController::create(); }},
        {"TwitterTLViewController", TwitterTLViewController::phoneLayout, {},
         [] { return TwitterTLViewController::create(); }},
        {"TwitterAuthViewController", TwitterAuthViewController::phoneLayout, {},
         [] { return TwitterAuthViewController::create(); }},
        {"TwitterPrefsViewController", TwitterPrefsViewController::phoneLayout,
         TwitterPrefsViewController::tabletLayout, [] { return TwitterPrefsViewController::create(); }},
        {"WebKitViewController", WebKitViewController::phoneLayout, {}, [] { return WebKitViewController::create(); }},
        // The browser takes its address and loading type from its settings.
        {"AppsWebViewController", builtInCode, {},
         [] {
             // Kept under its own type until both setters have run, since the row's function
             // returns only a pointer to the base controller.
             auto browser = AppsWebViewController::create();
             // Read each time a browser is made, not when the table is built: a changed address or
             // loading type shows in the next browser, while one already made keeps what it was
             // given.
             Settings &settings = Settings::shared();
             // With no address stored, the browser gets an empty string.
             browser->setUrlString(settings.stringForKey(apps_web_urlKey).value_or(""));
             // Only a stored 1 gives type 1; every other number becomes 0, so a stored 2 or -1
             // gives 0.
             browser->setLoadingType(settings.integerForKey(apps_web_loading_typeKey) == 1 ? 1 : 0);
             return browser;
         }},
        {"MusicSearchViewController", MusicSearchViewController::phoneLayout, {},
         [] { return MusicSearchViewController::create(); }},
        {"PhotoFrameViewController", PhotoFrameViewController::phoneLayout, {},
         [] { return PhotoFrameViewController::create(); }},
        {"PhotoFramePrefViewController", PhotoFramePrefViewController::phoneLayout, {},
         [] { return PhotoFramePrefViewController::create(); }},
        // Settings: pickers.
        {"PickerViewController", PickerViewController::phoneLayout, {}, [] { return PickerViewController::create(); }},
        {"ThemePickerViewController", ThemePickerViewController::phoneLayout, {},
         [] { return ThemePickerViewController::create(); }},
        {"ImageSettingViewController", ImageSettingViewController::phoneLayout, {},
         [] { return ImageSettingViewController::create(); }},
        // Settings: the menu and the general settings.
        {"PreferenceViewController", builtInCode, {}, [] { return PreferenceViewController::create(); }},
        {"PrefsViewController", builtInCode, {}, [] { return PrefsViewController::create(); }},
        {"PlimsyViewController", PlimsyViewController::phoneLayout, PlimsyViewController::tabletLayout,
         [] { return PlimsyViewController::create(); }},
        {"FileListViewController", FileListViewController::phoneLayout, {},
         [] { return FileListViewController::create(); }},
        // Music: the playlists, a playlist's songs, the music folder and its help.
        {"iPodPlayListViewController", iPodPlayListViewController::phoneLayout, {},
         [] { return iPodPlayListViewController::create(); }},
        {"iPodSongListViewController", iPodSongListViewController::phoneLayout, {},
         [] { return iPodSongListViewController::create(); }},
        {"PlayMusicViewController", PlayMusicViewController::phoneLayout, {},
         [] { return PlayMusicViewController::create(); }},
        {"CautionMusicFolderViewController", CautionMusicFolderViewController::phoneLayout, {},
         [] { return CautionMusicFolderViewController::create(); }},
        // Information screens and the camera's own settings.
        {"AboutViewController", builtInCode, {}, [] { return AboutViewController::create(); }},
        {"InfoViewController", InfoViewController::phoneLayout, {}, [] { return InfoViewController::create(); }},
        {"CautionViewController", CautionViewController::phoneLayout, {},
         [] { return CautionViewController::create(); }},
        {"BluetoothInstViewController", BluetoothInstViewController::phoneLayout, {},
         [] { return BluetoothInstViewController::create(); }},
        {"MachiukeViewController", MachiukeViewController::phoneLayout, {},
         [] { return MachiukeViewController::create(); }},
        {"MyLocationViewController", MyLocationViewController::phoneLayout, {},
         [] { return MyLocationViewController::create(); }},
        {"MyTabBarController", builtInCode, {}, [] { return MyTabBarController::create(); }},
        {"AdViewController", AdViewController::phoneLayout, {}, [] { return AdViewController::create(); }},
        {"CameraSettingViewController", builtInCode, {}, [] { return CameraSettingViewController::create(); }},
    };
    // The table lives until the program ends, so callers may keep the reference or pointers to its
    // rows.
    return screens;
}

// Has to run before any code loads a layout by name or asks for a screen through the makers set
// here.
void registerAppScreens() {
    for (const auto &s : appScreens()) {
        // The phone builder is passed on as it is, so each row needs one.
        platform::ui::registerLayout(s.name, s.phone);
        // SignupViewController, for example, is registered a second time as
        // "SignupViewController-iPad". A row without a tablet builder adds nothing under the
        // longer name. The std::string is needed because a C string and a literal can't be joined
        // with +.
        if (s.tablet) platform::ui::registerLayout(std::string(s.name) + "-iPad", s.tablet);
    }
    // Screens their openers make with a file, not from the table.
    registerViewerScreens();
    // Passed as a function, so the code that opens screens by name needs neither this table nor
    // the headers of the screens.
    setScreenMaker(makeScreen);
    // The file list opens the music folder's help screen for the folder tapped.
    setMusicFolderHelpMaker([](const std::string &folder) -> std::shared_ptr<platform::ui::ViewController> {
        // Made anew for each call, so two folders never share a help screen.
        auto help = CautionMusicFolderViewController::create();
        // Set before the screen is handed over, so whoever shows it gets one that already knows
        // its folder.
        help->setFilePath(folder);
        return help;
    });
    installSharingSendHooks();
}

// Walks the rows in order and compares the whole name, case included. Only the plain name is
// found: "SignupViewController" gives a controller, while "SignupViewController-iPad" names a
// layout and gives none. Each call makes a new controller, which belongs to the caller.
std::shared_ptr<platform::ui::ViewController> makeScreen(const std::string &name) {
    for (const auto &s : appScreens())
        if (name == s.name) return s.create();
    // An unknown or empty name ends here with a null pointer and no other report, so the caller
    // has to test the result before using it.
    return nullptr;
}

} // namespace tarn

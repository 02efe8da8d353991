/*
 * Runs the app's top screen: it builds the layout, reflects server, network and exchange state,
 * opens the other screens, and carries out downloads and tweets. viewDidLoad finds the views by
 * key, binds their actions and registers observers, whose handlers post to the main loop before
 * they touch a view. Titles, colours and pictures are worked out again from the app delegate, the
 * settings and gThemeItem at each change. Downloads run on one worker thread that the destructor
 * cancels and joins, while handOffs_ and tweetFetches_ keep late callbacks from reaching a
 * controller that has gone.
 */
#include "Classes/Start/MainViewController.h"

#include "Classes/Sharing/ProximityExchange.h"

#include "Classes/AccountService.h"
#include "Classes/AppScreens.h"
#include "Classes/ClientFile/FileListScreens.h"
#include "Classes/GeneratedPages.h"
#include "Classes/ServedPaths.h"
#include "Classes/ServedTree.h"
#include "Classes/Settings.h"
#include "Classes/TemplateText.h"
#include "Classes/ScreenParts.h"
#include "Classes/Sharing/SchemeDownload.h"
#include "Classes/Sharing/TwitterScreens.h"
#include "platform/fs/FileSystem.h"
#include "platform/net/FileDownload.h"
#include "Classes/Start/SettingsListViewController.h"
#include "Classes/Start/iPhoneWebAppDelegate.h"
#include "Classes/Theme.h"
#include "platform/core/Bundle.h"
#include "platform/core/Device.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/net/Reachability.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

#include <cstdio>
#include <ctime>

namespace tarn {

using namespace platform::ui;

namespace {

// The exchange's text: "TurnOnBumpMode", or while connected "ConnectedBumpMode"
// with the peer's name in its "%@" (put in as it is, never read as a format).
std::string bumpText() {
    auto *delegate = appDelegate();
    // Without an app delegate the exchange counts as not connected.
    const std::optional<std::string> peer = delegate ? delegate->bumpPeerName() : std::nullopt;
    return peer ? fillPlaceholders(localized("ConnectedBumpMode"), {*peer}) : localized("TurnOnBumpMode");
}

bool isTablet() { return platform::Device::current().idiom() == platform::Idiom::Tablet; }

// The buttons of the phone layout: localization key, action.
struct ButtonRow {
    // One string does three jobs: it is localized for the title, set as the button's accessibility
    // key, and used by viewDidLoad to find the button again.
    const char *key;
    void (MainViewController::*action)();
};
// The order is the order on screen, four to a row from the left. The row count follows from the
// size of this table: a ninth entry would add a third row and make the list 46 points shorter.
const ButtonRow kButtons[] = {
    {"CameraButton", &MainViewController::pushCameraButton},
    {"MusicButton", &MainViewController::pushMusicButton},
    {"RecorderButton", &MainViewController::pushRecordButton},
    {"PhotoFrameButton", &MainViewController::pushStartPhotoFrame},
    {"TwitterButton", &MainViewController::sendTwtter},
    {"BluetoothButton", &MainViewController::pushBluetoothButton},
    {"SettingsButton", &MainViewController::pushPreferenceButton},
    {"StandbyButton", &MainViewController::viewScreenSaver},
};

std::shared_ptr<Button> layoutButton(const char *key, const Rect &frame) {
    auto b = make<Button>(frame);
    b->title = localized(key);
    b->accessibilityKey = key;
    return b;
}

// Stacks the screen in bands: the status picture, on the tablet a band of labels and the exchange
// button, then the list, and the buttons at the bottom. The list gets whatever height is left
// between the others. The views are added straight to the root because outlet searches no deeper.
std::shared_ptr<View> mainLayout(const Rect &frame, bool tablet) {
    auto root = make<View>(frame);
    root->backgroundColor = {0.1, 0.1, 0.12, 1};
    const double w = frame.width(), h = frame.height();
    auto bg = make<ImageView>(Rect(0, 0, w, h));
    bg->accessibilityKey = "bgImageView";
    bg->autoresizingMask = FlexibleWidth | FlexibleHeight;
    root->addSubview(bg);
    const double statusHeight = tablet ? 200 : 96;
    // Centred, with 6 points free above and below. On a phone 320 wide x is (320 - 240) / 2 = 40,
    // and the height is 96 - 12 = 84.
    auto status = make<ImageView>(Rect((w - (tablet ? 320 : 240)) / 2, 6, tablet ? 320 : 240, statusHeight - 12));
    status->accessibilityKey = "netStatImageView";
    status->autoresizingMask = FlexibleLeftMargin | FlexibleRightMargin;
    root->addSubview(status);
    double top = statusHeight;
    if (tablet) {
        auto label = [&](const char *key, const Rect &r) {
            auto l = make<Label>(r);
            l->accessibilityKey = key;
            l->textAlignment = TextAlignment::Center;
            l->textColor = Color::white();
            l->autoresizingMask = FlexibleLeftMargin | FlexibleWidth | FlexibleRightMargin;
            root->addSubview(l);
        };
        label("connectionStatusLabel", Rect(0, top, w, 28));
        label("myServerLabel", Rect(20, top + 34, w / 2 - 30, 28));
        label("loginLabel", Rect(w / 2 + 10, top + 34, w / 2 - 30, 28));
        auto bump = make<Button>(Rect(w / 2 - 150, top + 70, 300, 44));
        bump->accessibilityKey = "bumpButton_iPad";
        bump->autoresizingMask = FlexibleLeftMargin | FlexibleRightMargin;
        root->addSubview(bump);
        // The labels and the button take 124 points, so the tablet's list begins at 200 + 124 =
        // 324, against 96 on the phone.
        top += 124;
    }
    const int perRow = 4;
    const double buttonHeight = 40, gap = 6;
    // Integer division rounded up: eight buttons give (8 + 3) / 4 = 2 rows, nine would give 3.
    const int rows = (static_cast<int>(std::size(kButtons)) + perRow - 1) / perRow;
    // Counted up from the bottom edge. With h = 416 and two rows of 46 points, the buttons begin
    // at 324 and a phone's list is 324 - 96 = 228 high.
    const double buttonsTop = h - rows * (buttonHeight + gap);
    auto table = make<TableView>(Rect(0, top, w, buttonsTop - top), TableStyle::Grouped);
    table->accessibilityKey = "myTableView";
    table->autoresizingMask = FlexibleWidth | FlexibleHeight;
    root->addSubview(table);
    // Four buttons need five gaps, counting both edges. With w = 320 this is (320 - 30) / 4 =
    // 72.5, and the last button ends at 6 + 3 * 78.5 + 72.5 = 314, which leaves 6 at the right.
    const double bw = (w - gap * (perRow + 1)) / perRow;
    // Turned, the buttons keep to the bottom and share the width; the list
    // takes the height that is left.
    for (size_t i = 0; i < std::size(kButtons); ++i) {
        // Button 5, for instance, gets row 1 and column 1, so with bw = 72.5 its x is 6 + 78.5 =
        // 84.5.
        const int row = static_cast<int>(i) / perRow, col = static_cast<int>(i) % perRow;
        auto button = layoutButton(kButtons[i].key, Rect(gap + col * (bw + gap), buttonsTop + row * (buttonHeight + gap),
                                                         bw, buttonHeight));
        button->autoresizingMask = FlexibleLeftMargin | FlexibleWidth | FlexibleRightMargin | FlexibleTopMargin;
        root->addSubview(button);
    }
    return root;
}

// Looks at direct children alone and gives null when the key is missing or belongs to a view of
// another type. The tablet's labels are missing on the phone, so whoever uses an outlet has to
// check it first.
template <class T> std::shared_ptr<T> outlet(View &root, const std::string &key) {
    for (auto &s : root.subviews())
        if (s->accessibilityKey == key) return std::dynamic_pointer_cast<T>(s);
    return nullptr;
}

} // namespace

std::shared_ptr<View> MainViewController::phoneLayout(const Rect &frame) { return mainLayout(frame, false); }
std::shared_ptr<View> MainViewController::tabletLayout(const Rect &frame) { return mainLayout(frame, true); }

// Writes the defaults that later reads rely on. hasValue tells a setting that was never stored
// from one the user turned off, so a stored false survives. gThemeItem is loaded here because the
// pictures and cells drawn later take their theme from it.
MainViewController::MainViewController() {
    tabImage = "btn_Top.png";
    auto &settings = Settings::shared();
    if (!settings.hasValue(use_buruburuviewKey)) settings.setBool(use_buruburuviewKey, true);
    if (!settings.hasValue(select_themeKey)) {
        settings.setInteger(select_themeKey, 1);
        gThemeItem = 1;
    } else {
        gThemeItem = static_cast<int>(settings.integerForKey(select_themeKey));
    }
    if (!settings.hasValue(use_pushNotificationKey)) settings.setBool(use_pushNotificationKey, true);
}

std::shared_ptr<MainViewController> MainViewController::create() { return std::make_shared<MainViewController>(); }

// The order matters. Observers and timer go first, so neither starts new work on an object being
// destroyed. The cancel flag is raised before the join, so that the worker's next progress call
// ends the transfer instead of the join waiting for the whole file. The join itself is required:
// the worker uses members of this object, and destroying a joinable std::thread ends the program.
MainViewController::~MainViewController() {
    if (observing_) platform::NotificationCenter::defaultCenter().removeObserver(this);
    stopPolingTimer();
    if (downloadCancel_) downloadCancel_->store(true);
    if (downloadThread_.joinable()) downloadThread_.join();
}

void MainViewController::loadView() {
    Rect frame = Application::shared().window()->bounds();
    frame = Rect(0, 0, frame.width(), frame.height() - 44); // below the navigation bar
    setView(loadLayout("MainViewController", frame));
}

// The steps build on one another: the views are found before anything sets them, the observers are
// in place before work begins, and the status picture and the list are drawn at the end. Outlets
// that the layout lacks stay null and are passed over.
void MainViewController::viewDidLoad() {
    // 1. Titles and bar buttons.
    title = localized("KVX");
    navigationItem.title = localized("Top");
    navigationItem.rightBarButtonItem =
        std::make_shared<BarButtonItem>(localized(startControlTitle()), [this] { pushStartButton(); });
    navigationItem.leftBarButtonItem = std::make_shared<BarButtonItem>(localized("Info"), [this] { pushInfoButton(); });
    tintBar();

    View &root = *view();
    myTableView_ = outlet<TableView>(root, "myTableView");
    bgImageView_ = outlet<ImageView>(root, "bgImageView");
    netStatImageView_ = outlet<ImageView>(root, "netStatImageView");
    connectionStatusLabel_ = outlet<Label>(root, "connectionStatusLabel");
    myServerLabel_ = outlet<Label>(root, "myServerLabel");
    loginLabel_ = outlet<Label>(root, "loginLabel");
    bumpButton_iPad_ = outlet<Button>(root, "bumpButton_iPad");
    // The same table that made the buttons now finds them by key and binds their actions; a button
    // missing from the layout is skipped.
    for (const auto &b : kButtons)
        if (auto button = outlet<Button>(root, b.key)) {
            auto action = b.action;
            button->action = [this, action](Button &) { (this->*action)(); };
        }
    if (myTableView_) {
        myTableView_->dataSource = std::dynamic_pointer_cast<TableDataSource>(shared_from_this());
        myTableView_->delegate = std::dynamic_pointer_cast<TableDelegate>(shared_from_this());
    }

    // 2. Orientation and background.
    interfaceOrientation_ = Application::shared().orientation();
    setBackGroundImage();

    // 3. Tablet labels.
    if (bumpButton_iPad_) {
        bumpButton_iPad_->title = localized("TurnOnBumpMode");
        bumpButton_iPad_->action = [this](Button &) { push_BumpButton(); };
    }
    if (myServerLabel_) myServerLabel_->text = localized("MyiPhone");
    if (loginLabel_) loginLabel_->text = localized("FileManager");

    // 4. Observers; server threads post, so each hands its work to the main loop.
    observing_ = true;
    auto &center = platform::NotificationCenter::defaultCenter();
    center.addObserver(this, std::string(kChangeToLogoutButtonNotification),
                       [this](const platform::Notification &) { changeToLogoutButton(); });
    center.addObserver(this, std::string(kChangeToLoginButtonNotification),
                       [this](const platform::Notification &) { changeToLoginButton(); });
    center.addObserver(this, std::string(kServerRunningChangedNotification), [this](const platform::Notification &) {
        platform::RunLoop::main().post(handOffs_, [this] { setRightButtonTitle(startControlTitle()); });
    });
    center.addObserver(this, std::string(kGetAccessConnectionNotification),
                       [this](const platform::Notification &) { getAccessedImage(); });
    center.addObserver(this, platform::net::kReachabilityChangedNotification,
                       [this](const platform::Notification &) { reachabilityChanged(); });
    center.addObserver(this, std::string(kBumpStatusChangedNotification),
                       [this](const platform::Notification &) { reloadBumpButtonStatus(); });
    center.addObserver(this, std::string(kBumpFileDownloadNotification), [this](const platform::Notification &n) {
        // The address is copied out before the hand-off, because the posted function runs after
        // this handler, and perhaps the notification, has ended.
        const std::string url = n.stringValue(std::string(kBumpFileDownloadURLKey));
        platform::RunLoop::main().post(handOffs_, [this, url] { downloadFile(url); });
    });

    // 5. The served folders and the password file.
    setupDefaultFolders();

    // 6. The camera-roll mirror.
    auto &settings = Settings::shared();
    if (settings.boolForKey(use_camerarollKey)) importCameraRoll(relayAccount().lmHost);

    // 7. A URL handed to the app waits for the user's answer.
    if (auto url = settings.stringForKey(handleOpenURLKey); url && !url->empty()) {
        auto alert = make<AlertView>("", localized("DoYouDownloadFile"),
                                     std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this()), localized("Cancel"),
                                     std::vector<std::string>{localized("OK")});
        alert->tag = kDownloadQuestionTag;
        alert->show();
    }

    // 8. The periodic tweets.
    sendTwitter();

    // 9. A file opened in from another app.
    if (auto name = settings.stringForKey(launch_fileNameKey); name && !name->empty()) {
        // Removed before the file is opened, so one file handed in leads to one opening and not to
        // another at the next launch. An entry that is there but empty is cleared by the branch
        // below.
        settings.removeObject(launch_fileNameKey);
        progressAlert_ = make<AlertView>(localized("Opening file..."), *name,
                                         std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this()), localized("OK"));
        progressAlert_->tag = kOpeningFileTag;
        progressAlert_->show();
        // The delay leaves the alert on screen for a moment; launch_file then takes it down and
        // pushes the folder.
        platform::RunLoop::main().postAfter(kLaunchFileDelayMs, handOffs_, [this] { launch_file(); });
    } else if (settings.hasValue(launch_fileNameKey)) {
        settings.removeObject(launch_fileNameKey);
    }

    setStatusImage(interfaceOrientation_);
    if (myTableView_) myTableView_->reloadData();
}

// A connected peer wins over the theme: with theme 4 the bar is orange, but red as long as the
// peer is there. Themes other than 4 and 5 keep the black style. It has to be called again when
// the exchange changes, which reloadBumpButtonStatus does.
void MainViewController::tintBar() {
    auto *nav = navigationController();
    if (!nav || !nav->navigationBar()) return;
    // While a proximity exchange is connected the bar is red.
    auto *delegate = appDelegate();
    Color tint{0.05, 0.05, 0.05, 1}; // black style
    if (delegate && delegate->bumpPeerName()) tint = {1.0, 0.0, 0.0, 1};
    else if (gThemeItem == 4) tint = {1.0, 0.5, 0.0, 1};
    else if (gThemeItem == 5) tint = {1.0, 0.6, 0.8, 1};
    nav->navigationBar()->backgroundColor = tint;
}

// With a theme the list is made clear so that the picture behind it shows; theme 0 has no picture.
// The tablet's background is left to setStatusImage, since there it depends on the orientation.
void MainViewController::setBackGroundImage() {
    if (gThemeItem > 0 && myTableView_) myTableView_->backgroundColor = Color::clear();
    if (!isTablet() && bgImageView_)
        bgImageView_->image = gThemeItem > 0 ? themePicture(gThemeItem, "gradientBackground.png") : std::string();
}

void MainViewController::willRotateToInterfaceOrientation(Orientation orientation) {
    // Remembered because reachabilityChanged redraws the status later, with no orientation of its
    // own to go by.
    interfaceOrientation_ = orientation;
    setStatusImage(orientation);
}

// Chooses the still picture and the animation frames from the connection kind, where 1 is shown as
// 3G, 2 as Wi-Fi and anything else as no connection. It stops a running animation but starts none:
// getAccessedImage does that when the server is accessed. It must run again after a turn or a
// network change.
void MainViewController::setStatusImage(Orientation orientation) {
    if (!netStatImageView_) return;
    ImageView &status = *netStatImageView_;
    status.stopAnimating();
    const int kind = appDelegate() ? appDelegate()->internetConnectionStatus : 0;
    const bool portrait = !isLandscape(orientation);
    std::string still;
    std::vector<std::string> frames;
    if (isTablet()) {
        if (kind == 1 || kind == 2) {
            still = "Connection_on.png";
            frames = {"Connection_on.png", "Connection_Work1.png", "Connection_Work2.png", "Connection_Work3.png"};
            if (connectionStatusLabel_) connectionStatusLabel_->text = kind == 1 ? "3G" : "Wi-Fi";
        } else {
            still = "Connection_off.png";
            frames = {"Connection_off.png"};
            if (connectionStatusLabel_) connectionStatusLabel_->text = localized("No Connection");
        }
        // The tablet's background changes with the orientation and not with the connection, so it
        // is set outside the branches above.
        if (bgImageView_) bgImageView_->image = portrait ? "Background_Portrait.png" : "Background_Landscape.png";
    } else if (kind == 1 || kind == 2) {
        // Builds the localization keys that name the picture files. Wi-Fi held upright gives
        // "WiFi01ImageFileName" as the still and "WiFi01wImageFileName" as the first frame; turned
        // sideways the two change places, while frames 02 and 03 stay the same.
        const std::string p = kind == 1 ? "3g" : "WiFi";
        if (portrait) {
            still = localized(p + "01ImageFileName");
            frames = {localized(p + "01wImageFileName"), localized(p + "02ImageFileName"), localized(p + "03ImageFileName")};
        } else {
            still = localized(p + "01wImageFileName");
            frames = {localized(p + "01ImageFileName"), localized(p + "02ImageFileName"), localized(p + "03ImageFileName")};
        }
    } else {
        still = localized("NoConnectionImageFileName");
        frames = {localized(portrait ? "NoConnectionImageFileName" : "NoConnectionwImageFileName")};
        if (connectionStatusLabel_) connectionStatusLabel_->text = localized("No Connection");
    }
    status.image = still;
    status.animationImages = frames;
    status.animationDuration = kAnimationSeconds;
    // One pass per start, after which isAnimating is false again and the next access can start
    // another.
    status.animationRepeatCount = 1;
}

// ---- notifications ----

// Stop while the server thread runs (connected, logging in or trying
// again), Start once it has ended.
std::string MainViewController::startControlTitle() const {
    auto *delegate = appDelegate();
    return delegate && (delegate->serverRunning() || delegate->getConnectionStatus()) ? "StopTarnwick"
                                                                                     : "StartTarnwick";
}

// Besides the title, each of these notifications brings the startup tweet and the photo frame, as
// far as the settings ask for them, so a second notification runs both again.
void MainViewController::changeToLogoutButton() {
    platform::RunLoop::main().post(handOffs_, [this] {
        setRightButtonTitle(startControlTitle());
        sendTwitterWithStartup();
        if (Settings::shared().boolForKey(use_StartupPhotoFrameKey)) pushStartPhotoFrame();
    });
}

void MainViewController::changeToLoginButton() {
    platform::RunLoop::main().post(handOffs_, [this] { setRightButtonTitle(startControlTitle()); });
}

void MainViewController::getAccessedImage() {
    platform::RunLoop::main().post(handOffs_, [this] {
        // Accesses that arrive during a pass are dropped, so a burst of requests does not keep
        // throwing the animation back to its first frame.
        if (netStatImageView_ && !netStatImageView_->isAnimating()) netStatImageView_->startAnimating();
    });
}

void MainViewController::reachabilityChanged() {
    platform::RunLoop::main().post(handOffs_, [this] { setStatusImage(interfaceOrientation_); });
}

// The bar's colour, the tablet button and the list's last row all depend on whether a peer is
// connected, so they are refreshed together.
void MainViewController::reloadBumpButtonStatus() {
    platform::RunLoop::main().post(handOffs_, [this] {
        tintBar();
        if (bumpButton_iPad_) bumpButton_iPad_->title = bumpText();
        if (myTableView_) myTableView_->reloadData();
    });
}

// Changes the text alone. The action stays pushStartButton for both titles, and the delegate
// decides whether that starts or stops the server.
void MainViewController::setRightButtonTitle(const std::string &key) {
    if (auto item = navigationItem.rightBarButtonItem.get()) item->title = localized(key);
}

// ---- actions ----

bool MainViewController::pushScreen(const std::string &name) {
    auto *nav = navigationController();
    if (!nav) return false;
    // A screen not in the app yet: the tap does nothing.
    auto screen = makeScreen(name);
    if (!screen) return false;
    nav->pushViewController(screen, true);
    return true;
}

void MainViewController::pushStartButton() {
    if (auto *delegate = appDelegate()) delegate->pushStartButton();
}

void MainViewController::pushInfoButton() {
    // The about screen turns the whole view over rather than sliding in: no
    // push animation of its own.
    auto *nav = navigationController();
    if (!nav) return;
    if (auto about = makeScreen("AboutViewController")) nav->pushViewController(about, false);
}
void MainViewController::viewScreenSaver() { pushScreen("MachiukeViewController"); }

void MainViewController::showMachiukeView() {
    // Turned over as the about screen is: no push animation of its own.
    auto *nav = navigationController();
    if (!nav) return;
    if (auto standby = makeScreen("MachiukeViewController")) nav->pushViewController(standby, false);
}

void MainViewController::pushCameraButton() { pushScreen("PlimsyViewController"); }
void MainViewController::pushMusicButton() { pushScreen("iPodPlayListViewController"); }
void MainViewController::pushRecordButton() { pushScreen("AudioRecViewController"); }
void MainViewController::pushStartPhotoFrame() { pushScreen("PhotoFrameViewController"); }
void MainViewController::sendTwtter() { pushScreen("TwitterTLViewController"); }

void MainViewController::pushPreferenceButton() {
    auto *nav = navigationController();
    if (!nav) return;
    // When makeScreen has no menu to give, the plain settings list takes its place, so the button
    // leads to the settings in both cases.
    if (auto menu = makeScreen("PreferenceViewController")) nav->pushViewController(menu, true);
    else nav->pushViewController(SettingsListViewController::create(), true);
}

void MainViewController::pushBluetoothButton() {
    auto *delegate = appDelegate();
    if (!delegate) return;
    // The button is a toggle: an existing session is ended before the instructions setting is even
    // looked at.
    if (delegate->hasBluetoothSession()) delegate->disconnectBluetooth();
    else if (Settings::shared().boolForKey(noview_bluetooth_instructionKey)) delegate->initBluetooth();
    // The instructions screen starts pairing itself; until it is in the app,
    // the tap pairs at once.
    else if (!pushScreen("BluetoothInstViewController")) delegate->initBluetooth();
}

// A toggle as well: an exchange that exists is ended, otherwise one is begun. The button's text is
// not touched here but follows with the status notification.
void MainViewController::push_BumpButton() {
    auto *delegate = appDelegate();
    if (!delegate) return;
    if (delegate->hasBumpObject()) {
        delegate->disconnectBump();
        return;
    }
    delegate->proximityExchange().actionMessageBump(localized("UseBumpMessage"));
    delegate->connectBump();
}

void MainViewController::push_MyStorage() {
    if (auto *nav = navigationController()) nav->pushViewController(makeFileListScreen(getMyStragePath()), true);
}

void MainViewController::push_public_html() {
    // Without a host name for the account the tap does nothing.
    if (relayAccount().lmHost.empty()) return;
    pushScreen("CautionViewController");
}

void MainViewController::push_tarnwickcom() { pushScreen("InfoViewController"); }

void MainViewController::saveHtpasswd() {
    auto &settings = Settings::shared();
    const auto line = htpasswd(settings.stringForKey(email_preferenceKey).value_or(""),
                               settings.stringForKey(qnpassword_preferenceKey).value_or(""));
    // Written when htpasswd could make a line from the two settings; otherwise the file is left as
    // it is. The tarn:: is needed, because inside this method the bare name would find the method
    // itself and not the free function.
    if (line) tarn::saveHtpasswd(*line);
}

void MainViewController::launch_file() {
    // The user may have closed the alert already, and dismissing it here may report a click too.
    // Neither disturbs anything: its tag is not that of the download question, so the click
    // handler ignores it.
    if (progressAlert_) {
        progressAlert_->dismissWithClickedButtonIndex(0, true);
        progressAlert_.reset();
    }
    // Files opened in from other apps arrive in MyStorage/Inbox.
    if (auto *nav = navigationController())
        nav->pushViewController(makeFileListScreen(getMyStragePath() + "/Inbox"), true);
}

void MainViewController::alertView_clickedButtonAtIndex(AlertView &alert, int index) {
    // This controller is the delegate of several alerts, and the tag picks out the one whose
    // answer matters.
    if (alert.tag != kDownloadQuestionTag) return;
    // Answered either way: the question is not asked again.
    Settings &settings = Settings::shared();
    // Read before it is removed, since the download below still needs it. Cancel drops the address
    // for good.
    const std::string address = settings.stringForKey(handleOpenURLKey).value_or("");
    settings.removeObject(handleOpenURLKey);
    if (index != alert.cancelButtonIndex() && !address.empty()) setDownloadRequestURL(address);
}

// ---- downloads ----

void MainViewController::setDownloadRequestURL(const std::string &address) {
    download_mode_ = 0;
    std::string why;
    auto target = parseSchemeAddress(address, &why);
    if (!target) {
        // The parser gives its reason as a localization key, which is why it is translated here.
        showOKAlert(localized("Error"), localized(why));
        return;
    }
    startDownload(target->url, target->fileName);
}

// Takes the web link that an exchange's notification carried, whereas setDownloadRequestURL takes
// the address the app was opened with. They differ in how the target is parsed and meet in
// startDownload.
void MainViewController::downloadFile(const std::string &url) {
    download_mode_ = 0;
    auto target = webLinkTarget(url);
    if (!target) {
        showOKAlert(localized("Error"), localized("InvalidDownloadAddress"));
        return;
    }
    startDownload(target->url, target->fileName);
}

// Called on the main loop. It shows the progress alert, prepares the folder and the shared flags,
// and starts the worker, which reports progress while it runs and posts finishDownload as its last
// act. downloading_ stays true from here until finishDownload, and a request made in between is
// dropped, not queued.
void MainViewController::startDownload(const std::string &url, const std::string &fileName) {
    if (downloading_) return; // one at a time; the first finishes or fails on its own
    // Assigning to a std::thread that is still joinable ends the program, so an earlier worker has
    // to be joined before the new one is stored.
    if (downloadThread_.joinable()) downloadThread_.join();
    downloading_ = true;
    downloadAlerts_.setOwner(std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this()));
    downloadAlerts_.createActivityProgressView(localized("ReceivingFile"));
    const std::string folder = download_mode_ == 0 ? getReceivedDirPath() : getMyStragePath();
    platform::fs::makeFolder(folder, true);
    // A new flag for each download, shared with its worker, so that raising it stops that download
    // and no later one.
    downloadCancel_ = std::make_shared<std::atomic<bool>>(false);
    // A plain bool is enough: the worker writes it before it posts done, and the main loop reads
    // it when done runs. indeterminate is atomic and guards the single post of the spinner.
    auto saved = std::make_shared<bool>(false);
    auto indeterminate = std::make_shared<std::atomic<bool>>(false);
    // Guarded here, on the main loop, because the worker posts these two without a token. Once the
    // controller has gone they do nothing.
    auto done = handOffs_.guard([this, saved, fileName] { finishDownload(*saved, fileName); });
    auto showSpinner = handOffs_.guard([this] {
        // The posted call may arrive after the alert was taken down, or when a spinner is already
        // there; in both cases there is nothing to add.
        if (!downloadAlerts_.progressAlert || downloadAlerts_.activityView) return;
        if (downloadAlerts_.progressView) downloadAlerts_.progressView->hidden = true;
        downloadAlerts_.activityView = make<ActivityIndicator>(ActivityStyle::WhiteLarge);
        downloadAlerts_.activityView->startAnimating();
        downloadAlerts_.progressAlert->addSubview(downloadAlerts_.activityView);
    });
    downloadThread_ = std::thread([this, url, folder, fileName, cancel = downloadCancel_, saved, indeterminate, done,
                                   showSpinner] {
        platform::net::HttpRequest request;
        request.url = url;
        request.timeoutMs = 0; // the client's connect limit; the body may take as long as it keeps moving
        request.followRedirects = true; // to http and https only
        auto result = platform::net::downloadToFile(
            platform::net::HttpClient::shared(), std::move(request), folder, fileName, kMaxDownloadBytes,
            [&](int64_t received, int64_t expected) {
                // False ends the transfer. The destructor raises the flag and then waits for this
                // thread.
                if (cancel->load()) return false;
                // With a known length the bar shows the share received: 256 of 1,024 bytes is
                // 0.25. Without one there is no share to compute, so the spinner replaces the bar;
                // exchange returns the old value, so just the first such call posts it.
                if (expected > 0) {
                    downloadAlerts_.setProgress(static_cast<double>(received) / static_cast<double>(expected));
                } else if (!indeterminate->exchange(true)) {
                    platform::RunLoop::main().post(showSpinner);
                }
                return true;
            });
        *saved = result.saved;
        platform::RunLoop::main().post(done);
    });
}

void MainViewController::finishDownload(bool saved, const std::string &fileName) {
    downloading_ = false;
    // The wait is short, because posting this call was the worker's last statement. After the join
    // the next download can store its thread.
    if (downloadThread_.joinable()) downloadThread_.join();
    downloadAlerts_.dismissProgressAlert();
    if (!saved) {
        showOKAlert(localized("Failed"), fileName);
        return;
    }
    // Kept so that it can be closed a second later, just before the received folder is pushed. If
    // the controller goes first, handOffs_ drops the delayed step.
    receivedAlert_ = showOKAlert(localized("GetAFile"), fileName);
    platform::RunLoop::main().postAfter(1000, handOffs_, [this] {
        if (receivedAlert_) receivedAlert_->dismissWithClickedButtonIndex(0, true);
        receivedAlert_.reset();
        auto *nav = navigationController();
        if (!nav) return;
        if (auto list = makeFileListScreen(getReceivedDirPath())) nav->pushViewController(list, true);
    });
}

// ---- tweets ----

void MainViewController::sendTwitterWithStartup() {
    Settings &s = Settings::shared();
    // All three are needed: public access, the startup switch and cached token data. Without the
    // token data no tweet is attempted.
    if (s.boolForKey(use_publicaccessKey) && s.boolForKey(twitter_startupflagKey) && hasTwitterAuthData())
        sendTweetMessage();
}

void MainViewController::sendTweetMessage() {
    if (!readyTwitterClient(*this, oAuthEngine_, std::dynamic_pointer_cast<TwitterClientDelegate>(shared_from_this())))
        return;
    const std::string text = Settings::shared().stringForKey(twitter_startuptextKey).value_or("");
    if (text.empty()) return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the struct given to it, where localtime would use a buffer shared with
    // other threads.
    localtime_r(&now, &local);
    // The parts are the user's text, the device's page and the local time, with one space between
    // them. The time also keeps two startup tweets with the same text from being identical.
    postTweet(text + " " + devicePageURL() + " " + startupTweetDate(local));
}

void MainViewController::postTweet(const std::string &text) {
    // The last check for both kinds of tweet: without a client or a text nothing is sent.
    if (!oAuthEngine_ || text.empty()) return;
    oAuthEngine_->setUsesSecureConnection(true);
    oAuthEngine_->sendUpdate(text);
}

void MainViewController::sendTwitter() {
    Settings &s = Settings::shared();
    if (!s.boolForKey(twitter_polingflagKey)) return;
    showOKAlert(localized("Information"), localized("NoticeAutoPolingOn"));
    const int64_t minutes = normalizedPolingMinutes(s.integerForKey(twitter_polingtimeKey));
    stopPolingTimer(); // one timer at most
    if (minutes == 0) return;
    // The timer counts in milliseconds: 5 minutes is 300,000, and the longest period, 1,440
    // minutes, is 86,400,000. A period of 0 has returned above, after the old timer was stopped,
    // and so leaves no timer at all.
    polingTimer_ = platform::RunLoop::main().scheduleRepeating(minutes * 60 * 1000,
                                                               handOffs_.guard([this] { polingTweet(); }));
}

// 0 stands for no timer, so calling this twice, or before a timer was made, does no harm.
void MainViewController::stopPolingTimer() {
    if (polingTimer_) platform::RunLoop::main().cancel(polingTimer_);
    polingTimer_ = 0;
}

void MainViewController::viewWillAppear(bool) {
    // Back from the settings with the switch off: the timer stops now.
    if (polingTimer_ && !Settings::shared().boolForKey(twitter_polingflagKey)) stopPolingTimer();
}

void MainViewController::polingTweet() {
    Settings &s = Settings::shared();
    // Asked at each tick, because the switch may have been turned off while another screen was in
    // front.
    if (!s.boolForKey(twitter_polingflagKey)) {
        stopPolingTimer();
        return;
    }
    const double latitude = s.floatForKey(latitude_valueKey), longitude = s.floatForKey(longitude_valueKey);
    // A coordinate of exactly 0 counts as no position. This tick sends nothing, but the timer goes
    // on, and a later tick tweets once a position is stored.
    if (!hasPublishedPosition(latitude, longitude)) return;
    const std::string autotext = s.stringForKey(twitter_autotextKey).value_or("");
    const std::string hashtag = s.stringForKey(twitter_hashtextKey).value_or("");
    // The texts are captured by value, because with the shortener this runs after polingTweet has
    // returned. The client is readied at that point too, just before posting.
    auto send = [this, autotext, hashtag](const std::string &link) {
        if (!readyTwitterClient(*this, oAuthEngine_,
                                std::dynamic_pointer_cast<TwitterClientDelegate>(shared_from_this())))
            return;
        postTweet(periodicTweetText(autotext, link, hashtag));
    };
    // Type 0 links to the device's own location page, whose address is known at once. Other types
    // link to the map and must wait for the shortener.
    if (s.integerForKey(twitter_urlType_preferenceKey) == 0) {
        send(deviceLocationPageURL());
        return;
    }
    // Without a short link the tweet goes without one.
    shortenURL(mapLinkURL(latitude, longitude), tweetFetches_,
               [send](std::optional<std::string> link) { send(link.value_or("")); });
}

void MainViewController::twitterRequestFailed(const std::string &id, const std::string &error) {
    char message[512];
    // The identifier and the error are passed as arguments, so a percent sign in them is printed
    // and not read as a format. A longer message is cut at 511 characters.
    std::snprintf(message, sizeof message, "Request failed = %s, error = %s (%s)", id.c_str(), error.c_str(), "");
    showOKAlert(localized("Failed"), message);
}

// ---- table ----

std::string MainViewController::titleForHeader(TableView &, int section) {
    return section == 0 ? localized("MyiPhone") : std::string();
}

// cellForRow takes the cell's height from here. The 48 goes with the "_48" row pictures of section
// 0, and section 1 has more room for its two lines of text.
double MainViewController::heightForRow(TableView &, IndexPath path) {
    return path.section == 0 ? 48 : path.section == 1 ? 60 : 36;
}

std::shared_ptr<TableViewCell> MainViewController::cellForRow(TableView &table, IndexPath path) {
    const Rect frame(0, 0, table.frame().width(), heightForRow(table, path));
    auto cell = make<TableViewCell>(frame, "MainCell" + std::to_string(path.section));
    const int theme = gThemeItem;
    // Theme 5 borrows the selected folder rows of theme 4.
    auto picture = [&](const std::string &name, bool selected) {
        // With theme 5, "topRow_48Selected.png" therefore comes from theme 4, while
        // "topAndBottomRowSelected.png" stays with theme 5.
        if (selected && theme == 5 && name.rfind("topAndBottom", 0) != 0) return themePicture(4, name);
        return themePicture(theme, name);
    };
    // Theme 0 leaves the cell's own colours alone. Themes 1 and 5 write in white, the others in
    // black.
    if (theme > 0) {
        cell->textLabel().textColor = theme == 1 || theme == 5 ? Color::white() : Color::black();
        cell->backgroundColor = Color::clear();
    }
    switch (path.section) {
    case 0: {
        const bool first = path.row == 0;
        // The row order here is the one didSelectRow acts on: row 0 opens MyStorage, the other
        // public_html.
        cell->textLabel().text = first ? "MyStorage" : "public_html";
        if (theme > 0) {
            const std::string base = first ? "topRow_48" : "bottomRow_48";
            cell->backgroundPicture = picture(base + ".png", false);
            cell->selectedBackgroundPicture = picture(base + "Selected.png", true);
            auto indicator = make<ImageView>(Rect(0, 0, 20, 20));
            indicator->image = themePicture(theme, "indicator_48.png");
            cell->accessoryView = indicator;
        } else {
            cell->accessoryType = CellAccessory::DisclosureIndicator;
        }
        break;
    }
    case 1:
        cell->imageName = "webcapture.png";
        cell->textLabel().text = localized("HowToAccessText");
        cell->textLabel().numberOfLines = 2;
        if (theme > 0) {
            cell->backgroundPicture = picture("topAndBottomRow.png", false);
            cell->selectedBackgroundPicture = picture("topAndBottomRowSelected.png", true);
        }
        break;
    default:
        cell->imageName = "bump_logo.png";
        // No picture here: a plain ground the theme's text reads on.
        if (theme == 1 || theme == 5) cell->backgroundColor = Color{0.16, 0.16, 0.19, 1};
        else if (theme > 0) cell->backgroundColor = Color::white();
        cell->textLabel().text = bumpText();
        cell->textLabel().textAlignment = TextAlignment::Center;
        break;
    }
    // The row's picture as its view's own background too, so that whatever
    // draws plain views shows it.
    if (!cell->backgroundPicture.get().empty()) cell->backgroundImage = cell->backgroundPicture.get();
    return cell;
}

void MainViewController::didSelectRow(TableView &table, IndexPath path) {
    table.deselectRow(path, true);
    // Sections 1 and 2 are settled first, so the row tests below apply to section 0. A section
    // moved in cellForRow has to move here and in heightForRow too.
    if (path.section == 1) push_tarnwickcom();
    else if (path.section == 2) push_BumpButton();
    else if (path.row == 0) push_MyStorage();
    else push_public_html();
}

} // namespace tarn

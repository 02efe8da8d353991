/*
 * Ties the server control, reachability, music, sharing and the first screen together for the life
 * of the application. The constructor publishes the object and fills global hook tables with
 * callbacks that point back to it, and the destructor empties them again. Launch builds the
 * navigation stack and leaves to the main run loop what has to wait until launch is over. The
 * peer-transfer and proximity objects are made at first use, while the queries about them and the
 * disconnect calls never create one.
 */
#include "Classes/Start/iPhoneWebAppDelegate.h"

#include "Classes/Sharing/PeerTransfer.h"
#include "Classes/Sharing/ProximityExchange.h"
#include "Classes/ClientFile/FileListSending.h"
#include "Classes/DisplayPages.h"
#include "Classes/InterfaceAddresses.h"
#include "Classes/Media/PhotoFrameViewController.h"
#include "Classes/Sharing/WebKitViewController.h"

#include "Classes/AccountService.h"
#include "Classes/GeneratedPages.h"
#include "Classes/LaunchURL.h"
#include "Classes/Settings.h"
#include "Classes/SettingsHooks.h"
#include "Classes/Start/RootViewController.h"
#include "platform/core/AppPaths.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/core/Workers.h"
#include "platform/media/AudioSettings.h"
#include "platform/ui/Application.h"

#include <cstdio>
#include <thread>

namespace tarn {

namespace {

iPhoneWebAppDelegate *current = nullptr;

} // namespace

iPhoneWebAppDelegate *appDelegate() { return current; }

iPhoneWebAppDelegate::iPhoneWebAppDelegate(ServerControl &server, platform::net::Reachability &reachability)
    : server_(server), reachability_(reachability) {
    // The redirect value is left as it was.
    RelayAccountValues &account = relayAccount();
    // Has to be a copy: the assignment below clears every field of the account, and a reference
    // would then read the cleared value.
    const std::string redirect = account.redirect;
    account = RelayAccountValues{};
    account.redirect = redirect;
    music_ = std::make_unique<MusicControl>(
        platform::RunLoop::main(), platform::media::speakerSettings(platform::Defaults::standard()),
        platform::media::MediaLibrary::folderFromDefaults(platform::Defaults::standard()));
    // Only a bare pointer is handed out. Ownership stays with music_, so the destructor has to
    // withdraw it.
    setMusicControl(music_.get());
    current = this;
    // The hooks set from here on hold a bare this. Each one is emptied in the destructor, and a
    // hook added here needs its line there as well, or it would call into a destroyed delegate.
    settingsHooks().createLocation = [this] { createLocation(); };
    settingsHooks().relayAddress = [this] { return server_.qnIPAddress(); };
    // The peer-transfer instructions and the settings menu reach the peer
    // session through these.
    settingsHooks().hasBluetoothSession = [this] { return hasBluetoothSession(); };
    settingsHooks().disconnectBluetooth = [this] { disconnectBluetooth(); };
    settingsHooks().initBluetooth = [this] { initBluetooth(); };
    auto &sending = sendingHooks();
    sending.hasBumpSession = [this] { return hasBumpObject(); };
    // proximityExchange() makes the exchange if there is none, so the hook does not depend on an
    // earlier connectBump(). Message and link are set before sendBump() so that they are in place
    // when it runs.
    sending.sendBump = [this](const std::string &message, const std::string &url) {
        ProximityExchange &exchange = proximityExchange();
        exchange.actionMessageBump(message);
        exchange.setSendBumpURL(url);
        exchange.sendBump();
    };
    // Gives the value cached by updateStatus(), which is 0 until that first runs.
    sending.internetConnectionStatus = [this] { return internetConnectionStatus; };
    // The picture frame plays its music through the app's one file player.
    auto &frame = photoFrameMusicPlayer();
    // Judged by whether a file player exists, not by its play state.
    frame.isPlaying = [this] { return audioPlayer() != nullptr; };
    frame.playMusicFile = [this](const std::string &path) { playMusicFile(path); };
    frame.stopMusicFile = [this] { stopMusicFile(); };
}

iPhoneWebAppDelegate::~iPhoneWebAppDelegate() {
    peerTransfer_.reset();
    proximity_.reset();
    // The flag tells whether the launch ever added the observer, as a delegate can be destroyed
    // without having been launched.
    if (observing_) platform::NotificationCenter::defaultCenter().removeObserver(this);
    reachability_.setNetworkStatusNotificationsEnabled(false);
    auto &push = platform::misc::PushRegistration::shared();
    push.didRegister = nullptr;
    push.didFailToRegister = nullptr;
    // A delegate made later may have taken the pointer over; then it is left alone.
    if (current == this) current = nullptr;
    settingsHooks().createLocation = nullptr;
    settingsHooks().relayAddress = nullptr;
    settingsHooks().hasBluetoothSession = nullptr;
    settingsHooks().disconnectBluetooth = nullptr;
    settingsHooks().initBluetooth = nullptr;
    auto &sending = sendingHooks();
    sending.hasBumpSession = nullptr;
    sending.sendBump = nullptr;
    sending.internetConnectionStatus = nullptr;
    photoFrameMusicPlayer() = {};
    // Runs before music_ is destroyed with the other members, so the global pointer does not
    // outlive the control. The comparison keeps a control set by someone else.
    if (musicControl() == music_.get()) setMusicControl(nullptr);
}

bool iPhoneWebAppDelegate::application_didFinishLaunchingWithOptions(const LaunchOptions &options) {
    applicationDidFinishLaunching();
    if (options.url && !options.url->empty()) {
        std::fprintf(stderr, "tarnwick: opened with a URL\n");
        auto &settings = Settings::shared();
        if (options.url->rfind("file://", 0) == 0) settings.setString(launch_fileNameKey, launchFileName(*options.url));
        else settings.setString(handleOpenURLKey, *options.url);
    }
    return true;
}

void iPhoneWebAppDelegate::applicationDidFinishLaunching() {
    auto &settings = Settings::shared();
    // The screen never dims here, there is no status bar and no badge.

    navigationController_ = std::make_shared<platform::ui::NavigationController>(RootViewController::create());
    platform::ui::Application::shared().setRootViewController(navigationController_);
    // The root screen comes into view once the launch is over (the stored
    // launch URL or file is in place by then), and routes on.
    platform::RunLoop::main().post(handOffs_, [this] {
        if (auto *top = navigationController_->topViewController()) top->viewWillAppear(false);
    });

    if (settings.boolForKey(use_pushNotificationKey)) {
        auto &push = platform::misc::PushRegistration::shared();
        // Both callbacks are set before the registration is requested, so an answer that comes
        // during the call finds them.
        push.didRegister = [this](const platform::misc::PushRegistration::Token &token) {
            didRegisterForRemoteNotificationsWithDeviceToken(token);
        };
        push.didFailToRegister = [this](const std::string &error) { didFailToRegisterForRemoteNotificationsWithError(error); };
        push.registerForRemoteNotificationTypes(platform::misc::kRemoteNotificationBadge |
                                                platform::misc::kRemoteNotificationSound |
                                                platform::misc::kRemoteNotificationAlert);
    }

    // The connect, disconnect and upload notifications go to the server
    // control's handlers; reachability changes come here.
    server_.registerObservers();
    // Keeps a second launch call from adding the observer twice.
    if (!observing_) {
        observing_ = true;
        platform::NotificationCenter::defaultCenter().addObserver(
            this, platform::net::kReachabilityChangedNotification,
            [this](const platform::Notification &) { reachabilityChanged(); });
    }

    ServerControl::registerCallbacks();

    // The host is named before notifications are turned on, and the observer above is already in
    // place by then. updateStatus() fills the cached values at once instead of waiting for a first
    // change.
    reachability_.setHostName(kProductHost);
    reachability_.setNetworkStatusNotificationsEnabled(true);
    updateStatus();
    // The start refuses without a network.
    server_.setInternetCheck([this] {
        // Asks the monitor at each call rather than reading the cached internetConnectionStatus,
        // so the answer does not depend on a notification having been handled.
        return reachability_.internetConnectionStatus() != platform::net::NetworkStatus::NotReachable;
    });
    // The login page offers the local address on Wi-Fi only; an address on
    // a carrier network is not one the owner's browser can reach.
    server_.setWiFiCheck([this] {
        return reachability_.internetConnectionStatus() == platform::net::NetworkStatus::ReachableViaWiFiNetwork;
    });

    // Written at every launch, so a different value stored earlier does not survive.
    settings.setBool(use_iPodPlayerKey, true);

    interstitialAd_ = std::make_unique<platform::misc::InterstitialAd>(kAdPublisherId);
    interstitialAd_->didReceive = [](platform::misc::InterstitialAd &) {};
    interstitialAd_->didFail = [this](platform::misc::InterstitialAd &, const std::string &error) {
        std::fprintf(stderr, "tarnwick: no launch ad: %s\n", error.c_str());
        // Posted rather than done here, because resetting the ad inside its own callback would
        // destroy the function that is still running. Every post in this class that captures this
        // also passes handOffs_.
        platform::RunLoop::main().post(handOffs_, [this] { interstitialAd_.reset(); });
    };
    interstitialAd_->didDisappear = [this](platform::misc::InterstitialAd &) {
        platform::RunLoop::main().post(handOffs_, [this] { interstitialAd_.reset(); });
    };
    // Requested last, with all three callbacks in place.
    interstitialAd_->request("launch");

    // The start waits 1500 ms on the main loop without blocking the launch. Since the server may
    // have been started in the meantime, pushStartButtonTimer() looks at its state when the time
    // is up, not here.
    if (settings.boolForKey(startserverwithstartupKey))
        platform::RunLoop::main().postAfter(kStartDelayMs, handOffs_, [this] { pushStartButtonTimer(); });

    // The media-library playlists, the audio session and the music player
    // come with the music screens.
    initMusicPlayer();

    if (settings.boolForKey(use_locationKey)) createLocation();
}

void iPhoneWebAppDelegate::initMusicPlayer() { music_->initMusicPlayer(); }

bool iPhoneWebAppDelegate::application_handleOpenURL(const std::string &absoluteURL) {
    if (absoluteURL.empty()) return false;
    // A newer URL replaces one still stored under the key.
    Settings::shared().setString(handleOpenURLKey, absoluteURL);
    return true;
}

std::string iPhoneWebAppDelegate::deviceTokenText(const std::array<uint8_t, 32> &token) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : token) {
        // The high four bits come first and both digits are written even when zero, which keeps
        // the length fixed: 0xa7 gives 10 and 7, so "a7", and 0x05 gives "05".
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

void iPhoneWebAppDelegate::didRegisterForRemoteNotificationsWithDeviceToken(const std::array<uint8_t, 32> &token) {
    auto &settings = Settings::shared();
    // A missing mail or password is passed on as empty text.
    const std::string mail = settings.stringForKey(email_preferenceKey).value_or("");
    const std::string password = settings.stringForKey(qnpassword_preferenceKey).value_or("");
    const bool web = settings.boolForKey(use_pushNotificationKey);
    // The account service is asked off the main thread; its reply is not
    // acted on.
    platform::Workers::shared().start([mail, password, token, web](std::stop_token) { setToken(mail, password, token, web); });
    // Tells that the device received a token, not that the account service accepted it: the worker
    // may still be running at this point.
    registered = true;
}

void iPhoneWebAppDelegate::didFailToRegisterForRemoteNotificationsWithError(const std::string &error) {
    std::fprintf(stderr, "tarnwick: push registration failed: %s\n", error.c_str());
}

void iPhoneWebAppDelegate::reachabilityChanged() { updateStatus(); }

// Copies the monitor's three answers into the public int fields. They are as fresh as the last
// call, which comes at launch and with each reachability notification.
void iPhoneWebAppDelegate::updateStatus() {
    remoteHostStatus = static_cast<int>(reachability_.remoteHostStatus());
    internetConnectionStatus = static_cast<int>(reachability_.internetConnectionStatus());
    localWiFiConnectionStatus = static_cast<int>(reachability_.localWiFiConnectionStatus());
}

void iPhoneWebAppDelegate::createLocation() {
    // This can run again through the settings hook. The old manager goes before the check, so a
    // call made while location services are off leaves none behind.
    locationManager_.reset();
    if (!platform::misc::LocationManager::locationServicesEnabled()) return;
    locationManager_ = std::make_unique<platform::misc::LocationManager>();
    locationManager_->desiredAccuracy = 0; // the best
    locationManager_->distanceFilter = 0;  // every move
    // Captures nothing of the delegate and reads lmHost at each update, so a host that changes
    // later is picked up. It is set before the updates start.
    locationManager_->didUpdateToLocation = [](const platform::misc::Coordinate &where) {
        writeLocationFiles(where.latitude, where.longitude, relayAccount().lmHost);
    };
    locationManager_->startUpdatingLocation();
}

void iPhoneWebAppDelegate::pushStartButtonTimer() {
    // A server already running (or trying again) is left alone.
    if (!server_.serverRunning()) server_.pushStartButton();
}

} // namespace tarn

namespace tarn {

PeerTransfer &iPhoneWebAppDelegate::peerTransfer() {
    if (!peerTransfer_) {
        peerTransfer_ = PeerTransfer::create(PeerTransfer::appConfig());
        // Published when created, so that code using the shared instance and the delegate work
        // with the same object.
        PeerTransfer::setShared(peerTransfer_);
    }
    return *peerTransfer_;
}

void iPhoneWebAppDelegate::initBluetooth() { peerTransfer().initBluetooth(); }
void iPhoneWebAppDelegate::disconnectBluetooth() {
    // Tests the pointer instead of calling peerTransfer(), which would create a transfer object
    // only to disconnect it.
    if (peerTransfer_) peerTransfer_->disconnectBluetooth();
}
bool iPhoneWebAppDelegate::hasBluetoothSession() const { return peerTransfer_ && peerTransfer_->hasSession(); }
bool iPhoneWebAppDelegate::sendFileNetworkPacket(const std::string &path, int howtosend) {
    return peerTransfer().sendFileNetworkPacket(path, howtosend);
}

ProximityExchange &iPhoneWebAppDelegate::proximityExchange() {
    if (!proximity_) {
        proximity_ = ProximityExchange::create(ProximityExchange::appConfig());
        // "View" on a received picture link opens it in a web page screen.
        proximity_->openLink = [this](const std::string &url, const std::string &title) {
            auto page = WebKitViewController::create();
            page->setUrlString(url);
            page->title = title;
            // The exchange can be asked for before the launch has built the navigation stack; the
            // page is then dropped.
            if (navigationController_) navigationController_->pushViewController(page, true);
        };
        // A shake of the device also reaches the exchange, after whatever
        // else listens for it.
        auto &app = platform::ui::Application::shared();
        // The previous handler is copied into the lambda before the assignment replaces it, so
        // handlers form a chain. The application keeps this lambda after the delegate is gone,
        // hence the weak pointer: once the exchange is destroyed, a shake reaches only the earlier
        // handler.
        app.onShake = [previous = app.onShake, weak = std::weak_ptr<ProximityExchange>(proximity_)] {
            if (previous) previous();
            if (auto exchange = weak.lock()) exchange->shake();
        };
    }
    return *proximity_;
}

void iPhoneWebAppDelegate::connectBump() { proximityExchange().connectBump(); }
void iPhoneWebAppDelegate::disconnectBump() {
    if (proximity_) proximity_->disconnectBump();
}
bool iPhoneWebAppDelegate::hasBumpObject() const { return proximity_ && proximity_->bumpObject; }

std::optional<std::string> iPhoneWebAppDelegate::bumpPeerName() const {
    // No value means no connected exchange, which a caller can tell apart from a connected peer
    // with an empty name.
    if (!proximity_ || !proximity_->isConnected()) return std::nullopt;
    return proximity_->peerName();
}

void iPhoneWebAppDelegate::setupMyIP() {
    // Called before GetIPAddresses() reads the result. Without a local address the page is written
    // with empty text in its place.
    InitAddresses();
    const std::string local = GetIPAddresses().value_or("");
    DisplayPages::shared().setupMyIP(local, server_.qnIPAddress());
}
// This and the timeline calls below use no state of the delegate, so they do not depend on the
// launch having run.
void iPhoneWebAppDelegate::setupMyCameraRoll() { DisplayPages::shared().setupMyCameraRoll(); }
void iPhoneWebAppDelegate::setupMyAddressList() { DisplayPages::shared().setupMyAddressList(); }
void iPhoneWebAppDelegate::setupTimeLine(const std::string &date) { DisplayPages::shared().setupTimeLine(date); }
void iPhoneWebAppDelegate::setupTimeLineFile() { DisplayPages::shared().setupTimeLineFile(); }
std::string iPhoneWebAppDelegate::getFileModifiedDate(const std::string &path) {
    return DisplayPages::getFileModifiedDate(path);
}

} // namespace tarn

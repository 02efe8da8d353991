#pragma once
// The application delegate: clears the relay account values, sets up the
// window's navigation stack, push registration, its observers, the server
// callbacks, reachability, the launch ad, the optional start of the server
// and location updates, in that order; keeps the URL or file the app was
// opened with for the main screen; and hands the push device token to the
// account service. One delegate per process; screens reach it through
// appDelegate().

#include "Classes/Audio/MusicControl.h"
#include "Classes/Server/ServerControl.h"
#include "platform/core/PostToken.h"
#include "platform/misc/Ads.h"
#include "platform/misc/Location.h"
#include "platform/misc/Push.h"
#include "platform/net/Reachability.h"
#include "platform/ui/ViewController.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarn {

class PeerTransfer;
class ProximityExchange;

class iPhoneWebAppDelegate {
public:
    // The server control and the reachability monitor it works with.
    explicit iPhoneWebAppDelegate(ServerControl &server = ServerControl::shared(),
                                  platform::net::Reachability &reachability = platform::net::Reachability::shared());
    ~iPhoneWebAppDelegate();
    iPhoneWebAppDelegate(const iPhoneWebAppDelegate &) = delete;
    iPhoneWebAppDelegate &operator=(const iPhoneWebAppDelegate &) = delete;

    struct LaunchOptions {
        std::optional<std::string> url; // absolute URL the app was opened with
    };
    // The launch, then the URL of the options; always true.
    bool application_didFinishLaunchingWithOptions(const LaunchOptions &options);
    void applicationDidFinishLaunching();
    // Stores the URL for the main screen; false for an empty one.
    bool application_handleOpenURL(const std::string &absoluteURL);

    void didRegisterForRemoteNotificationsWithDeviceToken(const std::array<uint8_t, 32> &token);
    void didFailToRegisterForRemoteNotificationsWithError(const std::string &error);
    // The token as sixty-four lower-case hexadecimal digits.
    static std::string deviceTokenText(const std::array<uint8_t, 32> &token);

    void reachabilityChanged();
    void updateStatus();
    void createLocation();

    // What the screens ask of the delegate.
    void pushStartButton() { server_.pushStartButton(); }
    bool getConnectionStatus() const { return server_.getConnectionStatus(); }
    bool serverRunning() const { return server_.serverRunning(); }
    ServerControl &server() { return server_; }
    int remoteHostStatus = 0, internetConnectionStatus = 0, localWiFiConnectionStatus = 0;
    bool registered = false;
    // Peer transfer: the picker, the connection, sending a file.
    void initBluetooth();
    void disconnectBluetooth();
    bool hasBluetoothSession() const;
    bool sendFileNetworkPacket(const std::string &path, int howtosend = 1);
    PeerTransfer &peerTransfer();
    // Proximity exchange.
    void connectBump();
    void disconnectBump();
    bool hasBumpObject() const;
    // The paired device's user name while an exchange is connected.
    std::optional<std::string> bumpPeerName() const;
    ProximityExchange &proximityExchange();
    // The display-mode pages, written on the calling thread (the server's
    // connection starts them on workers of their own, see DisplayPages).
    void setupMyIP();
    void setupMyCameraRoll();
    void setupMyAddressList();
    void setupTimeLine(const std::string &date);
    // One timeline page for each of the last seven days; any thread.
    void setupTimeLineFile();
    static std::string getFileModifiedDate(const std::string &path);

    const std::shared_ptr<platform::ui::NavigationController> &navigationController() const { return navigationController_; }
    platform::misc::LocationManager *locationManager() const { return locationManager_.get(); }
    platform::misc::InterstitialAd *interstitialAd() const { return interstitialAd_.get(); }

    // The build's settings: the product web site the monitor watches and the
    // ad publisher id.
    static constexpr const char *kProductHost = "www.tarnwick.org";
    static constexpr const char *kAdPublisherId = "a14c0ffee0000d5";
    // The delay of the start with the app.
    static constexpr int64_t kStartDelayMs = 1500;

    // Music: the media library's player and the one file player live in
    // the music control; these are the calls the screens make.
    void initMusicPlayer();
    MusicControl &music() { return *music_; }
    int nowPlayingMusicState() const { return music_->nowPlayingMusicState(); }
    std::optional<platform::media::MediaItem> nowPlayingItem() const { return music_->nowPlayingItem(); }
    void shuffleMode(int mode) { music_->shuffleMode(mode); }
    void setPlayListNameString(const std::string &name) { music_->setPlayListNameString(name); }
    void setPlayList() { music_->setPlayList(); }
    void playMusic() { music_->playMusic(); }
    void playMusicItem_selectedRow(int item, int row) { music_->playMusicItem(item, row); }
    void playNextMusic() { music_->playNextMusic(); }
    void playPrevMusic() { music_->playPrevMusic(); }
    void playMusicFile(const std::string &path) { music_->playMusicFile(path); }
    void stopMusicFile() { music_->stopMusicFile(); }
    AudioPlayer *audioPlayer() const { return music_->audioPlayer(); }
    void pausePlayback() { music_->pausePlayback(); }
    // The audio session's interruption: its begin pauses the file player,
    // its end resumes it.
    void audioSessionInterruption(bool began) { began ? music_->interruptionBegan() : music_->interruptionEnded(); }
    void resumePlayback() { music_->resumePlayback(); }

private:
    void pushStartButtonTimer();

    ServerControl &server_;
    platform::net::Reachability &reachability_;
    std::shared_ptr<platform::ui::NavigationController> navigationController_;
    std::unique_ptr<platform::misc::LocationManager> locationManager_;
    std::unique_ptr<platform::misc::InterstitialAd> interstitialAd_;
    bool observing_ = false;
    std::shared_ptr<PeerTransfer> peerTransfer_;
    std::shared_ptr<ProximityExchange> proximity_;
    std::unique_ptr<MusicControl> music_;
    platform::PostToken handOffs_;
};

// The delegate of this process (nothing before one is made).
iPhoneWebAppDelegate *appDelegate();

} // namespace tarn

#pragma once
// The app's home once an account is set up: starts and stops the server,
// shows the network kind and plays a short animation for every request that
// reaches the server, lists the private and public folders, and carries the
// buttons to the other screens. Drawn in one of six themes.

#include "Classes/ActivityAlerts.h"
#include "Classes/Sharing/TwitterSupport.h"
#include "platform/core/RunLoop.h"
#include "platform/core/PostToken.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace tarn {

class MainViewController : public platform::ui::ViewController,
                           public platform::ui::TableDataSource,
                           public platform::ui::TableDelegate,
                           public platform::ui::AlertViewDelegate,
                           public TwitterTokenCache {
public:
    enum AlertTag { kDownloadQuestionTag = 2, kOpeningFileTag = 3 };

    // Seeds the settings the screen relies on and takes the theme.
    static std::shared_ptr<MainViewController> create();
    MainViewController();
    ~MainViewController() override;

    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    static std::shared_ptr<platform::ui::View> tabletLayout(const platform::ui::Rect &frame);
    void loadView() override;
    void viewDidLoad() override;
    bool shouldAutorotate() override { return true; }
    void willRotateToInterfaceOrientation(platform::ui::Orientation orientation) override;

    // Actions.
    void pushStartButton();
    void pushInfoButton();
    // The standby screen: slid in, or turned over like the about screen.
    void viewScreenSaver();
    void showMachiukeView();
    void pushCameraButton();
    void pushMusicButton();
    void pushRecordButton();
    void pushPreferenceButton();
    void pushStartPhotoFrame();
    void sendTwtter();
    void pushBluetoothButton();
    void push_BumpButton();
    void push_MyStorage();
    void push_public_html();
    void push_tarnwickcom();
    void saveHtpasswd();

    // Notification handlers (any thread: the interface work goes to the
    // main loop).
    void changeToLogoutButton();
    void changeToLoginButton();
    void getAccessedImage();
    void reachabilityChanged();
    void reloadBumpButtonStatus();

    // Downloads into Received: a scheme address (checked; an alert says why
    // nothing is fetched) or a web link from a proximity exchange.
    void setDownloadRequestURL(const std::string &address);
    void downloadFile(const std::string &url);
    bool isDownloading() const { return downloading_; }

    // Tweets: the start-up tweet once the server has connected, and the
    // periodic tweet while its switch stays on.
    void sendTwitterWithStartup();
    void sendTweetMessage();
    void sendTwitter();
    void polingTweet();
    bool isPolingTimerRunning() const { return polingTimer_ != 0; }
    void viewWillAppear(bool animated) override;

    void twitterRequestFailed(const std::string &id, const std::string &error) override;

    void setStatusImage(platform::ui::Orientation orientation);
    void setBackGroundImage();

    // Table.
    int numberOfSections(platform::ui::TableView &) override { return 3; }
    int numberOfRows(platform::ui::TableView &, int section) override { return section == 0 ? 2 : 1; }
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;
    std::string titleForHeader(platform::ui::TableView &, int section) override;
    void didSelectRow(platform::ui::TableView &table, platform::ui::IndexPath path) override;
    double heightForRow(platform::ui::TableView &, platform::ui::IndexPath path) override;

    void alertView_clickedButtonAtIndex(platform::ui::AlertView &alert, int index) override;

    // Outlets.
    platform::ui::TableView *myTableView() const { return myTableView_.get(); }
    platform::ui::ImageView *bgImageView() const { return bgImageView_.get(); }
    platform::ui::ImageView *netStatImageView() const { return netStatImageView_.get(); }
    platform::ui::Label *connectionStatusLabel() const { return connectionStatusLabel_.get(); }
    platform::ui::Orientation interfaceOrientation() const { return interfaceOrientation_; }

    // The status animation: one pass of this many seconds.
    static constexpr double kAnimationSeconds = 0.3;
    // How long the opened file's name shows before its folder opens.
    static constexpr int64_t kLaunchFileDelayMs = 3000;
    // The largest file a download keeps.
    static constexpr int64_t kMaxDownloadBytes = int64_t(1) << 30;

private:
    // False when the screen is not in the app.
    bool pushScreen(const std::string &name);
    void launch_file();
    void setRightButtonTitle(const std::string &key);
    std::string startControlTitle() const;
    void tintBar();

    std::shared_ptr<platform::ui::TableView> myTableView_;
    std::shared_ptr<platform::ui::ImageView> bgImageView_, netStatImageView_;
    std::shared_ptr<platform::ui::Label> connectionStatusLabel_, myServerLabel_, loginLabel_;
    std::shared_ptr<platform::ui::Button> bumpButton_iPad_;
    std::shared_ptr<platform::ui::AlertView> progressAlert_;
    platform::ui::Orientation interfaceOrientation_{};
    int download_mode_ = 0;
    bool observing_ = false;

    void startDownload(const std::string &url, const std::string &fileName);
    void finishDownload(bool saved, const std::string &fileName);
    void stopPolingTimer();
    void postTweet(const std::string &text);
    ActivityAlerts downloadAlerts_;
    std::thread downloadThread_;
    std::shared_ptr<std::atomic<bool>> downloadCancel_;
    bool downloading_ = false;
    std::shared_ptr<platform::ui::AlertView> receivedAlert_;
    std::shared_ptr<platform::social::TwitterClient> oAuthEngine_;
    platform::TimerId polingTimer_ = 0;
    platform::PostToken tweetFetches_;
    // Last: hand-offs from server threads end with the screen.
    platform::PostToken handOffs_;
};

} // namespace tarn

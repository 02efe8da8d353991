#pragma once
// The picture frame: the pictures of MyStorage/Pictures full screen, one
// after another every 4.5 s with a randomly drawn transition, the songs of
// MyStorage/Music in a loop through the app's one file player when the
// setting asks for it, and an overlay while a picture is being uploaded.
// Notifications may arrive on any thread; their work runs on the main loop,
// and only while the screen still exists.

#include "platform/core/RunLoop.h"
#include "platform/media/PictureFile.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarn {

// The app's file player as the frame uses it; the application delegate
// fills these in. An empty function does nothing (isPlaying: false).
struct PhotoFrameMusicPlayer {
    std::function<bool()> isPlaying;                      // the delegate holds a player
    std::function<void(const std::string &)> playMusicFile;
    std::function<void()> stopMusicFile;
};
PhotoFrameMusicPlayer &photoFrameMusicPlayer();

enum class FrameTransition { MoveIn = 0, Push = 1, Reveal = 2, Fade = 3 };
enum class FrameDirection { None = -1, FromLeft = 0, FromRight = 1, FromTop = 2, FromBottom = 3 };

class PhotoFrameViewController : public platform::ui::ViewController {
public:
    static constexpr int64_t kFirstTickMs = 200;
    static constexpr int64_t kTickMs = 4500;
    static constexpr double kTransitionSeconds = 0.75;

    static std::shared_ptr<PhotoFrameViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    ~PhotoFrameViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void touchesBegan();
    void reloadPicture();
    void viewImageStatus(const std::string &fileName);
    void hideImageStatus();
    void playMusicNotification();

    // The draw of the transitions (tests give a fixed sequence).
    std::function<uint32_t()> random;
    // Decodes one picture to fit a square of limit points; runs on a worker
    // thread, never on the main loop (tests hold it or watch its thread).
    using Decoder = std::function<platform::media::PictureLoad(const std::string &path, int limit,
                                                               platform::media::Image &out)>;
    Decoder decode;

    int picCount() const { return picCount_; }
    unsigned playCount() const { return playCount_; }
    bool fullscreenFlg() const { return fullscreenFlg_; }
    bool statusBarHidden() const { return statusBarHidden_; }
    bool slideshowRunning() const { return firstTimer_ != 0 || repeatTimer_ != 0; }
    // The paths shown by the last tick: the one that was on display and the one now shown.
    const std::string &currentPath() const { return currentPath_; }
    const std::string &nextPath() const { return nextPath_; }
    int ticks() const { return ticks_; }
    // A tick's pictures are being decoded; the transition waits for them.
    bool decoding() const { return decoding_; }
    FrameTransition lastTransition() const { return transition_; }
    FrameDirection lastDirection() const { return direction_; }
    const std::shared_ptr<platform::ui::PictureView> &imageView1() const { return imageView1_; }
    const std::shared_ptr<platform::ui::PictureView> &imageView2() const { return imageView2_; }
    const std::shared_ptr<platform::ui::View> &statusView() const { return statusView_; }
    const std::shared_ptr<platform::ui::Label> &statusLabel() const { return statusLabel_; }
    bool activityShown() const { return activityView_ != nullptr; }

private:
    void activityIndicatorStart();
    void activityIndicatorStop();
    void stopSlideshow();
    void performTransition();
    void showPictures(bool withCurrent, std::string currentPng, std::string nextPng);
    // Runs work on the main loop with this screen, if it still exists then.
    void onMain(std::function<void(PhotoFrameViewController &)> work);

    std::shared_ptr<platform::ui::PictureView> imageView1_, imageView2_;
    std::shared_ptr<platform::ui::View> activityView_;
    std::shared_ptr<platform::ui::ActivityIndicator> activityIndicator_;
    std::shared_ptr<platform::ui::View> statusView_;
    std::shared_ptr<platform::ui::Label> statusLabel_;
    int picCount_ = 0;
    unsigned playCount_ = 0;
    bool fullscreenFlg_ = true;
    bool statusBarHidden_ = false;
    bool shown_ = false;
    // The frame runs its own music loop (the setting was on at load and
    // there was music); only then does a stopped player start its next song.
    bool musicLoop_ = false;
    platform::TimerId firstTimer_ = 0, repeatTimer_ = 0;
    std::string currentPath_, nextPath_;
    // The entry imageView1 shows, so that a tick decodes only the incoming one.
    std::string shownPath_;
    bool decoding_ = false;
    int ticks_ = 0;
    FrameTransition transition_ = FrameTransition::Fade;
    FrameDirection direction_ = FrameDirection::None;
};

// Its settings: one switch, "use_playMusicWithPhotoFrame".
class PhotoFramePrefViewController : public platform::ui::ViewController,
                                     public platform::ui::TableDataSource,
                                     public platform::ui::TableDelegate {
public:
    static std::shared_ptr<PhotoFramePrefViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    void loadView() override;
    void viewDidLoad() override;
    void playMusicSwitchAction();

    int numberOfRows(platform::ui::TableView &, int) override { return 2; }
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;
    void didSelectRow(platform::ui::TableView &table, platform::ui::IndexPath path) override;
    const std::shared_ptr<platform::ui::Switch> &playMusicSwitch() const { return switch_; }

private:
    std::shared_ptr<platform::ui::TableView> table_;
    std::shared_ptr<platform::ui::Switch> switch_;
};

} // namespace tarn

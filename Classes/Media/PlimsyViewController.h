#pragma once
// The camera screen: take or pick a picture and store it on this device (the
// private picture folder or the public photo folder, whose page and feed are
// then rebuilt) or send it to another device; a recorded movie goes to the
// private or public movie folder. While the camera is open, two timers expose
// the movie being recorded in the public folder: a link to it once it has
// bytes, and a ten-second slice of it.
//
// Nothing is lost silently: a picture whose encoding or write fails stays
// pending under an "Error" alert, as does a movie that cannot be stored.
// Date-stamped names never replace a file ("_1", "_2", ...); the fixed names
// "picture.jpg" and "moviecapture.mov" do, by a rename over the old file.

#include "Classes/ActivityAlerts.h"
#include "Classes/ImageSettingViewController.h"
#include "Classes/Media/ImagePickerController.h"
#include "Classes/Media/PhotoUpload.h"
#include "platform/core/RunLoop.h"
#include "platform/media/Camera.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarn {

class PlimsyViewController;

// A replacement for the screen's own upload of the resized picture (tests
// that look at what would be sent); while none is set, "OtherTarnwick" runs
// the screen's PhotoUpload.
std::function<void(PlimsyViewController &, const platform::media::Image &)> &photoUploadStarter();

class PlimsyViewController : public platform::ui::ViewController,
                             public platform::ui::ActionSheetDelegate,
                             public platform::ui::AlertViewDelegate,
                             public ImagePickerControllerDelegate,
                             public ImageSettingViewControllerDelegate {
public:
    enum SheetTag { kFolderSheet = 0, kDestinationSheet = 1, kMovieSheet = 2 };
    enum AlertTag { kErrorAlert = 10, kAccountAlert = 11 };
    static constexpr int64_t kCheckIntervalMs = 500;
    static constexpr int64_t kSliceIntervalMs = 10000;
    static constexpr int64_t kSliceBytes = 10240;

    static std::shared_ptr<PlimsyViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    static std::shared_ptr<platform::ui::View> tabletLayout(const platform::ui::Rect &frame);
    PlimsyViewController();
    ~PlimsyViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillDisappear(bool animated) override;
    bool shouldAutorotate() override { return true; }

    // Layout actions.
    void pushCameraButton();
    void pushSelectPhotoButton();
    void savePictureButton();
    void pushCloseButton();
    void settingImageButton();
    // The picture-size screen's close button (on a phone): dismiss it.
    void imageSettingViewControllerDidFinish(ImageSettingViewController &controller) override;
    void popoverControllerDidDismissPopover();

    bool startTakePhotoFromViewController(platform::ui::ViewController *controller,
                                          std::shared_ptr<ImagePickerControllerDelegate> delegate);
    bool startCameraPickerFromViewController(platform::ui::ViewController *controller,
                                             std::shared_ptr<ImagePickerControllerDelegate> delegate);

    void imagePickerController_didFinishPickingMediaWithInfo(ImagePickerController &picker,
                                                             const platform::media::PickedMedia &info) override;
    void imagePickerControllerDidCancel(ImagePickerController &picker) override;
    void actionSheet_clickedButtonAtIndex(platform::ui::ActionSheet &sheet, int index) override;

    // Rebuilds of the public folders' pages and feeds (worker threads).
    void makePhotosHTMLXML();
    void makeMoviesHTMLXML();

    // The live-movie timers' work.
    void checkCapturedVideoFile();
    void polingMovieFile();
    bool liveTimersRunning() const { return checkTimer_ != 0 || pollTimer_ != 0; }

    // The end of an upload (from the upload's own code, on the main loop):
    // success drops the pending picture, failure keeps it.
    void uploadDidEnd(bool success);

    bool hasPendingPicture() const { return pending_.has_value(); }
    const std::string &movieFilePath() const { return movieFilePath_; }
    ActivityAlerts &alerts() { return alerts_; }
    std::shared_ptr<platform::ui::ProgressView> progressView() const { return progressView_; }

private:
    void showPending(const platform::media::PickedMedia &info);
    void discardPending();
    void showSheet(int tag, const std::string &title, std::vector<std::string> buttons);
    void showError(const std::string &messageKey);
    void storePicture(const std::string &folder, const std::string &name, bool replace, bool isPublic);
    void storeMovie(const std::string &folder, const std::string &name, bool replace, bool isPublic,
                    bool removeSource);
    void sendToOtherDevice();
    void saveToAlbum();
    void setupTimeLineFile();
    void startLiveTimers();
    void stopLiveTimers();
    void dismissPicker();

    std::shared_ptr<platform::ui::Button> cameraButton_, photoButton_, closeButton_;
    std::shared_ptr<platform::ui::PictureView> cameraImageView_;
    std::shared_ptr<platform::ui::Label> cameraButtonLabel_, selectPictureButtonLabel_;
    std::shared_ptr<platform::ui::Toolbar> toolbar_;
    std::shared_ptr<platform::ui::ProgressView> progressView_;
    std::shared_ptr<platform::ui::PopoverController> popoverController_;
    std::shared_ptr<ImagePickerController> picker_;
    std::shared_ptr<platform::ui::ActionSheet> sheet_;
    std::shared_ptr<platform::ui::AlertView> alert_;
    std::optional<platform::media::PickedMedia> pending_;
    std::string movieFilePath_;
    ActivityAlerts alerts_;
    // After the alerts it reports to: the upload goes (and stops) first.
    std::unique_ptr<PhotoUpload> sendRequest_;
    platform::TimerId checkTimer_ = 0, pollTimer_ = 0;
    int64_t readOffset_ = 0;
};

} // namespace tarn

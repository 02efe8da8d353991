/*
 * Takes or picks a picture or movie and stores it on this device or sends the picture to another
 * one. A picker's result closes the picker; a picture then becomes pending_ and is shown, while a
 * movie is stored at once or after a sheet. "Save" opens a sheet whose tag and button index lead
 * to storePicture or sendToOtherDevice. pending_ survives a failed store or upload so it can be
 * tried again, and goes on success, on cancel or when the screen is left. Two main-loop timers,
 * started by the camera button, publish the growing capture file.
 */
#include "Classes/Media/PlimsyViewController.h"

#include "Classes/AccountService.h"
#include "Classes/DisplayPages.h"
#include "Classes/GeneratedPages.h"
#include "Classes/Media/CameraImage.h"
#include "Classes/Media/PublishedPages.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Device.h"
#include "platform/fs/FileSystem.h"
#include "platform/ui/Application.h"
#include "platform/ui/BottomToolbarView.h"
#include "platform/ui/Layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tarn {

using namespace platform::ui;
namespace fs = platform::fs;
namespace media = platform::media;

// Empty unless someone assigns it through the returned reference; sendToOtherDevice then calls it
// in place of PhotoUpload.
std::function<void(PlimsyViewController &, const media::Image &)> &photoUploadStarter() {
    static std::function<void(PlimsyViewController &, const media::Image &)> starter;
    return starter;
}

namespace {

// side is the edge of the square start buttons, 100 on a phone and 200 on a tablet. viewDidLoad
// finds the parts by the accessibility keys set here, so a key changed in one place must change in
// the other.
std::shared_ptr<View> plimsyLayout(const Rect &frame, double side) {
    // The screen turns: every part follows the view's size by its sizing
    // rule, so a turned screen is laid out for its own width and height.
    auto root = make<BottomToolbarView>(frame);
    root->backgroundColor = Color::white();
    const double w = frame.width(), h = frame.height();
    // Each start button stands over its label in the middle of its half of
    // the screen: the halves share the width, the button and label keep
    // their size in the middle of their half.
    auto half = [&](int index, const char *buttonKey, const char *image, const char *labelKey) {
        // The area ends where the label does: with side 100 the button spans 40 to 140, the label
        // 150 to 184, and the area is 184 high.
        auto area = halfWidthArea(w, index, 0, 50 + side + 34);
        // On a screen 320 wide with side 100, each half is 160 wide and the button starts at 30;
        // the label starts 10 earlier and is 20 wider, so it stays centred under it.
        auto b = make<Button>(Rect((w / 2 - side) / 2, 40, side, side));
        b->autoresizingMask = FlexibleLeftMargin | FlexibleRightMargin;
        b->accessibilityKey = buttonKey;
        b->image = image;
        area->addSubview(b);
        auto l = make<Label>(Rect((w / 2 - side) / 2 - 10, 50 + side, side + 20, 34));
        l->autoresizingMask = FlexibleLeftMargin | FlexibleRightMargin;
        l->accessibilityKey = labelKey;
        l->numberOfLines = 2;
        l->font = Font::system(13);
        l->textAlignment = TextAlignment::Center;
        area->addSubview(l);
        root->addSubview(area);
    };
    half(0, "cameraButtonImageView", "btn_Camera.png", "cameraButtonLabel");
    half(1, "photoButtonImageView", "btn_Photo.png", "selectPictureButtonLabel");
    // The picture fills what is above the toolbar.
    auto picture = make<PictureView>(Rect(0, 0, w, std::max(0.0, h - BottomToolbarView::kToolbarHeight)));
    picture->autoresizingMask = FlexibleWidth | FlexibleHeight;
    picture->accessibilityKey = "cameraImageView";
    root->addSubview(picture);
    auto progress = make<ProgressView>(Rect(0, 0, w, 16));
    progress->autoresizingMask = FlexibleWidth;
    progress->accessibilityKey = "progressView";
    progress->style = ProgressStyle::Bar;
    root->addSubview(progress);
    // Centred over the screen when a picture is picked, and kept so.
    auto close = make<Button>(Rect(0, 0, 100, 37));
    close->autoresizingMask = FlexibleLeftMargin | FlexibleRightMargin | FlexibleTopMargin | FlexibleBottomMargin;
    close->accessibilityKey = "closeButton";
    root->addSubview(close);
    root->addToolbar();
    return root;
}

std::string picturesFolder() { return getMyStragePath() + "/Pictures"; }
std::string publicPhotosFolder() { return getPublicHtmlPath() + "/photos"; }
std::string publicMoviesFolder() { return getPublicHtmlPath() + "/movies"; }

} // namespace

std::shared_ptr<PlimsyViewController> PlimsyViewController::create() {
    return std::make_shared<PlimsyViewController>();
}

std::shared_ptr<View> PlimsyViewController::phoneLayout(const Rect &frame) { return plimsyLayout(frame, 100); }
std::shared_ptr<View> PlimsyViewController::tabletLayout(const Rect &frame) { return plimsyLayout(frame, 200); }

// Set here and not in viewDidLoad, so that both hold before the view is loaded.
PlimsyViewController::PlimsyViewController() {
    title = localized("Camera");
    tabImage = "btn_Camera.png";
}

// The timers belong to the main loop and would go on firing without this. The picker may still be
// held elsewhere, so its delegate is cleared. An upload still held in sendRequest_ is cancelled by
// its own destructor.
PlimsyViewController::~PlimsyViewController() {
    stopLiveTimers();
    if (picker_) picker_->delegate.reset();
}

void PlimsyViewController::loadView() {
    setView(loadLayout("PlimsyViewController", Application::shared().window()->bounds()));
}

// Fetches the parts by key, wires them and sets the starting state with no picture pending.
// shared_from_this needs the screen to be owned by a shared_ptr, as create() makes it.
void PlimsyViewController::viewDidLoad() {
    View &root = *view();
    cameraButton_ = viewForKey<Button>(root, "cameraButtonImageView");
    photoButton_ = viewForKey<Button>(root, "photoButtonImageView");
    cameraImageView_ = viewForKey<PictureView>(root, "cameraImageView");
    closeButton_ = viewForKey<Button>(root, "closeButton");
    cameraButtonLabel_ = viewForKey<Label>(root, "cameraButtonLabel");
    selectPictureButtonLabel_ = viewForKey<Label>(root, "selectPictureButtonLabel");
    toolbar_ = viewForKey<Toolbar>(root, "toolbar");
    progressView_ = viewForKey<ProgressView>(root, "progressView");
    alerts_.setOwner(std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this()));

    // The actions below hold the screen weakly: the screen owns its view and so the buttons, and a
    // strong pointer in them would keep it alive for good.
    std::weak_ptr<PlimsyViewController> weak = std::static_pointer_cast<PlimsyViewController>(shared_from_this());
    // Without a capture source the button is off and its label says why.
    const bool camera = media::Camera::shared().isAvailable();
    cameraButtonLabel_->text = localized(camera ? "LaunchCamera" : "NoCameraSource");
    selectPictureButtonLabel_->text = localized("SelectPicture");
    cameraButton_->enabled = camera;
    cameraButton_->action = [weak](Button &) {
        if (auto s = weak.lock()) s->pushCameraButton();
    };
    photoButton_->action = [weak](Button &) {
        if (auto s = weak.lock()) s->pushSelectPhotoButton();
    };
    closeButton_->action = [weak](Button &) {
        if (auto s = weak.lock()) s->pushCloseButton();
    };
    auto save = std::make_shared<BarButtonItem>(localized("Save"), [weak] {
        if (auto s = weak.lock()) s->savePictureButton();
    });
    navigationItem.rightBarButtonItem = save;
    toolbar_->setItems({std::make_shared<BarButtonItem>(localized("PictureSize"), [weak] {
        if (auto s = weak.lock()) s->settingImageButton();
    })});

    cameraImageView_->hidden = true;
    setButtonTitle(*closeButton_, localized("Cancel"));
    closeButton_->hidden = true;
    // The bar stays at the foot of the picture; uploads show their progress
    // in the progress alert's own bar.
    const Rect pic = cameraImageView_->frame();
    // The bar sits 384 down, or at the foot of a picture less than 400 high: a height of 300 gives
    // 284.
    progressView_->setFrame(Rect(pic.x(), std::min(384.0, pic.height() - 16), pic.width(), 16));
    progressView_->hidden = true;
}

// Cancelling a running upload also takes down its progress alert, which the user could not close.
void PlimsyViewController::viewWillDisappear(bool) {
    // Leaving the screen drops a pending picture and closes the camera.
    discardPending();
    stopLiveTimers();
    // An upload still running is cancelled; its answer, if one comes, is not
    // heard.
    if (sendRequest_) sendRequest_->cancel();
}

// ---- start buttons ----

void PlimsyViewController::pushCameraButton() {
    // The button is disabled without a capture source; this check also covers a direct call.
    if (!media::Camera::shared().isAvailable()) return;
    // The camera records into an empty capture folder.
    const std::string capture = media::Camera::captureFolder();
    // Both timers take the first suitable file they find in this folder, so one left from an
    // earlier run could be published in place of the new recording.
    std::vector<std::string> names;
    fs::list(capture, names);
    for (const auto &n : names) fs::remove(capture + "/" + n);
    fs::makeFolder(capture, true);
    // The timers start before the picker opens and are stopped again below if it could not be
    // opened.
    startLiveTimers();
    if (!startTakePhotoFromViewController(this, std::dynamic_pointer_cast<ImagePickerControllerDelegate>(
                                                    shared_from_this())))
        stopLiveTimers();
}

bool PlimsyViewController::startTakePhotoFromViewController(ViewController *controller,
                                                            std::shared_ptr<ImagePickerControllerDelegate> delegate) {
    // A false result leaves picker_ and the screen untouched; pushCameraButton relies on it to
    // stop its timers.
    if (!media::Camera::shared().isAvailable() || !controller || !delegate) return false;
    auto picker = ImagePickerController::create(PickerSource::Camera, cameraRollSourceFolder());
    if (!picker) return false;
    picker->allowsMovies = true;
    picker->delegate = delegate;
    // Kept so that dismissPicker can recognise the picker in a popover and clear its delegate.
    picker_ = picker;
    controller->presentModalViewController(picker, true);
    return true;
}

void PlimsyViewController::pushSelectPhotoButton() {
    startCameraPickerFromViewController(this,
                                        std::dynamic_pointer_cast<ImagePickerControllerDelegate>(shared_from_this()));
}

bool PlimsyViewController::startCameraPickerFromViewController(ViewController *controller,
                                                               std::shared_ptr<ImagePickerControllerDelegate> delegate) {
    // The library is a folder; when it does not exist no picker is made, and the button press has
    // no effect.
    if (!controller || !delegate || !fs::isFolder(cameraRollSourceFolder())) return false;
    auto picker = ImagePickerController::create(PickerSource::PhotoLibrary, cameraRollSourceFolder());
    if (!picker) return false;
    picker->allowsMovies = false;
    picker->delegate = delegate;
    picker_ = picker;
    // A popover needs the button as its anchor, so without one even a tablet gets the modal
    // screen.
    if (platform::Device::current().idiom() == platform::Idiom::Tablet && photoButton_) {
        popoverController_ = std::make_shared<PopoverController>(picker);
        std::weak_ptr<PlimsyViewController> weak = std::static_pointer_cast<PlimsyViewController>(shared_from_this());
        popoverController_->didDismiss = [weak](PopoverController &) {
            if (auto s = weak.lock()) s->popoverControllerDidDismissPopover();
        };
        // Anchored to the button itself, so that a turn places it beside
        // the button where the button now is.
        popoverController_->presentFromRect(photoButton_->bounds(), *photoButton_, true);
    } else {
        controller->presentModalViewController(picker, true);
    }
    return true;
}

// "Save" stays in the navigation bar even with no picture pending, and then does nothing.
// Otherwise the sheet's answer arrives in actionSheet_clickedButtonAtIndex.
void PlimsyViewController::savePictureButton() {
    if (!pending_) return;
    showSheet(kDestinationSheet, "PictureSelectAlertTitle", {localized("ThisDevice"), localized("OtherTarnwick")});
}

void PlimsyViewController::pushCloseButton() { discardPending(); }

void PlimsyViewController::settingImageButton() {
    auto screen = ImageSettingViewController::create();
    // Its OK closes it in a popover as well as in the modal screen.
    screen->setDelegate(std::dynamic_pointer_cast<ImageSettingViewControllerDelegate>(shared_from_this()));
    if (platform::Device::current().idiom() == platform::Idiom::Tablet) {
        popoverController_ = std::make_shared<PopoverController>(screen);
        popoverController_->contentSize = {320, 480};
        std::weak_ptr<PlimsyViewController> weak = std::static_pointer_cast<PlimsyViewController>(shared_from_this());
        popoverController_->didDismiss = [weak](PopoverController &) {
            if (auto s = weak.lock()) s->popoverControllerDidDismissPopover();
        };
        popoverController_->presentFromRect(toolbar_->bounds(), *toolbar_, true);
    } else {
        presentModalViewController(screen, true, ModalTransition::FlipHorizontal);
    }
}

// popoverController_ may hold a picker instead, so its content is compared with the screen that
// finished; if they differ, the settings were shown modally.
void PlimsyViewController::imageSettingViewControllerDidFinish(ImageSettingViewController &screen) {
    if (popoverController_ && popoverController_->content() == &screen) popoverControllerDidDismissPopover();
    else dismissModalViewController(true);
}

// Reached both from didDismiss, when the popover has closed by itself, and directly, when it is
// still open. The visibility check calls dismiss only in the second case.
void PlimsyViewController::popoverControllerDidDismissPopover() {
    if (popoverController_ && popoverController_->isVisible()) popoverController_->dismiss(true);
    popoverController_.reset();
}

// ---- pickers ----

void PlimsyViewController::dismissPicker() {
    // The picker is either the content of the popover or the modal screen. A popover with other
    // content is left alone.
    if (popoverController_ && picker_ && popoverController_->content() == picker_.get()) {
        popoverController_->dismiss(true);
        popoverController_.reset();
    } else if (modalViewController()) {
        dismissModalViewController(true);
    }
    // Cleared before the picker is let go, so that one still closing cannot report to this screen
    // again.
    if (picker_) picker_->delegate.reset();
    picker_.reset();
    // The camera is closed: nothing is being recorded any more.
    stopLiveTimers();
}

void PlimsyViewController::imagePickerController_didFinishPickingMediaWithInfo(ImagePickerController &,
                                                                              const media::PickedMedia &info) {
    // Copied first because info comes from the picker, which dismissPicker lets go; everything
    // below reads the copy.
    const media::PickedMedia picked = info;
    dismissPicker();
    if (picked.kind == media::MediaKind::Picture) {
        showPending(picked);
        return;
    }
    movieFilePath_ = picked.movieURL;
    // With the fixed name, no sheet is shown: the movie replaces
    // public_html/movies/moviecapture.mov, the movie pages are rebuilt, and the recorded file is
    // kept.
    if (Settings::shared().boolForKey(use_sameVideoFileNameKey)) {
        storeMovie(publicMoviesFolder(), "moviecapture.mov", true, true, false);
        return;
    }
    // movieFilePath_ keeps the recording until the sheet is answered; Cancel stores nothing.
    showSheet(kMovieSheet, "MoviesSelectAlertTitle", {"MyStorage/Movies", "public_html/movies"});
}

void PlimsyViewController::imagePickerControllerDidCancel(ImagePickerController &) { dismissPicker(); }

// Keeps the original as pending and scales only a copy for display, so storing and sending later
// start from the full picture and its own orientation.
void PlimsyViewController::showPending(const media::PickedMedia &info) {
    pending_ = info;
    const Rect frame = cameraImageView_->frame();
    // The longer side is the limit, so the picture still has enough detail after a turn: a view of
    // 320 by 416 gives 416.
    const int side = static_cast<int>(std::max(frame.width(), frame.height()));
    const media::Image shown = scaleAndRotateImage(info.picture, info.orientation, side);
    if (auto png = shown.pngBytes()) cameraImageView_->setPictureData(std::move(*png));
    const Rect bounds = view()->bounds();
    const Rect c = closeButton_->frame();
    // Centred anew for the current bounds: a button 100 wide on a screen 320 wide starts at 110.
    closeButton_->setFrame(Rect((bounds.width() - c.width()) / 2, (bounds.height() - c.height()) / 2, c.width(),
                                c.height()));
    // discardPending takes the button out of the view, so it has to be put back for each picture
    // after the first.
    if (!closeButton_->superview()) view()->addSubview(closeButton_);
    cameraImageView_->hidden = false;
    closeButton_->hidden = false;
    cameraButton_->hidden = true;
    photoButton_->hidden = true;
}

// The way back to the start buttons after a store, an upload, a cancel or leaving the screen. It
// may be called with nothing pending; before the view is loaded it only clears pending_, as the
// parts do not exist yet.
void PlimsyViewController::discardPending() {
    pending_.reset();
    if (!isViewLoaded()) return;
    cameraImageView_->hidden = true;
    cameraImageView_->setPictureData("");
    closeButton_->hidden = true;
    closeButton_->removeFromSuperview();
    cameraButton_->hidden = false;
    photoButton_->hidden = false;
}

// ---- sheets ----

void PlimsyViewController::showSheet(int tag, const std::string &titleKey, std::vector<std::string> buttons) {
    // The tag tells the shared click handler which question was asked. The order of buttons fixes
    // the indexes tested there, so the two must change together.
    sheet_ = std::make_shared<ActionSheet>(localized(titleKey),
                                           std::dynamic_pointer_cast<ActionSheetDelegate>(shared_from_this()),
                                           localized("Cancel"), "", std::move(buttons));
    sheet_->tag = tag;
    sheet_->show();
}

void PlimsyViewController::actionSheet_clickedButtonAtIndex(ActionSheet &sheet, int index) {
    // self keeps the screen alive while the click is handled. The tag is copied because a second
    // sheet shown from here replaces sheet_, and the first must not be read after that.
    auto self = shared_from_this();
    const int tag = sheet.tag;
    switch (tag) {
    case kDestinationSheet:
        // An index other than 0 or 1, such as that of Cancel, matches no branch, so the picture
        // stays pending.
        if (index == 0) {
            // The fixed name skips the folder question: the public picture.jpg is replaced each
            // time.
            if (Settings::shared().boolForKey(use_samePictureFileNameKey))
                storePicture(publicPhotosFolder(), "picture.jpg", true, true);
            else
                showSheet(kFolderSheet, "PictureSelectAlertTitle",
                          {localized("MyStorage/Pictures"), localized("public_html/photos")});
        } else if (index == 1) {
            sendToOtherDevice();
        }
        break;
    case kFolderSheet:
        // The name is taken from the time and an existing file is not replaced. Only the public
        // folder asks for its pages to be rebuilt.
        if (index == 0) storePicture(picturesFolder(), stampedPictureName(std::time(nullptr)), false, false);
        else if (index == 1) storePicture(publicPhotosFolder(), stampedPictureName(std::time(nullptr)), false, true);
        break;
    case kMovieSheet:
        // Both choices remove the recorded file once the copy has succeeded, unlike the fixed-name
        // case.
        if (index == 0) storeMovie(getMoviePath(), stampedMovieName(std::time(nullptr)), false, false, true);
        else if (index == 1) storeMovie(publicMoviesFolder(), stampedMovieName(std::time(nullptr)), false, true, true);
        break;
    }
}

void PlimsyViewController::showError(const std::string &messageKey) {
    alert_ = showOKAlert(localized("Error"), localized(messageKey), {}, kErrorAlert);
}

// ---- storing ----

void PlimsyViewController::storePicture(const std::string &folder, const std::string &name, bool replace,
                                        bool isPublic) {
    if (!pending_) return;
    // Resized from the original with the limit set at this moment, so after a failed try the user
    // can pick another size and save again.
    const media::Image resized = scaleAndRotateImage(
        pending_->picture, pending_->orientation,
        photoSizeLimit(Settings::shared().integerForKey(photosize_preferenceKey)));
    const auto jpeg = resized.jpegBytes(100);
    if (!jpeg) {
        if (isPublic) makePhotosHTMLXML();
        showError("CannotStorePicture");
        return; // still pending: "Save" offers it again
    }
    std::string written;
    // A result other than 0 is an error number, which strerror turns into text for the log. The
    // picture stays pending.
    if (int err = storeBytes(folder, name, *jpeg, replace, written)) {
        std::fprintf(stderr, "camera: cannot store the picture in %s: %s\n", folder.c_str(), std::strerror(err));
        showError("CannotStorePicture");
        return;
    }
    // After the store, so that a failed try does not leave a copy in the album, and before
    // discardPending, which clears the picture it reads.
    saveToAlbum();
    if (Settings::shared().boolForKey(use_GlowpaneKey)) setupTimeLineFile();
    // The file is in place by now, so the rebuilt pages can list it.
    if (isPublic) makePhotosHTMLXML();
    discardPending();
}

void PlimsyViewController::storeMovie(const std::string &folder, const std::string &name, bool replace,
                                      bool isPublic, bool removeSource) {
    if (movieFilePath_.empty()) return;
    std::string written;
    // Copied rather than moved, so a failure halfway does not cost the user the recording; the
    // source is removed only after success.
    if (int err = storeFileCopy(folder, name, movieFilePath_, replace, written)) {
        std::fprintf(stderr, "camera: cannot store the movie in %s: %s\n", folder.c_str(), std::strerror(err));
        showError("CannotStoreMovie");
        return; // the recorded file stays where it is
    }
    if (removeSource) fs::remove(movieFilePath_);
    if (isPublic) makeMoviesHTMLXML();
}

void PlimsyViewController::saveToAlbum() {
    // Only the value 0 of this setting saves to the album; any other value skips it.
    if (!pending_ || Settings::shared().integerForKey(savecameraroll_preferenceKey) != 0) return;
    // The album keeps the picture unresized, upright.
    const media::Image upright = scaleAndRotateImage(pending_->picture, pending_->orientation, 0);
    // A failure is only logged: the album copy is an extra and must not stop the store or the
    // upload that called this.
    if (media::PhotoAlbum(cameraRollSourceFolder()).savePicture(upright).empty())
        std::fprintf(stderr, "camera: the picture could not be saved to the album\n");
}

void PlimsyViewController::setupTimeLineFile() { DisplayPages::shared().setupTimeLineFile(); }

void PlimsyViewController::sendToOtherDevice() {
    auto &settings = Settings::shared();
    // Stops at the first empty value, before the alert is raised or the album is touched. The
    // server name is not checked here; photoUploadURL refuses a bad one, and the upload reports it
    // as a failure.
    for (auto key : {plimsy_nodename_preferenceKey, plimsy_email_preferenceKey, plimsy_password_preferenceKey}) {
        if (settings.stringForKey(key).value_or("").empty()) {
            alert_ = showOKAlert(localized("Error"), localized("IncorrectAccount"), {}, kAccountAlert);
            return;
        }
    }
    // Raised before the upload starts, because PhotoUpload only updates and dismisses this alert
    // and never creates it.
    alerts_.createActivityProgressView(localized("Sending"));
    saveToAlbum();
    const media::Image resized = scaleAndRotateImage(
        pending_->picture, pending_->orientation, photoSizeLimit(settings.integerForKey(photosize_preferenceKey)));
    // An installed starter takes over the whole exchange with the progress alert already up;
    // uploadDidEnd is the method that takes it down and settles the picture.
    if (auto &start = photoUploadStarter()) {
        start(*this, resized);
        return;
    }
    // Replacing the old object destroys it, which cancels an upload it may still be running.
    sendRequest_ = std::make_unique<PhotoUpload>(&alerts_);
    std::weak_ptr<PlimsyViewController> weak = std::static_pointer_cast<PlimsyViewController>(shared_from_this());
    sendRequest_->didEnd = [weak](bool uploaded, const std::string &) {
        if (auto s = weak.lock()) s->uploadDidEnd(uploaded);
    };
    // The encoding runs on the upload's thread, so the lambda owns its own copy of the picture;
    // pending_ belongs to the main loop and may be dropped meanwhile.
    sendRequest_->sendPictureToTarnwick([resized] { return resized.jpegBytes(100); });
}

// PhotoUpload has already dismissed the alert when it calls didEnd; the call here serves an upload
// begun by photoUploadStarter. After a failure the picture stays on screen to be sent again.
void PlimsyViewController::uploadDidEnd(bool success) {
    alerts_.dismissProgressAlert();
    if (success) discardPending();
}

void PlimsyViewController::makePhotosHTMLXML() {
    rebuildPublishedPages(PublishedFolder::Photos, ListLineStyle::Camera, relayAccount().lmHost);
}

void PlimsyViewController::makeMoviesHTMLXML() {
    rebuildPublishedPages(PublishedFolder::Movies, ListLineStyle::Camera, relayAccount().lmHost);
}

// ---- live movie files ----

void PlimsyViewController::startLiveTimers() {
    stopLiveTimers(); // one pair at most
    readOffset_ = 0;  // each capture run slices its own movie from the start
    auto &loop = platform::RunLoop::main();
    std::weak_ptr<PlimsyViewController> weak = std::static_pointer_cast<PlimsyViewController>(shared_from_this());
    // This timer cancels itself once the link is made, while the slice timer below runs until
    // stopLiveTimers.
    checkTimer_ = loop.scheduleRepeating(kCheckIntervalMs, [weak] {
        if (auto s = weak.lock()) s->checkCapturedVideoFile();
    });
    pollTimer_ = loop.scheduleRepeating(kSliceIntervalMs, [weak] {
        if (auto s = weak.lock()) s->polingMovieFile();
    });
}

// An id of 0 means no timer, so this can be called at any time and repeatedly, as the pickers,
// leaving the screen and the destructor do.
void PlimsyViewController::stopLiveTimers() {
    auto &loop = platform::RunLoop::main();
    if (checkTimer_) loop.cancel(checkTimer_);
    if (pollTimer_) loop.cancel(pollTimer_);
    checkTimer_ = pollTimer_ = 0;
}

// Waits for the first capture file that has content and links it as tarnwicklive.mov in the public
// folder, so the recording can be read there while it still grows.
void PlimsyViewController::checkCapturedVideoFile() {
    const std::string capture = media::Camera::captureFolder();
    std::vector<std::string> names;
    fs::list(capture, names);
    for (const auto &n : names) {
        fs::Attributes a;
        if (fs::attributes(capture + "/" + n, fs::Follow::No, a) != 0 || a.size < 1) continue;
        // If the link cannot be made the timer is kept, and the next tick tries again.
        if (fs::makeSymlink(capture + "/" + n, getPublicHtmlPath() + "/tarnwicklive.mov") == 0 && checkTimer_) {
            platform::RunLoop::main().cancel(checkTimer_);
            checkTimer_ = 0;
        }
        return;
    }
}

void PlimsyViewController::polingMovieFile() {
    const std::string capture = media::Camera::captureFolder();
    std::vector<std::string> names;
    fs::list(capture, names);
    for (const auto &n : names) {
        fs::Attributes a;
        // Only regular files count, and a link is judged as itself, not by its target.
        if (fs::attributes(capture + "/" + n, fs::Follow::No, a) != 0 || a.type != fs::FileType::Regular) continue;
        if (a.size % kSliceBytes == 0) continue;
        fs::FileHandle in;
        std::string slice;
        // A failed open, seek or read returns before the offset moves, so the next tick tries the
        // same slice again.
        if (in.open(capture + "/" + n, fs::FileHandle::Mode::Read) != 0 || in.seek(readOffset_) != 0 ||
            in.read(static_cast<size_t>(kSliceBytes), slice) != 0)
            return;
        // The offset moves by whole slices: after two of them the next read starts at 2 *
        // kSliceBytes. startLiveTimers sets it back to 0.
        readOffset_ += kSliceBytes;
        std::string written;
        // Each slice replaces the one before under the same name, so the public folder holds just
        // the latest.
        storeBytes(getPublicHtmlPath(), "tarnwickvideo.mov", slice, true, written);
        return;
    }
}

} // namespace tarn

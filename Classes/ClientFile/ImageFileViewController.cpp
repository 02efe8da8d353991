/*
 * Shows one picture file, decoded on a worker so that the screen appears at once with a notice and
 * a spinner. viewDidLoad calls startOpening, whose worker hands back PNG bytes and a size, and
 * showDecoded puts up the picture or the failure notice. decoded_ remembers that an answer came,
 * so viewWillAppear repeats only an open that was stopped. The shake detector is armed on
 * appearing and disarmed on disappearing; a shake leads to fileProperties just as the bar button
 * does.
 */
#include "Classes/ClientFile/ImageFileViewController.h"

#include "platform/core/RunLoop.h"
#include "platform/media/PictureFile.h"
#include "platform/ui/Application.h"

namespace tarn {

using namespace platform::ui;

bool MyScrollView::handleAction(const Action &a) {
    switch (a.kind) {
    case ActionKind::Tap:
        // Later, so the first tap of a double tap has toggled exactly once.
        platform::RunLoop::main().postAfter(250, viewer_, [](ImageFileViewController &v) { v.singleTapForToggleFullScreen(); });
        return true;
    // Taken here without an effect of its own, so ScrollView does not act on it; the toggle comes
    // from the tap before it.
    case ActionKind::DoubleTap:
        return true;
    default:
        return ScrollView::handleAction(a);
    }
}

// One flag for all picture screens: while one of them handles a sample, the detectors of the
// others skip theirs.
bool ImageFileViewController::sampling_ = false;

std::shared_ptr<ImageFileViewController> ImageFileViewController::create() {
    return std::make_shared<ImageFileViewController>();
}

ImageFileViewController::ImageFileViewController()
    : shake_(sampling_, [this] { return alertNow_; },
             [this] {
                 // Comes before the rest, so that further samples of the same shake cannot open
                 // the properties twice.
                 shake_.disarm();
                 Application::shared().vibrate();
                 fileProperties();
             }) {
    hidesBottomBarWhenPushed = true;
}

void ImageFileViewController::loadView() {
    const Rect bounds = Application::shared().window()->bounds();
    auto root = make<View>(bounds);
    root->backgroundColor = Color::black();
    // A tap beside the picture toggles the navigation bar.
    root->gestureHandler = [this](View &, const Action &a) {
        if (a.kind != ActionKind::Tap) return false;
        // Only the navigation bar changes here, not fullscreenFlg_ or the toolbar; the next tap on
        // the picture sets both bars from the flag again.
        if (auto *nav = navigationController()) nav->navigationBar()->hidden = !nav->navigationBar()->hidden;
        return true;
    };
    scrollView_ = make<MyScrollView>(bounds);
    scrollView_->accessibilityKey = "scrollView";
    imageView_ = make<PictureView>(bounds);
    imageView_->accessibilityKey = "imageView";
    imageView_->backgroundColor = Color::black();
    scrollView_->addSubview(imageView_);
    notice_ = make<Label>(Rect(10, bounds.height() / 2 - 12, bounds.width() - 20, 24));
    notice_->textColor = Color::white();
    notice_->textAlignment = TextAlignment::Center;
    notice_->hidden = true;
    spinner_ = make<ActivityIndicator>(ActivityStyle::WhiteLarge);
    spinner_->accessibilityKey = "openingSpinner";
    spinner_->setFrame({0, 0, 37, 37});
    spinner_->setCenter({bounds.center().x, bounds.center().y - 40});
    spinner_->hidden = true;
    // The order sets the stacking: the notice and spinner come after the scroll view, or the black
    // picture view would cover them.
    root->addSubview(scrollView_);
    root->addSubview(notice_);
    root->addSubview(spinner_);
    setView(root);
}

void ImageFileViewController::viewDidLoad() {
    auto item = std::make_shared<BarButtonItem>();
    if (isTabletIdiom()) item->title = localized("OpenFiles");
    else item->image = "bn_Shake.png";
    item->action = [this] { fileProperties(); };
    navigationItem.rightBarButtonItem = item;
    toolbarItems = mailToContactItems([this] { sendFile(); });

    startOpening();
    // The content has the size of the picture view and not of the picture, so it can be set while
    // the decode is still running.
    scrollView_->setContentSize(imageView_->frame().size);
    scrollView_->minimumZoomScale = kMinimumZoom;
    scrollView_->maximumZoomScale = kMaximumZoom;
    // Needs a shared_ptr that already owns the screen, as create() provides; in the constructor
    // this would throw.
    scrollView_->setImageFileViewController(std::static_pointer_cast<ImageFileViewController>(shared_from_this()));
}

void ImageFileViewController::startOpening() {
    notice_->text = localized("OpeningFile");
    notice_->hidden = false;
    spinner_->hidden = false;
    spinner_->startAnimating();
    // The size is read here on the main thread, because the worker must not touch views. Its
    // function captures only a copy of the path and two numbers.
    const Rect bounds = imageView_->bounds();
    const int width = static_cast<int>(bounds.width()), height = static_cast<int>(bounds.height());
    std::weak_ptr<ImageFileViewController> self = std::static_pointer_cast<ImageFileViewController>(shared_from_this());
    opening_.start<ImageFileViewController, Decoded>(
        "picture", self,
        [path = filePath_, width, height](std::stop_token stop) {
            Decoded out;
            platform::media::Image picture;
            // The loader gets the stop request as a question it can ask while it works, so an open
            // that is no longer wanted need not run to its end.
            const auto result = platform::media::loadPictureFitting(path, width, height, picture,
                                                                   platform::media::kPictureMaxPixels,
                                                                   [&stop] { return stop.stop_requested(); });
            if (result != platform::media::PictureLoad::Ok) return out;
            // Encoding also belongs to the worker's share; the main loop then only has to hand
            // over finished bytes.
            auto png = picture.pngBytes();
            if (!png) return out;
            out = {true, picture.width, picture.height, std::move(*png)};
            return out;
        },
        [](ImageFileViewController &v, Decoded decoded) { v.showDecoded(std::move(decoded)); });
}

void ImageFileViewController::showDecoded(Decoded decoded) {
    // Set for a failure too, so a picture that cannot be shown is not decoded again at each
    // appearance. A stopped open never gets here, since FileOpening drops its result, and the flag
    // stays false for viewWillAppear to see.
    decoded_ = true;
    spinner_->stopAnimating();
    spinner_->hidden = true;
    if (decoded.ok) {
        notice_->hidden = true;
        pictureWidth_ = decoded.width;
        pictureHeight_ = decoded.height;
        imageView_->setPictureData(std::move(decoded.png));
    } else {
        // Its type's picture and the notice, never the decode it would need.
        imageView_->image = "Unknown.png";
        notice_->text = localized("CannotShowPicture");
        notice_->hidden = false;
    }
}

void ImageFileViewController::viewWillAppear(bool) {
    // An open stopped by a newer one (of a screen pushed over this) starts again.
    if (!decoded_ && !opening_.loading()) startOpening();
    // Follows the flag, so a screen left in full screen comes back without its toolbar.
    showViewerToolbar(*this, !fullscreenFlg_);
    showShakeBadge(*view(), hud_, false, token_);
    // Cleared before arming, because the detector ignores each sample while this is true.
    alertNow_ = false;
    shake_.arm();
}

void ImageFileViewController::viewWillDisappear(bool) {
    shake_.disarm();
    showViewerToolbar(*this, false);
    // The navigation bar belongs to all screens of the controller, so it is shown again even when
    // this one leaves in full screen.
    if (auto *nav = navigationController()) nav->navigationBar()->hidden = false;
}

void ImageFileViewController::singleTapForToggleFullScreen() {
    fullscreenFlg_ = !fullscreenFlg_;
    // Both bars are set from the flag and not flipped one by one, which brings them back into step
    // if a tap beside the picture has toggled the navigation bar alone.
    if (auto *nav = navigationController()) nav->navigationBar()->hidden = fullscreenFlg_;
    showViewerToolbar(*this, !fullscreenFlg_);
}

void ImageFileViewController::fileProperties() {
    // The bar button leads here as well, with the detector still armed; a shake must not open the
    // properties a second time.
    shake_.disarm();
    if (isTabletIdiom()) {
        // Kept in a member so that the menu's controller outlives this call.
        docController_ = DocumentMenu::create(*this, filePath_);
        docController_->presentOpenInMenu(navigationItem.rightBarButtonItem.get().get());
        return;
    }
    // Null as long as no factory is set, and then nothing is presented. The screen gets a
    // navigation controller of its own because it is shown modally, outside this one's stack.
    if (auto props = makeFilePropertiesScreen(filePath_, weak_from_this(), 0))
        presentModalViewController(std::make_shared<NavigationController>(props), true);
}

void ImageFileViewController::sendFile() {
    // Held in a member because sending goes on after this returns; a further call replaces the
    // earlier object.
    mail_ = ContactLinkMail::create("SentMail", "Done");
    mail_->start(*this, filePath_);
}

} // namespace tarn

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
    case ActionKind::DoubleTap:
        return true;
    default:
        return ScrollView::handleAction(a);
    }
}

bool ImageFileViewController::sampling_ = false;

std::shared_ptr<ImageFileViewController> ImageFileViewController::create() {
    return std::make_shared<ImageFileViewController>();
}

ImageFileViewController::ImageFileViewController()
    : shake_(sampling_, [this] { return alertNow_; },
             [this] {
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
    root->addSubview(scrollView_);
    root->addSubview(notice_);
    setView(root);
}

void ImageFileViewController::viewDidLoad() {
    auto item = std::make_shared<BarButtonItem>();
    if (isTabletIdiom()) item->title = localized("OpenFiles");
    else item->image = "bn_Shake.png";
    item->action = [this] { fileProperties(); };
    navigationItem.rightBarButtonItem = item;
    toolbarItems = mailToContactItems([this] { sendFile(); });

    const Rect bounds = imageView_->bounds();
    platform::media::Image picture;
    const auto result = platform::media::loadPictureFitting(filePath_, static_cast<int>(bounds.width()),
                                                           static_cast<int>(bounds.height()), picture);
    std::optional<std::string> png;
    if (result == platform::media::PictureLoad::Ok) png = picture.pngBytes();
    if (png) {
        pictureWidth_ = picture.width;
        pictureHeight_ = picture.height;
        imageView_->setPictureData(std::move(*png));
    } else {
        // Its type's picture and the notice, never the decode it would need.
        imageView_->image = "Unknown.png";
        notice_->text = localized("CannotShowPicture");
        notice_->hidden = false;
    }
    scrollView_->setContentSize(imageView_->frame().size);
    scrollView_->minimumZoomScale = kMinimumZoom;
    scrollView_->maximumZoomScale = kMaximumZoom;
    scrollView_->setImageFileViewController(std::static_pointer_cast<ImageFileViewController>(shared_from_this()));
}

void ImageFileViewController::viewWillAppear(bool) {
    showViewerToolbar(*this, !fullscreenFlg_);
    showShakeBadge(*view(), hud_, false, token_);
    alertNow_ = false;
    shake_.arm();
}

void ImageFileViewController::viewWillDisappear(bool) {
    shake_.disarm();
    showViewerToolbar(*this, false);
    if (auto *nav = navigationController()) nav->navigationBar()->hidden = false;
}

void ImageFileViewController::singleTapForToggleFullScreen() {
    fullscreenFlg_ = !fullscreenFlg_;
    if (auto *nav = navigationController()) nav->navigationBar()->hidden = fullscreenFlg_;
    showViewerToolbar(*this, !fullscreenFlg_);
}

void ImageFileViewController::fileProperties() {
    shake_.disarm();
    if (isTabletIdiom()) {
        docController_ = DocumentMenu::create(*this, filePath_);
        docController_->presentOpenInMenu(navigationItem.rightBarButtonItem.get().get());
        return;
    }
    if (auto props = makeFilePropertiesScreen(filePath_, weak_from_this(), 0))
        presentModalViewController(std::make_shared<NavigationController>(props), true);
}

void ImageFileViewController::sendFile() {
    mail_ = ContactLinkMail::create("SentMail", "Done");
    mail_->start(*this, filePath_);
}

} // namespace tarn

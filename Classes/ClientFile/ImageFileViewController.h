#pragma once
// One picture full screen on black, zoomable from 1.0 to 2.5 times; a single
// tap switches the bars off and on. The picture is decoded no larger than
// the screen, and one declaring more than the pixel cap, or one that does
// not decode, is not decoded at all: the screen says it cannot be shown.
// The decode runs on a worker: the screen shows that it is opening the file
// until the picture is there.

#include "Classes/ClientFile/ContactLinkMail.h"
#include "Classes/ClientFile/DocumentMenu.h"
#include "Classes/ClientFile/FileOpening.h"
#include "Classes/ClientFile/FileViewerSupport.h"
#include "Classes/TarnwickActivityView.h"
#include "platform/core/PostToken.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

#include <memory>
#include <string>

namespace tarn {

class ImageFileViewController;

// The zooming scroll view: a single tap of one finger tells the viewer
// 0.25 s later; the second tap of a double tap does nothing.
class MyScrollView : public platform::ui::ScrollView {
public:
    using ScrollView::ScrollView;
    void setImageFileViewController(std::weak_ptr<ImageFileViewController> viewer) { viewer_ = std::move(viewer); }
    bool handleAction(const platform::ui::Action &action) override;

private:
    std::weak_ptr<ImageFileViewController> viewer_;
};

class ImageFileViewController : public platform::ui::ViewController {
public:
    static std::shared_ptr<ImageFileViewController> create();
    ImageFileViewController();
    void setFilePath(const std::string &path) { filePath_ = path; }
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void singleTapForToggleFullScreen();
    // Properties on a phone, the open-in menu on a tablet.
    void fileProperties();
    // Mails a link to the picture to a contact picked from the address book.
    void sendFile();
    const std::shared_ptr<ContactLinkMail> &contactMail() const { return mail_; }
    const std::shared_ptr<DocumentMenu> &documentMenu() const { return docController_; }

    bool fullscreenFlg() const { return fullscreenFlg_; }
    // True when a picture is shown (not the cannot-be-shown notice).
    bool pictureShown() const { return imageView_ && imageView_->hasPicture(); }
    // The picture is still being decoded.
    bool opening() const { return opening_.loading(); }
    const std::shared_ptr<platform::ui::PictureView> &imageView() const { return imageView_; }
    const std::shared_ptr<MyScrollView> &scrollView() const { return scrollView_; }
    // The decoded picture's size in pixels (0 when none).
    int pictureWidth() const { return pictureWidth_; }
    int pictureHeight() const { return pictureHeight_; }
    bool accelerometerArmed() const { return shake_.isArmed(); }

    static constexpr double kMinimumZoom = 1.0, kMaximumZoom = 2.5;

private:
    struct Decoded {
        bool ok = false;
        int width = 0, height = 0;
        std::string png;
    };
    void startOpening();
    void showDecoded(Decoded decoded);

    std::shared_ptr<platform::ui::PictureView> imageView_;
    std::shared_ptr<platform::ui::ActivityIndicator> spinner_;
    bool decoded_ = false;
    std::shared_ptr<MyScrollView> scrollView_;
    std::shared_ptr<platform::ui::Label> notice_;
    bool fullscreenFlg_ = false;
    std::string filePath_;
    bool alertNow_ = false;
    int pictureWidth_ = 0, pictureHeight_ = 0;
    std::shared_ptr<TarnwickActivityView> hud_;
    std::shared_ptr<ContactLinkMail> mail_;
    std::shared_ptr<DocumentMenu> docController_;
    static bool sampling_;
    ShakeDetector shake_;
    FileOpening opening_;
    platform::PostToken token_;
};

} // namespace tarn

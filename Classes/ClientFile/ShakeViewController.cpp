/*
 * Shows a full-size picture on black and keeps a shake detector armed from viewDidLoad until the
 * screen disappears. Each detected shake calls back into this object, which disarms the detector,
 * counts the shake and arms it again.
 */
#include "Classes/ClientFile/ShakeViewController.h"

#include "platform/ui/Application.h"

namespace tarn {

using namespace platform::ui;

// One flag for all instances of the screen: every detector is constructed with it.
bool ShakeViewController::sampling_ = false;

std::shared_ptr<ShakeViewController> ShakeViewController::create() { return std::make_shared<ShakeViewController>(); }

ShakeViewController::ShakeViewController()
    : shake_(sampling_, [this] { return alertNow_; },
             [this] {
                 // Disarmed while the shake is handled, and armed again only after it has been
                 // counted.
                 shake_.disarm();
                 if (alertNow_) return;
                 // A shake has no effect of its own here: listening resumes.
                 ++shakes_;
                 shake_.arm();
                 alertNow_ = false;
             }) {
    hidesBottomBarWhenPushed = true;
}

void ShakeViewController::loadView() {
    auto root = make<View>(Application::shared().window()->bounds());
    root->backgroundColor = Color::black();
    auto picture = make<ImageView>(Rect(0, 0, 320, 480));
    picture->image = "shake.png";
    picture->accessibilityKey = "imageView";
    root->addSubview(picture);
    setView(root);
}

void ShakeViewController::viewDidLoad() {
    alertNow_ = false;
    shake_.arm();
}

void ShakeViewController::viewDidDisappear(bool) { shake_.disarm(); }

} // namespace tarn

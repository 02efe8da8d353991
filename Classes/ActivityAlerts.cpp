/*
 * Keeps the alert now showing in progressAlert, with its spinner or bar as a subview, until
 * dismissProgressAlert lets go of all three. Dismissing and setting the progress may start on a
 * worker: each then posts itself to the main loop under handOffs_ and touches the views only
 * there. The create functions make no such hop and work on the views directly, so they belong on
 * the main thread. The two free functions at the end share none of this state.
 */
#include "Classes/ActivityAlerts.h"

#include "platform/core/Bundle.h"
#include "platform/core/RunLoop.h"

namespace tarn {

using namespace platform::ui;

void ActivityAlerts::createActivityView(const std::string &title, const std::string &cancelTitle) {
    progressAlert = make<AlertView>(title, platform::Bundle::main().localizedString("PleaseWait"), owner_, cancelTitle);
    activityView = make<ActivityIndicator>(ActivityStyle::WhiteLarge);
    activityView->setFrame({121, 80, 37, 37});
    progressAlert->addSubview(activityView);
    activityView->startAnimating();
    progressAlert->show();
}

void ActivityAlerts::createActivityProgressView(const std::string &title, const std::string &cancelTitle) {
    progressAlert = make<AlertView>(title, platform::Bundle::main().localizedString("PleaseWait"), owner_, cancelTitle);
    progressView = make<ProgressView>(Rect(30, 80, 225, 90));
    progressView->style = ProgressStyle::Bar;
    progressAlert->addSubview(progressView);
    progressAlert->show();
}

void ActivityAlerts::debugView(const std::string &message, const std::string &title) {
    make<AlertView>(title, message, owner_, "OK")->show();
}

void ActivityAlerts::dismissProgressAlert() {
    auto &loop = platform::RunLoop::main();
    if (!loop.isOwningThread()) {
        loop.post(handOffs_, [this] { dismissProgressAlert(); });
        return;
    }
    // With no alert kept, as on a second call, nothing is dismissed and the resets have nothing to
    // release.
    if (progressAlert) progressAlert->dismissWithClickedButtonIndex(0, true);
    progressAlert.reset();
    activityView.reset();
    progressView.reset();
}

void ActivityAlerts::setProgress(double progress) {
    auto &loop = platform::RunLoop::main();
    if (!loop.isOwningThread()) {
        loop.post(handOffs_, [this, progress] { setProgress(progress); });
        return;
    }
    // A posted value can arrive after the bar was let go, or while a spinner alert is up; it is
    // then dropped.
    if (progressView) progressView->setProgress(progress);
}

void alertMessageView(const std::string &message, const std::string &title) {
    make<AlertView>(title, message, std::weak_ptr<AlertViewDelegate>(), "OK")->show();
}

platform::media::Image imageWithImage_scaledToSize(const platform::media::Image &image, int width, int height) {
    return image.scaledToSize(width, height);
}

} // namespace tarn

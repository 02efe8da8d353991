#pragma once
// The waiting, progress and message alerts that many screens show the same
// way. A screen keeps one ActivityAlerts and passes itself as the alerts'
// delegate.

#include "platform/core/PostToken.h"
#include "platform/media/Image.h"
#include "platform/ui/Alert.h"

#include <memory>
#include <string>

namespace tarn {

class ActivityAlerts {
public:
    explicit ActivityAlerts(std::weak_ptr<platform::ui::AlertViewDelegate> owner = {}) : owner_(std::move(owner)) {}
    void setOwner(std::weak_ptr<platform::ui::AlertViewDelegate> owner) { owner_ = std::move(owner); }

    // "PleaseWait" under the title and a white spinner; a cancel button when
    // cancelTitle is not empty, else no buttons.
    void createActivityView(const std::string &title, const std::string &cancelTitle = "");
    // The same with a bar-style progress view in place of the spinner, and a
    // cancel button when cancelTitle is not empty.
    void createActivityProgressView(const std::string &title, const std::string &cancelTitle = "");
    // Title and message with one "OK" button.
    void debugView(const std::string &message, const std::string &title);
    // Closes the waiting or progress alert (button 0, animated), from any
    // thread, and forgets it.
    void dismissProgressAlert();
    // From any thread; the bar moves on the main thread.
    void setProgress(double progress);

    std::shared_ptr<platform::ui::AlertView> progressAlert;
    std::shared_ptr<platform::ui::ActivityIndicator> activityView;
    std::shared_ptr<platform::ui::ProgressView> progressView;

private:
    std::weak_ptr<platform::ui::AlertViewDelegate> owner_;
    // Last, so that it goes first: what workers handed over for these
    // alerts is dropped once they are gone.
    platform::PostToken handOffs_;
};

// An alert with that title and message and one "OK" button, no delegate.
void alertMessageView(const std::string &message, const std::string &title);

// The picture drawn over the whole new size (the aspect ratio is not kept).
platform::media::Image imageWithImage_scaledToSize(const platform::media::Image &image, int width, int height);

} // namespace tarn

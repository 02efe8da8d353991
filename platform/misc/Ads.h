#pragma once
// Ads without an ad network: the banner is an empty view that keeps its
// place in a layout, and an interstitial request is recorded and answered on
// the main run loop with a failure, since there is no network to fill it.

#include "platform/core/PostToken.h"
#include "platform/ui/View.h"

#include <functional>
#include <string>

namespace platform::misc {

class AdPlaceholderView : public ui::View {
public:
    using ui::View::View;
};

class InterstitialAd {
public:
    explicit InterstitialAd(std::string publisherId) : publisherId_(std::move(publisherId)) {}
    const std::string &publisherId() const { return publisherId_; }

    std::function<void(InterstitialAd &)> didReceive;
    std::function<void(InterstitialAd &, const std::string &error)> didFail;
    std::function<void(InterstitialAd &)> didDisappear;

    // Asks for one ad for the named event ("launch").
    void request(const std::string &event);
    const std::string &requestedEvent() const { return event_; }
    static int requests();

private:
    std::string publisherId_;
    std::string event_;
    PostToken handOffs_;
};

} // namespace platform::misc

#pragma once
// Ads without an ad network: the banner is an empty view that keeps its
// place in a layout, and an interstitial request is recorded and answered on
// the main run loop with a failure, since there is no network to fill it.
// A banner request is answered at once (on the main run loop) with an empty
// placeholder banner of the asked size.

#include "platform/core/PostToken.h"
#include "platform/ui/View.h"

#include <functional>
#include <memory>
#include <string>

namespace platform::misc {

class AdPlaceholderView : public ui::View {
public:
    using ui::View::View;
};

class BannerAd;

// What a banner request reports, and what it asks of the screen showing it.
struct BannerAdDelegate {
    virtual ~BannerAdDelegate() = default;
    virtual std::string publisherId() = 0;
    virtual void didReceiveAd(BannerAd &) {}
    virtual void didFailToReceiveAd(BannerAd &) {}
};

class BannerAd {
public:
    // Asks for one banner of the frame's size for the delegate's publisher;
    // the answer comes on the main run loop, never during the call.
    static std::shared_ptr<BannerAd> request(const ui::Rect &frame, std::weak_ptr<BannerAdDelegate> delegate);
    const std::shared_ptr<AdPlaceholderView> &view() const { return view_; }
    const std::string &publisherId() const { return publisherId_; }
    static int requests();

private:
    std::shared_ptr<AdPlaceholderView> view_;
    std::string publisherId_;
    PostToken handOffs_;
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

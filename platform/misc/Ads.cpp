/*
 * Counts each ad request and posts its answer to the main run loop: a banner hands its delegate an
 * empty placeholder view, an interstitial reports failure.
 */
#include "platform/misc/Ads.h"

#include "platform/core/RunLoop.h"

#include <atomic>

namespace platform::misc {

namespace {
std::atomic<int> requestCount{0};
std::atomic<int> bannerRequestCount{0};
}

int BannerAd::requests() { return bannerRequestCount; }

std::shared_ptr<BannerAd> BannerAd::request(const ui::Rect &frame, std::weak_ptr<BannerAdDelegate> delegate) {
    auto ad = std::make_shared<BannerAd>();
    ++bannerRequestCount;
    if (auto d = delegate.lock()) ad->publisherId_ = d->publisherId();
    ad->view_ = ui::make<AdPlaceholderView>(ui::Rect(0, 0, frame.width(), frame.height()));
    ad->view_->accessibilityKey = "adBanner";
    BannerAd *self = ad.get();
    // The post is tied to the ad's own token, so the raw self is used only while the ad lives; the
    // caller must keep the returned pointer to get the answer.
    RunLoop::main().post(ad->handOffs_, [self, delegate] {
        if (auto d = delegate.lock()) d->didReceiveAd(*self);
    });
    return ad;
}

int InterstitialAd::requests() { return requestCount; }

void InterstitialAd::request(const std::string &event) {
    event_ = event;
    ++requestCount;
    RunLoop::main().post(handOffs_, [this] {
        if (didFail) didFail(*this, "no ad network");
    });
}

} // namespace platform::misc

#include "platform/misc/Ads.h"

#include "platform/core/RunLoop.h"

#include <atomic>

namespace platform::misc {

namespace {
std::atomic<int> requestCount{0};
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

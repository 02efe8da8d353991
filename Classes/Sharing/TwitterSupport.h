#pragma once
// What every screen that posts shares: the one token cache in the secure
// store, the client made with the app's consumer key and secret (both kept
// in the secure store, never shown or logged), the texts of a tweet, and the
// fetches a tweet needs besides the service (the short link of a map, the
// authors' pictures), which run off the main thread.

#include "platform/core/PostToken.h"
#include "platform/social/TwitterClient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarn {

// The token cache: "authData" in the secure store, whatever user is asked for.
class TwitterTokenCache : public platform::social::TwitterClientDelegate {
public:
    std::optional<std::string> cachedTwitterAuthData(const std::string &user) override;
    void storeTwitterAuthData(const std::string &data, const std::string &user) override;
};

// True when token data is cached (a non-empty "authData").
bool hasTwitterAuthData();
// Whether the app has the consumer key and secret that the service wants of
// every request: without them nothing can be signed in, read or posted.
bool twitterServiceIsSetUp();
// A client with the app's consumer key and secret, asked for a request token.
std::shared_ptr<platform::social::TwitterClient>
makeTwitterClient(std::weak_ptr<platform::social::TwitterClientDelegate> delegate);

// The tweet as sent: the text and " #tag" when a hashtag is set, else the
// text and one space. Empty for an empty text.
std::string tweetText(const std::string &text, const std::string &hashtag);
// The periodic tweet: the automatic text, a space and the link, then " #tag"
// when a hashtag is set.
std::string periodicTweetText(const std::string &autotext, const std::string &link, const std::string &hashtag);

// "http://<production relay web host>/<node>/" and its "location.html".
std::string devicePageURL();
std::string deviceLocationPageURL();
// The map service's "/maps?q=LAT,LON", six decimals each.
std::string mapLinkURL(double latitude, double longitude);
// True when neither coordinate is exactly 0.
bool hasPublishedPosition(double latitude, double longitude);

// "Jan".."Dec"; empty for any other number.
std::string monthStr(int month);
// "DD/Mon/YY HH:MM:SS" of a local broken-down time.
std::string startupTweetDate(const struct tm &local);

// The periodic tweet's period as stored: 0 to 1,440 minutes, anything else 0.
int64_t normalizedPolingMinutes(int64_t minutes);
// The integer a period field's text stands for; 0 when it is not a number.
int64_t polingMinutesFromText(const std::string &text);

// The shortener's answer: a single http(s) URL without blanks or control
// characters; nothing for anything else.
std::optional<std::string> parseShortLink(const std::string &body);

// Largest reply bodies the helper fetches accept.
inline constexpr size_t kMaxShortLinkBytes = 2 * 1024;
inline constexpr size_t kMaxProfilePictureBytes = 256 * 1024;
// A picture declaring more pixels is not decoded: a small file can declare
// a huge one (8000 by 8000 in 186 KB).
inline constexpr int64_t kMaxProfilePicturePixels = 2048 * 2048;

// Asks the shortener for a short form of link on a worker; done runs on the
// main loop (unless token has gone) with the short link, or nothing.
void shortenURL(const std::string &link, const platform::PostToken &token,
                std::function<void(std::optional<std::string>)> done);
// Fetches an http(s) picture, decodes and scales it on the worker, and hands
// PNG bytes of a 48 by 48 copy to done on the main loop; nothing when it
// failed or the picture declares more than kMaxProfilePicturePixels.
void fetchProfilePicture(const std::string &url, const platform::PostToken &token,
                         std::function<void(std::optional<std::string>)> done);
// The 48 by 48 PNG of a fetched picture (run on the fetch's worker).
std::optional<std::string> profilePicturePng(const platform::net::HttpResponse &response);

// True for an http:// or https:// address (scheme compared without case).
bool isWebURL(const std::string &url);

} // namespace tarn

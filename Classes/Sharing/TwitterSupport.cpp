/*
 * Supplies the posting screens with what they share: the stored sign-in, the client made from the
 * configured keys, the texts and links that go into a post, and two downloads, a shortened link
 * and a profile picture. The sign-in, the keys and the service addresses are read from Settings on
 * every call, so a changed setting counts from the next call on. The text and link helpers only
 * build or check strings. Both downloads keep their result in a shared slot that is filled before
 * the caller's callback, wrapped by the caller's token, reads it.
 */
#include "Classes/Sharing/TwitterSupport.h"

#include "Classes/AccountService.h"
#include "Classes/Endpoints.h"
#include "Classes/Settings.h"
#include "Classes/TemplateText.h"
#include "platform/core/RunLoop.h"
#include "platform/media/Image.h"
#include "platform/net/HttpClient.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace tarn {

namespace {

// An empty stored value counts as unset, so clearing a setting brings the fallback back.
std::string settingOr(std::string_view key, const char *fallback) {
    auto v = Settings::shared().stringForKey(key);
    return v && !v->empty() ? *v : std::string(fallback);
}

std::string withoutTrailingSlash(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

} // namespace

// The argument is ignored both here and when storing: there is one record, and a new sign-in
// replaces the previous one. An empty record is returned as it is, while hasTwitterAuthData counts
// it as no sign-in.
std::optional<std::string> TwitterTokenCache::cachedTwitterAuthData(const std::string &) {
    return Settings::shared().stringForKey(authDataKey);
}

void TwitterTokenCache::storeTwitterAuthData(const std::string &data, const std::string &) {
    // The secure store writes its file before returning: durable at once.
    Settings::shared().setString(authDataKey, data);
}

bool hasTwitterAuthData() { return !Settings::shared().stringForKey(authDataKey).value_or("").empty(); }

bool twitterServiceIsSetUp() {
    Settings &s = Settings::shared();
    return !s.stringForKey(twitter_consumer_keyKey).value_or("").empty() &&
           !s.stringForKey(twitter_consumer_secretKey).value_or("").empty();
}

// Missing keys are passed on as empty strings and a client is still made; twitterServiceIsSetUp
// tells beforehand whether both are present.
std::shared_ptr<platform::social::TwitterClient>
makeTwitterClient(std::weak_ptr<platform::social::TwitterClientDelegate> delegate) {
    Settings &s = Settings::shared();
    auto client = platform::social::TwitterClient::create(std::move(delegate),
                                                          s.stringForKey(twitter_consumer_keyKey).value_or(""),
                                                          s.stringForKey(twitter_consumer_secretKey).value_or(""));
    return client;
}

// "Hello" with the hashtag "sea" gives "Hello #sea"; without a hashtag it gives "Hello " with a
// trailing blank. Empty text stays empty even when there is a hashtag.
std::string tweetText(const std::string &text, const std::string &hashtag) {
    if (text.empty()) return {};
    return hashtag.empty() ? text + " " : text + " #" + hashtag;
}

std::string periodicTweetText(const std::string &autotext, const std::string &link, const std::string &hashtag) {
    std::string t = autotext + " " + link;
    if (!hashtag.empty()) t += " #" + hashtag;
    return t;
}

// The closing slash is part of the result, since deviceLocationPageURL appends its page name
// directly.
std::string devicePageURL() {
    return "http://" + Endpoints::shared().value(false, "web") + "/" + percentEncodeSegment(relayAccount().lmHost) +
           "/";
}

std::string deviceLocationPageURL() { return devicePageURL() + "location.html"; }

// Six decimals are always written: 35.5 and 139.25 end the link with
// "/maps?q=35.500000,139.250000".
std::string mapLinkURL(double latitude, double longitude) {
    char q[96];
    std::snprintf(q, sizeof q, "/maps?q=%.6f,%.6f", latitude, longitude);
    return withoutTrailingSlash(settingOr(map_service_urlKey, "https://maps.google.com")) + q;
}

// A zero in either coordinate counts as no position.
bool hasPublishedPosition(double latitude, double longitude) { return latitude != 0 && longitude != 0; }

std::string monthStr(int month) {
    static const char *const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return month >= 1 && month <= 12 ? names[month - 1] : std::string();
}

std::string startupTweetDate(const struct tm &t) {
    char out[64];
    // tm_mon counts from 0 and monthStr from 1, hence the + 1. The year is cut to two digits:
    // tm_year 109 is 2009 and prints as 09.
    std::snprintf(out, sizeof out, "%02d/%s/%02d %02d:%02d:%02d", t.tm_mday, monthStr(t.tm_mon + 1).c_str(),
                  (t.tm_year + 1900 - 2000) % 100, t.tm_hour, t.tm_min, t.tm_sec);
    return out;
}

// Values out of range become 0 and are not clamped: 1440 stays, 1441 gives 0.
int64_t normalizedPolingMinutes(int64_t minutes) { return minutes >= 0 && minutes <= 1440 ? minutes : 0; }

int64_t polingMinutesFromText(const std::string &text) {
    // Leading blanks and a sign as a number field reads them; anything after
    // the digits is ignored, text without digits is 0.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    int64_t value = 0;
    const char *first = text.data() + i, *last = text.data() + text.size();
    // from_chars accepts neither leading blanks nor a plus sign, so both are skipped by hand. "
    // +15 min" gives 15; "-5" is parsed and then normalised to 0; a number too large for 64 bits
    // sets ec and gives 0.
    if (first < last && *first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr == first) return 0;
    return normalizedPolingMinutes(value);
}

bool isWebURL(const std::string &url) {
    auto starts = [&](std::string_view p) {
        if (url.size() < p.size()) return false;
        for (size_t i = 0; i < p.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
        return true;
    };
    return (starts("http://") && url.size() > 7) || (starts("https://") && url.size() > 8);
}

std::optional<std::string> parseShortLink(const std::string &body) {
    size_t b = 0, e = body.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (b < e && blank(body[b])) ++b;
    while (e > b && blank(body[e - 1])) --e;
    std::string link = body.substr(b, e - b);
    if (!isWebURL(link)) return std::nullopt;
    // A blank or control character left inside after trimming means the body is not a single link.
    // The bytes are read as unsigned so that those from 0x80 up don't compare as negative and get
    // refused.
    for (unsigned char c : link)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    return link;
}

void shortenURL(const std::string &link, const platform::PostToken &token,
                std::function<void(std::optional<std::string>)> done) {
    const std::string base = withoutTrailingSlash(settingOr(url_shortener_urlKey, "https://tinyurl.com"));
    if (!isWebURL(base)) {
        // Posted rather than called directly, so done does not run before shortenURL has returned.
        platform::RunLoop::main().post(token, [done] { done(std::nullopt); });
        return;
    }
    platform::net::HttpRequest request;
    // The link is encoded so that its own ? and & stay inside the url parameter.
    request.url = base + "/api-create.php?url=" + percentEncodeSegment(link);
    request.maxResponseBytes = kMaxShortLinkBytes;
    auto guarded = std::make_shared<std::function<void()>>();
    auto answer = std::make_shared<std::optional<std::string>>();
    *guarded = token.guard([done, answer] { done(*answer); });
    platform::net::HttpClient::shared().sendAsync(
        std::move(request),
        [guarded, answer](platform::net::HttpResponse r) {
            // The slot starts out empty, so a failed request, a status outside 200 to 299 or an
            // unusable body all reach done as nullopt.
            if (r.completed() && r.status >= 200 && r.status < 300) *answer = parseShortLink(r.body);
            (*guarded)();
        },
        platform::RunLoop::main());
}

std::optional<std::string> profilePicturePng(const platform::net::HttpResponse &r) {
    if (!r.completed() || r.status < 200 || r.status >= 300) return std::nullopt;
    int width = 0, height = 0;
    // The declared size is checked before decoding, so a small file that announces huge dimensions
    // is never unpacked. The product is taken in 64 bits because 65536 by 65536 would overflow an
    // int.
    if (!platform::media::Image::declaredSize(r.body, width, height) ||
        static_cast<int64_t>(width) * height > kMaxProfilePicturePixels)
        return std::nullopt;
    auto image = platform::media::Image::fromBytes(r.body);
    if (!image || image->empty()) return std::nullopt;
    return image->scaledToSize(48, 48).pngBytes();
}

void fetchProfilePicture(const std::string &url, const platform::PostToken &token,
                         std::function<void(std::optional<std::string>)> done) {
    // For any other address done is not called at all, unlike in shortenURL, which reports
    // nullopt.
    if (!isWebURL(url)) return;
    platform::net::HttpRequest request;
    request.url = url;
    request.maxResponseBytes = kMaxProfilePictureBytes;
    request.followRedirects = true; // to http and https only
    auto guarded = std::make_shared<std::function<void()>>();
    auto answer = std::make_shared<std::optional<std::string>>();
    *guarded = token.guard([done, answer] { done(*answer); });
    platform::net::HttpClient::shared().sendAsyncAndRead(
        std::move(request),
        [guarded, answer](platform::net::HttpResponse r) -> std::function<void()> {
            *answer = profilePicturePng(r);
            // Decoding and scaling are finished by now; the returned function only hands the
            // filled slot to done.
            return [guarded] { (*guarded)(); };
        },
        platform::RunLoop::main());
}

} // namespace tarn

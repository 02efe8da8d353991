/*
 * Signs requests to the service and turns the replies into calls on a delegate. Sign-in takes two
 * rounds through requestToken: the first yields a temporary token for authorizeURL, the second
 * trades it and the PIN for the access token, whose reply text goes to the delegate's cache. The
 * timeline, search and posting calls build a form or a query string and hand it to send, which
 * signs it and has the reply read on a worker. Pending requests hold only a weak reference, so a
 * reply to a client or delegate that is gone is dropped.
 */
#include "platform/social/TwitterClient.h"

#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/social/OAuth1.h"

#include <nlohmann/json.hpp>


namespace platform::social {

namespace {

// An unset or empty setting gives the fallback. Trailing slashes are cut because callers append
// paths that begin with one: a value ending in "/1/" ends in "/1".
std::string setting(const char *key, const char *fallback) {
    auto v = Defaults::standard().stringForKey(key);
    std::string s = v && !v->empty() ? *v : fallback;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The first match wins. A missing key and an empty value both give an empty string, so callers
// need only test empty().
std::string pairValue(const platform::net::HeaderList &pairs, const std::string &key) {
    for (const auto &[k, v] : pairs)
        if (k == key) return v;
    return {};
}

// The first pair is led by "?" and later ones by "&": q = "a b" with rpp = 20 gives
// "?q=a%20b&rpp=20". An empty list adds nothing to the address.
std::string query(const platform::net::HeaderList &params) {
    std::string q;
    for (const auto &[k, v] : params) q += (q.empty() ? "?" : "&") + oauthPercentEncode(k) + "=" + oauthPercentEncode(v);
    return q;
}

} // namespace

TwitterEndpoints TwitterEndpoints::fromSettings() {
    // The order must follow the fields of TwitterEndpoints: api, oauth, search.
    return {setting("twitter_api_url", "https://api.twitter.com/1"),
            setting("twitter_oauth_url", "https://api.twitter.com/oauth"),
            setting("twitter_search_url", "https://search.twitter.com")};
}

std::shared_ptr<TwitterClient> TwitterClient::create(std::weak_ptr<TwitterClientDelegate> delegate,
                                                     std::string consumerKey, std::string consumerSecret,
                                                     TwitterEndpoints endpoints) {
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is
    // required because each request calls weak_from_this.
    return std::shared_ptr<TwitterClient>(
        new TwitterClient(std::move(delegate), std::move(consumerKey), std::move(consumerSecret), std::move(endpoints)));
}

TwitterClient::TwitterClient(std::weak_ptr<TwitterClientDelegate> delegate, std::string key, std::string secret,
                             TwitterEndpoints endpoints)
    : delegate_(std::move(delegate)), consumerKey_(std::move(key)), consumerSecret_(std::move(secret)),
      endpoints_(std::move(endpoints)) {}

std::string TwitterClient::secured(std::string url) const {
    if (secure_ && url.rfind("http://", 0) == 0) url.insert(4, "s");
    return url;
}

void TwitterClient::loadCachedToken() {
    // A token in memory wins, so the cache is asked only while none is held.
    if (!accessToken_.empty()) return;
    auto d = delegate_.lock();
    if (!d) return;
    auto data = d->cachedTwitterAuthData(screenName_);
    if (!data || data->empty()) return;
    const auto pairs = parseFormPairs(*data);
    accessToken_ = pairValue(pairs, "oauth_token");
    accessTokenSecret_ = pairValue(pairs, "oauth_token_secret");
    screenName_ = pairValue(pairs, "screen_name");
    // A token cannot sign without its secret, so half a pair counts as signed out and the next
    // call asks the cache again.
    if (accessTokenSecret_.empty()) accessToken_.clear();
}

bool TwitterClient::isAuthorized() {
    loadCachedToken();
    return !accessToken_.empty();
}

// The name may be known only from the cached reply, so the cache is loaded first.
std::string TwitterClient::screenName() {
    loadCachedToken();
    return screenName_;
}

void TwitterClient::clearAccessToken() {
    accessToken_.clear();
    accessTokenSecret_.clear();
    screenName_.clear();
    // Emptying the members is not enough: loadCachedToken would bring the old token back from the
    // cache. It treats the empty text stored here as no token.
    if (auto d = delegate_.lock()) d->storeTwitterAuthData("", "");
}

std::string TwitterClient::authorizeURL() const {
    if (requestToken_.empty()) return {};
    return secured(endpoints_.oauth) + "/authorize?oauth_token=" + oauthPercentEncode(requestToken_);
}

// The two sign-in steps: a POST to the service's OAuth address that answers
// a token and its secret as form pairs.
void TwitterClient::requestToken(const std::string &step, const OAuthCredentials &credentials,
                                 const platform::net::HeaderList &extra,
                                 std::function<void(TwitterClient &, const platform::net::HeaderList &,
                                                    const std::string &body)>
                                     done) {
    // The address must be final before the header is built, since an OAuth 1.0a signature covers
    // the method and the URL.
    platform::net::HttpRequest request;
    request.method = "POST";
    request.url = secured(endpoints_.oauth) + "/" + step;
    request.maxResponseBytes = kMaxReplyBytes;
    request.headers = {{"Authorization", oauthAuthorizationHeader("POST", request.url, {}, credentials, extra)}};
    std::weak_ptr<TwitterClient> self = weak_from_this();
    platform::net::HttpClient::shared().sendAsync(
        std::move(request),
        [self, done = std::move(done)](platform::net::HttpResponse response) {
            // The lock keeps the client alive until done returns, even if the delegate lets go of
            // it meanwhile.
            auto client = self.lock();
            if (!client) return;
            const auto pairs = parseFormPairs(response.body);
            // Success needs a 2xx status (status / 100 is 2 for 200 to 299) and both halves of the
            // token pair, so done never has to check them.
            if (!response.completed() || response.status / 100 != 2 || pairValue(pairs, "oauth_token").empty() ||
                pairValue(pairs, "oauth_token_secret").empty()) {
                if (auto d = client->delegate_.lock())
                    d->twitterSignInFailed(response.completed() ? "status " + std::to_string(response.status)
                                                                : response.error);
                return;
            }
            done(*client, pairs, response.body);
        },
        RunLoop::main());
}

void TwitterClient::requestRequestToken() {
    // No token exists yet, so the signature uses the consumer pair alone. "oob" is OAuth's
    // out-of-band callback: the user is shown a PIN instead of being redirected.
    requestToken("request_token", {consumerKey_, consumerSecret_, "", ""}, {{"oauth_callback", "oob"}},
                 [](TwitterClient &client, const platform::net::HeaderList &pairs, const std::string &) {
                     client.requestToken_ = pairValue(pairs, "oauth_token");
                     client.requestTokenSecret_ = pairValue(pairs, "oauth_token_secret");
                     if (auto d = client.delegate_.lock()) d->twitterRequestTokenReceived();
                 });
}

void TwitterClient::signInWithPin(const std::string &pin) {
    // Signed with the pair that requestRequestToken stored, so that call must have been answered
    // first.
    requestToken("access_token", {consumerKey_, consumerSecret_, requestToken_, requestTokenSecret_},
                 {{"oauth_verifier", pin}},
                 [pin](TwitterClient &client, const platform::net::HeaderList &pairs, const std::string &body) {
                     client.accessToken_ = pairValue(pairs, "oauth_token");
                     client.accessTokenSecret_ = pairValue(pairs, "oauth_token_secret");
                     client.screenName_ = pairValue(pairs, "screen_name");
                     // The reply is cached as raw form text because loadCachedToken parses it
                     // again as form pairs. The PIN is appended as one more pair when the reply
                     // lacks it.
                     std::string data = body;
                     if (data.find("oauth_verifier") == std::string::npos)
                         data += "&oauth_verifier=" + oauthPercentEncode(pin);
                     if (auto d = client.delegate_.lock()) {
                         // Stored before success is reported, so a delegate that reacts by using
                         // another client finds the token in the cache.
                         d->storeTwitterAuthData(data, client.screenName_);
                         d->twitterSignInSucceeded();
                     }
                 });
}

std::string TwitterClient::send(const std::string &method, std::string url, const platform::net::HeaderList &form,
                                Kind kind) {
    loadCachedToken();
    // Identifiers count up from 1 within one client; two clients can give out the same one.
    const std::string id = std::to_string(nextId_++);
    platform::net::HttpRequest request;
    request.method = method;
    request.url = secured(std::move(url));
    request.maxResponseBytes = kMaxReplyBytes;
    // The form signed here is the one sent as the body below, and the two must stay equal or the
    // signature will not match. For a GET the parameters are already in the URL, so no form is
    // passed.
    request.headers = {{"Authorization",
                        oauthAuthorizationHeader(method, request.url, method == "POST" ? form
                                                                                       : platform::net::HeaderList{},
                                                 {consumerKey_, consumerSecret_, accessToken_, accessTokenSecret_})}};
    if (method == "POST") {
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        request.body = platform::net::formBody(form);
    }
    std::weak_ptr<TwitterClient> self = weak_from_this();
    // The reply is read (up to 4 MiB of JSON, nested as it likes) on the
    // request's worker; only the parsed answer reaches the main loop.
    platform::net::HttpClient::shared().sendAsyncAndRead(
        std::move(request),
        [self, id, kind](platform::net::HttpResponse response) -> std::function<void()> {
            // This part runs off the main loop and so uses only its captured copies. The client is
            // not locked until the returned function runs on the main loop.
            std::string error;
            std::optional<nlohmann::json> reply;
            if (!response.completed()) {
                error = response.error;
            } else if (response.status / 100 != 2) {
                error = "status " + std::to_string(response.status);
            } else if (!(reply = readTwitterReply(response.body, kind))) {
                error = "the reply is not what the service sends";
            }
            // A post's answer is only its success: its contents go here too.
            if (kind == Kind::Post) reply.reset();
            // An empty error text is what marks success; for the two reading kinds it means that
            // reply holds a value.
            return [self, id, kind, error = std::move(error), reply = std::move(reply)] {
                auto client = self.lock();
                if (!client) return;
                auto d = client->delegate_.lock();
                if (!d) return;
                if (!error.empty()) {
                    d->twitterRequestFailed(id, error);
                    return;
                }
                if (kind == Kind::Post) d->twitterRequestSucceeded(id);
                else if (kind == Kind::Statuses) d->twitterStatusesReceived(*reply, id);
                else d->twitterSearchResultsReceived(nlohmann::json::array({*reply}), id);
            };
        },
        RunLoop::main());
    return id;
}

std::string TwitterClient::sendUpdate(const std::string &text, const std::string &inReplyTo) {
    platform::net::HeaderList form = {{"status", text}};
    // Left out for a plain post, so the service is not sent an empty identifier.
    if (!inReplyTo.empty()) form.emplace_back("in_reply_to_status_id", inReplyTo);
    return send("POST", endpoints_.api + "/statuses/update.json", form, Kind::Post);
}

std::string TwitterClient::sendDirectMessage(const std::string &text, const std::string &toUser) {
    return send("POST", endpoints_.api + "/direct_messages/new.json", {{"user", toUser}, {"text", text}}, Kind::Post);
}

std::string TwitterClient::getFollowedTimeline(int64_t sinceId, int page, int count) {
    platform::net::HeaderList params;
    // Zero or less means no limit for sinceId and no page choice for page, and the parameter is
    // omitted. With sinceId 0, page 2 and count 20 the query is "?page=2&count=20".
    if (sinceId > 0) params.emplace_back("since_id", std::to_string(sinceId));
    if (page > 0) params.emplace_back("page", std::to_string(page));
    params.emplace_back("count", std::to_string(count));
    return send("GET", endpoints_.api + "/statuses/friends_timeline.json" + query(params), {}, Kind::Statuses);
}

std::string TwitterClient::getSearchResults(const std::string &text, int64_t sinceId, int page, int count) {
    platform::net::HeaderList params = {{"q", text}};
    if (sinceId > 0) params.emplace_back("since_id", std::to_string(sinceId));
    if (page > 0) params.emplace_back("page", std::to_string(page));
    // Search has its own address and calls the page size "rpp", where the timeline uses "count".
    params.emplace_back("rpp", std::to_string(count));
    return send("GET", endpoints_.search + "/search.json" + query(params), {}, Kind::Search);
}

} // namespace platform::social

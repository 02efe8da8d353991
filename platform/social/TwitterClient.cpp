#include "platform/social/TwitterClient.h"

#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/social/OAuth1.h"

#include <nlohmann/json.hpp>


namespace platform::social {

namespace {

std::string setting(const char *key, const char *fallback) {
    auto v = Defaults::standard().stringForKey(key);
    std::string s = v && !v->empty() ? *v : fallback;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string pairValue(const platform::net::HeaderList &pairs, const std::string &key) {
    for (const auto &[k, v] : pairs)
        if (k == key) return v;
    return {};
}

std::string query(const platform::net::HeaderList &params) {
    std::string q;
    for (const auto &[k, v] : params) q += (q.empty() ? "?" : "&") + oauthPercentEncode(k) + "=" + oauthPercentEncode(v);
    return q;
}

} // namespace

TwitterEndpoints TwitterEndpoints::fromSettings() {
    return {setting("twitter_api_url", "https://api.twitter.com/1"),
            setting("twitter_oauth_url", "https://api.twitter.com/oauth"),
            setting("twitter_search_url", "https://search.twitter.com")};
}

std::shared_ptr<TwitterClient> TwitterClient::create(std::weak_ptr<TwitterClientDelegate> delegate,
                                                     std::string consumerKey, std::string consumerSecret,
                                                     TwitterEndpoints endpoints) {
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
    if (!accessToken_.empty()) return;
    auto d = delegate_.lock();
    if (!d) return;
    auto data = d->cachedTwitterAuthData(screenName_);
    if (!data || data->empty()) return;
    const auto pairs = parseFormPairs(*data);
    accessToken_ = pairValue(pairs, "oauth_token");
    accessTokenSecret_ = pairValue(pairs, "oauth_token_secret");
    screenName_ = pairValue(pairs, "screen_name");
    if (accessTokenSecret_.empty()) accessToken_.clear();
}

bool TwitterClient::isAuthorized() {
    loadCachedToken();
    return !accessToken_.empty();
}

std::string TwitterClient::screenName() {
    loadCachedToken();
    return screenName_;
}

void TwitterClient::clearAccessToken() {
    accessToken_.clear();
    accessTokenSecret_.clear();
    screenName_.clear();
    if (auto d = delegate_.lock()) d->storeTwitterAuthData("", "");
}

std::string TwitterClient::authorizeURL() const {
    if (requestToken_.empty()) return {};
    return secured(endpoints_.oauth) + "/authorize?oauth_token=" + oauthPercentEncode(requestToken_);
}

void TwitterClient::requestRequestToken() {
    platform::net::HttpRequest request;
    request.method = "POST";
    request.url = secured(endpoints_.oauth) + "/request_token";
    request.maxResponseBytes = kMaxReplyBytes;
    request.headers = {{"Authorization",
                        oauthAuthorizationHeader("POST", request.url, {}, {consumerKey_, consumerSecret_, "", ""},
                                                 {{"oauth_callback", "oob"}})}};
    std::weak_ptr<TwitterClient> self = weak_from_this();
    platform::net::HttpClient::shared().sendAsync(
        std::move(request),
        [self](platform::net::HttpResponse response) {
            auto client = self.lock();
            if (!client) return;
            auto d = client->delegate_.lock();
            const auto pairs = parseFormPairs(response.body);
            const std::string token = pairValue(pairs, "oauth_token"), secret = pairValue(pairs, "oauth_token_secret");
            if (!response.completed() || response.status / 100 != 2 || token.empty() || secret.empty()) {
                if (d) d->twitterSignInFailed(response.completed() ? "status " + std::to_string(response.status)
                                                                   : response.error);
                return;
            }
            client->requestToken_ = token;
            client->requestTokenSecret_ = secret;
            if (d) d->twitterRequestTokenReceived();
        },
        RunLoop::main());
}

void TwitterClient::signInWithPin(const std::string &pin) {
    platform::net::HttpRequest request;
    request.method = "POST";
    request.url = secured(endpoints_.oauth) + "/access_token";
    request.maxResponseBytes = kMaxReplyBytes;
    request.headers = {{"Authorization", oauthAuthorizationHeader(
                                             "POST", request.url, {},
                                             {consumerKey_, consumerSecret_, requestToken_, requestTokenSecret_},
                                             {{"oauth_verifier", pin}})}};
    std::weak_ptr<TwitterClient> self = weak_from_this();
    platform::net::HttpClient::shared().sendAsync(
        std::move(request),
        [self, pin](platform::net::HttpResponse response) {
            auto client = self.lock();
            if (!client) return;
            auto d = client->delegate_.lock();
            const auto pairs = parseFormPairs(response.body);
            const std::string token = pairValue(pairs, "oauth_token"), secret = pairValue(pairs, "oauth_token_secret");
            if (!response.completed() || response.status / 100 != 2 || token.empty() || secret.empty()) {
                if (d) d->twitterSignInFailed(response.completed() ? "status " + std::to_string(response.status)
                                                                   : response.error);
                return;
            }
            client->accessToken_ = token;
            client->accessTokenSecret_ = secret;
            client->screenName_ = pairValue(pairs, "screen_name");
            std::string data = response.body;
            if (data.find("oauth_verifier") == std::string::npos) data += "&oauth_verifier=" + oauthPercentEncode(pin);
            if (d) {
                d->storeTwitterAuthData(data, client->screenName_);
                d->twitterSignInSucceeded();
            }
        },
        RunLoop::main());
}

std::string TwitterClient::send(const std::string &method, std::string url, const platform::net::HeaderList &form,
                                Kind kind) {
    loadCachedToken();
    const std::string id = std::to_string(nextId_++);
    platform::net::HttpRequest request;
    request.method = method;
    request.url = secured(std::move(url));
    request.maxResponseBytes = kMaxReplyBytes;
    request.headers = {{"Authorization",
                        oauthAuthorizationHeader(method, request.url, method == "POST" ? form
                                                                                       : platform::net::HeaderList{},
                                                 {consumerKey_, consumerSecret_, accessToken_, accessTokenSecret_})}};
    if (method == "POST") {
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        request.body = platform::net::formBody(form);
    }
    std::weak_ptr<TwitterClient> self = weak_from_this();
    platform::net::HttpClient::shared().sendAsync(
        std::move(request),
        [self, id, kind](platform::net::HttpResponse response) {
            auto client = self.lock();
            if (!client) return;
            auto d = client->delegate_.lock();
            if (!d) return;
            std::string error;
            std::optional<nlohmann::json> reply;
            if (!response.completed()) {
                error = response.error;
            } else if (response.status / 100 != 2) {
                error = "status " + std::to_string(response.status);
            } else if (!(reply = readTwitterReply(response.body, kind))) {
                error = "the reply is not what the service sends";
            }
            if (!error.empty()) {
                d->twitterRequestFailed(id, error);
                return;
            }
            if (kind == Kind::Post) d->twitterRequestSucceeded(id);
            else if (kind == Kind::Statuses) d->twitterStatusesReceived(*reply, id);
            else d->twitterSearchResultsReceived(nlohmann::json::array({*reply}), id);
        },
        RunLoop::main());
    return id;
}

std::string TwitterClient::sendUpdate(const std::string &text, const std::string &inReplyTo) {
    platform::net::HeaderList form = {{"status", text}};
    if (!inReplyTo.empty()) form.emplace_back("in_reply_to_status_id", inReplyTo);
    return send("POST", endpoints_.api + "/statuses/update.json", form, Kind::Post);
}

std::string TwitterClient::sendDirectMessage(const std::string &text, const std::string &toUser) {
    return send("POST", endpoints_.api + "/direct_messages/new.json", {{"user", toUser}, {"text", text}}, Kind::Post);
}

std::string TwitterClient::getFollowedTimeline(int64_t sinceId, int page, int count) {
    platform::net::HeaderList params;
    if (sinceId > 0) params.emplace_back("since_id", std::to_string(sinceId));
    if (page > 0) params.emplace_back("page", std::to_string(page));
    params.emplace_back("count", std::to_string(count));
    return send("GET", endpoints_.api + "/statuses/friends_timeline.json" + query(params), {}, Kind::Statuses);
}

std::string TwitterClient::getSearchResults(const std::string &text, int64_t sinceId, int page, int count) {
    platform::net::HeaderList params = {{"q", text}};
    if (sinceId > 0) params.emplace_back("since_id", std::to_string(sinceId));
    if (page > 0) params.emplace_back("page", std::to_string(page));
    params.emplace_back("rpp", std::to_string(count));
    return send("GET", endpoints_.search + "/search.json" + query(params), {}, Kind::Search);
}

} // namespace platform::social

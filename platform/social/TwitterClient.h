#pragma once
// A client of the posting service's REST interface, signed with OAuth 1.0a.
// Sign-in is the PIN flow: a request token, the service's authorisation page
// (shown in a web view) that displays a PIN, and the access token for that
// PIN. The access-token reply is handed to the delegate's token cache and
// read back from it, so every client of the app shares one sign-in.
//
// The service's addresses are settings ("twitter_api_url",
// "twitter_oauth_url", "twitter_search_url"); the consumer key and secret come
// from the caller (the app keeps them in the secure store). Replies are read
// on a worker and answered on the main run loop, to a delegate that still
// exists; a reply over 4 MiB or of another shape is a failure.

#include "platform/net/HttpClient.h"
#include "platform/social/TwitterReply.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>

namespace platform::social {

struct TwitterClientDelegate {
    virtual ~TwitterClientDelegate() = default;
    // The token cache: what was stored for the user (any user: one account).
    virtual std::optional<std::string> cachedTwitterAuthData(const std::string &user) = 0;
    virtual void storeTwitterAuthData(const std::string &data, const std::string &user) = 0;

    virtual void twitterRequestSucceeded(const std::string &) {}
    virtual void twitterRequestFailed(const std::string &, const std::string &) {}
    // An array of status objects.
    virtual void twitterStatusesReceived(const nlohmann::json &, const std::string &) {}
    // The search reply: an array whose first element holds "results".
    virtual void twitterSearchResultsReceived(const nlohmann::json &, const std::string &) {}
    // Sign-in: the request token came (the authorisation page can be shown),
    // the PIN was accepted (the token is stored), or either failed.
    virtual void twitterRequestTokenReceived() {}
    virtual void twitterSignInSucceeded() {}
    virtual void twitterSignInFailed(const std::string &) {}
};

struct TwitterEndpoints {
    std::string api;    // statuses and direct messages
    std::string oauth;  // request_token, authorize, access_token
    std::string search; // search.json
    // From the settings, with the public service's addresses as defaults.
    static TwitterEndpoints fromSettings();
};

class TwitterClient : public std::enable_shared_from_this<TwitterClient> {
public:
    static constexpr size_t kMaxReplyBytes = kMaxTwitterReplyBytes;

    static std::shared_ptr<TwitterClient> create(std::weak_ptr<TwitterClientDelegate> delegate,
                                                 std::string consumerKey, std::string consumerSecret,
                                                 TwitterEndpoints endpoints = TwitterEndpoints::fromSettings());

    // Asks for a request token (answered by twitterRequestTokenReceived).
    void requestRequestToken();
    // The authorisation page for the request token; empty before one came.
    std::string authorizeURL() const;
    // Exchanges the PIN shown by that page for the access token.
    void signInWithPin(const std::string &pin);
    // True when an access token is held, in memory or in the cache.
    bool isAuthorized();
    std::string screenName();
    // Forgets the token and stores the empty text in the cache.
    void clearAccessToken();
    void setUsesSecureConnection(bool secure) { secure_ = secure; }

    // Each returns the request's identifier, given again with its answer.
    std::string sendUpdate(const std::string &text, const std::string &inReplyTo = {});
    std::string sendDirectMessage(const std::string &text, const std::string &toUser);
    std::string getFollowedTimeline(int64_t sinceId, int page, int count);
    std::string getSearchResults(const std::string &query, int64_t sinceId, int page, int count);

private:
    TwitterClient(std::weak_ptr<TwitterClientDelegate> delegate, std::string key, std::string secret,
                  TwitterEndpoints endpoints);
    using Kind = TwitterReplyKind;
    std::string send(const std::string &method, std::string url, const platform::net::HeaderList &form, Kind kind);
    void loadCachedToken();
    std::string secured(std::string url) const;

    std::weak_ptr<TwitterClientDelegate> delegate_;
    std::string consumerKey_, consumerSecret_;
    TwitterEndpoints endpoints_;
    std::string requestToken_, requestTokenSecret_;
    std::string accessToken_, accessTokenSecret_, screenName_;
    bool secure_ = true;
    uint64_t nextId_ = 1;
};

} // namespace platform::social

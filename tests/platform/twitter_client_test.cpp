// The posting-service client against its stand-in in tools/, which checks
// every OAuth signature on its own: the PIN sign-in with the token cache,
// posts, timeline and search, and replies of the wrong shape or size.

#include "platform/core/RunLoop.h"
#include "platform/net/HttpClient.h"
#include "platform/social/TwitterClient.h"
#include "tests/support/json_peer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>

using namespace platform::social;
using nlohmann::json;

namespace {

const std::string kDouble = std::string(TARN_SOURCE_DIR) + "/tools/twitter_double/twitter_double.py";

// One line is added for each answer, so await() can count them, and the request id in the line
// tells apart answers that arrive in either order.
struct Recorder : TwitterClientDelegate {
    // An unset cache means nothing was ever stored, which is not the same as a stored entry that
    // was cleared.
    std::optional<std::string> cache;
    std::vector<std::string> events;
    json statuses, search;
    std::optional<std::string> cachedTwitterAuthData(const std::string &) override { return cache; }
    void storeTwitterAuthData(const std::string &data, const std::string &) override { cache = data; }
    void twitterRequestSucceeded(const std::string &id) override { events.push_back("ok " + id); }
    void twitterRequestFailed(const std::string &id, const std::string &) override { events.push_back("failed " + id); }
    void twitterStatusesReceived(const json &s, const std::string &id) override {
        statuses = s;
        events.push_back("statuses " + id);
    }
    void twitterSearchResultsReceived(const json &s, const std::string &id) override {
        search = s;
        events.push_back("search " + id);
    }
    void twitterRequestTokenReceived() override { events.push_back("request token"); }
    void twitterSignInSucceeded() override { events.push_back("signed in"); }
    void twitterSignInFailed(const std::string &) override { events.push_back("sign-in failed"); }
};

class TwitterClientTest : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<JsonPeer> service;
    std::shared_ptr<Recorder> delegate = std::make_shared<Recorder>();
    std::shared_ptr<TwitterClient> client;

    // The service's secret is fixed while the client's is a parameter, so the two can be made to
    // differ.
    void start(json script, const std::string &secret = "secret") {
        script["consumer_key"] = "key";
        script["consumer_secret"] = "secret";
        service = std::make_unique<JsonPeer>(kDouble, dir.path, script);
        ASSERT_TRUE(service->ok());
        // The certificate file and the port are known only once the service is ready. The shared
        // HttpClient needs the file before the first HTTPS request, or the service's certificate
        // would not be accepted.
        platform::net::HttpClient::shared().setCAFile(service->ready().value("ca", ""));
        const std::string base = "https://localhost:" + std::to_string(service->ready().value("port", 0));
        // The three addresses are for the API under /1, the sign-in under /oauth, and search at
        // the root.
        client = TwitterClient::create(delegate, "key", secret, {base + "/1", base + "/oauth", base});
    }
    // Runs the main loop until n answers have come.
    void await(size_t n) {
        // The answers are delivered by the main loop, so it has to be run here. With 4000 pauses
        // of 5 ms the wait gives up after about 20 seconds. The count n covers all events since
        // the list was last cleared, not just new ones.
        for (int i = 0; i < 4000 && delegate->events.size() < n; ++i) {
            platform::RunLoop::main().runUntilIdle();
            ::usleep(5000);
        }
        ASSERT_GE(delegate->events.size(), n);
    }
    // The request token has to arrive before the PIN can be used. The list is not cleared between
    // the steps, hence 1 and then 2, and it must be empty on entry. It is cleared at the end so
    // that the caller counts from zero.
    void signIn() {
        client->requestRequestToken();
        await(1);
        ASSERT_EQ(delegate->events.back(), "request token");
        client->signInWithPin("4321765");
        await(2);
        ASSERT_EQ(delegate->events.back(), "signed in");
        delegate->events.clear();
    }
};

TEST_F(TwitterClientTest, PinSignInFillsTheSharedCacheThatAnotherClientReads) {
    start({{"screen_name", "owner"}});
    EXPECT_FALSE(client->isAuthorized());
    signIn();
    ASSERT_TRUE(delegate->cache);
    // The cache is one form-encoded string, which keeps the PIN as the verifier beside the access
    // token.
    EXPECT_NE(delegate->cache->find("oauth_token=access-token-1"), std::string::npos);
    EXPECT_NE(delegate->cache->find("&oauth_verifier=4321765"), std::string::npos);
    EXPECT_NE(client->authorizeURL().find("/oauth/authorize?oauth_token=request-token-1"), std::string::npos);

    // A second client of the app signs in from the cache alone.
    auto other = TwitterClient::create(delegate, "key", "secret",
                                       {"https://localhost:" + std::to_string(service->ready().value("port", 0)) + "/1",
                                        "", ""});
    EXPECT_TRUE(other->isAuthorized());
    // The name is known at once, without the loop having run for this client.
    EXPECT_EQ(other->screenName(), "owner");
    other->clearAccessToken();
    // Clearing goes through the delegate, so clients that share the cache lose the token together.
    // An unset cache would give the question mark and could not pass for a cleared one.
    EXPECT_EQ(delegate->cache.value_or("?"), "");
    EXPECT_FALSE(other->isAuthorized());
}

TEST_F(TwitterClientTest, AWrongPinOrSecretIsRefused) {
    start({});
    client->requestRequestToken();
    await(1);
    client->signInWithPin("0000000");
    await(2);
    EXPECT_EQ(delegate->events.back(), "sign-in failed");
    // A refused PIN must leave the cache unset, or another client could take the entry for a
    // sign-in.
    EXPECT_FALSE(delegate->cache);

    delegate->events.clear();
    // The two requests of that sign-in are taken as they come: an answer can
    // reach the client before the stand-in's record of its request reaches
    // this test.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(service->wait("request").value("signed", false));
    client = TwitterClient::create(delegate, "key", "not-the-secret",
                                   {"", "https://localhost:" + std::to_string(service->ready().value("port", 0)) + "/oauth", ""});
    client->requestRequestToken();
    await(1);
    EXPECT_EQ(delegate->events.back(), "sign-in failed");
    // The default is the answer that fails: a record without the field reads as signed here, and
    // as unsigned in the loop above.
    EXPECT_FALSE(service->wait("request").value("signed", true));
}

TEST_F(TwitterClientTest, PostsTimelineAndSearchAreSignedAndAnswered) {
    start({{"timeline", json::array({{{"id", 7}, {"text", "hi"}, {"user", {{"screen_name", "a"}}}}})},
           {"search", json::array({{{"id", 8}, {"text", "Tarnwick!"}, {"from_user", "b"}}})}});
    signIn();
    // This drops the records of the sign-in, so the check at the end covers only the requests made
    // from here on.
    service->takeAll("request");
    const auto update = client->sendUpdate("héllo & <world> #tag ", "42");
    const auto direct = client->sendDirectMessage("psst", "friend");
    await(2);
    // The two run at once: their answers come in either order.
    std::sort(delegate->events.begin(), delegate->events.end());
    // After sorting, the expected order is that of the ids as text, with the update's id before
    // the direct message's.
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"ok " + update, "ok " + direct}));
    json posts = json::object();
    for (int i = 0; i < 2; ++i) {
        auto post = service->wait("post");
        // Filing the posts by path makes their order of arrival irrelevant.
        posts[post.value("path", "")] = post["params"];
    }
    // The accent, ampersand, brackets, hash sign and trailing space must all arrive unchanged,
    // which shows that the form encoding is undone exactly once.
    EXPECT_EQ(posts["/1/statuses/update.json"], json({{"status", "héllo & <world> #tag "}, {"in_reply_to_status_id", "42"}}));
    EXPECT_EQ(posts["/1/direct_messages/new.json"], json({{"user", "friend"}, {"text", "psst"}}));

    delegate->events.clear();
    client->getFollowedTimeline(0, 0, 40);
    await(1);
    client->getSearchResults("Tarnwick", 0, 1, 40);
    await(2);
    EXPECT_EQ(delegate->statuses.at(0).at("text"), "hi");
    // Search results sit one level deeper than the timeline: an array whose first item holds the
    // results list.
    EXPECT_EQ(delegate->search.at(0).at("results").at(0).at("from_user"), "b");
    for (const auto &r : service->takeAll("request")) EXPECT_TRUE(r.value("signed", false)) << r.dump();
}

TEST_F(TwitterClientTest, RepliesOfAnotherShapeOrSizeAndServerErrorsAreFailures) {
    // Four kinds of failure, one for each call: a server error, a body that is not JSON, a reply
    // that is too large, and a search reply that is valid JSON but of the wrong shape.
    start({{"faults",
            {{"/1/statuses/update.json", {{"status", 500}}},
             {"/1/direct_messages/new.json", {{"body", "<html>not json</html>"}}},
             {"/1/statuses/friends_timeline.json", {{"oversize", true}}},
             {"/search.json", {{"body", "[1,2]"}}}}}});
    signIn();
    client->sendUpdate("x");
    client->sendDirectMessage("x", "y");
    client->getFollowedTimeline(0, 0, 40);
    client->getSearchResults("q", 0, 1, 40);
    await(4);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
    // statuses or search event would fail it, so a bad reply may not be handed on as data.
    for (const auto &e : delegate->events) EXPECT_EQ(e.rfind("failed ", 0), 0u) << e;
}

} // namespace

// The posting screens and their settings, driven as a finger would against
// the posting-service double of tools/twitter_double (every OAuth signature
// checked, the PIN page, posts recorded, scripted faults) and the form double
// of tools/form_double standing in for the URL shortener.

#include "Classes/AccountService.h"
#include "Classes/AppScreens.h"
#include "Classes/Endpoints.h"
#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "Classes/Sharing/TwitterPrefsViewController.h"
#include "Classes/Sharing/TwitterScreens.h"
#include "Classes/Sharing/TwitterSupport.h"
#include "Classes/Sharing/WebKitViewController.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/core/Device.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/media/Image.h"
#include "platform/net/HttpClient.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "tests/support/json_peer.h"
#include "tests/support/screen_fixture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <png.h>

#include <unistd.h>

#include <ctime>

using namespace platform::ui;
using namespace tarn;
using nlohmann::json;

namespace {

const std::string kTwitter = std::string(TARN_SOURCE_DIR) + "/tools/twitter_double/twitter_double.py";
const std::string kForms = std::string(TARN_SOURCE_DIR) + "/tools/form_double/form_double.py";
// What a finished sign-in leaves under authDataKey: the PIN sign-in test finds the same
// oauth_token and oauth_verifier in the stored text. Tests that store this string start out signed
// in and skip the PIN page.
const char *const kSignedIn = "oauth_token=access-token-1&oauth_token_secret=access-secret-1&user_id=1"
                              "&screen_name=owner&oauth_verifier=4321765";

// The sign-in screen that screen presented, in a navigation bar of its own;
// null when there is none.
TwitterAuthViewController *presentedSignIn(ViewController *screen) {
    // A null screen, or one that presents nothing, ends in null as well, since dynamic_cast passes
    // a null pointer through. A bar with some other screen on top gives null too.
    auto *bar = screen ? dynamic_cast<NavigationController *>(screen->modalViewController()) : nullptr;
    return bar ? dynamic_cast<TwitterAuthViewController *>(bar->topViewController()) : nullptr;
}

// A test starts the doubles it needs: service stays null until startService() and forms until
// startShortener(). The two folders are declared before the peers that work in them, so they are
// destroyed after them.
struct PostingScreens : ScreenFixture {
    TempDir certs, formDir;
    std::unique_ptr<JsonPeer> service, forms;

    // The double accepts signatures made with this key and secret; another secret makes the
    // sign-in fail. The account name and the web host feed the link that pasteMyURL() builds, and
    // the account is cleared first so that nothing stays from an earlier test.
    void SetUp() override {
        ScreenFixture::SetUp();
        platform::net::HttpClient::shared().setDefaultTimeoutMs(10000);
        Settings::shared().setString(twitter_consumer_keyKey, "key");
        Settings::shared().setString(twitter_consumer_secretKey, "secret");
        relayAccount() = {};
        relayAccount().lmHost = "node01";
        Endpoints::shared().set(false, "web", "relay.example.net");
    }
    void TearDown() override {
        // The loop runs 10 s ahead first, so that timers due by then fire while the screens and
        // the doubles still exist. The steps after it put back state shared by the whole process,
        // such as the CA file and the web host, which the next test would otherwise inherit.
        platform::RunLoop::main().advance(10000);
        Application::shared().reset();
        nav.reset();
        service.reset();
        forms.reset();
        relayAccount() = {};
        Endpoints::shared().set(false, "web", "");
        platform::net::HttpClient::shared().setCAFile("");
        platform::AppPaths::setHome("");
    }

    // The port and the CA file come from the double's ready message, so it has to be running
    // before they are read. The client needs that CA file to accept the certificate the double
    // shows on localhost. An ASSERT in here leaves this function, not the test that called it.
    void startService(json script = json::object()) {
        service = std::make_unique<JsonPeer>(kTwitter, certs.path, script);
        ASSERT_TRUE(service->ok()) << "the posting-service double did not start";
        platform::net::HttpClient::shared().setCAFile(service->ready().value("ca", ""));
        const std::string base = "https://localhost:" + std::to_string(service->ready().value("port", 0));
        auto &d = platform::Defaults::standard();
        // These bases shape the paths the double records: /1 stands in front of statuses and
        // direct_messages, /oauth in front of authorize, and search has nothing after the port,
        // which gives /search.json.
        d.setString("twitter_api_url", base + "/1");
        d.setString("twitter_oauth_url", base + "/oauth");
        d.setString("twitter_search_url", base);
    }
    void startShortener(json routes) {
        forms = std::make_unique<JsonPeer>(kForms, formDir.path, json{{"routes", routes}});
        ASSERT_TRUE(forms->ok());
        Settings::shared().setString(url_shortener_urlKey,
                                     "http://127.0.0.1:" + std::to_string(forms->ready().value("port", 0)));
    }

    // A finger on the item at index of the navigation toolbar; false when
    // the toolbar is hidden or the item is not there.
    bool tapToolbarItem(int index) {
        Action a;
        a.kind = ActionKind::Tap;
        a.index = index;
        if (!nav->toolbar() || !performAction(*nav->toolbar(), a)) return false;
        driver.settle();
        return true;
    }
    static std::string topAlert() {
        AlertView *a = Application::shared().topAlert();
        return a ? a->title + " / " + a->message : "<no alert>";
    }
    // The loop ends once clickButton(0) has taken the last alert down. Tests call this between
    // steps, because a wait for an alert would return at once on one left over, before the step's
    // own work was done.
    static void closeAlerts() {
        while (AlertView *a = Application::shared().topAlert()) a->clickButton(0);
    }
    // The posts the double recorded (waits for n of them).
    std::vector<json> posts(size_t n) {
        // wait() gives null when no further post comes, and the result is then shorter than n.
        // Callers check the size before they index.
        std::vector<json> got;
        while (got.size() < n) {
            json p = service->wait("post");
            if (p.is_null()) break;
            got.push_back(p);
        }
        return got;
    }
    // Mode, addressee and post id are set before the screen is shown; the text is set afterwards
    // and replaces whatever the field holds by then. A reply alone gets an id, 42, which the
    // double has to see as in_reply_to_status_id.
    std::shared_ptr<SendTwitterViewController> compose(int mode, const std::string &text) {
        auto c = SendTwitterViewController::create();
        c->setDirectMessageFlag(mode);
        c->setToUserName("friend");
        c->setUpdateID(mode == SendTwitterViewController::kReply ? "42" : "");
        show(c);
        c->twitterText().setText(text);
        return c;
    }
};

// ---- texts ----

TEST(PostingTexts, TweetAndPeriodTexts) {
    // One space follows the text whether a tag comes after it or not, hence the trailing blank in
    // the first row. With an empty text the tag is dropped too, so a tag cannot become a post by
    // itself.
    struct Row {
        std::string text, tag, want, why;
    } rows[] = {
        {"hello", "", "hello ", "no tag: the text and one space"},
        {"hello", "tarn", "hello #tarn", "a tag follows a space and #"},
        {"", "tarn", "", "an empty text sends nothing, tag or not"},
        {"日本 & <b>", "", "日本 & <b> ", "sent as typed"},
    };
    for (const auto &r : rows) EXPECT_EQ(tweetText(r.text, r.tag), r.want) << r.why;

    // 1440 is 24 x 60, the minutes of a day. A value outside the range gives 0 and is not cut to
    // the limit, so 1441 becomes 0 and not 1440. Digits count up to the first other character:
    // 12abc gives 12.
    struct Period {
        std::string text;
        int64_t want;
        const char *why;
    } periods[] = {
        {"15", 15, "a number"},         {"abc", 0, "not a number"},       {"", 0, "empty"},
        {"1440", 1440, "a whole day"},  {"1441", 0, "past a day"},        {"-5", 0, "negative"},
        {" 30", 30, "leading blank"},   {"99999999999999999999", 0, "overflow"}, {"12abc", 12, "digits first"},
    };
    for (const auto &p : periods) EXPECT_EQ(polingMinutesFromText(p.text), p.want) << p.why;

    // struct tm counts years from 1900 and months from 0, so 111 and 11 mean December 2011,
    // printed as Dec and 11. For monthStr() the numbers 0 and 13 lie just outside the year and
    // give an empty text.
    struct tm t {};
    t.tm_year = 2011 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 3;
    t.tm_sec = 7;
    EXPECT_EQ(startupTweetDate(t), "05/Dec/11 09:03:07");
    EXPECT_EQ(monthStr(0), "");
    EXPECT_EQ(monthStr(13), "");
    EXPECT_EQ(periodicTweetText("here", "http://s/x", "tag"), "here http://s/x #tag");
    // Unlike tweetText(), which gives nothing for an empty text, this leaves one space when text,
    // link and tag are all empty.
    EXPECT_EQ(periodicTweetText("", "", ""), " ");
}

TEST(PostingTexts, ShortLinkRepliesAreCheckedForShape) {
    struct Row {
        std::string body;
        // No value means that the reply is not a usable link; the compose screen then puts in the
        // map link itself, as the place link test shows. A line end after the link is trimmed, but
        // a blank or control character inside it refuses the whole reply.
        std::optional<std::string> want;
        const char *why;
    } rows[] = {
        {"http://s.example/abc", "http://s.example/abc", "a plain link"},
        {"https://s.example/abc\r\n", "https://s.example/abc", "trailing line end trimmed"},
        {"Error", std::nullopt, "an error text"},
        {"javascript:alert(1)", std::nullopt, "not http(s)"},
        {"http://a b", std::nullopt, "a blank inside"},
        {"http://a\x01", std::nullopt, "a control character"},
        {"", std::nullopt, "empty"},
        {"file:///etc/passwd", std::nullopt, "a file address"},
    };
    for (const auto &r : rows) EXPECT_EQ(parseShortLink(r.body), r.want) << r.why;
}

namespace {

// A grey PNG of any size, written row by row (nothing of its size is held):
// a large one of one colour packs into a small file.
std::string greyPng(int width, int height) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png); // libpng aborts on its errors: none are expected here
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            // libpng hands its output over in pieces. The pointer it keeps is the string out,
            // which is complete once png_write_end() has returned.
            static_cast<std::string *>(png_get_io_ptr(p))->append(reinterpret_cast<const char *>(data), n);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    // At 8 bits of grey a row takes exactly width bytes, and this one row is written height times.
    // Such even content, packed at level 9, is what keeps the 8000 by 8000 file under the byte
    // cap.
    std::vector<png_byte> row(static_cast<size_t>(width), 0x80);
    for (int y = 0; y < height; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

} // namespace

// Authors' pictures are decoded on the fetch's worker, and a picture that
// declares more than the cap is refused from its header, before anything is
// decoded: a small file can declare a huge picture.
TEST(PostingTexts, ProfilePicturesPastThePixelCapAreNotDecoded) {
    const std::string huge = greyPng(8000, 8000);
    ASSERT_FALSE(huge.empty());
    ASSERT_LE(huge.size(), kMaxProfilePictureBytes) << "within the byte cap: only the pixel cap refuses it";
    // The cap is 2048 x 2048 = 4,194,304 pixels, and a picture of exactly that size still passes;
    // 8000 x 8000 = 64,000,000 does not. The 404 row carries a good picture, so the status alone
    // refuses it.
    struct Row {
        int status;
        std::string body;
        bool picture;
        const char *why;
    } rows[] = {
        {200, greyPng(64, 64), true, "an ordinary picture"},
        {200, greyPng(2048, 2048), true, "at the cap"},
        {200, huge, false, "8000 by 8000 in a small file"},
        {200, "not a picture", false, "not a picture"},
        {404, greyPng(64, 64), false, "not found"},
    };
    for (const auto &row : rows) {
        platform::net::HttpResponse response;
        response.status = row.status;
        response.body = row.body;
        const auto png = profilePicturePng(response);
        EXPECT_EQ(png.has_value(), row.picture) << row.why;
        // Refused rows have no picture to measure. An accepted one comes back as a PNG of 48 by
        // 48: the 64 and the 2048 pixel squares both end there.
        if (!png) continue;
        int width = 0, height = 0;
        EXPECT_TRUE(platform::media::Image::declaredSize(*png, width, height)) << row.why;
        EXPECT_EQ(width, 48) << row.why;
        EXPECT_EQ(height, 48) << row.why;
    }
}

TEST(PostingTexts, TimelineRowHeights) {
    EXPECT_EQ(twitterRowHeight("short", 235), 61) << "one line: 61 points";
    // The letters hold no blank, yet the row must grow, so lines have to break inside a word as
    // well. The far longer text below would ask for a huge row without the limit of 10000.
    const std::string longText(600, 'x');
    EXPECT_GT(twitterRowHeight(longText, 235), 61);
    EXPECT_LE(twitterMessageHeight(std::string(200000, 'w'), 235), 10000) << "capped";
    // The name comes from user.screen_name, the shape of timeline entries, or else from from_user,
    // the shape of search results. The last two calls matter because nlohmann::json throws when a
    // number or a list is read as an object; here they must give an empty name.
    EXPECT_EQ(twitterAuthorName(json{{"user", {{"screen_name", "a"}}}, {"from_user", "b"}}), "a");
    EXPECT_EQ(twitterAuthorName(json{{"from_user", "b"}}), "b");
    EXPECT_EQ(twitterAuthorName(json{{"user", 5}}), "") << "a user of another shape";
    EXPECT_EQ(twitterAuthorName(json::array()), "");
}

// ---- sign-in ----

TEST_F(PostingScreens, PinSignInFromTheSettingsScreenThenSignOut) {
    startService({{"screen_name", "owner"}});
    auto prefs = TwitterPrefsViewController::create();
    show(prefs);
    ASSERT_NE(driver.find("Login"), nullptr);
    ASSERT_TRUE(driver.tap("accountSettingButton"));
    auto *auth = dynamic_cast<TwitterAuthViewController *>(nav->topViewController());
    ASSERT_NE(auth, nullptr) << "no token: the sign-in screen is pushed";
    // The PIN belongs to a request token, so the test waits until the address of the page carries
    // one before it types.
    runUntil([&] { return auth->webView()->url().find("/oauth/authorize?oauth_token=request-token-1") != std::string::npos; });
    EXPECT_NE(auth->webView()->url().find("/oauth/authorize?oauth_token=request-token-1"), std::string::npos);
    ASSERT_TRUE(driver.type("pinField", "4321765"));
    ASSERT_TRUE(driver.pressReturn("pinField"));
    runUntil([&] { return nav->topViewController() == prefs.get(); });
    ASSERT_EQ(nav->topViewController(), prefs.get()) << "the sign-in screen leaves once signed in";
    // The signed-in text lands in Settings, with the PIN kept as oauth_verifier. Defaults must
    // have nothing under authData, which shows that Settings keeps this key in another place.
    const std::string cached = Settings::shared().stringForKey(authDataKey).value_or("");
    EXPECT_NE(cached.find("oauth_token=access-token-1"), std::string::npos);
    EXPECT_NE(cached.find("oauth_verifier=4321765"), std::string::npos);
    EXPECT_FALSE(platform::Defaults::standard().stringForKey("authData")) << "the token stays out of the plain store";
    driver.settle();
    auto *button = driver.findAs<Button>("accountSettingButton");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->title.get(), localized("Logout"));

    ASSERT_TRUE(driver.tap("accountSettingButton"));
    ActionSheet *sheet = driver.sheet(TwitterPrefsViewController::kSignOutSheetTag);
    ASSERT_NE(sheet, nullptr);
    sheet->clickButton(sheet->cancelButtonIndex());
    EXPECT_TRUE(hasTwitterAuthData()) << "Cancel keeps the account";
    ASSERT_TRUE(driver.tap("accountSettingButton"));
    sheet = driver.sheet(TwitterPrefsViewController::kSignOutSheetTag);
    ASSERT_NE(sheet, nullptr);
    // Picks the button that is not Cancel, wherever Cancel stands: 1 when Cancel is 0, otherwise
    // 0.
    sheet->clickButton(sheet->cancelButtonIndex() == 0 ? 1 : 0);
    EXPECT_FALSE(hasTwitterAuthData());
    EXPECT_EQ(topAlert(), localized("Success") + " / " + localized("Your twitter account deleted."));
    EXPECT_EQ(button->title.get(), localized("Login"));
}

TEST_F(PostingScreens, AWrongPinOrAWrongSecretSignsNobodyIn) {
    struct Row {
        const char *secret, *pin, *why;
    } rows[] = {{"secret", "0000000", "a wrong PIN"}, {"not-the-secret", "4321765", "a wrong consumer secret"}};
    startService();
    for (const auto &r : rows) {
        Settings::shared().setString(twitter_consumer_secretKey, r.secret);
        auto auth = TwitterAuthViewController::create();
        // signedIn starts as true, so the EXPECT_FALSE below holds only if didFinish was really
        // called with false.
        bool finished = false, signedIn = true;
        auth->didFinish = [&](bool ok) {
            finished = true;
            signedIn = ok;
        };
        show(auth);
        // A wrong secret can end the sign-in before a page appears, while a wrong PIN has to be
        // typed first. The wait therefore ends on either event, and the PIN is typed only if the
        // sign-in is still open.
        runUntil([&] { return finished || auth->webView()->url().find("authorize") != std::string::npos; });
        if (!finished) {
            ASSERT_TRUE(driver.type("pinField", r.pin));
            ASSERT_TRUE(driver.pressReturn("pinField"));
            runUntil([&] { return finished; });
        }
        EXPECT_TRUE(finished) << r.why;
        EXPECT_FALSE(signedIn) << r.why;
        EXPECT_FALSE(hasTwitterAuthData()) << r.why;
        EXPECT_NE(nav->topViewController(), auth.get()) << r.why << ": the screen went";
    }
}

// ---- compose ----

TEST_F(PostingScreens, EachComposeModeWithAndWithoutAHashtag) {
    startService();
    Settings::shared().setString(authDataKey, kSignedIn);
    // The mode is 0 for a tweet, 1 for a reply and 2 for a direct message. The first two share a
    // path and send status; a direct message has a path of its own and sends text with the
    // addressee in user.
    struct Row {
        int mode;
        std::string tag, text, path;
        json params;
        const char *why;
    } rows[] = {
        {0, "", "hi", "/1/statuses/update.json", {{"status", "hi "}}, "tweet, no tag"},
        {0, "tarn", "hi", "/1/statuses/update.json", {{"status", "hi #tarn"}}, "tweet with a tag"},
        {1, "", "@friend yes", "/1/statuses/update.json", {{"status", "@friend yes "}, {"in_reply_to_status_id", "42"}},
         "reply"},
        {1, "t", "@friend yes", "/1/statuses/update.json",
         {{"status", "@friend yes #t"}, {"in_reply_to_status_id", "42"}}, "reply with a tag"},
        {2, "", "psst", "/1/direct_messages/new.json", {{"user", "friend"}, {"text", "psst "}}, "direct"},
        {2, "t", "psst & <b>", "/1/direct_messages/new.json", {{"user", "friend"}, {"text", "psst & <b> #t"}},
         "direct with a tag"},
    };
    for (const auto &r : rows) {
        Settings::shared().setString(twitter_hashtextKey, r.tag);
        auto c = compose(r.mode, r.text);
        c->sendTwitter();
        ASSERT_EQ(c->modalViewController(), nullptr) << r.why << ": signed in, no sign-in screen";
        runUntil([&] { return Application::shared().topAlert() != nullptr; });
        EXPECT_EQ(topAlert(), localized("Success") + " / " + localized("SendTweet")) << r.why;
        EXPECT_EQ(c->twitterText().text(), "") << r.why << ": the text is cleared";
        auto got = posts(1);
        ASSERT_EQ(got.size(), 1u) << r.why;
        EXPECT_EQ(got[0]["path"], r.path) << r.why;
        // The whole parameter set is compared, so an extra parameter fails as well, for example a
        // reply id on a plain tweet. The row with & and <b> shows that the text arrives as typed,
        // without HTML escapes.
        EXPECT_EQ(got[0]["params"], r.params) << r.why;
        closeAlerts();
    }
}

TEST_F(PostingScreens, NothingIsSentForAnEmptyTextOrWithoutAToken) {
    startService();
    Settings::shared().setString(twitter_hashtextKey, "tag");
    Settings::shared().setString(authDataKey, kSignedIn);
    auto c = compose(0, "");
    c->sendTwitter();
    // When nothing should happen there is no event to wait for, so twenty rounds of the loop give
    // a post that was sent after all the chance to go out. takeAll() then reads what has been
    // recorded.
    for (int i = 0; i < 20; ++i) platform::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(service->takeAll("post").empty()) << "an empty text sends nothing";
    EXPECT_EQ(topAlert(), "<no alert>");

    Settings::shared().removeObject(authDataKey);
    auto d = compose(0, "hello");
    d->sendTwitter();
    EXPECT_NE(presentedSignIn(d.get()), nullptr)
        << "no token: the sign-in screen instead";
    EXPECT_EQ(d->twitterText().text(), "hello") << "the text waits for a repeat";
}

// Without the consumer key and secret nothing can reach the service:
// sign-in, refresh, search and send each say so on the screen, and none
// opens the sign-in screen or asks the service anything.
TEST_F(PostingScreens, ServiceNotSetUpSaysSoForSignInRefreshSearchAndSend) {
    startService();
    const std::string notSetUp = localized("Error") + " / " + localized("PostingNotSetUp");
    struct Row {
        const char *key, *secret, *why;
    } rows[] = {{"", "", "neither"}, {"key", "", "no secret"}, {"", "secret", "no key"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        Settings::shared().setString(twitter_consumer_keyKey, r.key);
        Settings::shared().setString(twitter_consumer_secretKey, r.secret);
        // A token is stored in every row, so a missing token cannot be what stops the calls; the
        // empty key or secret is the one thing that differs from a working setup.
        Settings::shared().setString(authDataKey, kSignedIn);

        auto auth = TwitterAuthViewController::create();
        show(auth);
        EXPECT_EQ(topAlert(), notSetUp) << "sign-in";
        closeAlerts();

        auto tl = TwitterTLViewController::create();
        // Showing the timeline fetches at once, so this alert comes without a tap. Each alert is
        // closed before the next step, because one left standing would satisfy the next check too.
        show(tl);
        EXPECT_EQ(topAlert(), notSetUp) << "the timeline's first fetch";
        closeAlerts();
        ASSERT_TRUE(tapToolbarItem(0)) << "Refresh";
        EXPECT_EQ(topAlert(), notSetUp) << "refresh";
        closeAlerts();
        ASSERT_TRUE(tapToolbarItem(1)) << "Search";
        EXPECT_EQ(topAlert(), notSetUp) << "search";
        closeAlerts();
        EXPECT_EQ(presentedSignIn(tl.get()), nullptr);

        auto c = compose(0, "hello");
        c->sendTwitter();
        EXPECT_EQ(topAlert(), notSetUp) << "send";
        closeAlerts();
        EXPECT_EQ(c->twitterText().text(), "hello") << "the text is kept";
        EXPECT_EQ(presentedSignIn(c.get()), nullptr);
        nav->popToRootViewController(false);
        driver.settle();
    }
    for (int i = 0; i < 20; ++i) platform::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(service->takeAll("post").empty()) << "nothing was posted";
    EXPECT_TRUE(service->takeAll("request").empty()) << "nothing was asked of the service";
}

// A sign-in the service turns down says so on the screen.
TEST_F(PostingScreens, AFailedSignInSaysSo) {
    startService();
    Settings::shared().setString(twitter_consumer_secretKey, "not-the-secret");
    auto auth = TwitterAuthViewController::create();
    bool finished = false;
    auth->didFinish = [&](bool) { finished = true; };
    show(auth);
    // No PIN is typed here: with the wrong secret the sign-in has to end by itself before that
    // step.
    runUntil([&] { return finished; });
    ASSERT_TRUE(finished);
    EXPECT_EQ(topAlert(), localized("Failed") + " / " + localized("TwitterSignInFailed"));
}

TEST_F(PostingScreens, AFailedPostKeepsTheTextAndSaysSo) {
    // The faults entry maps a path to the answer the double gives there, in this case status 500.
    // The text has to stay in the field for another try, whereas a post that succeeds empties it.
    startService({{"faults", {{"/1/statuses/update.json", {{"status", 500}}}}}});
    Settings::shared().setString(authDataKey, kSignedIn);
    auto c = compose(0, "keep me");
    c->sendTwitter();
    runUntil([&] { return Application::shared().topAlert() != nullptr; });
    EXPECT_EQ(topAlert(), localized("Failed") + " / " + localized("FailedTweet"));
    EXPECT_EQ(c->twitterText().text(), "keep me");
}

TEST_F(PostingScreens, ModeSwitchTogglesReplyAndDirect) {
    auto c = compose(2, "draft");
    auto *button = driver.findAs<Button>("modeSwitchButton");
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->hidden.get());
    EXPECT_EQ(button->title.get(), localized("Direct"));
    // Going from direct to reply puts @friend and a space before the draft. Going back empties the
    // field and does not bring the draft back. The button names the present mode, not the one a
    // tap leads to.
    c->changeSendMode();
    EXPECT_EQ(c->directMessageFlag(), 1);
    EXPECT_EQ(c->twitterText().text(), "@friend draft");
    EXPECT_EQ(button->title.get(), localized("Reply"));
    c->changeSendMode();
    EXPECT_EQ(c->directMessageFlag(), 2);
    EXPECT_EQ(c->twitterText().text(), "");

    auto t = compose(0, "x");
    auto *hidden = driver.findAs<Button>("modeSwitchButton");
    EXPECT_EQ(hidden, nullptr) << "mode 0 hides the switch";
    t->changeSendMode();
    EXPECT_EQ(t->directMessageFlag(), 0) << "mode 0 stays 0";
}

TEST_F(PostingScreens, OwnLinkAndPlaceGoIntoTheText) {
    // The blank in the name is there to be escaped and comes out as %20. The link is joined to the
    // text by one space and uses the web host set in SetUp().
    relayAccount().lmHost = "node 1";
    auto c = compose(0, "at");
    c->pasteMyURL();
    EXPECT_EQ(c->twitterText().text(), "at http://relay.example.net/node%201/");

    c->twitterText().setText("x");
    Settings::shared().setFloat(latitude_valueKey, 0.0);
    Settings::shared().setFloat(longitude_valueKey, 139.7);
    c->pasteMyPlace();
    EXPECT_EQ(topAlert(), localized("Error") + " / " + localized("NoGPSError")) << "the equator counts as no position";
    EXPECT_EQ(c->twitterText().text(), "x");
    closeAlerts();

    Settings::shared().setFloat(latitude_valueKey, 35.5);
    // Kind 0 links the location page under the owner's own address and needs no shortener. Kind 1,
    // used in the next test, takes the map link and has it shortened.
    Settings::shared().setInteger(twitter_urlType_preferenceKey, 0);
    c->pasteMyPlace();
    EXPECT_EQ(c->twitterText().text(), "x http://relay.example.net/node%201/location.html");
}

TEST_F(PostingScreens, APlaceLinkIsShortenedOrElseTheMapLinkItself) {
    Settings::shared().setFloat(latitude_valueKey, 35.5);
    Settings::shared().setFloat(longitude_valueKey, 139.7);
    Settings::shared().setInteger(twitter_urlType_preferenceKey, 1);
    Settings::shared().setString(map_service_urlKey, "https://maps.example.com");
    // Coordinates are printed with six decimals, so 35.5 becomes 35.500000. The value 139.7 must
    // be kept in double precision for this: as a 32-bit float it would print as 139.699997.
    const std::string map = "https://maps.example.com/maps?q=35.500000,139.700000";
    // The second and fourth rows hold well-formed links, so the status and the size refuse them
    // and not the shape: the last is over 3000 characters long against a limit of 2048 bytes.
    struct Row {
        json route;
        std::string want;
        const char *why;
    } rows[] = {
        {{{"status", 200}, {"body", "http://s.example/a1"}}, "x http://s.example/a1", "the short link"},
        {{{"status", 500}, {"body", "http://s.example/a1"}}, "x " + map, "an error status"},
        {{{"status", 200}, {"body", "<html>busy</html>"}}, "x " + map, "a reply of another shape"},
        {{{"status", 200}, {"body", "http://s.example/" + std::string(3000, 'a')}}, "x " + map, "over 2 KiB"},
    };
    for (const auto &r : rows) {
        startShortener({{"/api-create.php", r.route}});
        auto c = compose(0, "x");
        c->pasteMyPlace();
        // The link may arrive after pasteMyPlace() has returned, so the test waits for the text to
        // change, which happens with the short link and with the map link alike.
        runUntil([&] { return c->twitterText().text() != "x"; });
        EXPECT_EQ(c->twitterText().text(), r.want) << r.why;
        json req = forms->wait("request");
        EXPECT_EQ(req["query"]["url"], json::array({map})) << r.why << ": the map link as one value";
    }
    // A shortener that cannot be reached.
    forms.reset();
    Settings::shared().setString(url_shortener_urlKey, "http://127.0.0.1:1");
    auto c = compose(0, "x");
    c->pasteMyPlace();
    runUntil([&] { return c->twitterText().text() != "x"; });
    EXPECT_EQ(c->twitterText().text(), "x " + map);
    // Another scheme is never asked.
    Settings::shared().setString(url_shortener_urlKey, "file:///tmp");
    auto d = compose(0, "x");
    d->pasteMyPlace();
    runUntil([&] { return d->twitterText().text() != "x"; });
    EXPECT_EQ(d->twitterText().text(), "x " + map);
}

TEST_F(PostingScreens, ViewMyPlaceOpensTheMapPage) {
    Settings::shared().setFloat(latitude_valueKey, 1.25);
    Settings::shared().setFloat(longitude_valueKey, -2.5);
    // This base ends in a slash and the one in the shortening test does not; both must give a
    // single slash before maps. A negative longitude keeps its sign.
    Settings::shared().setString(map_service_urlKey, "https://maps.example.com/");
    auto c = compose(0, "");
    c->viewMyPlace();
    auto *web = dynamic_cast<WebKitViewController *>(nav->topViewController());
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->title.get(), localized("MyPlace"));
    EXPECT_EQ(web->urlString(), "https://maps.example.com/maps?q=1.250000,-2.500000");
}

// ---- timeline ----

TEST_F(PostingScreens, TimelineSearchAndTheMessageScreen) {
    // One author's picture address has a file scheme and the other author has none, yet both
    // entries must be listed. The search entry names its author in from_user instead of user.
    startService({{"timeline", json::array({{{"id", 7}, {"text", "hi there"}, {"user", {{"screen_name", "alice"},
                                                                                          {"profile_image_url", "file:///etc/passwd"}}}},
                                             {{"id", 8}, {"text", "second"}, {"user", {{"screen_name", "bob"}}}}})},
                  {"search", json::array({{{"id", 9}, {"text", "Tarnwick!"}, {"from_user", "carol"}}})}});
    Settings::shared().setString(authDataKey, kSignedIn);
    auto tl = TwitterTLViewController::create();
    show(tl);
    runUntil([&] { return tl->timeLineContent().size() == 2; });
    ASSERT_EQ(tl->timeLineContent().size(), 2u);
    EXPECT_NE(driver.find("alice"), nullptr);
    EXPECT_NE(driver.find("hi there"), nullptr);
    json req;
    // Requests are taken one by one, and those that came before the timeline's are passed over. A
    // null result ends the loop when nothing more arrives.
    do req = service->wait("request");
    while (!req.is_null() && req["path"] != "/1/statuses/friends_timeline.json");
    EXPECT_EQ(req["params"].value("count", ""), "40");

    ASSERT_TRUE(driver.selectRow("hi there"));
    auto *message = dynamic_cast<TwitterMessageViewController *>(nav->topViewController());
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->title.get(), "alice");
    EXPECT_EQ(message->messageTextView()->text(), "hi there");
    // Reply, Retweet and Direct are the toolbar's items, in that order.
    struct Row {
        int item, mode;
        std::string text;
    } rows[] = {{0, 1, "@alice "}, {1, 0, "RT @alice hi there "}, {2, 2, ""}};
    // Each row starts from the message screen and pops back to it. Reply opens with the author's
    // name, Retweet quotes the post in a plain tweet, and Direct opens empty in mode 2, where the
    // addressee is sent as a parameter of its own.
    for (const auto &r : rows) {
        EXPECT_FALSE(nav->toolbarHidden()) << "the message screen's actions show";
        ASSERT_TRUE(tapToolbarItem(r.item));
        auto *c = dynamic_cast<SendTwitterViewController *>(nav->topViewController());
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(nav->toolbarHidden()) << "the compose screen has no toolbar items";
        EXPECT_EQ(c->directMessageFlag(), r.mode);
        EXPECT_EQ(c->twitterText().text(), r.text);
        nav->popViewController(false);
    }
    nav->popViewController(false);

    // Refresh and Search are the timeline's toolbar items.
    EXPECT_FALSE(nav->toolbarHidden());
    ASSERT_TRUE(tapToolbarItem(1));
    // The search result replaces the two timeline entries, so a size of 1 is the sign that it has
    // arrived.
    runUntil([&] { return tl->timeLineContent().size() == 1; });
    ASSERT_EQ(tl->timeLineContent().size(), 1u);
    EXPECT_EQ(twitterAuthorName(tl->timeLineContent()[0]), "carol");
    do req = service->wait("request");
    while (!req.is_null() && req["path"] != "/search.json");
    EXPECT_EQ(req["params"].value("q", ""), "Tarnwick");
}

TEST_F(PostingScreens, MalformedTimelineRepliesEndInTheFailedAlert) {
    struct Row {
        json fault;
        const char *why;
    } rows[] = {
        {{{"body", "{\"not\":\"a list\"}"}}, "an object for a list"},
        {{{"body", "[{\"text\": "}}, "cut JSON"},
        {{{"oversize", true}}, "over 4 MiB"},
        {{{"status", 503}}, "an error status"},
    };
    for (const auto &r : rows) {
        service.reset();
        startService({{"faults", {{"/1/statuses/friends_timeline.json", r.fault}}}});
        Settings::shared().setString(authDataKey, kSignedIn);
        auto tl = TwitterTLViewController::create();
        show(tl);
        runUntil([&] { return Application::shared().topAlert() != nullptr; });
        EXPECT_EQ(topAlert(), localized("Failed") + " / " + localized("FailedTweet")) << r.why;
        EXPECT_TRUE(tl->timeLineContent().empty()) << r.why;
        closeAlerts();
    }
    // Entries of the wrong shape inside a list are passed over.
    service.reset();
    startService({{"timeline", json::array({5, "x", {{"id", 1}, {"text", "ok"}, {"user", "nobody"}}})}});
    auto tl = TwitterTLViewController::create();
    show(tl);
    // Waits for an entry or an alert, whichever comes first. 5 and "x" are not objects and cannot
    // become rows. The third entry has a text where the user object belongs, and the test accepts
    // it kept or dropped, hence at most 1.
    runUntil([&] { return !tl->timeLineContent().empty() || Application::shared().topAlert(); });
    driver.settle();
    EXPECT_LE(tl->timeLineContent().size(), 1u);
}

TEST_F(PostingScreens, WithoutATokenTheTimelineOpensTheSignInScreenInABarOfItsOwn) {
    startService({{"timeline", json::array({{{"id", 7}, {"text", "seen"},
                                             {"user", {{"screen_name", "friend"}, {"profile_image_url", ""}}}}})}});
    auto tl = TwitterTLViewController::create();
    show(tl);
    auto *auth = presentedSignIn(tl.get());
    ASSERT_NE(auth, nullptr);
    EXPECT_TRUE(tl->timeLineContent().empty());

    // Its bar's Cancel is the way out without a PIN.
    ASSERT_TRUE(driver.tapIndex(localized("TwitterAccount"), 0)) << "the bar's Cancel";
    runUntil([&] { return tl->modalViewController() == nullptr; });
    EXPECT_EQ(tl->modalViewController(), nullptr) << "cancelled: the sign-in screen went";
    EXPECT_FALSE(hasTwitterAuthData());

    // Asked again, the PIN and the bar's Done sign in; the repeated fetch shows the timeline.
    tl->refreshFriendTweets();
    // The cancelled sign-in screen has left, so the old pointer must not be used again; this
    // fetches the screen that the repeated refresh presents.
    auth = presentedSignIn(tl.get());
    ASSERT_NE(auth, nullptr);
    runUntil([&] { return auth->webView()->url().find("/oauth/authorize") != std::string::npos; });
    ASSERT_TRUE(driver.type("pinField", "4321765"));
    ASSERT_TRUE(driver.tapIndex(localized("TwitterAccount"), 1)) << "the bar's Done";
    runUntil([&] { return tl->modalViewController() == nullptr; });
    EXPECT_EQ(tl->modalViewController(), nullptr) << "signed in: the sign-in screen went";
    EXPECT_TRUE(hasTwitterAuthData());
    ASSERT_TRUE(tapToolbarItem(0)) << "Refresh";
    runUntil([&] { return !tl->timeLineContent().empty(); });
    ASSERT_EQ(tl->timeLineContent().size(), 1u);
    EXPECT_EQ(tl->timeLineContent()[0]["text"], "seen");
    nav->popViewController(false);
    EXPECT_TRUE(nav->toolbarHidden()) << "the toolbar goes with the timeline";
}

// ---- settings ----

TEST_F(PostingScreens, SettingsFirstUseAndWhatLeavingStores) {
    auto prefs = TwitterPrefsViewController::create();
    show(prefs);
    EXPECT_EQ(driver.findAs<TextField>("polingTime")->text.get(), "0");
    EXPECT_EQ(driver.findAs<TextField>("autoTextField")->text.get(), localized("NowHere"));
    EXPECT_FALSE(driver.findAs<Switch>("polingFlag")->on.get());
    EXPECT_FALSE(driver.findAs<Switch>("startupTweet")->on.get());
    EXPECT_EQ(driver.findAs<Button>("accountSettingButton")->title.get(), localized("Login"));

    // The typed text is checked when it is stored: abc is no number and 5000 is more than the 1440
    // minutes of a day, so both end as 0.
    struct Row {
        std::string typed;
        int64_t stored;
    } rows[] = {{"15", 15}, {"abc", 0}, {"5000", 0}, {"1440", 1440}};
    for (const auto &r : rows) {
        ASSERT_TRUE(driver.type("polingTime", r.typed));
        ASSERT_TRUE(driver.type("hashTextField", ""));
        // Each row flips the switch once more, so the four rows store on, off, on and off.
        // viewWillDisappear() is called directly because leaving the screen is what stores these
        // fields.
        ASSERT_TRUE(driver.toggle("polingFlag"));
        const bool flag = driver.findAs<Switch>("polingFlag")->on.get();
        prefs->viewWillDisappear(false);
        EXPECT_EQ(Settings::shared().integerForKey(twitter_polingtimeKey), r.stored) << r.typed;
        EXPECT_EQ(Settings::shared().boolForKey(twitter_polingflagKey), flag);
        // The "?" would show up if the key were missing, which tells a stored empty text from
        // nothing stored at all.
        EXPECT_EQ(Settings::shared().stringForKey(twitter_hashtextKey).value_or("?"), "") << "empty text stored";
    }
    ASSERT_TRUE(driver.tapIndex("urlType", 1));
    EXPECT_EQ(Settings::shared().integerForKey(twitter_urlType_preferenceKey), 1) << "stored as soon as it changes";
}

} // namespace

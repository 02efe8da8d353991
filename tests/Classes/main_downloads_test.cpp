// The main screen's downloads into Received (a scripted HTTP server from
// tools/http_double answering with whole, short, error and length-less
// bodies and redirects) and its periodic tweets on the manual clock (the
// posting-service double of tools/twitter_double records them).

#include "Classes/AccountService.h"
#include "Classes/AppScreens.h"
#include "Classes/Endpoints.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "Classes/Sharing/SchemeDownload.h"
#include "Classes/Sharing/TwitterScreens.h"
#include "Classes/Start/MainViewController.h"
#include "Classes/Start/StartScreens.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Bundle.h"
#include "platform/core/Defaults.h"
#include "platform/core/Device.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/net/HttpClient.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "tests/support/json_peer.h"
#include "tests/support/screen_fixture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

using namespace platform::ui;
using namespace tarn;
using nlohmann::json;

namespace {

// Drives a main screen against two scripted servers, one for downloads and one for tweets, after a
// plain table check of the address parser. Each networked test starts its server first, reads the
// port from the server's ready record and builds its addresses from it, because the port is known
// only then. Two kinds of time are at work: the tweet timer moves only when a test advances the
// run loop's clock, while replies arrive in real time and are waited for. The accounts, endpoints,
// settings and HTTP client are shared by the whole process, so the fixture fills them before a
// test and clears several of them afterwards.
const std::string kHttp = std::string(TARN_SOURCE_DIR) + "/tools/http_double/http_double.py";
const std::string kTwitter = std::string(TARN_SOURCE_DIR) + "/tools/twitter_double/twitter_double.py";

TEST(SchemeAddresses, Table) {
    struct Row {
        std::string address;
        // Both are set for an address that must be accepted and both are nullopt for one that must
        // be refused; a row with only one of them would break the dereferences in the loop.
        std::optional<std::string> url, name;
        const char *why;
    } rows[] = {
        {"tarnwick://?a.jpg&mynode&192.168.1.5", "http://192.168.1.5:8888/mynode/public_html/Share/a.jpg", "a.jpg",
         "the three parts"},
        {"tarnwick://?photo%201.jpg&mynode&host.example", "http://host.example:8888/mynode/public_html/Share/photo%201.jpg",
         "photo 1.jpg", "an escaped blank, encoded once again"},
        {"tarnwick://?a%26n%3Dx.jpg&mynode&h", "http://h:8888/mynode/public_html/Share/a%26n%3Dx.jpg", "a&n=x.jpg",
         "an ampersand inside a name"},
        {"tarnwick://?a.jpg&mynode", std::nullopt, std::nullopt, "two parts"},
        {"tarnwick://?a.jpg&mynode&h&x", std::nullopt, std::nullopt, "four parts"},
        {"tarnwick://?..&mynode&h", std::nullopt, std::nullopt, "a dot-dot name"},
        {"tarnwick://?..%2Fx&mynode&h", std::nullopt, std::nullopt, "an escaped slash in the name"},
        {"tarnwick://?a.jpg&../x&h", std::nullopt, std::nullopt, "a node name with ../"},
        {"tarnwick://?a.jpg&mynode&evil.example/x", std::nullopt, std::nullopt, "a host with /"},
        {"tarnwick://?a.jpg&mynode&user@evil.example", std::nullopt, std::nullopt, "a host with @"},
        {"tarnwick://?a.jpg&mynode&h:99", std::nullopt, std::nullopt, "a host with a port"},
        {"tarnwick://?a%00.jpg&mynode&h", std::nullopt, std::nullopt, "a NUL in the name"},
        {"tarnwick://?a%ZZ&mynode&h", std::nullopt, std::nullopt, "a broken escape"},
        {"tarnwick://?a%FF.jpg&mynode&h", std::nullopt, std::nullopt, "a name that is not UTF-8"},
        {"tarnwick://?a%ED%A0%80.jpg&mynode&h", std::nullopt, std::nullopt, "a name with an encoded surrogate"},
        {"tarnwick://?a%E0%81%81.jpg&mynode&h", std::nullopt, std::nullopt, "a name with an overlong form"},
        {"tarnwick://?a b&mynode&h", std::nullopt, std::nullopt, "a blank"},
        {"tarnwick://?" + std::string(120, 'a') + "&mynode&h", std::nullopt, std::nullopt, "over 127 characters"},
        {"twkhttp://files.example/files/b.pdf", "http://files.example/files/b.pdf", "b.pdf", "a web address"},
        {"twkhttp://files.example:8080/b.pdf?x=1", "http://files.example:8080/b.pdf?x=1", "b.pdf", "port and query"},
        {"twkhttp://files.example/dir/", std::nullopt, std::nullopt, "no file name"},
        {"twkhttp://files.example/../..", std::nullopt, std::nullopt, "a dot-dot name"},
        {"twkhttp://u@files.example/b.pdf", std::nullopt, std::nullopt, "a user part"},
        {"twkhttp://files.example", std::nullopt, std::nullopt, "no path"},
        {"ftp://x/y", std::nullopt, std::nullopt, "another scheme"},
    };
    for (const auto &r : rows) {
        std::string why;
        auto got = parseSchemeAddress(r.address, &why);
        // An ASSERT, because the lines below dereference the parsed address and the expected one;
        // going on after a mismatch would read an empty optional.
        ASSERT_EQ(got.has_value(), r.url.has_value()) << r.why;
        if (got) {
            EXPECT_EQ(got->url, *r.url) << r.why;
            EXPECT_EQ(got->fileName, *r.name) << r.why;
        } else {
            // Refused rows share one reason key whatever the fault is. It is a key for
            // localized(), not text for the user; the bad-address test below looks up the same key
            // for its alert.
            EXPECT_EQ(why, "InvalidDownloadAddress") << r.why;
        }
    }
    // Links taken from a web page go through a check of their own: the scheme has to be a web one
    // and the path has to end in a file name, so a bare "/" is refused even over http.
    EXPECT_TRUE(webLinkTarget("https://a.example/x/y.zip"));
    EXPECT_FALSE(webLinkTarget("javascript:alert(1)"));
    EXPECT_FALSE(webLinkTarget("file:///etc/passwd"));
    EXPECT_FALSE(webLinkTarget("http://a.example/"));
}

// The sign-in screen that screen presented, in a navigation bar of its own;
// null when there is none.
TwitterAuthViewController *presentedSignIn(ViewController *screen) {
    // A dynamic_cast of a null pointer gives null, so a screen without a modal view, and a modal
    // view of another type, both end as null here.
    auto *bar = screen ? dynamic_cast<NavigationController *>(screen->modalViewController()) : nullptr;
    return bar ? dynamic_cast<TwitterAuthViewController *>(bar->topViewController()) : nullptr;
}

// Members are destroyed in reverse order, so the temporary folders declared first outlive the
// servers that were given their paths. A test creates only the server it needs; the other pointer
// stays null, and resetting it in TearDown() does nothing.
struct MainScreen : ScreenFixture {
    TempDir certs, http;
    std::unique_ptr<JsonPeer> server, twitter;
    std::shared_ptr<MainViewController> screen;

    void SetUp() override {
        ScreenFixture::SetUp();
        // A fatal failure inside SetUp() makes googletest skip the test body, so no test runs
        // without its folders.
        ASSERT_EQ(platform::AppPaths::ensure(), 0);
        platform::Bundle::main().open(std::string(TARN_SOURCE_DIR) + "/resources");
        platform::net::HttpClient::shared().setDefaultTimeoutMs(10000);
        registerStartScreens();
        relayAccount() = {};
        relayAccount().lmHost = "node01";
        Endpoints::shared().set(false, "web", "relay.example.net");
        Settings::shared().setString(twitter_consumer_keyKey, "key");
        Settings::shared().setString(twitter_consumer_secretKey, "secret");
    }
    // The order counts: the clock is advanced by ten seconds while the servers still run, so work
    // that falls due can finish against a live peer, and the peers are stopped only after the
    // application has been reset. The account, endpoints, CA file, clock and home folder are then
    // put back, or the next test in the process would inherit a CA path inside a deleted temporary
    // folder.
    void TearDown() override {
        screen.reset();
        nav.reset();
        platform::RunLoop::main().advance(10000);
        Application::shared().reset();
        server.reset();
        twitter.reset();
        relayAccount() = {};
        Endpoints::shared().set(false, "web", "");
        platform::net::HttpClient::shared().setCAFile("");
        platform::RunLoop::main().setClock(std::make_shared<platform::SteadyClock>());
        platform::AppPaths::setHome("");
    }
    // The polling settings are read while the screen loads, so a test of the timer must store them
    // before calling this. It may be called again once the previous screen and the application
    // have been reset.
    void showMain() {
        screen = MainViewController::create();
        nav = std::make_shared<NavigationController>(screen);
        Application::shared().setRootViewController(nav);
        driver.settle();
    }
    // Title and message are joined into one string, so a single comparison checks both, and a
    // missing alert shows up as a readable mismatch instead of a null dereference.
    static std::string lastAlert() {
        AlertView *a = Application::shared().topAlert();
        return a ? a->title + " / " + a->message : "<no alert>";
    }
    // Alerts can be stacked, so the first button is pressed until none is left. An alert left open
    // would be read by the next lastAlert() as if it were new.
    static void closeAlerts() {
        while (AlertView *a = Application::shared().topAlert()) a->clickButton(0);
    }
};

// The rows share one screen and one server and run in turn. What decides is whether the file on
// disk changes: a good body replaces or creates it, and a failed one leaves the earlier content
// untouched.
TEST_F(MainScreen, DownloadsKeepOnlyAWhole2xxBody) {
    const std::string big(70000, 'b');
    server = std::make_unique<JsonPeer>(
        kHttp, http.path,
        json{{"routes",
              {{"/files/b.pdf", {{"body", "whole body"}}},
               {"/files/missing.pdf", {{"status", 404}, {"body", "not here"}}},
               {"/files/short.pdf", {{"body_size", 4096}, {"cut_after", 100}}},
               {"/files/nolen.pdf", {{"body", big}, {"length", false}}},
               {"/files/redir.pdf", {{"redirect", "file:///etc/passwd"}}}}}});
    ASSERT_TRUE(server->ok());
    const std::string base = "twkhttp://127.0.0.1:" + std::to_string(server->ready().value("port", 0)) + "/files/";
    showMain();
    const std::string received = getReceivedDirPath();
    std::filesystem::create_directories(received);
    // The three files that must fail already exist with other content. That shows more than an
    // absent file would: a failed download may neither overwrite nor delete what the user had.
    for (const char *name : {"missing.pdf", "short.pdf", "redir.pdf"}) write_file(received + "/" + name, "old");
    struct Row {
        std::string file, content, alertTitle;
        const char *why;
    } rows[] = {
        {"b.pdf", "whole body", "GetAFile", "a whole 200 body"},
        {"missing.pdf", "old", "Failed", "a 404 body is not kept"},
        {"short.pdf", "old", "Failed", "a cut body is not kept"},
        {"nolen.pdf", big, "GetAFile", "no length: kept when the connection ends cleanly"},
        {"redir.pdf", "old", "Failed", "a redirect to file: is not followed"},
    };
    for (const auto &r : rows) {
        screen->setDownloadRequestURL(base + r.file);
        // The flag has to be up as soon as the setter returns; otherwise the wait below would end
        // at once and the checks would read the state from before the download.
        EXPECT_TRUE(screen->isDownloading()) << r.why;
        runUntil([&] { return !screen->isDownloading(); });
        // Success and failure differ only in the title; the message is the bare file name in both
        // cases.
        EXPECT_EQ(lastAlert(), localized(r.alertTitle) + " / " + r.file) << r.why;
        EXPECT_EQ(read_file(received + "/" + r.file), r.content) << r.why;
        closeAlerts();
    }
    // Nothing but the named files: no temporary file is left behind.
    size_t count = 0;
    for (const auto &e : std::filesystem::directory_iterator(received)) {
        (void)e;
        ++count;
    }
    // Three files planted beforehand plus the two that arrived, b.pdf and nolen.pdf, make five. A
    // partial file left by the cut download would make six.
    EXPECT_EQ(count, 5u);
}

// No server runs in this test, so a refusal has to come from the address alone. Two ways in are
// tried, the setter and the notification, and both must end in the same alert.
TEST_F(MainScreen, ABadSchemeAddressFetchesNothingAndSaysWhy) {
    showMain();
    screen->setDownloadRequestURL("tarnwick://?../x&node&h");
    EXPECT_FALSE(screen->isDownloading());
    EXPECT_EQ(lastAlert(), localized("Error") + " / " + localized("InvalidDownloadAddress"));
    // The second check expects exactly the same text, so the first alert must be gone or it would
    // pass without the notification having done anything.
    closeAlerts();
    platform::NotificationCenter::defaultCenter().post(
        std::string(kBumpFileDownloadNotification), {{std::string(kBumpFileDownloadURLKey), std::string("javascript:x")}});
    // Lets the run loop deliver whatever the notification has queued before the result is read.
    platform::RunLoop::main().runUntilIdle();
    EXPECT_FALSE(screen->isDownloading());
    EXPECT_EQ(lastAlert(), localized("Error") + " / " + localized("InvalidDownloadAddress"));
}

// The timer is followed through a whole life: started by loading, kept single by a second load,
// skipping a run without a position, and stopped by the switch. The steps build on each other, so
// a post left unread in one would upset the count in the next.
TEST_F(MainScreen, PeriodicTweetsRunOnOneTimerThatStopsWithTheSwitch) {
    twitter = std::make_unique<JsonPeer>(kTwitter, certs.path, json::object());
    ASSERT_TRUE(twitter->ok());
    // The double serves https with a certificate of its own, so the client is given the CA file
    // named in the ready record; without it the connection would fail at the certificate check.
    platform::net::HttpClient::shared().setCAFile(twitter->ready().value("ca", ""));
    const std::string base = "https://localhost:" + std::to_string(twitter->ready().value("port", 0));
    platform::Defaults::standard().setString("twitter_api_url", base + "/1");
    platform::Defaults::standard().setString("twitter_oauth_url", base + "/oauth");
    Settings &s = Settings::shared();
    // The stored sign-in is one string in query form. Without it the screen has no token to post
    // with.
    s.setString(authDataKey, "oauth_token=access-token-1&oauth_token_secret=access-secret-1&screen_name=owner");
    s.setBool(twitter_polingflagKey, true);
    s.setInteger(twitter_polingtimeKey, 5);
    s.setString(twitter_autotextKey, "here");
    s.setString(twitter_hashtextKey, "tag");
    s.setFloat(latitude_valueKey, 35.5);
    s.setFloat(longitude_valueKey, 139.5);
    showMain();
    EXPECT_EQ(lastAlert(), localized("Information") + " / " + localized("NoticeAutoPolingOn"));
    closeAlerts();
    ASSERT_TRUE(screen->isPolingTimerRunning());

    // Five minutes in milliseconds, 300,000, is exactly one period of the setting above, so one
    // run falls due.
    platform::RunLoop::main().advance(5 * 60 * 1000);
    json post = twitter->wait("post");
    // The status joins the automatic text "here", the address of the location page and the hash
    // text, with blanks between them. The # is added by the code; the setting holds only "tag".
    EXPECT_EQ(post["params"]["status"], "here http://relay.example.net/node01/location.html #tag");
    // Loading again keeps one timer: one post per period.
    screen->sendTwitter();
    closeAlerts();
    platform::RunLoop::main().advance(5 * 60 * 1000);
    ASSERT_FALSE(twitter->wait("post").is_null());
    // The manual clock stands still here, so no new period begins. Forty rounds of 5 ms give a
    // stray second post about 200 ms of real time to reach the server before its absence is taken
    // as proof.
    for (int i = 0; i < 40; ++i) {
        platform::RunLoop::main().runUntilIdle();
        ::usleep(5000);
    }
    EXPECT_TRUE(twitter->takeAll("post").empty()) << "a second timer posted too";

    // No position: the run is skipped.
    s.setFloat(latitude_valueKey, 0.0);
    platform::RunLoop::main().advance(5 * 60 * 1000);
    for (int i = 0; i < 40; ++i) {
        platform::RunLoop::main().runUntilIdle();
        ::usleep(5000);
    }
    EXPECT_TRUE(twitter->takeAll("post").empty());

    // The switch goes off: the timer stops once the main screen shows again.
    s.setBool(twitter_polingflagKey, false);
    // Called directly in place of coming back from the settings screen. Changing the setting alone
    // does not reach the timer; the screen looks at the switch when it appears.
    screen->viewWillAppear(false);
    EXPECT_FALSE(screen->isPolingTimerRunning());
}

// No sign-in has been stored, so two things follow from one tap: the timeline is pushed on the
// navigation stack, and it presents the sign-in screen modally over itself.
TEST_F(MainScreen, TheTwitterButtonOpensTheTimelineAndItsSignIn) {
    showMain();
    ASSERT_TRUE(driver.tap("TwitterButton"));
    auto *timeline = dynamic_cast<TwitterTLViewController *>(nav->topViewController());
    ASSERT_NE(timeline, nullptr);
    EXPECT_NE(presentedSignIn(timeline), nullptr)
        << "no token yet: the sign-in screen";
}

// A start-up tweet needs public access, the switch and a token together. The first three rows each
// lack just one of them, so a condition that was dropped would show as a post too many.
TEST_F(MainScreen, TheStartUpTweetCarriesThePageAndTheTime) {
    twitter = std::make_unique<JsonPeer>(kTwitter, certs.path, json::object());
    ASSERT_TRUE(twitter->ok());
    platform::net::HttpClient::shared().setCAFile(twitter->ready().value("ca", ""));
    const std::string base = "https://localhost:" + std::to_string(twitter->ready().value("port", 0));
    platform::Defaults::standard().setString("twitter_api_url", base + "/1");
    Settings &s = Settings::shared();
    s.setString(twitter_startuptextKey, "up");
    showMain();
    struct Row {
        bool publicAccess, flag, token, posts;
        const char *why;
    } rows[] = {
        {true, true, false, false, "no token"},
        {false, true, true, false, "no public access"},
        {true, false, true, false, "the switch off"},
        {true, true, true, true, "all three"},
    };
    for (const auto &r : rows) {
        s.setBool(use_publicaccessKey, r.publicAccess);
        s.setBool(twitter_startupflagKey, r.flag);
        // The token is set or removed in each row, since the settings keep their value from one
        // row to the next.
        if (r.token) s.setString(authDataKey, "oauth_token=access-token-1&oauth_token_secret=access-secret-1");
        else s.removeObject(authDataKey);
        screen->sendTwitterWithStartup();
        EXPECT_EQ(screen->modalViewController(), nullptr) << r.why << ": never a sign-in screen at start-up";
        // Rows that must stay silent do not wait here. A wrong post from one of them would surface
        // later, either as the first post read by the last row or in the final takeAll().
        if (!r.posts) continue;
        json post = twitter->wait("post");
        const std::string status = post["params"].value("status", "");
        const std::string head = "up http://relay.example.net/node01/ ";
        // rfind() with position 0 can match only at the very start, so this tests for a prefix.
        // Being an ASSERT, it also guards the substr() below.
        ASSERT_EQ(status.rfind(head, 0), 0u) << status;
        const std::string date = status.substr(head.size());
        // The date depends on the moment of the run, so only its shape is checked: 18 characters
        // with separators at fixed places. The length must hold before the characters are indexed.
        ASSERT_EQ(date.size(), 18u) << date;
        EXPECT_EQ(date[2], '/');
        EXPECT_EQ(date[6], '/');
        EXPECT_EQ(date[12], ':');
    }
    for (int i = 0; i < 40; ++i) {
        platform::RunLoop::main().runUntilIdle();
        ::usleep(5000);
    }
    EXPECT_TRUE(twitter->takeAll("post").empty()) << "only the last row posts";
}

// The edges of the range are tried from both sides: 1 and 1440 minutes (a full day) start the
// timer, while 0, 1441 and a negative value do not.
TEST_F(MainScreen, PeriodsOutOfRangeRunNoTimer) {
    struct Row {
        int64_t minutes;
        bool timer;
    } rows[] = {{0, false}, {1441, false}, {-3, false}, {1440, true}, {1, true}};
    for (const auto &r : rows) {
        Settings::shared().setBool(twitter_polingflagKey, true);
        Settings::shared().setInteger(twitter_polingtimeKey, r.minutes);
        showMain();
        // The notice follows the switch and not the timer, so it appears even for a period that
        // starts none.
        EXPECT_EQ(lastAlert(), localized("Information") + " / " + localized("NoticeAutoPolingOn")) << r.minutes;
        EXPECT_EQ(screen->isPolingTimerRunning(), r.timer) << r.minutes;
        closeAlerts();
        // The old screen has to go completely before the next row, or its timer would live on
        // beside the new one.
        screen.reset();
        nav.reset();
        Application::shared().reset();
    }
    // The switch found off at a run stops the timer.
    Settings::shared().setInteger(twitter_polingtimeKey, 1);
    showMain();
    closeAlerts();
    ASSERT_TRUE(screen->isPolingTimerRunning());
    Settings::shared().setBool(twitter_polingflagKey, false);
    // One minute is one period here. viewWillAppear() is not called, so it is the timer's own run
    // that finds the switch off and ends it.
    platform::RunLoop::main().advance(60 * 1000);
    EXPECT_FALSE(screen->isPolingTimerRunning());
}

} // namespace

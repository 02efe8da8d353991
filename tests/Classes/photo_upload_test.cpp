// The photo upload to another device: received and stored by our own web
// server's browser-upload module in this process (Basic and Digest), and
// the failures that must keep the picture (a refused password, a 500, a
// refused connection, a time-out, a redirect, a server setting that is not
// a host) against the scripted Python server and bare sockets.

#include "Classes/ActivityAlerts.h"
#include "Classes/Media/PhotoUpload.h"
#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/ui/Application.h"
#include "tests/support/json_peer.h"
#include "tests/webserver/modules/modules_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

using namespace tarn;
using nlohmann::json;
using platform::ui::Application;
namespace stdfs = std::filesystem;

namespace {

// The Python script that each JsonPeer below is given to run, found through the source directory
// that the build supplies as TARN_SOURCE_DIR.
const std::string kDouble = std::string(TARN_SOURCE_DIR) + "/tools/http_double/http_double.py";
// The zone is set before any thread starts: the server's threads read it.
[[maybe_unused]] const bool kInUtc = [] {
    // The expected file names below are written in UTC: kWhen must read as 12:34:56 and 946684799
    // as 23:59:59 on the last day of 1999. The argument 1 replaces a zone already set in the
    // environment, and tzset makes the C library take it up. The lambda runs while the program's
    // static objects are initialised, so before main and any test.
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();
// 12:34:56 on 2 January 2026, UTC.
constexpr std::time_t kWhen = 1767357296;
// The name that kWhen gives: year 26, month 01, day 02, then 12, 34 and 56. The tests look for
// this name in the temporary directory and in the server's folders, so it must change together
// with kWhen.
const char kFileName[] = "IMG_260102_123456.jpg";
const char kUser[] = "owner@example.com";
// The colon and the blank are deliberate. Basic authentication joins user and password with a
// colon and splits at the first one, so a password with its own colon must come through whole, and
// the server's users file has the same form.
const char kPassword[] = "pa:ss w";

// Bytes that stand for the encoded picture: the upload does not look inside.
std::string pictureBytes() {
    std::string s = "\xff\xd8\xff\xe0";
    // Since 7 is odd, i * 7 modulo 256 goes through all 256 byte values before it repeats: 0, 7,
    // 14 and so on. The body therefore holds zero bytes, carriage returns and line feeds, which
    // text handling would damage. With the four bytes before and the two after, the result is
    // 200006 bytes long.
    for (int i = 0; i < 200000; ++i) s += static_cast<char>((i * 7) & 255);
    return s + "\xff\xd9";
}

// A socket that listens and never accepts: the connection is made by the
// kernel, and no answer ever comes.
struct SilentListener {
    int fd = -1, port = 0;
    SilentListener() {
        // The address below is zeroed, so bind gets port 0 and the kernel picks a free port, which
        // getsockname then reads back. When a step fails, port stays 0, which a test can check
        // before it relies on the listener.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The backlog of 8 is what lets the kernel complete a connection although accept is never
        // called. A client sees a successful connect followed by silence, so it is the wait for an
        // answer that must run out, not the connect.
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

// A port where nothing listens: bound, never listened on, so a connection
// is refused.
struct ClosedPort {
    // The descriptor stays open for the life of the object. That keeps the port reserved, so no
    // other program can be handed it and start to listen while a test counts on a refusal.
    int fd = -1, port = 0;
    ClosedPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~ClosedPort() { ::close(fd); }
};

// What the didEnd callback last reported. The field ended tells an upload that failed from one
// that has reported nothing yet, since uploaded is false in both cases.
struct Outcome {
    bool ended = false, uploaded = false;
    std::string error;
};

// Gives each test its own home directory, a clean application state and one upload wired to
// outcome. A test sets upload->port, calls send, then waitForEnd, and only then reads outcome and
// the alerts. The upload holds a plain pointer to alerts, so alerts is declared before it and is
// destroyed after it.
struct PhotoUploadTest : ::testing::Test {
    TempDir home;
    std::shared_ptr<platform::ui::AlertViewDelegate> owner = std::make_shared<platform::ui::AlertViewDelegate>();
    std::unique_ptr<ActivityAlerts> alerts;
    std::unique_ptr<PhotoUpload> upload;
    Outcome outcome;
    std::shared_ptr<platform::ui::ProgressView> bar;

    void SetUp() override {
        // The home must be set before ensure, and both before the stores are opened, so that
        // preferences, secure items and temporary files land in this test's own directory and not
        // in the user's.
        platform::AppPaths::setHome(home.path);
        ASSERT_EQ(platform::AppPaths::ensure(), 0);
        platform::Defaults::standard().open(home.file("prefs.json"));
        platform::SecureStore::standard().open(home.file("Secure"));
        platform::RunLoop::main().setClock(std::make_shared<platform::SteadyClock>());
        // The tests run the main loop by hand from their own thread, so that thread has to take
        // the loop over before an upload is started.
        platform::RunLoop::main().adoptCurrentThread();
        Application::shared().reset();
        alerts = std::make_unique<ActivityAlerts>(owner);
        newUpload();
    }
    void TearDown() override {
        // The upload goes first because it points into alerts. The loop is then run until idle, so
        // that work left over from this test is dealt with here and does not turn up in the next
        // one.
        upload.reset();
        alerts.reset();
        platform::RunLoop::main().runUntilIdle();
        Application::shared().reset();
        platform::AppPaths::setHome("");
    }
    // Replaces the upload and clears outcome, so that one row of a table cannot pass on the result
    // of the row before. The new object has its default port, time limit and client again, so
    // callers set what they need after this call and before send.
    void newUpload() {
        upload = std::make_unique<PhotoUpload>(alerts.get());
        // A fixed clock makes the name of the uploaded file predictable; without it tempFileLeft
        // and the checks on stored files would not know what to look for.
        upload->wallClock = [] { return kWhen; };
        outcome = {};
        upload->didEnd = [this](bool uploaded, const std::string &error) {
            outcome.ended = true;
            outcome.uploaded = uploaded;
            outcome.error = error;
        };
    }
    // As the camera screen does: the progress alert first, then the upload.
    void send(const PhotoUploadTarget &target, std::optional<std::string> bytes = pictureBytes()) {
        // The bytes default to pictureBytes(); std::nullopt stands for a picture that could not be
        // encoded. The closure takes its own copy, because the upload asks for the bytes from its
        // own thread, possibly after this function has returned.
        alerts->createActivityProgressView("Uploading");
        // Kept in the fixture because the progress alert is dismissed at the end of an upload, and
        // the bar's last value is read after that.
        bar = alerts->progressView;
        upload->sendPictureToTarnwick([bytes] { return bytes; }, target);
    }
    bool waitForEnd() {
        // Each poll first runs the main loop, so that work posted to it goes on while the test
        // waits. The result is false when the bound passes without a reported end, hence the
        // ASSERT_TRUE around the calls.
        return httpd_test::eventually([&] {
            platform::RunLoop::main().runUntilIdle();
            return outcome.ended;
        }, 90);
    }
    std::string topAlertTitle() const {
        auto *a = Application::shared().topAlert();
        // With no alert showing this gives an empty title, which the cancel test uses to prove
        // that neither an end alert nor the progress alert is up.
        return a ? a->title : "";
    }
    // Looks for the upload's own copy of the picture. It should be gone after success, failure and
    // cancelling alike.
    bool tempFileLeft() const { return stdfs::exists(platform::AppPaths::tmp() + "/" + kFileName); }
};

// ---- received by our own server ------------------------------------------

const char kReceiverConfig[] = "dir-listing.activate = \"enable\"\n"
                               "postfile.dir = \"enable\"\n"
                               "auth.backend = \"plain\"\n"
                               "auth.backend.plain.userfile = \"ALIAS/users\"\n"
                               "$HTTP[\"url\"] =~ \"^/node-basic/\" {\n"
                               "  auth.require = ( \"/node-basic/\" => ( \"method\" => \"basic\", \"realm\" => "
                               "\"Tarnwick\", \"require\" => \"valid-user\" ) )\n"
                               "}\n"
                               "$HTTP[\"url\"] =~ \"^/node-digest/\" {\n"
                               "  auth.require = ( \"/node-digest/\" => ( \"method\" => \"digest\", \"realm\" => "
                               "\"Tarnwick\", \"require\" => \"valid-user\" ) )\n"
                               "}\n";

// Starts one web server for the whole suite and shares it between the tests through the static
// pointer. Files stored by one test are therefore visible to the next, and a test that stores a
// picture must remove it.
struct Receiver : PhotoUploadTest {
    static modules_test::ModulesHttpd *httpd;
    static void SetUpTestSuite() {
        httpd = new modules_test::ModulesHttpd(
            kReceiverConfig,
            [](modules_test::ModulesHttpd &h) {
                h.dir.write("users", std::string(kUser) + ":" + kPassword + "\n");
                for (const char *d : {"node-basic/photos", "node-digest/photos", "node-basic/my photos & 100%",
                                      "node-digest/photos/2026"})
                    stdfs::create_directories(h.dir.file(std::string("www/") + d));
            },
            true);
    }
    static void TearDownTestSuite() {
        delete httpd;
        httpd = nullptr;
    }
    // The password defaults to the right one, so a test that wants a refusal has to pass another.
    PhotoUploadTarget target(const std::string &node, const std::string &folder,
                             const std::string &password = kPassword) const {
        return {"127.0.0.1", node, folder, kUser, password};
    }
};
modules_test::ModulesHttpd *Receiver::httpd = nullptr;

TEST_F(Receiver, ThePictureIsReceivedAndStoredInTheChosenFolder) {
    ASSERT_TRUE(httpd->started);
    struct Row {
        const char *node, *folder;
        const char *reason;
    } rows[] = {
        {"node-basic", "photos", "Basic authentication"},
        {"node-digest", "photos", "Digest authentication"},
        {"node-basic", "my photos & 100%", "a folder name that must be percent-encoded"},
        {"node-digest", "photos/2026", "a folder inside a folder"},
    };
    for (const auto &row : rows) {
        newUpload();
        upload->port = httpd->port;
        send(target(row.node, row.folder));
        ASSERT_TRUE(waitForEnd()) << row.reason;
        EXPECT_TRUE(outcome.uploaded) << row.reason << ": " << outcome.error;
        // The path on disk uses the folder name as the user typed it. For "my photos & 100%" the
        // blank and the percent sign have to travel as %20 and %25 and be decoded exactly once to
        // arrive here.
        const std::string stored = httpd->dir.file(std::string("www/") + row.node + "/" + row.folder + "/" + kFileName);
        // Compares all 200006 bytes, so a lost, added or translated byte inside the form part
        // shows up.
        EXPECT_EQ(read_file(stored), pictureBytes()) << row.reason;
        EXPECT_EQ(topAlertTitle(), localized("Success")) << row.reason;
        EXPECT_EQ(Application::shared().topAlert()->message, localized("UploadPhoto")) << row.reason;
        EXPECT_EQ(alerts->progressAlert, nullptr) << row.reason << ": the progress alert is dismissed";
        ASSERT_NE(bar, nullptr);
        EXPECT_DOUBLE_EQ(bar->progress.get(), 1.0) << row.reason << ": the bar followed the upload to its end";
        EXPECT_FALSE(tempFileLeft()) << row.reason;
        // The server outlives this test, and the wrong-password test uses the same two photos
        // folders and the same file name. A picture left here would look like one that was stored
        // without the right password.
        stdfs::remove(stored);
        Application::shared().reset();
    }
}

TEST_F(Receiver, AWrongPasswordIsRefusedAndThePictureStaysPending) {
    ASSERT_TRUE(httpd->started);
    for (const char *node : {"node-basic", "node-digest"}) {
        newUpload();
        upload->port = httpd->port;
        send(target(node, "photos", "wrong"));
        ASSERT_TRUE(waitForEnd()) << node;
        EXPECT_FALSE(outcome.uploaded) << node;
        // The status has to reach the error text under both schemes, so that a refused password
        // can be told from a connection that failed.
        EXPECT_NE(outcome.error.find("401"), std::string::npos) << outcome.error;
        EXPECT_EQ(topAlertTitle(), localized("Error")) << node;
        EXPECT_FALSE(stdfs::exists(httpd->dir.file(std::string("www/") + node + "/photos/" + kFileName))) << node;
        EXPECT_FALSE(tempFileLeft()) << node;
        Application::shared().reset();
    }
}

// ---- failures against the scripted server and bare sockets -------------

TEST_F(PhotoUploadTest, AnswersOtherThan2xxKeepThePicture) {
    struct Row {
        json route;
        bool uploaded;
        const char *reason;
    } rows[] = {
        {{{"status", 500}, {"body", "broken"}}, false, "server error"},
        {{{"status", 404}, {"body", "no node"}}, false, "no such node"},
        {{{"status", 302}, {"redirect", "/elsewhere/"}}, false, "a redirect is not a success"},
        {{{"status", 201}, {"body", ""}}, true, "any 2xx is a success"},
    };
    for (const auto &row : rows) {
        // A new server and directory for each row, so the request read further down can only be
        // the one this row sent.
        TempDir dir;
        JsonPeer peer(kDouble, dir.path, json{{"routes", {{"/node/photos/", row.route}}}});
        ASSERT_TRUE(peer.ok());
        newUpload();
        upload->port = peer.ready().value("port", 0);
        send({"127.0.0.1", "node", "photos", kUser, kPassword});
        ASSERT_TRUE(waitForEnd()) << row.reason;
        EXPECT_EQ(outcome.uploaded, row.uploaded) << row.reason;
        EXPECT_EQ(topAlertTitle(), localized(row.uploaded ? "Success" : "Error")) << row.reason;
        EXPECT_FALSE(tempFileLeft()) << row.reason;
        // What reached the server: one form upload, as a browser sends it.
        const json request = peer.wait("request");
        EXPECT_EQ(request.value("method", ""), "POST");
        // rfind with position 0 matches only at the start, which makes this a prefix test. The
        // boundary after it is left unchecked because its value is up to the client.
        EXPECT_EQ(request.value("content_type", "").rfind("multipart/form-data; boundary=", 0), 0u);
        // The default "?" separates two cases: the server reported an empty authorization, which
        // passes, or did not report the field at all, which fails.
        EXPECT_EQ(request.value("authorization", "?"), "") << "no credentials without a challenge";
        Application::shared().reset();
    }
}

TEST_F(PhotoUploadTest, ARedirectToAnotherHostGetsNoCredentials) {
    // The directories are declared before the servers that use them, so they are destroyed after
    // them.
    TempDir dirB, dirA;
    JsonPeer other(kDouble, dirB.path, json{{"routes", {{"/steal/", {{"body", "got it"}}}}}});
    ASSERT_TRUE(other.ok());
    const std::string away = "http://localhost:" + std::to_string(other.ready().value("port", 0)) + "/steal/";
    JsonPeer peer(kDouble, dirA.path,
                  json{{"routes",
                        {{"/node/photos/",
                          {{"auth", "digest"}, {"user", kUser}, {"password", kPassword}, {"redirect", away}}}}}});
    ASSERT_TRUE(peer.ok());
    upload->port = peer.ready().value("port", 0);
    send({"127.0.0.1", "node", "photos", kUser, kPassword});
    ASSERT_TRUE(waitForEnd());
    EXPECT_FALSE(outcome.uploaded) << "a redirect is not a success";
    EXPECT_EQ(topAlertTitle(), localized("Error"));
    // The challenge was answered on the device's own host, then the redirect
    // was not followed: the other host heard nothing at all.
    EXPECT_EQ(peer.wait("request").value("authorization", "?"), "");
    // The second request is the answer to the digest challenge. The default is the empty string
    // here, so a missing field fails the check as an empty one does.
    EXPECT_NE(peer.wait("request").value("authorization", ""), "");
    // Something that must not happen needs time in which it could have happened: a request that
    // was followed after all gets 300 ms to arrive before the log is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(other.takeAll("request").empty());
}

// The picture takes longer than the connect limit to go through: a slow
// link is not a failure while bytes move.
TEST_F(PhotoUploadTest, ASlowLinkStillDeliversThePicture) {
    TempDir dir;
    const json slow = {{"bytes", 20000}, {"every", 0.3}}; // ten pieces: 3 s
    JsonPeer peer(kDouble, dir.path, json{{"routes", {{"/node/photos/", {{"body", "ok"}, {"read_trickle", slow}}}}}});
    ASSERT_TRUE(peer.ok());
    upload->port = peer.ready().value("port", 0);
    // The transfer takes about 3 s, three times this limit. If the limit covered the whole
    // exchange and not just the connecting, the upload would be cut off after the first few
    // pieces.
    upload->timeoutMs = 1000; // the device's minute, shortened
    send({"127.0.0.1", "node", "photos", kUser, kPassword});
    ASSERT_TRUE(waitForEnd());
    EXPECT_TRUE(outcome.uploaded) << outcome.error;
    EXPECT_EQ(topAlertTitle(), localized("Success"));
    // The form wraps the 200006 picture bytes in headers and boundaries, so the body must be
    // larger than 200000. A missing field counts as 0 and fails.
    EXPECT_GT(peer.wait("request").value("body_size", 0), 200000);
}

TEST_F(PhotoUploadTest, RefusedAndTimedOutConnectionsKeepThePicture) {
    {
        ClosedPort closed;
        // Port 0 would mean that the bind failed, and the refusal below would then prove nothing.
        ASSERT_NE(closed.port, 0);
        upload->port = closed.port;
        send({"127.0.0.1", "node", "photos", kUser, kPassword});
        ASSERT_TRUE(waitForEnd());
        EXPECT_FALSE(outcome.uploaded);
        EXPECT_FALSE(outcome.error.empty());
        EXPECT_EQ(topAlertTitle(), localized("Error"));
        EXPECT_FALSE(tempFileLeft());
    }
    // Clears the first case's error alert, which would otherwise satisfy the title check of the
    // second case.
    Application::shared().reset();
    {
        SilentListener silent;
        ASSERT_NE(silent.port, 0);
        newUpload();
        upload->port = silent.port;
        platform::net::HttpClient quick;
        quick.setStallTimeoutMs(1000); // the half minute without a byte, shortened
        // The client is lent by address, so quick has to stay alive for as long as the upload uses
        // it.
        upload->client = &quick;
        send({"127.0.0.1", "node", "photos", kUser, kPassword});
        ASSERT_TRUE(waitForEnd());
        EXPECT_FALSE(outcome.uploaded);
        EXPECT_FALSE(outcome.error.empty());
        EXPECT_EQ(topAlertTitle(), localized("Error"));
        EXPECT_FALSE(tempFileLeft());
    }
}

TEST_F(PhotoUploadTest, AServerSettingThatIsNotAHostSendsNothing) {
    TempDir dir;
    JsonPeer peer(kDouble, dir.path, json{{"routes", json::object()}});
    ASSERT_TRUE(peer.ok());
    const std::string port = std::to_string(peer.ready().value("port", 0));
    struct Row {
        std::string server;
        const char *reason;
    } rows[] = {
        {"127.0.0.1:" + port, "a port of its own"},
        {"user:pw@127.0.0.1", "credentials"},
        {"127.0.0.1/x", "a path"},
        {"127.0.0.1?x", "a query"},
        {"", "empty"},
        {"exa mple.com", "a blank"},
        {"-bad.example", "a label starting with a hyphen"},
        {"bad..example", "an empty label"},
        {"\xe4\xbe\x8b.jp", "not ASCII"},
    };
    for (const auto &row : rows) {
        newUpload();
        upload->port = peer.ready().value("port", 0);
        send({row.server, "node", "photos", kUser, kPassword});
        // A refused setting still ends the normal way, through didEnd and an error alert, so the
        // screen is not left waiting behind the progress alert.
        ASSERT_TRUE(waitForEnd()) << row.reason;
        EXPECT_FALSE(outcome.uploaded) << row.reason;
        EXPECT_EQ(topAlertTitle(), localized("Error")) << row.reason;
        EXPECT_EQ(alerts->progressAlert, nullptr) << row.reason;
        EXPECT_FALSE(tempFileLeft()) << row.reason;
        Application::shared().reset();
    }
    // One pause after the loop covers all the rows, since they share the same server and its log
    // is read only here.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(peer.takeAll("request").empty());
}

TEST_F(PhotoUploadTest, APictureThatCannotBeEncodedIsAnErrorAndSendsNothing) {
    TempDir dir;
    JsonPeer peer(kDouble, dir.path, json{{"routes", json::object()}});
    ASSERT_TRUE(peer.ok());
    upload->port = peer.ready().value("port", 0);
    // std::nullopt replaces the default picture, while the address is valid and the server is
    // listening. The missing bytes are thus the only reason for nothing to be sent.
    send({"127.0.0.1", "node", "photos", kUser, kPassword}, std::nullopt);
    ASSERT_TRUE(waitForEnd());
    EXPECT_FALSE(outcome.uploaded);
    EXPECT_EQ(topAlertTitle(), localized("Error"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(peer.takeAll("request").empty());
}

TEST_F(PhotoUploadTest, LeavingTheScreenCancelsAndALateAnswerDoesNothing) {
    struct Row {
        bool answered; // the server has answered before the cancel
        const char *reason;
    } rows[] = {{false, "cancelled while waiting for an answer"}, {true, "the answer is already on its way"}};
    for (const auto &row : rows) {
        SilentListener silent;
        TempDir dir;
        JsonPeer peer(kDouble, dir.path, json{{"routes", {{"/node/photos/", {{"body", "ok"}}}}}});
        ASSERT_TRUE(peer.ok());
        newUpload();
        // The unanswered row talks to the silent listener, so its thread is still waiting when
        // cancel comes. The other row talks to a server that replies at once.
        upload->port = row.answered ? peer.ready().value("port", 0) : silent.port;
        send({"127.0.0.1", "node", "photos", kUser, kPassword});
        if (row.answered) {
            // Waits until the server has logged the request, so the cancel falls close to the
            // answer. The main loop is not run between send and cancel, so work posted to it by
            // then is still pending when the upload is cancelled.
            ASSERT_FALSE(peer.wait("request").is_null()) << row.reason;
        }
        upload->cancel();
        EXPECT_EQ(alerts->progressAlert, nullptr) << row.reason << ": the buttonless alert does not stay";
        // Runs the loop for half a second, long enough for a late end to be delivered if
        // cancelling had failed to hold it back.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < deadline) platform::RunLoop::main().runUntilIdle();
        EXPECT_FALSE(outcome.ended) << row.reason;
        EXPECT_EQ(topAlertTitle(), "") << row.reason << ": no end alert";
        // The thread ends on its own, taking its copy with it.
        EXPECT_TRUE(httpd_test::eventually([&] { return !tempFileLeft(); }, 60)) << row.reason;
        // The screen going takes the upload with it at once.
        upload.reset();
    }
}

// Cancelling never waits for the upload's thread: here the thread is still
// inside the picture's encoding (held by the test) when cancel returns, and
// then stops without sending anything or reporting an end.
TEST_F(PhotoUploadTest, CancelReturnsWhileTheThreadIsStillBusy) {
    TempDir dir;
    JsonPeer peer(kDouble, dir.path, json{{"routes", {{"/node/photos/", {{"body", "ok"}}}}}});
    ASSERT_TRUE(peer.ok());
    upload->port = peer.ready().value("port", 0);
    // Shared state between the test, the guard and the picture's encoder, all under one mutex. The
    // encoder sets entered when it is called and left when it is released; open releases it;
    // openedByTest records that the test, not the guard, did so. It is held by shared_ptr because
    // the upload's thread may still use it after the test's own variables are gone.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, open = false, left = false, openedByTest = false;
    };
    auto gate = std::make_shared<Gate>();
    // A bound that only ends a test that would otherwise hang.
    std::thread guard([gate] {
        std::unique_lock lock(gate->mutex);
        // wait_for returns false only if open is still unset after 30 s, and the guard then opens
        // the gate itself. A cancel that waits for the thread is thereby let go after 30 s, and
        // the test fails on openedByTest instead of hanging.
        if (!gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; })) gate->open = true;
        gate->changed.notify_all();
    });
    alerts->createActivityProgressView("Uploading");
    // Called directly and not through send, because this encoder has to block until the test
    // releases it.
    upload->sendPictureToTarnwick(
        [gate]() -> std::optional<std::string> {
            std::unique_lock lock(gate->mutex);
            gate->entered = true;
            gate->changed.notify_all();
            // Waiting gives up the mutex, so the test and the guard can take it to open the gate
            // while the encoder is held here.
            gate->changed.wait(lock, [&] { return gate->open; });
            gate->left = true;
            gate->changed.notify_all();
            return pictureBytes();
        },
        {"127.0.0.1", "node", "photos", kUser, kPassword});
    {
        std::unique_lock lock(gate->mutex);
        // The cancel must not come before the thread is inside the encoder, or the test would show
        // nothing about a busy thread.
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->entered; }));
    }
    upload->cancel();
    {
        std::lock_guard lock(gate->mutex);
        // Read under the mutex before open is set. If cancel returned at once, the gate is still
        // closed and this becomes true; if cancel was held until the guard stepped in, open is
        // already true and this stays false.
        gate->openedByTest = !gate->open;
        gate->open = true;
        gate->changed.notify_all();
    }
    // Returns promptly, since the guard's wait ends as soon as it sees open set.
    guard.join();
    EXPECT_TRUE(gate->openedByTest) << "cancel waited for the thread";
    // A cancelled upload counts as not running straight away, whether or not its thread has
    // finished.
    EXPECT_FALSE(upload->isRunning());
    {
        std::unique_lock lock(gate->mutex);
        // The thread has to be past the encoder before the checks below, since a request it might
        // wrongly send could only come after that point.
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->left; }));
    }
    EXPECT_TRUE(httpd_test::eventually([&] { return !tempFileLeft(); }, 60));
    platform::RunLoop::main().runUntilIdle();
    EXPECT_FALSE(outcome.ended) << "nothing is reported for a cancelled upload";
    EXPECT_TRUE(peer.takeAll("request").empty()) << "a cancelled upload sends nothing";
}

// ---- the address and the file name ---------------------------------------

TEST(PhotoUploadURL, NodeAndFolderAreEncodedSegmentsOfAHostURL) {
    // User and password are left empty because they have no place in the URL.
    auto t = [](std::string server, std::string node, std::string folder) {
        return PhotoUploadTarget{std::move(server), std::move(node), std::move(folder), "", ""};
    };
    // An empty optional means that the server setting must be refused. The folder is split at its
    // slashes and each piece encoded, while a slash in the node name becomes %2F. Dots are encoded
    // only when they make up a whole segment: "a/../." becomes a/%2E%2E/%2E, yet the dots in a
    // host name stay.
    struct Row {
        PhotoUploadTarget target;
        std::optional<std::string> url;
        const char *reason;
    } rows[] = {
        {t("relay.example.net", "node01", "photos"), "http://relay.example.net:8081/node01/photos/", "plain"},
        {t("relay.example.net", "node01", ""), "http://relay.example.net:8081/node01//", "empty folder: two slashes"},
        {t("10.0.0.5", "n", "a b"), "http://10.0.0.5:8081/n/a%20b/", "a blank"},
        {t("h", "n", "public_html/photos"), "http://h:8081/n/public_html/photos/", "a folder inside a folder"},
        {t("h", "n/x", "f"), "http://h:8081/n%2Fx/f/", "the node name is one segment"},
        {t("h", "n", "a b/c?d#e"), "http://h:8081/n/a%20b/c%3Fd%23e/", "query and fragment stay inside"},
        {t("h", "..", "a/../."), "http://h:8081/%2E%2E/a/%2E%2E/%2E/", "dot segments are not path steps"},
        {t("h", "n", "\xe5\x86\x99\xe7\x9c\x9f"), "http://h:8081/n/%E5%86%99%E7%9C%9F/", "UTF-8"},
        {t("::1", "n", "f"), "http://[::1]:8081/n/f/", "an IPv6 address is bracketed"},
        {t("[fe80::1]", "n", "f"), "http://[fe80::1]:8081/n/f/", "already bracketed"},
        {t("h:1", "n", "f"), std::nullopt, "a port"},
        {t("[::1]:80", "n", "f"), std::nullopt, "a bracketed address with a port"},
        {t("a@h", "n", "f"), std::nullopt, "credentials"},
        {t("", "n", "f"), std::nullopt, "empty"},
        {t(std::string(64, 'a') + ".com", "n", "f"), std::nullopt, "a label longer than 63"},
        {t("h.", "n", "f"), std::nullopt, "an empty last label"},
    };
    // Compares optional with optional, so a refused row passes only if no URL at all is returned.
    for (const auto &r : rows) EXPECT_EQ(photoUploadURL(r.target), r.url) << r.reason;
}

TEST(PhotoUploadURL, FileNameTakesTheTwoDigitYear) {
    EXPECT_EQ(photoUploadFileName(kWhen), kFileName);
    // The last second of 1999 in UTC. The year is taken modulo 100, so 2026 gives 26 and 1999
    // gives 99, and December must appear as 12, which catches a month counted from zero.
    EXPECT_EQ(photoUploadFileName(946684799), "IMG_991231_235959.jpg") << "1999 wraps to 99";
}

} // namespace

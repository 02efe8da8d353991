// The proximity exchange against the service double (HTTPS under a CA made
// at run time): two exchanges paired by shakes send a link to each other;
// archives made by plistlib and crafted ones are delivered to one of them,
// and only strict archives with http(s) links are offered.

#include "Classes/Settings.h"
#include "Classes/SettingsKeys.h"
#include "Classes/Sharing/ProximityExchange.h"
#include "platform/core/Base64.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/NotificationCenter.h"
#include "platform/peer/ProximityClient.h"
#include "platform/ui/Application.h"
#include "tests/support/json_peer.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tarn;
using platform::ui::AlertView;
using platform::ui::Application;

namespace {

// Runs ProximityExchange, and in the last test the bare ProximityClient, against a local Python
// process that plays the exchange service. Service starts that process and hands out matching
// configurations; Devices builds on it with two exchanges and observers that record what they
// post. Results are read from the shared alerts, Settings and notifications, which outlive a test,
// so each test starts from a reset Application. Two kinds of waiting alternate: peer.wait() for
// something the service has seen, and pumpUntil() for effects that arrive through the run loop.
// Workers must have ended before a test that started them returns.
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kSource = TARN_SOURCE_DIR;

// One running service double. dir stands before peer because the peer's constructor takes
// dir.path, and members are built in declaration order and destroyed in reverse, so the folder
// outlives the process that uses it.
struct Service {
    TempDir dir;
    JsonPeer peer;
    std::string url, ca;
    // holdEvents: the service holds each wait for events until release().
    explicit Service(bool holdEvents = false)
        : peer(kSource + "/tools/proximity_service/proximity_service.py", dir.path,
               nlohmann::json{{"api_key", kKey}, {"pair_window_s", 60}, {"hold_events", holdEvents}}) {
        // If the process did not come up, url and ca stay empty, and an exchange made from them
        // would behave as if no service were set up. Tests therefore assert peer.ok() before they
        // use config().
        if (peer.ok()) {
            url = "https://127.0.0.1:" + std::to_string(peer.ready()["port"].get<int>());
            ca = peer.ready()["ca"].get<std::string>();
        }
    }
    // The default key is the one the service was started with, so a test passes another key when
    // it wants to be turned away.
    ProximityExchange::Config config(const std::string &name, const std::string &key = kKey) const {
        return {{url, ca}, key, name};
    }
    // Hands data to the named device as if another device had sent it.
    void deliver(const std::string &name, const std::string &data) {
        // An archive is binary and a JSON string must be UTF-8, so the bytes travel as base64.
        EXPECT_EQ(testPost("/test/deliver",
                           nlohmann::json{{"name", name}, {"data", platform::base64Encode(data)}}).status,
                  200);
    }
    // The names registered with the service now.
    std::vector<std::string> clients() {
        // Parsing with exceptions off gives a discarded value for a bad reply, which is not an
        // object. The answer is then {"?"}, which equals neither an empty list nor a real name, so
        // a failed request cannot pass for "nobody is registered".
        const auto reply = nlohmann::json::parse(testPost("/test/clients", nlohmann::json::object()).body, nullptr, false);
        if (!reply.is_object() || !reply.contains("names")) return {"?"};
        return reply["names"].get<std::vector<std::string>>();
    }
    void release() { EXPECT_EQ(testPost("/test/release", nlohmann::json::object()).status, 200); }
    // Goes around the exchanges and talks to the service directly. The CA file has to be set
    // because the service's certificate comes from a CA made at run time, which no system store
    // knows.
    platform::net::HttpResponse testPost(const std::string &path, const nlohmann::json &body) {
        platform::net::HttpClient http;
        http.setCAFile(ca);
        platform::net::HttpRequest req;
        req.method = "POST";
        req.url = url + path;
        req.body = body.dump();
        return http.send(req);
    }
};

// The pointers are borrowed from Application's own list and kept in its order. Ask again after
// dismissing or pumping instead of holding on to an earlier result; the cast leaves out views that
// are not an AlertView.
std::vector<AlertView *> visibleAlerts() {
    std::vector<AlertView *> out;
    for (auto &v : Application::shared().alerts())
        if (auto *a = dynamic_cast<AlertView *>(v.get()); a && a->isVisible()) out.push_back(a);
    return out;
}

// The loop runs over a separate vector, so a dismissal that changes Application's list does not
// disturb it. Button indices start at 0, so -1 answers none of the buttons.
void dismissAll() {
    for (auto *a : visibleAlerts()) a->dismissWithClickedButtonIndex(-1, false);
}

// The clients' workers end on their own once told to stop (within the
// service's one-second wait): the test waits for them before it ends.
void waitForWorkers() { EXPECT_TRUE(pumpUntil([] { return platform::peer::ProximityClient::liveWorkers() == 0; })); }

// Two exchanges in one process, sharing one notification center and one Settings. The counters
// therefore add up what both devices post, and a link stored by the receiver can be read by the
// test directly.
struct Devices {
    Service service;
    std::shared_ptr<ProximityExchange> a, b;
    int statusChanges = 0;
    std::vector<std::string> downloads;
    // The observers are in place before an exchange exists, so no status change is missed. They
    // capture this, so the object must stay where it was built until the destructor removes them.
    Devices() {
        Application::shared().reset();
        auto &center = platform::NotificationCenter::defaultCenter();
        center.addObserver(this, std::string(kBumpStatusChangedNotification),
                           [this](const platform::Notification &) { ++statusChanges; });
        center.addObserver(this, std::string(kBumpFileDownloadNotification),
                           [this](const platform::Notification &n) { downloads.push_back(n.stringValue("url")); });
    }
    // The order matters: first the observers go, so no callback reaches a dying object, then both
    // exchanges, then the wait for their workers. The service member is destroyed after this body,
    // so the workers can still talk to it while they finish.
    ~Devices() {
        platform::NotificationCenter::defaultCenter().removeObserver(this);
        a.reset();
        b.reset();
        waitForWorkers();
    }
    // Connects both devices and leaves them paired with no alert showing. It returns void because
    // the ASSERT macros need that.
    void pair() {
        ASSERT_TRUE(service.peer.ok());
        a = ProximityExchange::create(service.config("Alice"));
        b = ProximityExchange::create(service.config("Bob"));
        a->connectBump();
        b->connectBump();
        a->shake();
        b->shake();
        ASSERT_FALSE(service.peer.wait("paired").is_null());
        // Each device posts one change and both arrive at the same center, hence two, with one
        // "Connected" alert for each device.
        ASSERT_TRUE(pumpUntil([&] { return statusChanges == 2; }));
        ASSERT_EQ(visibleAlerts().size(), 2u);
        EXPECT_EQ(visibleAlerts()[0]->title, "Connected");
        // Later steps wait for the list of visible alerts to become non-empty, which these two
        // would satisfy at once.
        dismissAll();
    }
};

TEST(ProximityExchange, ShakesPairAndALinkCrosses) {
    Devices d;
    d.pair();
    std::vector<std::pair<std::string, std::string>> opened;
    // Stands in for the screen that would open the link, so the test can see which address and
    // title the View button passes on.
    d.b->openLink = [&](const std::string &url, const std::string &title) { opened.emplace_back(url, title); };

    d.a->actionMessageBump("Bump phones to send.");
    d.a->setSendBumpURL("http://192.0.2.1:8080/node/Photos/beach.jpg");
    d.a->sendBump();
    ASSERT_TRUE(pumpUntil([&] { return !visibleAlerts().empty(); }));
    auto *alert = visibleAlerts()[0];
    EXPECT_EQ(alert->tag, ProximityExchange::kReceivedLinkAlertTag);
    EXPECT_EQ(alert->title, "Bump");
    EXPECT_EQ(alert->message, "beach.jpg");
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Save", "View"}));
    // While the alert waits for an answer the link is kept in Settings, and the alert itself shows
    // just the last path part.
    EXPECT_EQ(Settings::shared().stringForKey(handleBumpOpenURLKey), "http://192.0.2.1:8080/node/Photos/beach.jpg");
    // Indices follow buttonTitles(): 0 is Save and 1 is View.
    alert->clickButton(1);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], std::make_pair(std::string("http://192.0.2.1:8080/node/Photos/beach.jpg"), std::string("beach.jpg")));
    EXPECT_FALSE(Settings::shared().hasValue(handleBumpOpenURLKey)) << "the answer takes the link";

    // The other way, and Save hands the link to the download.
    d.b->setSendBumpURL("https://example.org/notes.txt");
    d.b->sendBump();
    ASSERT_TRUE(pumpUntil([&] { return !visibleAlerts().empty(); }));
    EXPECT_EQ(visibleAlerts()[0]->buttonTitles(), std::vector<std::string>{"Save"});
    // A .txt link has no View button. Save posts the download notification, whose url value the
    // Devices observer puts in downloads.
    visibleAlerts()[0]->clickButton(0);
    EXPECT_EQ(d.downloads, std::vector<std::string>{"https://example.org/notes.txt"});

    // One side leaves: the other hears it and drops its client.
    d.a->disconnectBump();
    // Only one side was told to disconnect. The other learns of it through the service, so both
    // clients going away shows that the departure crossed over.
    ASSERT_TRUE(pumpUntil([&] { return !d.a->bumpObject && !d.b->bumpObject; }));
}

// Turning the exchange off never waits for its worker: the call returns
// while the service still holds the worker's wait for events (the device is
// still registered), and the worker leaves the service once that wait ends.
TEST(ProximityExchange, TurningOffReturnsWhileTheWaitForEventsIsHeld) {
    Application::shared().reset();
    Service service(true);
    ASSERT_TRUE(service.peer.ok());
    auto a = ProximityExchange::create(service.config("Alice"));
    a->connectBump();
    // The worker must already be inside its held request before the exchange is turned off;
    // otherwise the check below could pass without a wait being in progress.
    ASSERT_FALSE(service.peer.wait("poll-held").is_null());
    a->disconnectBump();
    // Asked before release(), so a name still registered proves that disconnectBump() came back
    // without joining the worker. Had it waited, the worker would have signed off first and the
    // list would be empty.
    EXPECT_EQ(service.clients(), std::vector<std::string>{"Alice"}) << "the worker was waited for";
    service.release();
    ASSERT_FALSE(service.peer.wait("disconnect").is_null());
    EXPECT_TRUE(service.clients().empty());
    ASSERT_TRUE(pumpUntil([&] { return !a->bumpObject; }));
    a.reset();
    waitForWorkers();
}

TEST(ProximityExchange, OnlyStrictArchivesWithWebLinksAreOffered) {
    Devices d;
    d.pair();
    TempDir archives;
    ASSERT_EQ(std::system(("/usr/bin/python3 " + kSource + "/tools/peer_double/make_archives.py " + archives.path).c_str()), 0);
    // An empty title marks a row that must raise no alert at all; message and buttons are then
    // unused.
    struct Row {
        const char *file;
        std::string title, message;
        std::vector<std::string> buttons;
        const char *why;
    };
    const std::vector<Row> rows = {
        {"both_keys", "Bump", "photo.JPG", {"Save"}, "TarnwickURL wins; JPG in capitals is not a picture"},
        {"tarnwick_only", "Bump", "pic.jpeg", {"Save", "View"}, "a picture can be viewed"},
        {"my_only", "Tarnwick URL", "http://a.example/mine", {"OK"}, "only MyURL"},
        {"japanese", "Bump", "\xe5\x86\x99\xe7\x9c\x9f.png", {"Save", "View"}, "UTF-16 texts"},
        {"javascript", "", "", {}, "not an http(s) link"},
        {"not_a_dictionary", "", "", {}, "a root of another class"},
        {"number_value", "", "", {}, "a value that is not a text"},
        {"plain_dictionary", "", "", {}, "not a keyed archive"},
        {"oversize", "", "", {}, "more than 64 KiB"},
        {"cycle_self", "", "", {}, "a cycle"},
        {"cycle_pair", "", "", {}, "a longer cycle"},
        {"deep", "", "", {}, "too deep"},
        {"shared_blowup", "", "", {}, "references that multiply"},
        {"truncated", "", "", {}, "cut short"},
    };
    // A valid archive sent after every row. A rejected archive leaves no trace to wait for, so the
    // sentinel's alert marks the moment when the absence of another alert means something.
    const auto sentinel = platform::archivedDataWithRootObject({{"MyURL", "http://sentinel.example/"}});
    for (const auto &r : rows) {
        d.service.deliver("Bob", read_file(archives.file(std::string(r.file) + ".plist")));
        // Delivered in order: once the sentinel shows, the row's data was handled.
        d.service.deliver("Bob", *sentinel);
        ASSERT_TRUE(pumpUntil([&] {
            for (auto *a : visibleAlerts())
                if (a->message == "http://sentinel.example/") return true;
            return false;
        })) << r.why;
        // What remains without the sentinel is the row's own doing: nothing for a rejected
        // archive, exactly one alert for an accepted one.
        std::vector<AlertView *> shown;
        for (auto *a : visibleAlerts())
            if (a->message != "http://sentinel.example/") shown.push_back(a);
        if (r.title.empty()) {
            EXPECT_TRUE(shown.empty()) << r.why;
        } else {
            ASSERT_EQ(shown.size(), 1u) << r.why;
            EXPECT_EQ(shown[0]->title, r.title) << r.why;
            EXPECT_EQ(shown[0]->message, r.message) << r.why;
            EXPECT_EQ(shown[0]->buttonTitles(), r.buttons) << r.why;
        }
        // Clears the sentinel too; left standing, it would end the next row's wait before that
        // row's data was handled.
        dismissAll();
    }
}

TEST(ProximityExchange, SecondLinkBeforeAnAnswerKeepsTheLatest) {
    Devices d;
    d.pair();
    for (const char *url : {"http://h.example/first.png", "http://h.example/second.png"}) {
        d.service.deliver("Bob", *platform::archivedDataWithRootObject({{"TarnwickURL", url}}));
        // Each link has to be stored before the next is delivered, so the second really replaces a
        // pending first one.
        ASSERT_TRUE(pumpUntil([&] { return Settings::shared().stringForKey(handleBumpOpenURLKey) == url; }));
    }
    std::string opened;
    d.b->openLink = [&](const std::string &url, const std::string &) { opened = url; };
    // The first visible alert is clicked, whichever link it was raised for, and second.png must
    // open. Both links are pictures, so index 1 is View.
    visibleAlerts().front()->clickButton(1);
    EXPECT_EQ(opened, "http://h.example/second.png");
}

TEST(ProximityExchange, WrongKeyFailsTheConnection) {
    Devices d;
    ASSERT_TRUE(d.service.peer.ok());
    // Declared after d and so destroyed before it, which lets the destructor of d wait for this
    // exchange's worker as well.
    auto c = ProximityExchange::create(d.service.config("Mallory", "ffffffffffffffffffffffffffffffff"));
    c->connectBump();
    // The client exists right after the call, because the refusal arrives later through the run
    // loop, which has not been pumped yet.
    ASSERT_TRUE(c->bumpObject);
    const auto seen = d.service.peer.wait("connect");
    EXPECT_EQ(seen["key_ok"], false);
    ASSERT_TRUE(pumpUntil([&] { return !c->bumpObject; }));
    EXPECT_EQ(d.statusChanges, 0) << "a failed connection posts no status change";
    // The screen says so, not only the log.
    auto *top = Application::shared().topAlert();
    ASSERT_TRUE(top);
    EXPECT_EQ(top->message, "The exchange service could not be reached; the exchange is off.");
    dismissAll();
}

// Without a service address (none set up) turning the exchange on or
// sending says so on the screen and starts no client.
TEST(ProximityExchange, NoServiceSetUpSaysSoAndStartsNothing) {
    Application::shared().reset();
    for (bool send : {false, true}) {
        SCOPED_TRACE(send ? "send" : "connect");
        auto ex = ProximityExchange::create({{"", ""}, kKey, "Alice"});
        if (send) {
            // The link is set so that the missing service address is the one thing left to stop
            // the send.
            ex->setSendBumpURL("http://192.0.2.1/x.png");
            ex->sendBump();
        } else {
            ex->connectBump();
        }
        auto *top = Application::shared().topAlert();
        ASSERT_TRUE(top);
        EXPECT_EQ(top->message, send ? "No exchange service is set up on this device; nothing was sent."
                                     : "No exchange service is set up on this device; the exchange stays off.");
        EXPECT_FALSE(ex->bumpObject);
        dismissAll();
    }
}

} // namespace

namespace {

// Collects the reasons in the order they arrive. The other callbacks of the delegate keep their
// inherited behaviour.
struct ClientAnswers : platform::peer::ProximityClientDelegate {
    std::vector<std::string> failures;
    void bumpConnectionFailed(const std::string &reason) override { failures.push_back(reason); }
};

TEST(ProximityExchange, ServiceNotOverHttpsIsRefusedAndNothingSent) {
    Application::shared().reset();
    // A plain listener stands where the service would be: nothing may reach it.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname() then
    // reads it back for the rows below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // The kernel completes connections for a listening socket without accept(), so an attempt by
    // the code under test would wait in this queue and be seen by the final poll().
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    const std::string hostPort = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    struct Row {
        std::string url;
        const char *why;
    };
    const Row rows[] = {
        {"http://" + hostPort, "plain http"},
        {"HTTP://" + hostPort, "plain http in capitals"},
        {hostPort, "no scheme"},
        {"https://", "https without a host"},
    };
    for (const auto &r : rows) {
        for (bool send : {false, true}) {
            auto ex = ProximityExchange::create({{r.url, ""}, kKey, "Plain"});
            if (send) {
                ex->setSendBumpURL("http://192.0.2.1/x.png");
                ex->sendBump();
            } else {
                ex->connectBump();
            }
            auto *top = Application::shared().topAlert();
            ASSERT_TRUE(top) << r.why;
            EXPECT_EQ(top->message, send ? "The exchange service must be reached over https; nothing was sent."
                                         : "The exchange service must be reached over https; the exchange stays off.")
                << r.why;
            EXPECT_FALSE(ex->bumpObject) << r.why;
            dismissAll();
        }
        // The client itself refuses too, and says so as a failed connection.
        auto answers = std::make_shared<ClientAnswers>();
        // The test keeps its own reference to answers, so the delegate lives until the failures
        // have been counted.
        auto client = platform::peer::ProximityClient::create(answers, {r.url, ""});
        client->setAPIKey(kKey);
        client->connect();
        client->shake();
        client->send("data");
        // Three calls are made and two reports are expected; the first must name the address as
        // the cause.
        ASSERT_TRUE(pumpUntil([&] { return answers->failures.size() == 2; })) << r.why;
        EXPECT_EQ(answers->failures[0], "the service address is not https") << r.why;
    }
    // Checked once after all rows. A zero timeout asks for the state now, and a result of 0 means
    // that no connection is queued.
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "no connection reached the listener";
    ::close(listener);
}

} // namespace

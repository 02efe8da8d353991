// The screen server: the token on every request, what the window's JSON
// holds (and never holds), and actions carried out as a finger would.

#include "platform/core/RunLoop.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "platform/ui/MovieView.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"
#include "platform/core/Device.h"
#include "platform/ui/web/ScreenServer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform::ui;
using nlohmann::json;

namespace {

// One HTTP/1.0 exchange with the server on loopback: status and body. The
// Host line is host, or names 127.0.0.1 with the port when host is empty.
std::pair<int, std::string> exchange(uint16_t port, const std::string &method, const std::string &target,
                                    const std::string &headers = "", const std::string &body = "",
                                    const std::string &host = "") {
    // Blocks until the server has answered and closed, so a call that needs the main loop for its
    // answer must not be made on the thread that runs it; request() below is for that.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // Status 0 stands for no answer at all: a failed connection here, or a reply too short to
        // hold a status further down.
        return {0, ""};
    }
    // host is a whole header line with its line end, put in unchanged. A caller can therefore pass
    // some other header to send a request with no Host line.
    const std::string hostLine = host.empty() ? "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" : host;
    // The length is sent even for an empty body. Extra headers must each end in CR LF, or they
    // would run into the Content-Length line.
    std::string req = method + " " + target + " HTTP/1.0\r\n" + hostLine + headers +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // Reads until recv gives 0 or an error. The end of the reply is the server closing the
    // connection, not a length taken from its headers.
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    int status = 0;
    // "HTTP/1.0 " is nine characters, so in "HTTP/1.0 200 OK" the digits start at offset 9 and
    // atoi stops at the blank after them. A reply must be longer than 12 bytes to hold all three
    // digits.
    if (reply.size() > 12) status = std::atoi(reply.c_str() + 9);
    auto split = reply.find("\r\n\r\n");
    // The body starts after the four bytes of the blank line that ends the headers; without that
    // blank line the body is empty.
    return {status, split == std::string::npos ? "" : reply.substr(split + 4)};
}

// The exchange on its own thread while this one runs the main loop, which
// answers actions and first polls.
std::pair<int, std::string> request(uint16_t port, const std::string &method, const std::string &target,
                                    const std::string &headers = "", const std::string &body = "",
                                    const std::string &host = "") {
    // The lambda copies its arguments, so the thread does not depend on the caller's strings. The
    // wait of one millisecond in the loop below paces the turns of the main loop until the reply
    // is in.
    auto done = std::async(std::launch::async, [=] { return exchange(port, method, target, headers, body, host); });
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) platform::RunLoop::main().runUntilIdle();
    return done.get();
}

// A socket that connects and sends nothing.
int idleSocket(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// The screen the tests start from: one button that counts its taps and one secure text field under
// a root controller. The main run loop and the application are shared by the whole process, so
// SetUp and TearDown both reset the application. Some tests call the two by hand, once for each
// row of a table, after putting a new controller in place.
struct ServerScreen : ::testing::Test {
    std::shared_ptr<ViewController> controller = std::make_shared<ViewController>();
    std::shared_ptr<Button> button = make<Button>(Rect(10, 10, 100, 40));
    std::shared_ptr<TextField> password = make<TextField>(Rect(10, 60, 200, 30));
    // SetUp does not set this back, so a test that calls SetUp again goes on counting.
    int taps = 0;

    void SetUp() override {
        platform::RunLoop::main().setClock(std::make_shared<platform::ManualClock>());
        // The tests run the main loop by hand on this thread, so the loop has to take it as its
        // own before anything is posted.
        platform::RunLoop::main().adoptCurrentThread();
        // Clears what an earlier screen left, windows and alerts included, before this one is
        // built.
        Application::shared().reset();
        button->title = "Start";
        // The action captures the fixture, so it may run only while the test object lives; the
        // button is a member and goes with it.
        button->action = [this](Button &) { ++taps; };
        password->secureTextEntry = true;
        // A marker that occurs nowhere else on the screen: finding it in anything the server sends
        // means the field's text got out.
        password->text = "hunter2-secret";
        controller->view()->addSubview(button);
        controller->view()->addSubview(password);
        Application::shared().setRootViewController(controller);
    }
    void TearDown() override { Application::shared().reset(); }
};

} // namespace

TEST_F(ServerScreen, EveryRequestNeedsTheTokenOfTheUrl) {
    web::ScreenServer server({});
    ASSERT_EQ(server.start(), 0);
    ASSERT_NE(server.port(), 0);
    const std::string t = server.token();
    // The length is fixed here because a row below cuts one character off to make a token that is
    // too short.
    EXPECT_EQ(t.size(), 32u);
    EXPECT_NE(server.url().find("http://127.0.0.1:"), std::string::npos);
    EXPECT_NE(server.url().find("token=" + t), std::string::npos);
    struct Row {
        std::string method, target, headers;
        int status;
    };
    std::string wrong = t;
    // Changes one character and keeps the length. The choice between two letters makes sure the
    // result differs whatever the token starts with.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    // The first six rows lack a good token and get 403 whatever they ask for, so the token is
    // checked before the target. With the token, in the query or in a header, the target and the
    // method decide: 404 for a path that is not served, an encoded slash included, and 405 for a
    // method that is not taken.
    const Row rows[] = {
        {"GET", "/", "", 403},
        {"GET", "/?token=" + wrong, "", 403},
        {"GET", "/?token=" + t.substr(1), "", 403},
        {"GET", "/api/state?since=1", "", 403},
        {"GET", "/res/dialogue.png", "", 403},
        {"POST", "/api/action", "", 403},
        {"GET", "/?token=" + t, "", 200},
        {"GET", "/app.js", "X-Tarn-Token: " + t + "\r\n", 200},
        {"GET", "/res/..%2Fsecrets.json?token=" + t, "", 404},
        {"GET", "/nothing?token=" + t, "", 404},
        {"DELETE", "/?token=" + t, "", 405},
    };
    for (auto &r : rows) EXPECT_EQ(request(server.port(), r.method, r.target, r.headers).first, r.status) << r.method << " " << r.target;
    auto page = request(server.port(), "GET", "/?token=" + t).second;
    EXPECT_NE(page.find("data-token=\"" + t + "\""), std::string::npos) << "the page carries its token";

    // since=0 says that the page holds nothing yet, which is answered at once and not held back
    // until something changes.
    auto [status, body] = request(server.port(), "GET", "/api/state?since=0&token=" + t);
    ASSERT_EQ(status, 200);
    // With exceptions off, a body that is not JSON gives a discarded value, so the next line fails
    // the test instead of a throw ending it.
    auto state = json::parse(body, nullptr, false);
    ASSERT_TRUE(state.is_object());
    EXPECT_GE(state["version"].get<int>(), 1);
    EXPECT_TRUE(state["full"].get<bool>()) << "a page with nothing gets the whole screen";
    EXPECT_EQ(body.find("hunter2-secret"), std::string::npos) << "a secure field's text never leaves the app";
    server.stop();
}

TEST_F(ServerScreen, OnlyRequestsNamingTheServersOwnAddressOrLocalhostAreAnswered) {
    web::ScreenServer server({});
    ASSERT_EQ(server.start(), 0);
    const std::string t = server.token();
    const std::string port = std::to_string(server.port());
    // A port that is surely not the server's and still in range: the next one up, or 1 when the
    // server has 65535.
    const std::string otherPort = std::to_string(server.port() == 65535 ? 1 : server.port() + 1);
    struct Row {
        std::string hostLine; // the whole Host line, or "" for none
        int status;
        const char *why;
    };
    // A name passes only when the whole of it matches and the port is there and right. The rows
    // near the end catch a comparison by prefix or by suffix.
    const Row rows[] = {
        {"Host: 127.0.0.1:" + port + "\r\n", 200, "the bound address and port"},
        {"Host: localhost:" + port + "\r\n", 200, "localhost with the port"},
        {"Host: LocalHost:" + port + "\r\n", 200, "host names ignore case"},
        {"Host: rebound.example:" + port + "\r\n", 421, "another name that resolves here"},
        {"Host: rebound.example\r\n", 421, "another name, no port"},
        {"Host: 127.0.0.1\r\n", 421, "the address without the port"},
        {"Host: localhost\r\n", 421, "localhost without the port"},
        {"Host: 127.0.0.1:" + otherPort + "\r\n", 421, "another port"},
        {"Host: 127.0.0.2:" + port + "\r\n", 421, "another loopback address"},
        {"Host: localhost.rebound.example:" + port + "\r\n", 421, "a name that only starts like localhost"},
        {"Host: x127.0.0.1:" + port + "\r\n", 421, "a name that only ends like the address"},
        {"X-No-Host: 1\r\n", 421, "no Host at all"},
    };
    // A page, a poll and a document address, the last without a token and with a made-up key: the
    // Host line has to be checked for all three kinds, not just where the token is.
    const std::string targets[] = {"/?token=" + t, "/api/state?since=0&token=" + t, "/doc/1/k/index.html"};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        for (const std::string &target : targets) {
            const int status = request(server.port(), "GET", target, "", "", r.hostLine).first;
            // With an accepted Host the three targets may answer differently, so here it is enough
            // that none gives 421. The exact status is asked below, of the page alone.
            if (r.status == 421) EXPECT_EQ(status, 421) << target;
            else EXPECT_NE(status, 421) << target;
        }
        EXPECT_EQ(request(server.port(), "GET", "/?token=" + t, "", "", r.hostLine).first, r.status);
    }
    server.stop();
}

// Bound to every address, the server is named by the address a connection
// came in on (or localhost), never by the wildcard it was bound to.
TEST_F(ServerScreen, BoundToEveryAddressTheHostMustBeTheAddressTheConnectionCameIn) {
    web::ScreenServer::Options options;
    // The wildcard address makes the socket listen on every interface, so the address it was bound
    // to no longer says which name a request should carry.
    options.address = "0.0.0.0";
    web::ScreenServer server(options);
    ASSERT_EQ(server.start(), 0);
    const std::string t = server.token();
    const std::string port = std::to_string(server.port());
    struct Row {
        std::string hostLine;
        int status;
        const char *why;
    };
    // Every request comes in on 127.0.0.1.
    const Row rows[] = {
        {"Host: 127.0.0.1:" + port + "\r\n", 200, "the address the connection came in on"},
        {"Host: localhost:" + port + "\r\n", 200, "localhost"},
        {"Host: 0.0.0.0:" + port + "\r\n", 421, "the wildcard bound to"},
        {"Host: 127.0.0.2:" + port + "\r\n", 421, "another address of this machine"},
        {"Host: rebound.example:" + port + "\r\n", 421, "another name"},
    };
    // exchange() connects to the loopback address, so that is where each of these connections
    // arrives, whatever its Host line says.
    for (const Row &r : rows)
        EXPECT_EQ(request(server.port(), "GET", "/?token=" + t, "", "", r.hostLine).first, r.status) << r.why;
    server.stop();
}

TEST_F(ServerScreen, ScreenJsonShowsWhatAPersonWouldSee) {
    // describeScreen is static and reads the shared application, so no server has to run for this
    // test.
    json s = web::ScreenServer::describeScreen();
    EXPECT_EQ(s["device"]["width"], 320);
    const std::string dump = s.dump();
    EXPECT_NE(dump.find("\"title\":\"Start\""), std::string::npos);
    EXPECT_EQ(dump.find("hunter2"), std::string::npos);
    EXPECT_NE(dump.find("\"secure\":true"), std::string::npos);

    // The cancel button comes first in the list of buttons, before the others, as the comparison
    // further down shows. The empty weak pointer means no delegate.
    auto alert = make<AlertView>("Delete?", "It cannot be undone.", std::weak_ptr<AlertViewDelegate>(), "Cancel",
                                 std::vector<std::string>{"Delete"});
    alert->tag = 4;
    alert->show();
    // Each description is a snapshot, so it has to be taken again after the alert is shown.
    s = web::ScreenServer::describeScreen();
    // Layers run from the bottom to the top: the window first, the alert over it last. Other tests
    // here count on back() being the layer that takes touches.
    ASSERT_EQ(s["layers"].size(), 2u);
    EXPECT_EQ(s["layers"][1]["kind"], "alert");
    EXPECT_EQ(s["layers"][1]["id"], alert->objectId());
    // Stays null if no node has the alert's id. Indexing null then gives null, and the comparisons
    // fail without a crash.
    json node;
    for (auto &n : s["nodes"])
        if (n["id"] == alert->objectId()) node = n;
    EXPECT_EQ(node["buttons"], json({"Cancel", "Delete"}));
    EXPECT_EQ(node["alertTag"], 4);
}

TEST_F(ServerScreen, ActionsActOnlyOnWhatCanBeTouched) {
    const uint64_t id = button->objectId();
    // The action goes straight to the static function, past HTTP and the token, and its result
    // says whether the touch was carried out.
    EXPECT_TRUE(web::ScreenServer::perform({{"kind", "tap"}, {"id", id}}));
    EXPECT_EQ(taps, 1);

    auto alert = make<AlertView>("Hold on", "", std::weak_ptr<AlertViewDelegate>(), "OK");
    // While the alert is up the button under it keeps its id, yet a tap on it must be refused:
    // knowing an id is not enough to touch something.
    alert->show();
    EXPECT_FALSE(web::ScreenServer::perform({{"kind", "tap"}, {"id", id}})) << "the alert covers the screen";
    // Index 0 is the only button here. Pressing it takes the alert away, which the steps below
    // need, as they test other reasons for a refusal.
    EXPECT_TRUE(web::ScreenServer::perform({{"kind", "button"}, {"id", alert->objectId()}, {"index", 0}}));
    EXPECT_TRUE(Application::shared().alerts().empty());

    // Begin and end have to be paired, or the taps that follow would be refused for this reason
    // and not for their own.
    Application::shared().beginIgnoringInteractionEvents();
    EXPECT_FALSE(web::ScreenServer::perform({{"kind", "tap"}, {"id", id}})) << "touches are being ignored";
    Application::shared().endIgnoringInteractionEvents();

    button->enabled = false;
    EXPECT_FALSE(web::ScreenServer::perform({{"kind", "tap"}, {"id", id}}));
    // Still the one tap from the start: none of the refused ones ran the button's action.
    EXPECT_EQ(taps, 1);

    struct Row {
        json action;
    };
    // In order: no id, an id that is text, an id no view has, a kind that does not fit a button,
    // and a kind that does not exist. Each must give false and not throw.
    const Row refused[] = {{{{"kind", "tap"}}},
                           {{{"kind", "tap"}, {"id", "3"}}},
                           {{{"kind", "tap"}, {"id", 999999999}}},
                           {{{"kind", "toggle"}, {"id", id}}},
                           {{{"kind", "explode"}, {"id", id}}}};
    for (auto &r : refused) EXPECT_FALSE(web::ScreenServer::perform(r.action)) << r.action.dump();

    // The count to delete is far past the end of the text and written as a floating-point number.
    // The field takes it as everything from offset 0 on, so just the typed text is left.
    EXPECT_TRUE(web::ScreenServer::perform(
        {{"kind", "edit"}, {"id", password->objectId()}, {"at", 0}, {"del", 9e15}, {"text", "typed"}}));
    EXPECT_EQ(password->text, "typed");
    EXPECT_TRUE(password->isFirstResponder());
}

TEST_F(ServerScreen, IdleAndTokenlessSocketsNeverLockThePageOut) {
    web::ScreenServer::Options o;
    // A short hold, so that a poll left waiting cannot keep the test long.
    o.longPollSeconds = 1;
    web::ScreenServer server(o);
    ASSERT_EQ(server.start(), 0);
    std::vector<int> idle;
    // These connections stay open through all the requests below. If each one held a place the
    // server needs for answering, the later requests would find none.
    for (int i = 0; i < 70; ++i) idle.push_back(idleSocket(server.port()));
    // Tokenless polls are refused at once, never parked.
    for (int i = 0; i < 70; ++i) EXPECT_EQ(request(server.port(), "GET", "/api/state?since=1").first, 403);
    // The right token must still get the page and a whole first state with all the idle sockets in
    // place.
    const std::string t = server.token();
    EXPECT_EQ(request(server.port(), "GET", "/?token=" + t).first, 200);
    auto [status, body] = request(server.port(), "GET", "/api/state?since=0&client=a&token=" + t);
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find("\"full\":true"), std::string::npos);
    // Closed only after the last request, since closing them earlier would take away what the test
    // is about.
    for (int fd : idle) ::close(fd);
    server.stop();
}

TEST_F(ServerScreen, APollWaitsForAChangeAndGetsOnlyThatChange) {
    web::ScreenServer::Options o;
    o.longPollSeconds = 5;
    web::ScreenServer server(o);
    ASSERT_EQ(server.start(), 0);
    const std::string t = server.token();
    // Taken before the poll starts, so the poll names the current version and has nothing to
    // receive until the button changes.
    const uint64_t v = server.version();
    // Calls exchange() and not request(), because this thread has to change the button while the
    // poll waits. The references it captures hold, as poll.get() ends the thread's work before the
    // server and the token go.
    auto poll = std::async(std::launch::async, [&] {
        return exchange(server.port(), "GET", "/api/state?client=p&since=" + std::to_string(v) + "&token=" + t);
    });
    // The poll is parked until the label changes.
    while (poll.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        // Runs what is pending, sets the title, then runs the loop again so that the change is
        // published. Later rounds set the same title again, which changes nothing, so the answer
        // still holds one patch.
        platform::RunLoop::main().runUntilIdle();
        button->title = "Stop";
        platform::RunLoop::main().runUntilIdle();
    }
    auto [status, body] = poll.get();
    ASSERT_EQ(status, 200);
    auto reply = json::parse(body);
    // One change is one patch, and that patch names one node: the rest of the screen must not be
    // sent along.
    ASSERT_EQ(reply["patches"].size(), 1u);
    auto &nodes = reply["patches"][0]["nodes"];
    ASSERT_EQ(nodes.size(), 1u) << "only the button changed: " << body;
    EXPECT_EQ(nodes[0]["id"], button->objectId());
    EXPECT_EQ(nodes[0]["title"], "Stop");
    server.stop();
}

namespace {
// A data source whose number of rows is free, so that the same table can be tried short and very
// long without storing any rows.
struct ManyRows : TableDataSource {
    int rows;
    explicit ManyRows(int n) : rows(n) {}
    int numberOfRows(TableView &, int) override { return rows; }
    std::shared_ptr<TableViewCell> cellForRow(TableView &t, IndexPath p) override {
        // A cell is reused when the table has one to spare and made only otherwise. The label is
        // set in both cases, because a reused cell still shows the row it had before.
        auto c = t.dequeueReusableCell("r");
        if (!c) c = make<TableViewCell>(Rect(0, 0, 320, 44), "r");
        c->textLabel().text = "Row " + std::to_string(p.row);
        return c;
    }
    bool canEditRow(TableView &, IndexPath) override { return true; }
    // Only the count goes down; the texts come from the row number, so the rows after a deleted
    // one are renumbered.
    void commitDelete(TableView &, IndexPath) override { --rows; }
};
} // namespace

TEST_F(ServerScreen, ChangesCarryOnlyTheChangedNodesAndTablesOnlyTheRowsInView) {
    struct Row {
        int rows;
        const char *why;
    };
    const Row rows[] = {{40, "a short table"}, {1000, "a long table"}, {100000, "a very long table"}};
    // The size of the first full description for each table, compared after the loop.
    std::vector<size_t> sizes;
    for (auto &r : rows) {
        controller = std::make_shared<ViewController>();
        // Builds the screen anew around the fresh controller. It also puts the button's title back
        // to "Start", so that the change made below is a change in every round.
        SetUp();
        auto source = std::make_shared<ManyRows>(r.rows);
        auto table = make<TableView>(Rect(0, 0, 320, 400));
        table->dataSource = source;
        table->accessibilityKey = "list";
        controller->view()->addSubview(table);
        table->reloadData();
        web::ScreenDiff diff;
        // The first call to next() gives the whole screen, and each later call gives what changed
        // since the one before. The order of the calls in this test is therefore part of what it
        // checks.
        const size_t first = diff.next().dump().size();
        sizes.push_back(first);
        // With 44 points a row, 400 points show at most about ten rows. The limit of 30 leaves
        // room for some outside the view, but not for a number that grows with the table.
        EXPECT_LE(table->indexPaths().size(), 30u) << r.why;
        EXPECT_TRUE(web::ScreenDiff::isEmpty(diff.next())) << r.why << ": nothing changed";
        button->title = "Again";
        auto patch = diff.next();
        ASSERT_EQ(patch["nodes"].size(), 1u) << r.why;
        EXPECT_EQ(patch["nodes"][0]["id"], button->objectId());
        // Scrolled to the end, the last row is there and can be tapped.
        Driver d;
        // The distance is far more than any of these tables is tall and is cut to the end of the
        // content. With 40 rows the last one is "Row 39".
        EXPECT_TRUE(d.scroll("list", 0, 1e9)) << r.why;
        EXPECT_TRUE(d.selectRow("Row " + std::to_string(r.rows - 1))) << r.why;
        EXPECT_FALSE(d.selectRow("Row 0")) << r.why << ": rows far above are not there";
        // Scrolling swaps the rows in view for others, so the patch may be about as large as the
        // first screen but must not hold the rows passed on the way.
        EXPECT_LT(diff.next().dump().size(), first * 2) << r.why;
        TearDown();
    }
    // Compares 100,000 rows with 40.
    EXPECT_LT(sizes[2], sizes[0] * 2) << "100,000 rows cost what a screenful costs";
}

TEST_F(ServerScreen, ATextViewSendsItsEditsNotItsText) {
    auto text = make<TextView>(Rect(0, 100, 320, 300));
    text->accessibilityKey = "notes";
    // A megabyte of one-byte letters, then a character of three bytes, one of four bytes, and a z.
    // Byte offsets and UTF-16 offsets agree up to the end of the letters and part after them.
    text->setText(std::string(1 << 20, 'a') + "\xe6\x97\xa5\xf0\x9f\x98\x80z");
    controller->view()->addSubview(text);
    web::ScreenDiff diff;
    EXPECT_GT(diff.next().dump().size(), 1u << 20);
    Driver d;
    // After the CJK character (one unit) and the emoji (two units).
    EXPECT_TRUE(d.edit("notes", (1 << 20) + 3, 0, "!"));
    // substr counts bytes, edit counts UTF-16 units. The mark has to land between the emoji and
    // the z, not inside a character.
    EXPECT_EQ(text->text().substr(1 << 20), "\xe6\x97\xa5\xf0\x9f\x98\x80!z");
    auto patch = diff.next();
    // The edit alone is sent: under a thousand bytes against a text of more than a megabyte.
    EXPECT_LT(patch.dump().size(), 1000u);
    ASSERT_EQ(patch["nodes"].size(), 1u);
    EXPECT_EQ(patch["nodes"][0]["edits"][0]["text"], "!");
    // After the letters the text now has five units: one, two for the emoji, the mark and the z.
    // An offset of ten is past that and is refused, not moved to the end.
    EXPECT_FALSE(d.edit("notes", (1 << 20) + 10, 0, "x")) << "a range past the end is refused";
    text->setText("short");
    EXPECT_EQ(diff.next()["nodes"][0]["text"], "short") << "a whole new text goes whole";
}

// A text put into a text view piece by piece (an editor showing a file of
// megabytes) reaches a page that is far behind as edits, never as the whole
// text again, however many megabytes the pieces add up to; and the page gets
// them over several answers of bounded size, so it parses and draws a
// little at a time.
TEST_F(ServerScreen, ATextArrivingInPiecesReachesAPageBehindAsEditsInBoundedAnswers) {
    auto text = make<TextView>(Rect(0, 100, 320, 300));
    text->accessibilityKey = "notes";
    controller->view()->addSubview(text);
    web::ScreenServer server({});
    ASSERT_EQ(server.start(), 0);
    const std::string t = server.token();
    // The version from before the first piece: the page that polls with it below has missed all
    // 24.
    const uint64_t since = server.version();
    // 24 pieces of 256 KiB, each with characters of two, three and four
    // bytes (one and two UTF-16 units) at its end.
    const size_t pieceBytes = 256u << 10;
    // Ten bytes but five UTF-16 units: two bytes for one unit, three for one, four for two, and
    // the line feed.
    const std::string tail = "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\n";
    size_t units = 0;
    std::string whole;
    for (int i = 0; i < 24; ++i) {
        // The letters fill up what the tail leaves, so a piece is exactly 262144 bytes: 262134
        // letters and the ten bytes of the tail.
        const std::string piece = std::string(pieceBytes - tail.size(), static_cast<char>('a' + i % 26)) + tail;
        ASSERT_TRUE(text->replaceRange(units, 0, piece));
        // Edits are placed in UTF-16 units, not bytes. One piece adds 262134 + 5 = 262139 units,
        // and the next one starts there.
        units += piece.size() - tail.size() + 5; // é, 日, the emoji's two units, LF
        whole += piece;
        // Published after each piece, so that the pieces become separate versions and not one
        // large change.
        server.publish();
    }
    ASSERT_EQ(text->text(), whole);

    // What the page would hold, put together from the edits alone. It begins empty, as the text
    // did at the version the page names.
    std::string model;
    size_t modelUnits = 0;
    int answers = 0;
    // Each answer gives the version to ask from next, and the loop ends when that is the server's
    // own. There is no step in the loop head because v is set in the body.
    for (uint64_t v = since; v != server.version();) {
        auto [status, body] = request(server.port(), "GET", "/api/state?client=p&since=" + std::to_string(v) + "&token=" + t);
        ASSERT_EQ(status, 200);
        ++answers;
        // One mebibyte of text, and 4096 bytes for the JSON around it.
        EXPECT_LE(body.size(), (1u << 20) + 4096) << "answer " << answers << " holds more than its share";
        auto reply = json::parse(body);
        for (auto &p : reply["patches"])
            for (auto &n : p["nodes"]) {
                if (n["id"] != text->objectId()) continue;
                ASSERT_FALSE(n.contains("text")) << "the whole text went again in answer " << answers;
                for (auto &e : n["edits"]) {
                    // The edits must arrive in the order they were made and without gaps, so each
                    // one starts where the text so far ends.
                    ASSERT_EQ(e["at"].get<size_t>(), modelUnits) << "each piece goes at the end";
                    const std::string piece = e["text"];
                    model += piece;
                    // The same count as when the piece was put in. It is right only for an edit
                    // that is one whole piece with one tail; pieces joined or cut on the way would
                    // make the next offset check fail.
                    modelUnits += piece.size() - tail.size() + 5;
                }
            }
        // Without progress the loop would ask for the same version again and again. The limit on
        // the number of answers below is a second stop.
        ASSERT_GT(reply["version"].get<uint64_t>(), v) << "an answer moves the page on";
        v = reply["version"].get<uint64_t>();
        ASSERT_LT(answers, 100);
    }
    EXPECT_EQ(model, whole);
    // 24 pieces of 256 KiB are 6 MiB, which cannot fit in fewer than six answers under the limit
    // above; four is the least asked for here.
    EXPECT_GE(answers, 4) << "six megabytes came in answers of about one";
    server.stop();
}

// The whole screen goes to a page (its first poll, or one too far behind)
// as the version it shows: a text edit made in the turn of the main loop
// before the answer, its publish still to come, must not reach that page
// again as an edit on top of a text that already holds it (an editor puts
// its text in piece by piece while a page opens).
TEST_F(ServerScreen, TheWholeScreenIsTheVersionItShowsSoNoEditGoesInTwice) {
    auto text = make<TextView>(Rect(0, 100, 320, 300));
    text->accessibilityKey = "notes";
    controller->view()->addSubview(text);
    text->setText("one ");
    web::ScreenServer server({});
    ASSERT_EQ(server.start(), 0);
    const std::string t = server.token();
    // Publishes what is pending so far, so that the next edit is the only one still waiting when
    // the whole screen is taken.
    platform::RunLoop::main().runUntilIdle();
    ASSERT_TRUE(text->replaceRange(4, 0, "two ")); // its publish is posted, not run

    std::string model;
    // Plays one answer into model as a page would: a whole text replaces it, then the edits go in
    // one after another at their offsets. It returns the version the page then has. The offsets
    // can serve as byte positions because the texts in this test are ASCII.
    auto apply = [&](const json &reply) {
        for (auto &p : reply["patches"])
            for (auto &n : p["nodes"]) {
                if (n["id"] != text->objectId()) continue;
                if (n.contains("text")) model = n["text"];
                for (auto &e : n.value("edits", json::array()))
                    model = model.substr(0, e["at"].get<size_t>()) + e["text"].get<std::string>() +
                            model.substr(e["at"].get<size_t>() + e["del"].get<size_t>());
            }
        return reply["version"].get<uint64_t>();
    };
    // The screen already shows "one two " while the publish of "two " is still posted. If the
    // answer named the version before it, the next poll would bring that edit once more and the
    // model would read "one two two ".
    uint64_t v = apply(json::parse(server.wholeScreenAnswer()));
    // Runs the posted publish, which is where a second copy of the edit would become a version of
    // its own.
    platform::RunLoop::main().runUntilIdle();
    // Offset 8 is the end of "one two ". This edit is a real change after the answer and has to
    // reach the page once.
    ASSERT_TRUE(text->replaceRange(8, 0, "three"));
    server.publish();
    for (int answers = 0; v != server.version(); ++answers) {
        ASSERT_LT(answers, 10);
        auto [status, body] = request(server.port(), "GET", "/api/state?client=p&since=" + std::to_string(v) + "&token=" + t);
        ASSERT_EQ(status, 200);
        v = apply(json::parse(body));
    }
    EXPECT_EQ(model, "one two three");
    // Compared with the fixed text and with the view, so that a mistake made by both sides alike
    // would show as well.
    EXPECT_EQ(model, text->text());
    server.stop();
}

// The page's text area reads CR LF and CR as LF: the view holds what the
// text area holds, so an offset means the same on both sides.
TEST_F(ServerScreen, ATextViewHoldsLineFeedsOnly) {
    // set goes in whole, then typed replaces del units at offset at. Offsets count the text as
    // held, not as given: "a\r\nbc" is held as "a\nbc", so offset 3 is the c, and replacing one
    // unit there with Z gives "a\nbZ".
    struct Row {
        const char *why;
        std::string set;
        size_t at, del;
        std::string typed, want;
    } rows[] = {
        {"CR LF in the text", "alpha\r\nbeta\r\ngamma\n", 0, 0, "X", "Xalpha\nbeta\ngamma\n"},
        {"a lone CR", "one\rtwo\r", 3, 0, "!", "one!\ntwo\n"},
        {"CR LF in an edit", "ab", 1, 0, "\r\n\r", "a\n\nb"},
        {"LF then CR is two ends", "a\n\rb", 3, 0, "X", "a\n\nXb"},
        {"offsets after a CR LF count it as one", "a\r\nbc", 3, 1, "Z", "a\nbZ"},
    };
    auto text = make<TextView>(Rect(0, 100, 320, 300));
    text->accessibilityKey = "notes";
    controller->view()->addSubview(text);
    Driver d;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        // Replaces the text of the row before, so the rows do not depend on each other.
        text->setText(r.set);
        EXPECT_EQ(text->text().find('\r'), std::string::npos);
        // The driver's edit takes typed line ends through the same change: CR LF CR becomes two
        // line feeds.
        ASSERT_TRUE(d.edit("notes", r.at, r.del, r.typed));
        EXPECT_EQ(text->text(), r.want);
    }
}

namespace {
// The content for both the modal screens and the popover. The tests look for its button by title,
// as that title occurs nowhere else.
struct Dialog : ViewController {
    void viewDidLoad() override {
        auto b = make<Button>(Rect(20, 100, 200, 40));
        b->title = "Modal button";
        view()->addSubview(b);
    }
};

// Every text of the nodes the page gets.
std::set<std::string> pageTexts(const json &screen) {
    std::set<std::string> out;
    // A button carries its words under "title" and a label under "text". The check for a string is
    // needed because get<std::string>() throws on another type.
    for (auto &n : screen["nodes"])
        for (const char *k : {"title", "text"})
            if (n.contains(k) && n[k].is_string()) out.insert(n[k].get<std::string>());
    return out;
}
// The nodes of the layer on top, which take touches.
std::set<uint64_t> touchableIds(const json &screen) {
    std::map<uint64_t, json> byId;
    for (auto &n : screen["nodes"]) byId[n["id"].get<uint64_t>()] = n;
    std::set<uint64_t> out;
    // Starts at the last layer, the one on top, and follows the children from there. What lies in
    // the layers below is not reached and so counts as covered.
    std::vector<uint64_t> todo{screen["layers"].back()["id"].get<uint64_t>()};
    while (!todo.empty()) {
        uint64_t id = todo.back();
        todo.pop_back();
        out.insert(id);
        // A child id with no node of its own gives a null entry, which has no children, so the
        // walk ends there. The ids must form a tree: nothing stops a loop.
        for (auto &c : byId[id]["children"]) todo.push_back(c.get<uint64_t>());
    }
    return out;
}
} // namespace

TEST_F(ServerScreen, DriverAndPageAgreeOnEveryKindOfScreen) {
    // touchable is the title a person can press on this screen and covered one that lies under
    // another layer. Either may be empty, which skips its checks.
    struct Row {
        const char *screen;
        std::function<void()> build;
        std::string touchable, covered;
        const char *topLayer;
    };
    // Holds the popover's controller after the function that built it has returned; otherwise the
    // last reference would go with that function.
    std::shared_ptr<void> keep;
    // The build functions capture by reference and run later, in the loop, after SetUp. The tab
    // bar row therefore gets the controller made for its own round.
    const Row rows[] = {
        {"root", [&] {}, "Start", "", "window"},
        {"pushed",
         [&] {
             auto nav = std::make_shared<NavigationController>(std::make_shared<ViewController>());
             Application::shared().setRootViewController(nav);
             auto second = std::make_shared<ViewController>();
             second->view()->addSubview(button);
             nav->pushViewController(second, false);
         },
         "Start", "", "window"},
        {"modal from pushed",
         [&] {
             auto nav = std::make_shared<NavigationController>(std::make_shared<ViewController>());
             Application::shared().setRootViewController(nav);
             auto second = std::make_shared<ViewController>();
             second->view()->addSubview(button);
             nav->pushViewController(second, false);
             // Presented by the pushed controller and not by the navigation controller, while the
             // alert row presents from the navigation controller. Both ways must lead to a layer
             // of its own.
             second->presentModalViewController(std::make_shared<Dialog>(), true);
         },
         "Modal button", "Start", "modal"},
        {"tab bar",
         [&] {
             auto tabs = std::make_shared<TabBarController>();
             auto other = std::make_shared<ViewController>();
             other->title = "Other";
             // The first tab is the fixture's controller with its button, and it is the one on
             // screen without a choice being made.
             tabs->setViewControllers({controller, other});
             Application::shared().setRootViewController(tabs);
         },
         "Start", "", "window"},
        {"alert over modal",
         [&] {
             auto nav = std::make_shared<NavigationController>(std::make_shared<ViewController>());
             Application::shared().setRootViewController(nav);
             nav->presentModalViewController(std::make_shared<Dialog>(), false);
             auto alert = make<AlertView>("Sure?", "", std::weak_ptr<AlertViewDelegate>(), "No", std::vector<std::string>{"Yes"});
             alert->show();
         },
         "", "Modal button", "alert"},
        {"popover on tablet",
         [&] {
             // The device kind is changed first and the application reset after it, so that the
             // screen is set up anew for a tablet.
             platform::Device::current().setIdiom(platform::Idiom::Tablet);
             Application::shared().reset();
             auto root = std::make_shared<ViewController>();
             Application::shared().setRootViewController(root);
             auto content = std::make_shared<Dialog>();
             auto pop = std::make_shared<PopoverController>(content);
             pop->contentSize = {300, 200};
             pop->presentFromRect(Rect(10, 10, 40, 40), *root->view(), false);
             keep = pop;
         },
         "Modal button", "", "popover"},
    };
    for (auto &r : rows) {
        controller = std::make_shared<ViewController>();
        SetUp();
        r.build();
        Driver d;
        // Described before anything is tapped, since a tap could change the screen that is being
        // compared.
        json screen = web::ScreenServer::describeScreen();
        EXPECT_EQ(screen["layers"].back()["kind"], r.topLayer) << r.screen;
        const auto texts = pageTexts(screen);
        const auto touchable = touchableIds(screen);
        if (!r.touchable.empty()) {
            // The driver and the page's JSON are two separate ways to the same screen. The view
            // the driver finds must be drawn, lie in the top layer and take a tap by its id.
            View *v = d.find(r.touchable);
            ASSERT_NE(v, nullptr) << r.screen;
            EXPECT_TRUE(texts.count(r.touchable)) << r.screen << ": the page draws what the driver touches";
            EXPECT_TRUE(touchable.count(v->objectId())) << r.screen << ": and lets a person touch it";
            EXPECT_TRUE(web::ScreenServer::perform({{"kind", "tap"}, {"id", v->objectId()}})) << r.screen;
        }
        if (!r.covered.empty()) {
            // The driver must not find a covered button, though the page still draws it under the
            // top layer.
            EXPECT_EQ(d.find(r.covered), nullptr) << r.screen << ": covered";
            EXPECT_TRUE(texts.count(r.covered)) << r.screen << ": covered, but still drawn";
        }
        // The popover is let go before the application is reset, and the device becomes a phone
        // again for the next row.
        keep.reset();
        TearDown();
        platform::Device::current().setIdiom(platform::Idiom::Phone);
    }
}

namespace {
// Data source and delegate in one. It makes a new cell each time without reuse, and tapped keeps
// the last row chosen, so a tap sent over HTTP can be seen to arrive.
struct FortyRows : TableDataSource, TableDelegate {
    std::string tapped;
    int numberOfRows(TableView &, int) override { return 40; }
    std::shared_ptr<TableViewCell> cellForRow(TableView &t, IndexPath p) override {
        auto c = make<TableViewCell>(Rect(0, 0, t.frame().width(), 44), "r");
        c->textLabel().text = "Row " + std::to_string(p.row);
        return c;
    }
    void didSelectRow(TableView &, IndexPath p) override { tapped = "Row " + std::to_string(p.row); }
};

// The page's drawing, kept from the patches it polls for: each node by id.
struct PageModel {
    // Zero means that the page has nothing yet, so the first poll asks for the whole screen.
    uint64_t version = 0;
    std::map<uint64_t, json> nodes;
    json layers;
    // The order within a patch matters: a full one empties the model first, then the removed nodes
    // go, then the new ones are stored. Each node that arrives replaces the old one as a whole.
    // Layers stay as they were when a patch does not name them.
    void apply(const json &reply) {
        for (auto &p : reply["patches"]) {
            if (p.value("full", false)) nodes.clear();
            for (auto &id : p["removed"]) nodes.erase(id.get<uint64_t>());
            for (auto &n : p["nodes"]) nodes[n["id"].get<uint64_t>()] = n;
            if (p.contains("layers")) layers = p["layers"];
        }
        version = reply["version"].get<uint64_t>();
    }
    // The pointer leads into nodes. It is void once a later apply() removes that node or empties
    // the map, so it has to be looked up again after a poll.
    const json *withText(const std::string &text) const {
        for (auto &[id, n] : nodes)
            if (n.value("title", "") == text || n.value("text", "") == text) return &n;
        return nullptr;
    }
    const json *withKey(const std::string &key) const {
        for (auto &[id, n] : nodes)
            if (n.value("key", "") == key) return &n;
        return nullptr;
    }
    // The cell whose label reads text.
    const json *cellWith(const std::string &text) const {
        // Follows the shape the server sends: a cell, its content view, the label in it. Ids the
        // page has no node for are passed over, as a patch may name children the model lacks.
        for (auto &[id, n] : nodes)
            if (n["kind"] == "cell")
                for (auto &c : n["children"]) {
                    auto content = nodes.find(c.get<uint64_t>());
                    if (content == nodes.end()) continue;
                    for (auto &l : content->second["children"]) {
                        auto label = nodes.find(l.get<uint64_t>());
                        if (label != nodes.end() && label->second.value("text", "") == text) return &n;
                    }
                }
        return nullptr;
    }
};
} // namespace

// A pushed screen that presents a modal one (a file list's rename dialog):
// the modal reaches the page as well as the driver, and a table taller than
// the screen can be scrolled to its end through the page's own requests.
TEST_F(ServerScreen, AModalFromAPushedScreenReachesThePageAndItsRowsScroll) {
    auto rows = std::make_shared<FortyRows>();
    auto list = std::make_shared<ViewController>();
    // The table is as large as the screen, while 40 rows of 44 points make 1760, so most rows lie
    // below it.
    auto table = make<TableView>(list->view()->bounds());
    table->accessibilityKey = "files";
    table->dataSource = rows;
    table->delegate = rows;
    list->view()->addSubview(table);
    table->reloadData();
    auto nav = std::make_shared<NavigationController>(std::make_shared<ViewController>());
    Application::shared().setRootViewController(nav);
    nav->pushViewController(list, false);

    web::ScreenServer::Options o;
    o.longPollSeconds = 2;
    web::ScreenServer server(o);
    ASSERT_EQ(server.start(), 0);
    // The same client name goes with each poll, so the server sees one page coming back.
    const std::string t = "&client=m&token=" + server.token();
    PageModel page;
    // Asks from the version the model has and applies the answer. An ASSERT in here leaves the
    // lambda alone, not the test.
    auto poll = [&] {
        auto [status, body] = request(server.port(), "GET", "/api/state?since=" + std::to_string(page.version) + t);
        ASSERT_EQ(status, 200);
        page.apply(json::parse(body));
    };
    // True only when the request was accepted and the action carried out. A refused action also
    // gives false, whatever status it comes with.
    auto act = [&](const json &action) {
        auto [status, body] = request(server.port(), "POST", "/api/action?token=" + server.token(), "", action.dump());
        return status == 200 && json::parse(body).value("ok", false);
    };
    poll();
    ASSERT_NE(page.withText("Row 0"), nullptr);
    EXPECT_EQ(page.withText("Row 39"), nullptr) << "rows far below are not sent before a scroll";

    // Presented after the first poll, so that the modal has to reach the page as a change and not
    // as part of the first full screen.
    list->presentModalViewController(std::make_shared<Dialog>(), true);
    Driver d;
    View *found = d.find("Modal button");
    ASSERT_NE(found, nullptr) << "the driver finds the modal's button";
    poll();
    const json *drawn = page.withText("Modal button");
    ASSERT_NE(drawn, nullptr) << "and the page receives it";
    // The same object id on both sides: the driver and the page mean one view, not two with the
    // same title.
    EXPECT_EQ((*drawn)["id"], found->objectId());
    ASSERT_FALSE(page.layers.empty());
    EXPECT_EQ(page.layers.back()["kind"], "modal");
    EXPECT_FALSE(act({{"kind", "scroll"}, {"id", table->objectId()}, {"x", 0}, {"y", 1e9}}))
        << "the list under the modal cannot be touched";
    // The button of the modal takes the tap that the list under it has just been refused.
    EXPECT_TRUE(act({{"kind", "tap"}, {"id", found->objectId()}}));

    // With the modal gone the list is on top again, and the same scroll that failed before must
    // now work.
    list->dismissModalViewController(false);
    poll();
    EXPECT_EQ(page.withText("Modal button"), nullptr) << "the dismissed modal leaves the page";
    const json *files = page.withKey("files");
    ASSERT_NE(files, nullptr);
    // The page scrolls the table past the screen's height; the last rows come.
    EXPECT_TRUE(act({{"kind", "scroll"}, {"id", (*files)["id"]}, {"x", 0}, {"y", 1e9}}));
    poll();
    // The offset is a pair, x then y. The limit is 480 - 88 = 392, which means nearly a whole
    // screen further down, and a scroll to the end goes past it.
    EXPECT_GT(page.withKey("files")->at("offset")[1].get<double>(), 480 - 44 * 2);
    // Looks for the cell and not for its label, because the tap has to go to the cell for the row
    // to be chosen.
    const json *last = page.cellWith("Row 39");
    ASSERT_NE(last, nullptr) << "the last row reaches the page";
    EXPECT_TRUE(act({{"kind", "tap"}, {"id", (*last)["id"]}}));
    // The tap went through the HTTP request, the main loop and the table to the delegate.
    EXPECT_EQ(rows->tapped, "Row 39");
    server.stop();
}

// An action waits for the main loop as long as the loop takes; when the
// server stops first, the page is told so and the action is never carried
// out, not even when the loop finally runs what was posted after the server
// has gone.
TEST_F(ServerScreen, AnActionWaitingForTheMainLoopDiesWithTheServer) {
    struct Row {
        bool destroyFirst;
        const char *why;
    };
    const Row rows[] = {{false, "stopped, then the loop runs"}, {true, "destroyed, then the loop runs"}};
    for (auto &r : rows) {
        // Held by pointer so that one row can destroy it while the request is still open.
        auto server = std::make_unique<web::ScreenServer>(web::ScreenServer::Options{});
        ASSERT_EQ(server->start(), 0);
        const json tap = {{"kind", "tap"}, {"id", button->objectId()}};
        // The thread takes copies of the port, the token and the body, because the server may be
        // gone while it still waits.
        auto reply = std::async(std::launch::async, [port = server->port(), t = server->token(), body = tap.dump()] {
            return exchange(port, "POST", "/api/action?token=" + t, "", body);
        });
        // The main loop does not run: the page's action stays unanswered.
        EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << r.why;
        // Both ways must answer or close the open request; otherwise reply.get() below would not
        // return.
        if (r.destroyFirst) server.reset();
        else server->stop();
        const int status = reply.get().first;
        // 503 is the server's word that it stops, and 0 means that the connection closed before a
        // reply was read. A 200 would claim an action that did not happen.
        EXPECT_TRUE(status == 503 || status == 0) << r.why << ": answered " << status;
        // The work the request posted may still be in the loop's queue. Running it now has to do
        // nothing, even with the server destroyed.
        platform::RunLoop::main().runUntilIdle();
        EXPECT_EQ(taps, 0) << r.why << ": the action outlived its server";
        server.reset();
    }
    // With the loop running, the same action is carried out and answered.
    web::ScreenServer server({});
    ASSERT_EQ(server.start(), 0);
    // request() runs the main loop while it waits, which is the one difference from the rows
    // above.
    auto [status, body] = request(server.port(), "POST", "/api/action?token=" + server.token(), "",
                                  json({{"kind", "tap"}, {"id", button->objectId()}}).dump());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(json::parse(body)["ok"], true);
    // The button was tapped once in the whole test, so nothing from the stopped servers came
    // through late.
    EXPECT_EQ(taps, 1);
}

// A movie is drawn as a video element fed under its own load key, never by
// its path, and the page's word that it ended reaches the app.
TEST_F(ServerScreen, AMoviePlaysUnderItsOwnKeyAndItsEndReachesTheApp) {
    // An array and not a pointer to a literal, since mkdtemp writes the name it chose over the six
    // X's.
    char dir[] = "/tmp/tarn-movie-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/clip.mp4";
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("movie bytes", f);
        // Closed before the movie is loaded, so that the bytes are in the file and not in a
        // buffer.
        std::fclose(f);
    }
    auto movie = make<MovieView>(Rect(0, 0, 320, 480));
    int ended = 0;
    movie->onEnded = [&](MovieView &) { ++ended; };
    movie->scalingMode = MovieScalingMode::AspectFill;
    ASSERT_TRUE(movie->loadFile(path));
    // Added to the window itself, not to the controller's view, and it still has to show up in
    // what the page gets.
    Application::shared().window()->addSubview(movie);
    platform::RunLoop::main().runUntilIdle();

    web::ScreenServer server({});
    ASSERT_EQ(server.start(), 0);
    auto [status, body] = request(server.port(), "GET", "/api/state?since=0&token=" + server.token());
    ASSERT_EQ(status, 200);
    EXPECT_NE(body.find("\"movie\""), std::string::npos);
    EXPECT_NE(body.find("aspectFill"), std::string::npos);
    // The directory name was just made and occurs only in the path, so its absence shows that the
    // path was not sent.
    EXPECT_EQ(body.find(dir), std::string::npos) << "the page never learns the path";

    const std::string src = movie->source();
    ASSERT_EQ(src.rfind("/doc/", 0), 0u);
    // No token goes with this request: the key in the address is enough, as a video element asks
    // for its source by address alone.
    EXPECT_EQ(request(server.port(), "GET", src), std::make_pair(200, std::string("movie bytes")));
    // One character of the key ("/doc/<id>/<key>/<name>") changed.
    std::string wrong = src;
    // The last slash stands before the file name, so the character in front of it is the last one
    // of the key. It is swapped for another, and the key keeps its length.
    char &keyEnd = wrong[wrong.rfind('/') - 1];
    keyEnd = keyEnd == '0' ? '1' : '0';
    EXPECT_EQ(request(server.port(), "GET", wrong).first, 404);

    // This is what the page reports when its video is over. It has to arrive as one call of
    // onEnded.
    EXPECT_TRUE(web::ScreenServer::perform({{"kind", "ended"}, {"id", movie->objectId()}}));
    EXPECT_EQ(ended, 1);
    server.stop();
    // Taken off the screen while ended is still alive, as the callback refers to that local.
    movie->removeFromSuperview();
    std::remove(path.c_str());
    ::rmdir(dir);
}

namespace {

// Has to match byte for byte what the server puts in, because the served documents are compared
// whole.
const std::string kLinkScript = "<script src=\"/doclinks.js\"></script>";

// Answers as a screen would: a link whose address holds "refuse" is
// refused; every question is kept.
struct LinkScreen : WebViewDelegate {
    std::vector<std::string> asked;
    bool keepUnseen = true;
    int unseen = 0;
    bool webView_shouldStartLoadWithURL(WebView &, const std::string &url) override {
        // Noted before the answer is given, so refused links are in the list too.
        asked.push_back(url);
        return url.find("refuse") == std::string::npos;
    }
    bool webView_shouldKeepUnseenNavigation(WebView &) override {
        ++unseen;
        return keepUnseen;
    }
};

// The id and key of the document a web view shows ("/doc/<id>/<key>/...").
std::string docPrefix(const WebView &web) {
    // In "/doc/7/ab/x.html" the search starts at 5, after "/doc/", and finds the slashes at 6 and
    // 9, which gives "/doc/7/ab/". Without both slashes the result is empty. It means something
    // only while the view shows a document of the server.
    const std::string src = web.source();
    const auto idEnd = src.find('/', 5);
    const auto keyEnd = idEnd == std::string::npos ? idEnd : src.find('/', idEnd + 1);
    return keyEnd == std::string::npos ? std::string() : src.substr(0, keyEnd + 1);
}

} // namespace

// An HTML document the app shows carries the script that hands its links to
// the app, after its doctype so that it keeps its mode; other files, and
// every byte of the document around the script, come as they are.
TEST_F(ServerScreen, HtmlDocumentsCarryTheLinkScriptAndOtherFilesComeAsTheyAre) {
    TempDir dir;
    const std::string longBody(100000, 'a');
    // content is the file on disk and served the exact answer. The rows put the script right after
    // the doctype, or at the very start when there is none, and leave the rest as it was.
    struct Row {
        std::string name, content, served;
        const char *why;
    } rows[] = {
        {"page.html", "<!DOCTYPE html>\n<p>x</p>", "<!DOCTYPE html>" + kLinkScript + "\n<p>x</p>", "after the doctype"},
        {"bare.htm", "<p>y</p>", kLinkScript + "<p>y</p>", "no doctype: first of all"},
        {"bom.html", "\xEF\xBB\xBF <!doctype html><p>z", "\xEF\xBB\xBF <!doctype html>" + kLinkScript + "<p>z",
         "a byte order mark and a blank before the doctype"},
        {"empty.html", "", kLinkScript, "an empty page"},
        {"long.html", "<!doctype html>" + longBody, "<!doctype html>" + kLinkScript + longBody,
         "a page longer than one piece of the answer"},
        {"notes.txt", "<!doctype html><p>t", "<!doctype html><p>t", "not HTML: as it is"},
    };
    web::ScreenServer server({});
    ASSERT_EQ(server.start(), 0);
    auto web = make<WebView>(Rect(0, 0, 320, 400));
    controller->view()->addSubview(web);
    for (const Row &r : rows) {
        // All rows go through the same view, and each load gives it a new source to ask for.
        dir.write(r.name, r.content);
        ASSERT_TRUE(web->loadFile(dir.file(r.name))) << r.why;
        EXPECT_EQ(request(server.port(), "GET", web->source()), std::make_pair(200, r.served)) << r.why;
    }
    // A page given as a string takes the same path as one from a file and gets the script too.
    ASSERT_TRUE(web->loadHTMLString("<!DOCTYPE html><title>t</title>", ""));
    EXPECT_EQ(request(server.port(), "GET", web->source()).second, "<!DOCTYPE html>" + kLinkScript + "<title>t</title>");
    // The documents load the script without the screen's token.
    auto [status, script] = request(server.port(), "GET", "/doclinks.js");
    EXPECT_EQ(status, 200);
    EXPECT_NE(script.find("tarnLink"), std::string::npos);
    server.stop();
}

// A link tapped in the page is asked of the view's delegate as a load the
// app starts, and loaded only when it agrees and the place is one the view
// can show: a file inside the document's folder, or an http or https page.
TEST_F(ServerScreen, ALinkTappedInAPageIsAskedOfTheAppAndFollowedOnlyWhereItMayGo) {
    // Two levels of folder: the document lives in pages, and one file lies beside that folder,
    // where links from the document must not lead.
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("pages").c_str(), 0700), 0);
    for (const char *name : {"pages/index.html", "pages/next.html", "pages/two words.html", "pages/refuse.html",
                             "outside.html"})
        dir.write(name, "<p>page</p>");
    // The link lies inside the folder but its target does not. A check of the address alone would
    // let it pass, so where it really leads has to count.
    ASSERT_EQ(::symlink(dir.file("outside.html").c_str(), dir.file("pages/link.html").c_str()), 0);
    const std::string pages = dir.file("pages");
    auto web = make<WebView>(Rect(0, 0, 320, 400));
    auto screen = std::make_shared<LinkScreen>();
    web->delegate = screen;
    controller->view()->addSubview(web);
    ASSERT_TRUE(web->loadFile(pages + "/index.html"));
    // Finishes the first load before the table starts, so that its own question to the delegate is
    // not mixed with those of the links.
    platform::RunLoop::main().runUntilIdle();

    // The rows depend on their order, as shown carries over: after the second row the view stays
    // on that page until the outside page is loaded near the end. handled tells whether the app
    // was asked, not whether the link was followed; it is true in the refused rows as well.
    struct Row {
        std::string address; // "~" stands for the shown document's "/doc/<id>/<key>/"
        bool handled;
        std::string asked;  // empty: the delegate hears nothing
        std::string shown;  // the view's address afterwards
        const char *why;
    } rows[] = {
        {"~next.html", true, "file://" + pages + "/next.html", "file://" + pages + "/next.html", "a page beside it"},
        {"~two%20words.html#part", true, "file://" + pages + "/two words.html", "file://" + pages + "/two words.html",
         "escapes decoded, the place in the page dropped"},
        {"~refuse.html", true, "file://" + pages + "/refuse.html", "file://" + pages + "/two words.html",
         "the delegate refuses it"},
        {"~../outside.html", true, "file://" + pages + "/../outside.html", "file://" + pages + "/two words.html",
         "outside the folder: heard, never loaded"},
        {"~link.html", true, "file://" + pages + "/link.html", "file://" + pages + "/two words.html",
         "a link in the folder to a file outside it"},
        {"~missing.html", true, "file://" + pages + "/missing.html", "file://" + pages + "/two words.html",
         "no such file"},
        {"/doc/1-000000/next.html", false, "", "file://" + pages + "/two words.html",
         "a link of a document no longer shown"},
        {"/api/action", true, "/api/action", "file://" + pages + "/two words.html",
         "the screen server's own addresses are never loaded"},
        {"tarnwick:NoNeverView", true, "tarnwick:NoNeverView", "file://" + pages + "/two words.html",
         "the app's own scheme is the delegate's alone"},
        {"javascript:alert(1)", true, "javascript:alert(1)", "file://" + pages + "/two words.html", "never run"},
        {"http://example.com/refuse", true, "http://example.com/refuse", "file://" + pages + "/two words.html",
         "an outside page the delegate refuses"},
        {"https://example.com/a", true, "https://example.com/a", "https://example.com/a", "an outside page"},
        {"/doc/x/next.html", false, "", "https://example.com/a", "an outside page links into no folder"},
    };
    for (const Row &r : rows) {
        std::string address = r.address;
        // Worked out anew for each row, as the shown document changes when a link is followed.
        // "~next.html" becomes the document's own folder address with next.html after it.
        if (address.rfind('~', 0) == 0) address = docPrefix(*web) + address.substr(1);
        // Leaves just the questions of this row to compare.
        screen->asked.clear();
        EXPECT_EQ(web::ScreenServer::perform({{"kind", "link"}, {"id", web->objectId()}, {"text", address}}), r.handled)
            << r.why;
        // The load of a link that was agreed to may finish in the loop, so the view's address is
        // read after it has run.
        platform::RunLoop::main().runUntilIdle();
        // Exactly one question for a link that is handled and none for one that is not; asking
        // twice would fail as well.
        EXPECT_EQ(screen->asked, r.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.asked})
            << r.why;
        EXPECT_EQ(web->url(), r.shown) << r.why;
        if (r.shown.rfind("https:", 0) == 0) {
            // An outside page is shown from its own address and not through the server, so source
            // and address are the same.
            EXPECT_EQ(web->source(), r.shown) << r.why;
        }
    }
}

// A page that went somewhere by itself (its address unknown to the view)
// stays there only when the delegate keeps it; otherwise the page is told to
// show the view's own source afresh.
TEST_F(ServerScreen, AnUnseenNavigationStaysOnlyWhereTheAppKeepsIt) {
    struct Row {
        bool keep;
        bool reshown;
        const char *why;
    } rows[] = {{true, false, "kept: the frame stays where it went"},
                {false, true, "not kept: the view's own page comes back"}};
    for (const Row &r : rows) {
        auto web = make<WebView>(Rect(0, 0, 320, 400));
        auto screen = std::make_shared<LinkScreen>();
        // The answer is set before anything is loaded, so that it is in place when the view asks.
        screen->keepUnseen = r.keep;
        web->delegate = screen;
        controller->view()->addSubview(web);
        ASSERT_TRUE(web->loadURL("https://example.com/start"));
        platform::RunLoop::main().runUntilIdle();
        json before, after;
        // Two descriptions around the action, to see what the page would be told.
        web->describe(before, 0);
        // The action names the view but gives no address, since the view cannot know where the
        // page went.
        EXPECT_TRUE(web::ScreenServer::perform({{"kind", "navigated"}, {"id", web->objectId()}})) << r.why;
        web->describe(after, 0);
        EXPECT_EQ(screen->unseen, 1) << r.why;
        EXPECT_EQ(after["src"], "https://example.com/start") << r.why;
        // src is the same before and after in both rows, so the page could not tell from it that
        // it should load again. A new value of "shown" says so, and it must change only when the
        // delegate did not keep the page.
        EXPECT_EQ(after["shown"] != before["shown"], r.reshown) << r.why;
        EXPECT_EQ(web->url(), "https://example.com/start") << r.why;
        // Takes this row's view away, so the next one starts with its own.
        web->removeFromSuperview();
    }
}

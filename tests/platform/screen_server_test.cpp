// The screen server: the token on every request, what the window's JSON
// holds (and never holds), and actions carried out as a finger would.

#include "platform/core/RunLoop.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/web/ScreenServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

using namespace platform::ui;
using nlohmann::json;

namespace {

// One HTTP/1.0 exchange with the server on loopback: status and body.
std::pair<int, std::string> request(uint16_t port, const std::string &method, const std::string &target,
                                    const std::string &headers = "", const std::string &body = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {0, ""};
    }
    std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    int status = 0;
    if (reply.size() > 12) status = std::atoi(reply.c_str() + 9);
    auto split = reply.find("\r\n\r\n");
    return {status, split == std::string::npos ? "" : reply.substr(split + 4)};
}

struct ServerScreen : ::testing::Test {
    std::shared_ptr<ViewController> controller = std::make_shared<ViewController>();
    std::shared_ptr<Button> button = make<Button>(Rect(10, 10, 100, 40));
    std::shared_ptr<TextField> password = make<TextField>(Rect(10, 60, 200, 30));
    int taps = 0;

    void SetUp() override {
        platform::RunLoop::main().setClock(std::make_shared<platform::ManualClock>());
        platform::RunLoop::main().adoptCurrentThread();
        Application::shared().reset();
        button->title = "Start";
        button->action = [this](Button &) { ++taps; };
        password->secureTextEntry = true;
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
    EXPECT_EQ(t.size(), 32u);
    EXPECT_NE(server.url().find("http://127.0.0.1:"), std::string::npos);
    EXPECT_NE(server.url().find("token=" + t), std::string::npos);
    struct Row {
        std::string method, target, headers;
        int status;
    };
    std::string wrong = t;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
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

    auto [status, body] = request(server.port(), "GET", "/api/state?since=0&token=" + t);
    ASSERT_EQ(status, 200);
    auto state = json::parse(body, nullptr, false);
    ASSERT_TRUE(state.is_object());
    EXPECT_GE(state["version"].get<int>(), 1);
    EXPECT_EQ(body.find("hunter2-secret"), std::string::npos) << "a secure field's text never leaves the app";
    server.stop();
}

TEST_F(ServerScreen, ScreenJsonShowsWhatAPersonWouldSee) {
    json s = web::ScreenServer::describeScreen();
    EXPECT_EQ(s["device"]["width"], 320);
    const std::string dump = s.dump();
    EXPECT_NE(dump.find("\"title\":\"Start\""), std::string::npos);
    EXPECT_EQ(dump.find("hunter2"), std::string::npos);
    EXPECT_NE(dump.find("\"secure\":true"), std::string::npos);

    auto alert = make<AlertView>("Delete?", "It cannot be undone.", std::weak_ptr<AlertViewDelegate>(), "Cancel",
                                 std::vector<std::string>{"Delete"});
    alert->tag = 4;
    alert->show();
    s = web::ScreenServer::describeScreen();
    ASSERT_EQ(s["alerts"].size(), 1u);
    EXPECT_EQ(s["alerts"][0]["buttons"], json({"Cancel", "Delete"}));
    EXPECT_EQ(s["alerts"][0]["alertTag"], 4);
}

TEST_F(ServerScreen, ActionsActOnlyOnWhatCanBeTouched) {
    const uint64_t id = button->objectId();
    EXPECT_TRUE(web::ScreenServer::perform({{"kind", "tap"}, {"id", id}}));
    EXPECT_EQ(taps, 1);

    auto alert = make<AlertView>("Hold on", "", std::weak_ptr<AlertViewDelegate>(), "OK");
    alert->show();
    EXPECT_FALSE(web::ScreenServer::perform({{"kind", "tap"}, {"id", id}})) << "the alert covers the screen";
    EXPECT_TRUE(web::ScreenServer::perform({{"kind", "alert"}, {"id", alert->objectId()}, {"index", 0}}));
    EXPECT_TRUE(Application::shared().alerts().empty());

    Application::shared().beginIgnoringInteractionEvents();
    EXPECT_FALSE(web::ScreenServer::perform({{"kind", "tap"}, {"id", id}})) << "touches are being ignored";
    Application::shared().endIgnoringInteractionEvents();

    button->enabled = false;
    EXPECT_FALSE(web::ScreenServer::perform({{"kind", "tap"}, {"id", id}}));
    EXPECT_EQ(taps, 1);

    struct Row {
        json action;
    };
    const Row refused[] = {{{{"kind", "tap"}}},
                           {{{"kind", "tap"}, {"id", "3"}}},
                           {{{"kind", "tap"}, {"id", 999999999}}},
                           {{{"kind", "toggle"}, {"id", id}}},
                           {{{"kind", "explode"}, {"id", id}}}};
    for (auto &r : refused) EXPECT_FALSE(web::ScreenServer::perform(r.action)) << r.action.dump();

    EXPECT_TRUE(web::ScreenServer::perform({{"kind", "type"}, {"id", password->objectId()}, {"text", "typed"}}));
    EXPECT_EQ(password->text, "typed");
    EXPECT_TRUE(password->isFirstResponder());
}

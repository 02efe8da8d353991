// Server runs around the relay login: no login, no listening socket; a lost
// tunnel ends the run and a new login follows; stops at any stage; one run
// for two starts; a listener that cannot be made ends the run.

#include <future>

#include "tests/webserver/httpd_fixture.h"

using namespace httpd_test;

namespace {

struct LoginResult {
    explicit LoginResult(int ok) { qns_loopback_set_login_result(ok); }
    ~LoginResult() { qns_loopback_set_login_result(1); }
};

TEST(RelayLogin, FailedLoginFiresDisconnectWithZeroAndOpensNoSocket) {
    LoginResult failing(0);
    int logins = qns_loopback_login_count();
    int disconnects = disconnect_calls;
    RunningHttpd httpd("", true, false);
    ASSERT_TRUE(eventually([&] { return disconnect_calls > disconnects; }));
    EXPECT_EQ(last_disconnect_arg, 0);
    EXPECT_EQ(connect_calls, 0);
    EXPECT_GT(qns_loopback_login_count(), logins);
    EXPECT_EQ(qns_loopback_open_socket_count(), 0);
    Client direct(httpd.port);
    EXPECT_FALSE(direct.ok()) << "a listening socket without a relay login";
}

TEST(RelayLogin, SettingsRecordCarriesAForwardSecretSuiteAndRefusesLongValues) {
    {
        RunningHttpd httpd;
        qnc_config cfg;
        qns_loopback_last_config(&cfg);
        EXPECT_STREQ(cfg.cipher, "ECDHE-RSA-AES128-GCM-SHA256");
        EXPECT_STREQ(cfg.account, "account");
        EXPECT_STREQ(cfg.password, "password");
        EXPECT_STREQ(cfg.broker_url[0], "https://broker.test/qn");
        EXPECT_EQ(cfg.server_type, 2);
        EXPECT_EQ(cfg.verify, 1);
        EXPECT_NE(cfg.unique_id[0], '\0');
    }
    // A password longer than the record holds is refused, never cut: the run
    // reports a failed login and nothing reaches the tunnel. (Set before the
    // run starts, so no login with the earlier password can slip in.)
    TempDir dir;
    std::filesystem::create_directories(dir.file("www"));
    configure_run(dir,
                  "server.document-root = \"" + dir.file("www") + "\"\nserver.port = " + std::to_string(free_port()) +
                      "\n",
                  true, nullptr);
    setParam("account", std::string(100, 'p').c_str(), "https://broker.test/qn");
    int logins = qns_loopback_login_count();
    int disconnects = disconnect_calls;
    std::thread run([] { createHttpd(nullptr); });
    EXPECT_TRUE(eventually([&] { return disconnect_calls > disconnects; }));
    EXPECT_EQ(last_disconnect_arg, 0);
    stopHttpd(nullptr);
    run.join();
    EXPECT_EQ(qns_loopback_login_count(), logins);
}

TEST(RelayLogin, LostTunnelEndsTheRunAndANewLoginFollows) {
    RunningHttpd httpd;
    {
        Client c(httpd.port, true);
        ASSERT_TRUE(c.send_all(get("/hello")));
        ASSERT_EQ(c.response().status, 200);
    }
    int logins = qns_loopback_login_count();
    int connects = connect_calls;
    qns_loopback_drop_link();
    ASSERT_TRUE(eventually([&] { return qns_loopback_login_count() > logins && connect_calls > connects; }));
    ASSERT_TRUE(httpd.wait_listening(true));
    Client c(httpd.port, true);
    ASSERT_TRUE(c.send_all(get("/hello")));
    EXPECT_EQ(c.response().status, 200);
}

TEST(ServerRuns, StopEndsTheRetryPauseAndTwoStartsMakeOneRun) {
    {
        LoginResult failing(0);
        int disconnects = disconnect_calls;
        TempDir dir;
        configure_run(dir, "server.document-root = \"" + dir.path + "\"\nserver.port = " + std::to_string(free_port()) + "\n",
                      true);
        httpd_retry_seconds = 30;
        std::thread loop([] { createHttpd(nullptr); });
        EXPECT_TRUE(eventually([&] { return disconnect_calls > disconnects; }));
        auto done = std::async(std::launch::async, [&] { loop.join(); });
        stopHttpd(nullptr);
        EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the stop waited for the 30-second pause";
        done.wait();
        httpd_retry_seconds = 1;
    }
    {
        int logins = qns_loopback_login_count();
        RunningHttpd httpd;
        // A second start while a loop runs returns at once and starts nothing.
        std::thread second([] { createHttpd(nullptr); });
        second.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(qns_loopback_login_count(), logins + 1);
        Client c(httpd.port);
        ASSERT_TRUE(c.send_all(get("/hello")));
        EXPECT_EQ(c.response().status, 200);
    }
}

// The app starts the restart loop on a thread of its own and may ask for a
// stop before that thread runs: the loop then ends at once, and the stop is
// taken, so that the next start serves.
TEST(ServerRuns, AStopAskedForBeforeTheLoopRunsEndsIt) {
    {
        TempDir dir;
        configure_run(dir, "server.document-root = \"" + dir.path + "\"\nserver.port = " + std::to_string(free_port()) + "\n",
                      true);
        stopHttpd(nullptr);
        auto loop = std::async(std::launch::async, [] { createHttpd(nullptr); });
        const bool ended = loop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!ended) stopHttpd(nullptr); // the stop was lost: end the loop for the tests after this one
        loop.wait();
        EXPECT_TRUE(ended) << "the loop forgot the stop and ran on";
    }
    RunningHttpd httpd;
    Client c(httpd.port);
    ASSERT_TRUE(c.send_all(get("/hello")));
    EXPECT_EQ(c.response().status, 200);
}

TEST(ServerRuns, ListenerThatCannotBeMadeEndsTheRun) {
    // Something else holds the direct port.
    int port = free_port();
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons((uint16_t)port);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(blocker, 4), 0);

    TempDir dir;
    configure_run(dir, "server.document-root = \"" + dir.path + "\"\nserver.port = " + std::to_string(port) + "\n", true);
    int logins = qns_loopback_login_count();
    std::thread loop([] { createHttpd(nullptr); });
    EXPECT_TRUE(eventually([&] { return qns_loopback_login_count() > logins + 1; })) << "no new attempt after the failure";
    stopHttpd(nullptr);
    loop.join();
    close(blocker);
    EXPECT_EQ(qns_loopback_open_socket_count(), 0) << "the relay listener outlived its failed run";
    Client relay(port, true);
    EXPECT_FALSE(relay.ok());
}

} // namespace

// An accept that keeps failing while its client stays queued (the tunnel's
// stack out of descriptors or sockets) leaves the listener ready: the relay
// loop rests the listener instead of trying again at once, and the error
// log gets the error itself at most once a second, with a count of the ones
// left out. Once accepts succeed again, the queued client is served.
TEST(RelayAccept, AFailingAcceptRestsTheListenerAndIsLoggedAtMostOnceASecond) {
    struct Row {
        int error;
        const char *text;
    };
    const Row rows[] = {{EMFILE, "accept failed: Too many open files 24"},
                        {ENOBUFS, "accept failed: No buffer space available 105"}};
    RunningHttpd httpd;
    auto count = [](const std::string &log, const std::string &text) {
        size_t n = 0;
        for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) n++;
        return n;
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        const size_t lines_before = count(httpd.error_log(), row.text);
        const long calls_before = qns_loopback_accept_calls();
        qns_loopback_fail_accepts(row.error);
        Client c(httpd.port, true);
        ASSERT_TRUE(c.ok());
        // A bounded run: long enough for a spinning loop to show and for
        // more than one second's line.
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const long calls = qns_loopback_accept_calls() - calls_before;
        qns_loopback_fail_accepts(0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string log = httpd.error_log();
        const size_t lines = count(log, row.text) - lines_before;
        EXPECT_GE(lines, 2u) << log;
        EXPECT_LE(lines, (size_t)seconds + 2) << log;
        EXPECT_NE(log.find("more like it left out"), std::string::npos) << log;
        EXPECT_EQ(log.find("accept failed: Success"), std::string::npos) << log;
        // Resting between tries: a few dozen at most in a few seconds, where
        // a loop woken by the ready listener tries thousands of times.
        EXPECT_GE(calls, 2);
        EXPECT_LE(calls, 100);
        ASSERT_TRUE(c.send_all(get("/hello")));
        EXPECT_EQ(c.response().status, 200) << "the queued client was not served once accepts worked again";
    }
}

// A relay client the server cannot watch (no event queue to be had: the
// tunnel's stack out of descriptors) is turned away with a reset, as every
// relay client turned away is: a closed one would stay in the stack, up to
// ten minutes for a client that never closes its side, just when the stack
// is shortest. Once queues can be made again, clients are served.
TEST(RelayAccept, AClientThatCannotBeWatchedIsReset) {
    RunningHttpd httpd;
    {
        // The relay socket listens before the server has made its own
        // event queue: queues fail only once the relay side serves.
        Client c(httpd.port, true);
        ASSERT_TRUE(c.send_all(get("/hello")));
        ASSERT_EQ(c.response().status, 200);
    }
    qns_loopback_fail_kqueues(1);
    {
        Client c(httpd.port, true);
        ASSERT_TRUE(c.ok());
        char b[64];
        errno = 0;
        const ssize_t n = recv(c.fd, b, sizeof(b), 0);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(errno, ECONNRESET) << "ended with " << (n == 0 ? "a close" : strerror(errno));
    }
    qns_loopback_fail_kqueues(0);
    Client c(httpd.port, true);
    ASSERT_TRUE(c.send_all(get("/hello")));
    EXPECT_EQ(c.response().status, 200);
}

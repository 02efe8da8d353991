// The server with the real relay tunnel client against the test broker and
// relay (tools/relay_peer): curl through the tunnel from inside the relay's
// network namespace and, in the same run, in direct mode; and a stop that
// comes while the relay login waits on a peer that never answers.

#include <atomic>
#include <future>
#include <mutex>

#include "qnlib/broker.h"
#include "tests/qnlib/peer_process.h"
#include "tests/webserver/blocker_module.h"
#include "tests/webserver/httpd_fixture.h"

using namespace httpd_test;

namespace {

std::mutex address_lock;
std::string tunnel_address;

const char *remember_address(const char *addr) {
    std::lock_guard<std::mutex> g(address_lock);
    tunnel_address = addr ? addr : "";
    connect_calls++;
    return addr;
}

std::string missing_prerequisite() {
    if (geteuid() != 0) return "needs root for the network namespace";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
    if (std::system("ip -V >/dev/null 2>&1") != 0) return "needs ip (iproute2)";
    if (std::system("command -v curl >/dev/null 2>&1") != 0) return "needs curl";
    return "";
}

// Standard output of a shell command.
std::string run(const std::string &cmd) {
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// A server run logging into the test relay with the real client; its
// configuration lives in dir.
struct RelayRun {
    TempDir dir;
    int port = free_port();
    std::thread thread;

    RelayRun(const peer::Process &p, const std::string &broker_url,
             const std::vector<plugin_registration> *modules = nullptr) {
        std::filesystem::create_directories(dir.file("www"));
        std::filesystem::create_directories(dir.file("uploads"));
        dir.write("www/index.txt", "served file\n");
        configure_run(dir,
                      "server.document-root = \"" + dir.file("www") + "\"\nserver.port = " + std::to_string(port) +
                          "\nserver.upload-dirs = ( \"" + dir.file("uploads") + "\" )\nserver.errorlog = \"" +
                          dir.file("error.log") + "\"\n",
                      true, modules);
        // The test peer's CA and account.
        dir.write("ca.pem", p.ca_pem());
        setParam("alice", "pw-secret", broker_url.c_str());
        setConnecCallback(remember_address);
        setUploadTempDir(dir.file("uploads").c_str());
        thread = std::thread([] { createHttpd(nullptr); });
    }
    ~RelayRun() { stop(); }
    void stop() {
        if (!thread.joinable()) return;
        stopHttpd(nullptr);
        thread.join();
    }
};

class RelayServer : public ::testing::Test {
protected:
    void SetUp() override {
        qnc_broker_set_retry_pause_ms(0);
        httpd_retry_seconds = 1;
    }
};

TEST_F(RelayServer, CurlThroughTheTunnelAndInDirectModeInOneRun) {
    if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
    peer::Process p(R"({"broker": [{"body": "server.ppp.ipaddr=127.0.0.1\nserver.ppp.port={relay_port}\n"}], )"
                    R"("tun": true})");
    ASSERT_TRUE(p.ok());
    ASSERT_FALSE(p.netns().empty());
    int connects = connect_calls;
    RelayRun httpd(p, "https://localhost:" + std::to_string(p.broker_port()) + "/broker");
    ASSERT_TRUE(eventually([&] { return connect_calls > connects; }, 60)) << read_file(httpd.dir.file("error.log"));
    std::string addr;
    {
        std::lock_guard<std::mutex> g(address_lock);
        addr = tunnel_address;
    }
    ASSERT_FALSE(addr.empty());
    const std::string in_ns = "ip netns exec " + p.netns() + " ";
    const std::string relay_url = "http://[" + addr + "]:" + std::to_string(httpd.port);
    const std::string direct_url = "http://127.0.0.1:" + std::to_string(httpd.port);
    ASSERT_TRUE(eventually([&] { return Client(httpd.port).ok(); }, 60)) << "direct mode never listened";

    struct Row {
        const char *what;
        std::string command;
        std::string expect;
    };
    const std::string curl = "curl -sS -g --max-time 30 ";
    const Row rows[] = {
        {"handler through the tunnel", in_ns + curl + relay_url + "/hello", "hello\n"},
        {"file through the tunnel", in_ns + curl + relay_url + "/index.txt", "served file\n"},
        {"status line through the tunnel", in_ns + curl + "-o /dev/null -w '%{http_code}' " + relay_url + "/missing",
         "404"},
        {"body echoed through the tunnel",
         in_ns + "sh -c \"head -c 300000 /dev/zero | " + curl + "--data-binary @- " + relay_url + "/echo\"",
         "length=300000 files=1 sum="},
        {"handler in direct mode", curl + direct_url + "/hello", "hello\n"},
        {"file in direct mode", curl + direct_url + "/index.txt", "served file\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::string got = run(row.command + " 2>&1");
        EXPECT_EQ(got.substr(0, row.expect.size()), row.expect) << row.command << "\n" << got;
    }
    httpd.stop();
    EXPECT_NE(p.wait("conn_close_received"), "") << "the relay session did not end with the run";
}

// A silent peer at each stage of the login: the login's own time-outs are
// 30 seconds or more, so a stop that had to wait for them would take that long.
TEST_F(RelayServer, StopDuringTheReloginTakesEffectAtOnce) {
    struct Row {
        const char *what;
        bool silent_broker; // a listener that never answers in place of the broker
        const char *wait_for; // peer event that shows the login is under way
    };
    const Row rows[] = {
        {"broker connection that never answers", true, ""},
        {"relay that never starts the handshake", false, "relay_connected"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        peer::Process p(R"({"broker": [{"body": "server.ppp.ipaddr=127.0.0.1\nserver.ppp.port={relay_port}\n"}], )"
                        R"("silent_handshake": true})");
        ASSERT_TRUE(p.ok());
        int silent = -1;
        int broker_port = p.broker_port();
        if (row.silent_broker) {
            // The kernel completes the connection; nobody ever reads or writes.
            silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
            ASSERT_EQ(listen(silent, 4), 0);
            socklen_t len = sizeof(a);
            getsockname(silent, reinterpret_cast<sockaddr *>(&a), &len);
            broker_port = ntohs(a.sin_port);
        }
        int disconnects = disconnect_calls;
        RelayRun httpd(p, "https://localhost:" + std::to_string(broker_port) + "/broker");
        if (row.wait_for[0]) {
            ASSERT_NE(p.wait(row.wait_for), "");
        } else {
            // The connection reached the listener's queue.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        auto stopped = std::async(std::launch::async, [&] { httpd.stop(); });
        // Generous: the bound only tells "at once" from "after the login's time-outs".
        EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the stop waited for the login";
        stopped.wait();
        EXPECT_GT(disconnect_calls, disconnects) << "the ended login was not reported";
        EXPECT_EQ(last_disconnect_arg, 0);
        EXPECT_FALSE(Client(httpd.port).ok()) << "a listening socket after an interrupted login";
        EXPECT_EQ(QNS_GetConnectionStatus(), QNS_STATUS_READY);
        if (silent >= 0) close(silent);
    }
}

// A run that ended without a relay connection thread stuck in a handler:
// the next run logs in again and answers through the tunnel, before and
// after that thread finally ends and the ended run is released (the new
// session hands out the same socket numbers again).
TEST_F(RelayServer, ARunReleasedLateLeavesTheNextRunsRelaySocketsAlone) {
    if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
    peer::Process p(R"({"broker": [{"body": "server.ppp.ipaddr=127.0.0.1\nserver.ppp.port={relay_port}\n"}], )"
                    R"("tun": true})");
    ASSERT_TRUE(p.ok());
    const std::string broker = "https://localhost:" + std::to_string(p.broker_port()) + "/broker";
    const std::string in_ns = "ip netns exec " + p.netns() + " ";
    const std::string curl = "curl -sS -g --max-time 30 ";
    auto address = [] {
        std::lock_guard<std::mutex> g(address_lock);
        return tunnel_address;
    };
    const std::vector<plugin_registration> modules = {{"blocker", blocker_plugin_init},
                                                      {"testhandler", mod_testhandler_plugin_init}};
    int saved_wait = httpd_shutdown_wait_seconds;
    httpd_shutdown_wait_seconds = 1;
    block_entered = false;
    block_released = false;

    std::future<std::string> stuck;
    {
        int connects = connect_calls;
        RelayRun first(p, broker, &modules);
        ASSERT_TRUE(eventually([&] { return connect_calls > connects; }, 60)) << read_file(first.dir.file("error.log"));
        std::string url = "http://[" + address() + "]:" + std::to_string(first.port);
        stuck = std::async(std::launch::async, [=] { return run(in_ns + curl + url + "/block 2>&1"); });
        ASSERT_TRUE(eventually([] { return block_entered.load(); }));
        first.stop();
        EXPECT_EQ(httpd_runs_releasing, 1) << "the stuck thread was not left behind";
    }
    httpd_shutdown_wait_seconds = saved_wait;

    int connects = connect_calls;
    RelayRun next(p, broker);
    ASSERT_TRUE(eventually([&] { return connect_calls > connects; }, 60)) << read_file(next.dir.file("error.log"));
    std::string url = "http://[" + address() + "]:" + std::to_string(next.port);
    EXPECT_EQ(run(in_ns + curl + url + "/hello 2>&1"), "hello\n");

    block_released = true;
    EXPECT_TRUE(eventually([] { return httpd_runs_releasing == 0; }));
    stuck.wait();
    EXPECT_EQ(run(in_ns + curl + url + "/hello 2>&1"), "hello\n") << "the ended run closed the next run's socket";
    next.stop();
}

} // namespace

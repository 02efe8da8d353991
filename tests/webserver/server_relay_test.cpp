// The server with the real relay tunnel client against the test broker and
// relay (tools/relay_peer): curl through the tunnel from inside the relay's
// network namespace and, in the same run, in direct mode; a stop that comes
// while the relay login waits on a peer that never answers; and crowds on
// the relay's side.

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sched.h>

#include "ovtcpip/vm/uma.h"
#include "qnlib/broker.h"
#include "tests/qnlib/peer_process.h"
#include "tests/webserver/blocker_module.h"
#include "tests/webserver/busy_crowd.h"
#include "tests/webserver/httpd_fixture.h"
#include "webserver/modules/mod_auth.h"

using namespace httpd_test;

namespace {

// The test relay's script: its broker names the relay, and the rest of the
// script follows.
const std::string kRelayBroker =
    R"({"broker": [{"body": "server.ppp.ipaddr=127.0.0.1\nserver.ppp.port={relay_port}\n"}], )";
// ... with the relay bridging DATA frames to a TUN device.
const std::string kRelayWithTun = kRelayBroker + R"("tun": true})";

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

// The test relay's broker, as a run's login asks for it.
std::string broker_url(const peer::Process &p) {
    return "https://localhost:" + std::to_string(p.broker_port()) + "/broker";
}

// A server run logging into the test relay with the real client; its
// configuration lives in dir.
struct RelayRun {
    TempDir dir;
    int port = free_port();
    std::thread thread;

    RelayRun(const peer::Process &p, const std::string &broker_url,
             const std::vector<plugin_registration> *modules = nullptr, const std::string &extra_config = "") {
        std::filesystem::create_directories(dir.file("www"));
        std::filesystem::create_directories(dir.file("uploads"));
        dir.write("www/index.txt", "served file\n");
        configure_run(dir,
                      "server.document-root = \"" + dir.file("www") + "\"\nserver.port = " + std::to_string(port) +
                          "\nserver.upload-dirs = ( \"" + dir.file("uploads") + "\" )\nserver.errorlog = \"" +
                          dir.file("error.log") + "\"\n" + extra_config,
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

// The tunnel address given to the server once its run has logged in (one
// connect call more than `connects`), or "" when none came within a minute.
std::string tunnel_address_once_linked(int connects) {
    if (!eventually([&] { return connect_calls > connects; }, 60)) return "";
    std::lock_guard<std::mutex> g(address_lock);
    return tunnel_address;
}

// curl from the address `from` inside the relay's namespace (in_ns: "ip netns
// exec NS "): the body, or curl's complaint; the time taken goes to *seconds.
std::string curl_from(const std::string &in_ns, const std::string &from, const std::string &url, int max_time,
                      double *seconds = nullptr) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string got =
        run(in_ns + "curl -sS -g --max-time " + std::to_string(max_time) + " --interface " + from + " " + url + " 2>&1");
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return got;
}

// Gives the relay's side of the tunnel more addresses (address/prefix);
// what went wrong, or "".
std::string add_relay_side_addresses(const peer::Process &p, const std::vector<std::string> &addresses) {
    std::string dev = run("ip -n " + p.netns() + " -o -6 addr show | awk '/2001:db8:1:2::2\\// {print $2; exit}'");
    while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
    if (dev.empty()) return "no tunnel device: " + run("ip -n " + p.netns() + " -o -6 addr show");
    for (const std::string &a : addresses)
        if (std::system(("ip -n " + p.netns() + " addr add " + a + " dev " + dev + " nodad").c_str()) != 0)
            return "could not add " + a;
    return "";
}

class RelayServer : public ::testing::Test {
protected:
    void SetUp() override {
        qnc_broker_set_retry_pause_ms(0);
        httpd_retry_seconds = 1;
    }
};

TEST_F(RelayServer, CurlThroughTheTunnelAndInDirectModeInOneRun) {
    if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
    peer::Process p(kRelayWithTun);
    ASSERT_TRUE(p.ok());
    ASSERT_FALSE(p.netns().empty());
    int connects = connect_calls;
    RelayRun httpd(p, broker_url(p));
    std::string addr = tunnel_address_once_linked(connects);
    ASSERT_FALSE(addr.empty()) << read_file(httpd.dir.file("error.log"));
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

// One TCP segment of a capture, in capture order.
struct Segment {
    bool to_server;
    uint32_t seq;
    std::string payload;
};

// The TCP segments to or from server_port in a pcap file of raw IPv6
// packets (a TUN device's capture).
std::vector<Segment> read_capture(const std::string &path, int server_port) {
    std::vector<Segment> out;
    std::string f = read_file(path);
    auto u32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, f.data() + at, 4);
        return v;
    };
    auto be16 = [](const unsigned char *p) { return (p[0] << 8) | p[1]; };
    if (f.size() < 24 || u32(0) != 0xa1b2c3d4) return out;
    uint32_t linktype = u32(20);
    size_t skip = linktype == 1 ? 14 : linktype == 113 ? 16 : linktype == 276 ? 20 : 0;
    for (size_t at = 24; at + 16 <= f.size();) {
        size_t caplen = u32(at + 8);
        const unsigned char *pkt = reinterpret_cast<const unsigned char *>(f.data()) + at + 16;
        at += 16 + caplen;
        if (at > f.size() || caplen < skip + 60) continue;
        pkt += skip;
        caplen -= skip;
        if ((pkt[0] >> 4) != 6 || pkt[6] != 6) continue;
        const unsigned char *tcp = pkt + 40;
        size_t ip_len = 40 + (size_t)be16(pkt + 4);
        size_t tcp_hdr = (size_t)(tcp[12] >> 4) * 4;
        if (ip_len > caplen || 40 + tcp_hdr > ip_len) continue;
        int sport = be16(tcp), dport = be16(tcp + 2);
        if (sport != server_port && dport != server_port) continue;
        Segment seg;
        seg.to_server = dport == server_port;
        seg.seq = (uint32_t)tcp[4] << 24 | (uint32_t)tcp[5] << 16 | (uint32_t)tcp[6] << 8 | tcp[7];
        seg.payload.assign(reinterpret_cast<const char *>(tcp + tcp_hdr), ip_len - 40 - tcp_hdr);
        out.push_back(seg);
    }
    return out;
}

// Where each response begins and ends in the server's bytes, put in order
// from the capture (each sequence number once), as offsets from base, the
// sequence number of the server's first byte.
struct ServerResponses {
    uint32_t base = 0;
    std::vector<std::pair<uint32_t, uint32_t>> spans;
};

ServerResponses server_responses(const std::vector<Segment> &segs) {
    std::string stream;
    uint32_t base = 0;
    bool have_base = false;
    for (const Segment &s : segs) {
        if (s.to_server || s.payload.empty()) continue;
        if (!have_base) {
            base = s.seq;
            have_base = true;
        }
        uint32_t off = s.seq - base;
        if (off == stream.size()) stream += s.payload;
    }
    std::vector<std::pair<uint32_t, uint32_t>> responses;
    for (size_t at = 0; (at = stream.find("HTTP/1.1 ", at)) != std::string::npos;) {
        size_t head = stream.find("\r\n\r\n", at);
        size_t cl = stream.find("Content-Length: ", at);
        if (head == std::string::npos || cl == std::string::npos || cl > head) break;
        size_t end = head + 4 + std::stoul(stream.substr(cl + 16));
        responses.emplace_back((uint32_t)at, (uint32_t)end);
        at = end;
    }
    return {base, responses};
}

// Keep-alive pages through the relay: each response (header and body) must
// reach the client in one round trip, with no segment from the client
// between its first and its last byte. A response whose body waited for the
// client's acknowledgement of the header (Nagle's delay against the
// client's delayed ACK, 40 ms a page) shows that ACK in between.
TEST_F(RelayServer, PagesThroughTheRelayAnswerInOneRoundTrip) {
    if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
    if (std::system("command -v tcpdump >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs tcpdump";
    peer::Process p(kRelayWithTun);
    ASSERT_TRUE(p.ok());
    int connects = connect_calls;
    RelayRun httpd(p, broker_url(p));
    ASSERT_TRUE(eventually([&] { return connect_calls > connects; }, 60)) << read_file(httpd.dir.file("error.log"));
    std::string addr;
    {
        std::lock_guard<std::mutex> g(address_lock);
        addr = tunnel_address;
    }
    struct Row {
        const char *what;
        const char *name;
        size_t size;  // of the file made under that name; 0: none
        const char *code;
    };
    const Row rows[] = {
        {"1 KiB page (file body)", "page.html", 1024, "200"},
        {"small page", "small.txt", 100, "200"},
        {"error page (body made in memory)", "missing.html", 0, "404"},
    };
    const std::string in_ns = "ip netns exec " + p.netns() + " ";
    const std::string device = "trl" + std::to_string(p.pid() % 100000);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = row.name;
        if (row.size > 0) httpd.dir.write("www/" + name, std::string(row.size, 'x'));
        const std::string pcap = httpd.dir.file(name + ".pcap"), log = httpd.dir.file(name + ".tcpdump");
        // Packets are at most the tunnel's 1500 bytes. A capture frame sized
        // for them, not for tcpdump's 256 KiB default, lets the kernel hold
        // thousands of packets instead of sixteen while a busy machine keeps
        // tcpdump from reading.
        std::system((in_ns + "tcpdump --immediate-mode -s 2048 -B 8192 -i " + device + " -U -n -w " + pcap + " >" + log +
                     " 2>&1 & echo $! >" + log + ".pid")
                        .c_str());
        ASSERT_TRUE(eventually([&] { return read_file(log).find("listening on") != std::string::npos; }))
            << read_file(log);
        const std::string url = "http://[" + addr + "]:" + std::to_string(httpd.port) + "/" + name;
        std::string urls;
        for (int i = 0; i < 6; ++i) urls += " -o /dev/null " + url;
        std::string got = run(in_ns + "curl -sS -g --max-time 30 -w '%{http_code} '" + urls + " 2>&1");
        // The capture is written packet by packet: stop it only once it holds
        // every answer (a busy machine may schedule tcpdump late), so that the
        // kernel is not left holding packets tcpdump never read.
        eventually([&] { return server_responses(read_capture(pcap, httpd.port)).spans.size() >= 6; }, 10);
        std::system(("kill -INT $(cat " + log + ".pid); while kill -0 $(cat " + log + ".pid) 2>/dev/null; do sleep 0.1; done")
                        .c_str());
        std::string want;
        for (int i = 0; i < 6; ++i) want += std::string(row.code) + " ";
        EXPECT_EQ(got, want);

        std::vector<Segment> segs = read_capture(pcap, httpd.port);
        const auto [base, responses] = server_responses(segs);
        ASSERT_EQ(responses.size(), 6u) << "capture: " << segs.size() << " segments, " << read_file(pcap).size()
                                        << " bytes; " << read_file(log);
        for (const auto &r : responses) {
            // Capture positions of the segments carrying the first and the
            // last byte of the response.
            size_t first = segs.size(), last = 0;
            for (size_t i = 0; i < segs.size(); ++i) {
                const Segment &s = segs[i];
                if (s.to_server || s.payload.empty()) continue;
                uint32_t off = s.seq - base, end = off + (uint32_t)s.payload.size();
                if (off <= r.first && r.first < end && first == segs.size()) first = i;
                if (off < r.second && r.second <= end) last = i;
            }
            ASSERT_LT(first, segs.size());
            for (size_t i = first; i < last; ++i)
                EXPECT_FALSE(segs[i].to_server) << "the response at byte " << r.first
                                                << " waited for the client's segment " << i;
        }
    }
    httpd.stop();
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
        peer::Process p(kRelayBroker + R"("silent_handshake": true})");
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
    peer::Process p(kRelayWithTun);
    ASSERT_TRUE(p.ok());
    const std::string broker = broker_url(p);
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

namespace {

// The brake's clock while a crowd guesses: it stands still, so that every
// guess refused beyond the first five of an address is held.
std::atomic<time_t> relay_brake_time{1000};
time_t relay_brake_clock() { return relay_brake_time.load(); }

const std::vector<plugin_registration> guarded_relay_modules = {
    {"auth", mod_auth_plugin_init}, test_modules[0], {"probe", probe_plugin_init}};

} // namespace

TEST_F(RelayServer, TheOwnerThroughTheRelayIsAnsweredWhateverACrowdDoesAndAClientCountsPerSlash64) {
    if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
    peer::Process p(kRelayWithTun);
    ASSERT_TRUE(p.ok());
    ASSERT_FALSE(p.netns().empty());
    TempDir users;
    users.write("users", "alice:wonderland\n");
    http_auth_set_brake_clock(nullptr);
    int connects = connect_calls;
    RelayRun httpd(p, broker_url(p), &guarded_relay_modules,
                   "server.max-read-idle = 120\nserver.max-keep-alive-idle = 120\n"
                   "auth.backend = \"plain\"\nauth.backend.plain.userfile = \"" +
                       users.file("users") +
                       "\"\nauth.require = ( \"/hello\" => ( \"method\" => \"basic\", \"realm\" => \"Private\", "
                       "\"require\" => \"valid-user\" ) )\n");
    std::string addr = tunnel_address_once_linked(connects);
    ASSERT_FALSE(addr.empty()) << read_file(httpd.dir.file("error.log"));
    ASSERT_TRUE(eventually([&] { return Client(httpd.port).ok(); }, 60)) << "direct mode never listened";
    ASSERT_TRUE(eventually([] { return probed_server != nullptr; }, 60));

    // More addresses of the relay's /64 on the relay's side of the tunnel.
    const std::string in_ns = "ip netns exec " + p.netns() + " ";
    std::vector<std::string> guessers, with_prefix;
    for (int i = 1; i <= 6; i++) {
        guessers.push_back("2001:db8:1:2::10" + std::to_string(i));
        with_prefix.push_back(guessers.back() + "/64");
    }
    ASSERT_EQ(add_relay_side_addresses(p, with_prefix), "");
    const std::string url = "http://[" + addr + "]:" + std::to_string(httpd.port) + "/hello";
    auto curl_status = [&](const std::string &options) {
        return run(in_ns + "curl -sS -g --max-time 30 -o /dev/null -w '%{http_code}' " + options + " " + url +
                   " 2>&1");
    };

    {
        SCOPED_TRACE("one guess from each of six addresses of one /64");
        for (const std::string &from : guessers)
            EXPECT_EQ(curl_status("--interface " + from + " -u alice:guess"), "401") << from;
        EXPECT_NE(read_file(httpd.dir.file("error.log")).find("credentials refused too often from 2001:db8:1:2::/64"), std::string::npos)
            << "the brake took each address of the /64 for a client of its own\n"
            << read_file(httpd.dir.file("error.log"));
    }

    http_auth_set_brake_clock(relay_brake_clock);
    struct Row {
        const char *why;
        Busy how;
        std::vector<std::pair<std::string, int>> crowd; // direct sources and counts
        connection_state busy;                           // where the crowd's connections wait
    } rows[] = {
        {"wrong passwords from 16 connections of one address", Busy::WrongPassword, {{"127.0.0.41", 16}},
         CON_STATE_HANDLE_REQ},
        {"7 silent connections from each of 41 addresses", Busy::Silent, {}, CON_STATE_READ},
    };
    for (int i = 1; i <= 41; i++) rows[1].crowd.push_back({"127.0.1." + std::to_string(i), 7});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        {
            BusyCrowd crowd(httpd.port, row.how, row.crowd);
            ASSERT_TRUE(eventually([&] { return waiting_in(row.crowd, row.busy) >= MAX_LIVE_CONNECTIONS; }, 60))
                << "the crowd never took every slot";
            // The bound the owner is promised.
            EXPECT_EQ(run(in_ns + "curl -sS -g --max-time 8 -u alice:wonderland " + url + " 2>&1"), "hello\n");
        }
        // The guesses still held are answered now, to clients gone.
        relay_brake_time += 3600;
        EXPECT_TRUE(eventually([] { return live_connections() == 0; }, 60)) << "the crowd's connections stayed";
    }
    http_auth_set_brake_clock(nullptr);
}

namespace {

// Silent connections to the server's tunnel address from addresses of the
// relay's side, made from inside the relay's network namespace by a thread
// of their own. A connection the server ends is made again a tenth of a
// second later, so that the crowd holds as many as it can open; one the
// server closes is kept open on this side when keeps_ended is set. With a
// request, each connection sends it once it is up, with a small receive
// buffer, and never reads: only a reset ends it. All of them close when the
// crowd is destroyed.
struct RelayCrowd {
    struct Member {
        std::string source;
        int fd = -1;
        bool up = false; // the handshake completed
        int64_t reopen_ms = 0;
    };
    std::string netns, target;
    int port;
    bool keeps_ended;
    std::string request;
    std::vector<Member> members;
    std::vector<int> kept; // connections the server closed, still open here
    std::atomic<bool> stop{false};
    std::atomic<int> up{0};      // connections open now
    std::atomic<int> dropped{0}; // connections the server ended (reset or closed)
    std::atomic<bool> entered{false}, failed{false};
    std::thread thread;

    RelayCrowd(std::string ns, std::string target_, int port_, const std::vector<std::pair<std::string, int>> &groups,
               bool keeps_ended_, std::string request_ = "")
        : netns(std::move(ns)), target(std::move(target_)), port(port_), keeps_ended(keeps_ended_),
          request(std::move(request_)) {
        for (const auto &[source, n] : groups)
            for (int i = 0; i < n; i++) members.push_back(Member{source});
        thread = std::thread([this] { run(); });
    }
    ~RelayCrowd() {
        stop = true;
        thread.join();
    }

    void open(Member &m) {
        m.up = false;
        m.fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in6 from{}, to{};
        from.sin6_family = to.sin6_family = AF_INET6;
        to.sin6_port = htons((uint16_t)port);
        // Set before the handshake, so that the window offered stays small.
        const int rcvbuf = 2048;
        if (m.fd >= 0 && !request.empty()) setsockopt(m.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        if (m.fd < 0 || inet_pton(AF_INET6, m.source.c_str(), &from.sin6_addr) != 1 ||
            inet_pton(AF_INET6, target.c_str(), &to.sin6_addr) != 1 ||
            bind(m.fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0 ||
            (connect(m.fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0 && errno != EINPROGRESS)) {
            if (m.fd >= 0) close(m.fd);
            m.fd = -1;
            m.reopen_ms = steady_now_ms() + 100;
        }
    }

    void end(Member &m, int64_t now) {
        if (m.up) {
            up--;
            dropped++;
        }
        if (m.fd >= 0) close(m.fd);
        m.fd = -1;
        m.up = false;
        m.reopen_ms = now + 100;
    }

    void run() {
        // Only this thread enters the namespace; its sockets live there.
        int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            if (ns >= 0) close(ns);
            failed = true;
            return;
        }
        close(ns);
        entered = true;
        while (!stop) {
            std::vector<pollfd> p;
            // A connection that never reads waits for nothing but an error.
            for (const Member &m : members)
                p.push_back({m.fd, (short)(!m.up ? POLLOUT : request.empty() ? POLLIN : 0), 0});
            poll(p.data(), p.size(), 10);
            const int64_t now = steady_now_ms();
            // A few handshakes at a time, as a client that opens one
            // connection after another does: a burst of them all at once
            // would mostly be dropped by the listen queue before the server
            // saw them.
            int opening = 0;
            for (const Member &m : members) opening += m.fd >= 0 && !m.up;
            for (size_t i = 0; i < members.size(); i++) {
                Member &m = members[i];
                if (m.fd < 0) {
                    if (now >= m.reopen_ms && opening < 4) {
                        open(m);
                        opening += m.fd >= 0;
                    }
                    continue;
                }
                if (!m.up) {
                    if (!(p[i].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
                    int err = 0;
                    socklen_t len = sizeof(err);
                    getsockopt(m.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err != 0) {
                        end(m, now);
                        continue;
                    }
                    m.up = true;
                    up++;
                    if (!request.empty() && send(m.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0)
                        end(m, now);
                    continue;
                }
                if (!request.empty()) {
                    if (p[i].revents & (POLLERR | POLLHUP)) end(m, now);
                    continue;
                }
                if (p[i].revents & (POLLIN | POLLERR | POLLHUP)) {
                    char b[512];
                    ssize_t n = recv(m.fd, b, sizeof(b), MSG_DONTWAIT);
                    if (n == 0 && keeps_ended) {
                        // Never closed: the server's end of it waits for
                        // this side's close for as long as the stack lets it.
                        kept.push_back(m.fd);
                        m.fd = -1;
                        end(m, now);
                        continue;
                    }
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) end(m, now);
                }
            }
        }
        for (Member &m : members)
            if (m.fd >= 0) close(m.fd);
        for (int fd : kept) close(fd);
    }
};

// Items of one of the tunnel stack's fixed pools in use.
int pool_in_use(const char *name) {
    ovtcpip::uma_zone_t z = ovtcpip::uma_zone_find(name);
    return z ? ovtcpip::uma_zone_inuse(z) : -1;
}

// What the tunnel's stack has handed out of its fixed pools.
std::string stack_pools() {
    std::string out;
    for (const char *name : {"socket", "Files", "inpcb", "tcpcb", "tcptw", "syncache"}) {
        ovtcpip::uma_zone_t z = ovtcpip::uma_zone_find(name);
        if (z == nullptr) continue;
        out += std::string(name) + " " + std::to_string(ovtcpip::uma_zone_inuse(z)) + "/" +
               std::to_string(ovtcpip::uma_zone_get_max(z)) + " ";
    }
    return out;
}

// The owner's address, of another /64 than the relay's.
constexpr const char *kOwner = "2001:db8:1:3::5";

// The owner's address and seven of the relay's /64 for a crowd
// (2001:db8:1:2::201 to ::207), each with its prefix.
std::vector<std::string> owner_and_crowd_addresses() {
    std::vector<std::string> all = {std::string(kOwner) + "/64"};
    for (int i = 1; i <= 7; i++) all.push_back("2001:db8:1:2::20" + std::to_string(i) + "/64");
    return all;
}

// The relay test peer and a run logged in through it with the probe module.
// start() waits for the run's tunnel address and the probe's view of the
// server, and adds `relay_side` (address/prefix) on the relay's side of the
// tunnel; it asserts, so a test calls it under ASSERT_NO_FATAL_FAILURE.
struct ProbedRelay {
    peer::Process p{kRelayWithTun};
    const std::vector<plugin_registration> modules = {test_modules[0], {"probe", probe_plugin_init}};
    std::optional<RelayRun> httpd; // after modules, which it uses to its end
    std::string addr, in_ns;

    void start(const std::vector<std::string> &relay_side, const std::string &extra_config = "") {
        ASSERT_TRUE(p.ok());
        ASSERT_FALSE(p.netns().empty());
        const int connects = connect_calls;
        httpd.emplace(p, broker_url(p), &modules, extra_config);
        addr = tunnel_address_once_linked(connects);
        ASSERT_FALSE(addr.empty()) << read_file(httpd->dir.file("error.log"));
        ASSERT_TRUE(eventually([] { return probed_server != nullptr; }, 60));
        in_ns = "ip netns exec " + p.netns() + " ";
        ASSERT_EQ(add_relay_side_addresses(p, relay_side), "");
    }

    // The body of /hello through the tunnel from `from` on the relay's side,
    // or curl's complaint; the time taken goes to *seconds.
    std::string fetch_hello(const std::string &from, int max_time, double *seconds = nullptr) const {
        return curl_from(in_ns, from, "http://[" + addr + "]:" + std::to_string(httpd->port) + "/hello", max_time,
                         seconds);
    }

    // While a crowd holds on: three fetches from `owner`, each answered
    // within 8 s; each time taken is printed with `state`, what the crowd
    // and the stack look like then.
    void expect_answered_beside_crowd(const std::string &owner, const char *what,
                                      const std::function<std::string()> &state) const {
        for (int i = 0; i < 3; i++) {
            double took = 0;
            EXPECT_EQ(fetch_hello(owner, 8, &took), "hello\n") << state();
            std::cout << "[ figures  ] " << what << ": owner answered in " << took << " s with " << state()
                      << std::endl;
        }
    }

    // The seconds from `closed` (the crowd gone) until `owner` is answered
    // again, waiting up to `limit` s; -1, and a failure, when it is not.
    double answered_again(const std::string &owner, std::chrono::steady_clock::time_point closed, int limit) const {
        double back = -1;
        EXPECT_TRUE(eventually(
            [&] {
                if (fetch_hello(owner, 5) != "hello\n") return false;
                back = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
                return true;
            },
            limit))
            << "the relay stayed dead after the crowd\n"
            << read_file(httpd->dir.file("error.log")).substr(0, 4000);
        return back;
    }
};

// A crowd of `each` connections from each of the seven crowd addresses of
// the relay's /64 (those of owner_and_crowd_addresses).
std::vector<std::pair<std::string, int>> seven_addresses_of_one_slash64(int each) {
    std::vector<std::pair<std::string, int>> crowd;
    for (int i = 1; i <= 7; i++) crowd.push_back({"2001:db8:1:2::20" + std::to_string(i), each});
    return crowd;
}

// Lines of the error log that contain text.
size_t log_lines_with(const std::string &log, const std::string &text) {
    size_t n = 0;
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) n++;
    return n;
}

} // namespace

// One client of the relay's side (one address, or addresses of one /64)
// opens 140 silent connections to the tunnel address, more than the tunnel's
// stack has sockets, and keeps opening what the server ends (and, in one
// row, never closes what the server closed). The owner, from another /64,
// is answered within 8 s while the crowd holds what it can; once the crowd
// has closed its connections, the stack's sockets and descriptors are all
// free again and every client is served. The error log meanwhile holds no
// flood of failed accepts.
TEST_F(RelayServer, ACrowdOfOneRelayClientLeavesTheOwnerAnsweredAndTheRelayServingAfterIt) {
    if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
    ProbedRelay relay;
    // The crowd's addresses share the relay's /64; the owner's is of another.
    // Silent connections are ended for idleness during each crowd, as well
    // as given up for the owner.
    ASSERT_NO_FATAL_FAILURE(
        relay.start(owner_and_crowd_addresses(), "server.max-read-idle = 5\nserver.max-keep-alive-idle = 5\n"));
    const peer::Process &p = relay.p;
    RelayRun &httpd = *relay.httpd;
    const std::string &addr = relay.addr;
    const std::string owner = kOwner;
    ASSERT_EQ(relay.fetch_hello(owner, 30), "hello\n");
    // What the idle server holds in the stack: the listener, its event queue
    // and the tunnel device.
    ASSERT_TRUE(eventually([] { return live_connections() == 0; }, 60));
    const int idle_sockets = pool_in_use("socket"), idle_descriptors = pool_in_use("Files");

    struct Row {
        const char *what;
        std::vector<std::pair<std::string, int>> crowd;
        bool keeps_ended;
    };
    const Row rows[] = {
        {"140 connections from one address", {{"2001:db8:1:2::201", 140}}, false},
        {"140 connections from one address that never closes what the server closed",
         {{"2001:db8:1:2::201", 140}},
         true},
        {"140 connections from seven addresses of one /64",
         seven_addresses_of_one_slash64(20),
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const size_t log_before = log_lines_with(read_file(httpd.dir.file("error.log")), "accept failed");
        const auto crowd_start = std::chrono::steady_clock::now();
        {
            RelayCrowd crowd(p.netns(), addr, httpd.port, row.crowd, row.keeps_ended);
            ASSERT_TRUE(eventually([&] { return crowd.entered || crowd.failed; }, 30));
            ASSERT_FALSE(crowd.failed) << "could not enter the relay's namespace";
            // The crowd has every slot and keeps opening what the server ends.
            ASSERT_TRUE(eventually([&] { return waiting_in({{"relay", 1}}) >= MAX_LIVE_CONNECTIONS; }, 60))
                << "the crowd never took every slot; open: " << crowd.up;
            std::this_thread::sleep_for(std::chrono::seconds(10));
            relay.expect_answered_beside_crowd(owner, row.what, [&] {
                return std::to_string(crowd.up) + " crowd connections open, " + std::to_string(crowd.dropped) +
                       " ended by the server, " + std::to_string(live_connections()) + " live; " + stack_pools();
            });
        }
        // The crowd has closed every connection: the relay serves again, and
        // nothing of the crowd stays in the stack (no socket, no descriptor).
        const double owner_back = relay.answered_again(owner, std::chrono::steady_clock::now(), 90);
        // The crowd's own addresses are served again too.
        EXPECT_TRUE(eventually([&] { return relay.fetch_hello(row.crowd.front().first, 5) == "hello\n"; }, 60));
        std::cout << "[ figures  ] " << row.what << ": owner served again " << owner_back
                  << " s after the crowd closed; " << stack_pools() << std::endl;
        EXPECT_TRUE(eventually(
            [&] {
                return live_connections() == 0 && pool_in_use("socket") <= idle_sockets &&
                       pool_in_use("Files") <= idle_descriptors;
            },
            60))
            << stack_pools();
        // At most a line a second for the same failing accept.
        const std::string log = read_file(httpd.dir.file("error.log"));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - crowd_start).count();
        EXPECT_LE(log_lines_with(log, "accept failed") - log_before, (size_t)(2 * seconds) + 4)
            << log.substr(0, 4000);
        EXPECT_EQ(log.find("accept failed: Success"), std::string::npos) << "the stack's error was not reported";
    }
}

// One client of the relay's side (one address, or addresses of one /64)
// asks for a file larger than its receive window with "Connection: close"
// on connection after connection, never reads and never closes: the server
// answers, closes and forgets each, and the stack keeps it (the answer
// unsent against a closed window) until the stack's sockets are all taken.
// The owner, from another /64, is still answered within 8 s; once the crowd
// has closed its connections, every client is served and the stack's
// sockets are free again.
TEST_F(RelayServer, ConnectionsTheServerClosedButTheClientNeverReadsLeaveTheOwnerAnswered) {
    if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
    ProbedRelay relay;
    ASSERT_NO_FATAL_FAILURE(relay.start(owner_and_crowd_addresses()));
    const peer::Process &p = relay.p;
    RelayRun &httpd = *relay.httpd;
    const std::string &addr = relay.addr;
    // Larger than any window the crowd offers, well inside the stack's send
    // space: the server writes it whole and closes at once.
    httpd.dir.write("www/page.bin", std::string(32 * 1024, 'p'));
    const std::string owner = kOwner;
    ASSERT_EQ(relay.fetch_hello(owner, 30), "hello\n");
    ASSERT_TRUE(eventually([] { return live_connections() == 0; }, 60));
    const int idle_sockets = pool_in_use("socket");
    const int all_sockets = ovtcpip::uma_zone_get_max(ovtcpip::uma_zone_find("socket"));

    struct Row {
        const char *what;
        std::vector<std::pair<std::string, int>> crowd;
        const char *path; // what each connection asks for
    };
    const Row rows[] = {
        {"140 connections from one address", {{"2001:db8:1:2::201", 140}}, "/page.bin"},
        {"140 connections from seven addresses of one /64",
         seven_addresses_of_one_slash64(20),
         "/page.bin"},
        // The whole answer and the server's FIN are acknowledged; the stack
        // waits for the client's FIN.
        {"140 connections from one address asking for an answer that fits its window",
         {{"2001:db8:1:2::201", 140}},
         "/index.txt"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        {
            RelayCrowd crowd(p.netns(), addr, httpd.port, row.crowd, false,
                             std::string("GET ") + row.path + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(eventually([&] { return crowd.entered || crowd.failed; }, 30));
            ASSERT_FALSE(crowd.failed) << "could not enter the relay's namespace";
            // Every socket of the stack is taken (a few may be between a
            // reset and the next connection).
            ASSERT_TRUE(eventually([&] { return pool_in_use("socket") >= all_sockets - 4; }, 60))
                << "the crowd never filled the stack; open: " << crowd.up << "; " << stack_pools();
            relay.expect_answered_beside_crowd(owner, row.what, [&] {
                return std::to_string(crowd.up) + " crowd connections open, " + std::to_string(crowd.dropped) +
                       " reset; " + stack_pools();
            });
        }
        const auto closed = std::chrono::steady_clock::now();
        const double owner_back = relay.answered_again(owner, closed, 60);
        for (const auto &group : row.crowd)
            EXPECT_TRUE(eventually([&] { return relay.fetch_hello(group.first, 5) == "hello\n"; }, 30)) << group.first;
        const double all_back = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
        std::cout << "[ figures  ] " << row.what << ": owner served again " << owner_back << " s and every client "
                  << all_back << " s after the crowd closed; " << stack_pools() << std::endl;
        EXPECT_TRUE(
            eventually([&] { return live_connections() == 0 && pool_in_use("socket") <= idle_sockets; }, 60))
            << stack_pools();
    }
}

// A relay connection that has answered in full is closed, never reset,
// whatever ends its wait for a next request: the tail of the answer may still
// wait in the stack's send space, and a reset throws it away. The client
// reads slowly, so that the answer's tail is still unsent when the server
// sees its half-close (the server ends the keep-alive at once) or when its
// keep-alive idle runs out.
TEST_F(RelayServer, AnAnswerInFullIsNeverCutByAResetWhenTheKeepAliveEnds) {
    if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs python3";
    peer::Process p(kRelayWithTun);
    ASSERT_TRUE(p.ok());
    ASSERT_FALSE(p.netns().empty());
    int connects = connect_calls;
    RelayRun httpd(p, broker_url(p), nullptr,
                   "server.max-keep-alive-idle = 1\n");
    const size_t body = 1 << 20;
    httpd.dir.write("www/big.bin", std::string(body, 'b'));
    std::string addr = tunnel_address_once_linked(connects);
    ASSERT_FALSE(addr.empty()) << read_file(httpd.dir.file("error.log"));
    // Prints the body's bytes received before the end of the stream, and
    // "reset" when the stream ended with one.
    httpd.dir.write("slow_reader.py", R"(import socket, sys, time
addr, port, half = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
s = socket.create_connection((addr, port), timeout=60)
s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: relay\r\n\r\n")
if half:
    s.shutdown(socket.SHUT_WR)
data, end = b"", ""
try:
    while True:
        b = s.recv(4096)
        if not b:
            break
        data += b
        time.sleep(0.05)
except ConnectionResetError:
    end = " reset"
head = data.find(b"\r\n\r\n")
print(str(len(data) - head - 4 if head >= 0 else -1) + end)
)");
    struct Row {
        const char *what;
        const char *half;
    } rows[] = {
        {"the client half-closes after its request", "1"},
        {"the keep-alive idle runs out while the client still reads", "0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::string got = run("ip netns exec " + p.netns() + " python3 " + httpd.dir.file("slow_reader.py") + " " +
                              addr + " " + std::to_string(httpd.port) + " " + row.half + " 2>&1");
        while (!got.empty() && got.back() == '\n') got.pop_back();
        EXPECT_EQ(got, std::to_string(body)) << read_file(httpd.dir.file("error.log")).substr(0, 4000);
    }
}

namespace {

// n connections from source, an address of the relay's side, to the
// server's tunnel address, each sending request with a receive buffer of
// 2 KiB and never reading. Made by a thread of their own inside the relay's
// namespace (the sockets stay there); the caller closes them. Empty when one
// could not be made.
std::vector<int> never_reading_relay_gets(const std::string &netns, const std::string &source,
                                          const std::string &target, int port, const std::string &req, int n) {
    std::vector<int> fds;
    bool ok = true;
    std::thread([&] {
        int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            if (ns >= 0) close(ns);
            ok = false;
            return;
        }
        close(ns);
        for (int i = 0; i < n && ok; i++) {
            int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int small = 2048;
            sockaddr_in6 from{}, to{};
            from.sin6_family = to.sin6_family = AF_INET6;
            to.sin6_port = htons((uint16_t)port);
            ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) == 0 &&
                 inet_pton(AF_INET6, source.c_str(), &from.sin6_addr) == 1 &&
                 inet_pton(AF_INET6, target.c_str(), &to.sin6_addr) == 1 &&
                 bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)) == 0 &&
                 connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0 &&
                 send(fd, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size();
            if (fd >= 0) fds.push_back(fd);
        }
    }).join();
    if (!ok) {
        for (int fd : fds) close(fd);
        fds.clear();
    }
    return fds;
}

} // namespace

// Clients of the relay's side have every slot with responses of a large
// file each (one /64 with all 16, or two with 8 each), or with bodies they
// trickle. The owner comes through the relay from another /64, a given time
// after the crowd began, or, when the crowd's responses must not be cut
// while nobody waits, once the slow window has passed. A client beyond its
// share gives its slots up to the owner whatever its rate; a response its
// client takes nothing of, or a body trickled, gives its slot up whatever
// the share; a response its client takes at 1.6 KB a second, within its
// client's share, is never cut for the owner. A connection that gave its
// slot up unanswered ends with a reset, so that the stack keeps nothing of
// it for a client that never reads (also when it answered a request in full
// before).
TEST_F(RelayServer, ResponsesTheirRelayClientsDoNotTakeGiveTheirSlotsUpWhenTheOwnerWaits) {
    if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
    signal(SIGPIPE, SIG_IGN);
    ProbedRelay relay;
    // The crowd's addresses are of the relay's /64 and of another; the
    // owner's of a third.
    const std::string owner = kOwner, crowd_source = "2001:db8:1:2::301", other_source = "2001:db8:1:4::301";
    ASSERT_NO_FATAL_FAILURE(relay.start({owner + "/64", crowd_source + "/64", other_source + "/64"},
                                        "server.max-keep-alive-idle = 120\n"));
    const peer::Process &p = relay.p;
    RelayRun &httpd = *relay.httpd;
    const std::string &addr = relay.addr;
    // Far more than the socket buffers on both sides hold.
    httpd.dir.write("www/large.bin", "");
    std::filesystem::resize_file(httpd.dir.file("www/large.bin"), 64 * 1048576);
    const std::string trickled_post = "POST /echo HTTP/1.1\r\nHost: relay\r\nContent-Length: 1000000\r\n\r\n";

    struct Row {
        const char *what;
        std::vector<std::pair<std::string, int>> crowd; // sources and counts
        std::string request;
        size_t read_each_quarter_second; // bytes of each response taken every 250 ms
        bool trickles;                   // a byte of the body every 200 ms instead
        int arrive_ms;                   // when the owner comes; 0: after the slow window
        bool owner_answered;             // within 8 s, else not within 4 s
    } rows[] = {
        {"nothing taken of a response that follows one answered in full",
         {{crowd_source, 16}}, get("/hello") + get("/large.bin"), 0, false, 0, true},
        {"1.6 KB a second taken of each response, 8 from each of two /64s",
         {{crowd_source, 8}, {other_source, 8}}, get("/large.bin"), 400, false, 0, false},
        {"nothing taken from one /64, the owner 1 s after the crowd began",
         {{crowd_source, 16}}, get("/large.bin"), 0, false, 1000, true},
        {"nothing taken, 8 from each of two /64s, the owner 1 s after the crowd began",
         {{crowd_source, 8}, {other_source, 8}}, get("/large.bin"), 0, false, 1000, true},
        {"1,000 bytes a second taken of each response from one /64, the owner 12 s after the crowd began",
         {{crowd_source, 16}}, get("/large.bin"), 250, false, 12000, true},
        {"trickled bodies, 8 from each of two /64s, the owner 1 s after the crowd began",
         {{crowd_source, 8}, {other_source, 8}}, trickled_post, 0, true, 1000, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const auto began = std::chrono::steady_clock::now();
        std::vector<int> crowd;
        for (const auto &[source, n] : row.crowd) {
            std::vector<int> some = never_reading_relay_gets(p.netns(), source, addr, httpd.port, row.request, n);
            ASSERT_EQ(some.size(), (size_t)n) << "could not connect from the relay's namespace";
            crowd.insert(crowd.end(), some.begin(), some.end());
        }
        const connection_state busy = row.trickles ? CON_STATE_READPOST : CON_STATE_WRITE;
        ASSERT_TRUE(eventually([&] { return waiting_in({{"relay", 1}}, busy) >= MAX_LIVE_CONNECTIONS; }, 60))
            << "the crowd never took every slot";
        std::atomic<bool> stop{false}, broken{false};
        std::thread reader([&] {
            std::vector<char> b(std::max<size_t>(row.read_each_quarter_second, 1));
            while ((row.read_each_quarter_second > 0 || row.trickles) && !stop) {
                for (int fd : crowd) {
                    const ssize_t n = row.trickles ? send(fd, "b", 1, MSG_NOSIGNAL | MSG_DONTWAIT)
                                                   : recv(fd, b.data(), b.size(), MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) broken = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(row.trickles ? 200 : 250));
            }
        });
        if (row.arrive_ms == 0) {
            // With nobody waiting, a response waits for its client beyond the
            // slow window.
            std::this_thread::sleep_for(std::chrono::milliseconds(SLOW_WINDOW_MS + 1000));
            EXPECT_EQ(waiting_in({{"relay", 1}}, CON_STATE_WRITE), (size_t)MAX_LIVE_CONNECTIONS)
                << "a response gave its slot up while nobody waited";
        } else {
            std::this_thread::sleep_until(began + std::chrono::milliseconds(row.arrive_ms));
        }
        const double arrived = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (row.owner_answered) {
            // The bound the owner is promised.
            double took = 0;
            EXPECT_EQ(relay.fetch_hello(owner, 8, &took), "hello\n") << "no answer within 8 s";
            std::cout << "[ figures  ] " << row.what << ": owner came " << arrived << " s after the crowd, answered in "
                      << took << " s" << std::endl;
            // The connection that gave its slot up was reset: its client
            // hears of the end at once, though the response's bytes before
            // the end never went (a close would have its end wait behind
            // them).
            if (!row.trickles)
                EXPECT_TRUE(eventually(
                    [&] {
                        for (int fd : crowd) {
                            pollfd pf{fd, 0, 0};
                            if (poll(&pf, 1, 0) == 1 && (pf.revents & (POLLERR | POLLHUP))) return true;
                        }
                        return false;
                    },
                    30))
                    << "no connection of the crowd was reset";
        } else {
            // A slot would be reclaimed within a second or two of the
            // owner's coming.
            EXPECT_NE(relay.fetch_hello(owner, 4), "hello\n")
                << "a response cut though its client took it fast enough";
            EXPECT_EQ(waiting_in({{"relay", 1}}, CON_STATE_WRITE), (size_t)MAX_LIVE_CONNECTIONS);
            EXPECT_FALSE(broken) << "a response whose client took it fast enough was ended";
        }
        stop = true;
        reader.join();
        for (int fd : crowd) close(fd);
        EXPECT_TRUE(eventually([] { return live_connections() == 0; }, 60)) << "the crowd's connections stayed";
    }
}

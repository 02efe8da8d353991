// Connections end to end: request bodies in memory and in temporary files,
// the connection limit, idle limits, descriptor numbers above 128, and both
// kinds of listening socket.

#include <fcntl.h>
#include <sys/resource.h>

#include <vector>

#include "tests/webserver/httpd_fixture.h"

using namespace httpd_test;

namespace {

std::string body_of(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 7 + i / 13) % 26);
    return s;
}

std::string echo_answer(const std::string &body, int files) {
    unsigned long long sum = testhandler_checksum(body.data(), body.size(), TESTHANDLER_CHECKSUM_START);
    return "length=" + std::to_string(body.size()) + " files=" + std::to_string(files) + " sum=" + std::to_string(sum) +
           "\n";
}

TEST(RequestBody, StoredInMemoryOrTemporaryFilesAndRemovedAfterwards) {
    RunningHttpd httpd;
    struct Case {
        const char *name;
        size_t size;
        int files; // temporary files that held the body
    } cases[] = {
        {"64 KiB stays in memory", 65536, 0},
        {"one byte more goes to a file", 65537, 1},
        {"2.5 MiB fills three files of about 1 MiB", 5 * 1048576 / 2, 3},
        {"6 MiB", 6 * 1048576, 6},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string body = body_of(k.size);
        Client c(httpd.port);
        ASSERT_TRUE(c.send_all("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body));
        Client::Response r = c.response();
        EXPECT_EQ(r.status, 200);
        if (k.files <= 1) {
            EXPECT_EQ(r.body, echo_answer(body, k.files));
        } else {
            // A piece is never split, so a file may hold a little more than
            // 1 MiB and the count may be one lower.
            EXPECT_TRUE(r.body == echo_answer(body, k.files) || r.body == echo_answer(body, k.files - 1)) << r.body;
        }
        // Keep-alive goes on after a body.
        ASSERT_TRUE(c.send_all(get("/hello")));
        EXPECT_EQ(c.response().body, "hello\n");
    }
    httpd.stop();
    EXPECT_EQ(httpd.upload_files(), 0u) << "temporary upload files left behind";
}

TEST(RequestBody, BodyInSeveralWritesAndAClientThatVanishesMidway) {
    RunningHttpd httpd;
    std::string body = body_of(200000);
    {
        Client c(httpd.port);
        ASSERT_TRUE(c.send_all("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 200000\r\n\r\n"));
        for (size_t off = 0; off < body.size(); off += 30000) {
            ASSERT_TRUE(c.send_all(body.substr(off, 30000)));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(c.response().body, echo_answer(body, 1));
    }
    {
        Client c(httpd.port);
        ASSERT_TRUE(c.send_all("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 200000\r\n\r\n" + body.substr(0, 90000)));
    }
    // The server is still there and the half body's file is gone.
    Client c(httpd.port);
    ASSERT_TRUE(c.send_all(get("/hello")));
    EXPECT_EQ(c.response().status, 200);
    httpd.stop();
    EXPECT_EQ(httpd.upload_files(), 0u);
}

double process_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_stime.tv_sec +
           ((double)ru.ru_utime.tv_usec + (double)ru.ru_stime.tv_usec) / 1e6;
}

TEST(ConnectionLimit, SeventeenthWaitsWithoutLoadAndIsServedWhenOneEnds) {
    // The held connections must not end by their idle limit meanwhile.
    RunningHttpd httpd("server.max-keep-alive-idle = 120\n");
    for (bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay socket" : "direct socket");
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < MAX_LIVE_CONNECTIONS; i++) {
            held.push_back(std::make_unique<Client>(httpd.port, relay));
            ASSERT_TRUE(held.back()->send_all(get("/hello")));
            ASSERT_EQ(held.back()->response().status, 200);
        }
        Client waiting(httpd.port, relay, 3);
        ASSERT_TRUE(waiting.ok()) << "the listen queue takes the 17th";
        ASSERT_TRUE(waiting.send_all(get("/hello")));

        double before = process_cpu_seconds();
        Client::Response none = waiting.response(); // waits out its 3-second limit
        double used = process_cpu_seconds() - before;
        EXPECT_EQ(none.status, 0) << "answered while 16 connections were live";
        EXPECT_LT(used, 1.0) << "the server spun while the 17th waited";

        held.front().reset();
        timeval tv{15, 0};
        setsockopt(waiting.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        Client::Response r = waiting.response();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hello\n");
    }
}

TEST(IdleLimits, SlowHeadersAndIdleKeepAliveConnectionsAreClosed) {
    RunningHttpd httpd("server.max-read-idle = 2\nserver.max-keep-alive-idle = 1\n");
    {
        // A byte every half second never completes a header in time.
        Client c(httpd.port);
        std::string req = get("/hello", "X-Dribble: " + std::string(60, 'd') + "\r\n");
        bool cut = false;
        for (char ch : req) {
            if (!c.send_all(std::string(1, ch))) {
                cut = true;
                break;
            }
            pollfd p{c.fd, POLLIN, 0};
            if (poll(&p, 1, 500) == 1) {
                cut = c.closed_by_server();
                break;
            }
        }
        EXPECT_TRUE(cut) << "a dribbling client held its slot";
    }
    {
        Client c(httpd.port);
        ASSERT_TRUE(c.send_all(get("/hello")));
        EXPECT_EQ(c.response().status, 200);
        EXPECT_TRUE(c.closed_by_server()) << "an idle keep-alive connection stayed open";
    }
}

TEST(Descriptors, SystemDescriptorsAbove128AreNeverTakenForRelaySockets) {
    std::vector<int> filler;
    for (int i = 0; i < 200; i++) filler.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    {
        RunningHttpd httpd;
        for (bool relay : {false, true}) {
            SCOPED_TRACE(relay ? "relay socket" : "direct socket");
            for (int i = 0; i < 3; i++) {
                Client c(httpd.port, relay);
                ASSERT_TRUE(c.send_all(get("/index.txt") + get("/hello")));
                EXPECT_EQ(c.response().body, "served file\n");
                EXPECT_EQ(c.response().body, "hello\n");
            }
            Client c(httpd.port, relay);
            std::string body = body_of(300000);
            ASSERT_TRUE(c.send_all("PUT /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 300000\r\n\r\n" + body));
            EXPECT_EQ(c.response().body, echo_answer(body, 1));
        }
    }
    for (int fd : filler) close(fd);
}

TEST(Response, DirectoryRedirectConditionalAndErrorPage) {
    RunningHttpd httpd;
    std::filesystem::create_directories(httpd.dir.file("www/sub"));
    Client c(httpd.port);

    ASSERT_TRUE(c.send_all(get("/sub?x=1")));
    Client::Response redirect = c.response();
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.header("Location"), "http://test/sub/?x=1");

    ASSERT_TRUE(c.send_all(get("/index.txt")));
    Client::Response file = c.response();
    ASSERT_EQ(file.status, 200);
    ASSERT_FALSE(file.header("ETag").empty());

    struct Case {
        const char *name;
        std::string extra;
        int status;
    } cases[] = {
        {"matching ETag", "If-None-Match: " + file.header("ETag") + "\r\n", 304},
        {"same Last-Modified", "If-Modified-Since: " + file.header("Last-Modified") + "\r\n", 304},
        {"Last-Modified with a suffix", "If-Modified-Since: " + file.header("Last-Modified") + "; length=12\r\n", 304},
        {"older date", "If-Modified-Since: Mon, 01 Jan 1990 00:00:00 GMT\r\n", 200},
        {"other ETag", "If-None-Match: \"other\"\r\n", 200},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(c.send_all(get("/index.txt", k.extra)));
        Client::Response r = c.response();
        EXPECT_EQ(r.status, k.status);
        if (k.status == 304) {
            EXPECT_EQ(r.header("Content-Length"), "");
        }
    }

    ASSERT_TRUE(c.send_all(get("/nothing-here")));
    Client::Response missing = c.response();
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("Content-Type"), "text/html");
    EXPECT_NE(missing.body.find("<title>404 - Not Found</title>"), std::string::npos) << missing.body;
}

TEST(Response, HttpOneZeroKeepAliveAndKeepAliveRequestLimit) {
    RunningHttpd httpd("server.max-keep-alive-requests = 2\n");
    Client c(httpd.port);
    ASSERT_TRUE(c.send_all(get("/hello")));
    Client::Response first = c.response();
    EXPECT_EQ(first.header("Connection"), "") << "HTTP/1.1 keep-alive needs no header";
    EXPECT_EQ(first.header("Server"), "twkhttpd/1.4.19");
    ASSERT_TRUE(c.send_all(get("/hello")));
    EXPECT_EQ(c.response().status, 200);
    ASSERT_TRUE(c.send_all(get("/hello")));
    EXPECT_EQ(c.response().header("Connection"), "close") << "the third request passes the limit of 2";
    EXPECT_TRUE(c.closed_by_server());

    Client old(httpd.port);
    ASSERT_TRUE(old.send_all("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    Client::Response r = old.response();
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.header("Connection"), "keep-alive");
}

TEST(Clients, CurlOverTheDirectAndTheRelaySocket) {
    if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    RunningHttpd httpd;
    for (const std::string host : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(host);
        std::string out = httpd.dir.file("curl.out");
        std::string cmd = "curl -sS -g -o " + out + " -w '%{http_code}' http://" + host + ":" +
                          std::to_string(httpd.port) + "/index.txt > " + httpd.dir.file("code.txt");
        ASSERT_EQ(system(cmd.c_str()), 0);
        EXPECT_EQ(read_file(httpd.dir.file("code.txt")), "200");
        EXPECT_EQ(read_file(out), "served file\n");
    }
}

} // namespace

// The decision made when a request header is complete, before any body:
// curl's "Expect: 100-continue" uploads are stored, a refused request is
// answered at once without its body being read, and clients that trickle
// bodies without credentials cannot keep the server's connections.

#include <atomic>
#include <random>
#include <thread>

#include "tests/webserver/modules/postfile_support.h"
#include "tests/webserver/modules/webdav_fixture.h"

namespace modules_test {
namespace {

// Drives one shared server, built from the WebDAV settings plus a password rule on /private/, and
// checks both what the client is told and what ends up on disk. The upload test goes through curl
// by way of curl_raw and statuses, because the interim 100 response has to be seen. The other two
// tests write raw requests on sockets, so they can announce a body and then hold it back. The
// server and its folder live for the whole suite, so files stored by one test are still there in
// the next and each test uses names of its own.
const char GATE_CONFIG[] =
    "dir-listing.activate = \"enable\"\n"
    "postfile.dir = \"enable\"\n"
    "auth.backend = \"plain\"\n"
    "auth.backend.plain.userfile = \"ALIAS/users\"\n"
    "auth.require = ( \"/private/\" => ( \"method\" => \"basic\", \"realm\" => \"Private\", \"require\" => "
    "\"valid-user\" ) )\n";

// Ends in its own CRLF, so it can be placed straight between two other header lines of a
// hand-written request.
const char ALICE_HEADER[] = "Authorization: Basic YWxpY2U6d29uZGVy\r\n"; // alice:wonder

// Holds one server for all tests of the suite. Each test first asserts httpd->started, since
// requests to a server that failed to start would only give misleading errors.
struct GateTest : ::testing::Test {
    static ModulesHttpd *httpd;
    static void SetUpTestSuite() {
        httpd = new ModulesHttpd(std::string(WEBDAV_CONFIG) + GATE_CONFIG,
                                 [](ModulesHttpd &h) {
                                     // The user file holds a single account, so alice:wonder is
                                     // the one pair that can satisfy "valid-user" under /private/.
                                     h.dir.write("users", "alice:wonder\n");
                                     h.put("open/keep.txt", "keep");
                                     h.put("private/keep.txt", "keep");
                                 },
                                 true);
    }
    static void TearDownTestSuite() {
        delete httpd;
        httpd = nullptr;
    }
    // Takes a path without its leading slash, which is why callers holding a URL path pass
    // substr(1): "/open/big.bin" becomes www/open/big.bin.
    std::string www(const std::string &rel) const { return httpd->dir.file("www/" + rel); }
};
ModulesHttpd *GateTest::httpd = nullptr;

// A fixed seed gives the same bytes on every run, so a failure can be repeated. Any byte value can
// occur, NUL included, so the result must be handled by its size and not as a C string.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = (char)(gen() & 0xff);
    return s;
}

// curl's whole output with -i: every response's header block, the interim
// ones included, then the final body.
std::string curl_raw(const std::vector<std::string> &args, const std::string &url) {
    // curl by default waits only briefly for 100 Continue and then sends the body anyway. The 30
    // second wait keeps it from giving up early when the server is merely slow, and --max-time
    // ends a request that hangs.
    std::string cmd = "curl -s -i --max-time 60 --expect100-timeout 30";
    // The command runs through a shell, and arguments such as "Expect: 100-continue" contain
    // blanks, so each must be quoted.
    for (const auto &a : args) cmd += " " + shell_quote(a);
    cmd += " " + shell_quote(url);
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    // An empty result yields no statuses, which matches no row of the table, so a failed popen
    // shows up as a test failure.
    if (f == nullptr) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// The status codes of the responses in curl_raw's output, in order.
std::vector<int> statuses(const std::string &out) {
    std::vector<int> s;
    // The 9 is the length of "HTTP/1.1 ", so atoi starts at the code and the search resumes behind
    // the match. A match counts only at the start of the output or after a newline, which leaves
    // out the same text in the middle of a line. A 100 block followed by a 201 block gives {100,
    // 201}.
    for (size_t p = 0; (p = out.find("HTTP/1.1 ", p)) != std::string::npos; p += 9)
        if (p == 0 || out[p - 1] == '\n') s.push_back(std::atoi(out.c_str() + p + 9));
    return s;
}

TEST_F(GateTest, CurlUploadsThatWaitForContinueAreStored) {
    ASSERT_TRUE(httpd->started);
    // The 17 extra bytes give 3145745, so the size is no multiple of a round block size and a lost
    // or repeated tail would show.
    const std::string big = random_bytes(3 * 1048576 + 17, 1), small = "ten bytes\n";
    write_file(httpd->dir.file("big.bin"), big);
    write_file(httpd->dir.file("small.txt"), small);
    const std::string big_file = httpd->dir.file("big.bin"), small_file = httpd->dir.file("small.txt");
    const std::vector<std::string> expect = {"-H", "Expect: 100-continue"}, alice = {"-u", "alice:wonder"};
    // A null data pointer marks a refused upload, whose target must not exist afterwards. The rows
    // run in order and depend on it: the first upload to /private/big.bin creates the file (201),
    // the next one replaces it (200).
    struct Row {
        std::vector<std::string> args;
        std::string path;
        const std::string *data;
        std::vector<int> statuses;
        const char *why;
    } rows[] = {
        {{"-T", big_file}, "/open/big.bin", &big, {100, 201}, "curl asks to wait on its own for a large file"},
        {{"-T", small_file, "-H", "Expect: 100-continue"}, "/open/small.txt", &small, {100, 201}, "asked for"},
        {{"-T", big_file, "-u", "alice:wonder"}, "/private/big.bin", &big, {100, 201}, "with credentials"},
        {{"-T", big_file, "-u", "alice:wonder"}, "/private/big.bin", &big, {100, 200}, "over an existing file"},
        {{"-X", "PUT", "--data-binary", "@" + big_file, "-H", "Transfer-Encoding: chunked", "-H",
          "Expect: 100-continue"},
         "/open/chunked.bin",
         &big,
         {100, 200},
         "a chunked body streamed by the WebDAV module (which answers 200)"},
        {{"-T", big_file}, "/private/refused.bin", nullptr, {401}, "no credentials: the final status at once"},
        {{"-T", big_file, "-u", "alice:wrong"}, "/private/refused.bin", nullptr, {401}, "a wrong password"},
        {{"-T", small_file, "-H", "Expect: 100-continue"}, "/open/missing/small.txt", nullptr, {403},
         "refused by the WebDAV module's own checks (no folder for the file)"},
        {{"-X", "PUT", "--data-binary", "@" + big_file, "-H", "Transfer-Encoding: chunked", "-H",
          "Expect: 100-continue"},
         "/private/refused.bin",
         nullptr,
         {401},
         "a refused chunked body"},
    };
    for (const Row &row : rows) {
        std::string out = curl_raw(row.args, httpd->url(row.path));
        // The whole list is compared, so a refused upload that was first told to continue would
        // give {100, 401} and fail against {401}.
        EXPECT_EQ(statuses(out), row.statuses) << row.path << ": " << row.why << "\n" << out.substr(0, 400);
        if (row.data) {
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of random
            // bytes.
            EXPECT_TRUE(read_file(www(row.path.substr(1))) == *row.data) << row.path << ": " << row.why;
        } else {
            EXPECT_FALSE(exists(www(row.path.substr(1)))) << row.path << ": " << row.why;
        }
    }
}

// A head announcing a large body and the first bytes of it: the answer must
// come without the rest, and the server must close.
TEST_F(GateTest, RefusedRequestIsAnsweredWithoutItsBody) {
    ASSERT_TRUE(httpd->started);
    using postfile_test::multipart_type;
    // Announces 100 MiB, of which each row sends only 4096 bytes. A server that waited for the
    // rest would never answer.
    const std::string length = "Content-Length: 104857600\r\n";
    // Every piece of extra must end in CRLF itself, as the last "\r\n" added here is the blank
    // line that closes the head. The chunked row is written out by hand because this helper always
    // adds a Content-Length.
    auto head = [&](const std::string &method, const std::string &path, const std::string &extra) {
        return method + " " + path + " HTTP/1.1\r\nHost: test\r\n" + length + extra + "\r\n";
    };
    struct Row {
        std::string head;
        const char *why;
    } rows[] = {
        {head("PUT", "/private/never.bin", ""), "PUT"},
        {head("PUT", "/private/never.bin", "Expect: 100-continue\r\n"), "PUT waiting for 100 Continue"},
        {head("PUT", "/private/never.bin", "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n"), "PUT, wrong password"},
        {head("POST", "/private/", "Content-Type: " + multipart_type() + "\r\n"), "upload form"},
        {head("POST", "/private", "Content-Type: application/x-www-form-urlencoded\r\n"), "delete form"},
        {head("PROPFIND", "/private/", "Depth: 0\r\n"), "PROPFIND with a body"},
        {head("PROPPATCH", "/private/keep.txt", ""), "PROPPATCH"},
        {head("LOCK", "/private/keep.txt", ""), "LOCK"},
        {head("MKCOL", "/private/new", ""), "MKCOL with a body"},
        {"PUT /private/never.bin HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n", "chunked PUT"},
    };
    for (const Row &row : rows) {
        httpd_test::Client c(httpd->port);
        ASSERT_TRUE(c.send_all(row.head + std::string(4096, 'x'))) << row.why;
        httpd_test::Client::Response r = c.response();
        EXPECT_EQ(r.status, 401) << row.why << ": " << r.status_line;
        EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Private\"") << row.why;
        EXPECT_TRUE(c.closed_by_server()) << row.why;
    }
    // Checked after all rows, so an effect of any of them is caught, including a change to
    // keep.txt by the methods that name it.
    EXPECT_FALSE(exists(www("private/never.bin")));
    EXPECT_FALSE(exists(www("private/new")));
    EXPECT_EQ(read_file(www("private/keep.txt")), "keep");
}

// As many clients as the server has connections trickle bodies without
// credentials; a client with credentials is still served.
TEST_F(GateTest, TricklingBodiesWithoutCredentialsCannotHoldTheConnections) {
    ASSERT_TRUE(httpd->started);
    const int slow_count = 16;
    std::vector<std::unique_ptr<httpd_test::Client>> slow;
    for (int i = 0; i < slow_count; i++) {
        slow.push_back(std::make_unique<httpd_test::Client>(httpd->port, false, 30));
        // Each client announces 1 MiB and sends one byte. At one more byte every 50 ms the body
        // would take over 14 hours, so a server that read it to the end would keep the connection
        // occupied.
        ASSERT_TRUE(slow.back()->send_all("PUT /private/slow" + std::to_string(i) +
                                          ".bin HTTP/1.1\r\nHost: test\r\nContent-Length: 1048576\r\n\r\nx"));
    }
    // A byte to each slow client's connection every 50 ms until the served
    // request is answered (bounded all the same).
    std::atomic<bool> stop{false};
    std::vector<int> fds;
    for (auto &c : slow) fds.push_back(c->fd);
    std::thread trickle([&] {
        // 1200 rounds of 50 ms bound the thread to about a minute even if stop is never set.
        for (int round = 0; round < 1200 && !stop; round++) {
            // The server may already have closed some of these connections. MSG_NOSIGNAL turns
            // that into an ignored error instead of a SIGPIPE that would end the test program, and
            // MSG_DONTWAIT keeps one full socket from holding up the others.
            for (int fd : fds) send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    httpd_test::Client good(httpd->port, false, 30);
    ASSERT_TRUE(good.send_all(std::string("PUT /private/good.txt HTTP/1.1\r\nHost: test\r\n") + ALICE_HEADER +
                              "Content-Length: 4\r\n\r\ngood"));
    httpd_test::Client::Response r = good.response();
    stop = true;
    // The thread uses stop and fds by reference and the sockets owned by slow, so it has to end
    // before any of them goes away.
    trickle.join();
    EXPECT_EQ(r.status, 201) << r.status_line;
    EXPECT_EQ(read_file(www("private/good.txt")), "good");
    for (auto &c : slow) EXPECT_EQ(c->response().status, 401);
    for (int i = 0; i < slow_count; i++) EXPECT_FALSE(exists(www("private/slow" + std::to_string(i) + ".bin")));
}

} // namespace
} // namespace modules_test

// The Bonjour redirector over real sockets on loopback: what each kind of
// client gets, a slow client beside fast ones, the idle limit and the limit
// on a whole head, a full client table, no local address, and that a request
// never reaches the log.

#include "Classes/BonjourPublishing.h"
#include "Classes/NodeName.h"
#include "Classes/RedirectLineReader.h"
#include "Classes/Redirector.h"
#include "Classes/ServedPorts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <regex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tarn;
using Verdict = RedirectLineReader::Verdict;

namespace {

// The strings in `reads` reach the reader as separate calls, so a row can place a split anywhere,
// even between a carriage return and its line feed. The expected verdict is the last one the row
// reaches, not one per read.
struct LineCase {
    const char *why;
    std::vector<std::string> reads;
    bool ends; // the stream ends after the reads
    Verdict expected;
};

// The reader decides by counting the characters of a line, line ending included. "\r\n" and "x\n"
// count two and are answered, "\n" counts one and is not. The end of the stream counts as one more
// character, so "x" then the end makes two and is answered, while "xy" then the end makes three
// and is closed.
TEST(RedirectLineReader, AnswersAtTheFirstLineOfTwoCharacters) {
    // With the one character that ends a line, 2,047 makes the 2,048 the full-buffer rows speak
    // of. A carriage return as character 2,047 is cut off from its line feed, which then counts
    // one; "\r\n" arriving after 2,047 others is still a line of two.
    const std::string full(2047, 'a');
    const std::vector<LineCase> cases = {
        {"a request head ends in its blank line", {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"}, false, Verdict::Answer},
        {"the blank line split over reads", {"GET / HTTP/1.1\r\n", "\r", "\n"}, false, Verdict::Answer},
        {"one character and a line feed count two", {"x\n"}, false, Verdict::Answer},
        {"a line feed alone counts one", {"\n"}, false, Verdict::More},
        {"a line feed alone, then the end", {"\n"}, true, Verdict::Close},
        {"one character, then the end, counts two", {"x"}, true, Verdict::Answer},
        {"two characters, then the end, count three", {"xy"}, true, Verdict::Close},
        {"nothing, then the end", {}, true, Verdict::Close},
        {"request line only", {"GET / HTTP/1.1\r\n"}, false, Verdict::More},
        {"a full buffer ends a line of 2,048; its line feed is a line of one", {full, "\n"}, false, Verdict::More},
        {"the carriage return fills the buffer, its line feed stands alone", {std::string(2046, 'a') + "\r\n"},
         false, Verdict::More},
        {"after a full line the blank line still counts", {full + "\r\n"}, false, Verdict::Answer},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.why);
        // A new reader per row, since characters counted so far would otherwise carry into the
        // next row.
        RedirectLineReader reader;
        // Starting at More lets the row without reads go straight to the end of the stream.
        Verdict v = Verdict::More;
        for (const std::string &r : c.reads) {
            v = reader.feed(r);
            // Feeding stops at the first decision, so a reader that decides too early fails the
            // row instead of being put right by a later read.
            if (v != Verdict::More) break;
        }
        // The end is reported only to a reader that is still undecided, as a connection already
        // answered or closed has no further use for it.
        if (v == Verdict::More && c.ends) v = reader.end();
        EXPECT_EQ(v, c.expected);
    }
}

// The time is an argument of the reply, so the whole text can be compared byte for byte, the Date
// header included.
TEST(RedirectorReply, RedirectsToTheNodeOrSaysUnavailable) {
    // 1,765,800,000 seconds are 20,437 and a half days after the start of 1970, which gives noon
    // GMT in the expected headers.
    const std::time_t when = 1765800000; // a Monday
    const std::string moved = Redirector::reply(std::string("192.0.2.7"), 8080, "node01", when);
    EXPECT_EQ(moved, "HTTP/1.1 301 Moved Permanently\r\nDate: Mon, 15 Dec 2025 12:00:00 GMT\r\n"
                     "Location: http://192.0.2.7:8080/node01/\r\nConnection: close\r\n\r\n");
    // Without an address there is nowhere to point to: the port and node name are passed all the
    // same, but no Location header may appear.
    const std::string none = Redirector::reply(std::nullopt, 8080, "node01", when);
    EXPECT_EQ(none, "HTTP/1.1 503 Service Unavailable\r\nDate: Mon, 15 Dec 2025 12:00:00 GMT\r\n"
                    "Connection: close\r\n\r\n");
}

// The lengths sit on both sides of each limit: 5 and 6 characters, 32 and 33. The names with a
// forbidden character are 7 bytes long, so their length cannot be what refuses them.
TEST(NodeName, LettersDigitsAndDashesSixToThirtyTwo) {
    struct Row {
        std::string name;
        bool ok;
    };
    // The literal with the two escaped bytes is split in two because a hex escape takes in as many
    // hex digits as follow, and "de01" would be read as part of it.
    const Row rows[] = {{"node01", true},           {"a-b-c-", true},   {std::string(32, 'z'), true},
                        {std::string(33, 'z'), false}, {"node1", false}, {"node 01", false},
                        {"node/01", false},          {"node.01", false}, {"n\xc3\xb6" "de01", false},
                        {"MyStorage", true}};
    for (const Row &r : rows) EXPECT_EQ(isValidNodeName(r.name), r.ok) << r.name;
}

// ---- over sockets ----

struct Conn {
    // A value of -1 means not connected. The destructor, the move and the tests rely on it.
    int fd = -1;
    // A refused connection leaves `fd` at -1 and fails nothing here, so a test can also use it to
    // show that no one listens on a port.
    explicit Conn(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A connect succeeds once the system has queued the connection, before the server accepts
        // it. A client the server turns away therefore still gets a descriptor here and sees the
        // close later.
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd);
            // Cleared so that the destructor does not close the same number again, which might
            // belong to another socket by then.
            fd = -1;
        }
    }
    ~Conn() {
        if (fd >= 0) ::close(fd);
    }
    Conn(const Conn &) = delete;
    // Emptying the source leaves one owner per descriptor, so a growing vector of connections can
    // move them without closing them.
    Conn(Conn &&o) noexcept : fd(o.fd) { o.fd = -1; }
    // A failed assertion returns from this helper, not from the calling test. MSG_NOSIGNAL turns a
    // write to a closed connection into an error; without it SIGPIPE would end the test process.
    void send(const std::string &s) const { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // Everything up to the server's close (or 20 s of silence: a failure).
    std::string readToEnd() const {
        std::string out;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The wait starts afresh after each chunk. The marker makes a connection left open
            // differ from a close without a reply, which returns the empty string.
            if (::poll(&p, 1, 20000) <= 0) return out + "<no close>";
            char buf[1024];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // An orderly close and a reset both end the reading here, so a reply lost to a reset
            // shows up as missing text.
            if (n <= 0) return out;
            out.append(buf, size_t(n));
        }
    }
    // A socket polls as readable when data has come and also when the peer has closed. True
    // therefore means neither a reply nor a close has arrived so far.
    bool quiet() const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
};

struct RedirectorServer : ::testing::Test {
    // The callback in the configuration reads this member when it is called, so a test can change
    // it. The callback holds the fixture's pointer, and the redirectors are locals of the test
    // bodies, gone before the fixture.
    std::optional<std::string> address = "192.0.2.7";
    RedirectorConfig config() {
        RedirectorConfig c;
        // Port 0 lets the system pick a free port, which is why the tests ask the redirector for
        // its port after the start.
        c.port = 0;
        c.bindAddress = "127.0.0.1";
        c.localAddress = [this] { return address; };
        return c;
    }
    // The date is checked by its shape because the server uses the real time. Address, port 8080
    // and node01 are fixed in the pattern, so tests with another port must search the reply
    // themselves.
    static bool isRedirect(const std::string &reply) {
        static const std::regex shape("HTTP/1\\.1 301 Moved Permanently\r\n"
                                      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z][a-z] \\d{4} "
                                      "\\d\\d:\\d\\d:\\d\\d GMT\r\n"
                                      "Location: http://192\\.0\\.2\\.7:8080/node01/\r\n"
                                      "Connection: close\r\n\r\n");
        // The whole reply has to match, so trailing text such as the "<no close>" marker makes it
        // fail.
        return std::regex_match(reply, shape);
    }
};

TEST_F(RedirectorServer, EachKindOfClientGetsWhatItsLinesCallFor) {
    Redirector r(config());
    ASSERT_TRUE(r.start("node01"));
    struct Row {
        const char *why;
        std::string sent;
        bool endWrites; // the client shuts its side after sending
        bool redirected;
    };
    // Closing a TCP socket with unread input makes the system send a reset, which can discard a
    // reply still under way. The row with bytes after the blank line checks that the reply arrives
    // nonetheless.
    const Row rows[] = {
        {"a whole request head", "GET /x HTTP/1.1\r\nHost: phone.local:8082\r\n\r\n", false, true},
        {"bytes after the blank line do not reset the reply away", "GET / HTTP/1.1\r\n\r\nmore bytes\r\n", false,
         true},
        {"a character and a line feed", "x\n", false, true},
        {"one byte, then the end", "x", true, true},
        {"a line feed alone, then the end", "\n", true, false},
        {"a request line, then the end", "GET / HTTP/1.1\r\n", true, false},
        {"nothing, then the end", "", true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        Conn c(r.port());
        ASSERT_GE(c.fd, 0);
        if (!row.sent.empty()) c.send(row.sent);
        // Shutting down the write side sends the end of the stream but leaves the client able to
        // read what the server answers.
        if (row.endWrites) ::shutdown(c.fd, SHUT_WR);
        const std::string got = c.readToEnd();
        if (row.redirected) {
            EXPECT_TRUE(isRedirect(got)) << got;
        } else {
            EXPECT_EQ(got, "");
        }
    }
}

// The slow connection is open before the others and stays open throughout. A server that waited
// for it would leave the first fast client without an answer.
TEST_F(RedirectorServer, ASlowClientHoldsNobodyElseUp) {
    Redirector r(config());
    ASSERT_TRUE(r.start("node01"));
    Conn slow(r.port());
    slow.send("GET / HTTP/1.1\r\n");
    for (int i = 0; i < 20; ++i) {
        Conn fast(r.port());
        fast.send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(isRedirect(fast.readToEnd())) << "client " << i;
    }
    // Neither a reply nor a close has come, so serving twenty others did not disturb the
    // unfinished connection.
    EXPECT_TRUE(slow.quiet()) << "the slow client has not finished its head yet";
    slow.send("\r\n");
    EXPECT_TRUE(isRedirect(slow.readToEnd()));
}

TEST_F(RedirectorServer, AnIdleClientIsClosedAfterTheLimit) {
    RedirectorConfig c = config();
    // Short, so that the close falls well inside the 20 seconds that readToEnd waits.
    c.idleLimit = std::chrono::milliseconds(200);
    Redirector r(c);
    ASSERT_TRUE(r.start("node01"));
    Conn idle(r.port());
    idle.send("GET / HTTP/1.1\r\n");
    EXPECT_EQ(idle.readToEnd(), "") << "closed without a reply";
}

TEST_F(RedirectorServer, ATricklingClientIsClosedWhenItsHeadIsNotInInTime) {
    // Bytes come far more often than the idle limit allows for: only the
    // limit on the whole head can end the connection.
    RedirectorConfig c = config();
    c.idleLimit = std::chrono::minutes(10);
    c.headLimit = std::chrono::milliseconds(300);
    Redirector r(c);
    ASSERT_TRUE(r.start("node01"));
    Conn trickler(r.port());
    // Checked before the thread exists: leaving the test while a std::thread is still joinable
    // would terminate the process.
    ASSERT_GE(trickler.fd, 0);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        // The head is 424 characters, and at 50 ms apiece sending it takes over 21 seconds, far
        // past the 300 ms limit. No line feed follows the second line, so it cannot complete.
        const std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(400, 's');
        for (char ch : head) {
            if (done || ::send(trickler.fd, &ch, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // An EXPECT rather than an ASSERT, because the thread has to be joined below whatever the
    // outcome.
    EXPECT_EQ(trickler.readToEnd(), "") << "closed without a reply";
    // Set before the join so that the sender stops after its current pause instead of working
    // through the rest of the head.
    done = true;
    sender.join();

    // A client that sends its head at once is still served.
    Conn quick(r.port());
    quick.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(isRedirect(quick.readToEnd()));
}

TEST_F(RedirectorServer, WithoutALocalAddressTheServiceIsUnavailable) {
    address.reset();
    Redirector r(config());
    ASSERT_TRUE(r.start("node01"));
    Conn c(r.port());
    c.send("GET / HTTP/1.1\r\n\r\n");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the Date header after it varies.
    EXPECT_EQ(c.readToEnd().rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
}

TEST_F(RedirectorServer, TheClientPastAFullTableIsClosedAndTheOthersAreServed) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Both ends of a connection live in this process, so 1,100 clients can take 2,200 descriptors;
    // 64 more are left for everything else.
    const rlim_t need = 2 * 1100 + 64;
    if (lim.rlim_cur < need) {
        // A process may raise its soft limit as far as the hard limit without privileges. If that
        // is not enough, the test is skipped below.
        lim.rlim_cur = std::min(lim.rlim_max, need);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < need) GTEST_SKIP() << "needs " << need << " descriptors, the limit is " << lim.rlim_cur;

    // Walking 1,024 clients one by one may take longer than the idle and
    // head limits on a slow build; only the table's size is under test here.
    RedirectorConfig c = config();
    c.idleLimit = std::chrono::minutes(10);
    c.headLimit = std::chrono::minutes(10);
    Redirector r(c);
    ASSERT_TRUE(r.start("node01"));
    std::vector<Conn> clients;
    for (int i = 0; i < 1100; ++i) {
        clients.emplace_back(r.port());
        ASSERT_GE(clients.back().fd, 0);
    }
    // The table holds 1,024: the rest are closed as they are accepted.
    const auto closedByServer = [&] {
        int n = 0;
        for (Conn &c : clients) {
            pollfd p{c.fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) ++n;
        }
        return n;
    };
    int refused = closedByServer();
    // The closes arrive some time after the connects. The count is polled every 20 ms for up to
    // about 10 seconds, until it reaches 1,100 less 1,024, which is 76.
    for (int round = 0; refused < 76 && round < 500; ++round) {
        ::usleep(20000);
        refused = closedByServer();
    }
    EXPECT_EQ(refused, 76);
    int served = 0;
    for (Conn &c : clients) {
        if (!c.quiet()) {
            EXPECT_EQ(c.readToEnd(), "") << "closed without a reply";
            continue;
        }
        // A lone blank line counts two characters and is answered at once, the shortest request
        // that will do.
        c.send("\r\n");
        if (isRedirect(c.readToEnd())) ++served;
    }
    EXPECT_EQ(served, 1024);
}

TEST_F(RedirectorServer, NoRequestReachesTheLog) {
    char path[] = "/tmp/redirector-log-XXXXXX";
    const int logFd = ::mkstemp(path);
    ASSERT_GE(logFd, 0);
    // Flushed before the switch, or text already buffered would land in the captured file.
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(logFd, 2);
    {
        // The redirector lives in this block so that whatever it writes while it is destroyed is
        // captured too.
        Redirector r(config());
        ASSERT_TRUE(r.start("node01"));
        Conn c(r.port());
        // The path, the authorization value and the cookie each carry a text that is searched for
        // in the captured output.
        c.send("GET /private HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nCookie: SESSID=abc\r\n\r\n");
        EXPECT_TRUE(isRedirect(c.readToEnd()));
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    ::close(logFd);
    ::unlink(path);
    EXPECT_EQ(text.str().find("c2VjcmV0"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("SESSID"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("/private"), std::string::npos) << text.str();
}

// The redirect names the server's page port as the start gives it; a later
// start without one keeps it.
TEST_F(RedirectorServer, TheRedirectPointsAtThePagePortInUse) {
    struct Row {
        uint16_t serverPort;
        const char *location;
        const char *why;
    } rows[] = {
        {0, "Location: http://192.0.2.7:8080/node01/\r\n", "the usual page port"},
        {20480, "Location: http://192.0.2.7:20480/node01/\r\n", "a moved page port"},
        {0, "Location: http://192.0.2.7:20480/node01/\r\n", "a later start without a port keeps it"},
    };
    // One redirector serves all rows, so their order matters: the third row expects the port that
    // the second one set.
    Redirector r(config());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        // A port of 0 means that none is given.
        ASSERT_TRUE(r.start("node01", row.serverPort));
        Conn c(r.port());
        c.send("\r\n");
        const std::string reply = c.readToEnd();
        EXPECT_NE(reply.find(row.location), std::string::npos) << reply;
    }
}

TEST_F(RedirectorServer, OnePerProcessTakesALaterNodeAndRestartsAfterStop) {
    Redirector r(config());
    EXPECT_FALSE(r.start("bad node")) << "a node name that is not valid starts nothing";
    EXPECT_FALSE(r.running());
    ASSERT_TRUE(r.start("first1"));
    // The system picked this port, so finding the same number after the second start shows that
    // the listener was kept.
    const uint16_t port = r.port();
    ASSERT_TRUE(r.start("node01")) << "a later start while running keeps the listener";
    EXPECT_EQ(r.port(), port);
    {
        Conn c(port);
        c.send("\r\n");
        // The expected shape contains node01, so a redirect that still named first1 would fail.
        EXPECT_TRUE(isRedirect(c.readToEnd())) << "the redirect names the newest node";
    }
    r.stop();
    EXPECT_FALSE(r.running());
    EXPECT_LT(Conn(port).fd, 0) << "nothing listens after stop";
    ASSERT_TRUE(r.start("node01"));
    Conn c(r.port());
    c.send("\r\n");
    EXPECT_TRUE(isRedirect(c.readToEnd()));
}

// Four consecutive ports that nothing holds on any address, from a random
// base so that runs side by side rarely try the same ones.
int freeBaseOfFour() {
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        // The base lies between 20,000 and 59,999, so the last of the four is at most 60,002 and
        // fits a port number.
        const int base = 20000 + int(pick() % 40000);
        bool free = true;
        for (int i = 0; i < 4 && free; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            // The address stays zero, which is INADDR_ANY, so the bind fails when some address of
            // the machine already has the port in use.
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(base + i));
            free = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            ::close(fd);
        }
        if (free) return base;
    }
    // Zero says that no attempt found four free ports; the caller checks for it.
    return 0;
}

// The four ports are consecutive from the base, so 65532 is the highest base whose fourth port,
// 65535, still exists.
TEST(PortBase, MovesEveryPortTheAppListensOnTogether) {
    struct Row {
        int base;
        HttpdPorts expected;
        const char *why;
    } rows[] = {
        {20480, {20480, 20481, 20482, 20483}, "pages, uploads, public folder, redirector"},
        {8080, {8080, 8081, 8082, 8083}, "the usual page port keeps the redirector off the public port"},
        {65532, {65532, 65533, 65534, 65535}, "the highest base the command line takes"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        const HttpdPorts p = portsFromBase(r.base);
        EXPECT_EQ(p.main, r.expected.main);
        EXPECT_EQ(p.upload, r.expected.upload);
        EXPECT_EQ(p.publicPort, r.expected.publicPort);
        EXPECT_EQ(p.redirector, r.expected.redirector);
    }
    // The default differs from a base of 8080, where the third port is already 8082 and the
    // redirector moves to 8083.
    EXPECT_EQ(HttpdPorts{}.redirector, 8082) << "unmoved, the redirector keeps its own port";
}

// Published under a moved port base, the redirector listens on the base's
// fourth port (never on 8082, which another run may hold) and sends the
// browser on to the base's page port; a start under another base moves it.
TEST(PortBase, TheRedirectorListensOnThePortTheBaseGivesIt) {
    // The second round starts without a stop in between, so it covers moving a redirector that is
    // already running.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int base = freeBaseOfFour();
        ASSERT_NE(base, 0) << "no four free ports";
        const HttpdPorts ports = portsFromBase(base);
        ASSERT_TRUE(startBonjour("node01", ports.main, ports.redirector));
        EXPECT_EQ(Redirector::shared().port(), uint16_t(ports.redirector));
        Conn c(uint16_t(ports.redirector));
        ASSERT_GE(c.fd, 0) << "nothing listens on " << ports.redirector;
        c.send("\r\n");
        const std::string reply = c.readToEnd();
        // Without a local address on this machine the service says it is
        // unavailable; with one it names the base's page port.
        const bool moved = reply.find(":" + std::to_string(ports.main) + "/node01/\r\n") != std::string::npos;
        EXPECT_TRUE(moved || reply.rfind("HTTP/1.1 503 ", 0) == 0) << reply;
    }
    // The shared redirector outlives the test, so it is stopped here rather than left running for
    // later ones.
    stopBonjour();
    EXPECT_FALSE(Redirector::shared().running());
}

} // namespace

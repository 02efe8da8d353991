// File bodies on the wire, byte for byte: a file's start leaves with the
// response header, the rest straight from the kernel on system sockets and
// through the connection's own block on relay sockets. Ranges
// at and across the block's edges, a file far larger than the block, several
// ranges (file pieces after generated text), a second request on the same
// connection, a file that shrinks while it is sent, a file replaced after it
// was served or while it is sent, and more files than the server keeps open.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>

#include "tests/webserver/modules/modules_fixture.h"
#include "webserver/stat_cache.h"

namespace modules_test {
namespace {

using httpd_test::get;

// The relay socket's block; ranges are placed around its edges.
constexpr size_t BLOCK = 65536;
// Not a multiple of anything the writer uses.
constexpr size_t BIG = 3 * 1048576 + 4321;

std::string pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = (char)(x >> 24);
    }
    return s;
}

const std::string &big_content() {
    static const std::string s = pattern(BIG);
    return s;
}

struct FileSendTest : ::testing::Test {
    static ModulesHttpd *httpd;
    static void SetUpTestSuite() {
        httpd = new ModulesHttpd("", [](ModulesHttpd &h) { h.put("big.txt", big_content()); });
    }
    static void TearDownTestSuite() {
        delete httpd;
        httpd = nullptr;
    }
};
ModulesHttpd *FileSendTest::httpd = nullptr;

struct RangeRow {
    std::string range; // empty: the whole file
    size_t first, last;
    const char *why;
};

TEST_F(FileSendTest, RangesAndWholeFileAreExactOnBothSockets) {
    ASSERT_TRUE(httpd->started);
    const std::string &content = big_content();
    const RangeRow rows[] = {
        {"", 0, BIG - 1, "whole file, many blocks and a short last one"},
        {"bytes=0-1", 0, 1, "two bytes of a large file"},
        {"bytes=65530-65545", 65530, 65545, "across the first block edge"},
        {"bytes=65536-131071", BLOCK, 2 * BLOCK - 1, "exactly the second block"},
        {"bytes=1000000-", 1000000, BIG - 1, "from the middle to the end"},
        {"bytes=-70000", BIG - 70000, BIG - 1, "suffix longer than a block"},
        {"bytes=" + std::to_string(BIG - 1) + "-", BIG - 1, BIG - 1, "the last byte"},
    };
    for (bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay socket" : "system socket");
        for (const RangeRow &row : rows) {
            Client c(httpd->port, relay, 30);
            ASSERT_TRUE(c.ok());
            std::string extra = row.range.empty() ? "" : "Range: " + row.range + "\r\n";
            ASSERT_TRUE(c.send_all(get("/big.txt", extra)));
            Client::Response r = c.response();
            EXPECT_EQ(r.status, row.range.empty() ? 200 : 206) << row.why;
            size_t len = row.last - row.first + 1;
            ASSERT_EQ(r.body.size(), len) << row.why;
            EXPECT_TRUE(r.body == content.substr(row.first, len)) << row.why << ": bytes differ";
        }
    }
}

TEST_F(FileSendTest, FilePiecesAfterGeneratedTextAndASecondRequestOnTheConnection) {
    ASSERT_TRUE(httpd->started);
    const std::string &content = big_content();
    const std::string total = "/" + std::to_string(BIG);
    auto part = [&](size_t a, size_t b) {
        return "\r\n--fkj49sn38dcn3\r\nContent-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) + total +
               "\r\nContent-Type: text/plain\r\n\r\n" + content.substr(a, b - a + 1);
    };
    const std::string multipart = part(10, 20) + part(65530, 200000) + part(BIG - 5, BIG - 1) + "\r\n--fkj49sn38dcn3--\r\n";
    for (bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay socket" : "system socket");
        Client c(httpd->port, relay, 30);
        ASSERT_TRUE(c.ok());
        // Both requests at once: the second waits in the read queue while
        // the first's file pieces go out.
        ASSERT_TRUE(c.send_all(get("/big.txt", "Range: bytes=10-20,65530-200000," + std::to_string(BIG - 5) + "-\r\n") +
                               get("/big.txt")));
        Client::Response first = c.response();
        EXPECT_EQ(first.status, 206);
        ASSERT_EQ(first.body.size(), multipart.size());
        EXPECT_TRUE(first.body == multipart) << "multipart body differs";
        Client::Response second = c.response();
        EXPECT_EQ(second.status, 200);
        ASSERT_EQ(second.body.size(), BIG);
        EXPECT_TRUE(second.body == content) << "whole file after the ranges differs";
    }
}

TEST(FileSend, AFileThatShrinksWhileSentEndsTheConnectionShort) {
    // Far more than the socket buffers hold, so the writer is still sending
    // when the file shrinks.
    const size_t size = 64 * 1048576;
    ModulesHttpd httpd("", [&](ModulesHttpd &h) {
        h.put("shrinks-system.txt", std::string(size, 's'));
        h.put("shrinks-relay.txt", std::string(size, 'r'));
    });
    ASSERT_TRUE(httpd.started);
    for (bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay socket" : "system socket");
        std::string name = relay ? "shrinks-relay.txt" : "shrinks-system.txt";
        Client c(httpd.port, relay, 30);
        ASSERT_TRUE(c.send_all(get("/" + name)));
        // The header and the first bytes, then the file shrinks to 1 MiB.
        while (c.pending.find("\r\n\r\n") == std::string::npos || c.pending.size() < 100000)
            ASSERT_TRUE(c.fill());
        ASSERT_NE(c.pending.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
        ASSERT_EQ(truncate(httpd.dir.file("www/" + name).c_str(), 1048576), 0);
        while (c.fill() && c.pending.size() < size + 1000) {
        }
        size_t body = c.pending.size() - (c.pending.find("\r\n\r\n") + 4);
        EXPECT_LT(body, size) << "the whole promised length arrived from a shrunken file";
    }
}

// A file replaced by another (as an upload replaces one: a new file renamed
// over the old) is served whole, as the old or as the new file, with the
// length and ETag of the file whose bytes are sent; never the old file's
// length with the new file's bytes. Many files served one after another
// are each exact, also past the number the server keeps open.
TEST(FileSend, EachBodyIsTheFileItsHeaderDescribes) {
    const std::string before(100000, 'o'), after = "new bytes";
    const int many = STAT_CACHE_MAX_OPEN + 16;
    ModulesHttpd httpd("", [&](ModulesHttpd &h) {
        h.put("replaced-system.txt", before);
        h.put("replaced-relay.txt", before);
        for (int i = 0; i < many; i++) h.put("many/" + std::to_string(i) + ".txt", pattern(100 + i));
    });
    ASSERT_TRUE(httpd.started);
    for (bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay socket" : "system socket");
        Client c(httpd.port, relay, 30);
        ASSERT_TRUE(c.ok());
        const std::string name = relay ? "replaced-relay.txt" : "replaced-system.txt";
        ASSERT_TRUE(c.send_all(get("/" + name)));
        Client::Response old_one = c.response();
        ASSERT_TRUE(old_one.body == before);

        const std::string file = httpd.dir.file("www/" + name);
        write_file(file + ".new", after);
        ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
        ASSERT_TRUE(c.send_all(get("/" + name)));
        Client::Response r = c.response();
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == before || r.body == after) << r.body.size() << " bytes, neither file";
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.header("ETag") == old_one.header("ETag"), r.body == before);
    }
    for (bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay socket" : "system socket");
        for (int i = 0; i < many; i++) {
            Client c(httpd.port, relay, 30);
            ASSERT_TRUE(c.send_all(get("/many/" + std::to_string(i) + ".txt")));
            Client::Response f = c.response();
            EXPECT_EQ(f.status, 200) << i;
            EXPECT_TRUE(f.body == pattern(100 + i)) << "file " << i << " differs";
        }
    }
}

// A response that lasts several seconds (a traffic limit spreads it out)
// sends the file its header was made from to the end, although the file is
// replaced by another of the same length while it is sent: on both sockets,
// whole and as a range, and a status's error page read from a file.
TEST(FileSend, AResponseSpreadOverSecondsSendsTheFileItsHeaderDescribes) {
    const size_t size = 256 * 1024; // four seconds at the limit below
    const std::string before = pattern(size), after(size, 'n');
    struct Case {
        const char *name;
        const char *file;
        bool relay;
        const char *range; // a Range header's value, or none
        const char *asked; // the path asked for, when not the file's own
    } cases[] = {
        {"whole, system socket", "whole-system.txt", false, nullptr, nullptr},
        {"whole, relay socket", "whole-relay.txt", true, nullptr, nullptr},
        {"a range, system socket", "range-system.txt", false, "bytes=1000-200000", nullptr},
        {"the error page of a missing file", "errors/404.html", false, nullptr, "/missing"},
    };
    ModulesHttpd httpd(
        "connection.kbytes-per-second = 64\nserver.errorfile-prefix = \"ALIAS/www/errors/\"\n",
        [&](ModulesHttpd &h) {
            for (const Case &k : cases) h.put(k.file, before);
        },
        true);
    ASSERT_TRUE(httpd.started);
    std::vector<std::unique_ptr<Client>> clients;
    for (const Case &k : cases) {
        clients.push_back(std::make_unique<Client>(httpd.port, k.relay, 60));
        ASSERT_TRUE(clients.back()->ok());
        const std::string range = k.range ? std::string("Range: ") + k.range + "\r\n" : "";
        ASSERT_TRUE(clients.back()->send_all(get(k.asked ? k.asked : std::string("/") + k.file, range)));
    }
    // Every response is still being sent: the limit holds each to at least
    // three seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (const Case &k : cases) {
        const std::string file = httpd.dir.file(std::string("www/") + k.file);
        write_file(file + ".new", after);
        ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        Client::Response r = clients[i]->response();
        const std::string want = cases[i].range ? before.substr(1000, 199001) : before;
        EXPECT_EQ(r.status, cases[i].range ? 206 : cases[i].asked ? 404 : 200);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(want.size()));
        EXPECT_TRUE(r.body == want) << r.body.size() << " bytes, not the file the header described";
    }
}

// A file whose entry kept no descriptor (the kept ones all taken) and that
// is replaced by a longer one within its entry's second: its connection is
// closed rather than sending the new file's first bytes under the old
// length and ETag. (Once the server's second has turned, the new file is
// sent whole instead; both are right.)
TEST(FileSend, AFileNotKeptOpenAndReplacedIsNeverSentUnderTheOldHeader) {
    const std::string before(1000, 'o'), after(100000, 'n');
    ModulesHttpd httpd("", [&](ModulesHttpd &h) {
        h.put("replaced.txt", before);
        for (int i = 0; i < STAT_CACHE_MAX_OPEN; i++) h.put("fill/" + std::to_string(i) + ".txt", "x");
    });
    ASSERT_TRUE(httpd.started);
    // Takes every kept descriptor for the next seconds.
    for (int i = 0; i < STAT_CACHE_MAX_OPEN; i++) {
        Client f(httpd.port, false, 30);
        ASSERT_TRUE(f.send_all(get("/fill/" + std::to_string(i) + ".txt")));
        ASSERT_EQ(f.response().status, 200);
    }
    Client c(httpd.port, false, 30);
    ASSERT_TRUE(c.send_all(get("/replaced.txt")));
    Client::Response old_one = c.response();
    ASSERT_TRUE(old_one.body == before);
    const std::string file = httpd.dir.file("www/replaced.txt");
    write_file(file + ".new", after);
    ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
    ASSERT_TRUE(c.send_all(get("/replaced.txt")));
    Client::Response r = c.response();
    if (r.status == 0) return; // closed before its header left: nothing wrong was said
    if (r.header("Content-Length") == std::to_string(before.size())) {
        EXPECT_LT(r.body.size(), before.size()) << "the new file's bytes under the old length";
    } else {
        EXPECT_TRUE(r.body == after) << r.body.size() << " bytes";
        EXPECT_NE(r.header("ETag"), old_one.header("ETag"));
    }
}

// Descriptors of this process left open on a file that was deleted or
// replaced (the link reads "<path> (deleted)").
int open_on_removed(const std::string &path) {
    int n = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target == path + " (deleted)") n++;
    }
    return n;
}

// A served response gives its file back when it ends: once the next second
// describes a replaced file, the old file is no longer open, also while its
// connection stays open for further requests (c, idle after its response).
TEST(FileSend, AResponseGivesItsFileBackWhenItEnds) {
    ModulesHttpd httpd("", [&](ModulesHttpd &h) {
        h.put("given-back-system.txt", "old bytes");
        h.put("given-back-relay.txt", "old bytes");
    });
    ASSERT_TRUE(httpd.started);
    for (bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay socket" : "system socket");
        const std::string name = relay ? "given-back-relay.txt" : "given-back-system.txt";
        const std::string file = std::filesystem::weakly_canonical(httpd.dir.file("www/" + name)).string();
        Client c(httpd.port, relay, 30);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send_all(get("/" + name)));
        ASSERT_EQ(c.response().body, "old bytes");
        write_file(file + ".new", "new bytes");
        ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
        // The old file answers until the server's next second.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string body;
        while (body != "new bytes" && std::chrono::steady_clock::now() < deadline) {
            Client other(httpd.port, relay, 30);
            ASSERT_TRUE(other.send_all(get("/" + name)));
            body = other.response().body;
            if (body != "new bytes") std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(body, "new bytes");
        // c is still open, waiting for its next request.
        EXPECT_EQ(open_on_removed(file), 0) << "a response still holds the old file";
    }
}

} // namespace
} // namespace modules_test

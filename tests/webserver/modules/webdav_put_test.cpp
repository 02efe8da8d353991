// The streamed WebDAV PUT: the chunked body read straight from the client
// socket, over system sockets (direct mode) and over the relay stand-in's
// sockets. A small module here hands every chunked PUT to it, as the WebDAV
// module does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qnlib/qnsdk.h"
#include "tests/webserver/httpd_fixture.h"
#include "tests/webserver/modules/modules_fixture.h"
#include "webserver/modules/webdav_put.h"

// Files without a name are refused in the run that stands in for a file
// system without them: unnamed_files_openat.cpp is linked in.

namespace {

using httpd_test::Client;

void *putter_init(void) { return calloc(1, sizeof(int)); }
handler_result putter_cleanup(server *, void *p_d) {
    free(p_d);
    return HANDLER_GO_ON;
}
handler_result putter_physical(server *srv, connection *con, void *) {
    if (con->request.http_method == HTTP_METHOD_PUT && con->is_chunked_request) return webdav_streamed_put(srv, con);
    return HANDLER_GO_ON;
}
// The body it reads is its to take.
handler_result putter_request_header(server *, connection *con, void *) {
    if (con->request.http_method == HTTP_METHOD_PUT && con->is_chunked_request) con->body_wanted = 1;
    return HANDLER_GO_ON;
}
int putter_plugin_init(plugin *p) {
    p->version = PLUGIN_VERSION;
    p->name = buffer_init_string("putter");
    p->init = putter_init;
    p->cleanup = putter_cleanup;
    p->handle_physical = putter_physical;
    p->handle_request_header = putter_request_header;
    return 0;
}
const plugin_registration put_modules[] = {{"putter", putter_plugin_init}};

// A server run serving dir/www with only the PUT module, relay and direct.
struct PutHttpd {
    TempDir dir;
    int port = -1;
    std::thread thread;

    explicit PutHttpd(int read_idle = 60) {
        std::filesystem::create_directories(dir.file("www/folder"));
        std::filesystem::create_directories(dir.file("uploads"));
        std::filesystem::create_directories(dir.file("outside"));
        port = httpd_test::free_port();
        httpd_test::configure_run(dir,
                                  "server.document-root = \"" + dir.file("www") + "\"\n" +
                                      "server.port = " + std::to_string(port) + "\n" +
                                      "server.upload-dirs = ( \"" + dir.file("uploads") + "\" )\n" +
                                      "server.max-read-idle = " + std::to_string(read_idle) + "\n" +
                                      "server.errorlog = \"" + dir.file("error.log") + "\"\n",
                                  true);
        httpd_set_extra_modules(put_modules, 1);
        setUploadTempDir(dir.file("uploads").c_str());
        thread = std::thread([] { createHttpd(nullptr); });
        EXPECT_TRUE(wait_listening(true));
        EXPECT_TRUE(wait_listening(false));
    }
    ~PutHttpd() {
        stopHttpd(nullptr);
        thread.join();
    }
    bool wait_listening(bool relay) const {
        for (int i = 0; i < 400; i++) {
            Client c(port, relay);
            if (c.ok()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string www(const std::string &name) const { return dir.file("www/" + name); }
    // Names in the folder of `name` that are neither `name` nor listed in keep.
    std::vector<std::string> strays(const std::string &folder, const std::vector<std::string> &keep) const {
        std::vector<std::string> out;
        for (auto &e : std::filesystem::directory_iterator(www(folder))) {
            std::string n = e.path().filename().string();
            bool kept = false;
            for (auto &k : keep) kept = kept || n == k;
            if (!kept) out.push_back(n);
        }
        return out;
    }
};

// Body bytes whose position can be told from their value.
std::string pattern(size_t n, size_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 7 + seed) % 26);
    return s;
}

// A chunked body with chunks of the given sizes and the zero-size end.
std::string chunked(const std::vector<size_t> &sizes, std::string *content) {
    std::string body;
    content->clear();
    size_t seed = 0;
    for (size_t n : sizes) {
        char line[32];
        snprintf(line, sizeof(line), "%zx\r\n", n);
        std::string data = pattern(n, seed++);
        body += line + data + "\r\n";
        *content += data;
    }
    body += "0\r\n\r\n";
    return body;
}

std::string put_head(const std::string &path, const std::string &extra = "") {
    return "PUT " + path + " HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n" + extra + "\r\n";
}

// Sends the head and the first `first` body bytes at once, then the rest;
// `cut` closes the sending side instead of sending the rest.
Client::Response exchange(Client &c, const std::string &path, const std::string &body, size_t first, bool cut = false,
                          const std::string &extra = "") {
    if (first > body.size()) first = body.size();
    c.send_all(put_head(path, extra) + body.substr(0, first));
    if (first < body.size() || cut) {
        // Lets the server take the head on its own before the rest arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (cut) shutdown(c.fd, SHUT_WR);
        else c.send_all(body.substr(first));
    }
    return c.response();
}

struct BodyRow {
    std::vector<size_t> sizes;
    size_t first; // body bytes sent with the head
    const char *why;
};

TEST(WebdavStreamedPut, ChunkSizesAndSplitsGiveTheExactFile) {
    PutHttpd h;
    const size_t all = std::string::npos;
    const BodyRow rows[] = {
        {{}, all, "empty body, all with the head"},
        {{}, 0, "empty body, all from the socket"},
        {{5}, all, "one chunk with the head, no socket read"},
        {{1}, 0, "one byte"},
        {{1, 1, 1, 1}, 3, "one-byte chunks"},
        {{16500}, 0, "a chunk of exactly the read buffer"},
        {{16501}, 0, "one byte more than the read buffer"},
        {{16500, 16501, 3, 70000}, 40, "mixed sizes, some larger than the buffer"},
        {{WEBDAV_PUT_BUFFER - 5, 7}, 0, "a chunk whose line end and next size line just fill the buffer"},
        {{WEBDAV_PUT_BUFFER, 3, WEBDAV_PUT_BUFFER + 1}, 0, "chunks at and past the whole read buffer"},
        {{0x4000, 10}, 1, "size line split after its first digit"},
        {{0x4000}, 3, "size line split before its CR"},
        {{0x4000}, 5, "size line split between CR and LF"},
        {{100, 100}, 106, "data end split between CR and LF"},
    };
    for (bool relay : {false, true}) {
        int i = 0;
        for (const BodyRow &row : rows) {
            std::string name = "folder/f" + std::to_string(i++) + (relay ? "r" : "d");
            std::string content, body = chunked(row.sizes, &content);
            Client c(h.port, relay);
            ASSERT_TRUE(c.ok());
            Client::Response r = exchange(c, "/" + name, body, row.first);
            EXPECT_EQ(r.status, 200) << row.why << (relay ? " (relay)" : " (direct)");
            EXPECT_EQ(read_file(h.www(name)), content) << row.why << (relay ? " (relay)" : " (direct)");
            // The body was read to its end: the connection goes on.
            EXPECT_NE(r.header("Connection"), "close") << row.why;
            c.send_all("OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n");
            EXPECT_EQ(c.response().status, 200) << row.why << ": a next request on the same connection";
        }
    }
    EXPECT_EQ(h.strays("folder", {}).size(), 2 * std::size(rows)) << "one file per row and no temporary files left";
}

struct FaultRow {
    std::string path;
    std::string body;
    size_t first;
    bool cut;
    int status;
    const char *why;
};

TEST(WebdavStreamedPut, FaultsLeaveTheOldFileUntouched) {
    PutHttpd h;
    const size_t all = std::string::npos;
    std::string content;
    std::string good = chunked({300, 20000}, &content);
    const FaultRow rows[] = {
        {"/folder/old.txt", good.substr(0, 200), all, true, 500, "client closes within the first chunk"},
        {"/folder/old.txt", good.substr(0, good.size() - 5), all, true, 500, "client closes before the zero-size chunk"},
        {"/folder/old.txt", good.substr(0, good.size() - 4), 10, true, 500, "cut inside the last size line"},
        {"/folder/old.txt", "12345678123456781\r\nx", all, false, 400, "seventeen digits in a size line"},
        {"/folder/old.txt", "ffffffffffffffff\r\n", all, false, 400, "a size beyond a signed 64-bit length"},
        {"/folder/old.txt", "5\r\nabcdeXY0\r\n\r\n", all, false, 400, "no line end after the data"},
        {"/folder/old.txt", "x\r\n", all, false, 400, "no digits"},
        {"/folder/old.txt", "5;" + std::string(300, 'e') + "\r\nabcde\r\n0\r\n\r\n", all, false, 400,
         "endless chunk extension"},
        {"/missing/new.txt", good, all, false, 403, "folder that does not exist"},
        {"/folder/", good, all, false, 403, "a folder as target"},
        {"/folder/link.txt", good, all, false, 403, "a symbolic link as target is not followed"},
    };
    for (bool relay : {false, true}) {
        for (const FaultRow &row : rows) {
            write_file(h.www("folder/old.txt"), "old text\n");
            write_file(h.dir.file("outside/secret.txt"), "outside\n");
            std::filesystem::remove(h.www("folder/link.txt"));
            std::filesystem::create_symlink(h.dir.file("outside/secret.txt"), h.www("folder/link.txt"));
            Client c(h.port, relay);
            ASSERT_TRUE(c.ok());
            Client::Response r = exchange(c, row.path, row.body, row.first, row.cut);
            // A cut body cannot be answered when the client has gone; when
            // an answer arrives it is the failure.
            if (!row.cut || r.status != 0) {
                EXPECT_EQ(r.status, row.status) << row.why;
            }
            EXPECT_EQ(read_file(h.www("folder/old.txt")), "old text\n") << row.why;
            EXPECT_EQ(read_file(h.dir.file("outside/secret.txt")), "outside\n") << row.why;
            EXPECT_TRUE(std::filesystem::is_symlink(h.www("folder/link.txt"))) << row.why;
            EXPECT_FALSE(std::filesystem::exists(h.www("missing"))) << row.why;
            EXPECT_TRUE(h.strays("folder", {"old.txt", "link.txt"}).empty()) << row.why << ": temporary file left";
        }
    }
}

// The connection serves a next request only when the whole request, trailer
// included, was read; whatever follows it (a pipelined request) is the next
// request's. A body left unread or cut closes the connection.
TEST(WebdavStreamedPut, ConnectionGoesOnOnlyAfterTheWholeRequest) {
    PutHttpd h;
    const std::string next = "OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n";
    struct Row {
        std::string path;
        std::string body; // sent after the head, in one piece with `after`
        std::string after;
        bool later;       // `after` is sent only once the answer is in
        int status;
        bool kept;
        const char *why;
    };
    const Row rows[] = {
        {"/folder/a", "3\r\nabc\r\n0\r\n\r\n", next, false, 200, true, "next request pipelined behind the body"},
        {"/folder/b", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-More: two\r\n\r\n", next, false, 200, true,
         "trailer fields before the pipelined request"},
        {"/folder/c", "3\r\nabc\r\n0\r\n", "X-Sum: 1\r\n\r\n" + next, true, 200, true,
         "trailer arriving after the body, from the socket"},
        {"/folder/d", "3\r\nabc\r\n0\r\nX-Bad\x01: 1\r\n\r\n", next, false, 200, false,
         "malformed trailer: the body is kept, the connection closes"},
        {"/missing/e", "3\r\nabc\r\n0\r\n\r\n", next, false, 403, false, "refused before the body was read"},
        {"/folder/f", "3\r\nabcXY0\r\n\r\n", next, false, 400, false, "malformed body: its rest is not read"},
    };
    for (bool relay : {false, true}) {
        for (const Row &row : rows) {
            Client c(h.port, relay);
            ASSERT_TRUE(c.ok());
            Client::Response r;
            if (row.later) {
                c.send_all(put_head(row.path) + row.body);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                c.send_all(row.after);
                r = c.response();
            } else {
                c.send_all(put_head(row.path) + row.body + row.after);
                r = c.response();
            }
            const std::string why = std::string(row.why) + (relay ? " (relay)" : " (direct)");
            EXPECT_EQ(r.status, row.status) << why;
            if (row.status == 200) {
                EXPECT_EQ(read_file(h.www(row.path.substr(1))), "abc") << why;
            }
            if (row.kept) {
                EXPECT_NE(r.header("Connection"), "close") << why;
                EXPECT_EQ(c.response().status, 200) << why << ": the request after the body is answered";
            } else {
                EXPECT_EQ(r.header("Connection"), "close") << why;
                EXPECT_TRUE(c.closed_by_server()) << why;
            }
        }
    }
}

// Reads from the socket take what has arrived, so the bytes after a body
// (its trailer, then pipelined requests) may come in with its last chunks:
// they are kept for what follows, whether the trailer ends in them or later.
TEST(WebdavStreamedPut, BytesReadPastTheBodyServeWhatFollows) {
    PutHttpd h;
    const std::string next = "OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n";
    struct Row {
        std::string tail; // sent with the body
        std::string later; // sent once the body is in
        const char *why;
    };
    const Row rows[] = {
        {"\r\n" + next + next, "", "two requests behind the body"},
        {"X-Sum: 1\r\n\r\n" + next, "", "a trailer field, then a request"},
        {"X-Sum:", " 1\r\n\r\n" + next + next, "a trailer cut by the read"},
    };
    for (bool relay : {false, true}) {
        for (const Row &row : rows) {
            const std::string why = std::string(row.why) + (relay ? " (relay)" : " (direct)");
            std::string content, body = chunked({70000, 5, 300, 1}, &content);
            body.resize(body.size() - 2); // the empty line comes with the tail
            Client c(h.port, relay);
            ASSERT_TRUE(c.ok());
            c.send_all(put_head("/folder/past"));
            // Lets the server take the head on its own, then read the body
            // from the socket.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            c.send_all(body + row.tail);
            if (!row.later.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                c.send_all(row.later);
            }
            Client::Response r = c.response();
            EXPECT_EQ(r.status, 200) << why;
            EXPECT_TRUE(read_file(h.www("folder/past")) == content) << why;
            EXPECT_NE(r.header("Connection"), "close") << why;
            EXPECT_EQ(c.response().status, 200) << why << ": the first request after the body";
            if (row.tail.find(next + next) != std::string::npos || row.later.find(next + next) != std::string::npos)
                EXPECT_EQ(c.response().status, 200) << why << ": the second request after the body";
        }
    }
}

// The trailer section after the zero-size chunk, fed whole and a byte at a
// time: where it ends, what it refuses, and that it never takes a byte of
// what follows it.
TEST(WebdavChunkTrailer, EndsAtItsEmptyLineAndRefusesMalformedLines) {
    const std::string longest = "X: " + std::string(WEBDAV_TRAILER_MAX - 7, 'a') + "\r\n\r\n";
    const std::string too_long = "X: " + std::string(WEBDAV_TRAILER_MAX - 6, 'a') + "\r\n\r\n";
    struct Row {
        std::string in;
        webdav_chunk_status status;
        size_t used; // for a whole feed that ended
        const char *why;
    } rows[] = {
        {"\r\n", WEBDAV_CHUNK_END, 2, "no fields"},
        {"\r\nGET / HTTP/1.1\r\n", WEBDAV_CHUNK_END, 2, "the next request is left alone"},
        {"X-Sum: 1\r\nX-More:\ttwo\r\n\r\nrest", WEBDAV_CHUNK_END, 25, "fields, a tab among them"},
        {"X-Sum: 1\r\n", WEBDAV_CHUNK_MORE, 0, "a field, the empty line still to come"},
        {"\n", WEBDAV_CHUNK_BAD, 0, "a bare line feed for the empty line"},
        {"X-Sum: 1\n\r\n", WEBDAV_CHUNK_BAD, 0, "a field ended by a bare line feed"},
        {"\rX", WEBDAV_CHUNK_BAD, 0, "a carriage return without its line feed"},
        {"X-Sum: 1\rX\r\n\r\n", WEBDAV_CHUNK_BAD, 0, "a carriage return inside a field"},
        {"X\x01: 1\r\n\r\n", WEBDAV_CHUNK_BAD, 0, "a control byte"},
        {"X\x7f: 1\r\n\r\n", WEBDAV_CHUNK_BAD, 0, "the delete byte"},
        {longest, WEBDAV_CHUNK_END, longest.size(), "the longest section taken"},
        {too_long, WEBDAV_CHUNK_BAD, 0, "one byte longer than the bound"},
    };
    for (const Row &row : rows) {
        for (size_t piece : {row.in.size(), (size_t)1}) {
            SCOPED_TRACE(std::string(row.why) + (piece == 1 ? " (a byte at a time)" : " (whole)"));
            webdav_chunk_parser p;
            webdav_chunk_init(&p);
            size_t used = 0, off = 0, len = 0;
            ASSERT_EQ(webdav_chunk_parse(&p, "0\r\n", 3, &used, &off, &len), WEBDAV_CHUNK_END);
            webdav_chunk_status st = WEBDAV_CHUNK_MORE;
            size_t pos = 0;
            while (pos < row.in.size() && st == WEBDAV_CHUNK_MORE) {
                const size_t n = std::min(piece, row.in.size() - pos);
                used = 0;
                st = webdav_trailer_parse(&p, row.in.data() + pos, n, &used);
                ASSERT_LE(used, n);
                pos += used;
                if (used == 0) break; // a parser that takes nothing would never end
            }
            EXPECT_EQ(st, row.status);
            if (st == WEBDAV_CHUNK_END) {
                EXPECT_EQ(pos, row.used) << "where the section ends";
                EXPECT_EQ(webdav_trailer_want(&p), 0u) << "nothing more asked for";
            }
            if (st == WEBDAV_CHUNK_MORE) EXPECT_GT(webdav_trailer_want(&p), 0u) << "more asked for";
        }
    }
}

TEST(WebdavStreamedPut, SilentClientIsDroppedAfterTheReadIdleLimit) {
    PutHttpd h(2);
    write_file(h.www("folder/old.txt"), "old text\n");
    for (bool relay : {false, true}) {
        Client c(h.port, relay, 30);
        ASSERT_TRUE(c.ok());
        c.send_all(put_head("/folder/old.txt") + "10\r\nabc");
        Client::Response r = c.response();
        EXPECT_EQ(r.status, 500) << (relay ? "relay" : "direct");
        EXPECT_EQ(read_file(h.www("folder/old.txt")), "old text\n");
        EXPECT_TRUE(h.strays("folder", {"old.txt"}).empty());
    }
}

// As a write in place would: the permissions stay, set-user-ID and
// set-group-ID go.
TEST(WebdavStreamedPut, ReplacedFileKeepsItsPermissions) {
    PutHttpd h;
    for (mode_t before : {0750, 06755}) {
        const mode_t after = before & 0777;
        SCOPED_TRACE(before);
        write_file(h.www("folder/script.sh"), "old\n");
        ASSERT_EQ(chmod(h.www("folder/script.sh").c_str(), before), 0);
        struct stat st {};
        ASSERT_EQ(stat(h.www("folder/script.sh").c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, before) << "the old file's mode as set";
        std::string content, body = chunked({7}, &content);
        Client c(h.port, false);
        EXPECT_EQ(exchange(c, "/folder/script.sh", body, std::string::npos).status, 200);
        EXPECT_EQ(read_file(h.www("folder/script.sh")), content);
        ASSERT_EQ(stat(h.www("folder/script.sh").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, after);
    }
}

// curl sends stdin with chunked transfer coding under -T -, waiting for
// "100 Continue" first as it does by default.
int curl_put(const std::string &file, const std::string &url) {
    std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --max-time 30 -T - '" + url + "' < '" + file + "'";
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) return -1;
    char out[16] = {};
    size_t n = fread(out, 1, sizeof(out) - 1, f);
    pclose(f);
    out[n] = '\0';
    return atoi(out);
}

TEST(WebdavStreamedPut, CurlUploadsFromStandardInput) {
    if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    PutHttpd h;
    struct Row {
        size_t size;
        const char *why;
    };
    const Row rows[] = {
        {0, "empty body"},
        {1, "one byte"},
        {16500, "the read buffer's size"},
        {16501, "one byte more"},
        {WEBDAV_PUT_BUFFER + 1, "one byte more than the read buffer"},
        {3 * 1024 * 1024 + 7, "several megabytes in many chunks"},
    };
    for (const Row &row : rows) {
        std::string data = pattern(row.size, row.size);
        h.dir.write("src", data);
        std::string name = "folder/curl" + std::to_string(row.size);
        EXPECT_EQ(curl_put(h.dir.file("src"), "http://127.0.0.1:" + std::to_string(h.port) + "/" + name), 200)
            << row.why;
        EXPECT_TRUE(read_file(h.www(name)) == data) << row.why;
    }
}

// The WebDAV module itself hands a chunked PUT to the streamed PUT, after
// its read-only and lock checks. One server runs at a time in a process, so
// the read-only context gets its own run.
struct ModuleRow {
    std::string path, extra;
    int status;
    std::string file; // expected content afterwards; "-" for no file
    const char *why;
};

void run_module_rows(modules_test::ModulesHttpd &h, const std::string &body, const std::vector<ModuleRow> &rows) {
    for (const ModuleRow &row : rows) {
        Client c(h.port, false);
        ASSERT_TRUE(c.ok());
        Client::Response r = exchange(c, row.path, body, std::string::npos, false, row.extra);
        EXPECT_EQ(r.status, row.status) << row.why;
        std::string file = h.dir.file("www" + row.path);
        if (row.file == "-") {
            EXPECT_FALSE(std::filesystem::exists(file)) << row.why;
        } else {
            EXPECT_EQ(read_file(file), row.file) << row.why;
        }
    }
}

TEST(WebdavStreamedPut, WebdavModuleStreamsChunkedPutsAfterItsChecks) {
    std::string content, body = chunked({16501, 9}, &content);
    {
        modules_test::ModulesHttpd h("webdav.activate = \"enable\"\nwebdav.sqlite-db-name = \"ALIAS/dav.db\"\n",
                                     [](modules_test::ModulesHttpd &m) { m.put("locked.txt", "old text\n"); }, true);
        ASSERT_TRUE(h.started);
        modules_test::CurlResult lock = modules_test::curl(
            {"-X", "LOCK", "-H", "Content-Type: text/xml", "--data-binary",
             "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
             "<D:locktype><D:write/></D:locktype></D:lockinfo>"},
            h.url("/locked.txt"));
        ASSERT_EQ(lock.status, 201);
        std::string token = lock.header("Lock-Token");
        if (token.size() > 2 && token.front() == '<') token = token.substr(1, token.size() - 2);
        ASSERT_FALSE(token.empty());
        run_module_rows(h, body,
                        {
                            {"/new.txt", "", 200, content, "streamed into a new file"},
                            {"/newf/", "", 409, "-", "a collection path makes no file of its name"},
                            {"/locked.txt", "", 423, "old text\n", "locked file without a token"},
                            {"/locked.txt", "If: (<opaquelocktoken:not-it>)\r\n", 412, "old text\n",
                             "locked file, another token: no If list holds"},
                            {"/locked.txt", "If: (<" + token + ">)\r\n", 200, content, "locked file with its token"},
                        });
    }
    modules_test::ModulesHttpd ro("webdav.activate = \"enable\"\nwebdav.is-readonly = \"enable\"\n");
    ASSERT_TRUE(ro.started);
    run_module_rows(ro, body, {{"/new.txt", "", 403, "-", "read-only context refuses before reading the body"}});
}

// A PUT with a length: the WebDAV module reads the body itself, straight
// into the file that replaces the target, so nothing of it is spooled
// first. Sizes around the reads' and the core's limits arrive exact, the
// connection goes on to a request pipelined behind the body, and a body cut
// short (seen while its new file is being written) keeps the old
// file and leaves no temporary file anywhere.
TEST(WebdavLengthPut, BodiesArriveExactOnceAndACutOneKeepsTheOldFile) {
    modules_test::ModulesHttpd h("webdav.activate = \"enable\"\n",
                                 [](modules_test::ModulesHttpd &m) { m.put("folder/old.txt", "old text\n"); });
    ASSERT_TRUE(h.started);
    auto strays = [&](const std::string &folder) {
        std::vector<std::string> out;
        for (auto &e : std::filesystem::directory_iterator(h.dir.file(folder))) {
            std::string n = e.path().filename().string();
            if (n.rfind(".twk-", 0) == 0 || folder == "uploads") out.push_back(n);
        }
        return out;
    };
    const std::string next = "OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n";
    struct Row {
        size_t size;
        const char *why;
    };
    const Row rows[] = {
        {0, "an empty body"},
        {1, "one byte"},
        {65536, "the most the core keeps in memory"},
        {65537, "one byte more"},
        {WEBDAV_PUT_BUFFER, "exactly one read"},
        {WEBDAV_PUT_BUFFER + 1, "one byte more than a read"},
        {3 * 1024 * 1024 + 7, "several megabytes"},
    };
    for (bool relay : {false, true}) {
        for (const Row &row : rows) {
            const std::string why = std::string(row.why) + (relay ? " (relay)" : " (direct)");
            std::string name = "folder/len" + std::to_string(row.size) + (relay ? "r" : "d");
            std::string data = pattern(row.size, row.size + 3);
            for (int status : {201, 200}) { // a new file, then the same one replaced
                Client c(h.port, relay);
                ASSERT_TRUE(c.ok());
                c.send_all("PUT /" + name + " HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                           std::to_string(row.size) + "\r\n\r\n" + data + next);
                Client::Response r = c.response();
                EXPECT_EQ(r.status, status) << why;
                EXPECT_TRUE(read_file(h.dir.file("www/" + name)) == data) << why;
                EXPECT_NE(r.header("Connection"), "close") << why;
                EXPECT_EQ(c.response().status, 200) << why << ": the request after the body is answered";
                data = pattern(row.size, row.size + 5);
            }
        }
    }
    EXPECT_TRUE(strays("www/folder").empty());
    EXPECT_TRUE(strays("uploads").empty());

    for (bool relay : {false, true}) {
        const char *why = relay ? "relay" : "direct";
        Client c(h.port, relay);
        ASSERT_TRUE(c.ok());
        c.send_all("PUT /folder/old.txt HTTP/1.1\r\nHost: test\r\nContent-Length: 3000000\r\n\r\n" +
                   pattern(1000000, 1));
        // The body goes to its new file as it arrives.
        const std::string folder = h.dir.file("www/folder");
        bool writing = false;
        for (int i = 0; i < 1000 && !writing; i++) {
            writing = modules_test::file_being_written_in(folder) > 0;
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(writing) << why << ": no file is being written for the target";
        EXPECT_TRUE(strays("uploads").empty()) << why << ": the body was spooled";
        shutdown(c.fd, SHUT_WR);
        EXPECT_TRUE(c.closed_by_server()) << why;
        // The connection's thread drops the file once it has seen the cut.
        for (int i = 0; i < 1000 && modules_test::file_being_written_in(folder) >= 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_LT(modules_test::file_being_written_in(folder), 0) << why << ": the new file is still open";
        EXPECT_EQ(read_file(h.dir.file("www/folder/old.txt")), "old text\n") << why;
        EXPECT_TRUE(strays("www/folder").empty()) << why << ": temporary file left";
        EXPECT_TRUE(strays("uploads").empty()) << why;
    }
}

// A system socket is told from a relay socket by the connection's kind, not
// by its number: with every number below the relay range taken, a direct
// PUT still reads its body from the system socket.
TEST(WebdavLengthPut, ASystemSocketNumberedInTheRelayRangeReadsItsBody) {
    modules_test::ModulesHttpd h("webdav.activate = \"enable\"\n", [](modules_test::ModulesHttpd &) {});
    ASSERT_TRUE(h.started);
    // Takes the lowest free numbers until one past the relay range's start.
    struct Taken : std::vector<int> {
        ~Taken() {
            for (int fd : *this) if (fd >= 0) close(fd);
        }
    } taken; // given back also when an assertion ends the test early
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    taken.push_back(null_fd);
    while (taken.back() >= 0 && taken.back() < QNS_FD_BASE + 8) taken.push_back(dup(null_fd));
    ASSERT_GE(taken.back(), QNS_FD_BASE) << "no descriptor numbers left to take";
    const std::string data = pattern(3 * 1024 * 1024 + 7, 11);
    Client c(h.port, false);
    ASSERT_TRUE(c.ok());
    ASSERT_GE(c.fd, QNS_FD_BASE);
    c.send_all("PUT /high.txt HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" +
               data);
    EXPECT_EQ(c.response().status, 201);
    EXPECT_TRUE(read_file(h.dir.file("www/high.txt")) == data);
}

// A relay socket is never shut down under its reader: a PUT reading its body
// from one sees the end of the run on its own and gives up, so that the run
// ends with its threads, the relay session only after them, and the half
// body's file goes.
TEST(WebdavLengthPut, ARunStoppedWhileARelayBodyIsHalfSentEndsWithItsThreads) {
    struct Row {
        const char *why;
        std::string request;
    } rows[] = {
        {"a length", "PUT /folder/old.txt HTTP/1.1\r\nHost: test\r\nContent-Length: 3000000\r\n\r\n" +
                         pattern(100000, 1)},
        {"chunked", "PUT /folder/old.txt HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n2dc6c0\r\n" +
                        pattern(100000, 1)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        modules_test::ModulesHttpd h("webdav.activate = \"enable\"\n",
                                     [](modules_test::ModulesHttpd &m) { m.put("folder/old.txt", "old text\n"); });
        ASSERT_TRUE(h.started);
        auto strays = [&] {
            std::vector<std::string> out;
            for (auto &e : std::filesystem::directory_iterator(h.dir.file("www/folder")))
                if (e.path().filename().string().rfind(".twk-", 0) == 0) out.push_back(e.path().string());
            return out;
        };
        Client c(h.port, true, 60);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send_all(row.request));
        const std::string folder = h.dir.file("www/folder");
        bool writing = false;
        for (int i = 0; i < 1000 && !writing; i++) {
            writing = modules_test::file_being_written_in(folder) > 0;
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(writing) << "the body never reached its file";
        h.stop();
        EXPECT_LT(modules_test::file_being_written_in(folder), 0) << "the new file is still open";
        EXPECT_EQ(h.error_log().find("still running"), std::string::npos) << h.error_log();
        EXPECT_TRUE(strays().empty()) << "temporary file left";
        EXPECT_EQ(read_file(h.dir.file("www/folder/old.txt")), "old text\n");
    }
}

// The read-idle limit of the request's own context holds for a body the
// PUT reads itself, as for one the core collects: one shorter than the
// server's drops a silent client after it.
TEST(WebdavLengthPut, ASilentClientIsDroppedAfterItsContextsReadIdleLimit) {
    modules_test::ModulesHttpd h("webdav.activate = \"enable\"\nserver.max-read-idle = 120\n"
                                 "$HTTP[\"url\"] =~ \"^/quick/\" { server.max-read-idle = 2 }\n",
                                 [](modules_test::ModulesHttpd &m) { m.put("quick/old.txt", "old text\n"); });
    ASSERT_TRUE(h.started);
    struct Row {
        const char *why;
        bool relay;
        std::string request;
    } rows[] = {
        {"a length, direct", false, "Content-Length: 1000\r\n\r\nabc"},
        {"a length, relay", true, "Content-Length: 1000\r\n\r\nabc"},
        {"chunked, direct", false, "Transfer-Encoding: chunked\r\n\r\n10\r\nabc"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        // Far below the server's limit, far above the context's.
        Client c(h.port, row.relay, 30);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send_all("PUT /quick/old.txt HTTP/1.1\r\nHost: test\r\n" + row.request));
        EXPECT_TRUE(c.closed_by_server()) << "still waiting for the body";
        EXPECT_EQ(read_file(h.dir.file("www/quick/old.txt")), "old text\n");
    }
}

} // namespace

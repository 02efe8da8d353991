// The HTTP client's streaming, progress, credentials and multipart bodies,
// and downloads into a folder, against a scripted Python server over HTTP
// and HTTPS.

#include "platform/net/FileDownload.h"
#include "platform/net/HttpClient.h"
#include "platform/core/RunLoop.h"
#include "tests/support/json_peer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace platform::net;
using nlohmann::json;

namespace {

const std::string kDouble = std::string(TARN_SOURCE_DIR) + "/tools/http_double/http_double.py";

// A fresh folder per object, removed with its contents when the object goes out of scope, even
// when an ASSERT leaves the test early.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "http-client-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs a mutable buffer; the
        // path is taken from that same buffer.
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened reads as an empty string, so comparing with expected text also
// catches a missing file.
std::string readFile(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Byte i is i modulo 256, so byte 300 is 44. The tests expect the server's body_size routes to
// send these same bytes, which shows up lost or shifted data as well as a wrong length.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i & 255);
    return s;
}

// One server for a test: routes answered over HTTP, or HTTPS under its own CA.
struct Server {
    // The folder is declared before the peer because the peer is started with its path.
    // Destruction runs the other way, so the peer goes before its folder does.
    TempDir dir;
    JsonPeer peer;
    HttpClient client;
    bool tls;
    // Within the initialisers and the body, tls means the parameter. The member of that name is
    // declared after peer and has no value yet when the peer is built.
    Server(json routes, bool tls = false)
        : peer(kDouble, dir.path.string(), json{{"tls", tls}, {"routes", std::move(routes)}}), tls(tls) {
        // The server reports the path of its CA file when it is ready, and the client must trust
        // that CA before it can make an HTTPS request to it.
        if (tls) client.setCAFile(peer.ready().value("ca", ""));
        client.setDefaultTimeoutMs(20000);
    }
    // The port comes from the server's ready report, so a URL can be made only once the peer has
    // started.
    std::string url(const std::string &path) const {
        return std::string(tls ? "https" : "http") + "://" + (tls ? "localhost" : "127.0.0.1") + ":" +
               std::to_string(peer.ready().value("port", 0)) + path;
    }
};

TEST(HttpClient, StreamsTheBodyAndReportsProgressAndCanBeStopped) {
    Server server(json{{"/big", {{"body_size", 300000}}}});
    ASSERT_TRUE(server.peer.ok());
    std::string got;
    // Starts at 0 so that the final 300000 can come only from a progress call.
    int64_t lastExpected = 0;
    HttpRequest request;
    request.url = server.url("/big");
    request.onBody = [&](std::string_view d) { got.append(d); return true; };
    request.onProgress = [&](const HttpProgress &p) { lastExpected = p.expected; return true; };
    auto response = server.client.send(request);
    EXPECT_TRUE(response.completed()) << response.error;
    EXPECT_TRUE(response.body.empty()); // it went to the sink
    EXPECT_EQ(got, pattern(300000));
    EXPECT_EQ(lastExpected, 300000);

    // Returning false from the sink ends the transfer, and the response reports that as an error.
    // The same request is reused, with its progress callback still in place.
    request.onBody = [&](std::string_view) { return false; };
    response = server.client.send(request);
    EXPECT_EQ(response.error, "cancelled");
}

TEST(HttpClient, CredentialsAnswerTheChallengeAndNeverFollowARedirect) {
    // The password contains a colon, the character Basic credentials use between user and
    // password, so it must arrive uncut. The redirect leads to a different address from the
    // server's own.
    Server server(json{{"/digest", {{"auth", "digest"}, {"user", "owner"}, {"password", "pa:ss"}, {"body", "in"}}},
                   {"/basic", {{"auth", "basic"}, {"user", "owner"}, {"password", "pa:ss"}, {"body", "in"}}},
                   {"/away", {{"redirect", "http://127.0.0.2:9/elsewhere"}}}});
    ASSERT_TRUE(server.peer.ok());
    for (const char *path : {"/digest", "/basic"}) {
        SCOPED_TRACE(path);
        HttpRequest request;
        request.method = "POST";
        request.url = server.url(path);
        request.body = "payload";
        request.user = "owner";
        request.password = "pa:ss";
        const auto response = server.client.send(request);
        EXPECT_EQ(response.status, 200) << response.error;
        EXPECT_EQ(response.body, "in");
        // The first request carried no credentials: they wait for the challenge.
        EXPECT_EQ(server.peer.wait("request").value("authorization", "?"), "");
        // The second request is the answer to the challenge. It has to send the body again in
        // full, 7 bytes for "payload", along with the credentials.
        const auto second = server.peer.wait("request");
        EXPECT_EQ(second.value("body_size", 0), 7);
        EXPECT_NE(second.value("authorization", ""), "");
    }
    HttpRequest wrong;
    wrong.url = server.url("/digest");
    wrong.user = "owner";
    wrong.password = "other";
    EXPECT_EQ(server.client.send(wrong).status, 401);
    server.peer.takeAll("request");

    HttpRequest away;
    away.url = server.url("/away");
    away.followRedirects = true;
    away.user = "owner";
    away.password = "pa:ss";
    // Redirects are allowed on this request, yet the 302 itself comes back: a request that carries
    // credentials stops there and does not take them to another host.
    EXPECT_EQ(server.client.send(away).status, 302);
}

// A slow transfer goes on as long as bytes move; one that stops fails and
// says so. The limits are shortened: a connect limit of 2 s stands for the
// minute that once bounded the whole exchange, so every slow row outlasts it.
TEST(HttpClient, SlowTransfersCompleteAndStalledOnesFail) {
    // The slow routes are sized to outlast the 2 s limit: 20000 bytes at 1000 per 0.15 s take
    // about 3 s, and 262144 bytes read 32768 at a time take 8 steps of 0.4 s, about 3.2 s.
    Server server(json{{"/slow", {{"body_size", 20000}, {"trickle", {{"bytes", 1000}, {"every", 0.15}}}}},
                       {"/slowread", {{"body", "stored"}, {"read_trickle", {{"bytes", 32768}, {"every", 0.4}}}}},
                       {"/stops", {{"body_size", 20000}, {"stall_after", 3000}}},
                       {"/neverreads", {{"body", "never"}, {"read_trickle", {{"bytes", 1}, {"every", 600}}}}}});
    ASSERT_TRUE(server.peer.ok());
    // Replaces the 20 s that Server set.
    server.client.setDefaultTimeoutMs(2000);
    struct Row {
        const char *method, *path;
        size_t upload; // body bytes sent
        // Rows that should complete get 10 s, far above the pauses between their pieces; rows that
        // should fail get 1 s so that the test stays short.
        long stallMs;
        bool completes;
        const char *why;
    };
    const Row rows[] = {
        {"GET", "/slow", 0, 10000, true, "a download trickling for 3 s"},
        {"POST", "/slowread", 262144, 10000, true, "an upload read slowly for 3 s"},
        {"GET", "/stops", 0, 1000, false, "a download that stops halfway"},
        {"POST", "/neverreads", 4096, 1000, false, "an upload whose answer never comes"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        // The client is shared by all rows, so the limit is set anew for each one.
        server.client.setStallTimeoutMs(row.stallMs);
        HttpRequest request;
        request.method = row.method;
        request.url = server.url(row.path);
        request.body = pattern(row.upload);
        const HttpResponse response = server.client.send(request);
        EXPECT_EQ(response.completed(), row.completes) << response.error;
        if (row.completes) {
            EXPECT_EQ(response.status, 200);
            // The upload's answer is a short fixed text, so only the download is compared with the
            // pattern.
            if (std::string(row.method) == "GET") {
                EXPECT_EQ(response.body, pattern(20000));
            }
        } else {
            EXPECT_NE(response.error.find("stalled"), std::string::npos) << response.error;
            // The 3000 bytes that did arrive are not handed back, so a caller cannot mistake a
            // partial body for a whole one.
            EXPECT_TRUE(response.body.empty());
        }
    }
}

// Both downloads use one folder. The first leaves slow.mp3 there, which is the single entry still
// expected after the second has failed.
TEST(FileDownload, ASlowDownloadIsSavedAndAStalledOneLeavesTheFolderAlone) {
    Server server(json{{"/slow.mp3", {{"body_size", 20000}, {"trickle", {{"bytes", 1000}, {"every", 0.15}}}}},
                       {"/stops.mp3", {{"body_size", 20000}, {"stall_after", 3000}}}});
    ASSERT_TRUE(server.peer.ok());
    server.client.setDefaultTimeoutMs(2000);
    TempDir folder;
    HttpRequest request;
    request.url = server.url("/slow.mp3");
    server.client.setStallTimeoutMs(10000);
    // The last argument is the size limit; 0 sets none.
    auto result = downloadToFile(server.client, request, folder.path.string(), "slow.mp3", 0);
    EXPECT_TRUE(result.saved) << result.error;
    EXPECT_EQ(readFile(folder.path / "slow.mp3"), pattern(20000));

    server.client.setStallTimeoutMs(1000);
    request.url = server.url("/stops.mp3");
    result = downloadToFile(server.client, request, folder.path.string(), "stops.mp3", 0);
    EXPECT_FALSE(result.saved);
    EXPECT_NE(result.error.find("stalled"), std::string::npos) << result.error;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1) << "no partial file";
}

TEST(HttpClient, MultipartBodyCarriesFieldsAndFilesWithEscapedNames) {
    // The first part has no file name or type and is written as a plain field. The second has
    // bytes that look like the start of a boundary line, which must pass through unchanged, and a
    // name whose quote and line break would otherwise end the header early.
    const auto body = multipartBody({{"dir", "photos", "", ""}, {"file", "\xff\r\n--x", "a\"b\r\n.jpg", "image/jpeg"}});
    const std::string prefix = "multipart/form-data; boundary=";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(body.contentType.rfind(prefix, 0), 0u);
    // The boundary is taken from the content type because the test does not know it beforehand;
    // the body must use the same one.
    const std::string boundary = body.contentType.substr(prefix.size());
    // In the file name the quote becomes %22, CR becomes %0D and LF becomes %0A. The file's own
    // bytes are not escaped.
    const std::string expected = "--" + boundary + "\r\n" +
                                 "Content-Disposition: form-data; name=\"dir\"\r\n\r\nphotos\r\n" + "--" + boundary +
                                 "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"a%22b%0D%0A.jpg\"\r\n" +
                                 "Content-Type: image/jpeg\r\n\r\n\xff\r\n--x\r\n" + "--" + boundary + "--\r\n";
    EXPECT_EQ(body.body, expected);
}

// Downloads: what the folder holds afterwards.
TEST(FileDownload, OnlyACompleteSuccessfulBodyReplacesTheFile) {
    const std::string body = pattern(100000);
    // Each route is one way for a transfer to end. /unsized sends no length, so the close of the
    // connection is its normal end, while /cut stops after 5000 bytes of a declared 100000 and
    // must count as a failure.
    Server server(json{{"/sized", {{"body_size", 100000}}},
                   {"/unsized", {{"body_size", 100000}, {"length", false}}},
                   {"/moved", {{"redirect", "/sized"}}},
                   {"/tofile", {{"redirect", "file:///etc/passwd"}}},
                   {"/missing", {{"status", 404}, {"body", "an error page"}}},
                   {"/cut", {{"body_size", 100000}, {"cut_after", 5000}}}},
                  true);
    ASSERT_TRUE(server.peer.ok());
    struct Case {
        const char *path;
        bool saved;
        const char *why;
    } cases[] = {
        {"/sized", true, "with a length"},
        {"/unsized", true, "the body ends with the connection"},
        {"/moved", true, "a redirect to http(s) is followed"},
        {"/tofile", false, "a redirect to file: is refused"},
        {"/missing", false, "an error page never replaces the file"},
        {"/cut", false, "a cut transfer keeps the old file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        TempDir folder;
        // The temporary stream closes at the end of this statement, so the old content is on disk
        // before the download starts.
        std::ofstream(folder.path / "song.mp3") << "old";
        HttpRequest request;
        request.url = server.url(c.path);
        request.followRedirects = true;
        int64_t lastReceived = 0;
        const auto result = downloadToFile(server.client, request, folder.path.string(), "song.mp3", 0,
                                           [&](int64_t received, int64_t) {
                                               lastReceived = received;
                                               return true;
                                           });
        EXPECT_EQ(result.saved, c.saved) << result.error;
        // A failed download must leave the old content byte for byte, not an empty or half-written
        // file.
        EXPECT_EQ(readFile(folder.path / "song.mp3"), c.saved ? body : "old");
        // Nothing else is left in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);
        if (c.saved) {
            EXPECT_EQ(lastReceived, 100000);
        }
    }
}

TEST(FileDownload, RefusesBadNamesFoldersAndOversizeBodiesAndReplacesALinkNotItsTarget) {
    Server server(json{{"/a", {{"body", "fresh"}}}});
    ASSERT_TRUE(server.peer.ok());
    TempDir folder;
    HttpRequest request;
    request.url = server.url("/a");
    // These names are empty, mean a folder, or would lead out of the given folder.
    for (const char *name : {"", ".", "..", "a/b"}) {
        EXPECT_FALSE(downloadToFile(server.client, request, folder.path.string(), name, 0).saved) << name;
    }
    // The length is given because a plain literal would stop at the zero byte and become the valid
    // name "a".
    EXPECT_FALSE(downloadToFile(server.client, request, folder.path.string(), std::string("a\0b", 3), 0).saved);
    fs::create_directory(folder.path / "dir");
    // A folder that already has the name is not replaced, and it must still be there afterwards.
    EXPECT_FALSE(downloadToFile(server.client, request, folder.path.string(), "dir", 0).saved);
    EXPECT_TRUE(fs::is_directory(folder.path / "dir"));
    // The body "fresh" is 5 bytes, over the limit of 3, so nothing is saved under this name.
    EXPECT_FALSE(downloadToFile(server.client, request, folder.path.string(), "small", 3).saved);
    EXPECT_FALSE(fs::exists(folder.path / "small"));

    TempDir elsewhere;
    std::ofstream(elsewhere.path / "target") << "kept";
    // The link leads to a file in another folder. Writing through it would change that file, so
    // the download must put a regular file in the link's place.
    fs::create_symlink(elsewhere.path / "target", folder.path / "link");
    EXPECT_TRUE(downloadToFile(server.client, request, folder.path.string(), "link", 0).saved);
    EXPECT_FALSE(fs::is_symlink(folder.path / "link"));
    EXPECT_EQ(readFile(folder.path / "link"), "fresh");
    EXPECT_EQ(readFile(elsewhere.path / "target"), "kept");

    // A cancel from the progress callback saves nothing.
    EXPECT_FALSE(downloadToFile(server.client, request, folder.path.string(), "c", 0,
                                [](int64_t, int64_t) { return false; })
                     .saved);
    EXPECT_FALSE(fs::exists(folder.path / "c"));
}

} // namespace

// What a response is read into (parsed, decoded) is made on the request's
// worker, never on the loop: here the reading is held by the test while the
// loop goes on running other work, and only its result comes to the loop.
TEST(HttpClientAsync, TheResponseIsReadOnTheWorkerWhileTheLoopRuns) {
    platform::RunLoop loop;
    platform::net::HttpClient client;
    // Shared by the test thread and the worker, with its fields read and written under the mutex.
    // The worker sets entered and reader, and the test sets open to let it go on.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, open = false;
        std::thread::id reader;
    };
    // Held by a shared pointer that the reader copies, so the gate lives as long as either thread
    // uses it.
    auto gate = std::make_shared<Gate>();
    platform::net::HttpRequest request;
    request.url = "http://127.0.0.1:1/"; // refused at once: the read still gets its response
    bool done = false, other = false;
    int status = -1;
    // The first function runs on the worker and returns a second one for the loop to run. As only
    // that second one writes done and status, and the test thread drives the loop, those two need
    // no lock.
    client.sendAsyncAndRead(
        request,
        [gate, &done, &status](platform::net::HttpResponse response) -> std::function<void()> {
            std::unique_lock lock(gate->mutex);
            gate->entered = true;
            gate->reader = std::this_thread::get_id();
            gate->changed.notify_all();
            // Waiting releases the mutex, which lets the test look at the gate while the reader is
            // held here.
            gate->changed.wait(lock, [&] { return gate->open; });
            const int read = response.status;
            return [&done, &status, read] {
                status = read;
                done = true;
            };
        },
        loop);
    {
        std::unique_lock lock(gate->mutex);
        // The condition also covers a worker that got here before the test began to wait. The 60 s
        // limit turns a read that never starts into a failure instead of a hang.
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->entered; }));
        EXPECT_NE(gate->reader, std::this_thread::get_id());
    }
    loop.post([&] { other = true; });
    loop.runUntilIdle();
    EXPECT_TRUE(other) << "the loop runs while the response is being read";
    // The worker is still held at the gate, so its result cannot have reached the loop.
    EXPECT_FALSE(done);
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    }
    // The result is posted at some moment after the gate opens, so the loop is run repeatedly:
    // 6000 rounds with 10 ms pauses give it at least 60 s.
    for (int i = 0; i < 6000 && !done; ++i) {
        loop.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(done);
    // The variable began as -1, so 0 proves that the reader got a response and passed on its
    // status.
    EXPECT_EQ(status, 0) << "no answer came";
}

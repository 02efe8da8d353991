// The progress answer reads other connections' running uploads: a poll
// while an upload is held half-way, and several uploads polled at once
// from other threads (run under ThreadSanitizer too).

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/webserver/modules/modules_fixture.h"
#include "tests/webserver/modules/postfile_support.h"

namespace postfile_test {
namespace {

using modules_test::ModulesHttpd;

const char CONFIG[] = "dir-listing.activate = \"enable\"\n"
                      "postfile.dir = \"enable\"\n";

off_t size_of(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// The bare number of one poll; -1 when the answer is not one.
int poll_percent(int port, const std::string &uri) {
    httpd_test::Client c(port);
    if (!c.ok() || !c.send_all(httpd_test::get(uri))) return -1;
    auto r = c.response();
    if (r.status != 200 || r.body.empty() || r.body.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(r.body);
}

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)(seed + (char)(i % 251));
    return s;
}

TEST(UploadProgress, AnswersTheRunningUploadsShare) {
    ModulesHttpd httpd(CONFIG, [](ModulesHttpd &h) { std::filesystem::create_directories(h.dir.file("www/prog")); });
    ASSERT_TRUE(httpd.started);
    std::string data = pattern(4 * 1048576, 'a');
    std::string body = upload_body("half way.bin", data);
    size_t first = body.size() / 2;

    httpd_test::Client up(httpd.port);
    ASSERT_TRUE(up.send_all(post_head("/prog/", multipart_type(), body.size()) + body.substr(0, first)));
    std::string file = httpd.dir.file("www/prog/half way.bin");
    // Until the server has written a fifth of the body (100 until the upload
    // has begun: no such upload yet).
    int mid = -1;
    for (int i = 0; i < 800; i++) {
        mid = poll_percent(httpd.port, "/prog/half%20way.bin.progb?t=0.1");
        if (mid >= 20 && mid < 100) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_GE(mid, 20);
    EXPECT_LT(mid, 100) << "the second half has not been sent";
    EXPECT_EQ(size_of(file), -1) << "the file takes its name only once it is whole";
    // The browser's poll carries the whole Windows path of the file field.
    EXPECT_GE(poll_percent(httpd.port, "/prog/C%3A%5Cfakepath%5Chalf%20way.bin.progb"), mid);
    EXPECT_EQ(poll_percent(httpd.port, "/other/half%20way.bin.progb"), 100) << "another folder's file";

    ASSERT_TRUE(up.send_all(body.substr(first)));
    EXPECT_EQ(up.response().status, 200);
    EXPECT_EQ(read_file(file), data);
    up.reset();
    // Once the upload's connection is done the poller is told to stop.
    int last = -1;
    for (int i = 0; i < 400 && (last = poll_percent(httpd.port, "/prog/half%20way.bin.progb")) != 100; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(last, 100);
}

TEST(UploadProgress, ManyUploadsPolledAtOnce) {
    ModulesHttpd httpd(CONFIG, [](ModulesHttpd &h) { std::filesystem::create_directories(h.dir.file("www/many")); });
    ASSERT_TRUE(httpd.started);
    const int uploads = 4;
    std::atomic<bool> done{false};
    std::atomic<int> bad_answers{0}, answers{0};

    std::vector<std::thread> pollers;
    for (int t = 0; t < 2; t++) {
        pollers.emplace_back([&, t] {
            int n = 0;
            while (!done.load() || n < 4) {
                int pct = poll_percent(httpd.port, "/many/f" + std::to_string((n + t) % uploads) + ".bin.progb");
                if (pct < 0 || pct > 100) bad_answers++;
                answers++;
                n++;
            }
        });
    }
    std::vector<std::thread> uploaders;
    std::vector<int> statuses(uploads, 0);
    for (int u = 0; u < uploads; u++) {
        uploaders.emplace_back([&, u] {
            std::string body = upload_body("f" + std::to_string(u) + ".bin", pattern(1048576 + u, (char)('A' + u)));
            httpd_test::Client c(httpd.port);
            // In pieces, so that polls meet the upload while it runs.
            bool sent = c.send_all(post_head("/many/", multipart_type(), body.size()));
            for (size_t at = 0; sent && at < body.size(); at += 65536) sent = c.send_all(body.substr(at, 65536));
            statuses[(size_t)u] = sent ? c.response().status : -1;
        });
    }
    for (auto &t : uploaders) t.join();
    done = true;
    for (auto &t : pollers) t.join();

    EXPECT_EQ(bad_answers.load(), 0);
    EXPECT_GT(answers.load(), 0);
    for (int u = 0; u < uploads; u++) {
        EXPECT_EQ(statuses[(size_t)u], 200) << u;
        EXPECT_EQ(read_file(httpd.dir.file("www/many/f" + std::to_string(u) + ".bin")),
                  pattern(1048576 + u, (char)('A' + u)))
            << u;
    }
}

} // namespace
} // namespace postfile_test

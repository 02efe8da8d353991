// A file still arriving is no resource. While a browser upload, a WebDAV PUT
// (with a length or chunked) or a COPY is held half-way, neither PROPFIND nor
// the folder page shows its new content, and no request reaches it by any
// name; once it is whole it is in place under its own name and nothing else
// is left. Each runs where the file system makes files without a name and
// where it cannot (a hidden name is used then).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "tests/webserver/modules/postfile_support.h"
#include "tests/webserver/modules/unnamed_files.h"
#include "tests/webserver/modules/webdav_fixture.h"

// While set, files without a name cannot be made, as on a file system
// without O_TMPFILE.
std::atomic<bool> no_unnamed_files{false};
// While not -1, opening "held.bin" for reading gives a copy of this
// descriptor (the read end of a pipe the test writes): a COPY of it runs as
// fast as the test feeds it.
std::atomic<int> held_source{-1};

extern "C" int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modules_test::openat_mode(flags, ap);
    va_end(ap);
    if ((flags & O_TMPFILE) == O_TMPFILE && no_unnamed_files) {
        errno = EOPNOTSUPP;
        return -1;
    }
    int held = held_source.load();
    if (held >= 0 && strcmp(path, "held.bin") == 0 && (flags & (O_CREAT | O_DIRECTORY | O_WRONLY | O_RDWR)) == 0)
        return fcntl(held, F_DUPFD_CLOEXEC, 0);
    return modules_test::real_openat(dirfd, path, flags, mode);
}

namespace modules_test {
namespace {

namespace fs = std::filesystem;

enum class Kind { form_upload, put_with_length, chunked_put, copy };

const char *kind_name(Kind k) {
    switch (k) {
    case Kind::form_upload: return "a form upload";
    case Kind::put_with_length: return "a PUT with a length";
    case Kind::chunked_put: return "a chunked PUT";
    case Kind::copy: return "a COPY";
    }
    return "";
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = (char)(gen() & 0xff);
    return s;
}

std::vector<std::string> names_in(const std::string &folder) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct PartialFileTest : ::testing::Test {
    static ModulesHttpd *httpd;
    static void SetUpTestSuite() {
        // The folder page in its open mode: hidden names are listed.
        httpd = new ModulesHttpd(std::string(WEBDAV_CONFIG) + "dir-listing.activate = \"enable\"\n"
                                                              "dir-listing.show-upload = \"enable\"\n"
                                                              "postfile.dir = \"enable\"\n",
                                 [](ModulesHttpd &) {}, true);
    }
    static void TearDownTestSuite() {
        delete httpd;
        httpd = nullptr;
    }
    void TearDown() override {
        no_unnamed_files = false;
        held_source = -1;
    }
};
ModulesHttpd *PartialFileTest::httpd = nullptr;

TEST_F(PartialFileTest, AFileStillArrivingIsNeitherListedNorServed) {
    const std::string first = random_bytes(150000, 1), second = random_bytes(150000, 2);
    const std::string whole = first + second;
    int n = 0;
    for (bool unnamed : {true, false}) {
        for (Kind kind : {Kind::form_upload, Kind::put_with_length, Kind::chunked_put, Kind::copy}) {
            SCOPED_TRACE(std::string(kind_name(kind)) + (unnamed ? "" : ", without files that have no name"));
            const std::string folder = "f" + std::to_string(n++);
            const std::string dir = httpd->dir.file("www/" + folder);
            httpd->put(folder + "/old.txt", "old");
            httpd->put(folder + "/held.bin", "the pipe is read instead");
            const std::string target = kind == Kind::copy ? "copy.bin" : "new.bin";
            no_unnamed_files = !unnamed;

            // Half of the new content goes out; the rest waits.
            httpd_test::Client c(httpd->port);
            ASSERT_TRUE(c.ok());
            std::string rest;
            int pipe_fds[2] = {-1, -1};
            if (kind == Kind::form_upload) {
                std::string body = postfile_test::upload_body(target, whole);
                size_t cut = body.size() - second.size() - 100;
                ASSERT_TRUE(c.send_all(
                    postfile_test::post_head("/" + folder + "/", postfile_test::multipart_type(), body.size()) +
                    body.substr(0, cut)));
                rest = body.substr(cut);
            } else if (kind == Kind::put_with_length) {
                ASSERT_TRUE(c.send_all("PUT /" + folder + "/" + target + " HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                                       std::to_string(whole.size()) + "\r\n\r\n" + first));
                rest = second;
            } else if (kind == Kind::chunked_put) {
                // The first chunk whole, and the size line of the second.
                char size1[32], size2[32];
                snprintf(size1, sizeof(size1), "%zx\r\n", first.size());
                snprintf(size2, sizeof(size2), "%zx\r\n", second.size());
                ASSERT_TRUE(c.send_all("PUT /" + folder + "/" + target +
                                       " HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" + size1 +
                                       first + "\r\n" + size2));
                rest = second + "\r\n0\r\n\r\n";
            } else {
                ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
                // Room for all of it, so that no write here waits for the server.
                ASSERT_GE(fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20), (int)whole.size());
                held_source = pipe_fds[0];
                ASSERT_TRUE(c.send_all("COPY /" + folder + "/held.bin HTTP/1.1\r\nHost: test\r\nDestination: "
                                       "http://test/" + folder + "/" + target + "\r\n\r\n"));
                ASSERT_EQ(write(pipe_fds[1], first.data(), first.size()), (ssize_t)first.size());
            }
            off_t written = -1;
            for (int i = 0; i < 3000 && written < (off_t)(first.size() / 2); i++) {
                written = file_being_written_in(dir);
                if (written < (off_t)(first.size() / 2)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_GE(written, (off_t)(first.size() / 2)) << "the new content is being written";

            // Held half-way: nothing shows it, nothing reaches it.
            std::vector<std::string> hidden;
            for (const std::string &name : names_in(dir))
                if (name != "old.txt" && name != "held.bin") hidden.push_back(name);
            if (unnamed) {
                EXPECT_TRUE(hidden.empty()) << "the content has no name yet: " << hidden.front();
            } else {
                ASSERT_EQ(hidden.size(), 1u) << "the content is under one hidden name";
            }
            CurlResult list = dav(*httpd, "PROPFIND", "/" + folder + "/", {"Depth: 1"});
            EXPECT_EQ(list.status, 207);
            EXPECT_NE(list.body.find("old.txt"), std::string::npos);
            EXPECT_EQ(list.body.find(".twk-"), std::string::npos) << list.body;
            EXPECT_EQ(list.body.find(target), std::string::npos);
            CurlResult page = curl({}, httpd->url("/" + folder + "/"));
            EXPECT_EQ(page.status, 200);
            EXPECT_NE(page.body.find("old.txt"), std::string::npos);
            EXPECT_EQ(page.body.find(".twk-"), std::string::npos);
            EXPECT_EQ(page.body.find(target), std::string::npos);
            for (const std::string &name : hidden) {
                const std::string path = "/" + folder + "/" + name;
                EXPECT_EQ(curl({}, httpd->url(path)).status, 404) << "GET " << name;
                EXPECT_EQ(dav(*httpd, "PROPFIND", path, {"Depth: 0"}).status, 404) << "PROPFIND " << name;
                EXPECT_EQ(dav(*httpd, "COPY", path, {"Destination: " + httpd->url("/" + folder + "/leak.bin")}).status,
                          404)
                    << "COPY " << name;
                EXPECT_EQ(dav(*httpd, "DELETE", path).status, 404) << "DELETE " << name;
                EXPECT_TRUE(exists(dir + "/" + name)) << name;
            }
            EXPECT_EQ(curl({}, httpd->url("/" + folder + "/" + target)).status, 404) << "not under its own name yet";

            // The rest: the whole content takes its name, nothing else is left.
            if (kind == Kind::copy) {
                EXPECT_EQ(write(pipe_fds[1], second.data(), second.size()), (ssize_t)second.size());
                close(pipe_fds[1]);
            } else {
                ASSERT_TRUE(c.send_all(rest));
            }
            int want = kind == Kind::put_with_length || kind == Kind::copy ? 201 : 200;
            EXPECT_EQ(c.response().status, want);
            if (pipe_fds[0] >= 0) close(pipe_fds[0]);
            held_source = -1;
            EXPECT_TRUE(read_file(dir + "/" + target) == whole);
            std::vector<std::string> want_names = {target, "held.bin", "old.txt"};
            std::sort(want_names.begin(), want_names.end());
            EXPECT_EQ(names_in(dir), want_names) << "nothing but the whole file is left";
        }
    }
}

// A refusal of a reserved name: 403, with a page saying why.
void expect_reserved(const CurlResult &r, const char *why) {
    EXPECT_EQ(r.status, 403) << why;
    EXPECT_NE(r.body.find("<p>Names that begin with \".twk-\" are reserved for files being written.</p>"),
              std::string::npos)
        << why << ": " << r.body;
}

// A name reserved for files being written, in any case (a file system that
// folds case takes ".TWK-" for ".twk-"), is no resource: no request reaches
// a file under it, no listing shows one, and nothing is made under it. A
// request that would write or make something under it is refused (403) with
// a page that says the name is reserved, not answered as if nothing were
// there.
TEST_F(PartialFileTest, NoRequestReachesOrMakesAFileUnderAReservedName) {
    int n = 0;
    for (const char *name : {".twk-0123456789ab", ".TWK-0123456789ab", ".Twk-0123456789ab", ".tWk-"}) {
        SCOPED_TRACE(name);
        const std::string folder = "r" + std::to_string(n++);
        const std::string dir = httpd->dir.file("www/" + folder), path = "/" + folder + "/" + name;
        httpd->put(folder + "/src.txt", "src");
        httpd->put(folder + "/" + name, "being written");

        // A file already there under the name.
        EXPECT_EQ(curl({}, httpd->url(path)).status, 404) << "GET";
        EXPECT_EQ(dav(*httpd, "PROPFIND", path, {"Depth: 0"}).status, 404) << "PROPFIND";
        EXPECT_EQ(dav(*httpd, "DELETE", path).status, 404) << "DELETE";
        EXPECT_EQ(dav(*httpd, "COPY", path, {"Destination: " + httpd->url("/" + folder + "/leak.txt")}).status, 404)
            << "COPY from it";
        CurlResult list = dav(*httpd, "PROPFIND", "/" + folder + "/", {"Depth: 1"});
        EXPECT_EQ(list.status, 207);
        EXPECT_NE(list.body.find("src.txt"), std::string::npos);
        EXPECT_EQ(list.body.find("0123456789ab"), std::string::npos) << list.body;
        EXPECT_EQ(list.body.find(name), std::string::npos) << list.body;
        CurlResult page = curl({}, httpd->url("/" + folder + "/"));
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find("src.txt"), std::string::npos);
        EXPECT_EQ(page.body.find(name), std::string::npos) << page.body;

        // Nothing is written under the name, nor made there anew, and the
        // client hears that the name is reserved.
        const std::string src = "/" + folder + "/src.txt";
        const std::string inside = "/" + folder + "/" + name + "/new.txt";
        struct Refused {
            const char *why;
            std::function<CurlResult()> request;
        } over_the_file[] = {
            {"PUT", [&] { return dav_body(*httpd, "PUT", path, "put"); }},
            {"COPY onto it", [&] { return dav(*httpd, "COPY", src, {"Destination: " + httpd->url(path)}); }},
            {"MOVE onto it", [&] { return dav(*httpd, "MOVE", src, {"Destination: " + httpd->url(path)}); }},
            {"COPY into a folder of the name",
             [&] { return dav(*httpd, "COPY", src, {"Destination: " + httpd->url(inside)}); }},
            {"PUT into a folder of the name", [&] { return dav_body(*httpd, "PUT", inside, "put"); }},
        };
        for (const Refused &row : over_the_file) expect_reserved(row.request(), row.why);
        EXPECT_EQ(read_file(dir + "/" + name), "being written");
        EXPECT_EQ(read_file(dir + "/src.txt"), "src");
        const std::string body = postfile_test::upload_body(name, "uploaded");
        httpd_test::Client c(httpd->port);
        ASSERT_TRUE(c.send_all(
            postfile_test::post_head("/" + folder + "/", postfile_test::multipart_type(), body.size()) + body));
        EXPECT_EQ(c.response().status, 403) << "upload";
        EXPECT_EQ(read_file(dir + "/" + name), "being written");
        fs::remove(dir + "/" + name);
        Refused anew[] = {
            {"MKCOL", [&] { return dav(*httpd, "MKCOL", path); }},
            {"PUT of a new file", [&] { return dav_body(*httpd, "PUT", path, "put"); }},
            {"MOVE to a new file", [&] { return dav(*httpd, "MOVE", src, {"Destination: " + httpd->url(path)}); }},
            {"COPY to a new file", [&] { return dav(*httpd, "COPY", src, {"Destination: " + httpd->url(path)}); }},
            {"MOVE to the name given as a bare path", [&] { return dav(*httpd, "MOVE", src, {"Destination: " + path}); }},
        };
        for (const Refused &row : anew) expect_reserved(row.request(), row.why);
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"src.txt"});
    }
}

} // namespace
} // namespace modules_test

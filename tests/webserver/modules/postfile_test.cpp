// Browser upload and delete through a whole server run: exact bytes for
// every body shape, names and paths that must not leave the folder, a
// symbolic link at the name, the authentication decision, a body cut short,
// a second upload on a kept-alive connection, and the callbacks' pairing.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "tests/webserver/modules/modules_fixture.h"
#include "tests/webserver/modules/postfile_support.h"
#include "tests/webserver/modules/unnamed_files.h"

// While set, making an upload's file (one without a name, or under a
// hidden ".twk-" name) fails with this errno value, as on a full disk or a
// refused folder.
std::atomic<int> temp_create_errno{0};

// Defined in the test program, this takes the place of the C library's openat for the server too,
// which runs in the same process. Calls that are not made to fail go on to the real function
// unchanged.
extern "C" int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    // The mode is a variable argument that callers pass only with flags that create a file, so the
    // flags decide whether it may be read.
    const mode_t mode = modules_test::openat_mode(flags, ap);
    va_end(ap);
    if (modules_test::refuse_unnamed_file(flags)) return -1;
    // O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask is compared; a test for any
    // common bit would also catch plain opens of a folder.
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    // The value is loaded once, so the test and the assignment to errno use the same number even
    // if the test thread resets it meanwhile. A name counts only when the call may create it, so
    // opening an existing ".twk-" file for reading is left alone.
    if (int e = temp_create_errno.load(); e != 0 && (unnamed || ((flags & O_CREAT) && strncmp(path, ".twk-", 5) == 0))) {
        errno = e;
        return -1;
    }
    return modules_test::real_openat(dirfd, path, flags, mode);
}

namespace postfile_test {
namespace {

using modules_test::ModulesHttpd;
namespace fs = std::filesystem;

const char GOOD_AUTH[] = "Authorization: Basic YWxpY2U6d29uZGVy\r\n";  // alice:wonder
const char WRONG_AUTH[] = "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n"; // alice:wrong

// The two login rules differ on purpose: the one for /secure/ stands at the top level, while the
// one for /guarded/ exists only inside a condition on the URL. An upload check that looked only at
// the top-level rules would let /guarded/ through.
const char CONFIG[] =
    "dir-listing.activate = \"enable\"\n"
    "dir-listing.show-upload = \"enable\"\n"
    "postfile.dir = \"enable\"\n"
    "dir-listing.full-mess = \"<p class=\\\"full\\\">Disk full</p>\"\n"
    "auth.backend = \"plain\"\n"
    "auth.backend.plain.userfile = \"ALIAS/users\"\n"
    "auth.require = ( \"/secure/\" => ( \"method\" => \"basic\", \"realm\" => \"Uploads\", \"require\" => "
    "\"valid-user\" ) )\n"
    "$HTTP[\"url\"] =~ \"^/guarded/\" {\n"
    "  auth.require = ( \"/guarded/\" => ( \"method\" => \"basic\", \"realm\" => \"Guarded\", \"require\" => "
    "\"valid-user\" ) )\n"
    "}\n"
    "$HTTP[\"url\"] =~ \"^/nopost/\" { postfile.dir = \"\" }\n";

// One server is shared by the suite, so files stay on disk from test to test. Tests that compare a
// whole folder with names_in need it empty of other files, which is why they remove what they
// stored.
struct PostfileTest : ::testing::Test {
    static ModulesHttpd *httpd;
    static void SetUpTestSuite() {
        httpd = new ModulesHttpd(CONFIG,
                                 [](ModulesHttpd &h) {
                                     // The user file lies beside the served folder, not in it.
                                     h.dir.write("users", "alice:wonder\n");
                                     // The folders must exist before a request names them, as an
                                     // upload goes into a folder that is already there. "cut",
                                     // "full", "many" and "nopost" are compared by their whole
                                     // content, so a new test should not leave files in them.
                                     for (const char *d : {"folder", "with space", "secure", "guarded", "nopost",
                                                           "links", "del", "bytewise", "cut", "alive", "full", "many"})
                                         fs::create_directories(h.dir.file(std::string("www/") + d));
                                 },
                                 true);
    }
    static void TearDownTestSuite() {
        delete httpd;
        httpd = nullptr;
        // The callbacks stay in place until the server is gone, so one that fires during shutdown
        // still reaches the log.
        CallbackLog::uninstall();
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the port
        // without checking again.
        ASSERT_TRUE(httpd->started);
        // Installing also empties the log, so a test begins with no events of the one before.
        CallbackLog::install();
    }

    // The callbacks report this same full path, so the result serves both to look at the disk and
    // to build the expected events.
    std::string www(const std::string &rel) const { return httpd->dir.file("www/" + rel); }
    // After an upload that was not stored: the old file as it was (removed
    // here for the next case), or no file at all, and no temporary file.
    void expect_nothing_stored(const std::string &folder, const std::string &name, bool existed) const;

    // One POST on a new connection; its response (status -1 when it could
    // not be sent).
    httpd_test::Client::Response answer(const std::string &path, const std::string &type, const std::string &body,
                                        const std::string &extra = "") const {
        httpd_test::Client c(httpd->port);
        if (!c.ok() || !c.send_all(post_head(path, type, body.size(), extra) + body)) {
            httpd_test::Client::Response none;
            // No HTTP status is negative, so a failed send shows as a mismatch in the caller's
            // check instead of passing for an answer.
            none.status = -1;
            return none;
        }
        return c.response();
    }
    // The response's status only.
    int post(const std::string &path, const std::string &type, const std::string &body,
             const std::string &extra = "") const {
        return answer(path, type, body, extra).status;
    }
    // The name goes into the part header exactly as given, which lets tests send "..", backslashes
    // or slashes.
    int upload(const std::string &path, const std::string &name, const std::string &data,
               const std::string &extra = "") const {
        return post(path, multipart_type(), upload_body(name, data), extra);
    }
};
ModulesHttpd *PostfileTest::httpd = nullptr;

// A fixed seed gives the same bytes in each run, so a failure can be repeated. All 256 byte values
// can occur, including NUL and line ends.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = (char)(gen() & 0xff);
    return s;
}

bool exists(const std::string &p) {
    struct stat st;
    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // is gone, and a removed link counts as absent although its target remains.
    return lstat(p.c_str(), &st) == 0;
}

// True when this process holds a descriptor open on the file.
bool held_open(const std::string &path) {
    std::error_code ec;
    // The links under /proc/self/fd show resolved paths, so the path is resolved likewise. The
    // weak form is used because the file itself may not exist.
    std::string want = fs::weakly_canonical(path, ec).string();
    for (const auto &e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::string target = fs::read_symlink(e.path(), ec).string();
        // A descriptor may be closed by another thread between listing and reading its link; the
        // error then only skips that entry.
        if (!ec && target == want) return true;
    }
    return false;
}

TEST_F(PostfileTest, StoresExactlyTheFileBytes) {
    struct Row {
        const char *why;
        std::string uri, name, data, stored; // stored: relative to the served folder
    } rows[] = {
        {"a plain file", "/folder/", "photo.jpg", "JPEG\r\n--not-the-boundary\r\n", "folder/photo.jpg"},
        {"an empty file", "/folder/", "zero.bin", "", "folder/zero.bin"},
        {"one byte", "/folder/", "one.bin", "x", "folder/one.bin"},
        {"a folder with a space", "/with%20space/", "in space.txt", "s", "with space/in space.txt"},
        {"a whole Windows path", "/folder/", "C:\\Users\\me\\win.txt", "w", "folder/win.txt"},
        {"several MiB", "/folder/", "big.bin", random_bytes(5 * 1048576 + 17, 7), "folder/big.bin"},
    };
    // The log is emptied for each row because the expected list names exactly one create and one
    // close. The create callback must already carry the final path: a name sent as
    // "C:\Users\me\win.txt" is reported and stored as "win.txt".
    for (const Row &row : rows) {
        CallbackLog::clear();
        EXPECT_EQ(upload(row.uri, row.name, row.data), 200) << row.why;
        // Compared inside EXPECT_TRUE, so a mismatch does not print several MiB of random bytes.
        EXPECT_TRUE(read_file(www(row.stored)) == row.data) << row.why;
        std::vector<std::string> want = {"create " + www(row.stored), "close " + www(row.stored)};
        EXPECT_EQ(CallbackLog::snapshot(), want) << row.why;
    }
}

TEST_F(PostfileTest, DelimiterAcrossEveryReadBoundary) {
    // The body goes a byte at a time, so that the server's reads end at every
    // position of the delimiter and the part header.
    std::string data = "line one\r\n--" + std::string(BOUNDARY).substr(0, 10) + "\r\nend";
    // The file's own text contains a line end, two dashes and the first ten characters of the
    // boundary. The parser must hold these back as a possible delimiter and then return them as
    // data, here with one new byte at a time.
    std::string body = field_part("note", "n") + upload_body("bytes.txt", data);
    httpd_test::Client c(httpd->port);
    // The full length is announced first, so the server keeps waiting for the rest between the
    // single bytes.
    ASSERT_TRUE(c.send_all(post_head("/bytewise/", multipart_type(), body.size())));
    for (char ch : body) ASSERT_TRUE(c.send_all(std::string(1, ch)));
    EXPECT_EQ(c.response().status, 200);
    EXPECT_EQ(read_file(www("bytewise/bytes.txt")), data);
}

TEST_F(PostfileTest, NamesAndPathsStayInsideTheFolder) {
    // Two kinds of rows: a bad file name must be refused outright, while a bad address is first
    // reduced to one inside the served folder. "/folder/..%2f..%2f" decodes to "/folder/../../",
    // which ends at "/", so the file lands directly in the served folder.
    struct Row {
        const char *why;
        std::string uri, name, lands; // lands: where the file may appear ("" for nowhere)
    } rows[] = {
        {"a parent name", "/folder/", "..", ""},
        {"a dot name", "/folder/", ".", ""},
        {"an empty name", "/folder/", "", ""},
        {"a name with a slash", "/folder/", "../escape1.txt", ""},
        {"an absolute name", "/folder/", "/tmp/escape2.txt", ""},
        {"an encoded parent in the address", "/%2e%2e/%2e%2e/", "escape3.txt", "escape3.txt"},
        {"encoded slashes in the address", "/folder/..%2f..%2f", "escape4.txt", "escape4.txt"},
    };
    for (const Row &row : rows) {
        CallbackLog::clear();
        // The status is left unchecked; what counts here is where the bytes ended up.
        upload(row.uri, row.name, "evil");
        // The last component is what an escaped file would be called: "../escape1.txt" gives
        // "escape1.txt". The names "." and ".." are left out below because they exist in any
        // folder.
        std::string leaf = fs::path(row.name).filename().string();
        if (!leaf.empty() && leaf != "." && leaf != "..") {
            EXPECT_FALSE(exists(httpd->dir.file(leaf))) << row.why << ": written beside the served folder";
            EXPECT_FALSE(exists("/tmp/" + leaf)) << row.why;
        }
        if (row.lands.empty()) {
            // A name of this kind is refused before the application hears of it, unlike the
            // symbolic link in the next test, which is reported as created and closed.
            EXPECT_TRUE(CallbackLog::snapshot().empty()) << row.why;
        } else {
            EXPECT_EQ(read_file(www(row.lands)), "evil") << row.why << ": kept under the served folder";
        }
    }
}

TEST_F(PostfileTest, SymbolicLinkAtTheNameIsNotFollowed) {
    httpd->dir.write("outside.txt", "keep");
    // The link inside the served folder points to a file beside it, so following it would
    // overwrite "keep".
    fs::create_symlink(httpd->dir.file("outside.txt"), www("links/link.txt"));
    {
        // The folder's page answers, and says the file was not stored: the
        // link is still listed under the name, as if the upload had been.
        httpd_test::Client c(httpd->port);
        std::string body = upload_body("link.txt", "overwritten");
        ASSERT_TRUE(c.send_all(post_head("/links/", multipart_type(), body.size()) + body));
        auto r = c.response();
        EXPECT_EQ(r.status, 403) << "the answer says the upload failed";
        EXPECT_NE(r.body.find("<p class=\"notice\">link.txt is protected and was not stored.</p>"), std::string::npos)
            << r.body;
    }
    // Both halves matter: the target keeps its text, and the link has not been replaced by a
    // regular file.
    EXPECT_EQ(read_file(httpd->dir.file("outside.txt")), "keep");
    EXPECT_TRUE(fs::is_symlink(www("links/link.txt")));
    // The app still hears of the attempt, once each way.
    std::vector<std::string> want = {"create " + www("links/link.txt"), "close " + www("links/link.txt") + " (not stored)"};
    EXPECT_EQ(CallbackLog::snapshot(), want);
    // A folder under the name is left alone and the answer says so too.
    fs::create_directories(www("links/sub.txt"));
    httpd_test::Client c(httpd->port);
    std::string body = upload_body("sub.txt", "overwritten");
    ASSERT_TRUE(c.send_all(post_head("/links/", multipart_type(), body.size()) + body));
    auto r = c.response();
    // A folder that already holds the name is a conflict and gets 409, not the 403 of a protected
    // name. Nothing was wrong with the disk, so the full-disk text must be absent.
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body.find("Disk full"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(www("links/sub.txt")));
}

TEST_F(PostfileTest, DeleteFormRemovesTickedFilesOnly) {
    for (const char *f : {"a.txt", "b c.txt", "keep.txt", "p%20q"}) httpd->put(std::string("del/") + f, "x");
    fs::create_directories(www("del/sub"));
    // From www/del, the value "../../x" leads to exactly this file, so a delete that followed the
    // path would remove it.
    httpd->dir.write("x", "outside");
    httpd->dir.write("target.txt", "pointed at");
    fs::create_symlink(httpd->dir.file("target.txt"), www("del/link"));

    // The bad values stand among good ones, so one refused name must not stop the rest. "p%2520q"
    // decodes once to "p%20q", the file made above; decoding twice would look for "p q" and leave
    // it in place.
    std::string body = "eid=a.txt&eid=b%20c.txt&eid=..%2Fx&eid=..%2F..%2Fx&eid=sub&eid=link&eid=p%2520q&delete=Delete";
    EXPECT_EQ(post("/del/", "application/x-www-form-urlencoded", body), 200);
    struct Row {
        std::string path;
        bool present;
        const char *why;
    } rows[] = {
        {www("del/a.txt"), false, "ticked"},
        {www("del/b c.txt"), false, "ticked, with an encoded blank"},
        {www("del/p%20q"), false, "a name holding a percent sign is decoded once"},
        {www("del/keep.txt"), true, "not ticked"},
        {www("del/sub"), true, "folders are not deleted"},
        {httpd->dir.file("x"), true, "outside the folder"},
        {www("del/link"), false, "the link itself is removed"},
        {httpd->dir.file("target.txt"), true, "not what the link points to"},
    };
    // The check uses lstat through exists, so the row for the link tells about the link and the
    // row for its target about the file.
    for (const Row &row : rows) EXPECT_EQ(exists(row.path), row.present) << row.path << ": " << row.why;
}

TEST_F(PostfileTest, DeleteFormCutAtEveryByte) {
    std::vector<std::string> names = {"first one.txt", "second.txt", "third&fourth.txt"};
    for (const auto &n : names) httpd->put("bytewise/" + n, "x");
    httpd->put("bytewise/first", "must stay"); // what a cut value would name
    // The "&" in the third name has to travel as "%26", because a bare one would end the value at
    // "third". The "+" in the first name stands for its blank.
    std::string body = "eid=first+one.txt&eid=second.txt&eid=third%26fourth.txt&delete=Delete";
    httpd_test::Client c(httpd->port);
    ASSERT_TRUE(c.send_all(post_head("/bytewise/", "application/x-www-form-urlencoded", body.size())));
    // After the byte that completes "eid=first" the reader holds the name of an existing file. It
    // may act only when "&" or the end of the body shows that the value is complete.
    for (char ch : body) ASSERT_TRUE(c.send_all(std::string(1, ch)));
    EXPECT_EQ(c.response().status, 200);
    for (const auto &n : names) EXPECT_FALSE(exists(www("bytewise/" + n))) << n;
    EXPECT_TRUE(exists(www("bytewise/first")));
}

TEST_F(PostfileTest, RefusedRequestWritesAndDeletesNothing) {
    // A file to delete is placed in both protected folders, so a refused delete has something it
    // could have removed.
    httpd->put("secure/old.txt", "old");
    httpd->put("guarded/old.txt", "old");
    struct Row {
        const char *why;
        std::string folder, extra;
        int status;
    } rows[] = {
        {"no credentials", "secure", "", 401},
        {"a wrong password", "secure", WRONG_AUTH, 401},
        {"a rule set in a condition on the URL", "guarded", "", 401},
        {"a SESSID cookie with a wrong password", "secure", "Cookie: SESSID=YWxpY2U6d3Jvbmc=\r\n", 401},
    };
    // Each row tries both ways of changing the folder, the upload and the delete form, with the
    // same headers. The log must stay empty because a refused request may not even announce a
    // file.
    for (const Row &row : rows) {
        CallbackLog::clear();
        EXPECT_EQ(upload("/" + row.folder + "/", "new.txt", "data", row.extra), row.status) << row.why;
        EXPECT_FALSE(exists(www(row.folder + "/new.txt"))) << row.why;
        EXPECT_EQ(post("/" + row.folder + "/", "application/x-www-form-urlencoded", "eid=old.txt", row.extra),
                  row.status)
            << row.why;
        EXPECT_TRUE(exists(www(row.folder + "/old.txt"))) << row.why;
        EXPECT_TRUE(CallbackLog::snapshot().empty()) << row.why;
    }
    // With the right credentials both go through.
    EXPECT_EQ(upload("/secure/", "new.txt", "data", GOOD_AUTH), 200);
    // This shows that the refusals above came from the credentials and not from an upload that
    // fails in this folder anyway.
    EXPECT_EQ(read_file(www("secure/new.txt")), "data");
    EXPECT_EQ(post("/secure/", "application/x-www-form-urlencoded", "eid=old.txt", GOOD_AUTH), 200);
    EXPECT_FALSE(exists(www("secure/old.txt")));
}

TEST_F(PostfileTest, FormsPostedFromAnotherOriginAreRefused) {
    // The requests name their own host as "test" (post_head).
    struct Row {
        const char *why;
        std::string headers;
        int status;
    } rows[] = {
        {"no Origin nor Referer: not a browser's cross-site post", "", 200},
        {"the page's own origin", "Origin: http://test\r\n", 200},
        {"the own origin, host in capitals", "Origin: http://TEST\r\n", 200},
        {"the own page as Referer", "Referer: http://test/folder/\r\n", 200},
        {"Origin decides before Referer", "Origin: http://test\r\nReferer: http://evil.example/\r\n", 200},
        {"another site", "Origin: http://evil.example\r\n", 403},
        {"another port of the same host", "Origin: http://test:8081\r\n", 403},
        {"the own origin, scheme in capitals", "Origin: HTTP://test\r\n", 200},
        {"the same host and port over https", "Origin: https://test\r\n", 403},
        {"the same host over https as Referer", "Referer: https://test/folder/\r\n", 403},
        {"another scheme on the same host", "Origin: ftp://test\r\n", 403},
        {"an opaque origin", "Origin: null\r\n", 403},
        {"another site as Referer", "Referer: http://evil.example/page.html\r\n", 403},
        {"a Referer naming the host only inside its path", "Referer: http://evil.example/test\r\n", 403},
        {"another origin, the own page as Referer", "Origin: http://evil.example\r\nReferer: http://test/\r\n", 403},
    };
    for (const Row &row : rows) {
        CallbackLog::clear();
        // The file of an accepted row must go, or the next refused row would find it and seem to
        // have stored it. Removing a file that is not there does nothing.
        fs::remove(www("folder/origin.txt"));
        // The victim is made anew for each row, as an accepted row deletes it.
        httpd->put("folder/victim.txt", "stays?");
        EXPECT_EQ(upload("/folder/", "origin.txt", "data", row.headers), row.status) << row.why;
        // The comparison works both ways: an accepted post must have stored the file, and a
        // refused one must not have.
        EXPECT_EQ(exists(www("folder/origin.txt")), row.status == 200) << row.why;
        EXPECT_EQ(post("/folder/", "application/x-www-form-urlencoded", "eid=victim.txt", row.headers), row.status)
            << row.why;
        EXPECT_EQ(exists(www("folder/victim.txt")), row.status != 200) << row.why;
        if (row.status == 403) {
            EXPECT_TRUE(CallbackLog::snapshot().empty()) << row.why;
        }
    }
}

TEST(PostfileGuards, GuardedNamesAreNeitherWrittenNorDeleted) {
    // The user file lies in a served folder, reachable through a link too;
    // the configuration keeps this module away from any ".htpasswd" address.
    ModulesHttpd httpd(
        "postfile.dir = \"enable\"\n"
        "dir-listing.activate = \"enable\"\n"
        "auth.backend = \"plain\"\n"
        "auth.backend.plain.userfile = \"ALIAS/www/keep/users\"\n"
        "auth.require = ( \"/keep/\" => ( \"method\" => \"basic\", \"realm\" => \"Keep\", \"require\" => "
        "\"valid-user\" ) )\n"
        "$HTTP[\"url\"] =~ \"/\\.htpasswd\" { postfile.dir = \"\" }\n",
        [](ModulesHttpd &h) {
            // The user file is put in place before the server starts, since the configuration
            // names it, and it lies inside a folder that takes uploads.
            h.put("keep/users", "alice:wonder\n");
            h.put("keep/.htpasswd", "alice:kept\n");
            fs::create_directories(h.dir.file("www/open"));
            // Through the link the same user file has the address "/link/users". A check that
            // compared path texts would not recognize it, so the file itself has to be compared.
            fs::create_symlink(h.dir.file("www/keep"), h.dir.file("www/link"));
        },
        true);
    ASSERT_TRUE(httpd.started);
    // The test runs its own server outside the fixture, so it needs its own way to build paths.
    auto www = [&](const std::string &rel) { return httpd.dir.file("www/" + rel); };
    const std::string users = "alice:wonder\n", htpasswd = "alice:kept\n";
    struct Row {
        const char *why;
        std::string folder, name;
        bool upload; // else the delete form
        // An empty text means that no such file may exist afterwards, so a row cannot expect an
        // empty file.
        std::string file, expected; // what the file holds afterwards ("" gone)
        int status;
    } rows[] = {
        {"upload over the user file", "/keep/", "users", true, "keep/users", users, 403},
        {"upload over the user file through a link", "/link/", "users", true, "keep/users", users, 403},
        {"upload of a name the configuration guards", "/keep/", ".htpasswd", true, "keep/.htpasswd", htpasswd, 403},
        {"a guarded name in a new place", "/open/", ".htpasswd", true, "open/.htpasswd", "", 403},
        {"a name kept for files being written", "/open/", ".twk-0123456789ab", true, "open/.twk-0123456789ab", "", 403},
        {"delete of the user file", "/keep/", "users", false, "keep/users", users, 200},
        {"delete of the user file through a link", "/link/", "users", false, "keep/users", users, 200},
        {"delete of a guarded name", "/keep/", ".htpasswd", false, "keep/.htpasswd", htpasswd, 200},
        {"an ordinary name is still uploaded", "/keep/", "notes.txt", true, "keep/notes.txt", "mine", 200},
        {"and deleted", "/keep/", "notes.txt", false, "keep/notes.txt", "", 200},
    };
    // The rows run in order and the last two depend on it: "notes.txt" is uploaded first and then
    // deleted. Refused deletes still answer 200, so for them the proof is the file's content and
    // not the status.
    for (const Row &row : rows) {
        httpd_test::Client c(httpd.port);
        // The delete form ends without "&", so the end of the body completes the value.
        std::string body = row.upload ? upload_body(row.name, "mine") : "eid=" + row.name;
        ASSERT_TRUE(c.send_all(
            post_head(row.folder, row.upload ? multipart_type() : "application/x-www-form-urlencoded", body.size(),
                      GOOD_AUTH) +
            body));
        auto r = c.response();
        // The right credentials go with each request, so a 403 here comes from the guard on the
        // name and not from a missing login.
        EXPECT_EQ(r.status, row.status) << row.why;
        // An upload refused says so on the folder's page that answers it.
        if (row.status == 403)
            EXPECT_NE(r.body.find("<p class=\"notice\">" + row.name + " is protected and was not stored.</p>"),
                      std::string::npos)
                << row.why;
        else
            EXPECT_EQ(r.body.find("was not stored"), std::string::npos) << row.why;
        if (row.expected.empty()) {
            EXPECT_FALSE(exists(www(row.file))) << row.why;
        } else {
            // A refused upload must leave the old text, and "mine" would show that it was
            // overwritten.
            EXPECT_EQ(read_file(www(row.file)), row.expected) << row.why;
        }
    }
    // The refusal also has to be visible to the operator in the error log.
    EXPECT_NE(httpd.error_log().find("a guarded name"), std::string::npos);
}

// Every name in the folder, sorted: what an upload left behind.
std::vector<std::string> names_in(const std::string &folder) {
    std::vector<std::string> out;
    // The iterator leaves out only "." and "..", so a forgotten hidden ".twk-" file is listed too
    // and makes a comparison fail.
    for (const auto &e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // A folder is listed in no particular order, so the names are sorted to make comparisons
    // stable.
    std::sort(out.begin(), out.end());
    return out;
}

// Where uploads are off, the folder's page answers an upload 403 and says
// the file was not stored; nothing is written and no callback fires. curl
// sends the larger file with "Expect: 100-continue" and gets the answer
// without sending it.
TEST_F(PostfileTest, OnlyWhereTheSettingIsSet) {
    // The two sizes take different paths through curl: the small file is sent at once, while the
    // large one waits for the server's word.
    const std::string small = httpd->dir.file("n.txt"), large = httpd->dir.file("large.bin");
    write_file(small, "n");
    write_file(large, random_bytes(2 * 1048576, 3));
    for (const std::string &file : {small, large}) {
        CallbackLog::clear();
        modules_test::CurlResult r = modules_test::curl({"-F", "File=@" + file}, httpd->url("/nopost/"));
        EXPECT_EQ(r.status, 403) << file;
        EXPECT_NE(r.body.find("<p class=\"notice\">This folder takes no uploads: the file was not stored.</p>"),
                  std::string::npos)
            << r.body;
        // The refusal comes as the usual folder page with a notice on it, not as a bare error
        // page.
        EXPECT_NE(r.body.find("Index of /nopost/"), std::string::npos) << "the folder's page answers";
        // The whole folder is checked, so a temporary file left behind would fail this as well.
        EXPECT_TRUE(names_in(www("nopost")).empty());
        EXPECT_TRUE(CallbackLog::snapshot().empty());
    }
    // The page for any other request there says nothing of uploads.
    modules_test::CurlResult page = modules_test::curl({}, httpd->url("/nopost/"));
    EXPECT_EQ(page.status, 200);
    // The notice must belong to the refused request alone and not to the folder.
    EXPECT_EQ(page.body.find("was not stored"), std::string::npos);
}

// An upload stores the first file of its form; the answer names each other
// file, which was not stored. An empty file field sends no file and is not
// named.
TEST_F(PostfileTest, AnUploadStoresItsFirstFileAndNamesEachOther) {
    // Each file_part ends in a line end, so the closing delimiter can be put directly behind the
    // last one.
    const std::string close = "--" + std::string(BOUNDARY) + "--\r\n";
    struct Row {
        const char *why;
        std::string body;
        int status;
        std::vector<std::string> stored, named; // stored: the folder afterwards; named: not stored
    } rows[] = {
        {"two files", file_part("one.txt", "1") + file_part("two.txt", "2") + close, 200, {"one.txt"}, {"two.txt"}},
        {"a field between, and a third file",
         file_part("a.txt", "a") + field_part("note", "n") + file_part("b.txt", "b") + file_part("c&<.txt", "c") +
             close,
         200, {"a.txt"}, {"b.txt", "c&amp;&lt;.txt"}},
        {"an empty file field after the file", file_part("x.txt", "x") + file_part("", "") + close, 200, {"x.txt"},
         {}},
        {"an empty file field before the file", file_part("", "") + file_part("y.txt", "y") + close, 200, {"y.txt"},
         {}},
        {"a first file that is refused", file_part(".twk-0123456789ab", "g") + file_part("d.txt", "d") + close, 403,
         {}, {"d.txt"}},
    };
    // In the row whose first file is refused, "d.txt" must not move up into its place: the answer
    // is 403 and the second file is only named.
    for (const Row &row : rows) {
        httpd_test::Client::Response r = answer("/many/", multipart_type(), row.body);
        EXPECT_EQ(r.status, row.status) << row.why;
        // The whole folder is compared, so a second file stored by mistake shows up although no
        // row looks for it by name.
        EXPECT_EQ(names_in(www("many")), row.stored) << row.why;
        // The names in the list are written as the page shows them: "c&<.txt" must arrive escaped
        // as "c&amp;&lt;.txt", or a file name could put markup into the page.
        for (const std::string &n : row.named)
            EXPECT_NE(r.body.find("<p class=\"notice\">" + n + " was not stored: an upload stores one file.</p>"),
                      std::string::npos)
                << row.why << ": " << n << "\n" << r.body;
        if (row.named.empty()) EXPECT_EQ(r.body.find("an upload stores one file"), std::string::npos) << row.why;
        // The folder is emptied again, as the next row expects to find only its own file.
        for (const std::string &n : row.stored) fs::remove(www("many/" + n));
    }

    // As a browser or curl sends them, several files under one field name.
    const std::string one = httpd->dir.file("one.txt"), two = httpd->dir.file("two.txt");
    write_file(one, "first");
    write_file(two, "second");
    modules_test::CurlResult c =
        modules_test::curl({"-F", "File=@" + one, "-F", "File=@" + two}, httpd->url("/many/"));
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(read_file(www("many/one.txt")), "first");
    EXPECT_FALSE(exists(www("many/two.txt")));
    EXPECT_NE(c.body.find("<p class=\"notice\">two.txt was not stored: an upload stores one file.</p>"),
              std::string::npos)
        << c.body;
    fs::remove(www("many/one.txt"));

    // A form of very many files: the answer names some and counts the rest,
    // and stays small.
    std::string crowd = file_part("kept.txt", "k");
    // These 5000 parts hold no data but do have names, so they count as files that were not
    // stored, unlike a part whose file name is empty.
    for (int i = 0; i < 5000; i++) crowd += file_part("f" + std::to_string(i) + ".txt", "");
    httpd_test::Client::Response big = answer("/many/", multipart_type(), crowd + close);
    EXPECT_EQ(big.status, 200);
    EXPECT_NE(big.body.find("f1.txt was not stored"), std::string::npos);
    EXPECT_NE(big.body.find("more files were not stored"), std::string::npos);
    EXPECT_LT(big.body.size(), 512u * 1024);
    EXPECT_EQ(names_in(www("many")), std::vector<std::string>{"kept.txt"});
    fs::remove(www("many/kept.txt"));
}

// When existed is true the caller must have put "precious v1" under the name, as the text is fixed
// here. The folder must hold nothing else, since its whole content is compared.
void PostfileTest::expect_nothing_stored(const std::string &folder, const std::string &name, bool existed) const {
    if (existed) {
        EXPECT_EQ(read_file(www(folder + "/" + name)), "precious v1");
        EXPECT_EQ(names_in(www(folder)), std::vector<std::string>{name}) << "no temporary file is left";
        // Removed so that the next row starts with an empty folder.
        fs::remove(www(folder + "/" + name));
    } else {
        EXPECT_TRUE(names_in(www(folder)).empty()) << "no file and no temporary file";
    }
}

// The progress answer for an upload (100 when none is running).
int progress_of(ModulesHttpd *h, const std::string &uri) {
    modules_test::CurlResult r = modules_test::curl({}, h->url(uri + ".progb"));
    // A number between 1 and 99 is the only sign of a running upload: 100 also means that there is
    // none, 0 may come from text that is no number, and -1 from a failed request. The callers
    // therefore wait for 0 < p < 100.
    return r.status == 200 ? std::atoi(r.body.c_str()) : -1;
}

TEST_F(PostfileTest, BodyCutShortKeepsTheOldFileAndFiresOneCloseCallback) {
    struct Row {
        const char *why;
        const char *name;
        bool existed;
    } rows[] = {
        {"a file of that name stays as it was", "notes.txt", true},
        {"a new name is not made at all", "fresh.bin", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        CallbackLog::clear();
        const std::string target = std::string("cut/") + row.name;
        // The old file is written before the upload begins, so the row can tell "left as it was"
        // from "replaced by half a file".
        if (row.existed) httpd->put(target, "precious v1");
        std::string data = random_bytes(400000, 3);
        std::string body = upload_body(row.name, data);
        {
            // The block sets the client's lifetime: leaving it closes the connection with half of
            // the announced body unsent, which is the cut being tested.
            httpd_test::Client c(httpd->port);
            ASSERT_TRUE(
                c.send_all(post_head("/cut/", multipart_type(), body.size()) + body.substr(0, body.size() / 2)));
            // Hang up once the server is writing the upload.
            int p = 100;
            // Hanging up too early could end the connection before the file was begun, and then no
            // callback would fire. The starting value 100 reads as "not running", so the loop asks
            // at least once, for about 20 seconds at most.
            for (int i = 0; i < 2000 && (p <= 0 || p >= 100); i++) {
                p = progress_of(httpd, "/" + target);
                if (p <= 0 || p >= 100) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_TRUE(p > 0 && p < 100) << "the upload never showed progress: " << p;
        }
        std::vector<std::string> events;
        // The server notices the closed connection in its own time, so the test waits for both
        // events instead of looking once.
        for (int i = 0; i < 2000; i++) {
            events = CallbackLog::snapshot();
            if (events.size() >= 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<std::string> want = {"create " + www(target), "close " + www(target) + " (not stored)"};
        EXPECT_EQ(events, want);
        // A descriptor left open would leak one for each broken upload.
        EXPECT_FALSE(held_open(www(target)));
        expect_nothing_stored("cut", row.name, row.existed);
    }
}

TEST_F(PostfileTest, AnUploadNotStoredLeavesTheOldFileAndAnswersSo) {
    // The rows differ in what goes wrong: the first two fail while writing, the third while
    // reading. Its body has the full announced length, so the connection is in order and only the
    // missing delimiter gives the upload away, hence 400 and not 507.
    struct Row {
        const char *why;
        const char *name;
        bool existed;
        bool full;      // writes fail as on a full disk
        bool unended;   // the body ends before the file part's closing delimiter
        int status;
        bool notice;    // the answering page shows the full-disk notice
    } rows[] = {
        {"a full disk under a file of that name", "doc.txt", true, true, false, 507, true},
        {"a full disk under a new name", "new.bin", false, true, false, 507, true},
        {"a file part that never ends", "doc.txt", true, false, true, 400, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        CallbackLog::clear();
        const std::string target = std::string("full/") + row.name;
        // Written before the size limit is lowered, which holds for the test's own writes as well.
        if (row.existed) httpd->put(target, "precious v1");
        // 40000 bytes are well over the 8192 allowed below, so the file cannot be completed.
        std::string data = random_bytes(40000, 11);
        // A lone file_part lacks the closing delimiter that upload_body would add.
        std::string body = row.unended ? file_part(row.name, data) : upload_body(row.name, data);
        // A file size limit makes the file's writes fail as a full disk
        // would; the body (under 64 KiB) stays in memory, out of its way.
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        // Crossing the limit raises SIGXFSZ, whose default action ends the process. Ignored, it
        // lets the write fail with an error the server can handle.
        void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit stays, because an ordinary process could
        // not raise it again.
        struct rlimit small = {8192, old.rlim_max};
        if (row.full) ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        httpd_test::Client c(httpd->port);
        ASSERT_TRUE(c.send_all(post_head("/full/", multipart_type(), body.size()) + body));
        auto r = c.response();
        // The limit goes back before the signal handler does; the other way round, a write in
        // between could still end the process. Both are restored before the checks below, which
        // touch files themselves.
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, old_handler);

        EXPECT_EQ(r.status, row.status) << "the answer says the upload failed";
        // The notice is compared both ways: it must be present for a full disk and absent for the
        // body that never ended.
        EXPECT_EQ(r.body.find("Disk full") != std::string::npos, row.notice);
        if (row.notice) EXPECT_NE(r.body.find("Parent Directory"), std::string::npos) << "over the folder's page";
        expect_nothing_stored("full", row.name, row.existed);
        // The application hears of both ends of a failed upload, with the close marked as not
        // stored.
        std::vector<std::string> want = {"create " + www(target), "close " + www(target) + " (not stored)"};
        EXPECT_EQ(CallbackLog::snapshot(), want);
        modules_test::CurlResult again = modules_test::curl({}, httpd->url("/full/"));
        EXPECT_EQ(again.body.find("Disk full"), std::string::npos) << "shown once";
    }
}

// The full-disk notice belongs to the upload that failed: when that upload
// is cut before its answer, no later page shows it, whoever asks for it.
TEST_F(PostfileTest, TheFullDiskNoticeOfAnUploadCutBeforeItsAnswerReachesNoOne) {
    CallbackLog::clear();
    // Of these bytes about 30000 are sent below. That is past the limit of 8192, so the write
    // fails while part of the body is still missing.
    std::string data = random_bytes(40000, 13);
    std::string body = upload_body("cut-full.bin", data);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {8192, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<std::string> events;
    {
        // The block ends with the connection being closed, after the failure and before the limit
        // is lifted.
        httpd_test::Client c(httpd->port);
        ASSERT_TRUE(c.send_all(post_head("/full/", multipart_type(), body.size()) + body.substr(0, 30000)));
        // The upload has failed on the full disk once its close is reported;
        // then the client goes away without waiting for the answer.
        for (int i = 0; i < 2000 && events.size() < 2; i++) {
            // Two events are the create and the close. The close comes from the failed write here,
            // as the client is still connected while this loop runs.
            events = CallbackLog::snapshot();
            if (events.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Lifted only now, so that no late write of the same upload can succeed after all.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    std::vector<std::string> want = {"create " + www("full/cut-full.bin"),
                                     "close " + www("full/cut-full.bin") + " (not stored)"};
    // Fatal, because the checks that follow mean nothing unless the upload really failed in this
    // way.
    ASSERT_EQ(events, want);
    EXPECT_FALSE(exists(www("full/cut-full.bin")));
    // Both the failed upload's own folder and a different one are asked for, so a notice kept per
    // folder is caught as well as one kept for the whole server.
    for (const char *folder : {"/folder/", "/full/"}) {
        modules_test::CurlResult next = modules_test::curl({}, httpd->url(folder));
        EXPECT_EQ(next.status, 200) << folder;
        EXPECT_EQ(next.body.find("Disk full"), std::string::npos) << folder << ": another visitor's page";
    }
    // A form posted by the next visitor that stores its file says nothing
    // of the failure either.
    httpd_test::Client c(httpd->port);
    // An upload's answer is the page that would show the notice, so a successful one is tried too.
    std::string fine = upload_body("fine.txt", "fine");
    ASSERT_TRUE(c.send_all(post_head("/folder/", multipart_type(), fine.size()) + fine));
    auto r = c.response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("Disk full"), std::string::npos);
}

// The temporary file cannot be made: a full disk answers 507 with the
// notice, any other reason answers 500 without it.
TEST_F(PostfileTest, ATemporaryFileNotMadeAnswersByItsReason) {
    // A used-up quota (EDQUOT) counts as a full disk like ENOSPC, while a refused folder (EACCES)
    // is a server error without the notice.
    struct Row {
        int err;
        int status;
        bool notice;
    } rows[] = {{ENOSPC, 507, true}, {EDQUOT, 507, true}, {EACCES, 500, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(strerror(row.err));
        CallbackLog::clear();
        // The old file is put in place while creating files still works.
        httpd->put("full/kept.txt", "precious v1");
        std::string body = upload_body("kept.txt", "new");
        httpd_test::Client c(httpd->port);
        // Set only around this one request. The server opens its file in another thread, which is
        // why the value is atomic.
        temp_create_errno = row.err;
        ASSERT_TRUE(c.send_all(post_head("/full/", multipart_type(), body.size()) + body));
        auto r = c.response();
        temp_create_errno = 0;
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body.find("Disk full") != std::string::npos, row.notice);
        // The old file is never opened for writing on this path, so failing to make the temporary
        // file must leave it untouched.
        EXPECT_EQ(read_file(www("full/kept.txt")), "precious v1");
        // The create callback has already fired when the temporary file fails, so a matching close
        // has to follow even though there was never a file.
        std::vector<std::string> want = {"create " + www("full/kept.txt"), "close " + www("full/kept.txt") + " (not stored)"};
        EXPECT_EQ(CallbackLog::snapshot(), want);
        fs::remove(www("full/kept.txt"));
    }
}

// A rename refused for another reason than room (a folder took the name
// while the body arrived) answers that the upload failed, without the
// full-disk notice.
TEST_F(PostfileTest, ARefusedRenameIsNotCalledADiskFull) {
    // This folder is the test's own, since its whole content is compared at the end.
    fs::create_directories(www("taken"));
    std::string body = upload_body("late.txt", random_bytes(4000, 5));
    // Half the body is held back, which leaves time to change the folder between the check of the
    // name and the final rename.
    httpd_test::Client c(httpd->port);
    ASSERT_TRUE(c.send_all(post_head("/taken/", multipart_type(), body.size()) + body.substr(0, body.size() / 2)));
    // Progress shows that the name was checked and the file is being written.
    bool begun = false;
    for (int i = 0; i < 2000 && !begun; i++) {
        int p = progress_of(httpd, "/taken/late.txt");
        begun = p > 0 && p < 100;
        if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(begun);
    // A file cannot be renamed over a folder, so the last step of the upload now has to fail.
    fs::create_directories(www("taken/late.txt"));
    ASSERT_TRUE(c.send_all(body.substr(body.size() / 2)));
    auto r = c.response();
    // Here the name was free when the upload began, so the failure comes at the end and gives 500.
    // A folder that is there from the start gives 409, as the symbolic link test shows.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.find("Disk full"), std::string::npos);
    // Only the new folder may remain; the temporary file has to be removed when the rename fails.
    EXPECT_EQ(names_in(www("taken")), std::vector<std::string>{"late.txt"}) << "no temporary file is left";
    EXPECT_TRUE(fs::is_directory(www("taken/late.txt")));
    modules_test::CurlResult again = modules_test::curl({}, httpd->url("/taken/"));
    EXPECT_EQ(again.body.find("Disk full"), std::string::npos) << "nor on the folder's next page";
}

// An upload over a file keeps its permissions, as a write in place would,
// and like such a write it clears set-user-ID and set-group-ID.
TEST_F(PostfileTest, AnUploadReplacesAFileKeepingItsPermissions) {
    // The rows give the mode of the old file and the mode expected after the upload. Only the two
    // set-ID bits, 06000, go: 06755 becomes 0755 and 02750 becomes 0750, while 01755 keeps its
    // sticky bit.
    struct Row {
        mode_t before, after;
        const char *why;
    } rows[] = {
        {0644, 0644, "a shared file stays shared"},
        {0600, 0600, "a private file stays private"},
        {06755, 0755, "set-user-ID and set-group-ID go"},
        {02750, 0750, "set-group-ID alone goes"},
        {01755, 01755, "the sticky bit stays"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        // Each row writes the old text again, so that finding "new" afterwards proves that this
        // row's upload took place.
        httpd->put("folder/shared.txt", "old");
        ASSERT_EQ(chmod(www("folder/shared.txt").c_str(), row.before), 0);
        struct stat st;
        ASSERT_EQ(stat(www("folder/shared.txt").c_str(), &st), 0);
        // The system may drop the set-group-ID bit without an error when the caller is not in the
        // file's group. Checking first keeps that from passing for the server's doing. The mask
        // 07777 leaves the file type out.
        ASSERT_EQ(st.st_mode & 07777, row.before) << "the old file's mode as set";
        EXPECT_EQ(upload("/folder/", "shared.txt", "new"), 200);
        EXPECT_EQ(read_file(www("folder/shared.txt")), "new");
        ASSERT_EQ(stat(www("folder/shared.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.after);
    }
}

TEST_F(PostfileTest, SecondUploadOnAKeptAliveConnection) {
    // The client is made once, outside the loop, so both uploads travel over the same connection.
    // Parser state or a path left over from the first would spoil the second, and the different
    // names and contents would show it.
    httpd_test::Client c(httpd->port);
    for (const char *name : {"one.txt", "two.txt"}) {
        std::string body = upload_body(name, std::string("content of ") + name);
        ASSERT_TRUE(c.send_all(post_head("/alive/", multipart_type(), body.size()) + body));
        EXPECT_EQ(c.response().status, 200) << name;
        EXPECT_EQ(read_file(www(std::string("alive/") + name)), std::string("content of ") + name);
    }
    // Two uploads with a create and a close each; a first upload never closed, or closed again by
    // the second, would change the count.
    EXPECT_EQ(CallbackLog::snapshot().size(), 4u);
}

TEST(PostfileLinks, FolderReachedThroughALinkIsRefusedWhereLinksAreNotFollowed) {
    // This test does not use the fixture, so it installs the callbacks itself and takes them out
    // at the end.
    CallbackLog::install();
    ModulesHttpd h("server.follow-symlink = \"disable\"\n"
                   "dir-listing.activate = \"enable\"\n"
                   "postfile.dir = \"enable\"\n",
                   [](ModulesHttpd &m) {
                       fs::create_directories(m.dir.file("www/real"));
                       // Both addresses lead to the same folder on disk, so only the way there
                       // differs between the two uploads.
                       fs::create_symlink(m.dir.file("www/real"), m.dir.file("www/linked"));
                   });
    ASSERT_TRUE(h.started);
    httpd_test::Client c(h.port);
    std::string body = upload_body("via-link.txt", "l");
    ASSERT_TRUE(c.send_all(post_head("/linked/", multipart_type(), body.size()) + body));
    EXPECT_EQ(c.response().status, 403) << "the core refuses the linked folder";
    EXPECT_FALSE(exists(h.dir.file("www/real/via-link.txt"))) << "and nothing was stored through it";
    body = upload_body("direct.txt", "d");
    // Sent on the connection that was just refused: the server must have dealt with the refused
    // body completely, or its bytes would be taken for the start of this request.
    ASSERT_TRUE(c.send_all(post_head("/real/", multipart_type(), body.size()) + body));
    EXPECT_EQ(c.response().status, 200);
    EXPECT_EQ(read_file(h.dir.file("www/real/direct.txt")), "d");
    CallbackLog::uninstall();
}

// The stored file's path reaches the access log through the X-Sendfile
// request header, whatever X-Sendfile header the client sent itself.
TEST(PostfileLog, AccessLogShowsTheStoredFile) {
    CallbackLog::install();
    // The log format writes the address and the X-Sendfile request header with a bar between them,
    // so a line shows which value the header held when the request was logged.
    ModulesHttpd h("dir-listing.activate = \"enable\"\n"
                   "postfile.dir = \"enable\"\n"
                   "accesslog.filename = \"ALIAS/access.log\"\n"
                   "accesslog.format = \"%U|%{X-Sendfile}i\"\n",
                   [](ModulesHttpd &m) { fs::create_directories(m.dir.file("www/logged")); }, true);
    ASSERT_TRUE(h.started);
    // The second row sends a header of its own, which must be replaced by the stored path and not
    // logged.
    struct Row {
        const char *name;
        const char *extra; // request header lines
    } rows[] = {
        {"plain.txt", ""},
        {"claimed.txt", "X-Sendfile: /etc/passwd\r\n"},
    };
    for (const Row &row : rows) {
        httpd_test::Client c(h.port);
        std::string body = upload_body(row.name, "logged");
        ASSERT_TRUE(c.send_all(post_head("/logged/", multipart_type(), body.size(), row.extra) + body));
        EXPECT_EQ(c.response().status, 200) << row.name;
    }
    // Each line is written after its answer, so two requests may log in
    // either order.
    std::multiset<std::string> want, got;
    // For "plain.txt" the line is "/logged/|" followed by the file's full path. Both lines begin
    // alike, as the address is the folder's.
    for (const Row &row : rows) want.insert("/logged/|" + h.dir.file(std::string("www/logged/") + row.name));
    // The server is stopped before the log is read, so that the lines of both requests have been
    // written.
    h.stop();
    std::istringstream log(read_file(h.dir.file("access.log")));
    for (std::string line; std::getline(log, line);) got.insert(line);
    EXPECT_EQ(got, want);
    CallbackLog::uninstall();
}

TEST_F(PostfileTest, ProgressWithoutSuchUploadIsHundred) {
    // The three addresses cover a plain name, one with the query string a browser adds to avoid
    // its cache, and a whole Windows path in encoded form. The answer is the bare number with
    // nothing around it, since the poller reads it as such.
    for (const char *uri : {"/folder/none.txt.progb", "/folder/none.txt.progb?t=0.5", "/folder/C%3A%5Cx%5Cnone.progb"}) {
        modules_test::CurlResult r = modules_test::curl({}, httpd->url(uri));
        EXPECT_EQ(r.status, 200) << uri;
        EXPECT_EQ(r.body, "100") << uri;
    }
}

} // namespace
} // namespace postfile_test

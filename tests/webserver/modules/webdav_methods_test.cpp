// WebDAV resource methods through curl: OPTIONS, MKCOL, DELETE, PUT, COPY
// and MOVE, with their Depth, Overwrite and Destination variants, and links
// that point out of the served folder.

#include <fcntl.h>

#include "tests/webserver/modules/webdav_fixture.h"

// Files without a name are refused in the run that stands in for a file
// system without them: unnamed_files_openat.cpp is linked in.

namespace modules_test {
namespace {

// Base for the WebDAV tests here. googletest builds a fresh object per test, so a test gets its
// own server and its own served folder, and nothing one test writes is seen by the next. Within a
// test the table rows share that folder and run top to bottom, so many rows depend on what earlier
// rows left; moving a row can change the statuses expected further down.
struct WebdavMethodsTest : ::testing::Test {
    std::unique_ptr<ModulesHttpd> httpd;
    std::string www;
    void SetUp() override {
        // The callback fills the served folder. Contents differ from file to file, so a test can
        // tell from the text which source a copied or moved file came from: "0123456789" is
        // file.txt, "other" is other.txt.
        httpd = std::make_unique<ModulesHttpd>(
            WEBDAV_CONFIG,
            [](ModulesHttpd &h) {
                h.put("file.txt", "0123456789");
                h.put("other.txt", "other");
                h.put("tree/a.txt", "a");
                h.put("tree/sub/b.txt", "b");
                // Under "ro" the tables expect PROPFIND to be offered and the changing methods to
                // answer 403; keep.txt is the file they check for being untouched.
                h.put("ro/keep.txt", "keep");
                std::filesystem::create_directories(h.dir.file("www/emptydir"));
            },
            true);
        // A fatal failure in SetUp makes googletest skip the test body, so a server that did not
        // start is reported once here and not as a row of wrong statuses.
        ASSERT_TRUE(httpd->started);
        www = httpd->dir.file("www");
    }
    // Reads straight from disk and not through the server, so a check does not depend on GET
    // telling the truth about what a method did. The path is relative to the served folder,
    // without a leading slash.
    std::string file(const std::string &rel) const { return read_file(www + "/" + rel); }
    // Destination needs a full URL: CopyAndMoveHeaderStatuses expects 400 without a scheme and 502
    // for another host or port. The port is known only once the server exists, so this is built at
    // run time. The path is passed as given, so the caller encodes it, as in "/a%20b.txt".
    std::string dest(const std::string &path) const { return "Destination: " + httpd->url(path); }
};

TEST_F(WebdavMethodsTest, OptionsAdvertisesTheClassesAndMethods) {
    struct Row {
        std::string path;
        std::string allow;
        const char *why;
    } rows[] = {
        {"/file.txt", "PROPFIND, DELETE, MKCOL, PUT, MOVE, COPY, LOCK, UNLOCK", "writable folder"},
        {"/ro/keep.txt", "PROPFIND", "read-only folder"},
    };
    for (const Row &row : rows) {
        CurlResult r = dav(*httpd, "OPTIONS", row.path);
        EXPECT_EQ(r.status, 200) << row.why;
        EXPECT_EQ(r.header("DAV"), "1,2") << row.why;
        EXPECT_EQ(r.header("MS-Author-Via"), "DAV") << row.why;
        // Two Allow lines are expected in one response, so the raw header block is searched for
        // each. The closing CRLF makes the match cover the whole value: for the read-only folder
        // "Allow: PROPFIND" must end there, and a method listed after it would fail the test.
        EXPECT_NE(r.headers.find("Allow: " + row.allow + "\r\n"), std::string::npos) << row.why << r.headers;
        EXPECT_NE(r.headers.find("Allow: OPTIONS, GET, HEAD, POST\r\n"), std::string::npos) << row.why;
    }
}

TEST_F(WebdavMethodsTest, MkcolStatuses) {
    // Order matters: the first row creates /newdir and the second asks for it again, which turns
    // 201 into 405. A missing parent and a parent that is a file both give 409, since neither can
    // hold a new folder.
    struct Row {
        std::string path;
        std::string body;
        int status;
        const char *why;
    } rows[] = {
        {"/newdir", "", 201, "new folder"},
        {"/newdir", "", 405, "it exists now"},
        {"/file.txt", "", 405, "a file is there"},
        {"/missing/child", "", 409, "parent missing"},
        {"/file.txt/child", "", 409, "parent is a file"},
        {"/withbody", "<x/>", 415, "a body is not understood"},
        {"/ro/newdir", "", 403, "read-only folder"},
    };
    for (const Row &row : rows) {
        // An empty body in the table means no request body is sent at all; only the 415 row goes
        // through dav_body.
        CurlResult r = row.body.empty() ? dav(*httpd, "MKCOL", row.path) : dav_body(*httpd, "MKCOL", row.path, row.body);
        EXPECT_EQ(r.status, row.status) << row.path << ": " << row.why;
    }
    // Statuses alone would not show a folder made in spite of a refusal, so the disk is checked
    // for the two refused names whose parent does exist.
    EXPECT_TRUE(std::filesystem::is_directory(www + "/newdir"));
    EXPECT_FALSE(exists(www + "/withbody"));
    EXPECT_FALSE(exists(www + "/ro/newdir"));
}

TEST_F(WebdavMethodsTest, DeleteStatuses) {
    // No row sends a Depth header, so /tree shows that a plain DELETE takes a folder with its
    // contents. The folder is named once without and once with a trailing slash, and both forms
    // are accepted.
    struct Row {
        std::string path;
        int status;
        const char *why;
    } rows[] = {
        {"/nothing", 404, "missing"},
        {"/file.txt", 204, "a file"},
        {"/tree", 204, "a whole tree"},
        {"/emptydir/", 204, "an empty folder"},
        {"/ro/keep.txt", 403, "read-only folder"},
    };
    for (const Row &row : rows) {
        CurlResult r = dav(*httpd, "DELETE", row.path);
        EXPECT_EQ(r.status, row.status) << row.path << ": " << row.why;
    }
    EXPECT_FALSE(exists(www + "/file.txt"));
    EXPECT_FALSE(exists(www + "/tree"));
    EXPECT_FALSE(exists(www + "/emptydir"));
    EXPECT_EQ(file("ro/keep.txt"), "keep");
}

// An entry that cannot be removed (here an immutable file: the tests run as
// root, which no permission stops) is reported in a multistatus; the rest of
// the tree goes, wherever the entry sits in the listing.
TEST_F(WebdavMethodsTest, DeleteReportsWhatCouldNotBeRemoved) {
    // The names put entries on both sides of keep.txt in alphabetical order, plus a subfolder, so
    // a delete that stopped at the first failure would probably leave one of them behind.
    httpd->put("del/a.txt", "a");
    httpd->put("del/keep.txt", "keep");
    httpd->put("del/z.txt", "z");
    httpd->put("del/sub/b.txt", "b");
    std::string keep = www + "/del/keep.txt";
    // The skip comes before the guard below is declared, so a run where chattr failed has no flag
    // to clear. Both uses quote the path for the shell.
    if (system(("chattr +i '" + keep + "' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no immutable files here";
    // Clears the immutable flag when the test body ends, also after a failed check. Without it the
    // file could not be deleted by later cleanup, not even by root. The "(void)!" form is there
    // because a plain cast to void does not silence GCC's warning about an unused result.
    struct Unfreeze {
        std::string path;
        ~Unfreeze() { (void)!system(("chattr -i '" + path + "'").c_str()); }
    } unfreeze{keep};
    CurlResult r = dav(*httpd, "DELETE", "/del");
    EXPECT_EQ(r.status, 207);
    EXPECT_EQ(r.header("Content-Type"), "text/xml; charset=\"utf-8\"");
    // The expected text includes the line break the server writes after the opening href tag; a
    // change in that layout fails here although the XML would mean the same.
    EXPECT_NE(r.body.find("<D:href>\n/del/keep.txt</D:href>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("HTTP/1.1 403 Forbidden"), std::string::npos) << r.body;
    // Exactly one entry is wanted: keep.txt. Its folder /del has to stay too, because it is not
    // empty, but it must not be reported as a second failure. The tag is left open in the search
    // so that attributes on it would still match.
    EXPECT_EQ(count_of(r.body, "<D:response"), 1u) << r.body;
    EXPECT_TRUE(exists(keep));
    for (const char *gone : {"/del/a.txt", "/del/z.txt", "/del/sub"}) EXPECT_FALSE(exists(www + gone)) << gone;
}

// The href of an entry that could not be removed names it as a URI: a
// blank, "#" and a backslash (which a client reads as "/") are
// percent-encoded.
TEST_F(WebdavMethodsTest, DeleteReportHrefsArePercentEncoded) {
    // The name column is the name on disk and href the text expected in the reply. "#" is byte
    // 0x23 and becomes %23; the backslash, doubled only for C++, is 0x5c and becomes %5c with
    // lower-case hex digits. The ampersand must come out as %26, not as an XML entity.
    struct Row {
        const char *name, *href, *why;
    } rows[] = {
        {"keep me.txt", "<D:href>\n/enc/keep%20me.txt</D:href>", "a blank"},
        {"keep#1.txt", "<D:href>\n/enc/keep%231.txt</D:href>", "a number sign"},
        {"a\\b.txt", "<D:href>\n/enc/a%5cb.txt</D:href>", "a backslash"},
        {"x&y.txt", "<D:href>\n/enc/x%26y.txt</D:href>", "an ampersand"},
    };
    for (const Row &row : rows) {
        httpd->put(std::string("enc/") + row.name, "keep");
        std::string keep = www + "/enc/" + row.name;
        // Single quotes make the shell take the blank, "#", "&" and backslash in these names
        // literally.
        if (system(("chattr +i '" + keep + "' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no immutable files here";
        // Lives for one round of the loop. The file is released before the next round, whose
        // DELETE of /enc/ then removes it, so a later reply is about that round's file: "keep
        // me.txt" survives round one and goes in round two.
        struct Unfreeze {
            std::string path;
            ~Unfreeze() { (void)!system(("chattr -i '" + path + "'").c_str()); }
        } unfreeze{keep};
        CurlResult r = dav(*httpd, "DELETE", "/enc/");
        EXPECT_EQ(r.status, 207) << row.why;
        EXPECT_NE(r.body.find(row.href), std::string::npos) << row.why << ": " << r.body;
    }
}

// A full disk answers 507 and leaves what was there: a small memory file
// system mounted in the served folder (root only; skipped where mounting is
// not allowed).
TEST_F(WebdavMethodsTest, FullDiskAnswers507) {
    std::string full = www + "/full";
    std::filesystem::create_directories(full);
    // 64 KiB of space against bodies of 256 KiB, four times as much, so a write has to run out
    // part way, while the three bytes of old.txt fit.
    if (system(("mount -t tmpfs -o size=64k tmpfs '" + full + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small file system here";
    // Unmounts at the end of the test body, before the fixture and its folder are torn down. It is
    // declared only after the mount succeeded, so a skipped run does not try to unmount.
    struct Unmount {
        std::string path;
        ~Unmount() { (void)!system(("umount '" + path + "'").c_str()); }
    } unmount{full};
    write_file(full + "/old.txt", "old");
    // The source for the COPY rows lies outside the small file system, so only the destination can
    // run out of room.
    httpd->put("big.bin", std::string(256 * 1024, 'b'));
    std::string big(256 * 1024, 'x');
    struct Row {
        std::string method, path;
        std::vector<std::string> headers;
        const char *why;
    } rows[] = {
        {"PUT", "/full/old.txt", {}, "whole PUT over an existing file"},
        {"PUT", "/full/new.txt", {}, "whole PUT of a new file"},
        {"COPY", "/big.bin", {dest("/full/old.txt")}, "COPY onto an existing file"},
        {"COPY", "/big.bin", {dest("/full/copy.bin")}, "COPY to a new file"},
    };
    for (const Row &row : rows) {
        // PUT rows send the large body themselves; COPY rows have none and take their data from
        // big.bin.
        CurlResult r = row.method == "PUT" ? dav_body(*httpd, row.method, row.path, big, row.headers)
                                           : dav(*httpd, row.method, row.path, row.headers);
        EXPECT_EQ(r.status, 507) << row.why;
        // Checked after every row, also those aimed at another name: a failed replacement must not
        // have truncated the old file, and the next rows rely on it being whole.
        EXPECT_EQ(read_file(full + "/old.txt"), "old") << row.why;
    }
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(full)) left.push_back(e.path().filename().string());
    // Comparing the complete listing catches a partial new.txt or copy.bin as well as a temporary
    // file of whatever name.
    EXPECT_EQ(left, std::vector<std::string>{"old.txt"}) << "no new or temporary file is left";
}

// Large bodies arrive byte for byte, on the same file system and onto
// another one: whole (read by the WebDAV module straight into place) and at
// an offset (spooled to several temporary files and copied from them into
// place, through memory across file systems).
TEST_F(WebdavMethodsTest, SpooledBodiesArriveExact) {
    // 2621773 bytes: two and a half MiB plus an odd 333, so the length is not a multiple of a
    // usual buffer size and the last piece is a short one.
    std::string body(5 * 1024 * 1024 / 2 + 333, '\0');
    // The first term runs through all 256 byte values, since 7919 is odd, and alone would repeat
    // every 256 bytes. The second adds one every 4099 bytes, which breaks that repeat: data
    // shifted by 4096 bytes, for example, no longer matches, so misplaced or swapped blocks show
    // up.
    for (size_t i = 0; i < body.size(); i++) body[i] = char((i * 7919 + i / 4099) & 0xff);
    std::vector<std::string> folders = {""};
    std::string other = www + "/other-fs";
    std::filesystem::create_directories(other);
    // Unlike the full-disk test, a refused mount does not skip this one. The flag records whether
    // there is something to unmount, and the folder is then left out of the list, so the pass on
    // the same file system runs anyway.
    struct Unmount {
        std::string path;
        bool mounted = false;
        ~Unmount() {
            if (mounted) (void)!system(("umount '" + path + "'").c_str());
        }
    } unmount{other};
    unmount.mounted = system(("mount -t tmpfs -o size=16m tmpfs '" + other + "' 2>/dev/null").c_str()) == 0;
    if (unmount.mounted) folders.push_back("/other-fs");
    for (const std::string &folder : folders) {
        SCOPED_TRACE(folder.empty() ? "same file system" : "another file system");
        std::string path = folder + "/spooled.bin";
        EXPECT_EQ(dav_body(*httpd, "PUT", path, body, {}).status, 201);
        // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary
        // data on a mismatch.
        EXPECT_TRUE(read_file(www + path) == body) << "whole, read straight into place";
        // The last position in a range is inclusive, hence the minus one: 2621773 bytes from
        // offset 1000 end at 2622772. The "*" says the total length is not given.
        std::string range = "Content-Range: bytes 1000-" + std::to_string(1000 + body.size() - 1) + "/*";
        EXPECT_EQ(dav_body(*httpd, "PUT", path, body, {range}).status, 200);
        // The range overlaps the file and runs past its end. Bytes 0 to 999 stay from the first
        // PUT, the body follows, and the file grows by 1000 to 2622773 bytes.
        EXPECT_TRUE(read_file(www + path) == body.substr(0, 1000) + body) << "at an offset";
    }
}

TEST_F(WebdavMethodsTest, PutWholeAndRanges) {
    // The /other.txt rows build on each other. "other" with XY at offset 2 becomes "otXYr", then Z
    // at offset 0 gives "ZtXYr", which the refused ranges must leave alone. Only the start of a
    // range counts here: "2-3/10" is accepted although the file has five bytes, not ten.
    struct Row {
        std::string path;
        std::string range; // Content-Range header value, empty for none
        std::string body;
        int status;
        std::string after; // the file afterwards ("-" when it must not exist)
        const char *why;
    } rows[] = {
        {"/new.txt", "", "fresh", 201, "fresh", "new file"},
        {"/file.txt", "", "short", 200, "short", "replaced whole, shorter"},
        {"/other.txt", "bytes 2-3/10", "XY", 200, "otXYr", "written in place at the offset"},
        {"/other.txt", "bytes   0-0/1", "Z", 200, "ZtXYr", "blanks after the unit"},
        {"/absent.txt", "bytes 0-1/2", "ab", 404, "-", "a range needs an existing file"},
        {"/other.txt", "items 0-1/2", "ab", 501, "ZtXYr", "another unit"},
        {"/other.txt", "bytes -1/2", "ab", 501, "ZtXYr", "no offset"},
        {"/other.txt", "bytes 1/2", "ab", 501, "ZtXYr", "offset without a minus"},
        {"/nofolder/x.txt", "", "x", 403, "-", "folder missing"},
        {"/tree", "", "x", 403, "-", "a folder is there"},
        {"/newf/", "", "x", 409, "-", "a collection path: no file is made of its name"},
        {"/tree/", "", "x", 405, "-", "an existing collection"},
        {"/file.txt/", "", "x", 409, "short", "a file named as a collection"},
        {"/ro/keep.txt", "", "x", 403, "keep", "read-only folder"},
        {"/empty.txt", "", "", 201, "", "empty body"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> headers;
        if (!row.range.empty()) headers.push_back("Content-Range: " + row.range);
        CurlResult r = dav_body(*httpd, "PUT", row.path, row.body, headers);
        EXPECT_EQ(r.status, row.status) << row.path << ": " << row.why;
        // Trailing slashes are stripped so that a collection path is checked under its plain name:
        // for "/newf/" no file newf may appear, and for "/file.txt/" the existing file must still
        // read "short".
        std::string p = www + row.path;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        // "-" forbids a file, not a folder: /tree has to be there still, so a directory of that
        // name passes.
        if (row.after == "-") EXPECT_FALSE(exists(p) && !std::filesystem::is_directory(p)) << row.why;
        else EXPECT_EQ(read_file(p), row.after) << row.why;
    }
    // No temporary file is left behind.
    for (const auto &e : std::filesystem::directory_iterator(www))
        EXPECT_NE(e.path().filename().string().rfind(".twk-", 0), 0u) << e.path();
}

// A file replaced by a whole PUT or a COPY keeps its permissions, as a write
// in place would: a private file must not become readable by others. Like
// such a write, it loses set-user-ID and set-group-ID.
TEST_F(WebdavMethodsTest, ReplacedFilesKeepTheirPermissions) {
    // Makes the copy that the last row copies over, so that tree2/a.txt already exists and can be
    // given a private mode.
    ASSERT_EQ(dav(*httpd, "COPY", "/tree", {dest("/tree2")}).status, 201);
    struct Row {
        std::string method, path;
        std::vector<std::string> headers;
        std::string check; // the replaced file
        // Octal modes: mode is set before the request, after is expected once the file is
        // replaced. 06755 is 0755 with set-user-ID (04000) and set-group-ID (02000) added, and
        // those two bits must be gone afterwards.
        mode_t mode, after;
        int status;
        const char *why;
    } rows[] = {
        {"PUT", "/file.txt", {}, "file.txt", 0600, 0600, 200, "whole PUT over a private file"},
        {"PUT", "/file.txt", {}, "file.txt", 0640, 0640, 200, "whole PUT over a group-readable file"},
        {"PUT", "/file.txt", {}, "file.txt", 06755, 0755, 200, "whole PUT over a set-ID program"},
        {"COPY", "/other.txt", {dest("/file.txt")}, "file.txt", 0600, 0600, 204, "COPY over a private file"},
        {"COPY", "/other.txt", {dest("/file.txt")}, "file.txt", 06755, 0755, 204, "COPY over a set-ID program"},
        {"COPY", "/tree", {dest("/tree2")}, "tree2/a.txt", 0600, 0600, 201, "tree copied over its earlier copy"},
    };
    for (const Row &row : rows) {
        std::string p = www + "/" + row.check;
        ASSERT_EQ(chmod(p.c_str(), row.mode), 0) << row.why;
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0) << row.why;
        // Reads the mode back because a system may drop set-ID bits in chmod without an error. The
        // 06755 rows would then pass without having tested anything. The mask 07777 cuts off the
        // file type bits.
        ASSERT_EQ(st.st_mode & 07777, row.mode) << row.why << ": the old file's mode as set";
        CurlResult r = row.method == "PUT" ? dav_body(*httpd, "PUT", row.path, "new", row.headers)
                                           : dav(*httpd, row.method, row.path, row.headers);
        EXPECT_EQ(r.status, row.status) << row.why;
        ASSERT_EQ(stat(p.c_str(), &st), 0) << row.why;
        EXPECT_EQ(st.st_mode & 07777, row.after) << row.why;
    }
}

TEST_F(WebdavMethodsTest, CopyAndMoveHeaderStatuses) {
    std::string host = "127.0.0.1:" + std::to_string(httpd->port);
    // Each row is expected to fail on its headers alone; the source exists and the request is
    // otherwise valid. The 400 rows are malformed values, the 502 rows are well-formed URLs that
    // name some other server, where port 1 on the same address counts as another one.
    struct Row {
        std::string method;
        std::vector<std::string> headers;
        int status;
        const char *why;
    } rows[] = {
        {"COPY", {}, 400, "no Destination"},
        {"COPY", {"Destination: /copy.txt"}, 400, "no scheme"},
        {"COPY", {"Destination: http://" + host}, 400, "no path after the authority"},
        {"COPY", {"Destination: http://example.com/copy.txt"}, 502, "another host"},
        {"COPY", {"Destination: http://127.0.0.1:1/copy.txt"}, 502, "another port"},
        {"COPY", {dest("/copy.txt"), "Overwrite: X"}, 400, "Overwrite neither T nor F"},
        {"COPY", {dest("/copy.txt"), "Overwrite: TT"}, 400, "Overwrite longer than one character"},
        {"MOVE", {dest("/copy.txt"), "Overwrite: t"}, 400, "Overwrite is case-sensitive"},
    };
    for (const Row &row : rows) {
        CurlResult r = dav(*httpd, row.method, "/file.txt", row.headers);
        EXPECT_EQ(r.status, row.status) << row.why;
    }
    // Looked at once after the loop, which suffices because no row may create the copy or take the
    // source away.
    EXPECT_FALSE(exists(www + "/copy.txt"));
    EXPECT_EQ(file("file.txt"), "0123456789");
}

TEST_F(WebdavMethodsTest, CopyAndMoveOutcomes) {
    // A chain, not independent cases. copy.txt starts as file.txt's text, is overwritten with
    // "other", renamed to moved.txt and then lands in tree; tree2 becomes tree3. A missing
    // Overwrite header acts like T, as the last move onto file.txt shows. Replacing a file gives
    // 204, a new name 201, and so does a tree merged into an existing folder.
    struct Row {
        std::string method, from, to;
        std::string overwrite; // "" for no header
        int status;
        // For a refused request this names a file that must have kept its text, mostly the source
        // or the destination; for a successful one it is the result.
        std::string check;   // a file that must hold `content` afterwards
        std::string content;
        const char *why;
    } rows[] = {
        {"COPY", "/file.txt", "/copy.txt", "", 201, "copy.txt", "0123456789", "new file"},
        {"COPY", "/other.txt", "/copy.txt", "F", 412, "copy.txt", "0123456789", "existing, overwrite off"},
        {"COPY", "/other.txt", "/copy.txt", "T", 204, "copy.txt", "other", "existing, overwrite on"},
        {"COPY", "/file.txt", "/nofolder/x.txt", "", 409, "file.txt", "0123456789", "destination folder missing"},
        {"COPY", "/missing.txt", "/x.txt", "", 404, "file.txt", "0123456789", "source missing"},
        {"COPY", "/file.txt", "/file.txt", "", 403, "file.txt", "0123456789", "onto itself"},
        {"COPY", "/file.txt", "/", "", 403, "file.txt", "0123456789", "into its own folder is onto itself"},
        {"COPY", "/tree", "/tree/sub/deeper", "", 409, "tree/a.txt", "a", "into its own subtree"},
        {"MOVE", "/tree", "/tree/inner", "", 409, "tree/sub/b.txt", "b", "move into its own subtree"},
        {"COPY", "/tree", "/file.txt", "F", 409, "file.txt", "0123456789", "folder onto a file, overwrite off"},
        {"COPY", "/tree", "/tree2", "", 201, "tree2/sub/b.txt", "b", "a tree"},
        {"COPY", "/tree", "/tree2", "", 201, "tree2/a.txt", "a", "a tree onto a folder merges into it"},
        {"COPY", "/file.txt", "/a%20b.txt", "", 201, "a b.txt", "0123456789", "encoded destination"},
        {"COPY", "/file.txt", "/tree/../dots.txt", "", 201, "dots.txt", "0123456789", "dot-dot segments"},
        {"COPY", "/file.txt", "/../../escape.txt", "", 201, "escape.txt", "0123456789", "dot-dot cannot leave the root"},
        {"COPY", "/file.txt", "/ro/x.txt", "", 403, "ro/keep.txt", "keep", "read-only destination"},
        {"MOVE", "/copy.txt", "/moved.txt", "", 201, "moved.txt", "other", "rename"},
        {"MOVE", "/moved.txt", "/tree", "", 201, "tree/moved.txt", "other", "onto a folder lands inside"},
        {"MOVE", "/tree2", "/tree3", "", 201, "tree3/sub/b.txt", "b", "a tree"},
        {"MOVE", "/other.txt", "/file.txt", "F", 412, "file.txt", "0123456789", "existing, overwrite off"},
        {"MOVE", "/other.txt", "/file.txt", "", 204, "file.txt", "other", "existing, overwrite on"},
        {"MOVE", "/ro/keep.txt", "/kept.txt", "", 403, "ro/keep.txt", "keep", "source read-only"},
    };
    for (const Row &row : rows) {
        // The dot-dot rows work because the path travels in a header, which curl sends unchanged;
        // in a request URL curl would by default resolve such segments itself.
        std::vector<std::string> headers = {dest(row.to)};
        if (!row.overwrite.empty()) headers.push_back("Overwrite: " + row.overwrite);
        CurlResult r = dav(*httpd, row.method, row.from, headers);
        EXPECT_EQ(r.status, row.status) << row.method << " " << row.from << " -> " << row.to << ": " << row.why;
        EXPECT_EQ(file(row.check), row.content) << row.why;
    }
    // Shows that the moves took their sources away: the content checks in the loop look only at
    // the destination and would pass for a copy too.
    EXPECT_FALSE(exists(www + "/tree2"));
    EXPECT_FALSE(exists(www + "/other.txt"));
    EXPECT_FALSE(exists(httpd->dir.file("escape.txt")));
}

// A tree that cannot be copied whole is reported as a failure, and a MOVE
// then leaves its source in place rather than losing what was not copied.
TEST_F(WebdavMethodsTest, TreeCopyThatCannotCompleteFailsAndMoveKeepsTheSource) {
    // In the destination a file stands where the tree has its folder "sub".
    httpd->put("blocked/sub", "a file");
    struct Row {
        std::string method;
        int status;
        const char *why;
    } rows[] = {
        {"COPY", 403, "a folder cannot be made where a file is"},
        {"MOVE", 403, "the same for a move"},
    };
    for (const Row &row : rows) {
        // Overwrite is sent as T so that the refusal can come only from the file in the way, not
        // from a ban on overwriting.
        CurlResult r = dav(*httpd, row.method, "/tree", {dest("/blocked"), "Overwrite: T"});
        EXPECT_EQ(r.status, row.status) << row.why;
        // b.txt lies in the folder that cannot be made in the destination, so a MOVE that deleted
        // its source anyway would lose it for good.
        EXPECT_EQ(file("tree/sub/b.txt"), "b") << row.why;
        EXPECT_EQ(file("tree/a.txt"), "a") << row.why;
        EXPECT_EQ(file("blocked/sub"), "a file") << row.why;
    }
}

// Links in the served folder that point outside it: no method changes
// anything out there, whichever way the link is reached.
struct WebdavLinkTest : WebdavMethodsTest {
    // A sibling of the served folder under the same directory, so the links are the way to it from
    // a served path.
    std::string outside;
    void SetUp() override {
        WebdavMethodsTest::SetUp();
        outside = httpd->dir.file("outside");
        std::filesystem::create_directories(outside + "/inner");
        write_file(outside + "/secret.txt", "secret");
        write_file(outside + "/inner/deep.txt", "deep");
        // Three ways to reach the outside: a linked folder at the top, a link to a single file,
        // and a linked folder inside an ordinary one, which methods that walk a tree come across
        // on their way.
        std::filesystem::create_directory_symlink(outside, www + "/out");
        std::filesystem::create_symlink(outside + "/secret.txt", www + "/outfile");
        std::filesystem::create_directories(www + "/holder");
        std::filesystem::create_directory_symlink(outside, www + "/holder/out");
    }
    // A snapshot of the paths below outside plus the text of each regular file, so that added,
    // removed, renamed and rewritten files change the result.
    std::vector<std::string> outside_state() const {
        std::vector<std::string> s;
        for (const auto &e : std::filesystem::recursive_directory_iterator(outside)) {
            s.push_back(e.path().string());
            if (e.is_regular_file()) s.push_back(read_file(e.path().string()));
        }
        // Directory iteration has no defined order, so two snapshots can be compared only after
        // sorting.
        std::sort(s.begin(), s.end());
        return s;
    }
};

TEST_F(WebdavLinkTest, NothingOutsideChanges) {
    const std::vector<std::string> before = outside_state();
    // Three paths (inner, inner/deep.txt, secret.txt) and two file texts make five. An empty
    // snapshot would equal itself after every row and prove nothing, hence the fatal check.
    ASSERT_EQ(before.size(), 5u);
    std::string body = "changed";
    // The Transfer-Encoding rows make curl send the body in chunks with no length announced. The
    // last rows follow on: /holder is copied to /holder2, that is moved to /holder3, and only then
    // are /holder and the link /out deleted.
    struct Row {
        std::string method, path;
        std::vector<std::string> headers;
        const char *why;
    } rows[] = {
        {"PUT", "/out/secret.txt", {}, "PUT through a linked folder"},
        {"PUT", "/out/new.txt", {}, "PUT of a new file through a linked folder"},
        {"PUT", "/out/secret.txt", {"Transfer-Encoding: chunked"}, "chunked PUT through a linked folder"},
        {"PUT", "/out/chunked.txt", {"Transfer-Encoding: chunked"}, "chunked PUT of a new file through a linked folder"},
        {"PUT", "/holder/out/secret.txt", {"Transfer-Encoding: chunked"}, "chunked PUT through a deeper link"},
        {"PUT", "/outfile", {}, "PUT onto a link to a file replaces the link"},
        {"DELETE", "/out/secret.txt", {}, "DELETE through a linked folder"},
        {"MKCOL", "/out/made", {}, "MKCOL through a linked folder"},
        {"COPY", "/file.txt", {dest("/out/copied.txt")}, "COPY into a linked folder"},
        {"COPY", "/file.txt", {dest("/out/secret.txt")}, "COPY onto a file behind a link"},
        {"MOVE", "/out/secret.txt", {dest("/stolen.txt")}, "MOVE out of a linked folder"},
        {"COPY", "/holder", {dest("/holder2")}, "COPY of a tree holding a link"},
        {"MOVE", "/holder2", {dest("/holder3")}, "MOVE of a tree holding a link"},
        {"PROPPATCH", "/out/secret.txt", {}, "PROPPATCH through a linked folder"},
        {"DELETE", "/holder", {}, "DELETE of a tree holding a link"},
        {"DELETE", "/out", {}, "DELETE of the link itself"},
    };
    for (const Row &row : rows) {
        if (row.method == "PUT") dav_body(*httpd, row.method, row.path, body, row.headers);
        else dav(*httpd, row.method, row.path, row.headers);
        // The status is left unchecked on purpose of the table: a method may refuse or act on the
        // link itself, as long as the outside stays the same. Comparing in every round names the
        // row that did the damage.
        EXPECT_EQ(outside_state(), before) << row.why;
    }
    EXPECT_FALSE(exists(www + "/out"));
    EXPECT_FALSE(exists(www + "/holder"));
    // The tree copy and the move carried the link along as a link, not as a copy of what it points
    // to.
    EXPECT_TRUE(std::filesystem::is_symlink(www + "/holder3/out"));
    // PUT onto the linked file put a regular file in the link's place; the text went there and not
    // into secret.txt.
    EXPECT_FALSE(std::filesystem::is_symlink(www + "/outfile"));
    EXPECT_EQ(file("outfile"), "changed");
    EXPECT_FALSE(exists(www + "/stolen.txt"));
}

// PROPFIND describes what GET serves. Where the server follows links (as it
// does by default), a linked folder is a collection with its target's
// properties that clients can open, and a linked file has its target's
// length; where it does not, GET refuses them and PROPFIND never enters them.
TEST_F(WebdavLinkTest, PropfindDescribesLinksAsGetServesThem) {
    // A link whose target does not exist. It is listed without a trailing slash, unlike the links
    // to folders, and does not count as a collection.
    std::filesystem::create_symlink(httpd->dir.file("nowhere"), www + "/dangling");
    const std::string base = httpd->url("");
    struct Row {
        std::string path, depth;
        std::vector<std::string> present, absent;
        // The number of collections in the reply, the requested folder included. For "/" that is
        // six: the root, tree, ro, emptydir, holder and the link out. For "/out/" it is two, the
        // folder and inner. The content length of 6 in the rows is that of "secret".
        size_t collections;
        const char *why;
    } rows[] = {
        {"/holder/", "1", {"<D:href>" + base + "/holder/out/</D:href>"}, {"secret"}, 2,
         "a linked folder is listed as a collection"},
        {"/out/", "1",
         {"<D:href>" + base + "/out/</D:href>", "<D:href>" + base + "/out/secret.txt</D:href>",
          "<D:href>" + base + "/out/inner/</D:href>", "<D:getcontentlength>6</D:getcontentlength>"},
         {},
         2,
         "a linked folder opens"},
        {"/out/inner/", "1", {"<D:href>" + base + "/out/inner/deep.txt</D:href>"}, {}, 1, "deeper through the link"},
        {"/outfile", "0", {"<D:getcontentlength>6</D:getcontentlength>"}, {}, 0,
         "a linked file has its target's length"},
        {"/", "1", {"<D:href>" + base + "/dangling</D:href>", "<D:href>" + base + "/out/</D:href>"}, {}, 6,
         "a link that leads nowhere is listed as the link it is"},
    };
    for (const Row &row : rows) {
        CurlResult r = dav(*httpd, "PROPFIND", row.path, {"Depth: " + row.depth});
        EXPECT_EQ(r.status, 207) << row.why;
        for (const std::string &p : row.present) EXPECT_NE(r.body.find(p), std::string::npos) << row.why << ": " << p;
        // "secret" must be missing for /holder/ because Depth 1 ends at the link: the linked
        // folder is named, its contents are not.
        for (const std::string &p : row.absent) EXPECT_EQ(r.body.find(p), std::string::npos) << row.why << ": " << p;
        EXPECT_EQ(count_of(r.body, "<D:collection/>"), row.collections) << row.why << r.body;
    }
    // What GET serves through the same links.
    EXPECT_EQ(curl({}, httpd->url("/out/secret.txt")).body, "secret");
    EXPECT_EQ(curl({}, httpd->url("/outfile")).body, "secret");
}

TEST(WebdavLinksNotFollowed, PropfindNeverEntersLinksThatGetRefuses) {
    // Uses its own server, since the fixture's configuration is fixed and this test needs the same
    // one with following of links turned off.
    ModulesHttpd httpd(std::string(WEBDAV_CONFIG) + "server.follow-symlink = \"disable\"\n",
                       [](ModulesHttpd &h) {
                           h.put("holder/own.txt", "own");
                           std::filesystem::create_directories(h.dir.file("outside"));
                           write_file(h.dir.file("outside/secret.txt"), "secret");
                           std::filesystem::create_directory_symlink(h.dir.file("outside"), h.dir.file("www/out"));
                           std::filesystem::create_directory_symlink(h.dir.file("outside"),
                                                                     h.dir.file("www/holder/out"));
                       },
                       true);
    ASSERT_TRUE(httpd.started);
    // Pins down the GET side first, as the PROPFIND rows are meant to agree with it.
    EXPECT_EQ(curl({}, httpd.url("/out/secret.txt")).status, 403) << "GET refuses the link";
    struct Row {
        std::string path;
        // With links not followed, /holder/ counts only itself, where the server that follows them
        // counts two. /out/ still answers 207 but has no collection at all, so the link is
        // described and not opened.
        size_t collections;
        const char *why;
    } rows[] = {
        {"/holder/", 1, "the link is listed, not as a collection"},
        {"/out/", 0, "the link is not entered"},
    };
    for (const Row &row : rows) {
        CurlResult r = dav(httpd, "PROPFIND", row.path, {"Depth: 1"});
        EXPECT_EQ(r.status, 207) << row.why;
        // The word is both in the outside file's name and its text, so one search covers a leak of
        // either.
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << row.why << r.body;
        EXPECT_EQ(count_of(r.body, "<D:collection/>"), row.collections) << row.why << r.body;
    }
}

// Where WebDAV is off, its methods on a folder are refused rather than
// answered with the folder's page, which would report them done.
TEST(WebdavOff, MethodsOnAFolderAreRefusedNotListed) {
    // Directory listing is on for the whole server and WebDAV off only below /open/. A method that
    // fell through to the listing would get 200 and a page, and a client would take that as
    // success.
    ModulesHttpd httpd(std::string(WEBDAV_CONFIG) + "dir-listing.activate = \"enable\"\n"
                                                    "$HTTP[\"url\"] =~ \"^/open/\" { webdav.activate = \"disable\" }\n",
                       [](ModulesHttpd &h) {
                           h.put("open/page.html", "page");
                           h.put("open/sub/a.txt", "a");
                       },
                       true);
    ASSERT_TRUE(httpd.started);
    // This body and the one below are complete, so a 403 cannot be put down to malformed XML or a
    // missing body.
    const std::string lock = "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
                             "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
    const std::string patch = "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>"
                              "<x xmlns=\"urn:t\">1</x></D:prop></D:set></D:propertyupdate>";
    // The 403 for MKCOL differs from the 405 that an existing folder gets where WebDAV is on, so
    // it comes from the method being refused here. The GET row is the counter-check: the listing
    // does work on this folder.
    struct Row {
        std::string method, path;
        std::vector<std::string> headers;
        std::string body;
        int status;
        const char *why;
    } rows[] = {
        {"DELETE", "/open/sub/", {}, "", 403, "delete"},
        {"MKCOL", "/open/sub/", {}, "", 403, "make an existing folder"},
        {"MOVE", "/open/sub/", {"Destination: " + httpd.url("/moved/")}, "", 403, "move"},
        {"COPY", "/open/sub/", {"Destination: " + httpd.url("/copied/")}, "", 403, "copy"},
        {"LOCK", "/open/sub/", {}, lock, 403, "lock"},
        {"PROPPATCH", "/open/sub/", {}, patch, 403, "set a property"},
        {"PUT", "/open/sub/", {}, "x", 403, "put onto the folder"},
        {"GET", "/open/sub/", {}, "", 200, "the page itself is still served"},
    };
    for (const Row &row : rows) {
        CurlResult r = row.body.empty() ? dav(httpd, row.method, row.path, row.headers)
                                        : dav_body(httpd, row.method, row.path, row.body, row.headers);
        EXPECT_EQ(r.status, row.status) << row.method << ": " << row.why;
        // GET is left out because its answer is the listing itself; in the others the "Index of"
        // title would mean the page was sent along with the refusal.
        if (row.status != 200) {
            EXPECT_EQ(r.body.find("Index of"), std::string::npos) << row.method << ": " << row.why;
        }
    }
    const std::string www = httpd.dir.file("www");
    EXPECT_EQ(read_file(www + "/open/sub/a.txt"), "a");
    EXPECT_FALSE(exists(www + "/moved"));
    EXPECT_FALSE(exists(www + "/copied"));
}

// The destination of a COPY or MOVE gets the authentication decision its own
// path would get, with the conditions that match that path.
TEST(WebdavDestinationAuth, DestinationIsAuthorisedLikeTheRequestPath) {
    // Runs openssl to hash a password in the htpasswd format and collects its output until the end
    // of the stream. The trailing newline is cut off because the password file has one user per
    // line and the caller adds its own line breaks. The fixed salt gives the same hash on every
    // run.
    auto apr1 = [](const std::string &pw) {
        std::string out;
        FILE *f = popen(("openssl passwd -apr1 -salt s4lt " + pw).c_str(), "r");
        char buf[256];
        size_t n;
        while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
        if (f) pclose(f);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    // /private/ is protected by a plain rule, /bob/ by one inside a condition on the URL. A
    // request for /open.txt does not match that condition, so the bob rule takes effect only if
    // the conditions are evaluated again for the destination path.
    ModulesHttpd httpd(
        std::string(WEBDAV_CONFIG) +
            "auth.backend = \"htpasswd\"\n"
            "auth.backend.htpasswd.userfile = \"ALIAS/htpasswd\"\n"
            "auth.require = ( \"/private/\" => ( \"method\" => \"basic\", \"realm\" => \"P\", \"require\" => "
            "\"valid-user\" ) )\n"
            "$HTTP[\"url\"] =~ \"^/bob/\" { auth.require = ( \"/bob/\" => ( \"method\" => \"basic\", \"realm\" => "
            "\"P\", \"require\" => \"user=bob\" ) ) }\n",
        [&](ModulesHttpd &h) {
            write_file(h.dir.file("htpasswd"), "alice:" + apr1("wonderland") + "\nbob:" + apr1("builder") + "\n");
            h.put("open.txt", "open");
            h.put("private/a.txt", "private");
            h.put("bob/b.txt", "bob");
        },
        true);
    ASSERT_TRUE(httpd.started);
    std::string www = httpd.dir.file("www");
    std::vector<std::string> alice = {"-u", "alice:wonderland"}, bob = {"-u", "bob:builder"};
    // alice is a valid user, which is enough for /private/ but not for /bob/, so her 401 there
    // shows that the destination's own rule was applied. In the MOVE row she may read the source,
    // and only the destination can be the reason for the refusal.
    struct Row {
        std::string method, from, to;
        std::vector<std::string> user;
        int status;
        const char *why;
    } rows[] = {
        {"COPY", "/open.txt", "/private/x.txt", {}, 401, "into a protected folder without credentials"},
        {"COPY", "/open.txt", "/private/x.txt", alice, 201, "with a valid user"},
        {"COPY", "/private/a.txt", "/open2.txt", {}, 401, "out of a protected folder without credentials"},
        {"COPY", "/open.txt", "/bob/x.txt", alice, 401, "a folder whose condition admits only bob"},
        {"MOVE", "/private/a.txt", "/bob/y.txt", alice, 401, "a move there is refused the same way"},
        {"COPY", "/open.txt", "/bob/x.txt", bob, 201, "bob may"},
    };
    for (const Row &row : rows) {
        // Starts from a copy of the row's credentials, empty for an anonymous request, and adds
        // the method and Destination as plain curl arguments.
        std::vector<std::string> args = row.user;
        for (const std::string &a : {std::string("-X"), row.method, std::string("-H"),
                                     "Destination: " + httpd.url(row.to)})
            args.push_back(a);
        CurlResult r = curl(args, httpd.url(row.from));
        EXPECT_EQ(r.status, row.status) << row.method << " " << row.from << " -> " << row.to << ": " << row.why;
    }
    // The refused MOVE must have left its source where it was, and the refused requests must have
    // made no file at their destinations.
    EXPECT_EQ(read_file(www + "/private/a.txt"), "private");
    EXPECT_FALSE(exists(www + "/open2.txt"));
    EXPECT_FALSE(exists(www + "/bob/y.txt"));
    EXPECT_EQ(read_file(www + "/bob/x.txt"), "open");
}

} // namespace
} // namespace modules_test

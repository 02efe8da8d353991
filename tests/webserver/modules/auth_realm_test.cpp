// Realms on sub-folders through real requests: a realm covers its folder
// under either spelling, and a request that acts on a whole tree (copy,
// move, delete, PROPFIND or LOCK below Depth 0) needs the credentials of
// every realm inside that tree. The app's own set-up (one rule on "/" with an
// excluded folder) keeps its behaviour.

#include <filesystem>

#include "tests/webserver/modules/postfile_support.h"
#include "tests/webserver/modules/webdav_fixture.h"

namespace modules_test {
namespace {

const char PROPFIND_BODY[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
const char PROPPATCH_BODY[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">"
    "<D:set><D:prop><Z:note>x</Z:note></D:prop></D:set></D:propertyupdate>";
// Asks for an exclusive write lock. The depth is not part of the body; it comes from the Depth
// header of the row that uses it.
const char LOCK_BODY[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\">"
                         "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
                         "</D:lockinfo>";

// Two realms lie at different depths below /box/, which has none itself. Private admits any listed
// user, while Inner, one level further down, admits bob alone. Alice therefore passes the first
// and fails the second, which lets the tests tell how deep the server looked.
const char REALM_CONFIG[] =
    "dir-listing.activate = \"enable\"\n"
    "postfile.dir = \"enable\"\n"
    "auth.backend = \"plain\"\n"
    "auth.backend.plain.userfile = \"ALIAS/users\"\n"
    "auth.require = ( \"/box/private/\" => ( \"method\" => \"basic\", \"realm\" => \"Private\", \"require\" => "
    "\"valid-user\" ),\n"
    "                 \"/box/deep/inner/\" => ( \"method\" => \"basic\", \"realm\" => \"Inner\", \"require\" => "
    "\"user=bob\" ) )\n";

// One server is started for the whole suite and shared by its tests, so a file that one test
// removes or adds stays that way for the next. Each test checks that it started before using it.
struct RealmTest : ::testing::Test {
    static ModulesHttpd *httpd;
    static void SetUpTestSuite() {
        httpd = new ModulesHttpd(std::string(WEBDAV_CONFIG) + REALM_CONFIG,
                                 [](ModulesHttpd &h) {
                                     h.dir.write("users", "alice:wonder\nbob:builder\n");
                                     h.put("box/open.txt", "open");
                                     h.put("box/private/secret.txt", "secret");
                                     // The name begins like "private" but is a different folder,
                                     // so comparing paths as mere text prefixes would wrongly
                                     // protect it.
                                     h.put("box/privateer/p.txt", "p");
                                     h.put("box/deep/inner/i.txt", "inner");
                                     h.put("box/deep/d.txt", "d");
                                     // Copying /box/pub/ onto /box/ would put this file in place
                                     // of the protected one; its text would then show up in
                                     // box/private/secret.txt.
                                     h.put("box/pub/private/secret.txt", "overwritten");
                                 },
                                 true);
    }
    static void TearDownTestSuite() {
        // The server is shut down after the last test of the suite, and the pointer is cleared so
        // that it does not dangle.
        delete httpd;
        httpd = nullptr;
    }
    // Gives the path on disk of a served file, so tests can check the real effect of a request and
    // not just its status.
    std::string www(const std::string &rel) const { return httpd->dir.file("www/" + rel); }
};
ModulesHttpd *RealmTest::httpd = nullptr;

// These are extra curl arguments. With "-u" curl sends Basic credentials in the first request,
// without waiting for a challenge, so one call gives one final status.
const std::vector<std::string> NOBODY = {}, ALICE = {"-u", "alice:wonder"}, BOB = {"-u", "bob:builder"};

// One request with its expected answer. The realm is compared only when the status is 401; other
// rows leave it empty.
struct DavRow {
    std::string method, path;
    std::vector<std::string> headers;
    const char *body; // null: none
    std::vector<std::string> user;
    int status;
    const char *realm; // the challenge's realm of a 401
    const char *why;
};

// Sends the rows in order against one server and checks status and challenge. Effects add up: a
// row that deletes or copies something changes what later rows find.
void run_rows(const ModulesHttpd &h, const std::vector<DavRow> &rows) {
    for (const DavRow &row : rows) {
        // A copy, because the table is const and the destination is rewritten below.
        std::vector<std::string> headers = row.headers;
        // Tables give the destination as a bare path, since the port is known only at run time.
        // "Destination: " is 13 characters, so the rest is the path, which is turned into a full
        // URL of this server.
        for (std::string &hd : headers)
            if (hd.rfind("Destination: ", 0) == 0) hd = "Destination: " + h.url(hd.substr(13));
        std::vector<std::string> args = row.user;
        args.insert(args.end(), {"-X", row.method});
        for (const std::string &hd : headers) args.insert(args.end(), {"-H", hd});
        // "--data-binary" sends the body unchanged. Data alone would make curl send POST; the "-X"
        // added above keeps the row's method.
        if (row.body) args.insert(args.end(), {"--data-binary", row.body, "-H", "Content-Type: text/xml"});
        CurlResult r = curl(args, h.url(row.path));
        EXPECT_EQ(r.status, row.status) << row.method << " " << row.path << ": " << row.why;
        if (row.status == 401) {
            // The whole header is compared, so a refusal by the wrong realm fails as well, even
            // though its status would be right.
            EXPECT_EQ(r.header("WWW-Authenticate"), std::string("Basic realm=\"") + row.realm + "\"")
                << row.method << " " << row.path << ": " << row.why;
        }
    }
}

TEST_F(RealmTest, FolderUnderEitherSpellingAndTreesContainingIt) {
    ASSERT_TRUE(httpd->started);
    // The refused rows come first and must leave the tree untouched; the two that change it, the
    // DELETE and bob's COPY, come last. For alice, Depth 1 on /box/ reaches /box/private/ and
    // /box/deep/ but not /box/deep/inner/, hence 207, while the unlimited depth reaches Inner and
    // gets 401. Without credentials the same Depth 1 already stops at Private.
    const std::vector<DavRow> rows = {
        {"PROPFIND", "/box/private", {"Depth: 0"}, PROPFIND_BODY, NOBODY, 401, "Private", "folder without its slash"},
        {"PROPFIND", "/box/private/", {"Depth: 0"}, PROPFIND_BODY, NOBODY, 401, "Private", "folder with its slash"},
        {"GET", "/box/private", {}, nullptr, NOBODY, 401, "Private", "not even a redirect to the folder"},
        {"PROPPATCH", "/box/private", {}, PROPPATCH_BODY, NOBODY, 401, "Private", "properties of the folder"},
        {"LOCK", "/box/private", {"Depth: 0"}, LOCK_BODY, NOBODY, 401, "Private", "a lock on the folder"},
        {"COPY", "/box/private", {"Destination: /box/copy1"}, nullptr, NOBODY, 401, "Private", "copy of the folder"},
        {"MOVE", "/box/private", {"Destination: /box/moved"}, nullptr, NOBODY, 401, "Private", "move of the folder"},
        {"DELETE", "/box/private", {}, nullptr, NOBODY, 401, "Private", "delete of the folder"},
        {"PROPFIND", "/box/", {"Depth: 0"}, PROPFIND_BODY, NOBODY, 207, "", "the parent alone holds no realm"},
        {"PROPFIND", "/box/", {"Depth: 1"}, PROPFIND_BODY, NOBODY, 401, "Private", "the realm's folder is a member"},
        {"PROPFIND", "/box/", {}, PROPFIND_BODY, NOBODY, 401, "Private", "no Depth header is the whole tree"},
        {"PROPFIND", "/box/privateer/", {"Depth: 1"}, PROPFIND_BODY, NOBODY, 207, "", "a name that only begins alike"},
        {"PROPFIND", "/box/deep/", {"Depth: 1"}, PROPFIND_BODY, NOBODY, 401, "Inner", "a realm one level down"},
        {"LOCK", "/box/", {"Depth: infinity"}, LOCK_BODY, NOBODY, 401, "Private", "a tree lock over the realm"},
        {"COPY", "/box/", {"Destination: /copyall/"}, nullptr, NOBODY, 401, "Private", "copy of the parent"},
        {"MOVE", "/box/", {"Destination: /movedall/"}, nullptr, NOBODY, 401, "Private", "move of the parent"},
        {"DELETE", "/box/", {}, nullptr, NOBODY, 401, "Private", "delete of the parent"},
        {"DELETE", "/box", {}, nullptr, NOBODY, 401, "Private", "delete of the parent without its slash"},
        {"COPY", "/box/pub/", {"Destination: /box/", "Overwrite: T"}, nullptr, NOBODY, 401, "Private",
         "merging a folder into the parent reaches into the realm"},
        {"COPY", "/box/open.txt", {"Destination: /box/private"}, nullptr, NOBODY, 401, "Private",
         "a file copied onto the folder lands inside the realm"},
        {"PROPFIND", "/box/", {"Depth: 1"}, PROPFIND_BODY, ALICE, 207, "", "the realm's credentials; Inner is deeper"},
        {"PROPFIND", "/box/", {"Depth: infinity"}, PROPFIND_BODY, ALICE, 401, "Inner", "alice is not admitted below"},
        {"DELETE", "/box/deep/", {}, nullptr, ALICE, 401, "Inner", "the inner realm names only bob"},
        {"COPY", "/box/", {"Destination: /copyall/"}, nullptr, ALICE, 401, "Inner", "the inner realm refuses alice"},
        {"PROPFIND", "/box/private", {"Depth: 0"}, PROPFIND_BODY, ALICE, 207, "", "the folder with credentials"},
        {"DELETE", "/box/privateer/", {}, nullptr, NOBODY, 204, "", "a tree without realms needs none"},
        {"COPY", "/box/", {"Destination: /copyall/"}, nullptr, BOB, 201, "", "bob is admitted by both realms"},
    };
    run_rows(*httpd, rows);
    // The refused DELETE, MOVE and COPY requests must have had no effect on the protected files,
    // whatever status they returned.
    EXPECT_EQ(read_file(www("box/private/secret.txt")), "secret");
    EXPECT_EQ(read_file(www("box/deep/inner/i.txt")), "inner");
    // The first three are targets of refused requests and must not have been created; privateer
    // was removed by the one permitted DELETE.
    for (const char *gone : {"box/copy1", "box/moved", "movedall", "box/privateer"})
        EXPECT_FALSE(exists(www(gone))) << gone;
    EXPECT_EQ(read_file(www("copyall/private/secret.txt")), "secret") << "the copy with bob's credentials";
}

TEST_F(RealmTest, UploadAndDeleteFormsReachTheFolderOnlyWithCredentials) {
    ASSERT_TRUE(httpd->started);
    using namespace postfile_test;
    // The server is shared, so the file for the delete form is put in place here and does not
    // depend on other tests.
    httpd->put("box/private/keep.txt", "keep");
    // Sends one POST over a new connection and returns its status. A failed connection or send
    // gives -1, which matches no expected status and so fails the check.
    auto post = [&](const std::string &path, const std::string &type, const std::string &body,
                    const std::string &extra) {
        httpd_test::Client c(httpd->port);
        if (!c.ok() || !c.send_all(post_head(path, type, body.size(), extra) + body)) return -1;
        return c.response().status;
    };
    // The text ends in a line break because it is passed on as a complete header line.
    const std::string alice = "Authorization: Basic YWxpY2U6d29uZGVy\r\n"; // alice:wonder
    struct Row {
        std::string path;
        bool upload; // else the delete form
        std::string extra;
        int status;
        const char *why;
    } rows[] = {
        {"/box/private", true, "", 401, "upload to the folder without its slash"},
        {"/box/private/", true, "", 401, "upload to the folder"},
        {"/box/private", false, "", 401, "delete form without the slash"},
        {"/box/private/", false, "", 401, "delete form"},
    };
    // Each row is checked on disk too: a 401 alone would not show whether the upload had been
    // stored or the file deleted before the refusal.
    for (const Row &row : rows) {
        // Both forms go to the folder's own address, so only the content type and the body tell an
        // upload from a delete.
        int st = row.upload ? post(row.path, multipart_type(), upload_body("new.txt", "new"), row.extra)
                            : post(row.path, "application/x-www-form-urlencoded", "eid=keep.txt", row.extra);
        EXPECT_EQ(st, row.status) << row.path << ": " << row.why;
        EXPECT_FALSE(exists(www("box/private/new.txt"))) << row.why;
        EXPECT_EQ(read_file(www("box/private/keep.txt")), "keep") << row.why;
    }
    // The same upload body is accepted with alice's credentials, so the refusals above were due to
    // the realm and not to a badly formed request.
    EXPECT_EQ(post("/box/private/", multipart_type(), upload_body("new.txt", "new"), alice), 200);
    EXPECT_EQ(read_file(www("box/private/new.txt")), "new") << "with credentials the upload is stored";
}

// An "If" header tagged with a protected file must not let a client without
// the realm's credentials test a guessed entity tag: the file is taken as a
// resource without state, so its real tag gets the answer a wrong one gets.
TEST_F(RealmTest, IfHeaderDoesNotRevealAProtectedEntityTag) {
    ASSERT_TRUE(httpd->started);
    // The real tag has to be fetched with credentials; it is then used in requests both with and
    // without them.
    CurlResult got = curl(ALICE, httpd->url("/box/private/secret.txt"));
    ASSERT_EQ(got.status, 200);
    const std::string etag = got.header("ETag");
    ASSERT_FALSE(etag.empty());
    // Names the protected file by its full URL, so the condition applies to it and not to the
    // folder being requested.
    const std::string tag = "<" + httpd->url("/box/private/secret.txt") + "> ";
    // A public file serves as the control: its tag must still be compared for a client without
    // credentials.
    const std::string open_etag = curl(NOBODY, httpd->url("/box/open.txt")).header("ETag");
    ASSERT_FALSE(open_etag.empty());
    struct Row {
        std::string if_header;
        std::vector<std::string> user;
        int status;
        const char *why;
    } rows[] = {
        {tag + "([\"wrong\"])", NOBODY, 412, "a wrong tag fails"},
        {tag + "([" + etag + "])", NOBODY, 412, "the real tag fails alike without credentials"},
        {tag + "(Not [" + etag + "])", NOBODY, 207, "negated, the real tag holds as a wrong one would"},
        {tag + "(Not [\"wrong\"])", NOBODY, 207, "negated wrong tag"},
        {tag + "([" + etag + "])", ALICE, 207, "with the realm's credentials the real tag holds"},
        {tag + "([\"wrong\"])", ALICE, 412, "and a wrong one fails"},
        {tag + "(Not [" + etag + "])", ALICE, 412, "negated real tag with credentials"},
        {"</box/open.txt> ([" + open_etag + "])", NOBODY, 207, "a public file's tag is still tested"},
        {"</box/open.txt> ([\"wrong\"])", NOBODY, 412, "and a wrong one fails"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> args = row.user;
        // Depth 0 on /box/ touches no realm, so the request itself needs no credentials and the
        // status depends on the If header alone.
        args.insert(args.end(), {"-X", "PROPFIND", "-H", "Depth: 0", "-H", "If: " + row.if_header, "--data-binary",
                                 PROPFIND_BODY, "-H", "Content-Type: text/xml"});
        CurlResult r = curl(args, httpd->url("/box/"));
        EXPECT_EQ(r.status, row.status) << row.if_header << ": " << row.why;
    }
}

// The app's own set-up: everything needs credentials except one folder.
TEST(AppRealm, RootRuleWithAnExcludedFolderIsUnchanged) {
    // Uses a server of its own, because here a single rule covers the root, unlike the sub-folder
    // realms of the shared one.
    ModulesHttpd httpd(std::string(WEBDAV_CONFIG) +
                           "auth.backend = \"plain\"\n"
                           "auth.backend.plain.userfile = \"ALIAS/users\"\n"
                           "auth.exclude = \"/public_html\"\n"
                           "auth.require = ( \"/\" => ( \"method\" => \"basic\", \"realm\" => \"Tarnwick\", "
                           "\"require\" => \"valid-user\" ) )\n",
                       [](ModulesHttpd &h) {
                           h.dir.write("users", "alice:wonder\n");
                           h.put("public_html/a.txt", "a");
                           // Moved by a row below from the excluded folder to a protected one, so
                           // source and destination fall under different rules.
                           h.put("public_html/b.txt", "b");
                           h.put("public_html/sub/c.txt", "c");
                           h.put("MyStorage/m.txt", "m");
                       },
                       true);
    ASSERT_TRUE(httpd.started);
    // The excluded folder is open under both spellings, including for a copy whose source and
    // destination are both inside it. The MOVE starts there but ends in /MyStorage/, so the
    // destination alone calls for credentials. For alice the unlimited depth on "/" succeeds,
    // since no deeper realm refuses her.
    const std::vector<DavRow> rows = {
        {"PROPFIND", "/public_html/", {"Depth: 1"}, PROPFIND_BODY, NOBODY, 207, "", "the excluded folder's listing"},
        {"PROPFIND", "/public_html", {"Depth: 0"}, PROPFIND_BODY, NOBODY, 207, "", "without the slash as well"},
        {"COPY", "/public_html/sub/", {"Destination: /public_html/sub2/"}, nullptr, NOBODY, 201, "",
         "a copy inside the excluded folder"},
        {"DELETE", "/public_html/a.txt", {}, nullptr, NOBODY, 204, "", "a file of the excluded folder"},
        {"MOVE", "/public_html/b.txt", {"Destination: /MyStorage/b.txt"}, nullptr, NOBODY, 401, "Tarnwick",
         "into the protected rest"},
        {"PROPFIND", "/", {"Depth: 0"}, PROPFIND_BODY, NOBODY, 401, "Tarnwick", "the root"},
        {"PROPFIND", "/MyStorage/", {"Depth: 1"}, PROPFIND_BODY, ALICE, 207, "", "with credentials"},
        {"PROPFIND", "/", {"Depth: infinity"}, PROPFIND_BODY, ALICE, 207, "", "the whole tree with credentials"},
    };
    run_rows(httpd, rows);
}

} // namespace
} // namespace modules_test

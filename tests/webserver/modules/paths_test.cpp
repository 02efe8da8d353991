// Index files, alias and rewrite: how a request's file path is chosen,
// seen from curl through what the static-file module then serves.

#include "tests/webserver/modules/modules_fixture.h"

namespace modules_test {
namespace {

// One server is started for the suite and shared through the static pointer, since the test
// framework makes a new fixture object for each test. The tests only read the tree laid out here,
// so their order does not matter.
struct PathsTest : ::testing::Test {
    static ModulesHttpd *httpd;
    static void SetUpTestSuite() {
        // The files made with put lie under the served folder, while gallery and manual are made
        // beside it, so that a request reaches those two only through an alias. The rewrite
        // captures are numbered by their own pattern ($1, $2), and %1 is the capture of the
        // enclosing host condition.
        httpd = new ModulesHttpd(
            "index-file.names = ( \"index.html\", \"index.htm\", \"/top.html\" )\n"
            "$HTTP[\"url\"] =~ \"^/plain/\" { index-file.names = ( \"index.html\" ) }\n"
            "alias.url = ( \"/pics/\" => \"ALIAS/gallery/\", \"/docs\" => \"ALIAS/manual\" )\n"
            "url.rewrite-once = ( \"^(.*)/old/(\\w+)\\.html$\" => \"$1/new/$2.txt\" )\n"
            "$HTTP[\"host\"] =~ \"^(\\w+)\\.example$\" {\n"
            "  url.rewrite-once = ( \"^(.*)/hosted\\.html$\" => \"$1/%1-site.txt\" )\n"
            "}\n",
            [](ModulesHttpd &h) {
                h.put("top.html", "top\n");
                h.put("only-htm/index.htm", "htm\n");
                h.put("both/index.html", "html\n");
                h.put("both/index.htm", "htm\n");
                // This decoy tells the two readings of "/top.html" apart: a lookup inside the
                // requested folder would answer with this text instead of "top".
                h.put("none/top.html", "folder's own top\n");
                h.put("plain/file.txt", "x");
                h.put("new/page.txt", "rewritten\n");
                h.put("alpha-site.txt", "alpha\n");
                std::filesystem::create_directories(h.dir.file("gallery/sub"));
                write_file(h.dir.file("gallery/sub/cat.txt"), "cat\n");
                std::filesystem::create_directories(h.dir.file("manual"));
                write_file(h.dir.file("manual/guide.txt"), "guide\n");
                write_file(h.dir.file("manualsecret.txt"), "secret\n");
            },
            true);
    }
    static void TearDownTestSuite() {
        delete httpd;
        httpd = nullptr;
    }
};
ModulesHttpd *PathsTest::httpd = nullptr;

// One request and what must come back. The args go to curl ahead of the address, and body counts
// only where status is 200.
struct PathRow {
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string body;
    const char *why;
};

TEST_F(PathsTest, RequestsMapToFiles) {
    ASSERT_TRUE(httpd->started);
    // Two rows traced: "/old/page.html" gives $1 empty and $2 "page", hence "/new/page.txt".
    // "/hosted.html" with host "alpha.example" gives %1 "alpha", hence "/alpha-site.txt".
    const PathRow rows[] = {
        {"/only-htm/", {}, 200, "htm\n", "second index name when the first is missing"},
        {"/both/", {}, 200, "html\n", "first index name wins"},
        {"/none/", {}, 200, "top\n", "a name with a slash is looked up under the document root"},
        {"/plain/", {}, 404, "", "the folder's own list has no match; a folder is not a file"},
        {"/old/page.html", {}, 200, "rewritten\n", "rewrite with two captures"},
        {"/old/page.htm", {}, 404, "", "pattern does not match: no rewrite"},
        {"/hosted.html", {"-H", "Host: alpha.example"}, 200, "alpha\n", "capture of the host condition"},
        {"/hosted.html", {"-H", "Host: alpha.other"}, 404, "", "condition does not match"},
        {"/pics/sub/cat.txt", {}, 200, "cat\n", "alias with a folder below it"},
        {"/docs/guide.txt", {}, 200, "guide\n", "alias prefix without a closing slash"},
        {"/docsecret.txt", {}, 403, "", "an alias never reaches beside its target folder"},
        {"/pics/../top.html", {}, 200, "top\n", "dot segments are gone before the alias sees the path"},
    };
    for (const PathRow &row : rows) {
        CurlResult r = curl(row.args, httpd->url(row.path));
        EXPECT_EQ(r.status, row.status) << row.path << ": " << row.why;
        // An error answer carries a page of its own, so the empty bodies in the 403 and 404 rows
        // are not compared.
        if (row.status == 200) {
            EXPECT_EQ(r.body, row.body) << row.path << ": " << row.why;
        }
    }
}

} // namespace
} // namespace modules_test

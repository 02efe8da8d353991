// The directory page through curl: order, escaping of hostile names and
// texts, the top folder, the one-time notice, the footer; and the size
// text.

#include "tests/webserver/modules/modules_fixture.h"

namespace modules_test {
namespace {

// The tenths are cut off, not rounded: 1023 bytes are 0.999K and print as 0.9K. A single byte
// still shows 0.1K, so it does not look empty. The step to the next unit comes before 1024: 1000K
// is already written in M, as 1000 / 1024 = 0.97, cut to 0.9M.
TEST(DirListingSize, Texts) {
    struct Row {
        // 3 GiB is 3221225472, too much for a signed 32-bit number; the LL in that row makes the
        // product 64 bits wide.
        off_t size;
        const char *text;
    } rows[] = {
        {0, "0.0K"}, {1, "0.1K"}, {1023, "0.9K"}, {1536, "1.5K"}, {1048576, "1.0M"},
        {1024LL * 1024 * 1024 * 3, "3.0G"}, {1000 * 1024, "0.9M"},
    };
    for (const Row &row : rows) {
        char buf[32];
        // The text is built from the returned length, so the check covers that length as well as
        // the characters.
        int n = http_list_directory_sizefmt(buf, row.size);
        EXPECT_EQ(std::string(buf, (size_t)n), row.text) << row.size;
    }
}

// Holds the characters that end an attribute, open a tag or end a script string. A file name
// cannot hold a slash, so there is no closing tag in it.
const char HOSTILE[] = "a\"<b>'.txt";

// The tests share one server and also change values through setTopDir and setTooLarge, which are
// not part of it; each test must leave them as it found them.
struct DirListingTest : ::testing::Test {
    static ModulesHttpd *httpd;
    static void SetUpTestSuite() {
        // The inner quotes are escaped twice, once for C++ and once for the configuration. The
        // block for /closed/ changes postfile.dir alone, so the listing there is still set to show
        // the upload form.
        httpd = new ModulesHttpd("dir-listing.activate = \"enable\"\n"
                                 "dir-listing.show-upload = \"enable\"\n"
                                 "dir-listing.hide-dotfiles = \"enable\"\n"
                                 "dir-listing.exclude = ( \"^skip\" )\n"
                                 "dir-listing.delete-label = \"Delete\"\n"
                                 "dir-listing.delete-mess = \"Really delete? It's gone then\"\n"
                                 "dir-listing.full-mess = \"<p class=\\\"full\\\">Upload failed</p>\"\n"
                                 "postfile.dir = \"enable\"\n"
                                 "$HTTP[\"url\"] =~ \"^/closed/\" { postfile.dir = \"\" }\n",
                                 [](ModulesHttpd &h) {
                                     // Created in an order that is not the one expected. The
                                     // capital C tells byte order from alphabetical order: it
                                     // comes before a and b in bytes but after them when case is
                                     // ignored.
                                     h.put("list/b", "bb");
                                     h.put("list/a", "a");
                                     h.put("list/C", "c");
                                     h.put(std::string("list/") + HOSTILE, "x");
                                     h.put("list/.hidden", "x");
                                     h.put("list/skipme.txt", "x");
                                     // The folder is what matters: the inner file only makes it
                                     // exist.
                                     h.put("list/with space/inner.txt", "x");
                                     h.put("list/zdir/inner.txt", "x");
                                     h.put("backslash/\\\\127.0.0.2\\x.txt", "x");
                                     h.put("backslash/a\\b.txt", "x");
                                     h.put("backslash/c\\d/inner.txt", "x");
                                     h.put("closed/kept.txt", "x");
                                 });
    }
    static void TearDownTestSuite() {
        delete httpd;
        httpd = nullptr;
        // Repeated here because a test that stops at a failed ASSERT does not reach its own reset,
        // and these values outlive the server.
        setTopDir("");
        setTooLarge(0);
    }
};
ModulesHttpd *DirListingTest::httpd = nullptr;

TEST_F(DirListingTest, ListsFoldersFirstInByteOrderAndEscapesNames) {
    ASSERT_TRUE(httpd->started);
    CurlResult r = curl({}, httpd->url("/list/"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    const std::string &page = r.body;

    // Folders first, then files, each in byte order.
    std::vector<std::string> order = {">with space</a>", ">zdir</a>", ">C</a>", ">a</a>",
                                      ">a&#x22;&lt;b&gt;&#x27;.txt</a>", ">b</a>"};
    size_t last = 0;
    // Each text is looked up from the start of the page and must lie beyond the one before. The
    // ">" and "</a>" around a name tie the match to the link's text, so that ">a</a>" cannot match
    // inside the longer name that also begins with a.
    for (const std::string &item : order) {
        size_t at = page.find(item);
        ASSERT_NE(at, std::string::npos) << item;
        EXPECT_GT(at, last) << item;
        last = at;
    }
    // The rows expecting false matter as much as the others: they show that hidden names, raw
    // names and links to an asset site stay out of the page.
    struct Row {
        std::string text;
        bool present;
        const char *why;
    } rows[] = {
        {"value=\"a&#x22;&lt;b&gt;&#x27;.txt\"", true, "check box value escaped"},
        {"class=\"txt\"", true, "class from the extension"},
        {HOSTILE, false, "the raw name never appears"},
        {"href=\"with%20space/\"", true, "folder link encoded, with its slash"},
        {".hidden", false, "dot files hidden"},
        {"skipme", false, "excluded by pattern"},
        {"<a href=\"../\">Parent Directory</a>", true, "parent row outside the top folder"},
        {"name=\"upform\"", true, "upload form outside the top folder"},
        {"confirm('Really delete\\x3f It\\x27s gone then')", true, "question escaped for the script"},
        {"<li>list&nbsp;&gt;</li>", false, "the last segment is the bold one"},
        {"<li class=\"f20\">list</li>", true, "breadcrumb of the folder"},
        {"<div class=\"foot\">twkhttpd/1.4.19</div>", true, "default footer"},
        {"Upload failed", false, "no notice without a failed upload"},
        {"src=\"\"", false, "no picture without an address (it would fetch the page again)"},
        {"/js/", false, "no asset site: no scripts from it"},
        {"swfobject.js", false, "no asset site: no uploader script"},
        {".swf", false, "no asset site: no uploader movie"},
        {".gif", false, "no asset site: no status pictures"},
    };
    // The hex digits of a percent-encoded byte may be in either case, so this one check runs on a
    // lower-case copy; the rows use the page as sent.
    std::string lower = page;
    // tolower is defined for unsigned char values only, and a byte of 0x80 or more could be
    // negative as a char.
    for (char &c : lower) c = (char)tolower((unsigned char)c);
    EXPECT_NE(lower.find("href=\"a%22%3cb%3e%27.txt\""), std::string::npos) << "link is percent-encoded";
    for (const Row &row : rows)
        EXPECT_EQ(page.find(row.text) != std::string::npos, row.present) << row.text << ": " << row.why;
}

// Browsers read a backslash in a link as a slash: a name holding one must not
// link to another path, or through a leading pair to another host.
TEST_F(DirListingTest, BackslashesInNamesAreEncodedInLinks) {
    ASSERT_TRUE(httpd->started);
    CurlResult r = curl({}, httpd->url("/backslash/"));
    ASSERT_EQ(r.status, 200);
    const std::string &page = r.body;
    // The page is searched as it is, so these rows need the lower-case form %5c. The last three
    // look for a raw backslash right where each of the three links would have it.
    struct Row {
        std::string text;
        bool present;
        const char *why;
    } rows[] = {
        {"href=\"%5c%5c127.0.0.2%5cx.txt\"", true, "a name that reads as another host"},
        {"href=\"a%5cb.txt\"", true, "a name that reads as a sub-path"},
        {"href=\"c%5cd/\"", true, "a folder name, with its slash"},
        {"href=\"\\", false, "no link starts with a raw backslash"},
        {"href=\"a\\", false, "no raw backslash inside a file link"},
        {"href=\"c\\", false, "no raw backslash inside a folder link"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(page.find(row.text) != std::string::npos, row.present) << row.text << ": " << row.why;

    // The encoded links lead back to the files themselves.
    CurlResult f = curl({}, httpd->url("/backslash/a%5cb.txt"));
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "x");
    // The server has to turn the leading %5c pair back into two backslashes and look for that name
    // in the folder, without reading them as slashes.
    CurlResult g = curl({}, httpd->url("/backslash/%5c%5c127.0.0.2%5cx.txt"));
    EXPECT_EQ(g.status, 200);
}

TEST_F(DirListingTest, TopFolderAndOneTimeNotice) {
    ASSERT_TRUE(httpd->started);
    // The value is the folder's full path on disk with its closing slash, not its URL.
    setTopDir((httpd->dir.file("www") + "/list/").c_str());
    CurlResult top = curl({}, httpd->url("/list/"));
    ASSERT_EQ(top.status, 200);
    EXPECT_EQ(top.body.find("Parent Directory"), std::string::npos);
    EXPECT_EQ(top.body.find("name=\"upform\""), std::string::npos);
    EXPECT_EQ(top.body.find("name=\"delete\""), std::string::npos);
    // Without the parent row the first entry follows <tbody> directly and has to carry the stripe
    // itself.
    EXPECT_NE(top.body.find("<tbody>\n<tr class=\"tr_color\">"), std::string::npos) << "first row striped";
    // Put back before the next request, so that the second half sees the ordinary page again.
    setTopDir("");

    // The core's upload-failed flag, set by some other request, is no
    // notice for this page: a notice belongs to the upload it answers.
    setTooLarge(1);
    CurlResult plain = curl({}, httpd->url("/list/"));
    // The text is the one dir-listing.full-mess sets in the fixture, so this check depends on that
    // wording.
    EXPECT_EQ(plain.body.find("Upload failed"), std::string::npos);
    setTooLarge(0);
}

// The upload form and the uploader box are offered only where an upload is
// stored: a folder where uploads are off shows neither, though the page is
// set to show them.
TEST_F(DirListingTest, UploadFormOnlyWhereUploadsAreStored) {
    ASSERT_TRUE(httpd->started);
    struct Row {
        const char *folder;
        bool offered;
    } rows[] = {{"/list/", true}, {"/closed/", false}};
    for (const Row &row : rows) {
        CurlResult r = curl({}, httpd->url(row.folder));
        // An error page would contain none of the parts and so pass for a folder without uploads;
        // the status rules that out.
        ASSERT_EQ(r.status, 200) << row.folder;
        // Two parts belong to the form and two are ids on the page; they must appear or vanish
        // together.
        for (const char *part : {"name=\"upform\"", "type=\"file\"", "id=\"upld\"", "id=\"tit\""})
            EXPECT_EQ(r.body.find(part) != std::string::npos, row.offered) << row.folder << ": " << part;
    }
}

// The page's links are relative, such as "with%20space/". Under /list they would resolve to
// /with%20space/, one level too high, so the browser must first be sent to the address with the
// slash.
TEST_F(DirListingTest, FolderWithoutSlashIsRedirected) {
    ASSERT_TRUE(httpd->started);
    CurlResult r = curl({}, httpd->url("/list"));
    EXPECT_EQ(r.status, 301);
}

} // namespace
} // namespace modules_test

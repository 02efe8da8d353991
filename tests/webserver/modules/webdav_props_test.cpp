// WebDAV properties through curl: PROPFIND of live and dead properties at
// each depth, PROPPATCH (with the Windows answer), XML bodies that must be
// refused, and properties following their resource through COPY, MOVE and
// DELETE.

#include "tests/webserver/modules/webdav_fixture.h"

#include <atomic>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <mutex>

// On this machine's file systems "." comes first in a directory's order, so a
// server that answers the folder where "." falls would pass by luck. While
// dots_last is set, every directory read in this process gives its entries
// with "." and ".." last.
namespace {
// Atomic because a server thread can be inside readdir while the test thread changes it. Only the
// first read of a stream looks at it: a stream whose entries are already held keeps being served
// from them after the flag is cleared.
std::atomic<bool> dots_last{false};
// Guards held. readdir keeps it for the whole call, the real reads included, so two threads cannot
// both collect the same stream.
std::mutex held_lock;
// For each reordered stream, its entries and the index of the next one to give. A stream is in the
// map from its first read with dots_last set until closedir; one that is absent goes straight to
// the real readdir.
std::map<DIR *, std::pair<std::vector<dirent>, size_t>> held;

using readdir_fn = dirent *(*)(DIR *);
using closedir_fn = int (*)(DIR *);

// Copies field by field because the next real readdir may overwrite the record, and because a
// record can be shorter than sizeof(dirent), so copying the whole struct could read past its end.
dirent copy_of(const dirent *e) {
    dirent c{};
    c.d_ino = e->d_ino;
    c.d_off = e->d_off;
    c.d_reclen = e->d_reclen;
    c.d_type = e->d_type;
    snprintf(c.d_name, sizeof(c.d_name), "%s", e->d_name);
    return c;
}
} // namespace

// Defined in the test program under the C name, so calls that the dynamic linker resolves by name
// come here before the C library; RTLD_NEXT then finds the library's own function. The first read
// of a stream with dots_last set drains it completely, and every later read is answered from the
// stored list.
extern "C" dirent *readdir(DIR *d) {
    static readdir_fn real = reinterpret_cast<readdir_fn>(dlsym(RTLD_NEXT, "readdir"));
    std::lock_guard<std::mutex> hold(held_lock);
    auto it = held.find(d);
    if (it == held.end()) {
        if (!dots_last) return real(d);
        std::vector<dirent> entries, dots;
        // The real order is kept within each group: ".", "a", "..", "b" is collected as entries
        // "a", "b" and dots ".", "..", and given out as "a", "b", ".", "..".
        while (dirent *e = real(d)) {
            bool dot = strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0;
            (dot ? dots : entries).push_back(copy_of(e));
        }
        entries.insert(entries.end(), dots.begin(), dots.end());
        it = held.emplace(d, std::make_pair(std::move(entries), (size_t)0)).first;
    }
    // At the end the index stays equal to the size, so further calls go on returning null, as the
    // real function does.
    if (it->second.second == it->second.first.size()) return nullptr;
    // The pointer stays good until closedir: the vector is not changed once it is stored, and a
    // map does not move its elements when others are added or erased.
    return &it->second.first[it->second.second++];
}

// The list is dropped before the real close. Once the stream is freed, another thread's opendir
// may get the same address, and it would then be served the old folder's entries or lose its own.
extern "C" int closedir(DIR *d) {
    static closedir_fn real = reinterpret_cast<closedir_fn>(dlsym(RTLD_NEXT, "closedir"));
    {
        std::lock_guard<std::mutex> hold(held_lock);
        held.erase(d);
    }
    return real(d);
}

namespace modules_test {
namespace {

const std::string XML_HEAD = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// props is put in as raw XML, so callers write whole elements and may use the prefixes D (DAV:)
// and Z (urn:z), both bound on the root.
std::string propfind_of(const std::string &props) {
    return XML_HEAD + "<D:propfind xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:prop>" + props + "</D:prop></D:propfind>";
}

// name goes in without a prefix and lands in urn:z. value is not escaped here: a caller who wants
// "<" in the property must pass "&lt;".
std::string set_prop(const std::string &name, const std::string &value) {
    return XML_HEAD + "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop><Z:" + name + ">" + value +
           "</Z:" + name + "></D:prop></D:set></D:propertyupdate>";
}

// Each test gets a server and a folder tree of its own, so properties set by one test are not
// there for the next. The tests rely on the contents made here: file.txt has ten bytes, and dir
// has three entries.
struct WebdavPropsTest : ::testing::Test {
    std::unique_ptr<ModulesHttpd> httpd;
    std::string www;
    void SetUp() override {
        httpd = std::make_unique<ModulesHttpd>(
            WEBDAV_CONFIG,
            [](ModulesHttpd &h) {
                h.put("file.txt", "0123456789");
                h.put("data.bin", "xyz");
                h.put("dir/one.txt", "1");
                h.put("dir/two.txt", "22");
                h.put("tree/sub/leaf.txt", "leaf");
                h.put("a b&c.txt", "odd name");
                // "ga" written as "ka" followed by the combining voiced mark.
                h.put("dir/\xe3\x81\x8b\xe3\x82\x99.txt", "kana");
            },
            true);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a
        // server that did not start.
        ASSERT_TRUE(httpd->started);
        www = httpd->dir.file("www");
    }
    // Asks for one urn:z property at Depth 0 and returns the raw multistatus. The HTTP status is
    // dropped, so callers tell a missing property by the "404 Not Found" inside the body.
    std::string dead(const std::string &path, const std::string &name) const {
        CurlResult r = dav_body(*httpd, "PROPFIND", path, propfind_of("<Z:" + name + "/>"), {"Depth: 0"});
        return r.body;
    }
};

TEST_F(WebdavPropsTest, LivePropertiesWithoutABody) {
    CurlResult r = dav(*httpd, "PROPFIND", "/file.txt", {"Depth: 0"});
    EXPECT_EQ(r.status, 207);
    EXPECT_EQ(r.header("Content-Type"), "text/xml; charset=\"utf-8\"");
    const char *order[] = {"<D:creationdate ns0:dt=\"dateTime.tz\">", "<D:getcontentlanguage>en</D:getcontentlanguage>",
                           "<D:getcontentlength>10</D:getcontentlength>",
                           "<D:getcontenttype>text/plain</D:getcontenttype>",
                           "<D:getlastmodified ns0:dt=\"dateTime.rfc1123\">"};
    size_t at = 0;
    for (const char *p : order) {
        // Searching from the last match is what checks the order: a property standing before its
        // predecessor is not found. After a miss the position stays, so the remaining properties
        // are still checked.
        size_t found = r.body.find(p, at);
        EXPECT_NE(found, std::string::npos) << p << " in order in " << r.body;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(r.body.find("resourcetype"), std::string::npos);
    EXPECT_EQ(r.body.find("404 Not Found"), std::string::npos);

    r = dav(*httpd, "PROPFIND", "/data.bin", {"Depth: 0"});
    EXPECT_EQ(r.body.find("getcontenttype"), std::string::npos) << "no type for an unknown suffix";

    r = dav(*httpd, "PROPFIND", "/dir/", {"Depth: 0"});
    EXPECT_NE(r.body.find("<D:resourcetype><D:collection/></D:resourcetype>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<D:getcontenttype>httpd/unix-directory</D:getcontenttype>"), std::string::npos);
}

TEST_F(WebdavPropsTest, DepthsAndStatuses) {
    // responses counts the response elements. For /dir/ at Depth 1 that is 4: the folder, one.txt,
    // two.txt and the kana file.
    struct Row {
        std::string path;
        std::vector<std::string> headers;
        int status;
        size_t responses;
        const char *why;
    } rows[] = {
        {"/dir/", {"Depth: 0"}, 207, 1, "the folder alone"},
        {"/dir/", {"Depth: 1"}, 207, 4, "the folder and its three entries"},
        {"/dir", {"Depth: 1"}, 207, 4, "without the closing slash"},
        {"/file.txt", {"Depth: 1"}, 207, 1, "a file has no members: it is answered alone"},
        {"/dir/", {"Depth: infinity"}, 207, 1, "infinity reads as 0"},
        {"/dir/", {}, 207, 0, "no Depth header: empty multistatus"},
        {"/nothing", {"Depth: 0"}, 404, 0, "missing"},
    };
    for (const Row &row : rows) {
        CurlResult r = dav(*httpd, "PROPFIND", row.path, row.headers);
        EXPECT_EQ(r.status, row.status) << row.path << ": " << row.why;
        EXPECT_EQ(count_of(r.body, "<D:response>"), row.responses) << row.why << "\n" << r.body;
    }
    CurlResult r = dav(*httpd, "PROPFIND", "/dir/", {"Depth: 1"});
    std::string base = httpd->url("/dir/");
    EXPECT_NE(r.body.find("<D:href>" + base + "</D:href>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<D:href>" + base + "one.txt</D:href>"), std::string::npos) << r.body;
    // Percent-encoding allows hex digits in either case, so the answer is lowered before the
    // comparison, and the text looked for must be in lower case too.
    std::string lower = r.body;
    for (char &c : lower) c = (char)tolower((unsigned char)c);
    // The file was created with the bytes e3 81 8b e3 82 99, a letter and its combining mark. The
    // listing must give the single composed character, e3 81 8c, and the next check makes sure no
    // separate mark is left.
    EXPECT_NE(lower.find(base + "%e3%81%8c.txt</d:href>"), std::string::npos) << "the name is listed composed: " << r.body;
    EXPECT_EQ(lower.find("%e3%82%99"), std::string::npos) << r.body;

    r = dav(*httpd, "PROPFIND", "/", {"Depth: 1"});
    lower = r.body;
    for (char &c : lower) c = (char)tolower((unsigned char)c);
    EXPECT_NE(lower.find("/a%20b%26c.txt</d:href>"), std::string::npos) << "href percent-encoded: " << r.body;
    EXPECT_NE(r.body.find("<D:href>" + httpd->url("/dir/") + "</D:href>"), std::string::npos)
        << "a folder is named with its closing slash: " << r.body;
}

// The hrefs of a multistatus answer, in the order they stand.
std::vector<std::string> hrefs_of(const std::string &body) {
    std::vector<std::string> out;
    const std::string open = "<D:href>", close = "</D:href>";
    // Each round moves past the opening tag and takes the text up to the closing one. An href that
    // is never closed ends the search, and what was collected so far is returned.
    for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at)) {
        at += open.size();
        size_t end = body.find(close, at);
        if (end == std::string::npos) break;
        out.push_back(body.substr(at, end - at));
    }
    return out;
}

// Clients take the first response of a Depth 1 answer for the folder itself:
// the folder leads, then every member in the order the directory gives them,
// with "." placed last by the directory reads above.
TEST_F(WebdavPropsTest, DepthOneAnswersTheFolderFirstThenItsMembersInDirectoryOrder) {
    // Set before either side opens the folder, so the test's own listing below and the server's
    // reads get the same reordering.
    dots_last = true;
    // Clears the flag also when an ASSERT returns early; otherwise later tests in this process
    // would read their directories reordered.
    struct Restore {
        ~Restore() { dots_last = false; }
    } restore;
    std::filesystem::create_directories(www + "/many/sub");
    for (int i = 0; i < 300; i++) {
        std::ofstream(www + "/many/f" + std::to_string(i) + ".txt") << i;
    }
    std::vector<std::string> members;
    if (DIR *d = opendir((www + "/many").c_str())) {
        // This goes through the readdir above. The result serves as the expected order, so nothing
        // may be added to or removed from the folder between this loop and the requests.
        while (struct dirent *de = readdir(d)) {
            std::string n = de->d_name;
            if (n == "." || n == "..") continue;
            // A folder's href ends in a slash, so "sub" is expected as "sub/". The names hold only
            // letters, digits and dots, which lets them be appended to the base URL without
            // encoding.
            members.push_back(n == "sub" ? n + "/" : n);
        }
        closedir(d);
    }
    // 300 files and the folder sub.
    ASSERT_EQ(members.size(), 301u);
    struct Row {
        std::string path;
        const char *why;
    } rows[] = {
        {"/many/", "the folder named with its slash"},
        {"/many", "the folder named without it"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        CurlResult r = dav(*httpd, "PROPFIND", row.path, {"Depth: 1"});
        ASSERT_EQ(r.status, 207);
        std::vector<std::string> got = hrefs_of(r.body);
        // Fatal, because the loop below indexes got up to members.size().
        ASSERT_EQ(got.size(), members.size() + 1);
        std::string base = httpd->url("/many/");
        EXPECT_EQ(got[0], base) << "the folder's own response comes first";
        for (size_t i = 0; i < members.size(); i++) EXPECT_EQ(got[i + 1], base + members[i]) << "member " << i;
    }
}

TEST_F(WebdavPropsTest, RequestedPropertiesFoundAndMissing) {
    CurlResult r = dav_body(*httpd, "PROPFIND", "/file.txt",
                            propfind_of("<D:getcontentlength/><D:getetag/><Z:nothing/>"), {"Depth: 0"});
    EXPECT_EQ(r.status, 207);
    // Within a propstat the status follows its properties, so what was found stands before the 200
    // line and what is missing after it. If there is no 200 line, the second substr throws
    // std::out_of_range and the test fails.
    std::string ok = r.body.substr(0, r.body.find("HTTP/1.1 200 OK"));
    std::string missing = r.body.substr(r.body.find("HTTP/1.1 200 OK"));
    EXPECT_NE(ok.find("<D:getcontentlength>10</D:getcontentlength>"), std::string::npos) << r.body;
    // Asked for as D:getetag, but answered under its own xmlns declaration: a missing property is
    // named by namespace and local name, without the client's prefix.
    EXPECT_NE(missing.find("<getetag xmlns=\"DAV:\"/>"), std::string::npos) << r.body;
    EXPECT_NE(missing.find("<nothing xmlns=\"urn:z\"/>"), std::string::npos) << r.body;
    EXPECT_NE(missing.find("HTTP/1.1 404 Not Found"), std::string::npos) << r.body;
}

TEST_F(WebdavPropsTest, BodiesThatAreRefused) {
    // The blanks alone are 1 MiB, so the markup takes the body over the limit. It is well-formed,
    // which leaves its size as the reason for the 413.
    std::string big = XML_HEAD + "<D:propfind xmlns:D=\"DAV:\"><D:prop>" + std::string(1024 * 1024, ' ') +
                      "</D:prop></D:propfind>";
    // lol2 would expand to just nine characters, so the expected 400 is for the document type
    // itself and not for the size of an expansion.
    std::string bomb = XML_HEAD + "<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;\">]>"
                                  "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:x>&lol2;</D:x></D:prop></D:propfind>";
    std::string external = XML_HEAD + "<!DOCTYPE x SYSTEM \"file:///etc/passwd\"><D:propfind xmlns:D=\"DAV:\"/>";
    // The two refusals of PROPPATCH differ: XML that cannot be accepted gives 400, while an empty
    // body or a well-formed one with another root element gives 501.
    struct Row {
        std::string method;
        std::string body;
        int status;
        const char *why;
    } rows[] = {
        {"PROPFIND", "<D:propfind xmlns:D=\"DAV:\"><D:prop>", 400, "not well-formed"},
        {"PROPFIND", "not xml at all", 400, "not XML"},
        {"PROPFIND", bomb, 400, "a document type with entities"},
        {"PROPFIND", external, 400, "a document type naming a file"},
        {"PROPFIND", big, 413, "over 1 MiB"},
        {"PROPFIND", propfind_of("<Q:x xmlns:Q=\"\"/>"), 400, "a prefix without a namespace"},
        {"PROPPATCH", bomb, 400, "a document type in PROPPATCH"},
        {"PROPPATCH", "<broken", 400, "PROPPATCH not well-formed"},
        {"PROPPATCH", XML_HEAD + "<D:propfind xmlns:D=\"DAV:\"/>", 501, "not a propertyupdate"},
        {"PROPPATCH", "", 501, "no body"},
        {"LOCK", bomb, 400, "a document type in LOCK"},
        {"LOCK", big, 413, "LOCK over 1 MiB"},
    };
    for (const Row &row : rows) {
        // Every row goes to a file that exists, so a missing target cannot be the cause of a
        // refusal.
        CurlResult r = dav_body(*httpd, row.method, "/file.txt", row.body, {"Depth: 0"});
        EXPECT_EQ(r.status, row.status) << row.method << ": " << row.why;
    }
}

TEST_F(WebdavPropsTest, ProppatchSetsAndRemovesDeadProperties) {
    // Escaped for the request; the property's text is a <b> & "q" 'x'. The answer escapes the
    // quotes as well, so the expected string below is not the one sent.
    std::string tricky = "a &lt;b&gt; &amp; \"q\" 'x'";
    CurlResult r = dav_body(*httpd, "PROPPATCH", "/file.txt", set_prop("colour", tricky));
    EXPECT_EQ(r.status, 200);
    // A client without the Windows User-Agent gets a plain 200 with no body; the multistatus is
    // checked in WindowsClientsGetAMultistatus.
    EXPECT_TRUE(r.body.empty());
    std::string got = dead("/file.txt", "colour");
    EXPECT_NE(got.find("<colour xmlns=\"urn:z\">a &lt;b&gt; &amp; &quot;q&quot; &#39;x&#39;</colour>"),
              std::string::npos)
        << got;

    // Every property of a prop element is stored, and remove takes one away.
    std::string two = XML_HEAD + "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop>\n"
                                 "  <Z:one>1</Z:one>\n  <Z:two>2</Z:two>\n</D:prop></D:set>"
                                 "<D:remove><D:prop><Z:colour/></D:prop></D:remove></D:propertyupdate>";
    // One request both sets and removes, with line breaks and blanks between the elements that
    // must not get in the way.
    EXPECT_EQ(dav_body(*httpd, "PROPPATCH", "/file.txt", two).status, 200);
    EXPECT_NE(dead("/file.txt", "one").find(">1</one>"), std::string::npos);
    EXPECT_NE(dead("/file.txt", "two").find(">2</two>"), std::string::npos);
    EXPECT_NE(dead("/file.txt", "colour").find("404 Not Found"), std::string::npos);

    // A prefix bound to no namespace refuses the whole request.
    std::string bad = XML_HEAD + "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop>"
                                 "<Z:three>3</Z:three><Q:x xmlns:Q=\"\">v</Q:x></D:prop></D:set></D:propertyupdate>";
    EXPECT_EQ(dav_body(*httpd, "PROPPATCH", "/file.txt", bad).status, 400);
    // "three" is valid and stands before the bad element, yet it must not be stored: the request
    // takes effect as a whole or not at all.
    EXPECT_NE(dead("/file.txt", "three").find("404 Not Found"), std::string::npos);

    // allprop answers the dead properties with the live ones; propname the names.
    r = dav_body(*httpd, "PROPFIND", "/file.txt", XML_HEAD + "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>",
                 {"Depth: 0"});
    EXPECT_NE(r.body.find("<one xmlns=\"urn:z\">1</one>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<D:getcontentlength>10</D:getcontentlength>"), std::string::npos) << r.body;
    r = dav_body(*httpd, "PROPFIND", "/file.txt", XML_HEAD + "<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>",
                 {"Depth: 0"});
    EXPECT_NE(r.body.find("<one xmlns=\"urn:z\"/>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<D:getcontentlength/>"), std::string::npos) << r.body;
    // propname must not give values; ">1<" would be the value of the property "one" stored above.
    EXPECT_EQ(r.body.find(">1<"), std::string::npos) << r.body;

    EXPECT_EQ(dav_body(*httpd, "PROPPATCH", "/ro/x", set_prop("a", "b")).status, 403);
}

// The href names the resource as a URI: a blank, "&", "#" and a backslash
// (which a client reads as "/") are percent-encoded.
TEST_F(WebdavPropsTest, WindowsClientsGetAMultistatus) {
    // href is the path as the server writes it, not an echo of the request: a backslash sent as
    // %5C comes back as %5c.
    struct Row {
        const char *request_path, *href, *why;
    } rows[] = {
        {"/a%20b%26c.txt", "<D:href>/a%20b%26c.txt</D:href>", "a blank and an ampersand"},
        {"/a%5Cb.txt", "<D:href>/a%5cb.txt</D:href>", "a backslash"},
        {"/%5C%5C127.0.0.2%5Cx.txt", "<D:href>/%5c%5c127.0.0.2%5cx.txt</D:href>", "a name that reads as a host"},
        {"/n%231.txt", "<D:href>/n%231.txt</D:href>", "a number sign"},
    };
    for (const Row &row : rows) {
        CurlResult r = dav_body(*httpd, "PROPPATCH", row.request_path, set_prop("w", "1"),
                                {"User-Agent: Microsoft-WebDAV-MiniRedir/10.0"});
        EXPECT_EQ(r.status, 207) << row.why;
        EXPECT_NE(r.body.find(row.href), std::string::npos) << row.why << ": " << r.body;
        // These names are expected although the request sets only Z:w.
        for (const char *p : {"<ns1:Win32CreationTime/>", "<ns1:Win32LastAccessTime/>", "<ns1:Win32LastModifiedTime/>",
                              "<ns1:Win32FileAttributes/>", "<D:status>HTTP/1.1 200 OK</D:status>"})
            EXPECT_NE(r.body.find(p), std::string::npos) << row.why << ": " << p;
    }
}

TEST_F(WebdavPropsTest, PropertiesFollowTheirResource) {
    // Each resource gets a value of its own, so a property that ends up on the wrong one shows.
    // The setup is fatal on failure because the rows below mean nothing without it.
    ASSERT_EQ(dav_body(*httpd, "PROPPATCH", "/file.txt", set_prop("tag", "file")).status, 200);
    ASSERT_EQ(dav_body(*httpd, "PROPPATCH", "/tree/sub/leaf.txt", set_prop("tag", "leaf")).status, 200);
    ASSERT_EQ(dav_body(*httpd, "PROPPATCH", "/tree/sub", set_prop("tag", "sub")).status, 200);
    ASSERT_EQ(dav_body(*httpd, "PROPPATCH", "/tree", set_prop("tag", "top")).status, 200);
    auto dest = [&](const std::string &p) { return "Destination: " + httpd->url(p); };
    // The steps depend on their order: /copy.txt and /tree2 are made by a COPY and then used up by
    // a MOVE, and the originals are deleted only after they have been copied. An empty "to" sends
    // no Destination header.
    struct Step {
        std::string method, path, to;
        int status;
        const char *why;
    } steps[] = {
        {"COPY", "/file.txt", "/copy.txt", 201, "a copied file"},
        {"MOVE", "/copy.txt", "/moved.txt", 201, "a renamed file"},
        {"COPY", "/tree", "/tree2", 201, "a copied tree"},
        {"MOVE", "/tree2", "/tree3", 201, "a moved tree"},
        {"DELETE", "/file.txt", "", 204, "a deleted file"},
        {"DELETE", "/tree", "", 204, "a deleted tree"},
    };
    for (const Step &s : steps) {
        std::vector<std::string> h;
        if (!s.to.empty()) h.push_back(dest(s.to));
        EXPECT_EQ(dav(*httpd, s.method, s.path, h).status, s.status) << s.why;
    }
    struct Row {
        std::string path;
        std::string value; // "" when the property must be gone
        const char *why;
    } rows[] = {
        {"/moved.txt", "file", "copied, then moved"},
        {"/copy.txt", "", "moved away"},
        {"/tree3", "top", "the moved tree's top"},
        {"/tree3/sub", "sub", "a folder in the moved tree"},
        {"/tree3/sub/leaf.txt", "leaf", "a file in the moved tree"},
        {"/tree2/sub/leaf.txt", "", "moved away"},
    };
    for (const Row &row : rows) {
        std::string body = dead(row.path, "tag");
        if (row.value.empty()) EXPECT_EQ(body.find(">file<"), std::string::npos) << row.why << body;
        else EXPECT_NE(body.find(">" + row.value + "</tag>"), std::string::npos) << row.path << ": " << row.why << body;
    }
    // Recreated under a deleted name, a resource starts without properties.
    httpd->put("file.txt", "new");
    // Made directly on disk, not by a request, so the server has no chance to clear old properties
    // at this point; their absence has to come from the DELETE steps.
    std::filesystem::create_directories(www + "/tree/sub");
    httpd->put("tree/sub/leaf.txt", "new");
    // /tree/sub and its leaf were never deleted by name: their properties must have gone with the
    // DELETE of /tree.
    for (const char *p : {"/file.txt", "/tree", "/tree/sub", "/tree/sub/leaf.txt"})
        EXPECT_NE(dead(p, "tag").find("404 Not Found"), std::string::npos) << p;
}

} // namespace
} // namespace modules_test

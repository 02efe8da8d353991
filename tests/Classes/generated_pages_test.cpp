// The pages the app writes from its templates: one-pass filling and escaping,
// the index page and its question, the login bundle (from a zip made here and
// from the account service double over HTTPS), the location files, and the
// camera-roll mirror read back by Python's XML and HTML parsers.

#include "Classes/ClientFile/ZipArchive.h"
#include "Classes/Endpoints.h"
#include "Classes/GeneratedPages.h"
#include "Classes/ServedPaths.h"
#include "Classes/ServedPorts.h"
#include "Classes/Settings.h"
#include "Classes/TemplateText.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Bundle.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/net/PercentEscapes.h"
#include "tests/support/account_service_double.h"
#include "tests/support/json_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/Classes/unwritable_names.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

using namespace tarn;
using nlohmann::json;
namespace stdfs = std::filesystem;

namespace {

// Both tables pair an input with its exact output. Filling must be a single pass: %%NAME becomes
// the text %%NODE and stays so, although NODE has a value too.
TEST(TemplateText, FillsInOnePassAndLeavesTheRestAlone) {
    struct Row {
        const char *why;
        std::string text;
        TemplateValues values;
        std::string want;
    };
    const std::vector<Row> rows = {
        {"a placeholder", "<p>%%NODE</p>", {{"NODE", "node01"}}, "<p>node01</p>"},
        {"every occurrence", "%%A-%%A", {{"A", "x"}}, "x-x"},
        {"the longer name wins", "%%IPPORTNUM %%PORTNUM", {{"PORTNUM", "8081"}, {"IPPORTNUM", "8080"}}, "8080 8081"},
        {"a value is never filled again", "%%NAME", {{"NAME", "%%NODE"}, {"NODE", "x"}}, "%%NODE"},
        {"formats stay text", "100% %s %d %%", {{"NODE", "x"}}, "100% %s %d %%"},
        {"an unknown name stays", "%%FOO %%NODE", {{"NODE", "x"}}, "%%FOO x"},
        {"a placeholder at the end", "end %%NODE", {{"NODE", "x"}}, "end x"},
    };
    for (const Row &r : rows) EXPECT_EQ(fillTemplate(r.text, r.values), r.want) << r.why;

    const std::vector<std::pair<std::string, std::string>> escapes = {
        {"a&b<c>\"d'", "a&amp;b&lt;c&gt;&quot;d&#39;"},
        {"]]>", "]]&gt;"},                                  // no CDATA section can end early
        {"a\x01z\x1F", "a\xEF\xBF\xBDz\xEF\xBF\xBD"},            // C0 controls XML 1.0 has no form for
        {"\t\n", "\t\n"},                                  // white space XML carries
        {"a\rb", "a&#13;b"},                                // kept from a reader's line-end rule
        {"\xFF\xC3", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // bytes that are no UTF-8, one by one
        {"\xEF\xBF\xBF", "\xEF\xBF\xBD"},                       // U+FFFF
        {"\xC3\xA9\xF0\x9F\x98\x80\x7F", "\xC3\xA9\xF0\x9F\x98\x80\x7F"}, // what XML carries stays
    };
    for (const auto &[in, want] : escapes) EXPECT_EQ(escapeMarkup(in), want) << in;
    // The percent sign is escaped as well, so a name holding %41 does not decode to A later. In a
    // segment the slash becomes %2F; the path form below keeps it as a separator.
    EXPECT_EQ(percentEncodeSegment("a b/c%41&é"), "a%20b%2Fc%2541%26%C3%A9");
    EXPECT_EQ(percentEncodePath("100APPLE/a b.jpg"), "100APPLE/a%20b.jpg");
}

// The app's settings, endpoints and home folder are process-wide, so SetUp points them at a fresh
// temporary folder before a test runs and TearDown clears what would leak into the next one.
struct Pages : ::testing::Test {
    TempDir home;
    void SetUp() override {
        platform::AppPaths::setHome(home.path);
        platform::AppPaths::ensure();
        platform::Defaults::standard().open(home.file("prefs.json"));
        platform::SecureStore::standard().open(home.file("Secure"));
        // mkdir makes one level at a time, so the parent comes before its two children. Its result
        // is ignored, which lets a folder that already exists pass.
        for (const char *d : {"Documents/httpd", "Documents/httpd/MyStorage", "Documents/httpd/public_html"}) {
            ::mkdir(home.file(d).c_str(), 0755);
        }
        // This host is the one the later tests expect in the login page, the feed and the picture
        // links.
        Endpoints::shared().set(false, "web", "relay.example");
        Endpoints::shared().set(false, "styles", "http://relay.example/css/list.css");
    }
    void TearDown() override {
        // The bundle address and CA file are set only by the HTTPS test, and they name a server
        // and a folder that are gone once it ends.
        Endpoints::shared().set(false, "loginBundle", "");
        Endpoints::shared().setCAFile("");
        platform::AppPaths::setHome("");
    }
    std::string pub(const std::string &name) const { return home.file("Documents/httpd/public_html/" + name); }
    std::string storage(const std::string &name) const { return home.file("Documents/httpd/MyStorage/" + name); }

    // A zip of the given files, made with the app's own writer.
    std::string zipOf(const std::vector<std::pair<std::string, std::string>> &files) {
        // The sources go to disk because the writer adds a file by path and takes its name in the
        // zip separately. The checks are EXPECT, as ASSERT cannot be used in a function that
        // returns a value.
        const std::string dir = home.file("zipsrc");
        stdfs::create_directories(dir);
        const std::string zipPath = home.file("bundle.zip");
        ZipArchive zip;
        EXPECT_TRUE(zip.CreateZipFile2(zipPath));
        for (const auto &[name, text] : files) {
            write_file(dir + "/" + name, text);
            EXPECT_TRUE(zip.addFileToZip_newname(dir + "/" + name, name));
        }
        // A zip's directory is written at its end, so the bytes are read back only after closing.
        EXPECT_TRUE(zip.CloseZipFile2());
        return read_file(zipPath);
    }
};

// The outcome depends on the page's existence, its date against the template's, and an earlier
// refusal. The test walks through these in order, and each step relies on the files and dates left
// by the one before.
TEST_F(Pages, IndexPageIsWrittenOnceThenOnlyOfferedWhenItsTemplateIsNewer) {
    // The name holds the five characters that markup must escape, so a value put in raw would show
    // up in the heading check.
    const IndexPageValues v{"fd00::1", "Ann <b>&\"'", "node01"};
    ASSERT_EQ(createIndexHtmlFile(v), IndexPageResult::Written);
    const std::string page = read_file(pub("index.html"));
    EXPECT_NE(page.find("<h1>Ann &lt;b&gt;&amp;&quot;&#39;</h1>"), std::string::npos) << page;
    EXPECT_NE(page.find("Relay address: fd00::1"), std::string::npos);
    // Its links name the folders beside it, so they lead there wherever the
    // page is opened: the public port (/node01/), the page port
    // (/node01/node01/) or the app's own viewer.
    for (const char *link : {"href=\"photos/photos.html\"", "href=\"movies/movies.html\"", "href=\"Share/\""})
        EXPECT_NE(page.find(link), std::string::npos) << link << " in " << page;
    EXPECT_EQ(page.find("href=\"/"), std::string::npos) << "no link from the root: " << page;
    EXPECT_NE(page.find("Tarnwick 1.0 (Build:1.0)"), std::string::npos) << page;

    // Writing the page gives it the current time, which makes it newer than the template.
    write_file(pub("index.html"), "my own page");
    EXPECT_EQ(createIndexHtmlFile(v), IndexPageResult::Kept) << "the template is older than the page";

    // An app update brings a newer template: the page is dated back instead.
    const timespec old{1000000000, 0};
    // utimensat takes the access time first and the modification time second. One billion seconds
    // is September 2001, well before the template's date.
    const timespec times[2] = {old, old};
    ASSERT_EQ(::utimensat(AT_FDCWD, pub("index.html").c_str(), times, 0), 0);
    EXPECT_EQ(createIndexHtmlFile(v), IndexPageResult::AskToReplace);
    EXPECT_EQ(createIndexHtmlFile(v), IndexPageResult::AskToReplace) << "asked until answered";
    EXPECT_EQ(read_file(pub("index.html")), "my own page");

    // Saying yes keeps the owner's page under the backup name and then writes a new one from the
    // template.
    ASSERT_EQ(answerIndexQuestion(true, v), 0);
    EXPECT_EQ(read_file(pub("index_smbackup.html")), "my own page");
    EXPECT_NE(read_file(pub("index.html")).find("Relay address: fd00::1"), std::string::npos);

    // The page just written is new again, so it has to be dated back for the question to apply.
    // The refusal must then outweigh the date: the same old page gave AskToReplace above and gives
    // Kept here.
    ASSERT_EQ(::utimensat(AT_FDCWD, pub("index.html").c_str(), times, 0), 0);
    ASSERT_EQ(answerIndexQuestion(false, v), 0);
    EXPECT_EQ(createIndexHtmlFile(v), IndexPageResult::Kept) << "a declined question is never asked again";
}

// One storage folder is used for a broken bundle and then two good ones, so the checks also cover
// replacing a page that an earlier bundle installed.
TEST_F(Pages, LoginBundleMovesOnlyItsOwnFilesAndKeepsTheOldPageOnFailure) {
    // This name is also in the bundle with other text, so a careless unpack straight into storage
    // would overwrite it.
    write_file(storage("notes.txt"), "the owner's notes");
    write_file(storage("login.html"), "old page");
    const std::string bundle = zipOf({{"login.html", "<a href=\"http://%%BASEURL/%%NODE/\">%%LOCALIP:%%IPPORTNUM "
                                                     "%%PORTNUM %%WIFI_ENABLE</a>"},
                                      {"login.css", "body{}"},
                                      {"notes.txt", "overwritten"},
                                      {"extra.html", "not ours"}});

    ASSERT_NE(createLoginHtmlFile("not a zip", {"node01", "192.0.2.7", true}), 0);
    EXPECT_EQ(read_file(storage("login.html")), "old page") << "a broken bundle keeps the old page";

    // No ports were set, so the page shows the defaults 8080 and 8081; the flag is written as the
    // word false.
    ASSERT_EQ(createLoginHtmlFile(bundle, {"node01", "192.0.2.7", false}), 0);
    EXPECT_EQ(read_file(storage("login.html")), "<a href=\"http://relay.example/node01/\">192.0.2.7:8080 8081 false</a>");

    // The ports are the server's own, moved or not.
    setServedPorts({20480, 20481, 20482});
    // The first port fills IPPORTNUM and the second PORTNUM; 20482 does not appear in this page.
    ASSERT_EQ(createLoginHtmlFile(bundle, {"node01", "192.0.2.7", true}), 0);
    // The ports outlive this test, so they are reset before the checks.
    setServedPorts({});
    EXPECT_EQ(read_file(storage("login.html")), "<a href=\"http://relay.example/node01/\">192.0.2.7:20480 20481 true</a>");
    EXPECT_EQ(read_file(storage("login.css")), "body{}");
    EXPECT_EQ(read_file(storage("notes.txt")), "the owner's notes") << "a name the bundle does not list stays";
    EXPECT_FALSE(stdfs::exists(storage("extra.html")));
    // Checked last, so it covers leftovers from the failed bundle as well as from the two good
    // ones.
    EXPECT_TRUE(stdfs::is_empty(platform::AppPaths::tmp())) << "the temporary folder and zip are gone";
}

TEST_F(Pages, LoginBundleComesOnlyWholeOverVerifiedHttps) {
    const std::string zipPath = home.file("served.zip");
    write_file(zipPath, zipOf({{"login.html", "node %%NODE"}}));
    write_file(storage("login.html"), "old page");

    struct Row {
        const char *why;
        int status;
        bool https;
        bool changes;
    };
    // The order matters: the first two rows expect the old page to be still there, and the last
    // one replaces it.
    const Row rows[] = {{"a 404 keeps the old page", 404, true, false},
                        {"a bundle in clear is never fetched", 200, false, false},
                        {"status 200 over https", 200, true, true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        // A new service is started for each row, since the status it answers with is fixed when it
        // starts.
        JsonPeer service(kAccountServiceDouble, home.file("certs"), {{"login_bundle", zipPath}, {"login_bundle_status", r.status}});
        ASSERT_TRUE(service.ok());
        const int port = service.ready()["port"].get<int>();
        Endpoints::shared().set(false, "loginBundle", std::string(r.https ? "https" : "http") + "://localhost:" +
                                                          std::to_string(port) + "/bundle/login.zip");
        // The service's own CA is handed to the client, so that verification can succeed for the
        // https rows without being turned off.
        Endpoints::shared().setCAFile(service.ready()["ca"].get<std::string>());
        int result = -1;
        bool called = false;
        // The callback writes to locals of this loop body, and it is the callback, not the call's
        // return, that tells the result.
        getLoginHtmlFile({"node01", "", true}, [&](int rc) {
            called = true;
            result = rc;
        });
        // Nothing else drives the main run loop in a test, so it is pumped here: at most 2000
        // rounds with 5 ms pauses, about ten seconds, ending as soon as the callback has run.
        for (int i = 0; i < 2000 && !called; ++i) {
            platform::RunLoop::main().runUntilIdle();
            ::usleep(5000);
        }
        ASSERT_TRUE(called);
        // A row that leaves the page alone must also report a non-zero code; silence about the
        // failure would not pass.
        EXPECT_EQ(result == 0, r.changes);
        EXPECT_EQ(read_file(storage("login.html")), r.changes ? "node node01" : "old page");
    }
}

TEST_F(Pages, LocationFilesFollowUpdatesOnlyWhileLocationIsOn) {
    // Location has not been switched on in the fresh settings, so this call must leave no file
    // behind.
    writeLocationFiles(35.5, 139.25, "node01");
    EXPECT_FALSE(stdfs::exists(pub("gps.xml"))) << "location off";

    Settings::shared().setBool(use_locationKey, true);
    Settings::shared().setBool(usedevelopment_preferenceKey, true);
    writeLocationFiles(35.5, -139.25, "node01");
    // Coordinates are written with six decimals and keep their sign: -139.25 becomes -139.250000.
    EXPECT_NE(read_file(pub("gps.xml")).find("<latitude>35.500000</latitude><longitude>-139.250000</longitude>"),
              std::string::npos);
    // The ampersand between the two parameters is escaped because the address stands inside HTML.
    EXPECT_NE(read_file(pub("location.html")).find("gps.xml?n=node01&amp;d=1"), std::string::npos)
        << read_file(pub("location.html"));
    // 35.5 has an exact binary form, so comparing for equality is sound even if it was stored as a
    // float.
    EXPECT_EQ(Settings::shared().floatForKey(latitude_valueKey), 35.5);
}

// Runs python3 over the mirror's feed and page: the titles, links and list
// entries as its parsers read them.
json readBack(const std::string &folder) {
    // The page parser keeps the first text after an opening a tag and then forgets the href, so a
    // link gives one pair of address and text. Malformed XML raises an exception, and then nothing
    // is printed.
    const std::string script = R"PY(
import json, sys, xml.dom.minidom
from html.parser import HTMLParser
feed = xml.dom.minidom.parse(sys.argv[1] + "/index.xml")
items = []
for item in feed.getElementsByTagName("item"):
    def text(tag):
        return "".join(n.data for n in item.getElementsByTagName(tag)[0].childNodes)
    items.append({"title": text("title"), "link": text("link"), "description": text("description"),
                  "thumb": item.getElementsByTagName("media:thumbnail")[0].getAttribute("url")})
class Links(HTMLParser):
    def __init__(self):
        super().__init__(); self.links = []; self.href = None
    def handle_starttag(self, tag, attrs):
        if tag == "a": self.href = dict(attrs)["href"]
    def handle_data(self, data):
        if self.href is not None: self.links.append([self.href, data]); self.href = None
p = Links(); p.feed(open(sys.argv[1] + "/index.html", encoding="utf-8").read())
print(json.dumps({"items": items, "links": p.links}))
)PY";
    // The script goes beside the mirror, not into it, so it does not become part of what is
    // tested.
    const std::string scriptPath = folder + "/../readback.py";
    write_file(scriptPath, script);
    FILE *out = ::popen(("/usr/bin/python3 " + scriptPath + " " + folder).c_str(), "r");
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    ::pclose(out);
    ::unlink(scriptPath.c_str());
    // With exceptions off, output that is not JSON, such as nothing at all, gives a discarded
    // value. Callers therefore check is_object() before using the result.
    return json::parse(text, nullptr, false);
}

TEST_F(Pages, CameraRollMirrorNamesEveryPictureSafely) {
    const std::string dcim = home.file("DCIM");
    // Each name upsets a different step if left raw: markup characters, the end of a CDATA
    // section, a blank in an address, an escape that would decode to A.jpg, and bytes beyond
    // ASCII.
    const std::vector<std::string> pictures = {"a&b.png", "<x>.jpg", "]]>.jpg", "a b.JPG", "%41.jpg",
                                               "\xe5\x86\x99\xe7\x9c\x9f.jpg"};
    stdfs::create_directories(dcim + "/100APPLE/.MISC");
    stdfs::create_directories(dcim + "/101OTHER");
    for (const std::string &n : pictures) write_file(dcim + "/100APPLE/" + n, "picture");
    // From here on come the decoys: a hidden file, another type, and a folder other than 100APPLE.
    // The .THM file shares its stem with a&b.png and should end up beside that picture in the
    // mirror.
    write_file(dcim + "/100APPLE/.hidden.jpg", "x");
    write_file(dcim + "/100APPLE/notes.txt", "x");
    write_file(dcim + "/100APPLE/.MISC/a&b.THM", "thumb");
    write_file(dcim + "/101OTHER/x.jpg", "x");
    // An old mirror holding a link out of the tree: removing it never enters it.
    const std::string outside = home.file("outside");
    stdfs::create_directories(outside);
    write_file(outside + "/keep.txt", "keep");
    stdfs::create_directories(pub("cameraroll"));
    stdfs::create_directory_symlink(outside, pub("cameraroll/old"));

    // This form returns when the rebuild is done, so the files can be checked at once, unlike the
    // queued importCameraRoll.
    ASSERT_EQ(importCameraRollNow("node01"), 0);
    EXPECT_EQ(read_file(outside + "/keep.txt"), "keep");
    EXPECT_EQ(read_file(pub("cameraroll/100APPLE/a&b.png")), "picture") << "linked to the camera folder";
    EXPECT_EQ(read_file(pub("cameraroll/100APPLE/a&b.THM")), "thumb");

    const json back = readBack(pub("cameraroll"));
    ASSERT_TRUE(back.is_object()) << "the feed or the page did not parse";
    std::vector<std::string> titles, linked;
    for (const auto &item : back["items"]) {
        titles.push_back(item["title"]);
        // rfind with position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(item["link"].get<std::string>().rfind("http://relay.example/node01/cameraroll/100APPLE/", 0), 0u);
        EXPECT_EQ(item["link"].get<std::string>().find(' '), std::string::npos);
        // The parser has already undone the XML escaping, so the description must still read as
        // HTML at this point.
        EXPECT_NE(item["description"].get<std::string>().find("<p>"), std::string::npos);
    }
    for (const auto &l : back["links"]) linked.push_back(l[1]);
    std::vector<std::string> want = pictures;
    // The order of the listing is not part of the contract, so the lists are sorted. They stay
    // vectors, so a picture listed twice would fail the comparison.
    std::sort(want.begin(), want.end());
    std::sort(titles.begin(), titles.end());
    std::sort(linked.begin(), linked.end());
    EXPECT_EQ(titles, want) << "names come back unchanged; hidden, .MISC, other folders and other types are left out";
    EXPECT_EQ(linked, want);
}

// Picture names XML cannot carry: the mirror's feed parses in libxml2 and in
// Python, titles read as the name with U+FFFD for what could not be carried,
// links percent-decode to the name's bytes.
TEST_F(Pages, CameraRollFeedParsesWhateverThePictureNames) {
    const std::string dcim = home.file("DCIM/100APPLE");
    stdfs::create_directories(dcim);
    for (const auto &n : unwritableNames()) write_file(dcim + "/" + n.onDisk, "picture");
    ASSERT_EQ(importCameraRollNow("node01"), 0);
    const std::string base = "http://relay.example/node01/cameraroll/100APPLE/";
    // Sets, because names that differ only in bytes XML cannot carry may be shown alike, while
    // their names on disk remain distinct.
    std::set<std::string> shown, onDisk;
    for (const auto &n : unwritableNames()) {
        shown.insert(n.shown);
        onDisk.insert(n.onDisk);
    }

    const std::string feed = read_file(pub("cameraroll/index.xml"));
    // No recovery option is given, so a malformed feed yields a null document; NONET keeps the
    // parser from fetching anything over the network.
    xmlDoc *doc = xmlReadMemory(feed.data(), static_cast<int>(feed.size()), "index.xml", nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << feed;
    std::set<std::string> titles, links;
    // The walk goes from the root's children to the items and on to their fields. White space
    // between elements forms text nodes, which the type checks skip.
    for (xmlNode *ch = xmlDocGetRootElement(doc)->children; ch; ch = ch->next) {
        if (ch->type != XML_ELEMENT_NODE) continue;
        for (xmlNode *item = ch->children; item; item = item->next) {
            if (item->type != XML_ELEMENT_NODE || xmlStrcmp(item->name, BAD_CAST "item") != 0) continue;
            for (xmlNode *c = item->children; c; c = c->next) {
                if (c->type != XML_ELEMENT_NODE) continue;
                // The content comes back as an allocated copy with entities resolved, so it is
                // copied into a string and freed here.
                xmlChar *t = xmlNodeGetContent(c);
                const std::string text = reinterpret_cast<const char *>(t);
                xmlFree(t);
                if (xmlStrcmp(c->name, BAD_CAST "title") == 0) titles.insert(text);
                // A link with another prefix is left out of the set, and the comparison with
                // onDisk then fails for lack of it.
                if (xmlStrcmp(c->name, BAD_CAST "link") == 0 && text.rfind(base, 0) == 0)
                    links.insert(platform::net::percentDecodeLenient(text.substr(base.size())));
            }
        }
    }
    xmlFreeDoc(doc);
    EXPECT_EQ(titles, shown);
    EXPECT_EQ(links, onDisk);

    // The same feed goes through a second, independent parser, and only this pass looks at the
    // HTML page too.
    const json back = readBack(pub("cameraroll"));
    ASSERT_TRUE(back.is_object()) << "Python could not read the feed or the page";
    std::set<std::string> pyTitles, pyLinks, pyTexts, pyHrefs;
    for (const auto &item : back["items"]) {
        pyTitles.insert(item["title"].get<std::string>());
        pyLinks.insert(platform::net::percentDecodeLenient(item["link"].get<std::string>().substr(base.size())));
    }
    for (const auto &l : back["links"]) {
        // The page's links carry the same absolute address as the feed's, so the same prefix is
        // cut off before decoding.
        pyHrefs.insert(platform::net::percentDecodeLenient(l[0].get<std::string>().substr(base.size())));
        pyTexts.insert(l[1].get<std::string>());
    }
    EXPECT_EQ(pyTitles, shown);
    EXPECT_EQ(pyLinks, onDisk);
    EXPECT_EQ(pyTexts, shown);
    EXPECT_EQ(pyHrefs, onDisk);
}

// Rebuilds are requested while pictures are still being added, so early ones may see only part of
// the folder. What counts is the state once they have finished.
TEST_F(Pages, ConcurrentRebuildsEndMatchingTheFolder) {
    const std::string dcim = home.file("DCIM/100APPLE");
    stdfs::create_directories(dcim);
    for (int i = 0; i < 20; ++i) {
        // The picture is written before its rebuild is requested, so the last request comes after
        // all 20 files exist.
        write_file(dcim + "/IMG_" + std::to_string(i) + ".JPG", "x");
        importCameraRoll("node01");
    }
    waitForCameraRollImports();
    const json back = readBack(pub("cameraroll"));
    ASSERT_TRUE(back.is_object());
    // Fewer than 20 would mean an older listing won; more would mean that overlapping rebuilds
    // added a picture twice.
    EXPECT_EQ(back["items"].size(), 20u);

    // A missing camera folder is not an error: the rebuild succeeds and replaces the 20 entries
    // with an empty feed and an empty list.
    stdfs::remove_all(home.file("DCIM"));
    ASSERT_EQ(importCameraRollNow("node01"), 0);
    const std::string feed = read_file(pub("cameraroll/index.xml"));
    EXPECT_NE(feed.find("<channel>\n<title>Tarnwick</title>"), std::string::npos);
    EXPECT_EQ(feed.find("<item>"), std::string::npos) << "no pictures, no items";
    EXPECT_NE(read_file(pub("cameraroll/index.html")).find("<ul>\n</ul>"), std::string::npos);
}

} // namespace

// The photo and movie pages and feeds: read back by libxml2 and by Python's
// own parsers, every name comes back as it was on disk; the layout and skip
// rules; concurrent rebuilds end matching the folder; dates stay English
// under another locale.

#include "Classes/Endpoints.h"
#include "Classes/Media/PublishedPages.h"
#include "Classes/ServedPaths.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/core/SecureStore.h"
#include "Classes/Settings.h"
#include "tests/support/read_only_folder.h"
#include "tests/support/temp_dir.h"
#include "tests/Classes/unwritable_names.h"

#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

using namespace tarn;
namespace stdfs = std::filesystem;

namespace {

// Fills the photo and movie folders of a temporary home, has the feed and page written there, and
// reads both back with parsers independent of the writer. The fixture points paths, preferences
// and endpoints at known values before each test and waits for background rebuilds after it.
// readFeed() and readPage() turn the files into plain structs, and percentDecode() takes a URL
// back to the bytes of the name on disk. Most tests call writePublishedPagesNow() and check its
// result at once; the concurrent one queues rebuilds from several threads and compares after all
// have finished.
const std::string kWeb = "relay.example";
const std::string kDevWeb = "dev.relay.example";

// Decodes once, left to right. The name "%41.jpg" is published as "%2541.jpg": "%25" gives "%",
// and the following "41" is copied as it stands, so the name comes back rather than "A.jpg". A "%"
// with fewer than two characters after it is copied unchanged.
std::string percentDecode(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits; the loop's own step moves past the "%".
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Gives the text with entities and CDATA already resolved, including that of nested elements.
// libxml2 hands over an allocated string, so it is copied and freed here; null becomes an empty
// string.
std::string nodeText(xmlNode *n) {
    xmlChar *t = xmlNodeGetContent(n);
    std::string s = t ? reinterpret_cast<const char *>(t) : "";
    xmlFree(t);
    return s;
}

// A missing attribute and an empty one both read as "". Where the difference matters, the caller
// has to record it separately, as hasThumbnail does.
std::string attr(xmlNode *n, const char *name) {
    xmlChar *t = xmlGetProp(n, reinterpret_cast<const xmlChar *>(name));
    std::string s = t ? reinterpret_cast<const char *>(t) : "";
    xmlFree(t);
    return s;
}

// Looks at direct children only, and at names without their prefix: libxml2 keeps the namespace
// apart, so media:title is also called "title". The item's own title and the one inside
// media:group stay distinct because they sit at different levels. A null node gives an empty list.
std::vector<xmlNode *> children(xmlNode *n, const char *name) {
    std::vector<xmlNode *> out;
    for (xmlNode *c = n ? n->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char *>(c->name)) == name) out.push_back(c);
    return out;
}

// Visits n, the siblings after it and everything below them, in document order, so the first match
// in out is the first in the text. A null start adds nothing.
void walk(xmlNode *n, const char *name, std::vector<xmlNode *> &out) {
    for (xmlNode *c = n; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char *>(c->name)) == name) out.push_back(c);
        walk(c->children, name, out);
    }
}

// One item, with the same facts kept from each place they are published, so a test can compare
// them with one another.
struct FeedItem {
    std::string title, link, mediaTitle, contentUrl, contentType, thumbnailUrl, descriptionText, descriptionImg;
    bool hasThumbnail = false;
};

// parsed tells a feed that could not be read from one that was read and has no items.
struct Feed {
    bool parsed = false;
    std::string link, pubDate, lastBuildDate;
    std::vector<FeedItem> items;
};

// The feed as libxml2 reads it, no network and no entity loading; the
// description's CDATA is read again as HTML.
Feed readFeed(const std::string &text) {
    Feed feed;
    // Without the recover option libxml2 returns null for text that is not well formed, so parsed
    // doubles as a check of well-formedness. One bare "&" in a title is enough to fail it.
    xmlDoc *doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "feed.xml", nullptr, XML_PARSE_NONET);
    if (!doc) return feed;
    feed.parsed = true;
    xmlNode *rss = xmlDocGetRootElement(doc);
    auto channels = children(rss, "channel");
    // With no channel, or more than one, the items stay empty although parsed is true.
    if (channels.size() == 1) {
        xmlNode *ch = channels[0];
        // If an element is repeated, the last one wins, here and in the loops below.
        for (auto *l : children(ch, "link")) feed.link = nodeText(l);
        for (auto *l : children(ch, "pubDate")) feed.pubDate = nodeText(l);
        for (auto *l : children(ch, "lastBuildDate")) feed.lastBuildDate = nodeText(l);
        for (xmlNode *item : children(ch, "item")) {
            FeedItem it;
            for (auto *c : children(item, "title")) it.title = nodeText(c);
            for (auto *c : children(item, "link")) it.link = nodeText(c);
            for (auto *g : children(item, "group")) {
                for (auto *c : children(g, "content")) it.contentUrl = attr(c, "url"), it.contentType = attr(c, "type");
                for (auto *c : children(g, "thumbnail")) it.thumbnailUrl = attr(c, "url"), it.hasThumbnail = true;
                for (auto *c : children(g, "title")) it.mediaTitle = nodeText(c);
            }
            for (auto *d : children(item, "description")) {
                // The first parse removes the CDATA wrapper and leaves markup as text. The second
                // parse shows what a feed reader would display, so a name has to be escaped for
                // HTML inside the CDATA as well.
                const std::string html = nodeText(d);
                // The fragment declares no charset, so UTF-8 is stated here. The HTML parser
                // repairs bad markup instead of refusing it, so errors show up as a wrong text or
                // address, not as a null document.
                htmlDocPtr h = htmlReadMemory(html.data(), static_cast<int>(html.size()), "d.html", "UTF-8",
                                              HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
                if (h) {
                    std::vector<xmlNode *> ps, imgs;
                    walk(xmlDocGetRootElement(h), "p", ps);
                    walk(xmlDocGetRootElement(h), "img", imgs);
                    if (!ps.empty()) it.descriptionText = nodeText(ps[0]);
                    if (!imgs.empty()) it.descriptionImg = attr(imgs[0], "src");
                    // The strings were copied out, so the tree can go; the node pointers in ps and
                    // imgs are dead from here on.
                    xmlFreeDoc(h);
                }
            }
            feed.items.push_back(it);
        }
    }
    xmlFreeDoc(doc);
    return feed;
}

struct PageLine {
    std::string text, href, liClass;
};

// Returns one entry per li, in page order. styleHref is optional and is left untouched if the page
// has no link element.
std::vector<PageLine> readPage(const std::string &text, std::string *styleHref = nullptr) {
    std::vector<PageLine> out;
    htmlDocPtr h = htmlReadMemory(text.data(), static_cast<int>(text.size()), "page.html", "UTF-8",
                                  HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    if (!h) return out;
    std::vector<xmlNode *> lis, links;
    walk(xmlDocGetRootElement(h), "li", lis);
    walk(xmlDocGetRootElement(h), "link", links);
    if (styleHref && !links.empty()) *styleHref = attr(links[0], "href");
    for (xmlNode *li : lis) {
        auto as = children(li, "a");
        // An li without an anchor still gives an entry, with empty text and href, so the number of
        // entries equals the number of li elements.
        out.push_back({as.empty() ? "" : nodeText(as[0]), as.empty() ? "" : attr(as[0], "href"), attr(li, "class")});
    }
    xmlFreeDoc(h);
    return out;
}

std::string base(bool development, const std::string &node, const char *folder) {
    return "http://" + (development ? kDevWeb : kWeb) + "/" + node + "/" + folder + "/";
}

// Gives each test an empty home of its own. home is destroyed after TearDown(), so no rebuild may
// still be running by then.
struct PublishedPages : ::testing::Test {
    TempDir home;

    void SetUp() override {
        // The home has to be set before anything asks for a path: ensure() and dir() both depend
        // on it.
        platform::AppPaths::setHome(home.path);
        ASSERT_EQ(platform::AppPaths::ensure(), 0);
        platform::Defaults::standard().open(home.file("prefs.json"));
        platform::SecureStore::standard().open(home.file("Secure"));
        // The two sets of endpoints differ in every value, so a page built from the wrong set
        // shows in its links or its stylesheet.
        Endpoints::shared().set(false, "web", kWeb);
        Endpoints::shared().set(true, "web", kDevWeb);
        Endpoints::shared().set(false, "styles", "http://styles.example/iphone/index.css");
        Endpoints::shared().set(true, "styles", "http://dev.example/java/tarnwick2/iphone/index.css");
        // The movie layout test turns this on, so each test starts by stating it.
        Settings::shared().setBool(usedevelopment_preferenceKey, false);
        stdfs::create_directories(dir(PublishedFolder::Photos));
        stdfs::create_directories(dir(PublishedFolder::Movies));
    }
    // Rebuilds run in the background and write below home; removing the folder under them would
    // make the next test depend on timing.
    void TearDown() override { waitForPublishedPages(); }

    static std::string dir(PublishedFolder f) { return publishedFolderPath(f); }
    static void touch(PublishedFolder f, const std::string &name, const std::string &bytes = "x") {
        write_file(dir(f) + "/" + name, bytes);
    }
    // The feed is stored inside the folder it lists, for example photos/photos.xml, and the page
    // beside it. That is why the skip rules have to leave both out.
    static std::string feedText(PublishedFolder f) {
        return read_file(dir(f) + "/" + publishedFolderName(f) + ".xml");
    }
    static std::string pageText(PublishedFolder f) {
        return read_file(dir(f) + "/" + publishedFolderName(f) + ".html");
    }
};

// Each name breaks a different layer if it is not escaped: XML text, CDATA, attributes or URLs.
// None falls under the skip rules, so every one must be listed.
const std::vector<std::string> kAwkwardNames = {
    "a&b.jpg",               // an entity start
    "<x>.jpg",               // a tag
    "]]>.jpg",               // the end of a CDATA section
    "two words.jpg",         // a space
    "%41.jpg",               // looks percent-encoded already
    "\xE5\x86\x99\xE7\x9C\x9F.jpg", // Japanese
    "q\"'.jpg",              // attribute quotes
    "#frag?.jpg",            // URL delimiters
};

TEST_F(PublishedPages, AwkwardNamesComeBackUnchangedThroughLibxml2) {
    struct Row {
        PublishedFolder folder;
        ListLineStyle style;
        const char *why;
    } rows[] = {
        {PublishedFolder::Photos, ListLineStyle::Camera, "photo page, links relative to the page"},
        {PublishedFolder::Photos, ListLineStyle::Settings, "settings page, absolute links"},
        {PublishedFolder::Movies, ListLineStyle::Camera, "movie page, absolute links"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        for (const auto &n : kAwkwardNames) touch(row.folder, n);
        // The node name needs encoding as well; its space and "&" must appear in the URLs as %20
        // and %26.
        ASSERT_EQ(writePublishedPagesNow(row.folder, row.style, "my node&"), 0);
        const bool photos = row.folder == PublishedFolder::Photos;
        const std::string b = base(false, "my%20node%26", publishedFolderName(row.folder));

        const Feed feed = readFeed(feedText(row.folder));
        ASSERT_TRUE(feed.parsed) << feedText(row.folder);
        EXPECT_EQ(feed.link, b);
        // Sets compare the names without regard to the order in which the folder was read.
        std::set<std::string> titles, fromLinks, fromMedia, fromDescriptions;
        for (const auto &it : feed.items) {
            titles.insert(it.title);
            EXPECT_EQ(it.mediaTitle, it.title);
            // rfind(b, 0) looks at position 0 only, so this is a test for a prefix. It is an
            // ASSERT because the next line cuts b.size() characters off, which would throw on a
            // shorter string.
            ASSERT_EQ(it.contentUrl.rfind(b, 0), 0u) << it.contentUrl;
            fromMedia.insert(percentDecode(it.contentUrl.substr(b.size())));
            if (photos) {
                EXPECT_EQ(it.link, it.contentUrl);
                EXPECT_EQ(it.thumbnailUrl, it.contentUrl);
                EXPECT_EQ(it.descriptionText, it.title) << "the CDATA's paragraph reads as the name";
                EXPECT_EQ(it.descriptionImg, it.contentUrl);
                fromLinks.insert(percentDecode(it.link.substr(b.size())));
            } else {
                EXPECT_FALSE(it.hasThumbnail);
                // A movie's paragraph holds the full address where a photo's holds the name.
                EXPECT_EQ(it.descriptionText, it.contentUrl);
                fromLinks.insert(percentDecode(it.link)); // the bare (encoded) name
            }
        }
        const std::set<std::string> want(kAwkwardNames.begin(), kAwkwardNames.end());
        EXPECT_EQ(titles, want);
        EXPECT_EQ(fromLinks, want);
        EXPECT_EQ(fromMedia, want);

        std::set<std::string> texts, targets;
        for (const auto &line : readPage(pageText(row.folder))) {
            texts.insert(line.text);
            // Just one combination has links relative to the page; elsewhere the base is checked
            // first and then cut off.
            const bool relative = photos && row.style == ListLineStyle::Camera;
            EXPECT_EQ(line.liClass, row.style == ListLineStyle::Camera ? "arrow" : "");
            if (relative) {
                targets.insert(percentDecode(line.href));
            } else {
                ASSERT_EQ(line.href.rfind(b, 0), 0u) << line.href;
                targets.insert(percentDecode(line.href.substr(b.size())));
            }
        }
        EXPECT_EQ(texts, want);
        EXPECT_EQ(targets, want);
        // Leaves the folder without these files, so each row is built from the ones it created
        // itself.
        for (const auto &n : kAwkwardNames) stdfs::remove(dir(row.folder) + "/" + n);
    }
}

// Python's xml.etree and html.parser read the same files.
TEST_F(PublishedPages, AwkwardNamesComeBackUnchangedThroughPython) {
    for (const auto &n : kAwkwardNames) touch(PublishedFolder::Photos, n);
    ASSERT_EQ(writePublishedPagesNow(PublishedFolder::Photos, ListLineStyle::Camera, "node01"), 0);
    const std::string script = home.file("read.py");
    // The script takes the last path segment of a link and unquotes it. Splitting before unquoting
    // is the right order, because an encoded slash must not count as a separator.
    write_file(script, R"PY(
import json, sys, urllib.parse, xml.etree.ElementTree as ET
from html.parser import HTMLParser
folder = sys.argv[1]
root = ET.parse(folder + "/photos.xml").getroot()
ns = {"media": "http://search.yahoo.com/mrss/"}
items = root.find("channel").findall("item")
titles = sorted(i.findtext("title") for i in items)
media = sorted(i.find("media:group/media:title", ns).text for i in items)
links = sorted(urllib.parse.unquote(i.findtext("link").rsplit("/", 1)[1]) for i in items)
class Page(HTMLParser):
    def __init__(self):
        super().__init__(); self.texts = []; self.hrefs = []; self.inA = False
    def handle_starttag(self, tag, attrs):
        if tag == "a": self.inA = True; self.texts.append(""); self.hrefs.append(dict(attrs)["href"])
    def handle_endtag(self, tag):
        if tag == "a": self.inA = False
    def handle_data(self, data):
        if self.inA: self.texts[-1] += data
p = Page(); p.feed(open(folder + "/photos.html", encoding="utf-8").read())
print(json.dumps({"titles": titles, "media": media, "links": links, "page": sorted(p.texts),
                  "hrefs": sorted(urllib.parse.unquote(h) for h in p.hrefs)}))
)PY");
    // The pipe carries standard output alone; a Python traceback goes to the test's own standard
    // error.
    FILE *out = ::popen(("/usr/bin/python3 " + script + " '" + dir(PublishedFolder::Photos) + "'").c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    // A feed that Python cannot parse raises an exception and ends the script with a non-zero
    // status, so the exit status is part of the check. The output is read to its end first, so the
    // script cannot block on a full pipe.
    ASSERT_EQ(::pclose(out), 0) << text;
    const auto got = nlohmann::json::parse(text);
    std::vector<std::string> want = kAwkwardNames;
    // Python sorts by code point and std::string by unsigned byte, and for UTF-8 the two orders
    // agree, so the sorted lists can be compared directly. Unlike sets, they also show a name
    // listed twice.
    std::sort(want.begin(), want.end());
    for (const char *key : {"titles", "media", "links", "page", "hrefs"})
        EXPECT_EQ(got[key].get<std::vector<std::string>>(), want) << key;
}

// Makes bytes that are no valid text readable in a failure message: 0xE5 gives "e5", from 0xE5 >>
// 4 = 14 and 0xE5 & 15 = 5. The loop variable is unsigned because a negative char would index
// outside digits.
std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// Names XML cannot carry as they are: the feed and the page still parse in
// libxml2, each title reads as the name with U+FFFD for what could not be
// carried, and each URL percent-decodes to the name's own bytes.
TEST_F(PublishedPages, NamesXmlCannotCarryStillParseThroughLibxml2) {
    const std::string b = base(false, "node01", "photos");
    // One name at a time, so a failure points to a single name and the feed must hold exactly one
    // item.
    for (const auto &row : unwritableNames()) {
        SCOPED_TRACE(row.why);
        touch(PublishedFolder::Photos, row.onDisk);
        ASSERT_EQ(writePublishedPagesNow(PublishedFolder::Photos, ListLineStyle::Camera, "node01"), 0);
        const std::string text = feedText(PublishedFolder::Photos);
        const Feed feed = readFeed(text);
        ASSERT_TRUE(feed.parsed) << text;
        ASSERT_EQ(feed.items.size(), 1u) << text;
        const FeedItem &it = feed.items[0];
        // Two expectations run side by side: the visible text must equal shown, while the address
        // must lead back to the bytes of onDisk.
        EXPECT_EQ(hex(it.title), hex(row.shown));
        EXPECT_EQ(hex(it.mediaTitle), hex(row.shown));
        EXPECT_EQ(hex(it.descriptionText), hex(row.shown)) << "the CDATA holds the name too";
        ASSERT_EQ(it.link.rfind(b, 0), 0u) << it.link;
        EXPECT_EQ(hex(percentDecode(it.link.substr(b.size()))), hex(row.onDisk));
        EXPECT_EQ(it.contentUrl, it.link);
        EXPECT_EQ(it.descriptionImg, it.link);
        const auto lines = readPage(pageText(PublishedFolder::Photos));
        ASSERT_EQ(lines.size(), 1u) << pageText(PublishedFolder::Photos);
        EXPECT_EQ(hex(lines[0].text), hex(row.shown));
        EXPECT_EQ(hex(percentDecode(lines[0].href)), hex(row.onDisk));
        // Without this the next name would be the second item and the count above would fail.
        stdfs::remove(dir(PublishedFolder::Photos) + "/" + row.onDisk);
    }
}

// The same names, every one at once, through Python's expat and html.parser;
// the movie feed and the settings page as well.
TEST_F(PublishedPages, NamesXmlCannotCarryStillParseThroughPython) {
    const std::string script = home.file("read.py");
    // Addresses are unquoted to bytes, since decoding them as text would replace the very bytes
    // under test. Everything is printed as hex, which keeps the JSON plain ASCII. p.close() makes
    // the parser hand over text it still holds back at the end of the page.
    write_file(script, R"PY(
import json, sys, urllib.parse, xml.etree.ElementTree as ET
from html.parser import HTMLParser
folder, name = sys.argv[1], sys.argv[2]
root = ET.parse(folder + "/" + name + ".xml").getroot()
ns = {"media": "http://search.yahoo.com/mrss/"}
items = root.find("channel").findall("item")
def raw(url):
    return urllib.parse.unquote_to_bytes(url.rsplit("/", 1)[1]).hex()
class Page(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True); self.texts = []; self.hrefs = []; self.inA = False
    def handle_starttag(self, tag, attrs):
        if tag == "a": self.inA = True; self.texts.append(""); self.hrefs.append(dict(attrs)["href"])
    def handle_endtag(self, tag):
        if tag == "a": self.inA = False
    def handle_data(self, data):
        if self.inA: self.texts[-1] += data
p = Page(); p.feed(open(folder + "/" + name + ".html", encoding="utf-8").read()); p.close()
print(json.dumps({
    "titles": sorted(i.findtext("title").encode().hex() for i in items),
    "media": sorted(i.find("media:group/media:title", ns).text.encode().hex() for i in items),
    "urls": sorted(raw(i.find("media:group/media:content", ns).get("url")) for i in items),
    "page": sorted(t.encode().hex() for t in p.texts),
    "hrefs": sorted(raw(h) for h in p.hrefs)}))
)PY");
    struct Row {
        PublishedFolder folder;
        ListLineStyle style;
        const char *why;
    } rows[] = {
        {PublishedFolder::Photos, ListLineStyle::Settings, "photo feed, settings page"},
        {PublishedFolder::Movies, ListLineStyle::Camera, "movie feed and page"},
    };
    // Kept as vectors, not sets, because different names on disk may read the same once characters
    // are replaced, and each must still appear. Both sides use lower-case hex, so they sort alike.
    std::vector<std::string> shown, onDisk;
    for (const auto &n : unwritableNames()) {
        shown.push_back(hex(n.shown));
        onDisk.push_back(hex(n.onDisk));
    }
    std::sort(shown.begin(), shown.end());
    std::sort(onDisk.begin(), onDisk.end());
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        // The two rows use different folders, so the files of the first need not be removed before
        // the second.
        for (const auto &n : unwritableNames()) touch(row.folder, n.onDisk);
        ASSERT_EQ(writePublishedPagesNow(row.folder, row.style, "node01"), 0);
        FILE *out = ::popen(("/usr/bin/python3 " + script + " '" + dir(row.folder) + "' " +
                             publishedFolderName(row.folder)).c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string text;
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
        ASSERT_EQ(::pclose(out), 0) << text;
        const auto got = nlohmann::json::parse(text);
        // Texts are compared with shown and addresses with onDisk. The lists are sorted
        // separately, so this does not check which title belongs to which address; the libxml2
        // test above does that name by name.
        for (const char *key : {"titles", "media", "page"})
            EXPECT_EQ(got[key].get<std::vector<std::string>>(), shown) << key;
        for (const char *key : {"urls", "hrefs"})
            EXPECT_EQ(got[key].get<std::vector<std::string>>(), onDisk) << key;
    }
}

TEST_F(PublishedPages, SkipRules) {
    struct Row {
        const char *name;
        bool listed;
        const char *why;
    } rows[] = {
        {"photos.html", false, "the page itself"},
        {"photos.xml", false, "the feed itself"},
        {"IMG_0001.THM", false, "a camera-roll thumbnail"},
        {".hidden.jpg", false, "a hidden name"},
        {"notes.txt", true, "any other file is an item"},
        {"IMG_0001.JPG", true, "a picture"},
        {"myxml", false, "the endings are tested without a dot"},
        {"PAGE.HTML", false, "endings in any case"},
        {"xml.jpg", true, "only the ending counts"},
    };
    // This also creates photos.html and photos.xml with dummy content, which the write below
    // replaces.
    for (const auto &r : rows) touch(PublishedFolder::Photos, r.name);
    stdfs::create_directory(dir(PublishedFolder::Photos) + "/sub");
    ASSERT_EQ(writePublishedPagesNow(PublishedFolder::Photos, ListLineStyle::Camera, "n"), 0);
    const Feed feed = readFeed(feedText(PublishedFolder::Photos));
    std::set<std::string> titles;
    for (const auto &it : feed.items) {
        titles.insert(it.title);
        // The type belongs to the feed and not to the file, so even notes.txt is given as
        // image/jpeg.
        EXPECT_EQ(it.contentType, "image/jpeg") << it.title << ": every item of the photo feed";
    }
    for (const auto &r : rows) EXPECT_EQ(titles.count(r.name), r.listed ? 1u : 0u) << r.name << ": " << r.why;
    EXPECT_EQ(titles.count("sub"), 1u) << "a sub-folder is an item too";
    // Page and feed must apply the same rules, so their counts agree.
    EXPECT_EQ(readPage(pageText(PublishedFolder::Photos)).size(), feed.items.size());
}

TEST_F(PublishedPages, EmptyFolderLayout) {
    ASSERT_EQ(writePublishedPagesNow(PublishedFolder::Photos, ListLineStyle::Camera, "n"), 0);
    const std::string feed = feedText(PublishedFolder::Photos);
    const Feed f = readFeed(feed);
    const std::string b = base(false, "n", "photos");
    // The layout is compared byte for byte. The time of writing is not known beforehand, so the
    // date is taken from the feed itself; using pubDate in both places also requires lastBuildDate
    // to equal it.
    std::string want = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<rss version=\"2.0\" xmlns:media=\"http://search.yahoo.com/mrss/\">\n<channel>\n"
                       "<title>Tarnwick</title>\n<link>" + b + "</link>\n<description>Tarnwick</description>\n"
                       "<pubDate>" + f.pubDate + "</pubDate>\n<lastBuildDate>" + f.pubDate +
                       "</lastBuildDate>\n</channel></rss>";
    EXPECT_EQ(feed, want);
    const std::string page = pageText(PublishedFolder::Photos);
    // The start of the page is fixed up to the body tag, including the stylesheet address set in
    // the fixture.
    EXPECT_EQ(page.rfind("<html><head><title>Tarnwick Photos</title>\n<meta http-equiv=\"Content-Type\" "
                         "content=\"text/html;charset=UTF-8\">\n<link href=\"http://styles.example/iphone/index.css\" "
                         "rel=\"stylesheet\" type=\"text/css\" />\n</head><body>",
                         0),
              0u)
        << page;
    EXPECT_NE(page.find("<h2>Photos</h2>\n</div>\n</div>\n<div id=\"main\">\n<div id=\"list\">\n"
                        "<div class=\"list_top\"> </div>\n<ul>\n</ul>\n<div class=\"list_bottom\"> </div></div>\n"
                        "<div id=\"footer\">"),
              std::string::npos)
        << page;
    // The closing text is 22 characters long: 6 for the div, 7 each for body and html, and two
    // line feeds.
    EXPECT_EQ(page.substr(page.size() - 22), "</div>\n</body>\n</html>") << "no line feed at the end";
    EXPECT_TRUE(readPage(page).empty());
}

TEST_F(PublishedPages, MovieLayoutAndDevelopmentEndpoints) {
    Settings::shared().setBool(usedevelopment_preferenceKey, true);
    touch(PublishedFolder::Movies, "clip.mov");
    ASSERT_EQ(writePublishedPagesNow(PublishedFolder::Movies, ListLineStyle::Camera, "n"), 0);
    // The expected base uses the development host, so the links below fail if the setting is
    // ignored.
    const std::string b = base(true, "n", "movies");
    const std::string feed = feedText(PublishedFolder::Movies);
    // The movie item differs from a photo's: its link is the bare name, it has no thumbnail, and
    // the media type is video/quicktime.
    EXPECT_NE(feed.find("<item>\n\t<title>clip.mov</title>\n\t<link>clip.mov</link>\n\t<description><![CDATA[<p>" +
                        b + "clip.mov</p>]]></description>\n\t<author>n</author>\n\t<media:group>\n\t"
                        "<media:content url=\"" + b + "clip.mov\" type=\"video/quicktime\" />\n\t"
                        "<media:title>clip.mov</media:title>\n\t</media:group>\n</item>\n</channel></rss>"),
              std::string::npos)
        << feed;
    std::string style;
    const auto lines = readPage(pageText(PublishedFolder::Movies), &style);
    EXPECT_EQ(style, "http://dev.example/java/tarnwick2/iphone/index.css");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].href, b + "clip.mov");
    // On the movie page the viewport tag is followed directly by the stylesheet link, with no line
    // feed between them.
    EXPECT_NE(pageText(PublishedFolder::Movies).find("<meta name=\"viewport\" content=\"width=320\" /><link href="),
              std::string::npos);
    EXPECT_EQ(readFeed(feed).link, b);
}

TEST_F(PublishedPages, MissingFolderGivesEmptyListsAndAFailedWriteKeepsTheOldFiles) {
    // Without the folder there is nothing to list and nowhere to write, and the call has to report
    // that by a non-zero result.
    stdfs::remove_all(dir(PublishedFolder::Movies));
    EXPECT_NE(writePublishedPagesNow(PublishedFolder::Movies, ListLineStyle::Camera, "n"), 0)
        << "no folder to write into";
    touch(PublishedFolder::Photos, "a.jpg");
    ASSERT_EQ(writePublishedPagesNow(PublishedFolder::Photos, ListLineStyle::Camera, "n"), 0);
    const std::string before = feedText(PublishedFolder::Photos);
    // The new file makes the folder differ from the feed on disk, so a write that went through
    // would show as a changed feed.
    touch(PublishedFolder::Photos, "b.jpg");
    {
        ReadOnlyFolder readOnly(dir(PublishedFolder::Photos));
        if (!readOnly.ok()) GTEST_SKIP() << "the folder cannot be made read-only here";
        EXPECT_NE(writePublishedPagesNow(PublishedFolder::Photos, ListLineStyle::Camera, "n"), 0);
    }
    // The feed must still be the complete earlier one, which lists a.jpg and not b.jpg; a file cut
    // short or emptied by the failed write would differ.
    EXPECT_EQ(feedText(PublishedFolder::Photos), before);
}

TEST_F(PublishedPages, DatesStayInTheCLocale) {
    const char *const locales[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "ja_JP.UTF-8"};
    // Copied into a string because the buffer behind setlocale()'s result may be overwritten by
    // the next call.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    bool tried = false;
    for (const char *name : locales) {
        // A null result means that the locale is not installed, and the current one stays in
        // force.
        if (!std::setlocale(LC_ALL, name)) continue;
        tried = true;
        ::setenv("LANG", name, 1);
        // This instant is 14 November 2023, 22:13:20 UTC. In time zones about two hours or more
        // ahead of UTC it is already Wednesday the 15th, so the pattern accepts both days and any
        // offset.
        const std::string date = publishedFeedDate(1700000000); // a Tuesday in November 2023
        EXPECT_TRUE(std::regex_match(date, std::regex(R"((Tue|Wed), \d\d Nov 2023 \d\d:\d\d:\d\d [+-]\d{4})")))
            << name << ": " << date;
        ASSERT_EQ(writePublishedPagesNow(PublishedFolder::Photos, ListLineStyle::Camera, "n"), 0);
        const Feed f = readFeed(feedText(PublishedFolder::Photos));
        // The feed carries the time of writing, so any English day and month name is accepted; a
        // German "Di" or "Mai" would not match.
        EXPECT_TRUE(std::regex_match(f.pubDate, std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
            << name << ": " << f.pubDate;
        EXPECT_EQ(f.pubDate, f.lastBuildDate);
    }
    // The locale belongs to the whole process, so it is put back before the test can leave through
    // the skip below.
    std::setlocale(LC_ALL, saved.c_str());
    ::unsetenv("LANG");
    if (!tried) GTEST_SKIP() << "no other locale is installed (locales-all)";
}

// Rebuilds asked for from several threads while the folder changes: when
// they are done, the files list exactly what the folder holds.
TEST_F(PublishedPages, ConcurrentRebuildsEndMatchingTheFolder) {
    // Each thread works on names with its own number, so threads never remove each other's files,
    // while all of them change the same folder and ask for the same pages.
    constexpr int kThreads = 4, kFiles = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kFiles; ++i) {
                touch(PublishedFolder::Photos, "p" + std::to_string(t) + "_" + std::to_string(i) + ".jpg");
                // Removes an earlier file at every third step: i = 0 removes number 0, i = 3
                // number 1, i = 6 number 3, up to i = 24 with number 12. These are nine different
                // files, so 16 of 25 stay per thread and 64 in all.
                if (i % 3 == 0) stdfs::remove(dir(PublishedFolder::Photos) + "/p" + std::to_string(t) + "_" +
                                              std::to_string(i / 2) + ".jpg");
                // Asked for after the change, so each thread's last request follows its last
                // change to the folder. A rebuild that starts after the final request therefore
                // sees the final state.
                rebuildPublishedPages(PublishedFolder::Photos, ListLineStyle::Camera, "n");
                rebuildPublishedPages(PublishedFolder::Movies, ListLineStyle::Camera, "n");
            }
        });
    }
    // The threads are joined first, so no further request can come in while the next call waits
    // for the rebuilds to finish.
    for (auto &t : threads) t.join();
    waitForPublishedPages();
    std::set<std::string> onDisk;
    for (const auto &e : stdfs::directory_iterator(dir(PublishedFolder::Photos))) {
        const std::string n = e.path().filename().string();
        // Uses the publisher's own skip rule, which leaves out the page and the feed that now lie
        // in the same folder.
        if (!isSkippedPublishedName(n)) onDisk.insert(n);
    }
    const Feed feed = readFeed(feedText(PublishedFolder::Photos));
    ASSERT_TRUE(feed.parsed);
    std::set<std::string> listed;
    for (const auto &it : feed.items) listed.insert(it.title);
    EXPECT_EQ(listed, onDisk);
    std::set<std::string> lines;
    for (const auto &l : readPage(pageText(PublishedFolder::Photos))) lines.insert(l.text);
    EXPECT_EQ(lines, onDisk);
    // The movie folder holds no files of its own here; its feed must still be complete after all
    // the overlapping requests.
    EXPECT_TRUE(readFeed(feedText(PublishedFolder::Movies)).parsed);
    // No temporary file is left beside them.
    for (const auto &e : stdfs::directory_iterator(dir(PublishedFolder::Photos)))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

} // namespace

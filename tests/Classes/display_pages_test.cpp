// The display-mode pages read back by Python's HTML parser: contacts made
// here with "<", "&" and quotes in every field, a camera folder in the DCIM
// layout with such a picture name, report files; the seven timeline dates on
// a fixed clock in a time zone where local and UTC dates differ; and several
// runs writing the same pages at once.

#include "Classes/DisplayPages.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/media/Image.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using json = nlohmann::json;
using tarn::DisplayPages;
namespace stdfs = std::filesystem;

namespace {

// 2010-02-24 15:30 UTC: already the 25th in Tokyo.
constexpr std::time_t kNow = 1267025400;
// Noon UTC of a February 2010 day (the same date in Tokyo).
std::time_t feb2010(int day) { return 1265025600 + (day - 1) * 86400; }

// Reads in binary so the bytes compare exactly. A file that is missing or can't be opened gives an
// empty string, not an error, so a comparison with expected content is what reveals it.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders first, so tests can name nested paths directly. An mtime of 0
// means the file keeps the current time; any other value is set as both access and modification
// time, which is how a test places a file on a given day.
void writeFile(const std::string &path, const std::string &data, std::time_t mtime = 0) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement. That
    // must happen before utimes below, because a later write would move the modification time to
    // the present again.
    std::ofstream(path, std::ios::binary) << data;
    if (mtime) {
        const timeval times[2] = {{mtime, 0}, {mtime, 0}};
        ::utimes(path.c_str(), times);
    }
}

// What a browser's parser makes of a page: every start tag with its
// attributes, and the text.
json parseHtml(const std::string &path) {
    // convert_charrefs makes the parser decode character references, so tests compare with the
    // plain text. Self-closing tags are recorded like ordinary start tags, and p.close() pushes
    // out text still held in the parser's buffer. An attribute without a value arrives as JSON
    // null.
    const std::string script =
        "import sys,json\n"
        "from html.parser import HTMLParser\n"
        "class P(HTMLParser):\n"
        "  def __init__(s):\n"
        "    super().__init__(convert_charrefs=True); s.tags=[]; s.text=[]\n"
        "  def handle_starttag(s,t,a): s.tags.append([t,dict(a)])\n"
        "  def handle_startendtag(s,t,a): s.tags.append([t,dict(a)])\n"
        "  def handle_data(s,d): s.text.append(d)\n"
        "p=P(); p.feed(open(sys.argv[1],encoding='utf-8').read()); p.close()\n"
        "print(json.dumps({'tags':p.tags,'text':''.join(p.text)}))\n";
    const std::string scriptPath = path + ".py";
    writeFile(scriptPath, script);
    FILE *p = ::popen(("/usr/bin/python3 '" + scriptPath + "' '" + path + "'").c_str(), "r");
    // The output is gathered in blocks until end of file, and pclose then waits for Python to
    // finish before the script is removed.
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    ::unlink(scriptPath.c_str());
    // With exceptions switched off, empty or broken output gives a discarded value instead of a
    // throw. Such a value is not an object, which is what the is_object() assertions in the tests
    // catch.
    return json::parse(out, nullptr, false);
}

// Values come back in document order with duplicates kept, so tests may check count and position
// as well as presence. The page must be a parsed object, since indexing a discarded value by key
// throws. Null values are skipped because they can't convert to a string.
std::vector<std::string> attributeValues(const json &page, const std::string &tag, const std::string &attr) {
    std::vector<std::string> out;
    for (const auto &t : page["tags"])
        if (t[0] == tag && t[1].contains(attr) && !t[1][attr].is_null()) out.push_back(t[1][attr]);
    return out;
}

bool hasTag(const json &page, const std::string &tag) {
    for (const auto &t : page["tags"])
        if (t[0] == tag) return true;
    return false;
}

bool contains(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Each test gets its own home folder, a DisplayPages with its clock fixed at kNow, and Tokyo as
// local time. The helpers contacts() and cameraRoll() only write input files; a test calls them
// before it asks for pages. Members are destroyed in reverse order, so the home folder outlives
// the pages object that works inside it.
struct DisplayPagesTest : ::testing::Test {
    TempDir home;
    std::string storage, camera, book;
    std::string oldTz;
    std::unique_ptr<DisplayPages> pages;

    void SetUp() override {
        // The value is copied into a string because the pointer from getenv may stop being valid
        // once setenv replaces the variable.
        if (const char *tz = std::getenv("TZ")) oldTz = tz;
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
        platform::AppPaths::setHome(home.path);
        platform::Defaults::standard().open(home.file("prefs.json"));
        // The icon address holds an ampersand and quotes on purpose: the timeline test reads it
        // back from an img tag and expects exactly this string.
        platform::Defaults::standard().setString(DisplayPages::kFileIconKey, "https://x.example/icon.png?a=1&b=\"2\"");
        storage = home.file("MyStorage");
        camera = home.file("DCIM");
        book = home.file("Book");
        stdfs::create_directories(storage);
        pages = std::make_unique<DisplayPages>(DisplayPages::Config{storage, camera, book, [] { return kNow; }});
    }
    void TearDown() override {
        // The pages object goes first, while the time zone and home folder it was built with are
        // still in place.
        pages.reset();
        if (oldTz.empty()) ::unsetenv("TZ");
        else ::setenv("TZ", oldTz.c_str(), 1);
        ::tzset();
        platform::AppPaths::setHome("");
    }
    // Two cards: one with markup characters in its name, company, mail and phone fields, revised
    // on 20 February, and one with all name parts empty, revised on the 23rd. Both times are noon
    // UTC, 21:00 in Tokyo, so the local date is the same.
    void contacts() {
        writeFile(book + "/a.vcf",
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nN:<b>Smith&Co;\"Jo\" 'J';;;\r\nORG:A&B <Corp>\r\n"
                  "EMAIL:x\"y<z>@example.com\r\nTEL:+81 3&4\r\nREV:20100220T120000Z\r\nEND:VCARD\r\n"
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nREV:20100223T120000Z\r\nEND:VCARD\r\n");
    }
    // The file contents are single letters, so the gallery has to go by names, places and times
    // rather than by decoding pictures. IMG_0001 has a thumbnail of the same stem under .MISC; the
    // picture with the odd name has none and is dated a day earlier.
    void cameraRoll() {
        writeFile(camera + "/100APPLE/IMG_0001.JPG", "j", feb2010(22));
        writeFile(camera + "/100APPLE/.MISC/IMG_0001.THM", "t", feb2010(22));
        writeFile(camera + "/100APPLE/a\"b<c>&.png", "p", feb2010(21));
        writeFile(camera + "/100APPLE/.hidden.jpg", "h", feb2010(22));
        writeFile(camera + "/100APPLE/notes.txt", "n", feb2010(22));
        writeFile(camera + "/999OTHER/IMG_0002.JPG", "o", feb2010(22));
    }
};

} // namespace

TEST_F(DisplayPagesTest, TheTimelineCoversTheLastSevenLocalDays) {
    struct Row {
        std::time_t now;
        const char *tz;
        std::vector<std::string> dates;
        const char *why;
    };
    // Dates run from the newest back, starting with the local today. kNow is 00:30 on the 25th in
    // Tokyo but 15:30 on the 24th in UTC, so the same instant gives two different lists. The New
    // York row spans 14 March 2010, a local day of 23 hours.
    const Row rows[] = {
        {kNow, "Asia/Tokyo",
         {"2010-02-25", "2010-02-24", "2010-02-23", "2010-02-22", "2010-02-21", "2010-02-20", "2010-02-19"},
         "local midnight has passed in Tokyo, not in UTC"},
        {kNow, "UTC",
         {"2010-02-24", "2010-02-23", "2010-02-22", "2010-02-21", "2010-02-20", "2010-02-19", "2010-02-18"},
         "the same instant in UTC"},
        {1268740800 /* 2010-03-16 12:00 UTC */, "America/New_York",
         {"2010-03-16", "2010-03-15", "2010-03-14", "2010-03-13", "2010-03-12", "2010-03-11", "2010-03-10"},
         "across the spring change, no date skipped or repeated"},
        {1267315200 /* 2010-02-28 00:00 UTC */, "Asia/Tokyo",
         {"2010-02-28", "2010-02-27", "2010-02-26", "2010-02-25", "2010-02-24", "2010-02-23", "2010-02-22"},
         "the last day of a month"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        ::setenv("TZ", row.tz, 1);
        ::tzset();
        // A separate object per row, built after the zone is set, with the row's time copied into
        // its clock. It is only asked for dates, so the folder stays empty for the file checks
        // below.
        DisplayPages clocked({storage, camera, book, [t = row.now] { return t; }});
        EXPECT_EQ(clocked.timelineDates(), row.dates);
    }
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    // The zone is back to Tokyo by now, so the files must match rows[0]. wait() has to come before
    // looking at the folder, since the pages may still be in the making when the setup call
    // returns.
    pages->setupTimeLineFile();
    pages->wait();
    for (const auto &date : rows[0].dates)
        EXPECT_TRUE(stdfs::exists(storage + "/Timelines/timeline-" + date + ".html")) << date;
    // Counts all entries in the folder, so a leftover or an eighth page fails here even though the
    // seven expected files exist.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(storage + "/Timelines"), stdfs::directory_iterator{}), 7);
}

TEST_F(DisplayPagesTest, ContactFieldsAreTextAndAttributesNeverMarkup) {
    contacts();
    ASSERT_EQ(pages->setupMyAddressList(), 0);
    const json page = parseHtml(storage + "/myaddress.html");
    ASSERT_TRUE(page.is_object());
    const std::string text = page["text"];
    EXPECT_FALSE(hasTag(page, "b")) << "a name holding <b> stays text";
    EXPECT_NE(text.find("A&B <Corp> <b>Smith&Co \"Jo\" 'J'"), std::string::npos) << text;
    EXPECT_NE(text.find("x\"y<z>@example.com"), std::string::npos) << text;
    // Links need percent-encoding on top of HTML escaping. In the mail address the quote becomes
    // %22 and the angle brackets %3C and %3E while the @ stays; in the phone number the space
    // becomes %20 and the ampersand %26 while the plus sign stays.
    const auto hrefs = attributeValues(page, "a", "href");
    EXPECT_TRUE(contains(hrefs, "mailto:x%22y%3Cz%3E@example.com"));
    EXPECT_TRUE(contains(hrefs, "tel:+81%203%264"));
    const auto imgs = attributeValues(page, "img", "src");
    // An assertion rather than an expectation, because the next lines index both elements.
    ASSERT_EQ(imgs.size(), 2u);
    EXPECT_EQ(imgs[0], "Address/noface.jpg") << "a person without a picture";
    EXPECT_EQ(imgs[1], "Address/noface.jpg") << "a person without any name";
    EXPECT_TRUE(stdfs::is_regular_file(storage + "/Address/noface.jpg"));
    EXPECT_NE(readFile(storage + "/myaddress.html").find("<title>Contacts</title>"), std::string::npos)
        << "the header resource";
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits, padding a short last group
// with '='. The single byte 0xFF gives n = 0xFF0000, digits 63 and 48, so "/w==".
std::string base64(const std::string &bytes) {
    static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char matters for bytes above 0x7F, common in a JPEG: a negative
        // char would be sign-extended and spoil the upper bits of n.
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += abc[(n >> 18) & 63];
        out += abc[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? abc[n & 63] : '=';
    }
    return out;
}

TEST_F(DisplayPagesTest, ContactPicturesAreWrittenAfreshAsJpeg) {
    platform::media::Image image;
    image.width = image.height = 16;
    image.rgba.assign(16 * 16 * 4, 0x80);
    std::string jpeg = image.jpegBytes(95).value_or("");
    // A failed encoding leaves an empty string, and inserting at position 2 below would then
    // throw.
    ASSERT_GT(jpeg.size(), 2u);
    // A comment segment right after the start: what a camera or an editor
    // leaves in a picture and the page has no use for.
    const std::string note = "taken at 35.6586N 139.7454E";
    // The segment's length field counts its own two bytes but not the marker, high byte first. The
    // note has 27 characters, so the length is 29, written as 0x00 0x1D, after the two-byte start
    // marker of the file.
    const size_t length = note.size() + 2;
    jpeg.insert(2, std::string("\xFF\xFE") + static_cast<char>(length >> 8) + static_cast<char>(length & 255) + note);
    ASSERT_TRUE(platform::media::Image::fromBytes(jpeg)) << "still a picture";
    // The second card's data begins with the JPEG start marker but holds no picture, so looking at
    // the first bytes alone would not be enough to reject it.
    writeFile(book + "/p.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Sato;Ken;;;\r\nPHOTO;ENCODING=b;TYPE=JPEG:" + base64(jpeg) +
                                   "\r\nREV:20100220T120000Z\r\nEND:VCARD\r\n"
                                   "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Ito;Aki;;;\r\nPHOTO;ENCODING=b;TYPE=JPEG:" +
                                   base64("\xFF\xD8not a picture") + "\r\nEND:VCARD\r\n");
    ASSERT_EQ(pages->setupMyAddressList(), 0);
    const std::string written = readFile(storage + "/Address/0.jpg");
    EXPECT_EQ(written.find(note), std::string::npos) << "written afresh, not copied";
    const auto back = platform::media::Image::fromBytes(written);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 16);
    EXPECT_FALSE(stdfs::exists(storage + "/Address/1.jpg")) << "bytes that are no picture are not published";
    const auto imgs = attributeValues(parseHtml(storage + "/myaddress.html"), "img", "src");
    // Compares the whole list, so order counts: the first contact links to its numbered picture
    // and the second falls back to noface.jpg.
    EXPECT_EQ(imgs, (std::vector<std::string>{"Address/0.jpg", "Address/noface.jpg"}));
}

TEST_F(DisplayPagesTest, GalleryListsOnlyCameraPicturesWithEncodedLinks) {
    cameraRoll();
    ASSERT_EQ(pages->setupMyCameraRoll(), 0);
    const json page = parseHtml(storage + "/cameraroll.html");
    ASSERT_TRUE(page.is_object());
    struct Row {
        std::string href;
        bool listed;
        const char *why;
    };
    const Row rows[] = {
        {"CameraRoll/100APPLE/IMG_0001.JPG", true, "an upper-case extension"},
        {"CameraRoll/100APPLE/a%22b%3Cc%3E%26.png", true, "a name with markup characters, percent-encoded"},
        {"CameraRoll/100APPLE/.hidden.jpg", false, "a hidden file"},
        {"CameraRoll/100APPLE/notes.txt", false, "not a picture"},
        {"CameraRoll/999OTHER/IMG_0002.JPG", false, "a folder not ending in APPLE"},
    };
    const auto hrefs = attributeValues(page, "a", "href");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(contains(hrefs, row.href), row.listed);
    }
    // The title carries the plain file name, which the parser must give back unchanged, while the
    // href of the same picture is percent-encoded.
    EXPECT_TRUE(contains(attributeValues(page, "a", "title"), "a\"b<c>&.png"));
    // The thumbnail is used as image source although it lies in a folder whose name starts with a
    // dot; the rule against hidden files concerns the pictures listed.
    EXPECT_TRUE(contains(attributeValues(page, "img", "src"), "CameraRoll/100APPLE/.MISC/IMG_0001.THM"));
    // The gallery reaches the camera folder through a symbolic link in the storage folder, so no
    // picture is copied. Reading a file through that link proves it resolves.
    EXPECT_EQ(stdfs::read_symlink(storage + "/CameraRoll"), camera);
    EXPECT_EQ(readFile(storage + "/CameraRoll/100APPLE/IMG_0001.JPG"), "j") << "the pages' links reach the pictures";
}

TEST_F(DisplayPagesTest, EachTimelineDayHoldsOnlyThatDaysItems) {
    contacts();
    cameraRoll();
    // A report belongs to the day of its modification time. The first must appear on the 20th, and
    // later.txt, dated the 24th, must stay off that page.
    writeFile(storage + "/Reports/report <1>&.txt", "r", feb2010(20));
    writeFile(storage + "/Reports/later.txt", "l", feb2010(24));
    struct Row {
        const char *date;
        std::vector<std::string> hrefs; // expected among the page's links
        std::vector<std::string> absent;
        const char *why;
    };
    // Expected addresses start with "../" because the timeline pages lie one folder below the
    // storage folder, unlike the contact and gallery pages.
    const Row rows[] = {
        {"2010-02-20",
         {"mailto:x%22y%3Cz%3E@example.com", "../Reports/report%20%3C1%3E%26.txt", "../Address/noface.jpg"},
         {"../CameraRoll/100APPLE/IMG_0001.JPG", "../Reports/later.txt"},
         "the contact and the report of that day"},
        {"2010-02-22", {"../CameraRoll/100APPLE/IMG_0001.JPG"},
         {"mailto:x%22y%3Cz%3E@example.com", "../CameraRoll/999OTHER/IMG_0002.JPG"}, "the picture of that day"},
        {"2010-02-21", {"../CameraRoll/100APPLE/a%22b%3Cc%3E%26.png"}, {"../CameraRoll/100APPLE/IMG_0001.JPG"},
         "the oddly named picture"},
        {"2010-02-19", {}, {"mailto:x%22y%3Cz%3E@example.com", "../CameraRoll/100APPLE/IMG_0001.JPG"},
         "a day without anything"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        ASSERT_EQ(pages->setupTimeLine(row.date), 0);
        const json page = parseHtml(storage + "/Timelines/timeline-" + row.date + ".html");
        ASSERT_TRUE(page.is_object());
        auto hrefs = attributeValues(page, "a", "href");
        // Image sources join the links in one list, so a row can name either kind, such as
        // noface.jpg for the contact without a picture.
        for (const auto &src : attributeValues(page, "img", "src")) hrefs.push_back(src);
        for (const auto &h : row.hrefs) EXPECT_TRUE(contains(hrefs, h)) << h;
        for (const auto &h : row.absent) EXPECT_FALSE(contains(hrefs, h)) << h;
        EXPECT_FALSE(hasTag(page, "b"));
        EXPECT_NE(std::string(page["text"]).find(row.date), std::string::npos);
    }
    const json page = parseHtml(storage + "/Timelines/timeline-2010-02-20.html");
    EXPECT_NE(std::string(page["text"]).find("report <1>&.txt"), std::string::npos);
    EXPECT_TRUE(contains(attributeValues(page, "img", "src"), "https://x.example/icon.png?a=1&b=\"2\""))
        << "the icon address is an attribute value, read back as set";

    struct Bad {
        const char *date;
        const char *why;
    };
    // The date becomes part of a file name, so anything but the full form is refused with EINVAL.
    // "2010-2-20" fails for its one-digit month, and "../../x" would otherwise lead out of the
    // Timelines folder.
    for (const Bad &bad : {Bad{"../../x", "a path"}, Bad{"2010-2-20", "not the date form"}, Bad{"", "empty"}}) {
        SCOPED_TRACE(bad.why);
        EXPECT_EQ(pages->setupTimeLine(bad.date), EINVAL);
    }
}

TEST_F(DisplayPagesTest, AddressPageEscapesItsAddresses) {
    // Set after the pages object was built, so the logo address has to be looked up when the page
    // is made, not at construction.
    platform::Defaults::standard().setString(DisplayPages::kRelayLogoKey, "https://x.example/logo.png?\"<>");
    ASSERT_EQ(pages->setupMyIP("192.0.2.7", "fd00::<1>"), 0);
    const json page = parseHtml(storage + "/ip.html");
    ASSERT_TRUE(page.is_object());
    const std::string text = page["text"];
    EXPECT_NE(text.find("192.0.2.7"), std::string::npos);
    EXPECT_NE(text.find("fd00::<1>"), std::string::npos);
    EXPECT_TRUE(contains(attributeValues(page, "img", "src"), "https://x.example/logo.png?\"<>"));
}

TEST_F(DisplayPagesTest, ConcurrentRunsLeaveWholePages) {
    contacts();
    cameraRoll();
    writeFile(storage + "/Reports/r.txt", "r", feb2010(20));
    // One run alone gives the pages to compare with.
    pages->setupAll("192.0.2.7", "fd00::1");
    pages->wait();
    // Maps path to content. The directory walk does not follow symbolic links, so the camera
    // folder behind CameraRoll is not entered.
    std::map<std::string, std::string> expected;
    for (const auto &e : stdfs::recursive_directory_iterator(storage))
        if (e.path().extension() == ".html") expected[e.path().string()] = readFile(e.path().string());
    // Seven timeline days plus the contact, gallery and address pages. Without this check a page
    // missing from the first run would go unnoticed in the comparison below.
    ASSERT_EQ(expected.size(), 10u);

    // Several runs at once, from several threads, as connections and the
    // screens that save files start them.
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i)
        starters.emplace_back([&] {
            // Both calls cover the timeline pages, so the four threads make eight overlapping
            // requests for the same files.
            pages->setupAll("192.0.2.7", "fd00::1");
            pages->setupTimeLineFile();
        });
    // Joining comes before wait(), so that all requests have been made by the time it is called.
    for (auto &t : starters) t.join();
    pages->wait();
    // The fixed clock and unchanged input make a repeated run produce identical bytes, so any
    // difference means a torn or mixed page.
    for (const auto &[path, content] : expected) EXPECT_EQ(readFile(path), content) << path;
    for (const auto &e : stdfs::recursive_directory_iterator(storage)) {
        // The dot check works because the walk stays out of the linked camera folder, where .MISC
        // and .hidden.jpg would trip it.
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name.find(".tmp") == std::string::npos && name[0] != '.') << "a temporary file left: " << name;
    }
}

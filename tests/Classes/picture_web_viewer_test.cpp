// The picture viewer with pictures made by the test (Pillow): EXIF
// orientations, GIF and TIFF, a picture decoded at the size shown, a PNG
// declaring 20,000 by 20,000 refused before any decode, a broken file, zoom
// limits and the double tap. The web screens: documents registered under an
// id and key and served sandboxed, never a path the page names or the
// screen's token; taps, the office-document notice, delete and source view.

#include "Classes/ClientFile/ImageFileViewController.h"
#include "Classes/ClientFile/TextFileViewController.h"
#include "Classes/ClientFile/WebViewController.h"
#include "platform/fs/FileSystem.h"
#include "platform/media/PictureFile.h"
#include "platform/misc/OfficeConverter.h"
#include "platform/ui/WebView.h"
#include "platform/ui/web/ScreenServer.h"
#include "tests/Classes/viewer_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <curl/curl.h>

using namespace platform::ui;
using namespace tarn;

namespace {

// Runs a Pillow script with the folder as its first argument.
bool python(const std::string &folder, const std::string &script) {
    // The script is saved as make.py in the folder it fills, so a second call there overwrites the
    // first script. The folder goes into the shell command unquoted and must hold no blanks or
    // shell characters. A result of 0 from std::system means that the script ran and ended with
    // exit code 0.
    const std::string file = folder + "/make.py";
    write_file(file, script);
    const std::string cmd = "/usr/bin/python3 " + file + " " + folder;
    return std::system(cmd.c_str()) == 0;
}

// Red on the stored picture's left half, blue on its right: 64 by 32.
const char *kOrientationScript = R"(
import sys
from PIL import Image
folder = sys.argv[1]
img = Image.new("RGB", (64, 32), (0, 0, 255))
img.paste((255, 0, 0), (0, 0, 32, 32))
img.paste((0, 255, 0), (0, 0, 8, 8))
for o in range(1, 9):
    exif = Image.Exif()
    exif[0x0112] = o
    img.save("%s/o%d.jpg" % (folder, o), quality=95, exif=exif.tobytes())
img.save(folder + "/pic.gif")
img.save(folder + "/pic.tiff")
big = Image.new("RGB", (2000, 1000), (10, 200, 10))
big.save(folder + "/big.png")
)";

// 'r', 'g', 'b' for the dominant channel of a pixel.
char colour(const platform::media::Image &img, int x, int y) {
    // The packed pixel holds red in the top byte, then green, then blue; the lowest byte is not
    // looked at. Both comparisons are strict, so a tie such as grey falls through to 'b'.
    const uint32_t p = img.pixel(x, y);
    const int r = (p >> 24) & 255, g = (p >> 16) & 255, b = (p >> 8) & 255;
    if (r > g && r > b) return 'r';
    if (g > r && g > b) return 'g';
    return 'b';
}

struct Pictures : ViewerScreen {
    std::shared_ptr<ImageFileViewController> open(const std::string &path) {
        auto v = ImageFileViewController::create();
        v->setFilePath(path);
        push(v);
        return v;
    }
};

} // namespace

TEST_F(Pictures, ExifOrientationsAreTurnedUpright) {
    ASSERT_TRUE(python(files.path, kOrientationScript));
    // Upright, where the green corner square (stored top left) goes, and the
    // colour of the picture's top-left region.
    struct Row {
        int orientation;
        bool turned; // a quarter turn: taller than wide
        char topLeft, bottomRight;
    };
    // The stored picture has green top left, red bottom left and blue in both right corners.
    // Orientation 6 turns it a quarter clockwise: the stored bottom left (red) becomes the top
    // left and the stored top right (blue) the bottom right. Rows 4 and 6 share the colours r and
    // b, as 1 and 5, 2 and 8, 3 and 7 share theirs; the turned flag tells the two of a pair apart.
    const Row rows[] = {
        {1, false, 'g', 'b'}, {2, false, 'b', 'r'}, {3, false, 'b', 'g'}, {4, false, 'r', 'b'},
        {5, true, 'g', 'b'},  {6, true, 'r', 'b'},  {7, true, 'b', 'g'},  {8, true, 'b', 'r'},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.orientation);
        platform::media::Image img;
        ASSERT_EQ(platform::media::loadPictureFitting(files.file("o" + std::to_string(r.orientation) + ".jpg"), 320,
                                                      480, img),
                  platform::media::PictureLoad::Ok);
        EXPECT_EQ(img.height > img.width, r.turned);
        // The 320 by 480 box is larger than the picture, so nothing is scaled and the green square
        // stays 8 pixels wide. The probes lie inside it: for a width of 64 the far one is at 61,
        // within 56 to 63. JPEG changes exact values, hence the dominant channel.
        EXPECT_EQ(colour(img, 2, 2), r.topLeft);
        EXPECT_EQ(colour(img, img.width - 3, img.height - 3), r.bottomRight);
    }
}

TEST_F(Pictures, EveryKindIsShownAtTheSizeOfTheScreen) {
    ASSERT_TRUE(python(files.path, kOrientationScript));
    struct Row {
        const char *name;
        int width, height;
    };
    // The width is what limits big.png: 320 / 2000 = 0.16, and 1000 x 0.16 = 160. The small
    // pictures keep 64 by 32, so fitting shrinks but does not enlarge.
    const Row rows[] = {{"pic.gif", 64, 32}, {"pic.tiff", 64, 32}, {"o1.jpg", 64, 32},
                        {"big.png", 320, 160} /* 2000 by 1000 fitted to the 320-point screen */};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        auto v = open(files.file(r.name));
        EXPECT_TRUE(v->pictureShown());
        EXPECT_EQ(v->pictureWidth(), r.width);
        EXPECT_EQ(v->pictureHeight(), r.height);
        nav->popToRootViewController(false);
        driver.settle();
    }
}

// The chunks carry correct CRCs, so huge.png is turned down for its declared size and not for a
// damaged header. At four bytes a pixel, 20,000 x 20,000 pixels make the 1.6 GB.
TEST_F(Pictures, HugeOrBrokenPicturesAreNotDecoded) {
    // A valid PNG header declaring 20,000 by 20,000 with next to no data:
    // decoding it would ask for 1.6 GB.
    ASSERT_TRUE(python(files.path, R"(
import sys, struct, zlib
folder = sys.argv[1]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 20000, 20000, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"\0" * 1000)) + chunk(b"IEND", b"")
open(folder + "/huge.png", "wb").write(png)
open(folder + "/broken.jpg", "wb").write(b"\xff\xd8\xff\xe0 not a picture at all")
)"));
    struct Row {
        const char *name;
        platform::media::PictureLoad result;
    };
    // TooLarge is kept apart from Unreadable, while a file that does not exist counts as
    // Unreadable just like one with a broken body. Each row goes through the loader alone and then
    // through the screen.
    const Row rows[] = {{"huge.png", platform::media::PictureLoad::TooLarge},
                        {"broken.jpg", platform::media::PictureLoad::Unreadable},
                        {"missing.png", platform::media::PictureLoad::Unreadable}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        platform::media::Image img;
        EXPECT_EQ(platform::media::loadPictureFitting(files.file(r.name), 320, 480, img), r.result);
        EXPECT_TRUE(img.empty());
        auto v = open(files.file(r.name));
        EXPECT_FALSE(v->pictureShown());
        // The image property holds the name of a picture, and Unknown.png is what the screen falls
        // back to when nothing could be loaded. The message has to appear as a text of its own,
        // since std::find compares whole strings.
        EXPECT_EQ(v->imageView()->image.get(), "Unknown.png");
        const auto texts = driver.visibleTexts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), localized("CannotShowPicture")), texts.end());
        nav->popToRootViewController(false);
        driver.settle();
    }
}

TEST_F(Pictures, ZoomStaysBetweenOneAndTwoAndAHalf) {
    ASSERT_TRUE(python(files.path, kOrientationScript));
    auto v = open(files.file("o1.jpg"));
    struct Row {
        double pinch, zoom;
    };
    // The rows run on one view, each from the zoom the last one left. The final row goes from 2.5
    // to 1.0 with a pinch of 1.0, so the value is the scale asked for and not a factor on the
    // present one. 0.3 and 9.0 are held to the limits.
    const Row rows[] = {{0.3, 1.0}, {1.7, 1.7}, {9.0, 2.5}, {2.5, 2.5}, {1.0, 1.0}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.pinch);
        ASSERT_TRUE(driver.pinch("scrollView", r.pinch));
        EXPECT_DOUBLE_EQ(v->scrollView()->zoomScale(), r.zoom);
    }
}

TEST_F(Pictures, ADoubleTapTogglesOnceAndLate) {
    ASSERT_TRUE(python(files.path, kOrientationScript));
    auto v = open(files.file("o1.jpg"));
    // A double tap reaches the view as a tap, then a tap counted twice.
    ASSERT_TRUE(driver.tap("scrollView"));
    ASSERT_TRUE(driver.doubleTap("scrollView"));
    EXPECT_FALSE(v->fullscreenFlg()) << "nothing before a quarter second";
    EXPECT_DOUBLE_EQ(v->scrollView()->zoomScale(), 1.0) << "the second tap does not zoom";
    driver.advance(250);
    EXPECT_TRUE(v->fullscreenFlg());
    EXPECT_TRUE(nav->navigationBar()->hidden.get());
    // A timer set by the second tap would switch full screen off again within this second. The
    // flag staying on shows that both taps together cause one toggle.
    driver.advance(1000);
    EXPECT_TRUE(v->fullscreenFlg()) << "toggled once only";
    ASSERT_TRUE(driver.tap("scrollView"));
    driver.advance(250);
    EXPECT_FALSE(v->fullscreenFlg());
    EXPECT_FALSE(nav->navigationBar()->hidden.get());
}

TEST_F(Pictures, AShakeOpensThePropertiesScreen) {
    ASSERT_TRUE(python(files.path, kOrientationScript));
    int asked = 0;
    // Counts how often the viewer asks for a properties screen and gives it a bare controller to
    // present, so the test needs no real one.
    setFilePropertiesFactory([&](const std::string &, std::weak_ptr<ViewController>, int kind) {
        ++asked;
        EXPECT_EQ(kind, 0);
        return std::make_shared<ViewController>();
    });
    auto v = open(files.file("o1.jpg"));
    ASSERT_TRUE(v->accelerometerArmed());
    driver.shake();
    EXPECT_EQ(asked, 1);
    EXPECT_NE(v->modalViewController(), nullptr);
    EXPECT_FALSE(v->accelerometerArmed());
    driver.shake();
    EXPECT_EQ(asked, 1) << "disarmed until it comes into view again";
}

// ---- web screens ----

namespace {

struct Web : ViewerScreen {};

// libcurl passes size * n bytes without a closing null, so append gets the length. The return
// value must be the number of bytes taken; any other number makes libcurl end the transfer with an
// error.
size_t collect(char *data, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

// status stays 0 when the transfer fails. That matches none of the codes the tests expect, so a
// server that does not answer cannot pass for a 403 or 404.
struct Reply {
    long status = 0;
    std::string body, headers;
};

Reply get(const std::string &url) {
    Reply r;
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    // Without this, libcurl would shorten /doc/../api/state to /api/state before sending, and the
    // server would not see the path as the row has it.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(c);
    return r;
}

// A document address "/doc/<id>/<key>/<name>": its id, its key, and the
// address without the key.
std::string docId(const std::string &source) { return source.substr(5, source.find('/', 5) - 5); }
std::string docKey(const std::string &source) {
    // In /doc/7/ab/page.html the id starts at 5, the slash after it is at 6 and the next at 9, so
    // the key is the two characters from 7: ab.
    const auto idEnd = source.find('/', 5);
    return source.substr(idEnd + 1, source.find('/', idEnd + 1) - idEnd - 1);
}
std::string withoutKey(const std::string &source) {
    // The same address becomes /doc/7 plus /page.html. The slash after the key must be there, as
    // substr throws when find gives npos.
    const auto idEnd = source.find('/', 5);
    return source.substr(0, idEnd) + source.substr(source.find('/', idEnd + 1));
}

} // namespace

TEST_F(Web, DocumentsAreFoundOnlyByTheirIdAndKeyAndOnlyInTheirFolder) {
    TempDir outside;
    write_file(outside.file("secret.txt"), "secret");
    ::mkdir(files.file("site").c_str(), 0755);
    ::mkdir(files.file("site/img").c_str(), 0755);
    write_file(files.file("site/index.html"), "<title> My page </title><p>hi");
    write_file(files.file("site/img/a.png"), "png");
    ASSERT_EQ(::symlink(outside.file("secret.txt").c_str(), files.file("site/escape.txt").c_str()), 0);
    auto web = make<WebView>(Rect(0, 0, 320, 480));
    ASSERT_TRUE(web->loadFile(files.file("site/index.html")));
    EXPECT_EQ(web->title(), "My page");
    const std::string src = web->source();
    EXPECT_EQ(src.find(files.path), std::string::npos) << "the page is never told the path";
    const std::string id = docId(src), key = docKey(src);
    // The wrong-key row reads key.back() and cuts the last character off, which needs at least
    // one.
    ASSERT_FALSE(key.empty());
    struct Row {
        std::string id, key, rel;
        int error;
        const char *reason;
    };
    // 0 stands for found. EACCES answers a right id and key whose path leaves the folder, by
    // climbing or by a link; ENOENT answers a missing file and a wrong id or key alike. The wrong
    // key keeps the right length and differs in its last character. substr(5) drops a /tmp/
    // prefix: from /tmp/a/site, ../../b/secret.txt is /tmp/b/secret.txt.
    const Row rows[] = {
        {id, key, "index.html", 0, "the document"},
        {id, key, "img/a.png", 0, "a file beside it"},
        {id, key, "img/../index.html", 0, "a path that stays inside"},
        {id, key, "../../" + std::string(outside.path).substr(5) + "/secret.txt", EACCES, "climbing out"},
        {id, key, "escape.txt", EACCES, "a link leading out"},
        {id, key, "nothing.html", ENOENT, "a missing file"},
        {id, key.substr(0, key.size() - 1) + (key.back() == '0' ? "1" : "0"), "index.html", ENOENT, "a wrong key"},
        {id, "", "index.html", ENOENT, "no key"},
        {id + "x", key, "index.html", ENOENT, "an unknown id"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reason);
        std::string path, html;
        EXPECT_EQ(lookupServedDocument(r.id, r.key, r.rel, path, html), r.error);
    }
    // Another load gets a new key; the old one opens nothing.
    ASSERT_TRUE(web->loadFile(files.file("site/index.html")));
    std::string path, html;
    EXPECT_EQ(lookupServedDocument(id, key, "index.html", path, html), ENOENT);
    web.reset();
    EXPECT_EQ(lookupServedDocument(id, key, "index.html", path, html), ENOENT);
}

TEST_F(Web, TheScreenServerServesDocumentsSandboxedAndTheirKeyOpensNothingElse) {
    write_file(files.file("page.html"),
               "<title>Probe</title><img src=\"pic/a.png\"><a href=\"more.html\">more</a>"
               "<script>fetch('/api/action', {method: 'POST', body: '{}'})</script>");
    ::mkdir(files.file("pic").c_str(), 0755);
    write_file(files.file("pic/a.png"), "png bytes");
    write_file(files.file("more.html"), "<title>More</title>");
    platform::ui::web::ScreenServer server({});
    ASSERT_EQ(server.start(), 0);
    auto html = HTMLFileViewController::create();
    html->setFilePath(files.file("page.html"));
    push(html);
    const std::string src = html->webView()->source();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // What a browser makes of a reference relative to the document.
    const std::string folder = src.substr(0, src.rfind('/') + 1);
    struct Row {
        std::string url;
        long status;
        const char *body; // what a 200 carries
        const char *reason;
    };
    const std::string key = docKey(src);
    // The folder ends just after the key, as in /doc/7/ab/, so a relative reference carries the
    // key by itself. Addresses that begin with /doc/ but name no document give 404; the others
    // here, sent without the screen's token, give 403. /doc/../api/state counts among the first.
    const Row rows[] = {
        {base + src, 200, "<title>Probe</title>", "the document with its key"},
        {base + folder + "pic/a.png", 200, "png bytes", "its picture, named relative to it, under its key"},
        {base + folder + "more.html", 200, "<title>More</title>", "a page it links to beside it"},
        {base + withoutKey(src), 404, nullptr, "without the key"},
        {base + withoutKey(src) + "?key=" + key, 404, nullptr, "the key as a query is no key"},
        {base + withoutKey(src) + "?token=" + server.token(), 404, nullptr, "the screen token is no key"},
        {base + "/doc/" + docId(src) + "/" + key, 404, nullptr, "the key with no file"},
        {base + "/pic/a.png", 403, nullptr, "a path from the root is the screen's, not the document's"},
        {base + "/api/state?key=" + key, 403, nullptr, "the key opens no API"},
        {base + "/?key=" + key, 403, nullptr, "nor the screen's page"},
        {base + "/doc/../api/state?key=" + key, 404, nullptr, "a path around it names no document"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reason);
        const Reply reply = get(r.url);
        EXPECT_EQ(reply.status, r.status);
        // The expected body is null in the rows that are refused, so it may be read only behind
        // this check.
        if (r.status == 200) {
            EXPECT_NE(reply.body.find(r.body), std::string::npos);
            // The search includes the line end, so the header has to stop after allow-scripts, and
            // a further flag added there would fail the test.
            EXPECT_NE(reply.headers.find("Content-Security-Policy: sandbox allow-scripts\r\n"), std::string::npos)
                << "its scripts run with an origin of their own";
            EXPECT_EQ(reply.headers.find("allow-same-origin"), std::string::npos);
            EXPECT_EQ(reply.body.find(server.token()), std::string::npos);
        }
    }
    server.stop();
}

TEST_F(Web, DocumentScreenTapsToggleTheBarAndPinchesDoNot) {
    write_file(files.file("a.pdf"), "%PDF-1.4");
    auto v = WebViewController::create();
    v->setFilePath(files.file("a.pdf"));
    push(v);
    EXPECT_EQ(v->title.get(), "a.pdf");
    EXPECT_EQ(v->webView()->url(), "file://" + files.file("a.pdf"));
    struct Row {
        bool pinch;
        bool hiddenAfter;
    };
    // The order matters, since each row starts from the bar the last one left: a tap hides it, a
    // pinch leaves it hidden, a tap brings it back, a pinch leaves it shown. The pinch is thus
    // tried in both states.
    const Row rows[] = {{false, true}, {true, true}, {false, false}, {true, false}};
    for (const auto &r : rows) {
        if (r.pinch) {
            ASSERT_TRUE(driver.pinch("webView", 2.0));
        } else {
            ASSERT_TRUE(driver.tap("webView"));
        }
        EXPECT_EQ(nav->navigationBar()->hidden.get(), r.hiddenAfter);
    }
}

TEST_F(Web, OfficeDocumentsSayTheyCannotBeShown) {
    // Without a converter (its program missing).
    const NoOfficeConverter no_converter(files.file("no-such-soffice"));
    for (const char *name : {"report.doc", "sheet.xls", "slides.ppt", "letter.rtf"}) {
        SCOPED_TRACE(name);
        write_file(files.file(name), "binary");
        auto v = WebViewController::create();
        v->setFilePath(files.file(name));
        push(v);
        EXPECT_EQ(v->webView()->url(), "about:blank");
        std::string path, html;
        const std::string src = v->webView()->source();
        // The notice comes back as text in html, under the name index.html, and is looked up by an
        // id and key in the same way as a document on disk.
        ASSERT_EQ(lookupServedDocument(docId(src), docKey(src), "index.html", path, html), 0);
        EXPECT_NE(html.find(localized("CannotShowDocument")), std::string::npos);
        nav->popToRootViewController(false);
        driver.settle();
    }
}

TEST_F(Web, DeleteFromADocumentOpenedByPropertiesTellsNoList) {
    write_file(files.file("d.pdf"), "%PDF");
    auto v = WebViewController::create();
    v->setFilePath(files.file("d.pdf"));
    push(v);
    driver.shake();
    ASSERT_NE(driver.sheet(kMenuSheetTag), nullptr);
    // Button 0 is Delete, which the taps below rely on. The parentheses around the vector keep the
    // macro from taking the commas in its braces as argument separators.
    EXPECT_EQ(sheetButtons(kMenuSheetTag),
              (std::vector<std::string>{localized("Delete"), localized("Other"), localized("Cancel")}));
    driver.shake();
    EXPECT_EQ(Application::shared().alerts().size(), 1u) << "no second menu under a shake";
    // Deleting takes two taps: Delete in the menu, then button 0 of the sheet that asks again.
    // After both, the file is gone and the root screen is on top.
    ASSERT_TRUE(driver.alertButton(kMenuSheetTag, 0));
    ASSERT_TRUE(driver.alertButton(kDeleteSheetTag, 0));
    EXPECT_FALSE(platform::fs::exists(files.file("d.pdf")));
    EXPECT_EQ(nav->topViewController(), root.get());

    // With a file list as opener, the list hears of it.
    write_file(files.file("u.bin"), "?");
    auto list = std::make_shared<FakeFileList>();
    auto u = UnknownFileViewController::create();
    u->setFilePath(files.file("u.bin"));
    u->setPrevController(list);
    push(u);
    EXPECT_NE(driver.find("TarnwickActivityView"), nullptr) << "the unknown-file screen always shows the badge";
    driver.advance(1500);
    EXPECT_EQ(driver.find("TarnwickActivityView"), nullptr);
    u->chooseDialog();
    driver.settle();
    ASSERT_TRUE(driver.alertButton(kMenuSheetTag, 0));
    ASSERT_TRUE(driver.alertButton(kDeleteSheetTag, 0));
    EXPECT_EQ(list->deleted, std::vector<std::string>{files.file("u.bin")});
}

TEST_F(Web, HtmlFilesShowTheirSourceInTheTextPreview) {
    write_file(files.file("s.html"), "<title>T</title><p>source</p>");
    auto html = HTMLFileViewController::create();
    html->setFilePath(files.file("s.html"));
    push(html);
    driver.advance(10);
    EXPECT_FALSE(html->webView()->isLoading());
    EXPECT_EQ(html->webView()->title(), "T");
    html->viewSourceFile();
    driver.settle();
    waitForOpens();
    // The cast gives null when another screen is on top, and the ASSERT then stops the test before
    // the pointer is used.
    auto *source = dynamic_cast<TextFilePreviewController *>(nav->topViewController());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->title.get(), "s.html");
    EXPECT_EQ(source->textView()->text(), "<title>T</title><p>source</p>");
}

// A decode asked to stop gives up between two slices of the file, long
// before its end; one never asked decodes the whole picture.
TEST_F(Pictures, ADecodeAskedToStopGivesUpBeforeItsEnd) {
    platform::media::Image noise;
    noise.width = noise.height = 400;
    noise.rgba.resize(400 * 400 * 4);
    uint32_t x = 12345;
    // Noise hardly compresses, so the PNG stays near its 640,000 raw bytes and takes many slices
    // to read. The fixed seed gives the same bytes on each run. Bits 16 to 23 are taken because
    // the low bits of such a generator repeat after short periods.
    for (auto &b : noise.rgba) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    const std::string path = files.file("noise.png");
    write_file(path, *noise.pngBytes());
    struct Row {
        int stopAtAsk; // 0: never
        platform::media::PictureLoad result;
        const char *why;
    };
    // The callback raises asks before comparing, so the first value is 1 and a stopAtAsk of 0
    // matches no ask. With 3 it says stop on the third call, and the loader reports Unreadable,
    // the same as for a broken file.
    const Row rows[] = {{0, platform::media::PictureLoad::Ok, "never asked to stop"},
                        {3, platform::media::PictureLoad::Unreadable, "asked at the third slice"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        int asks = 0;
        platform::media::Image img;
        EXPECT_EQ(platform::media::loadPictureFitting(path, 200, 200, img, platform::media::kPictureMaxPixels,
                                                      [&] { return ++asks == r.stopAtAsk; }),
                  r.result);
        if (r.stopAtAsk) EXPECT_EQ(asks, r.stopAtAsk) << "no slice read after the stop";
        else EXPECT_GT(asks, 10) << "asked between slices all along";
    }
}

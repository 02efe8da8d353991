// The camera screen driven as a finger would, under a manual clock: the
// resize rule over the eight EXIF orientations and the size limits (JPEGs
// made here by python3-pil), every sheet path, the album, stores that fail,
// names that never replace, and the live-movie timers over a recording that
// grows in the capture folder.

#include "Classes/AccountService.h"
#include "Classes/AppScreens.h"
#include "Classes/DisplayPages.h"
#include "Classes/Endpoints.h"
#include "Classes/ImageSettingViewController.h"
#include "Classes/Media/CameraImage.h"
#include "Classes/Media/PlimsyViewController.h"
#include "Classes/Media/PublishedPages.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/core/Device.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/media/Camera.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "tests/support/json_peer.h"
#include "tests/support/screen_fixture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

using namespace platform::ui;
using namespace tarn;
namespace media = platform::media;
namespace stdfs = std::filesystem;

namespace {

// A JPEG of w by h as stored, with an EXIF orientation tag (none for 0): red
// in the stored top-left quarter, blue elsewhere.
const char *const kMakeJpeg = R"PY(
import sys
from PIL import Image
path, w, h, o = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
im = Image.new("RGB", (w, h), (0, 0, 255))
im.paste((255, 0, 0), (0, 0, w // 2, h // 2))
if o:
    exif = Image.Exif()
    exif[0x0112] = o
    im.save(path, "JPEG", quality=95, exif=exif.tobytes())
else:
    im.save(path, "JPEG", quality=95)
)PY";

// An ASSERT in a void helper leaves only the helper. The failure is recorded, but the calling test
// goes on with its next line.
void makeJpeg(const std::string &script, const std::string &path, int w, int h, int orientation) {
    // The picture path is quoted for the shell but the script path is not, so the script must lie
    // in a folder whose name has no spaces.
    const std::string cmd = "/usr/bin/python3 " + script + " '" + path + "' " + std::to_string(w) + " " +
                            std::to_string(h) + " " + std::to_string(orientation);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// pixel() packs red in the top byte and blue in bits 8 to 15. The wide thresholds allow for JPEG
// loss: pure red gives 255 and 0 and passes, pure blue gives 0 and 255 and fails.
bool reddish(uint32_t px) { return (px >> 24) > 180 && ((px >> 8) & 0xff) < 80; }

// A folder that does not exist gives an empty list through the error code. Sorting is needed
// because directory iteration has no fixed order.
std::vector<std::string> filesIn(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct CameraFixture : ScreenFixture {
    std::shared_ptr<PlimsyViewController> screen;
    std::string script, source;

    void SetUp() override {
        // The base SetUp runs first, because everything below relies on the home folder.
        ScreenFixture::SetUp();
        ASSERT_EQ(platform::AppPaths::ensure(), 0);
        // The relay account is shared by the whole process, so values from an earlier test are
        // cleared before the host is set.
        relayAccount() = {};
        relayAccount().lmHost = "node01";
        Endpoints::shared().set(false, "web", "relay.example");
        Settings::shared().setString(camera_roll_folderKey, home.file("DCIM"));
        Settings::shared().setInteger(savecameraroll_preferenceKey, 1);
        // Value 2 means a limit of 800 pixels on the longer side, which the expected sizes in the
        // tests below rely on unless they pass another value.
        Settings::shared().setInteger(photosize_preferenceKey, 2);
        script = home.file("make_jpeg.py");
        write_file(script, kMakeJpeg);
        source = home.file("source");
        stdfs::create_directories(source);
        media::Camera::shared().setSourceFolder(source);
        // A recording grows by 3,000 bytes every 100 ms of the manual clock. The movie tests
        // derive their waiting times from this pace.
        media::Camera::shared().setRecordingPace(3000, 100);
        for (const auto &d : {getPublicHtmlPath() + "/photos", getPublicHtmlPath() + "/movies",
                              getMyStragePath() + "/Pictures", getMyStragePath() + "/Movies"})
            stdfs::create_directories(d);
    }
    void TearDown() override {
        // Waits for the page builder first, so that work begun by the test does not run on while
        // the screen and the folders are taken away.
        waitForPublishedPages();
        Application::shared().reset();
        screen.reset();
        nav.reset();
        // The camera is one shared object. A recording or source folder left behind would be seen
        // by the next test.
        media::Camera::shared().stopRecording();
        media::Camera::shared().setSourceFolder("");
    }

    void open() {
        // The unchecked cast relies on makeScreen returning this class for this name. Tests that
        // call open() in a loop reset the application and the screen first.
        screen = std::static_pointer_cast<PlimsyViewController>(makeScreen("PlimsyViewController"));
        ASSERT_TRUE(screen);
        nav = std::make_shared<NavigationController>(screen);
        Application::shared().setRootViewController(nav);
        driver.settle();
    }
    // Opens the camera and picks a source item.
    void pick(const std::string &name) {
        // Two steps: the tap brings up the picker, whose rows carry the file names of the source
        // folder, and choosing a row hands the item to the screen.
        ASSERT_TRUE(driver.tap("cameraButtonImageView"));
        ASSERT_TRUE(driver.selectRow(name)) << name;
    }
    std::string photos() const { return getPublicHtmlPath() + "/photos"; }
    std::string movies() const { return getPublicHtmlPath() + "/movies"; }
    std::string pictures() const { return getMyStragePath() + "/Pictures"; }
};

// ---- the resize rule ----

TEST_F(CameraFixture, ResizeOverOrientationsAndLimits) {
    // One row per case. Orientations 5 to 8 swap the sides, so the expected width and height are
    // those of the upright picture, not of the stored one.
    struct Row {
        int orientation, w, h;
        int64_t preference;
        int wantW, wantH;
        const char *redCorner; // where the stored top-left lands upright
        const char *why;
    } rows[] = {
        {1, 3000, 2000, 2, 800, 533, "tl", "up, 800: 533.33 rounds to 533"},
        {6, 3000, 2000, 2, 533, 800, "tr", "right (a portrait camera picture) turns upright"},
        {2, 300, 200, 5, 240, 160, "tr", "up mirrored"},
        {3, 300, 200, 5, 240, 160, "br", "down"},
        {4, 300, 200, 5, 240, 160, "bl", "down mirrored"},
        {5, 300, 200, 5, 160, 240, "tl", "left mirrored: sides swap"},
        {7, 300, 200, 5, 160, 240, "br", "right mirrored: sides swap"},
        {8, 300, 200, 5, 160, 240, "bl", "left: sides swap"},
        {1, 960, 640, 4, 480, 320, "tl", "4 gives 480"},
        {1, 960, 640, 9, 480, 320, "tl", "any other value gives 480"},
        {6, 300, 200, 0, 200, 300, "tr", "0: full size, only turned"},
        {1, 300, 200, 1, 300, 200, "tl", "within the limit: not enlarged"},
        {1, 200, 200, 5, 200, 200, "tl", "a square within the limit"},
        {1, 400, 400, 5, 240, 240, "tl", "a square takes the second branch"},
        {1, 4000, 2, 2, 800, 1, "tl", "a sliver keeps at least one pixel"},
        {0, 300, 200, 5, 240, 160, "tl", "no orientation tag: as stored"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        const std::string path = home.file("r.jpg");
        // The same file is written again for each row, so no picture of an earlier row can be read
        // by mistake unless the script fails.
        makeJpeg(script, path, r.w, r.h, r.orientation);
        media::PickedMedia picked;
        ASSERT_TRUE(media::loadPickedPicture(path, picked));
        // Loading must not turn the picture: the size is still the stored one and the orientation
        // travels beside it.
        EXPECT_EQ(picked.picture.width, r.w) << "the bitmap as stored";
        // In the second row, 3,000 by 2,000 with orientation 6 becomes 2,000 by 3,000 and then 533
        // by 800. In the sliver row the height works out at 2 * 800 / 4,000 = 0.4 and is raised to
        // 1.
        const media::Image out = scaleAndRotateImage(picked.picture, picked.orientation,
                                                     photoSizeLimit(r.preference));
        EXPECT_EQ(out.width, r.wantW);
        EXPECT_EQ(out.height, r.wantH);
        // A picture this thin has no four separate corners to sample, so only its size is checked.
        if (out.width < 8 || out.height < 8) continue;
        // Samples lie an eighth in from the edges. For a width of 240 that is 30 and 209, well
        // inside a quarter and away from the blurred border between the colours.
        const int x0 = out.width / 8, x1 = out.width - 1 - out.width / 8;
        const int y0 = out.height / 8, y1 = out.height - 1 - out.height / 8;
        const std::string corner = r.redCorner;
        // All four corners are compared, so a wrong turn fails twice: red is missing where it
        // belongs and appears where it does not.
        EXPECT_EQ(reddish(out.pixel(x0, y0)), corner == "tl");
        EXPECT_EQ(reddish(out.pixel(x1, y0)), corner == "tr");
        EXPECT_EQ(reddish(out.pixel(x0, y1)), corner == "bl");
        EXPECT_EQ(reddish(out.pixel(x1, y1)), corner == "br");
    }
}

TEST_F(CameraFixture, UnknownOrientationIsDrawnAsStored) {
    media::Image stored;
    stored.width = 30, stored.height = 20;
    stored.rgba.assign(30 * 20 * 4, 255);
    // None of these values lies in the range 1 to 8. The bitmap is well within the limit of 240,
    // so a changed size could only come from a turn.
    for (int o : {0, 9, -1, 65535}) {
        const media::Image out = scaleAndRotateImage(stored, o, 240);
        EXPECT_EQ(out.width, 30) << o;
        EXPECT_EQ(out.height, 20) << o;
    }
    // 2,000 * 800 / 3,000 is 533.33. The whole number 533 in the table above therefore comes from
    // scaleAndRotateImage and not from this function.
    const TargetSize t = limitedSize(3000, 2000, 800);
    EXPECT_DOUBLE_EQ(t.width, 800);
    EXPECT_NEAR(t.height, 533.333, 0.001) << "the drawing size itself is not rounded";
}

// ---- sheets ----

TEST_F(CameraFixture, EverySheetPath) {
    makeJpeg(script, source + "/shot.jpg", 300, 200, 6);
    struct Row {
        bool sameName;
        // Sheet 1 asks for the destination: button 0 is this device, 1 an upload, 2 cancel. Sheet
        // 0 asks for the folder: 0 is private, 1 public, 2 cancel.
        std::vector<std::pair<int, int>> clicks; // (sheet tag, button)
        const char *folder;                      // where a picture lands; "" for none
        bool stillPending, rebuilt;
        const char *why;
    } rows[] = {
        {true, {{1, 0}}, "photos", false, true, "this device, fixed name: picture.jpg in the public folder"},
        {false, {{1, 0}, {0, 0}}, "pictures", false, false, "private folder: no pages"},
        {false, {{1, 0}, {0, 1}}, "photos", false, true, "public folder: the pages are rebuilt"},
        {false, {{1, 0}, {0, 2}}, "", true, false, "cancelling the folder sheet keeps the picture"},
        {false, {{1, 2}}, "", true, false, "cancelling the destination sheet keeps the picture"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        // Both folders are emptied, photos.xml included, so that finding that file later proves
        // the pages were rebuilt in this row.
        for (const auto &d : {photos(), pictures()})
            for (const auto &f : filesIn(d)) stdfs::remove(d + "/" + f);
        // With the fixed name on, the first row stores right after sheet 1. With it off, sheet 0
        // follows.
        Settings::shared().setBool(use_samePictureFileNameKey, r.sameName);
        open();
        screen->savePictureButton();
        EXPECT_FALSE(driver.sheet(1)) << "Save with nothing pending does nothing";
        pick("shot.jpg");
        ASSERT_TRUE(screen->hasPendingPicture());
        EXPECT_FALSE(driver.findAs<Button>("cameraButtonImageView")) << "start buttons hidden";
        screen->savePictureButton();
        for (const auto &[tag, index] : r.clicks) {
            // Each sheet is looked up only after the click before it has settled, because the
            // folder sheet is put up by the choice in the destination sheet.
            ActionSheet *sheet = driver.sheet(tag);
            ASSERT_TRUE(sheet && sheet->isVisible()) << "sheet " << tag;
            sheet->clickButton(index);
            driver.settle();
        }
        // The pages are built in the background. Without this wait the check for photos.xml would
        // depend on timing.
        waitForPublishedPages();
        EXPECT_EQ(screen->hasPendingPicture(), r.stillPending);
        const std::string f = r.folder;
        const auto inPhotos = filesIn(photos()), inPictures = filesIn(pictures());
        size_t jpegs = 0;
        for (const auto &n : f == "photos" ? inPhotos : inPictures)
            if (n.size() > 4 && n.substr(n.size() - 4) == ".jpg") {
                ++jpegs;
                if (r.sameName) {
                    EXPECT_EQ(n, "picture.jpg");
                } else {
                    // rfind with a start of 0 can match only at the beginning, so this tests for
                    // the prefix.
                    EXPECT_EQ(n.rfind("IMG_", 0), 0u) << n;
                }
                const auto stored = media::Image::fromFile((f == "photos" ? photos() : pictures()) + "/" + n);
                ASSERT_TRUE(stored);
                // The source is 300 by 200 with orientation 6, so the stored file must be 200 by
                // 300.
                EXPECT_EQ(stored->width, 200) << "upright, within the limit";
                EXPECT_EQ(stored->height, 300);
            }
        // Exactly one picture in the expected folder, and none where the sheet was cancelled.
        EXPECT_EQ(jpegs, f.empty() ? 0u : 1u);
        if (f.empty()) {
            EXPECT_TRUE(filesIn(photos()).empty() && filesIn(pictures()).empty());
        }
        EXPECT_EQ(stdfs::exists(photos() + "/photos.xml"), r.rebuilt);
        if (r.rebuilt) {
            EXPECT_NE(read_file(photos() + "/photos.xml").find(".jpg</title>"), std::string::npos);
        }
        // The application lets go of the screen before the test does, so the next row opens with
        // no sheet, alert or pending picture from this one.
        Application::shared().reset();
        screen.reset();
    }
}

TEST_F(CameraFixture, UploadChoiceNeedsTheAccountAndKeepsThePicture) {
    makeJpeg(script, source + "/shot.jpg", 300, 200, 1);
    open();
    pick("shot.jpg");
    Settings::shared().setString(plimsy_nodename_preferenceKey, "other");
    Settings::shared().setString(plimsy_email_preferenceKey, "me@example.com");
    // Only the password is empty, which is enough for the account alert to come up in place of the
    // upload.
    Settings::shared().setString(plimsy_password_preferenceKey, "");
    screen->savePictureButton();
    driver.sheet(1)->clickButton(1);
    driver.settle();
    AlertView *alert = driver.alert(PlimsyViewController::kAccountAlert);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->message, "The account or password is not correct.");
    alert->clickButton(0);
    driver.settle();
    EXPECT_TRUE(screen->hasPendingPicture());

    Settings::shared().setString(plimsy_password_preferenceKey, "pw");
    int sent = 0, width = 0;
    // Stands in for the real upload, so no network is used. It captures local variables by
    // reference and must be cleared before the test returns.
    photoUploadStarter() = [&](PlimsyViewController &s, const media::Image &im) {
        ++sent;
        width = im.width;
        EXPECT_TRUE(s.alerts().progressAlert) << "the progress alert shows while it runs";
    };
    screen->savePictureButton();
    driver.sheet(1)->clickButton(1);
    driver.settle();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(width, 300) << "resized (within the 800 limit)";
    EXPECT_TRUE(screen->hasPendingPicture()) << "stays until the upload ends";
    // The test plays the part of the upload's end itself: a failure leaves the picture pending for
    // another try, a success clears it.
    screen->uploadDidEnd(false);
    driver.settle();
    EXPECT_TRUE(screen->hasPendingPicture());
    screen->uploadDidEnd(true);
    EXPECT_FALSE(screen->hasPendingPicture());
    photoUploadStarter() = nullptr;
}

TEST_F(CameraFixture, AlbumKeepsTheUnresizedPicture) {
    // Upright, 1,200 by 900 with orientation 6 is 900 by 1,200. The album must get that size,
    // while the published copy is cut to a height of 800.
    makeJpeg(script, source + "/shot.jpg", 1200, 900, 6);
    // The value 0 has pictures saved to the album as well. The fixture's usual value is 1.
    Settings::shared().setInteger(savecameraroll_preferenceKey, 0);
    Settings::shared().setBool(use_samePictureFileNameKey, true);
    open();
    pick("shot.jpg");
    screen->savePictureButton();
    driver.sheet(1)->clickButton(0);
    driver.settle();
    const std::string dir = home.file("DCIM/100APPLE");
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{".MISC", "IMG_0001.JPG"}));
    EXPECT_EQ(filesIn(dir + "/.MISC"), (std::vector<std::string>{"IMG_0001.THM"}));
    const auto saved = media::Image::fromFile(dir + "/IMG_0001.JPG");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->width, 900) << "upright and unresized";
    EXPECT_EQ(saved->height, 1200);
    const auto stored = media::Image::fromFile(photos() + "/picture.jpg");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->height, 800) << "the stored copy is resized";

    // The library picker offers the album's pictures; a second save takes
    // the next number.
    ASSERT_TRUE(driver.tap("photoButtonImageView"));
    ASSERT_TRUE(driver.selectRow("IMG_0001.JPG"));
    ASSERT_TRUE(screen->hasPendingPicture());
    screen->savePictureButton();
    driver.sheet(1)->clickButton(0);
    driver.settle();
    // The published file keeps its fixed name and is replaced, while the album counts upwards, so
    // both album pictures remain with their thumbnails.
    EXPECT_TRUE(stdfs::exists(dir + "/IMG_0002.JPG"));
    EXPECT_TRUE(stdfs::exists(dir + "/.MISC/IMG_0002.THM"));
}

TEST_F(CameraFixture, AStoredPictureReachesTheTimelineWhenItIsPublished) {
    makeJpeg(script, source + "/shot.jpg", 120, 90, 1);
    Settings::shared().setInteger(savecameraroll_preferenceKey, 0);
    Settings::shared().setBool(use_samePictureFileNameKey, true);
    Settings::shared().setBool(use_GlowpaneKey, true);
    open();
    pick("shot.jpg");
    screen->savePictureButton();
    driver.sheet(1)->clickButton(0);
    driver.settle();
    // The timeline is written in the background, so its pages can be read only after this wait.
    DisplayPages::shared().wait();
    // The album file is checked before the pages, so a picture that was never saved is not
    // mistaken for a missing link.
    ASSERT_TRUE(stdfs::exists(home.file("DCIM/100APPLE/IMG_0001.JPG")));
    // Counts the pages that link to the picture. Exactly one is right: 0 would mean the picture
    // was never published, 2 that it was listed under two days.
    int listing = 0;
    for (const auto &date : DisplayPages::shared().timelineDates()) {
        const std::string page = getMyStragePath() + "/Timelines/timeline-" + date + ".html";
        EXPECT_TRUE(stdfs::exists(page)) << date;
        if (read_file(page).find("\"../CameraRoll/100APPLE/IMG_0001.JPG\"") != std::string::npos) ++listing;
    }
    EXPECT_EQ(listing, 1) << "the day the album picture was saved lists it";
}

// A folder that cannot be written (here: a file in its place, which stops
// root as well) keeps the picture pending under "Error", and Save still works.
TEST_F(CameraFixture, FailedStoreKeepsThePicture) {
    makeJpeg(script, source + "/shot.jpg", 300, 200, 1);
    Settings::shared().setBool(use_samePictureFileNameKey, true);
    stdfs::remove_all(photos());
    write_file(photos(), "not a folder");
    open();
    pick("shot.jpg");
    screen->savePictureButton();
    driver.sheet(1)->clickButton(0);
    driver.settle();
    AlertView *alert = driver.alert(PlimsyViewController::kErrorAlert);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, "Error");
    alert->clickButton(0);
    driver.settle();
    EXPECT_TRUE(screen->hasPendingPicture());
    // The folder is put back and Save is used again without a new pick, which shows that the
    // picture kept after the error is still usable.
    stdfs::remove(photos());
    stdfs::create_directories(photos());
    screen->savePictureButton();
    ASSERT_TRUE(driver.sheet(1));
    driver.sheet(1)->clickButton(0);
    driver.settle();
    EXPECT_FALSE(screen->hasPendingPicture());
    EXPECT_TRUE(stdfs::exists(photos() + "/picture.jpg"));
}

TEST_F(CameraFixture, StampedNamesNeverReplaceFixedNamesDo) {
    const std::string dir = home.file("store");
    stdfs::create_directories(dir);
    // The rows build on one another in one folder, so their order matters: the second and third
    // stamped names depend on the files stored before them.
    struct Row {
        const char *name;
        bool replace;
        const char *content;
        const char *written;
        const char *why;
    } rows[] = {
        {"IMG_260101_120000.jpg", false, "one", "IMG_260101_120000.jpg", "first store in the second"},
        {"IMG_260101_120000.jpg", false, "two", "IMG_260101_120000_1.jpg", "second store in the same second"},
        {"IMG_260101_120000.jpg", false, "three", "IMG_260101_120000_2.jpg", "and a third"},
        {"picture.jpg", true, "old", "picture.jpg", "fixed name"},
        {"picture.jpg", true, "new", "picture.jpg", "fixed name replaced"},
    };
    for (const auto &r : rows) {
        std::string written;
        // The call returns 0 on success and gives the path really used in written, which can
        // differ from the name asked for.
        ASSERT_EQ(storeBytes(dir, r.name, r.content, r.replace, written), 0) << r.why;
        EXPECT_EQ(written, dir + "/" + r.written) << r.why;
        EXPECT_EQ(read_file(written), r.content) << r.why;
    }
    // Read again after all the stores, to show that the later stamped ones left the first file's
    // bytes alone.
    EXPECT_EQ(read_file(dir + "/IMG_260101_120000.jpg"), "one");
    // Three stamped pictures and one picture.jpg make four.
    EXPECT_EQ(filesIn(dir).size(), 4u) << "no temporary file is left";

    // Two stores from the screen one after the other: both pictures stay.
    makeJpeg(script, source + "/shot.jpg", 300, 200, 1);
    open();
    // The two saves follow each other at once and may fall in the same second, so the count of two
    // also covers the numbered name.
    for (int i = 0; i < 2; ++i) {
        pick("shot.jpg");
        screen->savePictureButton();
        driver.sheet(1)->clickButton(0);
        driver.settle();
        driver.sheet(0)->clickButton(0);
        driver.settle();
    }
    EXPECT_EQ(filesIn(pictures()).size(), 2u);
    // The time is midnight UTC at the start of 2026. West of Greenwich the local date is still in
    // 2025, so the pattern accepts both years.
    EXPECT_TRUE(std::regex_match(stampedPictureName(1767225600), std::regex(R"(IMG_2[56]\d{4}_\d{6}\.jpg)")));
    EXPECT_TRUE(std::regex_match(stampedMovieName(1767225600), std::regex(R"(2[56]\d{4}_\d{6}\.mov)")));
}

// ---- movies ----

TEST_F(CameraFixture, MovieStores) {
    // The byte pattern repeats every 256 bytes. A lost step of 3,000 bytes shifts it by 184
    // places, so the comparison with the recorded file would notice.
    std::string movie(50000, '\0');
    for (size_t i = 0; i < movie.size(); ++i) movie[i] = static_cast<char>(i * 7);
    write_file(source + "/clip.mov", movie);
    auto record = [&] {
        // 50,000 bytes at 3,000 a step need 17 steps, or 1.7 seconds, so five seconds let the
        // recording finish before the test looks at it.
        pick("clip.mov");
        driver.advance(5000); // 17 steps of 3000 bytes
    };
    struct Row {
        bool sameName;
        int button; // movie sheet button; -1 none
        const char *folder;
        bool rebuilt;
        const char *why;
    } rows[] = {
        {true, -1, "public", true, "fixed name: moviecapture.mov, no sheet"},
        {true, -1, "public", true, "a second movie replaces it"},
        {false, 0, "private", false, "MyStorage/Movies"},
        {false, 1, "public", true, "public_html/movies"},
        {false, 2, "", false, "cancel: nothing stored"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        // The index file and the private movies are removed before each row, so what is found
        // afterwards was made by this row. The public movies stay, because they are counted at the
        // end.
        stdfs::remove(movies() + "/movies.xml");
        for (const auto &f : filesIn(getMyStragePath() + "/Movies")) stdfs::remove(getMyStragePath() + "/Movies/" + f);
        Settings::shared().setBool(use_sameVideoFileNameKey, r.sameName);
        open();
        record();
        // The path is taken now because a store moves the file. The checks below need to know
        // where the recording first lay.
        const std::string recorded = screen->movieFilePath();
        ASSERT_FALSE(recorded.empty());
        EXPECT_EQ(read_file(recorded), movie) << "recorded whole";
        if (r.button >= 0) {
            // Without a fixed name, the end of the recording brings up sheet 2. With one, the
            // movie is stored at once and no sheet may appear.
            ASSERT_TRUE(driver.sheet(2));
            driver.sheet(2)->clickButton(r.button);
            driver.settle();
        } else {
            EXPECT_FALSE(driver.sheet(2));
        }
        waitForPublishedPages();
        const std::string f = r.folder;
        if (r.sameName) {
            EXPECT_EQ(read_file(movies() + "/moviecapture.mov"), movie);
        } else if (f == "private") {
            const auto names = filesIn(getMyStragePath() + "/Movies");
            ASSERT_EQ(names.size(), 1u);
            EXPECT_EQ(read_file(getMyStragePath() + "/Movies/" + names[0]), movie);
            EXPECT_FALSE(stdfs::exists(recorded)) << "moved, not copied";
        }
        EXPECT_EQ(stdfs::exists(movies() + "/movies.xml"), r.rebuilt);
        if (f.empty()) {
            EXPECT_TRUE(stdfs::exists(recorded)) << "cancel keeps the recording";
        }
        Application::shared().reset();
        screen.reset();
    }
    // The first two rows share moviecapture.mov and the fourth adds a stamped file. The private
    // and cancelled rows leave nothing here.
    size_t movs = 0;
    for (const auto &n : filesIn(movies())) movs += n.size() > 4 && n.substr(n.size() - 4) == ".mov";
    EXPECT_EQ(movs, 2u) << "moviecapture.mov and one stamped movie";

    // A movie folder that cannot be written: "Error", the recording stays.
    stdfs::remove_all(getMyStragePath() + "/Movies");
    write_file(getMyStragePath() + "/Movies", "not a folder");
    Settings::shared().setBool(use_sameVideoFileNameKey, false);
    open();
    record();
    // Button 0 is the private folder, the one just replaced by a file, so the move fails and the
    // recording must stay where it was.
    driver.sheet(2)->clickButton(0);
    driver.settle();
    EXPECT_TRUE(driver.alert(PlimsyViewController::kErrorAlert));
    EXPECT_TRUE(stdfs::exists(screen->movieFilePath()));
}

// ---- live movie files ----

TEST_F(CameraFixture, GrowingCaptureGivesLinkAndSlicesUntilTheCameraCloses) {
    std::string movie(1000000, '\0');
    // Each block of 10,240 bytes holds its own number, starting at 1, so the content of a slice
    // tells which part of the movie it came from. The last block is 98, which still fits a char.
    for (size_t i = 0; i < movie.size(); ++i) movie[i] = static_cast<char>((i / 10240) + 1);
    write_file(source + "/long.mov", movie);
    // Two files are published while the camera records: a symbolic link to the growing capture,
    // and a file that holds the latest slice.
    const std::string live = getPublicHtmlPath() + "/tarnwicklive.mov";
    const std::string video = getPublicHtmlPath() + "/tarnwickvideo.mov";
    const std::string capture = media::Camera::captureFolder();
    stdfs::create_directories(capture);
    write_file(capture + "/old.mov", "left from before");
    open();
    pick("long.mov");
    EXPECT_FALSE(stdfs::exists(capture + "/old.mov")) << "the capture folder is emptied first";
    EXPECT_TRUE(screen->liveTimersRunning());

    // Half a second is enough for the link but comes well before the first slice at ten seconds.
    driver.advance(500);
    std::error_code ec;
    EXPECT_EQ(stdfs::read_symlink(live, ec).string(), capture + "/long.mov");

    struct Tick {
        int64_t at;
        char slice; // the byte the slice holds
        const char *why;
    } ticks[] = {{10000, 1, "the first slice"}, {20000, 2, "the next slice"}, {30000, 3, "and the next"}};
    // The clock already stands at 500 ms, so the first advance is 9,500 and the following ones
    // 10,000.
    int64_t now = 500;
    for (const auto &t : ticks) {
        driver.advance(t.at - now);
        now = t.at;
        const std::string got = read_file(video);
        // The whole file is compared, so a new slice must replace the one before it and not be
        // added to it.
        EXPECT_EQ(got, std::string(10240, t.slice)) << t.why;
    }
    // The movie ends (334 steps), the camera closes: no more slices.
    driver.advance(5000);
    ASSERT_FALSE(screen->movieFilePath().empty());
    EXPECT_FALSE(screen->liveTimersRunning());
    // Both files are deleted by hand so that a timer still running would give itself away by
    // making them again. Thirty seconds cover three slice periods.
    stdfs::remove(video);
    stdfs::remove(live);
    driver.advance(30000);
    EXPECT_FALSE(stdfs::exists(video));
    EXPECT_FALSE(stdfs::exists(live, ec));
    // Cancelling the movie sheet clears the way for the next pick on the same screen.
    driver.sheet(2)->clickButton(2);
    driver.settle();

    // A new capture run slices its movie from the start again; leaving the
    // screen stops the timers.
    pick("long.mov");
    driver.advance(10000);
    // The first block again: the slice position belongs to one capture run and does not carry over
    // from the last.
    EXPECT_EQ(read_file(video), std::string(10240, 1));
    screen->viewWillDisappear(false);
    EXPECT_FALSE(screen->liveTimersRunning());
}

TEST_F(CameraFixture, NoFolderNoCamera) {
    // The source folder is cleared before open() so that the screen is built without a camera.
    media::Camera::shared().setSourceFolder("");
    open();
    auto *button = driver.findAs<Button>("cameraButtonImageView");
    ASSERT_TRUE(button);
    EXPECT_FALSE(button->enabled);
    auto *label = driver.findAs<Label>("cameraButtonLabel");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text.get(), tarn::localized("NoCameraSource")) << "the screen says why the button is off";
    // The start is also called directly, past the disabled button. It must refuse and must not
    // leave the live timers running.
    EXPECT_FALSE(screen->startTakePhotoFromViewController(screen.get(), screen));
    EXPECT_FALSE(screen->startTakePhotoFromViewController(nullptr, screen));
    EXPECT_FALSE(screen->liveTimersRunning());
}

// The screen turns: turned, each start button stands in the middle of its
// half of the wider screen with its label under it, the picture area fills
// what is above the toolbar, and a popover open from the toolbar or the
// library button stays beside what it came from, off the toolbar and the
// navigation bar.
TEST_F(CameraFixture, TurnedScreenIsLaidOutForItsTurnedSize) {
    using platform::Idiom;
    struct Row {
        Idiom idiom;
        const char *opens; // the popover's anchor tapped before the turn; nullptr: none
        const char *why;
    } rows[] = {
        {Idiom::Phone, nullptr, "phone"},
        {Idiom::Tablet, nullptr, "tablet"},
        {Idiom::Tablet, "toolbar", "tablet with the picture-size popover open"},
        {Idiom::Tablet, "photoButtonImageView", "tablet with the library popover open"},
    };
    stdfs::create_directories(home.file("DCIM"));
    // The views have different parents, so their frames cannot be compared directly. This puts
    // them all into window coordinates.
    auto inWindow = [](View &v) {
        const platform::ui::Point at = v.convertToWindow({0, 0});
        return Rect(at.x, at.y, v.frame().width(), v.frame().height());
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        // The idiom is set before the screen is opened, and the application is reset in between so
        // that nothing laid out for the previous idiom remains.
        platform::Device::current().setIdiom(row.idiom);
        Application::shared().reset();
        open();
        if (row.opens) {
            if (std::string(row.opens) == "toolbar") ASSERT_TRUE(driver.tapIndex("toolbar", 0));
            else ASSERT_TRUE(driver.tap(row.opens));
            // Exactly one popover must be up before the turn, or the checks on its place
            // afterwards would have nothing to look at.
            ASSERT_EQ(Application::shared().popovers().size(), 1u);
        }
        ASSERT_TRUE(driver.rotate(Orientation::LandscapeLeft));
        const Rect window = Application::shared().window()->bounds();
        ASSERT_GT(window.width(), window.height());
        EXPECT_EQ(screen->view()->frame().width(), window.width());

        const char *const parts[][2] = {{"cameraButtonImageView", "cameraButtonLabel"},
                                        {"photoButtonImageView", "selectPictureButtonLabel"}};
        for (int half = 0; half < 2; ++half) {
            // Found in the screen's own views: a driver looks in the
            // popover on top.
            auto button = viewForKey<View>(*screen->view(), parts[half][0]);
            auto label = viewForKey<View>(*screen->view(), parts[half][1]);
            ASSERT_TRUE(button && label);
            const Rect b = inWindow(*button), l = inWindow(*label);
            // The centres of the halves lie at one quarter and three quarters of the width. For a
            // width of 480 that is 120 * 1 = 120 and 120 * 3 = 360.
            const double middle = window.width() / 4 * (2 * half + 1);
            EXPECT_NEAR(b.x() + b.width() / 2, middle, 0.5) << parts[half][0] << " in the middle of its half";
            EXPECT_NEAR(l.x() + l.width() / 2, middle, 0.5) << parts[half][1] << " under its button";
            EXPECT_GE(l.y(), b.y() + b.height());
        }
        auto bar = viewForKey<Toolbar>(*screen->view(), "toolbar");
        ASSERT_NE(bar, nullptr);
        const Rect toolbar = inWindow(*bar);
        EXPECT_EQ(toolbar.y() + toolbar.height(), window.height());
        // Hidden until a picture is picked; a driver finds only what shows.
        auto pictureView = viewForKey<View>(*screen->view(), "cameraImageView");
        ASSERT_NE(pictureView, nullptr);
        const Rect picture = inWindow(*pictureView);
        EXPECT_EQ(picture.width(), window.width());
        EXPECT_EQ(picture.y() + picture.height(), toolbar.y()) << "the picture area ends at the toolbar";

        if (row.opens) {
            const Rect p = Application::shared().popovers().front()->frame();
            EXPECT_TRUE(p.x() >= 0 && p.y() >= 0 && p.x() + p.width() <= window.width() &&
                        p.y() + p.height() <= window.height())
                << "inside the screen: " << p.x() << "," << p.y() << " " << p.width() << "x" << p.height();
            auto anchor = viewForKey<View>(*screen->view(), row.opens);
            ASSERT_NE(anchor, nullptr);
            const Rect from = inWindow(*anchor);
            // The screen's own view begins where the navigation bar ends, so its top edge in the
            // window serves as the bar's bottom edge.
            const double navBottom = screen->view()->convertToWindow({0, 0}).y;
            // The popover may lie wholly above or wholly below its anchor. Either is right, but
            // the two must not overlap vertically.
            EXPECT_TRUE(p.y() + p.height() <= from.y() || p.y() >= from.y() + from.height())
                << "beside what it came from, not over it: " << p.y() << "+" << p.height() << " against " << from.y()
                << "+" << from.height();
            EXPECT_GE(p.y(), navBottom) << "off the navigation bar";
            EXPECT_LE(p.y() + p.height(), toolbar.y()) << "off the toolbar";
            // The popover is closed before the screen turns back, so that the next row starts
            // without one.
            ASSERT_TRUE(driver.tapOutsidePopover());
        }
        ASSERT_TRUE(driver.rotate(Orientation::Portrait));
    }
    // The idiom belongs to the one shared device, so it is put back for the tests that follow.
    platform::Device::current().setIdiom(Idiom::Phone);
}

// Pushed as the main screen pushes it, the camera keeps its picture-size bar
// inside its own view and the window, upright and turned; the bar's button
// opens the size screen, which stores the row chosen and closes again.
TEST_F(CameraFixture, PictureSizeBarIsOnScreenAndItsScreenClosesWithTheChoice) {
    using platform::Idiom;
    struct Row {
        Idiom idiom;
        Orientation orientation;
        // Doubles as the expected setting, because the picker's row index is stored as it is. The
        // values differ from the 2 set at the start of each row, so a choice that was not stored
        // is noticed.
        int sizeRow; // -1: the bar only
        bool byOK;   // closed by its OK button, else by a tap beside the popover
        const char *why;
    } rows[] = {
        {Idiom::Phone, Orientation::Portrait, 3, true, "phone: a modal screen closed by its OK button"},
        {Idiom::Tablet, Orientation::Portrait, 5, false, "tablet: a popover closed by a tap beside it"},
        {Idiom::Tablet, Orientation::Portrait, 4, true, "tablet: a popover turned with the screen, closed by its OK button"},
        {Idiom::Phone, Orientation::LandscapeLeft, -1, false, "turned: the bar follows the view's new bottom edge"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        platform::Device::current().setIdiom(row.idiom);
        Application::shared().reset();
        Settings::shared().setInteger(photosize_preferenceKey, 2);
        screen = std::static_pointer_cast<PlimsyViewController>(makeScreen("PlimsyViewController"));
        ASSERT_TRUE(screen);
        // Unlike open(), this goes through the fixture's show(), so that the bar is measured in
        // the place the screen has when another screen pushes it.
        show(screen);
        if (row.orientation != Orientation::Portrait) {
            ASSERT_TRUE(driver.rotate(row.orientation));
        }

        auto *bar = driver.findAs<Toolbar>("toolbar");
        ASSERT_NE(bar, nullptr);
        const Rect view = screen->view()->bounds();
        EXPECT_EQ(bar->frame().y() + bar->frame().height(), view.height()) << "along the view's bottom edge";
        EXPECT_EQ(bar->frame().width(), view.width());
        const Rect window = Application::shared().window()->bounds();
        // Being at the bottom of the view is not enough: if the view itself reached beyond the
        // window, the bar would be out of sight. Its edges are therefore checked in window
        // coordinates too.
        const platform::ui::Point top = bar->convertToWindow({0, 0});
        const platform::ui::Point bottom = bar->convertToWindow({0, bar->frame().height()});
        EXPECT_GE(top.y, 0);
        EXPECT_LE(bottom.y, window.height()) << "inside the window";
        if (row.sizeRow < 0) {
            // Turned back before the row is left, since continue skips the rest and the next row
            // expects an upright screen.
            ASSERT_TRUE(driver.rotate(Orientation::Portrait));
            continue;
        }

        ASSERT_TRUE(driver.tapIndex("toolbar", 0));
        if (row.idiom == Idiom::Phone) {
            ASSERT_NE(dynamic_cast<ImageSettingViewController *>(screen->modalViewController()), nullptr);
            ASSERT_TRUE(driver.tapIndex("pickerView", row.sizeRow));
            ASSERT_TRUE(driver.tap("closeButton"));
            // Closing takes time on the manual clock, so it is moved on before the modal screen is
            // expected to be gone.
            driver.advance(2000);
            EXPECT_EQ(screen->modalViewController(), nullptr) << "closed by its delegate";
        } else {
            ASSERT_EQ(Application::shared().popovers().size(), 1u);
            // Laid out in the popover: every part of the screen inside it.
            const auto &popover = *Application::shared().popovers().front();
            const Rect inside = popover.content()->view()->bounds();
            // The content must have taken the popover's width. Still laid out for the full screen,
            // its parts would stick out and fail the loop below.
            EXPECT_EQ(inside.width(), popover.frame().width());
            for (const auto &part : popover.content()->view()->subviews()) {
                const Rect f = part->frame();
                EXPECT_TRUE(f.x() >= 0 && f.y() >= 0 && f.x() + f.width() <= inside.width() &&
                            f.y() + f.height() <= inside.height())
                    << part->accessibilityKey.get() << " at " << f.x() << "," << f.y() << " " << f.width() << "x"
                    << f.height() << " in " << inside.width() << "x" << inside.height();
            }
            if (row.byOK) {
                // Turned while open, it stays inside the screen.
                ASSERT_TRUE(driver.rotate(Orientation::LandscapeLeft));
                // The popover is held by reference, so its frame is read afresh here, after the
                // turn. It must fit the new window.
                const Rect w = Application::shared().window()->bounds(), p = popover.frame();
                EXPECT_TRUE(p.x() >= 0 && p.y() >= 0 && p.x() + p.width() <= w.width() && p.y() + p.height() <= w.height())
                    << "turned: at " << p.x() << "," << p.y() << " " << p.width() << "x" << p.height() << " in "
                    << w.width() << "x" << w.height();
                // The content has to move with the popover's frame, or the taps that follow would
                // miss it.
                EXPECT_EQ(popover.content()->view()->frame().y(), p.y());
            }
            // In one tablet row the choice is made and the popover is closed by a tap beside it,
            // so the setting must be kept without the OK button.
            ASSERT_TRUE(driver.tapIndex("pickerView", row.sizeRow));
            if (row.byOK) ASSERT_TRUE(driver.tap("closeButton"));
            else ASSERT_TRUE(driver.tapOutsidePopover());
            EXPECT_TRUE(Application::shared().popovers().empty());
        }
        EXPECT_EQ(Settings::shared().integerForKey(photosize_preferenceKey), row.sizeRow) << "the choice is kept";
        EXPECT_EQ(Application::shared().topViewController(), screen.get()) << "the camera is on top again";
    }
    platform::Device::current().setIdiom(Idiom::Phone);
}

} // namespace

// The screen's own upload to another device, against the scripted server:
// a picture the other device took is dropped, one it refused stays pending
// with "Error", and leaving the screen cancels the upload so its answer is
// never heard.
TEST_F(CameraFixture, UploadToAnotherDeviceKeepsThePictureUnlessItWasTaken) {
    const std::string server = std::string(TARN_SOURCE_DIR) + "/tools/http_double/http_double.py";
    struct Row {
        // What the server will answer. 201 must count as taken and 500 as refused. In the last row
        // the answer is a success too, so the missing alert can only come from leaving the screen.
        int status;
        bool leave; // the screen goes before the answer is heard
        bool kept;
        const char *alertTitle;
        const char *reason;
    } rows[] = {
        {201, false, false, "Success", "received"},
        {500, false, true, "Error", "refused by the other device"},
        {200, true, false, "", "left while it ran: nothing is reported"},
    };
    // The upload is aimed at this machine, and the node name and folder must match the route given
    // to the server below.
    Settings::shared().setString(plimsy_server_preferenceKey, "127.0.0.1");
    Settings::shared().setString(plimsy_nodename_preferenceKey, "other");
    Settings::shared().setString(plimsy_directory_preferenceKey, "public_html/photos");
    Settings::shared().setString(plimsy_email_preferenceKey, "me@example.com");
    Settings::shared().setString(plimsy_password_preferenceKey, "pw");
    for (const auto &row : rows) {
        TempDir dir;
        JsonPeer peer(server, dir.path,
                      nlohmann::json{{"routes", {{"/other/public_html/photos/", {{"status", row.status}, {"body", "x"}}}}}});
        ASSERT_TRUE(peer.ok()) << row.reason;
        // The port is known only once the server reports that it is ready, so it is set before the
        // screen starts an upload.
        PhotoUpload::defaultPort = peer.ready().value("port", 0);
        makeJpeg(script, source + "/shot.jpg", 300, 200, 1);
        open();
        pick("shot.jpg");
        screen->savePictureButton();
        driver.sheet(1)->clickButton(1);
        driver.settle();
        // The picture went out as one form upload.
        const nlohmann::json request = peer.wait("request");
        EXPECT_EQ(request.value("content_type", "").rfind("multipart/form-data", 0), 0u) << row.reason;
        EXPECT_GT(request.value("body_size", 0), 1000) << row.reason;
        if (row.leave) {
            screen->viewWillDisappear(false);
        }
        std::string title;
        // Up to 300 turns: about 6 seconds at 20 ms where an alert is expected, and about 0.6
        // seconds at 2 ms where none may come and the loop runs its full length.
        for (int i = 0; i < 300 && title.empty(); ++i) {
            // The upload's answer is heard on the main loop, so the loop has to be turned here for
            // the end alert to appear.
            platform::RunLoop::main().runUntilIdle();
            // The end alert, not the progress alert still up while it runs.
            if (auto *a = Application::shared().topAlert(); a && a->title != localized("Sending")) title = a->title;
            if (title.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(row.leave ? 2 : 20));
        }
        // An empty expected title means that no alert may have appeared. Testing its first
        // character keeps the empty text from being looked up as a localized string.
        EXPECT_EQ(title, *row.alertTitle ? localized(row.alertTitle) : "") << row.reason;
        // A refused picture stays for another try. A picture that was taken, or whose screen was
        // left, is no longer pending.
        EXPECT_EQ(screen->hasPendingPicture(), row.kept) << row.reason;
        EXPECT_FALSE(screen->alerts().progressAlert) << row.reason;
        Application::shared().reset();
        screen.reset();
    }
    // The default port is shared by all uploads, so the usual value is restored after the last
    // server.
    PhotoUpload::defaultPort = PhotoUpload::kPort;
}

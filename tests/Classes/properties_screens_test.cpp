// The properties screens driven as a finger would: their rows and buttons,
// the size text at the unit boundaries, "Play" by kind (the movie player
// over the window until its finished notification), "Send", and the file
// properties screen the viewers open with its "Done".

#include "Classes/ClientFile/ImageFileViewController.h"
#include "Classes/ClientFile/PropertiesScreens.h"
#include "Classes/ClientFile/TextFileViewController.h"
#include "Classes/ClientFile/WebViewController.h"
#include "Classes/ServedPaths.h"
#include "platform/core/Device.h"
#include "platform/core/NotificationCenter.h"
#include "platform/media/MoviePlayer.h"
#include "tests/Classes/viewer_fixture.h"

#include <algorithm>
#include <filesystem>

using namespace platform::ui;
using namespace tarn;

namespace {

// The fixture adds shortcuts for opening, reading and looking up to the viewer tests' base, whose
// files, driver and nav every test below works through.
struct Properties : ViewerScreen {
    void TearDown() override {
        // The idiom belongs to the shared current device, so the tablet test would leak into later
        // tests. Resetting it here and not at that test's end also covers an ASSERT that leaves
        // the test early, since googletest still runs TearDown.
        platform::Device::current().setIdiom(platform::Idiom::Phone);
        ViewerScreen::TearDown();
    }
    // The check is an EXPECT because a failing ASSERT returns without a value and so does not
    // compile in a function that returns one.
    std::shared_ptr<PropertiesViewController> open(const std::string &path) {
        auto screen = std::dynamic_pointer_cast<PropertiesViewController>(makePropertiesScreen(path));
        EXPECT_NE(screen, nullptr);
        push(screen);
        return screen;
    }
    // Compares whole strings, so a longer text doesn't count: "Send the file" on screen does not
    // satisfy shows("Send").
    bool shows(const std::string &text) const {
        auto texts = driver.visibleTexts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // Looks the view up afresh on each call, so a null answer means no movie is on screen now. The
    // tests call it again after a movie ends rather than reuse an earlier pointer.
    MovieView *movie() const { return driver.findAs<MovieView>("moviePlayer"); }
};

} // namespace

TEST_F(Properties, EachScreenShowsItsFourRowsAndButtons) {
    files.write("song.mp3", "ID3");
    struct Row {
        const char *why;
        // Both factories are wrapped to return the base pointer, so that one loop can drive two
        // different screen classes.
        std::function<std::shared_ptr<ViewController>(const std::string &)> make;
        std::vector<std::string> texts;
    };
    const Row rows[] = {
        {"the file list's screen: Play and Send", [](const std::string &p) { return makePropertiesScreen(p); },
         {"View the file", "Play", "You can play or view this file.", "Send the file", "Send",
          "You can send this file by mail or to a paired phone."}},
        {"the viewers' screen: Send and Tweet",
         [](const std::string &p) { return makeFilePropertiesScreen(p, {}, 0); },
         {"Send the file", "Send", "You can send this file by mail or to a paired phone.", "Tweet",
          "You can tweet a link to this file."}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        auto screen = row.make(files.file("song.mp3"));
        ASSERT_NE(screen, nullptr);
        push(screen);
        EXPECT_EQ(screen->title.get(), "Properties");
        for (const auto &t : row.texts) EXPECT_TRUE(shows(t)) << t;
        EXPECT_FALSE(shows("Rename")) << "the rename button is made but in no row";
        // Both screens show the "Send" texts, so the first must be gone before the second is
        // checked, or its leftovers could satisfy the second row.
        nav->popViewController(false);
        driver.settle();
    }
}

TEST_F(Properties, TheHeaderGivesTheNameAndTheSizeInItsUnit) {
    struct Row {
        int64_t bytes;
        const char *expected;
        const char *why;
    };
    // Each unit begins strictly above its boundary. 1024 bytes stay "1024 B", while 1025 / 1024 =
    // 1.001 gives "1.0 KB"; likewise 1048576 / 1024 gives "1024.0 KB", and one byte more moves on
    // to "1.0 MB".
    const Row rows[] = {
        {0, "Size: 0 B", "an empty file"},
        {1024, "Size: 1024 B", "exactly a kilobyte is still counted in bytes"},
        {1025, "Size: 1.0 KB", "above a kilobyte"},
        {1536, "Size: 1.5 KB", "a kilobyte and a half"},
        {1048576, "Size: 1024.0 KB", "exactly a megabyte is still counted in kilobytes"},
        {1048577, "Size: 1.0 MB", "above a megabyte"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        const std::string name = "f" + std::to_string(row.bytes) + ".wav";
        // Writes that many real bytes, a little over a megabyte in the last row, so the size comes
        // from a file on disk.
        files.write(name, std::string(static_cast<size_t>(row.bytes), 'x'));
        auto screen = open(files.file(name));
        ASSERT_NE(screen->headerLabel(), nullptr);
        EXPECT_EQ(screen->headerLabel()->text.get(), "File name: " + name + "\n" + row.expected);
        nav->popViewController(false);
        driver.settle();
    }
}

TEST_F(Properties, TheSizeOfALinkIsThatOfItsTargetAndAMissingFileIsEmpty) {
    files.write("target.bin", std::string(2048, 'x'));
    // The first argument is the target, the second the link. The target's 2048 bytes must give
    // 2048 / 1024 = 2.0 KB; the size of the link itself would be the length of the path it holds.
    std::filesystem::create_symlink(files.file("target.bin"), files.file("link.m4a"));
    struct Row {
        const char *name;
        const char *size;
    };
    // gone.mp3 is never written: the screen must still open for it and report zero bytes.
    const Row rows[] = {{"link.m4a", "Size: 2.0 KB"}, {"gone.mp3", "Size: 0 B"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        auto screen = open(files.file(row.name));
        const std::string text = screen->headerLabel()->text;
        // Keeps what follows the first newline, dropping the name line. Without a newline, npos +
        // 1 wraps to 0 and the whole text is compared, which then fails.
        EXPECT_EQ(text.substr(text.find('\n') + 1), row.size);
        nav->popViewController(false);
        driver.settle();
    }
}

TEST_F(Properties, PlayPlaysAMovieOverTheWindowUntilItsFinishedNotification) {
    files.write("clip.mp4", "not really a movie");
    auto screen = open(files.file("clip.mp4"));
    ASSERT_TRUE(driver.tap("Play"));
    ASSERT_NE(screen->moviePlayer(), nullptr);
    EXPECT_TRUE(screen->moviePlayer()->isPlaying());
    EXPECT_EQ(screen->moviePlayer()->contentURL(), "file://" + files.file("clip.mp4"));
    auto *view = movie();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->scalingMode.get(), MovieScalingMode::AspectFill);
    // rfind with position 0 can match at the very start and nowhere else, so this is a "starts
    // with" test. The player keeps the file URL checked above, while the view gets a different
    // address.
    EXPECT_EQ(view->source().rfind("/doc/", 0), 0u) << "served under an id, never by its path";
    EXPECT_EQ(view->source().find(files.path), std::string::npos);

    // Another player's end is not ours.
    platform::NotificationCenter::defaultCenter().post(platform::media::kMoviePlayerPlaybackDidFinishNotification,
                                                       {{"player", screen->moviePlayer()->id() + 1000}});
    // The id posted is ours plus 1000. Settling first gives a screen that ignored the "player"
    // entry the chance to close the movie, so the checks below would catch it.
    driver.settle();
    ASSERT_NE(screen->moviePlayer(), nullptr);
    EXPECT_NE(movie(), nullptr);

    // The end is sent to the movie view itself instead of being posted by hand, so the way from
    // the view to the screen is tested as well.
    Action ended;
    ended.kind = ActionKind::Ended;
    ASSERT_TRUE(driver.act("moviePlayer", ended));
    EXPECT_EQ(screen->moviePlayer(), nullptr);
    EXPECT_EQ(movie(), nullptr);
    EXPECT_EQ(nav->viewControllers().back(), screen) << "the screen stays";
}

TEST_F(Properties, PlayOnATabletPresentsTheFullScreenPlayerThatClosesAtTheEnd) {
    platform::Device::current().setIdiom(platform::Idiom::Tablet);
    files.write("clip.mov", "movie");
    auto screen = open(files.file("clip.mov"));
    ASSERT_TRUE(driver.tap("Play"));
    // On a tablet the player is a view controller on top of the application, where the phone test
    // finds it on the properties screen itself.
    auto *player = dynamic_cast<platform::media::MoviePlayerViewController *>(Application::shared().topViewController());
    ASSERT_NE(player, nullptr);
    EXPECT_TRUE(player->moviePlayer()->isPlaying());
    Action ended;
    ended.kind = ActionKind::Ended;
    ASSERT_TRUE(driver.act("moviePlayer", ended));
    // Gives the dismissal time to finish before the top controller is looked up again.
    driver.advance(1000);
    EXPECT_EQ(dynamic_cast<platform::media::MoviePlayerViewController *>(Application::shared().topViewController()),
              nullptr);
    EXPECT_EQ(movie(), nullptr);
}

TEST_F(Properties, PlayOpensTheViewerOfTheKindAndNothingForOthers) {
    struct Row {
        const char *name;
        std::function<bool(ViewController *)> isExpected; // the screen on top afterwards
    };
    // Every file holds just "x", so the viewer has to be chosen by name. "photo.JPG" shows that
    // upper case is accepted; the last two rows expect the properties screen to stay on top.
    const Row rows[] = {
        {"photo.JPG", [](ViewController *v) { return dynamic_cast<ImageFileViewController *>(v) != nullptr; }},
        {"notes.txt", [](ViewController *v) { return dynamic_cast<TextFileViewController *>(v) != nullptr; }},
        {"paper.pdf", [](ViewController *v) { return dynamic_cast<WebViewController *>(v) != nullptr; }},
        {"archive.zip", [](ViewController *v) { return dynamic_cast<PropertiesViewController *>(v) != nullptr; }},
        {"noextension", [](ViewController *v) { return dynamic_cast<PropertiesViewController *>(v) != nullptr; }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        files.write(row.name, "x");
        auto screen = open(files.file(row.name));
        ASSERT_TRUE(driver.tap("Play"));
        driver.advance(1000);
        EXPECT_TRUE(row.isExpected(nav->viewControllers().back().get()));
        EXPECT_EQ(movie(), nullptr);
        // Rows leave different depths: a photo has its viewer above the properties screen, an
        // archive has the properties screen alone. Popping to the root clears both.
        nav->popToRootViewController(false);
        driver.advance(1000);
    }
}

TEST_F(Properties, SendOffersMailAndAPairedPhoneWithCancelLast) {
    files.write("song.mp3", "x");
    // The served tree made at start holds the Share folder the mailed link goes into.
    std::filesystem::create_directories(getSharePath());
    struct Row {
        const char *why;
        std::function<std::shared_ptr<ViewController>()> make;
        int tag;
    };
    // Each screen gives its sheet its own tag, and the loop uses that tag both to find the sheet
    // and to press its button.
    const Row rows[] = {
        {"the file list's screen", [&] { return makePropertiesScreen(files.file("song.mp3")); }, kPropertiesSendSheetTag},
        {"the viewers' screen", [&] { return makeFilePropertiesScreen(files.file("song.mp3"), {}, 0); },
         kFilePropertiesSendSheetTag},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        push(row.make());
        ASSERT_TRUE(driver.tap("Send"));
        auto *sheet = driver.sheet(row.tag);
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->title, "Send the file");
        // The expected titles go through localized, so they follow the string table; their order
        // matters, because the buttons are pressed by index.
        EXPECT_EQ(sheet->buttonTitles(),
                  (std::vector<std::string>{localized("SendTarnwick"), localized("SendBluetoothFile"), localized("Cancel")}));
        EXPECT_EQ(sheet->cancelButtonIndex(), 2);
        ASSERT_TRUE(driver.alertButton(row.tag, 2));
        EXPECT_TRUE(Application::shared().alerts().empty());
        nav->popToRootViewController(false);
        driver.settle();
    }
}

TEST_F(Properties, TheFilePropertiesScreenPresentedByAViewerClosesWithDone) {
    files.write("a.txt", "x");
    auto viewer = TextFileViewController::create();
    viewer->setTextFile(files.file("a.txt"));
    push(viewer);
    auto props = makeFilePropertiesScreen(files.file("a.txt"), viewer, 1);
    // The factory's result is cast to reach fullPath and prevControllerType. The raw pointer owns
    // nothing; props keeps the screen alive to the end of the test.
    auto *screen = dynamic_cast<FilePropertiesViewController *>(props.get());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->fullPath(), files.file("a.txt"));
    EXPECT_EQ(screen->prevControllerType(), 1);
    // The navigation controller supplies the bar that is tapped below. The top controller is
    // nevertheless expected to be the properties screen inside it, not the wrapper.
    viewer->presentModalViewController(std::make_shared<NavigationController>(props), false);
    driver.settle();
    EXPECT_EQ(Application::shared().topViewController(), screen);
    ASSERT_TRUE(driver.tapIndex("Properties", 1)) << "the bar's Done button";
    driver.advance(1000);
    // Closing must uncover the same viewer object that presented the screen.
    EXPECT_EQ(Application::shared().topViewController(), viewer.get());
}

// The music-folder screen over a real folder: listing and order, sort and
// shuffle by button and by shake, play, next, previous and auto-play to the
// end through the music control's file player on the null sink, the help
// screen, and play-state answers that find the screen gone.

#include "Classes/Audio/PlayMusicViewController.h"
#include "Classes/Media/Shuffle.h"
#include "music_screens_fixture.h"

#include <algorithm>
#include <unistd.h>

using namespace tarn;
using platform::ui::TableView;

namespace {

// Checks a music screen by pressing its buttons and reading back what a user would see or hear.
// Files and tag caches go into the folder before the screen is created, then the tests read row
// titles from the table, button titles from the toolbar and the current file from the music
// control, which lives apart from the screen. Sound takes no real time: advancing the driver's
// clock makes a file end, the music control answers the screen, and auto-play picks the next row
// from that answer. Tests that name a row first sort the list, so that its order is known.
struct FolderScreen : MusicScreens {
    std::shared_ptr<PlayMusicViewController> screen;

    // Files of one second each, then the screen.
    void open(const std::vector<std::string> &names, double seconds = 1.0) {
        // Every name gets real sound data, even notes.txt, so a file missing from the list was
        // left out for its name and not for its content.
        for (auto &n : names) addSound(musicDir + "/" + n, seconds);
        // Must come before create(): with no tag cache the screen starts a rebuild behind an
        // alert. Empty caches also mean that the rows show plain file names.
        writeEmptyTagCache();
        screen = PlayMusicViewController::create();
        push(screen);
    }
    // Reads the titles back from the cells, tag 1 being the title label. A missing cell or label
    // becomes "?" and is not skipped, so positions in the result still match row numbers.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        TableView *table = screen->musicTableView();
        for (int i = 0; i < table->numberOfRows(0); ++i) {
            auto cell = table->cellAt({0, i});
            auto *label = cell ? dynamic_cast<platform::ui::Label *>(cell->contentView()->viewWithTag(1)) : nullptr;
            out.push_back(label ? label->text.get() : "?");
        }
        return out;
    }
    // An empty string means that the music control has no player, which is how the tests recognise
    // silence. Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole string is
    // returned.
    std::string playing() const {
        auto *p = music->audioPlayer();
        if (!p) return "";
        const std::string &path = p->audioFileURL();
        return path.substr(path.rfind('/') + 1);
    }
    // Index 1 is the button that changes between "Play" and "Pause"; the tests use its title as
    // the screen's own idea of the playing state.
    std::vector<std::string> toolbar() const { return itemTitles(screen->toolbar()); }
};

} // namespace

TEST_F(FolderScreen, ListsMusicNamesOnlyWithTheirDetails) {
    open({"a.mp3", "b.m4a", "c.wav", ".d.mp3", "notes.txt", "xmp3"});
    auto listed = rows();
    // The order on opening is not under test here, so the names are sorted before they are
    // compared.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"a.mp3", "b.m4a", "xmp3"}))
        << "mp3 or m4a at the end (no dot needed), hidden names left out";
    auto cell = screen->musicTableView()->cellAt({0, 0});
    ASSERT_NE(cell, nullptr);
    auto *size = dynamic_cast<platform::ui::Label *>(cell->contentView()->viewWithTag(3));
    // 8,000 samples of two bytes are 16,000 bytes, which alone would read 15.6 KB; the header
    // lifts the figure to 15.7. The listed files are alike in length, so it does not matter which
    // one is in row 0.
    EXPECT_EQ(size->text.get(), "15.7 KB") << "one second of 8 kHz mono with its header";
    auto *artist = dynamic_cast<platform::ui::Label *>(cell->contentView()->viewWithTag(2));
    // The date is that of the test run, so only the length of its format, 19 characters, can be
    // compared.
    EXPECT_EQ(artist->text.get().size(), std::string("2026/01/01 00:00:00").size()) << "the modification date";
    EXPECT_EQ(itemTitles(screen->toolbar()), (std::vector<std::string>{"Rewind", "Play", "FastForward", "Refresh"}));
}

// The caches are property lists keyed by file name. They are written by hand and open() is not
// used, because it writes empty ones.
TEST_F(FolderScreen, CachedTitlesAndArtistsWinOverNameAndDate) {
    addSound(musicDir + "/song.mp3", 1);
    write_file(getMusicTagTitleCachePath(),
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>song.mp3</key><string>Title</string></dict></plist>");
    write_file(getMusicTagArtistCachePath(),
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>song.mp3</key><string>Singer</string></dict></plist>");
    screen = PlayMusicViewController::create();
    push(screen);
    auto cell = screen->musicTableView()->cellAt({0, 0});
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(dynamic_cast<platform::ui::Label *>(cell->contentView()->viewWithTag(1))->text.get(), "Title");
    EXPECT_EQ(dynamic_cast<platform::ui::Label *>(cell->contentView()->viewWithTag(2))->text.get(), "Singer");
}

// Both limits are strict: a size equal to 1,024 or 1,048,576 stays in the smaller unit, so
// 1,048,576 bytes read 1024.0 KB. In the last row 104,858 is a tenth of a megabyte rounded up,
// which gives 3.1.
TEST(MusicFileSize, Units) {
    struct Row {
        long long bytes;
        const char *text, *why;
    } rows[] = {
        {0, "0 Bytes", "empty"},
        {1024, "1024 Bytes", "1 KiB is not above 1,024"},
        {1536, "1.5 KB", "kilobytes above 1,024"},
        {1048576, "1024.0 KB", "1 MiB is not above 1,048,576"},
        {3 * 1048576 + 104858, "3.1 MB", "megabytes above"},
    };
    for (auto &r : rows) EXPECT_EQ(musicFileSizeText(r.bytes), r.text) << r.why;
}

TEST_F(FolderScreen, SortIsPlainComparisonAndShuffleReorders) {
    std::vector<std::string> names;
    for (char c = 'a'; c <= 'h'; ++c) names.push_back(std::string(1, c) + ".mp3");
    names.push_back("B.mp3");
    open(names);
    screen->chooseDialog();
    driver.settle();
    auto *sheet = driver.sheet(2);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->buttonTitles(), (std::vector<std::string>{"Sort", "Shuffle", "Cancel"}));
    // The buttons are pressed by index: 0 sorts, 1 shuffles and 2 cancels. The first argument is
    // the number under which the sheet was looked up.
    driver.alertButton(2, 0);
    auto sorted = rows();
    EXPECT_EQ(sorted.front(), "B.mp3") << "upper case sorts first";
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));

    // A fixed seed makes the four shuffles the same on each run, so the test cannot fail by
    // chance.
    seedShuffleGenerator(1);
    std::set<std::vector<std::string>> orders;
    for (int i = 0; i < 4; ++i) {
        screen->chooseDialog();
        driver.settle();
        driver.alertButton(2, 1);
        auto shuffled = rows();
        // The order is stored before the copy is sorted; the sorted copy then shows that no file
        // was lost or doubled.
        orders.insert(shuffled);
        std::sort(shuffled.begin(), shuffled.end());
        EXPECT_EQ(shuffled, sorted) << "the same files";
    }
    // Two different orders among the four are enough; the same order coming up twice is not an
    // error.
    EXPECT_GT(orders.size(), 1u) << "each shuffle makes a new order";
}

// Each axis is judged alone by its size without the sign, and 2.2 itself is not enough. The second
// row shows this: 2.2 on two axes is about 3.1 g taken together, yet no sheet opens.
TEST_F(FolderScreen, AShakeAboveTwoPointTwoGAsksForTheOrder) {
    open({"a.mp3", "b.mp3"});
    auto &accelerometer = platform::Accelerometer::shared();
    EXPECT_TRUE(accelerometer.hasListener());
    EXPECT_DOUBLE_EQ(accelerometer.updateInterval, 0.1);
    struct Row {
        platform::Acceleration a;
        bool sheet;
        const char *why;
    } rows[] = {
        {{2.2, 0, 0}, false, "exactly 2.2 g is not a shake"},
        {{0, -2.2, 2.2}, false, "nor on the other axes"},
        {{0, 0, -2.21}, true, "beyond 2.2 g in either direction"},
        {{0, 2.6, 0}, true, "y"},
        {{3, 0, 0}, true, "x"},
    };
    for (auto &r : rows) {
        // The application keeps a running total, so the count is taken before the report and
        // compared with one more, or with no change.
        const int vibrations = platform::ui::Application::shared().vibrations();
        accelerometer.report(r.a);
        driver.settle();
        EXPECT_EQ(driver.sheet(2) != nullptr, r.sheet) << r.why;
        EXPECT_EQ(platform::ui::Application::shared().vibrations(), vibrations + (r.sheet ? 1 : 0)) << r.why;
        if (!r.sheet) continue;
        // The screen stops listening while its sheet is open, so continued shaking cannot stack
        // sheets. Any way of closing the sheet has to bring the listener back; Cancel is the one
        // tried here.
        EXPECT_FALSE(accelerometer.hasListener()) << "no second sheet while one is up";
        driver.alertButton(2, 2); // Cancel
        EXPECT_TRUE(accelerometer.hasListener()) << r.why << ": listening again after the sheet";
    }
    // A second way to the same sheet, which does not pass an acceleration to the listener.
    driver.shake(); // the device's own shake control
    EXPECT_NE(driver.sheet(2), nullptr);
}

// Auto-play is traced on one-second files: at 1.1 s the second plays, at 2.1 s the third, and at
// 3.1 s nothing. The extra 0.1 s in the first step keeps the later checks clear of the moment when
// one file ends and another starts.
TEST_F(FolderScreen, PlayGoesThroughTheListToItsEnd) {
    open({"1.mp3", "2.mp3", "3.mp3"});
    screen->sortPlayList();
    ASSERT_TRUE(tapItem(screen->toolbar(), "Play"));
    EXPECT_EQ(playing(), "1.mp3");
    EXPECT_TRUE(screen->autoPlay());
    EXPECT_EQ(toolbar()[1], "Pause");
    driver.advance(1100);
    EXPECT_EQ(playing(), "2.mp3");
    EXPECT_EQ(screen->selectedRow(), 1);
    driver.advance(1000);
    EXPECT_EQ(playing(), "3.mp3");
    driver.advance(1000);
    EXPECT_EQ(playing(), "") << "nothing after the last";
    EXPECT_FALSE(screen->autoPlay());
    EXPECT_EQ(toolbar()[1], "Play");
    // Five more seconds would be time for the whole list again, so this shows that play does not
    // wrap round to the first row.
    driver.advance(5000);
    EXPECT_EQ(playing(), "");
}

// A stop by the user and the natural end of a file must be told apart, or the pause would start
// 2.mp3. Auto-play is switched off by the tap, and three seconds are longer than both files
// together.
TEST_F(FolderScreen, UserStopDoesNotStartTheNext) {
    open({"1.mp3", "2.mp3"});
    screen->sortPlayList();
    tapItem(screen->toolbar(), "Play");
    driver.advance(300);
    ASSERT_TRUE(tapItem(screen->toolbar(), "Pause"));
    EXPECT_EQ(playing(), "");
    EXPECT_FALSE(screen->autoPlay());
    EXPECT_EQ(toolbar()[1], "Play");
    driver.advance(3000);
    EXPECT_EQ(playing(), "");
}

// There is no row before the first, so Rewind only stops. The wait afterwards gives the answer to
// that stop time to arrive; with auto-play still on it would be taken for the end of a file.
TEST_F(FolderScreen, RewindOnTheFirstRowStopsAndStartsNothing) {
    open({"1.mp3", "2.mp3"});
    screen->sortPlayList();
    tapItem(screen->toolbar(), "Play");
    ASSERT_EQ(playing(), "1.mp3");
    tapItem(screen->toolbar(), "Rewind");
    EXPECT_EQ(playing(), "");
    EXPECT_EQ(toolbar()[1], "Play");
    driver.advance(3000);
    EXPECT_EQ(playing(), "") << "the stop's answer does not auto-play";
}

// The files last five seconds, so none ends by itself between the taps. Selection moves even
// without play, as the steps show: 0 to 1, 1 to 2, a stop on row 2, then back to 1.
TEST_F(FolderScreen, NextAndPreviousMoveAndPlay) {
    open({"1.mp3", "2.mp3", "3.mp3"}, 5);
    screen->sortPlayList();
    tapItem(screen->toolbar(), "FastForward");
    EXPECT_EQ(playing(), "2.mp3") << "no selection: from row 0 to row 1";
    tapItem(screen->toolbar(), "FastForward");
    EXPECT_EQ(playing(), "3.mp3");
    tapItem(screen->toolbar(), "FastForward");
    EXPECT_EQ(playing(), "") << "on the last row: stop only";
    tapItem(screen->toolbar(), "Rewind");
    // Rewind reaches 2.mp3 only because the stop on the last row left row 2 selected.
    EXPECT_EQ(playing(), "2.mp3");
    driver.advance(5100);
    EXPECT_EQ(playing(), "3.mp3") << "auto-play goes on from the row played";
}

// The tap replaces the first file in mid-play. Its stop must not count as an end, and auto-play
// must continue from the tapped row, so 3.mp3 follows.
TEST_F(FolderScreen, TappedRowReplacesThePlayingFileAndItsNextFollows) {
    open({"1.mp3", "2.mp3", "3.mp3"});
    screen->sortPlayList();
    tapItem(screen->toolbar(), "Play");
    ASSERT_EQ(playing(), "1.mp3");
    ASSERT_TRUE(driver.selectRow("2.mp3"));
    EXPECT_EQ(playing(), "2.mp3");
    driver.advance(1100);
    EXPECT_EQ(playing(), "3.mp3");
}

// Playback belongs to the music control and can be older than the screen, which therefore has to
// take its button title from the control when it opens and not assume silence.
TEST_F(FolderScreen, OpenedWhileAFilePlaysShowsPauseAndPlayStops) {
    addSound(musicDir + "/long.mp3", 30);
    music->playMusicFile(musicDir + "/long.mp3");
    open({"a.mp3"});
    EXPECT_EQ(toolbar()[1], "Pause");
    tapItem(screen->toolbar(), "Pause");
    EXPECT_EQ(playing(), "");
    EXPECT_EQ(toolbar()[1], "Play");
}

// Auto-play is a chain in which the end of one file starts the next. A file that cannot start has
// no end to report, so the chain breaks there and 3.mp3 is not reached.
TEST_F(FolderScreen, UnplayableFileEndsAutoPlayThere) {
    open({"1.mp3"});
    write_file(musicDir + "/2.mp3", "not sound");
    addSound(musicDir + "/3.mp3", 1);
    screen->sortPlayList();
    tapItem(screen->toolbar(), "Play");
    driver.advance(1100);
    EXPECT_EQ(playing(), "") << "2.mp3 cannot play, and no answer follows";
    driver.advance(3000);
    EXPECT_EQ(playing(), "");
}

// With no rows there is no valid index, so the three buttons must do nothing instead of reaching
// into an empty list. The alert is closed first because it lies over the toolbar.
TEST_F(FolderScreen, EmptyFolderSaysSoAndPlaysNothing) {
    open({});
    auto *alert = platform::ui::Application::shared().topAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title, "Error");
    alert->clickButton(0);
    driver.settle();
    tapItem(screen->toolbar(), "Play");
    tapItem(screen->toolbar(), "FastForward");
    tapItem(screen->toolbar(), "Rewind");
    EXPECT_EQ(playing(), "");
}

// open() is avoided here since it would write the caches whose absence starts the rebuild.
TEST_F(FolderScreen, MissingTagCacheIsRebuiltBehindAWaitingAlert) {
    addSound(musicDir + "/a.mp3", 1);
    screen = PlayMusicViewController::create();
    push(screen);
    auto *alert = platform::ui::Application::shared().topAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title, "Refreshing song list");
    // Polls in real time for up to about four seconds until the title cache exists. The second
    // loop also settles the driver, so that the end of the rebuild can reach the screen and close
    // the alert; both are bounded, so a rebuild that never ends fails the test and does not hang
    // it.
    for (int i = 0; i < 2000 && ::access(getMusicTagTitleCachePath().c_str(), F_OK) != 0; ++i) ::usleep(2000);
    for (int i = 0; i < 2000 && platform::ui::Application::shared().topAlert(); ++i) {
        driver.settle();
        ::usleep(2000);
    }
    EXPECT_EQ(platform::ui::Application::shared().topAlert(), nullptr) << "closed when the rebuild is done";
}

// Leaving the screen does not stop the sound, so the end of the file is reported when nobody is
// there to hear it.
TEST_F(FolderScreen, AnswersAfterTheScreenHasGoneTouchNothing) {
    open({"1.mp3", "2.mp3"});
    tapItem(screen->toolbar(), "Play");
    nav->popViewController(false);
    driver.settle();
    std::weak_ptr<PlayMusicViewController> weak = screen;
    screen.reset();
    // The navigation stack and the fixture have both let go, so an expired pointer shows that
    // neither the music control nor the accelerometer keeps the screen alive.
    EXPECT_TRUE(weak.expired());
    driver.advance(3000);
    EXPECT_EQ(playing(), "") << "the file ended; no screen started another";
    EXPECT_FALSE(platform::Accelerometer::shared().hasListener());
}

TEST_F(FolderScreen, HelpScreenShowsThePageAndOpensTheFolder) {
    auto help = makeScreen("CautionMusicFolderViewController");
    auto *caution = dynamic_cast<CautionMusicFolderViewController *>(help.get());
    ASSERT_NE(caution, nullptr);
    EXPECT_EQ(caution->filePath(), musicDir);
    push(help);
    ASSERT_NE(caution->webView(), nullptr);
    // Text loaded from a string has no address of its own, so the page reports about:blank.
    EXPECT_EQ(caution->webView()->url(), "about:blank") << "the help text, loaded as a string";
    auto right = help->navigationItem.rightBarButtonItem.get();
    ASSERT_NE(right, nullptr);
    right->action(); // the file list opens when its screen exists
    driver.settle();
}

// A picture name is built from the theme in two digits, the place of the row, "Selected" where it
// applies and "-iPad" on a tablet: theme 3, row 1 of 3 gives 03_middleRow.png. Two cases leave the
// pattern and need their own rows, the only row of a table and the last selected row of theme 2,
// which have no tablet suffix.
TEST(MusicRowTheme, PicturesByPlaceThemeAndDevice) {
    struct Row {
        int theme, row, count;
        bool tablet;
        const char *background, *selected, *why;
    } rows[] = {
        {0, 0, 3, false, "", "", "no theme: plain rows"},
        {1, 0, 1, false, "01_topAndBottomRow.png", "01_topAndBottomRowSelected.png", "the only row"},
        {1, 0, 1, true, "01_topAndBottomRow.png", "01_topAndBottomRowSelected.png", "the only row is alike on a tablet"},
        {3, 0, 3, false, "03_topRow.png", "03_topRowSelected.png", "first"},
        {3, 1, 3, false, "03_middleRow.png", "03_middleRowSelected.png", "between"},
        {3, 2, 3, false, "03_bottomRow.png", "03_bottomRowSelected.png", "last"},
        {1, 0, 3, true, "01_topRow-iPad.png", "01_topRowSelected-iPad.png", "tablet rows"},
        {2, 2, 3, true, "02_bottomRow-iPad.png", "02_bottomRowSelected.png", "theme 2's last selected row on both"},
    };
    for (const auto &r : rows) {
        // The theme is a global that applyThemeRowPictures() reads, so it is set before the call
        // and put back to 0 after the loop for the tests that follow.
        gThemeItem = r.theme;
        platform::ui::TableViewCell cell(platform::ui::Rect(0, 0, 320, 60), "x");
        applyThemeRowPictures(cell, r.row, r.count, r.tablet);
        EXPECT_EQ(cell.backgroundPicture.get(), r.background) << r.why;
        EXPECT_EQ(cell.selectedBackgroundPicture.get(), r.selected) << r.why;
    }
    gThemeItem = 0;
}

TEST_F(FolderScreen, LinkedFilesShowInItalicsWithTheTargetsSize) {
    addSound(home.file("elsewhere.wav"), 1);
    // The link's own name ends in mp3 and its target's in wav, so it is listed by the name in the
    // folder and not by what it points to. It has to exist before open() creates the screen.
    ASSERT_EQ(::symlink(home.file("elsewhere.wav").c_str(), (musicDir + "/linked.mp3").c_str()), 0);
    open({"plain.mp3"});
    screen->sortPlayList();
    struct Row {
        int row;
        bool italic;
        // Sorting puts linked.mp3 before plain.mp3, which fixes the link at row 0.
        const char *why;
    } rows[] = {{0, true, "a symbolic link"}, {1, false, "a file"}};
    for (const auto &r : rows) {
        auto cell = screen->musicTableView()->cellAt({0, r.row});
        ASSERT_NE(cell, nullptr);
        auto *title = dynamic_cast<platform::ui::Label *>(cell->contentView()->viewWithTag(1));
        EXPECT_EQ(title->font->italic, r.italic) << r.why;
        // The target holds one second of sound like plain.mp3, so both rows show the same size;
        // the size of the link itself would be just the length of the path it stores.
        EXPECT_EQ(dynamic_cast<platform::ui::Label *>(cell->contentView()->viewWithTag(3))->text.get(), "15.7 KB")
            << r.why << ": sizes through links";
    }
}

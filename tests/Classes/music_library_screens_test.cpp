// The playlist and song screens over a library folder of M3U8 playlists,
// and the music control's library player behind them: rows, the search
// button by language, the order sheet and its setting, play and stop, the
// selection that follows the song now playing.

#include "Classes/Audio/PlayMusicViewController.h"
#include "Classes/Audio/iPodPlayListViewController.h"
#include "Classes/Settings.h"
#include "Classes/SettingsKeys.h"
#include "music_screens_fixture.h"
#include "platform/core/Device.h"
#include "tests/support/run_loop_wait.h"

using namespace tarn;
using platform::media::MusicPlaybackState;

namespace {

// Adds to the base fixture what library playback needs: the setting that turns the library player
// on, English so that titles such as "Play" can be matched, and four short sounds for the
// playlists to name. The playlists themselves are left to each test, because some need none.
struct LibraryScreens : MusicScreens {
    void SetUp() override {
        // Goes first because it fills libraryDir, which the sounds below are written to, and opens
        // the preferences in the private home.
        MusicScreens::SetUp();
        Settings::shared().setBool(use_iPodPlayerKey, true);
        platform::Device::current().setPreferredLanguage("en");
        // Two seconds is a length the tests count on: advancing the clock by 2100 ms moves on by
        // one song.
        for (auto name : {"one", "two", "three", "four"}) addSound(libraryDir + "/" + name + ".wav", 2);
    }
    void playlist(const std::string &file, const std::string &text) { write_file(libraryDir + "/" + file, text); }
    void threePlaylists() {
        playlist("1.m3u8", "#PLAYLIST:Road\n#EXTINF:2,Band - First\none.wav\n#EXTINF:2,Band - Second\ntwo.wav\n"
                           "#EXTINF:2,Band - Third\nthree.wav\n");
        playlist("2.m3u8", "#PLAYLIST:Quiet\nfour.wav\n");
        playlist("3.m3u8", "#PLAYLIST:Twins\n#EXTINF:2,A - Same\none.wav\n#EXTINF:2,B - Same\ntwo.wav\n");
    }
    std::shared_ptr<iPodPlayListViewController> openPlaylists() {
        auto screen = std::dynamic_pointer_cast<iPodPlayListViewController>(makeScreen("iPodPlayListViewController"));
        EXPECT_NE(screen, nullptr);
        push(screen);
        waitForLibrary();
        return screen;
    }
    // The library is read on a worker; its answer comes on the main loop.
    void waitForLibrary() {
        EXPECT_TRUE(pumpUntil([this] { return !music->library().loading(); }));
    }
    // The name goes to the screen, which lists that playlist, and to the music control, which
    // queues it on play. They are separate values, and a test may change the control's alone to
    // play a song the screen does not list.
    std::shared_ptr<iPodSongListViewController> openSongs(const std::string &name) {
        auto screen = iPodSongListViewController::create();
        screen->setPlayListNameString(name);
        music->setPlayListNameString(name);
        push(screen);
        waitForLibrary();
        return screen;
    }
    // A row without a cell, or a cell without a label of that tag, gives "?", so the comparison
    // fails with a readable value and no null is followed. In song rows tag 1 is the title, 2 the
    // album and artist, 3 the duration.
    static std::string label(platform::ui::TableView &table, int row, int tag) {
        auto cell = table.cellAt({0, row});
        auto *l = cell ? dynamic_cast<platform::ui::Label *>(cell->contentView()->viewWithTag(tag)) : nullptr;
        return l ? l->text.get() : "?";
    }
    platform::ui::TableView *table() { return driver.findAs<platform::ui::TableView>("playListTableView"); }
    platform::ui::TableView *songTable() { return driver.findAs<platform::ui::TableView>("songListTable"); }
};

} // namespace

TEST_F(LibraryScreens, ASkippedPlaylistIsNamedUnderTheListWithTheReason) {
    threePlaylists();
    // One byte past the limit: 4 << 20 is 4194304, so the file holds 4194305 bytes.
    playlist("0-huge.m3u8", std::string((4 << 20) + 1, '#'));
    auto screen = openPlaylists();
    ASSERT_NE(table(), nullptr);
    // Three playlists plus the music folder row; the skipped file takes no row of its own.
    EXPECT_EQ(table()->numberOfRows(0), 4) << "the other playlists are shown";
    EXPECT_EQ(screen->titleForFooter(*table(), 0),
              "The playlist file 0-huge.m3u8 was skipped: it is larger than 4 MiB.");
}

TEST_F(LibraryScreens, ThreePlaylistsAndTheMusicFolderRow) {
    threePlaylists();
    auto screen = openPlaylists();
    ASSERT_NE(table(), nullptr);
    ASSERT_EQ(table()->numberOfRows(0), 4);
    // Rows follow the file names, 1.m3u8 to 3.m3u8, and show the #PLAYLIST names. Sorted by title,
    // "Quiet" would have come before "Road".
    EXPECT_EQ(label(*table(), 0, 1), "Road");
    EXPECT_EQ(label(*table(), 2, 1), "Twins");
    EXPECT_EQ(label(*table(), 3, 1), "Music folder");
    ASSERT_TRUE(driver.selectRow("Music folder"));
    EXPECT_NE(dynamic_cast<PlayMusicViewController *>(nav->topViewController()), nullptr);
    if (auto *alert = platform::ui::Application::shared().topAlert()) alert->clickButton(0); // the empty folder's
    driver.settle();
    driver.back();
    ASSERT_TRUE(driver.selectRow("Road"));
    auto *songs = dynamic_cast<iPodSongListViewController *>(nav->topViewController());
    ASSERT_NE(songs, nullptr);
    // The tap must hand the name to both the new screen and the control, or the rows shown and the
    // songs played would come from different playlists.
    EXPECT_EQ(songs->playListName(), "Road");
    EXPECT_EQ(music->playListName(), "Road");
    EXPECT_EQ(songs->title.get(), "Road");
}

TEST_F(LibraryScreens, NoPlaylistsLeavesOneRowToTheMusicFolder) {
    auto screen = openPlaylists();
    ASSERT_EQ(table()->numberOfRows(0), 1);
    table()->selectRow({0, 0});
    driver.settle();
    EXPECT_NE(dynamic_cast<PlayMusicViewController *>(nav->topViewController()), nullptr);
}

TEST_F(LibraryScreens, SearchButtonOnlyForSimplifiedChinese) {
    struct Row {
        const char *language;
        bool search;
    } rows[] = {{"zh-Hans", true}, {"zh-Hant", false}, {"ja", false}, {"en", false}};
    for (auto &r : rows) {
        // The language is set before the screen is made, and view() then loads the screen without
        // pushing it on the stack.
        platform::Device::current().setPreferredLanguage(r.language);
        auto screen = iPodPlayListViewController::create();
        screen->view();
        EXPECT_EQ(screen->navigationItem.rightBarButtonItem.get() != nullptr, r.search) << r.language;
    }
}

TEST_F(LibraryScreens, SongRowsShowTitleAlbumArtistAndDuration) {
    threePlaylists();
    auto songs = openSongs("Road");
    ASSERT_EQ(songs->songlists().size(), 3u);
    EXPECT_EQ(label(*songTable(), 0, 1), "First");
    // The #EXTINF line "Band - First" gives an artist and a title but no album, so the text before
    // the slash is empty.
    EXPECT_EQ(label(*songTable(), 0, 2), " / Band") << "album first, then the artist";
    EXPECT_EQ(label(*songTable(), 0, 3), "00:02");
    // Fractions are cut, not rounded: 245.7 is 4 minutes and 5.7 seconds, shown as 04:05, and
    // 59.99 stays below a minute. There is no hours field, so 3600 shows as 60:00.
    struct Row {
        double seconds;
        const char *text;
    } rows[] = {{245.7, "04:05"}, {0, "00:00"}, {59.99, "00:59"}, {3600, "60:00"}};
    for (auto &r : rows) EXPECT_EQ(songDurationText(r.seconds), r.text) << r.seconds;
    auto missing = openSongs("Gone");
    EXPECT_TRUE(missing->songlists().empty()) << "a playlist renamed or deleted meanwhile";
}

TEST_F(LibraryScreens, OrderSheetStoresTheSetting) {
    threePlaylists();
    auto songs = openSongs("Road");
    // 7 is a value that neither order button stores, so finding it again after Cancel proves that
    // nothing was written.
    Settings::shared().setInteger(play_shufflemodeKey, 7);
    struct Row {
        int button;
        int64_t stored;
        const char *why;
    } rows[] = {{2, 7, "Cancel changes nothing"}, {1, 2, "Shuffle"}, {0, 1, "Default"}};
    // The order of the rows matters. Cancel goes first, while the 7 is still there, and Default
    // goes last, so that the shuffle mode checked after the loop is the one Default left,
    // following a row that had chosen Shuffle.
    for (auto &r : rows) {
        songs->chooseDialog();
        driver.settle();
        auto *sheet = driver.sheet(2);
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->buttonTitles(), (std::vector<std::string>{"Default", "Shuffle", "Cancel"}));
        driver.alertButton(2, r.button);
        EXPECT_EQ(Settings::shared().integerForKey(play_shufflemodeKey), r.stored) << r.why;
    }
    EXPECT_EQ(music->musicPlayer().shuffleMode(), platform::media::MusicShuffleMode::Off) << "Default is in order";
}

TEST_F(LibraryScreens, PlayQueuesOnceTogglesAndFollowsTheSong) {
    threePlaylists();
    auto songs = openSongs("Road");
    EXPECT_EQ(itemTitles(songs->toolbar())[1], "Play");
    tapItem(songs->toolbar(), "Play");
    EXPECT_EQ(music->playlistsQueued(), 1);
    EXPECT_EQ(music->nowPlayingMusicState(), 1);
    EXPECT_EQ(itemTitles(songs->toolbar())[1], "Pause");
    EXPECT_EQ(songs->selectedIndexPathRow(), 0);
    // 2100 ms on the manual clock passes the end of the first two-second song but not of the
    // second, with no real waiting.
    driver.advance(2100);
    EXPECT_EQ(music->nowPlayingItem()->title, "Second");
    EXPECT_EQ(songs->selectedIndexPathRow(), 1) << "the selection follows the song now playing";
    tapItem(songs->toolbar(), "Pause");
    EXPECT_EQ(music->nowPlayingMusicState(), 0);
    EXPECT_EQ(itemTitles(songs->toolbar())[1], "Play");
    tapItem(songs->toolbar(), "Play");
    EXPECT_EQ(music->playlistsQueued(), 1) << "the same playlist is queued once";
    // A new name alone queues nothing. The player is running at this point, so the first
    // playMusic() stops it, and the second starts it, finds the name changed and queues "Quiet",
    // which takes the count from 1 to 2.
    music->setPlayListNameString("Quiet");
    music->playMusic(); // stops
    music->playMusic(); // plays
    EXPECT_EQ(music->playlistsQueued(), 2) << "another name queues the new playlist";
    EXPECT_EQ(music->nowPlayingItem()->title, "four");
}

TEST_F(LibraryScreens, NextPreviousAndTappedSong) {
    threePlaylists();
    auto songs = openSongs("Road");
    ASSERT_TRUE(driver.selectRow("Third"));
    EXPECT_EQ(music->nowPlayingItem()->title, "Third");
    EXPECT_EQ(music->nowPlayingMusicState(), 1);
    EXPECT_EQ(songs->selectedIndexPathRow(), 2);
    // "Third" is index 2, so Rewind goes to index 1 and FastForward comes back to 2.
    tapItem(songs->toolbar(), "Rewind");
    EXPECT_EQ(music->nowPlayingItem()->title, "Second");
    tapItem(songs->toolbar(), "FastForward");
    EXPECT_EQ(music->nowPlayingItem()->title, "Third");
    // "Road" has indexes 0 to 2. "Third" is playing before this call, so the check also shows that
    // a bad index does not leave the earlier song playing.
    music->playMusicItem(9, 0);
    EXPECT_NE(music->nowPlayingMusicState(), 1) << "an index outside the playlist plays nothing";
}

TEST_F(LibraryScreens, SameTitlesSelectTheFirstAndStrangersChangeNothing) {
    threePlaylists();
    auto twins = openSongs("Twins");
    // Both rows are titled "Same" and differ only in artist. The row is found by title from the
    // top, so playing index 1 selects row 0.
    music->playMusicItem(1, 0); // the second "Same"
    EXPECT_EQ(twins->selectedIndexPathRow(), 0) << "the first song of that title";
    driver.back();
    // Going back and dropping this pointer lets the first screen end before the next one opens.
    twins.reset();
    auto road = openSongs("Road");
    // Only the control's name changes, so a song from "Quiet" plays while the screen still lists
    // "Road". That song has no #EXTINF line and takes its title, "four", from its file name.
    music->setPlayListNameString("Quiet");
    music->playMusicItem(0, 0);
    EXPECT_EQ(music->nowPlayingItem()->title, "four");
    EXPECT_EQ(road->selectedIndexPathRow(), 0) << "a song not in the list leaves the selection";
}

TEST_F(LibraryScreens, FileAndLibraryPlayersNeverPlayTogether) {
    threePlaylists();
    addSound(musicDir + "/a.mp3", 5);
    auto songs = openSongs("Road");
    tapItem(songs->toolbar(), "Play");
    ASSERT_EQ(music->nowPlayingMusicState(), 1);
    music->playMusicFile(musicDir + "/a.mp3");
    EXPECT_NE(music->audioPlayer(), nullptr);
    EXPECT_EQ(music->nowPlayingMusicState(), 0) << "a file stops the library player";
    // playMusic() is a toggle. It starts the library player here because playing the file had
    // brought its state to 0; with the state at 1 the same call would have stopped it.
    music->playMusic();
    EXPECT_EQ(music->audioPlayer(), nullptr) << "the library player stops the file";
    EXPECT_EQ(music->nowPlayingMusicState(), 1);
}

// The media library over a folder of M3U8 playlists, and its music player
// on the null sink under a manual clock: queue, order, shuffle, now playing
// and the notifications.

#include "audio_fixtures.h"
#include "platform/core/NotificationCenter.h"
#include "platform/media/MediaLibrary.h"
#include "platform/media/MusicPlayer.h"
#include "tests/support/temp_dir.h"

#include <algorithm>

using namespace platform::media;
using platform::ManualClock;
using platform::RunLoop;

TEST(M3u8, LinesDirectivesAndLineEnds) {
    struct Row {
        std::string text;
        std::string name;
        std::vector<std::string> locations;
        std::vector<double> durations;
        std::vector<std::string> shown;
        const char *why;
    } rows[] = {
        {"#EXTM3U\n#PLAYLIST:Road\n#EXTINF:123,Singer - Song\na.mp3\nb.mp3\n", "Road", {"a.mp3", "b.mp3"}, {123, -1},
         {"Singer - Song", ""}, "the usual form; EXTINF belongs to the next entry only"},
        {"\xEF\xBB\xBF" "a.mp3\r\nb.mp3\rc.mp3", "", {"a.mp3", "b.mp3", "c.mp3"}, {-1, -1, -1}, {"", "", ""},
         "byte-order mark, CRLF, CR and no final line end"},
        {"#EXTINF:x,Title\n\n   \n#comment\n  d e.mp3  \n", "", {"d e.mp3"}, {-1}, {"Title"},
         "a duration that is not a number, blanks, comments, spaces kept inside"},
        {"#EXTINF:-5\nf.mp3\n", "", {"f.mp3"}, {-1}, {""}, "a negative duration and no comma"},
        {"", "", {}, {}, {}, "empty"},
    };
    for (const auto &r : rows) {
        M3uPlaylist p = parseM3u8(r.text);
        EXPECT_EQ(p.name, r.name) << r.why;
        ASSERT_EQ(p.entries.size(), r.locations.size()) << r.why;
        for (size_t i = 0; i < p.entries.size(); ++i) {
            EXPECT_EQ(p.entries[i].location, r.locations[i]) << r.why;
            EXPECT_EQ(p.entries[i].duration, r.durations[i]) << r.why;
            EXPECT_EQ(p.entries[i].displayTitle, r.shown[i]) << r.why;
        }
    }
}

namespace {

struct Library : TempDir {
    Library() {
        for (auto name : {"one", "two", "three"})
            audio_test::writeSound(file(std::string(name) + ".wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1,
                                   audio_test::pattern(2 * 8000, 1));
    }
};

} // namespace

TEST(MediaLibraryFolder, PlaylistsByFileNameWithTagsAndFallbacks) {
    Library lib;
    lib.write("b.m3u8", "#PLAYLIST:Named\n#EXTINF:9,Band - First\none.wav\n" + lib.file("two.wav") + "\nmissing.wav\n"
                        "http://example.org/x.mp3\n");
    lib.write("a.m3u8", "three.wav\n");
    lib.write(".hidden.m3u8", "one.wav\n");
    lib.write("notes.txt", "one.wav\n");
    ::mkdir(lib.file("dir.m3u8").c_str(), 0755);
    auto playlists = MediaLibrary(lib.path).playlists();
    ASSERT_EQ(playlists.size(), 2u);
    EXPECT_EQ(playlists[0].name, "a") << "the file name without its extension";
    EXPECT_EQ(playlists[1].name, "Named");
    ASSERT_EQ(playlists[1].items.size(), 2u) << "missing and remote entries are left out";
    const MediaItem &first = playlists[1].items[0];
    EXPECT_EQ(first.title, "First");
    EXPECT_EQ(first.artist, "Band");
    EXPECT_NEAR(first.playbackDuration, 2.0, 0.01) << "the file's own length wins over the line";
    EXPECT_EQ(playlists[1].items[1].title, "two") << "no tag, no line: the file name";
    EXPECT_EQ(playlists[1].items[1].path, lib.file("two.wav"));
}

namespace {

struct PlayerFixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RunLoop loop{clock};
    Library lib;
    MusicPlayer player{loop, SpeakerSettings{""}};
    std::vector<std::string> heard;
    PlayerFixture() {
        auto &center = platform::NotificationCenter::defaultCenter();
        center.addObserver(this, kMusicPlayerPlaybackStateDidChangeNotification,
                           [this](const platform::Notification &) { heard.push_back("state"); });
        center.addObserver(this, kMusicPlayerNowPlayingItemDidChangeNotification,
                           [this](const platform::Notification &) { heard.push_back("item"); });
        player.beginGeneratingPlaybackNotifications();
    }
    ~PlayerFixture() { platform::NotificationCenter::defaultCenter().removeObserver(this); }
    std::vector<MediaItem> items() {
        return {readMediaItem(lib.file("one.wav")), readMediaItem(lib.file("two.wav")), readMediaItem(lib.file("three.wav"))};
    }
    std::string now() const {
        auto item = player.nowPlayingItem();
        return item ? item->title : "-";
    }
};

} // namespace

TEST(MusicPlayerQueue, PlaysEachItemInTurnThenStops) {
    PlayerFixture f;
    f.player.setQueueWithItems(f.items());
    f.player.play();
    EXPECT_EQ(f.now(), "one");
    EXPECT_EQ(f.player.playbackState(), MusicPlaybackState::Playing);
    f.loop.advance(2100);
    EXPECT_EQ(f.now(), "two");
    f.loop.advance(2000);
    EXPECT_EQ(f.now(), "three");
    f.loop.advance(2000);
    EXPECT_EQ(f.now(), "-");
    EXPECT_EQ(f.player.playbackState(), MusicPlaybackState::Stopped);
    EXPECT_EQ(f.heard, (std::vector<std::string>{"item", "state", "item", "item", "item", "state"}));
}

TEST(MusicPlayerQueue, SkipsPauseAndChosenItem) {
    PlayerFixture f;
    f.player.setQueueWithItems(f.items());
    f.player.skipToNextItem();
    EXPECT_EQ(f.now(), "-") << "nothing to skip from";
    f.player.play();
    f.player.skipToNextItem();
    EXPECT_EQ(f.now(), "two");
    f.player.skipToPreviousItem();
    EXPECT_EQ(f.now(), "one");
    f.player.skipToPreviousItem();
    EXPECT_EQ(f.now(), "one") << "the first stays";
    f.player.pause();
    EXPECT_EQ(f.player.playbackState(), MusicPlaybackState::Paused);
    f.loop.advance(10000);
    EXPECT_EQ(f.now(), "one") << "paused time does not play";
    f.player.setNowPlayingItem(f.items()[2]);
    EXPECT_EQ(f.now(), "three");
    EXPECT_EQ(f.player.playbackState(), MusicPlaybackState::Paused);
    f.player.play();
    f.loop.advance(2100);
    EXPECT_EQ(f.player.playbackState(), MusicPlaybackState::Stopped);
    MediaItem stranger;
    stranger.path = "/nowhere.wav";
    f.player.setNowPlayingItem(stranger);
    EXPECT_EQ(f.now(), "-") << "an item not in the queue is ignored";
}

TEST(MusicPlayerQueue, ShuffleKeepsTheItemPlayingFirstAndEveryItemOnce) {
    PlayerFixture f;
    std::vector<MediaItem> many;
    for (int i = 0; i < 12; ++i) {
        MediaItem item = readMediaItem(f.lib.file("one.wav"));
        item.title = "t" + std::to_string(i);
        many.push_back(item);
    }
    f.player.setQueueWithItems(many);
    f.player.play();
    f.player.skipToNextItem();
    ASSERT_EQ(f.now(), "t1");
    f.player.setShuffleMode(MusicShuffleMode::Songs);
    EXPECT_EQ(f.now(), "t1") << "the song playing goes on";
    EXPECT_EQ(f.player.playOrder().front(), 1u);
    auto order = f.player.playOrder();
    std::sort(order.begin(), order.end());
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    f.player.setShuffleMode(MusicShuffleMode::Off);
    EXPECT_EQ(f.now(), "t1");
    f.player.skipToNextItem();
    EXPECT_EQ(f.now(), "t2") << "in order again";
}

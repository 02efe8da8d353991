// The media library over a folder of M3U8 playlists, and its music player
// on the null sink under a manual clock: queue, order, shuffle, now playing
// and the notifications.

#include "audio_fixtures.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Workers.h"
#include "platform/core/NotificationCenter.h"
#include "platform/media/MediaLibrary.h"
#include "platform/media/MusicPlayer.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <mutex>
#include <map>
#include <condition_variable>
#include <unistd.h>

using namespace platform::media;
using platform::ManualClock;
using platform::RunLoop;

// A duration of -1 stands for unknown: it is expected with no EXTINF, with one that is not a
// number and with a negative one. A bad duration does not cost the title, and the blank lines and
// the comment between an EXTINF and its entry do not part them. Spaces around a location go, those
// inside stay.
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
        // The loop below indexes the expected lists by entry, so the counts must agree first.
        ASSERT_EQ(p.entries.size(), r.locations.size()) << r.why;
        for (size_t i = 0; i < p.entries.size(); ++i) {
            EXPECT_EQ(p.entries[i].location, r.locations[i]) << r.why;
            // An exact comparison of doubles is fine here, since 123 and -1 are represented
            // exactly.
            EXPECT_EQ(p.entries[i].duration, r.durations[i]) << r.why;
            EXPECT_EQ(p.entries[i].displayTitle, r.shown[i]) << r.why;
        }
    }
}

namespace {

// A library folder that is also the app's home, so that its entries are
// the app's own.
struct Library : TempDir {
    // The TempDir base is built first, so path is ready when it becomes the home. The home is set
    // for the whole process, so only one Library may be alive at a time.
    Library() {
        platform::AppPaths::setHome(path);
        for (auto name : {"one", "two", "three"}) sound(name, 2);
    }
    // This body runs before the TempDir base is destroyed, so the home stops pointing at the
    // folder while the folder's object is still whole.
    ~Library() { platform::AppPaths::setHome(""); }
    // Writes a mono WAV at 8000 frames a second, so 2 seconds make 16000 frames. A name used
    // before gets its file written anew, which the tests use to change a sound's length.
    void sound(const std::string &name, double seconds) const {
        audio_test::writeSound(file(name + ".wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1,
                               audio_test::pattern(static_cast<int64_t>(seconds * 8000), 1));
    }
};

// Installs a tag-read hook for one test and takes it out however the test
// ends (an ASSERT included): first it lets go of a read held in the hook
// (the hook runs under the lock that setting a hook takes), then it clears
// the hook, then it waits for the workers, so nothing is left pointing at
// the test's locals.
struct TagReadHook {
    // May be empty, for hooks that hold nothing back; the destructor checks, because calling an
    // empty std::function throws.
    std::function<void()> letGo;
    explicit TagReadHook(std::function<void(const std::string &)> hook, std::function<void()> release = {})
        : letGo(std::move(release)) {
        setTagReadHook(std::move(hook));
    }
    // A copy would release and clear the same hook a second time, while the first object still
    // counts on it.
    TagReadHook(const TagReadHook &) = delete;
    TagReadHook &operator=(const TagReadHook &) = delete;
    ~TagReadHook() {
        if (letGo) letGo();
        setTagReadHook({});
        platform::Workers::shared().wait();
    }
};

// Flattens playlists into "playlist:item" texts that one comparison can check for order and
// content. A playlist without items leaves no trace, so tests that care about one check the count
// of playlists too.
std::vector<std::string> titles(const std::vector<MediaPlaylist> &playlists) {
    std::vector<std::string> out;
    for (const auto &p : playlists)
        for (const auto &item : p.items) out.push_back(p.name + ":" + item.title);
    return out;
}

} // namespace

TEST(MediaLibraryFolder, PlaylistsByFileNameWithTagsAndFallbacks) {
    Library lib;
    // Four entries: a relative path with an EXTINF line, an absolute path without one, a file that
    // does not exist and a remote address. Only the first two may come back.
    lib.write("b.m3u8", "#PLAYLIST:Named\n#EXTINF:9,Band - First\none.wav\n" + lib.file("two.wav") + "\nmissing.wav\n"
                        "http://example.org/x.mp3\n");
    lib.write("a.m3u8", "three.wav\n");
    lib.write(".hidden.m3u8", "one.wav\n");
    lib.write("notes.txt", "one.wav\n");
    ::mkdir(lib.file("dir.m3u8").c_str(), 0755);
    // b.m3u8 was written before a.m3u8, yet "a" must come first: the order follows the file names,
    // not the time of writing or the name given inside the file.
    auto playlists = MediaLibrary(lib.path).playlists();
    // The hidden file, the file with another extension and the folder named like a playlist do not
    // count.
    ASSERT_EQ(playlists.size(), 2u);
    EXPECT_EQ(playlists[0].name, "a") << "the file name without its extension";
    EXPECT_EQ(playlists[1].name, "Named");
    ASSERT_EQ(playlists[1].items.size(), 2u) << "missing and remote entries are left out";
    const MediaItem &first = playlists[1].items[0];
    // The text "Band - First" is split at the dash into artist and title.
    EXPECT_EQ(first.title, "First");
    EXPECT_EQ(first.artist, "Band");
    // The EXTINF line claims 9 seconds, while the file holds 2.
    EXPECT_NEAR(first.playbackDuration, 2.0, 0.01) << "the file's own length wins over the line";
    EXPECT_EQ(playlists[1].items[1].title, "two") << "no tag, no line: the file name";
    EXPECT_EQ(playlists[1].items[1].path, lib.file("two.wav"));
}

// Reading opens every entry's file: what was read is kept while the folder
// looks the same, and read again once it changed.
TEST(MediaLibraryFolder, PlaylistsAreKeptUntilTheFolderChanges) {
    Library lib;
    lib.write("a.m3u8", "one.wav\n");
    MediaLibrary library(lib.path);
    ASSERT_EQ(titles(library.playlists()), std::vector<std::string>{"a:one"});
    // The changes build on one another, so the order of the rows matters: removing three.wav
    // empties b.m3u8 only because the row before added it, and the last row makes the file again.
    // An entry's sound rewritten in place goes unnoticed, but one that vanishes or returns is
    // noticed.
    struct Row {
        std::function<void()> change;
        bool readAgain;
        std::vector<std::string> titles;
        const char *why;
    } rows[] = {
        {[] {}, false, {"a:one"}, "nothing changed"},
        {[&] { lib.sound("one", 3); }, false, {"a:one"}, "an entry's file is not looked at"},
        {[&] { lib.write("a.m3u8", "one.wav\ntwo.wav\n"); }, true, {"a:one", "a:two"}, "a playlist edited"},
        {[&] { lib.write("b.m3u8", "three.wav\n"); }, true, {"a:one", "a:two", "b:three"}, "a playlist added"},
        {[&] { std::filesystem::remove(lib.file("three.wav")); }, true, {"a:one", "a:two"}, "an entry's file removed"},
        {[&] { lib.sound("three", 1); }, true, {"a:one", "a:two", "b:three"}, "and back"},
    };
    for (const auto &row : rows) {
        row.change();
        // Must come before playlists(), which reads again and keeps the result. A null current()
        // here means that what was kept no longer fits the folder.
        EXPECT_EQ(library.current() == nullptr, row.readAgain) << row.why;
        EXPECT_EQ(titles(library.playlists()), row.titles) << row.why;
        EXPECT_NE(library.current(), nullptr) << row.why << ": kept after reading";
    }
}

// The main loop never reads the library: load() answers at once only from
// what was kept, and otherwise on the loop once a worker has read it.
TEST(MediaLibraryFolder, LoadReadsOnAWorkerAndAnswersOnTheLoop) {
    Library lib;
    lib.write("a.m3u8", "one.wav\ntwo.wav\n");
    // Makes this thread the main loop's, so that pumpUntil() can run the answers here.
    platform::RunLoop::main().adoptCurrentThread();
    MediaLibrary library(lib.path);
    std::vector<std::string> first, second;
    int answers = 0;
    // The worker's read waits until both are asked: a read done before the
    // second load would be kept, and answer that load at once.
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex, since the worker reads it inside the hook while the test sets it.
    bool bothAsked = false;
    // Sets the flag under the lock and wakes the waiting worker after letting the lock go. It runs
    // twice, once in the test and once in the hook's destructor; the second call changes nothing.
    const auto letGo = [&] {
        {
            std::lock_guard lock(mutex);
            bothAsked = true;
        }
        changed.notify_all();
    };
    // Declared after the library and all the locals it captures, so it is destroyed first: the
    // worker is released and waited for while they still exist.
    TagReadHook hook(
        [&](const std::string &) {
            // The wait checks the flag itself, so a worker that arrives after letGo() passes
            // straight through and a spurious wake-up sends it back to waiting.
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return bothAsked; });
        },
        letGo);
    library.load(platform::RunLoop::main(), [&](MediaLibrary::Snapshot p) {
        ++answers;
        first = titles(*p);
    });
    library.load(platform::RunLoop::main(), [&](MediaLibrary::Snapshot p) {
        ++answers;
        second = titles(*p);
    });
    // The worker is still held in the hook, and the loop has not run since the two calls.
    EXPECT_EQ(answers, 0) << "nothing was kept: no answer before the loop runs";
    letGo();
    // Each load must get its own answer, although the second was asked while the first one's read
    // was under way.
    ASSERT_TRUE(pumpUntil([&] { return answers == 2; }));
    EXPECT_EQ(first, (std::vector<std::string>{"a:one", "a:two"}));
    EXPECT_EQ(second, first) << "both asked during one read";
    EXPECT_FALSE(library.loading());
    // This callback has to run inside load() itself, as the loop is not pumped before the count is
    // checked.
    library.load(platform::RunLoop::main(), [&](MediaLibrary::Snapshot) { ++answers; });
    EXPECT_EQ(answers, 3) << "what was kept answers at once";
}

// An entry reaches only the app's own files: one that resolves outside its
// home (by "..", an absolute path or a link) is left out like a missing one.
// A playlist of many lines naming few files opens each file once a read,
// however many entries (in however many playlists) name it.
TEST(MediaLibraryFolder, EachFilesTagsAreReadOncePerRead) {
    Library lib;
    std::string many = "#PLAYLIST:Many\n";
    // Even entries name two.wav with an EXTINF line and odd ones name one.wav without, so the 2000
    // entries share two files.
    for (int i = 0; i < 2000; ++i) many += i % 2 ? "one.wav\n" : "#EXTINF:2,Band - Again\ntwo.wav\n";
    lib.write("a.m3u8", many);
    lib.write("b.m3u8", "one.wav\nthree.wav\none.wav\n");
    std::mutex mutex;
    std::map<std::string, int> reads;
    // Counts reads by the file name after the last slash. The lock allows for reads that come from
    // a worker thread.
    TagReadHook hook([&](const std::string &path) {
        std::lock_guard lock(mutex);
        ++reads[path.substr(path.rfind('/') + 1)];
    });
    MediaLibrary library(lib.path);
    auto playlists = library.playlists();
    ASSERT_EQ(playlists.size(), 2u);
    EXPECT_EQ(playlists[0].items.size(), 2000u);
    // The tags are read once for each file, but the title is worked out for each entry: the EXTINF
    // line gives "Again", and an entry without a line falls back to the file name.
    EXPECT_EQ(playlists[0].items[0].title, "Again") << "each entry keeps its own line";
    EXPECT_EQ(playlists[0].items[1].title, "one");
    EXPECT_EQ(playlists[1].items.size(), 3u);
    const std::map<std::string, int> once = {{"one.wav", 1}, {"two.wav", 1}, {"three.wav", 1}};
    // Comparing whole maps also fails on a file read that nobody expected, not just on a wrong
    // count.
    EXPECT_EQ(reads, once);
    // The next read (the folder changed) reads each again, once.
    reads.clear();
    // The new playlist names two.wav, which a.m3u8 names as well; the file must still be read only
    // once.
    lib.write("c.m3u8", "two.wav\n");
    library.playlists();
    EXPECT_EQ(reads, once);
}

// A playlist file that is too large or not a file is named, with the reason;
// the others are read.
TEST(MediaLibraryFolder, SkippedPlaylistsAreNamedWithTheirReason) {
    Library lib;
    lib.write("a.m3u8", "one.wav\n");
    // 4 << 20 is 4194304 bytes, so this file is one byte over the limit and the next one is
    // exactly at it. Both are a single comment line made of '#'.
    lib.write("big.m3u8", std::string((4 << 20) + 1, '#'));
    lib.write("edge.m3u8", std::string(4 << 20, '#') + "");
    ::mkdir(lib.file("dir.m3u8").c_str(), 0755);
    // A plain open of a named pipe for reading waits until someone writes, so a reader that did
    // not look at the kind of file first would hang here.
    ASSERT_EQ(::mkfifo(lib.file("pipe.m3u8").c_str(), 0644), 0);
    auto playlists = MediaLibrary(lib.path).playlists();
    // The edge playlist holds no entries and so does not show in titles(); the count and the name
    // below prove that it was read.
    EXPECT_EQ(titles(playlists), std::vector<std::string>{"a:one"});
    ASSERT_EQ(playlists.size(), 2u) << "a file of exactly 4 MiB is read";
    EXPECT_EQ(playlists[1].name, "edge");
    using Reason = platform::media::SkippedPlaylist::Reason;
    // The skipped files are expected in the order of their names, not grouped by reason.
    const std::vector<platform::media::SkippedPlaylist> skipped = {
        {"big.m3u8", Reason::TooLarge}, {"dir.m3u8", Reason::Unreadable}, {"pipe.m3u8", Reason::Unreadable}};
    EXPECT_EQ(playlists.skipped, skipped);
    // Skipped files do not make the result incomplete; that word is kept for a snapshot handed
    // over during the read.
    EXPECT_TRUE(playlists.complete);
}

// load() hands over each playlist as it is read: the first shows while the
// second is still being read (held here in its file's tag read).
TEST(MediaLibraryFolder, LoadHandsOverPlaylistsAsTheyAreRead) {
    Library lib;
    lib.write("a.m3u8", "one.wav\n");
    lib.write("b.m3u8", "two.wav\n");
    platform::RunLoop::main().adoptCurrentThread();
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    // Runs once in the test and again when the hook is destroyed. The second call is what frees
    // the worker if an ASSERT ends the test early.
    auto letGo = [&] {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        changed.notify_all();
    };
    MediaLibrary library(lib.path);
    std::vector<std::vector<std::string>> seen;
    std::vector<std::string> done;
    // partialWasIncomplete starts true and is only ever narrowed, so a single partial snapshot
    // that calls itself complete turns it false for good.
    bool answered = false, partialWasIncomplete = true;
    // Holds back only the read of two.wav. The read of one.wav passes, so the first playlist can
    // be finished while the worker is stuck in the second.
    TagReadHook hook(
        [&](const std::string &path) {
            if (!path.ends_with("two.wav")) return;
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return release; });
        },
        letGo);
    // The first callback gets the finished library, the second each partial snapshot. Both run on
    // the loop and so on this thread, which is why their locals need no lock.
    library.load(
        platform::RunLoop::main(),
        [&](MediaLibrary::Snapshot p) {
            answered = true;
            done = titles(*p);
            EXPECT_TRUE(p->complete);
        },
        [&](MediaLibrary::Snapshot p) {
            seen.push_back(titles(*p));
            partialWasIncomplete = partialWasIncomplete && !p->complete;
        });
    // Returns once the first partial snapshot has come; the worker cannot finish before letGo().
    ASSERT_TRUE(pumpUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.front(), std::vector<std::string>{"a:one"});
    EXPECT_FALSE(answered) << "the second playlist is still being read";
    letGo();
    ASSERT_TRUE(pumpUntil([&] { return answered; }));
    EXPECT_EQ(done, (std::vector<std::string>{"a:one", "b:two"}));
    EXPECT_TRUE(partialWasIncomplete);
}

TEST(MediaLibraryFolder, EntriesOutsideTheHomeAreLeftOut) {
    // A folder of its own, beside the library and not within the home that Library sets next.
    TempDir outside;
    audio_test::writeSound(outside.file("far.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1,
                           audio_test::pattern(8000, 1));
    Library lib;
    ASSERT_EQ(::mkdir(lib.file("lists").c_str(), 0755), 0);
    // link.wav lies inside the home but leads out of it, while lists/near.wav leads to a file
    // inside. A check on the path's text alone would judge link.wav wrongly, so links have to be
    // resolved first.
    ASSERT_EQ(::symlink(outside.file("far.wav").c_str(), lib.file("link.wav").c_str()), 0);
    ASSERT_EQ(::symlink(lib.file("one.wav").c_str(), lib.file("lists/near.wav").c_str()), 0);
    // Built from the real folders, so that the ".." steps in it truly reach far.wav. The entry has
    // to be left out because of where it leads, not because nothing is there.
    const std::string up = std::string(std::filesystem::relative(outside.file("far.wav"), lib.file("lists")));
    struct Row {
        std::string entry;
        bool kept;
        const char *why;
    } rows[] = {
        {"../one.wav", true, "up, but still inside the home"},
        {lib.file("two.wav"), true, "absolute, inside"},
        {"near.wav", true, "a link to a file inside"},
        {up, false, "up and out of the home"},
        {outside.file("far.wav"), false, "absolute, outside"},
        {"../link.wav", false, "a link inside that leads out"},
    };
    for (const auto &row : rows) {
        lib.write("lists/x.m3u8", row.entry + "\n");
        // The library's folder is lists, while the home is the folder above it. Entries are
        // resolved from the playlist's own folder, yet the limit is the home, which is why
        // "../one.wav" is kept. A new MediaLibrary each time means that nothing kept from the row
        // before can answer.
        auto playlists = MediaLibrary(lib.file("lists")).playlists();
        // A playlist whose only entry is left out is still listed, with no items.
        ASSERT_EQ(playlists.size(), 1u) << row.why;
        EXPECT_EQ(playlists[0].items.size(), row.kept ? 1u : 0u) << row.entry << ": " << row.why;
    }
}

namespace {

// Drives a player by hand: time passes only when a test calls loop.advance(), so seconds of music
// take no real waiting and come out the same each time. The order of the members matters, since
// the player uses the loop and the loop the clock; they are built in that order and destroyed in
// reverse.
struct PlayerFixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RunLoop loop{clock};
    Library lib;
    MusicPlayer player{loop, SpeakerSettings{""}};
    // Records the notifications in the order they arrive, as "state" or "item".
    std::vector<std::string> heard;
    // The observers are added before the player is told to send notifications, so the first one is
    // not missed.
    PlayerFixture() {
        auto &center = platform::NotificationCenter::defaultCenter();
        center.addObserver(this, kMusicPlayerPlaybackStateDidChangeNotification,
                           [this](const platform::Notification &) { heard.push_back("state"); });
        center.addObserver(this, kMusicPlayerNowPlayingItemDidChangeNotification,
                           [this](const platform::Notification &) { heard.push_back("item"); });
        player.beginGeneratingPlaybackNotifications();
    }
    // The centre outlives the fixture and its callbacks hold this pointer, so they must be taken
    // out. This body runs before any member is destroyed; heard goes before player, and a late
    // notification would otherwise write into a vector already gone.
    ~PlayerFixture() { platform::NotificationCenter::defaultCenter().removeObserver(this); }
    // Reads the files again on each call, so the items of two calls are equal in content but are
    // separate objects.
    std::vector<MediaItem> items() {
        return {readMediaItem(lib.file("one.wav")), readMediaItem(lib.file("two.wav")), readMediaItem(lib.file("three.wav"))};
    }
    // Gives "-" when nothing is playing, so that this too can be compared as a text.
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
    // Each sound lasts 2 seconds. The extra 100 ms put the clock just past each change: at 2.1 s
    // the second item plays, at 4.1 s the third, and at 6.1 s the queue has run out.
    f.loop.advance(2100);
    EXPECT_EQ(f.now(), "two");
    f.loop.advance(2000);
    EXPECT_EQ(f.now(), "three");
    f.loop.advance(2000);
    EXPECT_EQ(f.now(), "-");
    EXPECT_EQ(f.player.playbackState(), MusicPlaybackState::Stopped);
    // Starting announces the item and then the state. Moving on to the next item announces only
    // the item, as the player stays in Playing. At the end the item goes first and the state
    // follows.
    EXPECT_EQ(f.heard, (std::vector<std::string>{"item", "state", "item", "item", "item", "state"}));
}

TEST(MusicPlayerQueue, SkipsPauseAndChosenItem) {
    PlayerFixture f;
    f.player.setQueueWithItems(f.items());
    // The queue is set but nothing has been played, so a skip has no place to start from and must
    // not start the music.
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
    // Ten seconds is more than the whole queue of six, so a clock that still counted while paused
    // would have run to the end.
    f.loop.advance(10000);
    EXPECT_EQ(f.now(), "one") << "paused time does not play";
    // The item comes from a fresh items() call, so the player has to find it in the queue by what
    // it holds.
    f.player.setNowPlayingItem(f.items()[2]);
    EXPECT_EQ(f.now(), "three");
    // Choosing an item changes the song but not the state: a paused player stays paused until
    // play().
    EXPECT_EQ(f.player.playbackState(), MusicPlaybackState::Paused);
    f.player.play();
    // The chosen item is the last in the queue, so its end stops the player.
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
    // Twelve items share one sound file and differ only in title, so the titles show which place
    // in the queue is playing.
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
    // playOrder() holds indexes into the queue, so the playing t1 appears as 1. It stands at the
    // front, which leaves every other song still to come.
    EXPECT_EQ(f.player.playOrder().front(), 1u);
    auto order = f.player.playOrder();
    std::sort(order.begin(), order.end());
    // Once sorted, index i must stand at place i. That rules out both a repeat and a gap: 0, 1, 1,
    // 3 would fail at place 2.
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    // Turning shuffle off goes back to the queue's order from the song now playing, so the next
    // one is t2 wherever the shuffle had put it.
    f.player.setShuffleMode(MusicShuffleMode::Off);
    EXPECT_EQ(f.now(), "t1");
    f.player.skipToNextItem();
    EXPECT_EQ(f.now(), "t2") << "in order again";
}

// The tag cache files built from a music folder: ID3 titles in several
// encodings, MP4 tags through TagLib, fallbacks, skipped names, rebuilds.

#include "Classes/Audio/MusicTagCache.h"
#include "Classes/ClientFile/TextEncoding.h"
#include "platform/core/AppPaths.h"
#include "platform/core/PropertyList.h"
#include "platform/core/RunLoop.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sys/stat.h>
#include <thread>

using namespace tarn;

namespace {

// Builds tiny music files byte by byte and checks what the tag cache makes of them. The helpers at
// the top assemble an MP4 from nested atoms and an MP3 with an ID3v1 block; MusicFolder puts such
// files in a temporary Music folder, runs a rebuild and reads back the two property lists, which
// map file names to titles and to artists. A test adds its files first, then rebuilds, then reads,
// since the lists change only on a rebuild. The background test goes through the application's own
// paths and the main run loop instead.
std::string be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

// The length counts its own 8 header bytes (4 of length, 4 of type) as well as the body, so an
// empty body gives a length of 8. Nested atoms must therefore be built from the inside out.
std::string atom(const std::string &type, const std::string &body) { return be32(8 + body.size()) + type + body; }

// The smallest MP4 that carries metadata: ftyp, then moov/udta/meta/ilst with
// the given items ("\251nam", "\251ART").
std::string mp4(const std::vector<std::pair<std::string, std::string>> &items) {
    std::string ilst;
    // Each item wraps a data atom whose body starts with a type word, 1 for UTF-8 text, and a zero
    // locale word. For "Song" the data atom is 8 + 8 + 4 = 20 bytes and the item around it 28.
    for (auto &[key, value] : items) ilst += atom(key, atom("data", be32(1) + be32(0) + value));
    const std::string hdlr = atom("hdlr", std::string(8, '\0') + "mdirappl" + std::string(9, '\0'));
    // The four zero bytes are meta's version and flags, which come before its child atoms; without
    // them a parser would look for the first child at the wrong offset.
    const std::string meta = atom("meta", std::string(4, '\0') + hdlr + atom("ilst", ilst));
    const std::string mvhd = atom("mvhd", std::string(100, '\0'));
    return atom("ftyp", "M4A " + be32(0) + "M4A isom") + atom("moov", mvhd + atom("udta", meta));
}

std::string id3v1(const std::string &title, const std::string &artist) {
    auto pad = [](std::string s, size_t n) {
        // resize cuts as well as pads, so a text over 30 bytes cannot push the later fields off
        // their fixed places.
        s.resize(n, '\0');
        return s;
    };
    // The tag must be exactly the last 128 bytes of the file: 3 + 30 + 30 + 30 + 4 + 30 + 1. The
    // 200 bytes before it only play the part of audio data.
    return std::string(200, 'a') + "TAG" + pad(title, 30) + pad(artist, 30) + pad("", 30) + "2000" + pad("", 30) +
           '\x0d';
}

const std::string kTitle = "\xe6\x97\xa5\xe6\x9c\xac"; // 日本

struct MusicFolder : TempDir {
    // The base class has made the temporary folder by the time this runs. The two lists are
    // written beside Music, not in it, so a rebuild never meets its own output.
    MusicFolder() { ::mkdir(file("Music").c_str(), 0755); }
    void add(const std::string &name, const std::string &bytes) { write("Music/" + name, bytes); }
    void rebuild() { MusicTagCache::rebuild(file("Music"), file("title.plist"), file("artist.plist")); }
    // A list that is missing or unreadable becomes a dictionary with a "?" entry, so a comparison
    // with real entries fails visibly instead of seeing an empty dictionary.
    platform::StringDictionary titles() { return platform::readPropertyList(file("title.plist")).value_or(platform::StringDictionary{{"?", "unreadable"}}); }
    platform::StringDictionary artists() { return platform::readPropertyList(file("artist.plist")).value_or(platform::StringDictionary{{"?", "unreadable"}}); }
};

} // namespace

TEST(Mp4Tags, TitleAndArtistThroughTagLib) {
    TempDir t;
    t.write("both.m4a", mp4({{"\251nam", "Song"}, {"\251ART", "Singer"}}));
    t.write("none.m4a", mp4({}));
    t.write("junk.m4a", "not an mp4 file");
    MP4Tags tags;
    ASSERT_EQ(readMp4Tags(t.file("both.m4a").c_str(), &tags), 0);
    EXPECT_EQ(tags.name.value_or("-"), "Song");
    EXPECT_EQ(tags.artist.value_or("-"), "Singer");
    // The same tags object is passed again on purpose: a file without tags still reads with 0, and
    // must clear the name and artist left by the file before it.
    ASSERT_EQ(readMp4Tags(t.file("none.m4a").c_str(), &tags), 0);
    EXPECT_FALSE(tags.name.has_value());
    EXPECT_FALSE(tags.artist.has_value());
    EXPECT_EQ(readMp4Tags(t.file("junk.m4a").c_str(), &tags), 5);
    EXPECT_EQ(readMp4Tags(t.file("missing.m4a").c_str(), &tags), 5);
}

TEST(MusicTagCacheTest, FilesAreCachedWithDecodedTagsAndFallbacks) {
    MusicFolder m;
    struct Row {
        std::string name;
        std::string bytes;
        const char *title;  // nullptr: no entry
        const char *artist;
    };
    // ID3v1 has no field that names its encoding, so the reader has to tell Shift JIS from EUC by
    // the bytes alone. Both rows must come back as the same UTF-8 title.
    const std::string sjis = encodeText(kTitle, kShiftJISStringEncoding).value();
    const std::string euc = encodeText(kTitle, kJapaneseEUCStringEncoding).value();
    // The fallbacks differ by kind. An mp3 without a tag is listed under its file name with
    // "Artist", an m4a that opens but has no tags gets empty texts, and an m4a that cannot be
    // parsed gets no entry. The extension is matched by case, so LOUD.MP3 is passed over.
    const Row rows[] = {
        {"plain.mp3", id3v1("Plain", "Band"), "Plain", "Band"},
        {"sjis.mp3", id3v1(sjis, sjis), kTitle.c_str(), kTitle.c_str()},
        {"euc.mp3", id3v1(euc, "x"), kTitle.c_str(), "x"},
        {"untagged.mp3", std::string(300, 'a'), "untagged.mp3", "Artist"},
        {"tagged.m4a", mp4({{"\251nam", kTitle}, {"\251ART", "Singer"}}), kTitle.c_str(), "Singer"},
        {"bare.m4a", mp4({}), "", ""},
        {"broken.m4a", "not mp4", nullptr, nullptr},
        {"LOUD.MP3", id3v1("Loud", "x"), nullptr, nullptr},
        {".hidden.mp3", id3v1("Hidden", "x"), nullptr, nullptr},
        {"notes.txt", "text", nullptr, nullptr},
    };
    for (auto &r : rows) m.add(r.name, r.bytes);
    m.rebuild();
    auto titles = m.titles(), artists = m.artists();
    for (auto &r : rows) {
        // Null and "" are different expectations: null means the name is in neither list, while
        // bare.m4a goes on to the comparison below.
        if (!r.title) {
            EXPECT_EQ(titles.count(r.name), 0u) << r.name;
            EXPECT_EQ(artists.count(r.name), 0u) << r.name;
            continue;
        }
        EXPECT_EQ(titles[r.name], r.title) << r.name;
        EXPECT_EQ(artists[r.name], r.artist) << r.name;
    }
}

TEST(MusicTagCacheTest, ARebuildDropsFilesThatAreGone) {
    MusicFolder m;
    m.add("a.mp3", id3v1("A", "x"));
    m.add("b.mp3", id3v1("B", "y"));
    m.rebuild();
    EXPECT_EQ(m.titles().size(), 2u);
    ::unlink(m.file("Music/b.mp3").c_str());
    m.rebuild();
    // The whole dictionary is compared, so an entry for b.mp3 carried over from the first rebuild
    // would show.
    EXPECT_EQ(m.titles(), (platform::StringDictionary{{"a.mp3", "A"}}));
    EXPECT_EQ(m.artists(), (platform::StringDictionary{{"a.mp3", "x"}}));
}

TEST(MusicTagCacheTest, AnEmptyFolderWritesNoFiles) {
    MusicFolder m;
    m.rebuild();
    struct stat st {};
    // stat is asked directly because titles() would hide a missing file behind its "?" entry.
    EXPECT_NE(::stat(m.file("title.plist").c_str(), &st), 0);
    EXPECT_NE(::stat(m.file("artist.plist").c_str(), &st), 0);
}

TEST(MusicTagCacheTest, BackgroundRebuildFinishesOnTheMainLoop) {
    TempDir home;
    platform::AppPaths::setHome(home.path);
    ::mkdir(home.file("Documents").c_str(), 0755);
    ::mkdir(home.file("Documents/httpd").c_str(), 0755);
    ::mkdir(home.file("Documents/httpd/MyStorage").c_str(), 0755);
    ::mkdir(home.file("Documents/httpd/MyStorage/Music").c_str(), 0755);
    home.write("Documents/httpd/MyStorage/Music/a.mp3", id3v1("Song", "Band"));
    auto &loop = platform::RunLoop::main();
    // The loop has to belong to this thread before the worker starts, since the completion is
    // handed to the loop and the test checks which thread ran it.
    loop.adoptCurrentThread();
    std::atomic<bool> done{false};
    std::thread::id ranOn;
    MusicTagCache::rebuildAppCacheInBackground([&] {
        ranOn = std::this_thread::get_id();
        done = true;
    });
    // Wait for the worker's hand-back; the loop runs it on this thread.
    for (int i = 0; i < 6000 && !done; ++i) {
        loop.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The wait gives up after 6000 rounds of 5 ms, about 30 seconds, so a completion that never
    // comes fails here instead of hanging the run.
    ASSERT_TRUE(done.load());
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    auto titles = platform::readPropertyList(home.file("Documents/musicTagTitleCache.plist"));
    ASSERT_TRUE(titles.has_value());
    EXPECT_EQ((*titles)["a.mp3"], "Song");
    platform::AppPaths::setHome("");
}

// A tag is outside input: a control character in a title cannot go into
// XML, so that cache is kept in the binary form and still reads back whole.
TEST(MusicTagCacheFiles, ATitleXmlCannotCarryStillReachesTheCache) {
    MusicFolder m;
    m.add("a.mp3", id3v1("Bell\x07" "Song", "Singer"));
    m.add("b.mp3", id3v1("Plain", "Other"));
    m.rebuild();
    auto titles = m.titles();
    // Only the values are checked, not the form of the file: the control byte must survive, and so
    // must the ordinary title stored beside it.
    EXPECT_EQ(titles["a.mp3"], "Bell\x07" "Song");
    EXPECT_EQ(titles["b.mp3"], "Plain");
    EXPECT_EQ(m.artists()["a.mp3"], "Singer") << "the artists' file stays XML";
}

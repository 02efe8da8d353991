// ID3 tags built byte by byte: ID3v1 and v1.1, ID3v2.2, 2.3 and 2.4 frames,
// text encodings, genres, lying sizes and cover searches.

#include "Classes/id3/id3.h"
#include "Classes/id3/miniconv.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tarn;

namespace {

// Writes the low n bytes of v, most significant first: be(200, 3) gives 00 00 C8. The shift binds
// tighter than the mask, so each step picks one byte. Bits of v above n bytes are dropped without
// notice, so the caller must choose n wide enough.
std::string be(uint64_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i) & 0xFF);
    return s;
}

// Spreads v over four bytes of seven bits each, leaving every top bit clear: 200 is 1 * 128 + 72,
// so it becomes 00 00 01 48. Four groups hold 28 bits, which makes 0x0FFFFFFF the largest value
// that survives.
std::string synchsafe(uint64_t v) {
    std::string s;
    for (int i = 3; i >= 0; --i) s += static_cast<char>(v >> (7 * i) & 0x7F);
    return s;
}

// The size counts the data alone, not the header, which is 6 bytes in 2.2 (id and size) and 10
// bytes later (id, size, two zero flag bytes). The id's length is not checked: pass three letters
// for major 2 and four otherwise, or the size lands in the wrong place.
std::string frame(int major, const std::string &id, const std::string &data) {
    if (major == 2) return id + be(data.size(), 3) + data;
    return id + (major == 4 ? synchsafe(data.size()) : be(data.size(), 4)) + std::string(2, '\0') + data;
}

// The leading zero is the frame's encoding byte. It needs the count constructor, because a "\0"
// literal converted to a string would be empty.
std::string text(const std::string &s) { return std::string(1, '\0') + s; }

// A tag whose header claims tagSize (default: the frames' length plus padding).
std::string tag(int major, const std::string &frames, int64_t tagSize = -1, size_t padding = 16) {
    // A negative tagSize asks for an honest header. An explicit one is written as given while the
    // padding is still appended, so a case that needs exact bytes at the end must also pass
    // padding 0.
    const uint64_t size = tagSize < 0 ? frames.size() + padding : static_cast<uint64_t>(tagSize);
    return std::string("ID3") + static_cast<char>(major) + std::string(2, '\0') + synchsafe(size) + frames +
           std::string(padding, '\0');
}

// Builds the fixed 128-byte block: 3 + 30 + 30 + 30 + 4 + 30 + 1. It has to be the last thing in
// the file to be found. The caller fills comment30 whole when the track matters, because version
// 1.1 keeps a zero and the track number in its last two bytes.
std::string v1(const std::string &title, const std::string &artist, const std::string &comment30, int genre,
               const std::string &album = "Album1") {
    // Resizing both pads short values with zeros and cuts long ones, so the block stays 128 bytes
    // whatever is passed.
    auto pad = [](std::string s, size_t n) {
        s.resize(n, '\0');
        return s;
    };
    return "TAG" + pad(title, 30) + pad(artist, 30) + pad(album, 30) + pad("1999", 4) + pad(comment30, 30) +
           static_cast<char>(genre);
}

// Long enough that the last 128 bytes of a file ending in it are all 0x55, so no ID3v1 block can
// be seen there by accident.
const std::string kAudio(400, '\x55');

// Holds one record and one temporary folder. The record is zeroed once, at construction, and not
// between calls to parse, so the tests make a new object for each row to keep values from leaking
// over.
struct Tagged : TempDir {
    ID3TagInfo info{};
    int parse(const std::string &bytes) {
        write("f.mp3", bytes);
        return ParseID3(file("f.mp3").c_str(), &info);
    }
};

} // namespace

TEST(ID3v1, TrackVersionAndGenreFromTheLastBlock) {
    struct Row {
        std::string comment;
        int genre;
        int track;
        const char *version;
        const char *genreName;
    };
    // The zero at index 28 is what marks version 1.1 and makes index 29 a track number, here 5.
    std::string c11(30, ' ');
    c11[28] = 0, c11[29] = 5;
    // Index 28 is an 'x', so the 5 behind it is part of a version 1.0 comment and the track falls
    // back to 1.
    std::string c10(30, 'x');
    c10[29] = 5;
    // The zero is in place, but 200 is negative as a signed char. The row expects such a track to
    // be refused and the block to count as version 1.0 with track 1.
    std::string cNeg(30, ' ');
    cNeg[28] = 0, cNeg[29] = static_cast<char>(200);
    const Row rows[] = {
        {c11, 13, 5, "1.1", "Pop"},
        {c10, 0, 1, "1.0", "Blues"},
        {cNeg, 200, 1, "1.0", ""},   // genre bytes past 127 select nothing
        {c11, 140, 5, "1.1", ""},    // nor do rows 128-147 through ID3v1
        {c11, 127, 5, "1.1", "Drum & Bass"},
    };
    for (auto &r : rows) {
        Tagged t;
        EXPECT_EQ(t.parse(kAudio + v1("Song", "Singer", r.comment, r.genre)), 0);
        EXPECT_STREQ(t.info.title, "Song");
        EXPECT_STREQ(t.info.artist, "Singer");
        EXPECT_STREQ(t.info.year, "1999");
        EXPECT_EQ(t.info.track, r.track) << r.genre;
        EXPECT_STREQ(t.info.version, r.version);
        EXPECT_STREQ(t.info.genre, r.genreName) << r.genre;
        // The raw byte is kept even when it selects no name. The cast matters where char is
        // signed: 200 would otherwise compare as -56.
        EXPECT_EQ(static_cast<unsigned char>(t.info.genreCode[0]), r.genre);
    }
}

TEST(ID3v1, FilesWithoutTagsOrTooShort) {
    // An empty file, a bare "TAG", audio without a tag, and 127 bytes, one short of the 128 that
    // an ID3v1 block needs.
    for (const std::string &bytes : {std::string(), std::string("TAG"), kAudio, std::string(127, 'T')}) {
        Tagged t;
        EXPECT_EQ(t.parse(bytes), -1);
        EXPECT_STREQ(t.info.title, "");
        EXPECT_STREQ(t.info.version, "");
        EXPECT_EQ(t.info.track, 0);
    }
    // Declared without an initialiser, unlike the one in Tagged, so the empty title must come from
    // ParseID3 or from the type's own defaults although the file cannot be opened.
    ID3TagInfo info;
    EXPECT_EQ(ParseID3("/nonexistent/f.mp3", &info), -1);
    EXPECT_STREQ(info.title, "");
}

TEST(ID3v2, FramesInEveryVersion) {
    struct Row {
        int major;
        const char *title, *artist, *album, *year, *track, *len, *genre;
    };
    // Version 2.2 has three-letter ids; the other two rows share the four-letter ones, so between
    // them only the size encoding and the genre handling differ.
    const Row ids[] = {{2, "TT2", "TP1", "TAL", "TYE", "TRK", "TLE", "TCO"},
                       {3, "TIT2", "TPE1", "TALB", "TYER", "TRCK", "TLEN", "TCON"},
                       {4, "TIT2", "TPE1", "TALB", "TYER", "TRCK", "TLEN", "TCON"}};
    for (auto &r : ids) {
        const int m = r.major;
        std::string frames = frame(m, r.title, text("Title")) + frame(m, r.artist, text("Artist")) +
                             frame(m, r.album, text("Album")) + frame(m, r.year, text("2001")) +
                             frame(m, r.track, text("3/12")) + frame(m, r.len, text("215000")) +
                             frame(m, r.genre, text("(13)")) + frame(m, m == 2 ? "XXX" : "XXXX", text("skipped"));
        Tagged t;
        EXPECT_EQ(t.parse(tag(m, frames) + kAudio), 0) << m;
        EXPECT_STREQ(t.info.title, "Title");
        EXPECT_STREQ(t.info.artist, "Artist");
        EXPECT_STREQ(t.info.album, "Album");
        EXPECT_STREQ(t.info.year, "2001");
        EXPECT_STREQ(t.info.trackText, "3/12");
        EXPECT_EQ(t.info.track, 3);
        // The frame holds milliseconds: 215000 becomes 215 seconds.
        EXPECT_EQ(t.info.lengthSeconds, 215) << m;
        EXPECT_STREQ(t.info.genre, m == 4 ? "(13)" : "Pop") << "references resolve in 2.2 and 2.3 only";
        EXPECT_STREQ(t.info.version, m == 2 ? "2.2" : m == 3 ? "2.3" : "2.4");
    }
}

TEST(ID3v2, GenreReferencesAndVersionOneValuesUnderneath) {
    struct Row {
        const char *stored;
        const char *shown;
    };
    // A pure reference is looked up in the genre table, up to row 147 and so further than through
    // ID3v1. A number past the table is shown with a space before it, and a reference followed by
    // text stays exactly as stored.
    const Row rows[] = {{"(13)", "Pop"}, {"(200)", " 200"}, {"(17)Rock", "(17)Rock"}, {"Rock", "Rock"},
                        {"(147)", "SynthPop"}, {"()", "Blues"}};
    for (auto &r : rows) {
        Tagged t;
        // One file with both tags: ID3v2 at the start and ID3v1 in the last 128 bytes. Values from
        // ID3v2 win where a frame exists, and fields without a frame keep what ID3v1 gave.
        t.parse(tag(3, frame(3, "TIT2", text("V2 title")) + frame(3, "TCON", text(r.stored))) + kAudio +
                v1("V1 title", "V1 artist", "", 0, "V1 album"));
        EXPECT_STREQ(t.info.genre, r.shown) << r.stored;
        EXPECT_STREQ(t.info.title, "V2 title");
        EXPECT_STREQ(t.info.album, "V1 album") << "no album frame: the ID3v1 album stays";
        EXPECT_STREQ(t.info.version, "2.3");
    }
}

TEST(ID3v2, TextEncodingsAndLongTexts) {
    // "A" U+1F600 (a surrogate pair) "B", then a lone low surrogate, then "C".
    const std::string utf16 = std::string("\x01\xFF\xFE", 3) + std::string("A\0\x3D\xD8\x00\xDE" "B\0\x00\xDC" "C\0", 12);
    // Encoding byte 1 promises UTF-16, but no byte order mark follows and the high bytes come
    // first. The explicit length 7 keeps the embedded zeros in the string.
    const std::string bigEndianNoMark = std::string("\x01\0T\0i\0t", 7);
    struct Row {
        const char *what;
        std::string data;
        std::string expected;
    };
    // The artist field holds 259 bytes of text. In the last row each character takes three bytes,
    // so 86 of them fill 258 and an 87th would need 261; the text stops at 258 rather than
    // splitting it. A lone surrogate becomes a question mark.
    const Row rows[] = {
        {"UTF-16LE with a mark becomes UTF-8", utf16, "A\xF0\x9F\x98\x80" "B?C"},
        {"raw bytes are kept", std::string("\0\x93\xfa\x96\x7b", 5), "\x93\xfa\x96\x7b"},
        {"a leading zero keeps the printable bytes", bigEndianNoMark, "Tit"},
        {"600 bytes are cut to the field", text(std::string(600, 'x')), std::string(259, 'x')},
        {"cut UTF-16 ends on a whole character", std::string("\x01\xFF\xFE", 3) + [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "\x42\x30"; // あ, three UTF-8 bytes each
             return s;
         }(), [] {
             std::string s;
             for (int i = 0; i < 86; ++i) s += "\xe3\x81\x82";
             return s;
         }()},
    };
    for (auto &r : rows) {
        Tagged t;
        // The album frame comes after the long or odd text to show that the walk advances by the
        // frame's declared size and not by the number of bytes that were copied.
        t.parse(tag(3, frame(3, "TPE1", r.data) + frame(3, "TALB", text("next"))) + kAudio);
        EXPECT_EQ(std::string(t.info.artist), r.expected) << r.what;
        EXPECT_STREQ(t.info.album, "next") << r.what << ": the following frame is still read";
    }
}

TEST(ID3v2, WalkEndsAtPaddingZeroSizesAndSizesThatLie) {
    struct Row {
        const char *what;
        std::string bytes;
        const char *title;
        const char *album;
    };
    const std::string title = frame(3, "TIT2", text("T"));
    const std::string album = frame(3, "TALB", text("A"));
    std::string tooBig = frame(3, "TALB", text("A"));
    // Overwrites the size field, which follows the four id bytes. The frame starts at offset 22
    // (10 for the tag header, 12 for the title frame), and 22 + 0x7FFFFFF0 is 0x80000006, past the
    // signed 32-bit range, so a bounds check that adds first would wrap.
    tooBig.replace(4, 4, be(0x7FFFFFF0, 4));
    std::string zero = "TALB" + be(0, 4) + std::string(2, '\0');
    // Each row has a good title first, then something that must stop the walk, except the
    // oversized tag, whose frames are both whole. The short tag covers the title's 12 bytes plus
    // 5, so the album's header is cut. As a signed 32-bit number 0xFFFFFFFF would be -1.
    const Row rows[] = {
        {"a zero size ends the walk", tag(3, title + zero + album) + kAudio, "T", ""},
        {"padding ends the walk", tag(3, title + std::string(10, '\0') + album) + kAudio, "T", ""},
        {"a frame past the tag ends the walk", tag(3, title + tooBig) + kAudio, "T", ""},
        {"a tag size past the file stays inside the file", tag(3, title + album, 0x0FFFFFFF, 0), "T", "A"},
        {"a tag size smaller than its frames cuts the walk", tag(3, title + album, static_cast<int64_t>(title.size()) + 5, 0) + kAudio, "T", ""},
        {"a header cut by the end of the file", tag(3, title, 100, 0) + "TAL", "T", ""},
        {"a 2.3 size with high bits set", tag(3, title + "TALB" + be(0xFFFFFFFF, 4) + "\0\0" + "x"), "T", ""},
    };
    for (auto &r : rows) {
        Tagged t;
        t.parse(r.bytes);
        EXPECT_STREQ(t.info.title, r.title) << r.what;
        EXPECT_STREQ(t.info.album, r.album) << r.what;
        EXPECT_STREQ(t.info.version, "2.3") << r.what;
    }
}

TEST(ID3v2, SynchsafeFrameSizeInVersionFour) {
    std::string data = text(std::string(199, 'y'));
    ASSERT_EQ(data.size(), 200u);
    std::string f = frame(4, "TIT2", data);
    // Read as a plain big-endian number these bytes would be 0x148, or 328, and the walk would
    // jump 128 bytes too far and miss the artist frame behind it.
    EXPECT_EQ(f.substr(4, 4), std::string("\x00\x00\x01\x48", 4));
    Tagged t;
    t.parse(tag(4, f + frame(4, "TPE1", text("after"))) + kAudio);
    EXPECT_EQ(std::string(t.info.title), std::string(199, 'y'));
    EXPECT_STREQ(t.info.artist, "after");
}

TEST(ID3v2, CommentsSkipLanguageAndDescription) {
    struct Row {
        std::string data;
        const char *expected;
    };
    // The data is an encoding byte, three language letters, a description, its terminator and then
    // the comment. In UTF-16 the terminator is a pair of zeros on a character boundary: the first
    // zero after "d" is still half of that letter. Without a terminator no comment is taken.
    const Row rows[] = {
        {std::string("\0eng", 4) + std::string("desc\0the comment", 16), "the comment"},
        {std::string("\0eng", 4) + std::string("\0empty description", 18), "empty description"},
        {std::string("\x01" "eng", 4) + std::string("d\0\0\0\xFF\xFEh\0i\0", 10), "hi"},
        {std::string("\0eng", 4) + "no terminator", ""},
    };
    for (auto &r : rows) {
        Tagged t;
        t.parse(tag(3, frame(3, "COMM", r.data) + frame(3, "TIT2", text("T"))) + kAudio);
        EXPECT_STREQ(t.info.comment, r.expected);
        EXPECT_STREQ(t.info.title, "T");
    }
}

TEST(ID3v2, CoverPicturesAreLocatedNotRead) {
    // The two pictures are padded with different letters, so searching the file for the whole
    // picture below can match only the intended bytes.
    const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(40, 'j');
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + std::string(40, 'p');
    struct Row {
        const char *what;
        int major;
        std::string head;    // before the picture bytes
        std::string picture;
        int kind;
    };
    // In the last row 13 bytes of head, 30 of description and a terminator put the JPEG start 44
    // bytes into the frame data, out of the search's reach.
    const Row rows[] = {
        {"JPEG after image/jpeg and an empty description", 3, std::string("\0image/jpeg\0\x03\0", 14), jpeg, 1},
        {"PNG", 4, std::string("\0image/png\0\x03\0", 13), png, 2},
        {"version 2.2 PIC", 2, std::string("\0JPG\x03\0", 6), jpeg, 1},
        {"a signature beyond 20 positions is not found", 3,
         std::string("\0image/jpeg\0\x03", 13) + std::string(30, 'd') + '\0', jpeg, 0},
    };
    for (auto &r : rows) {
        const std::string id = r.major == 2 ? "PIC" : "APIC";
        const std::string f = frame(r.major, id, r.head + r.picture);
        const std::string after = frame(r.major, r.major == 2 ? "TT2" : "TIT2", text("after"));
        Tagged t;
        const std::string file = tag(r.major, f + after) + kAudio;
        t.parse(file);
        EXPECT_EQ(t.info.coverKind, r.kind) << r.what;
        if (r.kind) {
            // The offset counts from the start of the file, not of the frame. In the first row
            // that is 10 + 10 + 14 = 34, and the length, 44, runs to the end of the frame.
            const size_t at = file.find(r.picture);
            EXPECT_EQ(t.info.coverOffset, static_cast<int32_t>(at)) << r.what;
            EXPECT_EQ(t.info.coverLength, static_cast<int32_t>(r.picture.size())) << r.what;
        } else {
            EXPECT_EQ(t.info.coverOffset, 0);
            EXPECT_EQ(t.info.coverLength, 0);
        }
        EXPECT_STREQ(t.info.title, "after") << r.what;
    }
}

TEST(ID3v2, CoverSearchAtTheEndOfTheFileStaysInside) {
    // The picture frame is the last thing in the file and too short for the
    // twenty positions and the 16-byte PNG signature.
    const std::string head = std::string("\0image/png\0\x03\0", 13);
    // The data is 16 bytes in all, 13 of head and 3 of signature. With padding 0 the frame ends
    // where the file does, so a full signature comparison here would read past the end.
    const std::string f = frame(3, "APIC", head + "\x89PN");
    Tagged t;
    t.parse(tag(3, frame(3, "TIT2", text("T")) + f, -1, 0));
    EXPECT_EQ(t.info.coverKind, 0);
    EXPECT_STREQ(t.info.title, "T");
    // A JPEG start that ends exactly at the end of the file is found.
    Tagged u;
    // Three bytes are enough to recognise a JPEG: the file is 36 bytes long, the picture starts at
    // 33 and its length is 3.
    const std::string g = frame(3, "APIC", head + "\xFF\xD8\xFF");
    const std::string file = tag(3, g, -1, 0);
    u.parse(file);
    EXPECT_EQ(u.info.coverKind, 1);
    EXPECT_EQ(u.info.coverOffset, static_cast<int32_t>(file.size() - 3));
    EXPECT_EQ(u.info.coverLength, 3);
}

TEST(ID3v2, HeaderQueries) {
    Tagged t;
    // The header claims 300 while the file holds 22 bytes. ID3v2TagSize is expected to report the
    // claim unchanged, so callers must do their own bounding against the file.
    t.write("f.mp3", tag(3, frame(3, "TIT2", text("T")), 300, 0));
    EXPECT_EQ(ID3v2(t.file("f.mp3").c_str()), 3);
    EXPECT_EQ(ID3v2TagSize(t.file("f.mp3").c_str()), 300);
    t.write("g.mp3", "no tag here");
    EXPECT_EQ(ID3v2(t.file("g.mp3").c_str()), 0);
    EXPECT_EQ(ID3v2TagSize(t.file("g.mp3").c_str()), 0);
    ID3TagInfo info{};
    std::strcpy(info.title, "kept");
    t.write("v5.mp3", tag(5, frame(3, "TIT2", text("T"))));
    EXPECT_EQ(ParseID3v2(t.file("v5.mp3").c_str(), &info), -1);
    EXPECT_STREQ(info.title, "kept") << "an unknown version leaves the record untouched";
}

TEST(MiniConv, Utf8FormsAndLimits) {
    struct Row {
        int64_t code;
        int room;
        int result;
        std::string bytes;
    };
    // Each code gets exactly the room it needs. The forms go on to six bytes, beyond the Unicode
    // range, up to 31 bits; a larger code gives -1 and too little room gives -2.
    const Row rows[] = {{0x41, 1, 1, "A"},
                        {0xE9, 2, 2, "\xC3\xA9"},
                        {0x3042, 3, 3, "\xE3\x81\x82"},
                        {0x1F600, 4, 4, "\xF0\x9F\x98\x80"},
                        {0x7FFFFFFF, 6, 6, "\xFD\xBF\xBF\xBF\xBF\xBF"},
                        {0x80000000LL, 6, -1, ""},
                        {0x3042, 2, -2, ""}};
    for (auto &r : rows) {
        unsigned char out[8] = {};
        EXPECT_EQ(utf8_wctomb(out, r.code, r.room), r.result) << r.code;
        if (r.result > 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), r.result), r.bytes);
        }
    }
    ConvertBuffer a, b;
    const unsigned char hi[] = {'h', 0, 'i', 0, 0, 0};
    const unsigned char empty[] = {0, 0};
    EXPECT_STREQ(utf16le_to_utf8(hi, sizeof hi, a), "hi");
    // Text that is empty before its terminator gives a null pointer, not an empty string, so a
    // caller has to check before using it.
    EXPECT_EQ(utf16le_to_utf8(empty, sizeof empty, b), nullptr);
    EXPECT_STREQ(a.text, "hi") << "each caller's buffer is its own";
    // Swapping twice restores the value on a host of either byte order, so this line needs no
    // knowledge of the machine.
    EXPECT_EQ(swapInt32BigToHost(swapInt32BigToHost(0x01020304)), 0x01020304u);
    const unsigned char bytes[4] = {1, 2, 3, 4};
    uint32_t raw;
    // Copying the bytes gives whatever number the host makes of them, 0x04030201 on a
    // little-endian one. The expected result is the same everywhere.
    std::memcpy(&raw, bytes, 4);
    EXPECT_EQ(swapInt32BigToHost(raw), 0x01020304u);
    uint16_t raw16;
    std::memcpy(&raw16, bytes, 2);
    EXPECT_EQ(swapInt16BigToHost(raw16), 0x0102u);
}

TEST(GenreTable, RowsMatchTheirIdsAndSpellings) {
    // Asserted first because the loop and the rows below index the table up to 147.
    ASSERT_EQ(genreNumber, 148);
    for (int i = 0; i < genreNumber; ++i) EXPECT_EQ(genreList[i].id, i);
    struct Row {
        int id;
        const char *name;
    };
    // The odd spellings are the expected values; correcting one in the table makes this test fail.
    const Row rows[] = {{14, "R&B"},          {29, "Jazz+Funk"},   {37, "Sound Clip"},       {64, "Native US"},
                        {67, "Psychadelic"},  {78, "Rock & Roll"}, {85, "Bebob"},            {100, "Humour"},
                        {118, "Rhytmic Soul"}, {123, "A capella"}, {128, "Club-House"},      {129, "Hardcore"},
                        {136, "Christian Gangsta"}, {140, "Contemporary C"}, {146, "JPop"}, {147, "SynthPop"}};
    for (auto &r : rows) EXPECT_STREQ(genreList[r.id].name, r.name);
}

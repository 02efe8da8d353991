/*
 * Fills one fixed-size record from the tags at both ends of a music file. ParseID3 clears the
 * record, reads the 128-byte block at the end, then walks the frames at the start, so frame values
 * replace the shorter ones. The frame walk sends each known frame to a reader, and the text
 * readers meet in readTagData, which picks the decoding and cuts to the field. Pictures are not
 * copied: just their kind, position and length are kept. Each entry point opens the file anew, and
 * the helpers share its reading position.
 */
#include "Classes/id3/id3.h"

#include "Classes/id3/miniconv.h"
#include "platform/core/RegularFile.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarn {

namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A FIFO or folder named like a music file is refused, never waited on.
File openRead(const char *path) {
    const int fd = platform::openRegularFileForReading(path);
    if (fd < 0) return nullptr;
    FILE *f = ::fdopen(fd, "rb");
    // When fdopen fails the descriptor is still ours to close; once it succeeds, fclose closes
    // both.
    if (!f) ::close(fd);
    return File(f);
}

int64_t fileSize(FILE *f) {
    struct stat st {};
    if (::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

// Reads exactly n bytes at pos; false on a short read.
bool readAt(FILE *f, int64_t pos, void *out, size_t n) {
    if (pos < 0 || fseeko(f, pos, SEEK_SET) != 0) return false;
    return std::fread(out, 1, n, f) == n;
}

// width must be at least 1, since width - 1 would wrap round at 0. Longer text is cut to leave
// room for the NUL.
void setText(char *dest, size_t width, std::string_view text) {
    size_t n = std::min(text.size(), width - 1);
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

// Cuts UTF-8 text to fit width with its NUL, at a character boundary.
void setUtf8Text(char *dest, size_t width, std::string_view text) {
    size_t n = std::min(text.size(), width - 1);
    // The byte at the cut is the first one dropped. While it is a continuation byte (10xxxxxx),
    // the cut would split a character, so it moves back to that character's lead byte.
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    setText(dest, width, text.substr(0, n));
}

// The leading decimal integer of a text, as atoi reads it, clamped.
int64_t leadingInteger(const char *s) {
    while (*s == ' ' || *s == '\t') ++s;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    int64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        // Digits that would take v past the bound are skipped, so the multiplication cannot
        // overflow. What is left is still far beyond 32 bits, and clampInt32 pins it to the limit.
        if (v < INT64_MAX / 20) v = v * 10 + (*s - '0');
        ++s;
    }
    return negative ? -v : v;
}

int32_t clampInt32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Each byte carries seven bits: 00 00 02 01 is 2 * 128 + 1 = 257.
int64_t synchsafe(const unsigned char *b, int n) {
    int64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 7 | (b[i] & 0x7F);
    return v;
}

int64_t bigEndian(const unsigned char *b, int n) {
    int64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b[i];
    return v;
}

// Tries each start from the current position on, and puts that position back, so a second search
// can begin at the same place. len must not exceed the 16 bytes of buf.
int64_t searchSignature(FILE *f, int positions, int64_t end, const unsigned char *sig, size_t len) {
    int64_t start = ftello(f);
    if (start < 0) return -1;
    int64_t found = -1;
    unsigned char buf[16];
    for (int i = 0; i < positions; ++i) {
        int64_t pos = start + i;
        if (pos + static_cast<int64_t>(len) > end) break;
        if (!readAt(f, pos, buf, len)) break;
        if (std::memcmp(buf, sig, len) == 0) {
            found = pos;
            break;
        }
    }
    fseeko(f, start, SEEK_SET);
    return found;
}

// size counts the data after the frame header. id has a fifth byte so that both three-letter and
// four-letter names end in a NUL.
struct Frame {
    char id[5];
    int64_t dataStart;
    int64_t size;
};

// The first data byte names the text encoding; it is skipped because readTagData judges by the
// bytes themselves.
void readTextFrame(FILE *f, const Frame &fr, int64_t limit, char *dest, size_t width) {
    if (fr.size < 1 || fseeko(f, fr.dataStart + 1, SEEK_SET) != 0) return;
    readTagData(f, fr.size - 1, limit, dest, width);
}

void readComment(FILE *f, const Frame &fr, ID3TagInfo *info) {
    if (fr.size < 5) return;
    // Only the description and the start of the text matter: a bounded
    // window, whatever size the frame claims.
    size_t window = static_cast<size_t>(std::min<int64_t>(fr.size, 64 * 1024));
    std::vector<unsigned char> data(window);
    if (!readAt(f, fr.dataStart, data.data(), window)) return;
    // Encodings 1 and 2 are the UTF-16 forms, where the description ends with a zero unit of two
    // bytes rather than one zero byte.
    const bool wide = data[0] == 1 || data[0] == 2;
    // The text encoding takes one byte and the language three, so the description starts at 4.
    size_t p = 4;
    bool terminated = false;
    if (wide) {
        // Steps by whole units: a zero high byte followed by a zero low byte of the next unit must
        // not count as the end.
        for (; p + 1 < window; p += 2)
            if (data[p] == 0 && data[p + 1] == 0) {
                p += 2;
                terminated = true;
                break;
            }
    } else {
        for (; p < window; ++p)
            if (data[p] == 0) {
                ++p;
                terminated = true;
                break;
            }
    }
    // With no end of the description in the window, the start of the text is unknown, and the
    // comment read earlier stays.
    if (!terminated) return;
    if (fseeko(f, fr.dataStart + static_cast<int64_t>(p), SEEK_SET) != 0) return;
    readTagData(f, fr.size - static_cast<int64_t>(p), sizeof info->comment, info->comment, sizeof info->comment);
}

void searchCover(FILE *f, const Frame &fr, bool v22, ID3TagInfo *info) {
    const int64_t end = fr.dataStart + fr.size;
    // The search covers 20 starts from here: offsets 13 to 32 of the frame data, or 6 to 25 in
    // version 2.2. The text fields before the picture vary in length, so the picture is found by
    // its signature.
    const int64_t skip = 1 + (v22 ? 5 : 12);
    // Cleared first, so a later picture frame without a usable picture also removes the result of
    // an earlier one.
    info->coverKind = 0;
    info->coverOffset = 0;
    info->coverLength = 0;
    if (skip >= fr.size || fseeko(f, fr.dataStart + skip, SEEK_SET) != 0) return;
    int64_t at = searchJPGstart(f, 20, end);
    int kind = 1;
    if (at < 0) {
        at = searchPNGstart(f, 20, end);
        kind = 2;
    }
    // Position and length are stored in 32 bits; a picture beyond that range counts as none.
    if (at < 0 || at > INT32_MAX || end - at > INT32_MAX) return;
    info->coverKind = kind;
    info->coverOffset = static_cast<int32_t>(at);
    info->coverLength = static_cast<int32_t>(end - at);
}

void resolveGenreReference(ID3TagInfo *info) {
    size_t len = std::strlen(info->genre);
    if (len < 2 || info->genre[0] != '(' || info->genre[len - 1] != ')') return;
    // "(17)" becomes " 17", whose blank leadingInteger skips, and row 17 gives "Rock". "(17)Rock"
    // does not end in a parenthesis and stays as it is.
    info->genre[0] = ' ';
    info->genre[len - 1] = '\0';
    int64_t n = leadingInteger(info->genre);
    if (n >= 0 && n < genreNumber) setText(info->genre, sizeof info->genre, genreList[n].name);
}

void walkFrames(FILE *f, int major, int64_t tagSize, int64_t size, ID3TagInfo *info) {
    const bool v22 = major == 2;
    const int64_t headerLength = v22 ? 6 : 10;
    // The walk never leaves the tag, and the tag never leaves the file.
    int64_t remaining = std::min(tagSize, size - 10);
    int64_t pos = 10;
    while (remaining > 0) {
        if (remaining < headerLength) break;
        unsigned char h[10];
        if (!readAt(f, pos, h, static_cast<size_t>(headerLength))) break;
        Frame fr{};
        if (v22) {
            std::memcpy(fr.id, h, 3);
            fr.size = bigEndian(h + 3, 3);
        } else {
            std::memcpy(fr.id, h, 4);
            // The same bytes 00 00 01 00 mean 128 in version 2.4 and 256 in 2.3. A wrong reading
            // would put each later frame at the wrong place.
            fr.size = major == 4 ? synchsafe(h + 4, 4) : bigEndian(h + 4, 4);
        }
        // A zero first byte is the padding after the last frame. A frame larger than what remains
        // ends the walk too, and the fields read before it are kept.
        if (fr.id[0] == 0 || fr.size == 0 || fr.size > remaining - headerLength) break;
        fr.dataStart = pos + headerLength;
        const std::string_view id(fr.id);

        if (id == "TIT2" || id == "TT2") {
            readTextFrame(f, fr, 260, info->title, sizeof info->title);
        } else if (id == "TPE1" || id == "TP1") {
            readTextFrame(f, fr, 260, info->artist, sizeof info->artist);
        } else if (id == "TALB" || id == "TAL") {
            readTextFrame(f, fr, 260, info->album, sizeof info->album);
        } else if (id == "TYER" || id == "TYE") {
            // The limit counts bytes before conversion: "2004" in UTF-16 with its mark takes 10 of
            // the 12.
            readTextFrame(f, fr, 12, info->year, sizeof info->year);
        } else if (id == "TRCK" || id == "TRK") {
            readTextFrame(f, fr, 8, info->trackText, sizeof info->trackText);
            // "3/12" gives track 3, as the number ends at the slash.
            info->track = clampInt32(leadingInteger(info->trackText));
        } else if (id == "TLEN" || id == "TLE") {
            char scratch[266] = {};
            readTextFrame(f, fr, 264, scratch, sizeof scratch);
            // The frame holds milliseconds: "215000" becomes 215.
            info->lengthSeconds = clampInt32(leadingInteger(scratch) / 1000);
        } else if (id == "TCON" || id == "TCO") {
            readTextFrame(f, fr, 260, info->genre, sizeof info->genre);
            if (major != 4) resolveGenreReference(info);
        } else if (id == "COMM" || id == "COM") {
            readComment(f, fr, info);
        } else if (id == "APIC" || id == "PIC") {
            searchCover(f, fr, v22, info);
        }
        // The next frame is found from the sizes, not from the stream, so a reader may leave the
        // reading position anywhere.
        pos = fr.dataStart + fr.size;
        remaining -= fr.size + headerLength;
    }
    // Set even if the walk stopped early, replacing the version that the block at the end gave.
    setText(info->version, sizeof info->version, major == 2 ? "2.2" : major == 3 ? "2.3" : "2.4");
}

} // namespace

void readTagData(FILE *f, int64_t available, int64_t limit, char *dest, size_t width) {
    if (!dest || width == 0) return;
    int64_t n = std::min(limit, available);
    if (n < 0) n = 0;
    // The two spare zero bytes end the text for the plain branch below, which looks for a NUL even
    // when the data has none.
    std::vector<unsigned char> bytes(static_cast<size_t>(n) + 2, 0);
    size_t got = n > 0 ? std::fread(bytes.data(), 1, static_cast<size_t>(n), f) : 0;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(got), bytes.end(), 0);

    if (got >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        ConvertBuffer buf;
        // A mark with no text after it falls through to the filter below, which drops FF and FE
        // and so leaves an empty string.
        if (const char *text = utf16le_to_utf8(bytes.data() + 2, got - 2, buf); text && *text) {
            setUtf8Text(dest, width, text);
            return;
        }
    } else if (got > 0 && bytes[0] != 0) {
        setText(dest, width, std::string_view(reinterpret_cast<const char *>(bytes.data())));
        return;
    }
    // Nothing readable as it stands: keep the printable bytes, which turns,
    // for example, UTF-16 big-endian text without a mark into readable text.
    std::string kept;
    // 00 48 00 69 starts with a zero byte, so it comes here and becomes "Hi".
    for (size_t i = 0; i < got; ++i)
        if (bytes[i] >= 0x20 && bytes[i] <= 0xFD) kept += static_cast<char>(bytes[i]);
    setText(dest, width, kept);
}

int64_t searchJPGstart(FILE *f, int positions, int64_t end) {
    static const unsigned char sig[] = {0xFF, 0xD8, 0xFF};
    return searchSignature(f, positions, end, sig, sizeof sig);
}

int64_t searchPNGstart(FILE *f, int positions, int64_t end) {
    static const unsigned char sig[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                                        0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52};
    return searchSignature(f, positions, end, sig, sizeof sig);
}

int ParseID3v1(const char *path, ID3TagInfo *info) {
    File f = openRead(path);
    if (!f || !info) return -1;
    int64_t size = fileSize(f.get());
    unsigned char b[128];
    if (size < 128 || !readAt(f.get(), size - 128, b, sizeof b) || std::memcmp(b, "TAG", 3) != 0) return -1;
    auto field = [&](char *dest, size_t width, size_t at, size_t n) {
        setText(dest, width, std::string_view(reinterpret_cast<const char *>(b + at), n));
    };
    // Stored as they are, padding included: a text ends at its first NUL.
    field(info->title, sizeof info->title, 3, 30);
    field(info->artist, sizeof info->artist, 33, 30);
    field(info->album, sizeof info->album, 63, 30);
    field(info->year, sizeof info->year, 93, 4);
    field(info->comment, sizeof info->comment, 97, 30);
    const unsigned char genreByte = b[127];
    info->genreCode[0] = static_cast<char>(genreByte);
    info->genreCode[1] = '\0';
    const auto trackByte = static_cast<signed char>(b[97 + 29]);
    // Version 1.1 takes the last two comment bytes: a zero, then the track. A first byte other
    // than zero means the comment runs through both, as in version 1.0.
    if (b[97 + 28] == 0 && trackByte >= 1) {
        info->track = trackByte;
        setText(info->version, sizeof info->version, "1.1");
    } else {
        info->track = 1;
        setText(info->version, sizeof info->version, "1.0");
    }
    // As a signed value the byte FF, which stands for no genre, is -1 and fails the range check;
    // 17 gives "Rock".
    const auto genre = static_cast<signed char>(genreByte);
    if (genre >= 0 && genre < genreNumber) {
        setText(info->genre, sizeof info->genre, std::string_view(genreList[genre].name).substr(0, 30));
    } else {
        info->genre[0] = '\0';
    }
    return 0;
}

int ID3v2(const char *path) {
    File f = openRead(path);
    unsigned char h[4];
    if (!f || !readAt(f.get(), 0, h, 4) || std::memcmp(h, "ID3", 3) != 0) return 0;
    return h[3];
}

int64_t ID3v2TagSize(const char *path) {
    File f = openRead(path);
    unsigned char h[10];
    if (!f || !readAt(f.get(), 0, h, 10) || std::memcmp(h, "ID3", 3) != 0) return 0;
    return synchsafe(h + 6, 4);
}

// Does not clear the record: a field without a frame keeps what it held, which is how ParseID3
// lets the older tag fill the gaps.
int ParseID3v2(const char *path, ID3TagInfo *info) {
    File f = openRead(path);
    if (!f || !info) return -1;
    unsigned char h[10];
    if (!readAt(f.get(), 0, h, 10) || std::memcmp(h, "ID3", 3) != 0) return -1;
    const int major = h[3];
    if (major < 2 || major > 4) return -1;
    int64_t size = fileSize(f.get());
    if (size < 10) return -1;
    walkFrames(f.get(), major, synchsafe(h + 6, 4), size, info);
    return 0;
}

int ParseID3(const char *path, ID3TagInfo *info) {
    if (!info) return -1;
    std::memset(info, 0, sizeof *info);
    // Both results are ignored, since a file may have just one of the tags; the title alone
    // decides the outcome.
    ParseID3v1(path, info);
    ParseID3v2(path, info);
    return info->title[0] != '\0' ? 0 : -1;
}

} // namespace tarn

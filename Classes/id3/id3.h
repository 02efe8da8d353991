#pragma once
// Reading ID3v1 (at the end of a file) and ID3v2.2, 2.3 and 2.4 tags (at its
// start) into one fixed-size record. Texts are kept in the bytes the tag
// supplied, except UTF-16LE texts with a byte-order mark, which become UTF-8;
// the music tag cache guesses the encoding of the rest.

#include <cstdint>
#include <cstdio>

namespace tarn {

struct ID3TagInfo {
    char title[260];
    char artist[260];
    char album[260];
    char year[12];
    char comment[260];
    char genreCode[12];
    char genre[260];
    char version[12];
    int32_t track;
    char trackText[8];
    int32_t coverKind; // 0 none, 1 JPEG, 2 PNG
    int32_t coverOffset;
    int32_t coverLength;
    int32_t lengthSeconds;
};

struct GenreEntry {
    int32_t id;
    char name[112];
};

extern const GenreEntry genreList[];
extern const int genreNumber;

// 0 when the title is non-empty after both tags were read, -1 otherwise.
int ParseID3(const char *path, ID3TagInfo *info);
int ParseID3v1(const char *path, ID3TagInfo *info);
int ParseID3v2(const char *path, ID3TagInfo *info);
// The major version byte of the ID3v2 header, 0 without one.
int ID3v2(const char *path);
// The synchsafe tag size (bytes after the 10-byte header), 0 without a tag.
int64_t ID3v2TagSize(const char *path);

// Reads one text value of at most limit bytes from the next available bytes of
// file into dest (destWidth bytes, always NUL-terminated).
void readTagData(FILE *file, int64_t available, int64_t limit, char *dest, size_t destWidth);
// Absolute position of the JPEG start FF D8 FF (PNG: signature and IHDR) at
// one of the next positions, never reading at or past end; -1 when none.
// The file's reading position is left as it was.
int64_t searchJPGstart(FILE *file, int positions, int64_t end);
int64_t searchPNGstart(FILE *file, int positions, int64_t end);

} // namespace tarn

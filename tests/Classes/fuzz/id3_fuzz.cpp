// Feeds arbitrary files to the ID3 reader: every field must stay
// NUL-terminated inside its width, and nothing may be read out of bounds.

#include "Classes/id3/id3.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

// Fields start in a default ID3TagInfo, are filled through a path, not a buffer, and are then
// checked one by one with memchr.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Static, so one in-memory file serves the whole process.
    static int fd = memfd_create("id3", 0);
    if (fd < 0) return 0;
    // Emptying the file first drops the tail of a longer earlier input.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    tarn::ID3TagInfo info;
    tarn::ParseID3(path.c_str(), &info);
    auto terminated = [](const char *field, size_t width) {
        if (!memchr(field, 0, width)) abort();
    };
    terminated(info.title, sizeof info.title);
    terminated(info.artist, sizeof info.artist);
    terminated(info.album, sizeof info.album);
    terminated(info.year, sizeof info.year);
    terminated(info.comment, sizeof info.comment);
    terminated(info.genre, sizeof info.genre);
    terminated(info.version, sizeof info.version);
    terminated(info.trackText, sizeof info.trackText);
    // An ID3v2 header takes 10 bytes, so no cover starts earlier; with size 100, offset 90 allows
    // length 10, not 11.
    if (info.coverKind != 0 && (info.coverOffset < 10 || static_cast<size_t>(info.coverOffset) + info.coverLength > size))
        abort();
    return 0;
}

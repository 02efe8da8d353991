/*
 * Reads the title and artist tags of the audio files in a folder and stores them by file name in
 * two property lists. A rebuild walks the folder, picks the ID3 parser or TagLib by the end of
 * each name, guesses the encoding of the tag bytes and decodes them. The background form does this
 * on a worker and then hands its callback to the main loop. Rebuilds share one mutex, and the
 * music list picks the results up from the two files.
 */
#include "Classes/Audio/MusicTagCache.h"

#include "Classes/ClientFile/TextEncoding.h"
#include "Classes/ServedPaths.h"
#include "Classes/id3/id3.h"
#include "platform/core/PropertyList.h"
#include "platform/core/RunLoop.h"
#include "platform/core/Workers.h"
#include "platform/fs/FileSystem.h"
#include "platform/core/RegularFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <taglib/mp4file.h>
#include <taglib/tfilestream.h>
#include <taglib/mp4tag.h>
#include <thread>
#include <vector>

namespace tarn {

namespace {

// Held for a whole rebuild, folder listing and writes included, so that two overlapping rebuilds
// cannot mix their output in the same files.
std::mutex gTagRebuildMutex;

// An item can hold several strings; the first is taken, as UTF-8. A missing tag, key or value
// gives nothing.
std::optional<std::string> mp4Text(TagLib::MP4::Tag *tag, const char *key) {
    if (!tag || !tag->contains(key)) return std::nullopt;
    TagLib::StringList list = tag->item(key).toStringList();
    if (list.isEmpty()) return std::nullopt;
    return list.front().to8Bit(true);
}

} // namespace

int readMp4Tags(const char *path, MP4Tags *tags) {
    *tags = {};
    // Opened by us, so that a FIFO or folder is refused before TagLib waits on it.
    const int fd = platform::openRegularFileForReading(path);
    if (fd < 0) {
        std::fprintf(stderr, "Could not open '%s'... aborting\n", path ? path : "");
        return 5;
    }
    // Declared before the TagLib file that reads through it, so that it is destroyed after that
    // file.
    TagLib::FileStream stream(fd, true); // owns fd from here
    TagLib::MP4::File file(&stream, false);
    if (!file.isOpen() || !file.isValid()) {
        std::fprintf(stderr, "Could not open '%s'... aborting\n", path);
        return 5;
    }
    TagLib::MP4::Tag *tag = file.tag();
    tags->name = mp4Text(tag, "\251nam");
    tags->artist = mp4Text(tag, "\251ART");
    return 0;
}

int tagEncodingFromTextEncoding(std::string_view bytes) { return encodingFromTextEncoding(bytes, kNameAndTagOrder); }

// Bytes that do not decode become an empty string, for which the music list shows the file name or
// date instead.
std::string decodeTagBytes(std::string_view bytes) {
    if (bytes.empty()) return {};
    return decodeText(bytes, tagEncodingFromTextEncoding(bytes)).value_or(std::string());
}

void MusicTagCache::rebuild(const std::string &musicDir, const std::string &titleCachePath,
                            const std::string &artistCachePath) {
    std::lock_guard lock(gTagRebuildMutex);
    platform::StringDictionary titles, artists;
    std::vector<std::string> names;
    platform::fs::list(musicDir, names);
    auto save = [&] {
        // A failed write is not reported; the next tagged file writes again.
        // A tag may hold a control character that XML cannot carry; such a
        // cache is kept in the binary form, which the reader takes as well.
        for (auto [path, dict] : {std::pair{&titleCachePath, &titles}, std::pair{&artistCachePath, &artists}})
            if (platform::writePropertyList(*path, *dict) == EILSEQ)
                platform::writePropertyList(*path, *dict, platform::PropertyListFormat::Binary);
    };
    for (const std::string &name : names) {
        if (name.empty() || name[0] == '.') continue;
        const std::string path = musicDir + "/" + name;
        if (name.ends_with("mp3")) {
            ID3TagInfo info;
            ParseID3(path.c_str(), &info);
            // strnlen stops at the end of the field, so a field filled to its last byte without a
            // terminator is not read past.
            const std::string_view title(info.title, strnlen(info.title, sizeof info.title));
            const std::string_view artist(info.artist, strnlen(info.artist, sizeof info.artist));
            titles[name] = title.empty() ? name : decodeTagBytes(title);
            artists[name] = artist.empty() ? "Artist" : decodeTagBytes(artist);
            save();
        } else if (name.ends_with("m4a")) {
            MP4Tags tags;
            if (readMp4Tags(path.c_str(), &tags) == 0) {
                // Unlike the mp3 branch, a missing tag is stored as empty text here and the
                // fallback is left to the music list.
                titles[name] = decodeTagBytes(tags.name.value_or(""));
                artists[name] = decodeTagBytes(tags.artist.value_or(""));
                save();
            }
        }
    }
}

void MusicTagCache::rebuildAppCache() {
    rebuild(getMusicDirPath(), getMusicTagTitleCachePath(), getMusicTagArtistCachePath());
}

void MusicTagCache::rebuildAppCacheInBackground(std::function<void()> whenDone) {
    // The lambda is mutable so that the callback can be moved on to the main loop.
    platform::Workers::shared().start([done = std::move(whenDone)](std::stop_token) mutable {
        rebuildAppCache();
        if (done) platform::RunLoop::main().post(std::move(done));
    });
}

std::string MusicTagCache::getID3Tag(const std::string &path) {
    ID3TagInfo info;
    ParseID3(path.c_str(), &info);
    return std::string(info.title, strnlen(info.title, sizeof info.title));
}

} // namespace tarn

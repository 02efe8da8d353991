#pragma once
// The music folder's titles and artists, read once from ID3 and MP4 tags into
// two property-list files ("musicTagTitleCache.plist" and
// "musicTagArtistCache.plist": file name -> text) that the music list reads
// when it draws a row.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// The title and artist tags of an MP4 audio file, as UTF-8 bytes; nothing for
// a tag the file does not have.
struct MP4Tags {
    std::optional<std::string> name;
    std::optional<std::string> artist;
};

// 0 after the file was opened and its tags fetched; 5 when it cannot be
// opened (with a line on standard error).
int readMp4Tags(const char *path, MP4Tags *tags);

// The encoding guess in the name-and-tag order (UTF-8, Shift_JIS, EUC-JP),
// then every other encoding.
int tagEncodingFromTextEncoding(std::string_view bytes);
// Tag bytes decoded under that guess.
std::string decodeTagBytes(std::string_view bytes);

class MusicTagCache {
public:
    // Reads every "mp3" and "m4a" file at the top of musicDir (names that
    // begin with "." are passed over) and rewrites both files after each
    // tagged file. Starts from empty dictionaries, so entries of files no
    // longer there disappear. One rebuild runs at a time.
    static void rebuild(const std::string &musicDir, const std::string &titleCachePath,
                        const std::string &artistCachePath);
    // The app's folders: getMusicDirPath and the two cache paths.
    static void rebuildAppCache();
    // Runs rebuildAppCache on a detached thread; whenDone then runs on the
    // main run loop.
    static void rebuildAppCacheInBackground(std::function<void()> whenDone);
    // Title of a file's ID3 tag, bytes as they are (nothing without one).
    static std::string getID3Tag(const std::string &path);
};

} // namespace tarn

#pragma once
// The media library: a folder of M3U8 playlists. Each "*.m3u8" file at the
// top of the folder is one playlist, named by its "#PLAYLIST:" line or else
// by its file name without the extension; its entries are audio files
// (absolute, or relative to the folder), whose title, artist, album and
// duration come from their tags through TagLib, falling back to the
// "#EXTINF:" line and then to the file name. Entries that resolve outside
// the app's home are left out.
//
// Reading a library opens every entry's file, which is slow for a large one:
// each file's tags are read once per read of the library however many
// entries name it, what was read is kept until the folder changes (its own
// time, or the name, size or time of any playlist file), and load() reads on
// a worker so the main loop never waits for it, handing over the playlists
// read so far as it goes. A playlist file that cannot be read (or is larger
// than 4 MiB) is listed as skipped, with the reason.

#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/media/M3uPlaylist.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::media {

struct MediaItem {
    std::string path;
    std::string title;
    std::string artist;
    std::string albumTitle;
    double playbackDuration = 0; // seconds
    bool operator==(const MediaItem &) const = default;
};

struct MediaPlaylist {
    std::string name;
    std::vector<MediaItem> items;
};

// The tags of one audio file, with the entry's fallbacks.
MediaItem readMediaItem(const std::string &path, const M3uEntry *entry = nullptr);

// For tests: heard on the reading thread each time an audio file's tags are
// read (nothing to clear it: pass an empty function).
void setTagReadHook(std::function<void(const std::string &path)> hook);

// A playlist file left out of the library, and why.
struct SkippedPlaylist {
    enum class Reason { TooLarge, Unreadable };
    std::string file; // its name in the folder
    Reason reason = Reason::Unreadable;
    bool operator==(const SkippedPlaylist &) const = default;
};

// The playlists of a read, by file name, with the files skipped; complete is
// false for what a read has handed over before its end.
struct LibraryPlaylists : std::vector<MediaPlaylist> {
    std::vector<SkippedPlaylist> skipped;
    bool complete = true;
};

inline constexpr const char *kMediaLibraryFolderKey = "media_library_folder";

class MediaLibrary {
public:
    using Playlists = LibraryPlaylists;
    using Snapshot = std::shared_ptr<const Playlists>;

    explicit MediaLibrary(std::string folder);
    // The folder of the setting, else "MediaLibrary" in the app's home.
    static std::string folderFromDefaults(const Defaults &defaults);

    const std::string &folder() const { return folder_; }
    // Every playlist, ordered by file name; entries whose file is missing
    // are left out. A playlist file larger than 4 MiB is skipped. Reads
    // on the calling thread when what was kept is out of date: not for the
    // main loop.
    Playlists playlists() const;
    // What was kept, while the folder has not changed since; nothing
    // otherwise. Looks at the folder only (no audio file is opened).
    Snapshot current() const;
    // done(playlists) at once when what was kept is current; otherwise after
    // a worker has read the folder, on loop. Loads asked for meanwhile share
    // one read. progress, when given, hears on loop what has been read so far
    // after each playlist file of a read (never after done).
    void load(RunLoop &loop, std::function<void(Snapshot)> done,
              std::function<void(Snapshot)> progress = {}) const;
    // A worker is reading the folder.
    bool loading() const;

private:
    struct Cache;
    std::string folder_;
    std::shared_ptr<Cache> cache_;
};

} // namespace platform::media

#pragma once
// The media library: a folder of M3U8 playlists. Each "*.m3u8" file at the
// top of the folder is one playlist, named by its "#PLAYLIST:" line or else
// by its file name without the extension; its entries are audio files
// (absolute, or relative to the folder), whose title, artist, album and
// duration come from their tags through TagLib, falling back to the
// "#EXTINF:" line and then to the file name.

#include "platform/core/Defaults.h"
#include "platform/media/M3uPlaylist.h"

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

inline constexpr const char *kMediaLibraryFolderKey = "media_library_folder";

class MediaLibrary {
public:
    explicit MediaLibrary(std::string folder) : folder_(std::move(folder)) {}
    // The folder of the setting, else "MediaLibrary" in the app's home.
    static std::string folderFromDefaults(const Defaults &defaults);

    const std::string &folder() const { return folder_; }
    // Every playlist, ordered by file name; entries whose file is missing
    // are left out. A playlist file larger than 4 MiB is passed over.
    std::vector<MediaPlaylist> playlists() const;

private:
    std::string folder_;
};

} // namespace platform::media

#pragma once
// Playlist text in the extended M3U form (M3U8: UTF-8): one location a line,
// with "#EXTINF:" and "#PLAYLIST:" lines understood and other comments
// passed over. Parsed from memory, with no file or network access.

#include <string>
#include <string_view>
#include <vector>

namespace platform::media {

// One entry of a playlist file as written: the location and what its
// "#EXTINF:" line said (duration -1 when it gave none).
struct M3uEntry {
    std::string location;
    double duration = -1;
    std::string displayTitle;
};

struct M3uPlaylist {
    std::string name; // from "#PLAYLIST:", empty without one
    std::vector<M3uEntry> entries;
};

// Parses playlist text (UTF-8, a leading byte-order mark skipped; LF, CRLF
// or CR line ends). Comment lines other than the two known are skipped.
M3uPlaylist parseM3u8(std::string_view text);

} // namespace platform::media

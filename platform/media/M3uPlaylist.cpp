/*
 * Reads playlist text line by line in a single pass. What an "#EXTINF:" line says is held in
 * pending until the next location line takes it; a later "#EXTINF:" replaces it, and one with no
 * location after it is dropped.
 */
#include "platform/media/M3uPlaylist.h"

#include <charconv>

namespace platform::media {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

} // namespace

M3uPlaylist parseM3u8(std::string_view text) {
    M3uPlaylist playlist;
    if (startsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
    M3uEntry pending;
    bool havePending = false;
    while (!text.empty()) {
        size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        // Only one line-end character is removed: CRLF leaves an empty line, which is skipped
        // below.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        line = trim(line);
        if (line.empty()) continue;
        if (line.front() == '#') {
            if (startsWith(line, "#PLAYLIST:")) {
                playlist.name = std::string(trim(line.substr(10)));
            } else if (startsWith(line, "#EXTINF:")) {
                std::string_view rest = line.substr(8);
                // The first comma ends the duration, so the title may hold commas itself.
                size_t comma = rest.find(',');
                std::string_view number = trim(rest.substr(0, comma));
                pending = M3uEntry{};
                double duration = -1;
                auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), duration);
                // The whole field must be a number: "215" is taken, while "215 x" or a negative
                // value leaves -1.
                if (ec == std::errc() && ptr == number.data() + number.size() && duration >= 0) pending.duration = duration;
                if (comma != std::string_view::npos) pending.displayTitle = std::string(trim(rest.substr(comma + 1)));
                havePending = true;
            }
            continue;
        }
        M3uEntry entry = havePending ? pending : M3uEntry{};
        entry.location = std::string(line);
        playlist.entries.push_back(std::move(entry));
        // Cleared so that a following location without its own "#EXTINF:" does not inherit this
        // title.
        havePending = false;
    }
    return playlist;
}

} // namespace platform::media

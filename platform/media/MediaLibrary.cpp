#include "platform/media/MediaLibrary.h"

#include "platform/core/AppPaths.h"

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::media {

namespace {

constexpr off_t kMaxPlaylistBytes = 4 << 20;

std::string baseName(const std::string &path) {
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

bool isRegularFile(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The whole of a small regular file; nothing for anything else.
std::optional<std::string> readSmallFile(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxPlaylistBytes) {
        std::string bytes(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
        text = std::move(bytes);
    }
    ::close(fd);
    return text;
}

} // namespace

MediaItem readMediaItem(const std::string &path, const M3uEntry *entry) {
    MediaItem item;
    item.path = path;
    if (entry) {
        if (entry->duration >= 0) item.playbackDuration = entry->duration;
        // "Artist - Title" is the common form of the display text.
        const std::string &shown = entry->displayTitle;
        auto dash = shown.find(" - ");
        if (dash != std::string::npos) {
            item.artist = shown.substr(0, dash);
            item.title = shown.substr(dash + 3);
        } else {
            item.title = shown;
        }
    }
    if (isRegularFile(path)) {
        TagLib::FileRef file(path.c_str(), true, TagLib::AudioProperties::Average);
        if (!file.isNull()) {
            if (TagLib::Tag *tag = file.tag()) {
                if (!tag->title().isEmpty()) item.title = tag->title().to8Bit(true);
                if (!tag->artist().isEmpty()) item.artist = tag->artist().to8Bit(true);
                if (!tag->album().isEmpty()) item.albumTitle = tag->album().to8Bit(true);
            }
            if (auto *props = file.audioProperties(); props && props->lengthInMilliseconds() > 0)
                item.playbackDuration = props->lengthInMilliseconds() / 1000.0;
        }
    }
    if (item.title.empty()) item.title = baseName(path);
    return item;
}

std::string MediaLibrary::folderFromDefaults(const Defaults &defaults) {
    auto folder = defaults.stringForKey(kMediaLibraryFolderKey);
    if (folder && !folder->empty()) return *folder;
    return AppPaths::home() + "/MediaLibrary";
}

std::vector<MediaPlaylist> MediaLibrary::playlists() const {
    std::vector<std::string> files;
    if (DIR *dir = ::opendir(folder_.c_str())) {
        while (dirent *e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".m3u8") == 0)
                files.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(files.begin(), files.end());
    std::vector<MediaPlaylist> result;
    for (const auto &name : files) {
        auto text = readSmallFile(folder_ + "/" + name);
        if (!text) continue;
        M3uPlaylist parsed = parseM3u8(*text);
        MediaPlaylist playlist;
        playlist.name = parsed.name.empty() ? name.substr(0, name.size() - 5) : parsed.name;
        for (const auto &entry : parsed.entries) {
            if (entry.location.find("://") != std::string::npos) continue; // local files only
            std::string path = entry.location.front() == '/' ? entry.location : folder_ + "/" + entry.location;
            if (!isRegularFile(path)) continue;
            playlist.items.push_back(readMediaItem(path, &entry));
        }
        result.push_back(std::move(playlist));
    }
    return result;
}

} // namespace platform::media

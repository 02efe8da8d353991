#include "platform/media/MediaLibrary.h"

#include "platform/core/AppPaths.h"
#include "platform/core/Workers.h"

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <algorithm>
#include <unordered_map>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::media {

namespace {

constexpr off_t kMaxPlaylistBytes = 4 << 20;

std::string titleFromPath(const std::string &path) {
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

// The whole of a small regular file; nothing for anything else, with the
// reason in tooLarge.
std::optional<std::string> readSmallFile(const std::string &path, bool &tooLarge) {
    tooLarge = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    tooLarge = regular && st.st_size > kMaxPlaylistBytes;
    if (regular && !tooLarge) {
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

std::mutex tagHookMutex;
std::function<void(const std::string &)> &tagHook() {
    static std::function<void(const std::string &)> hook;
    return hook;
}

// What an audio file's own tags say (empty fields where they say nothing).
struct FileTags {
    std::string title, artist, album;
    double duration = 0; // seconds; 0 when unknown
};

FileTags readFileTags(const std::string &path) {
    {
        std::lock_guard lock(tagHookMutex);
        if (tagHook()) tagHook()(path);
    }
    FileTags tags;
    if (!isRegularFile(path)) return tags;
    TagLib::FileRef file(path.c_str(), true, TagLib::AudioProperties::Average);
    if (file.isNull()) return tags;
    if (TagLib::Tag *tag = file.tag()) {
        tags.title = tag->title().to8Bit(true);
        tags.artist = tag->artist().to8Bit(true);
        tags.album = tag->album().to8Bit(true);
    }
    if (auto *props = file.audioProperties(); props && props->lengthInMilliseconds() > 0)
        tags.duration = props->lengthInMilliseconds() / 1000.0;
    return tags;
}

// The item an entry names: the file's tags first, then the entry's
// "#EXTINF:" line, then the file's name.
MediaItem itemFrom(const std::string &path, const M3uEntry *entry, const FileTags &tags) {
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
    if (!tags.title.empty()) item.title = tags.title;
    if (!tags.artist.empty()) item.artist = tags.artist;
    if (!tags.album.empty()) item.albumTitle = tags.album;
    if (tags.duration > 0) item.playbackDuration = tags.duration;
    if (item.title.empty()) item.title = titleFromPath(path);
    return item;
}

} // namespace

// What the folder looks like without opening anything: its own times and
// each playlist file's name, size and times. Equal looks mean the kept
// playlists still hold. Not in the anonymous namespace: the library's cache,
// a type of the header's, holds one.
namespace detail {
struct FolderLook {
    struct File {
        std::string name;
        off_t size = 0;
        int64_t modified = 0, changed = 0; // ns
        ino_t inode = 0;
        bool operator==(const File &) const = default;
    };
    bool listed = false;
    int64_t modified = 0, changed = 0;
    // Every name in the folder: an entry added or taken away within the
    // folder time's granularity still shows.
    std::vector<std::string> names; // sorted
    std::vector<File> files;        // by name
    bool operator==(const FolderLook &) const = default;
};
} // namespace detail
using detail::FolderLook;

namespace {

int64_t nanoseconds(const timespec &t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool isPlaylistName(const std::string &name) {
    return name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".m3u8") == 0;
}

FolderLook lookAt(const std::string &folder) {
    FolderLook look;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return look;
    look.modified = nanoseconds(st.st_mtim);
    look.changed = nanoseconds(st.st_ctim);
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return look;
    look.listed = true;
    while (dirent *e = ::readdir(dir)) {
        std::string name = e->d_name;
        look.names.push_back(name);
        if (!isPlaylistName(name)) continue;
        FolderLook::File file{name};
        if (::stat((folder + "/" + name).c_str(), &st) == 0) {
            file.size = st.st_size;
            file.modified = nanoseconds(st.st_mtim);
            file.changed = nanoseconds(st.st_ctim);
            file.inode = st.st_ino;
        }
        look.files.push_back(std::move(file));
    }
    ::closedir(dir);
    std::sort(look.names.begin(), look.names.end());
    std::sort(look.files.begin(), look.files.end(), [](auto &a, auto &b) { return a.name < b.name; });
    return look;
}

// The real path of an existing file, or nothing.
std::optional<std::string> realPath(const std::string &path) {
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

bool isInside(const std::string &path, const std::string &folder) {
    if (folder.empty()) return false;
    if (folder == "/") return true;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// What one pass over the playlists knows of an entry's file: whether it may
// be listed and, when it may, its tags. Keyed by the entry's path as written
// out, so a file that many entries name is looked at once per pass.
struct EntryFile {
    bool listed = false;
    FileTags tags;
};

// Reads every playlist the look names, handing each over to progress (with
// what was read so far) as it goes. Entries go through their real path, so a
// link or "../" leading out of the app's home is left out like a missing
// file.
LibraryPlaylists readPlaylists(const std::string &folder, const FolderLook &look,
                               const std::function<void(const LibraryPlaylists &)> &progress = {}) {
    const std::string home = realPath(AppPaths::home()).value_or(std::string());
    LibraryPlaylists result;
    result.complete = false;
    std::unordered_map<std::string, EntryFile> files;
    for (const auto &file : look.files) {
        const std::string &name = file.name;
        bool tooLarge = false;
        auto text = readSmallFile(folder + "/" + name, tooLarge);
        if (!text) {
            result.skipped.push_back(
                {name, tooLarge ? SkippedPlaylist::Reason::TooLarge : SkippedPlaylist::Reason::Unreadable});
            if (progress) progress(result);
            continue;
        }
        M3uPlaylist parsed = parseM3u8(*text);
        MediaPlaylist playlist;
        playlist.name = parsed.name.empty() ? name.substr(0, name.size() - 5) : parsed.name;
        for (const auto &entry : parsed.entries) {
            if (entry.location.find("://") != std::string::npos) continue; // local files only
            std::string path = entry.location.front() == '/' ? entry.location : folder + "/" + entry.location;
            auto [known, added] = files.try_emplace(path);
            EntryFile &seen = known->second;
            if (added) {
                const auto real = isRegularFile(path) ? realPath(path) : std::nullopt;
                seen.listed = real && isInside(*real, home);
                if (seen.listed) seen.tags = readFileTags(path);
            }
            if (!seen.listed) continue;
            playlist.items.push_back(itemFrom(path, &entry, seen.tags));
        }
        result.push_back(std::move(playlist));
        if (progress) progress(result);
    }
    result.complete = true;
    return result;
}

} // namespace

// Shared with the workers that fill it, so a worker outliving its library
// writes into memory that is still there.
struct MediaLibrary::Cache {
    std::mutex mutex;
    FolderLook look;                               // what the kept playlists were read from
    Snapshot kept;                                 // nothing before the first read
    bool reading = false;                          // a worker is reading
    struct Waiting {
        RunLoop *loop;
        std::function<void(Snapshot)> done, progress;
    };
    std::vector<Waiting> waiting;

    // What was kept, while the folder still looks as it did when read.
    Snapshot keptFor(const FolderLook &now) {
        std::lock_guard lock(mutex);
        return kept && look == now ? kept : nullptr;
    }
};

MediaLibrary::MediaLibrary(std::string folder) : folder_(std::move(folder)), cache_(std::make_shared<Cache>()) {}

void setTagReadHook(std::function<void(const std::string &path)> hook) {
    std::lock_guard lock(tagHookMutex);
    tagHook() = std::move(hook);
}

MediaItem readMediaItem(const std::string &path, const M3uEntry *entry) {
    return itemFrom(path, entry, readFileTags(path));
}

std::string MediaLibrary::folderFromDefaults(const Defaults &defaults) {
    auto folder = defaults.stringForKey(kMediaLibraryFolderKey);
    if (folder && !folder->empty()) return *folder;
    return AppPaths::home() + "/MediaLibrary";
}

MediaLibrary::Snapshot MediaLibrary::current() const { return cache_->keptFor(lookAt(folder_)); }

MediaLibrary::Playlists MediaLibrary::playlists() const {
    const FolderLook look = lookAt(folder_);
    if (Snapshot kept = cache_->keptFor(look)) return *kept;
    auto read = std::make_shared<const Playlists>(readPlaylists(folder_, look));
    std::lock_guard lock(cache_->mutex);
    cache_->look = look;
    cache_->kept = read;
    return *read;
}

bool MediaLibrary::loading() const {
    std::lock_guard lock(cache_->mutex);
    return cache_->reading;
}

void MediaLibrary::load(RunLoop &loop, std::function<void(Snapshot)> done, std::function<void(Snapshot)> progress) const {
    if (Snapshot kept = current()) {
        done(std::move(kept));
        return;
    }
    {
        std::lock_guard lock(cache_->mutex);
        cache_->waiting.push_back({&loop, std::move(done), std::move(progress)});
        if (cache_->reading) return;
        cache_->reading = true;
    }
    // Nothing the worker touches belongs to the library, and its answers
    // reach the loop as posted work.
    Workers::shared().start([cache = cache_, folder = folder_](std::stop_token) {
        const FolderLook look = lookAt(folder);
        // What was read so far goes to every load waiting that asked for it;
        // posted under the lock, as the answers below are, so it comes first.
        auto progress = [&cache](const Playlists &sofar) {
            {
                std::lock_guard lock(cache->mutex);
                if (std::none_of(cache->waiting.begin(), cache->waiting.end(), [](auto &w) { return bool(w.progress); }))
                    return;
            }
            auto partial = std::make_shared<const Playlists>(sofar);
            std::lock_guard lock(cache->mutex);
            for (auto &w : cache->waiting)
                if (w.progress) w.loop->post([progress = w.progress, partial] { progress(partial); });
        };
        auto read = std::make_shared<const Playlists>(readPlaylists(folder, look, progress));
        // Posted under the lock (then the loop's own: never the other way
        // round), so that once loading() is false every answer is on its loop.
        std::lock_guard lock(cache->mutex);
        cache->look = look;
        cache->kept = read;
        for (auto &w : cache->waiting) w.loop->post([done = std::move(w.done), read] { done(read); });
        cache->waiting.clear();
        cache->reading = false;
    });
}

} // namespace platform::media

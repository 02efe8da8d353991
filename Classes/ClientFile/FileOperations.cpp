/*
 * Turns plain path strings into the file list's rows and carries out the changes made to its
 * folder; nothing is remembered between calls. Listing starts at directoryContent, while the text
 * and icon helpers work from a path, size or time alone. The operations that take a typed name
 * check it first, join it to the folder and only then touch the disk, so a refused name costs
 * nothing. pasteItem ties the rest together: it asks isSameOrInside before it copies or moves, and
 * a move between file systems ends in removeItem.
 */
#include "Classes/ClientFile/FileOperations.h"

#include "Classes/ClientFile/FileViewerSupport.h"
#include "platform/fs/FileSystem.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace tarn {

namespace fs = platform::fs;

namespace {

// The root keeps its slash: "/" stays "/", while "/a/b//" becomes "/a/b". An empty path comes back
// empty.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The path with every link resolved; empty when it does not resolve.
std::string resolved(const std::string &path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

} // namespace

bool isItemName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // A string_view can carry a NUL, but the name would end there once the path is passed on as a
    // C string, and another item would be meant.
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// isItemName has to come first: it turns the empty name away, so front() has a character to read.
bool isTypedItemName(std::string_view name) { return isItemName(name) && name.front() != '.'; }

std::string pathInFolder(const std::string &folder, const std::string &name) { return folder + "/" + name; }

std::string folderOfPath(const std::string &path) {
    // Trailing slashes go first, or the last component would seem empty: "/a/b/" gives "/a", "/a"
    // gives "/", and a bare "a" gives an empty string.
    const std::string p = withoutTrailingSlashes(path);
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::vector<std::string> directoryContent(const std::string &folder) {
    std::vector<std::string> names, content;
    // A folder that cannot be listed gives the same empty result as one with nothing to show.
    if (fs::list(folder, names) != 0) return content;
    // Each name is asked about once and the answer kept, since both passes below need it.
    std::vector<bool> isDir(names.size());
    for (size_t i = 0; i < names.size(); ++i) isDir[i] = fs::isFolder(pathInFolder(folder, names[i]), fs::Follow::Yes);
    // Two passes instead of a sort keep the file system's order within each group: b.txt, Music,
    // a.thm, Art come out as Music, Art, b.txt.
    for (size_t i = 0; i < names.size(); ++i)
        if (isDir[i] && names[i][0] != '.') content.push_back(names[i]);
    for (size_t i = 0; i < names.size(); ++i)
        if (!isDir[i] && names[i][0] != '.' && lowercaseExtension(names[i]) != "thm") content.push_back(names[i]);
    return content;
}

std::string fileSizeText(int64_t bytes) {
    const double size = static_cast<double>(bytes);
    char buf[64];
    // Both limits are exclusive: 1024 is still "1024 Bytes", 1536 gives "1.5 KB" and 1048576 gives
    // "1024.0 KB". For sizes from zero up, the cast to int therefore sees at most 1024.
    if (size > 1048576.0) std::snprintf(buf, sizeof buf, "%0.1f MB", size / 1024 / 1024);
    else if (size > 1024.0) std::snprintf(buf, sizeof buf, "%0.1f KB", size / 1024);
    else std::snprintf(buf, sizeof buf, "%d Bytes", static_cast<int>(bytes));
    return buf;
}

std::string modificationDateText(const timespec &when) {
    std::tm tm{};
    const time_t t = when.tv_sec;
    // A time that cannot be expressed as a calendar date gives an empty text. The fields count
    // years from 1900 and months from 0, hence the additions below.
    if (!localtime_r(&t, &tm)) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string specialFolderKey(const std::string &path) {
    static const std::pair<const char *, const char *> table[] = {
        {"public_html/Share", "ShareDirectory"},         {"public_html/photos", "PhotoDirectory"},
        {"MyStorage/Samples", "SampleDirectory"},        {"MyStorage/Music", "MusicDirectory"},
        {"MyStorage/Received", "ReceivedDirectory"},     {"MyStorage/Movies", "MoviesDirectory"},
        {"MyStorage/Documents", "DocumentsDirectory"},   {"MyStorage/Pictures", "PicturesDirectory"},
        {"MyStorage/Recordings", "RecordingsDirectory"}, {"MyStorage/CameraRoll", "CameraRollDirectory"},
        {"public_html/movies", "MoviesDirectory"},       {"public_html/recordings", "RecordingsDirectory"},
    };
    // Only the end of the path is compared, so whatever stands before it does not matter:
    // "/x/MyStorage/Music" gives "MusicDirectory". The path must come without a trailing slash to
    // match.
    for (const auto &[suffix, key] : table)
        if (path.ends_with(suffix)) return key;
    return {};
}

std::string folderIconBase(const std::string &path) {
    const std::string ext = lowercaseExtension(path);
    // The extension is decided before the table is searched and is itself the icon name:
    // "/a/Budget.numbers" gives "numbers".
    if (ext == "key" || ext == "numbers" || ext == "pages") return ext;
    static const std::pair<const char *, const char *> table[] = {
        {"MyStorage/Music", "MusicFolder"},         {"MyStorage/Movies", "MovieFolder"},
        {"MyStorage/Documents", "DocumentsFolder"}, {"MyStorage/Pictures", "PicturesFolder"},
        {"MyStorage/Received", "ReceivedFolder"},
    };
    for (const auto &[suffix, base] : table)
        if (path.ends_with(suffix)) return base;
    return "Folder";
}

bool isPictureExtension(const std::string &ext) {
    // Expects what lowercaseExtension returns, lower case and without the dot; "PNG" or ".png"
    // would not match.
    return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "tiff" || ext == "thm";
}

bool isInsideCameraRoll(const std::string &path, const std::string &myStorage) {
    return path.find(pathInFolder(myStorage, "CameraRoll")) != std::string::npos;
}

bool canDeleteByEditing(const std::string &path, const std::string &myStorage, bool glowpane) {
    if (isInsideCameraRoll(path, myStorage)) return false;
    // These are compared whole, so only the folders themselves are protected and what lies in them
    // can still be deleted. The camera roll above is protected together with its contents.
    for (const char *name : {"Documents", "Movies", "Music", "Recordings", "Received", "Pictures"})
        if (path == pathInFolder(myStorage, name)) return false;
    if (glowpane)
        for (const char *name : {"Address", "Reports", "Timelines"})
            if (path == pathInFolder(myStorage, name)) return false;
    return true;
}

int renameItem(const std::string &path, const std::string &newName) {
    if (!isTypedItemName(newName)) return EINVAL;
    const std::string from = withoutTrailingSlashes(path);
    // The new path is built from the item's own parent, so a rename cannot move it elsewhere:
    // "/a/b/" renamed to "c" becomes "/a/c".
    return fs::moveNoReplace(from, pathInFolder(folderOfPath(from), newName));
}

int makeDirectoryNamed(const std::string &folder, const std::string &name) {
    if (!isTypedItemName(name)) return EINVAL;
    const std::string path = pathInFolder(folder, name);
    if (int err = fs::makeFolder(path, false)) return err;
    // The result is not looked at: the folder exists by now, and a time that could not be set does
    // not make its creation a failure.
    fs::setModificationTime(path, now(), fs::Follow::No);
    return 0;
}

std::string textFileNameFor(const std::string &typed) {
    std::string lower = typed;
    // The unsigned char matters: tolower is undefined for negative values, which the bytes of a
    // UTF-8 name can be where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The search is not tied to the end of the name: "notes" becomes "notes.txt", while
    // "NOTES.TXT" and "a.txt.bak" stay as typed.
    return lower.find(".txt") != std::string::npos ? typed : typed + ".txt";
}

int createTextFile(const std::string &folder, const std::string &typed, std::string &createdPath) {
    // Cleared before the first check, so each failing return leaves it empty and not holding an
    // earlier path.
    createdPath.clear();
    if (!isTypedItemName(typed)) return EINVAL;
    const std::string name = textFileNameFor(typed);
    if (!isTypedItemName(name)) return EINVAL;
    const std::string path = pathInFolder(folder, name);
    // Exclusive: a file already of that name keeps every byte.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // errno is read at once, before another call can change it. A taken name arrives here as
    // EEXIST, also when a link has it.
    if (fd < 0) return errno;
    ::close(fd);
    createdPath = path;
    return 0;
}

bool isSameOrInside(const std::string &source, const std::string &folder) {
    const std::string item = withoutTrailingSlashes(source);
    // The item itself is not followed: a link is copied or moved as a link
    // and never holds anything.
    fs::Attributes a;
    if (fs::attributes(item, fs::Follow::No, a) != 0 || a.type != fs::FileType::Folder) return false;
    // Both sides are resolved so that two spellings of one place compare equal, for example when
    // folder is reached through a link that leads back into the item.
    const std::string parent = resolved(folderOfPath(item));
    const std::string target = resolved(folder);
    if (parent.empty() || target.empty()) return false;
    // The root is joined by hand, because pathInFolder would give "//name", which never equals a
    // resolved path.
    const std::string self = parent == "/" ? "/" + lastPathComponent(item) : pathInFolder(parent, lastPathComponent(item));
    // The added slash keeps siblings apart: for "/a/b", the target "/a/b/c" lies inside but
    // "/a/bc" does not.
    return target == self || target.compare(0, self.size() + 1, self + "/") == 0;
}

int pasteItem(const std::string &source, const std::string &folder, bool move) {
    const std::string from = withoutTrailingSlashes(source);
    // The link itself is looked for, so one whose target is missing can still be pasted.
    if (!fs::exists(from, fs::Follow::No)) return ENOENT;
    if (isSameOrInside(from, folder)) return EINVAL;
    const std::string to = pathInFolder(folder, lastPathComponent(from));
    if (!move) return fs::copy(from, to);
    int err = fs::moveNoReplace(from, to);
    // Success and each error other than EXDEV end here; only a move to another file system goes
    // on.
    if (err != EXDEV) return err;
    // Another file system: a copy, and the original goes only once the copy
    // is whole.
    if ((err = fs::copy(from, to))) return err;
    return removeItem(from);
}

int removeItem(const std::string &path) {
    // A trailing slash would make the system follow a link to a folder.
    return fs::remove(withoutTrailingSlashes(path));
}

} // namespace tarn

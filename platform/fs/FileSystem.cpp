/*
 * Wraps POSIX file calls so that failures come back as errno values. Copying and removing a tree
 * recurse through the local helpers, which treat a link as an entry of its own and do not enter
 * it. Listing a tree uses an explicit stack instead of recursion. FileHandle owns one descriptor
 * and gives it up on close, move or destruction.
 */
#include "platform/fs/FileSystem.h"

#include "platform/core/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::fs {

namespace {

FileType typeOf(mode_t m) {
    if (S_ISREG(m)) return FileType::Regular;
    if (S_ISDIR(m)) return FileType::Folder;
    if (S_ISLNK(m)) return FileType::Link;
    return FileType::Other;
}

int statPath(const std::string &path, Follow follow, struct stat &st) {
    int r = follow == Follow::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return r == 0 ? 0 : errno;
}

struct DirCloser {
    void operator()(DIR *d) const { ::closedir(d); }
};

// Works on the text alone: "a/b" gives "a", "/a" gives "/", and "a" gives ".". The results "/" and
// "." are their own parents, which makeFolder uses to end its recursion.
std::string parentOf(const std::string &path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int copyFile(const std::string &from, const std::string &to, mode_t mode) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    // O_EXCL makes the open fail if anything is at the path, so the unlink further down removes
    // only a file created here. The mask drops group and other rights: 0755 becomes 0700, 0644
    // becomes 0600.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0700);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return err;
    }
    int err = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        // write may accept fewer bytes than asked, so the rest of the buffer is offered again from
        // off.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            off += w;
        }
        if (err) break;
    }
    ::close(in);
    // Some file systems report a failed write only at close, so its result counts, but an earlier
    // error is kept as the cause.
    if (::close(out) != 0 && !err) err = errno;
    if (err) ::unlink(to.c_str());
    return err;
}

// Stops at the first error and leaves what it has made so far; copy does the cleaning up. A link
// is recreated with the same target text, so a relative link resolves from its new place. A
// socket, pipe or device gives ENOTSUP and so fails the copy of the whole tree around it.
int copyTree(const std::string &from, const std::string &to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
        std::string target;
        if (int err = readSymlink(from, target)) return err;
        return ::symlink(target.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    if (S_ISREG(st.st_mode)) return copyFile(from, to, st.st_mode);
    if (!S_ISDIR(st.st_mode)) return ENOTSUP;
    if (::mkdir(to.c_str(), st.st_mode & 0700) != 0) return errno;
    std::vector<std::string> names;
    if (int err = list(from, names)) return err;
    for (auto &n : names)
        if (int err = copyTree(from + "/" + n, to + "/" + n)) return err;
    return 0;
}

// Tries a plain unlink first, which settles files and links without asking for the type. Linux
// answers EISDIR for a folder and POSIX names EPERM, so only these two lead on to the folder
// branch. Names are resolved against the open parent descriptor, and one descriptor stays open for
// each level of depth.
int removeAt(int dirfd, const char *name) {
    if (::unlinkat(dirfd, name, 0) == 0) return 0;
    if (errno != EISDIR && errno != EPERM) return errno;
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    // On success the stream owns fd and closes it; only when fdopendir fails must fd be closed by
    // hand.
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
        int err = errno;
        ::close(fd);
        return err;
    }
    // The names are gathered before anything is removed, because POSIX leaves open what readdir
    // returns for entries changed during the scan.
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d.get())) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    for (auto &n : names)
        if (int err = removeAt(::dirfd(d.get()), n.c_str())) return err;
    d.reset();
    return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

} // namespace

bool exists(const std::string &path, Follow follow) {
    struct stat st {};
    return statPath(path, follow, st) == 0;
}

bool isFolder(const std::string &path, Follow follow) {
    struct stat st {};
    return statPath(path, follow, st) == 0 && S_ISDIR(st.st_mode);
}

int attributes(const std::string &path, Follow follow, Attributes &out) {
    struct stat st {};
    // Cleared first, so after a failure the type reads Missing, whatever the error was.
    out = {};
    if (int err = statPath(path, follow, st)) return err;
    out.type = typeOf(st.st_mode);
    out.size = st.st_size;
    out.modified = st.st_mtim;
    out.mode = st.st_mode & 07777;
    return 0;
}

// Tries the folder itself first and climbs only on ENOENT, then creates downwards as the calls
// return. For "a/b/c" with only "a" present, the first mkdir fails, the call for "a/b" succeeds,
// and the second mkdir makes "c".
int makeFolder(const std::string &path, bool withParents, mode_t mode) {
    if (path.empty()) return ENOENT;
    if (::mkdir(path.c_str(), mode) == 0) return 0;
    int err = errno;
    if (!withParents) return err;
    if (err == EEXIST) return isFolder(path) ? 0 : EEXIST;
    if (err != ENOENT) return err;
    std::string parent = parentOf(path);
    if (parent == path) return err;
    if (int perr = makeFolder(parent, true, mode)) return perr;
    if (::mkdir(path.c_str(), mode) == 0) return 0;
    // The folder may exist by now: another process made it, or the path ended in a slash, as with
    // "a/b/", whose parent "a/b" is the same folder.
    return errno == EEXIST && isFolder(path) ? 0 : errno;
}

int remove(const std::string &path) {
    if (path.empty()) return ENOENT;
    return removeAt(AT_FDCWD, path.c_str());
}

int copy(const std::string &from, const std::string &to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    // lstat also finds a link whose target is gone, so such a link counts as occupying the place.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    int err = copyTree(from, to);
    // The result of the cleanup is dropped so that the caller gets the reason the copy failed.
    if (err) removeAt(AT_FDCWD, to.c_str());
    return err;
}

int moveNoReplace(const std::string &from, const std::string &to) {
    // The kernel checks and renames in one step, so nothing can appear at the destination in
    // between. Like a plain rename, it fails with EXDEV across file systems.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int makeSymlink(const std::string &target, const std::string &linkPath) {
    return ::symlink(target.c_str(), linkPath.c_str()) == 0 ? 0 : errno;
}

int readSymlink(const std::string &path, std::string &target) {
    target.clear();
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return errno;
        // readlink cuts a long target without saying so, so a completely filled buffer is taken as
        // possibly cut. A 300-byte target fills the 256 bytes, and the retry with 512 returns it
        // whole.
        if (static_cast<size_t>(n) < buf.size()) {
            target.assign(buf.data(), static_cast<size_t>(n));
            return 0;
        }
        buf.resize(buf.size() * 2);
    }
}

int setModificationTime(const std::string &path, const timespec &when, Follow follow) {
    // The first entry is the access time, which UTIME_OMIT leaves as it is.
    timespec times[2] = {{0, UTIME_OMIT}, when};
    return ::utimensat(AT_FDCWD, path.c_str(), times, follow == Follow::Yes ? 0 : AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int list(const std::string &folder, std::vector<std::string> &names) {
    names.clear();
    std::unique_ptr<DIR, DirCloser> d(::opendir(folder.c_str()));
    if (!d) return errno;
    while (dirent *e = ::readdir(d.get())) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    return 0;
}

int listRecursive(const std::string &folder, std::vector<std::string> &paths) {
    paths.clear();
    // A stack of relative paths still to be read; the empty one stands for the folder itself.
    std::vector<std::string> pending{""};
    bool first = true;
    while (!pending.empty()) {
        std::string rel = pending.back();
        pending.pop_back();
        std::vector<std::string> names;
        int err = list(rel.empty() ? folder : folder + "/" + rel, names);
        if (err) {
            // Only a failure to read the top folder is reported.
            if (first) return err;
            continue; // a folder that went away or cannot be read is passed over
        }
        first = false;
        std::vector<std::string> sub;
        for (auto &n : names) {
            std::string p = rel.empty() ? n : rel + "/" + n;
            paths.push_back(p);
            // Not following links keeps a link to a parent folder from causing an endless walk.
            if (isFolder(folder + "/" + p, Follow::No)) sub.push_back(p);
        }
        // Pushed in reverse so that the first subfolder is popped first. With folders "a" and "c"
        // and a file "b" listed in the order a, b, c, the paths are a, b, c, then all below "a",
        // then all below "c".
        pending.insert(pending.end(), sub.rbegin(), sub.rend());
    }
    return 0;
}

int writeAtomically(const std::string &path, std::string_view bytes, mode_t mode) {
    return writeFileAtomically(path, bytes, mode);
}

int readFile(const std::string &path, std::string &bytes) { return readWholeFile(path, bytes); }

// The result of this close is lost; a caller that wants to know of late write errors calls close
// itself.
FileHandle::~FileHandle() { close(); }

FileHandle::FileHandle(FileHandle &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileHandle &FileHandle::operator=(FileHandle &&other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// A handle already open is closed first, even if the new open then fails. ReadWrite does not
// create, so a missing file gives ENOENT.
int FileHandle::open(const std::string &path, Mode mode) {
    close();
    int flags = O_CLOEXEC;
    switch (mode) {
    case Mode::Read: flags |= O_RDONLY; break;
    case Mode::Write: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    case Mode::ReadWrite: flags |= O_RDWR; break;
    }
    fd_ = ::open(path.c_str(), flags, 0600);
    return fd_ >= 0 ? 0 : errno;
}

int FileHandle::seek(int64_t offset) {
    if (fd_ < 0) return EBADF;
    return ::lseek(fd_, offset, SEEK_SET) < 0 ? errno : 0;
}

int FileHandle::seekToEnd(int64_t &offset) {
    if (fd_ < 0) return EBADF;
    off_t r = ::lseek(fd_, 0, SEEK_END);
    if (r < 0) return errno;
    offset = r;
    return 0;
}

// Makes one successful read, which may return less than n before the end of the file, as from a
// pipe. The buffer is sized to n beforehand, so n sets the memory used.
int FileHandle::read(size_t n, std::string &out) {
    out.clear();
    if (fd_ < 0) return EBADF;
    out.resize(n);
    for (;;) {
        ssize_t r = ::read(fd_, out.data(), n);
        if (r < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            out.clear();
            return err;
        }
        out.resize(static_cast<size_t>(r));
        return 0;
    }
}

// Loops until all bytes are taken. After an error, a first part may already be in the file, and
// the count is not reported.
int FileHandle::write(std::string_view bytes) {
    if (fd_ < 0) return EBADF;
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = ::write(fd_, bytes.data() + off, bytes.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        off += static_cast<size_t>(w);
    }
    return 0;
}

int FileHandle::close() {
    if (fd_ < 0) return 0;
    int r = ::close(fd_);
    // Forgotten even when close fails: Linux has freed the number by then, and a second close
    // could hit a descriptor opened elsewhere.
    fd_ = -1;
    return r == 0 ? 0 : errno;
}

} // namespace platform::fs

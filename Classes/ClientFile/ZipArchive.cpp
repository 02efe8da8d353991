#include "Classes/ClientFile/ZipArchive.h"

#include "Classes/ClientFile/TextEncoding.h"
#include "platform/core/RegularFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>

namespace tarn {

namespace {

constexpr size_t kReadPiece = 4096;
constexpr size_t kAddPiece = 64 * 1024;

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
};

// Opens (and first makes, when missing) one folder below dirfd without ever
// following a link, so nothing already in the target can lead out of it.
int openFolderAt(int dirfd, const std::string &name, bool create) {
    if (create && ::mkdirat(dirfd, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string joinComponents(const std::vector<std::string> &parts, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

bool makeFolderWithParents(const std::string &path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return false;
    return makeFolderWithParents(path.substr(0, slash)) && (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST);
}

// minizip's own opener with fopen: a FIFO named x.zip would block it. The
// opened file's identity goes to the stat that opaque points at.
voidpf openZipForReading(voidpf opaque, const void *name, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    const int fd = platform::openRegularFileForReading(static_cast<const char *>(name));
    if (fd < 0) return nullptr;
    if (opaque && ::fstat(fd, static_cast<struct stat *>(opaque)) != 0) {
        ::close(fd);
        return nullptr;
    }
    FILE *f = ::fdopen(fd, "rb");
    if (!f) ::close(fd);
    return f;
}

// A new, empty file in dirfd for an entry's bytes, named so that no entry
// name is taken: hidden, and ending in ".part". Created with O_EXCL, so an
// existing file or a link is never opened.
Fd createTemporaryAt(int dirfd, std::string &name) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 gen{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = ".unzip-";
        for (int i = 0; i < 8; ++i) name += kLetters[gen() % (sizeof kLetters - 1)];
        name += ".part";
        Fd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.fd >= 0 || errno != EEXIST) return fd;
    }
    return Fd();
}

uint64_t readLittle(const unsigned char *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void putLittle(std::string &out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i, v >>= 8) out += static_cast<char>(v & 0xff);
}

bool preadAll(int fd, void *buf, size_t n, off_t at) {
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r, n -= static_cast<size_t>(r), at += r;
    }
    return true;
}

bool pwriteAll(int fd, const std::string &bytes, off_t at) {
    const char *p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        ssize_t r = ::pwrite(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r, n -= static_cast<size_t>(r), at += r;
    }
    return true;
}

constexpr size_t kEndRecord = 22;
constexpr size_t kZip64Locator = 20;

// minizip writes zip64 end records only when the central directory starts
// past 4 GiB; with 65,535 entries or more its end record holds 0xFFFF as the
// count and nothing tells a reader the real one. This puts the zip64 record
// and its locator before the end record of the archive just closed (which
// has no comment), with the count taken from the central directory itself.
bool addZip64EndWhereTheCountNeedsIt(const std::string &path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto size = static_cast<uint64_t>(st.st_size);
    unsigned char end[kEndRecord];
    if (size < kEndRecord || !preadAll(fd.fd, end, kEndRecord, static_cast<off_t>(size - kEndRecord))) return false;
    if (std::memcmp(end, "PK\5\6", 4) != 0 || readLittle(end + 20, 2) != 0) return false;
    if (readLittle(end + 10, 2) != 0xffff) return true;
    unsigned char locator[kZip64Locator];
    if (size >= kEndRecord + kZip64Locator &&
        preadAll(fd.fd, locator, kZip64Locator, static_cast<off_t>(size - kEndRecord - kZip64Locator)) &&
        std::memcmp(locator, "PK\6\7", 4) == 0)
        return true;
    const uint64_t dirSize = readLittle(end + 12, 4);
    const uint64_t dirOffset = readLittle(end + 16, 4);
    if (dirOffset + dirSize != size - kEndRecord) return false;

    std::vector<unsigned char> dir(dirSize);
    if (dirSize > 0 && !preadAll(fd.fd, dir.data(), dir.size(), static_cast<off_t>(dirOffset))) return false;
    uint64_t count = 0;
    for (size_t at = 0; at < dir.size(); ++count) {
        if (dir.size() - at < 46 || std::memcmp(&dir[at], "PK\1\2", 4) != 0) return false;
        const size_t length = 46 + readLittle(&dir[at + 28], 2) + readLittle(&dir[at + 30], 2) + readLittle(&dir[at + 32], 2);
        if (dir.size() - at < length) return false;
        at += length;
    }

    std::string tail;
    const uint64_t zip64EndAt = size - kEndRecord;
    tail += "PK\6\6";
    putLittle(tail, 44, 8);         // size of the rest of this record
    putLittle(tail, 45, 2);         // made by: format 4.5
    putLittle(tail, 45, 2);         // needed to extract: 4.5
    putLittle(tail, 0, 4);          // this disk
    putLittle(tail, 0, 4);          // disk of the central directory
    putLittle(tail, count, 8);      // entries on this disk
    putLittle(tail, count, 8);      // entries in all
    putLittle(tail, dirSize, 8);
    putLittle(tail, dirOffset, 8);
    tail += "PK\6\7";
    putLittle(tail, 0, 4);          // disk of the zip64 end record
    putLittle(tail, zip64EndAt, 8);
    putLittle(tail, 1, 4);          // disks in all
    tail.append(reinterpret_cast<const char *>(end), kEndRecord);
    return pwriteAll(fd.fd, tail, static_cast<off_t>(zip64EndAt));
}

} // namespace

ZipArchive::ZipArchive() = default;

ZipArchive::~ZipArchive() {
    CloseZipFile2();
    UnzipCloseFile();
}

bool ZipArchive::CreateZipFile2(const std::string &zipPath) {
    CloseZipFile2();
    zipFile_ = zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE);
    if (zipFile_) zipPath_ = zipPath;
    return zipFile_ != nullptr;
}

bool ZipArchive::addFileToZip_newname(const std::string &file, const std::string &newname) {
    if (!zipFile_) return false;
    // The name's length is a 16-bit field, and minizip stops at a NUL: such
    // a name would be stored as some other name, or as damage.
    if (newname.empty() || newname.size() > 0xffff || newname.find('\0') != std::string::npos) return false;
    zip_fileinfo info{};
    struct stat st {};
    std::time_t when = ::stat(file.c_str(), &st) == 0 ? st.st_mtim.tv_sec : std::time(nullptr);
    std::tm tm{};
    localtime_r(&when, &tm);
    info.tmz_date.tm_sec = static_cast<uInt>(tm.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(tm.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(tm.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(tm.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(tm.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(tm.tm_year + 1900);

    // A file that cannot be read is still added, as an empty entry; so is a
    // FIFO or device, which would block the worker.
    Fd in(platform::openRegularFileForReading(file.c_str()));
    bool large = in.fd >= 0 && st.st_size >= 0xffffffffLL;
    if (zipOpenNewFileInZip64(zipFile_, newname.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, large ? 1 : 0) != ZIP_OK)
        return false;
    bool ok = true;
    if (in.fd >= 0) {
        // In pieces: a file larger than memory still goes in whole.
        std::vector<char> buf(kAddPiece);
        for (;;) {
            ssize_t n = ::read(in.fd, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            if (n == 0) break;
            if (zipWriteInFileInZip(zipFile_, buf.data(), static_cast<unsigned>(n)) != ZIP_OK) {
                ok = false;
                break;
            }
        }
    }
    if (zipCloseFileInZip(zipFile_) != ZIP_OK) ok = false;
    return ok;
}

bool ZipArchive::CloseZipFile2() {
    if (!zipFile_) return false;
    int r = zipClose(zipFile_, nullptr);
    zipFile_ = nullptr;
    const std::string path = std::move(zipPath_);
    zipPath_.clear();
    return r == ZIP_OK && addZip64EndWhereTheCountNeedsIt(path);
}

bool ZipArchive::UnzipOpenFile(const std::string &zipPath) {
    UnzipCloseFile();
    zlib_filefunc64_def funcs;
    fill_fopen64_filefunc(&funcs);
    funcs.zopen64_file = openZipForReading;
    struct stat st {};
    funcs.opaque = &st;
    unzFile_ = unzOpen2_64(zipPath.c_str(), &funcs);
    if (!unzFile_) return false;
    unzDevice_ = st.st_dev;
    unzInode_ = st.st_ino;
    unz_global_info64 gi{};
    if (unzGetGlobalInfo64(unzFile_, &gi) == UNZ_OK)
        std::fprintf(stderr, "%llu entries in the zip file\n", static_cast<unsigned long long>(gi.number_entry));
    return true;
}

bool ZipArchive::UnzipCloseFile() {
    if (!unzFile_) return true;
    int r = unzClose(unzFile_);
    unzFile_ = nullptr;
    unzDevice_ = 0;
    unzInode_ = 0;
    return r == UNZ_OK;
}

int ZipArchive::encodingFromTextEncoding(std::string_view nameBytes) const {
    return tarn::encodingFromTextEncoding(nameBytes, kNameAndTagOrder);
}

std::time_t ZipArchive::Date1980() {
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

bool ZipArchive::OverWrite(const std::string &path) const {
    if (!delegate_ || !delegate_->OverWriteOperation) return true;
    return delegate_->OverWriteOperation(path);
}

void ZipArchive::OutputErrorMessage(const std::string &message) const {
    if (delegate_ && delegate_->ErrorMessage) delegate_->ErrorMessage(message);
}

std::optional<ZipEntryPath> ZipArchive::entryPathFromName(std::string_view stored) {
    if (stored.empty() || stored.find('\0') != std::string_view::npos) return std::nullopt;
    int enc = tarn::encodingFromTextEncoding(stored, kNameAndTagOrder);
    std::optional<std::string> decoded = decodeText(stored, enc);
    if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos) return std::nullopt;
    std::string name = std::move(*decoded);
    // Decided on the decoded text: 0x5C is also a Shift_JIS trail byte.
    ZipEntryPath out;
    out.isFolder = name.back() == '/' || name.back() == '\\';
    for (char &c : name)
        if (c == '\\') c = '/';
    if (name.front() == '/') return std::nullopt;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(start, slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out.components.push_back(std::move(part));
        start = slash + 1;
    }
    if (out.components.empty()) return std::nullopt;
    return out;
}

namespace {

// The entry's stored local date as a time; 0 for none.
std::time_t entryTime(const unz_file_info64 &info) {
    if (info.dosDate == 0) return 0;
    std::tm tm{};
    tm.tm_sec = static_cast<int>(info.tmu_date.tm_sec);
    tm.tm_min = static_cast<int>(info.tmu_date.tm_min);
    tm.tm_hour = static_cast<int>(info.tmu_date.tm_hour);
    tm.tm_mday = static_cast<int>(info.tmu_date.tm_mday);
    tm.tm_mon = static_cast<int>(info.tmu_date.tm_mon);
    tm.tm_year = static_cast<int>(info.tmu_date.tm_year) - 1900;
    tm.tm_isdst = -1;
    // mktime reads and may reload the time zone: one unzip at a time.
    static std::mutex zoneMutex;
    std::lock_guard lock(zoneMutex);
    return std::mktime(&tm);
}

// A stored name as it can be shown: bytes below 0x20 as "?".
std::string printableName(std::string_view stored) {
    std::string out(stored);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    return out;
}

} // namespace

// Streams the current entry into a temporary file in dirfd and renames it to
// leaf only when every byte came and the checksum matched; on any failure
// the temporary file goes and leaf keeps what it had.
// The entry is closed here in every case.
bool ZipArchive::extractEntry(int dirfd, const std::string &leaf, const std::string &shownPath, uint64_t size,
                              std::time_t when) {
    std::string tempName;
    Fd out = createTemporaryAt(dirfd, tempName);
    if (out.fd < 0) {
        OutputErrorMessage("Failed to write " + shownPath);
        unzCloseCurrentFile(unzFile_);
        return false;
    }
    bool ok = true;
    uint64_t total = 0;
    std::vector<char> buf(kReadPiece);
    for (;;) {
        int n = unzReadCurrentFile(unzFile_, buf.data(), static_cast<unsigned>(buf.size()));
        if (n < 0) {
            OutputErrorMessage("Failed to reading zip file");
            ok = false;
            break;
        }
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        if (::write(out.fd, buf.data(), static_cast<size_t>(n)) != n) {
            OutputErrorMessage("Failed to write " + shownPath);
            ok = false;
            break;
        }
    }
    // minizip checks the CRC at the close, and only once it has handed out
    // as many bytes as the entry claims: a short entry is caught by its size.
    const int closed = unzCloseCurrentFile(unzFile_);
    if (ok && (closed != UNZ_OK || total != size)) {
        OutputErrorMessage("CRC error in " + shownPath);
        ok = false;
    }
    // A file that is replaced lends its permissions to the one that
    // replaces it; a new file stays owner-only.
    struct stat older {};
    if (ok && ::fstatat(dirfd, leaf.c_str(), &older, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(older.st_mode) &&
        ::fchmod(out.fd, older.st_mode & 07777) != 0) {
        OutputErrorMessage("Failed to write " + shownPath);
        ok = false;
    }
    if (ok && when != 0) {
        timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
        if (::futimens(out.fd, times) != 0) std::fprintf(stderr, "Failed to set attributes\n");
    }
    if (ok && ::close(out.fd) != 0) {
        OutputErrorMessage("Failed to write " + shownPath);
        ok = false;
    }
    out.fd = -1;
    if (ok && ::renameat(dirfd, tempName.c_str(), dirfd, leaf.c_str()) != 0) {
        OutputErrorMessage("Failed to write " + shownPath);
        ok = false;
    }
    if (!ok) ::unlinkat(dirfd, tempName.c_str(), 0);
    return ok;
}

bool ZipArchive::UnzipFileTo_overWrite(const std::string &folder, bool overwrite) {
    if (!unzFile_) return false;
    if (unzGoToFirstFile(unzFile_) != UNZ_OK) OutputErrorMessage("Failed");
    Fd target(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target.fd < 0 && makeFolderWithParents(folder))
        target = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target.fd < 0) {
        OutputErrorMessage("Failed to open " + folder);
        return false;
    }
    // Cleared by every entry that did not come out as stored; a skip the
    // overwrite question asked for is not one of them.
    bool whole = true;

    for (;;) {
        if (unzOpenCurrentFile(unzFile_) != UNZ_OK) {
            OutputErrorMessage("Error occurs");
            return false;
        }
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(unzFile_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
            OutputErrorMessage("Error occurs while getting file info");
            unzCloseCurrentFile(unzFile_);
            return false;
        }
        std::string stored(info.size_filename, '\0');
        if (info.size_filename > 0 &&
            unzGetCurrentFileInfo64(unzFile_, &info, stored.data(), stored.size(), nullptr, 0, nullptr, 0) != UNZ_OK) {
            OutputErrorMessage("Error occurs while getting file info");
            unzCloseCurrentFile(unzFile_);
            return false;
        }

        std::optional<ZipEntryPath> where = entryPathFromName(stored);
        // Where the entry lands, as the delegate and the messages name it.
        const std::string shownPath =
            where ? folder + "/" + joinComponents(where->components, where->components.size()) : std::string();
        bool closed = false;
        if (!where) {
            OutputErrorMessage("Refused entry name \"" + printableName(stored) + "\"");
            whole = false;
        } else if (delegate_ && delegate_->MayWrite && !delegate_->MayWrite(shownPath)) {
            OutputErrorMessage("Refused " + shownPath);
            whole = false;
        } else {
            const auto &parts = where->components;
            size_t folders = where->isFolder ? parts.size() : parts.size() - 1;
            Fd dir(::dup(target.fd));
            bool ok = dir.fd >= 0;
            for (size_t i = 0; ok && i < folders; ++i) {
                Fd next(openFolderAt(dir.fd, parts[i], true));
                ok = next.fd >= 0;
                dir = std::move(next);
            }
            if (!ok) {
                OutputErrorMessage("Failed to create folder " + joinComponents(parts, folders));
                whole = false;
            } else if (!where->isFolder) {
                const std::string &leaf = parts.back();
                struct stat st {};
                bool present = ::fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
                if (present && st.st_dev == unzDevice_ && st.st_ino == unzInode_) {
                    OutputErrorMessage("Failed to write " + shownPath + ": it is the archive being extracted");
                    whole = false;
                } else if (present && S_ISLNK(st.st_mode)) {
                    // Replacing the link would do no harm outside, but what
                    // it stands for is the owner's, not the archive's.
                    OutputErrorMessage("Failed to write " + shownPath + ": a link is in the way");
                    whole = false;
                } else if (!(present && !overwrite && !OverWrite(shownPath))) {
                    if (!extractEntry(dir.fd, leaf, shownPath, info.uncompressed_size, entryTime(info))) whole = false;
                    closed = true;
                }
            }
        }
        if (!closed) unzCloseCurrentFile(unzFile_);
        const int next = unzGoToNextFile(unzFile_);
        if (next == UNZ_END_OF_LIST_OF_FILE) return whole;
        if (next != UNZ_OK) {
            OutputErrorMessage("Failed");
            return false;
        }
    }
}

} // namespace tarn

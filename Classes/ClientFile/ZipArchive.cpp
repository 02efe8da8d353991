#include "Classes/ClientFile/ZipArchive.h"

#include "Classes/ClientFile/TextEncoding.h"
#include "platform/core/RegularFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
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

// minizip's own opener with fopen: a FIFO named x.zip would block it.
voidpf openZipForReading(voidpf, const void *name, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    const int fd = platform::openRegularFileForReading(static_cast<const char *>(name));
    if (fd < 0) return nullptr;
    FILE *f = ::fdopen(fd, "rb");
    if (!f) ::close(fd);
    return f;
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
    return zipFile_ != nullptr;
}

bool ZipArchive::addFileToZip_newname(const std::string &file, const std::string &newname) {
    if (!zipFile_) return false;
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
    return r == ZIP_OK;
}

bool ZipArchive::UnzipOpenFile(const std::string &zipPath) {
    UnzipCloseFile();
    zlib_filefunc64_def funcs;
    fill_fopen64_filefunc(&funcs);
    funcs.zopen64_file = openZipForReading;
    unzFile_ = unzOpen2_64(zipPath.c_str(), &funcs);
    if (!unzFile_) return false;
    unz_global_info64 gi{};
    if (unzGetGlobalInfo64(unzFile_, &gi) == UNZ_OK)
        std::fprintf(stderr, "%llu entries in the zip file\n", static_cast<unsigned long long>(gi.number_entry));
    return true;
}

bool ZipArchive::UnzipCloseFile() {
    if (!unzFile_) return true;
    int r = unzClose(unzFile_);
    unzFile_ = nullptr;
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

bool ZipArchive::UnzipFileTo_overWrite(const std::string &folder, bool overwrite) {
    if (!unzFile_) return false;
    if (unzGoToFirstFile(unzFile_) != UNZ_OK) OutputErrorMessage("Failed");
    Fd target(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target.fd < 0 && makeFolderWithParents(folder))
        target = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target.fd < 0) OutputErrorMessage("Failed to open " + folder);
    std::vector<char> buf(kReadPiece);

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
        if (where && target.fd >= 0) {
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
            } else if (!where->isFolder) {
                const std::string &leaf = parts.back();
                std::string shownPath = folder + "/" + joinComponents(parts, parts.size());
                struct stat st {};
                bool present = ::fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
                if (!(present && !overwrite && !OverWrite(shownPath))) {
                    Fd out(::openat(dir.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
                    if (out.fd < 0) {
                        OutputErrorMessage("Failed to write " + shownPath);
                    } else {
                        for (;;) {
                            int n = unzReadCurrentFile(unzFile_, buf.data(), static_cast<unsigned>(buf.size()));
                            if (n < 0) {
                                OutputErrorMessage("Failed to reading zip file");
                                break;
                            }
                            if (n == 0) break;
                            if (::write(out.fd, buf.data(), static_cast<size_t>(n)) != n) {
                                OutputErrorMessage("Failed to write " + shownPath);
                                break;
                            }
                        }
                        if (info.dosDate != 0) {
                            std::tm tm{};
                            tm.tm_sec = static_cast<int>(info.tmu_date.tm_sec);
                            tm.tm_min = static_cast<int>(info.tmu_date.tm_min);
                            tm.tm_hour = static_cast<int>(info.tmu_date.tm_hour);
                            tm.tm_mday = static_cast<int>(info.tmu_date.tm_mday);
                            tm.tm_mon = static_cast<int>(info.tmu_date.tm_mon);
                            tm.tm_year = static_cast<int>(info.tmu_date.tm_year) - 1900;
                            tm.tm_isdst = -1;
                            // mktime reads and may reload the time zone: one
                            // unzip at a time.
                            static std::mutex zoneMutex;
                            std::time_t when;
                            {
                                std::lock_guard lock(zoneMutex);
                                when = std::mktime(&tm);
                            }
                            timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
                            if (::futimens(out.fd, times) != 0) std::fprintf(stderr, "Failed to set attributes\n");
                        }
                    }
                }
            }
        }
        unzCloseCurrentFile(unzFile_);
        if (unzGoToNextFile(unzFile_) != UNZ_OK) return true;
    }
}

} // namespace tarn

#pragma once
// Writing zip archives from files and extracting a whole archive into a
// folder, over minizip. Entry names stored in a legacy Japanese encoding are
// decoded with the text-encoding guess. One object serves one thread at a
// time; it closes whatever it still has open when it goes away.

#include <cstdint>
#include <ctime>
#include <sys/types.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// Optional receiver of the archive's questions and error texts. An empty
// function is a delegate that does not answer that message.
struct ZipArchiveDelegate {
    // YES to overwrite an existing file at the path.
    std::function<bool(const std::string &path)> OverWriteOperation;
    std::function<void(const std::string &message)> ErrorMessage;
    // NO leaves the entry whose destination is the path unwritten (reported
    // through ErrorMessage); no function lets every entry through.
    std::function<bool(const std::string &path)> MayWrite;
};

// Where an entry lands, relative to the target folder.
struct ZipEntryPath {
    std::vector<std::string> components; // never empty, ".", ".." or with a NUL
    bool isFolder = false;
};

class ZipArchive {
public:
    ZipArchive();
    ~ZipArchive();
    ZipArchive(const ZipArchive &) = delete;
    ZipArchive &operator=(const ZipArchive &) = delete;

    void setDelegate(ZipArchiveDelegate *delegate) { delegate_ = delegate; }
    ZipArchiveDelegate *delegate() const { return delegate_; }

    bool CreateZipFile2(const std::string &zipPath);
    // False too for a name the format cannot hold (over 65,535 bytes).
    bool addFileToZip_newname(const std::string &file, const std::string &newname);
    // Adds the zip64 end records that more than 65,534 entries need.
    bool CloseZipFile2();

    bool UnzipOpenFile(const std::string &zipPath);
    // True only when every entry came out whole with its checksum right, or
    // was left alone because the overwrite question said no. Each file goes
    // to a temporary file beside its destination and replaces it only then;
    // an entry whose name is refused, that would land on the archive itself
    // or on a link, or that fails its check is reported, written nowhere,
    // and the rest still extracted.
    bool UnzipFileTo_overWrite(const std::string &folder, bool overwrite);
    bool UnzipCloseFile();

    int encodingFromTextEncoding(std::string_view nameBytes) const;
    static std::time_t Date1980();
    bool OverWrite(const std::string &path) const;
    void OutputErrorMessage(const std::string &message) const;

    // The decoded, checked destination of a stored entry name; nothing for a
    // name that is empty, holds a NUL, begins with "/" or has a ".."
    // component. Backslashes count as slashes.
    static std::optional<ZipEntryPath> entryPathFromName(std::string_view storedName);

private:
    bool extractEntry(int dirfd, const std::string &leaf, const std::string &shownPath, uint64_t size,
                      std::time_t when);

    void *zipFile_ = nullptr; // minizip writer handle
    std::string zipPath_;     // of the archive being written
    void *unzFile_ = nullptr; // minizip reader handle
    // The archive being read, as the file system knows it: no entry may
    // land on it under any name.
    dev_t unzDevice_ = 0;
    ino_t unzInode_ = 0;
    ZipArchiveDelegate *delegate_ = nullptr;
};

} // namespace tarn

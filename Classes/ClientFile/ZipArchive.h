#pragma once
// Writing zip archives from files and extracting a whole archive into a
// folder, over minizip. Entry names stored in a legacy Japanese encoding are
// decoded with the text-encoding guess. One object serves one thread at a
// time; it closes whatever it still has open when it goes away.

#include <ctime>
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
    bool addFileToZip_newname(const std::string &file, const std::string &newname);
    bool CloseZipFile2();

    bool UnzipOpenFile(const std::string &zipPath);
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
    void *zipFile_ = nullptr; // minizip writer handle
    void *unzFile_ = nullptr; // minizip reader handle
    ZipArchiveDelegate *delegate_ = nullptr;
};

} // namespace tarn

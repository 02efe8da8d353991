#include "Classes/ClientFile/FileListTransfers.h"

namespace tarn {

// Until zip, unzip and download are built these do nothing.
std::shared_ptr<FileListTransfers> FileListTransfers::create(std::string directory, std::function<void()> relist) {
    return std::shared_ptr<FileListTransfers>(new FileListTransfers(std::move(directory), std::move(relist)));
}
void FileListTransfers::pushZipButton(const std::string &) {}
void FileListTransfers::unzipFileAlert(const std::string &) {}
void FileListTransfers::showDownloadDialog() {}
void FileListTransfers::cancel() {}

} // namespace tarn

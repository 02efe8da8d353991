#pragma once
// Zip, unzip and download by URL for one file list screen. The screen makes
// one and calls these from its toolbar, its taps and its folder menu; each
// shows its own questions and alerts and calls relist (on the main loop)
// when the folder's content changed.

#include "platform/ui/Alert.h"

#include <functional>
#include <memory>
#include <string>

namespace tarn {

class FileListTransfers : public platform::ui::AlertViewDelegate,
                          public std::enable_shared_from_this<FileListTransfers> {
public:
    // directory: the folder the screen shows; relist: re-read it.
    static std::shared_ptr<FileListTransfers> create(std::string directory, std::function<void()> relist);

    // Toolbar "Zip": the selected item zipped beside it.
    void pushZipButton(const std::string &selectedFilePath);
    // A tap on an archive: the question, then the extraction.
    void unzipFileAlert(const std::string &archivePath);
    // Folder menu "URLDownloadFile": asks for the address, then downloads.
    void showDownloadDialog();
    // True while one of its questions or alerts is up (the screen ignores
    // shakes then).
    bool alertNow() const { return alertNow_; }
    // The screen goes: work still running reports to nobody.
    void cancel();

protected:
    FileListTransfers(std::string directory, std::function<void()> relist)
        : directory_(std::move(directory)), relist_(std::move(relist)) {}
    std::string directory_;
    std::function<void()> relist_;
    bool alertNow_ = false;
};

} // namespace tarn

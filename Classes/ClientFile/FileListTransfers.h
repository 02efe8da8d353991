#pragma once
// Zip, unzip and download by URL for one file list screen. The screen makes
// one and calls these from its toolbar, its taps and its folder menu; each
// shows its own questions and alerts and calls relist (on the main loop)
// when the folder's content changed.

#include "Classes/ActivityAlerts.h"
#include "Classes/AlertPrompt.h"
#include "platform/core/PostToken.h"
#include "platform/ui/Alert.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarn {

// The questions' and alerts' tags.
enum FileListTransferTag {
    kDeleteZipAlertTag = 3,
    kUnzipSheetTag = 6,
    kDownloadPromptTag = 7,
    kUnzipFailedAlertTag = 11,
};

// The archive for item: its path with ".zip" appended, beside it. Written to
// a temporary file in the same folder and renamed over an older archive only
// once complete, so a failed write (a full disk, a size limit) keeps the old
// one. Entry names of a folder are relative to it; files and links to files
// are stored, folders get no entries. False when anything failed, a path
// too long to open included.
bool zipItemBeside(const std::string &item);

// Extracts archive into folder, replacing files of the same names, each only
// with a whole, checked entry. False when the archive could not be opened or
// any entry did not come out: a refused name, a checksum or write error.
bool unzipArchiveInto(const std::string &archive, const std::string &folder);

// The name a downloaded address is saved under: its last path component as
// typed, or nothing when that cannot name a file in the folder.
bool downloadNameIsUsable(const std::string &name);
std::string downloadFileNameFor(const std::string &address);

class FileListTransfers : public platform::ui::AlertViewDelegate,
                          public platform::ui::ActionSheetDelegate,
                          public std::enable_shared_from_this<FileListTransfers> {
public:
    // directory: the folder the screen shows; relist: re-read it.
    static std::shared_ptr<FileListTransfers> create(std::string directory, std::function<void()> relist);
    ~FileListTransfers() override;

    // Toolbar "Zip": the selected item zipped beside it.
    void pushZipButton(const std::string &selectedFilePath);
    // A tap on an archive: the question, then the extraction.
    void unzipFileAlert(const std::string &archivePath);
    // Folder menu "URLDownloadFile": asks for the address, then downloads.
    void showDownloadDialog();
    // True while one of its questions or alerts is up (the screen ignores
    // shakes then).
    bool alertNow() const { return alertNow_; }
    // The screen goes: work still running reports to nobody (what is
    // started afterwards reports as usual).
    void cancel();

    // Starts the download of address into the shown folder.
    void downloadFile(const std::string &address);
    // For the screen that shows the folder after a change of folder.
    void setDirectory(const std::string &directory) { directory_ = directory; }

    void alertView_clickedButtonAtIndex(platform::ui::AlertView &alert, int index) override;
    void actionSheet_clickedButtonAtIndex(platform::ui::ActionSheet &sheet, int index) override;

protected:
    FileListTransfers(std::string directory, std::function<void()> relist)
        : directory_(std::move(directory)), relist_(std::move(relist)) {}
    std::string directory_;
    std::function<void()> relist_;
    bool alertNow_ = false;

private:
    void startUnzip();
    void unzipFinished(const std::string &archive, bool ok);
    void downloadFinished(bool ok);
    void relist() {
        if (relist_) relist_();
    }

    std::string unzipFilePath_;
    std::string deleteZipPath_;
    std::string downloadFileName_;
    int64_t filesize_ = -1;
    // Set to stop the download running now (it then saves nothing).
    std::shared_ptr<std::atomic<bool>> download_;
    // Cleared when the extraction running now should report to nobody.
    std::shared_ptr<std::atomic<bool>> unzipLive_;
    std::shared_ptr<AlertPrompt> prompt_;
    ActivityAlerts alerts_;
    // Last: hand-offs from workers are dropped once this object goes.
    platform::PostToken token_;
};

} // namespace tarn

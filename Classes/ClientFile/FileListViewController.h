#pragma once
// The file manager of the served folders: one screen shows one folder,
// folders first, and a tap opens the item in its viewer or pushes another
// list. Editing selects items for the toolbar (Rename, Copy, Paste, Send or
// E-Mail, Zip); a swipe deletes what is not protected; a shake opens the
// folder menu (new folder, new text file, delete this folder, download).
// The path rules behind every change are in FileOperations.h.

#include "Classes/ClientFile/DocumentMenu.h"
#include "Classes/ClientFile/EditTextModalViewController.h"
#include "Classes/ClientFile/FileListTransfers.h"
#include "Classes/ClientFile/FileViewerSupport.h"
#include "Classes/TarnwickActivityView.h"
#include "platform/core/PostToken.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace platform::misc {
class PdfDocument;
}

namespace tarn {

class FileListViewController : public platform::ui::ViewController,
                               public platform::ui::TableDataSource,
                               public platform::ui::TableDelegate,
                               public platform::ui::AlertViewDelegate,
                               public platform::ui::ActionSheetDelegate,
                               public EditTextModalViewControllerDelegate,
                               public FileListOpener {
public:
    // Tags of the screen's dialogs.
    enum PromptTag { kMakeDirectoryTag = 1, kCreateTextFileTag = 2, kPdfPasswordTag = 8 };
    enum SheetTag { kFolderMenuTag = 2, kPasteSheetTag = 3, kDeleteDirectoryTag = 4 };
    // Row subviews, by tag.
    enum CellTag { kNameLabelTag = 1, kDetailLabelTag = 2, kSizeLabelTag = 3, kIconTag = 4 };
    // Toolbar buttons, by index.
    enum ToolbarButton { kRenameButton = 0, kCopyButton, kPasteButton, kSendButton, kZipButton };
    static constexpr double kRowHeight = 60;

    static std::shared_ptr<FileListViewController> create();
    FileListViewController();
    ~FileListViewController() override;
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);

    // Reads the folder (an absolute path) and fills the list.
    void setDirectory(const std::string &path);
    void setPrevController(std::weak_ptr<platform::ui::ViewController> list) { prevController_ = std::move(list); }
    // Rows again from the current listing, without reading the folder.
    void refreshTable();
    void reloadFileList() override { refreshTable(); }
    void deleteFileFromTable(const std::string &path) override;

    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    bool shouldAutorotate() override { return true; }

    // Table.
    int numberOfRows(platform::ui::TableView &, int) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;
    bool canEditRow(platform::ui::TableView &, platform::ui::IndexPath path) override;
    void commitDelete(platform::ui::TableView &table, platform::ui::IndexPath path) override;
    void didSelectRow(platform::ui::TableView &table, platform::ui::IndexPath path) override;
    double heightForRow(platform::ui::TableView &, platform::ui::IndexPath) override { return kRowHeight; }

    // Editing and the toolbar.
    void setEditing(bool editing, bool animated);
    void setToolbarMode(int mode);
    void pushRenameButton();
    void pushCopyButton();
    void pushPasteButton();
    void pushSendButton();
    void pushEmailButton();
    void pushZipButton();

    // The folder's properties screen (creating a text file or a folder),
    // bound by the layout's folder button.
    void dirProperties();
    // The folder was changed by another screen: read it again.
    void directoryChanged() override { relist(); }

    // The folder menu and its actions.
    void chooseDialog();
    void makeDirectory();
    void createTextFile();
    void deleteDirectory();

    void alertView_clickedButtonAtIndex(platform::ui::AlertView &alert, int index) override;
    void actionSheet_clickedButtonAtIndex(platform::ui::ActionSheet &sheet, int index) override;
    void editTextModalViewControllerDidFinish(EditTextModalViewController &dialog) override;

    // What the screen holds, for its tests.
    const std::string &directory() const { return directory_; }
    const std::vector<std::string> &directoryContent() const { return directoryContent_; }
    const std::string &selectedFilePath() const { return selectedFilePath_; }
    bool alertNow() const { return alertNow_ || (transfers_ && transfers_->alertNow()); }
    bool accelerometerArmed() const { return shake_.isArmed(); }
    int toolbarMode() const { return toolbarMode_; }
    platform::ui::TableView *tableView() const { return myTableView_.get(); }
    platform::ui::Toolbar *toolbar() const { return toolbar_.get(); }
    platform::ui::ViewController *prevController() const { return prevController_.lock().get(); }
    // The tablet's document preview while it is (or was last) shown.
    const std::shared_ptr<DocumentMenu> &documentMenu() const { return docController_; }

private:
    void rearm();
    void relist();
    void push(std::shared_ptr<platform::ui::ViewController> screen);
    void openPdf(const std::string &path);
    void previewDocument(const std::string &path);
    void pushPdfScreen();
    void runDebugModeFile(const std::string &path);
    void showPrompt(const std::string &titleKey, int tag);
    void fillCell(platform::ui::TableViewCell &cell, int row);
    void setIcon(platform::ui::TableViewCell &cell, const std::string &path, bool isFolder);
    std::string thumbnailFor(const std::string &path);
    void decodeThumbnailLater(const std::string &path);
    void showThumbnail(const std::string &path);
    std::shared_ptr<FileListViewController> self();

    std::string directory_;
    std::vector<std::string> directoryContent_;
    std::string selectedFilePath_;
    bool alertNow_ = false;
    std::shared_ptr<TarnwickActivityView> hud_;
    std::weak_ptr<platform::ui::ViewController> prevController_;
    std::unique_ptr<platform::misc::PdfDocument> pdf_;
    std::string pdfFilePath_, password_;
    std::shared_ptr<platform::ui::TextField> passwordTextField_;
    std::shared_ptr<platform::ui::TableView> myTableView_;
    std::shared_ptr<platform::ui::Toolbar> toolbar_;
    std::shared_ptr<platform::ui::ImageView> imageCellView_;
    std::shared_ptr<platform::ui::BarButtonItem> editButton_;
    std::shared_ptr<FileListTransfers> transfers_;
    std::shared_ptr<DocumentMenu> docController_;
    int toolbarMode_ = 0;
    bool observing_ = false;
    // PNG icons of the pictures shown, by path, for the current listing.
    std::map<std::string, std::string> thumbnails_;
    std::set<std::string> pendingThumbnails_;
    static bool sampling_;
    ShakeDetector shake_;
    platform::PostToken token_;
};

} // namespace tarn

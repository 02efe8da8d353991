/*
 * Shows a four-row table with two buttons that create a text file or a folder inside the folder
 * set by setFullPath. Either button opens the same name prompt, marked with a tag, and the alert
 * callback uses that tag to choose what to make. After a success the file list that led here is
 * told to refresh, and a new text file is also opened in the editor. The table's rows, heights and
 * button cells all depend on the same fixed row order.
 */
#include "Classes/ClientFile/DirPropertiesViewController.h"

#include "Classes/AlertPrompt.h"
#include "Classes/CellViews.h"
#include "Classes/ClientFile/FileOperations.h"
#include "Classes/ClientFile/FileViewerSupport.h"
#include "Classes/ClientFile/TextFileViewController.h"
#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "Classes/SettingsKeys.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Device.h"

namespace tarn {

using namespace platform::ui;

namespace {

// One table row: the key of its text, and whether it carries a button or is a plain caption.
struct Row {
    const char *nameKey;
    bool button;
};
// The order is tied to the heights in heightForRow and to the row tests in cellForRow, so change
// them together. Row 2, for example, is "DirectoryName", has a button and is 50 high.
const Row kRows[] = {
    {"CreateTextFile", true}, {"YouCanCreateTextFile", false}, {"DirectoryName", true}, {"YouCanCreateDirectory", false}};

} // namespace

DirPropertiesViewController::DirPropertiesViewController() { title = localized("Properties"); }

std::shared_ptr<DirPropertiesViewController> DirPropertiesViewController::create() {
    return std::shared_ptr<DirPropertiesViewController>(new DirPropertiesViewController());
}

void DirPropertiesViewController::setFullPath(const std::string &path) {
    // With no documents folder the call is ignored and the earlier path stays; while that is
    // empty, the prompt's answer creates nothing.
    if (platform::AppPaths::documents().empty()) return;
    fullPath_ = path;
}

void DirPropertiesViewController::loadView() {
    // A screen 480 high gives a table 460 high, starting at y = 20.
    const auto &device = platform::Device::current();
    // The application frame: below the status bar.
    const Rect frame(0, 20, device.screenWidth(), device.screenHeight() - 20);
    myTableView_ = make<TableView>(frame, TableStyle::Grouped);
    myTableView_->accessibilityKey = "myTableView";
    myTableView_->backgroundColor = Color{0.84, 0.86, 0.9, 1}; // the grouped tables' ground
    setView(myTableView_);

    // Standard rounded buttons, 106 by 40, clear behind.
    auto button = [](std::function<void()> action) {
        auto b = make<Button>(Rect(0, 0, 106, 40));
        b->title = localized("Create");
        b->backgroundColor = Color::clear();
        b->action = [action = std::move(action)](Button &) { action(); };
        return b;
    };
    // The action captures a plain this because the screen owns the button; a shared pointer would
    // make a cycle.
    createTextFileButton_ = button([this] { createTextFile(); });
    createTextFileButton_->accessibilityKey = "createTextFileButton";
    createDirectoryButton_ = button([this] { createDirectory(); });
    createDirectoryButton_->accessibilityKey = "createDirectoryButton";

    auto self = std::static_pointer_cast<DirPropertiesViewController>(shared_from_this());
    myTableView_->dataSource = std::static_pointer_cast<TableDataSource>(self);
    myTableView_->delegate = std::static_pointer_cast<TableDelegate>(self);
    // Comes after the data source and delegate are set, as the reload asks them for the rows.
    myTableView_->reloadData();
}

std::string DirPropertiesViewController::titleForHeader(TableView &, int) {
    return localized("DirectoryName") + ": " + lastPathComponent(fullPath_);
}

double DirPropertiesViewController::heightForRow(TableView &, IndexPath path) {
    static const double heights[] = {50, 44, 50, 22};
    return heights[path.row % 4];
}

std::shared_ptr<TableViewCell> DirPropertiesViewController::cellForRow(TableView &table, IndexPath path) {
    const Row &row = kRows[path.row % 4];
    const Rect frame(0, 0, table.frame().width(), 44);
    if (row.button) {
        // Each button row keeps its own cell: a button moved between reused
        // cells would be taken out of the row that shows it.
        auto &cell = buttonCells_[path.row == 0 ? 0 : 1];
        if (!cell) {
            cell = make<DisplayCell>(frame, std::string(kDisplayCell_ID) + std::to_string(path.row));
            cell->nameLabel()->text = localized(row.nameKey);
            cell->setView(path.row == 0 ? createTextFileButton_ : createDirectoryButton_);
        }
        return cell;
    }
    // Caption rows hold nothing but text, so they can share reused cells once the text is set
    // again.
    auto cell = std::dynamic_pointer_cast<SourceCell>(table.dequeueReusableCell(kSourceCell_ID));
    if (!cell) cell = make<SourceCell>(frame, kSourceCell_ID);
    cell->sourceLabel()->text = localized(row.nameKey);
    return cell;
}

void DirPropertiesViewController::showPrompt(int tag) {
    auto prompt = std::make_shared<AlertPrompt>(
        localized("FileName"), " ",
        std::weak_ptr<AlertViewDelegate>(std::static_pointer_cast<DirPropertiesViewController>(shared_from_this())),
        localized("Cancel"), localized("OK"));
    // Set before the prompt is shown, because the answer is told apart by this tag alone.
    prompt->tag = tag;
    prompt->show();
}

void DirPropertiesViewController::createTextFile() { showPrompt(kCreateTextFileTag); }

void DirPropertiesViewController::createDirectory() { showPrompt(kCreateDirectoryTag); }

void DirPropertiesViewController::folderChanged() {
    // Only type 1 is treated as a file list; if that screen has gone or is of another kind,
    // nothing is refreshed.
    if (prevControllerType_ != 1) return;
    if (auto *list = asFileList(prevController_)) list->directoryChanged();
}

void DirPropertiesViewController::alertView_clickedButtonAtIndex(AlertView &alert, int index) {
    if (index == alert.cancelButtonIndex() || fullPath_.empty()) return;
    // An alert of another kind gives an empty name and so ends at the check below.
    auto *prompt = dynamic_cast<AlertPrompt *>(&alert);
    const std::string name = prompt ? prompt->enteredText() : std::string();
    // No text at all does nothing; a refused or taken name makes nothing.
    if (name.empty()) return;
    // Holds the screen until the callback returns, whatever the refresh or the push releases.
    auto keep = shared_from_this();
    switch (alert.tag) {
    case kCreateTextFileTag: {
        std::string created;
        // The tarn:: prefix is needed: inside the class the plain name finds the member function,
        // which takes no arguments.
        if (tarn::createTextFile(fullPath_, name, created) != 0) return;
        folderChanged();
        auto editor = TextFileViewController::create();
        editor->setTextFile(created);
        editor->setEncode(static_cast<int>(Settings::shared().integerForKey(default_textencodingKey)));
        // Passed weakly, so the editor does not keep this screen alive.
        editor->setPrevController(weak_from_this());
        if (auto *nav = navigationController()) nav->pushViewController(editor, true);
        return;
    }
    case kCreateDirectoryTag:
        // The list is refreshed only when the folder was really made; a refusal ends without a
        // message.
        if (makeDirectoryNamed(fullPath_, name) == 0) folderChanged();
        return;
    default:
        return;
    }
}

} // namespace tarn

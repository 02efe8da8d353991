#include "Classes/ClientFile/FileListViewController.h"

#include "Classes/ActivityAlerts.h"
#include "Classes/AlertPrompt.h"
#include "Classes/ClientFile/DirPropertiesViewController.h"
#include "Classes/ClientFile/FileListSending.h"
#include "Classes/ClientFile/FileOperations.h"
#include "Classes/ClientFile/ImageFileViewController.h"
#include "Classes/ClientFile/PDFFileViewController.h"
#include "Classes/ClientFile/PropertiesScreens.h"
#include "Classes/ClientFile/ShakeViewController.h"
#include "Classes/ClientFile/TextEncoding.h"
#include "Classes/ClientFile/TextFileViewController.h"
#include "Classes/ClientFile/WebViewController.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "Classes/Theme.h"
#include "platform/core/Bundle.h"
#include "platform/core/Device.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/fs/FileSystem.h"
#include "platform/media/PictureFile.h"
#include "platform/misc/PdfDocument.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"
#include "platform/ui/WebView.h"

namespace tarn {

using namespace platform::ui;
namespace fs = platform::fs;

namespace {

constexpr double kToolbarHeight = 44;
constexpr int kIconSize = 32;

bool oneOf(const std::string &ext, std::initializer_list<const char *> list) {
    for (const char *e : list)
        if (ext == e) return true;
    return false;
}

std::shared_ptr<Label> makeLabel(const Rect &frame, int tag, Font font) {
    auto label = make<Label>(frame);
    label->tag = tag;
    label->font = font;
    label->backgroundColor = Color::clear();
    return label;
}

// The row's background pictures for the theme and its place in the list.
std::pair<std::string, std::string> rowBackgrounds(int theme, int row, int count) {
    const std::string place = count == 1 ? "topAndBottomRow"
                              : row == 0 ? "topRow"
                              : row == count - 1 ? "bottomRow"
                                                 : "middleRow";
    const std::string suffix = isPad() ? "-iPad.png" : ".png";
    std::string normal = themePicture(theme, place + suffix);
    std::string selected = themePicture(theme, place + "Selected" + suffix);
    // Two pairs have no tablet picture of their own when selected.
    if (isPad() && ((theme == 2 && place == "bottomRow") || (theme == 5 && place == "topAndBottomRow")))
        selected = themePicture(theme, place + "Selected.png");
    return {normal, selected};
}

} // namespace

bool FileListViewController::sampling_ = false;

std::shared_ptr<FileListViewController> FileListViewController::create() {
    return std::make_shared<FileListViewController>();
}

FileListViewController::FileListViewController()
    // The rename dialog covers the list: its shakes are not the list's.
    : shake_(sampling_, [this] { return alertNow() || modalViewController() != nullptr; },
             [this] {
                 shake_.disarm();
                 if (alertNow()) return;
                 Application::shared().vibrate();
                 chooseDialog();
             }) {
    title = localized("KVX");
    tabImage = "btn_Top.png";
    navigationItem.title = "Tarnwick";
}

FileListViewController::~FileListViewController() {
    if (observing_) platform::NotificationCenter::defaultCenter().removeObserver(this);
    if (transfers_) transfers_->cancel();
}

std::shared_ptr<FileListViewController> FileListViewController::self() {
    return std::static_pointer_cast<FileListViewController>(shared_from_this());
}

std::shared_ptr<View> FileListViewController::phoneLayout(const Rect &frame) {
    auto root = make<View>(frame);
    auto background = make<ImageView>(Rect(0, 0, frame.width(), frame.height()));
    background->accessibilityKey = "imageCellView";
    background->autoresizingMask = FlexibleWidth | FlexibleHeight;
    root->addSubview(background);
    // The folder's own properties: a strip between the list and the toolbar.
    const double strip = 32;
    auto table = make<TableView>(Rect(0, 0, frame.width(), frame.height() - kToolbarHeight - strip));
    table->accessibilityKey = "myTableView";
    table->autoresizingMask = FlexibleWidth | FlexibleHeight;
    root->addSubview(table);
    auto folder = make<Button>(Rect(0, frame.height() - kToolbarHeight - strip, frame.width(), strip));
    folder->accessibilityKey = "dirProperties";
    folder->autoresizingMask = FlexibleWidth | FlexibleTopMargin;
    root->addSubview(folder);
    auto bar = make<Toolbar>(Rect(0, frame.height() - kToolbarHeight, frame.width(), kToolbarHeight));
    bar->accessibilityKey = "toolbar";
    bar->autoresizingMask = FlexibleWidth | FlexibleTopMargin;
    root->addSubview(bar);
    return root;
}

// ---- listing ----

void FileListViewController::setDirectory(const std::string &path) {
    if (documentsPath().empty()) return;
    const std::string copy = path; // the argument may be this screen's own folder
    title = lastPathComponent(copy);
    navigationItem.title = title.get();
    directory_ = copy;
    directoryContent_ = tarn::directoryContent(directory_);
    thumbnails_.clear();
    pendingThumbnails_.clear();
    if (!transfers_) {
        std::weak_ptr<ViewController> weak = weak_from_this();
        transfers_ = FileListTransfers::create(directory_, [weak] {
            if (auto s = std::dynamic_pointer_cast<FileListViewController>(weak.lock())) s->relist();
        });
    }
}

void FileListViewController::relist() {
    setDirectory(std::string(directory_));
    if (myTableView_) myTableView_->reloadData();
}

void FileListViewController::refreshTable() {
    if (myTableView_) myTableView_->reloadData();
}

void FileListViewController::deleteFileFromTable(const std::string &path) {
    const std::string name = lastPathComponent(path);
    for (auto it = directoryContent_.begin(); it != directoryContent_.end(); ++it)
        if (*it == name) {
            directoryContent_.erase(it);
            // The rows follow at once: a list shown again after a viewer or
            // a child list deleted its item must not offer the item still.
            refreshTable();
            return;
        }
}

// ---- the view ----

void FileListViewController::loadView() {
    Rect frame = Application::shared().window()->bounds();
    frame = Rect(0, 0, frame.width(), frame.height() - 44); // below the navigation bar
    auto root = loadLayout("FileListViewController", frame);
    setView(root ? root : phoneLayout(frame));
}

void FileListViewController::viewDidLoad() {
    View &root = *view();
    myTableView_ = viewForKey<TableView>(root, "myTableView");
    toolbar_ = viewForKey<Toolbar>(root, "toolbar");
    imageCellView_ = viewForKey<ImageView>(root, "imageCellView");
    if (auto folder = viewForKey<Button>(root, "dirProperties")) {
        setButtonTitle(*folder, localized("FolderProperties"));
        folder->action = [this](Button &) { dirProperties(); };
    }
    auto me = self();
    if (myTableView_) {
        myTableView_->dataSource = std::static_pointer_cast<TableDataSource>(me);
        myTableView_->delegate = std::static_pointer_cast<TableDelegate>(me);
        myTableView_->backgroundColor = Color::clear();
    }
    setToolbarMode(0);
    editButton_ = std::make_shared<BarButtonItem>(BarSystemItem::Edit);
    editButton_->action = [this] { setEditing(!(myTableView_ && myTableView_->editing), true); };
    navigationItem.rightBarButtonItem = editButton_;
    const int theme = gThemeItem;
    if (theme >= 1 && theme <= 5 && imageCellView_) imageCellView_->image = themePicture(theme, "gradientBackground.png");

    observing_ = true;
    std::weak_ptr<ViewController> weak = weak_from_this();
    // Posted from the transfer's thread: the table is touched on the main
    // loop, and nothing of the screen itself is touched on that thread.
    auto refresh = token_.guard([weak] {
        if (auto s = std::dynamic_pointer_cast<FileListViewController>(weak.lock())) s->refreshTable();
    });
    platform::NotificationCenter::defaultCenter().addObserver(
        this, std::string(kSuccessReceivedFileNotification),
        [refresh](const platform::Notification &) { platform::RunLoop::main().post(refresh); });
    if (myTableView_) myTableView_->reloadData();
}

void FileListViewController::viewDidAppear(bool) {
    showShakeBadge(*view(), hud_, false, token_);
    rearm();
}

void FileListViewController::viewDidDisappear(bool) { shake_.disarm(); }

void FileListViewController::rearm() {
    alertNow_ = false;
    shake_.arm();
}

void FileListViewController::push(std::shared_ptr<ViewController> screen) {
    if (!screen) return;
    if (auto *nav = navigationController()) nav->pushViewController(std::move(screen), true);
}

// ---- rows ----

int FileListViewController::numberOfRows(TableView &, int) { return static_cast<int>(directoryContent_.size()); }

std::shared_ptr<TableViewCell> FileListViewController::cellForRow(TableView &table, IndexPath path) {
    auto cell = std::dynamic_pointer_cast<TableViewCell>(table.dequeueReusableCell("FileListCell"));
    if (!cell) {
        cell = make<TableViewCell>(Rect(0, 0, table.frame().width(), kRowHeight), "FileListCell");
        auto &content = *cell->contentView();
        content.addSubview(makeLabel(Rect(50, 4, 200, 26), kNameLabelTag, Font::boldSystem(16)));
        content.addSubview(makeLabel(Rect(50, 30, 150, 20), kDetailLabelTag, Font::system(12)));
        const double width = view() ? view()->frame().width() : table.frame().width();
        auto size = makeLabel(Rect(width - 90, 30, 60, 20), kSizeLabelTag, Font::system(12));
        size->textAlignment = TextAlignment::Right;
        content.addSubview(size);
        auto icon = make<PictureView>(Rect(10, 14, kIconSize, kIconSize));
        icon->tag = kIconTag;
        content.addSubview(icon);
    }
    fillCell(*cell, path.row);
    return cell;
}

void FileListViewController::fillCell(TableViewCell &cell, int row) {
    if (row < 0 || row >= static_cast<int>(directoryContent_.size())) return;
    const std::string &name = directoryContent_[static_cast<size_t>(row)];
    const std::string path = pathInFolder(directory_, name);
    const int theme = gThemeItem;
    const bool themed = theme >= 1 && theme <= 5;
    const Color textColor = theme == 1 || theme == 5 ? Color::white() : Color::black();

    auto *nameLabel = dynamic_cast<Label *>(cell.viewWithTag(kNameLabelTag));
    auto *detailLabel = dynamic_cast<Label *>(cell.viewWithTag(kDetailLabelTag));
    auto *sizeLabel = dynamic_cast<Label *>(cell.viewWithTag(kSizeLabelTag));
    for (Label *l : {nameLabel, detailLabel, sizeLabel})
        if (l) l->textColor = textColor;

    const bool folder = fs::isFolder(path, fs::Follow::Yes);
    if (nameLabel) nameLabel->text = name;
    if (detailLabel) {
        std::string key = specialFolderKey(path);
        fs::Attributes a;
        if (!key.empty()) detailLabel->text = localized(key);
        else if (fs::attributes(path, fs::Follow::No, a) == 0) detailLabel->text = modificationDateText(a.modified);
        else detailLabel->text = "";
    }
    if (sizeLabel) {
        fs::Attributes a;
        if (folder || fs::attributes(path, fs::Follow::Yes, a) != 0) sizeLabel->text = "";
        else sizeLabel->text = fileSizeText(a.size);
    }
    setIcon(cell, path, folder);

    if (themed) {
        auto indicator = make<ImageView>(Rect(0, 0, 20, 20));
        indicator->image = themePicture(theme, "indicator.png");
        cell.accessoryView = indicator;
        cell.accessoryType = CellAccessory::None;
        auto [normal, selected] = rowBackgrounds(theme, row, static_cast<int>(directoryContent_.size()));
        cell.backgroundPicture = normal;
        cell.selectedBackgroundPicture = selected;
        cell.backgroundImage = normal;
        cell.backgroundColor = Color::clear();
    } else {
        cell.accessoryView.reset();
        cell.accessoryType = CellAccessory::DisclosureIndicator;
        cell.backgroundPicture = "";
        cell.selectedBackgroundPicture = "";
        cell.backgroundImage = "";
    }
}

void FileListViewController::setIcon(TableViewCell &cell, const std::string &path, bool isFolder) {
    auto *icon = dynamic_cast<PictureView *>(cell.viewWithTag(kIconTag));
    if (!icon) return;
    const std::string ext = lowercaseExtension(path);
    std::string base;
    if (isFolder) {
        base = folderIconBase(path);
    } else if (isPictureExtension(ext)) {
        if (Settings::shared().boolForKey(use_thumbnailpictureKey)) {
            if (auto it = thumbnails_.find(path); it != thumbnails_.end() && !it->second.empty()) {
                icon->image = "";
                icon->setPictureData(it->second);
                return;
            }
            // The type's icon until the picture is decoded (after the rows
            // are drawn), and for good when it cannot be.
            if (!thumbnails_.count(path)) decodeThumbnailLater(path);
            base = ext;
        } else {
            base = ext;
        }
    } else if (ext == "zip") {
        base = "zip";
    } else {
        base = !ext.empty() && platform::Bundle::main().pathForResource(ext + "_32x32", "png") ? ext : "File";
    }
    icon->setPictureData("");
    icon->image = base + "_32x32.png";
}

void FileListViewController::decodeThumbnailLater(const std::string &path) {
    if (!pendingThumbnails_.insert(path).second) return;
    platform::RunLoop::main().post(token_.guard([this, path] { showThumbnail(path); }));
}

void FileListViewController::showThumbnail(const std::string &path) {
    pendingThumbnails_.erase(path);
    if (!myTableView_ || folderOfPath(path) != directory_) return;
    const std::string name = lastPathComponent(path);
    for (size_t i = 0; i < directoryContent_.size(); ++i) {
        if (directoryContent_[i] != name) continue;
        // A row scrolled away is decoded when it shows again.
        auto cell = myTableView_->cellAt({0, static_cast<int>(i)});
        if (!cell) return;
        thumbnailFor(path);
        setIcon(*cell, path, false);
        return;
    }
}

std::string FileListViewController::thumbnailFor(const std::string &path) {
    if (auto it = thumbnails_.find(path); it != thumbnails_.end()) return it->second;
    // The camera's hidden thumbnail beside the picture, else the picture
    // itself, decoded no larger than the icon.
    const std::string name = lastPathComponent(path);
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string thm = pathInFolder(folderOfPath(path), "." + stem + ".THM");
    platform::media::Image picture;
    std::string png;
    const bool fromThm = fs::exists(thm, fs::Follow::Yes) &&
                         platform::media::loadPictureFitting(thm, kIconSize, kIconSize, picture) ==
                             platform::media::PictureLoad::Ok;
    if (fromThm) {
        png = picture.pngBytes().value_or("");
    } else if (platform::media::loadPictureFitting(path, kIconSize, kIconSize, picture) ==
               platform::media::PictureLoad::Ok) {
        png = imageWithImage_scaledToSize(picture, kIconSize, kIconSize).pngBytes().value_or("");
    }
    thumbnails_[path] = png;
    return png;
}

// ---- editing ----

bool FileListViewController::canEditRow(TableView &, IndexPath path) {
    if (path.row < 0 || path.row >= static_cast<int>(directoryContent_.size())) return false;
    return canDeleteByEditing(pathInFolder(directory_, directoryContent_[static_cast<size_t>(path.row)]),
                              getMyStragePath(), Settings::shared().boolForKey(use_GlowpaneKey));
}

void FileListViewController::commitDelete(TableView &, IndexPath path) {
    if (path.row < 0 || path.row >= static_cast<int>(directoryContent_.size())) return;
    const std::string item = pathInFolder(directory_, directoryContent_[static_cast<size_t>(path.row)]);
    // A link goes, never what it points to; a failure keeps the row.
    if (removeItem(item) == 0) deleteFileFromTable(item);
}

void FileListViewController::setEditing(bool editing, bool) {
    if (myTableView_) myTableView_->editing = editing;
    if (editButton_) editButton_->system = editing ? BarSystemItem::Done : BarSystemItem::Edit;
    if (!editing) setToolbarMode(0);
}

void FileListViewController::setToolbarMode(int mode) {
    toolbarMode_ = mode;
    auto &settings = Settings::shared();
    const bool clipboard = !settings.stringForKey(copied_filePathKey).value_or("").empty();
    const bool cameraRoll = isInsideCameraRoll(selectedFilePath_, getMyStragePath());
    const bool folder = fs::isFolder(selectedFilePath_, fs::Follow::Yes);
    auto button = [](const char *key, std::function<void()> action, bool enabled) {
        auto item = std::make_shared<BarButtonItem>(localized(key), std::move(action));
        item->enabled = enabled;
        return item;
    };
    const bool selecting = mode == 1;
    BarItems items;
    items.push_back(button("Rename", [this] { pushRenameButton(); }, selecting && !cameraRoll));
    items.push_back(button("Copy", [this] { pushCopyButton(); }, selecting));
    items.push_back(button("Paste", [this] { pushPasteButton(); }, clipboard && (!selecting || !cameraRoll)));
    if (isPad()) items.push_back(button("Send", [this] { pushSendButton(); }, selecting && !folder));
    else items.push_back(button("E-Mail", [this] { pushEmailButton(); }, selecting && !folder));
    items.push_back(button("Zip", [this] { pushZipButton(); }, selecting && !cameraRoll));
    for (size_t i = 0; i < items.size(); ++i) items[i]->tag = static_cast<int>(i);
    if (toolbar_) toolbar_->setItems(std::move(items));
}

void FileListViewController::pushRenameButton() {
    if (selectedFilePath_.empty()) return;
    Settings::shared().setString(rename_text_stringKey, selectedFilePath_);
    auto dialog = EditTextModalViewController::create();
    dialog->setDelegate(std::static_pointer_cast<EditTextModalViewControllerDelegate>(self()));
    dialog->title = localized("Rename");
    dialog->navigationItem.title = localized("Rename");
    presentModalViewController(std::make_shared<NavigationController>(dialog), true);
}

void FileListViewController::editTextModalViewControllerDidFinish(EditTextModalViewController &) {
    auto me = self();
    dismissModalViewController(true);
    relist();
    setEditing(false, true);
}

void FileListViewController::pushCopyButton() {
    if (selectedFilePath_.empty()) return;
    Settings::shared().setString(copied_filePathKey, selectedFilePath_);
    setEditing(false, true);
}

void FileListViewController::pushPasteButton() {
    if (Settings::shared().stringForKey(copied_filePathKey).value_or("").empty()) return;
    auto sheet = make<ActionSheet>(localized("WhatDoYouDoThisFile"), std::static_pointer_cast<ActionSheetDelegate>(self()),
                                   localized("Cancel"), "",
                                   std::vector<std::string>{localized("Copy"), localized("Move")});
    sheet->tag = kPasteSheetTag;
    sheet->show();
}

void FileListViewController::pushSendButton() {
    if (!selectedFilePath_.empty()) tarn::pushSendButton(*this, selectedFilePath_, toolbar_.get(), kSendButton);
}

void FileListViewController::pushEmailButton() {
    if (!selectedFilePath_.empty()) tarn::pushEmailButton(*this, selectedFilePath_);
}

void FileListViewController::pushZipButton() {
    if (selectedFilePath_.empty() || !transfers_) return;
    auto me = self();
    transfers_->pushZipButton(selectedFilePath_);
    setEditing(false, true);
}

// ---- taps ----

void FileListViewController::didSelectRow(TableView &table, IndexPath path) {
    if (path.row < 0 || path.row >= static_cast<int>(directoryContent_.size())) return;
    const std::string name = directoryContent_[static_cast<size_t>(path.row)];
    const std::string item = pathInFolder(directory_, name);
    selectedFilePath_ = item;
    if (table.editing) {
        setToolbarMode(1);
        return;
    }
    setToolbarMode(0);
    table.deselectRow(path, true);

    auto me = self();
    const bool folder = fs::isFolder(item, fs::Follow::Yes);
    const std::string ext = lowercaseExtension(name);
    if (!folder && hasBumpSession()) {
        sendBumpFile(item);
        return;
    }
    if (oneOf(ext, {"pages", "numbers", "key"})) {
        if (isPad()) {
            previewDocument(item);
        } else {
            auto viewer = ImageFileViewController::create();
            viewer->setFilePath(item + "/QuickLook/Thumbnail.jpg");
            push(viewer);
        }
        return;
    }
    if (folder) {
        if (item.ends_with("MyStorage/Music"))
            if (auto help = makeCautionMusicFolderScreen(item)) {
                push(help);
                return;
            }
        auto list = create();
        list->setDirectory(item);
        list->setPrevController(weak_from_this());
        push(list);
        return;
    }
    if (isPictureExtension(ext)) {
        auto viewer = ImageFileViewController::create();
        viewer->setFilePath(item);
        push(viewer);
    } else if (oneOf(ext, {"mp4", "m4a", "mp3", "3gp", "m4v", "wav", "mov", "aif"})) {
        push(makePropertiesScreen(item));
    } else if (oneOf(ext, {"txt", "xml", "text", "js", "h", "c", "m", "css", "log"})) {
        auto viewer = TextFilePreviewController::create();
        viewer->setTextFilePath(item);
        viewer->title = name;
        push(viewer);
    } else if (oneOf(ext, {"html", "htm"})) {
        auto viewer = HTMLFileViewController::create();
        viewer->setFilePath(item);
        viewer->title = name;
        push(viewer);
    } else if (ext == "pdf") {
        openPdf(item);
    } else if (oneOf(ext, {"ppt", "doc", "rtf", "xls"})) {
        if (isPad()) {
            previewDocument(item);
        } else {
            auto viewer = WebViewController::create();
            viewer->setFilePath(item);
            viewer->setPrevController(weak_from_this());
            push(viewer);
        }
    } else if (ext == "zip") {
        if (transfers_) transfers_->unzipFileAlert(item);
    } else if (ext == "tarnwick") {
        auto shake = ShakeViewController::create();
        shake->setFilePath(item);
        push(shake);
    } else if (ext == "tarnwickdebugmode") {
        runDebugModeFile(item);
        auto editor = TextFileViewController::create();
        editor->setTextFile(item);
        editor->setPrevController(weak_from_this());
        push(editor);
    } else if (isPad()) {
        previewDocument(item);
    } else {
        auto viewer = UnknownFileViewController::create();
        viewer->setFilePath(item);
        viewer->setPrevController(weak_from_this());
        push(viewer);
    }
}

void FileListViewController::previewDocument(const std::string &path) {
    docController_ = DocumentMenu::create(*this, path);
    docController_->presentPreview();
}

void FileListViewController::dirProperties() {
    auto screen = DirPropertiesViewController::create();
    screen->setFullPath(directory_);
    screen->setPrevController(1, weak_from_this());
    if (auto *nav = navigationController()) nav->pushViewController(screen, false);
}

void FileListViewController::openPdf(const std::string &path) {
    pdfFilePath_ = path;
    password_.clear();
    // Only whether it asks for a password: the viewer opens the document
    // on a worker, and a file that does not open goes to it to say so.
    auto opened = platform::misc::PdfDocument::openIfLocked(path);
    pdf_ = std::move(opened.document);
    if (opened.status != platform::misc::PdfStatus::Locked || !pdf_) {
        pushPdfScreen();
        return;
    }
    alertNow_ = true;
    auto alert = make<AlertView>("PDF password", " ", std::static_pointer_cast<AlertViewDelegate>(self()), "Cancel",
                                 std::vector<std::string>{"OK"});
    alert->tag = kPdfPasswordTag;
    passwordTextField_ = make<TextField>(Rect(12, 45, 260, 25));
    passwordTextField_->backgroundColor = Color::white();
    passwordTextField_->secureTextEntry = true;
    passwordTextField_->accessibilityKey = "passwordTextField";
    alert->addSubview(passwordTextField_);
    alert->translation = Point{0, 60};
    passwordTextField_->becomeFirstResponder();
    alert->show();
}

void FileListViewController::pushPdfScreen() {
    auto viewer = PDFFileViewController::create();
    viewer->setFilePath(pdfFilePath_);
    viewer->setPassword(password_);
    pdf_.reset(); // the viewer opens its own
    push(viewer);
}

void FileListViewController::runDebugModeFile(const std::string &path) {
    auto &settings = Settings::shared();
    std::string bytes;
    if (fs::readFile(path, bytes) == 0 && decodesUnder(bytes, kUTF8StringEncoding)) {
        settings.setBool(usedevelopment_preferenceKey, true);
        settings.setString(target_nodename_preferenceKey, bytes);
    } else {
        settings.setBool(usedevelopment_preferenceKey, false);
    }
}

// ---- the folder menu ----

void FileListViewController::chooseDialog() {
    shake_.disarm();
    alertNow_ = true;
    auto sheet = make<ActionSheet>(localized("WhatDoYouDoThisDirectory"),
                                   std::static_pointer_cast<ActionSheetDelegate>(self()), localized("Cancel"), "",
                                   std::vector<std::string>{localized("MakeDirectory"), localized("CreateTextFile"),
                                                            localized("DeleteDirectory"),
                                                            localized("URLDownloadFile")});
    sheet->tag = kFolderMenuTag;
    sheet->show();
}

void FileListViewController::showPrompt(const std::string &titleKey, int tag) {
    auto prompt = std::make_shared<AlertPrompt>(localized(titleKey), " ", std::static_pointer_cast<AlertViewDelegate>(self()),
                                                localized("Cancel"), localized("OK"));
    prompt->tag = tag;
    prompt->show();
}

void FileListViewController::makeDirectory() { showPrompt("MakeDirectory", kMakeDirectoryTag); }

void FileListViewController::createTextFile() { showPrompt("FileName", kCreateTextFileTag); }

void FileListViewController::deleteDirectory() {
    auto sheet = make<ActionSheet>(localized("Caution"), std::static_pointer_cast<ActionSheetDelegate>(self()), "Cancel",
                                   "", std::vector<std::string>{localized("OK")});
    sheet->tag = kDeleteDirectoryTag;
    sheet->show();
}

void FileListViewController::actionSheet_clickedButtonAtIndex(ActionSheet &sheet, int index) {
    auto me = self(); // a pop below may release the screen
    const bool cancel = index == sheet.cancelButtonIndex();
    switch (sheet.tag) {
    case kFolderMenuTag:
        if (cancel) return rearm();
        if (index == 0) makeDirectory();
        else if (index == 1) createTextFile();
        else if (index == 2) deleteDirectory();
        else if (index == 3) {
            // Its own questions hold the shake off while they are up.
            rearm();
            if (transfers_) transfers_->showDownloadDialog();
        }
        return;
    case kPasteSheetTag: {
        if (cancel || index < 0 || index > 1) return;
        auto &settings = Settings::shared();
        const std::string source = settings.stringForKey(copied_filePathKey).value_or("");
        const bool move = index == 1;
        if (source.empty() || pasteItem(source, directory_, move) != 0) return;
        relist();
        settings.removeObject(copied_filePathKey);
        setToolbarMode(toolbarMode_);
        showOKAlert(localized("Success"), localized(move ? "Moved file" : "Copied file"));
        return;
    }
    case kDeleteDirectoryTag: {
        if (cancel || index != 0) return rearm();
        const std::string folder = directory_;
        if (removeItem(folder) != 0) return rearm();
        if (auto *parent = asFileList(prevController_)) parent->deleteFileFromTable(folder);
        if (auto *nav = navigationController()) nav->popViewController(true);
        return;
    }
    default:
        return;
    }
}

void FileListViewController::alertView_clickedButtonAtIndex(AlertView &alert, int index) {
    auto me = self();
    if (index == alert.cancelButtonIndex()) return rearm();
    if (index < 1) return;
    switch (alert.tag) {
    case kMakeDirectoryTag: {
        auto *prompt = dynamic_cast<AlertPrompt *>(&alert);
        const std::string name = prompt ? prompt->enteredText() : std::string();
        // A name that is not one component, or is taken, makes nothing.
        if (!name.empty() && makeDirectoryNamed(directory_, name) == 0) relist();
        rearm();
        return;
    }
    case kCreateTextFileTag: {
        auto *prompt = dynamic_cast<AlertPrompt *>(&alert);
        const std::string name = prompt ? prompt->enteredText() : std::string();
        if (name.empty()) {
            alertMessageView(localized("NoInputFileName"), localized("Error"));
            rearm();
            return;
        }
        std::string created;
        if (tarn::createTextFile(directory_, name, created) != 0) {
            // A bad or taken name creates nothing and opens nothing.
            rearm();
            return;
        }
        relist();
        auto &settings = Settings::shared();
        if (settings.integerForKey(default_textencodingKey) == 0)
            settings.setInteger(default_textencodingKey, kUTF8StringEncoding);
        alertNow_ = false;
        auto editor = TextFileViewController::create();
        editor->setTextFile(created);
        editor->setEncode(static_cast<int>(settings.integerForKey(default_textencodingKey)));
        editor->setPrevController(weak_from_this());
        push(editor);
        return;
    }
    case kPdfPasswordTag: {
        password_ = passwordTextField_ ? passwordTextField_->text.get() : std::string();
        const bool unlocked = pdf_ && pdf_->unlock(password_) == platform::misc::PdfStatus::Opened;
        if (passwordTextField_) passwordTextField_->resignFirstResponder();
        rearm();
        if (unlocked) pushPdfScreen();
        return;
    }
    default:
        return;
    }
}

} // namespace tarn

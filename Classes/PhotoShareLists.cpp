// The two list pickers and the wheel picker of the photo-sharing target.

#include "Classes/PhotoShareChoices.h"
#include "Classes/ScreenParts.h"
#include "Classes/SelectDeviceViewController.h"
#include "Classes/SelectDirectoryViewController.h"
#include "Classes/SelectFolderViewController.h"
#include "Classes/Settings.h"
#include "platform/core/Device.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

namespace tarn {

using namespace platform::ui;

const std::vector<std::string> &photoShareFolderChoices() {
    static const std::vector<std::string> choices = {"public_html/photos", "public_html", "MyStorage/Pictures",
                                                     "MyStorage"};
    return choices;
}

// The wheel offers what the list offers: folders the served tree has.
const std::vector<std::string> &photoShareWheelChoices() { return photoShareFolderChoices(); }

namespace {

std::shared_ptr<View> listLayout(const Rect &frame) {
    auto table = make<TableView>(frame, TableStyle::Plain);
    table->accessibilityKey = "tableView";
    return table;
}

std::shared_ptr<TableViewCell> checkRow(TableView &table, const std::string &text, bool checked) {
    auto cell = table.dequeueReusableCell("Cell");
    if (!cell) cell = make<TableViewCell>(Rect(0, 0, table.frame().width(), 44), "Cell");
    cell->textLabel().text = text;
    // Both cases are written because a recycled cell still has the accessory of the row it showed
    // before.
    cell->accessoryType = checked ? CellAccessory::Checkmark : CellAccessory::None;
    return cell;
}

// Moves the checkmark from the last checked row to the tapped one.
void moveCheck(TableView &table, IndexPath &last, IndexPath now) {
    // A row of -1 means nothing was checked yet. Clearing comes before setting so that a tap on
    // the row already checked, where last equals now, leaves it checked. A row without a cell is
    // passed over; cellForRow draws its mark from lastIndexPath_ when it builds one.
    if (last.row >= 0)
        if (auto old = table.cellAt(last)) old->accessoryType = CellAccessory::None;
    if (auto cell = table.cellAt(now)) cell->accessoryType = CellAccessory::Checkmark;
    last = now;
    table.deselectRow(now, true);
}

} // namespace

// ---- the checked lists ----

std::shared_ptr<View> CheckedListViewController::phoneLayout(const Rect &frame) { return listLayout(frame); }

void CheckedListViewController::loadView() {
    // The cast is unchecked, so the layout named by layoutName_ must have a TableView as its root,
    // as listLayout builds it.
    table_ = std::static_pointer_cast<TableView>(loadLayout(layoutName_, layoutFrame()));
    setView(table_);
}

void CheckedListViewController::viewDidLoad() {
    // Filled before the table gets its data source, whose answers read this array, and before
    // viewWillAppear calls storedRow, which may search it.
    pickerViewArray_ = choices();
    table_->dataSource = std::dynamic_pointer_cast<TableDataSource>(shared_from_this());
    table_->delegate = std::dynamic_pointer_cast<TableDelegate>(shared_from_this());
}

void CheckedListViewController::viewWillAppear(bool) {
    // Read again at each appearance, so a setting changed meanwhile moves the mark. It must
    // precede reloadData, as cellForRow compares its row with it; a stored row of -1 matches none
    // and leaves the list unmarked.
    lastIndexPath_ = {0, storedRow()};
    table_->reloadData();
}

int CheckedListViewController::numberOfRows(TableView &, int) { return int(pickerViewArray_.size()); }

std::shared_ptr<TableViewCell> CheckedListViewController::cellForRow(TableView &table, IndexPath path) {
    return checkRow(table, pickerViewArray_[size_t(path.row)], path.row == lastIndexPath_.row);
}

void CheckedListViewController::didSelectRow(TableView &table, IndexPath path) {
    // moveCheck takes lastIndexPath_ by reference and updates it, so rows built later agree with
    // the tap. The choice is then stored at once, with no confirming step.
    moveCheck(table, lastIndexPath_, path);
    storeRow(path.row);
}

// ---- device list ----

std::shared_ptr<SelectDeviceViewController> SelectDeviceViewController::create() {
    auto c = std::make_shared<SelectDeviceViewController>();
    c->title = localized("Device");
    return c;
}

std::vector<std::string> SelectDeviceViewController::choices() const {
    std::vector<std::string> rows;
    // The row number is what storeRow saves, so the table's order is part of the stored data: 2
    // means Android, and an entry inserted before it would turn a saved 2 into Windows Mobile.
    for (const PhotoShareDevice &d : kPhotoShareDevices) rows.push_back(localized(d.label));
    return rows;
}

int SelectDeviceViewController::storedRow() const {
    const int64_t stored = Settings::shared().integerForKey(plimsy_device_preferenceKey);
    // The range is tested on the 64-bit value, before narrowing, since 4294967296 cast to int
    // would become 0 and check iPhone. 0 to 7 are accepted; 8 or -1 checks nothing.
    return stored >= 0 && stored < kPhotoShareDeviceCount ? int(stored) : -1;
}

void SelectDeviceViewController::storeRow(int row) { Settings::shared().setInteger(plimsy_device_preferenceKey, row); }

// ---- folder list ----

std::shared_ptr<SelectFolderViewController> SelectFolderViewController::create() {
    auto c = std::make_shared<SelectFolderViewController>();
    c->title = localized("DirectoryName");
    return c;
}

std::vector<std::string> SelectFolderViewController::choices() const {
    std::vector<std::string> rows;
    for (const std::string &choice : photoShareFolderChoices()) rows.push_back(localized(choice));
    return rows;
}

int SelectFolderViewController::storedRow() const {
    const std::string stored = Settings::shared().stringForKey(plimsy_directory_preferenceKey).value_or("");
    // The setting holds the row's text as shown, so the search compares text, not an index. With
    // no match the result stays -1; if two rows had the same text, the later one would win.
    int row = -1;
    for (size_t i = 0; i < pickerViewArray().size(); ++i)
        if (pickerViewArray()[i] == stored) row = int(i);
    return row;
}

void SelectFolderViewController::storeRow(int row) {
    Settings::shared().setString(plimsy_directory_preferenceKey, pickerViewArray()[size_t(row)]);
}

// ---- wheel ----

namespace {

// viewDidLoad finds these views by their accessibility keys, so the strings have to match there.
// The margin is taken off both sides: 20 on a 320-wide frame leaves 280 for title and button,
// while the picker spans the full width.
std::shared_ptr<View> wheelLayout(const Rect &frame, double margin) {
    auto root = make<View>(frame);
    root->backgroundColor = Color::darkGray();
    auto title = make<Label>(Rect(margin, 20, frame.width() - 2 * margin, 30));
    title->accessibilityKey = "titleLabel";
    title->textAlignment = TextAlignment::Center;
    title->textColor = Color::white();
    root->addSubview(title);
    auto picker = make<PickerView>(Rect(0, 60, frame.width(), 216));
    picker->accessibilityKey = "myPickerView";
    root->addSubview(picker);
    auto ok = make<Button>(Rect(margin, 290, frame.width() - 2 * margin, 37));
    ok->accessibilityKey = "settingButton";
    root->addSubview(ok);
    return root;
}

} // namespace

std::shared_ptr<SelectDirectoryViewController> SelectDirectoryViewController::create() {
    return std::make_shared<SelectDirectoryViewController>();
}

std::shared_ptr<View> SelectDirectoryViewController::phoneLayout(const Rect &frame) { return wheelLayout(frame, 20); }
std::shared_ptr<View> SelectDirectoryViewController::tabletLayout(const Rect &frame) {
    return wheelLayout(frame, 200);
}

void SelectDirectoryViewController::loadView() {
    setView(loadLayout("SelectDirectoryViewController", Application::shared().window()->bounds()));
}

void SelectDirectoryViewController::viewDidLoad() {
    View &root = *view();
    titleLabel_ = viewForKey<Label>(root, "titleLabel");
    myPickerView_ = viewForKey<PickerView>(root, "myPickerView");
    settingButton_ = viewForKey<Button>(root, "settingButton");
    titleLabel_->text = localized("FolderName");
    setButtonTitle(*settingButton_, localized("OK"));
    for (const std::string &choice : photoShareWheelChoices()) pickerViewArray_.push_back(localized(choice));

    // The closures are kept by views this controller holds, so a strong pointer in them would form
    // a cycle and keep it alive; each call locks the weak one instead.
    std::weak_ptr<SelectDirectoryViewController> self =
        std::static_pointer_cast<SelectDirectoryViewController>(shared_from_this());
    myPickerView_->numberOfRows = [self] {
        auto s = self.lock();
        return s ? int(s->pickerViewArray_.size()) : 0;
    };
    myPickerView_->titleForRow = [self](int row) {
        auto s = self.lock();
        return s && row >= 0 && row < int(s->pickerViewArray_.size()) ? s->pickerViewArray_[size_t(row)]
                                                                       : std::string();
    };
    // Settling on a row stores it at once; the OK button only calls done(), which writes no
    // setting.
    myPickerView_->didSelectRow = [self](PickerView &, int row) {
        auto s = self.lock();
        if (s && row >= 0 && row < int(s->pickerViewArray_.size()))
            Settings::shared().setString(plimsy_directory_preferenceKey, s->pickerViewArray_[size_t(row)]);
    };
    settingButton_->action = [self](Button &) {
        if (auto s = self.lock()) s->done();
    };

    const std::string stored = Settings::shared().stringForKey(plimsy_directory_preferenceKey).value_or("");
    // Starts at 0, not at -1 as in the folder list, because the result goes straight to selectRow:
    // an absent or unknown setting shows the first row.
    int row = 0;
    for (size_t i = 0; i < pickerViewArray_.size(); ++i)
        if (pickerViewArray_[i] == stored) row = int(i);
    myPickerView_->selectRow(row);
}

void SelectDirectoryViewController::done() {
    // The delegate is held weakly; once it is gone, the button does nothing.
    if (auto d = delegate.lock()) d->selectDirectoryViewControllerDidFinish(*this);
}

} // namespace tarn

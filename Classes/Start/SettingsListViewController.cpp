/*
 * Shows a fixed table of account screens and opens the one whose row is tapped. The static row
 * list feeds the row count, the cells and the taps, so these stay in step when an entry is added.
 * loadView() has to build the table before viewDidLoad() connects it to this object and reloads
 * it.
 */
#include "Classes/Start/SettingsListViewController.h"

#include "Classes/AppScreens.h"
#include "Classes/ScreenParts.h"
#include "platform/core/Bundle.h"
#include "platform/ui/Application.h"

namespace tarn {

using namespace platform::ui;

namespace {

// Compares the text of the names through std::string, since comparing two C string pointers would
// compare addresses.
bool screenExists(const char *name) {
    for (const auto &s : appScreens())
        if (std::string(s.name) == name) return true;
    return false;
}

} // namespace

const std::vector<SettingsListViewController::Row> &SettingsListViewController::rows() {
    static const std::vector<Row> list = {
        {"AccountSettings", "AccountSettingViewController"},
        {"RegionSettings", "ConnectionPickerViewController"},
        {"PhotoSharingSettings", "PlimsyAccountSettingViewController"},
    };
    return list;
}

void SettingsListViewController::loadView() {
    const Rect window = Application::shared().window()->bounds();
    table_ = make<TableView>(Rect(0, 0, window.width(), window.height() - 44), TableStyle::Grouped);
    table_->accessibilityKey = "settingsList";
    setView(table_);
}

void SettingsListViewController::viewDidLoad() {
    title = localized("Settings");
    navigationItem.title = localized("Settings");
    // The cast crosses from the base that shared_from_this() returns to the table interface. It
    // needs an object already owned by a shared_ptr, as create() makes.
    table_->dataSource = std::dynamic_pointer_cast<TableDataSource>(shared_from_this());
    table_->delegate = std::dynamic_pointer_cast<TableDelegate>(shared_from_this());
    table_->reloadData();
}

std::shared_ptr<TableViewCell> SettingsListViewController::cellForRow(TableView &table, IndexPath path) {
    // at() throws for a row outside the list; a negative row becomes a huge index and throws too.
    const Row &row = rows().at(static_cast<size_t>(path.row));
    auto cell = make<TableViewCell>(Rect(0, 0, table.frame().width(), 44), "SettingsRow", CellStyle::Value1);
    cell->textLabel().text = localized(row.titleKey);
    if (screenExists(row.screen)) {
        cell->accessoryType = CellAccessory::DisclosureIndicator;
    } else {
        cell->textLabel().textColor = Color::darkGray();
        cell->detailTextLabel().text = localized("NotAvailableYet");
        cell->selectionStyle = CellSelectionStyle::None;
    }
    return cell;
}

void SettingsListViewController::didSelectRow(TableView &table, IndexPath path) {
    table.deselectRow(path, true);
    if (path.row < 0 || static_cast<size_t>(path.row) >= rows().size()) return;
    auto screen = makeScreen(rows()[static_cast<size_t>(path.row)].screen);
    // A null screen, or no navigation stack, leaves the tap without effect beyond the deselection.
    if (screen && navigationController()) navigationController()->pushViewController(screen, true);
}

} // namespace tarn

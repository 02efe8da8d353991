/*
 * Shows the settings menu as a grouped table and opens the screen behind the section tapped. A
 * section has a title row and a caption row, whose texts and cell ids come from one table indexed
 * by section number. Most taps go through push, which opens a screen by name; the Bluetooth
 * section instead decides from the session and a stored flag. The photo frame section is for
 * tablets.
 */
#include "Classes/PreferenceViewController.h"

#include "Classes/CellViews.h"
#include "Classes/ScreenOpener.h"
#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "Classes/SettingsHooks.h"
#include "platform/core/Device.h"
#include "platform/ui/Application.h"

namespace tarn {

using namespace platform::ui;

namespace {

bool isTablet() { return platform::Device::current().idiom() == platform::Idiom::Tablet; }

} // namespace

// The section number is the index, so the entries must stay in the order of the section constants,
// with kPhotoFrame last. A number outside that range gets entry 0.
const PreferenceViewController::SectionRows &PreferenceViewController::sectionRows(int section) {
    static const SectionRows rows[] = {
        {"AccountSetting", "TarnwickAccountSettingCaption", "AccountSettingCell", "AccountSettingCaptionCell"},
        {"General", "GeneralSettingCaption", "GeneralSettingCell", "GeneralSettingCaptionCell"},
        {"PlimsyAccountSetting", "PlimsyAccountSettingCaption", "PlimsyAccountSettingCell",
         "PlimsyAccountSettingCaptionCell"},
        {"TwitterSetting", "TwitterSettingCaption", "TwitterAccountSettingCell", "TwitterAccountSettingCaptionCell"},
        {"SendBluetoothFile", "FindBluetooth", "ParingBluetoothCell", "ParingBluetoothCaptionCell"},
        {"PhotoFrameSettings", "PhotoFrameSettingsCaption", "PhotoFrameCell", "PhotoFrameCaptionCell"},
    };
    return rows[section >= 0 && section <= kPhotoFrame ? section : 0];
}

std::shared_ptr<PreferenceViewController> PreferenceViewController::create() {
    auto c = std::make_shared<PreferenceViewController>();
    c->title = localized("Setup");
    return c;
}

// Creates the table that viewDidLoad goes on to fill. It is 44 points shorter than the window: a
// window 480 high gives a table of 436.
void PreferenceViewController::loadView() {
    const Rect window = Application::shared().window()->bounds();
    auto root = make<View>(window);
    root->backgroundColor = {235.0 / 255, 235.0 / 255, 235.0 / 255, 1};
    myTableView_ = make<TableView>(Rect(0, 0, window.width(), window.height() - 44), TableStyle::Grouped);
    myTableView_->accessibilityKey = "myTableView";
    myTableView_->backgroundColor = root->backgroundColor.get();
    root->addSubview(myTableView_);
    setView(root);
}

void PreferenceViewController::viewDidLoad() {
    if (auto *nav = navigationController(); nav && nav->navigationBar())
        nav->navigationBar()->backgroundColor = Color{0.05, 0.05, 0.05, 1};
    // The source and delegate are set before reloadData, so the reload has something to ask for
    // sections and cells.
    myTableView_->dataSource = std::dynamic_pointer_cast<TableDataSource>(shared_from_this());
    myTableView_->delegate = std::dynamic_pointer_cast<TableDelegate>(shared_from_this());
    myTableView_->reloadData();
}

// Five on a phone leaves out the last section, the photo frame one. sectionRows lists six either
// way, so this count is what hides it.
int PreferenceViewController::numberOfSections(TableView &) { return isTablet() ? 6 : 5; }

// Row 0 is the title and other rows get the caption. A new cell is built on each call, under the
// id its section lists.
std::shared_ptr<TableViewCell> PreferenceViewController::cellForRow(TableView &table, IndexPath path) {
    const SectionRows &rows = sectionRows(path.section);
    const Rect frame(0, 0, table.frame().width(), 40);
    if (path.row == 0) {
        auto cell = make<TableViewCell>(frame, rows.titleCellId);
        cell->textLabel().text = localized(rows.titleKey);
        return cell;
    }
    auto cell = make<SourceCell>(frame, rows.captionCellId);
    cell->sourceLabel()->text = localized(rows.captionKey);
    return cell;
}

// Does nothing without a navigation controller, which is checked first so that no screen is opened
// in vain, or when the name opens no screen. An empty titleKey leaves the title the screen came
// with.
void PreferenceViewController::push(const std::string &screen, const std::string &titleKey) {
    auto *nav = navigationController();
    if (!nav) return;
    auto next = openScreen(screen);
    if (!next) return;
    if (!titleKey.empty()) next->title = localized(titleKey);
    nav->pushViewController(next, true);
}

// The row within the section is not looked at, so a tap on the caption does the same as one on the
// title.
void PreferenceViewController::didSelectRow(TableView &table, IndexPath path) {
    table.deselectRow(path, true);
    switch (path.section) {
    case kAccount: push("AccountSettingViewController"); break;
    case kGeneral: push("PrefsViewController"); break;
    // The tablet's own layouts are taken by name ("-iPad") when they exist.
    case kPlimsy: push("PlimsyAccountSettingViewController", "PlimsyAccountSetting"); break;
    case kTwitter: push("TwitterPrefsViewController", "TwitterSetting"); break;
    case kBluetooth: bluetoothRow(); break;
    case kPhotoFrame:
        // Repeats the tablet test behind the section count, so a phone would ignore this section
        // even if it were selected.
        if (isTablet()) push("PhotoFramePrefViewController");
        break;
    default: break;
    }
}

// The order of the tests sets the meaning of a tap. An open session is ended, whatever the flag
// says; with no session, the instructions appear until the flag is set, and after that the tap
// starts Bluetooth directly.
void PreferenceViewController::bluetoothRow() {
    SettingsHooks &hooks = settingsHooks();
    if (hasBluetoothSession()) {
        // Both hooks are tested before use, as one that has not been set cannot be called; the tap
        // then has no effect.
        if (hooks.disconnectBluetooth) hooks.disconnectBluetooth();
        return;
    }
    if (!Settings::shared().boolForKey(noview_bluetooth_instructionKey)) {
        push("BluetoothInstViewController");
        return;
    }
    if (hooks.initBluetooth) hooks.initBluetooth();
}

} // namespace tarn

/*
 * Builds the general settings table and carries out what its switches and buttons do. loadView
 * makes one lasting control per setting, and cellForRow later places those same controls in cells
 * by way of the static section list. A flipped switch usually just stores its key, while public
 * access, the camera roll and location go to their own action methods, which store the key and
 * then act. Buttons push a picker, and their titles are read again from the settings each time the
 * screen appears. Turning public access on in region 3 also sends account details, and the reply
 * is parsed line by line for a broker to store.
 */
#include "Classes/PrefsViewController.h"

#include "Classes/AccountService.h"
#include "Classes/CellViews.h"
#include "Classes/Endpoints.h"
#include "Classes/GeneratedPages.h"
#include "Classes/ScreenOpener.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "Classes/SettingsHooks.h"
#include "platform/fs/FileSystem.h"
#include "platform/ui/Application.h"

#include <cctype>
#include <vector>

namespace tarn {

using namespace platform::ui;

namespace {

// The same number as the index of China in regionTitleKey's list; the two have to change together.
constexpr int kChinaRegion = 3;

// One setting row of the table and its caption.
struct Item {
    const char *labelKey;
    std::string_view settingKey; // empty for a picker button
    // cellForRow picks among the three buttons by this name. For a switch it goes by settingKey
    // instead, and the name the switch carries is the one loadView gives it.
    const char *control;         // the control's name (its accessibility key)
    const char *captionKey;
};

struct SectionItems {
    const char *headerKey;
    std::vector<Item> items;
    double captionHeight;
};

// The table's layout, in screen order and built on first use. The bounds checks below compare with
// kSectionCount and then index without checking, so this list must hold at least that many
// entries, now 12. Moving a section also affects cellForRow, which sets the caption font by
// section number.
const std::vector<SectionItems> &sections() {
    static const std::vector<SectionItems> list = {
        {"Startup",
         {{"StartServerWithStartup", startserverwithstartupKey, "startServerWithStartupSwitchCtl",
           "Youcanstartserverwithstartup"}},
         22},
        {"WebServer",
         {{"UsePublicHtml", use_publicaccessKey, "usePublicHtmlSwitchCtl", "TheyCanAccessToThisiPhoneWithoutIDPassword"},
          {"UseBonjour", use_BonjourKey, "useBonjourSwitchCtl", "TheyCanAccessToThisiPhoneWithBonjour"}},
         62},
        {"Pictures",
         {{"UseOriginalPicture", use_originalpictureKey, "usePictureOriginalSwitchCtl", "Youcanusenon-resizedpicture"},
          {"UseThumbailPicture", use_thumbnailpictureKey, "usePictureThumbnailSwitchCtl", "Youcanusethumbnailpicture"}},
         50},
        {"Vibration", {{"VibrationIcon", use_buruburuviewKey, "useBuruburuViewSwitchCtl", "YouCanVibration"}}, 22},
        {"TextFile", {{"TextFileEncoding", {}, "encodingPickerButton", "YouCanSelectEncoding"}}, 46},
        {"Option", {{"ConnectQNServer", {}, "changeQNServerButton", "YouCanChangeQNServer"}}, 50},
        {"Theme", {{"Theme", {}, "themePickerButton", "YouCanSelectTheme"}}, 50},
        {"CameraRoll", {{"CameraRoll", use_camerarollKey, "cameraRollSwitchCtl", "Youcanpublishyourcameraroll"}}, 50},
        {"GPS", {{"GPS", use_locationKey, "getLocationWithStartupSwitchCtl", "Youcanpublishyourlocation"}}, 62},
        {"MediaFileName",
         {{"SaveSameVoiceFileName", use_sameAudioFileNameKey, "saveAudioSameFileNameSwitchCtl", "SaveAudioSameFileName"},
          {"SaveSamePicFileName", use_samePictureFileNameKey, "savePictureSameFileNameSwitchCtl",
           "SavePictureSameFileName"},
          {"SaveSameVideoFileName", use_sameVideoFileNameKey, "saveVideoSameFileNameSwitchCtl",
           "SaveVideoSameFileName"}},
         78},
        {"PushNotification",
         {{"PushNotification", use_pushNotificationKey, "pushNotificationSwitchCtl", "YouCanGetNotification"}},
         62},
        {"Sample", {{"CopySampleFiles", use_copySampleFilesKey, "copySampleFilesSwitchCtl", "YouCanCopySampleFiles"}},
         62},
    };
    return list;
}

} // namespace

// The stored number indexes the key list directly, so the range check must follow the list's
// length: 3 gives China, while 4 or -1 gives nothing and the button keeps its title.
std::optional<std::string> PrefsViewController::regionTitleKey(int64_t stored) {
    static const char *const keys[] = {"Japan", "US", "UK", "China"};
    if (stored < 0 || stored > 3) return std::nullopt;
    return keys[stored];
}

// Same scheme as the region, with six keys for 0 to 5. Inserting a key in the middle would rename
// choices already saved.
std::optional<std::string> PrefsViewController::themeTitleKey(int64_t stored) {
    static const char *const keys[] = {"NormalTheme", "DarkTheme", "WhiteTheme", "IceTheme", "TarnwickTheme", "ZodidTheme"};
    if (stored < 0 || stored > 5) return std::nullopt;
    return keys[stored];
}

// The numbers are Foundation's NSStringEncoding values, which have gaps, hence a switch and not an
// array. No stored value at all reads as UTF-8, the same title as 4, but a stored 0 matches no
// case and gives nothing.
std::optional<std::string> PrefsViewController::encodingTitleKey(std::optional<int64_t> stored) {
    if (!stored) return "NSUTF8StringEncoding";
    switch (*stored) {
    case 3: return "NSJapaneseEUCStringEncoding";
    case 4: return "NSUTF8StringEncoding";
    case 8: return "NSShiftJISStringEncoding";
    case 21: return "NSISO2022JPStringEncoding";
    case 30: return "NSMacOSRomanStringEncoding";
    default: return std::nullopt;
    }
}

std::shared_ptr<PrefsViewController> PrefsViewController::create() { return std::make_shared<PrefsViewController>(); }

// The stored value is read once, here; nothing later in this class refreshes a switch when its key
// changes elsewhere.
std::shared_ptr<Switch> PrefsViewController::makeSwitch(std::string_view key, const char *name) {
    auto sw = make<Switch>(Rect(0, 0, 94, 27));
    sw->accessibilityKey = name;
    sw->on = Settings::shared().boolForKey(key);
    // The controller owns the switch and the switch owns this closure, so a strong pointer here
    // would form a cycle and neither would be freed.
    std::weak_ptr<PrefsViewController> self = std::static_pointer_cast<PrefsViewController>(shared_from_this());
    const std::string setting(key);
    sw->action = [self, setting](Switch &s) {
        auto me = self.lock();
        if (!me) return;
        if (setting == use_publicaccessKey) me->usePublicHtmlAction(s.on);
        else if (setting == use_camerarollKey) me->cameraRollSwitchAction(s.on);
        else if (setting == use_locationKey) me->locationSwitchAction(s.on);
        else Settings::shared().setBool(setting, s.on);
    };
    return sw;
}

std::shared_ptr<Button> PrefsViewController::makeButton(const char *name, const char *screen) {
    // Narrow enough to leave the row's title its room on a phone.
    auto b = make<Button>(Rect(0, 0, 120, 30));
    b->accessibilityKey = name;
    std::weak_ptr<PrefsViewController> self = std::static_pointer_cast<PrefsViewController>(shared_from_this());
    const std::string target = screen;
    b->action = [self, target](Button &) {
        auto me = self.lock();
        auto *nav = me ? me->navigationController() : nullptr;
        if (!nav) return;
        if (auto picker = openScreen(target)) nav->pushViewController(picker, true);
    };
    return b;
}

// Creates the table and every control before any cell is asked for, since cellForRow and
// updateButtonTitles only use the members filled here. The data source is attached later, in
// viewDidLoad.
void PrefsViewController::loadView() {
    title = localized("Preferences");
    const Rect window = Application::shared().window()->bounds();
    myTableView_ = make<TableView>(Rect(0, 0, window.width(), window.height() - 44), TableStyle::Grouped);
    myTableView_->accessibilityKey = "myTableView";
    setView(myTableView_);

    // In the order the screen has always made them.
    startServerWithStartupSwitchCtl_ = makeSwitch(startserverwithstartupKey, "startServerWithStartupSwitchCtl");
    usePublicHtmlSwitchCtl_ = makeSwitch(use_publicaccessKey, "usePublicHtmlSwitchCtl");
    useBonjourSwitchCtl_ = makeSwitch(use_BonjourKey, "useBonjourSwitchCtl");
    usePictureOriginalSwitchCtl_ = makeSwitch(use_originalpictureKey, "usePictureOriginalSwitchCtl");
    usePictureThumbnailSwitchCtl_ = makeSwitch(use_thumbnailpictureKey, "usePictureThumbnailSwitchCtl");
    changeQNServerButton_ = makeButton("changeQNServerButton", "ConnectionPickerViewController");
    useBuruburuViewSwitchCtl_ = makeSwitch(use_buruburuviewKey, "useBuruburuViewSwitchCtl");
    encodingPickerButton_ = makeButton("encodingPickerButton", "PickerViewController");
    themePickerButton_ = makeButton("themePickerButton", "ThemePickerViewController");
    getLocationWithStartupSwitchCtl_ = makeSwitch(use_locationKey, "getLocationWithStartupSwitchCtl");
    cameraRollSwitchCtl_ = makeSwitch(use_camerarollKey, "cameraRollSwitchCtl");
    savePictureSameFileNameSwitchCtl_ = makeSwitch(use_samePictureFileNameKey, "savePictureSameFileNameSwitchCtl");
    saveAudioSameFileNameSwitchCtl_ = makeSwitch(use_sameAudioFileNameKey, "saveAudioSameFileNameSwitchCtl");
    saveVideoSameFileNameSwitchCtl_ = makeSwitch(use_sameVideoFileNameKey, "saveVideoSameFileNameSwitchCtl");
    pushNotificationSwitchCtl_ = makeSwitch(use_pushNotificationKey, "pushNotificationSwitchCtl");
    copySampleFilesSwitchCtl_ = makeSwitch(use_copySampleFilesKey, "copySampleFilesSwitchCtl");

    // The camera's same-name switches only where the camera makes such files.
    savePictureSameFileNameSwitchCtl_->userInteractionEnabled = cameraTakesPictures();
    saveVideoSameFileNameSwitchCtl_->userInteractionEnabled = cameraTakesMovies();
    updateButtonTitles();
}

void PrefsViewController::viewDidLoad() {
    // The table wants the interface types, which are sibling bases of ViewController, so the cast
    // across needs dynamic_pointer_cast. reloadData comes last so that it finds both in place.
    myTableView_->dataSource = std::dynamic_pointer_cast<TableDataSource>(shared_from_this());
    myTableView_->delegate = std::dynamic_pointer_cast<TableDelegate>(shared_from_this());
    myTableView_->reloadData();
}

void PrefsViewController::viewWillAppear(bool) {
    // The pickers pushed from here change what the buttons show.
    updateButtonTitles();
}

// Cells take their width from the table when they are built, so a rotation needs them built again.
void PrefsViewController::didRotateFromInterfaceOrientation(Orientation) { myTableView_->reloadData(); }

void PrefsViewController::updateButtonTitles() {
    const Settings &settings = Settings::shared();
    if (auto key = regionTitleKey(settings.integerForKey(connection_countryKey)))
        setButtonTitle(*changeQNServerButton_, localized(*key));
    if (auto key = themeTitleKey(settings.integerForKey(select_themeKey)))
        setButtonTitle(*themePickerButton_, localized(*key));
    // An unset encoding must stay distinct from a stored 0: the first shows UTF-8, the second
    // leaves the title alone.
    const std::optional<int64_t> encoding = settings.hasValue(default_textencodingKey)
                                                ? std::optional<int64_t>(settings.integerForKey(default_textencodingKey))
                                                : std::nullopt;
    if (auto key = encodingTitleKey(encoding)) setButtonTitle(*encodingPickerButton_, localized(*key));
}

std::shared_ptr<Switch> PrefsViewController::switchFor(std::string_view key) const {
    // Pointers to the members avoid copying thirteen shared_ptrs for each lookup. A new switch
    // setting needs a line here as well as in sections() and loadView, or its row gets a null
    // view.
    const std::pair<std::string_view, const std::shared_ptr<Switch> *> all[] = {
        {startserverwithstartupKey, &startServerWithStartupSwitchCtl_},
        {use_publicaccessKey, &usePublicHtmlSwitchCtl_},
        {use_BonjourKey, &useBonjourSwitchCtl_},
        {use_originalpictureKey, &usePictureOriginalSwitchCtl_},
        {use_thumbnailpictureKey, &usePictureThumbnailSwitchCtl_},
        {use_buruburuviewKey, &useBuruburuViewSwitchCtl_},
        {use_camerarollKey, &cameraRollSwitchCtl_},
        {use_locationKey, &getLocationWithStartupSwitchCtl_},
        {use_sameAudioFileNameKey, &saveAudioSameFileNameSwitchCtl_},
        {use_samePictureFileNameKey, &savePictureSameFileNameSwitchCtl_},
        {use_sameVideoFileNameKey, &saveVideoSameFileNameSwitchCtl_},
        {use_pushNotificationKey, &pushNotificationSwitchCtl_},
        {use_copySampleFilesKey, &copySampleFilesSwitchCtl_},
    };
    for (const auto &[k, sw] : all)
        if (k == key) return *sw;
    return nullptr;
}

int PrefsViewController::numberOfRows(TableView &, int section) {
    if (section < 0 || section >= kSectionCount) return 0;
    return static_cast<int>(sections()[static_cast<size_t>(section)].items.size()) * 2;
}

std::string PrefsViewController::titleForHeader(TableView &, int section) {
    if (section < 0 || section >= kSectionCount) return {};
    return localized(sections()[static_cast<size_t>(section)].headerKey);
}

double PrefsViewController::heightForRow(TableView &, IndexPath path) {
    if (path.section < 0 || path.section >= kSectionCount) return 44;
    return path.row % 2 == 0 ? 50 : sections()[static_cast<size_t>(path.section)].captionHeight;
}

// Builds a new cell on every call but puts in the long-lived control, so a switch keeps its state
// across reloads. at() throws for a section outside the list, where the other table methods return
// a default.
std::shared_ptr<TableViewCell> PrefsViewController::cellForRow(TableView &table, IndexPath path) {
    const SectionItems &section = sections().at(static_cast<size_t>(path.section));
    // Row pairs share an item: rows 4 and 5 both give item 2.
    const Item &item = section.items.at(static_cast<size_t>(path.row / 2));
    const Rect frame(0, 0, table.frame().width(), heightForRow(table, path));
    if (path.row % 2 == 1) {
        auto cell = make<SourceCell>(frame, kSourceCell_ID);
        cell->sourceLabel()->text = localized(item.captionKey);
        cell->setNumberOfLines(0);
        cell->setLineBreakMode(LineBreakMode::WordWrap);
        // Section 7 is CameraRoll, so this covers it and all sections after it.
        if (path.section >= 7) cell->setFontSize(Font::system(12));
        return cell;
    }
    auto cell = make<DisplayCell>(frame, kDisplayCell_ID);
    cell->nameLabel()->text = localized(item.labelKey);
    cell->selectionStyle = CellSelectionStyle::None;
    if (!item.settingKey.empty()) {
        cell->setView(switchFor(item.settingKey));
    } else {
        // A std::string makes == compare the characters; on the plain pointers it would compare
        // addresses.
        const std::string control = item.control;
        cell->setView(control == "encodingPickerButton"   ? encodingPickerButton_
                      : control == "changeQNServerButton" ? changeQNServerButton_
                                                          : themePickerButton_);
    }
    return cell;
}

// ---- actions beyond storing the key ----

void PrefsViewController::usePublicHtmlAction(bool on) {
    Settings &settings = Settings::shared();
    // The key is stored first, whichever way the rest goes. Turning on in region 3 sends the
    // details and skips the restart message; turning off there still shows it.
    settings.setBool(use_publicaccessKey, on);
    if (on && settings.integerForKey(connection_countryKey) == kChinaRegion) {
        sendCNInfo();
        return;
    }
    // The server reads the setting when it starts.
    showOKAlert(localized("Information"), localized("NeedsRestart"), {}, kRestartAlertTag);
}

void PrefsViewController::cameraRollSwitchAction(bool on) {
    Settings::shared().setBool(use_camerarollKey, on);
    if (on) {
        importCameraRoll(relayAccount().lmHost);
        return;
    }
    // Links inside the mirror are removed, never followed.
    platform::fs::remove(getPublicHtmlPath() + "/cameraroll");
}

void PrefsViewController::locationSwitchAction(bool on) {
    Settings &settings = Settings::shared();
    settings.setBool(use_locationKey, on);
    if (on) {
        if (settingsHooks().createLocation) settingsHooks().createLocation();
        return;
    }
    // Turning off withdraws what was published: both files go, and then the stored coordinates.
    // The switch is dereferenced here, so loadView must have run.
    getLocationWithStartupSwitchCtl_->userInteractionEnabled = false;
    for (const char *name : {"/location.html", "/gps.xml"}) platform::fs::remove(getPublicHtmlPath() + name);
    getLocationWithStartupSwitchCtl_->userInteractionEnabled = true;
    settings.removeObject(latitude_valueKey);
    settings.removeObject(longitude_valueKey);
}

// Collects mail, password, device suffix and phone number, and posts them as a form without
// waiting. With mail or password missing nothing is sent, and the caller's setting stays on.
void PrefsViewController::sendCNInfo() {
    const Settings &settings = Settings::shared();
    const std::string mail = settings.stringForKey(email_preferenceKey).value_or("");
    const std::string password = settings.stringForKey(qnpassword_preferenceKey).value_or("");
    if (mail.empty() || password.empty()) return;
    std::string info;
    // Whitespace is dropped, so "12 34 5" becomes "12345". unsigned char matters because isspace
    // is undefined for negative char values.
    for (unsigned char c : settings.stringForKey(SBFormattedPhoneNumberKey).value_or(""))
        if (!std::isspace(c)) info += static_cast<char>(c);
    if (info.empty()) info = relayAccount().qnAccount;
    std::weak_ptr<PrefsViewController> self = std::static_pointer_cast<PrefsViewController>(shared_from_this());
    // The form is encoded and the reply capped by the account service
    // client; a failed request changes nothing and says nothing.
    sendAccountFormAsync(accountCallURL(AccountCall::cninfo),
                         {{"mail_addr", mail}, {"password", password}, {"suffix", deviceSuffix()}, {"info", info}},
                         [self](std::optional<std::string> reply) {
                             // The request may outlive the screen; the reply is then dropped, as
                             // is a failed one, which arrives as no value.
                             auto me = self.lock();
                             if (me && reply) me->connectionDidFinishLoading(*reply);
                         });
}

// Reads the reply as lines and acts on two prefixes, brk= and err; other lines are ignored. With
// several usable brk= lines the last one is kept.
void PrefsViewController::connectionDidFinishLoading(const std::string &reply) {
    Settings &settings = Settings::shared();
    size_t start = 0;
    // The loop may see one final empty line: for a 2-byte reply ending in a line feed, start
    // becomes 2, yields an empty line, and then 3 ends the loop.
    while (start <= reply.size()) {
        size_t end = reply.find('\n', start);
        if (end == std::string::npos) end = reply.size();
        std::string_view line(reply.data() + start, end - start);
        // Takes CRLF replies too; a carriage return left on would become part of the broker URL.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.rfind("brk=", 0) == 0) {
            const std::string_view broker = line.substr(4);
            // Only an https broker is ever kept: the relay client trusts
            // whatever this names.
            if (isUsableBrokerURL(broker))
                settings.setString(usesDevelopmentSet() ? dev_broker_preferenceKey : broker_preferenceKey,
                                   std::string(broker));
        } else if (line.rfind("err", 0) == 0) {
            showOKAlert(localized("Information"), localized("FailedSwitchedConnection"), {}, kRegionFailedAlertTag);
        }
        start = end + 1;
    }
}

} // namespace tarn

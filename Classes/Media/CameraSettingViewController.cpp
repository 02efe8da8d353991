/*
 * Shows a grouped table of four switches and writes each flip straight to the shared settings.
 * loadView builds the table; viewDidLoad makes the switches and then attaches the data source,
 * because the cells show those ready-made switches instead of creating their own. In both sections
 * even rows hold a switch and odd rows its caption. The camera-roll switch does more than store a
 * value: on imports the camera roll, off deletes the copies from the published photos and rebuilds
 * their pages.
 */
#include "Classes/Media/CameraSettingViewController.h"

#include "Classes/AccountService.h"
#include "Classes/CellViews.h"
#include "Classes/GeneratedPages.h"
#include "Classes/Media/PublishedPages.h"
#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "Classes/SettingsHooks.h"
#include "Classes/SettingsKeys.h"
#include "Classes/Theme.h"
#include "platform/fs/FileSystem.h"
#include "platform/ui/Application.h"

#include <vector>

namespace tarn {

using namespace platform::ui;

namespace {

// Ties a label's localization key to the settings key through which cellForRow finds the row's
// switch.
struct Row {
    const char *labelKey;
    std::string_view key;
};

// Section 1's switch rows, each followed by its caption.
const Row kSameNameRows[] = {
    {"SaveSameVoiceFileName", use_sameAudioFileNameKey},
    {"SaveSamePicFileName", use_samePictureFileNameKey},
    {"SaveSameVideoFileName", use_sameVideoFileNameKey},
};
// Indexed by the same item number as kSameNameRows, so the two arrays must keep the same order and
// length.
const char *const kSameNameCaptions[] = {"SaveAudioSameFileName", "SavePictureSameFileName", "SaveVideoSameFileName"};

// The camera's own folder in the camera-roll layout.
std::string cameraFolder() { return cameraRollSourceFolder() + "/100APPLE"; }

// A path whose attributes cannot be read counts as not regular, which makes deleteCameraRoll leave
// it alone.
bool isRegularFile(const std::string &path) {
    platform::fs::Attributes a;
    return platform::fs::attributes(path, platform::fs::Follow::No, a) == 0 && a.type == platform::fs::FileType::Regular;
}

} // namespace

std::shared_ptr<CameraSettingViewController> CameraSettingViewController::create() {
    return std::make_shared<CameraSettingViewController>();
}

// Needs a controller already held by a shared_ptr, since shared_from_this is used. The action
// holds the controller weakly: the controller owns the switch, so a strong pointer in the action
// would keep both alive for good.
std::shared_ptr<Switch> CameraSettingViewController::makeSwitch(std::string_view key, const char *name) {
    auto sw = make<Switch>(Rect(0, 0, 94, 27));
    sw->accessibilityKey = name;
    sw->on = Settings::shared().boolForKey(key);
    std::weak_ptr<CameraSettingViewController> self =
        std::static_pointer_cast<CameraSettingViewController>(shared_from_this());
    // key is a view that may not outlast this call, while the action runs later, so the action
    // captures a string of its own.
    const std::string setting(key);
    sw->action = [self, setting](Switch &s) {
        auto me = self.lock();
        if (!me) return;
        if (setting == use_camerarollKey) me->cameraRollSwitchAction(s.on);
        else Settings::shared().setBool(setting, s.on);
    };
    return sw;
}

void CameraSettingViewController::loadView() {
    title = localized("CameraSetting");
    const Rect window = Application::shared().window()->bounds();
    const Rect frame(0, 0, window.width(), window.height() - 44);
    myTableView_ = make<TableView>(frame, TableStyle::Grouped);
    myTableView_->accessibilityKey = "myTableView";
    // With theme 1 to 5 the table is made transparent and laid over the theme's picture, which
    // must be added first to lie behind it. Otherwise the table itself is the screen's view and
    // imageView_ stays null.
    if (gThemeItem > 0 && gThemeItem <= 5) {
        auto root = make<View>(frame);
        imageView_ = make<ImageView>(frame);
        imageView_->accessibilityKey = "imageView";
        imageView_->image = themePicture(gThemeItem, "gradientBackground.png");
        myTableView_->backgroundColor = Color::clear();
        myTableView_->opaque = false;
        root->addSubview(imageView_);
        root->addSubview(myTableView_);
        setView(root);
    } else {
        setView(myTableView_);
    }
}

void CameraSettingViewController::viewDidLoad() {
    cameraRollSwitchCtl_ = makeSwitch(use_camerarollKey, "cameraRollSwitchCtl");
    saveAudioSameFileNameSwitchCtl_ = makeSwitch(use_sameAudioFileNameKey, "saveAudioSameFileNameSwitchCtl");
    saveVideoSameFileNameSwitchCtl_ = makeSwitch(use_sameVideoFileNameKey, "saveVideoSameFileNameSwitchCtl");
    savePictureSameFileNameSwitchCtl_ = makeSwitch(use_samePictureFileNameKey, "savePictureSameFileNameSwitchCtl");
    // The camera's same-name switches only where the camera makes such files.
    savePictureSameFileNameSwitchCtl_->userInteractionEnabled = cameraTakesPictures();
    saveVideoSameFileNameSwitchCtl_->userInteractionEnabled = cameraTakesMovies();
    myTableView_->dataSource = std::dynamic_pointer_cast<TableDataSource>(shared_from_this());
    myTableView_->delegate = std::dynamic_pointer_cast<TableDelegate>(shared_from_this());
    myTableView_->reloadData();
}

// Null for an unknown key, and also for the four known keys until viewDidLoad has made the
// switches.
std::shared_ptr<Switch> CameraSettingViewController::switchFor(std::string_view key) const {
    if (key == use_camerarollKey) return cameraRollSwitchCtl_;
    if (key == use_sameAudioFileNameKey) return saveAudioSameFileNameSwitchCtl_;
    if (key == use_samePictureFileNameKey) return savePictureSameFileNameSwitchCtl_;
    if (key == use_sameVideoFileNameKey) return saveVideoSameFileNameSwitchCtl_;
    return nullptr;
}

// Odd rows of section 1 are the same-name captions and get the extra height; the caption in
// section 0 keeps 50.
double CameraSettingViewController::heightForRow(TableView &, IndexPath path) {
    return path.section == 1 && path.row % 2 == 1 ? 78 : 50;
}

std::shared_ptr<TableViewCell> CameraSettingViewController::cellForRow(TableView &table, IndexPath path) {
    const Rect frame(0, 0, table.frame().width(), heightForRow(table, path));
    const bool caption = path.row % 2 == 1;
    // A switch row and its caption share one item: rows 4 and 5 of section 1 both give item 2, the
    // video entry.
    const size_t item = static_cast<size_t>(path.row / 2);
    // The bound guards the two arrays. Section 0 is exempt because it does not index them.
    if (path.section != 0 && item >= std::size(kSameNameRows)) return make<TableViewCell>(frame, "empty");
    if (caption) {
        auto cell = make<SourceCell>(frame, kSourceCell_ID);
        cell->sourceLabel()->text = localized(path.section == 0 ? "Youcanpublishyourcameraroll" : kSameNameCaptions[item]);
        cell->setNumberOfLines(0);
        cell->setLineBreakMode(LineBreakMode::WordWrap);
        cell->setFontSize(Font::system(12));
        return cell;
    }
    // The cell is new on each call but the switch put into it is the controller's own, so a reload
    // keeps the switch's state.
    auto cell = make<DisplayCell>(frame, kDisplayCell_ID);
    cell->selectionStyle = CellSelectionStyle::None;
    if (path.section == 0) {
        cell->nameLabel()->text = localized("CameraRoll");
        cell->setView(cameraRollSwitchCtl_);
    } else {
        cell->nameLabel()->text = localized(kSameNameRows[item].labelKey);
        cell->setView(switchFor(kSameNameRows[item].key));
    }
    return cell;
}

// The setting is stored before the folder work in either direction. When switching off, the copies
// have to go before the rebuild, or the new pages would be made while the pictures are still
// there.
void CameraSettingViewController::cameraRollSwitchAction(bool on) {
    Settings::shared().setBool(use_camerarollKey, on);
    const std::string node = relayAccount().lmHost;
    if (on) {
        importCameraRoll(node);
        return;
    }
    deleteCameraRoll(publishedFolderPath(PublishedFolder::Photos), cameraFolder());
    rebuildPublishedPages(PublishedFolder::Photos, ListLineStyle::Settings, node);
}

// The names are collected before anything is removed, so deleting does not disturb the listing. A
// folder that cannot be listed counts as nothing removed.
int CameraSettingViewController::deleteCameraRoll(const std::string &photosFolder, const std::string &cameraFolder) {
    std::vector<std::string> names;
    if (platform::fs::list(photosFolder, names) != 0) return 0;
    int removed = 0;
    for (const std::string &name : names) {
        const std::string entry = photosFolder + "/" + name;
        // Only a picture the photos folder holds itself: a link or folder
        // of that name is someone's own and stays, as does what it names.
        if (!isRegularFile(entry) || !platform::fs::exists(cameraFolder + "/" + name, platform::fs::Follow::No)) continue;
        // A picture that could not be removed is not counted and keeps its thumbnail.
        if (platform::fs::remove(entry) != 0) continue;
        ++removed;
        const size_t dot = name.rfind('.');
        // The extension is replaced, not extended: "IMG_0001.JPG" has the thumbnail
        // ".IMG_0001.THM". Removing it does not add to the count.
        const std::string thumbnail = photosFolder + "/." + (dot == std::string::npos ? name : name.substr(0, dot)) + ".THM";
        if (isRegularFile(thumbnail)) platform::fs::remove(thumbnail);
    }
    return removed;
}

} // namespace tarn

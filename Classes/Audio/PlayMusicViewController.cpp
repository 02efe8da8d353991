/*
 * Shows the songs of the music folder in a table with a toolbar for playing them, and a help page
 * that leads to the same folder's file list. Button presses and row touches go to the shared music
 * control, whose notifications come back to redraw the toolbar and start the next song. The
 * selected row and the autoplay flag decide what that next song is, so the flag must be cleared
 * before a deliberate stop. A shake opens a sheet that sorts or shuffles the list. Titles and
 * artists come from the tag cache files, read again for each row drawn.
 */
#include "Classes/Audio/PlayMusicViewController.h"

#include "Classes/Audio/MusicControl.h"
#include "Classes/Audio/MusicTagCache.h"
#include "Classes/ClientFile/FileListScreens.h"
#include "Classes/InfoScreens.h"
#include "Classes/Media/Shuffle.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Theme.h"
#include "platform/core/Bundle.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/PropertyList.h"
#include "platform/core/RunLoop.h"
#include "platform/misc/Accelerometer.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace tarn {

using namespace platform::ui;

namespace {

// Both sheets report to the same delegate method, which tells them apart by these tags.
constexpr int kRefreshSheetTag = 1;
constexpr int kShuffleSheetTag = 2;
constexpr double kShakeThreshold = 2.2; // g
constexpr double kAccelerometerInterval = 0.1;
constexpr double kToolbarHeight = 44;

// Gives local time with a fixed width after the year. tm_year counts from 1900 and tm_mon from 0,
// so a year of 124 and a month of 2 print as 2024/03.
std::string modificationDateText(time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// An unreadable cache and a name that is not in it both give an empty string, which the caller
// takes as the sign to use its fallback.
std::string cached(const std::optional<platform::StringDictionary> &cache, const std::string &name) {
    if (!cache) return {};
    auto it = cache->find(name);
    return it == cache->end() ? std::string() : it->second;
}

} // namespace

// Runs the work at once when the notification arrives on the main loop's thread, else posts it
// there. The work is copied into the post, not moved, because the same observer serves later
// notifications too. The caller must pass work that is already guarded, since a posted copy may
// run after the screen has gone.
std::function<void(const platform::Notification &)> hopToMain(std::function<void()> guardedWork) {
    return [work = std::move(guardedWork)](const platform::Notification &) {
        auto &loop = platform::RunLoop::main();
        if (loop.isOwningThread()) work();
        else loop.post(work);
    };
}

// The limits themselves belong to the smaller unit: 1024 gives "1024 Bytes", 1536 gives "1.5 KB",
// 1048576 gives "1024.0 KB" and 5000000 gives "4.8 MB". The cast to int is reached only by values
// up to 1024.
std::string musicFileSizeText(long long bytes) {
    char text[64];
    if (bytes > 1048576) std::snprintf(text, sizeof text, "%0.1f MB", static_cast<double>(bytes) / 1048576.0);
    else if (bytes > 1024) std::snprintf(text, sizeof text, "%0.1f KB", static_cast<double>(bytes) / 1024.0);
    else std::snprintf(text, sizeof text, "%d Bytes", static_cast<int>(bytes));
    return text;
}

// The tags 1 to 4 are a contract with cellForRow, which finds the labels by number and uses them
// without a null check. The artist label ends where the size label begins: at a width of 320 it
// covers 50 to 230, and the size covers 230 to 310.
std::shared_ptr<TableViewCell> makeMusicCell(double width, const std::string &picture) {
    auto cell = make<TableViewCell>(Rect(0, 0, width, 60), "MusicCell");
    auto title = make<Label>(Rect(50, 4, width - 60, 24));
    title->tag = 1;
    title->font = Font::system(16);
    auto artist = make<Label>(Rect(50, 30, width - 140, 20));
    artist->tag = 2;
    artist->font = Font::system(12);
    auto size = make<Label>(Rect(width - 90, 30, 80, 20));
    size->tag = 3;
    size->font = Font::system(12);
    size->textAlignment = TextAlignment::Right;
    auto image = make<ImageView>(Rect(8, 14, 32, 32));
    image->tag = 4;
    image->image = picture;
    for (auto v : std::initializer_list<std::shared_ptr<View>>{title, artist, size, image}) cell->contentView()->addSubview(v);
    return cell;
}

// Picks the picture by the row's place in the table, so the rounded ends depend on the count being
// current. On a tablet, the last of three rows gets "bottomRow-iPad.png". A theme number outside 1
// to 5 leaves the cell untouched.
void applyThemeRowPictures(TableViewCell &cell, int row, int count, bool tablet) {
    if (gThemeItem < 1 || gThemeItem > 5) return;
    std::string base;
    bool ipadVariant = tablet;
    // Tested before row == 0, because the single row of a table is also its first.
    if (count == 1) {
        base = "topAndBottomRow";
        ipadVariant = false; // one picture for both devices
    } else if (row == 0) {
        base = "topRow";
    } else if (row == count - 1) {
        base = "bottomRow";
    } else {
        base = "middleRow";
    }
    const std::string suffix = ipadVariant ? "-iPad.png" : ".png";
    cell.backgroundPicture = themePicture(gThemeItem, base + suffix);
    std::string selected = themePicture(gThemeItem, base + "Selected" + suffix);
    // Theme 2 uses the picture without the tablet suffix on both devices; on a phone this gives
    // the same name as the line above.
    if (gThemeItem == 2 && base == "bottomRow") selected = themePicture(2, "bottomRowSelected.png");
    cell.selectedBackgroundPicture = selected;
}

// ---- the music-folder player ------------------------------------------------

std::shared_ptr<PlayMusicViewController> PlayMusicViewController::create() {
    // The screen must be owned by a shared_ptr from the start, because viewDidLoad and the toolbar
    // code call shared_from_this.
    std::shared_ptr<PlayMusicViewController> screen(new PlayMusicViewController);
    screen->title = localized("PlayMusic");
    screen->tabImage = "btn_PlayMusic.png";
    return screen;
}

// The keys set here are the ones viewDidLoad looks up, so they must change together. The
// background is added first and so lies under the table. With a frame 460 high, the table covers 0
// to 372 and the toolbar 372 to 416.
std::shared_ptr<View> PlayMusicViewController::phoneLayout(const Rect &frame) {
    auto root = make<View>(frame);
    auto background = make<ImageView>(Rect(0, 0, frame.width(), frame.height()));
    background->accessibilityKey = "imageCellView";
    auto table = make<TableView>(Rect(0, 0, frame.width(), frame.height() - 44 - kToolbarHeight));
    table->accessibilityKey = "musicTableView";
    auto toolbar = make<Toolbar>(Rect(0, frame.height() - 44 - kToolbarHeight, frame.width(), kToolbarHeight));
    toolbar->accessibilityKey = "toolbar";
    root->addSubview(background);
    root->addSubview(table);
    root->addSubview(toolbar);
    return root;
}

PlayMusicViewController::~PlayMusicViewController() {
    // Observers are registered at the end of viewDidLoad, so a screen whose view was never loaded
    // has none to remove.
    if (observing_) platform::NotificationCenter::defaultCenter().removeObserver(this);
    stopListening();
}

void PlayMusicViewController::loadView() {
    setView(loadLayout("PlayMusicViewController", Application::shared().window()->bounds()));
}

void PlayMusicViewController::viewDidLoad() {
    View &root = *view();
    musicTableView_ = viewForKey<TableView>(root, "musicTableView");
    toolbar_ = viewForKey<Toolbar>(root, "toolbar");
    imageCellView_ = viewForKey<ImageView>(root, "imageCellView");
    auto self = std::static_pointer_cast<PlayMusicViewController>(shared_from_this());
    // The button actions and the rebuild callback hold the screen weakly. The screen owns its
    // navigation item and so the button, and a strong pointer in the action would keep the screen
    // alive for good.
    std::weak_ptr<PlayMusicViewController> weak = self;
    alerts_.setOwner(std::static_pointer_cast<AlertViewDelegate>(self));
    musicTableView_->dataSource = std::static_pointer_cast<TableDataSource>(self);
    musicTableView_->delegate = std::static_pointer_cast<TableDelegate>(self);

    auto shake = std::make_shared<BarButtonItem>();
    shake->image = "bn_Shake.png";
    shake->action = [weak] {
        if (auto s = weak.lock()) s->chooseDialog();
    };
    navigationItem.rightBarButtonItem = shake;
    navigationItem.title = title.get();
    if (gThemeItem >= 1 && gThemeItem <= 5) {
        imageCellView_->image = themePicture(gThemeItem, "gradientBackground.png");
        // The table has to be clear, or it would cover the gradient picture behind it.
        musicTableView_->backgroundColor = Color::clear();
    }

    // The list must be filled before the table is reloaded and before row 0 is selected below,
    // since selectRow refuses rows beyond the list.
    setDirectory(-1);
    musicTableView_->reloadData();

    // Any entry of the folder (not only music) asks for the tag cache when
    // it is missing; an empty folder gets the message.
    bool anyEntry = false;
    if (DIR *dir = ::opendir(getMusicDirPath().c_str())) {
        while (dirent *e = ::readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") anyEntry = true;
        ::closedir(dir);
    }
    struct stat st {};
    // Only the title cache is looked for; a rebuild writes both files together.
    if (anyEntry && ::stat(getMusicTagTitleCachePath().c_str(), &st) != 0) {
        alerts_.createActivityView(localized("RefreshSongList"));
        // The rebuild changes tags, not the list, so the rows are redrawn without reading the
        // folder again and the selection is kept.
        MusicTagCache::rebuildAppCacheInBackground([weak] {
            if (auto s = weak.lock()) {
                s->alerts_.dismissProgressAlert();
                s->musicTableView_->reloadData();
            }
        });
    } else if (!anyEntry) {
        alertMessageView(localized("NoMusicFiles"), localized("Error"));
    }

    MusicControl *music = musicControl();
    // A file may already be playing when this screen is made, for the player belongs to the music
    // control; the toolbar then starts with Pause.
    createToolbarItems(!music || !music->audioPlayer());
    if (!directoryContent_.empty()) selectRow(0, false);

    observing_ = true;
    auto &center = platform::NotificationCenter::defaultCenter();
    // Posted on the main loop by the music control; a hop from any other
    // thread is guarded so that a screen that has gone is never touched.
    center.addObserver(this, std::string(kUpdateUserInterfaceOnAudioQueueStatePlayNotification), hopToMain(handOffs_.guard([this] { changeStatusPlayButton(); })));
    center.addObserver(this, std::string(kUpdateUserInterfaceOnAudioQueueStateStopNotification), hopToMain(handOffs_.guard([this] { changeStatusStopButton(); })));
}

void PlayMusicViewController::viewWillAppear(bool) {
    if (musicTableView_) musicTableView_->reloadData();
    listenToAccelerometer();
}

void PlayMusicViewController::viewWillDisappear(bool) { stopListening(); }

// Called when the screen appears and again after a sheet is answered, because the handler takes
// itself off at the first shake.
void PlayMusicViewController::listenToAccelerometer() {
    auto &accelerometer = platform::Accelerometer::shared();
    accelerometer.updateInterval = kAccelerometerInterval;
    std::weak_ptr<PlayMusicViewController> weak =
        std::static_pointer_cast<PlayMusicViewController>(shared_from_this());
    accelerometerId_ = accelerometer.setListener([weak](const platform::Acceleration &a) {
        auto s = weak.lock();
        if (!s) return;
        // Each axis is compared on its own. A sample of 2.5 on x alone counts as a shake, while
        // 1.5 on all three does not, although its total is about 2.6.
        if (std::fabs(a.x) > kShakeThreshold || std::fabs(a.y) > kShakeThreshold || std::fabs(a.z) > kShakeThreshold) {
            // One shake can give several samples over the limit, 0.1 seconds apart. Stopping first
            // keeps them from opening a sheet each; actionSheet_clickedButtonAtIndex starts
            // listening again.
            s->stopListening();
            Application::shared().vibrate();
            s->chooseDialog();
        }
    });
    // The device's shake control moves the accelerometer.
    Application::shared().onShake = [] { platform::Accelerometer::shared().report(platform::Accelerometer::kShake); };
}

// An id of 0 means no listener, so repeated calls do nothing. The shake handler, viewWillDisappear
// and the destructor can therefore all call it without checking.
void PlayMusicViewController::stopListening() {
    if (accelerometerId_) platform::Accelerometer::shared().removeListener(accelerometerId_);
    accelerometerId_ = 0;
}

// Reads the folder afresh: 0 sorts by byte value, so capitals come before small letters, 1
// shuffles, and any other value such as -1 keeps the order in which the system lists the entries.
// Endings are matched exactly, so "a.mp3" is kept and "a.MP3" is not. The selection is dropped,
// because a row number means nothing in the new order.
void PlayMusicViewController::setDirectory(int order) {
    directoryContent_.clear();
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(getMusicDirPath().c_str())) {
        while (dirent *e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    if (order == 0) std::sort(names.begin(), names.end());
    else if (order == 1) names = shuffle(names);
    for (auto &name : names)
        if (name[0] != '.' && (name.ends_with("mp3") || name.ends_with("m4a"))) directoryContent_.push_back(name);
    selectedRow_.reset();
}

// The row must be within the list; at() throws for any other.
std::string PlayMusicViewController::pathOf(int row) const {
    return getMusicDirPath() + "/" + directoryContent_.at(static_cast<size_t>(row));
}

// Moves the highlight without starting playback. The old cell is cleared before selectedRow_ is
// overwritten, as that is the only record of which one it was. A row with no cell at the moment is
// highlighted by cellForRow when it is drawn.
void PlayMusicViewController::selectRow(int row, bool scroll) {
    if (row < 0 || row >= static_cast<int>(directoryContent_.size())) return;
    if (selectedRow_ && musicTableView_)
        if (auto old = musicTableView_->cellAt({0, *selectedRow_})) old->setSelected(false, false);
    selectedRow_ = row;
    if (!musicTableView_) return;
    if (scroll) musicTableView_->scrollToRow({0, row});
    if (auto cell = musicTableView_->cellAt({0, row})) cell->setSelected(true, false);
}

// Replaces the whole set of items on every change, since the middle button is either Play or
// Pause. Both names lead to pushPlayMusicButton, which decides by the player and not by the label.
void PlayMusicViewController::createToolbarItems(bool showPlay) {
    std::weak_ptr<PlayMusicViewController> weak =
        std::static_pointer_cast<PlayMusicViewController>(shared_from_this());
    auto item = [&](const char *name, void (PlayMusicViewController::*action)()) {
        auto b = std::make_shared<BarButtonItem>(name, [weak, action] {
            if (auto s = weak.lock()) ((*s).*action)();
        });
        return b;
    };
    auto refreshItem = std::make_shared<BarButtonItem>(BarSystemItem::Refresh);
    refreshItem->action = [weak] {
        if (auto s = weak.lock()) s->refresh();
    };
    BarItems items{flexibleSpace(), item("Rewind", &PlayMusicViewController::pushPrevButton), flexibleSpace(),
                   item(showPlay ? "Play" : "Pause", &PlayMusicViewController::pushPlayMusicButton), flexibleSpace(),
                   item("FastForward", &PlayMusicViewController::pushNextButton), flexibleSpace(), refreshItem};
    if (toolbar_) toolbar_->setItems(std::move(items));
}

// The order of the two choices matters: index 0 sorts and index 1 shuffles in
// actionSheet_clickedButtonAtIndex.
void PlayMusicViewController::chooseDialog() {
    auto sheet = make<ActionSheet>(localized("WhatDoYouShuffle"),
                                   std::static_pointer_cast<ActionSheetDelegate>(std::static_pointer_cast<PlayMusicViewController>(shared_from_this())),
                                   localized("Cancel"), "", std::vector<std::string>{localized("Sort"), localized("Shuffle")});
    sheet->tag = kShuffleSheetTag;
    sheet->show();
}

void PlayMusicViewController::refresh() {
    auto sheet = make<ActionSheet>(localized("DoYouRefreshSongList"),
                                   std::static_pointer_cast<ActionSheetDelegate>(std::static_pointer_cast<PlayMusicViewController>(shared_from_this())),
                                   localized("Cancel"), "", std::vector<std::string>{localized("OK")});
    sheet->tag = kRefreshSheetTag;
    sheet->show();
}

// Rebuilds the list and clears the selection, but does not touch a file that is playing;
// shufflePlayList does the same.
void PlayMusicViewController::sortPlayList() {
    setDirectory(0);
    musicTableView_->reloadData();
}

void PlayMusicViewController::shufflePlayList() {
    setDirectory(1);
    musicTableView_->reloadData();
}

void PlayMusicViewController::actionSheet_clickedButtonAtIndex(ActionSheet &sheet, int index) {
    if (index != sheet.cancelButtonIndex()) {
        if (sheet.tag == kRefreshSheetTag) {
            std::weak_ptr<PlayMusicViewController> weak =
                std::static_pointer_cast<PlayMusicViewController>(shared_from_this());
            alerts_.createActivityView(localized("RefreshSongList"));
            MusicTagCache::rebuildAppCacheInBackground([weak] {
                if (auto s = weak.lock()) {
                    s->alerts_.dismissProgressAlert();
                    // A refresh asked for by the user also reads the folder again, so added and
                    // removed files show up; this puts the list back in folder order and clears
                    // the selection.
                    s->setDirectory(-1);
                    s->musicTableView_->reloadData();
                }
            });
        } else if (sheet.tag == kShuffleSheetTag) {
            if (index == 0) sortPlayList();
            else if (index == 1) shufflePlayList();
        }
    }
    // Runs for Cancel as well, or the screen would stay deaf to shakes after a dismissed sheet.
    listenToAccelerometer();
}

// Works as a switch: an existing player is stopped, otherwise the selected row is played, or row 0
// when there is no selection.
void PlayMusicViewController::pushPlayMusicButton() {
    MusicControl *music = musicControl();
    if (!music) return;
    if (music->audioPlayer()) {
        // Cleared before the stop, so that changeStatusPlayButton, if the stop leads to it, does
        // not go on to the next song.
        autoPlay_ = false;
        music->stopMusicFile();
        return;
    }
    if (directoryContent_.empty()) return;
    autoPlay_ = true;
    if (!selectedRow_) selectRow(0, false);
    music->playMusicFile(pathOf(*selectedRow_));
}

// Stops the current file with autoplay off, then turns it on again for the new one. On the last
// row the method ends after the stop, with the selection unchanged.
void PlayMusicViewController::pushNextButton() {
    MusicControl *music = musicControl();
    if (!music) return;
    autoPlay_ = false;
    if (music->audioPlayer()) music->stopMusicFile();
    autoPlay_ = true;
    if (directoryContent_.empty()) return;
    if (!selectedRow_) selectRow(0, false);
    if (*selectedRow_ + 1 >= static_cast<int>(directoryContent_.size())) return;
    selectRow(*selectedRow_ + 1, true);
    // Goes through the switch above, which starts a file only if the music control has no player
    // left after the stop.
    pushPlayMusicButton();
}

// Mirrors pushNextButton, but calls the music control directly. On row 0, whether selected before
// or just now, it stops the current file and starts nothing.
void PlayMusicViewController::pushPrevButton() {
    MusicControl *music = musicControl();
    if (!music) return;
    autoPlay_ = false;
    if (music->audioPlayer()) music->stopMusicFile();
    autoPlay_ = true;
    if (directoryContent_.empty()) return;
    if (!selectedRow_) {
        selectRow(0, true);
        if (musicTableView_) musicTableView_->setContentOffset({0, 0});
    }
    if (*selectedRow_ == 0) return;
    selectRow(*selectedRow_ - 1, true);
    music->playMusicFile(pathOf(*selectedRow_));
}

// Handles the notification after which the toolbar offers Play, that is, when playing has ended.
// With autoplay on, it moves to the following row and plays it: after row 3 of 5 rows comes row 4,
// and after row 4 autoplay is turned off. A missing selection counts as row 0, so row 1 is next.
void PlayMusicViewController::changeStatusPlayButton() {
    createToolbarItems(true);
    if (!autoPlay_) return;
    const int next = selectedRow_ ? *selectedRow_ + 1 : 1;
    if (next >= static_cast<int>(directoryContent_.size())) {
        autoPlay_ = false;
        return;
    }
    selectRow(next, false);
    if (MusicControl *music = musicControl()) music->playMusicFile(pathOf(next));
}

// The counterpart: the notification named for Stop is the one after which the button becomes
// Pause.
void PlayMusicViewController::changeStatusStopButton() { createToolbarItems(false); }

int PlayMusicViewController::numberOfRows(TableView &, int) { return static_cast<int>(directoryContent_.size()); }

// Builds a new cell on every call, so nothing is left over from another row and each property has
// to be set here, the highlight included.
std::shared_ptr<TableViewCell> PlayMusicViewController::cellForRow(TableView &table, IndexPath path) {
    const std::string &name = directoryContent_.at(static_cast<size_t>(path.row));
    const std::string full = getMusicDirPath() + "/" + name;
    auto cell = makeMusicCell(table.frame().width(), "music_32x32.png");
    // Both caches are read for every row, so rows drawn after a rebuild
    // show the new values.
    const auto titles = platform::readPropertyList(getMusicTagTitleCachePath());
    const auto artists = platform::readPropertyList(getMusicTagArtistCachePath());
    View &content = *cell->contentView();
    auto *title = dynamic_cast<Label *>(content.viewWithTag(1));
    auto *artist = dynamic_cast<Label *>(content.viewWithTag(2));
    auto *size = dynamic_cast<Label *>(content.viewWithTag(3));
    const std::string cachedTitle = cached(titles, name), cachedArtist = cached(artists, name);
    title->text = cachedTitle.empty() ? name : cachedTitle;
    struct stat st {};
    // stat follows links, so a link shows the size and date of its target. When the file cannot be
    // read, the size is "0 Bytes" and the date is left empty.
    const bool found = ::stat(full.c_str(), &st) == 0;
    // The second line is the artist, else the file's modification date, else nothing.
    artist->text = !cachedArtist.empty() ? cachedArtist : found ? modificationDateText(st.st_mtime) : std::string();
    size->text = musicFileSizeText(found ? static_cast<long long>(st.st_size) : 0);
    if (isLink(full)) title->font = platform::ui::Font::italicSystem(16);
    applyThemeRowPictures(*cell, path.row, numberOfRows(table, 0));
    if (gThemeItem >= 1 && gThemeItem <= 5) {
        auto indicator = make<ImageView>(Rect(0, 0, 20, 20));
        indicator->image = themePicture(gThemeItem, "indicator.png");
        cell->accessoryView = indicator;
    }
    if (selectedRow_ && *selectedRow_ == path.row) cell->setSelected(true, false);
    return cell;
}

// Touching a row always starts that row from a stopped state. Autoplay is off during the stop so
// that the end of the old file cannot move the selection past the row just touched.
void PlayMusicViewController::didSelectRow(TableView &, IndexPath path) {
    selectRow(path.row, false);
    MusicControl *music = musicControl();
    if (!music) return;
    if (music->audioPlayer()) {
        autoPlay_ = false;
        music->stopMusicFile();
    }
    if (directoryContent_.empty()) return;
    autoPlay_ = true;
    music->playMusicFile(pathOf(path.row));
}

// ---- the help screen ----------------------------------------------------------

std::shared_ptr<CautionMusicFolderViewController> CautionMusicFolderViewController::create() {
    std::shared_ptr<CautionMusicFolderViewController> screen(new CautionMusicFolderViewController);
    // The music folder and the bundle's help page, as the file manager
    // opens it.
    screen->setFilePath(getMusicDirPath());
    // A page missing from the bundle gives an empty path; viewDidLoad then reads nothing and the
    // web view gets an empty page.
    screen->setViewHtmlFilePath(platform::Bundle::main().pathForResource("HowToUseMusicFolder", "html").value_or(""));
    return screen;
}

std::shared_ptr<View> CautionMusicFolderViewController::phoneLayout(const Rect &frame) { return pageLayout(frame, 44); }

void CautionMusicFolderViewController::loadView() {
    setView(loadLayout("CautionMusicFolderViewController", Application::shared().window()->bounds()));
}

void CautionMusicFolderViewController::viewDidLoad() {
    View &root = *view();
    webView_ = viewForKey<WebView>(root, "webView");
    imageView_ = viewForKey<ImageView>(root, "imageView");
    std::weak_ptr<CautionMusicFolderViewController> weak =
        std::static_pointer_cast<CautionMusicFolderViewController>(shared_from_this());
    auto play = std::make_shared<BarButtonItem>("Play", [weak] {
        if (auto s = weak.lock()) s->viewFile();
    });
    navigationItem.rightBarButtonItem = play;
    if (gThemeItem >= 1 && gThemeItem <= 5) {
        imageView_->image = themePicture(gThemeItem, "gradientBackground.png");
        webView_->backgroundColor = Color::clear();
    }
    // Binary mode hands the page's bytes to the web view unchanged.
    std::ifstream in(htmlPath_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    webView_->loadHTMLString(text.str(), "");
}

void CautionMusicFolderViewController::viewFile() {
    auto list = makeFileListScreen(filePath_);
    // Both are checked because the list may not have been made and the screen may be shown outside
    // a navigation stack.
    if (list && navigationController()) navigationController()->pushViewController(list, true);
}

} // namespace tarn

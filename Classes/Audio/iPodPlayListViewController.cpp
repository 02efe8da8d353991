/*
 * Shows the library's playlists and, one level down, the songs of the chosen one, with play, skip
 * and shuffle controls. Both screens get their data through the same loader, which hands a
 * snapshot to a callback either at once or later, so each callback holds its screen weakly and
 * reloads the table itself. Choosing a playlist gives its name to the music control and to the
 * song screen before that screen is pushed, since the song screen finds its songs by that name
 * when its view loads. Playback belongs to the music control: taps and buttons only ask it, and
 * its notifications come back to redraw the toolbar and move the selected row.
 */
#include "Classes/Audio/iPodPlayListViewController.h"

#include "Classes/AppScreens.h"
#include "Classes/Audio/MusicControl.h"
#include "Classes/Audio/PlayMusicViewController.h"
#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "Classes/SettingsKeys.h"
#include "Classes/TemplateText.h"
#include "Classes/Theme.h"
#include "platform/core/Defaults.h"
#include "platform/core/Device.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

#include <cstdio>

namespace tarn {

using namespace platform::ui;

namespace {

// Set on the sheet by chooseDialog and checked by the click handler, which ignores a sheet with
// another tag.
constexpr int kListShuffleSheetTag = 2;

// Builds the view tree for both screens. The background goes in first so that it lies behind the
// table. In a frame 480 high the table is 436 high without a toolbar; with one it is 392 high and
// the bar takes 392 to 436, so the two never overlap and the last 44 stay free either way. The
// accessibility keys are what viewDidLoad looks the views up by, so a key changed here must change
// there too.
std::shared_ptr<View> listLayout(const Rect &frame, const char *tableKey, bool withToolbar) {
    auto root = make<View>(frame);
    auto background = make<ImageView>(Rect(0, 0, frame.width(), frame.height()));
    background->accessibilityKey = "imageCellView";
    const double toolbar = withToolbar ? 44 : 0;
    auto table = make<TableView>(Rect(0, 0, frame.width(), frame.height() - 44 - toolbar));
    table->accessibilityKey = tableKey;
    root->addSubview(background);
    root->addSubview(table);
    if (withToolbar) {
        auto bar = make<Toolbar>(Rect(0, frame.height() - 44 - toolbar, frame.width(), toolbar));
        bar->accessibilityKey = "toolbar";
        root->addSubview(bar);
    }
    return root;
}

// True for items 1 to 5 only; with 0 or 6 the screens keep their plain background, and the
// playlist rows get no indicator picture.
bool themed() { return gThemeItem >= 1 && gThemeItem <= 5; }

bool isTablet() { return platform::Device::current().idiom() == platform::Idiom::Tablet; }

// The library's playlists to done, at once when they were read before and
// the folder has not changed, else once a worker has read them (progress
// hearing what was read so far meanwhile).
void loadLibrary(std::function<void(platform::media::MediaLibrary::Snapshot)> done,
                 std::function<void(platform::media::MediaLibrary::Snapshot)> progress = {}) {
    // The music control's own library is preferred. The callbacks are moved away on this path,
    // which is fine because it returns here and the fallback below never sees them emptied.
    if (MusicControl *music = musicControl())
        return music->library().load(platform::RunLoop::main(), std::move(done), std::move(progress));
    // With no music control there is no library to share, so one is made for this single read, on
    // the folder named in the defaults.
    platform::media::MediaLibrary(platform::media::MediaLibrary::folderFromDefaults(platform::Defaults::standard()))
        .load(platform::RunLoop::main(), std::move(done), std::move(progress));
}

} // namespace

// Minutes and seconds, cut down to whole seconds and without an hours part: 59.9 gives "00:59" and
// 3725 gives "62:05". Zero, negative and NaN durations fail the comparison and give "00:00".
std::string songDurationText(double seconds) {
    const int whole = seconds > 0 ? static_cast<int>(seconds) : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d", whole / 60, whole % 60);
    return text;
}

// ---- the playlists --------------------------------------------------------------

std::shared_ptr<iPodPlayListViewController> iPodPlayListViewController::create() {
    std::shared_ptr<iPodPlayListViewController> screen(new iPodPlayListViewController);
    screen->title = localized("PlayMusic");
    screen->tabImage = "btn_PlayMusic.png";
    return screen;
}

std::shared_ptr<View> iPodPlayListViewController::phoneLayout(const Rect &frame) {
    return listLayout(frame, "playListTableView", false);
}

void iPodPlayListViewController::loadView() {
    setView(loadLayout("iPodPlayListViewController", Application::shared().window()->bounds()));
}

void iPodPlayListViewController::viewDidLoad() {
    View &root = *view();
    playListTableView_ = viewForKey<TableView>(root, "playListTableView");
    imageCellView_ = viewForKey<ImageView>(root, "imageCellView");
    auto self = std::static_pointer_cast<iPodPlayListViewController>(shared_from_this());
    // One object serves the table as both data source and delegate, so the shared pointer is cast
    // once for each interface.
    playListTableView_->dataSource = std::static_pointer_cast<TableDataSource>(self);
    playListTableView_->delegate = std::static_pointer_cast<TableDelegate>(self);
    navigationItem.title = title.get();
    if (themed()) {
        imageCellView_->image = themePicture(gThemeItem, "gradientBackground.png");
        playListTableView_->backgroundColor = Color::clear();
    }
    // The search button exists only when the preferred language is exactly "zh-Hans"; other
    // languages leave the right side of the bar empty.
    if (platform::Device::current().preferredLanguage() == "zh-Hans") {
        // The button is held by this screen's own navigation item, so a strong pointer in its
        // action would form a cycle and keep the screen alive.
        std::weak_ptr<iPodPlayListViewController> weak = self;
        auto search = std::make_shared<BarButtonItem>("Search", [weak] {
            if (auto s = weak.lock()) s->pushSearchButton();
        });
        navigationItem.rightBarButtonItem = search;
    }
    makeiPodPlayList();
    playListTableView_->reloadData();
}

void iPodPlayListViewController::viewWillAppear(bool) {
    // The library is asked anew, so playlists changed meanwhile show.
    makeiPodPlayList();
    if (playListTableView_) playListTableView_->reloadData();
}

void iPodPlayListViewController::makeiPodPlayList() {
    // Until a changed library has been read, the list shows what it showed.
    std::weak_ptr<iPodPlayListViewController> weak =
        std::static_pointer_cast<iPodPlayListViewController>(shared_from_this());
    // Each playlist shows as soon as it has been read.
    auto show = [weak](platform::media::MediaLibrary::Snapshot playlists) {
        // The answer may come after the screen has gone, or carry no snapshot; in both cases the
        // rows already shown are left alone.
        auto s = weak.lock();
        if (!s || !playlists) return;
        s->showPlaylists(*playlists);
    };
    // The same handler serves as done and progress. Each call replaces the whole list rather than
    // adding to it, so repeated snapshots cannot produce duplicate rows.
    loadLibrary(show, show);
}

// Rows and skipped files are taken from the same snapshot, which keeps the footer in step with the
// list above it.
void iPodPlayListViewController::showPlaylists(const platform::media::MediaLibrary::Playlists &playlists) {
    iPodPlaylists_ = playlists;
    skipped_ = playlists.skipped;
    if (playListTableView_) playListTableView_->reloadData();
}

// One line for each skipped playlist file, with the file's name filled into the text for its
// reason. The newline goes in only before the second and later lines, so two skipped files give
// two lines and none gives an empty string.
std::string iPodPlayListViewController::titleForFooter(TableView &, int) {
    std::string text;
    for (const auto &skip : skipped_) {
        const char *key = skip.reason == platform::media::SkippedPlaylist::Reason::TooLarge
                              ? "PlaylistSkippedTooLarge"
                              : "PlaylistSkippedUnreadable";
        if (!text.empty()) text += "\n";
        text += fillPlaceholders(localized(key), {skip.file});
    }
    return text;
}

void iPodPlayListViewController::pushSearchButton() {
    auto search = makeScreen("MusicSearchViewController");
    if (search && navigationController()) navigationController()->pushViewController(search, true);
}

// The extra row comes after the playlists and opens the music-folder player. With 3 playlists
// there are 4 rows and row 3 is the extra one; with none, it is still there as row 0.
int iPodPlayListViewController::numberOfRows(TableView &, int) { return static_cast<int>(iPodPlaylists_.size()) + 1; }

std::shared_ptr<TableViewCell> iPodPlayListViewController::cellForRow(TableView &table, IndexPath path) {
    auto cell = makeMusicCell(table.frame().width(), "play_list.png");
    auto *label = dynamic_cast<Label *>(cell->contentView()->viewWithTag(1));
    const size_t count = iPodPlaylists_.size();
    // A row past the last playlist is the extra one and takes a fixed localized title.
    // didSelectRow draws the line at the same index, so the two must change together.
    label->text = static_cast<size_t>(path.row) < count ? iPodPlaylists_[static_cast<size_t>(path.row)].name
                                                         : localized("TarnwickPlayLists");
    applyThemeRowPictures(*cell, path.row, numberOfRows(table, 0), isTablet());
    if (themed()) {
        auto indicator = make<ImageView>(Rect(0, 0, 20, 20));
        indicator->image = themePicture(gThemeItem, "indicator.png");
        cell->accessoryView = indicator;
    }
    return cell;
}

void iPodPlayListViewController::didSelectRow(TableView &, IndexPath path) {
    auto *nav = navigationController();
    if (!nav) return;
    if (!iPodPlaylists_.empty() && static_cast<size_t>(path.row) < iPodPlaylists_.size()) {
        const std::string &name = iPodPlaylists_[static_cast<size_t>(path.row)].name;
        // The music control needs the name as well, because the song screen later passes it row
        // numbers only.
        if (MusicControl *music = musicControl()) music->setPlayListNameString(name);
        auto songs = iPodSongListViewController::create();
        songs->setPlayListNameString(name);
        nav->pushViewController(songs, true);
        return;
    }
    nav->pushViewController(PlayMusicViewController::create(), true);
}

// ---- a playlist's songs -----------------------------------------------------------

std::shared_ptr<iPodSongListViewController> iPodSongListViewController::create() {
    return std::shared_ptr<iPodSongListViewController>(new iPodSongListViewController);
}

std::shared_ptr<View> iPodSongListViewController::phoneLayout(const Rect &frame) {
    return listLayout(frame, "songListTable", true);
}

// Observers are added in viewDidLoad, so a screen whose view was never loaded has none to remove.
iPodSongListViewController::~iPodSongListViewController() {
    if (observing_) platform::NotificationCenter::defaultCenter().removeObserver(this);
}

void iPodSongListViewController::loadView() {
    setView(loadLayout("iPodSongListViewController", Application::shared().window()->bounds()));
}

void iPodSongListViewController::viewDidLoad() {
    View &root = *view();
    songListTable_ = viewForKey<TableView>(root, "songListTable");
    toolbar_ = viewForKey<Toolbar>(root, "toolbar");
    imageCellView_ = viewForKey<ImageView>(root, "imageCellView");
    auto self = std::static_pointer_cast<iPodSongListViewController>(shared_from_this());
    std::weak_ptr<iPodSongListViewController> weak = self;
    songListTable_->dataSource = std::static_pointer_cast<TableDataSource>(self);
    songListTable_->delegate = std::static_pointer_cast<TableDelegate>(self);
    if (themed()) {
        imageCellView_->image = themePicture(gThemeItem, "gradientBackground.png");
        songListTable_->backgroundColor = Color::clear();
    }
    // Taken once, when the library has been read (at once when it was
    // read before and has not changed).
    loadLibrary([weak](platform::media::MediaLibrary::Snapshot playlists) {
        auto s = weak.lock();
        if (!s || !playlists) return;
        for (auto &playlist : *playlists) {
            if (playlist.name != s->playListName_) continue;
            s->songlists_ = playlist.items;
            break;
        }
        if (s->songListTable_) s->songListTable_->reloadData();
    });
    MusicControl *music = musicControl();
    // State 1 starts the toolbar with Pause; any other state, or no music control, starts it with
    // Play.
    createToolbarItems(!(music && music->nowPlayingMusicState() == 1));
    auto shake = std::make_shared<BarButtonItem>();
    shake->image = "bn_Shake.png";
    shake->action = [weak] {
        if (auto s = weak.lock()) s->chooseDialog();
    };
    navigationItem.rightBarButtonItem = shake;
    observing_ = true;
    auto &center = platform::NotificationCenter::defaultCenter();
    // The captured this is covered by the guard of handOffs_, so a notification arriving late does
    // not reach a destroyed screen.
    center.addObserver(this, std::string(kStatusChangedPlayButton), hopToMain(handOffs_.guard([this] { changeStatusPlayButton(); })));
    center.addObserver(this, std::string(kStatusChangedStopButton), hopToMain(handOffs_.guard([this] { changeStatusStopButton(); })));
    center.addObserver(this, std::string(kiPodPlayerPlayItemChanged), hopToMain(handOffs_.guard([this] { changePlayItem(); })));
    title = playListName_;
    navigationItem.title = playListName_;
    songListTable_->reloadData();
}

// Rebuilds the whole row of buttons, since the middle one changes between Play and Pause. Both
// captions run the same action, so the caption follows the music control's notifications and not
// the press itself.
void iPodSongListViewController::createToolbarItems(bool showPlay) {
    std::weak_ptr<iPodSongListViewController> weak =
        std::static_pointer_cast<iPodSongListViewController>(shared_from_this());
    auto item = [&](const char *name, void (iPodSongListViewController::*action)()) {
        auto b = std::make_shared<BarButtonItem>(name, [weak, action] {
            if (auto s = weak.lock()) ((*s).*action)();
        });
        return b;
    };
    BarItems items{flexibleSpace(), item("Rewind", &iPodSongListViewController::pushPrevButton), flexibleSpace(),
                   item(showPlay ? "Play" : "Pause", &iPodSongListViewController::pushPlayMusicButton), flexibleSpace(),
                   item("FastForward", &iPodSongListViewController::pushNextButton), flexibleSpace()};
    if (toolbar_) toolbar_->setItems(std::move(items));
}

void iPodSongListViewController::pushPlayMusicButton() {
    if (MusicControl *music = musicControl()) music->playMusic();
}

void iPodSongListViewController::pushNextButton() {
    if (MusicControl *music = musicControl()) music->playNextMusic();
}

void iPodSongListViewController::pushPrevButton() {
    if (MusicControl *music = musicControl()) music->playPrevMusic();
}

void iPodSongListViewController::changeStatusPlayButton() { createToolbarItems(true); }

void iPodSongListViewController::changeStatusStopButton() { createToolbarItems(false); }

// Moves the selection to the song now playing. Songs are matched by title, so of two with the same
// title the first row is marked. An item without a title, or one not in this list, leaves the
// selection where it was.
void iPodSongListViewController::changePlayItem() {
    MusicControl *music = musicControl();
    if (!music) return;
    auto item = music->nowPlayingItem();
    if (!item || item->title.empty()) return;
    for (size_t row = 0; row < songlists_.size(); ++row) {
        if (songlists_[row].title != item->title) continue;
        if (auto old = songListTable_->cellAt({0, selectedIndexPathRow_})) old->setSelected(false, false);
        selectedIndexPathRow_ = static_cast<int>(row);
        // Scrolling comes before the cell is asked for, because a row out of sight may have no
        // cell to select. The null checks cover a cell that is still missing.
        songListTable_->scrollToRow({0, selectedIndexPathRow_});
        if (auto cell = songListTable_->cellAt({0, selectedIndexPathRow_})) cell->setSelected(true, false);
        return;
    }
}

void iPodSongListViewController::chooseDialog() {
    // The order of the two titles matters: the click handler reads index 0 as the default order
    // and index 1 as shuffle.
    auto sheet = make<ActionSheet>(
        localized("WhatDoYouShuffle"),
        std::static_pointer_cast<ActionSheetDelegate>(std::static_pointer_cast<iPodSongListViewController>(shared_from_this())),
        localized("Cancel"), "", std::vector<std::string>{localized("Default"), localized("Shuffle")});
    sheet->tag = kListShuffleSheetTag;
    sheet->show();
}

// The mode is stored even when there is no music control to apply it to. Modes are 1 and 2 while
// the sheet's buttons are 0 and 1, so an index must not be passed on as a mode.
void iPodSongListViewController::shufflePlayListDefault() {
    if (MusicControl *music = musicControl()) music->shuffleMode(1);
    Settings::shared().setInteger(play_shufflemodeKey, 1);
}

void iPodSongListViewController::shufflePlayList() {
    if (MusicControl *music = musicControl()) music->shuffleMode(2);
    Settings::shared().setInteger(play_shufflemodeKey, 2);
}

void iPodSongListViewController::actionSheet_clickedButtonAtIndex(ActionSheet &sheet, int index) {
    if (sheet.tag != kListShuffleSheetTag || index == sheet.cancelButtonIndex()) return;
    if (index == 0) shufflePlayListDefault();
    else if (index == 1) shufflePlayList();
}

int iPodSongListViewController::numberOfRows(TableView &, int) { return static_cast<int>(songlists_.size()); }

std::shared_ptr<TableViewCell> iPodSongListViewController::cellForRow(TableView &table, IndexPath path) {
    // A row outside the list throws here instead of reading past the end, so the table must be
    // reloaded whenever songlists_ is replaced.
    const auto &song = songlists_.at(static_cast<size_t>(path.row));
    auto cell = makeMusicCell(table.frame().width(), "music_32x32.png");
    View &content = *cell->contentView();
    dynamic_cast<Label *>(content.viewWithTag(1))->text = song.title;
    // The separator is always added: an album "Blue" with no artist shows as "Blue / ".
    dynamic_cast<Label *>(content.viewWithTag(2))->text = song.albumTitle + " / " + song.artist;
    dynamic_cast<Label *>(content.viewWithTag(3))->text = songDurationText(song.playbackDuration);
    applyThemeRowPictures(*cell, path.row, numberOfRows(table, 0), isTablet());
    // Restores the selection on a newly made cell, which changePlayItem could not have marked. Row
    // and title must both match, so neither another song with the same title nor an outdated row
    // number is selected.
    if (path.row == selectedIndexPathRow_ && songlists_.size() > 0 && musicControl() &&
        musicControl()->nowPlayingItem() && musicControl()->nowPlayingItem()->title == song.title)
        cell->setSelected(true, false);
    return cell;
}

void iPodSongListViewController::didSelectRow(TableView &, IndexPath path) {
    // Passes the tapped row along with the row selected before it. selectedIndexPathRow_ is not
    // changed here; changePlayItem sets it when the music control reports the new item.
    if (MusicControl *music = musicControl()) music->playMusicItem(path.row, selectedIndexPathRow_);
}

} // namespace tarn

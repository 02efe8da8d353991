/*
 * Declares two table screens, each acting as data source and delegate for a table it holds beside
 * a vector of library entries; after the vector changes, the table has to be reloaded to stay in
 * step with it. Both have private constructors and are obtained from create() as shared pointers.
 * The song screen also answers an action sheet and keeps a selected row number next to its vector.
 * It is told its playlist by name, so no playlist object passes between the two screens here.
 */
#pragma once
// The music entry: the media library's playlists and, as the last row, the
// app's own music folder. A playlist opens its song list, which plays it
// through the music control's library player (play and stop, next,
// previous, default or shuffled order) and follows the song now playing.

#include "platform/core/PostToken.h"
#include "platform/media/MediaLibrary.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

#include <string>
#include <vector>

namespace tarn {

class iPodPlayListViewController : public platform::ui::ViewController,
                                   public platform::ui::TableDataSource,
                                   public platform::ui::TableDelegate {
public:
    static std::shared_ptr<iPodPlayListViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    void makeiPodPlayList();
    void pushSearchButton();
    // Returns the live vector, not a copy: a refill invalidates iterators and element references
    // taken from it.
    const std::vector<platform::media::MediaPlaylist> &playlists() const { return iPodPlaylists_; }
    // The playlist files the library left out, and why (under the list).
    const std::vector<platform::media::SkippedPlaylist> &skipped() const { return skipped_; }

    int numberOfRows(platform::ui::TableView &, int) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &, platform::ui::IndexPath) override;
    void didSelectRow(platform::ui::TableView &, platform::ui::IndexPath) override;
    // The height is fixed at 60 whatever the row shows, so ten rows take 600.
    double heightForRow(platform::ui::TableView &, platform::ui::IndexPath) override { return 60; }
    std::string titleForFooter(platform::ui::TableView &, int section) override;

private:
    // Private, so an object comes from create() already under a shared pointer, which
    // shared_from_this() needs.
    iPodPlayListViewController() = default;
    void showPlaylists(const platform::media::MediaLibrary::Playlists &playlists);
    std::vector<platform::media::MediaPlaylist> iPodPlaylists_;
    std::vector<platform::media::SkippedPlaylist> skipped_;
    // Null until assigned, so code that can run before the view has loaded must test it.
    std::shared_ptr<platform::ui::TableView> playListTableView_;
    std::shared_ptr<platform::ui::ImageView> imageCellView_;
};

class iPodSongListViewController : public platform::ui::ViewController,
                                   public platform::ui::TableDataSource,
                                   public platform::ui::TableDelegate,
                                   public platform::ui::ActionSheetDelegate {
public:
    static std::shared_ptr<iPodSongListViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    ~iPodSongListViewController() override;

    // Only stores the name; songs already held and rows already shown stay as they are.
    void setPlayListNameString(const std::string &name) { playListName_ = name; }
    const std::string &playListName() const { return playListName_; }
    void loadView() override;
    void viewDidLoad() override;

    void pushPlayMusicButton();
    void pushNextButton();
    void pushPrevButton();
    void changeStatusPlayButton();
    void changeStatusStopButton();
    void changePlayItem();
    void chooseDialog();
    void shufflePlayListDefault();
    void shufflePlayList();
    void createToolbarItems(bool showPlay);

    const std::vector<platform::media::MediaItem> &songlists() const { return songlists_; }
    // Reads 0 before any choice as well, so it cannot tell the first row from no choice. With an
    // empty song list 0 is not a valid index, so compare it with the size of songlists() first.
    int selectedIndexPathRow() const { return selectedIndexPathRow_; }
    // A borrowed pointer: null while there is no toolbar, and valid only as long as the screen
    // keeps that toolbar.
    platform::ui::Toolbar *toolbar() const { return toolbar_.get(); }

    int numberOfRows(platform::ui::TableView &, int) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &, platform::ui::IndexPath) override;
    void didSelectRow(platform::ui::TableView &, platform::ui::IndexPath) override;
    double heightForRow(platform::ui::TableView &, platform::ui::IndexPath) override { return 60; }
    void actionSheet_clickedButtonAtIndex(platform::ui::ActionSheet &sheet, int index) override;

private:
    iPodSongListViewController() = default;

    std::string playListName_;
    std::vector<platform::media::MediaItem> songlists_;
    int selectedIndexPathRow_ = 0;
    std::shared_ptr<platform::ui::TableView> songListTable_;
    std::shared_ptr<platform::ui::Toolbar> toolbar_;
    std::shared_ptr<platform::ui::ImageView> imageCellView_;
    bool observing_ = false;
    platform::PostToken handOffs_;
};

// "%02d:%02d": whole minutes, then the remaining seconds.
std::string songDurationText(double seconds);

} // namespace tarn

#pragma once
// The music-folder player: lists the "mp3" and "m4a" files of
// MyStorage/Music with their cached titles and artists, reorders them by a
// shake or a button (folder order, sorted, shuffled) and plays one after
// another through the music control's file player. The screen holds no
// player: what plays is the music control's.
//
// The help screen shown for that folder in place of a plain file list is
// CautionMusicFolderViewController: a page and a button to the file list.

#include "Classes/ActivityAlerts.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/PostToken.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

#include <optional>
#include <string>
#include <vector>

namespace tarn {

// Table cells shared by the music screens: subviews tagged 1 (title),
// 2 (artist or date), 3 (size or duration) and 4 (the picture).
std::shared_ptr<platform::ui::TableViewCell> makeMusicCell(double width, const std::string &picture);
// The theme's backgrounds for a row of a list of count rows (nothing
// without a theme).
void applyThemeRowPictures(platform::ui::TableViewCell &cell, int row, int count, bool tablet = false);
// A notification handler that runs work on the main loop: at once when
// posted there, else posted to it. The work is guarded by its screen's
// token, and the handler touches nothing of the screen itself, so a post
// from any thread after the screen has gone does nothing.
std::function<void(const platform::Notification &)> hopToMain(std::function<void()> guardedWork);
// Sizes as the list shows them: "%0.1f MB", "%0.1f KB" or "%d Bytes".
std::string musicFileSizeText(long long bytes);

class PlayMusicViewController : public platform::ui::ViewController,
                                public platform::ui::TableDataSource,
                                public platform::ui::TableDelegate,
                                public platform::ui::ActionSheetDelegate,
                                public platform::ui::AlertViewDelegate {
public:
    static std::shared_ptr<PlayMusicViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    ~PlayMusicViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    // -1 folder order, 0 sorted, 1 shuffled.
    void setDirectory(int order);
    void chooseDialog();
    void sortPlayList();
    void shufflePlayList();
    void refresh();
    void pushPlayMusicButton();
    void pushNextButton();
    void pushPrevButton();
    void changeStatusPlayButton();
    void changeStatusStopButton();
    void createToolbarItems(bool showPlay);

    const std::vector<std::string> &directoryContent() const { return directoryContent_; }
    bool autoPlay() const { return autoPlay_; }
    std::optional<int> selectedRow() const { return selectedRow_; }
    platform::ui::Toolbar *toolbar() const { return toolbar_.get(); }
    platform::ui::TableView *musicTableView() const { return musicTableView_.get(); }

    // Table.
    int numberOfRows(platform::ui::TableView &, int) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &, platform::ui::IndexPath) override;
    void didSelectRow(platform::ui::TableView &, platform::ui::IndexPath) override;
    double heightForRow(platform::ui::TableView &, platform::ui::IndexPath) override { return 60; }
    // Sheets.
    void actionSheet_clickedButtonAtIndex(platform::ui::ActionSheet &sheet, int index) override;

private:
    PlayMusicViewController() = default;
    std::string pathOf(int row) const;
    void selectRow(int row, bool scroll);
    void listenToAccelerometer();
    void stopListening();

    std::vector<std::string> directoryContent_;
    bool autoPlay_ = false;
    std::optional<int> selectedRow_;
    std::shared_ptr<platform::ui::TableView> musicTableView_;
    std::shared_ptr<platform::ui::Toolbar> toolbar_;
    std::shared_ptr<platform::ui::ImageView> imageCellView_;
    ActivityAlerts alerts_;
    uint64_t accelerometerId_ = 0;
    bool observing_ = false;
    platform::PostToken handOffs_;
};

class CautionMusicFolderViewController : public platform::ui::ViewController {
public:
    static std::shared_ptr<CautionMusicFolderViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);

    void setFilePath(const std::string &path) { filePath_ = path; }
    void setViewHtmlFilePath(const std::string &path) { htmlPath_ = path; }
    const std::string &filePath() const { return filePath_; }
    void loadView() override;
    void viewDidLoad() override;
    void viewFile();
    platform::ui::WebView *webView() const { return webView_.get(); }

private:
    CautionMusicFolderViewController() = default;
    std::string filePath_, htmlPath_;
    std::shared_ptr<platform::ui::WebView> webView_;
    std::shared_ptr<platform::ui::ImageView> imageView_;
};

} // namespace tarn

#pragma once
// Looks a song title up at the outside music-search service, lists the songs
// it offers and downloads the chosen one into the music folder. The reply is
// read off the main thread's way: the request runs on a worker and its answer
// reaches the screen on the main loop, only while the screen exists. The
// download streams into a temporary file in the music folder; only a whole
// 2xx body takes the song's name there.

#include "Classes/ActivityAlerts.h"
#include "Classes/Media/MusicSearchReply.h"
#include "platform/ui/Alert.h"
#include "platform/ui/SearchBar.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

class MusicSearchViewController : public platform::ui::ViewController,
                                  public platform::ui::AlertViewDelegate,
                                  public platform::ui::TableDataSource,
                                  public platform::ui::TableDelegate {
public:
    enum AlertTag { kSearchPromptTag = 1, kDownloadTag = 2, kNotFoundTag = 3 };
    static constexpr long kSearchTimeoutMs = 30000;
    static constexpr long kDownloadTimeoutMs = 60000;
    static constexpr uint64_t kMaxDownloadBytes = uint64_t(1) << 30;

    static std::shared_ptr<MusicSearchViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    // The service's address (scheme, host and port), from the setting.
    static std::string serviceBase();

    void loadView() override;
    void viewDidLoad() override;

    void searchBarSearchButtonClicked(platform::ui::SearchBar &bar);
    void pushSearchButton();
    void alertView_clickedButtonAtIndex(platform::ui::AlertView &alert, int index) override;
    void searchMusic(const std::string &title);
    // The reply, or nothing when no answer came (main thread).
    void searchDidFinish(const std::optional<std::string> &reply);
    void downloadFile(const std::string &address);

    int numberOfRows(platform::ui::TableView &, int section) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &, platform::ui::IndexPath) override;
    void didSelectRow(platform::ui::TableView &, platform::ui::IndexPath path) override;

    const std::vector<XmlNodeRecord> &xmlArray() const { return xmlArray_; }
    const std::string &downloadFileURL() const { return downloadFileURL_; }
    const std::string &downloadFileName() const { return downloadFileName_; }
    int64_t filesize() const { return filesize_; }
    bool networkActivityIndicatorVisible() const { return networkActivity_; }
    bool isDownloading() const { return downloading_; }
    const ActivityAlerts &alerts() const { return alerts_; }
    // Heard when a download ends: the path saved, or empty when nothing was.
    std::function<void(const std::string &)> downloadDidEnd;

private:
    void startDownload(const std::string &address, const std::string &saveName);
    // From the download's thread or the main loop.
    void downloadProgress(uint64_t received, std::optional<uint64_t> expected);
    void downloadFinished(bool saved, const std::string &path);

    std::vector<XmlNodeRecord> xmlArray_;
    std::shared_ptr<platform::ui::TableView> songListTable_;
    std::shared_ptr<platform::ui::ImageView> bgImage_;
    std::shared_ptr<platform::ui::SearchBar> searchBar_;
    std::string downloadFileURL_, downloadFileName_;
    int64_t filesize_ = 0;
    bool networkActivity_ = false;
    bool downloading_ = false;
    std::shared_ptr<platform::ui::AlertView> prompt_, confirm_;
    std::shared_ptr<void> download_; // the running download, cancelled when dropped
    ActivityAlerts alerts_;
};

} // namespace tarn

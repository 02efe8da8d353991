/*
 * Takes a song title from the search bar or a prompt, asks the search service for it and shows the
 * songs of the reply in a table. searchMusic sends the request, and searchDidFinish turns the
 * answer into xmlArray_, which the table callbacks read by row. Tapping a row parks the song's
 * address in downloadFileURL_ and asks for confirmation; the alert callback then passes it to
 * downloadFile. The transfer runs on a worker that posts progress and its result to the main loop,
 * so screen state is changed there and not on the worker. Alert tags tell the callback which
 * question was answered.
 */
#include "Classes/Media/MusicSearchViewController.h"

#include "Classes/AlertPrompt.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "platform/core/RunLoop.h"
#include "platform/core/Workers.h"
#include "platform/fs/FileSystem.h"
#include "platform/net/FileDownload.h"
#include "platform/net/HttpClient.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace tarn {

using namespace platform::ui;

namespace {

constexpr double kSearchBarHeight = 44;

std::shared_ptr<View> musicSearchLayout(const Rect &frame) {
    auto root = make<View>(frame);
    root->backgroundColor = Color::white();
    auto bar = make<SearchBar>(Rect(0, 0, frame.width(), kSearchBarHeight));
    bar->accessibilityKey = "searchBar";
    bar->field().placeholder = "MusicSearch";
    // The background and the table share one frame below the bar: in a 480-high view both start at
    // 44 and are 436 high. numberOfRows decides when the background shows.
    auto background = make<ImageView>(Rect(0, kSearchBarHeight, frame.width(), frame.height() - kSearchBarHeight));
    background->accessibilityKey = "bgImage";
    background->image = "Background_Portrait.png";
    auto table = make<TableView>(Rect(0, kSearchBarHeight, frame.width(), frame.height() - kSearchBarHeight));
    table->accessibilityKey = "songListTable";
    root->addSubview(background);
    root->addSubview(table);
    root->addSubview(bar);
    return root;
}

} // namespace

std::shared_ptr<View> MusicSearchViewController::phoneLayout(const Rect &frame) { return musicSearchLayout(frame); }

std::shared_ptr<MusicSearchViewController> MusicSearchViewController::create() {
    auto c = std::make_shared<MusicSearchViewController>();
    // The owner is set here and not in a constructor, because a shared pointer to the object
    // exists only once make_shared has returned.
    c->alerts_.setOwner(std::static_pointer_cast<AlertViewDelegate>(c));
    return c;
}

std::string MusicSearchViewController::serviceBase() {
    return Settings::shared().stringForKey(music_search_urlKey).value_or("");
}

void MusicSearchViewController::loadView() {
    // When no stored layout loads, the built-in one takes its place. viewDidLoad finds the views
    // by accessibility key, so a stored layout has to carry the same keys.
    auto root = loadLayout("MusicSearchViewController", Application::shared().window()->bounds());
    setView(root ? root : musicSearchLayout(Application::shared().window()->bounds()));
}

void MusicSearchViewController::viewDidLoad() {
    searchBar_ = viewForKey<SearchBar>(*view(), "searchBar");
    songListTable_ = viewForKey<TableView>(*view(), "songListTable");
    bgImage_ = viewForKey<ImageView>(*view(), "bgImage");
    // The search bar belongs to this screen and stores the handler, so a strong reference in it
    // would form a cycle and keep both alive.
    std::weak_ptr<MusicSearchViewController> self =
        std::static_pointer_cast<MusicSearchViewController>(shared_from_this());
    if (searchBar_) {
        searchBar_->field().placeholder = localized("MusicSearch");
        searchBar_->searchButtonClicked = [self](SearchBar &bar) {
            if (auto s = self.lock()) s->searchBarSearchButtonClicked(bar);
        };
    }
    if (songListTable_) {
        songListTable_->dataSource = std::static_pointer_cast<TableDataSource>(self.lock());
        songListTable_->delegate = std::static_pointer_cast<TableDelegate>(self.lock());
    }
    if (bgImage_) bgImage_->hidden = false;
}

void MusicSearchViewController::searchBarSearchButtonClicked(SearchBar &bar) {
    bar.resignFirstResponder();
    searchMusic(bar.text());
}

void MusicSearchViewController::pushSearchButton() {
    auto prompt = make<AlertPrompt>(localized("MusicSearch"), " ",
                                    std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this()),
                                    localized("Cancel"), localized("OK"));
    // The tag is set before the prompt is shown, since alertView_clickedButtonAtIndex has nothing
    // else to tell the alerts apart by.
    prompt->tag = kSearchPromptTag;
    prompt_ = prompt;
    prompt->show();
}

void MusicSearchViewController::alertView_clickedButtonAtIndex(AlertView &alert, int index) {
    if (index == 0) {
        // Cancel (or the only button): a pending download is dropped, so a
        // later unrelated alert cannot start it.
        downloadFileURL_.clear();
        return;
    }
    if (alert.tag == kSearchPromptTag) {
        // A tag does not prove the type, so the cast is checked; an alert of another type yields
        // empty text, and empty text starts no search.
        auto *prompt = dynamic_cast<AlertPrompt *>(&alert);
        const std::string text = prompt ? prompt->enteredText() : std::string();
        if (!text.empty()) searchMusic(text);
    } else if (alert.tag == kDownloadTag) {
        if (!downloadFileURL_.empty()) downloadFile(downloadFileURL_);
    }
}

void MusicSearchViewController::searchMusic(const std::string &title) {
    networkActivity_ = true;
    // The parameter hides the member of the same name, hence the explicit this.
    this->title = title;
    platform::net::HttpRequest request;
    request.url = searchRequestURL(serviceBase(), title);
    request.timeoutMs = kSearchTimeoutMs;
    // The transfer has the same limit as the parser, 1 << 20 or 1,048,576 bytes, so no reply is
    // fetched that parseSearchReply would refuse for its length.
    request.maxResponseBytes = kMaxSearchReplyBytes;
    request.followRedirects = true;
    std::weak_ptr<MusicSearchViewController> self =
        std::static_pointer_cast<MusicSearchViewController>(shared_from_this());
    platform::net::HttpClient::shared().sendAsync(
        std::move(request),
        [self](platform::net::HttpResponse response) {
            auto s = self.lock();
            if (!s) return;
            // A transfer that did not complete and a status outside 200 to 299, such as 404, both
            // become "no reply", so searchDidFinish has one failure path.
            const bool ok = response.completed() && response.status >= 200 && response.status < 300;
            s->searchDidFinish(ok ? std::optional<std::string>(std::move(response.body)) : std::nullopt);
        },
        platform::RunLoop::main());
}

void MusicSearchViewController::searchDidFinish(const std::optional<std::string> &reply) {
    std::optional<std::vector<XmlNodeRecord>> nodes;
    if (reply) nodes = parseSearchReply(*reply);
    // No reply, an unreadable reply and a reply without songs all end as an empty list, and so in
    // the same alert.
    xmlArray_ = nodes ? std::move(*nodes) : std::vector<XmlNodeRecord>();
    networkActivity_ = false;
    if (xmlArray_.empty())
        showOKAlert(localized("Error"), localized("SongsNotFound"),
                    std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this()), kNotFoundTag);
    // Reloading after a failure matters too: it clears the previous songs from the table and,
    // through numberOfRows, brings the background back.
    if (songListTable_) songListTable_->reloadData();
}

// Besides counting, this shows the background exactly while the list is empty, so the picture
// follows each reload without a call of its own.
int MusicSearchViewController::numberOfRows(TableView &, int) {
    if (bgImage_) bgImage_->hidden = !xmlArray_.empty();
    return int(xmlArray_.size());
}

std::shared_ptr<TableViewCell> MusicSearchViewController::cellForRow(TableView &table, IndexPath path) {
    auto cell = table.dequeueReusableCell("Cell");
    if (!cell) cell = make<TableViewCell>(Rect(0, 0, 320, 44), "Cell", CellStyle::Default);
    // The sign is tested before the cast, because -1 as size_t would be a huge number and not a
    // small one.
    if (path.row >= 0 && size_t(path.row) < xmlArray_.size())
        cell->textLabel().text = songDisplayName(xmlArray_[size_t(path.row)]);
    return cell;
}

void MusicSearchViewController::didSelectRow(TableView &table, IndexPath path) {
    table.deselectRow(path, true);
    if (path.row < 0 || size_t(path.row) >= xmlArray_.size()) return;
    const XmlNodeRecord &node = xmlArray_[size_t(path.row)];
    const std::optional<std::string> address = songDownloadAddress(node);
    if (!address) return;
    std::fprintf(stderr, "music search: download address %s\n", address->c_str());
    // The alert callback receives only the alert and a button index, so the address waits in this
    // member until the user answers. Cancel clears it.
    downloadFileURL_ = *address;
    confirm_ = make<AlertView>(localized("MusicSearch"), songDisplayName(node),
                               std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this()), localized("Cancel"),
                               std::vector<std::string>{localized("Download")});
    confirm_->tag = kDownloadTag;
    confirm_->show();
}

void MusicSearchViewController::downloadFile(const std::string &address) {
    // One download at a time: a request made while another runs is dropped, not queued.
    if (downloading_) return;
    downloadFileName_ = lastPathSegment(address);
    const std::optional<std::string> decoded = decodePercentEscapes(downloadFileName_);
    // The progress view is created before the save name is checked, so that downloadFinished has
    // one to dismiss on the early failure as well. The user sees the decoded name, "My Song.mp3"
    // for "My%20Song.mp3", or the raw segment when it does not decode.
    alerts_.createActivityProgressView(decoded ? *decoded : downloadFileName_);
    alerts_.setProgress(0);
    const std::optional<std::string> saveName = downloadSaveName(address);
    if (!saveName) {
        // Nothing could be saved under such a name: the download fails as
        // any other would.
        downloadFinished(false, {});
        return;
    }
    downloading_ = true;
    filesize_ = 0;
    startDownload(address, *saveName);
}

void MusicSearchViewController::downloadProgress(uint64_t received, std::optional<uint64_t> expected) {
    // -1 stands for a length the server did not announce. The test for a length above zero below
    // also prevents a division by zero; 512 of 2048 bytes gives 0.25.
    filesize_ = expected ? int64_t(*expected) : -1;
    // Without an announced length the bar stays empty.
    alerts_.setProgress(expected && *expected > 0 ? double(received) / double(*expected) : 0.0);
}

void MusicSearchViewController::downloadFinished(bool saved, const std::string &path) {
    downloading_ = false;
    // Dropping the job runs ~SongDownload, which waits for the worker. The wait is short here,
    // since posting this result was the worker's last step.
    download_.reset();
    if (!saved) alerts_.setProgress(0);
    alerts_.dismissProgressAlert();
    if (!saved) {
        // The music folder is as it was; the user hears why nothing came.
        const std::optional<std::string> decoded = decodePercentEscapes(downloadFileName_);
        showOKAlert(localized("Failed"), decoded ? *decoded : downloadFileName_);
    }
    // The listener is called last, when downloading_ is already false, so it may start the next
    // download from inside the call.
    if (downloadDidEnd) downloadDidEnd(saved ? path : std::string());
}

} // namespace tarn

namespace tarn {

namespace {

// The worker that fetches one song. Dropping it cancels the transfer and
// waits for the worker (unless dropped on the worker itself), which then
// leaves the music folder as it was.
struct SongDownload {
    platform::Workers::Handle worker;
    ~SongDownload() {
        // The stop request has to come before the wait, or the wait would last as long as the rest
        // of the transfer.
        worker.requestStop();
        worker.wait();
    }
};

} // namespace

void MusicSearchViewController::startDownload(const std::string &address, const std::string &saveName) {
    auto job = std::make_shared<SongDownload>();
    std::weak_ptr<MusicSearchViewController> self =
        std::static_pointer_cast<MusicSearchViewController>(shared_from_this());
    platform::net::HttpRequest request;
    request.url = address;
    request.timeoutMs = kDownloadTimeoutMs;
    request.followRedirects = true;
    const std::string folder = getMusicDirPath();
    platform::fs::makeFolder(folder, true);
    // The worker holds only a weak reference to the screen and copies of its inputs. Holding the
    // job would keep it alive from inside its own worker, and dropping download_ would no longer
    // cancel anything.
    job->worker = platform::Workers::shared().start([self, request = std::move(request), folder,
                                                     saveName](std::stop_token stop) {
        auto &loop = platform::RunLoop::main();
        auto progress = [&](int64_t received, int64_t expected) {
            // Once a stop is requested, nothing more is posted and false is returned to the
            // transfer.
            if (stop.stop_requested()) return false;
            loop.post(self, [received, expected](MusicSearchViewController &c) {
                c.downloadProgress(uint64_t(received),
                                   expected >= 0 ? std::optional<uint64_t>(uint64_t(expected)) : std::nullopt);
            });
            return true;
        };
        const platform::net::FileDownloadResult result = platform::net::downloadToFile(
            platform::net::HttpClient::shared(), request, folder, saveName, int64_t(kMaxDownloadBytes), progress);
        if (!result.saved && !result.error.empty())
            std::fprintf(stderr, "music search: download failed: %s\n", result.error.c_str());
        loop.post(self, [result](MusicSearchViewController &c) { c.downloadFinished(result.saved, result.path); });
    });
    // The result arrives through the main loop, so while this method itself runs there,
    // downloadFinished cannot reset download_ before it is set here. The shared_ptr<void> still
    // remembers to destroy a SongDownload.
    download_ = std::move(job);
}

} // namespace tarn

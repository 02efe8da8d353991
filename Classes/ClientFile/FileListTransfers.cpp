#include "Classes/ClientFile/FileListTransfers.h"

#include "Classes/ClientFile/FileViewerSupport.h"
#include "Classes/ClientFile/ZipArchive.h"
#include "Classes/SettingsKeys.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/core/Workers.h"
#include "platform/net/FileDownload.h"
#include "platform/fs/FileSystem.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarn {

using namespace platform::ui;

namespace {

std::string folderOf(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The localized text with its one "%@" replaced by arg.
std::string formatKey(const std::string &key, const std::string &arg) {
    std::string text = localized(key);
    const auto at = text.find("%@");
    if (at != std::string::npos) text.replace(at, 2, arg);
    return text;
}

// A fresh hidden file beside target for its new content; empty on failure.
std::string makeTemporaryBeside(const std::string &target) {
    std::string pattern = folderOf(target) + "/." + lastPathComponent(target) + ".partXXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return {};
    ::close(fd);
    return std::string(buf.data());
}

// An archive with no entries (what zipping an empty folder makes) is only
// its end record, which minizip will not open; extracting it is done at once.
bool isEmptyArchive(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size < 22 || st.st_size > 22 + 65535) return false;
    std::string bytes;
    if (platform::fs::readFile(path, bytes) != 0 || bytes.size() < 22) return false;
    if (bytes.compare(0, 4, "PK\x05\x06") != 0) return false;
    // Disk numbers, entry counts, directory size and offset: all zero.
    for (size_t i = 4; i < 20; ++i)
        if (bytes[i] != 0) return false;
    const size_t commentLength = static_cast<unsigned char>(bytes[20]) | (static_cast<unsigned char>(bytes[21]) << 8);
    return bytes.size() == 22 + commentLength;
}

} // namespace

bool zipItemBeside(const std::string &item) {
    if (item.empty()) return false;
    std::string path = item;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string archive = path + ".zip";
    const std::string temp = makeTemporaryBeside(archive);
    if (temp.empty()) return false;

    bool ok = true;
    ZipArchiveDelegate errors;
    errors.ErrorMessage = [&ok](const std::string &) { ok = false; };
    {
        ZipArchive zip;
        zip.setDelegate(&errors);
        ok = zip.CreateZipFile2(temp);
        if (ok && platform::fs::isFolder(path, platform::fs::Follow::Yes)) {
            std::vector<std::string> subpaths;
            // The listing enters no link, so a link to a folder above cannot
            // make it go round for ever.
            if (platform::fs::listRecursive(path, subpaths) != 0) ok = false;
            for (const auto &sub : subpaths) {
                if (!ok) break;
                const std::string full = path + "/" + sub;
                struct stat st {};
                if (::stat(full.c_str(), &st) != 0) {
                    // A dangling link or a file gone since the listing has
                    // nothing to store; a path too long to open has.
                    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
                    std::fprintf(stderr, "zip: cannot store %s: %s\n", full.c_str(), std::strerror(errno));
                    ok = false;
                    break;
                }
                if (S_ISDIR(st.st_mode)) continue;
                ok = zip.addFileToZip_newname(full, sub);
            }
        } else if (ok) {
            ok = zip.addFileToZip_newname(path, lastPathComponent(path));
        }
        if (!zip.CloseZipFile2()) ok = false;
    }
    // An older archive that is replaced lends the new one its permissions,
    // set through a descriptor of the temporary file itself: a link put in
    // its place meanwhile is neither followed nor changed.
    struct stat older {};
    if (ok && ::lstat(archive.c_str(), &older) == 0 && S_ISREG(older.st_mode)) {
        const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat own {};
        if (fd < 0 || ::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode) || ::fchmod(fd, older.st_mode & 07777) != 0)
            ok = false;
        if (fd >= 0) ::close(fd);
    }
    if (ok && ::rename(temp.c_str(), archive.c_str()) != 0) ok = false;
    if (!ok) {
        std::fprintf(stderr, "zip of %s failed; %s left as it was\n", path.c_str(), archive.c_str());
        ::unlink(temp.c_str());
    }
    return ok;
}

bool unzipArchiveInto(const std::string &archive, const std::string &folder) {
    bool ok = true;
    ZipArchiveDelegate errors;
    errors.ErrorMessage = [&ok](const std::string &message) {
        std::fprintf(stderr, "unzip: %s\n", message.c_str());
        ok = false;
    };
    ZipArchive zip;
    zip.setDelegate(&errors);
    if (!zip.UnzipOpenFile(archive)) return isEmptyArchive(archive);
    if (!zip.UnzipFileTo_overWrite(folder, true)) ok = false;
    zip.UnzipCloseFile();
    return ok;
}

bool downloadNameIsUsable(const std::string &name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.front() == '.') return false;
    return name.find('\0') == std::string::npos && name.find('/') == std::string::npos;
}

std::string downloadFileNameFor(const std::string &address) {
    // The last component of the text as typed: a query stays part of it.
    std::string text = address;
    while (!text.empty() && text.back() == '/') text.pop_back();
    const auto slash = text.rfind('/');
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    return downloadNameIsUsable(name) ? name : std::string();
}

std::shared_ptr<FileListTransfers> FileListTransfers::create(std::string directory, std::function<void()> relist) {
    auto self = std::shared_ptr<FileListTransfers>(new FileListTransfers(std::move(directory), std::move(relist)));
    self->alerts_.setOwner(self);
    return self;
}

FileListTransfers::~FileListTransfers() {
    if (download_) download_->store(true);
    token_.cancel();
}

void FileListTransfers::pushZipButton(const std::string &selectedFilePath) {
    if (selectedFilePath.empty()) return;
    zipItemBeside(selectedFilePath);
    relist();
}

void FileListTransfers::unzipFileAlert(const std::string &archivePath) {
    unzipFilePath_ = archivePath;
    auto sheet = make<ActionSheet>(formatKey("UnzipFile", lastPathComponent(archivePath)),
                                   std::weak_ptr<ActionSheetDelegate>(shared_from_this()), "Cancel", "",
                                   std::vector<std::string>{localized("OK")});
    sheet->tag = kUnzipSheetTag;
    alertNow_ = true;
    sheet->show();
}

void FileListTransfers::actionSheet_clickedButtonAtIndex(ActionSheet &sheet, int index) {
    if (sheet.tag != kUnzipSheetTag) return;
    alertNow_ = false;
    if (index == sheet.cancelButtonIndex() || unzipFilePath_.empty()) return;
    startUnzip();
}

void FileListTransfers::startUnzip() {
    const std::string archive = unzipFilePath_;
    alerts_.createActivityView(formatKey("NowUnzipFile", lastPathComponent(archive)));
    alertNow_ = true;
    auto result = std::make_shared<bool>(false);
    if (unzipLive_) unzipLive_->store(false);
    auto live = std::make_shared<std::atomic<bool>>(true);
    unzipLive_ = live;
    // Made here, on the main thread: the worker never touches this object.
    auto finish = token_.guard([this, archive, result, live] {
        if (!live->load()) return;
        unzipLive_.reset();
        unzipFinished(archive, *result);
    });
    platform::Workers::shared().start([archive, result, finish = std::move(finish)](std::stop_token) {
        *result = unzipArchiveInto(archive, folderOf(archive));
        platform::RunLoop::main().post(finish);
    });
}

void FileListTransfers::unzipFinished(const std::string &archive, bool ok) {
    alerts_.dismissProgressAlert();
    alertNow_ = false;
    relist();
    const std::string name = lastPathComponent(archive);
    std::shared_ptr<AlertView> alert;
    if (ok) {
        // Only a complete extraction may cost the archive: it may be the
        // only copy of what failed to come out.
        deleteZipPath_ = archive;
        alert = make<AlertView>(name, localized("DoYouDeleteZip"), weak_from_this(), localized("Cancel"),
                                std::vector<std::string>{localized("OK")});
        alert->tag = kDeleteZipAlertTag;
    } else {
        alert = make<AlertView>(name, localized("UnzipFailed"), weak_from_this(), localized("OK"));
        alert->tag = kUnzipFailedAlertTag;
    }
    alertNow_ = true;
    alert->show();
}

void FileListTransfers::alertView_clickedButtonAtIndex(AlertView &alert, int index) {
    alertNow_ = false;
    switch (alert.tag) {
    case kDeleteZipAlertTag:
        if (index != alert.cancelButtonIndex() && !deleteZipPath_.empty()) {
            // The file of that name in the shown folder; a link goes, never
            // what it points to.
            const std::string path = directory_ + "/" + lastPathComponent(deleteZipPath_);
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
            relist();
        }
        deleteZipPath_.clear();
        break;
    case kDownloadPromptTag: {
        auto prompt = std::move(prompt_);
        if (index == alert.cancelButtonIndex() || !prompt) break;
        const std::string text = prompt->enteredText();
        if (!text.empty()) downloadFile(text);
        break;
    }
    default:
        break;
    }
}

void FileListTransfers::showDownloadDialog() {
    prompt_ = make<AlertPrompt>(localized("URL"), " ", weak_from_this(), localized("Cancel"), localized("OK"));
    prompt_->tag = kDownloadPromptTag;
    prompt_->textField()->text = platform::Defaults::standard().stringForKey(std::string(download_URLKey)).value_or("");
    prompt_->textField()->keyboardType = KeyboardType::URL;
    alertNow_ = true;
    prompt_->show();
}

void FileListTransfers::downloadFile(const std::string &address) {
    alerts_.createActivityProgressView(localized("ReceivingFile"));
    alertNow_ = true;
    platform::Defaults::standard().setString(std::string(download_URLKey), address);
    downloadFileName_ = downloadFileNameFor(address);
    filesize_ = -1;
    if (download_) download_->store(true); // one download at a time: the older one stops

    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    download_ = cancelled;
    auto progress = std::make_shared<std::atomic<double>>(0.0);
    auto saved = std::make_shared<std::atomic<bool>>(false);
    // Made here, on the main thread: the worker never touches this object.
    auto showProgress = token_.guard([this, progress, cancelled] {
        if (!cancelled->load()) alerts_.setProgress(progress->load());
    });
    auto finish = token_.guard([this, saved, cancelled] {
        if (download_ == cancelled) download_.reset();
        if (!cancelled->load()) downloadFinished(saved->load());
    });
    std::string lower = address;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool webAddress = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
    if (downloadFileName_.empty() || !webAddress) {
        // Like a network error: nothing is written, and the user is told.
        platform::RunLoop::main().post(std::move(finish));
        return;
    }
    platform::net::HttpRequest request;
    request.url = address;
    request.followRedirects = true;
    request.timeoutMs = 60000;
    platform::Workers::shared().start([request = std::move(request), folder = directory_, name = downloadFileName_,
                                       cancelled, progress, saved, showProgress = std::move(showProgress),
                                       finish = std::move(finish)](std::stop_token stop) mutable {
        int shown = -1;
        auto result = platform::net::downloadToFile(
            platform::net::HttpClient::shared(), std::move(request), folder, name, 0,
            [&](int64_t received, int64_t expected) {
                if (cancelled->load() || stop.stop_requested()) return false;
                // An unknown length shows no progress.
                const double fraction = expected > 0 ? static_cast<double>(received) / static_cast<double>(expected) : 0.0;
                const int percent = static_cast<int>(fraction * 100);
                if (percent != shown) {
                    shown = percent;
                    progress->store(fraction);
                    platform::RunLoop::main().post(showProgress);
                }
                return true;
            });
        if (!result.saved) std::fprintf(stderr, "download not saved: %s\n", result.error.c_str());
        saved->store(result.saved);
        platform::RunLoop::main().post(std::move(finish));
    });
}

void FileListTransfers::downloadFinished(bool ok) {
    if (!ok) alerts_.setProgress(0);
    alerts_.dismissProgressAlert();
    alertNow_ = false;
    if (ok) {
        relist();
        return;
    }
    // A download that came to nothing says so: the folder is as it was.
    showOKAlert(localized("Failed"), downloadFileName_);
}

void FileListTransfers::cancel() {
    // Only what runs now is forgotten: the screen may come back and start more.
    if (download_) download_->store(true);
    download_.reset();
    if (unzipLive_) unzipLive_->store(false);
    unzipLive_.reset();
    alerts_.dismissProgressAlert();
    alertNow_ = false;
}

} // namespace tarn

#pragma once
// What the file viewers share: the opener they report to, the properties
// screen they open, the shake detector and its badge, and the menu sheets'
// tags.

#include "Classes/ScreenParts.h" // localized()
#include "Classes/TarnwickActivityView.h"
#include "platform/core/PostToken.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ViewController.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarn {

// A file list screen: told when a viewer saves or deletes its file. Viewers
// opened by anything else tell nobody.
struct FileListOpener {
    virtual ~FileListOpener() = default;
    virtual void reloadFileList() = 0;
    virtual void deleteFileFromTable(const std::string &path) = 0;
    // Something was made in the list's folder by another screen.
    virtual void directoryChanged() {}
};
FileListOpener *asFileList(const std::weak_ptr<platform::ui::ViewController> &opener);

// The file properties screen for path with its opener (kind 0: a viewer
// that is told nothing, 1: a text viewer asked to save). Until the screen
// exists this makes nothing and the viewers' "Other" does nothing.
using FilePropertiesFactory = std::function<std::shared_ptr<platform::ui::ViewController>(
    const std::string &path, std::weak_ptr<platform::ui::ViewController> opener, int kind)>;
void setFilePropertiesFactory(FilePropertiesFactory factory);
std::shared_ptr<platform::ui::ViewController> makeFilePropertiesScreen(
    const std::string &path, std::weak_ptr<platform::ui::ViewController> opener, int kind);

// The device reports the tablet idiom.
bool isTabletIdiom();

// A viewer's loading state while it opens its file: "Opening the file..."
// across the middle of an area, with a spinner above it.
class OpeningIndicator {
public:
    // Adds both to view, hidden.
    void addTo(platform::ui::View &view, platform::ui::Rect area, platform::ui::ActivityStyle style,
               platform::ui::Color textColor);
    bool added() const { return notice_ != nullptr; }
    void show(bool shown);

private:
    std::shared_ptr<platform::ui::Label> notice_;
    std::shared_ptr<platform::ui::ActivityIndicator> spinner_;
};

// The last path component.
std::string lastPathComponent(const std::string &path);
// The extension after the last dot of the last component, lower-cased.
std::string lowercaseExtension(const std::string &path);

// The accelerometer for one screen: armed, it hears samples every 0.025 s;
// a sample beyond 1.8 g on any axis is a shake. Samples are ignored while
// one is being handled (busy is shared by the screens of one class) or while
// ignore answers true. The device's shake control feeds a shake sample.
class ShakeDetector {
public:
    ShakeDetector(bool &classBusy, std::function<bool()> ignore, std::function<void()> onShake)
        : busy_(classBusy), ignore_(std::move(ignore)), onShake_(std::move(onShake)) {}
    ~ShakeDetector() { disarm(); }
    ShakeDetector(const ShakeDetector &) = delete;
    ShakeDetector &operator=(const ShakeDetector &) = delete;
    void arm();
    void disarm();
    bool isArmed() const { return listener_ != 0; }
    static constexpr double kInterval = 0.025;
    static constexpr double kThreshold = 1.8;

private:
    bool &busy_;
    std::function<bool()> ignore_;
    std::function<void()> onShake_;
    uint64_t listener_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The shake badge over view for a second, when the setting asks for it (or
// always); kept in holder until dismissed.
void showShakeBadge(platform::ui::View &view, std::shared_ptr<TarnwickActivityView> &holder, bool always,
                    const platform::PostToken &token);

// Action sheet tags of the viewers' menus.
enum ViewerSheetTag { kMenuSheetTag = 1, kDeleteSheetTag = 2 };

// The sheet that asks before a file is deleted (tagged kDeleteSheetTag).
void showDeleteConfirmation(std::weak_ptr<platform::ui::ActionSheetDelegate> delegate);
// The answer to that sheet (index 0 is its "OK"): the file at path is
// removed, the opener told and screen popped. False when the user declined.
bool deleteWhenConfirmed(platform::ui::ViewController &screen, int index, const std::string &path,
                         const std::weak_ptr<platform::ui::ViewController> &opener);
// Alert tags.
enum ViewerAlertTag { kSaveFailedAlertTag = 3, kFileChangedAlertTag = 4 };

} // namespace tarn

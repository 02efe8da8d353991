/*
 * Supplies the picture and other viewers with their common parts: the loading notice, the shake
 * detector and its badge, the delete dialogue and the helpers for names in paths. Deleting takes
 * two steps: showDeleteConfirmation raises the sheet, and its delegate hands the chosen index to
 * deleteWhenConfirmed. The properties screen is made by a factory that must have been set
 * beforehand, so callers have to expect null. Shake detectors share the accelerometer, and those
 * of one class also share a busy flag.
 */
#include "Classes/ClientFile/FileViewerSupport.h"

#include "Classes/Settings.h"
#include "platform/core/Bundle.h"
#include "platform/core/Device.h"
#include "platform/core/RunLoop.h"
#include "platform/fs/FileSystem.h"
#include "platform/misc/Accelerometer.h"
#include "platform/ui/Application.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tarn {

void OpeningIndicator::addTo(platform::ui::View &view, platform::ui::Rect area, platform::ui::ActivityStyle style,
                             platform::ui::Color textColor) {
    using namespace platform::ui;
    // The label is 24 high and starts 12 above the middle, so it is centred: in an area 480 high
    // from 0 it covers 228 to 252, and the spinner below is centred at 200.
    notice_ = make<Label>(Rect(area.x() + 10, area.y() + area.height() / 2 - 12, area.width() - 20, 24));
    notice_->accessibilityKey = "openingNotice";
    notice_->textColor = textColor;
    notice_->textAlignment = TextAlignment::Center;
    notice_->text = localized("OpeningFile");
    notice_->hidden = true;
    spinner_ = make<ActivityIndicator>(style);
    spinner_->accessibilityKey = "openingSpinner";
    spinner_->setFrame({0, 0, 25, 25});
    spinner_->setCenter({area.center().x, area.y() + area.height() / 2 - 40});
    spinner_->hidden = true;
    view.addSubview(notice_);
    view.addSubview(spinner_);
}

// addTo must have run, since both views are used here without a check; added() tells whether it
// has.
void OpeningIndicator::show(bool shown) {
    notice_->hidden = !shown;
    spinner_->hidden = !shown;
    if (shown) spinner_->startAnimating();
    else spinner_->stopAnimating();
}

namespace {
FilePropertiesFactory &propertiesFactory() {
    // Created on first use, so a factory set while other globals are still being initialised finds
    // it ready.
    static FilePropertiesFactory f;
    return f;
}
} // namespace

FileListOpener *asFileList(const std::weak_ptr<platform::ui::ViewController> &opener) {
    auto p = opener.lock();
    // A screen that has gone and one that is no file list both give null. The pointer does not
    // keep the screen alive once p is released, so use it at once and do not store it.
    return dynamic_cast<FileListOpener *>(p.get());
}

void setFilePropertiesFactory(FilePropertiesFactory factory) { propertiesFactory() = std::move(factory); }

std::shared_ptr<platform::ui::ViewController> makeFilePropertiesScreen(
    const std::string &path, std::weak_ptr<platform::ui::ViewController> opener, int kind) {
    auto &f = propertiesFactory();
    return f ? f(path, std::move(opener), kind) : nullptr;
}

bool isTabletIdiom() { return platform::Device::current().idiom() == platform::Idiom::Tablet; }

std::string lastPathComponent(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // "/a/b/" gives "b" and a path without a slash gives itself; "/" gives an empty string.
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string lowercaseExtension(const std::string &path) {
    const std::string name = lastPathComponent(path);
    // Only the last component is searched, so the dot in "/a.d/file" is no extension. ".THM" gives
    // "thm" and "a." gives an empty string.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

void ShakeDetector::arm() {
    auto &acc = platform::Accelerometer::shared();
    acc.updateInterval = kInterval;
    std::weak_ptr<bool> alive = alive_;
    listener_ = acc.setListener([this, alive](const platform::Acceleration &a) {
        // The alive test must stay first: the other conditions read members, which are gone once
        // the detector is destroyed. The weak pointer expires together with alive_.
        if (alive.expired() || busy_ || (ignore_ && ignore_())) return;
        busy_ = true;
        // The sign is dropped, so a swing either way counts: -2.0 on one axis is a shake, while a
        // device at rest reads about 1 and stays below the threshold.
        const bool shake = std::fabs(a.x) > kThreshold || std::fabs(a.y) > kThreshold || std::fabs(a.z) > kThreshold;
        if (shake && onShake_) onShake_();
        // The screen may be gone now; the flag belongs to its class.
        busy_ = false;
    });
    // The device's shake control moves the accelerometer.
    platform::ui::Application::shared().onShake = [] { platform::Accelerometer::shared().report(platform::Accelerometer::kShake); };
}

void ShakeDetector::disarm() {
    // Makes a second call harmless. A screen may disarm on a shake, again when it disappears, and
    // once more through the destructor.
    if (!listener_) return;
    platform::Accelerometer::shared().removeListener(listener_);
    listener_ = 0;
}

void showShakeBadge(platform::ui::View &view, std::shared_ptr<TarnwickActivityView> &holder, bool always,
                    const platform::PostToken &token) {
    if (!always && !Settings::shared().boolForKey(use_buruburuviewKey)) return;
    if (holder) holder->dismiss();
    holder = TarnwickActivityView::initWithImage();
    holder->showInView(view);
    // A copy of its own keeps the badge alive for the timer, whatever happens to holder in the
    // meantime.
    auto badge = holder;
    // The badge goes when its second is over even when the screen has gone
    // before (or a finger has sent it away); only forgetting it is the
    // screen's business.
    auto forget = token.guard([badge, &holder] {
        // Another badge may have been put into holder within the second; that one must stay.
        // holder refers to the screen's own variable, which is why this runs only through the
        // token's guard.
        if (holder == badge) holder.reset();
    });
    platform::RunLoop::main().postAfter(1000, [badge, forget] {
        badge->dismiss();
        forget();
    });
}

void showDeleteConfirmation(std::weak_ptr<platform::ui::ActionSheetDelegate> delegate) {
    auto confirm = platform::ui::make<platform::ui::ActionSheet>(localized("Caution"), std::move(delegate),
                                                                 localized("Cancel"), "",
                                                                 std::vector<std::string>{localized("OK")});
    // The tag lets a delegate that also shows the menu sheet tell the two answers apart.
    confirm->tag = kDeleteSheetTag;
    confirm->show();
}

bool deleteWhenConfirmed(platform::ui::ViewController &screen, int index, const std::string &path,
                         const std::weak_ptr<platform::ui::ViewController> &opener) {
    if (index != 0) return false;
    platform::fs::remove(path);
    // An opener that has gone or is not a file list is passed over here.
    if (auto *list = asFileList(opener)) list->deleteFileFromTable(path);
    // Popping comes last because it may release the screen, and with it what path and opener refer
    // to.
    if (auto *nav = screen.navigationController()) nav->popViewController(true);
    return true;
}

} // namespace tarn

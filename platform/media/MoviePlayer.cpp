/*
 * Plays a local movie file in a view that the player creates on first use and then keeps. play()
 * lays that view over the window unless it already has a parent, which is how the full-screen
 * controller shows it in its own page. The end of playback travels from the view's onEnded through
 * ended() to a notification carrying the player's id, and the controller closes itself on the one
 * that matches.
 */
#include "platform/media/MoviePlayer.h"

#include "platform/core/Device.h"
#include "platform/core/NotificationCenter.h"
#include "platform/ui/Application.h"

#include <atomic>

namespace platform::media {

namespace {
// Incremented before use, so the first player gets id 1.
std::atomic<int64_t> nextPlayerId{0};

// The path of a "file://" URL, or nothing.
std::string localPath(const std::string &url) {
    static const std::string scheme = "file://";
    if (url.compare(0, scheme.size(), scheme) != 0) return {};
    std::string path = url.substr(scheme.size());
    return !path.empty() && path.front() == '/' ? path : std::string();
}
} // namespace

// Players must live in a shared_ptr, since view() and ended() take pointers to themselves from it.
std::shared_ptr<MoviePlayer> MoviePlayer::create(std::string contentURL) {
    return std::shared_ptr<MoviePlayer>(new MoviePlayer(std::move(contentURL)));
}

MoviePlayer::MoviePlayer(std::string url) : url_(std::move(url)), id_(++nextPlayerId) {}

// Others may hold the view longer than the player lives, so its callback is cleared, and it leaves
// the window only if play() put it there.
MoviePlayer::~MoviePlayer() {
    if (view_) view_->onEnded = nullptr;
    if (overWindow_ && view_) view_->removeFromSuperview();
}

const std::shared_ptr<ui::MovieView> &MoviePlayer::view() {
    if (!view_) {
        const auto &device = Device::current();
        view_ = ui::make<ui::MovieView>(ui::Rect(0, 0, device.screenWidth(), device.screenHeight()));
        view_->accessibilityKey = "moviePlayer";
        // Weak, because the player owns the view and a strong pointer in its callback would keep
        // both alive for good.
        std::weak_ptr<MoviePlayer> self = weak_from_this();
        view_->onEnded = [self](ui::MovieView &) {
            if (auto p = self.lock()) p->ended();
        };
    }
    return view_;
}

bool MoviePlayer::play() {
    const std::string path = localPath(url_);
    if (path.empty()) return false;
    auto &v = view();
    v->scalingMode = scalingMode;
    // Loaded before it is attached, so a file that fails to load leaves the window as it was.
    if (!v->loadFile(path)) return false;
    if (!v->superview()) {
        ui::Application::shared().window()->addSubview(v);
        overWindow_ = true;
    }
    playing_ = true;
    return true;
}

void MoviePlayer::stop() {
    if (!playing_) return;
    // With this cleared, an end reported later returns early in ended() and posts nothing.
    playing_ = false;
    if (overWindow_ && view_) view_->removeFromSuperview();
    overWindow_ = false;
}

void MoviePlayer::ended() {
    if (!playing_) return;
    playing_ = false;
    // An observer may let go of the last reference during the post.
    auto keep = shared_from_this();
    NotificationCenter::defaultCenter().post(kMoviePlayerPlaybackDidFinishNotification, {{"player", id_}});
}

MoviePlayerViewController::MoviePlayerViewController(const std::string &contentURL)
    : player_(MoviePlayer::create(contentURL)) {}

MoviePlayerViewController::~MoviePlayerViewController() { NotificationCenter::defaultCenter().removeObserver(this); }

void MoviePlayerViewController::loadView() {
    const auto &device = Device::current();
    auto root = ui::make<ui::View>(ui::Rect(0, 0, device.screenWidth(), device.screenHeight()));
    root->backgroundColor = ui::Color::black();
    auto movie = player_->view();
    root->addSubview(movie);
    auto done = ui::make<ui::Button>(ui::Rect(10, 10, 80, 32));
    done->title = "Done";
    done->accessibilityKey = "Done";
    done->action = [this](ui::Button &) { close(); };
    root->addSubview(done);
    setView(root);
    std::weak_ptr<ui::ViewController> self = weak_from_this();
    NotificationCenter::defaultCenter().addObserver(this, kMoviePlayerPlaybackDidFinishNotification,
                                                    [self, id = player_->id()](const Notification &n) {
                                                        auto it = n.userInfo.find("player");
                                                        // Other players post the same notification, so a
                                                        // missing, differently typed or different id is
                                                        // ignored.
                                                        if (it == n.userInfo.end() || std::get_if<int64_t>(&it->second) == nullptr ||
                                                            *std::get_if<int64_t>(&it->second) != id)
                                                            return;
                                                        if (auto s = self.lock())
                                                            static_cast<MoviePlayerViewController &>(*s).close();
                                                    });
}

void MoviePlayerViewController::viewDidAppear(bool) {
    // Appearing again while the movie plays does not restart it.
    if (!player_->isPlaying()) player_->play();
}

void MoviePlayerViewController::close() {
    // Removed first, so an end of playback after "Done" does not close the screen twice.
    NotificationCenter::defaultCenter().removeObserver(this);
    player_->stop();
    if (auto *p = presentingViewController()) p->dismissModalViewController(true);
}

} // namespace platform::media

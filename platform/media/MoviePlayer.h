#pragma once
// The movie player: plays a file URL in a MovieView laid over the whole
// window (or inside its own full-screen controller) and posts the finished
// notification when playback reaches its end. Observers tell their own
// player by the notification's "player" value, its id().

#include "platform/ui/MovieView.h"
#include "platform/ui/ViewController.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform::media {

inline constexpr const char *kMoviePlayerPlaybackDidFinishNotification = "MoviePlayerPlaybackDidFinishNotification";

class MoviePlayer : public std::enable_shared_from_this<MoviePlayer> {
public:
    // contentURL: "file://" and an absolute path; anything else never plays.
    static std::shared_ptr<MoviePlayer> create(std::string contentURL);
    ~MoviePlayer();
    MoviePlayer(const MoviePlayer &) = delete;
    MoviePlayer &operator=(const MoviePlayer &) = delete;

    const std::string &contentURL() const { return url_; }
    int64_t id() const { return id_; }
    ui::MovieScalingMode scalingMode = ui::MovieScalingMode::AspectFit;

    // Puts the movie over the window and starts it; false for a URL that is
    // no local file.
    bool play();
    // Takes it off the window; no notification follows.
    void stop();
    bool isPlaying() const { return playing_; }
    // The view the page plays (made by play, or by a controller that shows it).
    const std::shared_ptr<ui::MovieView> &view();

private:
    explicit MoviePlayer(std::string url);
    void ended();
    std::string url_;
    int64_t id_;
    bool playing_ = false;
    bool overWindow_ = false;
    std::shared_ptr<ui::MovieView> view_;
    friend class MoviePlayerViewController;
};

// The full-screen player screen: presented modally, it plays at once and
// closes itself when playback ends or its "Done" button is tapped.
class MoviePlayerViewController : public ui::ViewController {
public:
    explicit MoviePlayerViewController(const std::string &contentURL);
    ~MoviePlayerViewController() override;
    const std::shared_ptr<MoviePlayer> &moviePlayer() const { return player_; }
    void loadView() override;
    void viewDidAppear(bool animated) override;

private:
    void close();
    std::shared_ptr<MoviePlayer> player_;
};

} // namespace platform::media

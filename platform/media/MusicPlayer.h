#pragma once
// The media library's music player: a queue of items played one after
// another on the speaker (the same output as the file player), in order or
// shuffled, with a now-playing item, and notifications of changes of the
// playback state and of the now-playing item (posted on the run loop's
// thread once notifications are switched on).
//
// Threads: every call on the run loop's thread.

#include "platform/core/PostToken.h"
#include "platform/core/RunLoop.h"
#include "platform/media/AudioFile.h"
#include "platform/media/MediaLibrary.h"
#include "platform/media/Speaker.h"

#include <memory>
#include <optional>
#include <vector>

namespace platform::media {

enum class MusicPlaybackState { Stopped = 0, Playing = 1, Paused = 2, Interrupted = 3 };
enum class MusicShuffleMode { Default = 0, Off = 1, Songs = 2, Albums = 3 };

inline constexpr const char *kMusicPlayerPlaybackStateDidChangeNotification =
    "MPMusicPlayerControllerPlaybackStateDidChangeNotification";
inline constexpr const char *kMusicPlayerNowPlayingItemDidChangeNotification =
    "MPMusicPlayerControllerNowPlayingItemDidChangeNotification";

class MusicPlayer {
public:
    MusicPlayer(RunLoop &loop, SpeakerSettings settings);
    ~MusicPlayer();
    MusicPlayer(const MusicPlayer &) = delete;
    MusicPlayer &operator=(const MusicPlayer &) = delete;

    // Replaces the queue; what plays stops, and nothing is now playing.
    void setQueueWithItems(std::vector<MediaItem> items);
    const std::vector<MediaItem> &queue() const { return queue_; }

    void play();
    void pause();
    void stop();
    void skipToNextItem();
    void skipToPreviousItem();

    MusicPlaybackState playbackState() const { return state_; }
    MusicShuffleMode shuffleMode() const { return shuffle_; }
    // A new shuffled order starts from the item now playing.
    void setShuffleMode(MusicShuffleMode mode);
    std::optional<MediaItem> nowPlayingItem() const;
    // An item of the queue becomes the one now playing (from its start); an
    // item not in the queue is ignored.
    void setNowPlayingItem(const MediaItem &item);

    void beginGeneratingPlaybackNotifications() { notifying_ = true; }
    void endGeneratingPlaybackNotifications() { notifying_ = false; }

    // The order the queue plays in: indexes into queue().
    const std::vector<size_t> &playOrder() const { return order_; }

private:
    void setState(MusicPlaybackState state);
    void setCurrent(std::optional<size_t> position);
    bool openCurrent();
    void closeOutput();
    void refill(std::vector<int16_t> &&buffer);
    void outputStopped();
    void makeOrder();

    RunLoop &loop_;
    SpeakerSettings settings_;
    std::vector<MediaItem> queue_;
    std::vector<size_t> order_;
    std::optional<size_t> position_; // into order_
    MusicPlaybackState state_ = MusicPlaybackState::Stopped;
    MusicShuffleMode shuffle_ = MusicShuffleMode::Off;
    bool notifying_ = false;
    std::unique_ptr<AudioFile> file_;
    std::unique_ptr<Speaker> speaker_;
    bool fileDone_ = false;
    PostToken handOffs_;
};

} // namespace platform::media

/*
 * Plays music in two ways: playlists from the media library through one of two MusicPlayers, and a
 * single local file through an AudioPlayer. Starting a playlist or an item ends the file, and
 * starting a file stops a library player that is playing. Work that needs the playlists waits for
 * them to load and then runs through withPlaylists, so those calls return before anything plays.
 * State changes from either way become named notifications on the loop, which the screens turn
 * into their buttons. Library changes are passed on only after initMusicPlayer has registered the
 * observers.
 */
#include "Classes/Audio/MusicControl.h"

#include "Classes/Settings.h"
#include "Classes/SettingsKeys.h"
#include "platform/core/NotificationCenter.h"

#include <cstdio>
#include <sys/stat.h>

namespace tarn {

using platform::media::MusicPlaybackState;
using platform::media::MusicPlayer;
using platform::media::MusicShuffleMode;

namespace {

// A plain pointer that owns nothing; the destructor clears it when it still points to the control
// being destroyed.
MusicControl *current = nullptr;

// The stored setting's values: 0, 2 and 3 have modes of their own, and 1 or any other number means
// Off.
MusicShuffleMode shuffleModeOf(int64_t value) {
    switch (value) {
    case 0: return MusicShuffleMode::Default;
    case 2: return MusicShuffleMode::Songs;
    case 3: return MusicShuffleMode::Albums;
    default: return MusicShuffleMode::Off;
    }
}

} // namespace

MusicControl *musicControl() { return current; }
void setMusicControl(MusicControl *control) { current = control; }

MusicControl::MusicControl(platform::RunLoop &loop, platform::media::SpeakerSettings settings,
                           std::string libraryFolder)
    : loop_(loop), settings_(std::move(settings)), library_(std::move(libraryFolder)),
      iPodPlayer_(std::make_unique<MusicPlayer>(loop, settings_)),
      appPlayer_(std::make_unique<MusicPlayer>(loop, settings_)) {}

MusicControl::~MusicControl() {
    // The observers capture this, so they must be gone before the object is.
    if (observing_) platform::NotificationCenter::defaultCenter().removeObserver(this);
    if (current == this) current = nullptr;
    audioPlayer_.reset();
}

MusicPlayer &MusicControl::musicPlayer() {
    // The setting is read at each call, so changing it sends the next call to the other player
    // while the first keeps its own state.
    return Settings::shared().boolForKey(use_iPodPlayerKey) ? *iPodPlayer_ : *appPlayer_;
}

void MusicControl::postOnLoop(std::string_view view) {
    // Copied because the posted job may run after the caller's characters are gone.
    std::string name(view);
    // On the loop's own thread the notification goes out at once; from another thread it is
    // queued, tied to handOffs_.
    if (loop_.isOwningThread()) {
        platform::NotificationCenter::defaultCenter().post(name);
        return;
    }
    loop_.post(handOffs_, [name] { platform::NotificationCenter::defaultCenter().post(name); });
}

// ---- the media library's player --------------------------------------------

void MusicControl::initMusicPlayer() {
    // Registers once however often this is called. A repeated call still clears hasPlayList_,
    // which makes the next play queue its playlist again.
    if (!observing_) {
        observing_ = true;
        auto &center = platform::NotificationCenter::defaultCenter();
        // Both players' notifications: the setting picks one at each call.
        center.addObserver(this, platform::media::kMusicPlayerPlaybackStateDidChangeNotification,
                           [this](const platform::Notification &) { playbackStateChanged(); });
        center.addObserver(this, platform::media::kMusicPlayerNowPlayingItemDidChangeNotification,
                           [this](const platform::Notification &) { playItemChanged(); });
    }
    iPodPlayer_->beginGeneratingPlaybackNotifications();
    appPlayer_->beginGeneratingPlaybackNotifications();
    hasPlayList_ = false;
}

int MusicControl::nowPlayingMusicState() const {
    // musicPlayer() is not const, though this call only reads the state.
    auto *self = const_cast<MusicControl *>(this);
    return static_cast<int>(self->musicPlayer().playbackState());
}

std::optional<platform::media::MediaItem> MusicControl::nowPlayingItem() const {
    return const_cast<MusicControl *>(this)->musicPlayer().nowPlayingItem();
}

void MusicControl::shuffleMode(int mode) { musicPlayer().setShuffleMode(shuffleModeOf(mode)); }

// Loads the playlists, then runs work with them on the loop. The guarded job takes no argument, so
// the result reaches it through the shared snapshot, which must be filled before run() is called.
// An empty result means work is not called. The guard matters because the callers' work captures
// this.
void MusicControl::withPlaylists(std::function<void(const platform::media::MediaLibrary::Playlists &)> work) {
    auto snapshot = std::make_shared<platform::media::MediaLibrary::Snapshot>();
    auto run = handOffs_.guard([snapshot, work = std::move(work)] {
        if (*snapshot) work(**snapshot);
    });
    library_.load(loop_, [snapshot, run = std::move(run)](platform::media::MediaLibrary::Snapshot playlists) {
        *snapshot = std::move(playlists);
        run();
    });
}

// Queues the first playlist with the chosen name; later ones with the same name are ignored.
// Without a match the player's queue and nowPlayingPlayListName_ stay as they were, so a name that
// differs is looked up again at the next play.
void MusicControl::queuePlayList(const platform::media::MediaLibrary::Playlists &playlists) {
    for (auto &playlist : playlists) {
        if (playlist.name != playListName_) continue;
        musicPlayer().setQueueWithItems(playlist.items);
        nowPlayingPlayListName_ = playListName_;
        ++playlistsQueued_;
        break;
    }
    hasPlayList_ = true;
}

void MusicControl::setPlayList() {
    withPlaylists([this](const platform::media::MediaLibrary::Playlists &playlists) { queuePlayList(playlists); });
}

void MusicControl::playMusic() {
    withPlaylists([this](const platform::media::MediaLibrary::Playlists &playlists) {
        if (audioPlayer_) stopMusicFile();
        // The queue is set again only when none was set or the chosen name has changed; otherwise
        // the player keeps its place in it.
        if (!hasPlayList_ || nowPlayingPlayListName_ != playListName_) queuePlayList(playlists);
        MusicPlayer &player = musicPlayer();
        player.setShuffleMode(MusicShuffleMode::Off);
        // Works as a toggle: a player that is already playing is stopped.
        if (player.playbackState() == MusicPlaybackState::Playing) player.stop();
        else player.play();
    });
}

void MusicControl::playMusicItem(int item, int selectedRow) {
    withPlaylists([this, item, selectedRow](const platform::media::MediaLibrary::Playlists &playlists) {
        MusicPlayer &player = musicPlayer();
        // Shuffling stays off while the item is chosen and started; the mode from the settings is
        // applied after the final play().
        player.setShuffleMode(MusicShuffleMode::Off);
        std::fprintf(stderr, "item=%d, selectedRow=%d\n", item, selectedRow);
        if (audioPlayer_) stopMusicFile();
        if (!hasPlayList_ || nowPlayingPlayListName_ != playListName_) queuePlayList(playlists);
        player.play();
        player.pause();
        // An index outside the playlist plays nothing.
        bool found = false;
        for (auto &playlist : playlists) {
            if (playlist.name != playListName_) continue;
            // item counts from 0 within the chosen playlist: with 10 items, 0 to 9 are valid, and
            // -1 or 10 leaves found false, which stops the player below.
            if (item >= 0 && static_cast<size_t>(item) < playlist.items.size()) {
                player.setNowPlayingItem(playlist.items[static_cast<size_t>(item)]);
                found = true;
            }
            break;
        }
        if (!found) {
            player.stop();
            return;
        }
        player.play();
        player.setShuffleMode(shuffleModeOf(Settings::shared().integerForKey(play_shufflemodeKey)));
    });
}

void MusicControl::playNextMusic() {
    MusicPlayer &player = musicPlayer();
    // Applied before the skip, so a setting changed since the last call already counts for this
    // one.
    player.setShuffleMode(shuffleModeOf(Settings::shared().integerForKey(play_shufflemodeKey)));
    player.skipToNextItem();
}

void MusicControl::playPrevMusic() {
    MusicPlayer &player = musicPlayer();
    player.setShuffleMode(shuffleModeOf(Settings::shared().integerForKey(play_shufflemodeKey)));
    player.skipToPreviousItem();
}

void MusicControl::playbackStateChanged() {
    // The notification names the button to show, not the state: Playing asks for the stop button,
    // and any other state for the play button.
    postOnLoop(nowPlayingMusicState() == static_cast<int>(MusicPlaybackState::Playing) ? kStatusChangedStopButton
                                                                                       : kStatusChangedPlayButton);
}

void MusicControl::playItemChanged() {
    postOnLoop(kiPodPlayerPlayItemChanged);
    auto item = nowPlayingItem();
    std::fprintf(stderr, "playItemChanged itemTitle=%s\n", item ? item->title.c_str() : "(null)");
}

// ---- the file player --------------------------------------------------------

void MusicControl::playMusicFile(const std::string &path) {
    // Both players are checked, since the setting may have changed after one of them started.
    for (MusicPlayer *p : {iPodPlayer_.get(), appPlayer_.get()})
        if (p->playbackState() == MusicPlaybackState::Playing) p->stop();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    if (audioPlayer_) return; // the playing file goes on
    std::string error;
    auto player = AudioPlayer::initWithURL(path, loop_, settings_, &error);
    if (!player) {
        std::fprintf(stderr, "unsupport audio file:%s (%s)\n", path.c_str(), error.c_str());
        return;
    }
    audioPlayer_ = std::move(player);
    // Set before play(), so the first running report already finds its delegate.
    audioPlayer_->setNotificationDelegate(this);
    audioPlayer_->play();
}

void MusicControl::stopMusicFile() {
    if (!audioPlayer_) return;
    // Without this flag stop() would let the queued buffers play out.
    audioPlayer_->setAudioPlayerShouldStopImmediately(true);
    audioPlayer_->stop();
    audioPlayer_.reset();
    // The output's own report of this stop goes with the player, so the
    // screens hear of it here, before the caller's next step.
    platform::NotificationCenter::defaultCenter().post(std::string(kUpdateUserInterfaceOnAudioQueueStatePlayNotification));
}

void MusicControl::updateUserInterfaceOnAudioQueueStateChange(AudioPlayer &player) {
    // A report from a player this object no longer holds is ignored.
    if (&player != audioPlayer_.get()) return;
    if (player.isRunning()) {
        postOnLoop(kUpdateUserInterfaceOnAudioQueueStateStopNotification);
        return;
    }
    // Called from the player's own output: it is let go once this call has
    // returned, on the loop.
    std::shared_ptr<AudioPlayer> done(std::move(audioPlayer_));
    loop_.post([done] {});
    postOnLoop(kUpdateUserInterfaceOnAudioQueueStatePlayNotification);
}

// ---- interruptions ------------------------------------------------------------

void MusicControl::interruptionBegan() {
    // Pausing reaches the file player only. The flag pairs this call with interruptionEnded, which
    // does nothing unless an interruption began before it.
    std::fprintf(stderr, "Interrupted. Stopping playback or recording.\n");
    pausePlayback();
    interruptedOnPlayback_ = true;
}

void MusicControl::interruptionEnded() {
    if (!interruptedOnPlayback_) return;
    resumePlayback();
    interruptedOnPlayback_ = false;
}

void MusicControl::pausePlayback() {
    if (audioPlayer_) audioPlayer_->pause();
}

void MusicControl::resumePlayback() {
    std::fprintf(stderr, "Resuming playback.\n");
    if (audioPlayer_) audioPlayer_->resume();
}

} // namespace tarn

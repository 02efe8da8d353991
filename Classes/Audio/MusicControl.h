#pragma once
// Music playback for every screen, owned by the application delegate: the
// media library's player over the user's playlists (the playlist and song
// screens) and the one file player over the music folder (the music-folder
// screen and the photo frame). Player events become notifications for those
// screens, posted on the main loop; the delegate forwards its music calls
// here, and screens reach the instance through musicControl().
//
// Threads: every call on the loop given at construction (the main loop).

#include "Classes/Audio/AudioPlayer.h"
#include "Classes/SettingsKeys.h"
#include "platform/core/PostToken.h"
#include "platform/core/RunLoop.h"
#include "platform/media/MediaLibrary.h"
#include "platform/media/MusicPlayer.h"
#include "platform/media/Speaker.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarn {


class MusicControl : public AudioQueueStateDelegate {
public:
    MusicControl(platform::RunLoop &loop, platform::media::SpeakerSettings settings, std::string libraryFolder);
    ~MusicControl() override;
    MusicControl(const MusicControl &) = delete;
    MusicControl &operator=(const MusicControl &) = delete;

    // --- the media library's player ---
    void initMusicPlayer();
    int nowPlayingMusicState() const;
    std::optional<platform::media::MediaItem> nowPlayingItem() const;
    void shuffleMode(int mode);
    void setPlayListNameString(const std::string &name) { playListName_ = name; }
    const std::string &playListName() const { return playListName_; }
    const std::string &nowPlayingPlayListName() const { return nowPlayingPlayListName_; }
    bool hasPlayList() const { return hasPlayList_; }
    // The calls that need the library's playlists carry on once they are
    // read: at once when they were read before and the folder has not
    // changed, else when a worker has read them.
    void setPlayList();
    void playMusic();
    void playMusicItem(int item, int selectedRow);
    void playNextMusic();
    void playPrevMusic();
    // The player in use: the shared one while "use_iPodPlayer" is on.
    platform::media::MusicPlayer &musicPlayer();
    platform::media::MediaLibrary &library() { return library_; }
    // Times a playlist was queued (each setPlayList that found one).
    int playlistsQueued() const { return playlistsQueued_; }

    // --- the file player ---
    void playMusicFile(const std::string &path);
    void stopMusicFile();
    AudioPlayer *audioPlayer() const { return audioPlayer_.get(); }
    void updateUserInterfaceOnAudioQueueStateChange(AudioPlayer &player) override;

    // --- audio interruptions ---
    void interruptionBegan();
    void interruptionEnded();
    void pausePlayback();
    void resumePlayback();
    bool interruptedOnPlayback() const { return interruptedOnPlayback_; }

private:
    void withPlaylists(std::function<void(const platform::media::MediaLibrary::Playlists &)> work);
    void queuePlayList(const platform::media::MediaLibrary::Playlists &playlists);
    void playbackStateChanged();
    void playItemChanged();
    // Posts on the loop's thread: at once when already there.
    void postOnLoop(std::string_view name);

    platform::RunLoop &loop_;
    platform::media::SpeakerSettings settings_;
    platform::media::MediaLibrary library_;
    std::unique_ptr<platform::media::MusicPlayer> iPodPlayer_, appPlayer_;
    std::string playListName_, nowPlayingPlayListName_;
    bool hasPlayList_ = false;
    bool observing_ = false;
    int playlistsQueued_ = 0;
    std::unique_ptr<AudioPlayer> audioPlayer_;
    bool interruptedOnPlayback_ = false;
    platform::PostToken handOffs_;
};

// The instance the application delegate made (nothing before it, or after).
MusicControl *musicControl();
// The delegate registers its instance here (nullptr to take it away).
void setMusicControl(MusicControl *control);

} // namespace tarn

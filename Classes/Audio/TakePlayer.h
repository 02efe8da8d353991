#pragma once
// Plays one sound file from its start on the speaker, with meters of what
// was played last: what the recorder screen needs to hear its take back. It
// decodes a quarter of a second a buffer and keeps three queued.
//
// Every call is made on the run loop's thread and the end is reported there,
// after the speaker's last buffer has played. The handler may destroy the
// player; a player destroyed or stopped first reports nothing.

#include "platform/core/PostToken.h"
#include "platform/core/RunLoop.h"
#include "platform/media/AudioFile.h"
#include "platform/media/AudioLevels.h"
#include "platform/media/Speaker.h"

#include <functional>
#include <memory>
#include <string>

namespace tarn {

class TakePlayer {
public:
    using FinishHandler = std::function<void(bool successfully)>;

    // nullptr with the reason in *error when the file cannot be played.
    static std::unique_ptr<TakePlayer> create(platform::RunLoop &loop, const std::string &path,
                                              const platform::media::SpeakerSettings &settings,
                                              std::string *error = nullptr);
    ~TakePlayer();
    TakePlayer(const TakePlayer &) = delete;
    TakePlayer &operator=(const TakePlayer &) = delete;

    void setFinishHandler(FinishHandler handler) { finish_ = std::move(handler); }
    // Starts, or resumes after pause.
    void play();
    void pause();
    // At once; nothing is reported.
    void stop();

    bool isPlaying() const;
    // Seconds played so far.
    double currentTime() const;
    // Channel 0's meters of the samples played last.
    platform::media::ChannelLevel levels() const;

private:
    TakePlayer(platform::RunLoop &loop) : loop_(loop) {}
    void refill(std::vector<int16_t> &&buffer);
    void runningChanged(bool running);

    platform::RunLoop &loop_;
    std::unique_ptr<platform::media::AudioFile> file_;
    std::unique_ptr<platform::media::Speaker> speaker_;
    size_t framesPerBuffer_ = 0;
    bool drained_ = false; // the file has given all it has
    bool stopped_ = false;
    FinishHandler finish_;
    // Last, so that it goes first: an end report queued for a player that
    // has gone is dropped.
    platform::PostToken handOffs_;
};

} // namespace tarn

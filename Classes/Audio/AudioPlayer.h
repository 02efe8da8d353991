#pragma once
// The file player: one local audio file played once through the speaker,
// read packet by packet into three rotating buffers of about half a second.
// AudioQueueObject holds what any queue-driven object needs (the output, the
// open file, its format, meters, the next packet, the delegate told of
// running-state changes); AudioPlayer adds the buffers and their refills.
//
// Threads: the player is made, driven and destroyed on the run loop it is
// given (the main loop for the application delegate's player). Refills,
// stop and the running-state answer all run there, so they never overlap,
// and the delegate's answer arrives once per change of the running state.

#include "platform/core/RunLoop.h"
#include "platform/media/AudioFile.h"
#include "platform/media/AudioLevels.h"
#include "platform/media/Speaker.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

class AudioPlayer;

// Told of each change of a player's running state, on the player's loop.
struct AudioQueueStateDelegate {
    virtual ~AudioQueueStateDelegate() = default;
    virtual void updateUserInterfaceOnAudioQueueStateChange(AudioPlayer &player) = 0;
};

// Where one packet's data lies in a buffer (decoded bytes) and how many
// frames it holds.
struct AudioStreamPacketDescription {
    int64_t mStartOffset = 0;
    uint32_t mVariableFramesInPacket = 0;
    uint32_t mDataByteSize = 0;
};

// The sizes of one buffer for a file, and how many packets fill it.
struct AudioBufferSizes {
    uint32_t bufferByteSize = 0;
    uint32_t numPacketsToRead = 0;
};

inline constexpr int kNumberAudioPlayerBuffers = 3;
inline constexpr double kAudioPlayerBufferSeconds = 0.5;
inline constexpr uint32_t kMaxAudioBufferBytes = 0x10000;
inline constexpr uint32_t kMinAudioBufferBytes = 0x4000;

// About `seconds` of the file's stored data a buffer, kept between 16 KiB and
// 64 KiB unless one packet needs more. maxPacketSize must not be 0.
AudioBufferSizes calculateSizesFor(const platform::media::AudioFormat &format, uint32_t maxPacketSize, double seconds);

class AudioQueueObject {
public:
    virtual ~AudioQueueObject() = default;
    AudioQueueObject(const AudioQueueObject &) = delete;
    AudioQueueObject &operator=(const AudioQueueObject &) = delete;

    // The running state as last reported on the loop (false before the
    // first report and without an output).
    bool isRunning() const { return reportedRunning_; }
    void setNotificationDelegate(AudioQueueStateDelegate *delegate) { notificationDelegate_ = delegate; }
    AudioQueueStateDelegate *notificationDelegate() const { return notificationDelegate_; }

    void enableLevelMetering();
    // Reads the meters of what played last into audioLevels(); channel 0's
    // average and peak power in dB (silence when metering is off).
    void getAudioLevels(float &averagePower, float &peakPower);
    void incrementStartingPacketNumberBy(int64_t count) { startingPacketNumber_ += count; }

    platform::media::Speaker *queueObject() const { return queueObject_.get(); }
    platform::media::AudioFile *audioFileID() const { return audioFileID_.get(); }
    const std::string &audioFileURL() const { return audioFileURL_; }
    const platform::media::AudioFormat &audioFormat() const { return audioFormat_; }
    const std::vector<platform::media::ChannelLevel> &audioLevels() const { return audioLevels_; }
    int64_t startingPacketNumber() const { return startingPacketNumber_; }
    void setStartingPacketNumber(int64_t n) { startingPacketNumber_ = n; }

protected:
    AudioQueueObject() = default;

    std::unique_ptr<platform::media::Speaker> queueObject_;
    std::unique_ptr<platform::media::AudioFile> audioFileID_;
    std::string audioFileURL_;
    platform::media::AudioFormat audioFormat_;
    std::vector<platform::media::ChannelLevel> audioLevels_;
    bool levelMetering_ = false;
    int64_t startingPacketNumber_ = 0;
    AudioQueueStateDelegate *notificationDelegate_ = nullptr;
    bool reportedRunning_ = false;
};

class AudioPlayer : public AudioQueueObject {
public:
    // A player for the file at path, or nothing (with the reason in *error)
    // when it cannot be opened, its format cannot be read, or it has a
    // packet bound, rate or channel count of 0.
    static std::unique_ptr<AudioPlayer> initWithURL(const std::string &path, platform::RunLoop &loop,
                                                    const platform::media::SpeakerSettings &settings,
                                                    std::string *error = nullptr);
    ~AudioPlayer() override;

    // Primes the buffers and starts at once.
    void play();
    void pause();
    void resume();
    // Closes the file, then stops: at once when audioPlayerShouldStopImmediately,
    // else once the queued buffers have played. No refill runs after it.
    void stop();

    bool audioPlayerShouldStopImmediately() const { return audioPlayerShouldStopImmediately_; }
    void setAudioPlayerShouldStopImmediately(bool value) { audioPlayerShouldStopImmediately_ = value; }
    bool donePlayingFile() const { return donePlayingFile_; }
    void setDonePlayingFile(bool value) { donePlayingFile_ = value; }
    uint32_t numPacketsToRead() const { return numPacketsToRead_; }
    uint32_t bufferByteSize() const { return bufferByteSize_; }
    const std::optional<std::vector<AudioStreamPacketDescription>> &packetDescriptions() const {
        return packetDescriptions_;
    }
    float gain() const { return gain_; }
    void setGain(float gain);
    // Buffers handed to the output so far (primed ones included).
    int buffersEnqueued() const { return buffersEnqueued_; }

private:
    AudioPlayer() = default;
    bool openPlaybackFile(const std::string &path, std::string *error);
    bool setupPlaybackAudioQueueObject(platform::RunLoop &loop, const platform::media::SpeakerSettings &settings,
                                       std::string *error);
    void setupAudioQueueBuffers();
    // Refills a played buffer (or a new one when priming) and enqueues it.
    void playbackCallback(std::vector<int16_t> &&buffer);
    void propertyListenerCallback(bool running);

    int buffersAllocated_ = 0;
    int buffersEnqueued_ = 0;
    uint32_t bufferByteSize_ = 0;
    uint32_t numPacketsToRead_ = 0;
    std::optional<std::vector<AudioStreamPacketDescription>> packetDescriptions_;
    float gain_ = 1.0f;
    bool donePlayingFile_ = false;
    bool audioPlayerShouldStopImmediately_ = false;
    bool stopped_ = false;
};

} // namespace tarn

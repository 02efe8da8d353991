#pragma once
// The speaker: a queue of PCM buffers played in order, as an audio queue
// plays them. It plays on ALSA when the configured device opens; otherwise on
// a null sink paced by the run loop's clock, so playback takes its true time
// (and, under a manual clock, exactly the time a test advances) and the
// meters still come from the samples.
//
// Threads: every call is made on the run loop's thread, and every handler
// runs there. Played buffers come back through the buffer handler for
// refilling; after stop() returns, it is never called again, so the caller
// may close its file at once. Each change of the running state reaches the
// running handler once, in order.

#include "platform/core/RunLoop.h"
#include "platform/media/AudioLevels.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::media {

struct SpeakerSettings {
    std::string device = "default"; // an ALSA PCM name; empty: always the null sink
};

class Speaker {
public:
    using BufferHandler = std::function<void(std::vector<int16_t> &&played)>;
    using RunningHandler = std::function<void(bool running)>;

    // Interleaved signed 16-bit samples at sampleRate; nullptr with the
    // reason in *error for a rate or channel count of 0.
    static std::unique_ptr<Speaker> create(RunLoop &loop, double sampleRate, uint32_t channels,
                                           const SpeakerSettings &settings = {}, std::string *error = nullptr);
    ~Speaker();
    Speaker(const Speaker &) = delete;
    Speaker &operator=(const Speaker &) = delete;

    void setBufferHandler(BufferHandler handler);
    void setRunningHandler(RunningHandler handler);

    // Adds a buffer (a whole number of frames) behind those queued. Ignored
    // after an immediate stop.
    void enqueue(std::vector<int16_t> pcm);
    // Starts, or resumes after pause. Buffers queued before start play first.
    void start();
    void pause();
    // Immediately: the queued buffers are dropped and the speaker stops at
    // once. Otherwise it stops once the queued buffers have played. Either
    // way no buffer comes back for refilling after this.
    void stop(bool immediately);

    bool isRunning() const;
    bool isPaused() const;
    // 1.0 plays the samples as they are.
    void setVolume(float volume);
    float volume() const;
    // The meters of the samples played last, one entry per channel.
    std::vector<ChannelLevel> levels() const;
    int64_t framesPlayed() const;

    bool usesDevice() const { return usesDevice_; }
    // Why the device was not used (empty when it is).
    const std::string &deviceError() const { return deviceError_; }
    double sampleRate() const;
    uint32_t channels() const;

    struct Shared;

private:
    explicit Speaker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
    bool usesDevice_ = false;
    std::string deviceError_;
};

} // namespace platform::media

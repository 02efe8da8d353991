#pragma once
// The recorder: the microphone written to an AIFF file, 22,050 Hz, mono,
// 16-bit big-endian linear PCM, with meters of the samples as they arrive.
// The header is brought up to date with every write, so the file is a valid
// AIFF holding everything recorded so far whenever it is looked at, and
// stop() leaves it complete. Calls are made on the run loop's thread.

#include "platform/media/AudioLevels.h"
#include "platform/media/Microphone.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

typedef struct sf_private_tag SNDFILE;

namespace platform::media {

class AudioRecorder {
public:
    static constexpr double kSampleRate = 22050;
    static constexpr uint32_t kChannels = 1;

    // Creates (or replaces) the file at path, as a valid empty AIFF, and
    // opens the microphone; nullptr with the reason in *error when either
    // fails, and *noMicrophone set when it was the microphone.
    static std::unique_ptr<AudioRecorder> create(RunLoop &loop, const std::string &path,
                                                 const MicrophoneSettings &settings, std::string *error = nullptr,
                                                 bool *noMicrophone = nullptr);
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder &) = delete;
    AudioRecorder &operator=(const AudioRecorder &) = delete;

    // Starts the take; false once it has been stopped (a take is recorded
    // once).
    bool record();
    // Ends the take and closes the file. Safe at any point and more than once.
    void stop();

    bool isRecording() const;
    int64_t framesRecorded() const;
    double currentTime() const { return static_cast<double>(framesRecorded()) / kSampleRate; }
    // The meters of the samples that arrived last.
    ChannelLevel levels() const;
    // A write that failed (a full disk): the take ends at what was written.
    bool writeFailed() const;
    const std::string &path() const { return path_; }
    bool usesDevice() const { return microphone_->usesDevice(); }

private:
    AudioRecorder(std::string path, SNDFILE *file, std::unique_ptr<Microphone> microphone)
        : path_(std::move(path)), file_(file), microphone_(std::move(microphone)) {}
    void write(const int16_t *pcm, size_t frames);

    std::string path_;
    mutable std::mutex mutex_; // file_, frames_, levels_, failed_: written on the capture thread
    SNDFILE *file_;
    std::unique_ptr<Microphone> microphone_;
    int64_t frames_ = 0;
    ChannelLevel levels_;
    bool failed_ = false;
    bool recording_ = false;
    bool stopped_ = false;
};

} // namespace platform::media

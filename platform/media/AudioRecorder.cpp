/*
 * Records by passing microphone blocks to a libsndfile writer. create() sets up both ends,
 * record() hooks write() to the microphone, and stop() unhooks it before closing the file. The
 * capture thread shares the file, frame count, meters and failure flag with the callers, under
 * mutex_.
 */
#include "platform/media/AudioRecorder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

namespace platform::media {

std::unique_ptr<AudioRecorder> AudioRecorder::create(RunLoop &loop, const std::string &path,
                                                     const MicrophoneSettings &settings, std::string *error,
                                                     bool *noMicrophone) {
    if (noMicrophone) *noMicrophone = false;
    // The microphone comes first, so when it fails an existing file at path is not truncated.
    auto microphone = Microphone::open(loop, kSampleRate, kChannels, settings, error);
    if (!microphone) {
        if (noMicrophone) *noMicrophone = true;
        return nullptr;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(kSampleRate);
    info.channels = kChannels;
    info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16; // AIFF's own byte order: big-endian
    // SF_TRUE hands over the descriptor: sf_close closes it too.
    SNDFILE *file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!file) {
        if (error) *error = path + ": " + sf_strerror(nullptr);
        ::close(fd);
        return nullptr;
    }
    // Every write rewrites the header's sizes: a take cut off at any moment
    // is still a whole AIFF file.
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    sf_write_sync(file);
    return std::unique_ptr<AudioRecorder>(new AudioRecorder(path, file, std::move(microphone)));
}

AudioRecorder::~AudioRecorder() { stop(); }

bool AudioRecorder::record() {
    // A second call during a take returns true and starts nothing; after stop() it returns false.
    if (stopped_ || recording_) return recording_;
    recording_ = true;
    microphone_->start([this](const int16_t *pcm, size_t frames) { write(pcm, frames); });
    return true;
}

void AudioRecorder::write(const int16_t *pcm, size_t frames) {
    // Measured before locking, to keep the lock short. The meters go on moving after a failed
    // write.
    ChannelLevel level = measureLevels(pcm, frames, kChannels)[0];
    std::lock_guard lock(mutex_);
    levels_ = level;
    if (!file_ || failed_) return;
    sf_count_t n = sf_writef_short(file_, pcm, static_cast<sf_count_t>(frames));
    if (n > 0) frames_ += n;
    // A short write is final: later blocks are dropped, so the take has no gap in it.
    if (n != static_cast<sf_count_t>(frames)) failed_ = true;
}

void AudioRecorder::stop() {
    if (stopped_) return;
    stopped_ = true;
    recording_ = false;
    microphone_->stop(); // no sample arrives after this
    // Locked only now: write() needs this mutex, so holding it while the microphone waits for a
    // running callback would deadlock.
    std::lock_guard lock(mutex_);
    sf_close(file_);
    file_ = nullptr;
    levels_ = ChannelLevel{};
}

// Needs no lock, as only record() and stop() change the flag, on the run loop's thread.
bool AudioRecorder::isRecording() const { return recording_; }

int64_t AudioRecorder::framesRecorded() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

ChannelLevel AudioRecorder::levels() const {
    std::lock_guard lock(mutex_);
    return levels_;
}

bool AudioRecorder::writeFailed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

} // namespace platform::media

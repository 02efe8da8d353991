#include "Classes/Audio/AudioPlayer.h"

#include <cstdio>

namespace tarn {

using platform::media::AudioFile;
using platform::media::AudioFormat;
using platform::media::kSilenceDb;
using platform::media::Speaker;

AudioBufferSizes calculateSizesFor(const AudioFormat &format, uint32_t maxPacketSize, double seconds) {
    AudioBufferSizes sizes;
    if (maxPacketSize == 0) return sizes;
    uint64_t byteSize;
    if (format.framesPerPacket != 0) {
        const double packetsForTime = format.sampleRate / format.framesPerPacket * seconds;
        byteSize = static_cast<uint64_t>(static_cast<double>(maxPacketSize) * packetsForTime);
    } else {
        byteSize = std::max<uint64_t>(kMaxAudioBufferBytes, maxPacketSize);
    }
    if (byteSize > kMaxAudioBufferBytes && byteSize > maxPacketSize) byteSize = kMaxAudioBufferBytes;
    else if (byteSize < kMinAudioBufferBytes) byteSize = kMinAudioBufferBytes;
    sizes.bufferByteSize = static_cast<uint32_t>(byteSize);
    sizes.numPacketsToRead = sizes.bufferByteSize / maxPacketSize;
    return sizes;
}

void AudioQueueObject::enableLevelMetering() {
    audioLevels_.assign(audioFormat_.channels, platform::media::ChannelLevel{});
    levelMetering_ = true;
}

void AudioQueueObject::getAudioLevels(float &averagePower, float &peakPower) {
    averagePower = peakPower = kSilenceDb;
    if (!levelMetering_ || !queueObject_) return;
    audioLevels_ = queueObject_->levels();
    if (audioLevels_.empty()) return;
    averagePower = audioLevels_[0].averagePower;
    peakPower = audioLevels_[0].peakPower;
}

std::unique_ptr<AudioPlayer> AudioPlayer::initWithURL(const std::string &path, platform::RunLoop &loop,
                                                      const platform::media::SpeakerSettings &settings,
                                                      std::string *error) {
    std::unique_ptr<AudioPlayer> player(new AudioPlayer);
    player->audioFileURL_ = path;
    if (!player->openPlaybackFile(path, error)) return nullptr;
    if (!player->setupPlaybackAudioQueueObject(loop, settings, error)) return nullptr;
    player->donePlayingFile_ = false;
    player->audioPlayerShouldStopImmediately_ = false;
    return player;
}

AudioPlayer::~AudioPlayer() {
    // The output goes first: after it no handler can reach this player.
    queueObject_.reset();
}

bool AudioPlayer::openPlaybackFile(const std::string &path, std::string *error) {
    audioFileID_ = AudioFile::open(path, error);
    if (!audioFileID_) return false;
    audioFormat_ = audioFileID_->format();
    // A bound of 0 would give no packet count; a rate or channel count of 0
    // no output. Refused here rather than played as silence or divided by.
    if (audioFormat_.maxPacketSize == 0) {
        if (error) *error = path + ": the packet size bound is 0";
        return false;
    }
    if (!(audioFormat_.sampleRate > 0) || audioFormat_.channels == 0) {
        if (error) *error = path + (audioFormat_.channels == 0 ? ": the channel count is 0" : ": the sample rate is 0");
        return false;
    }
    return true;
}

bool AudioPlayer::setupPlaybackAudioQueueObject(platform::RunLoop &loop,
                                                const platform::media::SpeakerSettings &settings, std::string *error) {
    queueObject_ = Speaker::create(loop, audioFormat_.sampleRate, audioFormat_.channels, settings, error);
    if (!queueObject_) return false;
    queueObject_->setBufferHandler([this](std::vector<int16_t> &&played) { playbackCallback(std::move(played)); });
    setGain(1.0f);
    enableLevelMetering();
    queueObject_->setRunningHandler([this](bool running) { propertyListenerCallback(running); });
    // Decoders keep what a magic cookie carries (codec set-up) themselves.
    return true;
}

void AudioPlayer::setGain(float gain) {
    gain_ = gain;
    if (queueObject_) queueObject_->setVolume(gain);
}

void AudioPlayer::setupAudioQueueBuffers() {
    const AudioBufferSizes sizes = calculateSizesFor(audioFormat_, audioFormat_.maxPacketSize, kAudioPlayerBufferSeconds);
    bufferByteSize_ = sizes.bufferByteSize;
    numPacketsToRead_ = std::max<uint32_t>(1, sizes.numPacketsToRead);
    if (audioFormat_.bytesPerPacket != 0 && audioFormat_.framesPerPacket != 0) packetDescriptions_.reset();
    else packetDescriptions_.emplace(numPacketsToRead_);
    for (int i = 0; i < kNumberAudioPlayerBuffers; ++i) {
        ++buffersAllocated_;
        std::vector<int16_t> buffer;
        buffer.reserve(bufferByteSize_ / sizeof(int16_t));
        playbackCallback(std::move(buffer));
        if (donePlayingFile_) break;
    }
}

void AudioPlayer::play() {
    if (stopped_ || !queueObject_) return;
    setupAudioQueueBuffers();
    // Also after a stop that priming ran into (a file shorter than three
    // buffers): the output then plays what was queued and stops by itself.
    queueObject_->start();
}

void AudioPlayer::pause() {
    if (queueObject_) queueObject_->pause();
}

void AudioPlayer::resume() {
    if (queueObject_) queueObject_->start();
}

void AudioPlayer::stop() {
    if (stopped_) return;
    stopped_ = true;
    // The output hands no buffer back after its stop, and this runs on the
    // loop that refills, so the file is never read after it is closed.
    audioFileID_.reset();
    if (queueObject_) queueObject_->stop(audioPlayerShouldStopImmediately_);
}

void AudioPlayer::playbackCallback(std::vector<int16_t> &&buffer) {
    if (donePlayingFile_ || stopped_ || !audioFileID_) return;
    buffer.clear();
    const uint32_t channels = audioFormat_.channels;
    const size_t packets = audioFileID_->readPackets(startingPacketNumber_, numPacketsToRead_, buffer);
    if (packets > 0) {
        if (packetDescriptions_) {
            const uint32_t perPacket = audioFormat_.framesPerPacket ? audioFormat_.framesPerPacket : 1;
            const size_t frames = buffer.size() / channels;
            for (size_t k = 0; k < packets && k < packetDescriptions_->size(); ++k) {
                auto &d = (*packetDescriptions_)[k];
                const size_t first = k * perPacket;
                const size_t count = first < frames ? std::min<size_t>(perPacket, frames - first) : 0;
                d.mStartOffset = static_cast<int64_t>(first * channels * sizeof(int16_t));
                d.mVariableFramesInPacket = static_cast<uint32_t>(count);
                d.mDataByteSize = static_cast<uint32_t>(count * channels * sizeof(int16_t));
            }
        }
        ++buffersEnqueued_;
        queueObject_->enqueue(std::move(buffer));
        incrementStartingPacketNumberBy(static_cast<int64_t>(packets));
        return;
    }
    // The end of the data, or a read error, which ends it the same way.
    donePlayingFile_ = true;
    if (!audioPlayerShouldStopImmediately_) stop();
}

void AudioPlayer::propertyListenerCallback(bool running) {
    reportedRunning_ = running;
    // The delegate may let go of this player from here; nothing of it is
    // touched afterwards.
    if (notificationDelegate_) notificationDelegate_->updateUserInterfaceOnAudioQueueStateChange(*this);
}

} // namespace tarn

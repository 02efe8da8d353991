#include "Classes/Audio/TakePlayer.h"

#include <algorithm>

namespace tarn {

using platform::media::AudioFile;
using platform::media::ChannelLevel;
using platform::media::Speaker;

namespace {
constexpr int kQueuedBuffers = 3;
constexpr double kBufferSeconds = 0.25;
} // namespace

std::unique_ptr<TakePlayer> TakePlayer::create(platform::RunLoop &loop, const std::string &path,
                                               const platform::media::SpeakerSettings &settings, std::string *error) {
    auto file = AudioFile::open(path, error);
    if (!file) return nullptr;
    const auto &format = file->format();
    auto speaker = Speaker::create(loop, format.sampleRate, format.channels, settings, error);
    if (!speaker) return nullptr;
    std::unique_ptr<TakePlayer> player(new TakePlayer(loop));
    player->framesPerBuffer_ = std::max<size_t>(1, static_cast<size_t>(format.sampleRate * kBufferSeconds));
    player->file_ = std::move(file);
    player->speaker_ = std::move(speaker);
    TakePlayer *self = player.get();
    // The speaker calls back on the loop and never after its stop, which the
    // destructor makes before anything goes.
    player->speaker_->setBufferHandler([self](std::vector<int16_t> &&played) { self->refill(std::move(played)); });
    player->speaker_->setRunningHandler([self](bool running) { self->runningChanged(running); });
    for (int i = 0; i < kQueuedBuffers && !player->drained_; ++i) player->refill({});
    return player;
}

TakePlayer::~TakePlayer() {
    handOffs_.cancel();
    stop();
}

void TakePlayer::refill(std::vector<int16_t> &&buffer) {
    if (drained_ || stopped_) return;
    buffer.clear();
    if (file_->readFrames(framesPerBuffer_, buffer) > 0) {
        speaker_->enqueue(std::move(buffer));
        return;
    }
    drained_ = true;
    // What is queued still plays; the speaker reports the end after it.
    speaker_->stop(false);
}

void TakePlayer::runningChanged(bool running) {
    if (running || stopped_ || !drained_) return;
    // Reported from the loop, not from inside the speaker's own call, since
    // the handler is free to destroy this player and its speaker.
    loop_.post(handOffs_, [this] {
        if (stopped_) return;
        stopped_ = true;
        if (auto finish = std::move(finish_)) finish(true);
    });
}

void TakePlayer::play() {
    if (stopped_) return;
    speaker_->start();
}

void TakePlayer::pause() {
    if (stopped_) return;
    speaker_->pause();
}

void TakePlayer::stop() {
    if (stopped_) return;
    stopped_ = true;
    speaker_->stop(true);
}

bool TakePlayer::isPlaying() const { return !stopped_ && speaker_->isRunning() && !speaker_->isPaused(); }

double TakePlayer::currentTime() const {
    return static_cast<double>(speaker_->framesPlayed()) / speaker_->sampleRate();
}

ChannelLevel TakePlayer::levels() const {
    auto levels = speaker_->levels();
    return levels.empty() ? ChannelLevel{} : levels[0];
}

} // namespace tarn

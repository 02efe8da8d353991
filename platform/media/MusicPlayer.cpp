/*
 * Plays a queue of media items through a Speaker, one file at a time. queue_ keeps the items as
 * given, order_ is a permutation of its indexes and position_ points into order_, so shuffling
 * leaves the queue alone. play opens the current item; the speaker then hands played buffers back
 * to refill until the file runs out, and its last running report reaches outputStopped, which
 * moves on to the next item. setCurrent and setState post the notifications.
 */
#include "platform/media/MusicPlayer.h"

#include "platform/core/NotificationCenter.h"

#include <algorithm>
#include <numeric>
#include <random>

namespace platform::media {

namespace {

// Half a second of sound a buffer, three in flight.
constexpr int kBuffers = 3;

// One engine serves all players, seeded on first use with four values from the random device.
std::mt19937_64 &orderGenerator() {
    static std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return engine;
}

} // namespace

MusicPlayer::MusicPlayer(RunLoop &loop, SpeakerSettings settings) : loop_(loop), settings_(std::move(settings)) {}

MusicPlayer::~MusicPlayer() { closeOutput(); }

void MusicPlayer::setState(MusicPlaybackState state) {
    // Going from one item to the next while Playing is no change of state, so it posts nothing.
    if (state_ == state) return;
    state_ = state;
    if (notifying_) NotificationCenter::defaultCenter().post(kMusicPlayerPlaybackStateDidChangeNotification);
}

void MusicPlayer::setCurrent(std::optional<size_t> position) {
    const auto before = nowPlayingItem();
    position_ = position;
    // Items are compared, not positions: a step between two equal entries of the queue posts
    // nothing.
    if (notifying_ && nowPlayingItem() != before)
        NotificationCenter::defaultCenter().post(kMusicPlayerNowPlayingItemDidChangeNotification);
}

void MusicPlayer::makeOrder() {
    order_.resize(queue_.size());
    std::iota(order_.begin(), order_.end(), size_t{0});
    if (shuffle_ != MusicShuffleMode::Songs && shuffle_ != MusicShuffleMode::Albums) return;
    // The item now playing stays first; the rest follow in random order.
    std::optional<size_t> playing = position_ ? std::optional<size_t>(order_[*position_]) : std::nullopt;
    std::shuffle(order_.begin(), order_.end(), orderGenerator());
    if (playing) {
        auto at = std::find(order_.begin(), order_.end(), *playing);
        // Moves the playing index to the front and shifts those before it back by one: 3,0,2,1
        // with 2 playing becomes 2,3,0,1.
        std::rotate(order_.begin(), at, at + 1);
    }
}

std::optional<MediaItem> MusicPlayer::nowPlayingItem() const {
    if (!position_ || *position_ >= order_.size()) return std::nullopt;
    return queue_[order_[*position_]];
}

void MusicPlayer::setQueueWithItems(std::vector<MediaItem> items) {
    closeOutput();
    queue_ = std::move(items);
    // The old position could lie past the end of a shorter queue, so it goes before makeOrder
    // reads it.
    position_.reset();
    makeOrder();
    setCurrent(std::nullopt);
    setState(MusicPlaybackState::Stopped);
}

void MusicPlayer::setShuffleMode(MusicShuffleMode mode) {
    if (mode == shuffle_) return;
    // Taken before makeOrder overwrites order_, since position_ means nothing in the new order.
    // With order 2,4,0,1,3 and position 1, queue index 4 is playing; switching to Off moves the
    // position to 4.
    std::optional<size_t> playing = position_ ? std::optional<size_t>(order_[*position_]) : std::nullopt;
    shuffle_ = mode;
    makeOrder();
    if (playing) position_ = static_cast<size_t>(std::find(order_.begin(), order_.end(), *playing) - order_.begin());
}

void MusicPlayer::setNowPlayingItem(const MediaItem &item) {
    // Of several equal entries the first is taken.
    auto it = std::find(queue_.begin(), queue_.end(), item);
    if (it == queue_.end()) return;
    const size_t index = static_cast<size_t>(it - queue_.begin());
    const size_t at = static_cast<size_t>(std::find(order_.begin(), order_.end(), index) - order_.begin());
    const bool wasPlaying = state_ == MusicPlaybackState::Playing;
    closeOutput();
    setCurrent(at);
    if (wasPlaying) play();
    else if (state_ == MusicPlaybackState::Paused) openCurrent();
}

bool MusicPlayer::openCurrent() {
    closeOutput();
    auto item = nowPlayingItem();
    if (!item) return false;
    file_ = AudioFile::open(item->path);
    if (!file_) return false;
    speaker_ = Speaker::create(loop_, file_->format().sampleRate, file_->format().channels, settings_);
    if (!speaker_) {
        file_.reset();
        return false;
    }
    fileDone_ = false;
    speaker_->setBufferHandler([this](std::vector<int16_t> &&buffer) { refill(std::move(buffer)); });
    speaker_->setRunningHandler([this](bool running) {
        if (!running) outputStopped();
    });
    // Fills the speaker before it starts; a short file ends the loop early, once a read brings no
    // frames.
    for (int i = 0; i < kBuffers && !fileDone_; ++i) refill({});
    return true;
}

void MusicPlayer::closeOutput() {
    // The running report this may post finds the speaker gone when the loop gets to it, so
    // outputStopped is not called and a manual stop or skip does not advance the queue by itself.
    if (speaker_) speaker_->stop(true);
    speaker_.reset();
    file_.reset();
}

void MusicPlayer::refill(std::vector<int16_t> &&buffer) {
    if (fileDone_ || !file_) return;
    buffer.clear();
    // Frames for half a second: 22050 at 44100 Hz, and at least one.
    const size_t frames = static_cast<size_t>(std::max(1.0, file_->format().sampleRate / 2));
    if (file_->readFrames(frames, buffer) > 0) {
        speaker_->enqueue(std::move(buffer));
        return;
    }
    fileDone_ = true;
    file_.reset();
    // Buffers still queued play out; the speaker reports its end after the last of them.
    speaker_->stop(false);
}

// The item has played to its end: the next one follows, or the queue ends.
void MusicPlayer::outputStopped() {
    if (state_ != MusicPlaybackState::Playing) return;
    // The speaker that reported is let go on the loop, after this call.
    std::shared_ptr<Speaker> done(std::move(speaker_));
    loop_.post([done] {});
    file_.reset();
    if (position_ && *position_ + 1 < order_.size()) {
        setCurrent(*position_ + 1);
        play();
        return;
    }
    setCurrent(std::nullopt);
    setState(MusicPlaybackState::Stopped);
}

void MusicPlayer::play() {
    if (queue_.empty()) return;
    if (!position_) setCurrent(0);
    // A paused speaker resumes where it left off. If a skip closed it while paused, the code below
    // opens the new item.
    if (state_ == MusicPlaybackState::Paused && speaker_) {
        speaker_->start();
        setState(MusicPlaybackState::Playing);
        return;
    }
    if (!speaker_ || fileDone_) {
        // Items that cannot be opened are passed over.
        while (!openCurrent()) {
            if (*position_ + 1 >= order_.size()) {
                setCurrent(std::nullopt);
                setState(MusicPlaybackState::Stopped);
                return;
            }
            setCurrent(*position_ + 1);
        }
    }
    speaker_->start();
    setState(MusicPlaybackState::Playing);
}

void MusicPlayer::pause() {
    if (state_ != MusicPlaybackState::Playing) return;
    if (speaker_) speaker_->pause();
    setState(MusicPlaybackState::Paused);
}

void MusicPlayer::stop() {
    // position_ is kept, so a later play starts the same item from its beginning.
    closeOutput();
    setState(MusicPlaybackState::Stopped);
}

void MusicPlayer::skipToNextItem() {
    if (!position_) return;
    const bool wasPlaying = state_ == MusicPlaybackState::Playing;
    closeOutput();
    if (*position_ + 1 >= order_.size()) {
        setCurrent(std::nullopt);
        setState(MusicPlaybackState::Stopped);
        return;
    }
    setCurrent(*position_ + 1);
    if (wasPlaying) play();
}

void MusicPlayer::skipToPreviousItem() {
    if (!position_) return;
    const bool wasPlaying = state_ == MusicPlaybackState::Playing;
    closeOutput();
    // At the first item the position stays, so that item starts over if it was playing.
    if (*position_ > 0) setCurrent(*position_ - 1);
    if (wasPlaying) play();
}

} // namespace platform::media

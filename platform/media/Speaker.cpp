/*
 * Plays queued sample buffers from a thread that writes to ALSA or, when no device opens, from run
 * loop timers that take its place. Both paths work on one Shared: enqueue and start feed it,
 * deviceLoop or pumpNull takes buffers off the queue, played updates the meters and the frame
 * count, and giveBack offers finished buffers for refilling. The flags started, paused, draining
 * and finished steer both paths, and finished is final. Handlers belong to the run loop, so the
 * device thread posts to it instead of calling them.
 */
#include "platform/media/Speaker.h"

#include "platform/media/AlsaPcm.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform::media {

// State shared by the speaker, the work it posts to the run loop (which
// holds it weakly, so work posted for a speaker that has gone does nothing)
// and the device thread. Fields under mutex unless marked run loop only.
struct Speaker::Shared {
    Shared(RunLoop &l, double r, uint32_t c) : loop(l), rate(r), channels(c) {}

    RunLoop &loop;
    const double rate;
    const uint32_t channels;
    // Gives posted work and timers their weak reference; create sets it before anything can be
    // posted.
    std::weak_ptr<Shared> self;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::vector<int16_t>> queue;
    bool started = false, paused = false, draining = false, finished = false;
    bool running = false;
    float volume = 1.0f;
    std::vector<ChannelLevel> levels;
    int64_t framesPlayed = 0;

    // Run loop only.
    bool reported = false;
    bool refills = true;
    BufferHandler onBuffer;
    RunningHandler onRunning;

    // The device and the thread that writes to it (none for the null sink).
    std::unique_ptr<AlsaPcm> pcm;
    std::thread thread;

    // Null sink, run loop only: the buffer being played, how far, and the
    // clock reading that frame 0 of the current stretch of playing fell on.
    std::vector<int16_t> current;
    size_t offset = 0;
    TimerId timer = 0;
    size_t chunk = 0;
    bool needAnchor = true;
    int64_t anchorMs = 0;
    int64_t anchorFrames = 0;

    // 50 ms of frames, 2205 at 44100 Hz, and at least 1 for very low rates.
    size_t periodFrames() const { return std::max<size_t>(1, static_cast<size_t>(rate / 20)); }

    // Called with mutex held. Each change is posted once; the run loop side
    // drops a report that repeats the state it last delivered.
    void setRunningLocked(bool value) {
        if (running == value) return;
        running = value;
        // Posted even when already on the run loop's thread, so the handler runs without mutex
        // held and may call back into the speaker.
        loop.post([weak = self, value] {
            auto s = weak.lock();
            if (!s || s->reported == value) return;
            s->reported = value;
            if (s->onRunning) s->onRunning(value);
        });
    }

    // Takes unscaled samples and applies the volume itself, so the meters follow it; at volume 2 a
    // sample of 20000 is limited to 32767. The lock covers reading the volume and storing the
    // results, not the work between.
    void played(const int16_t *pcmData, size_t frames) {
        std::vector<int16_t> scaled;
        float v;
        {
            std::lock_guard lock(mutex);
            v = volume;
        }
        if (v != 1.0f) {
            scaled.assign(pcmData, pcmData + frames * channels);
            for (auto &s : scaled) s = static_cast<int16_t>(std::clamp(std::lround(s * v), -32768L, 32767L));
            pcmData = scaled.data();
        }
        auto measured = measureLevels(pcmData, frames, channels);
        std::lock_guard lock(mutex);
        levels = std::move(measured);
        framesPlayed += static_cast<int64_t>(frames);
    }

    void giveBack(std::vector<int16_t> &&buffer) {
        // stop clears refills, so a buffer the device thread had already posted is dropped here.
        if (refills && onBuffer) onBuffer(std::move(buffer));
    }

    // --- null sink (run loop only) ---

    void pumpNull() {
        // A chunk is already being timed, so enqueue and start can call this at any moment without
        // starting a second one.
        if (timer) return;
        {
            std::lock_guard lock(mutex);
            if (!started || paused || finished) return;
            // After a pause current still holds the interrupted buffer, and playing goes on from
            // offset.
            if (current.empty()) {
                if (queue.empty()) {
                    if (draining) {
                        finished = true;
                        setRunningLocked(false);
                    }
                    needAnchor = true; // starved: the next buffer starts when it comes
                    return;
                }
                current = std::move(queue.front());
                queue.pop_front();
                offset = 0;
            }
        }
        int64_t now = loop.nowMs();
        if (needAnchor) {
            anchorMs = now;
            anchorFrames = 0;
            needAnchor = false;
        }
        chunk = std::min(periodFrames(), current.size() / channels - offset);
        // Counted from the anchor, not from the previous chunk, so rounding does not add up. At
        // 22050 Hz a hundred chunks of 1102 frames are due at 4998 ms, where rounding each up to
        // 50 ms would give 5000.
        int64_t due = anchorMs + static_cast<int64_t>(std::ceil(static_cast<double>(anchorFrames + chunk) * 1000.0 / rate));
        timer = loop.postAfter(due - now, [weak = self] {
            if (auto s = weak.lock()) s->nullChunkPlayed();
        });
    }

    void nullChunkPlayed() {
        // Cleared first, since pumpNull does nothing while it is set.
        timer = 0;
        played(current.data() + offset * channels, chunk);
        offset += chunk;
        anchorFrames += static_cast<int64_t>(chunk);
        if (offset >= current.size() / channels) {
            // Moved out and reset before giveBack, because the handler may enqueue, which calls
            // pumpNull and takes the next buffer into current. The pumpNull at the end then finds
            // the timer set and returns.
            std::vector<int16_t> done = std::move(current);
            current.clear();
            offset = 0;
            giveBack(std::move(done));
        }
        pumpNull();
    }

    // Pausing keeps what the clock says has played of the current chunk.
    void pauseNull() {
        if (!timer) return;
        loop.cancel(timer);
        timer = 0;
        // At 44100 Hz with 2205 frames already counted, a pause 70 ms after the anchor gives 3087
        // - 2205 = 882 frames of this chunk. The clamp covers a timer that is running late.
        int64_t elapsed = static_cast<int64_t>(static_cast<double>(loop.nowMs() - anchorMs) * rate / 1000.0) - anchorFrames;
        size_t part = static_cast<size_t>(std::clamp<int64_t>(elapsed, 0, static_cast<int64_t>(chunk)));
        if (part) {
            played(current.data() + offset * channels, part);
            offset += part;
        }
        // Time spent paused must not count as playing, so the next chunk takes a new anchor.
        needAnchor = true;
    }

    // --- device thread ---

    void deviceLoop() {
        std::vector<int16_t> buffer;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                // Waking with an empty queue and finished false means draining. Without draining,
                // a starved thread sleeps on and running stays true.
                wake.wait(lock, [&] { return finished || (started && !paused && (!queue.empty() || draining)); });
                if (finished) return;
                if (queue.empty()) {
                    // drain can block while the device plays what it holds, so the lock is let go.
                    // An immediate stop may come meanwhile, hence the second look at finished.
                    lock.unlock();
                    pcm->drain();
                    lock.lock();
                    if (!finished) {
                        finished = true;
                        setRunningLocked(false);
                    }
                    return;
                }
                buffer = std::move(queue.front());
                queue.pop_front();
            }
            size_t frames = buffer.size() / channels;
            // Short writes bound how long a pause, a stop or a new volume waits to be noticed.
            size_t period = std::min(pcm->periodFrames(), periodFrames());
            for (size_t off = 0; off < frames;) {
                {
                    std::unique_lock lock(mutex);
                    if (paused && !finished) {
                        pcm->pause(true);
                        wake.wait(lock, [&] { return !paused || finished; });
                        if (!finished) pcm->pause(false);
                    }
                    if (finished) return;
                }
                size_t n = std::min(period, frames - off);
                const int16_t *data = buffer.data() + off * channels;
                long written;
                {
                    float v;
                    {
                        std::lock_guard lock(mutex);
                        v = volume;
                    }
                    if (v != 1.0f) {
                        // Scaled in a copy: played needs the original samples, as it applies the
                        // volume again for the meters.
                        std::vector<int16_t> scaled(data, data + n * channels);
                        for (auto &s : scaled) s = static_cast<int16_t>(std::clamp(std::lround(s * v), -32768L, 32767L));
                        written = pcm->write(scaled.data(), n);
                    } else {
                        written = pcm->write(data, n);
                    }
                }
                if (written < 0) { // the device has gone: end as at the end of the data
                    std::lock_guard lock(mutex);
                    finished = true;
                    queue.clear();
                    setRunningLocked(false);
                    return;
                }
                played(data, n);
                off += n;
            }
            loop.post([weak = self, b = std::move(buffer)]() mutable {
                if (auto s = weak.lock()) s->giveBack(std::move(b));
            });
            buffer = {};
        }
    }
};

std::unique_ptr<Speaker> Speaker::create(RunLoop &loop, double sampleRate, uint32_t channels,
                                         const SpeakerSettings &settings, std::string *error) {
    // Written as a negation so that NaN is refused too.
    if (!(sampleRate > 0) || channels == 0) {
        if (error) *error = !(sampleRate > 0) ? "the sample rate is 0" : "the channel count is 0";
        return nullptr;
    }
    auto shared = std::make_shared<Shared>(loop, sampleRate, channels);
    shared->self = shared;
    shared->levels.resize(channels);
    std::unique_ptr<Speaker> speaker(new Speaker(shared));
    // A failed open does not fail create: pcm stays null, deviceError_ keeps the reason and the
    // null sink plays.
    shared->pcm = AlsaPcm::open(settings.device, AlsaPcm::Direction::Playback, static_cast<unsigned>(std::lround(sampleRate)),
                                channels, &speaker->deviceError_);
    if (shared->pcm) {
        speaker->usesDevice_ = true;
        speaker->deviceError_.clear();
        // Started once pcm is set, as deviceLoop uses it. The bare pointer holds because the
        // destructor joins the thread before letting go of Shared.
        shared->thread = std::thread([s = shared.get()] { s->deviceLoop(); });
    }
    return speaker;
}

Speaker::~Speaker() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->finished = true;
        shared_->queue.clear();
    }
    shared_->wake.notify_all();
    // Joined before the drop, since the thread may still be writing. After an immediate stop there
    // is nothing left to join.
    if (shared_->thread.joinable()) shared_->thread.join();
    if (shared_->pcm) shared_->pcm->drop();
    if (shared_->timer) shared_->loop.cancel(shared_->timer);
    shared_->onBuffer = nullptr;
    shared_->onRunning = nullptr;
}

void Speaker::setBufferHandler(BufferHandler handler) { shared_->onBuffer = std::move(handler); }

void Speaker::setRunningHandler(RunningHandler handler) { shared_->onRunning = std::move(handler); }

void Speaker::enqueue(std::vector<int16_t> pcm) {
    // Cuts off a trailing partial frame: 5 samples in stereo become 4.
    pcm.resize(pcm.size() / shared_->channels * shared_->channels);
    if (pcm.empty()) return;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->finished) return;
        shared_->queue.push_back(std::move(pcm));
    }
    shared_->wake.notify_all();
    if (!usesDevice_) shared_->pumpNull();
}

void Speaker::start() {
    {
        std::lock_guard lock(shared_->mutex);
        // A finished speaker cannot be started again. Resuming from pause finds running still
        // true, so it brings no new report.
        if (shared_->finished || (shared_->started && !shared_->paused)) return;
        shared_->started = true;
        shared_->paused = false;
        shared_->setRunningLocked(true);
    }
    shared_->wake.notify_all();
    if (!usesDevice_) shared_->pumpNull();
}

void Speaker::pause() {
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->started || shared_->paused || shared_->finished) return;
        // The device thread checks this before its next write, so it needs no wake.
        shared_->paused = true;
    }
    if (!usesDevice_) shared_->pauseNull();
}

void Speaker::stop(bool immediately) {
    // Touched on the run loop alone, as giveBack is, so it needs no lock.
    shared_->refills = false;
    if (!immediately) {
        {
            std::lock_guard lock(shared_->mutex);
            // The path that next finds the queue empty sets finished and reports the stop.
            shared_->draining = true;
        }
        shared_->wake.notify_all();
        if (!usesDevice_) shared_->pumpNull();
        return;
    }
    {
        std::lock_guard lock(shared_->mutex);
        shared_->finished = true;
        shared_->queue.clear();
        shared_->setRunningLocked(false);
    }
    shared_->wake.notify_all();
    if (shared_->thread.joinable()) shared_->thread.join();
    if (shared_->pcm) shared_->pcm->drop();
    if (shared_->timer) {
        shared_->loop.cancel(shared_->timer);
        shared_->timer = 0;
    }
    shared_->current.clear();
}

bool Speaker::isRunning() const {
    // Changes at once, ahead of the report to the running handler.
    std::lock_guard lock(shared_->mutex);
    return shared_->running;
}

bool Speaker::isPaused() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->paused;
}

void Speaker::setVolume(float volume) {
    std::lock_guard lock(shared_->mutex);
    // Negative values become 0. There is no upper limit; samples that grow too large are clamped
    // when scaled.
    shared_->volume = std::max(0.0f, volume);
}

float Speaker::volume() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->volume;
}

std::vector<ChannelLevel> Speaker::levels() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->levels;
}

int64_t Speaker::framesPlayed() const {
    // On a device, frames count once written, which can be ahead of what has been heard.
    std::lock_guard lock(shared_->mutex);
    return shared_->framesPlayed;
}

double Speaker::sampleRate() const { return shared_->rate; }

uint32_t Speaker::channels() const { return shared_->channels; }

} // namespace platform::media

/*
 * Feeds 16-bit samples to a handler from one of two sources, which Microphone::open picks by
 * trying the capture device before the file. The device source pulls from ALSA on a thread of its
 * own, so its handler runs there. The file source is driven by a repeating timer: the clock
 * decides how many frames are due, a resampler fills a queue from the file, and the due frames
 * leave from its front. Either one starts once, and its destructor stops it.
 */
#include "platform/media/Microphone.h"

#include "platform/media/AlsaPcm.h"
#include "platform/media/AudioFile.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace platform::media {

namespace {

// The capture thread alone reads from pcm_ while it runs; stopping_ is the only signal passed to
// it. The device's pace sets the pace of the handler's calls.
class DeviceMicrophone final : public Microphone {
public:
    explicit DeviceMicrophone(std::unique_ptr<AlsaPcm> pcm) : pcm_(std::move(pcm)) {}
    ~DeviceMicrophone() override { stop(); }

    void start(SampleHandler handler) override {
        if (started_) return;
        started_ = true;
        thread_ = std::thread([this, h = std::move(handler)] {
            // At least one frame, so a reported period of 0 still gives a buffer to read into.
            size_t period = std::max<size_t>(1, pcm_->periodFrames());
            std::vector<int16_t> buffer(period * pcm_->channels());
            while (!stopping_.load()) {
                long n = pcm_->read(buffer.data(), period);
                if (n <= 0) break; // the device has gone: the take ends there
                // Looked at again because stop() may have been called during the read; those
                // samples are dropped.
                if (stopping_.load()) break;
                h(buffer.data(), static_cast<size_t>(n));
            }
        });
    }

    // Joining comes before drop(), so the device is not touched by two threads at once, and no
    // handler call can follow the return. It must not be called from the handler, which would have
    // the thread join itself. A second call, as from the destructor, finds nothing to join.
    void stop() override {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
        pcm_->drop();
    }

    bool usesDevice() const override { return true; }

private:
    std::unique_ptr<AlsaPcm> pcm_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    bool started_ = false;
};

// Samples of the source file converted to the asked shape, then silence.
class FileMicrophone final : public Microphone {
public:
    FileMicrophone(RunLoop &loop, std::unique_ptr<AudioFile> file, SwrContext *swr, double rate, uint32_t channels)
        : loop_(loop), file_(std::move(file)), swr_(swr), rate_(rate), channels_(channels),
          alive_(std::make_shared<bool>(true)) {}
    // stop() may run a last tick that converts samples, so the converter is freed only after it.
    ~FileMicrophone() override {
        stop();
        swr_free(&swr_);
    }

    void start(SampleHandler handler) override {
        if (started_) return;
        started_ = true;
        handler_ = std::move(handler);
        startMs_ = loop_.nowMs();
        // The callback checks alive before it touches this, so a call that comes after stop() or
        // destruction does nothing.
        timer_ = loop_.scheduleRepeating(kTickMs, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock()) tick();
        });
    }

    // What the clock says has arrived by now still goes into the take.
    void stop() override {
        // Only a running timer earns the last tick, so a second stop() delivers nothing more.
        if (timer_) {
            tick();
            loop_.cancel(timer_);
        }
        timer_ = 0;
        alive_.reset();
        handler_ = nullptr;
    }

    bool usesDevice() const override { return false; }

private:
    static constexpr int64_t kTickMs = 50;

    // Counts frames from the start rather than from the last tick, so late ticks and rounding
    // don't add up to drift. At 44100 Hz, 50 ms makes 2205 frames due; if the next tick comes at
    // 120 ms, 5292 are due and 3087 are delivered.
    void tick() {
        int64_t due = static_cast<int64_t>(static_cast<double>(loop_.nowMs() - startMs_) * rate_ / 1000.0);
        size_t wanted = static_cast<size_t>(std::max<int64_t>(0, due - delivered_));
        if (wanted == 0 || !handler_) return;
        fill(wanted);
        std::vector<int16_t> out(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(wanted * channels_));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(wanted * channels_));
        delivered_ += static_cast<int64_t>(wanted);
        handler_(out.data(), wanted);
    }

    // Makes pending_ hold at least frames frames.
    void fill(size_t frames) {
        // Works in blocks of up to 1024 source frames, so pending_ often ends up with more than
        // was asked; the surplus waits for the next tick. Sizes here are in samples: 2205 stereo
        // frames need 4410.
        std::vector<int16_t> in;
        while (pending_.size() < frames * channels_) {
            in.clear();
            size_t got = ended_ ? 0 : file_->readFrames(1024, in);
            if (got == 0 && !ended_) ended_ = true;
            int room = swr_get_out_samples(swr_, static_cast<int>(got));
            if (room <= 0) {
                if (ended_) {
                    pending_.resize(frames * channels_, 0); // the file is over: silence
                    return;
                }
                continue;
            }
            size_t old = pending_.size();
            // Grown to the most the converter may give, then cut back to what it gave.
            pending_.resize(old + static_cast<size_t>(room) * channels_);
            uint8_t *out = reinterpret_cast<uint8_t *>(pending_.data() + old);
            const uint8_t *src = reinterpret_cast<const uint8_t *>(in.data());
            // A null source once the file is over drains the samples the resampler still holds;
            // silence is added only when that yields nothing.
            int n = swr_convert(swr_, &out, room, got ? &src : nullptr, static_cast<int>(got));
            pending_.resize(old + static_cast<size_t>(std::max(n, 0)) * channels_);
            if (ended_ && n <= 0) {
                pending_.resize(std::max(pending_.size(), frames * channels_), 0);
                return;
            }
        }
    }

    RunLoop &loop_;
    std::unique_ptr<AudioFile> file_;
    SwrContext *swr_;
    double rate_;
    uint32_t channels_;
    std::shared_ptr<bool> alive_;
    SampleHandler handler_;
    TimerId timer_ = 0;
    int64_t startMs_ = 0;
    // In frames, not samples; compared with the frames due by the clock.
    int64_t delivered_ = 0;
    std::vector<int16_t> pending_;
    bool ended_ = false;
    bool started_ = false;
};

// Both sides are interleaved 16-bit, so one buffer pointer each is enough for swr_convert. Returns
// null on failure; otherwise the caller owns the context.
SwrContext *makeConverter(const AudioFormat &in, double rate, uint32_t channels) {
    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, static_cast<int>(in.channels));
    av_channel_layout_default(&outLayout, static_cast<int>(channels));
    SwrContext *swr = nullptr;
    int rc = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, static_cast<int>(std::lround(rate)), &inLayout,
                                 AV_SAMPLE_FMT_S16, static_cast<int>(std::lround(in.sampleRate)), 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (rc < 0 || swr_init(swr) < 0) {
        swr_free(&swr);
        return nullptr;
    }
    return swr;
}

} // namespace

std::unique_ptr<Microphone> Microphone::open(RunLoop &loop, double sampleRate, uint32_t channels,
                                             const MicrophoneSettings &settings, std::string *error) {
    // Written as !(rate > 0) so that NaN is refused too.
    if (!(sampleRate > 0) || channels == 0) {
        if (error) *error = !(sampleRate > 0) ? "the sample rate is 0" : "the channel count is 0";
        return nullptr;
    }
    // Kept apart from error, which is written only when open() fails: a device that does not open
    // is no failure if the file can stand in.
    std::string deviceError;
    if (auto pcm = AlsaPcm::open(settings.device, AlsaPcm::Direction::Capture,
                                 static_cast<unsigned>(std::lround(sampleRate)), channels, &deviceError))
        return std::make_unique<DeviceMicrophone>(std::move(pcm));
    if (settings.sourceFile.empty()) {
        if (error) *error = "no microphone: " + deviceError + ", and no source file is configured";
        return nullptr;
    }
    std::string fileError;
    auto file = AudioFile::open(settings.sourceFile, &fileError);
    if (!file) {
        if (error) *error = "no microphone: " + deviceError + "; source file " + fileError;
        return nullptr;
    }
    SwrContext *swr = makeConverter(file->format(), sampleRate, channels);
    if (!swr) {
        if (error) *error = "no microphone: cannot convert the source file's samples";
        return nullptr;
    }
    // The microphone takes over swr and frees it; loop is held by reference and must outlive it.
    return std::make_unique<FileMicrophone>(loop, std::move(file), swr, sampleRate, channels);
}

} // namespace platform::media

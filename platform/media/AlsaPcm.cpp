/*
 * Opens an ALSA device for 16-bit interleaved sound and moves whole frames to or from it with
 * blocking calls. A stream is configured completely before an object is made around it, and the
 * object closes it when destroyed. Transfers try to recover from an underrun, overrun or suspend
 * and then carry on with the frames still left.
 */
#include "platform/media/AlsaPcm.h"

#include <alsa/asoundlib.h>

#include <cstdarg>
#include <mutex>

namespace platform::media {

namespace {

// alsa-lib prints its own complaints to stderr (no card, unknown device);
// the caller gets the reason as a value and decides what to say.
void quietAlsa(const char *, int, const char *, int, const char *, ...) {}

constexpr unsigned kLatencyUs = 200000;

} // namespace

std::unique_ptr<AlsaPcm> AlsaPcm::open(const std::string &device, Direction direction, unsigned rate,
                                       unsigned channels, std::string *error) {
    static std::once_flag quiet;
    // The handler is global to alsa-lib, so it is set once per process.
    std::call_once(quiet, [] { snd_lib_error_set_handler(quietAlsa); });
    auto fail = [&](const std::string &what, int rc) -> std::unique_ptr<AlsaPcm> {
        if (error) *error = "ALSA device \"" + device + "\": " + what + ": " + snd_strerror(rc);
        return nullptr;
    };
    if (device.empty()) {
        if (error) *error = "no ALSA device configured";
        return nullptr;
    }
    snd_pcm_t *pcm = nullptr;
    snd_pcm_stream_t stream = direction == Direction::Playback ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
    // Opened non-blocking so that a busy device fails at once instead of waiting for its user to
    // finish; blocking is restored next, since write and read rely on it.
    if (int rc = snd_pcm_open(&pcm, device.c_str(), stream, SND_PCM_NONBLOCK); rc < 0) return fail("cannot open", rc);
    if (int rc = snd_pcm_nonblock(pcm, 0); rc < 0) {
        snd_pcm_close(pcm);
        return fail("cannot block", rc);
    }
    // The 1 after rate lets alsa-lib resample when the hardware lacks that rate.
    if (int rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate, 1,
                                    kLatencyUs);
        rc < 0) {
        snd_pcm_close(pcm);
        return fail("unusable format", rc);
    }
    snd_pcm_uframes_t buffer = 0, period = 0;
    // Falls back to a twentieth of a second: 2400 frames at 48000 Hz. A rate below 20 would give
    // 0, so the constructor gets at least 1.
    if (snd_pcm_get_params(pcm, &buffer, &period) < 0 || period == 0) period = rate / 20;
    return std::unique_ptr<AlsaPcm>(new AlsaPcm(pcm, channels, period ? period : 1));
}

AlsaPcm::~AlsaPcm() { snd_pcm_close(pcm_); }

long AlsaPcm::write(const int16_t *pcm, size_t frames) {
    size_t done = 0;
    while (done < frames) {
        // Frames are counted, but the pointer moves in samples: after 100 stereo frames it is 200
        // samples on.
        snd_pcm_sframes_t n = snd_pcm_writei(pcm_, pcm + done * channels_, frames - done);
        if (n < 0) {
            n = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
            // What cannot be recovered returns as a negative ALSA code, and the frames already
            // written are not reported.
            if (n < 0) return static_cast<long>(n);
            continue;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

long AlsaPcm::read(int16_t *pcm, size_t frames) {
    size_t done = 0;
    while (done < frames) {
        snd_pcm_sframes_t n = snd_pcm_readi(pcm_, pcm + done * channels_, frames - done);
        if (n < 0) {
            n = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
            if (n < 0) return static_cast<long>(n);
            continue;
        }
        // No frames without an error ends the read early, so the result can be less than asked.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

void AlsaPcm::pause(bool on) {
    if (on == paused_) return;
    // Records what was asked, not what the device did, so a resume after a refused pause still
    // reaches the prepare call.
    paused_ = on;
    // Devices that cannot pause run dry instead; the next write recovers.
    if (snd_pcm_pause(pcm_, on ? 1 : 0) < 0 && !on) snd_pcm_prepare(pcm_);
}

// Blocks until the queued frames have played, whereas drop discards them at once.
void AlsaPcm::drain() { snd_pcm_drain(pcm_); }

void AlsaPcm::drop() { snd_pcm_drop(pcm_); }

} // namespace platform::media

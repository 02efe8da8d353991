#pragma once
// One ALSA PCM stream in interleaved signed 16-bit samples: opened without
// blocking (a busy or missing device fails at once), then used blocking by
// the one thread that moves the samples.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

typedef struct _snd_pcm snd_pcm_t;

namespace platform::media {

class AlsaPcm {
public:
    enum class Direction { Playback, Capture };
    // nullptr with the reason in *error when the device does not open or
    // takes neither the rate nor the channel count.
    static std::unique_ptr<AlsaPcm> open(const std::string &device, Direction direction, unsigned rate,
                                         unsigned channels, std::string *error);
    ~AlsaPcm();
    AlsaPcm(const AlsaPcm &) = delete;
    AlsaPcm &operator=(const AlsaPcm &) = delete;

    // Frames moved, recovering from an under- or overrun; negative errno on
    // an error that does not recover.
    long write(const int16_t *pcm, size_t frames);
    long read(int16_t *pcm, size_t frames);
    void pause(bool on);
    void drain();
    void drop();
    unsigned channels() const { return channels_; }
    size_t periodFrames() const { return periodFrames_; }

private:
    AlsaPcm(snd_pcm_t *pcm, unsigned channels, size_t periodFrames)
        : pcm_(pcm), channels_(channels), periodFrames_(periodFrames) {}
    snd_pcm_t *pcm_;
    unsigned channels_;
    size_t periodFrames_;
    bool paused_ = false;
};

} // namespace platform::media

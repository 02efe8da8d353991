#pragma once
// The microphone: interleaved signed 16-bit samples at the asked rate and
// channel count. It captures from ALSA when the configured device opens;
// otherwise it reads the configured source file at real pace on the run
// loop's clock (converted to the asked rate and channels), and gives silence
// once the file has ended, as a quiet room would. With neither there is no
// microphone.
//
// Samples arrive on the capture thread (device) or on the run loop (file), in
// pieces of about a twentieth of a second. After stop() returns none arrive.

#include "platform/core/RunLoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::media {

struct MicrophoneSettings {
    std::string device = "default"; // an ALSA PCM name; empty: never the device
    std::string sourceFile;         // read when the device does not open
};

class Microphone {
public:
    using SampleHandler = std::function<void(const int16_t *pcm, size_t frames)>;

    static std::unique_ptr<Microphone> open(RunLoop &loop, double sampleRate, uint32_t channels,
                                            const MicrophoneSettings &settings, std::string *error = nullptr);
    virtual ~Microphone() = default;
    Microphone(const Microphone &) = delete;
    Microphone &operator=(const Microphone &) = delete;

    // Called on the run loop's thread. A microphone starts once.
    virtual void start(SampleHandler handler) = 0;
    virtual void stop() = 0;
    virtual bool usesDevice() const = 0;

protected:
    Microphone() = default;
};

} // namespace platform::media

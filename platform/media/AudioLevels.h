#pragma once
// Level meters computed from the samples themselves: average (RMS) and peak
// power of each channel in decibels relative to full scale, as the recorder's
// and player's meters show them. Silence reads kSilenceDb, not minus infinity.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::media {

inline constexpr float kSilenceDb = -160.0f;

struct ChannelLevel {
    float averagePower = kSilenceDb; // dB
    float peakPower = kSilenceDb;    // dB
};

// One entry per channel over frames of interleaved 16-bit samples; all
// kSilenceDb when frames is 0.
std::vector<ChannelLevel> measureLevels(const int16_t *pcm, size_t frames, uint32_t channels);

// 20 log10(amplitude / 32768), floored at kSilenceDb.
float decibelsOfAmplitude(double amplitude);

} // namespace platform::media

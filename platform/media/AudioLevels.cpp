/*
 * Scans interleaved samples one channel at a time for their sum of squares and largest magnitude,
 * then converts both to decibels.
 */
#include "platform/media/AudioLevels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace platform::media {

float decibelsOfAmplitude(double amplitude) {
    if (!(amplitude > 0)) return kSilenceDb;
    // 32768 gives 0 dB and 16384 about -6.02 dB.
    return std::max(kSilenceDb, static_cast<float>(20.0 * std::log10(amplitude / 32768.0)));
}

std::vector<ChannelLevel> measureLevels(const int16_t *pcm, size_t frames, uint32_t channels) {
    std::vector<ChannelLevel> levels(channels);
    if (frames == 0) return levels;
    for (uint32_t c = 0; c < channels; ++c) {
        double sumSquares = 0;
        int peak = 0;
        for (size_t i = 0; i < frames; ++i) {
            int s = pcm[i * channels + c];
            sumSquares += static_cast<double>(s) * s;
            // Taken as int, the magnitude of -32768 is 32768, which int16_t could not hold.
            peak = std::max(peak, std::abs(s));
        }
        levels[c].averagePower = decibelsOfAmplitude(std::sqrt(sumSquares / static_cast<double>(frames)));
        levels[c].peakPower = decibelsOfAmplitude(peak);
    }
    return levels;
}

} // namespace platform::media

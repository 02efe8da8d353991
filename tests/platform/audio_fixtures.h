#pragma once
// Sound files made in the test: tones written with libsndfile, MP3 through
// Debian's lame and M4A through its ffmpeg; and a small file player that
// drives the speaker the way an audio-queue player does (three buffers,
// refilled as each comes back, a stop once the file has no more).

#include "platform/media/AudioFile.h"
#include "platform/media/Speaker.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace audio_test {

using platform::media::AudioFile;
using platform::media::Speaker;

// A sample of a known pattern: every value is different from its
// neighbours, so a lost, doubled or shifted sample shows.
inline int16_t patternSample(int64_t frame, uint32_t channel) {
    return static_cast<int16_t>(((frame * 37 + channel * 11) % 20000) - 10000);
}

inline std::vector<int16_t> pattern(int64_t frames, uint32_t channels, int64_t from = 0) {
    std::vector<int16_t> pcm;
    pcm.reserve(static_cast<size_t>(frames) * channels);
    for (int64_t f = from; f < from + frames; ++f)
        for (uint32_t c = 0; c < channels; ++c) pcm.push_back(patternSample(f, c));
    return pcm;
}

// A square wave of the given amplitude, 100 Hz at the rate.
inline std::vector<int16_t> square(int64_t frames, uint32_t channels, int amplitude, int rate) {
    std::vector<int16_t> pcm;
    int half = rate / 200;
    for (int64_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c)
            pcm.push_back(static_cast<int16_t>((f / half) % 2 ? -amplitude : amplitude));
    return pcm;
}

inline void writeSound(const std::string &path, int format, int rate, int channels, const std::vector<int16_t> &pcm) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(sf_writef_short(sf, pcm.data(), static_cast<sf_count_t>(pcm.size() / channels)),
              static_cast<sf_count_t>(pcm.size() / channels));
    sf_close(sf);
}

// A sine tone, which the lossy encoders keep close to its length.
inline std::vector<int16_t> sine(int64_t frames, uint32_t channels, int rate) {
    std::vector<int16_t> pcm;
    for (int64_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c)
            pcm.push_back(static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(f) / rate)));
    return pcm;
}

inline bool haveCommand(const std::string &name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

inline bool encodeMp3(const std::string &wav, const std::string &mp3) {
    return run("lame --quiet -b 128 '" + wav + "' '" + mp3 + "'");
}

inline bool encodeM4a(const std::string &wav, const std::string &m4a) {
    return run("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + wav + "' -c:a aac -b:a 128k '" + m4a + "'");
}

// The player's loop over a speaker: reads packets into three rotating
// buffers and ends with a stop after the queued buffers once a read finds
// nothing, closing the file at that stop.
struct TestPlayer {
    std::unique_ptr<AudioFile> file;
    std::unique_ptr<Speaker> speaker;
    uint32_t packetsPerBuffer = 0;
    int64_t nextPacket = 0;
    int64_t framesRead = 0;
    bool done = false;
    int refills = 0;
    int refillsAfterClose = 0;
    std::vector<bool> reports;
    std::function<void(bool)> onReport;

    bool open(platform::RunLoop &loop, const std::string &path, const platform::media::SpeakerSettings &settings,
              std::string *error = nullptr) {
        file = AudioFile::open(path, error);
        if (!file) return false;
        const auto &f = file->format();
        speaker = Speaker::create(loop, f.sampleRate, f.channels, settings, error);
        if (!speaker) return false;
        // Half a second of packets a buffer, at least one.
        packetsPerBuffer = std::max<uint32_t>(
            1, static_cast<uint32_t>(f.sampleRate * 0.5 / (f.framesPerPacket ? f.framesPerPacket : 1)));
        speaker->setBufferHandler([this](std::vector<int16_t> &&buffer) { refill(std::move(buffer)); });
        speaker->setRunningHandler([this](bool running) {
            reports.push_back(running);
            if (onReport) onReport(running);
        });
        return true;
    }

    void play() {
        for (int i = 0; i < 3 && !done; ++i) refill({});
        speaker->start();
    }

    void refill(std::vector<int16_t> &&buffer) {
        ++refills;
        if (!file) {
            ++refillsAfterClose;
            return;
        }
        if (done) return;
        buffer.clear();
        size_t packets = file->readPackets(nextPacket, packetsPerBuffer, buffer);
        if (packets > 0) {
            nextPacket += static_cast<int64_t>(packets);
            framesRead += static_cast<int64_t>(buffer.size() / file->format().channels);
            speaker->enqueue(std::move(buffer));
            return;
        }
        done = true;
        stop(false);
    }

    void stop(bool immediately) {
        speaker->stop(immediately);
        file.reset();
    }
};

} // namespace audio_test

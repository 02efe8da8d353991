// A minute of MP3 and of M4A (made here from a tone with Debian's lame and
// ffmpeg) decoded and played to the null sink under a manual clock, so the
// figure is the CPU the decoding and the speaker's work take, not the minute
// itself. Prints CPU seconds per file and how many times faster than real
// time that is.

#include "platform/core/RunLoop.h"
#include "platform/media/AudioFile.h"
#include "platform/media/Speaker.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

using namespace platform;
using namespace platform::media;

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool writeTone(const std::string &path, int rate, int seconds) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sf) return false;
    std::vector<int16_t> pcm;
    for (int64_t f = 0; f < static_cast<int64_t>(rate) * seconds; ++f) {
        double t = static_cast<double>(f) / rate;
        pcm.push_back(static_cast<int16_t>(9000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 1330 * t)));
        pcm.push_back(static_cast<int16_t>(9000 * std::sin(2 * M_PI * 660 * t)));
    }
    bool ok = sf_writef_short(sf, pcm.data(), static_cast<sf_count_t>(pcm.size() / 2)) ==
              static_cast<sf_count_t>(pcm.size() / 2);
    sf_close(sf);
    return ok;
}

// Plays the file to its end as a player would (three half-second buffers,
// refilled as they come back); returns the frames played, -1 on failure.
int64_t playToEnd(const std::string &path) {
    auto clock = std::make_shared<ManualClock>();
    RunLoop loop(clock);
    std::string error;
    auto file = AudioFile::open(path, &error);
    if (!file) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return -1;
    }
    auto speaker = Speaker::create(loop, file->format().sampleRate, file->format().channels, SpeakerSettings{""});
    uint32_t perBuffer = std::max<uint32_t>(
        1, static_cast<uint32_t>(file->format().sampleRate * 0.5 / file->format().framesPerPacket));
    int64_t next = 0;
    bool ended = false, done = false;
    auto refill = [&](std::vector<int16_t> &&buffer) {
        if (done) return;
        buffer.clear();
        size_t n = file->readPackets(next, perBuffer, buffer);
        if (n == 0) {
            done = true;
            speaker->stop(false);
            return;
        }
        next += static_cast<int64_t>(n);
        speaker->enqueue(std::move(buffer));
    };
    speaker->setBufferHandler(refill);
    speaker->setRunningHandler([&](bool running) { ended = !running; });
    for (int i = 0; i < 3 && !done; ++i) refill({});
    speaker->start();
    while (!ended) loop.advance(1000);
    return speaker->framesPlayed();
}

} // namespace

int main() {
    auto dir = std::filesystem::temp_directory_path() / ("tarn-audio-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string wav = (dir / "tone.wav").string(), mp3 = (dir / "tone.mp3").string(), m4a = (dir / "tone.m4a").string();
    int rc = 0;
    if (!writeTone(wav, 44100, 60) ||
        std::system(("lame --quiet -b 192 '" + wav + "' '" + mp3 + "'").c_str()) != 0 ||
        std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + wav + "' -c:a aac -b:a 192k '" + m4a +
                     "'").c_str()) != 0) {
        std::fprintf(stderr, "cannot make the test files (lame and ffmpeg are needed)\n");
        rc = 1;
    } else {
        std::printf("%-28s %10s %10s %12s\n", "one minute, 44.1 kHz stereo", "frames", "CPU s", "x real time");
        for (auto [name, path] : {std::pair{"MP3 192 kbit/s (libsndfile)", mp3}, std::pair{"M4A AAC 192 kbit/s (libav)", m4a}}) {
            double before = cpuSeconds();
            int64_t frames = playToEnd(path);
            double cpu = cpuSeconds() - before;
            if (frames < 0) {
                rc = 1;
                continue;
            }
            std::printf("%-28s %10lld %10.3f %12.0f\n", name, static_cast<long long>(frames), cpu,
                        static_cast<double>(frames) / 44100.0 / cpu);
        }
    }
    std::filesystem::remove_all(dir);
    return rc;
}

// Sound through real ALSA with no sound card: a test configuration whose
// devices are ALSA's "file" plugin over its "null" device, so what the
// speaker plays lands in a file and what the microphone captures comes from
// one. The device threads hand buffers and state back to the run loop.

#include "audio_fixtures.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/Microphone.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace audio_test;
using platform::RunLoop;
using platform::media::AudioRecorder;
using platform::media::MicrophoneSettings;
using platform::media::SpeakerSettings;

namespace {

// Points ALSA at a configuration of our own for this process: a playback
// device writing raw samples to out.raw and a capture device reading them
// from in.raw.
struct AlsaFiles {
    // Members are initialised in the order they are declared, so dir has to stay first: both paths
    // below are built from it.
    TempDir dir;
    std::string out = dir.file("out.raw"), in = dir.file("in.raw");

    AlsaFiles() {
        // Both devices sit on the null device, so no hardware is touched. The capture device has
        // two files: infile is where its samples are read from, while file is the plugin's output
        // side, sent to /dev/null.
        write_file(dir.file("asoundrc"),
                   "pcm.tarn_out {\n type file\n slave.pcm { type null }\n file \"" + out +
                       "\"\n format \"raw\"\n}\n"
                       "pcm.tarn_in {\n type file\n slave.pcm { type null }\n file \"/dev/null\"\n infile \"" +
                       in + "\"\n format \"raw\"\n}\n");
        // ALSA looks here for its configuration when a device is opened, so each test makes its
        // AlsaFiles before it opens a speaker or a microphone.
        setenv("ALSA_CONFIG_PATH", dir.file("asoundrc").c_str(), 1);
    }
    // The variable belongs to the whole process; left set, it would point later tests at this
    // test's directory.
    ~AlsaFiles() { unsetenv("ALSA_CONFIG_PATH"); }
};

// Two bytes a sample in the machine's own byte order, channels interleaved, which is how the raw
// files are compared and filled.
std::string bytesOf(const std::vector<int16_t> &pcm) {
    return std::string(reinterpret_cast<const char *>(pcm.data()), pcm.size() * sizeof(int16_t));
}

// Runs the loop on this thread until done() or a generous limit that only a
// hang reaches.
void runUntil(RunLoop &loop, const std::function<bool()> &done) {
    // The steady clock keeps the limit true even if the system's time is changed during the wait.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < limit) {
        // Each pass delivers what the device threads have posted to the loop; the short sleep then
        // leaves them time to post more without spinning here.
        loop.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Asked once more after the loop, so a condition that came true on the very last pass still
    // counts.
    ASSERT_TRUE(done()) << "gave up waiting";
}

} // namespace

TEST(AlsaSpeaker, PlaysTheExactSamplesOfTheFileToTheDevice) {
    AlsaFiles alsa;
    // The player reads 11025 frames a buffer at this rate, so 66273 frames make six full buffers
    // and a last one of 123. The short tail shows a device that drops or pads an incomplete
    // buffer.
    auto tone = pattern(22050 * 3 + 123, 2);
    writeSound(alsa.dir.file("t.aif"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 22050, 2, tone);
    RunLoop loop;
    TestPlayer player;
    std::string error;
    ASSERT_TRUE(player.open(loop, alsa.dir.file("t.aif"), SpeakerSettings{"tarn_out"}, &error)) << error;
    ASSERT_TRUE(player.speaker->usesDevice()) << player.speaker->deviceError();
    std::vector<bool> onLoopThread;
    // The report begins with the device thread's progress but has to arrive on the loop's thread;
    // the answer is noted inside the handler, where it holds.
    player.onReport = [&](bool) { onLoopThread.push_back(loop.isOwningThread()); };
    player.play();
    // Two reports are the start and the end.
    runUntil(loop, [&] { return player.reports.size() == 2; });
    EXPECT_EQ(player.reports, (std::vector<bool>{true, false}));
    EXPECT_EQ(onLoopThread, (std::vector<bool>{true, true}));
    EXPECT_EQ(player.speaker->framesPlayed(), 22050 * 3 + 123);
    EXPECT_EQ(player.refillsAfterClose, 0);
    // The speaker goes before out.raw is read, so that nothing is still writing to the file while
    // it is compared.
    player.speaker.reset();
    // Compared as a plain bool because a failed EXPECT_EQ would print both strings, about 265 KB
    // each; the message gives the sizes instead.
    EXPECT_TRUE(read_file(alsa.out) == bytesOf(tone)) << "the device got " << read_file(alsa.out).size()
                                                       << " bytes, not " << bytesOf(tone).size();
}

TEST(AlsaSpeaker, StopImmediatelyFromTheLoopWhileTheDeviceThreadWrites) {
    AlsaFiles alsa;
    // Thirty seconds are sixty buffers of half a second, so plenty is left to cut off when the
    // stop comes.
    writeSound(alsa.dir.file("t.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, pattern(44100 * 30, 2));
    RunLoop loop;
    TestPlayer player;
    ASSERT_TRUE(player.open(loop, alsa.dir.file("t.wav"), SpeakerSettings{"tarn_out"}));
    ASSERT_TRUE(player.speaker->usesDevice());
    player.play();
    // Priming accounts for three refills, so a count above four means at least two buffers have
    // come back from the device.
    runUntil(loop, [&] { return player.refills > 4; });
    player.stop(true);
    // Both counts are taken before the loop runs again. Anything the device thread had already
    // posted is delivered by the pass below and would change them.
    int refills = player.refills;
    int64_t played = player.speaker->framesPlayed();
    loop.runUntilIdle();
    EXPECT_EQ(player.reports, (std::vector<bool>{true, false}));
    EXPECT_EQ(player.refills, refills) << "a buffer came back after the stop";
    EXPECT_EQ(player.speaker->framesPlayed(), played);
    EXPECT_LT(played, 44100 * 30);
}

TEST(AlsaSpeaker, ManyPlayersEndEachWithOneReport) {
    AlsaFiles alsa;
    // 2666 frames fit in one buffer of 4000, so priming already meets the end of the file and asks
    // for a stop after the queue, before the speaker is started.
    writeSound(alsa.dir.file("t.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, pattern(8000 / 3, 1));
    RunLoop loop;
    for (int i = 0; i < 20; ++i) {
        TestPlayer player;
        ASSERT_TRUE(player.open(loop, alsa.dir.file("t.wav"), SpeakerSettings{"tarn_out"}));
        player.play();
        // Every other one is stopped at once, racing the device thread's end.
        if (i % 2) player.stop(true);
        runUntil(loop, [&] { return player.reports.size() == 2; });
        // One more pass after the second report, so that an end reported by both the stop and the
        // device thread would show as a third.
        loop.runUntilIdle();
        EXPECT_EQ(player.reports, (std::vector<bool>{true, false})) << i;
    }
}

TEST(AlsaMicrophone, RecordsTheKnownInputExactly) {
    AlsaFiles alsa;
    auto input = pattern(22050 * 2, 1);
    write_file(alsa.in, bytesOf(input));
    RunLoop loop;
    std::string error;
    auto recorder = AudioRecorder::create(loop, alsa.dir.file("take.aif"), MicrophoneSettings{"tarn_in", ""}, &error);
    ASSERT_TRUE(recorder) << error;
    ASSERT_TRUE(recorder->usesDevice());
    recorder->record();
    // Half of the two seconds of input is enough; the stop then falls while capture is still going
    // on.
    runUntil(loop, [&] { return recorder->framesRecorded() >= 22050; });
    recorder->stop();
    // Read after the stop, because the count can grow until then; the finished file must hold
    // exactly this many frames.
    int64_t frames = recorder->framesRecorded();

    SF_INFO info{};
    SNDFILE *sf = sf_open(alsa.dir.file("take.aif").c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.samplerate, 22050);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.frames, frames);
    std::vector<int16_t> pcm(static_cast<size_t>(info.frames));
    sf_readf_short(sf, pcm.data(), info.frames);
    sf_close(sf);
    // Capture may have run past the end of the input, so only the stretch the input covers is
    // compared. The wait above makes that at least one second.
    pcm.resize(std::min<size_t>(pcm.size(), input.size()));
    EXPECT_EQ(pcm, std::vector<int16_t>(input.begin(), input.begin() + static_cast<ptrdiff_t>(pcm.size())));
}

TEST(AlsaMicrophone, StopWhileTheCaptureThreadDeliversLeavesNothingAfter) {
    AlsaFiles alsa;
    write_file(alsa.in, bytesOf(pattern(22050 * 20, 1)));
    RunLoop loop;
    // Atomic because the handler runs while this thread merely sleeps and never turns the loop, so
    // the samples come from another thread.
    std::atomic<int64_t> frames{0};
    std::atomic<bool> stopped{false}, lateSamples{false};
    auto mic = platform::media::Microphone::open(loop, 22050, 1, MicrophoneSettings{"tarn_in", ""});
    ASSERT_TRUE(mic);
    ASSERT_TRUE(mic->usesDevice());
    mic->start([&](const int16_t *, size_t n) {
        if (stopped.load()) lateSamples.store(true);
        frames += static_cast<int64_t>(n);
    });
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60); // only a hang reaches it
    while (frames.load() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(frames.load(), 0);
    mic->stop();
    // Set only once stop() has returned, so lateSamples catches a call that begins afterwards,
    // while atStop catches one that was still adding its frames.
    stopped.store(true);
    int64_t atStop = frames.load();
    // Time for a straggling delivery to show itself before the count is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(frames.load(), atStop);
    EXPECT_FALSE(lateSamples.load());
}

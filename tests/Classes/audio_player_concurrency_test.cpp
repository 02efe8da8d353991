// The file player on real ALSA (its "file" plugin over the "null" device, so
// no sound card is needed): the device thread plays while the loop refills,
// and the running-state answers reach the loop's thread, once per change,
// only for the current player.

#include "Classes/Audio/MusicControl.h"
#include "platform/core/Defaults.h"
#include "platform/core/NotificationCenter.h"
#include "tests/platform/audio_fixtures.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace audio_test;
using platform::RunLoop;
using platform::media::SpeakerSettings;
using namespace tarn;

namespace {

// Member order matters: out is built by calling dir, so dir is declared first. The destructor body
// unsets the variable before the folder itself goes.
struct AlsaOut {
    TempDir dir;
    std::string out = dir.file("out.raw");
    AlsaOut() {
        // The name tarn_out has to match the one the tests put in SpeakerSettings. The raw format
        // writes no header, so the file can be compared byte for byte with the samples.
        write_file(dir.file("asoundrc"), "pcm.tarn_out {\n type file\n slave.pcm { type null }\n file \"" + out +
                                             "\"\n format \"raw\"\n}\n");
        setenv("ALSA_CONFIG_PATH", dir.file("asoundrc").c_str(), 1);
    }
    ~AlsaOut() { unsetenv("ALSA_CONFIG_PATH"); }
};

// Polls in real time, because the device thread does not follow a manual clock. The 60 second
// limit turns a hang into a failure, and done() may be called many times, so it must have no side
// effects.
void runUntil(RunLoop &loop, const std::function<bool()> &done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < limit) {
        loop.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(done()) << "gave up waiting";
}

// threads[i] is the thread that delivered names[i]. The observers capture this, so the destructor
// has to remove them.
struct Heard {
    std::vector<std::string> names;
    std::vector<std::thread::id> threads;
    Heard() {
        auto &center = platform::NotificationCenter::defaultCenter();
        for (auto name : {kUpdateUserInterfaceOnAudioQueueStateStopNotification,
                          kUpdateUserInterfaceOnAudioQueueStatePlayNotification})
            center.addObserver(this, std::string(name), [this](const platform::Notification &n) {
                names.push_back(n.name);
                threads.push_back(std::this_thread::get_id());
            });
    }
    ~Heard() { platform::NotificationCenter::defaultCenter().removeObserver(this); }
};

} // namespace

TEST(FilePlayerOnAlsa, StateAnswersReachTheLoopOncePerChange) {
    AlsaOut alsa;
    platform::Defaults::standard().open(alsa.dir.file("defaults.json"));
    RunLoop loop;
    Heard heard;
    MusicControl music(loop, SpeakerSettings{"tarn_out"}, alsa.dir.file("library"));
    constexpr int64_t kFrames = 44100 / 2;
    auto pcm = pattern(kFrames, 2);
    writeSound(alsa.dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, pcm);

    // The second round uses the same MusicControl, which shows that a new player can start after
    // the last one was released.
    for (int round = 0; round < 2; ++round) {
        heard.names.clear();
        heard.threads.clear();
        music.playMusicFile(alsa.dir.file("a.wav"));
        ASSERT_NE(music.audioPlayer(), nullptr);
        ASSERT_TRUE(music.audioPlayer()->queueObject()->usesDevice()) << music.audioPlayer()->queueObject()->deviceError();
        // A null player marks the end. The loop then runs once more, so that a second report still
        // queued would show up in the exact comparison below.
        runUntil(loop, [&] { return music.audioPlayer() == nullptr; });
        loop.runUntilIdle();
        EXPECT_EQ(heard.names, (std::vector<std::string>{std::string(kUpdateUserInterfaceOnAudioQueueStateStopNotification),
                                                         std::string(kUpdateUserInterfaceOnAudioQueueStatePlayNotification)}));
        for (auto id : heard.threads) EXPECT_EQ(id, std::this_thread::get_id()) << "answered on the loop";
        // The device file starts anew with each player.
        std::string out = read_file(alsa.out);
        // 22,050 frames of two 16-bit channels make 88,200 bytes. Comparing inside EXPECT_TRUE
        // keeps a failure from printing them all.
        EXPECT_TRUE(out == std::string(reinterpret_cast<const char *>(pcm.data()), pcm.size() * sizeof(int16_t)))
            << "every sample once, in order (" << out.size() << " bytes)";
    }
}

TEST(FilePlayerOnAlsa, UserStopWhileTheDeviceThreadPlays) {
    AlsaOut alsa;
    platform::Defaults::standard().open(alsa.dir.file("defaults.json"));
    RunLoop loop;
    Heard heard;
    MusicControl music(loop, SpeakerSettings{"tarn_out"}, alsa.dir.file("library"));
    // Twenty seconds of sound far outlast the few milliseconds of a round, so the stop lands while
    // the device thread is still busy.
    writeSound(alsa.dir.file("long.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, pattern(20 * 44100, 2));
    for (int round = 0; round < 5; ++round) {
        music.playMusicFile(alsa.dir.file("long.wav"));
        ASSERT_NE(music.audioPlayer(), nullptr);
        loop.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        loop.runUntilIdle();
        music.stopMusicFile();
        EXPECT_EQ(music.audioPlayer(), nullptr);
    }
    loop.runUntilIdle();
    // Each round ends with the stop's own answer; a late report of a player
    // already let go is never heard.
    int stops = 0;
    // The names are not cleared between rounds, so this is the total of five stops. A late report
    // from a released player would push it above five.
    for (auto &n : heard.names) stops += n == std::string(kUpdateUserInterfaceOnAudioQueueStatePlayNotification);
    EXPECT_EQ(stops, 5);
}

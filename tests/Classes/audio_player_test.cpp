// The file player and the delegate's control of it: buffer sizes, files of
// every kind played to their end on the null sink under a manual clock with
// one end report, a user's stop, files that are refused, the shuffle.

#include "Classes/Audio/AudioPlayer.h"
#include "Classes/Audio/MusicControl.h"
#include "Classes/Media/Shuffle.h"
#include "platform/core/Defaults.h"
#include "platform/core/NotificationCenter.h"
#include "tests/platform/audio_fixtures.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <map>
#include <set>

using namespace audio_test;
using platform::ManualClock;
using platform::RunLoop;
using platform::media::AudioCodec;
using platform::media::AudioFormat;
using platform::media::SpeakerSettings;
using namespace tarn;

namespace {

const SpeakerSettings kNullSink{""};

struct ClockedLoop {
    // The clock is declared before the loop because the loop's initializer reads it. Time stands
    // still until a test calls advance.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RunLoop loop{clock};
};

// Counts the file player's two notifications, in order.
struct PlayStateLog {
    // The words follow the player's state, not the notification names: the Stop notification is
    // logged as "running" and the Play notification as "stopped".
    std::vector<std::string> seen;
    PlayStateLog() {
        auto &center = platform::NotificationCenter::defaultCenter();
        for (auto name : {kUpdateUserInterfaceOnAudioQueueStateStopNotification,
                          kUpdateUserInterfaceOnAudioQueueStatePlayNotification})
            center.addObserver(this, std::string(name),
                               [this](const platform::Notification &n) { seen.push_back(n.name == std::string(kUpdateUserInterfaceOnAudioQueueStateStopNotification) ? "running" : "stopped"); });
    }
    ~PlayStateLog() { platform::NotificationCenter::defaultCenter().removeObserver(this); }
};

// Members are destroyed in reverse order, so music goes first, while the log it reports to and the
// loop it was given still exist.
struct MusicFixture : TempDir {
    ClockedLoop l;
    PlayStateLog log;
    std::unique_ptr<MusicControl> music;
    MusicFixture() {
        // The defaults are opened before MusicControl is built, so whatever it reads from them
        // comes from this test's own folder.
        platform::Defaults::standard().open(file("defaults.json"));
        music = std::make_unique<MusicControl>(l.loop, kNullSink, file("library"));
    }
    // A tone of the given length in the given kind, made here.
    std::string make(const std::string &name, int64_t frames, int rate = 44100, int channels = 2) {
        std::string path = file(name);
        // The text after the last dot picks the kind: "tone.m4a" gives "m4a". Anything but aif,
        // wav or mp3 ends in the M4A encoder.
        std::string ext = name.substr(name.rfind('.') + 1);
        if (ext == "aif") writeSound(path, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, rate, channels, pattern(frames, channels));
        else if (ext == "wav") writeSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, channels, pattern(frames, channels));
        else {
            // The encoders take a file, so a WAV is written first under a second name, such as
            // tone.mp3.src.wav, beside the result.
            std::string wav = file(name + ".src.wav");
            writeSound(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, channels, sine(frames, channels, rate));
            bool ok = ext == "mp3" ? encodeMp3(wav, path) : encodeM4a(wav, path);
            EXPECT_TRUE(ok) << "encoding " << name;
        }
        return path;
    }
};

} // namespace

// ---- buffer sizes ---------------------------------------------------------

TEST(AudioBufferSizes, HalfASecondKeptBetweenTheBounds) {
    struct Row {
        const char *why;
        double rate;
        uint32_t framesPerPacket, maxPacket;
        // The packet count is the byte size divided by the packet bound, rounded down: 27,581 /
        // 1,441 gives 19, and 65,536 / 30,000 gives 2.
        uint32_t bytes, packets;
    } rows[] = {
        {"PCM 44.1 kHz 4-byte packets: 88,200 capped at 64 KiB", 44100, 1, 4, 0x10000, 16384},
        {"MP3 1,152 frames, bound 1,441: 27,581.64 truncated", 44100, 1152, 1441, 27581, 19},
        {"no frames per packet: 64 KiB", 44100, 0, 1000, 0x10000, 65},
        {"no frames per packet, a larger bound kept above 64 KiB", 44100, 0, 100000, 100000, 1},
        {"8 kHz mono PCM: 8,000 raised to 16 KiB", 8000, 1, 2, 0x4000, 8192},
        {"a big packet bound over a short half second: capped, fewer packets", 8000, 1152, 30000, 0x10000, 2},
    };
    for (const auto &r : rows) {
        AudioFormat f;
        f.sampleRate = r.rate;
        f.framesPerPacket = r.framesPerPacket;
        // The size is rate / frames per packet * seconds * packet bound, then kept in range. The
        // last row works out at 8,000 / 1,152 * 0.5 * 30,000, about 104,167 bytes, and is cut to
        // 65,536, while 100,000 stays because a buffer must hold at least one packet.
        auto sizes = calculateSizesFor(f, r.maxPacket, 0.5);
        EXPECT_EQ(sizes.bufferByteSize, r.bytes) << r.why;
        EXPECT_EQ(sizes.numPacketsToRead, r.packets) << r.why;
    }
    AudioFormat f;
    f.sampleRate = 44100;
    f.framesPerPacket = 1;
    // With a bound of 0 there is nothing to divide by, so both results are 0 rather than the 16
    // KiB minimum.
    auto none = calculateSizesFor(f, 0, 0.5);
    EXPECT_EQ(none.bufferByteSize, 0u) << "a bound of 0 sizes nothing";
    EXPECT_EQ(none.numPacketsToRead, 0u);
}

// ---- playing to the end -----------------------------------------------------

struct KindCase {
    const char *name;
    // The command the kind needs, or null when the fixture writes the file directly. A missing
    // command skips the case instead of failing it.
    const char *encoder;
    bool descriptions; // variable packets carry descriptions
    // Three codec packets of allowance: 3 * 1,152 = 3,456 frames for MP3, which is 78 ms at 44.1
    // kHz, and 3 * 1,024 = 3,072 frames for M4A, which is 69 ms.
    int64_t slack;     // frames a lossy encoder may add
};

class FilePlaysToItsEnd : public ::testing::TestWithParam<KindCase> {};

TEST_P(FilePlaysToItsEnd, ThroughTheDelegateWithOneEndReport) {
    const KindCase &c = GetParam();
    if (c.encoder && !haveCommand(c.encoder)) GTEST_SKIP() << c.encoder << " is not installed";
    MusicFixture m;
    constexpr int64_t kFrames = 5 * 44100;
    std::string path = m.make(std::string("tone.") + c.name, kFrames);

    m.music->playMusicFile(path);
    AudioPlayer *player = m.music->audioPlayer();
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->packetDescriptions().has_value(), c.descriptions);
    EXPECT_GE(player->bufferByteSize(), kMinAudioBufferBytes);
    // The buffers are filled inside playMusicFile, before the loop has run at all. The "running"
    // report, in contrast, needs the loop to turn.
    EXPECT_EQ(player->buffersEnqueued(), 3) << "three buffers primed";
    m.l.loop.runUntilIdle();
    EXPECT_EQ(m.log.seen, std::vector<std::string>{"running"});
    EXPECT_TRUE(player->isRunning());

    // Stops 200 ms short of the five seconds, so a player that reports its end when the last data
    // is read, not when it is heard, fails here.
    m.l.loop.advance(5000 - 200);
    EXPECT_EQ(m.log.seen, std::vector<std::string>{"running"}) << "ended early";
    EXPECT_NE(m.music->audioPlayer(), nullptr);
    // For MP3 this adds 200 + 78 + 100 = 378 ms, to 5,178 ms in all. The last 100 ms leave room
    // for the end report to pass through the loop.
    m.l.loop.advance(200 + c.slack * 1000 / 44100 + 100);
    EXPECT_EQ(m.log.seen, (std::vector<std::string>{"running", "stopped"}));
    // The raw pointer taken above must not be used from here on, since the player has been let go.
    EXPECT_EQ(m.music->audioPlayer(), nullptr) << "released at its end";
    m.l.loop.advance(3000);
    EXPECT_EQ(m.log.seen.size(), 2u) << "one end report";
}

// The last argument names each case after its kind. GoogleTest accepts only letters, digits and
// underscores there, so a new kind's name must keep to those.
INSTANTIATE_TEST_SUITE_P(Kinds, FilePlaysToItsEnd,
                         ::testing::Values(KindCase{"aif", nullptr, false, 0}, KindCase{"wav", nullptr, false, 0},
                                           KindCase{"mp3", "lame", true, 3 * 1152},
                                           KindCase{"m4a", "ffmpeg", true, 3 * 1024}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FilePlayer, FileShorterThanOneBufferPrimesOneAndStopsItself) {
    MusicFixture m;
    // 2,000 stereo 16-bit frames are 8,000 bytes, less than even the smallest buffer of 16 KiB.
    // The first read takes the whole file, so the done flag is set before the loop runs; the sound
    // itself lasts about 45 ms.
    std::string path = m.make("short.wav", 2000);
    m.music->playMusicFile(path);
    ASSERT_NE(m.music->audioPlayer(), nullptr);
    EXPECT_EQ(m.music->audioPlayer()->buffersEnqueued(), 1);
    EXPECT_TRUE(m.music->audioPlayer()->donePlayingFile());
    EXPECT_EQ(m.music->audioPlayer()->audioFileID(), nullptr) << "closed at the stop after the last read";
    m.l.loop.advance(200);
    EXPECT_EQ(m.log.seen, (std::vector<std::string>{"running", "stopped"}));
    EXPECT_EQ(m.music->audioPlayer(), nullptr);
}

TEST(FilePlayer, EmptyFileReportsRunningThenStopped) {
    MusicFixture m;
    // With no frames there is nothing to play, yet observers still get the pair of reports and the
    // player is released.
    std::string path = m.make("empty.wav", 0);
    m.music->playMusicFile(path);
    m.l.loop.advance(100);
    EXPECT_EQ(m.log.seen, (std::vector<std::string>{"running", "stopped"}));
    EXPECT_EQ(m.music->audioPlayer(), nullptr);
}

TEST(FilePlayer, UserStopEndsAtOnceAndNothingFollows) {
    MusicFixture m;
    std::string path = m.make("long.wav", 10 * 44100);
    m.music->playMusicFile(path);
    m.l.loop.advance(1000);
    ASSERT_EQ(m.log.seen, std::vector<std::string>{"running"});
    m.music->stopMusicFile();
    EXPECT_EQ(m.music->audioPlayer(), nullptr);
    EXPECT_EQ(m.log.seen, (std::vector<std::string>{"running", "stopped"})) << "heard before the stop returns";
    // Twenty seconds is more than the nine left in the file, so a refill or end report still
    // scheduled would have fired by now.
    m.l.loop.advance(20000);
    EXPECT_EQ(m.log.seen.size(), 2u) << "no refill or report after the stop";
    m.music->stopMusicFile(); // nothing plays: nothing happens
    EXPECT_EQ(m.log.seen.size(), 2u);
}

TEST(FilePlayer, StopImmediatelyDropsQueuedBuffers) {
    ClockedLoop l;
    TempDir dir;
    writeSound(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, pattern(10 * 44100, 2));
    // The player is made directly here, without MusicControl, so the test still owns it after the
    // stop and can look into its queue.
    auto player = AudioPlayer::initWithURL(dir.file("a.wav"), l.loop, kNullSink);
    ASSERT_NE(player, nullptr);
    player->play();
    l.loop.advance(300);
    int64_t before = player->queueObject()->framesPlayed();
    // The flag is set before stop() so that the stop drops what is queued instead of letting it
    // play out.
    player->setAudioPlayerShouldStopImmediately(true);
    player->stop();
    EXPECT_FALSE(player->queueObject()->isRunning());
    // Three buffers of 64 KiB hold 3 * 16,384 frames, about 1.1 seconds, so five seconds would
    // have played them had they been kept.
    l.loop.advance(5000);
    EXPECT_EQ(player->queueObject()->framesPlayed(), before) << "queued buffers are not played";
    EXPECT_EQ(player->audioFileID(), nullptr);
}

TEST(FilePlayer, SecondFileWhilePlayingKeepsTheFirst) {
    MusicFixture m;
    std::string a = m.make("a.wav", 3 * 44100), b = m.make("b.wav", 3 * 44100);
    m.music->playMusicFile(a);
    AudioPlayer *first = m.music->audioPlayer();
    m.music->playMusicFile(b);
    EXPECT_EQ(m.music->audioPlayer(), first);
    // The path is checked as well as the pointer, because a new player could have been placed at
    // the address of a released one.
    EXPECT_EQ(first->audioFileURL(), a);
}

TEST(FilePlayer, FilesThatCannotPlayAreRefused) {
    MusicFixture m;
    m.write("text.mp3", "this is not sound");
    m.write("empty.m4a", "");
    ::mkdir(m.file("folder.mp3").c_str(), 0755);
    struct Row {
        const char *name, *why;
    } rows[] = {
        {"missing.mp3", "nothing at the path"},
        {"text.mp3", "not audio"},
        {"empty.m4a", "no data"},
        {"folder.mp3", "not a regular file"},
    };
    for (const auto &r : rows) {
        // Each file is tried twice: through MusicControl, which must stay without a player, and
        // directly, where the error text can be read.
        m.music->playMusicFile(m.file(r.name));
        EXPECT_EQ(m.music->audioPlayer(), nullptr) << r.why;
        std::string error;
        EXPECT_EQ(AudioPlayer::initWithURL(m.file(r.name), m.l.loop, kNullSink, &error), nullptr) << r.why;
        EXPECT_FALSE(error.empty()) << r.why;
    }
    // The loop runs on for a second so that a report queued by a refused file would be heard.
    m.l.loop.advance(1000);
    EXPECT_TRUE(m.log.seen.empty());
}

TEST(FilePlayer, PauseHoldsTheClockAndResumeGoesOn) {
    MusicFixture m;
    std::string path = m.make("p.wav", 2 * 44100);
    m.music->playMusicFile(path);
    m.l.loop.advance(1000);
    m.music->interruptionBegan();
    EXPECT_TRUE(m.music->interruptedOnPlayback());
    // One second of two has played when the pause begins. Ten seconds pass without counting, then
    // 800 ms bring the sound to 1.8 seconds and 400 ms more take it past the end.
    m.l.loop.advance(10000);
    EXPECT_EQ(m.log.seen, std::vector<std::string>{"running"}) << "paused, not ended";
    m.music->interruptionEnded();
    EXPECT_FALSE(m.music->interruptedOnPlayback());
    m.l.loop.advance(800);
    EXPECT_EQ(m.log.seen, std::vector<std::string>{"running"});
    m.l.loop.advance(400);
    EXPECT_EQ(m.log.seen, (std::vector<std::string>{"running", "stopped"}));
}

TEST(FilePlayer, InterruptionWithNothingPlayingOnlyTogglesTheFlag) {
    MusicFixture m;
    m.music->interruptionBegan();
    EXPECT_TRUE(m.music->interruptedOnPlayback());
    m.music->interruptionEnded();
    EXPECT_FALSE(m.music->interruptedOnPlayback());
    // An end without a matching begin must leave the flag false, not flip it.
    m.music->interruptionEnded();
    EXPECT_FALSE(m.music->interruptedOnPlayback());
    EXPECT_TRUE(m.log.seen.empty());
}

TEST(FilePlayer, LevelsComeFromThePlayedSamples) {
    ClockedLoop l;
    TempDir dir;
    // A square wave at 16,384, half of full scale, has an absolute value that stays constant, so
    // average and peak agree: 20 * log10(0.5) = -6.02 dB.
    writeSound(dir.file("sq.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, square(44100, 1, 16384, 44100));
    auto player = AudioPlayer::initWithURL(dir.file("sq.wav"), l.loop, kNullSink);
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->audioLevels().size(), 1u);
    EXPECT_EQ(player->gain(), 1.0f);
    player->play();
    l.loop.advance(300);
    float average = 0, peak = 0;
    player->getAudioLevels(average, peak);
    EXPECT_NEAR(peak, -6.02f, 0.1f);
    EXPECT_NEAR(average, -6.02f, 0.1f);
}

// ---- the shuffle ------------------------------------------------------------

TEST(Shuffle, SmallListsAndTheReceiverStayAsTheyWere) {
    struct Row {
        std::vector<int> list;
        const char *why;
    } rows[] = {{{}, "empty"}, {{7}, "one element"}};
    for (const auto &r : rows) EXPECT_EQ(shuffle(r.list), r.list) << r.why;
    std::vector<int> list{1, 2, 3, 4, 5, 6, 7, 8};
    auto copy = list;
    auto shuffled = shuffle(list);
    EXPECT_EQ(list, copy) << "the receiver keeps its order";
    // The list was already ascending, so sorting the result and comparing it with the copy shows
    // that nothing was lost or doubled.
    std::sort(shuffled.begin(), shuffled.end());
    EXPECT_EQ(shuffled, copy) << "same elements";
    EXPECT_FALSE(randomObject(std::vector<int>{}).has_value());
}

TEST(Shuffle, AnInjectedSeedRepeatsAndTwoShufflesInARowDiffer) {
    // Twenty elements have 20! orders, so two equal shuffles in a row cannot reasonably be put
    // down to chance.
    std::vector<int> list(20);
    for (int i = 0; i < 20; ++i) list[static_cast<size_t>(i)] = i;
    seedShuffleGenerator(42);
    auto a = shuffle(list);
    auto b = shuffle(list);
    seedShuffleGenerator(42);
    EXPECT_EQ(shuffle(list), a) << "the same seed gives the same order";
    EXPECT_NE(a, b) << "no reseeding between shuffles (the old clock seed gave equal orders within a second)";
}

TEST(Shuffle, EveryOrderOfThreeIsEquallyLikely) {
    seedShuffleGenerator(7);
    std::map<std::vector<int>, int> counts;
    // The expected spread per order is sqrt(60,000 * 1/6 * 5/6), about 91, so a tolerance of 400
    // is more than four times that and still far below the 1,111 a biased swap would show. The
    // fixed seed makes the counts repeat.
    constexpr int kRuns = 60000;
    for (int i = 0; i < kRuns; ++i) ++counts[shuffle(std::vector<int>{0, 1, 2})];
    ASSERT_EQ(counts.size(), 6u);
    // Each of the six orders expects 10,000; a biased swap (j over the whole
    // list) gives some orders 8,889 and others 11,111.
    for (const auto &[order, n] : counts) EXPECT_NEAR(n, kRuns / 6, 400);
}

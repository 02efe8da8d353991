// Sound on the null sink under a manual clock: files of every kind play to
// their end in their true time with one end report; the recorder writes the
// microphone's stand-in source as AIFF; meters; files that are refused.

#include "audio_fixtures.h"
#include "platform/media/AudioLevels.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/AudioSettings.h"
#include "platform/media/Microphone.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

using namespace audio_test;
using platform::ManualClock;
using platform::RunLoop;
using platform::media::AudioCodec;
using platform::media::AudioRecorder;
using platform::media::ChannelLevel;
using platform::media::kSilenceDb;
using platform::media::measureLevels;
using platform::media::MicrophoneSettings;
using platform::media::SpeakerSettings;

namespace {

// Never a device: these tests hold on any machine, sound card or not.
const SpeakerSettings kNullSink{""};

// A loop whose time moves when a test advances it, so a minute of sound needs no minute of
// waiting. The clock must stay declared before the loop, which is built from it.
struct ClockedLoop {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RunLoop loop{clock};
};

// Binary mode keeps each byte as stored. A file that cannot be opened reads as an empty string.
std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The whole file decoded in pieces.
std::vector<int16_t> decodeAll(const std::string &path) {
    // A file that does not open gives no samples, which the callers' comparisons of length or
    // content then report.
    auto file = AudioFile::open(path);
    std::vector<int16_t> pcm;
    if (!file) return pcm;
    // Each call adds its frames to the end of pcm, and a return of zero marks the end of the file.
    while (file->readFrames(4096, pcm) > 0) {
    }
    return pcm;
}

} // namespace

// ---- playing files to their end -------------------------------------------

struct PlayCase {
    // Serves three ends: the file's extension, the choice of encoder and the suffix of the test's
    // name.
    const char *name;
    const char *encoder; // nullptr: written by libsndfile
    // Used when libsndfile writes the file itself; the encoded cases leave it 0, since their input
    // is always a 16-bit WAV.
    int sndFormat;
    AudioCodec codec;
    int64_t lengthSlack; // frames a lossy encoder may add or drop at the ends
};

class PlayToEnd : public ::testing::TestWithParam<PlayCase> {};

TEST_P(PlayToEnd, OneMinutePlaysInItsTimeWithOneEndReport) {
    const PlayCase &c = GetParam();
    if (c.encoder && !haveCommand(c.encoder)) GTEST_SKIP() << c.encoder << " is not installed";
    TempDir dir;
    constexpr int kRate = 44100;
    constexpr int64_t kFrames = 60LL * kRate;
    std::string wav = dir.file("tone.wav"), path = dir.file(std::string("tone.") + c.name);
    // The pattern proves exact samples but jumps too sharply for a lossy encoder, so those cases
    // get a sine.
    auto tone = c.encoder ? sine(kFrames, 2, kRate) : pattern(kFrames, 2);
    // With an encoder this writes its input, tone.wav, and the encoder then makes path; without
    // one it writes path directly.
    writeSound(c.encoder ? wav : path, c.encoder ? SF_FORMAT_WAV | SF_FORMAT_PCM_16 : c.sndFormat, kRate, 2, tone);
    if (std::string(c.name) == "mp3") {
        ASSERT_TRUE(encodeMp3(wav, path));
    } else if (std::string(c.name) == "m4a") {
        ASSERT_TRUE(encodeM4a(wav, path));
    }

    ClockedLoop l;
    TestPlayer player;
    std::string error;
    ASSERT_TRUE(player.open(l.loop, path, kNullSink, &error)) << error;
    // The format is checked before play() because the player closes its file as soon as a read
    // finds the end.
    const auto &format = player.file->format();
    EXPECT_EQ(format.codec, c.codec);
    EXPECT_EQ(format.sampleRate, kRate);
    EXPECT_EQ(format.channels, 2u);
    EXPECT_NEAR(static_cast<double>(format.frames), kFrames, static_cast<double>(c.lengthSlack));
    EXPECT_GT(format.maxPacketSize, 0u);
    EXPECT_FALSE(player.speaker->usesDevice());

    // Two samples make a frame here. The playing time is judged by what the file really decodes
    // to, since a lossy encoder may have changed the length.
    int64_t decoded = static_cast<int64_t>(decodeAll(path).size() / 2);
    EXPECT_NEAR(static_cast<double>(decoded), kFrames, static_cast<double>(c.lengthSlack));
    // For the exact formats this is 2646000 * 1000 / 44100 = 60000 ms; otherwise the division
    // drops part of a millisecond, which the 100 ms margins below absorb.
    int64_t lengthMs = decoded * 1000 / kRate;

    player.play();
    // The start is reported through the loop, so it takes a pass before the report can be seen,
    // though no time has to go by.
    l.loop.runUntilIdle();
    EXPECT_EQ(player.reports, std::vector<bool>{true});
    l.loop.advance(lengthMs - 100);
    EXPECT_EQ(player.reports, std::vector<bool>{true}) << "ended early";
    EXPECT_TRUE(player.speaker->isRunning());
    // From 100 ms before the end to 100 ms after it: the end has to fall inside this step.
    l.loop.advance(200);
    EXPECT_EQ(player.reports, (std::vector<bool>{true, false}));
    EXPECT_FALSE(player.speaker->isRunning());
    EXPECT_EQ(player.speaker->framesPlayed(), decoded);
    EXPECT_EQ(player.framesRead, decoded);
    EXPECT_EQ(player.refillsAfterClose, 0);
    // A second end report, from a late timer say, would have five more seconds to turn up.
    l.loop.advance(5000);
    EXPECT_EQ(player.reports.size(), 2u) << "one end report only";
}

// The slack is two codec packets: 2304 frames for MP3 and 2048 for AAC, about 50 ms at 44.1 kHz.
// The last argument names the tests, and gtest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Formats, PlayToEnd,
    ::testing::Values(PlayCase{"aif", nullptr, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, AudioCodec::LinearPcm, 0},
                      PlayCase{"wav", nullptr, SF_FORMAT_WAV | SF_FORMAT_PCM_16, AudioCodec::LinearPcm, 0},
                      PlayCase{"mp3", "lame", 0, AudioCodec::Mpeg, 2 * 1152},
                      PlayCase{"m4a", "ffmpeg", 0, AudioCodec::Aac, 2 * 1024}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Speaker, LinearPcmPlaysTheExactSamplesOfTheFile) {
    TempDir dir;
    auto tone = pattern(30000, 2);
    writeSound(dir.file("t.aif"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 22050, 2, tone);
    EXPECT_EQ(decodeAll(dir.file("t.aif")), tone);
    auto file = AudioFile::open(dir.file("t.aif"));
    ASSERT_TRUE(file);
    // One packet of linear PCM is one frame: two channels of two bytes make four.
    EXPECT_EQ(file->format().bytesPerPacket, 4u);
    EXPECT_EQ(file->format().framesPerPacket, 1u);
    EXPECT_EQ(file->format().maxPacketSize, 4u);
    EXPECT_EQ(file->format().bitsPerChannel, 16u);
    // Packets read out of order land where they belong.
    std::vector<int16_t> pcm;
    // The third argument of pattern() is the first frame, so the expected samples are those of
    // frames 20000 to 20099, whatever was read before.
    EXPECT_EQ(file->readPackets(20000, 100, pcm), 100u);
    EXPECT_EQ(pcm, pattern(100, 2, 20000));
    pcm.clear();
    EXPECT_EQ(file->readPackets(5, 3, pcm), 3u);
    EXPECT_EQ(pcm, pattern(3, 2, 5));
    pcm.clear();
    // Frames count from 0, so 29999 is the last of 30000: ten are asked for and one comes. A short
    // read is not an error.
    EXPECT_EQ(file->readPackets(29999, 10, pcm), 1u) << "only one frame is left";
}

TEST(Speaker, MpegAndAacReportTheirPacketShape) {
    if (!haveCommand("lame") || !haveCommand("ffmpeg")) GTEST_SKIP() << "lame or ffmpeg is not installed";
    TempDir dir;
    writeSound(dir.file("t.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, sine(44100, 1, 44100));
    ASSERT_TRUE(encodeMp3(dir.file("t.wav"), dir.file("t.mp3")));
    ASSERT_TRUE(encodeM4a(dir.file("t.wav"), dir.file("t.m4a")));
    struct Row {
        std::string file;
        // A range, because the MP3 bound can be worked out exactly (144 * 320000 / 44100 is 1044
        // whole bytes, plus one of padding) while the AAC one depends on what the encoder
        // produced.
        uint32_t framesPerPacket, maxPacketAtLeast, maxPacketAtMost;
    } rows[] = {
        {"t.mp3", 1152, 1045, 1045}, // the largest Layer III frame at 44.1 kHz: 320 kbit/s, padded
        {"t.m4a", 1024, 1, 768},     // the largest packet the MP4 index lists, within AAC's bound
    };
    for (const auto &r : rows) {
        auto file = AudioFile::open(dir.file(r.file));
        ASSERT_TRUE(file) << r.file;
        EXPECT_EQ(file->format().framesPerPacket, r.framesPerPacket) << r.file;
        // Zero stands for packets without a fixed size; readers then have to go by maxPacketSize.
        EXPECT_EQ(file->format().bytesPerPacket, 0u) << r.file << ": packets vary";
        EXPECT_GE(file->format().maxPacketSize, r.maxPacketAtLeast) << r.file;
        EXPECT_LE(file->format().maxPacketSize, r.maxPacketAtMost) << r.file;
        // A packet decodes to its frames.
        std::vector<int16_t> pcm;
        // Starting at packet 10 makes the decoder begin in the middle of the stream. The file is
        // mono, so two packets give 2 * 1152 = 2304 samples for MP3 and 2048 for AAC.
        EXPECT_EQ(file->readPackets(10, 2, pcm), 2u) << r.file;
        EXPECT_EQ(pcm.size(), 2u * r.framesPerPacket) << r.file;
    }
}

TEST(Speaker, AFileShorterThanOneBufferPlaysItThenReportsTheEnd) {
    TempDir dir;
    // 800 frames at 8000 Hz last 100 ms, while a buffer holds 4000 frames.
    writeSound(dir.file("short.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, pattern(800, 1));
    ClockedLoop l;
    TestPlayer player;
    ASSERT_TRUE(player.open(l.loop, dir.file("short.wav"), kNullSink));
    player.play();
    // The second priming read finds nothing, so stop(false) is called before start(). The queued
    // buffer must still be played in full.
    EXPECT_TRUE(player.done) << "priming found the end";
    // One millisecond before the end, so the next step of 1 ms pins the end report to its exact
    // time.
    l.loop.advance(99);
    EXPECT_EQ(player.reports, std::vector<bool>{true});
    l.loop.advance(1);
    EXPECT_EQ(player.reports, (std::vector<bool>{true, false}));
    EXPECT_EQ(player.speaker->framesPlayed(), 800);
}

TEST(Speaker, StopImmediatelyEndsAtOnceAndNothingComesBack) {
    TempDir dir;
    writeSound(dir.file("t.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, pattern(8000 * 20, 1));
    ClockedLoop l;
    TestPlayer player;
    ASSERT_TRUE(player.open(l.loop, dir.file("t.wav"), kNullSink));
    player.play();
    // One second at 8000 Hz is 8000 frames, exactly two of the player's 4000-frame buffers.
    l.loop.advance(1000);
    int64_t played = player.speaker->framesPlayed();
    EXPECT_EQ(played, 8000);
    int refills = player.refills;
    player.stop(true);
    EXPECT_FALSE(player.speaker->isRunning());
    // Longer than the whole 20 seconds of the file, so anything still queued or timed would have
    // run out by now.
    l.loop.advance(30000);
    EXPECT_EQ(player.reports, (std::vector<bool>{true, false}));
    EXPECT_EQ(player.speaker->framesPlayed(), played) << "queued buffers were not played";
    EXPECT_EQ(player.refills, refills);
    // A stopped speaker takes nothing more and does not start again.
    player.speaker->enqueue(pattern(100, 1));
    player.speaker->start();
    l.loop.advance(1000);
    EXPECT_EQ(player.reports.size(), 2u);
}

TEST(Speaker, StopBeforeTheLoopRunsReportsBothChangesInOrder) {
    ClockedLoop l;
    auto speaker = Speaker::create(l.loop, 8000, 1, kNullSink);
    std::vector<bool> reports;
    speaker->setRunningHandler([&](bool r) { reports.push_back(r); });
    speaker->enqueue(pattern(8000, 1));
    speaker->start();
    // Comes before the loop has had a pass, so neither change has been delivered yet. They must
    // not cancel out or merge: a listener still sees the start and then the end.
    speaker->stop(true);
    l.loop.runUntilIdle();
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
}

TEST(Speaker, PauseHoldsThePlaceAndResumeGoesOn) {
    ClockedLoop l;
    // At 1000 Hz a frame lasts one millisecond, so frames and milliseconds can be read as the same
    // number below.
    auto speaker = Speaker::create(l.loop, 1000, 1, kNullSink);
    std::vector<bool> reports;
    speaker->setRunningHandler([&](bool r) { reports.push_back(r); });
    speaker->enqueue(pattern(2000, 1));
    // Asks for the end once the queue is empty. Without it the speaker would go on running after
    // the 2000 frames and wait for more.
    speaker->stop(false);
    speaker->start();
    l.loop.advance(730);
    speaker->pause();
    EXPECT_EQ(speaker->framesPlayed(), 730) << "the part of the piece the clock has played";
    // Time spent paused must not count as played, however long it is.
    l.loop.advance(10000);
    EXPECT_EQ(speaker->framesPlayed(), 730);
    EXPECT_TRUE(speaker->isRunning()) << "a paused speaker still runs";
    speaker->start();
    // 730 + 1269 = 1999 frames, one short of the end; the next millisecond plays the last frame
    // and brings the report.
    l.loop.advance(1269);
    EXPECT_EQ(reports, std::vector<bool>{true});
    l.loop.advance(1);
    EXPECT_EQ(speaker->framesPlayed(), 2000);
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
}

TEST(Speaker, AStarvedSpeakerWaitsForTheNextBuffer) {
    ClockedLoop l;
    auto speaker = Speaker::create(l.loop, 1000, 1, kNullSink);
    int back = 0;
    speaker->setBufferHandler([&](std::vector<int16_t> &&) { ++back; });
    speaker->enqueue(pattern(100, 1));
    speaker->start();
    // The buffer lasts 100 ms, so the speaker then has nothing to play for 4900 ms. No stop was
    // asked for, so it keeps running.
    l.loop.advance(5000);
    EXPECT_EQ(back, 1);
    EXPECT_TRUE(speaker->isRunning());
    speaker->enqueue(pattern(100, 1));
    // If the new buffer were timed from the end of the first, it would be long over and back at
    // once; it has to take its own 100 ms from here.
    l.loop.advance(99);
    EXPECT_EQ(back, 1) << "the new buffer starts when it comes, not where the first ended";
    l.loop.advance(1);
    EXPECT_EQ(back, 2);
}

// Both values are divisors when frames are turned into time or samples into frames, so a zero is
// turned down at creation with a reason.
TEST(Speaker, RefusesARateOrChannelCountOfZero) {
    ClockedLoop l;
    std::string error;
    EXPECT_FALSE(Speaker::create(l.loop, 0, 2, kNullSink, &error));
    EXPECT_EQ(error, "the sample rate is 0");
    EXPECT_FALSE(Speaker::create(l.loop, 44100, 0, kNullSink, &error));
    EXPECT_EQ(error, "the channel count is 0");
}

TEST(Speaker, AnUnknownDeviceFallsBackToTheNullSink) {
    ClockedLoop l;
    // A device that cannot be opened is no reason to fail: the speaker is still made, and the
    // cause is kept in deviceError() with the device's name in it.
    auto speaker = Speaker::create(l.loop, 44100, 2, SpeakerSettings{"tarn_no_such_device"});
    ASSERT_TRUE(speaker);
    EXPECT_FALSE(speaker->usesDevice());
    EXPECT_NE(speaker->deviceError().find("tarn_no_such_device"), std::string::npos) << speaker->deviceError();
}

// ---- meters ----------------------------------------------------------------

struct MeterCase {
    const char *name;
    int amplitude;
    // In dB relative to full scale. The average and the peak of a square wave are equal, as each
    // sample has the same magnitude.
    float average, peak;
};

// The half-scale row is 20 log10(16384 / 32768) = -6.0206. Silence has no logarithm, so it is
// expected at the fixed floor kSilenceDb.
const MeterCase kMeterCases[] = {
    {"silence", 0, kSilenceDb, kSilenceDb},
    {"full-scale square", 32767, -0.0003f, -0.0003f}, // 20 log10(32767 / 32768)
    {"half-scale square", 16384, -6.0206f, -6.0206f},
};

TEST(Meters, ComputedFromTheSamples) {
    for (const auto &c : kMeterCases) {
        auto pcm = square(4410, 2, c.amplitude, 44100);
        // The length is given in frames, not samples: 4410 frames of two channels are 8820 values,
        // and one level comes back for each channel.
        auto levels = measureLevels(pcm.data(), 4410, 2);
        ASSERT_EQ(levels.size(), 2u);
        for (const auto &l : levels) {
            EXPECT_NEAR(l.averagePower, c.average, 0.001) << c.name;
            EXPECT_NEAR(l.peakPower, c.peak, 0.001) << c.name;
        }
    }
    // No frames at all still give one level for the channel, at the floor, and the null pointer is
    // not read.
    auto none = measureLevels(nullptr, 0, 1);
    EXPECT_EQ(none[0].averagePower, kSilenceDb);
}

TEST(Meters, TheSpeakerMetersWhatItHasPlayed) {
    for (const auto &c : kMeterCases) {
        ClockedLoop l;
        auto speaker = Speaker::create(l.loop, 8000, 1, kNullSink);
        speaker->enqueue(square(8000, 1, c.amplitude, 8000));
        speaker->start();
        // Halfway through the one-second buffer, so the meter is read while the speaker is
        // playing.
        l.loop.advance(500);
        auto levels = speaker->levels();
        ASSERT_EQ(levels.size(), 1u);
        EXPECT_NEAR(levels[0].averagePower, c.average, 0.001) << c.name;
        EXPECT_NEAR(levels[0].peakPower, c.peak, 0.001) << c.name;
    }
}

TEST(Meters, VolumeScalesWhatIsPlayedAndMetered) {
    ClockedLoop l;
    auto speaker = Speaker::create(l.loop, 8000, 1, kNullSink);
    speaker->setVolume(0.5f);
    speaker->enqueue(square(8000, 1, 32767, 8000));
    speaker->start();
    l.loop.advance(500);
    // Halving full scale takes off 6.02 dB: 20 log10(0.5 * 32767 / 32768) is about -6.021, within
    // the tolerance.
    EXPECT_NEAR(speaker->levels()[0].peakPower, -6.02, 0.01);
}

// ---- recorder ---------------------------------------------------------------

namespace {

// The microphone's stand-in: a source file and never a device.
MicrophoneSettings sourceOnly(const std::string &file) { return MicrophoneSettings{"", file}; }

struct ReadBack {
    SF_INFO info{};
    std::vector<int16_t> pcm;
    // Stays false when the file cannot be opened, which tells that apart from a valid file with no
    // frames.
    bool ok = false;
};

ReadBack readBack(const std::string &path) {
    ReadBack r;
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &r.info);
    if (!sf) return r;
    // libsndfile counts frames here, so the buffer needs room for frames times channels.
    r.pcm.resize(static_cast<size_t>(r.info.frames) * r.info.channels);
    sf_readf_short(sf, r.pcm.data(), r.info.frames);
    sf_close(sf);
    r.ok = true;
    return r;
}

// The first sample of the SSND chunk as stored: AIFF keeps big-endian.
int16_t firstStoredSample(const std::string &path) {
    std::string bytes = readAll(path);
    size_t at = bytes.find("SSND");
    // The first sample takes bytes 16 and 17 after the chunk's name, so 18 bytes must be there.
    if (at == std::string::npos || bytes.size() < at + 18) return 0;
    // "SSND", size, offset, block size, then the samples.
    auto hi = static_cast<uint8_t>(bytes[at + 16]), lo = static_cast<uint8_t>(bytes[at + 17]);
    // The bytes are made unsigned first, since a negative char would smear its sign over the high
    // byte. The pattern's first sample, -10000, is stored as D8 F0, and (0xD8 << 8) | 0xF0 gives
    // it back; a byte-swapped file would not.
    return static_cast<int16_t>((hi << 8) | lo);
}

} // namespace

TEST(Recorder, ATakeOfTheSourceReadsBackAsAiff22050MonoBigEndian) {
    TempDir dir;
    writeSound(dir.file("source.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, pattern(22050 * 3, 1));
    ClockedLoop l;
    std::string error;
    auto recorder = AudioRecorder::create(l.loop, dir.file("Recording.aif"), sourceOnly(dir.file("source.wav")), &error);
    ASSERT_TRUE(recorder) << error;
    EXPECT_FALSE(recorder->usesDevice());
    ASSERT_TRUE(recorder->record());
    // One second of a three-second source, so the take ends because of the stop and not for want
    // of input.
    l.loop.advance(1000);
    EXPECT_EQ(recorder->framesRecorded(), 22050);
    EXPECT_DOUBLE_EQ(recorder->currentTime(), 1.0);
    recorder->stop();
    EXPECT_FALSE(recorder->isRecording());

    ReadBack r = readBack(dir.file("Recording.aif"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.info.format, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    EXPECT_EQ(r.info.samplerate, 22050);
    EXPECT_EQ(r.info.channels, 1);
    EXPECT_EQ(r.pcm, pattern(22050, 1));
    EXPECT_EQ(firstStoredSample(dir.file("Recording.aif")), patternSample(0, 0));
    // The form type follows "FORM" and a four-byte size. It has to be plain AIFF and not the
    // compressed variant, AIFC.
    EXPECT_EQ(readAll(dir.file("Recording.aif")).substr(8, 4), "AIFF");
}

TEST(Recorder, TheFileIsAValidAiffWhereverTheTakeStops) {
    struct Row {
        const char *reason;
        bool record;
        int64_t ms;
        bool stop; // false: looked at while recording, then the recorder goes
        // Parts of a frame are dropped: 22050 * 333 / 1000 is 7342.65 and gives 7342, and 1250 ms
        // gives 27562.
        int64_t frames;
    } rows[] = {
        {"made, never recorded", false, 0, true, 0},
        {"stopped as it starts", true, 0, true, 0},
        {"stopped mid-way", true, 333, true, 22050 * 333 / 1000},
        {"looked at while recording", true, 1250, false, 22050 * 1250 / 1000},
        {"past the end of the source: silence follows", true, 2500, true, 22050 * 2500 / 1000},
    };
    for (const auto &row : rows) {
        TempDir dir;
        writeSound(dir.file("source.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, pattern(22050 * 2, 1));
        ClockedLoop l;
        auto recorder = AudioRecorder::create(l.loop, dir.file("take.aif"), sourceOnly(dir.file("source.wav")));
        ASSERT_TRUE(recorder) << row.reason;
        if (row.record) recorder->record();
        l.loop.advance(row.ms);
        if (row.stop) recorder->stop();
        // Read while the recorder still exists. In the row without a stop it is still recording,
        // so the header on disk must already match the samples written so far.
        ReadBack r = readBack(dir.file("take.aif"));
        ASSERT_TRUE(r.ok) << row.reason;
        EXPECT_EQ(r.info.frames, row.frames) << row.reason;
        // The source holds 44100 frames. For the 2500 ms row the take has 55125, so the pattern is
        // cut at 44100 and the last 11025 are expected to be zero.
        auto expected = pattern(std::min<int64_t>(row.frames, 22050 * 2), 1);
        expected.resize(static_cast<size_t>(row.frames), 0);
        EXPECT_EQ(r.pcm, expected) << row.reason;
        // Destroying the recorder, stopped or not, must leave the length of the file as it was.
        recorder.reset();
        EXPECT_EQ(readBack(dir.file("take.aif")).info.frames, row.frames) << row.reason << ": after the recorder went";
    }
}

TEST(Recorder, ANewTakeReplacesTheOld) {
    TempDir dir;
    writeSound(dir.file("source.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, pattern(22050, 1));
    ClockedLoop l;
    // The longer take comes first: 17640 frames and then 4410. Had the old file been kept or
    // merely overwritten from the start, its tail could show in the second count.
    for (int64_t ms : {800, 200}) {
        auto recorder = AudioRecorder::create(l.loop, dir.file("take.aif"), sourceOnly(dir.file("source.wav")));
        ASSERT_TRUE(recorder);
        recorder->record();
        l.loop.advance(ms);
        recorder->stop();
        EXPECT_EQ(readBack(dir.file("take.aif")).info.frames, 22050 * ms / 1000);
    }
}

TEST(Recorder, MetersFollowTheSource) {
    for (const auto &c : kMeterCases) {
        TempDir dir;
        writeSound(dir.file("source.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1,
                   square(22050, 1, c.amplitude, 22050));
        ClockedLoop l;
        auto recorder = AudioRecorder::create(l.loop, dir.file("take.aif"), sourceOnly(dir.file("source.wav")));
        ASSERT_TRUE(recorder);
        recorder->record();
        // Within the one-second source, so the meters see its samples and not the silence that
        // follows it.
        l.loop.advance(300);
        EXPECT_NEAR(recorder->levels().averagePower, c.average, 0.001) << c.name;
        EXPECT_NEAR(recorder->levels().peakPower, c.peak, 0.001) << c.name;
    }
}

TEST(Recorder, ASourceOfAnotherShapeIsConvertedToTheTakesFormat) {
    TempDir dir;
    // Twice the rate and twice the channels of a take. Both channels carry the same tone, so
    // mixing them down by average does not change its level.
    writeSound(dir.file("source.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, sine(44100 * 2, 2, 44100));
    ClockedLoop l;
    auto recorder = AudioRecorder::create(l.loop, dir.file("take.aif"), sourceOnly(dir.file("source.wav")));
    ASSERT_TRUE(recorder);
    recorder->record();
    l.loop.advance(1000);
    recorder->stop();
    ReadBack r = readBack(dir.file("take.aif"));
    EXPECT_EQ(r.info.samplerate, 22050);
    EXPECT_EQ(r.info.channels, 1);
    EXPECT_EQ(r.info.frames, 22050);
    // The 440 Hz tone at 12000 survives the conversion: its peak is near.
    EXPECT_NEAR(measureLevels(r.pcm.data() + 2000, 10000, 1)[0].peakPower, 20 * std::log10(12000.0 / 32768), 0.5);
}

TEST(Recorder, CannotBeMadeWithoutAMicrophoneOrAFile) {
    TempDir dir;
    writeSound(dir.file("source.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, pattern(100, 1));
    write_file(dir.file("text.wav"), "not a sound");
    struct Row {
        const char *reason;
        std::string path;
        MicrophoneSettings mic;
        // A part of the message is enough, since the rest may carry paths.
        const char *error;
    } rows[] = {
        {"no device, no source", dir.file("a.aif"), {"", ""}, "no microphone"},
        {"source is not audio", dir.file("a.aif"), {"", dir.file("text.wav")}, "not an audio file"},
        {"folder missing", dir.file("none/a.aif"), {"", dir.file("source.wav")}, "No such file or directory"},
    };
    for (const auto &r : rows) {
        ClockedLoop l;
        std::string error;
        // The recorder opens both its microphone and its file at creation, so either failing gives
        // no recorder and a reason, rather than a take that fails later.
        EXPECT_FALSE(AudioRecorder::create(l.loop, r.path, r.mic, &error)) << r.reason;
        EXPECT_NE(error.find(r.error), std::string::npos) << r.reason << ": " << error;
    }
}

TEST(AudioSettings, DevicesAndSourceComeFromTheDefaults) {
    TempDir dir;
    // Nothing has been stored yet, so the first two checks see the fallback values.
    platform::Defaults defaults(dir.file("defaults.json"));
    EXPECT_EQ(platform::media::speakerSettings(defaults).device, "default");
    EXPECT_EQ(platform::media::microphoneSettings(defaults).device, "default");
    defaults.setString(platform::media::kOutputDeviceKey, "");
    defaults.setString(platform::media::kInputDeviceKey, "hw:1");
    defaults.setString(platform::media::kInputSourceFileKey, "/x/voice.wav");
    // Once a key is set, its stored value replaces the fallback, an empty one included: empty is a
    // choice and not a missing setting.
    EXPECT_EQ(platform::media::speakerSettings(defaults).device, "");
    EXPECT_EQ(platform::media::microphoneSettings(defaults).device, "hw:1");
    EXPECT_EQ(platform::media::microphoneSettings(defaults).sourceFile, "/x/voice.wav");
}

// ---- refusals ----------------------------------------------------------------

namespace {

// A canonical 44-byte WAV header over a little PCM data, with what it claims
// about rate, channels and sample size as given.
std::string craftedWav(uint32_t rate, uint16_t channels, uint16_t bits) {
    std::string data(400, '\x11');
    // Each conversion to char keeps the low eight bits, so the shifts lay the number out lowest
    // byte first, as RIFF wants it.
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    // With zero channels this is 0, and so is the byte rate; the header then agrees with itself
    // and the channel count is the one odd thing about it.
    uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    // The RIFF size leaves out its own eight bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
    // the data chunk's header make 36, plus the data. The format tag 1 is plain PCM.
    return "RIFF" + le32(36 + static_cast<uint32_t>(data.size())) + "WAVE" + "fmt " + le32(16) + le16(1) +
           le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits) + "data" +
           le32(static_cast<uint32_t>(data.size())) + data;
}

// An AIFF of 16-bit mono over a little PCM data whose header claims rate
// (as the 80-bit extended float AIFF uses; 0 is ten zero bytes).
std::string craftedAiff(uint32_t rate) {
    const std::string data(400, '\x11');
    // AIFF numbers go highest byte first, the reverse of the WAV helpers above.
    auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    auto be16 = [](uint16_t v) { return std::string{char(v >> 8), char(v)}; };
    std::string extended(10, '\0');
    if (rate) {
        // Finds the highest set bit, which gives the power of two. A rate of 0 has none, and the
        // search would not end properly, hence the test before it.
        int top = 31;
        while (!(rate >> top)) --top;
        // The exponent is stored with 16383 added. A rate of 1000 has its top bit at 9, as 512 <=
        // 1000 < 1024, so 16392 is stored.
        const uint16_t exponent = static_cast<uint16_t>(16383 + top);
        // This format keeps the leading 1 in the mantissa, so the top bit is shifted up to bit 63:
        // by 54 places for 1000 and by 63 for 1.
        const uint64_t mantissa = static_cast<uint64_t>(rate) << (63 - top);
        extended = be16(exponent);
        for (int i = 7; i >= 0; --i) extended += static_cast<char>(mantissa >> (8 * i));
    }
    // The chunk's 18 bytes are 2 for the channels, 4 for the frame count, 2 for the sample size
    // and 10 for the rate. Mono 16-bit data has half as many frames as bytes, 200 here.
    const std::string comm = "COMM" + be32(18) + be16(1) + be32(static_cast<uint32_t>(data.size() / 2)) + be16(16) +
                             extended;
    // The size includes the eight bytes of offset and block size that come before the samples.
    const std::string ssnd = "SSND" + be32(static_cast<uint32_t>(8 + data.size())) + be32(0) + be32(0) + data;
    // The form's size counts the four bytes of "AIFF" and both chunks, but not "FORM" or the size
    // field itself.
    return "FORM" + be32(static_cast<uint32_t>(4 + comm.size() + ssnd.size())) + "AIFF" + comm + ssnd;
}

} // namespace

TEST(AudioFile, RefusesWhatItCannotPlayAtOpen) {
    TempDir dir;
    write_file(dir.file("text.wav"), "RIFF? no, just words in a file");
    write_file(dir.file("empty.mp3"), "");
    write_file(dir.file("zeros.aif"), std::string(4096, '\0'));
    write_file(dir.file("rate0.wav"), craftedWav(0, 2, 16));
    write_file(dir.file("channels0.wav"), craftedWav(44100, 0, 16));
    write_file(dir.file("rate-huge.wav"), craftedWav(3000000, 1, 16));
    write_file(dir.file("rate0.aif"), craftedAiff(0));
    write_file(dir.file("rate1.aif"), craftedAiff(1));
    write_file(dir.file("rate999.wav"), craftedWav(999, 1, 16));
    // The literal is split because f is a hex digit and would be taken into the \x18 escape. The
    // length 12 is given because the text starts with zero bytes, at which a plain C string would
    // end.
    write_file(dir.file("fake.m4a"), std::string("\0\0\0\x18" "ftypM4A ", 12) + std::string(100, 'x'));
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test.
    ASSERT_EQ(mkfifo(dir.file("x.mp3").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("folder.wav").c_str(), 0700), 0);
    struct Row {
        const char *name;
        const char *error; // a part of the reason given
    } rows[] = {
        {"text.wav", "not an audio file"},
        {"empty.mp3", "audio file"},
        {"zeros.aif", "audio file"},
        {"rate0.wav", "sample rate"},
        {"channels0.wav", "channel"},
        {"rate-huge.wav", "sample rate"},
        {"rate0.aif", "sample rate"},   // libsndfile reads a rate of 0 as 1 Hz
        {"rate1.aif", "sample rate"},   // a few samples would play for hours
        {"rate999.wav", "sample rate"}, // just below the lowest rate played
        {"fake.m4a", "not an audio file"},
        {"x.mp3", "not a regular file"},      // a FIFO never blocks the open
        {"folder.wav", "not a regular file"},
        {"missing.wav", "No such file or directory"},
    };
    for (const auto &r : rows) {
        std::string error;
        EXPECT_FALSE(AudioFile::open(dir.file(r.name), &error)) << r.name;
        EXPECT_NE(error.find(r.error), std::string::npos) << r.name << ": " << error;
        // rfind with position 0 can match only at the very start, so this asks whether the message
        // begins with the full path.
        EXPECT_EQ(error.rfind(dir.file(r.name), 0), 0u) << r.name << ": the reason names the file: " << error;
    }
    // The lowest rate played, in both containers.
    write_file(dir.file("rate1000.wav"), craftedWav(1000, 1, 16));
    write_file(dir.file("rate1000.aif"), craftedAiff(1000));
    for (const char *name : {"rate1000.wav", "rate1000.aif"}) {
        std::string error;
        auto file = AudioFile::open(dir.file(name), &error);
        ASSERT_TRUE(file) << name << ": " << error;
        EXPECT_EQ(file->format().sampleRate, 1000) << name;
    }
}

TEST(AudioFile, RecognisesTheContentNotTheName) {
    TempDir dir;
    // An AIFF under an MP3 name: going by the extension would hand it to the wrong decoder, while
    // its 100 frames of linear PCM show that the bytes decided.
    writeSound(dir.file("really-aiff.mp3"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000, 1, pattern(100, 1));
    auto file = AudioFile::open(dir.file("really-aiff.mp3"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->format().codec, AudioCodec::LinearPcm);
    EXPECT_EQ(file->format().frames, 100);
}

// The voice recorder screen under a manual clock, its microphone a source
// file and its speaker the null sink: the take's format, the toolbar's
// states, the display, the meter, leaving mid-take and every way of saving.

#include "Classes/AppScreens.h"
#include "Classes/Audio/AudioRecViewController.h"
#include "Classes/Audio/RecordingFiles.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/core/Device.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/media/AudioSettings.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "platform/ui/ViewController.h"
#include "tests/platform/audio_fixtures.h"
#include "tests/support/read_only_folder.h"
#include "tests/support/screen_fixture.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

using namespace platform::ui;
using namespace audio_test;
using tarn::AudioRecViewController;
using tarn::MeterReading;

namespace {

// Sample rate of a take in frames per second, and the base of the expected lengths in these tests:
// a take of 700 ms at 22050 holds 22050 * 700 / 1000 = 15435 frames. Exact equality works because
// the clock is stepped by hand.
constexpr int kRate = 22050;
// 12:34:56 on 2 January 2026 in UTC, the zone the tests run in.
constexpr std::time_t kSaveTime = 1767357296;
// The name kSaveTime gives when the folder holds no file of that name yet. A second save in the
// same folder gets a numbered suffix instead, so tests that expect this exact name start from an
// empty folder.
const char *kStampedName = "rec_20260102_123456.aif";

// A sound file read back whole. The samples in pcm are interleaved, so its size is frames times
// channels; ok stays false when libsndfile cannot open the file, and info then describes nothing.
struct TakeInfo {
    SF_INFO info{};
    std::vector<int16_t> pcm;
    bool ok = false;
};

// Reads through libsndfile, which hands the samples over in the machine's own byte order. Equal
// pcm therefore says nothing about how the bytes lie in the file, and the format test looks at the
// raw bytes for that.
TakeInfo readTake(const std::string &path) {
    TakeInfo t;
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &t.info);
    if (!sf) return t;
    // sf_readf_short counts in frames, not samples, so the buffer must have room for every channel
    // of each frame: one second of stereo at 44100 needs 88200 entries.
    t.pcm.resize(static_cast<size_t>(t.info.frames) * static_cast<size_t>(t.info.channels));
    sf_readf_short(sf, t.pcm.data(), t.info.frames);
    sf_close(sf);
    t.ok = true;
    return t;
}

// Names in a folder that are not the expected ones: leftovers of a save.
std::vector<std::string> namesIn(const std::string &folder) {
    // Every entry is returned, so comparing with the full expected list also catches a stray
    // temporary file. The error code makes a folder that cannot be opened give an empty list, and
    // sorting is needed because directory iteration has no fixed order.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Fixture that pushes the recorder on a navigation controller and works it through the driver, as
// taps and steps of the manual clock. Tests change the source file or the settings between taps,
// and the next tap acts on the new values. The fixture keeps its own reference to the screen, so a
// test can still question it after it has been popped.
struct RecorderScreen : ScreenFixture {
    TempDir sounds;
    std::shared_ptr<ViewController> root = std::make_shared<ViewController>();
    std::shared_ptr<AudioRecViewController> screen;

    void SetUp() override {
        // The zone has to be set before a file name is made from the save time; in another zone
        // kSaveTime would not read 12:34:56 and kStampedName would not match.
        setenv("TZ", "UTC", 1);
        tzset();
        ScreenFixture::SetUp();
        platform::AppPaths::ensure();
        // Never a device: the source file stands in for the microphone and
        // the null sink for the speaker, on any machine.
        auto &defaults = platform::Defaults::standard();
        defaults.setString(platform::media::kInputDeviceKey, "");
        defaults.setString(platform::media::kOutputDeviceKey, "");
        // Ten seconds of a known pattern, so that a take can be compared sample by sample with the
        // start of the same pattern. Tests that need another signal call useSource again before
        // they record.
        useSource(pattern(kRate * 10, 1));
        nav = std::make_shared<NavigationController>(root);
        Application::shared().setRootViewController(nav);
        driver.settle();
        screen = std::static_pointer_cast<AudioRecViewController>(tarn::makeScreen("AudioRecViewController"));
        ASSERT_TRUE(screen);
        // The save time is pinned apart from the run loop's clock: advancing the driver does not
        // move it, so several saves in one test fall in the same second.
        screen->wallClock = [] { return kSaveTime; };
        nav->pushViewController(screen, false);
        driver.settle();
    }
    void TearDown() override {
        screen.reset();
        nav.reset();
        // The run loop is driven on before the application is reset, so that work still due in
        // that span runs first and is not left for the next test.
        platform::RunLoop::main().advance(10000);
        Application::shared().reset();
        platform::AppPaths::setHome("");
    }

    // Rewrites the same source.wav and points the input setting at it. The recorder picks it up at
    // the next start of a take, which is why a call after the screen is shown still takes effect.
    void useSource(const std::vector<int16_t> &pcm, int rate = kRate, int channels = 1) {
        writeSound(sounds.file("source.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, channels, pcm);
        platform::Defaults::standard().setString(platform::media::kInputSourceFileKey, sounds.file("source.wav"));
    }
    // The toolbar's items are space, record, space, play, space, so the two buttons sit at indexes
    // 1 and 3. The same button both starts and stops: a second tap on record ends the take, and a
    // second tap on play pauses.
    bool record() { return driver.tapIndex("toolbar", 1); }
    bool play() { return driver.tapIndex("toolbar", 3); }
    bool save() { return driver.tapIndex(tarn::localized("VoiceRecorder"), 1); }
    void advance(int64_t ms) { driver.advance(ms); }
    // Leaves a finished, unsaved take of exactly ms milliseconds and the screen idle. It must
    // start from idle, since the first tap would otherwise end a running take. It returns void
    // because the ASSERT macros need that.
    void recordFor(int64_t ms) {
        ASSERT_TRUE(record());
        advance(ms);
        ASSERT_TRUE(record());
    }
    std::string field(const char *key) const {
        auto *f = driver.findAs<TextField>(key);
        // A missing field gives a text of its own, so a failed comparison tells it apart from a
        // field that is there but empty.
        return f ? f->text.get() : "<none>";
    }
    // The toolbar must be on screen, as the lookup is dereferenced directly; an index past the
    // last item throws from at(). The reference is into the live item, so it is read right after
    // each step and not kept.
    const BarButtonItem &toolbarItem(int index) const {
        return *driver.findAs<Toolbar>("toolbar")->items().at(static_cast<size_t>(index));
    }
    std::string publicFolder() const { return tarn::getPublicHtmlPath() + "/recordings"; }
    std::string privateFolder() const { return tarn::getSpecialDirPath("Recordings"); }
};

} // namespace

// ---- the take ----------------------------------------------------------

TEST_F(RecorderScreen, ATakeOfTheToneIsAiff22050MonoSixteenBitBigEndian) {
    recordFor(2000);
    const TakeInfo t = readTake(AudioRecViewController::takePath());
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.info.format, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    EXPECT_EQ(t.info.samplerate, kRate);
    EXPECT_EQ(t.info.channels, 1);
    // Two seconds are 44100 samples, and the comparison covers all of them: the take must begin at
    // the source's first sample, with nothing dropped, repeated or scaled.
    EXPECT_EQ(t.pcm, pattern(kRate * 2, 1));
    // AIFF keeps its samples big-endian: the first stored pair, high byte first.
    const std::string bytes = read_file(AudioRecViewController::takePath());
    // In an AIFF sound chunk the name is followed by three four-byte fields, the size, the offset
    // and the block size, so with an offset of zero the samples begin 4 + 12 = 16 bytes after the
    // start of the name.
    const size_t ssnd = bytes.find("SSND");
    ASSERT_NE(ssnd, std::string::npos);
    // The casts to uint8_t come first because char may be signed: a low byte such as 0x80 would be
    // widened to a negative number and its set bits would overwrite the high byte in the OR.
    const int16_t first = static_cast<int16_t>((static_cast<uint8_t>(bytes[ssnd + 16]) << 8) |
                                               static_cast<uint8_t>(bytes[ssnd + 17]));
    EXPECT_EQ(first, patternSample(0, 0));
}

TEST_F(RecorderScreen, ASourceOfAnotherRateAndChannelCountIsRecordedInTheTakesFormat) {
    // Two seconds of 44100 Hz stereo, of which one second is recorded. The take must hold 22050
    // mono frames; unconverted it would have 44100 frames of two channels. The length and format
    // are checked here, not the samples.
    useSource(sine(44100 * 2, 2, 44100), 44100, 2);
    recordFor(1000);
    const TakeInfo t = readTake(AudioRecViewController::takePath());
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.info.samplerate, kRate);
    EXPECT_EQ(t.info.channels, 1);
    EXPECT_EQ(t.info.frames, kRate);
}

TEST_F(RecorderScreen, TheToolbarSitsAlongTheBottomOfTheShownView) {
    // Below the navigation bar the view is shorter than the window.
    const Rect view = screen->view()->frame();
    ASSERT_LT(view.height(), Application::shared().window()->bounds().height());
    // The toolbar's frame is in the coordinates of the view that holds it, so its bottom edge is
    // compared with the view's height and not with the window's. The frames are fetched again
    // after the rotation because these are copies.
    const Rect bar = driver.findAs<Toolbar>("toolbar")->frame();
    EXPECT_EQ(bar.y() + bar.height(), view.height());
    EXPECT_EQ(bar.width(), view.width());
    ASSERT_TRUE(driver.rotate(Orientation::LandscapeLeft));
    const Rect turned = screen->view()->frame(), turnedBar = driver.findAs<Toolbar>("toolbar")->frame();
    EXPECT_EQ(turnedBar.y() + turnedBar.height(), turned.height());
    EXPECT_EQ(turnedBar.width(), turned.width());
}

TEST_F(RecorderScreen, ANewTakeReplacesTheOld) {
    recordFor(1500);
    // The second take is the shorter one on purpose. Appending would give 44100 frames and writing
    // over the start of the old file could leave 33075; only a fresh file gives 11025.
    recordFor(500);
    const TakeInfo t = readTake(AudioRecViewController::takePath());
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.info.frames, kRate / 2);
}

TEST_F(RecorderScreen, ARecorderThatCannotBeMadeShowsErrorAndStaysIdle) {
    struct Row {
        const char *reason;
        std::string source;
    } rows[] = {
        {"no device and no source file", ""},
        {"the source is not sound", sounds.file("text.wav")},
    };
    // The rows above hold only the path; the file has to exist with this text before the second
    // row records, or that row would test a missing file instead of an unreadable one.
    write_file(sounds.file("text.wav"), "not a sound");
    for (const auto &row : rows) {
        platform::Defaults::standard().setString(platform::media::kInputSourceFileKey, row.source);
        ASSERT_TRUE(record()) << row.reason;
        auto *alert = driver.alert(0);
        ASSERT_NE(alert, nullptr) << row.reason;
        EXPECT_EQ(alert->title, tarn::localized("Error")) << row.reason;
        EXPECT_EQ(alert->message, "No microphone was found.") << row.reason << ": the sound system's words go to the log";
        // Dismissing the alert lets the next row start from a plain idle screen and find an alert
        // of its own.
        EXPECT_TRUE(driver.alertButton(0, 0)) << row.reason;
        EXPECT_EQ(screen->toolbarState(), AudioRecViewController::kIdle) << row.reason;
        EXPECT_FALSE(screen->isRecording()) << row.reason;
        EXPECT_FALSE(screen->displayTimerRunning()) << row.reason;
        EXPECT_FALSE(screen->saveEnabled()) << row.reason;
        EXPECT_FALSE(toolbarItem(3).enabled.get()) << row.reason << ": no take to play";
    }
}

// ---- toolbar, timer and Save through a session -------------------------

TEST_F(RecorderScreen, ToolbarStatesFollowRecordPlayPauseAndTheEnd) {
    const std::string rec = tarn::localized("RecordImageFileName"), playImage = tarn::localized("PlayImageFileName"),
                      stop = tarn::localized("StopImageFileName");
    // The rows form one session, each acting on the state the row before left behind, so they
    // cannot be reordered or run alone. In the state column 1 is idle, 2 is playing and 3 is
    // recording. Pausing returns to 1 and stops the timer but keeps the player, which is what
    // separates it from reaching the end. Save stays on from the end of the take, through playing
    // and pausing, as nothing has been saved.
    enum Step { None, Record, Play, Run };
    struct Row {
        const char *reason;
        Step step;
        int64_t ms; // for Run
        int state;
        std::string recordImage, playImage;
        bool recordEnabled, playEnabled, save, timer, player;
    } rows[] = {
        {"fresh: nothing to play yet, nothing to save", None, 0, 1, rec, playImage, true, false, false, false, false},
        {"play without a take does nothing", Play, 0, 1, rec, playImage, true, false, false, false, false},
        {"recording", Record, 0, 3, stop, playImage, true, false, false, true, false},
        {"still recording", Run, 1000, 3, stop, playImage, true, false, false, true, false},
        {"stopped: an unsaved take", Record, 0, 1, rec, playImage, true, true, true, false, false},
        {"playing", Play, 0, 2, rec, stop, false, true, true, true, true},
        {"paused: a player kept, idle toolbar", Play, 0, 1, rec, playImage, true, true, true, false, true},
        {"played again from the start", Play, 0, 2, rec, stop, false, true, true, true, true},
        {"played to its end: player gone", Run, 1500, 1, rec, playImage, true, true, true, false, false},
    };
    for (const auto &row : rows) {
        if (row.step == Record) {
            ASSERT_TRUE(record()) << row.reason;
        }
        // The result of the tap is not asserted because one row taps play while the item is
        // disabled; the checks below show that nothing changed. The take is 1000 ms long, so the
        // last row's 1500 ms run past its end.
        if (row.step == Play) play();
        if (row.step == Run) advance(row.ms);
        EXPECT_EQ(screen->toolbarState(), row.state) << row.reason;
        EXPECT_EQ(toolbarItem(1).image.get(), row.recordImage) << row.reason;
        EXPECT_EQ(toolbarItem(3).image.get(), row.playImage) << row.reason;
        EXPECT_EQ(toolbarItem(1).enabled.get(), row.recordEnabled) << row.reason;
        EXPECT_EQ(toolbarItem(3).enabled.get(), row.playEnabled) << row.reason;
        EXPECT_EQ(toolbarItem(0).system.get(), BarSystemItem::FlexibleSpace) << row.reason;
        EXPECT_EQ(toolbarItem(2).system.get(), BarSystemItem::FlexibleSpace) << row.reason;
        EXPECT_EQ(toolbarItem(4).system.get(), BarSystemItem::FlexibleSpace) << row.reason;
        EXPECT_EQ(screen->saveEnabled(), row.save) << row.reason;
        EXPECT_EQ(screen->displayTimerRunning(), row.timer) << row.reason;
        EXPECT_EQ(screen->hasPlayer(), row.player) << row.reason;
    }
}

TEST_F(RecorderScreen, PlayAfterPauseStartsTheTakeFromTheBeginning) {
    recordFor(3000);
    ASSERT_TRUE(play());
    advance(2000);
    ASSERT_TRUE(play()); // pause at 2 s
    ASSERT_TRUE(play()); // from the start, not from 2 s
    // The take is 3 s long. Resumed at 2 s it would be over after 2 s more; started afresh it is
    // at 2 s and still playing. The next 1.5 s bring it to 3.5 s, past the end.
    advance(2000);
    EXPECT_EQ(screen->toolbarState(), AudioRecViewController::kPlaying) << "a resumed take would have ended";
    advance(1500);
    EXPECT_EQ(screen->toolbarState(), AudioRecViewController::kIdle);
    EXPECT_FALSE(screen->hasPlayer());
}

TEST_F(RecorderScreen, TheDisplayShowsElapsedTimeAndTheTakesSize) {
    ASSERT_TRUE(record());
    // The display shows what the last tick saw: a tick past the second.
    advance(1000 + AudioRecViewController::kDisplayIntervalMs);
    EXPECT_EQ(field("timeTextField"), "00:00:01");
    struct stat st {};
    ASSERT_EQ(::stat(AudioRecViewController::takePath().c_str(), &st), 0);
    // The display trails the file by at most one tick of the display timer.
    EXPECT_GT(st.st_size, 44100);
    const std::string size = field("byteTextField");
    EXPECT_NE(size.find(" KB"), std::string::npos) << size;
    advance(61000);
    EXPECT_EQ(field("timeTextField"), "00:01:02");
    // After about 62 s the take holds some 62 * 44100 = 2734200 bytes, which is above 1048576 and
    // so moves the text from KB to MB.
    EXPECT_NE(field("byteTextField").find(" MB"), std::string::npos) << field("byteTextField");
    ASSERT_TRUE(record());
    advance(5000);
    EXPECT_EQ(field("timeTextField"), "00:01:02") << "the display stops with the take";
}

TEST(RecorderDisplay, TimeAndSizeTexts) {
    struct TimeRow {
        int64_t seconds;
        // The hours are not wrapped at a day nor cut to two digits: 360000 s is 100 hours and
        // gives three. 3725 s splits into 1 h, 2 min and 5 s.
        const char *text;
    } times[] = {{0, "00:00:00"}, {59, "00:00:59"}, {60, "00:01:00"}, {3599, "00:59:59"},
                 {3725, "01:02:05"}, {360000, "100:00:00"}};
    for (const auto &r : times) EXPECT_EQ(AudioRecViewController::timeText(r.seconds), r.text) << r.seconds;
    struct SizeRow {
        int64_t bytes;
        const char *text;
        // The unit changes only strictly above 1024 and 1048576 bytes, and the number is then
        // divided by that unit. So 1500 / 1024 = 1.4648 shows as 1.46 KB, while exactly 1048576
        // bytes still shows as 1024.00 KB.
        const char *reason;
    } sizes[] = {
        {0, "0.00 Bytes", "empty"},
        {1024, "1024.00 Bytes", "1024 is not above 1024"},
        {1025, "1.00 KB", "just above"},
        {1500, "1.46 KB", "rounded to two places"},
        {1048576, "1024.00 KB", "a mebibyte is not above a mebibyte"},
        {1048577, "1.00 MB", "just above"},
        {5 * 1048576 + 524288, "5.50 MB", "megabytes"},
    };
    for (const auto &r : sizes) EXPECT_EQ(AudioRecViewController::sizeText(r.bytes), r.text) << r.reason;
}

// ---- the meter ---------------------------------------------------------

TEST(RecorderMeter, ThresholdsAndWidthsFromDecibels) {
    using C = MeterReading::PeakColour;
    // Turns a linear level into the decibels meterReading takes; the method has to undo this with
    // 10^(dB / 20). The trip through float costs a little precision, hence the tolerance of 0.01
    // below.
    auto db = [](double linear) { return static_cast<float>(20 * std::log10(linear)); };
    struct Row {
        double peak, average;
        C colour;
        double barWidth, peakOffset;
        const char *reason;
    } rows[] = {
        {1.0, 0.5, C::Red, 119, 238, "full scale"},
        {0.95, 0.3, C::Red, 71.4, 226.1, "above 0.9"},
        {0.8, 0.8, C::Orange, 190.4, 190.4, "above 0.7"},
        {0.5, 0.2, C::Gray, 47.6, 119, "above 0.01"},
        {0.005, 0.001, C::Clear, 0.238, 1.19, "too quiet for the marker"},
        {2.0, 1.5, C::Red, 238, 238, "over full scale is held at the meter's width"},
    };
    for (const auto &r : rows) {
        MeterReading m = AudioRecViewController::meterReading(db(r.peak), db(r.average));
        EXPECT_EQ(m.colour, r.colour) << r.reason;
        EXPECT_NEAR(m.barWidth, r.barWidth, 0.01) << r.reason;
        EXPECT_NEAR(m.peakOffset, r.peakOffset, 0.01) << r.reason;
    }
    // Silence reads -160 dB, not minus infinity.
    MeterReading quiet = AudioRecViewController::meterReading(platform::media::kSilenceDb, platform::media::kSilenceDb);
    EXPECT_EQ(quiet.colour, C::Clear);
    // At -160 dB the linear level is 10^-8, so the width comes to about 0.0000024 and not exactly
    // zero.
    EXPECT_NEAR(quiet.barWidth, 0, 1e-3);
}

TEST(RecorderMeter, ThresholdsAreStrictlyAbove) {
    using C = MeterReading::PeakColour;
    struct Row {
        double below;
        C belowColour, aboveColour;
    } rows[] = {{0.9, C::Orange, C::Red}, {0.7, C::Gray, C::Orange}, {0.01, C::Clear, C::Gray}};
    for (const auto &r : rows) {
        // Decibels of values a hair either side of the threshold.
        const float under = static_cast<float>(20 * std::log10(r.below * 0.999));
        const float over = static_cast<float>(20 * std::log10(r.below * 1.001));
        EXPECT_EQ(AudioRecViewController::meterReading(under, -160).colour, r.belowColour) << r.below;
        EXPECT_EQ(AudioRecViewController::meterReading(over, -160).colour, r.aboveColour) << r.below;
    }
}

TEST_F(RecorderScreen, TheMeterFollowsTheMicrophoneWhileRecording) {
    using C = MeterReading::PeakColour;
    struct Row {
        int amplitude;
        C colour;
        const char *reason;
    } rows[] = {
        {31130, C::Red, "0.95 of full scale"},
        {26214, C::Orange, "0.8"},
        {9830, C::Gray, "0.3"},
        {100, C::Clear, "0.003"},
    };
    const Point origin = AudioRecViewController::meterOrigin(false, false);
    for (const auto &r : rows) {
        // In a square wave the peak and the average level are the same, so one amplitude predicts
        // both the bar's width and the marker's place. 26214 / 32768 is 0.8, which puts both at
        // 238 * 0.8 = 190.4 points.
        useSource(square(kRate * 2, 1, r.amplitude, kRate));
        ASSERT_TRUE(record()) << r.reason;
        advance(500);
        const double linear = r.amplitude / 32768.0;
        auto *bar = driver.findAs<ImageView>("levelMeter");
        auto *peak = driver.find("peakLevelMeter");
        ASSERT_TRUE(bar && peak);
        EXPECT_EQ(bar->image.get(), "soundbar_mono.png");
        EXPECT_NEAR(bar->frame().width(), 238 * linear, 0.5) << r.reason;
        // The marker's offset is counted from the meter's origin, here 38 for a phone held
        // upright, while the bar shows the level as its width.
        EXPECT_NEAR(peak->frame().x(), origin.x + 238 * linear, 0.5) << r.reason;
        EXPECT_EQ(peak->frame().y(), origin.y) << r.reason;
        const auto colour = AudioRecViewController::meterReading(
                                static_cast<float>(20 * std::log10(linear)), -160).colour;
        EXPECT_EQ(colour, r.colour) << r.reason;
        // On the shown view only clear or not clear is compared; which colour belongs to the level
        // is checked through meterReading just above.
        EXPECT_EQ(peak->backgroundColor.get() == Color::clear(), r.colour == C::Clear) << r.reason;
        ASSERT_TRUE(record()) << r.reason;
    }
}

TEST_F(RecorderScreen, TheMeterFollowsThePlayer) {
    useSource(square(kRate * 3, 1, 26214, kRate));
    // The source is longer than the take, so the tone fills the whole 2 s and the player is still
    // inside it at 600 ms.
    recordFor(2000);
    ASSERT_TRUE(play());
    advance(600);
    auto *bar = driver.findAs<ImageView>("levelMeter");
    ASSERT_NE(bar, nullptr);
    EXPECT_NEAR(bar->frame().width(), 238 * 0.8, 0.5);
}

TEST_F(RecorderScreen, MeterPlaceByDeviceAndOrientation) {
    struct Row {
        bool tablet, landscape;
        double left, top;
    } rows[] = {{false, false, 38, 85}, {false, true, 120, 85}, {true, false, 260, 150}, {true, true, 390, 150}};
    for (const auto &r : rows) {
        const Point p = AudioRecViewController::meterOrigin(r.tablet, r.landscape);
        EXPECT_EQ(p.x, r.left);
        EXPECT_EQ(p.y, r.top);
    }
    // A rotation puts the meter back at width 0 in its new place.
    useSource(square(kRate * 2, 1, 26214, kRate));
    ASSERT_TRUE(record());
    advance(500);
    ASSERT_GT(driver.findAs<ImageView>("levelMeter")->frame().width(), 0);
    ASSERT_TRUE(driver.rotate(Orientation::LandscapeLeft));
    // The rotation reached the screen between two ticks.
    const Rect bar = driver.findAs<ImageView>("levelMeter")->frame();
    EXPECT_EQ(bar.x(), 120);
    EXPECT_EQ(bar.y(), 85);
    EXPECT_EQ(bar.width(), 0);
    EXPECT_EQ(driver.find("peakLevelMeter")->frame().x(), 120);
}

// ---- leaving the screen -------------------------------------------------

TEST_F(RecorderScreen, LeavingMidTakeStopsEverythingAndKeepsAValidTake) {
    ASSERT_TRUE(record());
    advance(1000);
    // Popping the screen must end the take by itself, without a tap on record. The 2 s that follow
    // would raise the count from 22050 to 66150 frames if the recorder were still running.
    nav->popViewController(false);
    driver.settle();
    EXPECT_FALSE(screen->isRecording());
    EXPECT_FALSE(screen->displayTimerRunning());
    advance(2000);
    TakeInfo t = readTake(AudioRecViewController::takePath());
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.info.frames, kRate) << "nothing recorded after leaving";
    EXPECT_EQ(t.pcm, pattern(kRate, 1));
    // Back on the screen the take is there to play and save.
    nav->pushViewController(screen, false);
    driver.settle();
    EXPECT_EQ(screen->toolbarState(), AudioRecViewController::kIdle);
    EXPECT_TRUE(screen->saveEnabled());
}

TEST_F(RecorderScreen, LeavingMidPlaybackStopsThePlayerAndTheTimer) {
    recordFor(3000);
    ASSERT_TRUE(play());
    advance(500);
    nav->popViewController(false);
    driver.settle();
    EXPECT_FALSE(screen->hasPlayer());
    EXPECT_FALSE(screen->displayTimerRunning());
    // Runs well past the 2.5 s that were left of the take, so a player or timer that had survived
    // would have had time to act.
    advance(5000);
    EXPECT_EQ(screen->toolbarState(), AudioRecViewController::kIdle);
}

TEST_F(RecorderScreen, AScreenDestroyedMidTakeLeavesAValidTake) {
    ASSERT_TRUE(record());
    advance(700);
    nav->popViewController(false);
    // Drops the fixture's own reference, which kept the screen alive in the tests above. The take
    // must have been closed properly by then, as its file is opened afterwards without the screen.
    screen.reset();
    driver.settle();
    advance(1000);
    TakeInfo t = readTake(AudioRecViewController::takePath());
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.info.frames, kRate * 700 / 1000);
}

// ---- saving -------------------------------------------------------------

TEST_F(RecorderScreen, SaveSheetPaths) {
    // The values are the button indexes on the sheet and are passed straight to alertButton, so
    // they must stay in step with the titles checked below.
    enum Choice { PublicHtml = 0, MyStorage = 1, Cancel = 2 };
    struct Row {
        const char *reason;
        Choice choice;
        bool saved;
    } rows[] = {
        {"public recordings folder", PublicHtml, true},
        {"private recordings folder", MyStorage, true},
        {"cancel saves nothing", Cancel, false},
    };
    for (const auto &row : rows) {
        // Both folders are cleared for each row because the save time is fixed: a file left from
        // an earlier row would give the next one a suffix.
        std::filesystem::remove_all(publicFolder());
        std::filesystem::remove_all(privateFolder());
        // A new take is recorded for each row, since a successful save turns Save off and the next
        // row needs it on again.
        recordFor(500);
        ASSERT_TRUE(screen->saveEnabled()) << row.reason;
        ASSERT_TRUE(save()) << row.reason;
        auto *sheet = driver.sheet(AudioRecViewController::kFolderSheetTag);
        ASSERT_NE(sheet, nullptr) << row.reason;
        EXPECT_EQ(sheet->title, tarn::localized("AudioRecAlertTitle"));
        EXPECT_EQ(sheet->buttonTitles(),
                  (std::vector<std::string>{"public_html", "MyStorage", tarn::localized("Cancel")}));
        EXPECT_EQ(sheet->cancelButtonIndex(), 2);
        ASSERT_TRUE(driver.alertButton(AudioRecViewController::kFolderSheetTag, row.choice)) << row.reason;
        const std::string take = read_file(AudioRecViewController::takePath());
        const std::string inPublic = publicFolder() + "/" + kStampedName;
        const std::string inPrivate = privateFolder() + "/" + kStampedName;
        // A file that is not there is expected to read as empty text, so these two lines check
        // both that the chosen folder has the full take and that the other one got nothing. Cancel
        // leaves both empty.
        EXPECT_EQ(read_file(inPublic), row.choice == PublicHtml ? take : "") << row.reason;
        EXPECT_EQ(read_file(inPrivate), row.choice == MyStorage ? take : "") << row.reason;
        EXPECT_EQ(screen->saveEnabled(), !row.saved) << row.reason;
        // The take stays to be played and saved again.
        EXPECT_TRUE(readTake(AudioRecViewController::takePath()).ok) << row.reason;
        if (row.saved) {
            EXPECT_EQ(namesIn(row.choice == PublicHtml ? publicFolder() : privateFolder()),
                      std::vector<std::string>{kStampedName})
                << row.reason << ": no temporary file left";
        }
    }
}

TEST_F(RecorderScreen, DateStampedNamesNeverReplaceAFile) {
    std::vector<std::string> takes;
    for (int i = 0; i < 3; ++i) {
        // Lengths of 300, 400 and 500 ms make the three files differ, so the checks below show
        // which take went under which name and that no later save touched an earlier file.
        recordFor(300 + 100 * i);
        takes.push_back(read_file(AudioRecViewController::takePath()));
        ASSERT_TRUE(save());
        ASSERT_TRUE(driver.alertButton(AudioRecViewController::kFolderSheetTag, 0));
    }
    // Three saves in the same second.
    const std::string stem = publicFolder() + "/rec_20260102_123456";
    EXPECT_EQ(read_file(stem + ".aif"), takes[0]);
    EXPECT_EQ(read_file(stem + "_1.aif"), takes[1]);
    EXPECT_EQ(read_file(stem + "_2.aif"), takes[2]);
    EXPECT_EQ(namesIn(publicFolder()).size(), 3u);
}

TEST_F(RecorderScreen, TheSameNameReplacesAudioAifEveryTime) {
    // With this setting on, a tap on Save writes straight to the public folder as audio.aif,
    // without asking for a folder.
    tarn::Settings::shared().setBool(tarn::use_sameAudioFileNameKey, true);
    std::filesystem::create_directories(publicFolder());
    write_file(publicFolder() + "/audio.aif", "an older recording");
    // A reader of the old file keeps reading the old file: it is renamed
    // over, never truncated or rewritten in place.
    const int reader = ::open((publicFolder() + "/audio.aif").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    for (int i = 0; i < 2; ++i) {
        // The second take is longer, 600 ms after 400 ms, so the comparison shows that the second
        // save replaced the first.
        recordFor(400 + 200 * i);
        ASSERT_TRUE(save()) << i;
        EXPECT_EQ(driver.sheet(AudioRecViewController::kFolderSheetTag), nullptr) << "no sheet with the fixed name";
        EXPECT_EQ(read_file(publicFolder() + "/audio.aif"), read_file(AudioRecViewController::takePath())) << i;
        EXPECT_FALSE(screen->saveEnabled()) << i;
        EXPECT_EQ(namesIn(publicFolder()), std::vector<std::string>{"audio.aif"}) << i;
    }
    char old[64] = {};
    // The descriptor was opened before the saves. A rename leaves it on the old file, so it still
    // yields all 18 bytes of the old text; writing in place would have changed what it reads. The
    // buffer is zeroed and one byte is held back, so the text stays terminated.
    EXPECT_EQ(::pread(reader, old, sizeof old - 1, 0), 18);
    EXPECT_STREQ(old, "an older recording");
    ::close(reader);
}

TEST_F(RecorderScreen, AFailedSaveKeepsWhatIsThereAndSaveEnabled) {
    struct Row {
        const char *reason;
        bool sameName;
        // Runs after the take is finished and before Save is tapped, since one row removes the
        // take itself. The fixture is passed in because the lambdas capture nothing.
        std::function<void(RecorderScreen &)> arrange;
        std::string kept; // the file that must be left as it was
    } rows[] = {
        {"the take is gone: audio.aif is not deleted first", true,
         [](RecorderScreen &t) {
             std::filesystem::create_directories(t.publicFolder());
             write_file(t.publicFolder() + "/audio.aif", "keep me");
             ::unlink(AudioRecViewController::takePath().c_str());
         },
         "audio.aif"},
        {"the recordings folder is a file", false,
         [](RecorderScreen &t) {
             std::filesystem::remove_all(t.publicFolder());
             write_file(t.publicFolder(), "in the way");
         },
         ""},
    };
    for (const auto &row : rows) {
        tarn::Settings::shared().setBool(tarn::use_sameAudioFileNameKey, row.sameName);
        recordFor(300);
        row.arrange(*this);
        ASSERT_TRUE(save()) << row.reason;
        if (!row.sameName) {
            ASSERT_TRUE(driver.alertButton(AudioRecViewController::kFolderSheetTag, 0)) << row.reason;
        }
        EXPECT_TRUE(screen->saveEnabled()) << row.reason;
        if (!row.kept.empty()) {
            EXPECT_EQ(read_file(publicFolder() + "/" + row.kept), "keep me") << row.reason;
            EXPECT_EQ(namesIn(publicFolder()), std::vector<std::string>{row.kept}) << row.reason;
        } else {
            EXPECT_EQ(read_file(publicFolder()), "in the way") << row.reason;
        }
        // Clears either kind of obstacle, a folder with a file in it or a plain file in the
        // folder's place, before the next row.
        std::filesystem::remove_all(publicFolder());
    }
}

TEST_F(RecorderScreen, AReadOnlyFolderKeepsTheTakeAndSaveEnabled) {
    std::filesystem::create_directories(publicFolder());
    // The old recording has to be written before the folder is made read-only. It is then the only
    // entry allowed afterwards, so neither a stamped file nor a temporary one may appear.
    write_file(publicFolder() + "/audio.aif", "keep me");
    ReadOnlyFolder readOnly(publicFolder());
    if (!readOnly.ok()) GTEST_SKIP() << "the folder cannot be made read-only here";
    struct Row {
        const char *reason;
        bool sameName;
    } rows[] = {{"the fixed name", true}, {"a date-stamped name", false}};
    for (const auto &row : rows) {
        tarn::Settings::shared().setBool(tarn::use_sameAudioFileNameKey, row.sameName);
        recordFor(300);
        // Copied before the save, so that the check afterwards would notice a save that moved or
        // shortened the take when it failed.
        const std::string take = read_file(AudioRecViewController::takePath());
        ASSERT_TRUE(save()) << row.reason;
        if (!row.sameName) {
            ASSERT_TRUE(driver.alertButton(AudioRecViewController::kFolderSheetTag, 0)) << row.reason;
        }
        EXPECT_TRUE(screen->saveEnabled()) << row.reason;
        EXPECT_EQ(read_file(AudioRecViewController::takePath()), take) << row.reason;
        EXPECT_EQ(namesIn(publicFolder()), std::vector<std::string>{"audio.aif"}) << row.reason;
        EXPECT_EQ(read_file(publicFolder() + "/audio.aif"), "keep me") << row.reason;
    }
}

TEST(RecordingFiles, StampedNamesAndSuffixes) {
    // This test does not use the fixture, so it sets the zone itself; the names below depend on
    // it.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(tarn::recordingFileName(kSaveTime), kStampedName);
    EXPECT_EQ(tarn::recordingFileName(946684799), "rec_19991231_235959.aif") << "a four-digit year";
    TempDir dir;
    write_file(dir.file("take"), "sound");
    struct Row {
        const char *name;
        std::vector<std::string> present;
        const char *saved;
        const char *reason;
    } rows[] = {
        {"a.aif", {}, "a.aif", "free name"},
        {"a.aif", {"a.aif"}, "a_1.aif", "before the extension"},
        {"a.aif", {"a.aif", "a_1.aif", "a_2.aif"}, "a_3.aif", "next free number"},
        {"noext", {"noext"}, "noext_1", "no extension"},
    };
    for (const auto &r : rows) {
        TempDir folder;
        for (const auto &p : r.present) write_file(folder.file(p), "old " + p);
        std::string saved;
        // The result is 0 on success, and the path chosen is handed back in full, folder included.
        // The same take serves each row, so saving must copy it and leave the source in place.
        ASSERT_EQ(tarn::saveAsNew(dir.file("take"), folder.path, r.name, &saved), 0) << r.reason;
        EXPECT_EQ(saved, folder.file(r.saved)) << r.reason;
        EXPECT_EQ(read_file(saved), "sound") << r.reason;
        for (const auto &p : r.present) EXPECT_EQ(read_file(folder.file(p)), "old " + p) << r.reason;
        // Exactly one more entry than before: the existing files are all still there and no
        // temporary file is left beside the new one.
        EXPECT_EQ(namesIn(folder.path).size(), r.present.size() + 1) << r.reason;
    }
}

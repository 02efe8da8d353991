/*
 * Drives the voice recorder screen around one take file. The two toolbar buttons choose between
 * starting and stopping from what is running now, and each start also starts a repeating timer
 * whose ticks refresh time, size and meter from the recorder or the player. The recorder object
 * outlives its recording: playback asks it for the path, and its presence is what lets Play be
 * enabled. Making a new recorder therefore replaces both the file and that permission. Saving goes
 * from the take's path into a folder, and a successful save turns the Save button off until
 * another take ends.
 */
#include "Classes/Audio/AudioRecViewController.h"

#include "Classes/Audio/RecordingFiles.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/core/Device.h"
#include "platform/media/AudioSettings.h"
#include "platform/ui/Application.h"
#include "platform/ui/BottomToolbarView.h"
#include "platform/ui/Layout.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tarn {

using namespace platform::ui;
using platform::media::AudioRecorder;
using platform::media::ChannelLevel;

namespace {

const Color kPeakClear = Color::clear();
const Color kPeakGray = {0.667, 0.667, 0.667, 1};
const Color kPeakOrange = {1, 0.5, 0, 1};
const Color kPeakRed = {1, 0, 0, 1};

// Clear leaves the switch by break, so the return below serves it and any value outside the
// enumeration.
Color colourOf(MeterReading::PeakColour c) {
    switch (c) {
    case MeterReading::PeakColour::Red: return kPeakRed;
    case MeterReading::PeakColour::Orange: return kPeakOrange;
    case MeterReading::PeakColour::Gray: return kPeakGray;
    case MeterReading::PeakColour::Clear: break;
    }
    return kPeakClear;
}

// Builds the one layout both devices share, differing in field size and meter position. The
// accessibility keys are the names viewDidLoad looks the views up by, so a key changed here must
// change there too. The meter starts at the portrait origin with an empty bar; resetMeter later
// moves it to suit the real orientation.
std::shared_ptr<View> audioRecLayout(const Rect &frame, bool tablet) {
    auto root = make<BottomToolbarView>(frame);
    root->backgroundColor = Color::white();
    const double fieldWidth = tablet ? 200 : 130, fieldY = tablet ? 60 : 20;
    // Each display in the middle of its half of the screen, turned or not.
    auto field = [&](const char *key, int index) {
        auto area = halfWidthArea(frame.width(), index, fieldY, 31);
        // Centres the field within its half: on a phone 320 wide a half is 160 and the field 130,
        // so x is 15. The two flexible margins share any change of the half's width and keep it
        // centred.
        auto f = make<TextField>(Rect((frame.width() / 2 - fieldWidth) / 2, 0, fieldWidth, 31));
        f->autoresizingMask = FlexibleLeftMargin | FlexibleRightMargin;
        f->accessibilityKey = key;
        f->userInteractionEnabled = false; // a display, never edited
        area->addSubview(f);
        root->addSubview(area);
    };
    field("timeTextField", 0);
    field("byteTextField", 1);
    const Point origin = AudioRecViewController::meterOrigin(tablet, false);
    auto bar = make<ImageView>(Rect(origin.x, origin.y, 0, AudioRecViewController::kMeterHeight));
    bar->accessibilityKey = "levelMeter";
    bar->image = "soundbar_mono.png";
    root->addSubview(bar);
    auto peak =
        make<View>(Rect(origin.x, origin.y, AudioRecViewController::kPeakWidth, AudioRecViewController::kMeterHeight));
    peak->accessibilityKey = "peakLevelMeter";
    root->addSubview(peak);
    root->addToolbar();
    return root;
}

// Divides as a double to keep the fraction: 1500 ms gives 1.5.
double seconds(int64_t ms) { return static_cast<double>(ms) / 1000.0; }

} // namespace

// ---- pieces of the display ----

std::string AudioRecViewController::timeText(int64_t e) {
    // Minutes and seconds wrap at 60 but hours do not: 3725 gives 01:02:05, and 360000 gives
    // 100:00:00, since %02d sets a least width and not a greatest.
    char text[48];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(e / 3600), static_cast<int>((e / 60) % 60),
                  static_cast<int>(e % 60));
    return text;
}

std::string AudioRecViewController::sizeText(int64_t bytes) {
    char text[64];
    const double size = static_cast<double>(bytes);
    // The limits are strict, so a size exactly on one stays in the smaller unit: 1024 shows as
    // 1024.00 Bytes and 1048576 as 1024.00 KB, while 1536 shows as 1.50 KB.
    if (bytes > 1048576) std::snprintf(text, sizeof text, "%0.2f MB", size / 1024 / 1024);
    else if (bytes > 1024) std::snprintf(text, sizeof text, "%0.2f KB", size / 1024);
    else std::snprintf(text, sizeof text, "%0.2f Bytes", size);
    return text;
}

MeterReading AudioRecViewController::meterReading(float peakDb, float averageDb) {
    // Turns decibels into a linear share of full scale: 0 dB is 1, -20 dB is 0.1 and -6 dB about
    // 0.5, which makes a bar about 119 of the 238 wide. Readings above 0 dB would pass 1, so the
    // widths are capped below.
    const double peak = std::pow(10.0, peakDb / 20.0), average = std::pow(10.0, averageDb / 20.0);
    MeterReading r;
    r.barWidth = std::min(kMeterWidth, kMeterWidth * average);
    r.peakOffset = std::min(kMeterWidth, kMeterWidth * peak);
    // Tested from the loudest down on the linear value, not on decibels. The limits lie near -0.9,
    // -3.1 and -40 dB: a peak of -2 dB is about 0.79 and shows orange.
    if (peak > 0.9) r.colour = MeterReading::PeakColour::Red;
    else if (peak > 0.7) r.colour = MeterReading::PeakColour::Orange;
    else if (peak > 0.01) r.colour = MeterReading::PeakColour::Gray;
    else r.colour = MeterReading::PeakColour::Clear;
    return r;
}

Point AudioRecViewController::meterOrigin(bool tablet, bool landscape) {
    if (tablet) return landscape ? Point{390, 150} : Point{260, 150};
    return landscape ? Point{120, 85} : Point{38, 85};
}

// One fixed path, so a new take overwrites the last. The size display and both ways of saving read
// this same path.
std::string AudioRecViewController::takePath() { return platform::AppPaths::tmp() + "/Recording.aif"; }

// ---- the screen ----

std::shared_ptr<View> AudioRecViewController::phoneLayout(const Rect &frame) { return audioRecLayout(frame, false); }
std::shared_ptr<View> AudioRecViewController::tabletLayout(const Rect &frame) { return audioRecLayout(frame, true); }

std::shared_ptr<AudioRecViewController> AudioRecViewController::create() {
    auto c = std::make_shared<AudioRecViewController>();
    c->title = localized("VoiceRecorder");
    c->tabImage = "btn_Broadcast.png";
    // Used for naming saved files, not for elapsed time, which comes from the main loop's clock.
    c->wallClock = [] { return std::time(nullptr); };
    return c;
}

AudioRecViewController::~AudioRecViewController() {
    // Pending hand-offs are cancelled before anything is released, so that no queued tick runs
    // against a half-destroyed screen.
    handOffs_.cancel();
    stopDisplayTimer();
    // The recorder's own end leaves the take a complete AIFF.
    player_.reset();
    recorder_.reset();
    if (sheet_) sheet_->dismiss();
}

void AudioRecViewController::loadView() {
    setView(loadLayout("AudioRecViewController", Application::shared().window()->bounds()));
}

void AudioRecViewController::viewDidLoad() {
    View &root = *view();
    toolbar_ = viewForKey<Toolbar>(root, "toolbar");
    timeTextField_ = viewForKey<TextField>(root, "timeTextField");
    byteTextField_ = viewForKey<TextField>(root, "byteTextField");
    levelMeter_ = viewForKey<ImageView>(root, "levelMeter");
    peakLevelMeter_ = viewForKey<View>(root, "peakLevelMeter");

    // The actions hold the screen weakly. The screen owns the buttons and the buttons own their
    // actions, so a strong pointer here would form a cycle and keep the screen alive for good.
    // shared_from_this also needs the screen to be held by a shared_ptr, as create() does.
    std::weak_ptr<AudioRecViewController> self = std::static_pointer_cast<AudioRecViewController>(shared_from_this());
    recordButton_ = std::make_shared<BarButtonItem>();
    recordButton_->action = [self] {
        if (auto s = self.lock()) s->pushRecordButton();
    };
    playButton_ = std::make_shared<BarButtonItem>();
    playButton_->action = [self] {
        if (auto s = self.lock()) s->pushPlayButton();
    };
    saveButton_ = std::make_shared<BarButtonItem>(localized("Save"), [self] {
        if (auto s = self.lock()) s->saveAudioFile();
    });
    saveButton_->enabled = false;
    navigationItem.rightBarButtonItem = saveButton_;
    // Comes after the buttons and the toolbar are set, because it uses them without checking for
    // null.
    createToolbarItems(kIdle);
    resetMeter();
}

void AudioRecViewController::viewWillDisappear(bool) { stopEverything(); }

// A tick takes the meter's position from the bar's current frame, so moving the frames here is
// enough for a running display to carry on at the new place.
void AudioRecViewController::didRotateFromInterfaceOrientation(Orientation) { resetMeter(); }

void AudioRecViewController::stopEverything() {
    // Stopping keeps recorder_, so the take can still be played when the screen comes back. Save
    // is turned on just when a take was under way; otherwise it keeps its state, as the take may
    // already have been saved.
    if (isRecording()) {
        recorder_->stop();
        setSaveEnabled(true);
    }
    if (player_) player_.reset();
    stopDisplayTimer();
    // toolbar_ is null until viewDidLoad has run, and createToolbarItems needs it.
    if (toolbar_) createToolbarItems(kIdle);
}

bool AudioRecViewController::saveEnabled() const { return saveButton_ && saveButton_->enabled; }

void AudioRecViewController::setSaveEnabled(bool enabled) {
    if (saveButton_) saveButton_->enabled = enabled;
}

// Sets pictures, titles and enabling for a state; a value other than kPlaying or kRecording looks
// like idle. It reads recorder_ to decide whether Play is enabled, so callers must settle
// recorder_ before calling. It does not start or stop any sound itself.
void AudioRecViewController::createToolbarItems(int state) {
    toolbarState_ = state;
    recordButton_->image = localized(state == kRecording ? "StopImageFileName" : "RecordImageFileName");
    recordButton_->enabled = state != kPlaying;
    playButton_->image = localized(state == kPlaying ? "StopImageFileName" : "PlayImageFileName");
    // The words beside the pictures, for whoever cannot see them.
    recordButton_->title = localized(state == kRecording ? "RecorderStop" : "RecorderRecord");
    playButton_->title = localized(state == kPlaying ? "RecorderStop" : "RecorderPlay");
    // Play needs a take: none before the first recording, nor after one
    // that could not start.
    playButton_->enabled = state != kRecording && (state == kPlaying || recorder_ != nullptr);
    auto flexible = [] { return std::make_shared<BarButtonItem>(BarSystemItem::FlexibleSpace); };
    toolbar_->setItems({flexible(), recordButton_, flexible(), playButton_, flexible()});
}

// ---- record and play ----

void AudioRecViewController::pushRecordButton() {
    // The same button stops a running take. The recorder is stopped but not released, which leaves
    // Play enabled in the idle toolbar.
    if (isRecording()) {
        recorder_->stop();
        setSaveEnabled(true);
        createToolbarItems(kIdle);
        stopDisplayTimer();
        return;
    }
    // The earlier take is about to be replaced, so it can no longer be saved from here on.
    setSaveEnabled(false);
    // The new take replaces the file a paused player still reads.
    player_.reset();
    stopDisplayTimer();
    // Released before the next one is created, so that two recorders never hold the same path at
    // once. If creation then fails, recorder_ is null and the toolbar call below disables Play.
    recorder_.reset();
    std::string error;
    bool noMicrophone = false;
    recorder_ = AudioRecorder::create(platform::RunLoop::main(), takePath(),
                                      platform::media::microphoneSettings(platform::Defaults::standard()), &error,
                                      &noMicrophone);
    if (!recorder_) {
        // The sound system's words are for the log; the user learns what is missing.
        std::fprintf(stderr, "recorder: %s\n", error.c_str());
        showOKAlert(localized("Error"), noMicrophone ? localized("NoMicrophone") : error);
        createToolbarItems(kIdle);
        return;
    }
    recorder_->record();
    createToolbarItems(kRecording);
    // The moment elapsed time is counted from; each tick subtracts it from the same clock.
    start_ = seconds(platform::RunLoop::main().nowMs());
    startDisplayTimer(true);
}

void AudioRecViewController::pushPlayButton() {
    // Stopping playback only pauses it. The player object remains until the next press of either
    // button, or until the screen disappears.
    if (isPlaying()) {
        createToolbarItems(kIdle);
        player_->pause();
        stopDisplayTimer();
        return;
    }
    if (!recorder_ || isRecording()) return;
    // Always from the start: a paused player is replaced, not resumed.
    player_.reset();
    std::string error;
    player_ = TakePlayer::create(platform::RunLoop::main(), recorder_->path(),
                                 platform::media::speakerSettings(platform::Defaults::standard()), &error);
    // Without a player the toolbar and the display timer are left as they were, and the reason
    // goes to the log.
    if (!player_) {
        std::fprintf(stderr, "error = %s\n", error.c_str());
        return;
    }
    std::weak_ptr<AudioRecViewController> self = std::static_pointer_cast<AudioRecViewController>(shared_from_this());
    // Set before play(), so that even a very short take finds its handler in place. The handler is
    // held by a player the screen owns, hence the weak pointer.
    player_->setFinishHandler([self](bool successfully) {
        if (auto s = self.lock()) s->audioPlayerDidFinishPlaying(successfully);
    });
    player_->play();
    createToolbarItems(kPlaying);
    start_ = seconds(platform::RunLoop::main().nowMs());
    startDisplayTimer(false);
}

// The success flag makes no difference: the toolbar returns to idle either way, and recorder_ is
// kept so the take can be played again.
void AudioRecViewController::audioPlayerDidFinishPlaying(bool) {
    player_.reset();
    createToolbarItems(kIdle);
    stopDisplayTimer();
}

void AudioRecViewController::audioRecorderDidFinishRecording(bool) {
    // A take that ended by itself (the disk filled) is what was written, a
    // complete file: it can be played and saved like any other.
    stopDisplayTimer();
    // recorder_ is stopped but kept, because createToolbarItems enables Play from it.
    if (recorder_) recorder_->stop();
    setSaveEnabled(true);
    createToolbarItems(kIdle);
}

// ---- the display ----

void AudioRecViewController::startDisplayTimer(bool recording) {
    // Cancels an earlier timer first, so at most one runs. The flag then tells tick() whose levels
    // to show and whether to watch for a failed write.
    stopDisplayTimer();
    timerForRecorder_ = recording;
    // The interval is the integer 1000 / 15 = 66 ms, about 15 ticks a second.
    bargraphTimer_ = platform::RunLoop::main().scheduleRepeating(kDisplayIntervalMs, handOffs_.guard([this] { tick(); }));
}

void AudioRecViewController::stopDisplayTimer() {
    // An id of 0 means no timer, so calling this twice does no harm; displayTimerRunning() relies
    // on the same rule.
    if (bargraphTimer_) platform::RunLoop::main().cancel(bargraphTimer_);
    bargraphTimer_ = 0;
}

void AudioRecViewController::tick() {
    // A failed write is found by polling here. The finish call stops this timer and sets the
    // toolbar to idle, so the rest of the tick is skipped.
    if (timerForRecorder_ && recorder_ && recorder_->writeFailed()) {
        audioRecorderDidFinishRecording(false);
        return;
    }
    const double now = seconds(platform::RunLoop::main().nowMs());
    // Measured from the clock and not by counting ticks, so late ticks cause no drift. The
    // fraction is cut off: 61.9 seconds shows as 00:01:01.
    timeTextField_->text = timeText(static_cast<int64_t>(now - start_));
    // The size of what the take's path leads to, links followed.
    struct stat st {};
    // When the file cannot be examined, the field keeps its last text. Playback shows the take's
    // size too, since the path is the same.
    if (::stat(takePath().c_str(), &st) == 0) byteTextField_->text = sizeText(st.st_size);
    if (timerForRecorder_ && recorder_) updateBargraph(recorder_->levels());
    else if (!timerForRecorder_ && player_) updateBargraph(player_->levels());
}

void AudioRecViewController::updateBargraph(const ChannelLevel &level) {
    const MeterReading r = meterReading(level.peakPower, level.averagePower);
    // The bar's x is the meter's left edge and does not move with the level, so the peak marker is
    // placed from it: with an edge of 38 and an offset of 119 the marker stands at 157.
    const Rect bar = levelMeter_->frame();
    levelMeter_->setFrame(Rect(bar.x(), bar.y(), r.barWidth, kMeterHeight));
    const Rect peak = peakLevelMeter_->frame();
    peakLevelMeter_->setFrame(Rect(bar.x() + r.peakOffset, peak.y(), kPeakWidth, kMeterHeight));
    peakLevelMeter_->backgroundColor = colourOf(r.colour);
}

void AudioRecViewController::resetMeter() {
    // A rotation may be reported before the view is loaded, when there is no meter to move.
    if (!levelMeter_) return;
    const bool tablet = platform::Device::current().idiom() == platform::Idiom::Tablet;
    const Point origin = meterOrigin(tablet, isLandscape(Application::shared().orientation()));
    levelMeter_->setFrame(Rect(origin.x, origin.y, 0, kMeterHeight));
    peakLevelMeter_->setFrame(Rect(origin.x, origin.y, kPeakWidth, kMeterHeight));
    peakLevelMeter_->backgroundColor = kPeakClear;
}

// ---- saving ----

void AudioRecViewController::saveAudioFile() {
    // With this setting on, each save replaces audio.aif in the public folder without asking. The
    // result is an error number, 0 for success; on failure Save stays enabled.
    if (Settings::shared().boolForKey(use_sameAudioFileNameKey)) {
        const int err = saveReplacing(takePath(), getPublicHtmlPath() + "/recordings", "audio.aif");
        if (err) std::fprintf(stderr, "recorder: saving audio.aif: %s\n", std::strerror(err));
        else setSaveEnabled(false);
        return;
    }
    std::weak_ptr<AudioRecViewController> self = std::static_pointer_cast<AudioRecViewController>(shared_from_this());
    // The choice comes back through actionSheet_clickedButtonAtIndex. The order of the names must
    // match kPublicHtmlButton (0) and kMyStorageButton (1).
    sheet_ = std::make_shared<ActionSheet>(localized("AudioRecAlertTitle"), self, localized("Cancel"), "",
                                           std::vector<std::string>{"public_html", "MyStorage"});
    sheet_->tag = kFolderSheetTag;
    sheet_->show();
}

void AudioRecViewController::actionSheet_clickedButtonAtIndex(ActionSheet &sheet, int index) {
    if (sheet.tag != kFolderSheetTag) return;
    // Any other index, such as one for Cancel, saves nothing and leaves Save as it was.
    if (index == kPublicHtmlButton) saveInto(getPublicHtmlPath() + "/recordings");
    else if (index == kMyStorageButton) saveInto(getSpecialDirPath("Recordings"));
}

void AudioRecViewController::saveInto(const std::string &folder) {
    std::string saved;
    // The name is built from the time of saving, not of recording. An empty wallClock falls back
    // to the system time.
    const int err = saveAsNew(takePath(), folder, recordingFileName(wallClock ? wallClock() : std::time(nullptr)), &saved);
    // A failed save leaves the take unsaved, so Save stays to try again.
    if (err) std::fprintf(stderr, "recorder: saving into %s: %s\n", folder.c_str(), std::strerror(err));
    else setSaveEnabled(false);
}

} // namespace tarn

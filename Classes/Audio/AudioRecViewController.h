#pragma once
// The voice recorder: records the microphone into an AIFF take in the app's
// temporary folder, plays it back, shows elapsed time, file size and a level
// meter while either runs, and saves the take into the public or the
// private recordings folder. Everything runs on the main loop.

#include "Classes/Audio/TakePlayer.h"
#include "platform/core/PostToken.h"
#include "platform/core/RunLoop.h"
#include "platform/media/AudioLevels.h"
#include "platform/media/AudioRecorder.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ViewController.h"

#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace tarn {

// What the meter shows for one reading: the bar's width, the peak marker's
// offset from the meter's left edge, and the marker's colour.
struct MeterReading {
    enum class PeakColour { Clear, Gray, Orange, Red };
    double barWidth = 0;
    double peakOffset = 0;
    PeakColour colour = PeakColour::Clear;
};

class AudioRecViewController : public platform::ui::ViewController, public platform::ui::ActionSheetDelegate {
public:
    enum ToolbarState { kIdle = 1, kPlaying = 2, kRecording = 3 };
    enum SheetTag { kFolderSheetTag = 0 };
    enum SheetButton { kPublicHtmlButton = 0, kMyStorageButton = 1 };
    static constexpr double kMeterWidth = 238, kMeterHeight = 45, kPeakWidth = 3;
    static constexpr int64_t kDisplayIntervalMs = 1000 / 15;

    static std::shared_ptr<AudioRecViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    static std::shared_ptr<platform::ui::View> tabletLayout(const platform::ui::Rect &frame);
    ~AudioRecViewController() override;

    // The clock the saved names are stamped from (the wall clock unless a
    // test sets one).
    std::function<std::time_t()> wallClock;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillDisappear(bool animated) override;
    bool shouldAutorotate() override { return true; }
    void didRotateFromInterfaceOrientation(platform::ui::Orientation from) override;

    void pushRecordButton();
    void pushPlayButton();
    void saveAudioFile();
    void actionSheet_clickedButtonAtIndex(platform::ui::ActionSheet &sheet, int index) override;
    void createToolbarItems(int state);

    // The recorder's and the player's ends.
    void audioRecorderDidFinishRecording(bool successfully);
    void audioPlayerDidFinishPlaying(bool successfully);

    bool isRecording() const { return recorder_ && recorder_->isRecording(); }
    bool isPlaying() const { return player_ && player_->isPlaying(); }
    bool hasPlayer() const { return player_ != nullptr; }
    bool displayTimerRunning() const { return bargraphTimer_ != 0; }
    int toolbarState() const { return toolbarState_; }
    bool saveEnabled() const;
    // Where the take is recorded.
    static std::string takePath();

    // "HH:MM:SS" of whole elapsed seconds.
    static std::string timeText(int64_t seconds);
    // The size as the size field shows it.
    static std::string sizeText(int64_t bytes);
    // The meter for channel 0's peak and average power (dB).
    static MeterReading meterReading(float peakDb, float averageDb);
    // The meter's left edge and top for the device and orientation.
    static platform::ui::Point meterOrigin(bool tablet, bool landscape);

private:
    void startDisplayTimer(bool recording);
    void stopDisplayTimer();
    void updateBargraph(const platform::media::ChannelLevel &level);
    void tick();
    void resetMeter();
    void setSaveEnabled(bool enabled);
    void saveInto(const std::string &folder);
    // Ends whatever runs: the take (kept, valid), playback and the display.
    void stopEverything();

    std::unique_ptr<platform::media::AudioRecorder> recorder_;
    std::unique_ptr<TakePlayer> player_;
    std::shared_ptr<platform::ui::Toolbar> toolbar_;
    std::shared_ptr<platform::ui::BarButtonItem> recordButton_, playButton_, saveButton_;
    std::shared_ptr<platform::ui::TextField> timeTextField_, byteTextField_;
    std::shared_ptr<platform::ui::ImageView> levelMeter_;
    std::shared_ptr<platform::ui::View> peakLevelMeter_;
    std::shared_ptr<platform::ui::ActionSheet> sheet_;
    platform::TimerId bargraphTimer_ = 0;
    bool timerForRecorder_ = false;
    int toolbarState_ = kIdle;
    double start_ = 0; // seconds on the main loop's clock
    // Last, so that it goes first: display ticks and end reports queued for
    // a screen that has gone are dropped.
    platform::PostToken handOffs_;
};

} // namespace tarn

#pragma once
// A screen made only of the shared helper views, shown by the app until its
// own screens arrive: it shows that every helper view draws and answers a
// finger, in the browser and under the test driver.

#include "Classes/ActivityAlerts.h"
#include "Classes/TarnwickActivityView.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

namespace tarn {

class ScreenTestViewController : public platform::ui::ViewController,
                                 public platform::ui::AlertViewDelegate,
                                 public platform::ui::TableDataSource {
public:
    enum AlertTag { kPromptTag = 1, kMessageTag = 2 };

    static std::shared_ptr<ScreenTestViewController> create();
    // The screen's layout and its tablet twin (registered by registerAppScreens).
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    static std::shared_ptr<platform::ui::View> tabletLayout(const platform::ui::Rect &frame);
    void loadView() override;
    void viewDidLoad() override;

    void alertView_clickedButtonAtIndex(platform::ui::AlertView &alert, int index) override;
    int numberOfRows(platform::ui::TableView &, int) override { return 3; }
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;

    const std::string &lastEntered() const { return lastEntered_; }

private:
    void showPrompt();
    void showWaiting();
    void showProgress();
    void showOverlay();
    void showShakeBadge();
    void showGestures();

    ActivityAlerts alerts_;
    std::shared_ptr<platform::ui::Label> result_;
    std::shared_ptr<platform::ui::TableView> table_;
    std::shared_ptr<TarnwickActivityView> overlay_;
    std::string lastEntered_;
    // Last, so that it goes first: the demo timers never reach a screen
    // that has gone.
    platform::PostToken handOffs_;
};

} // namespace tarn

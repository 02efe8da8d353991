#pragma once
// A screen for the gestures the app's screens will use, reached from the
// helper-views screen: a long table whose rows can be tapped and swiped away,
// a slider, a zooming scroll view and a text view without a size limit. What
// the app saw is written in its result line, which the browser tests read.

#include "platform/ui/Controls.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

namespace tarn {

class GestureTestViewController : public platform::ui::ViewController,
                                  public platform::ui::TableDataSource,
                                  public platform::ui::TableDelegate {
public:
    static constexpr int kRows = 1000;

    static std::shared_ptr<GestureTestViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    void loadView() override;
    void viewDidLoad() override;
    bool shouldAutorotate() override { return true; }
    void willRotateToInterfaceOrientation(platform::ui::Orientation o) override;
    void didRotateFromInterfaceOrientation(platform::ui::Orientation old) override;

    int numberOfRows(platform::ui::TableView &, int) override { return static_cast<int>(rows_.size()); }
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;
    bool canEditRow(platform::ui::TableView &, platform::ui::IndexPath) override { return true; }
    void commitDelete(platform::ui::TableView &table, platform::ui::IndexPath path) override;
    void didSelectRow(platform::ui::TableView &table, platform::ui::IndexPath path) override;

    // What the app last saw, as its result line shows it.
    std::string result() const;

private:
    void place(const platform::ui::Rect &bounds);
    void say(const std::string &text);

    std::vector<int> rows_;
    std::shared_ptr<platform::ui::Label> result_;
    std::shared_ptr<platform::ui::TableView> table_;
    std::shared_ptr<platform::ui::Slider> slider_;
    std::shared_ptr<platform::ui::ScrollView> zoom_;
    std::shared_ptr<platform::ui::TextView> text_;
    std::shared_ptr<platform::ui::Button> done_;
    std::string rotation_;
};

} // namespace tarn

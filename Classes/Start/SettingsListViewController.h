#pragma once
// A plain list of the account screens (account, region, photo sharing),
// opened from the main screen's Settings until the settings menu exists.
// Each row names its screen; a screen the app does not have shows greyed
// and its row does nothing.

#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <string>

namespace tarn {

class SettingsListViewController : public platform::ui::ViewController,
                                   public platform::ui::TableDataSource,
                                   public platform::ui::TableDelegate {
public:
    struct Row {
        const char *titleKey; // localization key of the row's text
        const char *screen;   // the screen's name in the app's table
    };
    static const std::vector<Row> &rows();

    static std::shared_ptr<SettingsListViewController> create() { return std::make_shared<SettingsListViewController>(); }
    void loadView() override;
    void viewDidLoad() override;

    int numberOfRows(platform::ui::TableView &, int) override { return static_cast<int>(rows().size()); }
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;
    void didSelectRow(platform::ui::TableView &table, platform::ui::IndexPath path) override;

private:
    std::shared_ptr<platform::ui::TableView> table_;
};

} // namespace tarn

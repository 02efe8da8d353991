#pragma once
// The settings menu: a grouped table of a title row and a caption row per
// section, each section opening one settings screen (account, general,
// photo sharing, Twitter, the peer transfer and, on a tablet, the photo
// frame). Screens the app does not have leave their rows doing nothing.

#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <string>

namespace tarn {

class PreferenceViewController : public platform::ui::ViewController,
                                 public platform::ui::TableDataSource,
                                 public platform::ui::TableDelegate {
public:
    enum Section { kAccount, kGeneral, kPlimsy, kTwitter, kBluetooth, kPhotoFrame };
    struct SectionRows {
        const char *titleKey, *captionKey;
        const char *titleCellId, *captionCellId;
    };
    static const SectionRows &sectionRows(int section);

    static std::shared_ptr<PreferenceViewController> create();
    void loadView() override;
    void viewDidLoad() override;

    int numberOfSections(platform::ui::TableView &) override;
    int numberOfRows(platform::ui::TableView &, int) override { return 2; }
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;
    double heightForRow(platform::ui::TableView &, platform::ui::IndexPath) override { return 40; }
    void didSelectRow(platform::ui::TableView &table, platform::ui::IndexPath path) override;

    // The peer-transfer row: closes an open session, else shows the
    // instructions until they are turned off, else opens the picker.
    void bluetoothRow();
    const std::shared_ptr<platform::ui::TableView> &tableView() const { return myTableView_; }

private:
    void push(const std::string &screen, const std::string &titleKey = {});
    std::shared_ptr<platform::ui::TableView> myTableView_;
};

} // namespace tarn

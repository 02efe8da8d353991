#pragma once
// The photo-sharing target's folder as a list, one checked row.

#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

namespace tarn {

class SelectFolderViewController : public platform::ui::ViewController,
                                   public platform::ui::TableDataSource,
                                   public platform::ui::TableDelegate {
public:
    static std::shared_ptr<SelectFolderViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    int numberOfRows(platform::ui::TableView &, int) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;
    void didSelectRow(platform::ui::TableView &table, platform::ui::IndexPath path) override;

private:
    std::shared_ptr<platform::ui::TableView> table_;
    std::vector<std::string> pickerViewArray_;
    platform::ui::IndexPath lastIndexPath_{0, -1};
};

} // namespace tarn

#pragma once
// A list of choices with one checked row: on appearing the stored choice is
// checked; a tap moves the check and stores the tapped choice at once.

#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

#include <string>
#include <vector>

namespace tarn {

class CheckedListViewController : public platform::ui::ViewController,
                                  public platform::ui::TableDataSource,
                                  public platform::ui::TableDelegate {
public:
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    int numberOfRows(platform::ui::TableView &, int) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;
    void didSelectRow(platform::ui::TableView &table, platform::ui::IndexPath path) override;

    const std::vector<std::string> &pickerViewArray() const { return pickerViewArray_; }

protected:
    explicit CheckedListViewController(std::string layoutName) : layoutName_(std::move(layoutName)) {}
    // The rows' texts, read once the view has loaded.
    virtual std::vector<std::string> choices() const = 0;
    // The stored choice's row, -1 for none.
    virtual int storedRow() const = 0;
    virtual void storeRow(int row) = 0;

private:
    std::string layoutName_;
    std::shared_ptr<platform::ui::TableView> table_;
    std::vector<std::string> pickerViewArray_;
    platform::ui::IndexPath lastIndexPath_{0, -1};
};

} // namespace tarn

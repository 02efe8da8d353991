#pragma once
// Tables: a TableView asks its data source for sections, rows and cells and
// tells its delegate of selections; TableViewCell is one row.

#include "platform/ui/Controls.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::ui {

struct IndexPath {
    int section = 0, row = 0;
    bool operator==(const IndexPath &) const = default;
};

class TableView;

enum class CellSelectionStyle { None, Blue, Gray };
enum class CellAccessory { None, DisclosureIndicator, DetailDisclosureButton, Checkmark };
enum class CellStyle { Default, Value1, Value2, Subtitle };

class TableViewCell : public View {
public:
    TableViewCell(const Rect &frame, std::string reuseIdentifier, CellStyle style = CellStyle::Default);
    const char *kind() const override { return "cell"; }

    const std::string &reuseIdentifier() const { return reuseIdentifier_; }
    const std::shared_ptr<View> &contentView() const { return contentView_; }
    Label &textLabel() { return *textLabel_; }
    Label &detailTextLabel() { return *detailTextLabel_; }
    CellStyle style() const { return style_; }

    Tracked<std::string> imageName{this};
    Tracked<CellSelectionStyle> selectionStyle{this, CellSelectionStyle::Blue};
    Tracked<CellAccessory> accessoryType{this, CellAccessory::None};
    std::shared_ptr<View> accessoryView;
    Tracked<std::string> backgroundPicture{this}, selectedBackgroundPicture{this};

    bool isSelected() const { return selected_; }
    virtual void setSelected(bool selected, bool animated);
    // After a swipe: the row shows its delete button.
    bool isShowingDeleteButton() const { return showingDelete_; }
    void setShowingDeleteButton(bool showing);
    void setFrame(const Rect &frame) override;
    void layoutSubviews() override;
    // A tap selects the row, a swipe shows the delete button, a tap on that
    // deletes; a long press goes to the table's delegate.
    bool handleAction(const Action &action) override;
    std::string accessibleText() const override;
    void describe(nlohmann::json &out, uint64_t since) const override;

    // The table showing this cell and the row it shows (set by the table).
    TableView *table() const { return table_; }
    IndexPath indexPath() const { return path_; }

private:
    friend class TableView;
    TableView *table_ = nullptr;
    IndexPath path_;
    bool showingDelete_ = false;
    std::string reuseIdentifier_;
    CellStyle style_;
    std::shared_ptr<View> contentView_;
    std::shared_ptr<Label> textLabel_, detailTextLabel_;
    bool selected_ = false;
};

class TableView;

struct TableDataSource {
    virtual ~TableDataSource() = default;
    virtual int numberOfSections(TableView &) { return 1; }
    virtual int numberOfRows(TableView &, int section) = 0;
    virtual std::shared_ptr<TableViewCell> cellForRow(TableView &, IndexPath) = 0;
    virtual std::string titleForHeader(TableView &, int) { return {}; }
    virtual std::string titleForFooter(TableView &, int) { return {}; }
    virtual bool canEditRow(TableView &, IndexPath) { return false; }
    virtual void commitDelete(TableView &, IndexPath) {}
};

struct TableDelegate {
    virtual ~TableDelegate() = default;
    virtual void didSelectRow(TableView &, IndexPath) {}
    virtual double heightForRow(TableView &, IndexPath) { return 44; }
    virtual void didScroll(TableView &) {}
    virtual void didLongPressRow(TableView &, IndexPath) {}
};

enum class TableStyle { Plain, Grouped };

// A virtual table: it knows every row's height, but asks for cells only for
// the rows in and near the visible part (from its scroll offset); those
// cells are its subviews, placed in content coordinates.
class TableView : public ScrollView {
public:
    explicit TableView(const Rect &frame, TableStyle style = TableStyle::Plain);
    const char *kind() const override { return "table"; }
    TableStyle style;
    std::weak_ptr<TableDataSource> dataSource;
    std::weak_ptr<TableDelegate> delegate;
    Tracked<bool> editing{this, false};

    // Asks the data source again for the row counts and heights, and for the
    // cells of the rows in view.
    void reloadData();
    std::shared_ptr<TableViewCell> dequeueReusableCell(const std::string &identifier);
    // The cell of a row in view, or nothing.
    std::shared_ptr<TableViewCell> cellAt(IndexPath path) const;
    // The rows that have cells now (those in and near view).
    std::vector<IndexPath> indexPaths() const;
    int numberOfSections() const { return static_cast<int>(sections_.size()); }
    int numberOfRows(int section) const;
    // The row's place in content coordinates.
    Rect rectForRow(IndexPath path) const;
    void scrollToRow(IndexPath path);
    void setContentOffset(Point offset) override;
    void setFrame(const Rect &frame) override;
    void selectRow(IndexPath path);
    void deselectRow(IndexPath path, bool animated);
    void deleteRow(IndexPath path);
    void longPressRow(IndexPath path);
    void describe(nlohmann::json &out, uint64_t since) const override;

private:
    struct Section {
        std::string header, footer;
        double top = 0, headerHeight = 0, footerHeight = 0;
        std::vector<double> rowTops; // content y of each row, then the section's end
    };
    void layoutRows();
    std::map<std::pair<int, int>, std::shared_ptr<TableViewCell>> cells_;
    std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> reusable_;
    std::vector<Section> sections_;
};

} // namespace platform::ui

#pragma once
// Tables: a TableView asks its data source for sections, rows and cells and
// tells its delegate of selections; TableViewCell is one row.

#include "platform/ui/View.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::ui {

struct IndexPath {
    int section = 0, row = 0;
    bool operator==(const IndexPath &) const = default;
};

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

    std::string imageName;
    CellSelectionStyle selectionStyle = CellSelectionStyle::Blue;
    CellAccessory accessoryType = CellAccessory::None;
    std::shared_ptr<View> accessoryView;
    std::string backgroundPicture, selectedBackgroundPicture;

    bool isSelected() const { return selected_; }
    virtual void setSelected(bool selected, bool animated);
    void setFrame(const Rect &frame);
    void layoutSubviews() override;
    void describe(nlohmann::json &out) const override;

private:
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
    virtual bool canEditRow(TableView &, IndexPath) { return false; }
    virtual void commitDelete(TableView &, IndexPath) {}
};

struct TableDelegate {
    virtual ~TableDelegate() = default;
    virtual void didSelectRow(TableView &, IndexPath) {}
    virtual double heightForRow(TableView &, IndexPath) { return 44; }
};

enum class TableStyle { Plain, Grouped };

class TableView : public View {
public:
    explicit TableView(const Rect &frame, TableStyle style = TableStyle::Plain);
    const char *kind() const override { return "table"; }
    TableStyle style;
    std::weak_ptr<TableDataSource> dataSource;
    std::weak_ptr<TableDelegate> delegate;
    bool editing = false;

    // Asks the data source again for every row; the cells become subviews.
    void reloadData();
    std::shared_ptr<TableViewCell> dequeueReusableCell(const std::string &identifier);
    std::shared_ptr<TableViewCell> cellAt(IndexPath path) const;
    std::vector<IndexPath> indexPaths() const;
    void selectRow(IndexPath path);
    void deselectRow(IndexPath path, bool animated);
    void deleteRow(IndexPath path);
    void describe(nlohmann::json &out) const override;

private:
    std::map<std::pair<int, int>, std::shared_ptr<TableViewCell>> cells_;
    std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> reusable_;
    std::vector<std::string> headers_;
};

} // namespace platform::ui

/*
 * Shows rows from a data source while keeping cells only for those near the visible part.
 * reloadData measures every section into running y positions, and layoutRows uses them to find the
 * rows in range, asking the source for missing cells and returning the others to per-identifier
 * reuse lists. A cell in use knows its table and path, and sends taps, swipes and deletes back to
 * the table, which tells the delegate or data source. The positions describe the source as of the
 * last reload, so a change in the data needs reloadData.
 */
#include "platform/ui/Table.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace platform::ui {

namespace {
constexpr double kHeaderHeight = 30;
constexpr double kFooterHeight = 30;
constexpr double kGroupedGap = 10;
} // namespace

TableViewCell::TableViewCell(const Rect &frame, std::string reuseIdentifier, CellStyle style)
    : View(frame), reuseIdentifier_(std::move(reuseIdentifier)), style_(style) {
    // These frames are provisional; layoutSubviews places the labels by style and image.
    contentView_ = make<View>(Rect(0, 0, frame.width(), frame.height()));
    textLabel_ = make<Label>(Rect(10, 0, frame.width() - 20, frame.height()));
    textLabel_->font = Font::boldSystem(17);
    detailTextLabel_ = make<Label>(Rect(10, 0, frame.width() - 20, frame.height()));
    detailTextLabel_->textColor = Color::darkGray();
    textLabel_->backgroundColor = Color::clear();
    detailTextLabel_->backgroundColor = Color::clear();
    addSubview(contentView_);
    contentView_->addSubview(textLabel_);
    contentView_->addSubview(detailTextLabel_);
}

void TableViewCell::setSelected(bool selected, bool) {
    // Compared before the assignment, so setting the same state again does not mark the cell
    // changed.
    if (selected != selected_) touch();
    selected_ = selected;
    textLabel_->highlighted = selected;
    detailTextLabel_->highlighted = selected;
}

void TableViewCell::setShowingDeleteButton(bool showing) {
    if (showing == showingDelete_) return;
    showingDelete_ = showing;
    touch();
}

void TableViewCell::setFrame(const Rect &frame) {
    View::setFrame(frame);
    contentView_->setFrame({0, 0, frame.width(), frame.height()});
    setNeedsLayout();
}

void TableViewCell::layoutSubviews() {
    const Rect c = contentView_->frame();
    // An image gets a square as high as the row plus a gap of 4, so a 44 point row starts its text
    // at 48 instead of 10.
    const double left = imageName.empty() ? 10 : c.height() + 4;
    if (style_ == CellStyle::Subtitle) {
        // In a 44 point row the text runs from 2 to 24 and the detail from 22 to 42.
        textLabel_->setFrame({left, 2, c.width() - left - 10, c.height() / 2});
        detailTextLabel_->setFrame({left, c.height() / 2, c.width() - left - 10, c.height() / 2 - 2});
    } else {
        // The text has the full width and the detail lies over its right half: in a 320 point row
        // without an image, 10 to 310 and 160 to 310.
        textLabel_->setFrame({left, 0, c.width() - left - 10, c.height()});
        detailTextLabel_->setFrame({c.width() / 2, 0, c.width() / 2 - 10, c.height()});
        detailTextLabel_->textAlignment = TextAlignment::Right;
    }
}

bool TableViewCell::handleAction(const Action &a) {
    // A cell in a reuse list or outside a table has no row, so it acts as a plain view.
    if (!table_) return View::handleAction(a);
    switch (a.kind) {
    case ActionKind::Tap:
        // While the delete button shows, a tap just puts it away and selects nothing.
        if (showingDelete_) {
            setShowingDeleteButton(false);
            return true;
        }
        if (selectionStyle == CellSelectionStyle::None) return View::handleAction(a);
        table_->selectRow(path_);
        return true;
    case ActionKind::Swipe: {
        auto source = table_->dataSource.lock();
        if (!source || !source->canEditRow(*table_, path_)) return false;
        // A swipe to the left shows the button, any other hides it.
        setShowingDeleteButton(a.dx < 0);
        return true;
    }
    case ActionKind::Delete:
        // Deleting takes a swipe first, unless the whole table is in editing mode.
        if (!showingDelete_ && !table_->editing) return false;
        table_->deleteRow(path_); // may release this cell: nothing after this line
        return true;
    case ActionKind::LongPress:
        table_->longPressRow(path_);
        return true;
    default:
        return View::handleAction(a);
    }
}

std::string TableViewCell::accessibleText() const { return textLabel_->text; }

void TableViewCell::describe(nlohmann::json &out, uint64_t) const {
    out["reuse"] = reuseIdentifier_;
    out["selected"] = selected_;
    out["selectable"] = selectionStyle != CellSelectionStyle::None;
    if (!imageName.empty()) out["image"] = imageName.get();
    static const char *accessories[] = {"none", "disclosure", "detail", "checkmark"};
    // Indexed by enum value, so the names must keep the order of the accessory types.
    out["accessory"] = accessories[static_cast<int>(accessoryType.get())];
    if (showingDelete_) out["deleteButton"] = true;
    if (table_) out["row"] = {path_.section, path_.row};
    // A selected cell without a picture for that state keeps its normal one.
    const auto &bg = selected_ && !selectedBackgroundPicture.empty() ? selectedBackgroundPicture : backgroundPicture;
    if (!bg.empty()) out["bgPicture"] = bg.get();
}

TableView::TableView(const Rect &frame, TableStyle s) : ScrollView(frame), style(s) {}

// Null tells the data source to make a new cell. A reused one still has its former texts and
// images, since only selection and delete button are reset here, so the source must set the rest.
std::shared_ptr<TableViewCell> TableView::dequeueReusableCell(const std::string &identifier) {
    auto it = reusable_.find(identifier);
    if (it == reusable_.end() || it->second.empty()) return nullptr;
    auto cell = it->second.back();
    it->second.pop_back();
    cell->setSelected(false, false); // a reused row starts unselected
    cell->setShowingDeleteButton(false);
    return cell;
}

int TableView::numberOfRows(int section) const {
    if (section < 0 || section >= numberOfSections()) return 0;
    // rowTops has one entry more than there are rows, the bottom of the last one.
    return static_cast<int>(sections_[section].rowTops.size()) - 1;
}

// With rowTops {30, 74, 118}, row 1 lies at y 74 and is 44 high. A grouped table takes 10 off each
// side. An unknown section has no rows, so it gives the empty Rect too.
Rect TableView::rectForRow(IndexPath p) const {
    if (p.row < 0 || p.row >= numberOfRows(p.section)) return {};
    const auto &s = sections_[p.section];
    const double inset = style == TableStyle::Grouped ? 10 : 0;
    return {inset, s.rowTops[p.row], frame().width() - 2 * inset, s.rowTops[p.row + 1] - s.rowTops[p.row]};
}

void TableView::reloadData() {
    // Cells go to the reuse lists first, so the layout at the end can dequeue them. Clearing
    // table_ cuts them off from row actions meanwhile.
    for (auto &[path, cell] : cells_) {
        cell->table_ = nullptr;
        cell->removeFromSuperview();
        reusable_[cell->reuseIdentifier()].push_back(cell);
    }
    cells_.clear();
    sections_.clear();
    auto source = dataSource.lock();
    if (source) {
        auto del = delegate.lock();
        double y = 0;
        const int count = source->numberOfSections(*this);
        for (int s = 0; s < count; ++s) {
            Section sec;
            sec.header = source->titleForHeader(*this, s);
            sec.footer = source->titleForFooter(*this, s);
            sec.top = y;
            // A title gives 30; without one a grouped section still gets a gap of 10 and a plain
            // one nothing.
            sec.headerHeight = !sec.header.empty() ? kHeaderHeight : style == TableStyle::Grouped ? kGroupedGap : 0;
            y += sec.headerHeight;
            const int rows = std::max(0, source->numberOfRows(*this, s));
            sec.rowTops.reserve(static_cast<size_t>(rows) + 1);
            for (int r = 0; r < rows; ++r) {
                sec.rowTops.push_back(y);
                y += del ? del->heightForRow(*this, {s, r}) : 44;
            }
            // The closing entry. A first section with a header and two 44 point rows gets {30, 74,
            // 118}, and a footer would fill 118 to 148. An empty section has just this entry.
            sec.rowTops.push_back(y);
            sec.footerHeight = !sec.footer.empty() ? kFooterHeight : 0;
            y += sec.footerHeight;
            sections_.push_back(std::move(sec));
        }
        setContentSize({frame().width(), y});
    } else {
        setContentSize({frame().width(), 0});
    }
    touch();
    layoutRows();
}

void TableView::setFrame(const Rect &f) {
    const bool resized = f.size != frame().size;
    ScrollView::setFrame(f);
    // Moving the table leaves its rows alone, as their positions are relative to the content; a
    // new size changes row widths and the range that needs cells.
    if (resized) reloadData();
}

void TableView::setContentOffset(Point offset) {
    ScrollView::setContentOffset(offset);
    // Done before the delegate is told, so didScroll finds the cells of the new position.
    layoutRows();
    if (auto d = delegate.lock()) d->didScroll(*this);
}

// Cells for the rows within one screen above and below the visible part;
// cells that fall outside go back to the reuse lists.
void TableView::layoutRows() {
    auto source = dataSource.lock();
    // At offset 1000 and height 460 the range is 540 to 1920.
    const double margin = frame().height();
    const double top = contentOffset().y - margin, bottom = contentOffset().y + frame().height() + margin;
    std::map<std::pair<int, int>, std::shared_ptr<TableViewCell>> keep;
    for (int s = 0; s < numberOfSections(); ++s) {
        const auto &tops = sections_[s].rowTops;
        // Skips sections without rows and those wholly outside the range.
        if (tops.size() < 2 || tops.back() < top || tops.front() > bottom) continue;
        // First row whose bottom is below the top edge.
        auto first = std::upper_bound(tops.begin() + 1, tops.end(), top);
        // The search began at the second entry and so compared row bottoms; one less is the row's
        // index. With tops {0, 44, 88, 132} and top 50 it finds 88 at index 2, so row 1 comes
        // first. The r + 1 test keeps the closing entry from being taken for a row.
        for (auto r = static_cast<int>(first - tops.begin()) - 1; r + 1 < static_cast<int>(tops.size()) && tops[r] <= bottom; ++r) {
            auto it = cells_.find({s, r});
            std::shared_ptr<TableViewCell> cell;
            if (it != cells_.end()) {
                cell = it->second;
                // Taking kept cells out of cells_ leaves just the ones that fell out of range for
                // the loop below.
                cells_.erase(it);
            } else if (source) {
                cell = source->cellForRow(*this, {s, r});
            }
            if (!cell) continue;
            cell->table_ = this;
            // Set on each pass, since the cell's actions are sent with this path.
            cell->path_ = {s, r};
            cell->setFrame(rectForRow({s, r}));
            if (cell->superview() != this) addSubview(cell);
            cell->layoutIfNeeded();
            keep[{s, r}] = std::move(cell);
        }
    }
    // Runs after the new cells were requested, so cells released here serve the next pass, not
    // this one.
    for (auto &[path, cell] : cells_) {
        cell->table_ = nullptr;
        cell->removeFromSuperview();
        reusable_[cell->reuseIdentifier()].push_back(cell);
    }
    cells_ = std::move(keep);
}

// Null also for an existing row that is too far from the visible part to have a cell.
std::shared_ptr<TableViewCell> TableView::cellAt(IndexPath p) const {
    auto it = cells_.find({p.section, p.row});
    return it == cells_.end() ? nullptr : it->second;
}

// In order of section, then row, and including the rows in the margins that are not visible.
std::vector<IndexPath> TableView::indexPaths() const {
    std::vector<IndexPath> out;
    for (auto &[k, v] : cells_) out.push_back({k.first, k.second});
    return out;
}

// Moves no further than needed: at offset 0 and height 460, a row from 500 to 544 gives offset 84.
// A row already in view keeps the offset, though the delegate still hears didScroll. An unknown
// row has no height and is ignored.
void TableView::scrollToRow(IndexPath p) {
    const Rect r = rectForRow(p);
    if (r.height() <= 0) return;
    Point o = contentOffset();
    if (r.y() < o.y) o.y = r.y();
    else if (r.y() + r.height() > o.y + frame().height()) o.y = r.y() + r.height() - frame().height();
    setContentOffset(o);
}

// Needs a cell, so a row far out of view is ignored. Other selected rows stay selected until
// deselectRow is called for them.
void TableView::selectRow(IndexPath p) {
    auto cell = cellAt(p);
    if (!cell) return;
    if (cell->selectionStyle != CellSelectionStyle::None) cell->setSelected(true, false);
    if (auto d = delegate.lock()) d->didSelectRow(*this, p);
}

void TableView::deselectRow(IndexPath p, bool animated) {
    if (auto cell = cellAt(p)) cell->setSelected(false, animated);
}

void TableView::deleteRow(IndexPath p) {
    auto source = dataSource.lock();
    if (!source || !source->canEditRow(*this, p)) return;
    // The source drops its row before the reload, which then reads the new counts and recycles the
    // cells.
    source->commitDelete(*this, p);
    reloadData();
}

void TableView::longPressRow(IndexPath p) {
    if (auto d = delegate.lock()) d->didLongPressRow(*this, p);
}

void TableView::describe(nlohmann::json &out, uint64_t since) const {
    ScrollView::describe(out, since);
    out["grouped"] = style == TableStyle::Grouped;
    out["editing"] = editing.get();
    // Headers and footers near the visible part, in content coordinates.
    const double margin = frame().height();
    const double top = contentOffset().y - margin, bottom = contentOffset().y + frame().height() + margin;
    nlohmann::json marks = nlohmann::json::array();
    for (const auto &s : sections_) {
        // rowTops holds at least its closing entry, so back() is valid even for a section without
        // rows.
        const double end = s.rowTops.back() + s.footerHeight;
        if (end < top || s.top > bottom) continue;
        if (!s.header.empty()) marks.push_back({{"y", s.top}, {"h", s.headerHeight}, {"text", s.header}, {"header", true}});
        if (!s.footer.empty()) marks.push_back({{"y", s.rowTops.back()}, {"h", s.footerHeight}, {"text", s.footer}, {"header", false}});
    }
    out["sections"] = std::move(marks);
    int rows = 0;
    // Counts all rows of the table, not just those that have cells.
    for (int s = 0; s < numberOfSections(); ++s) rows += numberOfRows(s);
    out["rows"] = rows;
}

} // namespace platform::ui

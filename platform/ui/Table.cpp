#include "platform/ui/Table.h"

#include <nlohmann/json.hpp>

namespace platform::ui {

TableViewCell::TableViewCell(const Rect &frame, std::string reuseIdentifier, CellStyle style)
    : View(frame), reuseIdentifier_(std::move(reuseIdentifier)), style_(style) {
    contentView_ = make<View>(Rect(0, 0, frame.width(), frame.height()));
    textLabel_ = make<Label>(Rect(10, 0, frame.width() - 20, frame.height()));
    textLabel_->font = Font::boldSystem(17);
    detailTextLabel_ = make<Label>(Rect(10, 0, frame.width() - 20, frame.height()));
    detailTextLabel_->textColor = Color::darkGray();
    textLabel_->backgroundColor = detailTextLabel_->backgroundColor = Color::clear();
    addSubview(contentView_);
    contentView_->addSubview(textLabel_);
    contentView_->addSubview(detailTextLabel_);
}

void TableViewCell::setSelected(bool selected, bool) {
    selected_ = selected;
    textLabel_->highlighted = selected;
    detailTextLabel_->highlighted = selected;
}

void TableViewCell::setFrame(const Rect &frame) {
    View::setFrame(frame);
    contentView_->setFrame({0, 0, frame.width(), frame.height()});
    setNeedsLayout();
}

void TableViewCell::layoutSubviews() {
    const Rect c = contentView_->frame();
    if (style_ == CellStyle::Subtitle) {
        textLabel_->setFrame({10, 2, c.width() - 20, c.height() / 2});
        detailTextLabel_->setFrame({10, c.height() / 2, c.width() - 20, c.height() / 2 - 2});
    } else {
        textLabel_->setFrame({10, 0, c.width() - 20, c.height()});
        detailTextLabel_->setFrame({c.width() / 2, 0, c.width() / 2 - 10, c.height()});
        detailTextLabel_->textAlignment = TextAlignment::Right;
    }
}

void TableViewCell::describe(nlohmann::json &out) const {
    out["reuse"] = reuseIdentifier_;
    out["selected"] = selected_;
    out["selectable"] = selectionStyle != CellSelectionStyle::None;
    if (!imageName.empty()) out["image"] = imageName;
    static const char *accessories[] = {"none", "disclosure", "detail", "checkmark"};
    out["accessory"] = accessories[static_cast<int>(accessoryType)];
}

TableView::TableView(const Rect &frame, TableStyle s) : View(frame), style(s) {}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCell(const std::string &identifier) {
    auto it = reusable_.find(identifier);
    if (it == reusable_.end() || it->second.empty()) return nullptr;
    auto cell = it->second.back();
    it->second.pop_back();
    cell->setSelected(false, false); // a reused row starts unselected
    return cell;
}

void TableView::reloadData() {
    for (auto &[path, cell] : cells_) {
        cell->removeFromSuperview();
        reusable_[cell->reuseIdentifier()].push_back(cell);
    }
    cells_.clear();
    headers_.clear();
    auto source = dataSource.lock();
    if (!source) return;
    auto del = delegate.lock();
    double y = 0;
    const int sections = source->numberOfSections(*this);
    for (int s = 0; s < sections; ++s) {
        headers_.push_back(source->titleForHeader(*this, s));
        if (style == TableStyle::Grouped || !headers_.back().empty()) y += 30;
        const int rows = source->numberOfRows(*this, s);
        for (int r = 0; r < rows; ++r) {
            auto cell = source->cellForRow(*this, {s, r});
            if (!cell) continue;
            const double h = del ? del->heightForRow(*this, {s, r}) : 44;
            const double inset = style == TableStyle::Grouped ? 10 : 0;
            cell->setFrame({inset, y, frame().width() - 2 * inset, h});
            y += h;
            addSubview(cell);
            cells_[{s, r}] = cell;
        }
    }
    layoutIfNeeded();
}

std::shared_ptr<TableViewCell> TableView::cellAt(IndexPath p) const {
    auto it = cells_.find({p.section, p.row});
    return it == cells_.end() ? nullptr : it->second;
}

std::vector<IndexPath> TableView::indexPaths() const {
    std::vector<IndexPath> out;
    for (auto &[k, v] : cells_) out.push_back({k.first, k.second});
    return out;
}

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
    source->commitDelete(*this, p);
    reloadData();
}

void TableView::describe(nlohmann::json &out) const {
    out["grouped"] = style == TableStyle::Grouped;
    out["headers"] = headers_;
    out["editing"] = editing;
}

} // namespace platform::ui

/*
 * Answers gestures on the small controls: handleAction checks the gesture, stores the new value
 * and then runs the control's callback. The setters touch the view only on a real change, so
 * setting the same value again costs nothing. For the slider, segments, picker and page dots the
 * callback belongs to the gesture: it runs even if the value stays the same, and not when code
 * sets the value. The scroll view calls its handlers from the setters, so moves made by code are
 * heard as well.
 */
#include "platform/ui/Controls.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace platform::ui {

Point ScrollView::maxOffset() const {
    // Content 600 wide at zoom 2 in a frame 320 wide can scroll to 880. Content smaller than the
    // frame gives 0, which pins it in place.
    return {std::max(0.0, contentSize_.width * zoom_ - frame().width()),
            std::max(0.0, contentSize_.height * zoom_ - frame().height())};
}

void ScrollView::setContentOffset(Point o) {
    const Point most = maxOffset();
    o.x = std::clamp(o.x, 0.0, most.x);
    o.y = std::clamp(o.y, 0.0, most.y);
    // Compared after clamping, so dragging on past an edge neither touches the view nor calls
    // onScroll.
    if (o == offset_) return;
    offset_ = o;
    touch();
    if (onScroll) onScroll(*this);
}

void ScrollView::setContentSize(Size s) {
    if (s == contentSize_) return;
    contentSize_ = s;
    touch();
    const Point most = maxOffset();
    // Smaller content can leave the offset beyond the end: at 500 with a new limit of 300, the
    // call clamps it to 300 and onScroll hears the move.
    if (offset_.x > most.x || offset_.y > most.y) setContentOffset(offset_);
}

void ScrollView::setZoomScale(double scale) {
    // std::clamp needs its upper bound to be no less than the lower one; the inner max ensures
    // that, and the minimum wins if the two are set the wrong way round.
    scale = std::clamp(scale, minimumZoomScale, std::max(minimumZoomScale, maximumZoomScale));
    if (scale == zoom_) return;
    zoom_ = scale;
    touch();
    if (onZoom) onZoom(*this);
    // The offset is not scaled with the zoom, just clamped again: content 600 wide in a frame of
    // 320, going from zoom 2 to 1, pulls 880 back to 280. onZoom has run by then and may still
    // have seen the old offset.
    setContentOffset(offset_);
}

bool ScrollView::handleAction(const Action &a) {
    switch (a.kind) {
    case ActionKind::Scroll:
        setContentOffset({a.x, a.y});
        return true;
    case ActionKind::Drag:
        // The content follows the finger, so the offset moves the other way: at 100, a drag of 30
        // to the right gives 70.
        setContentOffset({offset_.x - a.dx, offset_.y - a.dy});
        return true;
    case ActionKind::Pinch:
        // Equal limits, the default, mean the view does not zoom.
        if (maximumZoomScale <= minimumZoomScale) return View::handleAction(a);
        setZoomScale(a.scale);
        return true;
    case ActionKind::DoubleTap:
        if (maximumZoomScale <= minimumZoomScale) return View::handleAction(a);
        // With a range of 1 to 4, a double tap at 1 goes to 4, and at 2.5 back to 1.
        setZoomScale(zoom_ > minimumZoomScale ? minimumZoomScale : maximumZoomScale);
        return true;
    default:
        return View::handleAction(a);
    }
}

void ScrollView::describe(nlohmann::json &out, uint64_t) const {
    out["offset"] = {offset_.x, offset_.y};
    out["contentSize"] = {contentSize_.width, contentSize_.height};
    out["zoom"] = zoom_;
    if (maximumZoomScale > minimumZoomScale) out["zoomRange"] = {minimumZoomScale, maximumZoomScale};
}

void Slider::setValue(double v) {
    // The same guard as for the zoom: the upper bound may not fall below the lower.
    v = std::clamp(v, minimumValue, std::max(minimumValue, maximumValue));
    if (v == value_) return;
    value_ = v;
    touch();
}

bool Slider::handleAction(const Action &a) {
    if (a.kind != ActionKind::Slide) return View::handleAction(a);
    if (!enabled) return false;
    setValue(a.value);
    if (action) action(*this);
    return true;
}

void Slider::describe(nlohmann::json &out, uint64_t) const {
    out["value"] = value_;
    out["min"] = minimumValue;
    out["max"] = maximumValue;
    out["enabled"] = enabled.get();
}

SegmentedControl::SegmentedControl(const Rect &frame, std::vector<std::string> items)
    : View(frame), items_(std::move(items)) {}

void SegmentedControl::setSelectedSegmentIndex(int index) {
    // -1 is allowed and clears the selection. Other indexes out of range are ignored, not clamped.
    if (index < -1 || index >= static_cast<int>(items_.size()) || index == selected_) return;
    selected_ = index;
    touch();
}

bool SegmentedControl::handleAction(const Action &a) {
    if (a.kind != ActionKind::Tap || a.index < 0 || a.index >= static_cast<int>(items_.size()))
        return View::handleAction(a);
    setSelectedSegmentIndex(a.index);
    if (action) action(*this);
    return true;
}

void SegmentedControl::describe(nlohmann::json &out, uint64_t) const {
    out["items"] = items_;
    out["selected"] = selected_;
}

void PickerView::selectRow(int row) {
    if (row == selected_) return;
    // The row is stored as given; handleAction checks the range for taps, other callers must do so
    // themselves.
    selected_ = row;
    touch();
}

bool PickerView::handleAction(const Action &a) {
    if (a.kind != ActionKind::Tap) return View::handleAction(a);
    // The count is asked anew for each tap, and without a data source it is 0, so the tap is
    // refused.
    const int rows = numberOfRows ? numberOfRows() : 0;
    if (a.index < 0 || a.index >= rows) return false;
    selectRow(a.index);
    if (didSelectRow) didSelectRow(*this, a.index);
    return true;
}

void PickerView::describe(nlohmann::json &out, uint64_t) const {
    // The wheel turns through its rows: all of them, or for a very long
    // list the stretch around the selection.
    constexpr int kShownRows = 400;
    const int rows = numberOfRows ? numberOfRows() : 0;
    nlohmann::json shown = nlohmann::json::array();
    // Row 500 of 1000 gives rows 300 to 699. Row 950 gives 600 to 999, as the window stops at the
    // end. With 50 rows the difference is negative, and the outer max starts it at 0.
    const int first = std::max(0, std::min(selected_ - kShownRows / 2, rows - kShownRows));
    const int last = std::min(rows, first + kShownRows);
    for (int r = first; r < last; ++r) shown.push_back(titleForRow ? titleForRow(r) : std::string());
    // Tells the reader which row the first title belongs to: title i is row first + i.
    out["first"] = first;
    out["titles"] = std::move(shown);
    out["rows"] = rows;
    out["selected"] = selected_;
}

bool PageControl::handleAction(const Action &a) {
    if (a.kind != ActionKind::Tap || a.index < 0 || a.index >= numberOfPages) return View::handleAction(a);
    // Set before the action runs, so the handler reads the new page.
    currentPage = a.index;
    if (action) action(*this);
    return true;
}

void PageControl::describe(nlohmann::json &out, uint64_t) const {
    out["pages"] = numberOfPages.get();
    out["current"] = currentPage.get();
}

} // namespace platform::ui

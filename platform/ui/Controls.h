#pragma once
// The small controls: scroll view (offset and zoom), slider, segmented
// control, picker, page control. Each keeps what the screen set and answers
// its own gestures.

#include "platform/ui/View.h"

#include <functional>
#include <string>
#include <vector>

namespace platform::ui {

class ScrollView : public View {
public:
    using View::View;
    const char *kind() const override { return "scroll"; }

    const Point &contentOffset() const { return offset_; }
    // Clamped to the content; the scroll handler hears every move.
    virtual void setContentOffset(Point offset);
    const Size &contentSize() const { return contentSize_; }
    void setContentSize(Size size);

    double zoomScale() const { return zoom_; }
    // Clamped to [minimumZoomScale, maximumZoomScale].
    void setZoomScale(double scale);
    double minimumZoomScale = 1, maximumZoomScale = 1;

    std::function<void(ScrollView &)> onScroll;
    std::function<void(ScrollView &)> onZoom;

    // Scroll and drag move the offset; pinch zooms; a double tap zooms in to
    // the maximum, or back out when already zoomed.
    bool handleAction(const Action &action) override;
    Point contentShift() const override { return offset_; }
    void describe(nlohmann::json &out, uint64_t since) const override;

protected:
    Point maxOffset() const;

private:
    Point offset_;
    Size contentSize_;
    double zoom_ = 1;
};

class Slider : public View {
public:
    using View::View;
    const char *kind() const override { return "slider"; }
    double value() const { return value_; }
    // Clamped to [minimumValue, maximumValue].
    void setValue(double v);
    double minimumValue = 0, maximumValue = 1;
    Tracked<bool> enabled{this, true};
    std::function<void(Slider &)> action;
    bool handleAction(const Action &action) override;
    void describe(nlohmann::json &out, uint64_t since) const override;

private:
    double value_ = 0;
};

class SegmentedControl : public View {
public:
    SegmentedControl(const Rect &frame, std::vector<std::string> items);
    const char *kind() const override { return "segmented"; }
    const std::vector<std::string> &items() const { return items_; }
    int selectedSegmentIndex() const { return selected_; }
    void setSelectedSegmentIndex(int index);
    std::function<void(SegmentedControl &)> action;
    bool handleAction(const Action &action) override;
    void describe(nlohmann::json &out, uint64_t since) const override;

private:
    std::vector<std::string> items_;
    int selected_ = -1;
};

// One component, asked of its data source.
class PickerView : public View {
public:
    using View::View;
    const char *kind() const override { return "picker"; }
    std::function<int()> numberOfRows;
    std::function<std::string(int)> titleForRow;
    std::function<void(PickerView &, int)> didSelectRow;
    int selectedRow() const { return selected_; }
    void selectRow(int row);
    // Asks the data source again.
    void reloadAllComponents() { touch(); }
    bool handleAction(const Action &action) override;
    void describe(nlohmann::json &out, uint64_t since) const override;

private:
    int selected_ = 0;
};

class PageControl : public View {
public:
    using View::View;
    const char *kind() const override { return "pagecontrol"; }
    Tracked<int> numberOfPages{this, 0};
    Tracked<int> currentPage{this, 0};
    std::function<void(PageControl &)> action;
    // A tap on a dot (index) goes to that page.
    bool handleAction(const Action &action) override;
    void describe(nlohmann::json &out, uint64_t since) const override;
};

} // namespace platform::ui

#pragma once
// Drives the interface as a finger would, for tests: finds objects by their
// accessibility key (or the text a person reads on them: a button's title, a
// label's or row's text, a field's placeholder) in the layer on top of the
// screen, the one the page lets a person touch, acts through the view's own
// action handler, then runs the main loop until nothing is due.

#include "platform/ui/Alert.h"
#include "platform/ui/ScreenTree.h"
#include "platform/ui/Table.h"
#include "platform/ui/View.h"

#include <string>
#include <vector>

namespace platform::ui {

enum class Orientation;

class Driver {
public:
    // Every shown view of the top layer whose key or text equals what.
    std::vector<View *> findAll(const std::string &what) const;
    View *find(const std::string &what) const;
    template <class T> T *findAs(const std::string &what) const { return dynamic_cast<T *>(find(what)); }

    // False when the target is missing, disabled, hidden, covered or touches
    // are being ignored.
    bool act(const std::string &what, const Action &action);
    bool tap(const std::string &what);
    // A tap on one part of a control: a segment, tab, bar item, picker row or page dot.
    bool tapIndex(const std::string &what, int index);
    bool doubleTap(const std::string &what);
    // A tap on a link in a web view's page, whose address the page resolved
    // as address (see WebView::followLink).
    bool tapLink(const std::string &what, const std::string &address);
    bool longPress(const std::string &what);
    bool type(const std::string &what, const std::string &text);
    // Replaces length UTF-16 units at at of a text view.
    bool edit(const std::string &what, size_t at, size_t length, const std::string &text);
    bool pressReturn(const std::string &what);
    bool toggle(const std::string &what);
    bool slide(const std::string &what, double value);
    bool scroll(const std::string &what, double x, double y);
    bool drag(const std::string &what, double dx, double dy);
    bool pinch(const std::string &what, double scale);
    bool selectRow(const std::string &rowText);
    // Swipes the row, then taps its delete button.
    bool swipeDelete(const std::string &rowText);
    // The navigation bar's back button.
    bool back();
    // A tap beside the popover on top (or a tablet's sheet shown from a bar
    // button), which closes it.
    bool tapOutsidePopover();
    // The top alert or sheet with that tag.
    bool alertButton(int tag, int index);
    AlertView *alert(int tag) const;
    ActionSheet *sheet(int tag) const;
    void shake();
    bool rotate(Orientation orientation);

    // Texts a person would read, top to bottom: labels, buttons, fields,
    // then alerts.
    std::vector<std::string> visibleTexts() const;

    void settle();
    void advance(int64_t ms);
};

} // namespace platform::ui

#pragma once
// Drives the interface as a finger would, for tests: finds objects by their
// accessibility key (or a button's title, a label's or row's text, an
// alert's tag), acts, then runs the main loop until nothing is due.

#include "platform/ui/Alert.h"
#include "platform/ui/Table.h"
#include "platform/ui/View.h"

#include <string>
#include <vector>

namespace platform::ui {

class Driver {
public:
    // Every visible view whose key, title or text equals what (window, then
    // the alerts on top).
    std::vector<View *> findAll(const std::string &what) const;
    View *find(const std::string &what) const;
    template <class T> T *findAs(const std::string &what) const { return dynamic_cast<T *>(find(what)); }

    // False when the target is missing, disabled, hidden or touches are
    // being ignored.
    bool tap(const std::string &what);
    bool type(const std::string &what, const std::string &text);
    bool pressReturn(const std::string &what);
    bool toggle(const std::string &what);
    bool selectRow(const std::string &rowText);
    // The top alert or sheet with that tag.
    bool alertButton(int tag, int index);
    AlertView *alert(int tag) const;
    ActionSheet *sheet(int tag) const;
    void shake();

    // Texts a person would read, top to bottom: labels, buttons, fields,
    // then alerts.
    std::vector<std::string> visibleTexts() const;

    void settle();
    void advance(int64_t ms);
};

} // namespace platform::ui

#pragma once
// A gesture or edit aimed at one view: what the page sends and what the test
// driver makes. Each view answers the actions it knows in handleAction.

#include <cstddef>
#include <string>

namespace platform::ui {

enum class ActionKind {
    Tap,       // index: a segment, tab, bar item or page (-1: the view itself)
    DoubleTap, // x, y: where, in the view's points
    LongPress,
    Scroll,    // x, y: the new content offset
    Swipe,     // dx: negative to the left (a row shows its delete button)
    Drag,      // dx, dy: how far the finger moved
    Pinch,     // scale: the new zoom scale
    Slide,     // value: the new slider value
    Toggle,
    Edit,      // at, length: the replaced range in UTF-16 units; text: what replaces it
    Return,
    Focus,
    Delete,    // a row's delete button
    Button,    // index: an alert's or sheet's button
    Back,      // a navigation bar's back button
    Ended,     // a movie played to its end
    Link,      // text: a link tapped in a web view's page, as the page resolved it
    Navigated, // a web view's page went somewhere it did not say (another origin's page)
};

struct Action {
    ActionKind kind = ActionKind::Tap;
    int index = -1;
    double x = 0, y = 0, dx = 0, dy = 0, scale = 1, value = 0;
    size_t at = 0, length = 0;
    std::string text;
    // The page that made an edit, so it can skip its own edit when it comes back.
    std::string origin;
};

// The action's name in the page's protocol, and back; false for an unknown name.
const char *actionName(ActionKind kind);
bool actionKindNamed(const std::string &name, ActionKind &kind);

} // namespace platform::ui

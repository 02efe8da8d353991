/*
 * Finds views in the touchable layer by key or text, wraps each gesture in an Action and offers it
 * to the matches through performAction until one accepts. After an accepted gesture the main loop
 * runs until idle, so a caller sees the finished result of a tap. Alerts and sheets are looked up
 * by tag in the application's list instead. Nothing is cached between calls: the screen is walked
 * afresh each time, so a View pointer from an earlier lookup should not be kept across an action
 * that can change the screen.
 */
#include "platform/ui/Driver.h"

#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"

#include <limits>

namespace platform::ui {

namespace {

// Adds a parent before its children, so out is in tree order. A hidden or fully transparent view
// drops its whole subtree, even if a child in it would match.
void collect(View &v, const std::string &what, std::vector<View *> &out) {
    if (v.hidden || v.alpha <= 0) return;
    // The key is compared only when set, so a view without one cannot match an empty what by its
    // key. A view matching by both key and text is added once.
    if ((!v.accessibilityKey.empty() && v.accessibilityKey == what) || v.accessibleText() == what) out.push_back(&v);
    for (auto &s : v.subviews()) collect(*s, what, out);
}

void texts(const View &v, std::vector<std::string> &out) {
    if (v.hidden || v.alpha <= 0) return;
    // A field adds what was typed into it; a secure or empty field adds nothing of its own.
    if (auto *t = dynamic_cast<const TextField *>(&v)) {
        if (!t->secureTextEntry && !t->text.empty()) out.push_back(t->text);
    } else if (auto *al = dynamic_cast<const AlertView *>(&v)) {
        out.push_back(al->title);
        out.push_back(al->message);
        for (auto &b : al->buttonTitles()) out.push_back(b);
    } else if (auto *s = dynamic_cast<const ActionSheet *>(&v)) {
        out.push_back(s->title);
        for (auto &b : s->buttonTitles()) out.push_back(b);
    } else if (auto *c = dynamic_cast<const TableViewCell *>(&v); !c) {
        // Cells are passed over because their text is that of their text label, a subview this
        // walk reaches anyway; adding both would list the row twice.
        if (std::string t = v.accessibleText(); !t.empty()) out.push_back(std::move(t));
    }
    for (auto &s : v.subviews()) texts(*s, out);
}

Action make(ActionKind kind) {
    Action a;
    a.kind = kind;
    return a;
}

} // namespace

std::vector<View *> Driver::findAll(const std::string &what) const {
    std::vector<View *> out;
    collect(*touchableLayer().root, what, out);
    return out;
}

// The first match in tree order, or null. It need not be the view a gesture lands on, since act
// goes on to later matches when the first refuses.
View *Driver::find(const std::string &what) const {
    auto all = findAll(what);
    return all.empty() ? nullptr : all.front();
}

void Driver::settle() { RunLoop::main().runUntilIdle(); }

void Driver::advance(int64_t ms) { RunLoop::main().advance(ms); }

// A refusal moves on to the next match: if a label and a button both read "Save" and the label
// does not take the tap, the button gets it. The loop ends at the first acceptance, so one call
// acts on one view.
bool Driver::act(const std::string &what, const Action &action) {
    for (View *v : findAll(what)) {
        if (performAction(*v, action)) {
            settle();
            return true;
        }
    }
    return false;
}

bool Driver::tap(const std::string &what) { return act(what, make(ActionKind::Tap)); }

bool Driver::tapIndex(const std::string &what, int index) {
    Action a = make(ActionKind::Tap);
    a.index = index;
    return act(what, a);
}

bool Driver::tapLink(const std::string &what, const std::string &address) {
    Action a = make(ActionKind::Link);
    a.text = address;
    return act(what, a);
}

bool Driver::doubleTap(const std::string &what) { return act(what, make(ActionKind::DoubleTap)); }

bool Driver::longPress(const std::string &what) { return act(what, make(ActionKind::LongPress)); }

// Replaces the whole content rather than adding to it, which needs a length that depends on the
// view, so the loop of act is repeated here.
bool Driver::type(const std::string &what, const std::string &text) {
    Action a = make(ActionKind::Edit);
    a.text = text;
    for (View *v : findAll(what)) {
        // Set anew for each match, so the length of a refused text view does not carry over to the
        // next. Views other than a TextView get the largest size_t.
        a.length = std::numeric_limits<size_t>::max();
        if (auto *tv = dynamic_cast<TextView *>(v)) a.length = tv->utf16Length();
        if (performAction(*v, a)) {
            settle();
            return true;
        }
    }
    return false;
}

bool Driver::edit(const std::string &what, size_t at, size_t length, const std::string &text) {
    Action a = make(ActionKind::Edit);
    a.at = at;
    a.length = length;
    a.text = text;
    return act(what, a);
}

bool Driver::pressReturn(const std::string &what) { return act(what, make(ActionKind::Return)); }

bool Driver::toggle(const std::string &what) { return act(what, make(ActionKind::Toggle)); }

bool Driver::slide(const std::string &what, double value) {
    Action a = make(ActionKind::Slide);
    a.value = value;
    return act(what, a);
}

bool Driver::scroll(const std::string &what, double x, double y) {
    Action a = make(ActionKind::Scroll);
    a.x = x;
    a.y = y;
    return act(what, a);
}

bool Driver::drag(const std::string &what, double dx, double dy) {
    Action a = make(ActionKind::Drag);
    a.dx = dx;
    a.dy = dy;
    return act(what, a);
}

bool Driver::pinch(const std::string &what, double scale) {
    Action a = make(ActionKind::Pinch);
    a.scale = scale;
    return act(what, a);
}

namespace {
// The cell showing a row's text: the row's own text label is inside it.
TableViewCell *cellOf(View *v) {
    // Starts at v itself, so a cell matched directly is found too. A cell without a table is
    // passed by, as it has no row to act on.
    for (View *p = v; p; p = p->superview())
        if (auto *cell = dynamic_cast<TableViewCell *>(p); cell && cell->table()) return cell;
    return nullptr;
}
} // namespace

bool Driver::selectRow(const std::string &rowText) {
    for (View *v : findAll(rowText))
        if (TableViewCell *cell = cellOf(v); cell && performAction(*cell, make(ActionKind::Tap))) {
            settle();
            return true;
        }
    return false;
}

// The first row that takes the swipe decides the result: if its delete is then refused, false
// comes back and no other match is tried.
bool Driver::swipeDelete(const std::string &rowText) {
    Action swipe = make(ActionKind::Swipe);
    // The cell's swipe handler reads just the sign: below zero shows the delete button, anything
    // else puts it away.
    swipe.dx = -80;
    for (View *v : findAll(rowText))
        if (TableViewCell *cell = cellOf(v); cell && performAction(*cell, swipe)) {
            const bool done = performAction(*cell, make(ActionKind::Delete));
            settle();
            return done;
        }
    return false;
}

bool Driver::back() {
    std::vector<View *> bars;
    std::function<void(View &)> walk = [&](View &v) {
        if (v.hidden) return;
        // Compared as a string_view so that the characters are compared, not the pointers. Parents
        // come before children: nested bars are collected as outer, inner and tried as inner,
        // outer.
        if (std::string_view(v.kind()) == "navbar") bars.push_back(&v);
        for (auto &s : v.subviews()) walk(*s);
    };
    walk(*touchableLayer().root);
    // The innermost bar is the one in front.
    for (auto it = bars.rbegin(); it != bars.rend(); ++it)
        if (performAction(**it, make(ActionKind::Back))) {
            settle();
            return true;
        }
    return false;
}

bool Driver::tapOutsidePopover() {
    if (!tapOutsideTopLayer()) return false;
    settle();
    return true;
}

AlertView *Driver::alert(int tag) const {
    const auto &list = Application::shared().alerts();
    // Goes from the back because screenLayers stacks this list in order, so the last entry is on
    // top. The cast skips a sheet that has the same tag.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (auto *al = dynamic_cast<AlertView *>(it->get()); al && al->tag == tag) return al;
    return nullptr;
}

ActionSheet *Driver::sheet(int tag) const {
    const auto &list = Application::shared().alerts();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (auto *s = dynamic_cast<ActionSheet *>(it->get()); s && s->tag == tag) return s;
    return nullptr;
}

// An alert wins over a sheet with the same tag. A target lying under another alert or sheet is
// found here but refused by performAction, since it is not in the top layer.
bool Driver::alertButton(int tag, int index) {
    View *target = alert(tag);
    if (!target) target = sheet(tag);
    if (!target) return false;
    Action a = make(ActionKind::Button);
    a.index = index;
    if (!performAction(*target, a)) return false;
    settle();
    return true;
}

void Driver::shake() {
    if (auto &f = Application::shared().onShake) f();
    settle();
}

bool Driver::rotate(Orientation o) {
    const bool turned = Application::shared().rotate(o);
    // Runs whether or not the turn was accepted; the result is that of the application.
    settle();
    return turned;
}

std::vector<std::string> Driver::visibleTexts() const {
    std::vector<std::string> out;
    auto layers = screenLayers();
    // The top screen and everything above it (alerts leave it readable).
    size_t first = layers.size() - 1;
    while (first > 0 && (layers[first].kind == LayerKind::Alert || layers[first].kind == LayerKind::Sheet)) --first;
    for (size_t i = first; i < layers.size(); ++i) texts(*layers[i].root, out);
    return out;
}

} // namespace platform::ui

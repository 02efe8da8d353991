/*
 * Turns taps on the toolbar, navigation bar and tab bar into item actions or controller changes,
 * and describes the bars as JSON. The navigation and tab bars hold no content of their own: they
 * read it from their owner at each call, so the owner must outlive them. Because content can
 * change without the bar being touched, a bar's revision is the newest among its own and those of
 * what it shows. Bar items run through one helper that refuses disabled items and spacers.
 */
#include "platform/ui/Bars.h"

#include "platform/ui/ViewController.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace platform::ui {

std::string BarButtonItem::displayTitle() const {
    if (!title.empty()) return title;
    // Indexed by the BarSystemItem value, so the order must match the enum: Done is 1, Trash is 9.
    // None and FlexibleSpace have no word. A new kind needs its word at the same position, or the
    // lookup reads the wrong entry or past the end.
    static const char *const words[] = {"", "Done", "Cancel", "Edit", "Save", "+", "", "Refresh", "Action", "Trash"};
    return words[static_cast<int>(system.get())];
}

nlohmann::json BarButtonItem::describe() const {
    nlohmann::json out = {{"title", displayTitle()}, {"enabled", enabled.get()}};
    if (!image.empty()) out["image"] = image.get();
    if (system == BarSystemItem::FlexibleSpace) out["flexible"] = true;
    return out;
}

// Empty slots are skipped, and a list without items gives 0, which never wins over another
// revision.
uint64_t itemsRevision(const BarItems &items) {
    uint64_t r = 0;
    for (auto &i : items)
        if (i) r = std::max(r, i->revision());
    return r;
}

uint64_t NavigationItem::revision() const {
    // The item's own revision covers a new title or a replaced button; the two buttons are asked
    // as well for changes inside them.
    uint64_t r = Revisioned::revision();
    if (auto &l = leftBarButtonItem.get()) r = std::max(r, l->revision());
    if (auto &rt = rightBarButtonItem.get()) r = std::max(r, rt->revision());
    return r;
}

namespace {
bool runItem(const std::shared_ptr<BarButtonItem> &item) {
    if (!item || !item->enabled || item->system == BarSystemItem::FlexibleSpace) return false;
    // An enabled item without an action still counts as handled.
    if (item->action) item->action();
    return true;
}
} // namespace

void Toolbar::setItems(BarItems items) {
    items_ = std::move(items);
    touch();
}

uint64_t Toolbar::revision() const { return std::max(View::revision(), itemsRevision(shownItems())); }

bool Toolbar::handleAction(const Action &a) {
    const auto &items = shownItems();
    if (a.kind != ActionKind::Tap || a.index < 0 || a.index >= static_cast<int>(items.size())) return View::handleAction(a);
    // A disabled item, spacer or empty slot answers false here and is not passed on to View.
    return runItem(items[a.index]);
}

void Toolbar::describe(nlohmann::json &out, uint64_t) const {
    nlohmann::json items = nlohmann::json::array();
    // An empty slot is written as null, not left out, so positions in the array stay equal to the
    // tap indexes.
    for (auto &i : shownItems()) items.push_back(i ? i->describe() : nlohmann::json());
    out["items"] = std::move(items);
}

namespace {
std::string screenTitle(const ViewController &c) {
    // The navigation item's title wins over the controller's own; the result is empty when neither
    // is set.
    return c.navigationItem.title.empty() ? c.title.get() : c.navigationItem.title.get();
}
} // namespace

uint64_t NavigationBar::revision() const {
    uint64_t r = View::revision();
    // The whole stack is asked, not just the top, because the back label comes from the screen
    // beneath.
    for (auto &c : owner_->viewControllers()) r = std::max(r, c->revision());
    return r;
}

bool NavigationBar::handleAction(const Action &a) {
    ViewController *top = owner_->topViewController();
    // Nothing popped means a null result, so Back on a stack that cannot go back is reported as
    // not handled.
    if (a.kind == ActionKind::Back) return owner_->popViewController(true) != nullptr;
    if (a.kind != ActionKind::Tap || !top) return View::handleAction(a);
    // With a back button, the left side is the back button.
    if (a.index == 0 && owner_->viewControllers().size() > 1 && !top->navigationItem.leftBarButtonItem.get())
        return owner_->popViewController(true) != nullptr;
    // Reached with a single screen, or when the top screen has its own left item, which takes the
    // place of the back button for index 0. The Back action still pops in that case.
    if (a.index == 0) return runItem(top->navigationItem.leftBarButtonItem);
    if (a.index == 1) return runItem(top->navigationItem.rightBarButtonItem);
    return false;
}

std::string NavigationBar::accessibleText() const {
    ViewController *top = owner_->topViewController();
    return top ? screenTitle(*top) : std::string();
}

void NavigationBar::describe(nlohmann::json &out, uint64_t) const {
    const auto &stack = owner_->viewControllers();
    ViewController *top = owner_->topViewController();
    out["title"] = top ? screenTitle(*top) : "";
    if (stack.size() > 1) {
        // The screen just under the top: in a stack of three that is index 1. The size check above
        // keeps the subtraction from wrapping around.
        const std::string back = screenTitle(*stack[stack.size() - 2]);
        out["back"] = back.empty() ? "Back" : back;
    }
    if (top) {
        if (auto &l = top->navigationItem.leftBarButtonItem.get()) out["left"] = l->describe();
        if (auto &r = top->navigationItem.rightBarButtonItem.get()) out["right"] = r->describe();
    }
}

uint64_t TabBar::revision() const {
    uint64_t r = View::revision();
    // Titles, images and badges live in the tabs' controllers, so a new badge shows up through
    // their revisions.
    for (auto &c : owner_->viewControllers()) r = std::max(r, c->revision());
    return r;
}

bool TabBar::handleAction(const Action &a) {
    const int count = static_cast<int>(owner_->viewControllers().size());
    if (a.kind != ActionKind::Tap || a.index < 0 || a.index >= count) return View::handleAction(a);
    // Selected before didSelect runs, so the handler reads the new index. A tap on the tab already
    // selected is reported too.
    owner_->setSelectedIndex(a.index);
    if (owner_->didSelect) owner_->didSelect(*owner_);
    return true;
}

void TabBar::describe(nlohmann::json &out, uint64_t) const {
    nlohmann::json tabs = nlohmann::json::array();
    for (auto &c : owner_->viewControllers()) {
        nlohmann::json t = {{"title", c->title.get()}};
        if (!c->tabImage.empty()) t["image"] = c->tabImage.get();
        if (!c->tabBadge.empty()) t["badge"] = c->tabBadge.get();
        tabs.push_back(std::move(t));
    }
    out["tabs"] = std::move(tabs);
    out["selected"] = owner_->selectedIndex();
}

} // namespace platform::ui

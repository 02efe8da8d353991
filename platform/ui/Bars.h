#pragma once
// Bar items and the bars that show them: the navigation bar, the toolbar and
// the tab bar. Bars are views in the window like any other, so the one walk
// of the screen finds them; each answers its own taps.

#include "platform/ui/View.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::ui {

enum class BarSystemItem { None, Done, Cancel, Edit, Save, Add, FlexibleSpace, Refresh, Action, Trash };

class BarButtonItem : public Revisioned {
public:
    BarButtonItem() = default;
    explicit BarButtonItem(BarSystemItem kind) { system = kind; }
    BarButtonItem(std::string t, std::function<void()> a) {
        title = std::move(t);
        action = std::move(a);
    }
    Tracked<std::string> title{this};
    Tracked<std::string> image{this};
    Tracked<BarSystemItem> system{this, BarSystemItem::None};
    Tracked<bool> enabled{this, true};
    int tag = 0;
    std::function<void()> action;
    // What the bar shows: the title, or the system kind's own word.
    std::string displayTitle() const;
    nlohmann::json describe() const;
};

using BarItems = std::vector<std::shared_ptr<BarButtonItem>>;

struct NavigationItem : Revisioned {
    Tracked<std::string> title{this};
    Tracked<std::shared_ptr<BarButtonItem>> leftBarButtonItem{this}, rightBarButtonItem{this};
    uint64_t revision() const override;
};

// The newest revision among the items.
uint64_t itemsRevision(const BarItems &items);

class Toolbar : public View {
public:
    using View::View;
    const char *kind() const override { return "toolbar"; }
    const BarItems &items() const { return items_; }
    void setItems(BarItems items);
    uint64_t revision() const override;
    // A tap with the item's index runs its action.
    bool handleAction(const Action &action) override;
    void describe(nlohmann::json &out, uint64_t since) const override;

protected:
    // The items shown; a navigation controller's toolbar shows its top
    // screen's.
    virtual const BarItems &shownItems() const { return items_; }

private:
    BarItems items_;
};

class NavigationController;
class TabBarController;

class NavigationBar : public View {
public:
    NavigationBar(const Rect &frame, NavigationController *owner) : View(frame), owner_(owner) {}
    const char *kind() const override { return "navbar"; }
    uint64_t revision() const override;
    // Back pops; a tap with index 0 or 1 runs the left or right item.
    bool handleAction(const Action &action) override;
    void describe(nlohmann::json &out, uint64_t since) const override;
    std::string accessibleText() const override;

private:
    NavigationController *owner_;
};

class TabBar : public View {
public:
    TabBar(const Rect &frame, TabBarController *owner) : View(frame), owner_(owner) {}
    const char *kind() const override { return "tabbar"; }
    uint64_t revision() const override;
    // A tap with a tab's index selects it.
    bool handleAction(const Action &action) override;
    void describe(nlohmann::json &out, uint64_t since) const override;

private:
    TabBarController *owner_;
};

} // namespace platform::ui

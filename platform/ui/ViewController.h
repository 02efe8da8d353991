#pragma once
// Controllers: a screen's view with its load, appear, disappear and rotation
// calls; navigation stacks with recorded transitions; tab bars; split views;
// modal presentation from any controller; popovers.

#include "platform/ui/Bars.h"
#include "platform/ui/View.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

class NavigationController;
class TabBarController;

enum class ModalTransition { CoverVertical, FlipHorizontal, CrossDissolve };
enum class Orientation { Portrait, PortraitUpsideDown, LandscapeLeft, LandscapeRight };
inline bool isLandscape(Orientation o) { return o == Orientation::LandscapeLeft || o == Orientation::LandscapeRight; }
// The orientation's name as the screen page and the test screens spell it.
inline const char *orientationName(Orientation o) {
    switch (o) {
    case Orientation::PortraitUpsideDown: return "portraitUpsideDown";
    case Orientation::LandscapeLeft: return "landscapeLeft";
    case Orientation::LandscapeRight: return "landscapeRight";
    case Orientation::Portrait: break;
    }
    return "portrait";
}

class ViewController : public Revisioned, public std::enable_shared_from_this<ViewController> {
public:
    ViewController() = default;
    ~ViewController() override = default;

    Tracked<std::string> title{this};
    NavigationItem navigationItem;
    Tracked<BarItems> toolbarItems{this};
    bool hidesBottomBarWhenPushed = false;
    // What a tab bar shows for this screen.
    Tracked<std::string> tabImage{this};
    Tracked<std::string> tabBadge{this};

    // Title, navigation item and bar items together.
    uint64_t revision() const override;

    // Loads the view on first use (loadView, then viewDidLoad).
    const std::shared_ptr<View> &view();
    // The bounds that the view is made for: the screen's, or those of the
    // popover that shows it, which sets them before the view is loaded.
    Rect layoutFrame() const;
    void setLayoutFrame(const Rect &frame) { layoutFrame_ = frame; }
    bool isViewLoaded() const { return view_ != nullptr; }
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool) {}
    virtual void viewDidAppear(bool) {}
    virtual void viewWillDisappear(bool) {}
    virtual void viewDidDisappear(bool) {}
    virtual bool shouldAutorotate() { return false; }
    // Portrait always; other orientations when shouldAutorotate says so.
    virtual bool shouldAutorotateToInterfaceOrientation(Orientation o) {
        return o == Orientation::Portrait || shouldAutorotate();
    }
    virtual void willRotateToInterfaceOrientation(Orientation) {}
    virtual void didRotateFromInterfaceOrientation(Orientation) {}

    NavigationController *navigationController() const;
    TabBarController *tabBarController() const;
    ViewController *parentViewController() const { return parent_; }
    ViewController *modalViewController() const { return modal_.get(); }
    ViewController *presentingViewController() const { return presenting_; }
    void presentModalViewController(std::shared_ptr<ViewController> controller, bool animated,
                                    ModalTransition transition = ModalTransition::CoverVertical);
    void dismissModalViewController(bool animated);
    ModalTransition modalTransition = ModalTransition::CoverVertical;

    // The controller whose view is shown on top of this one.
    virtual ViewController *visibleController();
    // The children shown now (the top of a stack, the selected tab, both
    // halves of a split), for the walk of the screen.
    virtual std::vector<ViewController *> shownChildren() { return {}; }
    // Lays the container's children out again in its view's bounds.
    virtual void layoutChildren() {}

protected:
    void setView(std::shared_ptr<View> view) { view_ = std::move(view); }
    void adopt(ViewController &child) { child.parent_ = this; }
    static void release(ViewController &child) { child.parent_ = nullptr; }

private:
    std::shared_ptr<View> view_;
    std::optional<Rect> layoutFrame_;
    ViewController *parent_ = nullptr;
    std::shared_ptr<ViewController> modal_;
    ViewController *presenting_ = nullptr;
};

struct Transition {
    enum Kind { None, Push, Pop, PopToRoot } kind = None;
    bool animated = false;
};

class NavigationController : public ViewController {
public:
    explicit NavigationController(std::shared_ptr<ViewController> root);
    void pushViewController(std::shared_ptr<ViewController> controller, bool animated);
    std::shared_ptr<ViewController> popViewController(bool animated);
    void popToRootViewController(bool animated);
    const std::vector<std::shared_ptr<ViewController>> &viewControllers() const { return stack_; }
    ViewController *topViewController() const { return stack_.empty() ? nullptr : stack_.back().get(); }
    const Transition &lastTransition() const { return last_; }
    bool toolbarHidden() const { return toolbarHidden_; }
    void setToolbarHidden(bool hidden, bool animated = false);
    // Hides or shows the bar, and the top screen takes or gives back its
    // height. (Hiding navigationBar() itself leaves the screen where it is,
    // under an empty strip: for viewers whose bar comes and goes over them.)
    bool navigationBarHidden() const { return navigationBarHidden_; }
    void setNavigationBarHidden(bool hidden, bool animated = false);
    NavigationBar *navigationBar() const { return bar_.get(); }
    Toolbar *toolbar() const { return toolbar_.get(); }
    void loadView() override;
    ViewController *visibleController() override;
    std::vector<ViewController *> shownChildren() override;
    void layoutChildren() override;

private:
    void showTop();
    std::vector<std::shared_ptr<ViewController>> stack_;
    Transition last_;
    bool toolbarHidden_ = true;
    bool navigationBarHidden_ = false;
    std::shared_ptr<NavigationBar> bar_;
    std::shared_ptr<Toolbar> toolbar_;
};

class TabBarController : public ViewController {
public:
    void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers);
    const std::vector<std::shared_ptr<ViewController>> &viewControllers() const { return tabs_; }
    int selectedIndex() const { return selected_; }
    void setSelectedIndex(int index);
    ViewController *selectedViewController() const;
    TabBar *tabBar() const { return bar_.get(); }
    std::function<void(TabBarController &)> didSelect;
    void loadView() override;
    ViewController *visibleController() override;
    std::vector<ViewController *> shownChildren() override;
    void layoutChildren() override;

private:
    void showSelected();
    std::vector<std::shared_ptr<ViewController>> tabs_;
    int selected_ = 0;
    std::shared_ptr<TabBar> bar_;
};

// The tablet's two panes: a master list on the left, a detail on the right.
class SplitViewController : public ViewController {
public:
    SplitViewController(std::shared_ptr<ViewController> master, std::shared_ptr<ViewController> detail);
    ViewController *master() const { return master_.get(); }
    ViewController *detail() const { return detail_.get(); }
    void setDetail(std::shared_ptr<ViewController> detail);
    static constexpr double kMasterWidth = 320;
    void loadView() override;
    ViewController *visibleController() override;
    std::vector<ViewController *> shownChildren() override;
    void layoutChildren() override;

private:
    std::shared_ptr<ViewController> master_, detail_;
};

// A small screen floating over the window next to what it came from (the
// tablet's menus and pickers). A tap outside it dismisses it.
class PopoverController : public std::enable_shared_from_this<PopoverController> {
public:
    explicit PopoverController(std::shared_ptr<ViewController> content);
    ViewController *content() const { return content_.get(); }
    Size contentSize{320, 480};
    // from is in view's coordinates; the popover shows below it (or above
    // when there is no room).
    void presentFromRect(const Rect &from, View &view, bool animated);
    void dismiss(bool animated);
    // The screen turned: placed again beside what it came from, inside the
    // screen.
    void screenTurned();
    bool isVisible() const { return visible_; }
    // The frame it takes in the window.
    const Rect &frame() const { return frame_; }
    std::function<void(PopoverController &)> didDismiss;

private:
    void place();
    std::shared_ptr<ViewController> content_;
    std::weak_ptr<View> anchor_;
    Rect from_;       // in the anchor view's coordinates
    Rect fromWindow_; // the same in the window's, when last placed
    Rect frame_;
    Size wanted_; // its size when there is room for it
    bool visible_ = false;
    // Shorter than this, a popover beside what it came from is no use.
    static constexpr double kSmallestPopoverHeight = 120;
};

} // namespace platform::ui

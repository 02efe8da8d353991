#pragma once
// Controllers: a screen's view with its load, appear and disappear calls;
// navigation stacks with recorded transitions; modal presentation.

#include "platform/ui/View.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::ui {

class NavigationController;

enum class BarSystemItem { None, Done, Cancel, Edit, Save, Add, FlexibleSpace, Refresh, Action, Trash };

struct BarButtonItem {
    std::string title;
    std::string image;
    BarSystemItem system = BarSystemItem::None;
    bool enabled = true;
    int tag = 0;
    std::function<void()> action;
};

struct NavigationItem {
    std::string title;
    std::shared_ptr<BarButtonItem> leftBarButtonItem, rightBarButtonItem;
};

enum class ModalTransition { CoverVertical, FlipHorizontal, CrossDissolve };

class ViewController : public std::enable_shared_from_this<ViewController> {
public:
    ViewController() = default;
    virtual ~ViewController() = default;
    ViewController(const ViewController &) = delete;
    ViewController &operator=(const ViewController &) = delete;

    std::string title;
    NavigationItem navigationItem;
    std::vector<std::shared_ptr<BarButtonItem>> toolbarItems;
    bool hidesBottomBarWhenPushed = false;

    // Loads the view on first use (loadView, then viewDidLoad).
    const std::shared_ptr<View> &view();
    bool isViewLoaded() const { return view_ != nullptr; }
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool) {}
    virtual void viewDidAppear(bool) {}
    virtual void viewWillDisappear(bool) {}
    virtual void viewDidDisappear(bool) {}
    virtual bool shouldAutorotate() { return false; }

    NavigationController *navigationController() const { return navigation_; }
    ViewController *modalViewController() const { return modal_.get(); }
    ViewController *presentingViewController() const { return presenting_; }
    void presentModalViewController(std::shared_ptr<ViewController> controller, bool animated,
                                    ModalTransition transition = ModalTransition::CoverVertical);
    void dismissModalViewController(bool animated);
    ModalTransition modalTransition = ModalTransition::CoverVertical;

    // The controller whose view is shown on top of this one.
    virtual ViewController *visibleController();

protected:
    void setView(std::shared_ptr<View> view) { view_ = std::move(view); }

private:
    friend class NavigationController;
    std::shared_ptr<View> view_;
    NavigationController *navigation_ = nullptr;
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
    bool toolbarHidden = true;
    void loadView() override;
    ViewController *visibleController() override;

private:
    void showTop();
    std::vector<std::shared_ptr<ViewController>> stack_;
    Transition last_;
};

} // namespace platform::ui

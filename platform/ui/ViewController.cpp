#include "platform/ui/ViewController.h"

#include "platform/core/Device.h"

namespace platform::ui {

const std::shared_ptr<View> &ViewController::view() {
    if (!view_) {
        loadView();
        if (!view_) view_ = make<View>(Rect(0, 0, Device::current().screenWidth(), Device::current().screenHeight()));
        viewDidLoad();
    }
    return view_;
}

void ViewController::loadView() {
    view_ = make<View>(Rect(0, 0, Device::current().screenWidth(), Device::current().screenHeight()));
    view_->backgroundColor = Color::white();
}

ViewController *ViewController::visibleController() {
    if (modal_) return modal_->visibleController();
    return this;
}

void ViewController::presentModalViewController(std::shared_ptr<ViewController> controller, bool,
                                                ModalTransition transition) {
    if (!controller || modal_) return;
    controller->modalTransition = transition;
    controller->presenting_ = this;
    modal_ = std::move(controller);
    modal_->view();
    modal_->viewWillAppear(true);
    modal_->viewDidAppear(true);
}

void ViewController::dismissModalViewController(bool animated) {
    // Asked of the presented controller, the presenter does the dismissal.
    if (!modal_ && presenting_) {
        presenting_->dismissModalViewController(animated);
        return;
    }
    if (!modal_) return;
    auto gone = std::move(modal_);
    gone->viewWillDisappear(animated);
    gone->presenting_ = nullptr;
    gone->viewDidDisappear(animated);
}

NavigationController::NavigationController(std::shared_ptr<ViewController> root) {
    if (root) {
        root->navigation_ = this;
        stack_.push_back(std::move(root));
    }
}

void NavigationController::loadView() {
    setView(make<View>(Rect(0, 0, Device::current().screenWidth(), Device::current().screenHeight())));
    showTop();
}

void NavigationController::showTop() {
    if (!isViewLoaded()) return;
    auto &container = view();
    for (auto &s : std::vector<std::shared_ptr<View>>(container->subviews())) s->removeFromSuperview();
    if (stack_.empty()) return;
    auto &v = stack_.back()->view();
    v->setFrame({0, 44, container->frame().width(), container->frame().height() - 44});
    container->addSubview(v);
}

void NavigationController::pushViewController(std::shared_ptr<ViewController> controller, bool animated) {
    if (!controller) return;
    ViewController *old = topViewController();
    if (old) old->viewWillDisappear(animated);
    controller->navigation_ = this;
    stack_.push_back(controller);
    controller->view();
    controller->viewWillAppear(animated);
    showTop();
    if (old) old->viewDidDisappear(animated);
    controller->viewDidAppear(animated);
    last_ = {Transition::Push, animated};
}

std::shared_ptr<ViewController> NavigationController::popViewController(bool animated) {
    if (stack_.size() < 2) return nullptr;
    auto gone = stack_.back();
    gone->viewWillDisappear(animated);
    stack_.pop_back();
    stack_.back()->viewWillAppear(animated);
    showTop();
    gone->viewDidDisappear(animated);
    gone->navigation_ = nullptr;
    stack_.back()->viewDidAppear(animated);
    last_ = {Transition::Pop, animated};
    return gone;
}

void NavigationController::popToRootViewController(bool animated) {
    while (stack_.size() > 1) popViewController(animated);
    last_ = {Transition::PopToRoot, animated};
}

ViewController *NavigationController::visibleController() {
    if (modalViewController()) return modalViewController()->visibleController();
    return stack_.empty() ? this : stack_.back()->visibleController();
}

} // namespace platform::ui

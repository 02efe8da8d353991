/*
 * Shows alerts and action sheets as views whose buttons are a plain list of titles, so a button is
 * known by its position in that list. Showing hands the view to the Application's alert list and
 * closing takes it out; visible_ guards both, so a repeated call does nothing. A button action
 * goes through handleAction to clickButton, which tells the weakly held delegate. An alert reports
 * the click, closes, then reports the dismissal, while a sheet closes first and then reports the
 * click.
 */
#include "platform/ui/Alert.h"

#include "platform/core/Bundle.h"
#include "platform/core/Device.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"

#include <nlohmann/json.hpp>

namespace platform::ui {

AlertView::AlertView(std::string t, std::string m, std::weak_ptr<AlertViewDelegate> d, std::string cancel,
                     std::vector<std::string> others)
    : View(Rect(0, 0, 284, 141)), title(std::move(t)), message(std::move(m)), delegate(std::move(d)) {
    // Cancel "No" with others "Yes" and "Later" gives indexes 0, 1 and 2. Without a cancel title
    // cancelIndex_ stays -1 and the others start at 0.
    if (!cancel.empty()) {
        cancelIndex_ = 0;
        buttons_.push_back(std::move(cancel));
    }
    for (auto &o : others) buttons_.push_back(std::move(o));
}

int AlertView::addButtonWithTitle(const std::string &t) {
    buttons_.push_back(t);
    touch();
    return static_cast<int>(buttons_.size()) - 1;
}

void AlertView::show() {
    if (visible_) return;
    visible_ = true;
    // shared_from_this() needs the alert to be owned by a shared_ptr already. The list then shares
    // ownership, so the caller may let go of its own pointer while the alert is up.
    Application::shared().pushAlert(std::static_pointer_cast<View>(shared_from_this()));
}

void AlertView::clickButton(int index) {
    if (!visible_ || index < 0 || index >= static_cast<int>(buttons_.size())) return;
    auto keep = shared_from_this(); // the delegate may let go of the alert
    if (auto d = delegate.lock()) d->alertView_clickedButtonAtIndex(*this, index);
    // If the delegate already dismissed the alert during the click, visible_ is false by now and
    // the dismissal is not reported twice.
    dismissOnMain(index);
}

void AlertView::dismissWithClickedButtonIndex(int index, bool) {
    auto self = std::static_pointer_cast<AlertView>(shared_from_this());
    if (RunLoop::main().isOwningThread()) {
        dismissOnMain(index);
    } else {
        // The captured self keeps the alert alive until the main loop gets to it. visible_ is
        // checked then, not now, so two posted dismissals close it once.
        RunLoop::main().post([self, index] { self->dismissOnMain(index); });
    }
}

void AlertView::dismissOnMain(int index) {
    if (!visible_) return;
    // Cleared before the delegate is called, so the delegate may show this same alert again from
    // its callback.
    visible_ = false;
    // The alert list may hold the last reference; without this one the delegate would be handed a
    // destroyed alert.
    auto keep = shared_from_this();
    Application::shared().removeAlert(this);
    if (auto d = delegate.lock()) d->alertView_didDismissWithButtonIndex(*this, index);
}

bool AlertView::handleAction(const Action &a) {
    if (a.kind != ActionKind::Button) return View::handleAction(a);
    if (!visible_ || a.index < 0 || a.index >= static_cast<int>(buttons_.size())) return false;
    clickButton(a.index);
    return true;
}

void AlertView::describe(nlohmann::json &out, uint64_t) const {
    out["title"] = title;
    out["message"] = message;
    out["buttons"] = buttons_;
    out["cancelIndex"] = cancelIndex_;
    out["alertTag"] = tag.get();
}

ActionSheet::ActionSheet(std::string t, std::weak_ptr<ActionSheetDelegate> d, std::string cancel,
                         std::string destructive, std::vector<std::string> others)
    : View(Rect(0, 0, 320, 200)), title(std::move(t)), delegate(std::move(d)) {
    // Destructive comes first and cancel last: "Delete", "Copy", "Cancel" get 0, 1 and 2. A
    // missing title leaves its index at -1.
    if (!destructive.empty()) {
        destructiveIndex_ = 0;
        buttons_.push_back(std::move(destructive));
    }
    for (auto &o : others) buttons_.push_back(std::move(o));
    if (!cancel.empty()) {
        cancelIndex_ = static_cast<int>(buttons_.size());
        buttons_.push_back(std::move(cancel));
    }
}

void ActionSheet::show() {
    if (visible_) return;
    visible_ = true;
    Application::shared().pushAlert(shared_from_this());
}

void ActionSheet::showFromBarItem(View &bar, int index) {
    if (visible_) return;
    if (Device::current().idiom() == Idiom::Tablet) {
        anchorBar_ = bar.objectId();
        anchorIndex_ = index;
    } else if (cancelIndex_ < 0) {
        // Nothing else would close it on a phone.
        cancelIndex_ = static_cast<int>(buttons_.size());
        // The index was taken from the size before this push, so it points at the new button. It
        // stays set, so a later showing adds no second Cancel.
        buttons_.push_back(Bundle::main().localizedString("Cancel"));
    }
    touch();
    show();
}

void ActionSheet::tapOutside() {
    if (!closesOnTapOutside()) return;
    // Goes through clickButton so that the delegate hears it like a real press of Cancel.
    if (cancelIndex_ >= 0) clickButton(cancelIndex_);
    else dismiss();
}

void ActionSheet::clickButton(int index) {
    if (!visible_ || index < 0 || index >= static_cast<int>(buttons_.size())) return;
    auto keep = shared_from_this();
    // Closed before the report, so the delegate can put up another sheet, or this one again,
    // without it being closed afterwards.
    dismiss();
    if (auto d = delegate.lock()) d->actionSheet_clickedButtonAtIndex(*this, index);
}

void ActionSheet::dismiss() {
    if (!visible_) return;
    visible_ = false;
    // Otherwise a later plain show() would still count as anchored and close on a tap outside.
    // anchorIndex_ may stay, since it is read only with a bar set.
    anchorBar_ = 0;
    Application::shared().removeAlert(this);
}

bool ActionSheet::handleAction(const Action &a) {
    if (a.kind != ActionKind::Button) return View::handleAction(a);
    if (!visible_ || a.index < 0 || a.index >= static_cast<int>(buttons_.size())) return false;
    clickButton(a.index);
    return true;
}

void ActionSheet::describe(nlohmann::json &out, uint64_t) const {
    out["title"] = title;
    out["buttons"] = buttons_;
    out["cancelIndex"] = cancelIndex_;
    out["destructiveIndex"] = destructiveIndex_;
    if (anchorBar_) out["anchor"] = {{"bar", anchorBar_}, {"index", anchorIndex_}};
    out["alertTag"] = tag.get();
}

} // namespace platform::ui

#pragma once
// Alerts and action sheets. They carry the screen's tag, texts, buttons and
// any added subviews (a text field, a spinner, a progress bar). A dismissal
// may be asked from any thread; it is carried out on the main thread.

#include "platform/ui/View.h"

#include <memory>
#include <string>
#include <vector>

namespace platform::ui {

class AlertView;

struct AlertViewDelegate {
    virtual ~AlertViewDelegate() = default;
    virtual void alertView_clickedButtonAtIndex(AlertView &, int) {}
    virtual void alertView_didDismissWithButtonIndex(AlertView &, int) {}
};

class AlertView : public View {
public:
    // An empty cancel title means no cancel button; other titles follow it.
    AlertView(std::string title, std::string message, std::weak_ptr<AlertViewDelegate> delegate,
              std::string cancelButtonTitle, std::vector<std::string> otherButtonTitles = {});
    const char *kind() const override { return "alert"; }

    std::string title, message;
    std::weak_ptr<AlertViewDelegate> delegate;
    const std::vector<std::string> &buttonTitles() const { return buttons_; }
    int cancelButtonIndex() const { return cancelIndex_; }
    int addButtonWithTitle(const std::string &title);

    // Puts the alert on top of the window.
    virtual void show();
    bool isVisible() const { return visible_; }
    // A finger on button index: the delegate hears the click, then the
    // dismissal.
    void clickButton(int index);
    // From any thread; no click is reported.
    void dismissWithClickedButtonIndex(int index, bool animated);
    // A button index clicks that button.
    bool handleAction(const Action &action) override;
    std::string accessibleText() const override { return title; }
    void describe(nlohmann::json &out, uint64_t since) const override;

private:
    void dismissOnMain(int index);
    std::vector<std::string> buttons_;
    int cancelIndex_ = -1;
    bool visible_ = false;
};

class ActionSheet;

struct ActionSheetDelegate {
    virtual ~ActionSheetDelegate() = default;
    virtual void actionSheet_clickedButtonAtIndex(ActionSheet &, int) {}
};

class ActionSheet : public View {
public:
    ActionSheet(std::string title, std::weak_ptr<ActionSheetDelegate> delegate, std::string cancelButtonTitle,
                std::string destructiveButtonTitle, std::vector<std::string> otherButtonTitles);
    const char *kind() const override { return "sheet"; }
    std::string title;
    std::weak_ptr<ActionSheetDelegate> delegate;
    const std::vector<std::string> &buttonTitles() const { return buttons_; }
    int cancelButtonIndex() const { return cancelIndex_; }
    int destructiveButtonIndex() const { return destructiveIndex_; }
    void show();
    // Shown from the bar button at index of bar (a toolbar or navigation
    // bar): on a tablet beside the button, and a tap outside closes it; on a
    // phone along the bottom, with a Cancel button when it has none.
    void showFromBarItem(View &bar, int index);
    // A tablet's sheet shown from a bar button.
    bool closesOnTapOutside() const { return visible_ && anchorBar_ != 0; }
    // A tap beside it: its Cancel button when it has one, else it closes
    // and no button is reported.
    void tapOutside();
    bool isVisible() const { return visible_; }
    void clickButton(int index);
    void dismiss();
    bool handleAction(const Action &action) override;
    std::string accessibleText() const override { return title; }
    void describe(nlohmann::json &out, uint64_t since) const override;

private:
    std::vector<std::string> buttons_;
    int cancelIndex_ = -1, destructiveIndex_ = -1;
    bool visible_ = false;
    // The bar and item a tablet's sheet is shown beside (0: none).
    uint64_t anchorBar_ = 0;
    int anchorIndex_ = -1;
};

} // namespace platform::ui

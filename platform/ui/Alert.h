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
};

} // namespace platform::ui

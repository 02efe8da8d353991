#pragma once
// The rename dialog: one field with the current name of the item stored
// under "rename_text_string"; Save renames the item within its folder and
// tells the delegate whatever came of it, Cancel changes nothing.

#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <string>

namespace tarn {

class EditTextModalViewController;

struct EditTextModalViewControllerDelegate {
    virtual ~EditTextModalViewControllerDelegate() = default;
    // After every Save; the presenter dismisses the dialog.
    virtual void editTextModalViewControllerDidFinish(EditTextModalViewController &dialog) = 0;
};

class EditTextModalViewController : public platform::ui::ViewController {
public:
    static std::shared_ptr<EditTextModalViewController> create();
    void setDelegate(std::weak_ptr<EditTextModalViewControllerDelegate> delegate) { delegate_ = std::move(delegate); }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;

    void pushCancelButton();
    void pushSaveButton();

    const std::shared_ptr<platform::ui::TextField> &textField() const { return textField_; }
    // The grouped-table ground the dialog sits on.
    static constexpr platform::ui::Color kGroupedBackground{0.77, 0.80, 0.83, 1};

private:
    void showName();
    std::shared_ptr<platform::ui::TextField> textField_;
    std::weak_ptr<EditTextModalViewControllerDelegate> delegate_;
};

} // namespace tarn

#pragma once
// An alert with a text field: the cancel button, one OK button, and the field
// below the message; the whole alert sits higher to leave room for the
// keyboard.

#include "platform/ui/Alert.h"

namespace tarn {

class AlertPrompt : public platform::ui::AlertView {
public:
    AlertPrompt(const std::string &title, const std::string &message,
                std::weak_ptr<platform::ui::AlertViewDelegate> delegate, const std::string &cancelButtonTitle,
                const std::string &okButtonTitle);
    // Gives the field the keyboard, then shows the alert.
    void show() override;
    const std::shared_ptr<platform::ui::TextField> &textField() const { return textField_; }
    std::string enteredText() const { return textField_->text; }

private:
    std::shared_ptr<platform::ui::TextField> textField_;
};

} // namespace tarn

/*
 * Builds a stock alert with one extra button and lays a text field over it as a subview, which the
 * alert then carries along when it is shown or moved.
 */
#include "Classes/AlertPrompt.h"

namespace tarn {

using namespace platform::ui;

AlertPrompt::AlertPrompt(const std::string &title, const std::string &message,
                         std::weak_ptr<AlertViewDelegate> delegate, const std::string &cancelButtonTitle,
                         const std::string &okButtonTitle)
    : AlertView(title, message, std::move(delegate), cancelButtonTitle, {okButtonTitle}) {
    // Placed in the alert's own coordinates: the field covers 12 to 272 across and 43 to 69 down.
    textField_ = make<TextField>(Rect(12, 43, 260, 26));
    textField_->backgroundColor = Color::white();
    textField_->accessibilityKey = "AlertPromptField";
    addSubview(textField_);
    translation = {0, 130};
}

void AlertPrompt::show() {
    textField_->becomeFirstResponder();
    AlertView::show();
}

} // namespace tarn

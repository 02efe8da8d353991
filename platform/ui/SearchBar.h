#pragma once
// A search bar: a text field for the text sought, whose return key searches,
// and a cancel button beside it. Made of a field and a button, so whatever
// draws those draws it.

#include "platform/ui/View.h"

#include <functional>
#include <memory>
#include <string>

namespace platform::ui {

enum class BarStyle { Default, Black };

class SearchBar : public View {
public:
    explicit SearchBar(const Rect &frame);

    std::string text() const { return field_->text; }
    void setText(const std::string &text) { field_->text = text; }
    Tracked<BarStyle> barStyle{this, BarStyle::Default};
    // The cancel button stands at the right end when shown.
    void setShowsCancelButton(bool shows);
    bool showsCancelButton() const { return !cancel_->hidden; }

    // The keyboard goes to the field, or away from it.
    bool becomeFirstResponder() { return field_->becomeFirstResponder(); }
    bool resignFirstResponder() { return field_->resignFirstResponder(); }
    bool isFirstResponder() const { return field_->isFirstResponder(); }

    std::function<void(SearchBar &)> searchButtonClicked;
    std::function<void(SearchBar &)> cancelButtonClicked;

    TextField &field() { return *field_; }
    Button &cancelButton() { return *cancel_; }
    void layoutSubviews() override;

private:
    std::shared_ptr<TextField> field_;
    std::shared_ptr<Button> cancel_;
    std::shared_ptr<TextFieldDelegate> fieldDelegate_;
};

} // namespace platform::ui

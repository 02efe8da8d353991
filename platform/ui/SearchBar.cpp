/*
 * Builds a search bar from a text field and a cancel button and passes their events on to the
 * bar's two callbacks. The callbacks are looked up when an event comes, so they can be set or
 * replaced after construction.
 */
#include "platform/ui/SearchBar.h"

#include <algorithm>

namespace platform::ui {

namespace {
constexpr double kCancelWidth = 70;
constexpr double kInset = 6;
} // namespace

SearchBar::SearchBar(const Rect &frame) : View(frame) {
    field_ = make<TextField>();
    field_->accessibilityKey = "SearchBarField";
    field_->placeholder = "Search";
    field_->returnKeyType = ReturnKey::Search;
    field_->autocorrection = false;
    cancel_ = make<Button>();
    cancel_->title = "Cancel";
    cancel_->accessibilityKey = "SearchBarCancel";
    cancel_->hidden = true;
    // The field's return key is the bar's search button.
    fieldDelegate_ = std::make_shared<TextFieldDelegate>();
    fieldDelegate_->shouldReturn = [this](TextField &) {
        if (searchButtonClicked) searchButtonClicked(*this);
        return true;
    };
    field_->delegate = fieldDelegate_;
    cancel_->action = [this](Button &) {
        if (cancelButtonClicked) cancelButtonClicked(*this);
    };
    addSubview(field_);
    addSubview(cancel_);
    // Places both at once; later changes of the button's visibility lay out again.
    layoutSubviews();
}

void SearchBar::setShowsCancelButton(bool shows) {
    cancel_->hidden = !shows;
    layoutSubviews();
}

// At 320 by 44 with the button shown, the field is 320 - 12 - 70 = 238 wide and the button runs
// from 250 to 314, both 32 high. Without it the field takes 308. The field's width and both
// heights stop at zero in a tiny frame.
void SearchBar::layoutSubviews() {
    const Rect b = bounds();
    const double right = cancel_->hidden ? 0 : kCancelWidth;
    field_->setFrame({kInset, kInset, std::max(0.0, b.width() - 2 * kInset - right), std::max(0.0, b.height() - 2 * kInset)});
    cancel_->setFrame({b.width() - kCancelWidth, kInset, kCancelWidth - kInset, std::max(0.0, b.height() - 2 * kInset)});
}

} // namespace platform::ui

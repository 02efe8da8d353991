#pragma once
// Small pieces the account screens share: localized texts, finding a
// layout's controls by key, one-button alerts, the password alphabet and
// lifting a view clear of the keyboard.

#include "platform/ui/Alert.h"
#include "platform/ui/View.h"

#include <memory>
#include <string>
#include <string_view>

namespace tarn {

// The text of a key of the app's string table.
std::string localized(const std::string &key);

// The view of root's tree with that accessibility key, as T; nothing when
// there is none or it is of another kind.
std::shared_ptr<platform::ui::View> findViewForKey(platform::ui::View &root, std::string_view key);
template <class T> std::shared_ptr<T> viewForKey(platform::ui::View &root, std::string_view key) {
    return std::dynamic_pointer_cast<T>(findViewForKey(root, key));
}

// An alert with one "OK" button, shown; the texts are used as given.
std::shared_ptr<platform::ui::AlertView> showOKAlert(const std::string &title, const std::string &message,
                                                     std::weak_ptr<platform::ui::AlertViewDelegate> delegate = {},
                                                     int tag = 0);

// Hyphen, underscore, digits and ASCII letters only: the account password's alphabet.
bool isPasswordAlphabet(std::string_view password);

// Sets a button's title (the same in every state).
void setButtonTitle(platform::ui::Button &button, const std::string &title);

// Lifts a screen's view so that a field being edited stays above the
// keyboard, and lowers it by the same amount when editing ends.
class KeyboardLift {
public:
    // How far, in points, for a field centred at fieldCentreY with the view's
    // top and height (window coordinates).
    static double liftFor(double fieldCentreY, double viewTop, double viewHeight, bool portrait);
    void begin(platform::ui::TextField &field, platform::ui::View &view);
    void end(platform::ui::View &view);
    double animatedDistance() const { return animatedDistance_; }

private:
    double animatedDistance_ = 0;
};

} // namespace tarn

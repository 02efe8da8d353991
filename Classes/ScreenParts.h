#pragma once
// Small pieces the account screens share: localized texts, finding a
// layout's controls by key, one-button alerts, the password alphabet,
// lifting a view clear of the keyboard and the account forms' frame.

#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// The text of a key of the app's string table.
std::string localized(const std::string &key);

// True when the device is a tablet: the screens take their pad layouts.
bool isPad();

// A clear view over one half of a width (index 0 the left, 1 the right),
// from top and height high, that stays that half when its superview's width
// changes (a turned screen). A view added to it centred, with flexible left
// and right margins, stays in the middle of its half.
std::shared_ptr<platform::ui::View> halfWidthArea(double width, int index, double top, double height);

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

// A toolbar's flexible space, spreading the items between them evenly.
std::shared_ptr<platform::ui::BarButtonItem> flexibleSpace();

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

// An account form's layout: rows of a caption over a value, 60 points
// apart from the top, and a wrapping description under the last row.
class AccountFormLayout {
public:
    AccountFormLayout(const platform::ui::Rect &frame, double margin);
    // A caption (by its key) over value, a field or a label.
    AccountFormLayout &row(const char *captionKey, std::shared_ptr<platform::ui::View> value);
    // A one-line field that neither corrects nor capitalizes, closed by Done.
    static std::shared_ptr<platform::ui::TextField> field(const char *key, bool secure,
                                                          platform::ui::KeyboardType keyboard);
    // The description under the rows; the finished layout.
    std::shared_ptr<platform::ui::View> finish(const char *descriptionKey);

private:
    std::shared_ptr<platform::ui::View> root_;
    double margin_, width_, y_ = 10;
};

// An account form screen: Done saves, Back cancels, a field being edited
// is lifted clear of the keyboard and Return closes the keyboard. didFinish
// is heard once the screen has been dismissed.
class AccountFormViewController : public platform::ui::ViewController, public platform::ui::AlertViewDelegate {
public:
    bool shouldAutorotate() override { return true; }

    virtual void pushSaveButton() = 0;
    virtual void pushCancelButton() = 0;
    void pushDoneButton(platform::ui::TextField &field);

    std::function<void()> didFinish;

protected:
    // The bar buttons and the fields' delegate, from viewDidLoad.
    void setUpForm(std::initializer_list<std::shared_ptr<platform::ui::TextField>> fields);
    // Closes the keyboard, leaves the screen and tells didFinish.
    void dismiss();

private:
    std::vector<std::shared_ptr<platform::ui::TextField>> formFields_;
    std::shared_ptr<platform::ui::TextFieldDelegate> fieldDelegate_;
    KeyboardLift lift_;
};

} // namespace tarn

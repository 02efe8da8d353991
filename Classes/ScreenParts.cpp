/*
 * Supplies the building blocks of the account screens, from view lookup and alerts to the form's
 * layout and behaviour. A form's view is stacked row by row by AccountFormLayout, whose running y_
 * decides where the next piece goes, and finish hands the view over. AccountFormViewController
 * then gives its fields one shared delegate, which routes the start and end of editing to a
 * KeyboardLift. The lift remembers how far it moved the view, so that each begin is undone by one
 * end.
 */
#include "Classes/ScreenParts.h"

#include "platform/core/Bundle.h"
#include "platform/core/Device.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"

#include <algorithm>
#include <cmath>

namespace tarn {

using namespace platform::ui;

std::string localized(const std::string &key) { return platform::Bundle::main().localizedString(key); }

bool isPad() { return platform::Device::current().idiom() == platform::Idiom::Tablet; }

std::shared_ptr<View> halfWidthArea(double width, int index, double top, double height) {
    auto area = make<View>(Rect(index == 0 ? 0 : width / 2, top, width / 2, height));
    // The width and the margin on the other half's side share a change in width: from 320 to 480
    // points, a half goes from 160 to 240.
    area->autoresizingMask = FlexibleWidth | (index == 0 ? FlexibleRightMargin : FlexibleLeftMargin);
    return area;
}

std::shared_ptr<BarButtonItem> flexibleSpace() { return std::make_shared<BarButtonItem>(BarSystemItem::FlexibleSpace); }

std::shared_ptr<View> findViewForKey(View &root, std::string_view key) {
    // The root itself is tested first, then each subtree in order, so with a duplicate key the
    // first match depth first wins.
    if (root.accessibilityKey.get() == key) return root.shared_from_this();
    for (const auto &s : root.subviews())
        if (auto found = findViewForKey(*s, key)) return found;
    return nullptr;
}

std::shared_ptr<AlertView> showOKAlert(const std::string &title, const std::string &message,
                                       std::weak_ptr<AlertViewDelegate> delegate, int tag) {
    auto alert = make<AlertView>(title, message, std::move(delegate), "OK");
    alert->tag = tag;
    alert->show();
    return alert;
}

bool isPasswordAlphabet(std::string_view password) {
    // An empty password passes, since there is no character to refuse; a caller that needs a
    // minimum length checks it separately.
    return std::all_of(password.begin(), password.end(), [](char c) {
        return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

void setButtonTitle(Button &button, const std::string &title) { button.title = title; }

namespace {
constexpr double kMinimumScrollFraction = 0.2;
constexpr double kScrollSpanFraction = 0.6; // up to 0.8 of the height
constexpr double kPortraitKeyboardHeight = 216;
constexpr double kLandscapeKeyboardHeight = 162;
constexpr double kLiftSeconds = 0.3;
} // namespace

// The lift grows linearly with the field's place in the view: none down to 20% of the height, the
// whole keyboard height from 80% on. With the top at 20, a height of 460 and a centre at 250, the
// numerator is 250 - 20 - 92 = 138 and the denominator 276, so half of 216 is lifted, 108 points,
// or 81 in landscape.
double KeyboardLift::liftFor(double fieldCentreY, double viewTop, double viewHeight, bool portrait) {
    // A view without height would make the denominator zero.
    if (viewHeight <= 0) return 0;
    const double numerator = fieldCentreY - viewTop - kMinimumScrollFraction * viewHeight;
    const double denominator = kScrollSpanFraction * viewHeight;
    const double fraction = std::clamp(numerator / denominator, 0.0, 1.0);
    return std::floor(fraction * (portrait ? kPortraitKeyboardHeight : kLandscapeKeyboardHeight));
}

// Any lift still in force is ended first, so animatedDistance_ describes one lift at a time and
// never a sum.
void KeyboardLift::begin(TextField &field, View &view) {
    // A field taking over from another keeps the view where it is.
    if (animatedDistance_ != 0) end(view);
    const double centre = field.convertToWindow({field.bounds().width() / 2, field.bounds().height() / 2}).y;
    const double top = view.convertToWindow({0, 0}).y;
    animatedDistance_ = liftFor(centre, top, view.frame().height(),
                                !isLandscape(Application::shared().orientation()));
    if (animatedDistance_ == 0) return;
    const double lift = animatedDistance_;
    auto moved = view.shared_from_this();
    // The block owns the view and has its own copy of the distance, so it depends on neither this
    // object nor the caller's reference.
    animate(kLiftSeconds, [moved, lift] {
        Rect f = moved->frame();
        moved->setFrame({f.x(), f.y() - lift, f.width(), f.height()});
    });
}

void KeyboardLift::end(View &view) {
    if (animatedDistance_ == 0) return;
    const double lift = animatedDistance_;
    // Cleared before the animation, so a second end finds nothing to undo and cannot push the view
    // below its place.
    animatedDistance_ = 0;
    auto moved = view.shared_from_this();
    animate(kLiftSeconds, [moved, lift] {
        Rect f = moved->frame();
        // Moves back by the distance rather than to a saved frame, so a size the view took on
        // meanwhile, as after a turn, is kept.
        moved->setFrame({f.x(), f.y() + lift, f.width(), f.height()});
    });
}

AccountFormLayout::AccountFormLayout(const Rect &frame, double margin)
    : root_(make<View>(frame)), margin_(margin), width_(frame.width() - 2 * margin) {
    root_->backgroundColor = Color::white();
}

// Each caption is 20 points high and its value starts 22 below the caption's top and is 31 high,
// which leaves 7 points before the next row. Captions thus start at 10, 70, 130 and so on.
AccountFormLayout &AccountFormLayout::row(const char *captionKey, std::shared_ptr<View> value) {
    // The rows and the description widen with the screen (a turned screen).
    auto caption = make<Label>(Rect(margin_, y_, width_, 20));
    caption->autoresizingMask = FlexibleWidth;
    caption->accessibilityKey = captionKey;
    caption->font = Font::system(14);
    root_->addSubview(caption);
    value->setFrame(Rect(margin_, y_ + 22, width_, 31));
    value->autoresizingMask = FlexibleWidth;
    root_->addSubview(value);
    y_ += 60;
    return *this;
}

std::shared_ptr<TextField> AccountFormLayout::field(const char *key, bool secure, KeyboardType keyboard) {
    auto f = make<TextField>();
    f->accessibilityKey = key;
    f->secureTextEntry = secure;
    f->keyboardType = keyboard;
    f->autocorrection = false;
    f->returnKeyType = ReturnKey::Done;
    return f;
}

std::shared_ptr<View> AccountFormLayout::finish(const char *descriptionKey) {
    auto description = make<Label>(Rect(margin_, y_ + 2, width_, 80));
    description->autoresizingMask = FlexibleWidth;
    description->accessibilityKey = descriptionKey;
    description->numberOfLines = 0;
    description->font = Font::system(13);
    root_->addSubview(description);
    return root_;
}

void AccountFormViewController::pushDoneButton(TextField &field) { field.resignFirstResponder(); }

// Needs the screen to be held by a shared_ptr already, so it cannot run from a constructor. The
// handlers hold the screen weakly: the screen owns the buttons and the delegate, and a strong
// reference back would keep it alive for good.
void AccountFormViewController::setUpForm(std::initializer_list<std::shared_ptr<TextField>> fields) {
    std::weak_ptr<AccountFormViewController> self =
        std::static_pointer_cast<AccountFormViewController>(shared_from_this());
    navigationItem.rightBarButtonItem = std::make_shared<BarButtonItem>(BarSystemItem::Done);
    navigationItem.rightBarButtonItem.get()->action = [self] {
        if (auto s = self.lock()) s->pushSaveButton();
    };
    navigationItem.leftBarButtonItem = std::make_shared<BarButtonItem>(localized("Back"), [self] {
        if (auto s = self.lock()) s->pushCancelButton();
    });
    fieldDelegate_ = std::make_shared<TextFieldDelegate>();
    fieldDelegate_->shouldBeginEditing = [self](TextField &f) {
        if (auto s = self.lock()) s->lift_.begin(f, *s->view());
        return true;
    };
    fieldDelegate_->didEndEditing = [self](TextField &) {
        if (auto s = self.lock()) s->lift_.end(*s->view());
    };
    // The fields hold one line.
    fieldDelegate_->shouldReturn = [self](TextField &f) {
        if (auto s = self.lock()) s->pushDoneButton(f);
        return false;
    };
    formFields_.assign(fields);
    for (const auto &f : formFields_) f->delegate = fieldDelegate_;
}

void AccountFormViewController::dismiss() {
    // Done before leaving, so that a field still being edited ends its edit and the view is
    // lowered while the screen is still there.
    for (const auto &f : formFields_) f->resignFirstResponder();
    if (auto *nav = navigationController()) nav->dismissModalViewController(true);
    else dismissModalViewController(true);
    if (didFinish) {
        auto done = didFinish; // the call may release this screen
        done();
    }
}

} // namespace tarn

#pragma once
// The retained view tree. Views keep what the screens set; they have no
// pixels of their own (the screen server draws them in a browser). Every
// interface object belongs to the main run loop's thread.

#include "platform/ui/Geometry.h"

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace platform::ui {

class View : public std::enable_shared_from_this<View> {
public:
    View();
    explicit View(const Rect &frame);
    virtual ~View();
    View(const View &) = delete;
    View &operator=(const View &) = delete;

    // A process-unique id, used by the screen server to name the view.
    uint64_t objectId() const { return id_; }
    virtual const char *kind() const { return "view"; }

    const Rect &frame() const { return frame_; }
    void setFrame(const Rect &frame);
    Rect bounds() const { return {0, 0, frame_.width(), frame_.height()}; }
    void setCenter(const Point &c);
    Point center() const { return frame_.center(); }

    bool hidden = false;
    double alpha = 1.0;
    bool opaque = true;
    bool userInteractionEnabled = true;
    Color backgroundColor = Color::clear();
    // A resource picture drawn stretched over the view; caps keep their size.
    std::string backgroundImage;
    double backgroundCapLeft = 0, backgroundCapTop = 0;
    int tag = 0;
    std::string accessibilityKey;
    // A translation applied when drawn (points).
    Point translation;

    const std::vector<std::shared_ptr<View>> &subviews() const { return subviews_; }
    View *superview() const { return superview_; }
    void addSubview(const std::shared_ptr<View> &view);
    void removeFromSuperview();
    // This view or the first descendant with the tag (depth first).
    View *viewWithTag(int tag);
    bool isDescendantOf(const View *ancestor) const;
    // Hidden here or in any ancestor.
    bool isEffectivelyHidden() const;

    virtual void layoutSubviews() {}
    void setNeedsLayout() { needsLayout_ = true; }
    void layoutIfNeeded();

    // Fills the kind-specific fields of the view's description.
    virtual void describe(nlohmann::json &out) const;

private:
    uint64_t id_;
    Rect frame_;
    std::vector<std::shared_ptr<View>> subviews_;
    View *superview_ = nullptr;
    bool needsLayout_ = true;
};

template <class T, class... Args> std::shared_ptr<T> make(Args &&...args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
}

class Label : public View {
public:
    using View::View;
    const char *kind() const override { return "label"; }
    std::string text;
    Font font = Font::system(17);
    Color textColor = Color::black();
    Color highlightedTextColor = Color::black();
    bool highlighted = false;
    TextAlignment textAlignment = TextAlignment::Left;
    LineBreakMode lineBreakMode = LineBreakMode::TruncateTail;
    int numberOfLines = 1;
    bool baselineCentred = false;
    void describe(nlohmann::json &out) const override;
};

class Button : public View {
public:
    using View::View;
    const char *kind() const override { return "button"; }
    std::string title;
    std::string image;
    bool enabled = true;
    std::function<void(Button &)> action;
    void describe(nlohmann::json &out) const override;
};

class ImageView : public View {
public:
    using View::View;
    ~ImageView() override;
    const char *kind() const override { return "image"; }
    std::string image;
    // Frames cycled while animating: one cycle takes animationDuration
    // seconds; a repeat count of 0 repeats until stopped.
    std::vector<std::string> animationImages;
    double animationDuration = 0;
    int animationRepeatCount = 0;
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return timer_ != 0; }
    // The picture shown now (the current frame while animating).
    std::string currentImage() const;
    void describe(nlohmann::json &out) const override;

private:
    uint64_t timer_ = 0;
    size_t frameIndex_ = 0;
    int framesShown_ = 0;
};

class TextField;
// Answers of a text field's delegate; an empty function does not answer.
struct TextFieldDelegate {
    std::function<bool(TextField &)> shouldBeginEditing;
    std::function<bool(TextField &)> shouldReturn;
    std::function<void(TextField &)> didEndEditing;
};

enum class KeyboardType { Default, ASCII, URL, Email, Number };
enum class ReturnKey { Default, Done, Go, Next, Search };

class TextField : public View {
public:
    using View::View;
    const char *kind() const override { return "textfield"; }
    std::string text;
    std::string placeholder;
    bool secureTextEntry = false;
    KeyboardType keyboardType = KeyboardType::Default;
    ReturnKey returnKeyType = ReturnKey::Default;
    bool autocorrection = true;
    std::weak_ptr<TextFieldDelegate> delegate;
    Font font = Font::system(17);

    // Asks the delegate; true when editing began.
    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isFirstResponder() const { return editing_; }
    // A return key press: the delegate's answer (true without one).
    bool pressReturn();
    // A secure field never gives its text away in a description.
    void describe(nlohmann::json &out) const override;

private:
    bool editing_ = false;
};

class TextView : public View {
public:
    using View::View;
    const char *kind() const override { return "textview"; }
    std::string text;
    bool editable = true;
    Font font = Font::system(17);
    void describe(nlohmann::json &out) const override;
};

enum class ProgressStyle { Default, Bar };

class ProgressView : public View {
public:
    using View::View;
    const char *kind() const override { return "progress"; }
    ProgressStyle style = ProgressStyle::Default;
    double progress = 0; // 0..1
    void setProgress(double p);
    void describe(nlohmann::json &out) const override;
};

enum class ActivityStyle { WhiteLarge, White, Gray };

class ActivityIndicator : public View {
public:
    explicit ActivityIndicator(ActivityStyle style = ActivityStyle::White);
    const char *kind() const override { return "spinner"; }
    ActivityStyle style;
    bool animating = false;
    void startAnimating() { animating = true; }
    void stopAnimating() { animating = false; }
    void describe(nlohmann::json &out) const override;
};

class Switch : public View {
public:
    using View::View;
    const char *kind() const override { return "switch"; }
    bool on = false;
    std::function<void(Switch &)> action;
    void describe(nlohmann::json &out) const override;
};

class PageControl : public View {
public:
    using View::View;
    const char *kind() const override { return "pagecontrol"; }
    int numberOfPages = 0;
    int currentPage = 0;
    void describe(nlohmann::json &out) const override;
};

} // namespace platform::ui

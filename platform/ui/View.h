#pragma once
// The retained view tree. Views keep what the screens set; they have no
// pixels of their own (the screen server draws them in a browser). Every
// interface object belongs to the main run loop's thread.

#include "platform/ui/Action.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Revision.h"

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

// How a view follows a change of its superview's size: the flexible parts of
// each axis (a margin, the size) share the change in proportion to their
// lengths; with none flexible the view keeps its frame.
enum Autoresizing : unsigned {
    AutoresizingNone = 0,
    FlexibleLeftMargin = 1u << 0,
    FlexibleWidth = 1u << 1,
    FlexibleRightMargin = 1u << 2,
    FlexibleTopMargin = 1u << 3,
    FlexibleHeight = 1u << 4,
    FlexibleBottomMargin = 1u << 5,
};

class View : public Revisioned, public std::enable_shared_from_this<View> {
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
    virtual void setFrame(const Rect &frame);
    Rect bounds() const { return {0, 0, frame_.width(), frame_.height()}; }
    void setCenter(const Point &c);
    Point center() const { return frame_.center(); }

    // Set by the layouts; applied to this view when its superview's size changes.
    unsigned autoresizingMask = AutoresizingNone;
    Tracked<bool> hidden{this, false};
    Tracked<double> alpha{this, 1.0};
    bool opaque = true;
    Tracked<bool> userInteractionEnabled{this, true};
    Tracked<Color> backgroundColor{this, Color::clear()};
    // A resource picture drawn stretched over the view; caps keep their size.
    Tracked<std::string> backgroundImage{this};
    Tracked<double> backgroundCapLeft{this, 0}, backgroundCapTop{this, 0};
    Tracked<int> tag{this, 0};
    Tracked<std::string> accessibilityKey{this};
    // A translation applied when drawn (points).
    Tracked<Point> translation{this};

    // What a finger on this view does: true when the view took the action.
    // The default hands it to the gesture handler, if any.
    virtual bool handleAction(const Action &action);
    // A screen's own gestures on a plain view (long press, double tap, drag).
    std::function<bool(View &, const Action &)> gestureHandler;
    // Set on an overlay that lies over the views beneath it in its superview
    // (a badge over a screen) without holding the rest of the app: a finger
    // on any of them is told to the overlay first and then goes on to the
    // view it was meant for. Views outside that superview (the bars) never
    // see the overlay.
    std::function<void(const Action &)> touchedBeneath;
    // The text a person reads on the view, which also finds it in tests.
    virtual std::string accessibleText() const { return {}; }

    const std::vector<std::shared_ptr<View>> &subviews() const { return subviews_; }
    View *superview() const { return superview_; }
    void addSubview(const std::shared_ptr<View> &view);
    // Below the subviews from index on (0: at the bottom).
    void insertSubview(const std::shared_ptr<View> &view, size_t index);
    // A point of this view in the window's coordinates.
    Point convertToWindow(Point p) const;
    // How far the subviews are moved by scrolling (a scroll view's offset).
    virtual Point contentShift() const { return {}; }
    void removeFromSuperview();
    // This view or the first descendant with the tag (depth first).
    View *viewWithTag(int tag);
    bool isDescendantOf(const View *ancestor) const;
    // Hidden here or in any ancestor.
    bool isEffectivelyHidden() const;

    virtual void layoutSubviews() {}
    void setNeedsLayout() { needsLayout_ = true; }
    void layoutIfNeeded();

    // Fills the kind-specific fields of the view's description. since is
    // the revision the page already has of this view (0: nothing), so a view
    // can send only what moved since then (a text view its edits).
    virtual void describe(nlohmann::json &out, uint64_t since) const;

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
    Tracked<std::string> text{this};
    Tracked<Font> font{this, Font::system(17)};
    Tracked<Color> textColor{this, Color::black()};
    Tracked<Color> highlightedTextColor{this, Color::black()};
    Tracked<bool> highlighted{this, false};
    Tracked<TextAlignment> textAlignment{this, TextAlignment::Left};
    Tracked<LineBreakMode> lineBreakMode{this, LineBreakMode::TruncateTail};
    Tracked<int> numberOfLines{this, 1};
    // A one-line text wider than the label is drawn in a smaller font, down
    // to minimumFontSize, before its end gives way to an ellipsis.
    Tracked<bool> adjustsFontSizeToFitWidth{this, false};
    Tracked<double> minimumFontSize{this, 0};
    bool baselineCentred = false;
    std::string accessibleText() const override { return text; }
    void describe(nlohmann::json &out, uint64_t since) const override;
};

// The width text takes set in font, near enough to lay out what stands
// beside it: rather wider than the page draws it than narrower (the page's
// sans-serif fallback is a wide one).
double estimatedTextWidth(std::string_view text, const Font &font);

class Button : public View {
public:
    using View::View;
    const char *kind() const override { return "button"; }
    Tracked<std::string> title{this};
    Tracked<std::string> image{this};
    Tracked<bool> enabled{this, true};
    std::function<void(Button &)> action;
    bool handleAction(const Action &action) override;
    std::string accessibleText() const override { return title; }
    void describe(nlohmann::json &out, uint64_t since) const override;
};

class ImageView : public View {
public:
    using View::View;
    ~ImageView() override;
    const char *kind() const override { return "image"; }
    Tracked<std::string> image{this};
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
    void describe(nlohmann::json &out, uint64_t since) const override;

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
    Tracked<std::string> text{this};
    Tracked<std::string> placeholder{this};
    Tracked<bool> secureTextEntry{this, false};
    KeyboardType keyboardType = KeyboardType::Default;
    ReturnKey returnKeyType = ReturnKey::Default;
    bool autocorrection = true;
    std::weak_ptr<TextFieldDelegate> delegate;
    // Heard after every edit of the text (a key, a paste, the page's edit).
    std::function<void(TextField &)> editingChanged;
    Font font = Font::system(17);

    // Asks the delegate; true when editing began.
    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isFirstResponder() const { return editing_; }
    // A return key press: the delegate's answer (true without one).
    bool pressReturn();
    bool handleAction(const Action &action) override;
    std::string accessibleText() const override { return placeholder; }
    // A secure field never gives its text away in a description.
    void describe(nlohmann::json &out, uint64_t since) const override;

private:
    bool editing_ = false;
};

// Multi-line text of any size. Edits arrive as replaced ranges, and the
// view remembers its recent edits so the page gets those, not the text again.
// Its line ends are LF only, as in the page's text area (which reads CR LF
// and CR as LF): offsets mean the same on both sides.
class TextView : public View {
public:
    using View::View;
    const char *kind() const override { return "textview"; }
    const std::string &text() const { return text_; }
    // CR LF and CR become LF.
    void setText(std::string text);
    // The text's length in UTF-16 units, the page's measure.
    size_t utf16Length() const;
    // Replaces length UTF-16 units at at (the page's units) with text; false
    // when the range is outside the text.
    bool replaceRange(size_t at, size_t length, const std::string &text, const std::string &origin = {});
    Tracked<bool> editable{this, true};
    Tracked<Font> font{this, Font::system(17)};
    // Heard before an edit changes the text (text() is still the old one):
    // the bytes [from, to) are about to be replaced by inserted.
    std::function<void(TextView &, size_t from, size_t to, std::string_view inserted)> willReplace;
    std::function<void(TextView &)> didChange;
    bool handleAction(const Action &action) override;
    void describe(nlohmann::json &out, uint64_t since) const override;

private:
    struct Edit {
        uint64_t revision;
        size_t at, length;
        std::string text, origin;
    };
    size_t byteOffset(size_t utf16) const;
    std::string text_;
    // Edits since textRevision_ (the last whole-text change), newest last.
    std::vector<Edit> edits_;
    size_t editBytes_ = 0;
    uint64_t textRevision_ = 0;
    // The last UTF-16 to byte position found: edits cluster, so the next
    // search starts here instead of at the start of a large text.
    mutable size_t anchorUnits_ = 0, anchorBytes_ = 0;
};

enum class ProgressStyle { Default, Bar };

class ProgressView : public View {
public:
    using View::View;
    const char *kind() const override { return "progress"; }
    Tracked<ProgressStyle> style{this, ProgressStyle::Default};
    Tracked<double> progress{this, 0}; // 0..1
    void setProgress(double p);
    void describe(nlohmann::json &out, uint64_t since) const override;
};

enum class ActivityStyle { WhiteLarge, White, Gray };

class ActivityIndicator : public View {
public:
    explicit ActivityIndicator(ActivityStyle style = ActivityStyle::White);
    const char *kind() const override { return "spinner"; }
    ActivityStyle style;
    Tracked<bool> animating{this, false};
    void startAnimating() { animating = true; }
    void stopAnimating() { animating = false; }
    void describe(nlohmann::json &out, uint64_t since) const override;
};

class Switch : public View {
public:
    using View::View;
    const char *kind() const override { return "switch"; }
    Tracked<bool> on{this, false};
    std::function<void(Switch &)> action;
    bool handleAction(const Action &action) override;
    void describe(nlohmann::json &out, uint64_t since) const override;
};


} // namespace platform::ui

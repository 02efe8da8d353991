/*
 * Implements the view tree and the basic controls: geometry, parent links and layout in View, then
 * how each control answers an Action and describes itself as JSON. A parent owns its subviews
 * through shared pointers, while a child keeps only a raw pointer back, so the code that adds,
 * removes or destroys views has to keep the two in step. Input arrives through handleAction, which
 * changes state first and calls the screen's callbacks afterwards; kinds a control does not handle
 * fall through to the gesture handler. TextView also keeps a log of edits by revision, which its
 * describe uses to send either the changes or the whole text.
 */
#include "platform/ui/View.h"

#include "platform/core/RunLoop.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace platform::ui {

namespace {
// Starts at 1 and is incremented atomically, so each view gets its own id and 0 is not handed out.
std::atomic<uint64_t> gNextId{1};

const char *alignmentName(TextAlignment a) {
    switch (a) {
    case TextAlignment::Left: return "left";
    case TextAlignment::Center: return "center";
    case TextAlignment::Right: return "right";
    }
    return "left";
}
} // namespace

// Red, green and blue are scaled from 0..1 to 0..255 and rounded, so 0.5 gives 128; alpha stays a
// fraction with three significant digits.
std::string Color::css() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "rgba(%d,%d,%d,%.3g)", static_cast<int>(std::lround(r * 255)),
                  static_cast<int>(std::lround(g * 255)), static_cast<int>(std::lround(b * 255)), a);
    return buf;
}

View::View() : id_(gNextId++) {}
View::View(const Rect &frame) : id_(gNextId++), frame_(frame) {}

View::~View() {
    // A subview may be held elsewhere and outlive this view, so its raw back pointer must be
    // cleared.
    for (auto &s : subviews_) s->superview_ = nullptr;
}

namespace {
// One axis of a subview (its start and length) in a superview whose length
// went from before to after.
void resizeAxis(double &start, double &length, double before, double after, bool flexStart, bool flexLength,
                bool flexEnd) {
    // The far margin is not stored, so it is worked out from the old length. With before 100,
    // after 200, start 10 and length 30 it is 60. If start and length are flexible, they split the
    // change of 100 as 10 to 30: start becomes 35, length 105, and the far margin is still 60.
    const double end = before - start - length;
    // A negative margin, from a subview that overhangs its superview, weighs nothing rather than
    // turning the shares around.
    const double parts[3] = {flexStart ? std::max(start, 0.0) : 0, flexLength ? std::max(length, 0.0) : 0,
                             flexEnd ? std::max(end, 0.0) : 0};
    const int flexible = int(flexStart) + int(flexLength) + int(flexEnd);
    if (!flexible) return;
    const double total = parts[0] + parts[1] + parts[2];
    const double change = after - before;
    // Parts of no length share the change evenly.
    auto share = [&](int i, bool flex) { return !flex ? 0 : total > 0 ? change * parts[i] / total : change / flexible; };
    // The far margin's share is not applied anywhere: it is simply the space left over. Only the
    // length is held at zero or more when the superview shrinks.
    start += share(0, flexStart);
    length = std::max(0.0, length + share(1, flexLength));
}
} // namespace

void View::setFrame(const Rect &frame) {
    if (frame == frame_) return;
    const Size before = frame_.size;
    // A mere move leaves the layout valid; only a new size calls for another layout pass.
    if (frame.size != before) needsLayout_ = true;
    frame_ = frame;
    touch();
    // Without a positive old size there are no proportions to share by, so the subviews keep their
    // frames.
    if (frame.size == before || before.width <= 0 || before.height <= 0) return;
    // Works on a copy because setFrame is virtual and an override may add or remove subviews; the
    // copy also keeps each one alive during the loop.
    for (auto &s : std::vector<std::shared_ptr<View>>(subviews_)) {
        const unsigned m = s->autoresizingMask;
        if (!m) continue;
        Rect r = s->frame();
        resizeAxis(r.origin.x, r.size.width, before.width, frame.width(), m & FlexibleLeftMargin, m & FlexibleWidth,
                   m & FlexibleRightMargin);
        resizeAxis(r.origin.y, r.size.height, before.height, frame.height(), m & FlexibleTopMargin, m & FlexibleHeight,
                   m & FlexibleBottomMargin);
        // Goes through the subview's own setFrame, so the resize carries on down the tree.
        s->setFrame(r);
    }
}

void View::setCenter(const Point &c) { setFrame({c.x - frame_.width() / 2, c.y - frame_.height() / 2, frame_.width(), frame_.height()}); }

bool View::handleAction(const Action &action) { return gestureHandler && gestureHandler(*this, action); }

void View::addSubview(const std::shared_ptr<View> &view) {
    if (!view || view.get() == this) return;
    assert(RunLoop::main().isOwningThread() && "interface objects belong to the main thread");
    auto keep = view; // removing from the old parent must not free it
    // Detaching first keeps a view in one list at a time; adding a view again to the same parent
    // moves it to the top.
    keep->removeFromSuperview();
    keep->superview_ = this;
    subviews_.push_back(std::move(keep));
    touch();
}

void View::insertSubview(const std::shared_ptr<View> &view, size_t index) {
    if (!view || view.get() == this) return;
    auto keep = view;
    keep->removeFromSuperview();
    keep->superview_ = this;
    // The index is applied after the view has left its old place. Inserting A at 2 in A, B, C
    // works on B, C and gives B, C, A. An index past the end means the top.
    subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(std::min(index, subviews_.size())), std::move(keep));
    touch();
}

// Climbs to the root, adding each frame origin and translation and taking off the superview's
// scroll shift. A point at y 5 in a view at y 500, under a root at y 20 with a shift of 480, comes
// out at 5 + 500 - 480 + 20 = 45.
Point View::convertToWindow(Point p) const {
    for (const View *v = this; v; v = v->superview_) {
        p.x += v->frame_.x() + v->translation->x;
        p.y += v->frame_.y() + v->translation->y;
        if (v->superview_) {
            const Point shift = v->superview_->contentShift();
            p.x -= shift.x;
            p.y -= shift.y;
        }
    }
    return p;
}

void View::removeFromSuperview() {
    View *parent = superview_;
    if (!parent) return;
    superview_ = nullptr;
    auto &list = parent->subviews_;
    auto it = std::find_if(list.begin(), list.end(), [this](const std::shared_ptr<View> &v) { return v.get() == this; });
    parent->touch();
    if (it != list.end()) list.erase(it); // may release this view: nothing after this line
}

// Tags default to 0, so a search for 0 returns this view itself unless it was given another tag.
View *View::viewWithTag(int t) {
    if (tag == t) return this;
    for (auto &s : subviews_)
        if (View *v = s->viewWithTag(t)) return v;
    return nullptr;
}

// A view counts as a descendant of itself; a null ancestor gives false.
bool View::isDescendantOf(const View *ancestor) const {
    for (const View *v = this; v; v = v->superview_)
        if (v == ancestor) return true;
    return false;
}

bool View::isEffectivelyHidden() const {
    for (const View *v = this; v; v = v->superview_)
        if (v->hidden || v->alpha <= 0) return true;
    return false;
}

void View::layoutIfNeeded() {
    if (needsLayout_) {
        // Cleared before the call, so a request for layout made inside layoutSubviews survives for
        // the next pass.
        needsLayout_ = false;
        layoutSubviews();
    }
    // Subviews are visited even when this view needs no layout, since setNeedsLayout does not mark
    // the ancestors. The copy is taken after layoutSubviews, so it includes views added there.
    for (auto &s : std::vector<std::shared_ptr<View>>(subviews_)) s->layoutIfNeeded();
}

void View::describe(nlohmann::json &, uint64_t) const {}

void Label::describe(nlohmann::json &out, uint64_t) const {
    out["text"] = text.get();
    out["fontSize"] = font->size;
    out["bold"] = font->bold;
    if (font->italic) out["italic"] = true;
    out["color"] = (highlighted ? highlightedTextColor.get() : textColor.get()).css();
    out["align"] = alignmentName(textAlignment);
    out["lines"] = numberOfLines.get();
    if (adjustsFontSizeToFitWidth) out["fitDownTo"] = minimumFontSize.get();
    out["highlighted"] = highlighted.get();
}

double estimatedTextWidth(std::string_view text, const Font &font) {
    // Advances in ems of a wide bold sans-serif; a plain face is a little
    // narrower. A character past ASCII counts once, by its lead byte, as a
    // full em (a wide character).
    double ems = 0;
    for (const char ch : text) {
        // Plain char may be signed, which would make the bytes past ASCII negative and fail the
        // comparison below.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            if ((c & 0xC0) != 0x80) ems += 1.0;
        } else if (c == 'm' || c == 'w' || c == 'M' || c == 'W') {
            ems += 1.0;
        } else if (std::string_view("fijlrtI").find(ch) != std::string_view::npos) {
            // Tested before the letter ranges, which would otherwise claim these narrow letters
            // and the capital I. "Will" adds up to 1.0 + 3 * 0.5 = 2.5 ems, so 25 points in bold
            // at size 10 and 23 in plain.
            ems += 0.5;
        } else if (c >= 'A' && c <= 'Z') {
            ems += 0.8;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            ems += 0.7;
        } else {
            ems += 0.45; // spaces and punctuation
        }
    }
    return ems * font.size * (font.bold ? 1.0 : 0.92);
}

bool Button::handleAction(const Action &a) {
    if (a.kind != ActionKind::Tap) return View::handleAction(a);
    // A disabled button reports the tap as not taken, while an enabled one takes it even without
    // an action set.
    if (!enabled) return false;
    if (action) action(*this);
    return true;
}

void Button::describe(nlohmann::json &out, uint64_t) const {
    out["title"] = title.get();
    if (!image.empty()) out["image"] = image.get();
    out["enabled"] = enabled.get();
}

// The timer's callback holds a raw this, so the timer must not outlast the view.
ImageView::~ImageView() { stopAnimating(); }

void ImageView::startAnimating() {
    // Cancels a running timer first, so a restart never leaves two of them advancing the frames.
    stopAnimating();
    if (animationImages.empty() || animationDuration <= 0) return;
    frameIndex_ = 0;
    // The first frame is on show from the start, before any tick, and so is already counted.
    framesShown_ = 1;
    touch();
    // Milliseconds for each frame: four images over one second give 250. The schedule below uses
    // at least 1.
    const auto step = static_cast<int64_t>(animationDuration * 1000 / static_cast<double>(animationImages.size()));
    // Lets the callback do nothing once the view is gone. It needs a view owned by a shared
    // pointer; otherwise it counts as expired from the start.
    std::weak_ptr<View> self = weak_from_this();
    timer_ = RunLoop::main().scheduleRepeating(std::max<int64_t>(step, 1), [this, self] {
        if (self.expired()) return;
        ++framesShown_;
        frameIndex_ = (frameIndex_ + 1) % animationImages.size();
        touch();
        // Three images repeated twice make 6. The count starts at 1, so the tick that reaches 7
        // stops the timer and the sixth frame has had its full time.
        const int total = animationRepeatCount * static_cast<int>(animationImages.size());
        if (animationRepeatCount > 0 && framesShown_ > total) stopAnimating();
    });
}

void ImageView::stopAnimating() {
    if (timer_) {
        RunLoop::main().cancel(timer_);
        touch();
    }
    timer_ = 0;
    frameIndex_ = 0;
}

std::string ImageView::currentImage() const {
    if (timer_ && !animationImages.empty()) return animationImages[frameIndex_];
    return image;
}

void ImageView::describe(nlohmann::json &out, uint64_t) const {
    out["image"] = currentImage();
    out["animating"] = isAnimating();
}

bool TextField::becomeFirstResponder() {
    auto d = delegate.lock();
    // Only an explicit false from the delegate refuses; a missing delegate or empty function lets
    // editing begin.
    if (d && d->shouldBeginEditing && !d->shouldBeginEditing(*this)) return false;
    editing_ = true;
    touch();
    return true;
}

bool TextField::resignFirstResponder() {
    if (!editing_) return true;
    // Cleared before the delegate hears of it, so a nested call from didEndEditing returns at once
    // instead of notifying again.
    editing_ = false;
    touch();
    if (auto d = delegate.lock(); d && d->didEndEditing) d->didEndEditing(*this);
    return true;
}

bool TextField::pressReturn() {
    auto d = delegate.lock();
    if (d && d->shouldReturn) return d->shouldReturn(*this);
    return true;
}

bool TextField::handleAction(const Action &a) {
    switch (a.kind) {
    case ActionKind::Focus:
        return isFirstResponder() || becomeFirstResponder();
    case ActionKind::Edit: {
        // An edit on an unfocused field begins editing first, and is dropped if the delegate
        // refuses.
        if (!isFirstResponder() && !becomeFirstResponder()) return false;
        // A field is one line: the page sends it whole.
        std::string now = text;
        // Offsets count bytes here and are clamped, not rejected: "p" at 3 with length 10 turns
        // "hello" into "help", and a position past the end appends.
        const size_t at = std::min(a.at, now.size());
        if (a.at == 0 && a.length >= now.size()) now = a.text;
        else now.replace(at, std::min(a.length, now.size() - at), a.text);
        text = std::move(now);
        if (editingChanged) editingChanged(*this);
        return true;
    }
    case ActionKind::Return:
        if (!isFirstResponder()) return false;
        // The delegate's answer is not used: the key counts as taken either way, and editing ends
        // only if the delegate ends it.
        pressReturn();
        return true;
    default:
        return View::handleAction(a);
    }
}

void TextField::describe(nlohmann::json &out, uint64_t) const {
    out["secure"] = secureTextEntry.get();
    // One asterisk for each byte, 64 at most.
    out["text"] = secureTextEntry ? std::string(std::min<size_t>(text.size(), 64), '*') : text.get();
    out["placeholder"] = placeholder.get();
    out["editing"] = editing_;
    out["fontSize"] = font.size;
}

namespace {
// The most a text view keeps of its recent edits; a page further behind is
// sent the whole text again.
constexpr size_t kEditLogBytes = 4 * 1024 * 1024;
constexpr size_t kEditLogCount = 256;

// Reads the sequence length from the lead byte's top bits: 0xE2 shifted right by four is 14, so
// three bytes.
size_t utf8Length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 6) return 2;
    if ((lead >> 4) == 14) return 3;
    if ((lead >> 3) == 30) return 4;
    return 1; // a stray byte counts as one unit, as a decoder's replacement would
}
// CR LF and CR as LF: what a text area makes of them.
std::string lineFeedsOnly(std::string t) {
    if (t.find('\r') == std::string::npos) return t;
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        // A CR before an LF is dropped, since the LF follows by itself; any other CR becomes an
        // LF.
        if (t[i] != '\r') out += t[i];
        else if (i + 1 == t.size() || t[i + 1] != '\n') out += '\n';
    }
    return out;
}
} // namespace

void TextView::setText(std::string t) {
    t = lineFeedsOnly(std::move(t));
    // Compared after the line ends are converted, so setting the same text again keeps the edit
    // log.
    if (t == text_) return;
    text_ = std::move(t);
    // The logged edits and the anchor refer to the old text and mean nothing in the new one.
    edits_.clear();
    editBytes_ = 0;
    anchorUnits_ = anchorBytes_ = 0;
    touch();
    // Read after touch(), so it is the revision of this change; a page with an earlier one is sent
    // the whole text.
    textRevision_ = revision();
}

size_t TextView::utf16Length() const {
    size_t u = 0;
    for (size_t b = 0; b < text_.size();) {
        const size_t n = utf8Length(static_cast<unsigned char>(text_[b]));
        u += n == 4 ? 2 : 1;
        b += n;
    }
    return u;
}

size_t TextView::byteOffset(size_t units) const {
    size_t u = 0, b = 0;
    // Scans forward only, so a position before the anchor starts again from the beginning of the
    // text.
    if (units >= anchorUnits_ && anchorBytes_ <= text_.size()) {
        u = anchorUnits_;
        b = anchorBytes_;
    }
    while (u < units && b < text_.size()) {
        const size_t n = utf8Length(static_cast<unsigned char>(text_[b]));
        u += n == 4 ? 2 : 1; // four-byte sequences are surrogate pairs in UTF-16
        // A sequence cut short at the end of the text must not carry the offset past it.
        b = std::min(b + n, text_.size());
    }
    if (u < units) return std::string::npos;
    anchorUnits_ = u;
    anchorBytes_ = b;
    return b;
}

bool TextView::replaceRange(size_t at, size_t length, const std::string &typed, const std::string &origin) {
    // Both ends are found before anything changes, so a range outside the text leaves it
    // untouched. The second search continues from the anchor the first one left.
    const size_t from = byteOffset(at);
    if (from == std::string::npos) return false;
    const size_t to = byteOffset(at + length);
    if (to == std::string::npos) return false;
    const std::string t = lineFeedsOnly(typed);
    if (willReplace) willReplace(*this, from, to, t);
    text_.replace(from, to - from, t);
    // The anchor stays valid: it lies at or before the replaced range.
    anchorUnits_ = at;
    anchorBytes_ = from;
    touch();
    edits_.push_back({revision(), at, length, t, origin});
    editBytes_ += t.size();
    // The oldest edits go first: a page that has the text up to the newest
    // ones still gets edits, not the whole text again (a text that arrives
    // piece by piece would otherwise go whole once the log is full).
    while (!edits_.empty() && (edits_.size() > kEditLogCount || editBytes_ > kEditLogBytes)) {
        editBytes_ -= edits_.front().text.size();
        // Dropping an edit raises the oldest revision that edits can still serve. With edits 11,
        // 12 and 13, dropping 11 sets this to 11: a page at 11 still gets 12 and 13, a page at 10
        // the whole text.
        textRevision_ = edits_.front().revision;
        edits_.erase(edits_.begin());
    }
    // Comes last, when text, log and anchor agree, so the listener may edit again.
    if (didChange) didChange(*this);
    return true;
}

bool TextView::handleAction(const Action &a) {
    if (a.kind != ActionKind::Edit) return View::handleAction(a);
    // Stops only edits that arrive as actions; code calling replaceRange directly can still change
    // the text.
    if (!editable) return false;
    return replaceRange(a.at, a.length, a.text, a.origin);
}

void TextView::describe(nlohmann::json &out, uint64_t since) const {
    out["editable"] = editable.get();
    out["fontSize"] = font->size;
    // A since of 0 means the page has nothing yet. When the page is up to date, neither edits nor
    // text is written.
    if (since && since >= textRevision_) {
        nlohmann::json edits = nlohmann::json::array();
        for (const Edit &e : edits_)
            if (e.revision > since) edits.push_back({{"at", e.at}, {"del", e.length}, {"text", e.text}, {"origin", e.origin}});
        if (!edits.empty()) out["edits"] = std::move(edits);
    } else {
        out["text"] = text_;
    }
}

void ProgressView::setProgress(double p) { progress = std::clamp(p, 0.0, 1.0); }

void ProgressView::describe(nlohmann::json &out, uint64_t) const {
    out["progress"] = progress.get();
    out["bar"] = style == ProgressStyle::Bar;
}

ActivityIndicator::ActivityIndicator(ActivityStyle s) : View(Rect(0, 0, s == ActivityStyle::WhiteLarge ? 37 : 20, s == ActivityStyle::WhiteLarge ? 37 : 20)), style(s) {}

void ActivityIndicator::describe(nlohmann::json &out, uint64_t) const {
    out["animating"] = animating.get();
    out["large"] = style == ActivityStyle::WhiteLarge;
    out["white"] = style != ActivityStyle::Gray;
}

bool Switch::handleAction(const Action &a) {
    if (a.kind != ActionKind::Toggle && a.kind != ActionKind::Tap) return View::handleAction(a);
    // Changed before the callback, which therefore reads the new state; setting on from code does
    // not call action.
    on = !on;
    if (action) action(*this);
    return true;
}

void Switch::describe(nlohmann::json &out, uint64_t) const { out["on"] = on.get(); }

} // namespace platform::ui

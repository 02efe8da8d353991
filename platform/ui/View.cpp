#include "platform/ui/View.h"

#include "platform/core/RunLoop.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace platform::ui {

namespace {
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

std::string Color::css() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "rgba(%d,%d,%d,%.3g)", static_cast<int>(std::lround(r * 255)),
                  static_cast<int>(std::lround(g * 255)), static_cast<int>(std::lround(b * 255)), a);
    return buf;
}

View::View() : id_(gNextId++) {}
View::View(const Rect &frame) : id_(gNextId++), frame_(frame) {}

View::~View() {
    for (auto &s : subviews_) s->superview_ = nullptr;
}

void View::setFrame(const Rect &frame) {
    if (frame.size != frame_.size) needsLayout_ = true;
    frame_ = frame;
}

void View::setCenter(const Point &c) { frame_.origin = {c.x - frame_.width() / 2, c.y - frame_.height() / 2}; }

void View::addSubview(const std::shared_ptr<View> &view) {
    if (!view || view.get() == this) return;
    assert(RunLoop::main().isOwningThread() && "interface objects belong to the main thread");
    auto keep = view; // removing from the old parent must not free it
    keep->removeFromSuperview();
    keep->superview_ = this;
    subviews_.push_back(std::move(keep));
}

void View::removeFromSuperview() {
    View *parent = superview_;
    if (!parent) return;
    superview_ = nullptr;
    auto &list = parent->subviews_;
    auto it = std::find_if(list.begin(), list.end(), [this](const std::shared_ptr<View> &v) { return v.get() == this; });
    if (it != list.end()) list.erase(it); // may release this view: nothing after this line
}

View *View::viewWithTag(int t) {
    if (tag == t) return this;
    for (auto &s : subviews_)
        if (View *v = s->viewWithTag(t)) return v;
    return nullptr;
}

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
        needsLayout_ = false;
        layoutSubviews();
    }
    for (auto &s : std::vector<std::shared_ptr<View>>(subviews_)) s->layoutIfNeeded();
}

void View::describe(nlohmann::json &) const {}

void Label::describe(nlohmann::json &out) const {
    out["text"] = text;
    out["fontSize"] = font.size;
    out["bold"] = font.bold;
    out["color"] = (highlighted ? highlightedTextColor : textColor).css();
    out["align"] = alignmentName(textAlignment);
    out["lines"] = numberOfLines;
    out["highlighted"] = highlighted;
}

void Button::describe(nlohmann::json &out) const {
    out["title"] = title;
    if (!image.empty()) out["image"] = image;
    out["enabled"] = enabled;
}

ImageView::~ImageView() { stopAnimating(); }

void ImageView::startAnimating() {
    stopAnimating();
    if (animationImages.empty() || animationDuration <= 0) return;
    frameIndex_ = 0;
    framesShown_ = 1;
    const auto step = static_cast<int64_t>(animationDuration * 1000 / static_cast<double>(animationImages.size()));
    std::weak_ptr<View> self = weak_from_this();
    timer_ = RunLoop::main().scheduleRepeating(std::max<int64_t>(step, 1), [this, self] {
        if (self.expired()) return;
        ++framesShown_;
        frameIndex_ = (frameIndex_ + 1) % animationImages.size();
        const int total = animationRepeatCount * static_cast<int>(animationImages.size());
        if (animationRepeatCount > 0 && framesShown_ > total) stopAnimating();
    });
}

void ImageView::stopAnimating() {
    if (timer_) RunLoop::main().cancel(timer_);
    timer_ = 0;
    frameIndex_ = 0;
}

std::string ImageView::currentImage() const {
    if (timer_ && !animationImages.empty()) return animationImages[frameIndex_];
    return image;
}

void ImageView::describe(nlohmann::json &out) const {
    out["image"] = currentImage();
    out["animating"] = isAnimating();
}

bool TextField::becomeFirstResponder() {
    auto d = delegate.lock();
    if (d && d->shouldBeginEditing && !d->shouldBeginEditing(*this)) return false;
    editing_ = true;
    return true;
}

bool TextField::resignFirstResponder() {
    if (!editing_) return true;
    editing_ = false;
    if (auto d = delegate.lock(); d && d->didEndEditing) d->didEndEditing(*this);
    return true;
}

bool TextField::pressReturn() {
    auto d = delegate.lock();
    if (d && d->shouldReturn) return d->shouldReturn(*this);
    return true;
}

void TextField::describe(nlohmann::json &out) const {
    out["secure"] = secureTextEntry;
    out["text"] = secureTextEntry ? std::string(std::min<size_t>(text.size(), 64), '*') : text;
    out["placeholder"] = placeholder;
    out["editing"] = editing_;
    out["fontSize"] = font.size;
}

void TextView::describe(nlohmann::json &out) const {
    out["text"] = text;
    out["editable"] = editable;
    out["fontSize"] = font.size;
}

void ProgressView::setProgress(double p) { progress = std::clamp(p, 0.0, 1.0); }

void ProgressView::describe(nlohmann::json &out) const {
    out["progress"] = progress;
    out["bar"] = style == ProgressStyle::Bar;
}

ActivityIndicator::ActivityIndicator(ActivityStyle s) : View(Rect(0, 0, s == ActivityStyle::WhiteLarge ? 37 : 20, s == ActivityStyle::WhiteLarge ? 37 : 20)), style(s) {}

void ActivityIndicator::describe(nlohmann::json &out) const {
    out["animating"] = animating;
    out["large"] = style == ActivityStyle::WhiteLarge;
    out["white"] = style != ActivityStyle::Gray;
}

void Switch::describe(nlohmann::json &out) const { out["on"] = on; }

void PageControl::describe(nlohmann::json &out) const {
    out["pages"] = numberOfPages;
    out["current"] = currentPage;
}

} // namespace platform::ui

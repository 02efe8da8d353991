#include "Classes/CellViews.h"

#include <algorithm>
#include <cmath>

namespace tarn {

using namespace platform::ui;

DisplayCell::DisplayCell(const Rect &frame, const std::string &reuseIdentifier)
    : TableViewCell(frame, reuseIdentifier) {
    selectionStyle = CellSelectionStyle::None;
    nameLabel_ = make<Label>();
    nameLabel_->backgroundColor = Color::clear();
    nameLabel_->opaque = false;
    nameLabel_->textColor = Color::black();
    nameLabel_->highlightedTextColor = Color::black();
    nameLabel_->font = Font::boldSystem(18);
    // A title longer than the room beside the control narrows its font
    // rather than running under the control.
    nameLabel_->adjustsFontSizeToFitWidth = true;
    nameLabel_->minimumFontSize = 12;
    contentView()->addSubview(nameLabel_);
}

void DisplayCell::setView(std::shared_ptr<View> control) {
    // A screen keeps its controls and hands them to whichever row shows
    // them: one this row held may have gone to another row since.
    if (view_ && view_->superview() == contentView().get()) view_->removeFromSuperview();
    view_ = std::move(control);
    if (view_) contentView()->addSubview(view_);
    setNeedsLayout();
    layoutIfNeeded();
}

void DisplayCell::layoutSubviews() {
    const Rect c = contentView()->frame();
    if (!view_) {
        nameLabel_->setFrame({c.x() + 8, 12, c.width(), 25});
        return;
    }
    Rect f = view_->frame();
    if (dynamic_cast<PageControl *>(view_.get())) f.size.width = 160;
    f.origin.x = c.x() + c.width() - 8 - f.width();
    f.origin.y = std::round((c.height() - f.height()) / 2);
    view_->setFrame(f);
    // The title ends where the control begins, less a gap: a control drawn
    // over the title's end would hide it.
    nameLabel_->setFrame({c.x() + 8, 12, std::max(0.0, f.x() - 8 - (c.x() + 8)), 25});
}

void DisplayCell::setSelected(bool selected, bool animated) {
    TableViewCell::setSelected(selected, animated);
    nameLabel_->highlighted = selected;
}

SourceCell::SourceCell(const Rect &frame, const std::string &reuseIdentifier) : TableViewCell(frame, reuseIdentifier) {
    selectionStyle = CellSelectionStyle::None;
    sourceLabel_ = make<Label>();
    sourceLabel_->backgroundColor = Color::clear();
    sourceLabel_->opaque = false;
    sourceLabel_->textAlignment = TextAlignment::Left;
    sourceLabel_->textColor = Color::darkGray();
    sourceLabel_->highlightedTextColor = Color::black();
    sourceLabel_->font = Font::system(12);
    sourceLabel_->lineBreakMode = LineBreakMode::WordWrap;
    sourceLabel_->numberOfLines = 5;
    contentView()->addSubview(sourceLabel_);
}

void SourceCell::setOffset(int offset) {
    cellOffset_ = offset;
    setNeedsLayout();
}

void SourceCell::layoutSubviews() {
    const Rect c = contentView()->frame();
    sourceLabel_->setFrame({c.x() + 8 + cellOffset_, c.y(), c.width() - 16 - cellOffset_, c.height()});
}

CellTextField::CellTextField(const Rect &frame, const std::string &reuseIdentifier)
    : EditableTableViewCell(frame, reuseIdentifier) {
    selectionStyle = CellSelectionStyle::None;
    label_ = make<Label>();
    label_->backgroundColor = Color::clear();
    label_->opaque = false;
    label_->textAlignment = TextAlignment::Left;
    label_->textColor = Color::darkGray();
    label_->highlightedTextColor = Color::black();
    label_->font = Font::boldSystem(12);
    // A caption longer than the room before the field narrows its font
    // rather than running under the field, but no further than the smallest
    // text of the rows (below that the field gives it room instead).
    label_->adjustsFontSizeToFitWidth = true;
    label_->minimumFontSize = 12;
    contentView()->addSubview(label_);

    fieldDelegate_ = std::make_shared<TextFieldDelegate>();
    fieldDelegate_->shouldBeginEditing = [this](TextField &) {
        auto d = delegate.lock();
        if (d && d->cellShouldBeginEditing && !d->cellShouldBeginEditing(*this)) return false;
        isInlineEditing = true;
        return true;
    };
    fieldDelegate_->shouldReturn = [this](TextField &) {
        stopEditing();
        return true;
    };
}

void CellTextField::setView(std::shared_ptr<TextField> field) {
    if (view_) view_->removeFromSuperview();
    view_ = std::move(field);
    if (view_) {
        view_->delegate = fieldDelegate_;
        contentView()->addSubview(view_);
    }
    setNeedsLayout();
    layoutIfNeeded();
}

// The caption ends a little before the field: a field drawn over the
// caption's end would hide it.
constexpr double kCaptionInset = 8, kCaptionGap = 4;

double CellTextField::captionNeed() const {
    const Font smallest{label_->minimumFontSize, label_->font->bold, label_->font->italic};
    return std::ceil(estimatedTextWidth(label_->text.get(), smallest));
}

double CellTextField::fieldStart() const {
    // A row whose field starts at its edge shows no caption.
    if (leftOffset_ <= kCaptionInset + kCaptionGap || label_->text->empty()) return leftOffset_;
    // The field keeps at least half of the row.
    const double most = contentView()->frame().width() / 2;
    return std::max<double>(leftOffset_, std::min(most, kCaptionInset + captionNeed() + kCaptionGap));
}

void CellTextField::layoutSubviews() {
    const Rect c = contentView()->frame();
    const double start = fieldStart();
    // 100 points, or what a longer caption needs, as far as the field.
    const double captionWidth =
        view_ ? std::clamp(start - kCaptionInset - kCaptionGap, 0.0, std::max(100.0, captionNeed())) : 100.0;
    // The caption is as high as the field and centred on it, as the field's
    // text is.
    label_->setFrame({c.x() + kCaptionInset, c.y() + 8, captionWidth, 30});
    if (view_) view_->setFrame({c.x() + start, c.y() + 8, c.width() - start - rightOffset_, 30});
}

void CellTextField::stopEditing() {
    if (view_) view_->resignFirstResponder();
    endEditing();
}

void CellTextField::endEditing() {
    if (auto d = delegate.lock(); d && d->cellDidEndEditing) d->cellDidEndEditing(*this);
    isInlineEditing = false;
}

CellTextView::CellTextView(const Rect &frame, const std::string &reuseIdentifier) : TableViewCell(frame, reuseIdentifier) {
    selectionStyle = CellSelectionStyle::None;
}

void CellTextView::setView(std::shared_ptr<TextView> textView) {
    if (view_) view_->removeFromSuperview();
    view_ = std::move(textView);
    if (view_) contentView()->addSubview(view_);
    setNeedsLayout();
    layoutIfNeeded();
}

void CellTextView::layoutSubviews() {
    const Rect c = contentView()->frame();
    if (view_ && c.width() > 16) view_->setFrame(c.insetBy(8, 8));
}

ImageCell::ImageCell(const Rect &frame, const std::string &reuseIdentifier) : TableViewCell(frame, reuseIdentifier) {
    imageView_ = make<ImageView>(frame);
    contentView()->addSubview(imageView_);
}

} // namespace tarn

#pragma once
// Table rows shared by the settings and file screens: a title with a control
// (DisplayCell), a caption (SourceCell), a text-entry row (CellTextField), a
// multi-line text row (CellTextView) and a picture row (ImageCell).

#include "platform/ui/Table.h"

#include <functional>
#include <memory>

namespace tarn {

inline constexpr const char *kDisplayCell_ID = "DisplayCell_ID";
inline constexpr const char *kSourceCell_ID = "SourceCell_ID";
inline constexpr const char *kCellTextField_ID = "CellTextField_ID";
inline constexpr const char *kCellTextView_ID = "CellTextView_ID";
inline constexpr const char *kImageCell_ID = "ImageCell_ID";

class DisplayCell : public platform::ui::TableViewCell {
public:
    DisplayCell(const platform::ui::Rect &frame, const std::string &reuseIdentifier);
    const std::shared_ptr<platform::ui::Label> &nameLabel() const { return nameLabel_; }
    const std::shared_ptr<platform::ui::View> &view() const { return view_; }
    // Replaces the control shown at the row's right.
    void setView(std::shared_ptr<platform::ui::View> control);
    void layoutSubviews() override;
    void setSelected(bool selected, bool animated) override;

private:
    std::shared_ptr<platform::ui::Label> nameLabel_;
    std::shared_ptr<platform::ui::View> view_;
};

class SourceCell : public platform::ui::TableViewCell {
public:
    SourceCell(const platform::ui::Rect &frame, const std::string &reuseIdentifier);
    const std::shared_ptr<platform::ui::Label> &sourceLabel() const { return sourceLabel_; }
    int cellOffset() const { return cellOffset_; }
    void setOffset(int offset);
    void setAlignment(platform::ui::TextAlignment a) { sourceLabel_->textAlignment = a; }
    void setLineBreakMode(platform::ui::LineBreakMode m) { sourceLabel_->lineBreakMode = m; }
    void setNumberOfLines(int n) { sourceLabel_->numberOfLines = n; }
    void setFontSize(platform::ui::Font f) { sourceLabel_->font = f; }
    void layoutSubviews() override;

private:
    std::shared_ptr<platform::ui::Label> sourceLabel_;
    int cellOffset_ = 0;
};

class EditableTableViewCell;

// The row's delegate; an empty function is a message it does not answer.
struct EditableTableViewCellDelegate {
    std::function<bool(EditableTableViewCell &)> cellShouldBeginEditing;
    std::function<void(EditableTableViewCell &)> cellDidEndEditing;
};

class EditableTableViewCell : public platform::ui::TableViewCell {
public:
    using TableViewCell::TableViewCell;
    std::weak_ptr<EditableTableViewCellDelegate> delegate; // not owned
    bool isInlineEditing = false;
    virtual void stopEditing() {}
};

class CellTextField : public EditableTableViewCell {
public:
    CellTextField(const platform::ui::Rect &frame, const std::string &reuseIdentifier);
    const std::shared_ptr<platform::ui::TextField> &view() const { return view_; }
    const std::shared_ptr<platform::ui::Label> &label() const { return label_; }
    // Keeps the field, answers as its delegate, and lays out again.
    void setView(std::shared_ptr<platform::ui::TextField> field);
    void setLabelText(const std::string &text) { label_->text = text; setNeedsLayout(); }
    void setLeftOffset(int v) { leftOffset_ = v; setNeedsLayout(); }
    void setRightOffset(int v) { rightOffset_ = v; setNeedsLayout(); }
    int leftOffset() const { return leftOffset_; }
    // Where the field starts: the left offset, or further on when the
    // caption would not fit before it even at its smallest font.
    double fieldStart() const;
    // The caption's width at its smallest font, near enough.
    double captionNeed() const;
    int rightOffset() const { return rightOffset_; }
    void layoutSubviews() override;
    void stopEditing() override;

private:
    void endEditing();
    std::shared_ptr<platform::ui::TextField> view_;
    std::shared_ptr<platform::ui::Label> label_;
    std::shared_ptr<platform::ui::TextFieldDelegate> fieldDelegate_;
    int leftOffset_ = 100, rightOffset_ = 0;
};

class CellTextView : public platform::ui::TableViewCell {
public:
    CellTextView(const platform::ui::Rect &frame, const std::string &reuseIdentifier);
    const std::shared_ptr<platform::ui::TextView> &view() const { return view_; }
    void setView(std::shared_ptr<platform::ui::TextView> textView);
    void layoutSubviews() override;

private:
    std::shared_ptr<platform::ui::TextView> view_;
};

class ImageCell : public platform::ui::TableViewCell {
public:
    ImageCell(const platform::ui::Rect &frame, const std::string &reuseIdentifier);
    const std::shared_ptr<platform::ui::ImageView> &imageView() const { return imageView_; }

private:
    std::shared_ptr<platform::ui::ImageView> imageView_;
};

} // namespace tarn

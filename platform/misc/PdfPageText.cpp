/*
 * Collects the shown text of a page through two operator callbacks that both feed append(), where
 * the byte cap is kept. Once a string is cut, truncated_ turns away later text until clear().
 */
#include "platform/misc/PdfPageText.h"

#include "platform/misc/PdfTextString.h"

namespace platform::misc {

PdfPageText::PdfPageText(size_t cap) : cap_(cap) {
    table_.set("Tj", [this](PdfOperandStack &stack) {
        if (auto s = stack.popString()) {
            append(" ", stack);
            append(pdfTextStringToUtf8(*s), stack);
        }
    });
    table_.set("TJ", [this](PdfOperandStack &stack) {
        auto items = stack.popArray();
        if (!items) return;
        for (size_t i = 0; i < items->size(); i += 2) {
            const PdfOperand &item = (*items)[i];
            if (item.kind == PdfOperand::Kind::String) append(pdfTextStringToUtf8(item.string), stack);
        }
    });
}

void PdfPageText::clear() {
    text_.clear();
    truncated_ = false;
}

void PdfPageText::append(std::string_view utf8, PdfOperandStack &stack) {
    if (truncated_) return;
    // text_ never grows past cap_, so this cannot wrap below zero.
    size_t room = cap_ - text_.size();
    if (utf8.size() <= room) {
        text_ += utf8;
        return;
    }
    // Back off to the start of a character so the text stays valid UTF-8.
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xc0) == 0x80) --cut;
    // With room 4, "abc" and a three-byte character are cut at 3, the character's first byte.
    text_ += utf8.substr(0, cut);
    truncated_ = true;
    stack.stopScan();
}

} // namespace platform::misc

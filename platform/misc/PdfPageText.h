#pragma once
// The text a PDF search reads from one page: what the page's own content
// stream shows with "Tj" and "TJ", each string decoded as a PDF text string.
//   Tj: a space, then the string.
//   TJ: the strings at positions 0, 2, 4, ... of the array, with nothing
//       between them; odd positions and numbers are left out.
// Other operators, the quote operators among them, add nothing.
//
// The text is capped (kMaxPageText bytes of UTF-8, cut at a character
// boundary); a page that reaches the cap ends its walk there.

#include "platform/misc/PdfContentScanner.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::misc {

class PdfPageText {
public:
    static constexpr size_t kMaxPageText = size_t{1} << 20; // 1 MiB

    explicit PdfPageText(size_t cap = kMaxPageText);
    PdfPageText(const PdfPageText &) = delete; // the table's callbacks point here
    PdfPageText &operator=(const PdfPageText &) = delete;

    const PdfOperatorTable &table() const { return table_; }
    const std::string &text() const { return text_; }
    bool truncated() const { return truncated_; }
    void clear();

private:
    void append(std::string_view utf8, PdfOperandStack &stack);

    size_t cap_;
    std::string text_;
    bool truncated_ = false;
    PdfOperatorTable table_;
};

} // namespace platform::misc

#pragma once
// The page test of a PDF search: the page's text (see PdfPageText) holds the
// text sought, ignoring case. An empty search text never matches.

#include <string>
#include <string_view>

namespace tarn {

class PDFSearcher {
public:
    // Called on a search pass's own thread: it touches nothing shared.
    static bool textContains(std::string_view pageText, std::string_view searchString);
    // The upper-case form used for the comparison: the cased letters of the
    // Latin, Greek, Cyrillic and full-width blocks; everything else as it is.
    static std::string upperCase(std::string_view utf8);
};

} // namespace tarn

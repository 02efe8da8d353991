#pragma once
// One search pass over a PDF document: pages tested one after another, in
// either direction, until one matches. Meant for a worker thread: the pass
// opens its own copy of the document (never the one a page view draws from)
// and looks at the stop token before each page, so a screen that goes away
// ends it between pages.

#include "platform/misc/PdfStatus.h"

#include <functional>
#include <stop_token>
#include <string>

namespace platform::misc {

struct PdfSearchResult {
    enum class Outcome { Found, NotFound, Stopped, CannotBeOpened };
    Outcome outcome = Outcome::CannotBeOpened;
    int page = 0;      // the matching page (from 1) when Found
    int pageCount = 0; // of the document, once opened
};

// Called with each page's text (see PdfPageText); true for a match.
using PdfPageMatch = std::function<bool(const std::string &pageText)>;

// Tests pages `from` to `to`, both included, counting down when `to` is
// below `from`. Pages outside the document are passed over. A document that
// does not open with the password (or has no page) gives CannotBeOpened.
PdfSearchResult searchPdfPages(const std::string &path, const std::string &password, int from, int to,
                               const PdfPageMatch &match, std::stop_token stop = {});

} // namespace platform::misc

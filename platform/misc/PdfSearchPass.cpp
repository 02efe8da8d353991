/*
 * Walks a page range in either direction and hands each page's text to the caller's match until
 * one is accepted. The range is first cut to the document, then every page is scanned through the
 * operator table of its own collector. The stop token is asked before a page and also handed to
 * the scan.
 */
#include "platform/misc/PdfSearchPass.h"

#include "platform/misc/PdfContentScanner.h"
#include "platform/misc/PdfPageText.h"

#include <algorithm>

namespace platform::misc {

PdfSearchResult searchPdfPages(const std::string &path, const std::string &password, int from, int to,
                               const PdfPageMatch &match, std::stop_token stop) {
    PdfSearchResult result;
    PdfScannerOpenResult opened = PdfContentScanner::open(path, password);
    if (opened.status != PdfStatus::Opened) return result;
    PdfContentScanner &scanner = *opened.scanner;
    result.pageCount = scanner.pageCount();
    result.outcome = PdfSearchResult::Outcome::NotFound;
    // Only the part of the range inside the document is walked.
    int step = to < from ? -1 : 1;
    int first = step > 0 ? std::max(from, 1) : std::min(from, result.pageCount);
    int last = step > 0 ? std::min(to, result.pageCount) : std::max(to, 1);
    // With 10 pages, 12 to 3 walks from 10 down to 3, while 12 to 15 becomes 12 to 10 and ends as
    // NotFound.
    if (step > 0 ? first > last : first < last) return result;
    for (int page = first;; page += step) {
        if (stop.stop_requested()) {
            result.outcome = PdfSearchResult::Outcome::Stopped;
            return result;
        }
        // A fresh collector for each page: nothing carries over.
        PdfPageText text;
        scanner.scanPage(page, text.table(), [&stop] { return stop.stop_requested(); });
        if (match(text.text())) {
            result.outcome = PdfSearchResult::Outcome::Found;
            result.page = page;
            return result;
        }
        if (page == last) return result;
    }
}

} // namespace platform::misc

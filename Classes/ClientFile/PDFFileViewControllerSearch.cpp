// The PDF viewer's search: the search bar, one pass per request on its own
// thread, the strip that steps between hits, and the alert of a pass that
// finds nothing.
//
// A pass reads its own copy of the document (searchPdfPages opens one), so
// the page view may reopen its document meanwhile. It touches nothing of the
// screen: it hands its result to the main loop under the screen's token, and
// the screen's going asks it to stop before its next page.

#include "Classes/ClientFile/PDFFileViewController.h"
#include "Classes/ClientFile/PDFSearcher.h"

#include "platform/core/RunLoop.h"
#include "platform/core/Workers.h"
#include "platform/ui/Application.h"

namespace tarn {

using namespace platform::ui;
using platform::misc::PdfSearchResult;

void PDFFileViewController::searchText() {
    if (!showingDocument()) return;
    if (searchView_) searchView_->removeView();
    searchView_ = std::make_shared<SearchView>(Application::shared().window()->bounds(), false);
    searchView_->onSearch = [this](const std::string &text) { searchBarSearchButtonClicked(text); };
    searchView_->show();
    totalPage = 0;
    hitFlg = false;
}

void PDFFileViewController::searchBarSearchButtonClicked(const std::string &text) {
    searchString = text;
    if (searchString.empty()) {
        // Nothing to look for: no pass is started.
        nomoreFlg = false;
        showNotFound(true, 0);
        return;
    }
    startPass(true);
}

void PDFFileViewController::startPass(bool forward) {
    activityIndicatorStart();
    setStripButtonsEnabled(false);
    doSearch(forward);
}

void PDFFileViewController::setStripButtonsEnabled(bool enabled) {
    searchPrev_->enabled = enabled;
    searchNext_->enabled = enabled;
}

platform::misc::PdfPageMatch PDFFileViewController::pageTestFor(const std::string &text) const {
    auto test = pageTest;
    return [test, text](const std::string &pageText) {
        return test ? test(pageText, text) : PDFSearcher::textContains(pageText, text);
    };
}

void PDFFileViewController::doSearch(bool forward) {
    nomoreFlg = false;
    if (totalPage == 0) {
        totalPage = totalNumberOfPages;
        searchStartPage = currPage;
    }
    if (searchStartPage > totalPage || searchStartPage < 1) searchStartPage = currPage;
    // Both ends are searched, so a range of one page is one page.
    const int from = searchStartPage;
    const int to = forward ? totalPage : 1;
    searching_ = true;
    // The hand-off is guarded here, on the main thread: the pass may outlive
    // the screen's token, never a copy of its guard.
    auto result = std::make_shared<PdfSearchResult>();
    auto deliver = handOffs_.guard([this, forward, from, result] { passEnded(forward, from, *result); });
    searchPass_ = platform::Workers::shared().start([path = filePath, pw = password, from, to, result,
                                                     deliver = std::move(deliver),
                                                     match = pageTestFor(searchString)](std::stop_token stop) {
        *result = platform::misc::searchPdfPages(path, pw, from, to, match, stop);
        platform::RunLoop::main().post(deliver);
    });
}

void PDFFileViewController::joinSearchPass() { searchPass_.wait(); }

void PDFFileViewController::passEnded(bool forward, int from, PdfSearchResult result) {
    searching_ = false;
    if (result.outcome == PdfSearchResult::Outcome::Stopped || !visible_) {
        activityIndicatorStop();
        return;
    }
    if (result.outcome == PdfSearchResult::Outcome::Found) {
        searchControlView_->hidden = false;
        hitFlg = true;
        searchStartPage = result.page;
        showPage(result.page);
        updatePageButtons();
        setStripButtonsEnabled(true);
        activityIndicatorStop();
        return;
    }
    // The pass reached the end of its range without a hit.
    nomoreFlg = true;
    showNotFound(forward, from);
    setStripButtonsEnabled(true);
    activityIndicatorStop();
}

void PDFFileViewController::showNotFound(bool forward, int from) {
    auto self = std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this());
    if (searchString.empty()) {
        searchAlertView = make<AlertView>("Find", "No text for searching", self, "OK");
    } else if (!forward || from < 2) {
        // Everything from page 1 (or down to it) has been searched.
        searchAlertView = make<AlertView>("Find", "Text not found", self, "OK");
    } else {
        searchAlertView = make<AlertView>("Find", "Text not found. Try to find from the beginning of file?", self, "NO",
                                          std::vector<std::string>{"YES"});
    }
    searchAlertView->tag = kFindAlertTag;
    searchAlertView->show();
}

void PDFFileViewController::alertView_clickedButtonAtIndex(AlertView &alert, int index) {
    if (alert.tag != kFindAlertTag) return;
    const bool question = alert.buttonTitles().size() == 2;
    searchAlertView.reset();
    if (question && index == 1) {
        // The pages before the old start, from the first.
        totalPage = searchStartPage - 1;
        searchStartPage = 1;
        startPass(true);
        return;
    }
    hitFlg = false;
    if (!nomoreFlg) totalPage = 0;
}

void PDFFileViewController::searchControl(SearchControl which) {
    switch (which) {
    case kSearchPrev:
    case kSearchNext:
        searchStartPage = which == kSearchPrev ? currPage - 1 : currPage + 1;
        hitFlg = false;
        startPass(which == kSearchNext);
        break;
    case kSearchEnd:
        searchControlView_->hidden = true;
        totalPage = 0;
        hitFlg = false;
        break;
    }
}

} // namespace tarn

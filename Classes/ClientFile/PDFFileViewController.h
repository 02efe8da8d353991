#pragma once
// The PDF viewer: one page at a time in a zooming scroll view, with a page
// label, a vertical page slider, previous and next buttons, a search button
// and a full-screen mode. The search (a pass on its own thread per request,
// a strip to step between hits) and the zoom and page gestures live in
// PDFFileViewControllerSearch.cpp and PDFFileViewControllerZoom.cpp.
//
// The document is opened (and unlocked with the password it was given) on a
// worker when the screen first comes into view; the screen shows that it is
// opening the file until then, and the page view keeps that document for
// every later reload. A file that does not open, stays locked,
// has no page or an empty box is not shown: the screen says it cannot be
// opened, and nothing ever divides by a box's size.

#include "Classes/ClientFile/DocumentMenu.h"
#include "Classes/ClientFile/FileOpening.h"
#include "Classes/ClientFile/FileViewerSupport.h"
#include "Classes/ClientFile/PdfView.h"
#include "Classes/ClientFile/SearchView.h"
#include "Classes/ClientFile/TheScrollView.h"
#include "platform/core/PostToken.h"
#include "platform/core/Workers.h"
#include "platform/misc/PdfSearchPass.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ViewController.h"

#include <functional>
#include <memory>
#include <string>

namespace tarn {

class PDFFileViewController : public platform::ui::ViewController,
                              public platform::ui::AlertViewDelegate,
                              public TheScrollViewOwner {
public:
    // Subviews of the layout, by tag.
    enum ViewTag {
        kScrollViewTag = 601,
        kPdfViewTag,
        kPageImageTag,
        kPageLabelTag,
        kSliderImageTag,
        kSliderTag,
        kCannotOpenTag,
    };
    // The toolbar's items, by index.
    enum ToolbarItem { kPrevItem = 0, kSearchItem = 2, kNextItem = 4 };
    // The strip's buttons, as searchControl tells them apart.
    enum SearchControl { kSearchPrev = 0, kSearchNext = 1, kSearchEnd = 2 };
    enum AlertTag { kFindAlertTag = 21 };

    static constexpr double kPullThreshold = 100;
    static constexpr double kZoomSeconds = 0.25;
    // A slider that rests this long has been let go.
    static constexpr int64_t kSliderRestMs = 300;

    static std::shared_ptr<PDFFileViewController> create();
    ~PDFFileViewController() override;
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    static std::shared_ptr<platform::ui::View> tabletLayout(const platform::ui::Rect &frame);

    // Set by the opener before the screen is shown.
    void setFilePath(const std::string &path) { filePath = path; }
    void setPassword(const std::string &pw) { password = pw; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    bool shouldAutorotate() override { return true; }
    void willRotateToInterfaceOrientation(platform::ui::Orientation o) override;
    void didRotateFromInterfaceOrientation(platform::ui::Orientation o) override;

    // Actions.
    void nextPage();
    void prevPage();
    void searchText();
    // The file properties screen (phone), the open-in menu (tablet).
    void fileProperties();
    void sliderValueChanged();
    void sliderValueDidChanged();
    void singleTapForToggleFullScreen() override;

    // Zoom and page gestures.
    void doubleTapForZooming(platform::ui::Point p) override;
    void moveView(double v) override;
    void pinchZoom(double scale) override;
    platform::ui::View *viewForZoomingInScrollView(double contentWidth);
    void scrollViewDidEndZooming(double scale);
    void scrollViewDidScroll();

    // Search.
    void searchBarSearchButtonClicked(const std::string &text);
    void searchControl(SearchControl which);
    void doSearch(bool forward);
    void alertView_clickedButtonAtIndex(platform::ui::AlertView &alert, int index) override;

    void activityIndicatorStart();
    void activityIndicatorStop();
    void reloadViews();

    // The open-in menu while it is (or was last) offered, on a tablet.
    const std::shared_ptr<DocumentMenu> &documentMenu() const { return docController_; }
    // The page test a search pass runs on its own thread (tests stand in
    // their own to hold a pass still).
    platform::misc::PdfPageMatch pageTestFor(const std::string &searchString) const;
    std::function<bool(const std::string &pageText, const std::string &searchString)> pageTest;
    // Waits for the last pass's thread to end, without running the main
    // loop: what it handed over is then waiting there. For tests: the screen
    // itself never waits for a pass.
    void joinSearchPass();
    bool searchRunning() const { return searching_; }

    // What the screen shows, for its tests.
    bool cannotBeOpened() const { return cannotBeOpened_; }
    // The document is still being opened.
    bool opening() const { return opening_.loading(); }
    PdfView *pdfView() const { return pdfView_.get(); }
    TheScrollView *theScrollView() const { return theScrollView_.get(); }
    platform::ui::Label *pageLabel() const { return pageLabel_.get(); }
    platform::ui::Slider *pageSlider() const { return pageSlider_.get(); }
    platform::ui::View *pageNumViewForSlider() const { return pageNumViewForSlider_.get(); }
    platform::ui::Label *pageNumLabel() const { return pageNumLabel_.get(); }
    platform::ui::View *searchControlView() const { return searchControlView_.get(); }
    platform::ui::Button *searchPrev() const { return searchPrev_.get(); }
    platform::ui::Button *searchNext() const { return searchNext_.get(); }
    platform::ui::BarButtonItem &prevButton() const { return *prevButton_; }
    platform::ui::BarButtonItem &nextButton() const { return *nextButton_; }
    platform::ui::View *activityView() const { return activityView_.get(); }

    std::string filePath, password;
    platform::misc::PdfBox actualPDFRect;
    platform::ui::Rect pdfViewRect, pdfViewRectMinimum, pdfViewRectMaximum;
    platform::ui::Point scrollViewOffset, scrollViewOffsetMax;
    int currPage = 1;
    int totalNumberOfPages = 0;
    double currScale = 1, minScale = 1, maxScale = 2;
    bool fullscreenFlg = false;
    double aspectRate = 1.5;

    std::string searchString;
    int totalPage = 0;
    int searchStartPage = 0;
    bool hitFlg = false;
    bool nomoreFlg = false;
    std::shared_ptr<platform::ui::AlertView> searchAlertView;

private:
    std::shared_ptr<DocumentMenu> docController_;
    PDFFileViewController();
    platform::ui::Rect screenBounds() const;
    void startOpening();
    void documentOpened(platform::misc::PdfOpenResult opened);
    void showOpening(bool shown);
    void showDocumentViews(bool shown);
    // The page view at the current scale and page.
    void placePage();
    // Lays the opened document out (coming into view, once it is open).
    void layOut();
    bool showingDocument() const { return documentReady_ && !cannotBeOpened_; }
    void showCannotBeOpened();
    void updatePageLabel();
    void updatePageButtons();
    void showPage(int page);
    void makeSearchControl();
    void setStripButtonsEnabled(bool enabled);
    void startPass(bool forward);
    void passEnded(bool forward, int from, platform::misc::PdfSearchResult result);
    void showNotFound(bool forward, int from);
    void setContentSize();

    bool cannotBeOpened_ = false;
    bool documentReady_ = false; // opened, or found not to open
    bool visible_ = false;
    bool searching_ = false;
    bool activityShown_ = false;
    bool zooming_ = false;
    platform::TimerId sliderRest_ = 0;
    std::shared_ptr<PdfView> pdfView_;
    std::shared_ptr<TheScrollView> theScrollView_;
    std::shared_ptr<platform::ui::ImageView> pageImageView_;
    std::shared_ptr<platform::ui::Label> pageLabel_;
    std::shared_ptr<platform::ui::Slider> pageSlider_;
    std::shared_ptr<platform::ui::ImageView> sliderImageView_;
    std::shared_ptr<platform::ui::View> pageNumViewForSlider_;
    std::shared_ptr<platform::ui::Label> pageNumLabel_;
    std::shared_ptr<platform::ui::ImageView> searchControlView_;
    std::shared_ptr<platform::ui::Button> searchPrev_, searchNext_, searchCancel_;
    std::shared_ptr<platform::ui::View> activityView_;
    std::shared_ptr<platform::ui::ActivityIndicator> activityIndicator_;
    std::shared_ptr<platform::ui::BarButtonItem> prevButton_, nextButton_, searchButton_;
    std::shared_ptr<SearchView> searchView_;
    // The last pass: it owns what it reads, so neither Back nor the
    // screen's end waits for it; stopping it is asked when the screen goes,
    // and it ends within its current page.
    platform::Workers::Handle searchPass_;
    OpeningIndicator openingState_;
    FileOpening opening_;
    // Last, so that it goes first: a pass's result and the delayed zoom
    // steps never reach a screen that has gone.
    platform::PostToken handOffs_;
};

} // namespace tarn

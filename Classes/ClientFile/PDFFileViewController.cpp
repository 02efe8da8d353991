/*
 * Shows one page of a PDF with a page label, an upright slider and a toolbar, and swaps the whole
 * for a notice when the document does not open. Coming into view starts the open on a worker; its
 * result goes to the page view, and only then is the page fitted, the slider ranged and the
 * buttons enabled. Buttons and slider both change page through showPage, which sets the current
 * page and reloads the views from it. Documents that failed count as ready too, so code that needs
 * a page must test showingDocument, not documentReady_.
 */
#include "Classes/ClientFile/PDFFileViewController.h"

#include "Classes/ClientFile/FileViewerSupport.h"
#include "Classes/ScreenParts.h"
#include "platform/core/Bundle.h"
#include "platform/core/Device.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

#include <cmath>
#include <cstdio>

namespace tarn {

using namespace platform::ui;
using platform::Device;
using platform::Idiom;
using platform::misc::PdfStatus;

namespace {

constexpr const char *kLayoutName = "PDFFileViewController";
// The slider has one length on a phone and two on a tablet. Layouts start with the phone or the
// longer tablet length, and willRotateToInterfaceOrientation picks again for the coming
// orientation.
constexpr double kPhoneSliderLength = 250;
constexpr double kPadSliderLength = 620;
constexpr double kPadLandscapeSliderLength = 380;
constexpr double kSliderWidth = 30;
constexpr double kSliderTop = 40;
constexpr double kBarHeight = 44;

// Takes formats with one or two %d. The second number is passed even to a one-number format, where
// snprintf ignores it; text beyond 63 characters would be cut.
std::string format(const char *fmt, int a, int b = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// A bold label's width, near enough for sizing the box behind it.
double textWidth(const std::string &text, double fontSize) { return static_cast<double>(text.size()) * fontSize * 0.6; }

// Builds the whole view tree in code. viewDidLoad finds the parts again by tag and uses them
// without a null check, so each tag must stay on a view of the type looked up there.
std::shared_ptr<View> pdfViewerLayout(const Rect &frame, double sliderLength) {
    auto root = make<View>(frame);
    root->backgroundColor = Color::darkGray();
    auto scroll = make<TheScrollView>(Rect(0, 0, frame.width(), frame.height()));
    scroll->tag = PDFFileViewController::kScrollViewTag;
    scroll->accessibilityKey = "pdfScrollView";
    // The zoom a pinch may ask for at once; the viewer keeps the page
    // between its fitted and its largest size.
    scroll->minimumZoomScale = 0.25;
    scroll->maximumZoomScale = 6;
    root->addSubview(scroll);
    auto page = make<PdfView>(Rect(0, 0, frame.width(), frame.height()));
    page->tag = PDFFileViewController::kPdfViewTag;
    page->accessibilityKey = "pdfView";
    page->backgroundColor = Color::white();
    scroll->addSubview(page);

    auto pageImage = make<ImageView>(Rect(6, 6, 80, 24));
    pageImage->tag = PDFFileViewController::kPageImageTag;
    pageImage->image = "page.png";
    pageImage->backgroundCapLeft = 10;
    root->addSubview(pageImage);
    auto label = make<Label>(Rect(0, 0, 80, 24));
    label->tag = PDFFileViewController::kPageLabelTag;
    label->accessibilityKey = "pageLabel";
    label->font = Font::boldSystem(15);
    label->textColor = Color::white();
    label->backgroundColor = Color::clear();
    label->textAlignment = TextAlignment::Center;
    pageImage->addSubview(label);

    // The slider stands upright at the right edge, page 1 at the top.
    const Rect sliderFrame(frame.width() - kSliderWidth - 6, kSliderTop, kSliderWidth, sliderLength);
    // The picture goes in before the slider with the same frame, so the slider lies on top of it.
    // Whoever resizes one must resize the other.
    auto sliderImage = make<ImageView>(sliderFrame);
    sliderImage->autoresizingMask = FlexibleLeftMargin;
    sliderImage->tag = PDFFileViewController::kSliderImageTag;
    sliderImage->image = "slider.png";
    root->addSubview(sliderImage);
    auto slider = make<Slider>(sliderFrame);
    slider->autoresizingMask = FlexibleLeftMargin;
    slider->tag = PDFFileViewController::kSliderTag;
    slider->accessibilityKey = "pageSlider";
    root->addSubview(slider);

    // Centred vertically: on a 320 by 480 frame it sits at y 200, 300 wide and 80 high. It stays
    // hidden until showCannotBeOpened gives it its text.
    auto cannot = make<Label>(Rect(10, frame.height() / 2 - 40, frame.width() - 20, 80));
    cannot->autoresizingMask = FlexibleWidth | FlexibleTopMargin | FlexibleBottomMargin;
    cannot->tag = PDFFileViewController::kCannotOpenTag;
    cannot->accessibilityKey = "cannotBeOpened";
    cannot->textColor = Color::white();
    cannot->textAlignment = TextAlignment::Center;
    cannot->numberOfLines = 3;
    cannot->lineBreakMode = LineBreakMode::WordWrap;
    cannot->hidden = true;
    root->addSubview(cannot);
    return root;
}

// Gives null both when no view has the tag and when the view is of another type. The pointer
// returned shares ownership with the view's existing owners.
template <class T> std::shared_ptr<T> byTag(View &root, int tag) {
    View *v = root.viewWithTag(tag);
    return v ? std::dynamic_pointer_cast<T>(v->shared_from_this()) : nullptr;
}

} // namespace

std::shared_ptr<View> PDFFileViewController::phoneLayout(const Rect &frame) {
    return pdfViewerLayout(frame, kPhoneSliderLength);
}

std::shared_ptr<View> PDFFileViewController::tabletLayout(const Rect &frame) {
    return pdfViewerLayout(frame, kPadSliderLength);
}

PDFFileViewController::PDFFileViewController() {
    maxScale = Device::current().model() == "iPhone2,1" ? 3.0 : 2.0;
    minScale = currScale = 1.0;
    currPage = 1;
    const Rect screen = Application::shared().window()->bounds();
    pdfViewRect = {0, 0, screen.width(), screen.height() * 1.05};
    aspectRate = screen.height() / screen.width();
}

// The constructor is private, so std::make_shared cannot reach it. The screen has to be owned by a
// shared_ptr because startOpening calls shared_from_this.
std::shared_ptr<PDFFileViewController> PDFFileViewController::create() {
    return std::shared_ptr<PDFFileViewController>(new PDFFileViewController());
}

// Asks the search pass to stop but does not wait for it. The scroll view's plain pointer to this
// screen is cleared, since other owners may keep that view alive longer. Both views are tested for
// null because the screen may go before they were made.
PDFFileViewController::~PDFFileViewController() {
    searchPass_.requestStop();
    if (theScrollView_) theScrollView_->viewController = nullptr;
    if (sliderRest_) platform::RunLoop::main().cancel(sliderRest_);
    activityIndicatorStop();
    if (searchView_) searchView_->removeView();
}

Rect PDFFileViewController::screenBounds() const { return Application::shared().window()->bounds(); }

void PDFFileViewController::loadView() { setView(loadLayout(kLayoutName, screenBounds())); }

void PDFFileViewController::viewDidLoad() {
    View &root = *view();
    pdfView_ = byTag<PdfView>(root, kPdfViewTag);
    theScrollView_ = byTag<TheScrollView>(root, kScrollViewTag);
    pageImageView_ = byTag<ImageView>(root, kPageImageTag);
    pageLabel_ = byTag<Label>(root, kPageLabelTag);
    sliderImageView_ = byTag<ImageView>(root, kSliderImageTag);
    pageSlider_ = byTag<Slider>(root, kSliderTag);

    pageSlider_->action = [this](Slider &) {
        sliderValueChanged();
        // The page follows once the finger rests.
        if (sliderRest_) platform::RunLoop::main().cancel(sliderRest_);
        // Each change starts the wait afresh, so a drag loads one page and not all it passes.
        // Changes at 0, 100 and 200 ms lead to a single page change at about 500 ms.
        sliderRest_ = platform::RunLoop::main().postAfter(kSliderRestMs, handOffs_, [this] {
            // Cleared first, so that neither the next slider change nor the destructor cancels a
            // timer that has already fired.
            sliderRest_ = 0;
            sliderValueDidChanged();
        });
    };
    theScrollView_->onScroll = [this](ScrollView &) { scrollViewDidScroll(); };

    pageNumViewForSlider_ = make<View>(Rect(0, 0, 70, 24));
    pageNumViewForSlider_->backgroundColor = Color{0, 0, 0, 0.5};
    pageNumViewForSlider_->hidden = true;
    pageNumLabel_ = make<Label>(Rect(0, 0, 70, 24));
    pageNumLabel_->accessibilityKey = "pageNumLabel";
    pageNumLabel_->font = Font::boldSystem(12);
    pageNumLabel_->textColor = Color::white();
    pageNumLabel_->textAlignment = TextAlignment::Center;
    pageNumViewForSlider_->addSubview(pageNumLabel_);
    root.addSubview(pageNumViewForSlider_);

    auto flexible = [] { return std::make_shared<BarButtonItem>(BarSystemItem::FlexibleSpace); };
    prevButton_ = std::make_shared<BarButtonItem>("\u25c0", [this] { prevPage(); });
    searchButton_ = std::make_shared<BarButtonItem>("Search", [this] { searchText(); });
    nextButton_ = std::make_shared<BarButtonItem>("\u25b6", [this] { nextPage(); });
    // The order fixes the indexes in ToolbarItem: the spaces take 1 and 3, leaving the buttons at
    // 0, 2 and 4.
    toolbarItems = BarItems{prevButton_, flexible(), searchButton_, flexible(), nextButton_};

    auto right = std::make_shared<BarButtonItem>();
    if (isPad()) right->title = platform::Bundle::main().localizedString("OpenFiles");
    else right->image = "bn_Shake.png";
    right->action = [this] { fileProperties(); };
    navigationItem.rightBarButtonItem = right;

    makeSearchControl();
}

// Builds the hidden strip for stepping between hits, at the right edge and two bar heights above
// the bottom. On a 320 by 480 screen it starts at x 160, y 352, with its buttons at x 15, 65 and
// 115 inside it.
void PDFFileViewController::makeSearchControl() {
    const Rect screen = screenBounds();
    const double width = 160, height = 40;
    searchControlView_ = make<ImageView>(Rect(screen.width() - width, screen.height() - 2 * kBarHeight - height, width, height));
    searchControlView_->image = "findSubbuttons.png";
    searchControlView_->accessibilityKey = "searchControl";
    searchControlView_->hidden = true;
    const char *titles[] = {"\u25b2", "\u25bc", "\u2715"};
    const char *keys[] = {"searchPrev", "searchNext", "searchCancel"};
    // The three arrays run in the order of the SearchControl values, because the loop index is
    // cast to one when a button is pressed. Reordering one array alone would give a button the
    // wrong action.
    std::shared_ptr<Button> *buttons[] = {&searchPrev_, &searchNext_, &searchCancel_};
    for (int i = 0; i < 3; ++i) {
        auto b = make<Button>(Rect(15 + 50 * i, (height - 30) / 2, 30, 30));
        b->title = titles[i];
        b->accessibilityKey = keys[i];
        b->action = [this, i](Button &) { searchControl(static_cast<SearchControl>(i)); };
        searchControlView_->addSubview(b);
        *buttons[i] = b;
    }
    view()->addSubview(searchControlView_);
}

// Runs on each return to the screen as well as the first time. Without a finished open it leaves
// the layout to documentOpened; otherwise it lays the document out itself.
void PDFFileViewController::viewWillAppear(bool) {
    visible_ = true;
    const Rect screen = screenBounds();
    theScrollView_->setFrame({0, 0, screen.width(), screen.height()});
    pdfView_->setFrame(pdfViewRect);
    if (!documentReady_) {
        // Stopped by a newer open while this screen was covered: again.
        if (!opening_.loading()) startOpening();
        return;
    }
    layOut();
}

// Path and password must be set by now, as the worker gets copies of them. The opening is handed a
// weak pointer to the screen.
void PDFFileViewController::startOpening() {
    showOpening(true);
    // No page, label or slider to show before there is a document.
    showDocumentViews(false);
    // They stay off while there is no page count to check against; layOut turns them on again once
    // there is one.
    for (auto *b : {prevButton_.get(), nextButton_.get(), searchButton_.get()}) b->enabled = false;
    if (auto *nav = navigationController()) nav->setToolbarHidden(false, false);
    std::weak_ptr<PDFFileViewController> self = std::static_pointer_cast<PDFFileViewController>(shared_from_this());
    opening_.start<PDFFileViewController, platform::misc::PdfOpenResult>(
        "pdf", self,
        [path = filePath, pw = password](std::stop_token stop) {
            // Touches only its own copies and the stop token, never the screen, which belongs to
            // the main thread. The callback lets the open learn that it has been asked to stop.
            return platform::misc::PdfDocument::open(path, pw, [&stop] { return stop.stop_requested(); });
        },
        [](PDFFileViewController &v, platform::misc::PdfOpenResult opened) { v.documentOpened(std::move(opened)); });
}

// Scale and page are set before the box is read back, because layOut works out the fitted size
// from the box reported for the current page.
void PDFFileViewController::placePage() {
    pdfView_->setScale(currScale);
    pdfView_->setPagenum(currPage);
    actualPDFRect = pdfView_->getActualPDFRect();
}

// The page label needs no entry of its own: it is a subview of the page image and disappears with
// it.
void PDFFileViewController::showDocumentViews(bool shown) {
    for (View *v : std::initializer_list<View *>{theScrollView_.get(), pageImageView_.get(), pageSlider_.get(),
                                                 sliderImageView_.get()})
        v->hidden = !shown;
}

// The indicator is added to the view on first use and reused when an open is started again.
void PDFFileViewController::showOpening(bool shown) {
    if (!openingState_.added()) openingState_.addTo(*view(), screenBounds(), ActivityStyle::White, Color::white());
    openingState_.show(shown);
}

// Receives the worker's result. Ready is set for a failure too, so coming back to the screen does
// not try the same file again.
void PDFFileViewController::documentOpened(platform::misc::PdfOpenResult opened) {
    showOpening(false);
    documentReady_ = true;
    // The status alone is not enough: a missing document is treated as a failure as well, so the
    // page view is never shown without one.
    if (opened.status != PdfStatus::Opened || !opened.document) {
        pdfView_->adoptPDF(filePath, password, nullptr);
        showCannotBeOpened();
    } else {
        pdfView_->adoptPDF(filePath, password, std::move(opened.document));
        showDocumentViews(true);
    }
    // If the screen is covered when the result arrives, the layout waits for viewWillAppear, which
    // finds the document ready.
    if (visible_) layOut();
}

// Fits the page and sets up everything that depends on the page count. The box must be read
// through placePage before the division below, and the page count must be known before the label,
// slider and buttons are updated.
void PDFFileViewController::layOut() {
    const Rect screen = screenBounds();
    if (!cannotBeOpened_) placePage();
    if (auto *nav = navigationController()) nav->setToolbarHidden(cannotBeOpened_, false);
    if (cannotBeOpened_) return;

    // Fitted: as wide as the screen, centred upright. An opened document
    // has crop boxes of positive size.
    const double s = screen.width() / actualPDFRect.width;
    // For a box of 640 by 800 on a 320 by 480 screen the factor is 0.5, so the page is 320 by 400
    // and starts at y 40.
    const double h = actualPDFRect.height * s;
    pdfViewRect = {0, (screen.height() - h) / 2, screen.width(), h};
    pdfViewRectMinimum = pdfViewRect;
    // The largest size is a multiple of the page's own box, not of the fitted size: a 640 by 800
    // box with a largest scale of 2 gives 1280 by 1600.
    pdfViewRectMaximum = {pdfViewRect.x(), pdfViewRect.y(), actualPDFRect.width * maxScale,
                          actualPDFRect.height * maxScale};
    theScrollView_->viewController = this;

    totalNumberOfPages = pdfView_->getNumOfPage();
    updatePageLabel();
    // The slider counts in pages, so its rounded value is the page number with no conversion.
    pageSlider_->minimumValue = 1;
    pageSlider_->maximumValue = totalNumberOfPages;
    pageSlider_->setValue(currPage);
    pageNumViewForSlider_->hidden = true;
    searchButton_->enabled = true;
    updatePageButtons();
    reloadViews();
}

// A document that finishes opening after this is kept but not laid out. The navigation bar is
// shown again because full-screen mode may have hidden it, and the next screen shares it.
void PDFFileViewController::viewWillDisappear(bool) {
    visible_ = false;
    // The pass ends at its next page; what it finds is not shown.
    searchPass_.requestStop();
    activityIndicatorStop();
    if (auto *nav = navigationController()) {
        nav->setToolbarHidden(true, false);
        nav->navigationBar()->hidden = false;
    }
}

// Setting the flag makes showingDocument false, which turns reloadViews, nextPage and prevPage
// into no-ops. The scroll view also loses its pointer to this screen.
void PDFFileViewController::showCannotBeOpened() {
    cannotBeOpened_ = true;
    theScrollView_->viewController = nullptr;
    theScrollView_->hidden = true;
    pageImageView_->hidden = true;
    pageSlider_->hidden = true;
    sliderImageView_->hidden = true;
    searchControlView_->hidden = true;
    for (auto *b : {prevButton_.get(), nextButton_.get(), searchButton_.get()}) b->enabled = false;
    auto cannot = byTag<Label>(*view(), kCannotOpenTag);
    cannot->text = platform::Bundle::main().localizedString("PDFCannotBeOpened");
    cannot->hidden = false;
}

// Includes the margin before the page: a page at y 40 and 400 high gives a content height of 440,
// so its lower edge can be reached.
void PDFFileViewController::setContentSize() {
    theScrollView_->setContentSize({pdfViewRect.x() + pdfViewRect.width(), pdfViewRect.y() + pdfViewRect.height()});
}

// Brings the views in line with pdfViewRect, currScale and currPage, so callers change those
// first. It also ends the busy state, which does nothing if none is shown.
void PDFFileViewController::reloadViews() {
    if (!showingDocument()) return;
    pdfView_->setFrame(pdfViewRect);
    setContentSize();
    // The document the worker opened is kept: opening it again here would
    // hold the main loop for as long as the first open took. A search pass
    // opens its own copy on its own thread.
    placePage();
    pdfView_->setNeedsDisplay();
    theScrollView_->viewController = this;
    activityIndicatorStop();
}

// The box grows with the text: "3 of 12" has 7 characters, so it is 7 * 15 * 0.6 + 10 = 73 wide.
// Position and height are kept.
void PDFFileViewController::updatePageLabel() {
    const std::string text = format("%d of %d", currPage, totalNumberOfPages);
    const double width = textWidth(text, 15) + 10;
    pageLabel_->text = text;
    const Rect f = pageImageView_->frame();
    pageImageView_->setFrame({f.x(), f.y(), width, f.height()});
    pageLabel_->setFrame({0, 0, width, f.height()});
}

void PDFFileViewController::updatePageButtons() {
    prevButton_->enabled = currPage > 1;
    nextButton_->enabled = currPage < totalNumberOfPages;
}

// Does not check the range; the callers here do so beforehand. They also update the previous and
// next buttons afterwards, which this leaves alone.
void PDFFileViewController::showPage(int page) {
    currPage = page;
    reloadViews();
    pageSlider_->setValue(currPage);
    updatePageLabel();
}

void PDFFileViewController::nextPage() {
    if (!showingDocument() || currPage >= totalNumberOfPages) return;
    showPage(currPage + 1);
    // After a step forward there is a page before this one, so no test is needed. Going from 1 to
    // 2 of 2 enables this button and disables the next one.
    prevButton_->enabled = true;
    nextButton_->enabled = currPage < totalNumberOfPages;
}

void PDFFileViewController::prevPage() {
    if (!showingDocument() || currPage <= 1) return;
    showPage(currPage - 1);
    prevButton_->enabled = currPage > 1;
    nextButton_->enabled = true;
}

// Moves only the bubble beside the slider; the page itself changes later, in
// sliderValueDidChanged.
void PDFFileViewController::sliderValueChanged() {
    const int value = static_cast<int>(std::lround(pageSlider_->value()));
    const std::string text = format("Page %d", value);
    const double width = textWidth(text, 12) + 10;
    const Rect s = pageSlider_->frame();
    const double range = pageSlider_->maximumValue - pageSlider_->minimumValue;
    // A one-page document has a range of 0, which would divide by zero. With 11 pages, value 6
    // gives 0.5, and on a 250 long slider at y 40 the bubble starts at 40 + 125 - 12 = 153.
    const double along = range > 0 ? (pageSlider_->value() - pageSlider_->minimumValue) / range : 0;
    pageNumLabel_->text = text;
    pageNumLabel_->setFrame({0, 0, width, 24});
    pageNumViewForSlider_->setFrame({s.x() - width - 4, s.y() + along * s.height() - 12, width, 24});
    pageNumViewForSlider_->hidden = false;
}

void PDFFileViewController::sliderValueDidChanged() {
    const int value = static_cast<int>(std::lround(pageSlider_->value()));
    // Landing on the current page again skips the reload, so the reader's scroll position is kept.
    if (value != currPage && value >= 1 && value <= totalNumberOfPages) {
        showPage(value);
        // A new page starts at its top, while the sideways position is carried over.
        theScrollView_->setVisibleOffset({theScrollView_->contentOffset().x, 0});
        updatePageButtons();
    }
    updatePageLabel();
    pageNumViewForSlider_->hidden = true;
}

// Bars, page label and slider all follow the one flag, so they change together.
void PDFFileViewController::singleTapForToggleFullScreen() {
    fullscreenFlg = !fullscreenFlg;
    if (auto *nav = navigationController()) {
        nav->navigationBar()->hidden = fullscreenFlg;
        nav->setToolbarHidden(fullscreenFlg, true);
    }
    pageImageView_->hidden = fullscreenFlg;
    pageSlider_->hidden = fullscreenFlg;
    sliderImageView_->hidden = fullscreenFlg;
}

void PDFFileViewController::fileProperties() {
    if (isPad()) {
        // The menu offers the file a link points to.
        docController_ = DocumentMenu::create(*this, filePath);
        // The menu is held in a member so that it outlives this call while it is on offer.
        docController_->presentOpenInMenu(navigationItem.rightBarButtonItem.get().get());
        return;
    }
    // When no properties screen could be made for the file, nothing is presented.
    if (auto props = makeFilePropertiesScreen(filePath, weak_from_this(), 0))
        presentModalViewController(std::make_shared<NavigationController>(props), true);
}

// Covers the window and blocks touches. The flag lets repeated calls through only once, so each
// beginIgnoringInteractionEvents is matched by one end call; the views are built once and reused.
void PDFFileViewController::activityIndicatorStart() {
    if (activityShown_) return;
    auto &window = *Application::shared().window();
    if (!activityView_) {
        activityView_ = make<View>(window.bounds());
        activityView_->accessibilityKey = "pdfActivity";
        activityIndicator_ = make<ActivityIndicator>(ActivityStyle::Gray);
        activityIndicator_->setFrame({0, 0, 25, 25});
        activityIndicator_->setCenter(window.bounds().center());
        activityView_->addSubview(activityIndicator_);
    }
    window.addSubview(activityView_);
    activityIndicator_->startAnimating();
    Application::shared().beginIgnoringInteractionEvents();
    activityShown_ = true;
}

// May be called at any time, as the destructor, viewWillDisappear and reloadViews do. Without the
// flag, those calls would end an ignoring of touches that was never begun.
void PDFFileViewController::activityIndicatorStop() {
    if (!activityShown_) return;
    activityShown_ = false;
    activityIndicator_->stopAnimating();
    activityView_->removeFromSuperview();
    Application::shared().endIgnoringInteractionEvents();
}

// Uses the orientation being turned to, since the screen has not turned yet. On a tablet the
// slider goes from 620 to 380 in landscape; on a phone it stays at 250.
void PDFFileViewController::willRotateToInterfaceOrientation(Orientation o) {
    const double length = !isPad() ? kPhoneSliderLength : isLandscape(o) ? kPadLandscapeSliderLength : kPadSliderLength;
    const Rect f = pageSlider_->frame();
    pageSlider_->setFrame({f.x(), f.y(), f.width(), length});
    sliderImageView_->setFrame(pageSlider_->frame());
}

void PDFFileViewController::didRotateFromInterfaceOrientation(Orientation) { reloadViews(); }

} // namespace tarn

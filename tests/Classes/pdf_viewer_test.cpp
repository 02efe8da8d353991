// The PDF viewer driven as a finger would: pages turned by the buttons, the
// slider and the pull; the page label; full screen; double-tap and pinch
// zoom; searches with the strip and the not-found alert; passwords; files
// that cannot be shown. Every PDF is written here.

#include "tests/Classes/pdf_viewer_fixture.h"

#include "Classes/ClientFile/PDFSearcher.h"

using namespace platform::ui;
using namespace pdfscreen;
using tarn::PDFFileViewController;

namespace {

// Only dy is set, and a positive value moves the finger down the screen; the pull test expects
// that direction to bring the page before.
Action dragBy(double dy) {
    Action a;
    a.kind = ActionKind::Drag;
    a.dy = dy;
    return a;
}

// Sends the double tap alone. A real finger delivers a single tap first, so a test that cares
// about that sends its own tap just before.
Action doubleTapAt(double x, double y) {
    Action a;
    a.kind = ActionKind::DoubleTap;
    a.x = x;
    a.y = y;
    return a;
}

// The scale multiplies the width shown when the pinch begins: 1.5 on a page 320 points wide asks
// for 480. Repeated pinches therefore build on each other until a limit stops them.
Action pinchTo(double scale) {
    Action a;
    a.kind = ActionKind::Pinch;
    a.scale = scale;
    return a;
}

// All ten pages show the same text, so the tests that use them tell pages apart by number alone.
std::vector<std::string> tenPages() { return std::vector<std::string>(10, "page"); }

} // namespace

// The rows run in order on one open viewer, so each starts from the page the row above left. After
// each step every place that holds the page number must agree: the viewer, the page view, the
// label and the slider.
TEST_F(PdfScreen, LabelSliderAndButtonsFollowThePage) {
    open(put("ten.pdf", pagesShowing(tenPages())));
    ASSERT_FALSE(vc->cannotBeOpened());
    EXPECT_EQ(vc->totalNumberOfPages, 10);
    EXPECT_EQ(pageLabel(), "1 of 10");
    EXPECT_FALSE(vc->prevButton().enabled) << "page 1 has no page before it";
    EXPECT_TRUE(vc->nextButton().enabled);
    EXPECT_EQ(vc->pageSlider()->minimumValue, 1);
    EXPECT_EQ(vc->pageSlider()->maximumValue, 10);

    enum Step { Next, Prev, Slide };
    struct Row {
        Step step;
        double value; // for a slide
        int page;
        bool prev, next;
        const char *why;
    };
    // Moving or removing a row changes what the rows below it expect. The page goes 1, 2, 3, 10,
    // 10, 9, 1, 1, 1, which presses each button once at the end where it has nowhere to go.
    const Row rows[] = {
        {Next, 0, 2, true, true, "the next button"},
        {Next, 0, 3, true, true, "page 3 of ten"},
        {Slide, 9.6, 10, true, false, "the slider rounds to the last page"},
        {Next, 0, 10, true, false, "no page after the last"},
        {Prev, 0, 9, true, true, "the previous button"},
        {Slide, 1.2, 1, false, true, "the slider back to the first page"},
        {Prev, 0, 1, false, true, "no page before the first"},
        {Slide, 0.9, 1, false, true, "the page already shown"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        switch (r.step) {
        // The result is not asserted, here or for the previous button, because two rows press a
        // button that the row above has left disabled; what counts is that the page stays.
        case Next: driver.tapIndex("toolbar", PDFFileViewController::kNextItem); break;
        case Prev: driver.tapIndex("toolbar", PDFFileViewController::kPrevItem); break;
        case Slide:
            ASSERT_TRUE(driver.slide("pageSlider", r.value));
            // The clock is manual, so the slider counts as let go only once this much time is
            // advanced; before that the page has not changed.
            driver.advance(PDFFileViewController::kSliderRestMs);
            break;
        }
        EXPECT_EQ(vc->currPage, r.page);
        EXPECT_EQ(vc->pdfView()->pagenum(), r.page) << "the page view draws the page shown";
        EXPECT_EQ(pageLabel(), std::to_string(r.page) + " of 10");
        // A slide to 9.6 must leave the slider reading exactly 10, so it comes to rest on a whole
        // page and not where the finger stopped.
        EXPECT_EQ(vc->pageSlider()->value(), r.page);
        EXPECT_EQ(vc->prevButton().enabled.get(), r.prev);
        EXPECT_EQ(vc->nextButton().enabled.get(), r.next);
        EXPECT_TRUE(vc->pageNumViewForSlider()->hidden) << "the bubble goes when the finger is lifted";
    }
}

// Between the slides the test advances no time, which stands for a finger still on the slider. The
// bubble follows the finger while the page waits.
TEST_F(PdfScreen, SliderBubbleNamesThePageWhileTheFingerMoves) {
    open(put("ten.pdf", pagesShowing(tenPages())));
    ASSERT_TRUE(driver.slide("pageSlider", 4.4));
    EXPECT_FALSE(vc->pageNumViewForSlider()->hidden);
    EXPECT_EQ(vc->pageNumLabel()->text, "Page 4");
    EXPECT_EQ(vc->currPage, 1) << "the page changes only when the finger is lifted";
    // A value halfway rounds up, 6.5 to 7, where 4.4 went down to 4. The first slide was still
    // pending, so the page goes from 1 to 7 without stopping at 4.
    ASSERT_TRUE(driver.slide("pageSlider", 6.5));
    EXPECT_EQ(vc->pageNumLabel()->text, "Page 7");
    driver.advance(PDFFileViewController::kSliderRestMs);
    EXPECT_EQ(vc->currPage, 7);
    EXPECT_TRUE(vc->pageNumViewForSlider()->hidden);
}

// The viewer holds a single tap back for kTapDelayMs. Full screen therefore changes only after the
// clock passes that delay, and a double tap that comes sooner must cancel the change.
TEST_F(PdfScreen, SingleTapTogglesFullScreenAndADoubleTapIsNotAlsoASingleTap) {
    open(put("two.pdf", pagesShowing({"a", "b"})));
    ASSERT_TRUE(driver.tap("pdfScrollView"));
    EXPECT_FALSE(vc->fullscreenFlg) << "a single tap waits for a possible second";
    driver.advance(tarn::TheScrollView::kTapDelayMs);
    EXPECT_TRUE(vc->fullscreenFlg);
    EXPECT_TRUE(nav->navigationBar()->hidden);
    EXPECT_TRUE(nav->toolbarHidden());
    EXPECT_EQ(driver.find("pageLabel"), nullptr) << "the label is hidden";
    EXPECT_EQ(driver.find("pageSlider"), nullptr) << "the slider is hidden";

    // The page view lies inside the scroll view, so this tap lands on a different view from the
    // first one and must still toggle full screen back.
    ASSERT_TRUE(driver.tap("pdfView")) << "a tap on the page reaches the scroll view";
    driver.advance(tarn::TheScrollView::kTapDelayMs);
    EXPECT_FALSE(vc->fullscreenFlg);
    EXPECT_FALSE(nav->navigationBar()->hidden);
    EXPECT_FALSE(nav->toolbarHidden());
    EXPECT_NE(driver.find("pageLabel"), nullptr);
    EXPECT_NE(driver.find("pageSlider"), nullptr);

    // The first tap of a double tap comes as a single tap first.
    ASSERT_TRUE(driver.tap("pdfScrollView"));
    // No time is advanced after the tap above, so that single tap is still pending when the double
    // tap comes.
    ASSERT_TRUE(driver.act("pdfScrollView", doubleTapAt(100, 100)));
    // Gives a single tap that was not cancelled the time to fire, which would set fullscreenFlg
    // and fail the next check.
    driver.advance(1000);
    EXPECT_FALSE(vc->fullscreenFlg) << "the pending single tap was cancelled";
    EXPECT_GT(vc->pdfViewRect.width(), 320) << "the double tap zoomed";
}

// Each double tap multiplies the scale by 1.5. When the next step would pass the largest scale of
// the device, the page goes back to its fitted size instead of stopping at the limit.
TEST_F(PdfScreen, DoubleTapsZoomByHalfAgainThenReturnToTheFittedPage) {
    struct Row {
        const char *model;
        std::vector<double> widths; // times the page's own width, after each double tap
    };
    // A page 612 points wide fitted to a screen 320 points wide has a scale of about 0.523.
    const double fitted = 320.0 / 612;
    // From 0.523 the steps are 0.784, 1.176 and 1.765. The next, 2.65, is over the limit of 2 on
    // the first model, so that one returns to fitted; the second model allows 3, so it takes 2.65
    // and returns only when the step after it would reach 3.97.
    const Row rows[] = {
        {"iPhone1,2", {0.78, 1.18, 1.76, fitted}},
        {"iPhone2,1", {0.78, 1.18, 1.76, 2.65, fitted}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.model);
        // Set before open, so that the viewer is created under this model and takes its maxScale
        // from it. TearDown puts the usual model back.
        platform::Device::current().setModel(r.model);
        open(put("letter.pdf", pagesShowing({"zoom"})));
        EXPECT_EQ(vc->maxScale, std::string(r.model) == "iPhone2,1" ? 3.0 : 2.0);
        EXPECT_NEAR(vc->pdfViewRect.width() / 612, fitted, 0.001);
        for (double expected : r.widths) {
            ASSERT_TRUE(driver.act("pdfScrollView", doubleTapAt(160, 240)));
            driver.advance(2 * tarn::TheScrollView::kTapDelayMs);
            EXPECT_NEAR(vc->pdfViewRect.width() / 612, expected, 0.01);
            EXPECT_NEAR(vc->pdfView()->frame().width() / 612, expected, 0.01);
            // The frame changes at once but the picture follows from a worker, so the picture and
            // the cover can be checked only after this wait.
            waitForPage();
            ASSERT_TRUE(vc->pdfView()->picture());
            // The picture has one pixel for each point of the zoomed page. One kept from the step
            // before would miss by far more than the single pixel allowed for rounding.
            EXPECT_NEAR(vc->pdfView()->picture()->width, vc->pdfViewRect.width(), 1) << "drawn again at its new size";
            EXPECT_EQ(vc->activityView()->superview(), nullptr) << "the activity cover is gone after the redraw";
        }
        // Exact equality, where the steps above allow 0.01: the last double tap must land on the
        // stored fitted rectangle itself, with no error gathered from the multiplications.
        EXPECT_EQ(vc->pdfViewRect, vc->pdfViewRectMinimum);
        EXPECT_EQ(vc->currScale, vc->minScale);
        EXPECT_EQ(vc->theScrollView()->contentOffset(), (Point{0, 0}));
    }
}

// Each case starts on page 2 of three, so there is a page to turn to in both directions.
TEST_F(PdfScreen, PullingPastTheEdgeTurnsThePage) {
    struct Row {
        double fingerDown; // points the finger moves down
        int page;
        const char *why;
    };
    // The rows on either side of the threshold, 90 and 110 points, fix it to that span without
    // naming its value, and both directions use the same distance.
    const Row rows[] = {
        {90, 2, "90 points down is not enough"},
        {110, 1, "110 points down shows the page before"},
        {-90, 2, "90 points up is not enough"},
        {-110, 3, "110 points up shows the page after"},
        {0, 2, "no movement"},
    };
    const std::string path = put("three.pdf", pagesShowing({"one", "two", "three"}));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        // A new viewer for each row, so a page turned by one pull cannot change where the next one
        // starts.
        open(path);
        driver.tapIndex("toolbar", PDFFileViewController::kNextItem);
        ASSERT_EQ(vc->currPage, 2);
        ASSERT_TRUE(driver.act("pdfScrollView", dragBy(r.fingerDown)));
        // Lets the spring back run to its end on the manual clock before the offsets are read.
        driver.advance(1000);
        EXPECT_EQ(vc->currPage, r.page);
        EXPECT_EQ(pageLabel(), std::to_string(r.page) + " of 3");
        EXPECT_EQ(vc->theScrollView()->visibleOffset().y, 0) << "the page springs back";
        // The drag's own state must be cleared after a pull that turned the page as well as after
        // one that fell short.
        EXPECT_EQ(vc->theScrollView()->diff, 0);
        EXPECT_FALSE(vc->theScrollView()->movedFlg);
    }
}

// A pinch is held within limits and stops at them, unlike a double tap, which returns to the
// fitted page when it would go past the largest.
TEST_F(PdfScreen, PinchKeepsThePageBetweenFittedAndLargest) {
    struct Row {
        double scale;
        double width; // of the page view afterwards, in points
        const char *why;
    };
    // The fitted page is 320 points wide. Times 1.5 it is 480; times 5 it would be 1600, so it
    // stops at 1224, twice the page's own width; times 0.5 it would be 160, so it stays at 320.
    const Row rows[] = {
        {1.5, 480, "between the limits: as pinched"},
        {5.0, 612 * 2.0, "past the largest: exactly the largest"},
        {0.5, 320, "below fitted: the fitted page"},
    };
    const std::string path = put("letter.pdf", pagesShowing({"pinch"}));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        open(path);
        ASSERT_TRUE(driver.act("pdfScrollView", pinchTo(r.scale)));
        // The rectangle, the page view's frame and the scroll view's content must change together,
        // or the page could not be scrolled to its edges. None of the three waits for the redraw.
        EXPECT_NEAR(vc->pdfViewRect.width(), r.width, 0.001);
        EXPECT_NEAR(vc->pdfView()->frame().width(), r.width, 0.001);
        EXPECT_NEAR(vc->theScrollView()->contentSize().width, r.width, 0.001);
        EXPECT_EQ(vc->currPage, 1) << "a zoom never turns the page";
    }
    open(path);
    ASSERT_TRUE(driver.act("pdfScrollView", pinchTo(5.0)));
    // At the limit the viewer must hold the stored largest rectangle and scale exactly, not values
    // that come close to them.
    EXPECT_EQ(vc->pdfViewRect, vc->pdfViewRectMaximum);
    EXPECT_EQ(vc->currScale, vc->maxScale);
}

// The page is drawn on a worker: asking for a drawing returns with nothing
// drawn yet, and the picture comes by the main loop.
TEST_F(PdfScreen, PagesAreDrawnOnAWorker) {
    open(put("three.pdf", pagesShowing({"one", "two", "three"})));
    waitForPage();
    // Asking for a drawing also drops the picture already there, which is why the checks before
    // the wait find none.
    vc->pdfView()->setNeedsDisplay();
    EXPECT_TRUE(vc->pdfView()->rendering());
    EXPECT_FALSE(vc->pdfView()->picture()) << "nothing was drawn on the main loop";
    waitForPage();
    EXPECT_TRUE(vc->pdfView()->picture());
    // Asked twice while one drawing is under way: the last one asked for is drawn.
    vc->pdfView()->setPagenum(2);
    // The main loop does not run between the two requests, so the second comes before any result
    // of the first can be handed over. The wait must still end, and end with a picture.
    vc->pdfView()->setNeedsDisplay();
    vc->pdfView()->setPagenum(3);
    vc->pdfView()->setNeedsDisplay();
    waitForPage();
    ASSERT_TRUE(vc->pdfView()->picture());
}

// A page that would make the renderer decode past its cap is not drawn; the
// screen stays. Asking for the drawing returns at once to the main loop,
// which then hears how it ended.
TEST_F(PdfScreen, APageThatWouldDecodePastTheCapIsNotDrawn) {
    using Outcome = tarn::PdfView::RenderOutcome;
    // With a picture 1000 pixels on a side, 100 uses come to 100 million pixels, although the file
    // holds the picture once.
    std::string uses;
    for (int i = 0; i < 100; ++i) uses += "/Im Do ";
    std::string many;
    // The second kind of excess is in the number of uses: 200,000 of a picture only 64 pixels on a
    // side still add up to about 819 million pixels.
    for (int i = 0; i < 200000; ++i) many += "/Im Do ";
    // The last row is the control: it draws the same large picture as the first row, but once, so
    // it is the repetition that the first row is refused for.
    struct Row {
        std::string pdf;
        Outcome outcome;
        const char *why;
    } rows[] = {
        {pdftest::pageWithXObjects(uses, 1000, ""), Outcome::OverCap, "a picture of a million pixels drawn 100 times"},
        {pdftest::pageWithXObjects(many, 64, ""), Outcome::OverCap, "one picture referenced 200,000 times"},
        {pdftest::pageWithDeflatedContent(pdftest::deflatedContent("", " ", (size_t{1} << 30) + 1, "")),
         Outcome::OverCap, "content of 1 MiB in the file that inflates to 1 GiB"},
        {pdftest::pageWithXObjects("/Im Do", 1000, ""), Outcome::Drawn, "the same picture drawn once"},
    };
    for (const auto &row : rows) {
        open(put("page.pdf", row.pdf));
        ASSERT_FALSE(vc->cannotBeOpened()) << row.why;
        // Opening the file starts a drawing of its own. It has to end before the count is read, or
        // it would be counted together with the one asked for below.
        waitForPage();
        const int before = vc->pdfView()->renderCount();
        vc->pdfView()->setNeedsDisplay();
        EXPECT_TRUE(vc->pdfView()->rendering()) << row.why << ": the main loop goes on meanwhile";
        // The count goes up when a drawing ends, not when it is asked for.
        EXPECT_EQ(vc->pdfView()->renderCount(), before) << row.why;
        waitForPage();
        // A drawing that was refused counts as one too, so a change in the count does not mean
        // there is a picture.
        EXPECT_EQ(vc->pdfView()->renderCount(), before + 1) << row.why;
        // A loaded machine may reach the weighing's time cap first: either
        // cap ends the drawing.
        const Outcome outcome = vc->pdfView()->lastRenderOutcome();
        EXPECT_TRUE(outcome == row.outcome || (row.outcome == Outcome::OverCap && outcome == Outcome::OutOfTime))
            << row.why << ": " << static_cast<int>(outcome);
        // There is a picture exactly when the outcome is Drawn; a drawing stopped by a cap leaves
        // neither a partial picture nor the old one.
        EXPECT_EQ(vc->pdfView()->picture().has_value(), outcome == Outcome::Drawn) << row.why;
        EXPECT_EQ(pageLabel(), "1 of 1") << row.why;
    }
}

// Leaving the viewer while a page is being weighed: nothing waits for the
// drawing, which the program's registry of workers stops at the case's end
// (and the process exits clean under the leak checker).
TEST_F(PdfScreen, LeavingWhileAPageIsDrawnWaitsForNothing) {
    // The content inflates to one byte more than 1 GiB, which keeps the worker busy long enough
    // for the screen to go while it runs.
    open(put("deep.pdf", pdftest::pageWithDeflatedContent(
                             pdftest::deflatedContent("", " ", (size_t{1} << 30) + 1, ""))));
    vc->pdfView()->setNeedsDisplay();
    EXPECT_TRUE(vc->pdfView()->rendering());
    nav->popViewController(false);
    // The stack, this test and the application each hold the screen or the stack it was on. All of
    // them let go here, while the drawing may still be running.
    vc.reset();
    nav.reset();
    platform::ui::Application::shared().setRootViewController(std::make_shared<platform::ui::ViewController>());
    // Runs what the main loop still has queued, now that the viewer it was meant for is gone.
    driver.settle();
}

// Only the picture is capped. The page view keeps its full zoomed size, so a very wide page can
// still be zoomed to the same limit as any other.
TEST_F(PdfScreen, RenderedPageIsCappedForAHugePage) {
    // 14,400 points wide: zoomed to the largest it would need a 28,800-point picture.
    open(put("huge.pdf", pdftest::makePdf({textPage("(wide) Tj", "[0 0 14400 200]")})));
    ASSERT_FALSE(vc->cannotBeOpened());
    // One pinch is not enough: from the fitted 320 points the widths are 1920, then 11,520, and
    // the third would be 69,120, which stops at 28,800.
    ASSERT_TRUE(driver.act("pdfScrollView", pinchTo(6)));
    ASSERT_TRUE(driver.act("pdfScrollView", pinchTo(6)));
    ASSERT_TRUE(driver.act("pdfScrollView", pinchTo(6)));
    EXPECT_EQ(vc->pdfViewRect.width(), 14400 * 2.0);
    waitForPage();
            ASSERT_TRUE(vc->pdfView()->picture());
    // The long side lands exactly on the cap, and the height has to stay within it too.
    EXPECT_EQ(vc->pdfView()->picture()->width, platform::misc::PdfDocument::kMaxRenderSide);
    EXPECT_LE(vc->pdfView()->picture()->height, platform::misc::PdfDocument::kMaxRenderSide);
}

// Whatever the reason a file cannot be shown, the viewer ends in one state: the same message, no
// slider, both buttons disabled, and page 1 kept through every gesture.
TEST_F(PdfScreen, FilesThatCannotBeShownSaySo) {
    // The password here is the one given to the viewer. A row with encrypt set is locked with
    // other passwords, so neither of the two given can open it.
    struct Row {
        const char *what;
        std::string bytes;
        bool encrypt;
        const char *password;
    };
    const Row rows[] = {
        {"plain text", "hello\n", false, ""},
        {"an empty file", "", false, ""},
        {"no page", pdftest::makePdf(std::vector<pdftest::Page>{}), false, ""},
        {"a page box of no width", pdftest::makePdf({pdftest::Page{"", "[0 0 0 300]"}}), false, ""},
        {"a crop box of no height", pdftest::makePdf({pdftest::Page{"", "[0 0 200 300]", "/CropBox [0 0 200 0]"}}),
         false, ""},
        {"a locked file and a wrong password", pagesShowing({"secret"}), true, "wrong"},
        {"a locked file and no password", pagesShowing({"secret"}), true, ""},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // A name of its own for each row, so that no row can read a file left by another.
        const std::string name = "doc" + std::to_string(n++) + ".pdf";
        open(r.encrypt ? encrypted(name, r.bytes, "user pw", "owner pw") : put(name, r.bytes), r.password);
        EXPECT_TRUE(vc->cannotBeOpened());
        auto *label = driver.findAs<Label>("cannotBeOpened");
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text, "This file cannot be opened as a PDF document.");
        EXPECT_EQ(driver.find("pageSlider"), nullptr);
        EXPECT_FALSE(vc->nextButton().enabled);
        EXPECT_FALSE(vc->prevButton().enabled);
        // Nothing reacts, and nothing divides by the box.
        driver.act("pdfScrollView", doubleTapAt(10, 10));
        // Called directly, since the disabled controls would stop a press before it got this far.
        // With a box of no width, working out a scale here would divide by zero.
        vc->nextPage();
        vc->doubleTapForZooming({10, 10});
        vc->pinchZoom(2);
        driver.advance(1000);
        EXPECT_EQ(vc->currPage, 1);
        // There is no cover at all here, whereas a viewer that has shown a page keeps one and only
        // detaches it.
        EXPECT_EQ(vc->activityView(), nullptr) << "no activity cover";
    }
    // Only the path is built; nothing is written there.
    open(dir.file("missing.pdf"));
    EXPECT_TRUE(vc->cannotBeOpened()) << "a file that is not there";
}

// The password is needed more than once: at the first opening, at the reload when the page turns,
// and for the copy that a search pass opens on its own thread.
TEST_F(PdfScreen, APasswordGivenToTheViewerUnlocksEveryReload) {
    struct Row {
        const char *password;
        const char *why;
    };
    const Row rows[] = {{"user pw", "the user password"}, {"owner pw", "the owner password"}};
    // Both rows read one locked file. Its second page alone contains the word searched for.
    const std::string path = encrypted("locked.pdf", pagesShowing({"first", "second secret"}), "user pw", "owner pw");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        open(path, r.password);
        ASSERT_FALSE(vc->cannotBeOpened());
        EXPECT_EQ(pageLabel(), "1 of 2");
        driver.tapIndex("toolbar", PDFFileViewController::kNextItem);
        EXPECT_EQ(pageLabel(), "2 of 2") << "the reload unlocked the document again";
        waitForPage();
            ASSERT_TRUE(vc->pdfView()->picture());
        // Back to page 1, so that ending on page 2 can only come from a hit. Without this the
        // check after the search would pass even if nothing was found.
        driver.tapIndex("toolbar", PDFFileViewController::kPrevItem);
        search("SECRET");
        EXPECT_EQ(vc->currPage, 2) << "the pass unlocks its own copy";
    }
    open(put("plain.pdf", pagesShowing({"open"})), "ignored");
    EXPECT_FALSE(vc->cannotBeOpened()) << "a file without encryption ignores the password";
}

// Calls the comparison directly, without a viewer or a thread, so a failure here is in the
// matching and not in how the page was read.
TEST(PdfSearcherText, UpperCaseFormsMatchAcrossCase) {
    struct Row {
        const char *page, *sought;
        bool found;
        const char *why;
    };
    // The page texts begin with a space because the search puts one before the text of each Tj.
    // Accents are kept when the case changes, so an accented letter matches only its accented
    // capital.
    const Row rows[] = {
        {" ABC", "abc", true, "ASCII"},
        {" aBc", "ABC", true, "mixed case"},
        {" caf\u00e9", "CAF\u00c9", true, "Latin-1 letters"},
        {" \u03c3\u03bf\u03c6\u03af\u03b1", "\u03a3\u039f\u03a6\u038a\u0391", true, "Greek with a tonos"},
        {" \u043c\u0438\u0440", "\u041c\u0418\u0420", true, "Cyrillic"},
        {" \u65e5\u672c", "\u65e5\u672c", true, "letters without case"},
        {" abc", "", false, "an empty search never matches"},
        {"", "a", false, "an empty page"},
        {" ab", "abc", false, "longer than the page"},
    };
    for (const Row &r : rows) EXPECT_EQ(tarn::PDFSearcher::textContains(r.page, r.sought), r.found) << r.why;
}

// The page operators a search reads, each document of one page searched
// from that page (a range of one page is searched).
TEST_F(PdfScreen, SearchReadsWhatTjAndTJShow) {
    struct Row {
        std::string operators;
        const char *sought;
        bool found;
        const char *why;
    };
    // Two Tj of Hel and lo read as a space, Hel, a space and lo, so Hello is not in them. In a TJ
    // array a number between the strings joins them into Hello. The bytes 00E9 00 74 00E9 read as
    // three letters with the FEFF mark before them, but as six characters without it.
    const Row rows[] = {
        {"(ABC) Tj", "abc", true, "case is ignored"},
        {"(aBc) Tj", "ABC", true, "case is ignored both ways"},
        {"(Hel) Tj (lo) Tj", "Hello", false, "each Tj adds a space before its text"},
        {"(Hel) Tj (lo) Tj", "Hel lo", true, "with the space it is found"},
        {"[(Hel) -20 (lo)] TJ", "Hello", true, "one TJ joins its strings"},
        {"[(A)(B)] TJ", "AB", false, "of two strings side by side only the first counts"},
        {"[(A)(B)] TJ", "A", true, "the first string of the array"},
        {"(Next line) '", "Next", false, "the quote operator shows nothing to a search"},
        {"1 2 (Moved) \"", "Moved", false, "nor does the double quote"},
        {"<FEFF00E9007400E9> Tj", "\u00c9T\u00c9", true, "a UTF-16 string with its mark"},
        {"<00E9007400E9> Tj", "\u00c9T\u00c9", false, "without the mark the bytes are PDFDocEncoding"},
        {"<FEFF4E2D6587> Tj", "\u4e2d\u6587", true, "UTF-16 beyond Latin"},
        {"(caf\\351) Tj", "CAF\u00c9", true, "PDFDocEncoding"},
        {"(text) Tj", "", false, "empty text"},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        open(put("one" + std::to_string(n++) + ".pdf", pdftest::makePdf({textPage(r.operators)})));
        ASSERT_FALSE(vc->cannotBeOpened());
        search(r.sought);
        EXPECT_EQ(vc->hitFlg, r.found);
        EXPECT_EQ(vc->searchControlView()->hidden.get(), !r.found) << "the strip comes with the first hit";
        // Empty text has its own message, which is checked before the found flag because that row
        // also counts as not found.
        const std::string expected = !*r.sought ? "No text for searching" : r.found ? "" : "Text not found";
        EXPECT_EQ(findAlert(), expected);
        EXPECT_EQ(vc->activityView() ? vc->activityView()->superview() : nullptr, nullptr) << "the cover is gone";
        // Closes the alert, or the next row could read this row's message as its own.
        if (driver.alert(PDFFileViewController::kFindAlertTag)) {
            ASSERT_TRUE(driver.alertButton(PDFFileViewController::kFindAlertTag, 0));
        }
    }
}

// The word in the form is drawn on the page, but a search reads only the page's own content and
// does not follow Do into the form.
TEST_F(PdfScreen, SearchDoesNotEnterFormXObjects) {
    pdftest::PdfWriter w;
    // The page names the tree as its parent and the tree lists the page, so both numbers are
    // reserved first and the objects filled in once the rest are known.
    const int catalog = w.reserve(), tree = w.reserve();
    const int form = w.addStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792]", "BT 72 600 Td (Hidden) Tj ET");
    const int content = w.addStream("", "/Fm1 Do BT 72 700 Td (Shown) Tj ET");
    const int page = w.add("<< /Type /Page /Parent " + std::to_string(tree) +
                           " 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Fm1 " + std::to_string(form) +
                           " 0 R >> >> /Contents " + std::to_string(content) + " 0 R >>");
    w.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
    w.set(tree, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
    open(put("form.pdf", w.bytes(catalog)));
    search("hidden");
    EXPECT_FALSE(vc->hitFlg);
    EXPECT_EQ(findAlert(), "Text not found");
    ASSERT_TRUE(driver.alertButton(PDFFileViewController::kFindAlertTag, 0));
    // The control for the search above: the page's own text is found, so the first miss came from
    // the form and not from a page that could not be read.
    search("shown");
    EXPECT_TRUE(vc->hitFlg);
}

// One sequence in which each search depends on where the last one ended, so the steps cannot be
// reordered.
TEST_F(PdfScreen, StripStepsBetweenHitsAndTheQuestionSearchesThePagesBefore) {
    // "needle" on pages 2 and 4 of five.
    open(put("five.pdf", pagesShowing({"hay", "needle", "hay", "needle", "hay"})));
    search("NEEDLE");
    EXPECT_EQ(vc->currPage, 2) << "forward from page 1";
    EXPECT_EQ(pageLabel(), "2 of 5");
    EXPECT_EQ(vc->pageSlider()->value(), 2);
    EXPECT_FALSE(vc->searchControlView()->hidden);
    EXPECT_TRUE(vc->searchNext()->enabled);

    struct Row {
        const char *button;
        int page;
        const char *alert;
        const char *why;
    };
    // Both rows press the same button. The first goes from page 2 to the hit on page 4; the second
    // starts at page 5, finds nothing and leaves page 4 shown.
    const Row rows[] = {
        {"searchNext", 4, "", "the next hit"},
        {"searchNext", 4, "Text not found. Try to find from the beginning of file?",
         "nothing after page 4: the question, since the pass began above page 1"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        ASSERT_TRUE(driver.tap(r.button));
        waitForPass();
        EXPECT_EQ(vc->currPage, r.page);
        EXPECT_EQ(findAlert(), r.alert);
    }
    ASSERT_TRUE(driver.alertButton(PDFFileViewController::kFindAlertTag, 1)) << "YES";
    waitForPass();
    EXPECT_EQ(vc->currPage, 2) << "the pages before page 5, from the first";
    // totalPage is the last page of the range searched. The pass that missed began at page 5, so
    // the one after YES covers pages 1 to 4.
    EXPECT_EQ(vc->totalPage, 4) << "the range ends before the old start";
    EXPECT_FALSE(vc->searchControlView()->hidden);

    // A step back from page 2 has only page 1 to search.
    ASSERT_TRUE(driver.tap("searchPrev"));
    waitForPass();
    EXPECT_EQ(vc->currPage, 2) << "nothing on page 1";
    EXPECT_EQ(findAlert(), "Text not found") << "a pass down to page 1 asks nothing";
    ASSERT_TRUE(driver.alertButton(PDFFileViewController::kFindAlertTag, 0));
    EXPECT_FALSE(vc->hitFlg);
    EXPECT_NE(vc->totalPage, 0) << "the range is kept: the pass reached its end";
    EXPECT_FALSE(vc->searchControlView()->hidden) << "the strip stays after a pass without a hit";

    ASSERT_TRUE(driver.tap("searchCancel"));
    EXPECT_TRUE(vc->searchControlView()->hidden);
    // Zero means that no range is set. Only cancelling clears it; a pass that merely finds nothing
    // leaves it.
    EXPECT_EQ(vc->totalPage, 0);
}

// The alert offers to search from the beginning only when the pass left pages before its start
// unsearched; from page 1 there are none.
TEST_F(PdfScreen, NotFoundAlertDependsOnWhereThePassBegan) {
    struct Row {
        int startPage;
        const char *sought;
        int answer; // the alert button pressed
        int page;   // shown afterwards
        const char *alert;
        const char *why;
    };
    // The first button closes the alert or says NO, and the second says YES. In the second row YES
    // searches pages 1 and 2, finds nothing and leaves page 3 shown; in the third it finds page 1.
    const Row rows[] = {
        {1, "absent", 0, 1, "Text not found", "from page 1 every page was searched"},
        {3, "absent", 1, 3, "Text not found. Try to find from the beginning of file?", "YES finds nothing before"},
        {3, "early", 1, 1, "Text not found. Try to find from the beginning of file?", "YES finds page 1"},
        {3, "early", 0, 3, "Text not found. Try to find from the beginning of file?", "NO stays"},
        {4, "last", 0, 4, "", "a search started on the last page searches it"},
    };
    const std::string path = put("four.pdf", pagesShowing({"early", "hay", "hay", "last"}));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        open(path);
        ASSERT_TRUE(driver.slide("pageSlider", r.startPage));
        driver.advance(PDFFileViewController::kSliderRestMs);
        ASSERT_EQ(vc->currPage, r.startPage);
        search(r.sought);
        EXPECT_EQ(findAlert(), r.alert);
        if (*r.alert) {
            ASSERT_TRUE(driver.alertButton(PDFFileViewController::kFindAlertTag, r.answer));
            // After NO no new pass begins, and the wait then only lets the alert's closing run.
            waitForPass();
        }
        EXPECT_EQ(vc->currPage, r.page);
        // True only for the row where YES found nothing. Its second pass leaves a plain alert,
        // which has to be closed before the next row opens its file.
        if (r.answer == 1 && r.page == r.startPage) {
            EXPECT_EQ(findAlert(), "Text not found") << "the second pass began at page 1";
            ASSERT_TRUE(driver.alertButton(PDFFileViewController::kFindAlertTag, 0));
        }
    }
}

// Cancel takes the keyboard away at once, but the sheet stays until its slide has ended.
TEST_F(PdfScreen, TheSearchBarSlidesInAndAwayAndCancelSearchesNothing) {
    open(put("two.pdf", pagesShowing({"a", "b"})));
    ASSERT_TRUE(driver.tapIndex("toolbar", PDFFileViewController::kSearchItem));
    auto *sheet = driver.find("SearchView");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->frame().y(), tarn::SearchView::kShownTop);
    auto *field = driver.findAs<TextField>("SearchBarField");
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->isFirstResponder()) << "the bar has the keyboard";
    // The text is on page 2, so a search that ran in spite of the cancel would show itself by
    // moving the viewer off page 1.
    ASSERT_TRUE(driver.type("SearchBarField", "b"));
    ASSERT_TRUE(driver.tap("SearchBarCancel"));
    // Checked before the clock moves: field is a plain pointer found by the driver, and the sheet
    // that holds it is removed when the slide ends.
    EXPECT_FALSE(field->isFirstResponder());
    driver.advance(1000);
    EXPECT_EQ(driver.find("SearchView"), nullptr) << "removed once it slid away";
    EXPECT_EQ(vc->currPage, 1);
    EXPECT_FALSE(vc->searchRunning());
    EXPECT_EQ(findAlert(), "");
}

// Office documents in the document screen: shown as PDF pages once the
// converter has made them, or "cannot be shown" without one. A stand-in
// converter (a script that writes a prepared PDF where LibreOffice would)
// keeps the screen's part quick; the converter itself is tested with
// LibreOffice in the platform tests.

#include "Classes/ClientFile/WebViewController.h"
#include "Classes/ScreenParts.h"
#include "platform/core/Device.h"
#include "platform/core/Workers.h"
#include "platform/misc/DocumentInteraction.h"
#include "platform/misc/OfficeConverter.h"
#include "tests/Classes/viewer_fixture.h"
#include "tests/platform/pdf_writer.h"
#include "tests/support/run_loop_wait.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace platform::ui;
using namespace tarn;
using pdftest::makePdf;
using pdftest::Page;

namespace {

// Drives the document screen and the tablet preview with a small shell script in place of the
// office converter. The converter's program path is shared by the whole process, so each test sets
// it before opening a document and the fixture puts the old one back afterwards. Opening a
// document starts a conversion whose result comes back through the main run loop; the tests
// therefore keep running that loop before they look at the pages, at the blank fallback, or at a
// screen that was left early.
struct OfficeDocuments : ViewerScreen {
    TempDir tools;
    // Read while the fixture is being constructed, before a test can change the program, so it
    // holds the value that was there before the test.
    std::string savedProgram = platform::misc::OfficeConverter::shared().program();

    // Runs even when an ASSERT has ended the test early, so the script's path, which lies in a
    // folder about to be deleted, does not stay set for later tests.
    void TearDown() override {
        platform::misc::OfficeConverter::shared().setProgram(savedProgram);
        ViewerScreen::TearDown();
    }
    // A converter that copies pdf to <outdir>/document.pdf, or fails.
    void useStandIn(const std::string &pdf, bool fails = false) {
        write_file(tools.file("prepared.pdf"), pdf);
        // The loop shifts through the arguments until none are left and keeps the one that follows
        // --outdir, wherever it stands. With fails set, exit 1 comes before the loop, so the run
        // ends with an error and no document.pdf is written.
        const std::string script = std::string("#!/bin/sh\n") + (fails ? "exit 1\n" : "") +
                                   "while [ $# -gt 0 ]; do\n  if [ \"$1\" = --outdir ]; then out=\"$2\"; fi\n"
                                   "  shift\ndone\ncp '" + tools.file("prepared.pdf") + "' \"$out/document.pdf\"\n";
        write_file(tools.file("soffice"), script);
        ::chmod(tools.file("soffice").c_str(), 0755);
        platform::misc::OfficeConverter::shared().setProgram(tools.file("soffice"));
    }
    std::shared_ptr<WebViewController> open(const std::string &name) {
        // The content is the same whatever the extension, because the script never reads its
        // input; the PDF comes from prepared.pdf.
        write_file(files.file(name), "{\\rtf1 x}");
        auto screen = WebViewController::create();
        screen->setFilePath(files.file(name));
        push(screen);
        // The result is delivered on the main loop, so sleeping alone would never end the
        // conversion. 2000 rounds of 5 ms allow about 10 seconds.
        for (int i = 0; i < 2000 && screen->converting(); ++i) {
            platform::RunLoop::main().runUntilIdle();
            ::usleep(5000);
        }
        // This has to be EXPECT: an ASSERT returns without a value, which does not compile in a
        // function that returns the screen.
        EXPECT_FALSE(screen->converting()) << "the conversion finished";
        return screen;
    }
    static bool saysCannotBeShown(WebViewController &screen) {
        // Both signs are needed: no PDF view was made, and the web view was sent to the blank
        // page. The web view is only asked when there is no PDF view.
        return screen.pdfView() == nullptr && screen.webView()->url() == "about:blank";
    }
};

TEST_F(OfficeDocuments, ConvertedDocumentIsShownPageByPage) {
    useStandIn(makePdf({Page{"BT /F1 12 Tf 72 720 Td (one) Tj ET"}, Page{"BT /F1 12 Tf 72 720 Td (two) Tj ET"},
                        Page{"BT /F1 12 Tf 72 720 Td (three) Tj ET"}}));
    // One name has its extension in capitals, so the choice of the converter must not depend on
    // case.
    for (const char *name : {"report.doc", "sheet.XLS", "slides.ppt", "letter.rtf"}) {
        SCOPED_TRACE(name);
        auto screen = open(name);
        ASSERT_NE(screen->pdfView(), nullptr);
        EXPECT_EQ(screen->pdfView()->numofpage(), 3);
        EXPECT_EQ(screen->pdfView()->pagenum(), 1);
        // Drawn on a worker.
        EXPECT_TRUE(pumpUntil([&] { return !screen->pdfView()->rendering(); }));
        EXPECT_TRUE(screen->pdfView()->picture().has_value()) << "the first page is drawn";
        EXPECT_EQ(screen->title.get(), name);
        // The control counts from 0 and pagenum from 1, so tapping index 2 shows page 3 and index
        // 0 goes back to page 1.
        ASSERT_TRUE(driver.tapIndex("pageControl", 2));
        EXPECT_EQ(screen->pdfView()->pagenum(), 3);
        ASSERT_TRUE(driver.tapIndex("pageControl", 0));
        EXPECT_EQ(screen->pdfView()->pagenum(), 1);
        ASSERT_TRUE(driver.back());
    }
}

TEST_F(OfficeDocuments, WithoutAConverterOrAfterAFailureTheScreenSaysSo) {
    // Three different ways to get no usable PDF must end in the same screen: the program does not
    // exist, it exits with an error, or it succeeds but leaves a file that does not parse.
    struct Row {
        const char *why;
        std::function<void(OfficeDocuments &)> setUp;
    } rows[] = {
        {"no converter installed",
         [](OfficeDocuments &t) { platform::misc::OfficeConverter::shared().setProgram(t.tools.file("missing")); }},
        {"the converter fails", [](OfficeDocuments &t) { t.useStandIn(makePdf("BT ET"), true); }},
        {"the converter writes something that is no PDF", [](OfficeDocuments &t) { t.useStandIn("not a pdf"); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        // Each row replaces the program set by the row before it, so it has to run before the
        // document is opened.
        r.setUp(*this);
        auto screen = open("report.doc");
        EXPECT_TRUE(saysCannotBeShown(*screen));
        ASSERT_TRUE(driver.back());
    }
}

// The tablet's document preview draws an office document's first page over
// its kind and size once converted; when the conversion fails the kind and
// size stay.
TEST_F(OfficeDocuments, TheTabletPreviewDrawsTheFirstPage) {
    struct Presenter : platform::misc::DocumentInteractionDelegate {
        ViewController *from = nullptr;
        ViewController *documentInteractionControllerViewControllerForPreview(
            platform::misc::DocumentInteractionController &) override {
            return from;
        }
    };
    struct Row {
        const char *why;
        bool fails;
    } rows[] = {{"converted: the page is drawn", false}, {"the converter fails: no page", true}};
    // The idiom belongs to the shared device object, so it is set back to Phone at the end for the
    // tests that follow.
    platform::Device::current().setIdiom(platform::Idiom::Tablet);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        useStandIn(makePdf({Page{"0 0 1 rg 100 400 200 200 re f"}, Page{"BT ET"}}), r.fails);
        write_file(files.file("memo.doc"), "x");
        // Held in a local for the whole round, so the delegate is alive from the presentation to
        // the dismissal.
        auto presenter = std::make_shared<Presenter>();
        presenter->from = root.get();
        auto controller = platform::misc::DocumentInteractionController::interactionControllerWithURL(files.file("memo.doc"));
        controller->delegate = presenter;
        ASSERT_TRUE(controller->presentPreviewAnimated(false));
        driver.settle();
        auto *preview = dynamic_cast<NavigationController *>(controller->preview());
        ASSERT_NE(preview, nullptr);
        PictureView *page = nullptr;
        // Only the direct subviews of the preview's top screen are searched, by accessibility key,
        // so the picture view has to stay at that level and keep its key.
        for (auto &v : preview->topViewController()->view()->subviews())
            if (v->accessibilityKey.get() == "previewPage") page = dynamic_cast<PictureView *>(v.get());
        ASSERT_NE(page, nullptr);
        // There is no converting() to ask here, so the wait is for the worker pool to be idle. The
        // settle after it lets the main loop apply what the workers handed back.
        EXPECT_TRUE(pumpUntil([] { return platform::Workers::shared().running() == 0; })) << "converted and drawn";
        driver.settle();
        // With a working converter the picture is there and visible; after a failure it is absent
        // and the view stays hidden, so the kind and size are not covered.
        EXPECT_EQ(page->hasPicture(), !r.fails);
        EXPECT_EQ(page->hidden.get(), r.fails);
        controller->dismissPreviewAnimated(false);
        driver.settle();
    }
    platform::Device::current().setIdiom(platform::Idiom::Phone);
}

TEST_F(OfficeDocuments, LeavingBeforeTheConversionEndsIsSafe) {
    useStandIn(makePdf("BT ET"));
    write_file(files.file("late.doc"), "x");
    {
        // The inner scope drops the test's own reference as it ends, so that it does not keep the
        // screen alive while the result is on its way.
        auto screen = WebViewController::create();
        screen->setFilePath(files.file("late.doc"));
        push(screen);
        ASSERT_TRUE(driver.back());
    }
    // The result arrives for a screen that is gone, and is dropped.
    for (int i = 0; i < 200; ++i) {
        // 200 rounds of 5 ms give a late result about a second to arrive. Nothing is compared
        // afterwards; the test passes if handling that result does not crash.
        platform::RunLoop::main().runUntilIdle();
        ::usleep(5000);
    }
    SUCCEED();
}

} // namespace

// PDF text scans on worker threads: passes over one file at the same time,
// beside a page view drawing it, and a pass stopped from another thread.

#include "platform/misc/PdfContentScanner.h"
#include "platform/misc/PdfDocument.h"
#include "platform/misc/PdfPageText.h"
#include "platform/misc/PdfSearchPass.h"
#include "tests/platform/pdf_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

using namespace platform::misc;
using pdftest::makePdf;
using pdftest::Page;

namespace {

constexpr int kPages = 20;

// Page 7 reads as " page7!": Tj puts a space before "page", and TJ joins "7" and "!" around the
// number -9. The blue rectangle before the text is there for the page view to check.
std::string writeDocument(const TempDir &dir) {
    std::vector<Page> pages;
    for (int i = 1; i <= kPages; ++i)
        pages.push_back(Page{"0 0 1 rg 10 10 50 20 re f BT (page) Tj [(" + std::to_string(i) + ") -9 (!)] TJ ET"});
    dir.write("doc.pdf", makePdf(pages));
    return dir.file("doc.pdf");
}

// A file that does not open gives an empty list, which then differs from the expected texts and
// fails the comparison on the main thread.
std::vector<std::string> allTexts(const std::string &path) {
    std::vector<std::string> texts;
    PdfScannerOpenResult res = PdfContentScanner::open(path);
    if (res.status != PdfStatus::Opened) return texts;
    for (int p = 1; p <= res.scanner->pageCount(); ++p) {
        // A new collector for each page, so no text runs on from the page before.
        PdfPageText text;
        res.scanner->scanPage(p, text.table());
        texts.push_back(text.text());
    }
    return texts;
}

} // namespace

TEST(PdfScanConcurrency, TwoPassesOverOneFileBesideThePageView) {
    TempDir dir;
    std::string path = writeDocument(dir);
    std::vector<std::string> expected;
    for (int i = 1; i <= kPages; ++i) expected.push_back(" page" + std::to_string(i) + "!");

    // Each result is written by one thread only and read after the block has joined them all, so
    // no lock is needed. They are declared outside the block to outlive the threads.
    std::vector<std::string> a, b;
    PdfSearchResult ra, rb;
    {
        // A jthread joins when it is destroyed, so the closing brace waits for all four passes,
        // also when an ASSERT below returns early.
        std::jthread t1([&] { a = allTexts(path); });
        std::jthread t2([&] { b = allTexts(path); });
        std::jthread t3([&] {
            ra = searchPdfPages(path, "", 1, kPages, [](const std::string &t) { return t == " page17!"; });
        });
        std::jthread t4([&] {
            // From the last page down to the first: this pass meets pages 20 to 3 while the other
            // goes from 1 to 17.
            rb = searchPdfPages(path, "", kPages, 1, [](const std::string &t) { return t == " page3!"; });
        });
        // The page view draws on this thread meanwhile.
        PdfOpenResult view = PdfDocument::open(path);
        ASSERT_EQ(view.status, PdfStatus::Opened);
        for (int p = 1; p <= kPages; p += 5) {
            auto img = view.document->render(p, 1.0);
            ASSERT_TRUE(img);
            // The rectangle covers x 10 to 60 and, counted downwards on a page 100 high, y 70 to
            // 90, so this pixel is well inside it.
            EXPECT_EQ(img->pixel(30, 80), 0x0000ffffu) << p;
        }
    }
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
    EXPECT_EQ(ra.outcome, PdfSearchResult::Outcome::Found);
    EXPECT_EQ(ra.page, 17);
    EXPECT_EQ(rb.outcome, PdfSearchResult::Outcome::Found);
    EXPECT_EQ(rb.page, 3);
}

TEST(PdfScanConcurrency, APassStoppedFromAnotherThreadEndsBeforeTheNextPage) {
    TempDir dir;
    std::string path = writeDocument(dir);
    // Two gates fix the order: the main thread waits until page 1 is being tested, and the match
    // waits until the stop was asked. Without the second, the pass could reach page 2 before the
    // request.
    std::latch inFirstPage(1), stopAsked(1);
    std::vector<std::string> seen;
    PdfSearchResult res;
    std::jthread pass([&](std::stop_token stop) {
        res = searchPdfPages(path, "", 1, kPages, [&](const std::string &text) {
            seen.push_back(text);
            // Only the first call may count the latch down, as it starts at 1 and must not go
            // below zero. If the stop were missed, later pages would run on and show up in the
            // list.
            if (seen.size() == 1) {
                inFirstPage.count_down();
                stopAsked.wait();
            }
            return false;
        }, stop);
    });
    inFirstPage.wait();
    pass.request_stop(); // the screen goes away while page 1 is tested
    stopAsked.count_down();
    // The result and the list belong to the worker until it has ended, so the join comes before
    // the checks.
    pass.join();
    EXPECT_EQ(res.outcome, PdfSearchResult::Outcome::Stopped);
    EXPECT_EQ(seen, std::vector<std::string>{" page1!"});
}

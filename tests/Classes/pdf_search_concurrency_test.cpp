// A search pass runs on its own thread: leaving the screen stops it between
// pages, and what it hands back never reaches a screen that has gone. A page
// test that waits on the test holds the pass still at a known page, so each
// case happens the same way every time.

#include "tests/Classes/pdf_viewer_fixture.h"

#include <condition_variable>
#include <mutex>

using namespace platform::ui;
using namespace pdfscreen;
using tarn::PDFFileViewController;

namespace {

// Holds the pass inside its first page test until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    int pagesTested = 0;

    bool test(const std::string &pageText, const std::string &sought) {
        std::unique_lock lock(mutex);
        ++pagesTested;
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return pageText.find(sought) != std::string::npos;
    }
    void waitEntered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    int tested() {
        std::lock_guard lock(mutex);
        return pagesTested;
    }
};

} // namespace

TEST_F(PdfScreen, LeavingTheScreenMidPassStopsItBetweenPages) {
    open(put("many.pdf", pagesShowing(std::vector<std::string>(20, "hay"))));
    auto gate = std::make_shared<Gate>();
    vc->pageTest = [gate](const std::string &text, const std::string &sought) { return gate->test(text, sought); };
    ASSERT_TRUE(driver.tapIndex("toolbar", PDFFileViewController::kSearchItem));
    ASSERT_TRUE(driver.type("SearchBarField", "needle"));
    ASSERT_TRUE(driver.pressReturn("SearchBarField"));
    gate->waitEntered();
    EXPECT_TRUE(vc->searchRunning());

    nav->popViewController(false);
    gate->release();
    vc->joinSearchPass();
    driver.settle();
    driver.advance(1000);
    EXPECT_EQ(gate->tested(), 1) << "no page after the one under way";
    EXPECT_FALSE(vc->searchRunning());
    EXPECT_EQ(driver.alert(PDFFileViewController::kFindAlertTag), nullptr) << "nothing shown for a stopped pass";
    EXPECT_FALSE(Application::shared().isIgnoringInteractionEvents()) << "the activity cover went with the screen";
    EXPECT_EQ(vc->currPage, 1);
}

TEST_F(PdfScreen, AResultHandedBackAfterTheScreenWentIsDropped) {
    open(put("hit.pdf", pagesShowing({"needle", "needle"})));
    auto gate = std::make_shared<Gate>();
    vc->pageTest = [gate](const std::string &text, const std::string &sought) { return gate->test(text, sought); };
    ASSERT_TRUE(driver.tapIndex("toolbar", PDFFileViewController::kSearchItem));
    ASSERT_TRUE(driver.type("SearchBarField", "needle"));
    ASSERT_TRUE(driver.pressReturn("SearchBarField"));
    gate->waitEntered();
    gate->release();
    // The pass has found page 1 and posted its result; the main loop has
    // not run it yet when the screen goes.
    vc->joinSearchPass();
    nav->popViewController(false);
    std::weak_ptr<PDFFileViewController> gone = vc;
    vc.reset();
    nav.reset();
    Application::shared().setRootViewController(std::make_shared<ViewController>());
    EXPECT_TRUE(gone.expired()) << "nothing else holds the screen";
    driver.settle();
    driver.advance(1000);
    EXPECT_EQ(driver.alert(PDFFileViewController::kFindAlertTag), nullptr);
    EXPECT_FALSE(Application::shared().isIgnoringInteractionEvents());
}

TEST_F(PdfScreen, DestroyingTheScreenWaitsForAPassThatIsStillReading) {
    open(put("many.pdf", pagesShowing(std::vector<std::string>(20, "hay"))));
    auto gate = std::make_shared<Gate>();
    vc->pageTest = [gate](const std::string &text, const std::string &sought) { return gate->test(text, sought); };
    ASSERT_TRUE(driver.tapIndex("toolbar", PDFFileViewController::kSearchItem));
    ASSERT_TRUE(driver.type("SearchBarField", "needle"));
    ASSERT_TRUE(driver.pressReturn("SearchBarField"));
    gate->waitEntered();
    nav->popViewController(false);
    // Another thread lets the page test go once the screen is being torn
    // down; the destructor asks the pass to stop and waits for it.
    std::thread releaser([gate] { gate->release(); });
    vc.reset();
    nav.reset();
    Application::shared().setRootViewController(std::make_shared<ViewController>());
    releaser.join();
    driver.settle();
    EXPECT_LE(gate->tested(), 2) << "the pass stopped at the next page";
    EXPECT_EQ(driver.alert(PDFFileViewController::kFindAlertTag), nullptr);
}

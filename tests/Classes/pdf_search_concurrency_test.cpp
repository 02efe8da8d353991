// A search pass runs on its own thread: leaving the screen stops it between
// pages, and what it hands back never reaches a screen that has gone. A page
// test that waits on the test holds the pass still at a known page, so each
// case happens the same way every time.

#include "tests/Classes/pdf_viewer_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// Back and the screen's end never wait for a pass: here the pass is held
// inside a page test while the screen is popped and destroyed, and both
// return before the test lets the page go; the pass then stops there.
TEST_F(PdfScreen, DestroyingTheScreenDoesNotWaitForAPassThatIsStillReading) {
    open(put("many.pdf", pagesShowing(std::vector<std::string>(20, "hay"))));
    auto gate = std::make_shared<Gate>();
    vc->pageTest = [gate](const std::string &text, const std::string &sought) { return gate->test(text, sought); };
    ASSERT_TRUE(driver.tapIndex("toolbar", PDFFileViewController::kSearchItem));
    ASSERT_TRUE(driver.type("SearchBarField", "needle"));
    ASSERT_TRUE(driver.pressReturn("SearchBarField"));
    gate->waitEntered();
    // A bound that only ends a test that would otherwise hang: it lets the
    // page go if the test has not within half a minute.
    auto releasedByTest = std::make_shared<std::atomic<bool>>(false);
    std::thread guard([gate, releasedByTest] {
        std::unique_lock lock(gate->mutex);
        if (!gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->released; })) {
            gate->released = true;
            gate->changed.notify_all();
        }
    });
    nav->popViewController(false);
    vc.reset();
    nav.reset();
    Application::shared().setRootViewController(std::make_shared<ViewController>());
    {
        std::lock_guard lock(gate->mutex);
        releasedByTest->store(!gate->released);
        gate->released = true;
        gate->changed.notify_all();
    }
    guard.join();
    EXPECT_TRUE(releasedByTest->load()) << "the screen's end waited for the pass";
    driver.settle();
    EXPECT_LE(gate->tested(), 2) << "the pass stops at the next page";
    EXPECT_EQ(driver.alert(PDFFileViewController::kFindAlertTag), nullptr);
}

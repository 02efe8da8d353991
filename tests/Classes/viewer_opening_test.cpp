// Opening a file in the picture, text and PDF viewers: the screen is pushed
// with its loading state while a worker reads the file (held here at a
// gate, so nothing depends on how long a read takes), Back leaves at once
// and stops the read, and a newer open stops the older one, whose screen
// opens its file again when it comes back into view.

#include "Classes/AppScreens.h"
#include "Classes/ClientFile/FileOpening.h"
#include "Classes/ClientFile/ImageFileViewController.h"
#include "Classes/ClientFile/PDFFileViewController.h"
#include "Classes/ClientFile/TextFileViewController.h"
#include "platform/core/Workers.h"
#include "platform/media/Image.h"
#include "tests/Classes/viewer_fixture.h"
#include "tests/platform/pdf_writer.h"

#include <condition_variable>
#include <mutex>

using namespace platform::ui;
using namespace tarn;

namespace {

// Holds every open at the gate until it is let through or asked to stop,
// and records which kinds came and which were stopped there.
struct Gate {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool through = false;
    // A stopped read stays at the gate until let go, so its dropped result
    // has not yet come back through the main loop.
    bool holdStopped = false;
    std::vector<std::string> came, stopped;

    void pass(const std::string &kind, std::stop_token stop) {
        std::unique_lock lock(mutex);
        came.push_back(kind);
        changed.notify_all();
        changed.wait(lock, stop, [this] { return through; });
        if (!stop.stop_requested()) return;
        stopped.push_back(kind);
        changed.notify_all();
        changed.wait(lock, [this] { return through || !holdStopped; });
    }
    void open() {
        std::lock_guard lock(mutex);
        through = true;
        changed.notify_all();
    }
    void letStoppedGo() {
        std::lock_guard lock(mutex);
        holdStopped = false;
        changed.notify_all();
    }
    std::vector<std::string> stoppedKinds() {
        std::lock_guard lock(mutex);
        return stopped;
    }
    size_t cameCount() {
        std::lock_guard lock(mutex);
        return came.size();
    }
};

struct Opening : ViewerScreen {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    void SetUp() override {
        ViewerScreen::SetUp();
        registerAppScreens();
        useGate(gate);
    }
    void TearDown() override {
        gate->open();
        waitForOpens();
        EXPECT_TRUE(pumpUntil([] { return platform::Workers::shared().running() == 0; }));
        FileOpening::setGate(nullptr);
        ViewerScreen::TearDown();
    }

    // Opens from now on are held at g.
    void useGate(std::shared_ptr<Gate> g) {
        gate = std::move(g);
        FileOpening::setGate([g = gate](const std::string &kind, std::stop_token stop) { g->pass(kind, stop); });
    }

    // A file of each kind, and its viewer with what tells its state.
    struct Kind {
        const char *name;
        std::function<std::shared_ptr<ViewController>(Opening &)> make;
        std::function<bool(ViewController &)> opening;
        std::function<bool(ViewController &)> shown; // the file's content is on screen
    };
    static std::vector<Kind> kinds() {
        return {
            {"picture",
             [](Opening &t) {
                 platform::media::Image img;
                 img.width = 8;
                 img.height = 4;
                 img.rgba.assign(8 * 4 * 4, 200);
                 write_file(t.files.file("p.png"), *img.pngBytes());
                 auto v = ImageFileViewController::create();
                 v->setFilePath(t.files.file("p.png"));
                 return std::static_pointer_cast<ViewController>(v);
             },
             [](ViewController &v) { return dynamic_cast<ImageFileViewController &>(v).opening(); },
             [](ViewController &v) { return dynamic_cast<ImageFileViewController &>(v).pictureShown(); }},
            {"text",
             [](Opening &t) {
                 write_file(t.files.file("t.txt"), "some text\n");
                 auto v = TextFilePreviewController::create();
                 v->setTextFilePath(t.files.file("t.txt"));
                 return std::static_pointer_cast<ViewController>(v);
             },
             [](ViewController &v) { return dynamic_cast<TextFilePreviewController &>(v).opening(); },
             [](ViewController &v) {
                 return dynamic_cast<TextFilePreviewController &>(v).textView()->text() == "some text\n";
             }},
            {"pdf",
             [](Opening &t) {
                 write_file(t.files.file("d.pdf"), pdftest::makePdf({pdftest::Page("0 0 1 rg 10 10 50 50 re f"),
                                                                     pdftest::Page("0 0 1 rg 10 10 50 50 re f")}));
                 auto v = PDFFileViewController::create();
                 v->setFilePath(t.files.file("d.pdf"));
                 return std::static_pointer_cast<ViewController>(v);
             },
             [](ViewController &v) { return dynamic_cast<PDFFileViewController &>(v).opening(); },
             [](ViewController &v) {
                 auto &pdf = dynamic_cast<PDFFileViewController &>(v);
                 return pdf.pageLabel()->text.get() == "1 of 2" && pdf.nextButton().enabled.get();
             }},
        };
    }

    // Pushes without waiting for the open, once the worker is at the gate.
    void pushOpening(const std::shared_ptr<ViewController> &screen) {
        const size_t before = gate->cameCount();
        nav->pushViewController(screen, false);
        driver.settle();
        ASSERT_TRUE(pumpUntil([&] { return gate->cameCount() > before; }));
    }
    bool noticeShown() {
        auto *notice = driver.findAs<Label>("openingNotice");
        auto *spinner = driver.find("openingSpinner");
        return spinner && !spinner->hidden.get() && (!notice || !notice->hidden.get());
    }
};

TEST_F(Opening, TheScreenIsPushedWithItsLoadingStateBeforeTheFileIsRead) {
    for (const Kind &k : kinds()) {
        SCOPED_TRACE(k.name);
        useGate(std::make_shared<Gate>());
        auto screen = k.make(*this);
        pushOpening(screen);
        EXPECT_EQ(nav->topViewController(), screen.get()) << "pushed while the worker is held";
        EXPECT_TRUE(k.opening(*screen));
        EXPECT_TRUE(noticeShown()) << "the loading state shows";
        EXPECT_FALSE(k.shown(*screen));

        gate->open();
        waitForOpens();
        EXPECT_FALSE(k.opening(*screen));
        EXPECT_TRUE(k.shown(*screen)) << "the file shows once read";
        EXPECT_FALSE(noticeShown()) << "the loading state has gone";
        nav->popToRootViewController(false);
        driver.settle();
    }
}

TEST_F(Opening, BackWhileOpeningLeavesAtOnceAndStopsTheRead) {
    for (const Kind &k : kinds()) {
        SCOPED_TRACE(k.name);
        auto screen = k.make(*this);
        std::weak_ptr<ViewController> weak = screen;
        pushOpening(screen);
        screen.reset();
        ASSERT_TRUE(driver.back());
        driver.settle();
        EXPECT_EQ(nav->topViewController(), root.get()) << "Back answered while the read is held";
        // The held read is told to stop: it ends without the gate opening,
        // and its result never reaches the screen that has gone.
        ASSERT_TRUE(pumpUntil([] { return platform::Workers::shared().running() == 0; }));
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(FileOpening::underWay(), 0);
    }
    EXPECT_EQ(gate->stoppedKinds(), (std::vector<std::string>{"picture", "text", "pdf"}));
}

TEST_F(Opening, ANewerOpenStopsTheOlderWhichOpensAgainWhenItComesBack) {
    const auto all = kinds();
    const Kind &older = all[0], &newer = all[1];
    auto first = older.make(*this);
    pushOpening(first);
    auto second = newer.make(*this);
    pushOpening(second);
    // The older screen leaves its loading state at once; its worker is told
    // to stop and records that at the gate in its own time.
    EXPECT_FALSE(older.opening(*first));
    ASSERT_TRUE(pumpUntil([&] { return !gate->stoppedKinds().empty(); })) << "the older read ended, stopped";
    EXPECT_EQ(gate->stoppedKinds(), std::vector<std::string>{"picture"});
    EXPECT_FALSE(older.shown(*first));
    EXPECT_TRUE(newer.opening(*second));

    gate->open();
    waitForOpens();
    EXPECT_TRUE(newer.shown(*second));
    nav->popViewController(false);
    driver.settle();
    waitForOpens();
    EXPECT_TRUE(older.shown(*first)) << "read again on coming back into view";
}

// Edit on a text is presented at once with its loading state while the
// worker reads the file: Save is off and writes nothing, Cancel closes the
// editor and stops the read; once read, the text is there to edit and save.
TEST_F(Opening, TheEditorIsShownLoadingAndCancelAnswersWhileTheTextIsRead) {
    const std::string path = files.file("e.txt");
    write_file(path, "edit me\n");
    auto preview = TextFilePreviewController::create();
    preview->setTextFilePath(path);
    gate->open();
    push(preview);
    ASSERT_EQ(preview->textView()->text(), "edit me\n");
    auto editorOf = [&]() -> TextEditFileViewController * {
        auto *modal = dynamic_cast<NavigationController *>(preview->modalViewController());
        return modal ? dynamic_cast<TextEditFileViewController *>(modal->topViewController()) : nullptr;
    };
    auto tapEdit = [&] {
        const size_t before = gate->cameCount();
        ASSERT_TRUE(driver.tap("Edit"));
        ASSERT_TRUE(pumpUntil([&] { return gate->cameCount() > before; }));
    };

    useGate(std::make_shared<Gate>());
    tapEdit();
    TextEditFileViewController *editor = editorOf();
    ASSERT_NE(editor, nullptr) << "presented while the read is held";
    EXPECT_TRUE(editor->loading());
    EXPECT_TRUE(noticeShown()) << "the loading state shows";
    EXPECT_FALSE(editor->navigationItem.rightBarButtonItem.get()->enabled.get()) << "Save is off";
    EXPECT_FALSE(driver.tapIndex("e.txt", 1)) << "a tap on Save does nothing";
    EXPECT_FALSE(editor->pushSaveButton());
    EXPECT_EQ(read_file(path), "edit me\n");
    ASSERT_TRUE(driver.tapIndex("e.txt", 0)) << "Cancel";
    EXPECT_EQ(preview->modalViewController(), nullptr) << "Cancel answered while the read is held";
    ASSERT_TRUE(pumpUntil([&] { return !gate->stoppedKinds().empty(); })) << "the held read was told to stop";
    EXPECT_EQ(gate->stoppedKinds(), std::vector<std::string>{"edit"});
    gate->open();
    waitForOpens();
    EXPECT_EQ(read_file(path), "edit me\n");
    EXPECT_EQ(preview->textView()->text(), "edit me\n");

    useGate(std::make_shared<Gate>());
    tapEdit();
    editor = editorOf();
    ASSERT_NE(editor, nullptr);
    gate->open();
    waitForOpens();
    EXPECT_FALSE(editor->loading());
    EXPECT_FALSE(noticeShown()) << "the loading state has gone";
    EXPECT_EQ(editor->textView()->text(), "edit me\n");
    EXPECT_TRUE(editor->textView()->editable.get());
    ASSERT_TRUE(driver.edit("textView", 0, 0, "now "));
    ASSERT_TRUE(driver.tapIndex("e.txt", 1)) << "Save";
    EXPECT_EQ(read_file(path), "now edit me\n");
    EXPECT_EQ(preview->modalViewController(), nullptr);
}

// The older screen comes back into view before the result of its stopped
// read has come back: it must still read its file again, not wait for a
// result that will be dropped while its loading state stays up for good.
TEST_F(Opening, AnOlderScreenBackBeforeItsStoppedReadEndsOpensAgain) {
    const auto all = kinds();
    for (auto [o, n] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{2, 0}}) {
        const Kind &older = all[o], &newer = all[n];
        SCOPED_TRACE(std::string(older.name) + " then " + newer.name);
        auto held = std::make_shared<Gate>();
        held->holdStopped = true;
        useGate(held);
        auto first = older.make(*this);
        pushOpening(first);
        auto second = newer.make(*this);
        pushOpening(second);
        ASSERT_TRUE(pumpUntil([&] { return gate->stoppedKinds().size() == 1; }));
        nav->popViewController(false);
        driver.settle();
        EXPECT_EQ(nav->topViewController(), first.get());

        gate->letStoppedGo();
        gate->open();
        waitForOpens();
        EXPECT_TRUE(older.shown(*first)) << "read again on coming back into view";
        EXPECT_FALSE(noticeShown()) << "the loading state has gone";
        nav->popToRootViewController(false);
        driver.settle();
        first.reset();
        second.reset();
        ASSERT_TRUE(pumpUntil([] { return platform::Workers::shared().running() == 0; }));
    }
}

} // namespace

// Small screens built from the shared helper views, driven as a finger
// would: a text prompt, the waiting, progress and message alerts, the
// activity overlay with its frames and check mark, and the table rows.

#include "Classes/ActivityAlerts.h"
#include "Classes/AppScreens.h"
#include "Classes/AlertPrompt.h"
#include "Classes/CellViews.h"
#include "Classes/ScreenTestViewController.h"
#include "Classes/TarnwickActivityView.h"
#include "platform/core/Device.h"
#include "platform/core/Bundle.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "platform/ui/ViewController.h"

#include <cmath>
#include <gtest/gtest.h>

#include <thread>

using namespace platform::ui;
using namespace tarn;

namespace {

// Gives each test a hand-moved clock, a driver and a root controller of its own. The application
// and the main run loop are shared by the whole process, so SetUp and TearDown bring both back to
// a known state, and a test moves time on itself with the driver.
struct Screen : ::testing::Test {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    Driver driver;
    std::shared_ptr<ViewController> controller = std::make_shared<ViewController>();

    void SetUp() override {
        registerAppScreens();
        // With the manual clock in place, waits are exact: a test can stop at 499 ms, look, and
        // then pass the last millisecond.
        platform::RunLoop::main().setClock(clock);
        // The test's own thread becomes the main loop's thread. The worker tests rely on this:
        // what a std::thread hands over stays queued until the test lets the loop run.
        platform::RunLoop::main().adoptCurrentThread();
        Application::shared().reset();
        Application::shared().setRootViewController(controller);
    }
    void TearDown() override {
        // Runs far ahead so that timers and queued work left by the test fire now, not in the next
        // test, which shares this loop. It comes before the reset, while the test's screens are
        // still in place.
        platform::RunLoop::main().advance(10000);
        Application::shared().reset();
    }
};

// Records what a screen's alert callbacks hear.
struct Listener : AlertViewDelegate {
    std::vector<std::pair<int, int>> clicked, dismissed; // (tag, index)
    std::string typed;
    void alertView_clickedButtonAtIndex(AlertView &a, int i) override {
        clicked.emplace_back(a.tag, i);
        // The text is read during the click, because the prompt is gone afterwards. For an alert
        // of another kind the cast gives null and typed keeps its old value.
        if (auto *p = dynamic_cast<AlertPrompt *>(&a)) typed = p->enteredText();
    }
    // Kept apart from clicked, since an alert closed by code reports a dismissal without a click.
    void alertView_didDismissWithButtonIndex(AlertView &a, int i) override { dismissed.emplace_back(a.tag, i); }
};

} // namespace

TEST_F(Screen, TextPromptTakesTypedTextAndReportsTheButton) {
    auto listener = std::make_shared<Listener>();
    struct Row {
        int button;
        const char *typed;
    };
    // Button 1 is "OK" and 0 is "Cancel". The listener notes the text for both, so the cancelled
    // row expects its text too: telling the buttons apart is left to whoever hears the callback.
    const Row rows[] = {{1, "new name.txt"}, {0, "cancelled"}};
    for (auto &r : rows) {
        auto prompt = make<AlertPrompt>("Rename", "Enter a new name", listener, "Cancel", "OK");
        prompt->tag = 7;
        prompt->show();
        EXPECT_TRUE(prompt->textField()->isFirstResponder()) << "the field has the keyboard at once";
        EXPECT_EQ(prompt->translation, (Point{0, 130}));
        EXPECT_EQ(prompt->textField()->frame(), Rect(12, 43, 260, 26));
        EXPECT_EQ(prompt->buttonTitles(), (std::vector<std::string>{"Cancel", "OK"}));
        EXPECT_FALSE(driver.tap("Start")) << "the screen behind the alert cannot be touched";
        ASSERT_TRUE(driver.type("AlertPromptField", r.typed));
        ASSERT_TRUE(driver.alertButton(7, r.button));
        // One listener serves both rows and its lists keep growing, so only the last entry belongs
        // to this row.
        EXPECT_EQ(listener->clicked.back(), std::make_pair(7, r.button));
        EXPECT_EQ(listener->typed, r.typed);
        EXPECT_EQ(driver.alert(7), nullptr) << "the alert is gone";
    }
}

TEST_F(Screen, WaitingAndProgressAlertsCloseWithButtonZeroFromAWorker) {
    auto listener = std::make_shared<Listener>();
    // The same object serves both rows, so it must be able to open a second alert after its first
    // has closed.
    ActivityAlerts alerts(listener);
    struct Row {
        bool progress;
    };
    for (const Row r : {Row{false}, Row{true}}) {
        if (r.progress)
            alerts.createActivityProgressView("Zipping");
        else
            alerts.createActivityView("Unzipping");
        AlertView *a = Application::shared().topAlert();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->message, "Please wait...") << "the localized PleaseWait";
        // With no buttons the user has nothing to press; the alert stays until
        // dismissProgressAlert closes it.
        EXPECT_TRUE(a->buttonTitles().empty());
        if (r.progress) {
            ASSERT_TRUE(alerts.progressView);
            EXPECT_EQ(alerts.progressView->frame(), Rect(30, 80, 225, 90));
            EXPECT_EQ(alerts.progressView->style, ProgressStyle::Bar);
        } else {
            ASSERT_TRUE(alerts.activityView);
            EXPECT_EQ(alerts.activityView->frame(), Rect(121, 80, 37, 37));
            EXPECT_TRUE(alerts.activityView->animating);
        }
        // A worker reports progress and then closes the alert; both wait for
        // the main loop.
        std::thread worker([&] {
            // Both rows run the same two calls, so setProgress must also be harmless while the
            // spinner alert is up.
            alerts.setProgress(0.5);
            alerts.dismissProgressAlert();
        });
        // The main thread is blocked here and cannot run its loop, so the worker's calls must
        // queue their work and return; waiting for the main loop inside them would hang the test.
        // The join also makes it sound to read the alert's fields next.
        worker.join();
        EXPECT_NE(Application::shared().topAlert(), nullptr) << "nothing happens off the main thread";
        if (r.progress) {
            // The 0.5 is still queued, so the bar shows its starting value.
            EXPECT_EQ(alerts.progressView->progress, 0.0);
        }
        // Runs the queued work on this thread: first the progress, then the closing.
        driver.settle();
        EXPECT_EQ(Application::shared().topAlert(), nullptr);
        EXPECT_FALSE(alerts.progressAlert);
        // The dismissal reports index 0 although the alert has no button with that index, so a
        // delegate must not look up a title by it.
        EXPECT_EQ(listener->dismissed.back().second, 0);
    }
    EXPECT_TRUE(listener->clicked.empty()) << "a dismissal is not a click";
}

// Unzip, upload and send workers close their screen's alert; the user may
// leave the screen before the main loop runs what the worker handed over.
TEST_F(Screen, WorkerHandOffsToAScreenThatHasGoneTouchNothing) {
    struct Row {
        const char *what;
        bool progress, dismiss;
    };
    for (const Row r : {Row{"progress only", true, false}, Row{"close only", false, true},
                        Row{"progress then close", true, true}}) {
        SCOPED_TRACE(r.what);
        // Held by a unique_ptr so that the test can free it at a chosen moment, between the
        // worker's calls and the main loop's turn.
        auto screenAlerts = std::make_unique<ActivityAlerts>();
        screenAlerts->createActivityProgressView("Unzipping");
        std::thread worker([&] {
            if (r.progress) screenAlerts->setProgress(0.5);
            if (r.dismiss) screenAlerts->dismissProgressAlert();
        });
        // The worker uses screenAlerts by reference, so it must have finished before the object is
        // freed. What remains is only the work it queued.
        worker.join();
        screenAlerts.reset(); // the user left the screen
        driver.settle();       // must not reach the freed alerts
        // The "progress only" row never asks for its alert to close, so the application is cleared
        // before the next row. The reset also drops the root controller, which is why it is set
        // again.
        Application::shared().reset();
        Application::shared().setRootViewController(controller);
    }
}

TEST_F(Screen, MessageAlertsHaveOneOkButton) {
    auto listener = std::make_shared<Listener>();
    ActivityAlerts alerts(listener);
    alerts.debugView("The file could not be saved.", "Error");
    alertMessageView("Saved.", "Success");
    // Both alerts are up at this point, one over the other, and the texts of both count as
    // visible.
    auto texts = driver.visibleTexts();
    for (const char *t : {"Error", "The file could not be saved.", "Success", "Saved.", "OK"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;
    ASSERT_TRUE(driver.alertButton(0, 0)); // the top one: alertMessageView, no delegate
    EXPECT_TRUE(listener->clicked.empty());
    // Both alerts carry tag 0, and the driver takes the topmost match. With the first gone, the
    // same call now reaches the alert from debugView, whose click the listener does hear.
    ASSERT_TRUE(driver.alertButton(0, 0));
    EXPECT_EQ(listener->clicked, (std::vector<std::pair<int, int>>{{0, 0}}));
    EXPECT_TRUE(Application::shared().alerts().empty());
}

TEST_F(Screen, MessageOverlayBlocksTouchesAndShowsTheCheckMarkBeforeGoing) {
    int taps = 0;
    auto button = make<Button>(Rect(10, 10, 100, 40));
    button->title = "Start";
    button->action = [&](Button &) { ++taps; };
    controller->view()->addSubview(button);

    auto overlay = TarnwickActivityView::initWithString("Uploading");
    // The parts are placed against this size: the label leaves 10 on each side (10 + 220 + 10 =
    // 240), and the spinner's centre x of 120 is half the width.
    EXPECT_EQ(overlay->frame().size, (Size{240, 155}));
    EXPECT_EQ(overlay->label()->frame(), Rect(10, 71, 220, 60));
    EXPECT_EQ(overlay->indicator()->center(), (Point{120, 45}));
    overlay->showInView(*controller->view());
    overlay->showInView(*controller->view()); // shown twice: two levels of ignoring
    // The middle of a 320 by 480 view; the second showing has not moved it.
    EXPECT_EQ(overlay->center(), (Point{160, 240}));
    EXPECT_TRUE(overlay->indicator()->animating);
    EXPECT_FALSE(driver.tap("Start"));
    EXPECT_EQ(taps, 0);

    // Must be set before dismiss, which then works in two stages: it swaps the spinner for the
    // check mark and removes the overlay only after a delay.
    overlay->setIsShownCheckMark(true);
    overlay->dismiss();
    // Runs the work that is already due without using up the check mark's half second, which is
    // measured from here.
    driver.settle();
    ASSERT_TRUE(overlay->checkMark());
    EXPECT_EQ(overlay->checkMark()->image, "check.png");
    EXPECT_EQ(overlay->checkMark()->center(), (Point{120, 45}));
    EXPECT_EQ(overlay->indicator()->superview(), nullptr) << "the spinner made way for the check";
    EXPECT_NE(overlay->superview(), nullptr);

    driver.advance(499);
    EXPECT_NE(overlay->superview(), nullptr) << "the check stays 0.5 s";
    driver.advance(1);
    EXPECT_EQ(overlay->superview(), nullptr);
    EXPECT_TRUE(Application::shared().isIgnoringInteractionEvents()) << "touches come back in 0.05 s steps";
    // Two showings took two levels, and one dismiss gives back both, a level every 50 ms: 2 x 50 =
    // 100 ms.
    driver.advance(100);
    EXPECT_FALSE(Application::shared().isIgnoringInteractionEvents()) << "both levels are undone";
    EXPECT_TRUE(driver.tap("Start"));
    EXPECT_EQ(taps, 1);
}

TEST_F(Screen, ShakeBadgeCyclesItsFramesFourTimes) {
    auto badge = TarnwickActivityView::initWithImage();
    EXPECT_EQ(badge->frame().size, (Size{240, 159}));
    auto frames = badge->imageView();
    EXPECT_EQ(frames->frame().size, (Size{70, 64}));
    EXPECT_EQ(frames->center(), (Point{120, 75}));
    // Built from images, the overlay has an image view where the text form has a spinner.
    EXPECT_EQ(badge->indicator(), nullptr);
    badge->showInView(*controller->view());
    std::vector<std::string> seen;
    // Ten samples 100 ms apart cover 1000 ms. The animation takes 4 x 200 = 800 ms, so it has
    // stopped by the end of the loop.
    for (int i = 0; i < 10; ++i) {
        // Read before the clock moves, so sample i shows the frame at i x 100 ms: left at 0, right
        // at 100, left again at 200.
        seen.push_back(frames->currentImage());
        driver.advance(100);
    }
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
              (std::vector<std::string>{"Shake_L.png", "Shake_R.png", "Shake_L.png", "Shake_R.png"}));
    EXPECT_FALSE(frames->isAnimating()) << "four cycles of 0.2 s, then still";
    badge->dismiss();
    // Checked with no advance in between: this dismissal does not wait for the loop.
    EXPECT_EQ(badge->superview(), nullptr) << "without the check mark it goes at once";
    driver.advance(50);
    EXPECT_FALSE(Application::shared().isIgnoringInteractionEvents());
}

// The badge lies over its screen's view only: the bars answer while it
// shows, and a finger on the view, or on the badge, sends it away at once
// and still reaches what it was meant for. A gesture the page also reports
// without a finger (a scroll) leaves it.
TEST_F(Screen, ShakeBadgeCoversItsViewButNotTheBars) {
    struct Row {
        const char *name;
        // Returns whether the driver could carry out the gesture, which has to succeed in each
        // row, even where the badge lies over the target.
        std::function<bool(Driver &)> finger;
        // Not checked in the row that pops the screen, where the badge's view leaves together with
        // its screen.
        bool badgeGoes;
        int underTaps, barTaps;
        bool popped;
    };
    const Row rows[] = {
        {"Back", [](Driver &d) { return d.back(); }, false, 0, 0, true},
        {"the right bar button", [](Driver &d) { return d.tapIndex("Badge screen", 1); }, false, 0, 1, false},
        {"a tap on the view beneath", [](Driver &d) { return d.tap("Under"); }, true, 1, 0, false},
        {"a tap on the badge", [](Driver &d) { return d.tap("TarnwickActivityView"); }, true, 0, 0, false},
        {"a scroll beside it", [](Driver &d) { return d.scroll("beside", 0, 40); }, false, 0, 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Application::shared().reset();
        // A plain controller lies at the bottom of the stack, so that Back has a screen to return
        // to.
        auto nav = std::make_shared<NavigationController>(std::make_shared<ViewController>());
        Application::shared().setRootViewController(nav);
        auto screen = std::make_shared<ViewController>();
        screen->title = "Badge screen";
        int underTaps = 0, barTaps = 0;
        auto bar = std::make_shared<BarButtonItem>();
        bar->title = "Info";
        bar->action = [&] { ++barTaps; };
        screen->navigationItem.rightBarButtonItem = bar;
        nav->pushViewController(screen, false);
        auto under = make<Button>(Rect(10, 10, 100, 40));
        under->title = "Under";
        under->action = [&](Button &) { ++underTaps; };
        screen->view()->addSubview(under);
        auto beside = make<ScrollView>(Rect(10, 400, 300, 60));
        beside->accessibilityKey = "beside";
        // Content 600 high in a view 60 high leaves room for the 40 point scroll to be a real one.
        beside->setContentSize({300, 600});
        screen->view()->addSubview(beside);

        auto badge = TarnwickActivityView::initWithImage();
        badge->showInView(*screen->view());
        EXPECT_FALSE(Application::shared().isIgnoringInteractionEvents()) << "the app takes touches";
        // Puts the gesture in the middle of the badge's 800 ms animation, not at its first moment.
        driver.advance(100);
        EXPECT_TRUE(row.finger(driver));
        EXPECT_EQ(underTaps, row.underTaps);
        EXPECT_EQ(barTaps, row.barTaps);
        // The local shared_ptr keeps the screen alive after a pop, so comparing its address stays
        // valid.
        EXPECT_EQ(nav->topViewController() != screen.get(), row.popped);
        if (!row.popped) EXPECT_EQ(badge->superview() == nullptr, row.badgeGoes);
        driver.advance(1000);
        // Also runs in the rows where the finger has already removed the badge, so dismissing
        // twice must be harmless.
        badge->dismiss();
        EXPECT_EQ(badge->superview(), nullptr);
    }
}

// Sent away by a finger while a message overlay holds the app's touches,
// the badge leaves that hold as it was.
TEST_F(Screen, ShakeBadgeSentAwayLeavesAMessageOverlaysHold) {
    auto badge = TarnwickActivityView::initWithImage();
    badge->showInView(*controller->view());
    auto overlay = TarnwickActivityView::initWithString("Working");
    overlay->showInView(*controller->view());
    // The badge took no level of ignoring when it was shown, so it must not give one back here;
    // the level in force belongs to the overlay.
    badge->dismiss();
    // Ten times the 50 ms step in which touches come back, so a level wrongly released by the
    // badge would show by now.
    driver.advance(500);
    EXPECT_TRUE(Application::shared().isIgnoringInteractionEvents()) << "the overlay still holds touches";
    overlay->dismiss();
    driver.advance(100);
    EXPECT_FALSE(Application::shared().isIgnoringInteractionEvents());
}

// A row's title ends before its control, so that the control never lies
// over the title's end, and narrows its font where the room is short.
TEST_F(Screen, RowTitlesEndBeforeTheirControls) {
    struct Row {
        const char *what;
        double controlWidth; // 0: no control
        // The row's 300 less an 8 margin at either end, the control, and a gap of 8 before it. For
        // the switch that is 182: the title runs from 8 to 190, and the switch starts at 300 - 8 -
        // 94 = 198.
        double titleWidth;
    } rows[] = {
        {"a switch", 94, 300 - 8 - 94 - 8 - 8},
        {"a picker button", 120, 300 - 8 - 120 - 8 - 8},
        {"no control: the whole row", 0, 300},
    };
    for (const auto &r : rows) {
        auto display = make<DisplayCell>(Rect(0, 0, 300, 50), kDisplayCell_ID);
        if (r.controlWidth > 0) display->setView(make<Button>(Rect(0, 0, r.controlWidth, 30)));
        display->layoutIfNeeded();
        const Rect title = display->nameLabel()->frame();
        EXPECT_EQ(title, Rect(8, 12, r.titleWidth, 25)) << r.what;
        // States the rule itself, apart from the exact frame above: at least 8 points stay free
        // between title and control.
        if (display->view()) EXPECT_LE(title.x() + title.width() + 8, display->view()->frame().x()) << r.what;
        EXPECT_TRUE(display->nameLabel()->adjustsFontSizeToFitWidth) << r.what;
        EXPECT_EQ(display->nameLabel()->minimumFontSize, 12) << r.what;
    }

    // The caption is as high as its field and centred on it; it narrows no
    // further than 12 points, and a caption that would not fit before the
    // field even so pushes the field on.
    struct FieldRow {
        const char *what;
        // The x asked for the field; fieldX is where it ends up. They differ only where the
        // caption needs more room than the offset leaves.
        int leftOffset;
        const char *caption;
        // The caption starts at 8 and stops 4 before the field, so offset 100 leaves 88. Offset
        // 140 would leave 128, but a short caption is held to 100. Offset 6 would give -6, which
        // becomes 0.
        double captionWidth;
        // A long caption pushes the field to 8 + its width at 12 points + 4, but no further than
        // half the row: 150, which leaves the caption 138.
        double fieldX;
    } fieldRows[] = {
        {"the usual offset: the caption stops short of the field", 100, "Password", 100 - 8 - 4, 100},
        {"a wide offset: the caption keeps its 100 points", 140, "Password", 100, 140},
        {"a field at the row's start: no room for a caption", 6, "Password", 0, 6},
        {"a caption too wide at 12 points: the field moves on", 100, "E-mail address",
         std::ceil(estimatedTextWidth("E-mail address", Font::boldSystem(12))),
         8 + std::ceil(estimatedTextWidth("E-mail address", Font::boldSystem(12))) + 4},
        {"a caption wider than half the row: the field keeps half", 100, "A caption that goes on and on and on", 150 - 8 - 4,
         150},
        {"a wide offset given for a long caption: the caption takes the width it needs", 130, "E-mail address",
         std::ceil(estimatedTextWidth("E-mail address", Font::boldSystem(12))), 130},
    };
    for (const auto &r : fieldRows) {
        auto cell = make<CellTextField>(Rect(0, 0, 300, 44), kCellTextField_ID);
        cell->setLeftOffset(r.leftOffset);
        cell->setLabelText(r.caption);
        cell->setView(make<TextField>());
        cell->layoutIfNeeded();
        EXPECT_EQ(cell->label()->frame(), Rect(8, 8, r.captionWidth, 30)) << r.what;
        // Whatever x the field ends up with, it runs on to the row's right edge, so pushing it
        // along makes it narrower.
        EXPECT_EQ(cell->view()->frame(), Rect(r.fieldX, 8, 300 - r.fieldX, 30)) << r.what;
        EXPECT_TRUE(cell->label()->adjustsFontSizeToFitWidth) << r.what;
        EXPECT_EQ(cell->label()->minimumFontSize, 12) << r.what;
    }
    // Wider than the page draws it, never narrower: the page's fallback
    // face sets "E-mail address" 100 px wide in bold 12 px.
    EXPECT_GE(estimatedTextWidth("E-mail address", Font::boldSystem(12)), 100);
}

TEST_F(Screen, RowsLayOutTheirControls) {
    auto display = make<DisplayCell>(Rect(0, 0, 300, 44), kDisplayCell_ID);
    auto first = make<Switch>(Rect(0, 0, 94, 27));
    auto second = make<Switch>(Rect(0, 0, 94, 27));
    display->setView(first);
    // A row holds one control: setting the second takes the first out of the view tree.
    display->setView(second);
    EXPECT_EQ(first->superview(), nullptr) << "the first control left the row";
    EXPECT_EQ(second->superview(), display->contentView().get());
    // The control keeps its own size and is set 8 from the right edge, at x = 300 - 8 - 94 = 198.
    EXPECT_EQ(second->frame(), Rect(300 - 8 - 94, 9, 94, 27));
    // Rows are reused with the screen's own controls: the switch handed to
    // another row stays there when its first row takes a new control.
    auto other = make<DisplayCell>(Rect(0, 0, 300, 44), kDisplayCell_ID);
    other->setView(second);
    display->setView(first);
    EXPECT_EQ(second->superview(), other->contentView().get()) << "still in the row it went to";
    EXPECT_EQ(first->superview(), display->contentView().get());
    auto pages = make<PageControl>(Rect(0, 0, 20, 36));
    display->setView(pages);
    // The width of 20 it was made with is replaced, while its height of 36 is kept and centred:
    // (44 - 36) / 2 = 4.
    EXPECT_EQ(pages->frame(), Rect(300 - 8 - 160, 4, 160, 36)) << "a page control is 160 wide";

    auto source = make<SourceCell>(Rect(0, 0, 300, 60), kSourceCell_ID);
    source->setOffset(20);
    source->layoutIfNeeded();
    // The offset is added to the left margin, 8 + 20 = 28, and taken from the width, 264, so the
    // label still ends 8 before the right edge at 292.
    EXPECT_EQ(source->sourceLabel()->frame(), Rect(28, 0, 300 - 16 - 20, 60));
    EXPECT_EQ(source->sourceLabel()->numberOfLines, 5);

    auto textRow = make<CellTextView>(Rect(0, 0, 300, 100), kCellTextView_ID);
    textRow->setView(make<TextView>());
    // Inset by 8 on all four sides: 300 - 16 = 284 and 100 - 16 = 84. The picture below has no
    // inset and fills its row.
    EXPECT_EQ(textRow->view()->frame(), Rect(8, 8, 284, 84));

    auto image = make<ImageCell>(Rect(0, 0, 300, 80), kImageCell_ID);
    EXPECT_EQ(image->imageView()->frame(), Rect(0, 0, 300, 80));
    EXPECT_EQ(image->selectionStyle, CellSelectionStyle::Blue) << "only the picture row can be selected";
    EXPECT_EQ(display->selectionStyle, CellSelectionStyle::None);
}

TEST_F(Screen, TextRowsAskTheirDelegateBeforeAndAfterEditing) {
    struct Row {
        const char *what;
        // Whether the delegate sets cellShouldBeginEditing at all. When it does not, allow is
        // ignored and editing goes ahead, as the first row shows: allow is false, yet it edits.
        bool answersBegin;
        bool allow;
        bool answersEnd;
        bool edits;
        // The refusing delegate listens for the end as well but hears nothing, because an edit
        // that never began does not end.
        int endCalls;
    };
    const Row rows[] = {
        {"a delegate that answers neither edits normally", false, false, false, true, 0},
        {"a delegate that refuses", true, false, true, false, 0},
        {"a delegate that allows and hears the end", true, true, true, true, 1},
    };
    for (auto &r : rows) {
        auto cell = make<CellTextField>(Rect(0, 0, 300, 44), kCellTextField_ID);
        auto field = make<TextField>();
        field->accessibilityKey = "name";
        cell->setView(field);
        cell->setLabelText("Name");
        // No offset was set, so this is the default: the field starts at 100 and takes the
        // remaining 200.
        EXPECT_EQ(field->frame(), Rect(100, 8, 200, 30));
        auto d = std::make_shared<EditableTableViewCellDelegate>();
        int ends = 0;
        if (r.answersBegin) d->cellShouldBeginEditing = [&](EditableTableViewCell &) { return r.allow; };
        if (r.answersEnd) d->cellDidEndEditing = [&](EditableTableViewCell &) { ++ends; };
        cell->delegate = d;
        controller->view()->addSubview(cell);
        EXPECT_EQ(driver.type("name", "typed"), r.edits) << r.what;
        EXPECT_EQ(cell->isInlineEditing, r.edits) << r.what;
        if (r.edits) {
            // Return gives up the keyboard, and that ends the edit: the row's flag is cleared and
            // the delegate's end callback runs once.
            EXPECT_TRUE(driver.pressReturn("name"));
            EXPECT_FALSE(field->isFirstResponder()) << r.what;
            EXPECT_FALSE(cell->isInlineEditing) << r.what;
        }
        EXPECT_EQ(ends, r.endCalls) << r.what;
        // The next row's field has the same key, "name", so this one must leave the view for the
        // driver to find the right field.
        cell->removeFromSuperview();
    }
}

TEST_F(Screen, ActionSheetReportsTheButtonTheFingerChose) {
    struct SheetListener : ActionSheetDelegate {
        std::vector<int> chosen;
        void actionSheet_clickedButtonAtIndex(ActionSheet &, int i) override { chosen.push_back(i); }
    };
    auto listener = std::make_shared<SheetListener>();
    auto sheet = make<ActionSheet>("Do you want to refresh the song list?", listener, "Cancel", "",
                                   std::vector<std::string>{"OK"});
    sheet->tag = 3;
    // The cancel title is passed first but placed last, so its index depends on how many other
    // buttons there are: one here, hence 1.
    EXPECT_EQ(sheet->buttonTitles(), (std::vector<std::string>{"OK", "Cancel"}));
    EXPECT_EQ(sheet->cancelButtonIndex(), 1);
    sheet->show();
    // An index past the end is refused and leaves the sheet open, which the next tap depends on.
    EXPECT_FALSE(driver.alertButton(3, 2)) << "no third button";
    ASSERT_TRUE(driver.alertButton(3, 0));
    EXPECT_EQ(listener->chosen, (std::vector<int>{0}));
    EXPECT_EQ(driver.sheet(3), nullptr);
}

TEST_F(Screen, TestScreenAnswersAFingerOnEachHelper) {
    for (auto idiom : {platform::Idiom::Phone, platform::Idiom::Tablet}) {
        // Set before the reset and before the screen is made, so that the window and the layout
        // are built for this idiom: 768 wide on the tablet, 320 on the phone.
        platform::Device::current().setIdiom(idiom);
        Application::shared().reset();
        auto screen = ScreenTestViewController::create();
        Application::shared().setRootViewController(screen);
        // A plain pointer into the screen's views; it holds as long as this screen stays the root,
        // which is until the next pass.
        auto *result = driver.findAs<Label>("result");
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(Application::shared().window()->frame().width(), idiom == platform::Idiom::Tablet ? 768 : 320);

        ASSERT_TRUE(driver.tap("Prompt"));
        ASSERT_TRUE(driver.type("AlertPromptField", "notes.txt"));
        ASSERT_TRUE(driver.alertButton(ScreenTestViewController::kPromptTag, 1));
        EXPECT_EQ(result->text, "Entered: notes.txt");

        ASSERT_TRUE(driver.tap("Progress"));
        ASSERT_NE(Application::shared().topAlert(), nullptr);
        driver.advance(1500);
        EXPECT_EQ(Application::shared().topAlert(), nullptr) << "the progress alert closes itself";

        ASSERT_TRUE(driver.toggle("switch"));
        EXPECT_EQ(result->text, "Switch on");

        driver.shake();
        // Exactly one on both passes, so the reset at the top of the loop also clears this count.
        EXPECT_EQ(Application::shared().vibrations(), 1);
        EXPECT_NE(driver.find("TarnwickActivityView"), nullptr) << "a shake shows the badge";
        // Long enough for the badge to run its frames and leave by itself; no finger touches it
        // here.
        driver.advance(1100);
        EXPECT_EQ(driver.find("TarnwickActivityView"), nullptr);
        EXPECT_FALSE(Application::shared().isIgnoringInteractionEvents());
    }
    // The device is shared by the whole process and SetUp does not set the idiom, so the tests
    // that follow count on finding the phone.
    platform::Device::current().setIdiom(platform::Idiom::Phone);
}

TEST(ResizeImage, OtherAspectRatiosAreDistortedToFill) {
    platform::media::Image img;
    img.width = 2;
    img.height = 1;
    img.rgba = {255, 0, 0, 255, 0, 0, 255, 255}; // red | blue
    // The width stays at 2 and the height grows fourfold, so the picture is stretched to fill,
    // with no border and no cropping: each column keeps its one colour over all four rows.
    auto tall = imageWithImage_scaledToSize(img, 2, 4);
    ASSERT_EQ(tall.width, 2);
    ASSERT_EQ(tall.height, 4);
    for (int y = 0; y < 4; ++y) {
        // A pixel is packed with red in the highest byte and alpha in the lowest, so opaque red is
        // FF 00 00 FF and opaque blue is 00 00 FF FF.
        EXPECT_EQ(tall.pixel(0, y), 0xFF0000FFu) << y;
        EXPECT_EQ(tall.pixel(1, y), 0x0000FFFFu) << y;
    }
    auto back = platform::media::Image::fromPngBytes(tall.pngBytes().value());
    ASSERT_TRUE(back.has_value());
    // PNG is lossless, so the bytes must come back exactly and not merely close.
    EXPECT_EQ(back->rgba, tall.rgba);
    EXPECT_FALSE(platform::media::Image::fromPngBytes("not a png").has_value());
}

// The one table is all a screen needs: every screen in it loads its layout on
// both idioms (the twin on a tablet when it has one) and builds its view.
TEST_F(Screen, EveryScreenInTheTableLoadsOnPhoneAndTablet) {
    struct Row {
        platform::Idiom idiom;
        const char *what;
    };
    for (const Row r : {Row{platform::Idiom::Phone, "phone"}, Row{platform::Idiom::Tablet, "tablet"}}) {
        platform::Device::current().setIdiom(r.idiom);
        for (const auto &s : appScreens()) {
            SCOPED_TRACE(std::string(s.name) + " on " + r.what);
            // The "-iPad" name is expected only when both hold: the device is a tablet and the
            // table says the screen has a twin. A screen without one uses its plain name on both
            // idioms.
            const std::string expected =
                r.idiom == platform::Idiom::Tablet && s.tablet ? std::string(s.name) + "-iPad" : s.name;
            EXPECT_EQ(layoutNameForDevice(s.name), expected);
            EXPECT_NE(loadLayout(s.name, {0, 0, 320, 480}), nullptr);
            auto screen = makeScreen(s.name);
            ASSERT_NE(screen, nullptr);
            EXPECT_NE(screen->view(), nullptr);
        }
    }
    platform::Device::current().setIdiom(platform::Idiom::Phone);
    // An unknown name gives null, so a caller with a name from elsewhere has to check the result.
    EXPECT_EQ(makeScreen("NoSuchScreen"), nullptr);
}

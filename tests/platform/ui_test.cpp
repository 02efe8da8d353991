// The interface object model: navigation with its appear and disappear
// calls, modal screens, layouts and their tablet twins, animations on the
// run loop's clock, tables asked through their data source.

#include "platform/core/Device.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "platform/ui/Layout.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

#include <gtest/gtest.h>

using namespace platform::ui;

namespace {

// Several screens write to one log, so a test can compare the order of calls between screens and
// not only within one.
struct Logged : ViewController {
    std::vector<std::string> *log;
    std::string name;
    Logged(std::vector<std::string> *l, std::string n) : log(l), name(std::move(n)) {}
    void viewDidLoad() override { log->push_back(name + ".load"); }
    void viewWillAppear(bool) override { log->push_back(name + ".willAppear"); }
    void viewDidAppear(bool) override { log->push_back(name + ".didAppear"); }
    void viewWillDisappear(bool) override { log->push_back(name + ".willDisappear"); }
    void viewDidDisappear(bool) override { log->push_back(name + ".didDisappear"); }
};

struct UiTest : ::testing::Test {
    // This clock stands still until a test advances the loop, so timed work finishes at an exact,
    // repeatable moment.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    void SetUp() override {
        platform::RunLoop::main().setClock(clock);
        platform::RunLoop::main().adoptCurrentThread();
        Application::shared().reset();
    }
    // The application and the device are shared by the process. Without this, a test that switched
    // to a tablet would change the layouts and sheets of the next one.
    void TearDown() override {
        Application::shared().reset();
        platform::Device::current().setIdiom(platform::Idiom::Phone);
    }
};

} // namespace

TEST_F(UiTest, NavigationCallsAppearAndDisappearInOrderAndRecordsTransitions) {
    std::vector<std::string> log;
    auto root = std::make_shared<Logged>(&log, "root");
    auto nav = std::make_shared<NavigationController>(root);
    Application::shared().setRootViewController(nav);
    auto detail = std::make_shared<Logged>(&log, "detail");
    // Installing the root has already logged its own load and appear calls; they are dropped so
    // that the list holds the push alone.
    log.clear();
    nav->pushViewController(detail, true);
    // The pushed screen's view is loaded only now, once the old screen has been told it will go.
    // Both will calls come before both did calls, with the leaving screen first each time.
    EXPECT_EQ(log, (std::vector<std::string>{"root.willDisappear", "detail.load", "detail.willAppear",
                                             "root.didDisappear", "detail.didAppear"}));
    EXPECT_EQ(nav->lastTransition().kind, Transition::Push);
    EXPECT_TRUE(nav->lastTransition().animated);
    EXPECT_EQ(Application::shared().topViewController(), detail.get());
    EXPECT_EQ(detail->navigationController(), nav.get());
    EXPECT_TRUE(detail->view()->isDescendantOf(Application::shared().window().get()));

    log.clear();
    EXPECT_EQ(nav->popViewController(false), detail);
    // There is no load this time: the root kept its view while it was covered.
    EXPECT_EQ(log, (std::vector<std::string>{"detail.willDisappear", "root.willAppear", "detail.didDisappear",
                                             "root.didAppear"}));
    EXPECT_FALSE(nav->lastTransition().animated);
    // With one screen left there is nothing to pop, so the call returns null and leaves the stack
    // alone.
    EXPECT_EQ(nav->popViewController(true), nullptr) << "the root stays";
    EXPECT_FALSE(detail->view()->isDescendantOf(Application::shared().window().get()));

    nav->pushViewController(std::make_shared<Logged>(&log, "a"), false);
    nav->pushViewController(std::make_shared<Logged>(&log, "b"), false);
    // The stack holds root, a and b at this point, so two screens go in one call.
    nav->popToRootViewController(true);
    EXPECT_EQ(nav->viewControllers().size(), 1u);
    EXPECT_EQ(nav->lastTransition().kind, Transition::PopToRoot);
}

// A root that routes on by pushing a screen whenever it comes into view.
struct Routing : Logged {
    // While this is null the root pushes nothing, so a test can install it first and choose the
    // moment from which it routes.
    std::shared_ptr<Logged> next;
    using Logged::Logged;
    // The push happens inside the navigation controller's own transition. The test for being on
    // top holds only if the stack has been cut back before this call is made.
    void viewWillAppear(bool animated) override {
        Logged::viewWillAppear(animated);
        if (next && navigationController() && navigationController()->topViewController() == this)
            navigationController()->pushViewController(next, false);
    }
};

TEST_F(UiTest, PopToRootIsOneStepAndKeepsWhatTheRootPushesAsItAppears) {
    std::vector<std::string> log;
    auto root = std::make_shared<Logged>(&log, "root");
    auto nav = std::make_shared<NavigationController>(root);
    Application::shared().setRootViewController(nav);
    auto a = std::make_shared<Logged>(&log, "a"), b = std::make_shared<Logged>(&log, "b");
    nav->pushViewController(a, false);
    nav->pushViewController(b, false);
    log.clear();
    nav->popToRootViewController(true);
    EXPECT_EQ(log, (std::vector<std::string>{"b.willDisappear", "root.willAppear", "b.didDisappear", "root.didAppear"}))
        << "the screen in between neither appears nor disappears";
    // Both removed screens lose their link to the navigation controller, even a, which received no
    // call on the way.
    EXPECT_EQ(a->navigationController(), nullptr);
    EXPECT_EQ(b->navigationController(), nullptr);
    EXPECT_EQ(nav->lastTransition().kind, Transition::PopToRoot);

    auto routing = std::make_shared<Routing>(&log, "routing");
    auto routed = std::make_shared<NavigationController>(routing);
    Application::shared().setRootViewController(routed);
    // Set only after the root has appeared once, so the push is caused by the return to it and not
    // by the installation.
    routing->next = std::make_shared<Logged>(&log, "main");
    routed->pushViewController(std::make_shared<Logged>(&log, "signup"), false);
    ASSERT_EQ(routed->viewControllers().size(), 2u);
    // The stack goes from routing and signup to routing alone, and then routing pushes main while
    // the pop is still under way. It must end as routing and main, so nothing may trim the stack
    // after the appear call.
    routed->popToRootViewController(true);
    ASSERT_EQ(routed->viewControllers().size(), 2u) << "the routed screen stays on top";
    EXPECT_EQ(routed->topViewController(), routing->next.get());
}

TEST_F(UiTest, ModalScreensCoverTheirPresenterUntilDismissed) {
    std::vector<std::string> log;
    auto root = std::make_shared<Logged>(&log, "root");
    Application::shared().setRootViewController(root);
    auto modal = std::make_shared<Logged>(&log, "modal");
    root->presentModalViewController(modal, true, ModalTransition::FlipHorizontal);
    EXPECT_EQ(Application::shared().topViewController(), modal.get());
    EXPECT_EQ(modal->presentingViewController(), root.get());
    EXPECT_EQ(modal->modalTransition, ModalTransition::FlipHorizontal);
    auto button = make<Button>(Rect(0, 0, 10, 10));
    button->title = "Behind";
    // The button joins the presenter's view while the modal is already up, so the driver has to
    // judge what is covered at the moment it searches.
    root->view()->addSubview(button);
    Driver driver;
    EXPECT_EQ(driver.find("Behind"), nullptr) << "the presenter's controls are covered";
    modal->dismissModalViewController(true); // asked of the presented one
    EXPECT_EQ(Application::shared().topViewController(), root.get());
    // The modal's last call is also the last in the log: nothing is logged for the root after it.
    EXPECT_EQ(log.back(), "modal.didDisappear");
    EXPECT_NE(driver.find("Behind"), nullptr);
}

TEST_F(UiTest, LayoutsPickTheirTabletTwinByIdiom) {
    // The key set by each builder shows which one ran. Callers ask for the plain name only, and
    // the tablet builder is registered under that name with a suffix.
    registerLayout("TwinScreen", [](const Rect &f) {
        auto v = make<View>(f);
        v->accessibilityKey = "phone";
        return v;
    });
    registerLayout("TwinScreen-iPad", [](const Rect &f) {
        auto v = make<View>(f);
        v->accessibilityKey = "tablet";
        return v;
    });
    registerLayout("PhoneOnly", [](const Rect &f) {
        auto v = make<View>(f);
        v->accessibilityKey = "phone";
        return v;
    });
    struct Row {
        platform::Idiom idiom;
        const char *name;
        const char *key;
    };
    // The last row is the fallback: a tablet gets the phone layout when no twin is registered.
    const Row rows[] = {{platform::Idiom::Phone, "TwinScreen", "phone"},
                        {platform::Idiom::Tablet, "TwinScreen", "tablet"},
                        {platform::Idiom::Tablet, "PhoneOnly", "phone"}};
    for (auto &r : rows) {
        platform::Device::current().setIdiom(r.idiom);
        auto v = loadLayout(r.name, {0, 0, 100, 100});
        ASSERT_TRUE(v) << r.name;
        EXPECT_EQ(v->accessibilityKey, r.key) << r.name;
    }
    // An unknown name gives null rather than an empty view, so the caller has to check.
    EXPECT_EQ(loadLayout("NoSuchLayout", {0, 0, 1, 1}), nullptr);
}

TEST_F(UiTest, AnimationsApplyAtOnceAndCompleteWhenTheClockPassesTheirEnd) {
    auto v = make<View>(Rect(0, 0, 10, 10));
    bool done = false;
    animate(0.3, [&] { v->alpha = 0; }, [&] { done = true; });
    // The property has its final value as soon as animate() returns, before the clock has moved.
    // Only the completion waits.
    EXPECT_EQ(v->alpha, 0.0);
    // 0.3 seconds are 300 ms: at 299 the completion is still pending, and one more millisecond
    // reaches the end, which counts as done.
    platform::RunLoop::main().advance(299);
    EXPECT_FALSE(done);
    platform::RunLoop::main().advance(1);
    EXPECT_TRUE(done);
}

TEST_F(UiTest, TablesAskTheirDataSourceAndReportSelections) {
    // One object serves as data source and delegate, so the rows shown and the selections reported
    // come from the same place.
    struct Source : TableDataSource, TableDelegate {
        std::vector<std::string> rows{"Music", "Photos", "Movies"};
        std::vector<int> selected;
        int numberOfRows(TableView &, int) override { return static_cast<int>(rows.size()); }
        std::shared_ptr<TableViewCell> cellForRow(TableView &t, IndexPath p) override {
            // The table may have no spare cell, so null has to be handled by making one. The text
            // is set in either case, because a reused cell still carries that of its former row.
            auto cell = t.dequeueReusableCell("row");
            if (!cell) cell = make<TableViewCell>(Rect(0, 0, 320, 44), "row");
            cell->textLabel().text = rows[p.row];
            return cell;
        }
        bool canEditRow(TableView &, IndexPath) override { return true; }
        // The source must remove the row from its own data, since the table takes its row count
        // from numberOfRows.
        void commitDelete(TableView &, IndexPath p) override { rows.erase(rows.begin() + p.row); }
        void didSelectRow(TableView &, IndexPath p) override { selected.push_back(p.row); }
    };
    auto source = std::make_shared<Source>();
    auto controller = std::make_shared<ViewController>();
    Application::shared().setRootViewController(controller);
    auto table = make<TableView>(Rect(0, 0, 320, 400));
    table->dataSource = source;
    table->delegate = source;
    controller->view()->addSubview(table);
    // The table reads its rows from the source, so the source has to be set before this call.
    table->reloadData();
    Driver driver;
    EXPECT_TRUE(driver.selectRow("Photos"));
    EXPECT_EQ(source->selected, (std::vector<int>{1}));
    EXPECT_TRUE(table->cellAt({0, 1})->isSelected());
    table->deleteRow({0, 0});
    EXPECT_EQ(table->indexPaths().size(), 2u);
    // With Music gone, Photos moves up from row 1 to row 0.
    EXPECT_EQ(table->cellAt({0, 0})->textLabel().text, "Photos");
    EXPECT_FALSE(driver.selectRow("Music")) << "a deleted row is gone";
}

namespace {
struct Turning : ViewController {
    std::vector<std::string> *log;
    // This decides both the answer about turning and the name in the log, so a root that turns is
    // logged as modal too.
    bool turns;
    Turning(std::vector<std::string> *l, bool t) : log(l), turns(t) {}
    bool shouldAutorotate() override { return turns; }
    void willRotateToInterfaceOrientation(Orientation o) override {
        log->push_back(std::string(turns ? "modal" : "root") + (isLandscape(o) ? ".willLandscape" : ".willPortrait"));
    }
};
} // namespace

// A modal screen that turns with the device is dismissed in landscape: the
// screen under it, which stays upright, gets the window back upright.
TEST_F(UiTest, DismissingATurnedModalTurnsBackForAnUprightPresenter) {
    struct Row {
        bool rootTurns;
        Orientation after;
        const char *why;
    };
    const Row rows[] = {{false, Orientation::Portrait, "the root stays upright"},
                        {true, Orientation::LandscapeLeft, "the root turns too: nothing to undo"}};
    for (auto &r : rows) {
        // The row before may have left the window turned and a modal in place, so each row starts
        // afresh.
        Application::shared().reset();
        std::vector<std::string> log;
        auto root = std::make_shared<Turning>(&log, r.rootTurns);
        Application::shared().setRootViewController(root);
        root->presentModalViewController(std::make_shared<Turning>(&log, true), false);
        // The modal on top agrees to turn, which is enough for the window to turn even when the
        // root under it would refuse.
        ASSERT_TRUE(Application::shared().rotate(Orientation::LandscapeLeft)) << r.why;
        root->dismissModalViewController(false);
        EXPECT_EQ(Application::shared().orientation(), r.after) << r.why;
        const Rect w = Application::shared().window()->frame();
        // The window's size has to agree with the orientation: wider than tall exactly when it is
        // landscape.
        EXPECT_EQ(w.width() > w.height(), isLandscape(r.after)) << r.why;
        // Only a root that stays upright is turned back, so only then must its call for portrait
        // be the last entry.
        if (!r.rootTurns) {
            EXPECT_EQ(log.back(), "root.willPortrait") << r.why;
        }
    }
}

// A popover made shorter because a turned screen left it no room takes its
// own height again when the screen turns back and there is room for it.
TEST_F(UiTest, APopoverShortenedForATurnedScreenTakesItsHeightBackUpright) {
    platform::Device::current().setIdiom(platform::Idiom::Tablet);
    std::vector<std::string> log;
    auto root = std::make_shared<Turning>(&log, true);
    Application::shared().setRootViewController(root);
    ASSERT_TRUE(Application::shared().rotate(Orientation::LandscapeLeft));
    auto pop = std::make_shared<PopoverController>(std::make_shared<ViewController>());
    // This is the height asked for, and frame() gives the height granted. The request has to
    // survive the shortening, or the popover would have no 600 to return to once upright.
    pop->contentSize = {320, 600};
    pop->presentFromRect(Rect(100, 300, 40, 40), *root->view(), false);
    ASSERT_LT(pop->frame().height(), 600) << "no room for it turned";
    ASSERT_TRUE(Application::shared().rotate(Orientation::Portrait));
    EXPECT_EQ(pop->frame().height(), 600) << "room for it upright";
    // The second turn shows that regaining the full height did not switch off the fitting to the
    // screen.
    ASSERT_TRUE(Application::shared().rotate(Orientation::LandscapeLeft));
    EXPECT_LT(pop->frame().height(), 600) << "shortened again turned";
    pop->dismiss(false);
}

// A screen laid out on the whole window and then fitted under a navigation
// bar, or turned, keeps each view where its autoresizing mask says: a
// button at the bottom stays on the screen.
TEST_F(UiTest, SubviewsFollowTheirSuperviewsSizeByTheirMasks) {
    struct Row {
        // The parent grows by 160 across and shrinks by 204 down. With one flexible part on an
        // axis, that part takes the whole change: x goes from 230 to 390 and y from 440 to 236.
        // With several, they share it in proportion to their sizes: 6, 71 and the 243 on the right
        // grow by half, to 9, 106.5 and 364.5. An axis with no flag keeps its position and size.
        unsigned mask;
        Rect before, after;
        const char *why;
    };
    // In a 320 x 480 view that becomes 480 x 276.
    const Row rows[] = {
        {AutoresizingNone, {230, 440, 80, 36}, {230, 440, 80, 36}, "no mask: the frame is kept"},
        {FlexibleLeftMargin | FlexibleTopMargin, {230, 440, 80, 36}, {390, 236, 80, 36}, "kept to the bottom right"},
        {FlexibleWidth | FlexibleHeight, {0, 0, 320, 436}, {0, 0, 480, 232}, "the margins kept, the size follows"},
        {FlexibleWidth | FlexibleTopMargin, {0, 436, 320, 44}, {0, 232, 480, 44}, "a bottom bar"},
        {FlexibleLeftMargin | FlexibleRightMargin, {40, 6, 240, 84}, {120, 6, 240, 84}, "centred across"},
        {FlexibleLeftMargin | FlexibleWidth | FlexibleRightMargin, {6, 0, 71, 40}, {9, 0, 106.5, 40},
         "a quarter of the width stays a quarter"},
    };
    for (auto &r : rows) {
        auto parent = make<View>(Rect(0, 0, 320, 480));
        auto child = make<View>(r.before);
        child->autoresizingMask = r.mask;
        parent->addSubview(child);
        // The parent moves down by 44 as well, which must not show in the child: its frame is
        // measured within the parent, so only the change of size counts.
        parent->setFrame({0, 44, 480, 276});
        const Rect got = child->frame();
        EXPECT_DOUBLE_EQ(got.x(), r.after.x()) << r.why;
        EXPECT_DOUBLE_EQ(got.y(), r.after.y()) << r.why;
        EXPECT_DOUBLE_EQ(got.width(), r.after.width()) << r.why;
        EXPECT_DOUBLE_EQ(got.height(), r.after.height()) << r.why;
    }
}

// A sheet shown from a bar button: on a tablet a tap beside it closes it
// (as its Cancel button when it has one); on a phone it always has a Cancel
// button and a tap beside it does nothing.
TEST_F(UiTest, ASheetFromABarButtonClosesOnATapBesideItOnATabletAndHasCancelOnAPhone) {
    struct Clicks : ActionSheetDelegate {
        std::vector<int> got;
        void actionSheet_clickedButtonAtIndex(ActionSheet &, int index) override { got.push_back(index); }
    };
    struct Row {
        platform::Idiom idiom;
        const char *cancel;
        // Used twice: as the driver's answer about the tap, and as whether the sheet is gone
        // afterwards.
        bool closesOutside;
        std::vector<std::string> buttons;
        // This is -1 when the sheet has no Cancel button; otherwise the button comes last, at
        // index 2 after One and Two.
        int cancelIndex;
        std::vector<int> reported; // by the tap beside it
        const char *why;
    };
    const Row rows[] = {
        {platform::Idiom::Tablet, "", true, {"One", "Two"}, -1, {}, "tablet, no Cancel: closed, nothing chosen"},
        {platform::Idiom::Tablet, "Cancel", true, {"One", "Two", "Cancel"}, 2, {2}, "tablet: as its Cancel"},
        {platform::Idiom::Phone, "", false, {"One", "Two", "Cancel"}, 2, {}, "phone: a Cancel is added"},
        {platform::Idiom::Phone, "Cancel", false, {"One", "Two", "Cancel"}, 2, {}, "phone: its own Cancel"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        // The idiom is set before the sheet is built, since it decides whether a Cancel button is
        // added.
        platform::Device::current().setIdiom(r.idiom);
        Application::shared().reset();
        Application::shared().setRootViewController(std::make_shared<ViewController>());
        auto bar = make<Toolbar>(Rect(0, 436, 320, 44));
        Application::shared().rootViewController()->view()->addSubview(bar);
        auto clicks = std::make_shared<Clicks>();
        auto sheet = make<ActionSheet>("", clicks, r.cancel, "", std::vector<std::string>{"One", "Two"});
        sheet->showFromBarItem(*bar, 1);
        Driver driver;
        ASSERT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->buttonTitles(), r.buttons);
        EXPECT_EQ(sheet->cancelButtonIndex(), r.cancelIndex);
        EXPECT_EQ(driver.tapOutsidePopover(), r.closesOutside);
        EXPECT_EQ(sheet->isVisible(), !r.closesOutside);
        // A sheet closed as its Cancel reports index 2, just as a press on that button would.
        // Without a Cancel it closes in silence, and on a phone the tap reports nothing because
        // the sheet stays.
        EXPECT_EQ(clicks->got, r.reported);
        // Only the phone rows get here. The sheet was given no tag, so it is looked up by 0.
        if (sheet->isVisible()) {
            EXPECT_TRUE(driver.alertButton(0, sheet->cancelButtonIndex()));
            EXPECT_FALSE(sheet->isVisible()) << "its Cancel closes it";
        }
    }
}

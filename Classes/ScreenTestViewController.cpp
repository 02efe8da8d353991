/*
 * Shows a demo screen whose buttons each open one helper view, with a result label and a three-row
 * table below them. The layout is built without any handlers; viewDidLoad then finds the controls
 * by title or key and connects them, so the strings in both places must agree. Answers from alerts
 * and the table's switch end up in the result label. The waiting, progress and overlay demos end
 * by main run loop timers tied to handOffs_, which drops them when the screen goes.
 */
#include "Classes/ScreenTestViewController.h"

#include "Classes/AlertPrompt.h"
#include "Classes/CellViews.h"
#include "Classes/GestureTestViewController.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

namespace tarn {

using namespace platform::ui;

namespace {

std::shared_ptr<Button> button(const char *title, double x, double y, double w) {
    auto b = make<Button>(Rect(x, y, w, 40));
    b->title = title;
    return b;
}

// The phone layout and its tablet twin: the same controls, the tablet's
// spread wider.
std::shared_ptr<View> screenTestLayout(const Rect &frame, double columnWidth) {
    auto root = make<View>(frame);
    root->backgroundColor = {0.93, 0.94, 0.96, 1};
    auto title = make<Label>(Rect(10, 8, frame.width() - 20, 30));
    title->text = "Helper views";
    title->font = Font::boldSystem(20);
    title->textAlignment = TextAlignment::Center;
    title->accessibilityKey = "title";
    root->addSubview(title);
    const char *titles[] = {"Prompt", "Wait", "Progress", "Message", "Overlay", "Shake badge", "Gestures"};
    // Two columns by i % 2 and a new row every 48 points by i / 2. "Message", at i = 3, lands in
    // the right column at y = 46 + 48 = 94. The seventh button sits alone at y = 190 and ends at
    // 230, clear of the result label at 240; an eighth would fit beside it, a ninth would not.
    for (int i = 0; i < 7; ++i) {
        const double x = 10 + (i % 2) * (columnWidth + 10);
        const double y = 46 + (i / 2) * 48;
        root->addSubview(button(titles[i], x, y, columnWidth));
    }
    auto result = make<Label>(Rect(10, 240, frame.width() - 20, 24));
    result->accessibilityKey = "result";
    result->textAlignment = TextAlignment::Center;
    root->addSubview(result);
    // Takes all the height below the fixed part, so the frame has to be taller than 270 points.
    auto table = make<TableView>(Rect(0, 270, frame.width(), frame.height() - 270), TableStyle::Grouped);
    table->accessibilityKey = "table";
    root->addSubview(table);
    return root;
}

} // namespace

std::shared_ptr<View> ScreenTestViewController::phoneLayout(const Rect &frame) {
    // The 30 points are the two outer margins and the gap between the columns, 10 each: a width of
    // 320 gives columns of 145, at 10 and 165.
    return screenTestLayout(frame, (frame.width() - 30) / 2);
}

std::shared_ptr<View> ScreenTestViewController::tabletLayout(const Rect &frame) { return screenTestLayout(frame, 300); }

// The alerts' owner is set here and not in a constructor, because a shared_ptr to the screen
// exists only once make_shared has returned. A screen made without create would leave alerts_
// without its owner.
std::shared_ptr<ScreenTestViewController> ScreenTestViewController::create() {
    auto c = std::make_shared<ScreenTestViewController>();
    c->alerts_.setOwner(std::static_pointer_cast<AlertViewDelegate>(c));
    return c;
}

void ScreenTestViewController::loadView() {
    const auto &window = Application::shared().window();
    // The layout is looked up by this name, so it must be registered before the screen is loaded.
    setView(loadLayout("ScreenTestViewController", window->bounds()));
}

void ScreenTestViewController::viewDidLoad() {
    title = "Helper views";
    auto &root = *view();
    // Connects a button to a method by its title. A title that matches no button is passed over
    // silently, so renaming one in the layout disconnects it here.
    auto on = [&](const char *title, void (ScreenTestViewController::*fn)()) {
        for (auto &s : root.subviews())
            if (auto *b = dynamic_cast<Button *>(s.get()); b && b->title == title) b->action = [this, fn](Button &) { (this->*fn)(); };
    };
    on("Prompt", &ScreenTestViewController::showPrompt);
    on("Wait", &ScreenTestViewController::showWaiting);
    on("Progress", &ScreenTestViewController::showProgress);
    on("Overlay", &ScreenTestViewController::showOverlay);
    on("Shake badge", &ScreenTestViewController::showShakeBadge);
    on("Gestures", &ScreenTestViewController::showGestures);
    // "Message" is connected here because its alert is built in place and has no method of its
    // own. The same pass picks up the label and the table, which are used without a null check
    // from here on; a layout must therefore contain both keys, on views of just these kinds.
    for (auto &s : root.subviews()) {
        if (auto *b = dynamic_cast<Button *>(s.get()); b && b->title == "Message")
            b->action = [this](Button &) {
                auto alert = make<AlertView>("Message", "Alerts answer a finger in the browser too.",
                                             std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this()), "OK");
                alert->tag = kMessageTag;
                alert->show();
            };
        if (s->accessibilityKey == "result") result_ = std::static_pointer_cast<Label>(s);
        if (s->accessibilityKey == "table") table_ = std::static_pointer_cast<TableView>(s);
    }
    // The data source is a different base class from the one shared_from_this gives, so the cast
    // has to cross between bases, which a static cast cannot do.
    table_->dataSource = std::dynamic_pointer_cast<TableDataSource>(shared_from_this());
    table_->reloadData();
    Application::shared().onShake = [this] {
        Application::shared().vibrate();
        showShakeBadge();
    };
}

// Makes a new cell at every call and reuses none, so a reload starts again with a new switch and
// an empty text field. The default case serves the third and last row.
std::shared_ptr<TableViewCell> ScreenTestViewController::cellForRow(TableView &table, IndexPath path) {
    const Rect frame(0, 0, table.frame().width(), 44);
    switch (path.row) {
    case 0: {
        auto cell = make<DisplayCell>(frame, kDisplayCell_ID);
        cell->nameLabel()->text = "Switch";
        auto sw = make<Switch>(Rect(0, 0, 94, 27));
        sw->accessibilityKey = "switch";
        sw->action = [this](Switch &s) { result_->text = s.on ? "Switch on" : "Switch off"; };
        cell->setView(sw);
        return cell;
    }
    case 1: {
        auto cell = make<CellTextField>(frame, kCellTextField_ID);
        cell->setLabelText("Name");
        auto field = make<TextField>();
        field->placeholder = "Your name";
        field->accessibilityKey = "name";
        cell->setView(field);
        return cell;
    }
    default: {
        auto cell = make<SourceCell>(frame, kSourceCell_ID);
        cell->sourceLabel()->text = "Rows: a switch, a text entry and this caption.";
        return cell;
    }
    }
}

// Both alerts report here and are told apart by their tags, so a further alert needs a tag of its
// own.
void ScreenTestViewController::alertView_clickedButtonAtIndex(AlertView &alert, int index) {
    if (alert.tag == kPromptTag) {
        auto *prompt = dynamic_cast<AlertPrompt *>(&alert);
        // Index 1 is "OK", the second title given in showPrompt. Cancelling leaves lastEntered_ at
        // the name entered before.
        if (index == 1 && prompt) {
            lastEntered_ = prompt->enteredText();
            result_->text = "Entered: " + lastEntered_;
        } else {
            result_->text = "Prompt cancelled";
        }
    } else if (alert.tag == kMessageTag) {
        result_->text = "Message closed";
    }
}

void ScreenTestViewController::showPrompt() {
    auto prompt = make<AlertPrompt>("Rename", "Enter a new name", std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this()),
                                    "Cancel", "OK");
    prompt->tag = kPromptTag;
    prompt->show();
}

void ScreenTestViewController::showWaiting() {
    alerts_.createActivityView("Working");
    platform::RunLoop::main().postAfter(1500, handOffs_, [this] { alerts_.dismissProgressAlert(); });
}

void ScreenTestViewController::showProgress() {
    alerts_.createActivityProgressView("Copying");
    // Steps at 300, 600, 900 and 1200 ms set 0.25, 0.5, 0.75 and 1.0; closing at 1500 ms leaves
    // the full bar in view for 300 ms. Dividing by 4.0 matters, as an integer division would give
    // 0 until the last step.
    for (int i = 1; i <= 4; ++i)
        platform::RunLoop::main().postAfter(300 * i, handOffs_, [this, i] { alerts_.setProgress(i / 4.0); });
    platform::RunLoop::main().postAfter(1500, handOffs_, [this] { alerts_.dismissProgressAlert(); });
}

void ScreenTestViewController::showOverlay() {
    overlay_ = TarnwickActivityView::initWithString("Uploading");
    overlay_->setIsShownCheckMark(true);
    overlay_->showInView(*view());
    platform::RunLoop::main().postAfter(1000, handOffs_, [this] { overlay_->dismiss(); });
}

void ScreenTestViewController::showGestures() { presentModalViewController(GestureTestViewController::create(), true); }

void ScreenTestViewController::showShakeBadge() {
    auto badge = TarnwickActivityView::initWithImage();
    badge->showInView(*view());
    // The timer owns the badge and touches nothing of the screen, so unlike the others it needs no
    // token.
    platform::RunLoop::main().postAfter(1000, [badge] { badge->dismiss(); });
}

} // namespace tarn

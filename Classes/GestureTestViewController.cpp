/*
 * A test screen that reports what gestures do as one line of text. phoneLayout builds the views
 * and gives them keys, viewDidLoad finds them by those keys and wires their callbacks, and place
 * sets the frames on loading and after a rotation. Slider, zoom, text, row and rotation events all
 * end in say, which replaces the line, so result() gives the latest event and not a log.
 */
#include "Classes/GestureTestViewController.h"

#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

#include <cstdio>

namespace tarn {

using namespace platform::ui;

namespace {

// FNV-1a over the text's bytes: the result line proves the whole text
// arrived, byte for byte, without showing a megabyte of it.
uint32_t fingerprint(const std::string &text) {
    // An empty text skips the loop and leaves this start value, shown as 811c9dc5.
    uint32_t h = 2166136261u;
    // Unsigned, because a sign-extended byte from 0x80 up would flip the upper bits of h and
    // change the result.
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// Looks at direct subviews alone, not deeper ones. The result is null when the key is absent and
// also when the first view with that key is of another type.
template <class T> std::shared_ptr<T> keyedSubview(View &root, const char *key) {
    for (auto &s : root.subviews())
        if (s->accessibilityKey == key) return std::dynamic_pointer_cast<T>(s);
    return nullptr;
}

} // namespace

// Most views get no frame here, because place sets them once the real bounds are known. The keys
// must match those viewDidLoad looks up.
std::shared_ptr<View> GestureTestViewController::phoneLayout(const Rect &frame) {
    auto root = make<View>(frame);
    root->backgroundColor = {0.93, 0.94, 0.96, 1};
    auto result = make<Label>();
    result->accessibilityKey = "gesture";
    result->font = Font::system(13);
    root->addSubview(result);
    auto done = make<Button>();
    done->title = "Done";
    done->accessibilityKey = "done";
    root->addSubview(done);
    auto table = make<TableView>(Rect());
    table->accessibilityKey = "rows";
    root->addSubview(table);
    auto slider = make<Slider>();
    slider->accessibilityKey = "slider";
    slider->maximumValue = 100;
    root->addSubview(slider);
    auto zoom = make<ScrollView>();
    zoom->accessibilityKey = "zoom";
    zoom->backgroundColor = Color::white();
    zoom->minimumZoomScale = 1;
    zoom->maximumZoomScale = 4;
    // Four tiles of 35 points each way fill the 140 by 140 content exactly.
    zoom->setContentSize({140, 140});
    // A checker board, so a zoom shows.
    for (int i = 0; i < 16; ++i) {
        auto tile = make<View>(Rect((i % 4) * 35, (i / 4) * 35, 35, 35));
        // With i = 4 * row + column, i + i / 4 is odd exactly when row + column is odd, which
        // gives the checker pattern. Tile 0 is light, and tile 4 below it gives 4 + 1 = 5 and is
        // blue.
        tile->backgroundColor = (i + i / 4) % 2 ? Color{0.23, 0.51, 0.84, 1} : Color{0.85, 0.88, 0.93, 1};
        zoom->addSubview(tile);
    }
    root->addSubview(zoom);
    auto text = make<TextView>();
    text->accessibilityKey = "text";
    text->font = Font::system(13);
    root->addSubview(text);
    return root;
}

std::shared_ptr<GestureTestViewController> GestureTestViewController::create() {
    auto c = std::make_shared<GestureTestViewController>();
    // Each row's value starts out equal to its position; the two drift apart once a row is
    // deleted.
    for (int i = 0; i < kRows; ++i) c->rows_.push_back(i);
    return c;
}

void GestureTestViewController::loadView() {
    setView(loadLayout("GestureTestViewController", Application::shared().window()->bounds()));
}

void GestureTestViewController::viewDidLoad() {
    title = "Gestures";
    auto &root = *view();
    result_ = keyedSubview<Label>(root, "gesture");
    done_ = keyedSubview<Button>(root, "done");
    table_ = keyedSubview<TableView>(root, "rows");
    slider_ = keyedSubview<Slider>(root, "slider");
    zoom_ = keyedSubview<ScrollView>(root, "zoom");
    text_ = keyedSubview<TextView>(root, "text");
    // Has to follow the lookups above, since place goes through the stored view pointers.
    place(root.bounds());
    done_->action = [this](Button &) {
        // Does nothing when no controller presented this one.
        if (presentingViewController()) presentingViewController()->dismissModalViewController(true);
    };
    // Both interface pointers made from this share the controller's existing reference count; a
    // new shared_ptr built from the bare pointer would delete it a second time.
    auto self = std::static_pointer_cast<GestureTestViewController>(shared_from_this());
    table_->dataSource = std::static_pointer_cast<TableDataSource>(self);
    table_->delegate = std::static_pointer_cast<TableDelegate>(self);
    table_->reloadData();
    slider_->action = [this](Slider &s) {
        char line[64];
        std::snprintf(line, sizeof line, "Slider %.2f", s.value());
        say(line);
    };
    zoom_->onZoom = [this](ScrollView &s) {
        char line[64];
        std::snprintf(line, sizeof line, "Zoom %.2f", s.zoomScale());
        say(line);
    };
    text_->didChange = [this](TextView &t) {
        char line[96];
        // Units and bytes differ outside ASCII: in UTF-8, one é counts as 1 unit and 2 bytes.
        std::snprintf(line, sizeof line, "Text %zu units, %zu bytes, fnv %08x", t.utf16Length(), t.text().size(),
                      fingerprint(t.text()));
        say(line);
    };
    // Comes last, so the line reads "Ready" whatever the setup above may have reported.
    say("Ready");
}

// The result line and the Done button on top; the table on the left half
// (the top half in portrait); the slider, the zooming view and the text
// share the rest.
void GestureTestViewController::place(const Rect &b) {
    const double w = b.width(), h = b.height();
    // The label ends at w - 80, 8 points before the button, which itself ends 8 points from the
    // right edge.
    result_->setFrame({8, 4, w - 88, 28});
    done_->setFrame({w - 72, 4, 64, 28});
    // A square view counts as portrait.
    const bool wide = w > h;
    // At 320 by 480 the list is (480 - 36) / 2 = 222 high and ends at 258, leaving 222 for the
    // rest; at 480 by 300 both parts are 240 wide and 264 high.
    const Rect list = wide ? Rect(0, 36, w / 2, h - 36) : Rect(0, 36, w, (h - 36) / 2);
    const double below = list.y() + list.height();
    const Rect rest = wide ? Rect(w / 2, 36, w / 2, h - 36) : Rect(0, below, w, h - below);
    table_->setFrame(list);
    slider_->setFrame({rest.x() + 10, rest.y() + 4, rest.width() - 20, 28});
    // The 30 is three gaps of 10: left, middle and right. With rest 240 wide from x = 240, half is
    // 105, so the zooming view spans 250 to 355 and the text 365 to 470. The 44 is the 38 above
    // the boxes plus 6 below.
    const double half = (rest.width() - 30) / 2, boxTop = rest.y() + 38, boxHeight = rest.height() - 44;
    zoom_->setFrame({rest.x() + 10, boxTop, half, boxHeight});
    text_->setFrame({rest.x() + 20 + half, boxTop, half, boxHeight});
}

void GestureTestViewController::willRotateToInterfaceOrientation(Orientation o) {
    // Just remembered here; didRotateFromInterfaceOrientation puts it into the line, so one result
    // shows both calls and their order.
    rotation_ = std::string("will ") + orientationName(o);
}

void GestureTestViewController::didRotateFromInterfaceOrientation(Orientation old) {
    const Rect b = view()->bounds();
    place(b);
    char line[128];
    std::snprintf(line, sizeof line, "Rotated: %s, did from %s, %.0fx%.0f", rotation_.c_str(), orientationName(old),
                  b.width(), b.height());
    say(line);
}

std::shared_ptr<TableViewCell> GestureTestViewController::cellForRow(TableView &table, IndexPath path) {
    auto cell = table.dequeueReusableCell("row");
    if (!cell) cell = make<TableViewCell>(Rect(0, 0, table.frame().width(), 44), "row");
    // Set for reused cells as well, which would otherwise still show the row they had before.
    cell->textLabel().text = "Row " + std::to_string(rows_[static_cast<size_t>(path.row)]);
    return cell;
}

void GestureTestViewController::commitDelete(TableView &, IndexPath path) {
    // Read before the erase, after which the same position holds the next row. Deleting position 2
    // of 0, 1, 2, 3 reports Row 2 and leaves Row 3 there.
    const int gone = rows_[static_cast<size_t>(path.row)];
    rows_.erase(rows_.begin() + path.row);
    say("Deleted Row " + std::to_string(gone) + ", " + std::to_string(rows_.size()) + " left");
}

void GestureTestViewController::didSelectRow(TableView &table, IndexPath path) {
    // Reports the stored number, not the position, so a row keeps its name after others are
    // deleted.
    say("Tapped Row " + std::to_string(rows_[static_cast<size_t>(path.row)]));
    table.deselectRow(path, true);
}

// Empty until viewDidLoad has found the label.
std::string GestureTestViewController::result() const { return result_ ? result_->text.get() : ""; }

// Needs the label, so it may run only once viewDidLoad has set result_.
void GestureTestViewController::say(const std::string &text) { result_->text = text; }

} // namespace tarn

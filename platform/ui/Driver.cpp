#include "platform/ui/Driver.h"

#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"

namespace platform::ui {

namespace {

bool matches(const View &v, const std::string &what) {
    if (!v.accessibilityKey.empty() && v.accessibilityKey == what) return true;
    if (auto *b = dynamic_cast<const Button *>(&v)) return b->title == what;
    if (auto *l = dynamic_cast<const Label *>(&v)) return l->text == what;
    if (auto *t = dynamic_cast<const TextField *>(&v)) return t->placeholder == what;
    return false;
}

void collect(View &v, const std::string &what, std::vector<View *> &out) {
    if (v.hidden || v.alpha <= 0) return;
    if (matches(v, what)) out.push_back(&v);
    for (auto &s : v.subviews()) collect(*s, what, out);
}

void texts(const View &v, std::vector<std::string> &out) {
    if (v.hidden || v.alpha <= 0) return;
    if (auto *l = dynamic_cast<const Label *>(&v); l && !l->text.empty()) out.push_back(l->text);
    if (auto *b = dynamic_cast<const Button *>(&v); b && !b->title.empty()) out.push_back(b->title);
    if (auto *t = dynamic_cast<const TextField *>(&v); t && !t->secureTextEntry && !t->text.empty()) out.push_back(t->text);
    for (auto &s : v.subviews()) texts(*s, out);
}

View *topLevel() {
    auto &app = Application::shared();
    ViewController *top = app.topViewController();
    if (top && top->presentingViewController()) return top->view().get();
    return app.window().get();
}

} // namespace

std::vector<View *> Driver::findAll(const std::string &what) const {
    std::vector<View *> out;
    auto &app = Application::shared();
    if (!app.alerts().empty()) {
        // With an alert up only the alert can be touched.
        collect(*app.alerts().back(), what, out);
        return out;
    }
    collect(*topLevel(), what, out);
    return out;
}

View *Driver::find(const std::string &what) const {
    auto all = findAll(what);
    return all.empty() ? nullptr : all.front();
}

void Driver::settle() { RunLoop::main().runUntilIdle(); }

void Driver::advance(int64_t ms) { RunLoop::main().advance(ms); }

bool Driver::tap(const std::string &what) {
    if (Application::shared().isIgnoringInteractionEvents()) return false;
    auto *b = findAs<Button>(what);
    if (!b || !b->enabled || !b->userInteractionEnabled) return false;
    if (b->action) b->action(*b);
    settle();
    return true;
}

bool Driver::type(const std::string &what, const std::string &text) {
    if (Application::shared().isIgnoringInteractionEvents()) return false;
    auto *f = findAs<TextField>(what);
    if (!f) {
        if (auto *tv = findAs<TextView>(what); tv && tv->editable) {
            tv->text = text;
            settle();
            return true;
        }
        return false;
    }
    if (!f->isFirstResponder() && !f->becomeFirstResponder()) return false;
    f->text = text;
    settle();
    return true;
}

bool Driver::pressReturn(const std::string &what) {
    auto *f = findAs<TextField>(what);
    if (!f || !f->isFirstResponder()) return false;
    f->pressReturn();
    settle();
    return true;
}

bool Driver::toggle(const std::string &what) {
    if (Application::shared().isIgnoringInteractionEvents()) return false;
    auto *s = findAs<Switch>(what);
    if (!s || !s->userInteractionEnabled) return false;
    s->on = !s->on;
    if (s->action) s->action(*s);
    settle();
    return true;
}

bool Driver::selectRow(const std::string &rowText) {
    if (Application::shared().isIgnoringInteractionEvents()) return false;
    for (View *v : findAll(rowText)) {
        for (View *p = v; p; p = p->superview()) {
            auto *cell = dynamic_cast<TableViewCell *>(p);
            if (!cell) continue;
            auto *table = dynamic_cast<TableView *>(cell->superview());
            if (!table) break;
            for (auto path : table->indexPaths())
                if (table->cellAt(path).get() == cell) {
                    table->selectRow(path);
                    settle();
                    return true;
                }
        }
    }
    return false;
}

AlertView *Driver::alert(int tag) const {
    const auto &list = Application::shared().alerts();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (auto *al = dynamic_cast<AlertView *>(it->get()); al && al->tag == tag) return al;
    return nullptr;
}

ActionSheet *Driver::sheet(int tag) const {
    const auto &list = Application::shared().alerts();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (auto *s = dynamic_cast<ActionSheet *>(it->get()); s && s->tag == tag) return s;
    return nullptr;
}

bool Driver::alertButton(int tag, int index) {
    if (auto *a = alert(tag)) {
        if (index < 0 || index >= static_cast<int>(a->buttonTitles().size())) return false;
        a->clickButton(index);
        settle();
        return true;
    }
    if (auto *s = sheet(tag)) {
        if (index < 0 || index >= static_cast<int>(s->buttonTitles().size())) return false;
        s->clickButton(index);
        settle();
        return true;
    }
    return false;
}

void Driver::shake() {
    if (auto &f = Application::shared().onShake) f();
    settle();
}

std::vector<std::string> Driver::visibleTexts() const {
    std::vector<std::string> out;
    texts(*topLevel(), out);
    for (auto &a : Application::shared().alerts()) {
        if (auto *al = dynamic_cast<AlertView *>(a.get())) {
            out.push_back(al->title);
            out.push_back(al->message);
            for (auto &b : al->buttonTitles()) out.push_back(b);
        } else if (auto *s = dynamic_cast<ActionSheet *>(a.get())) {
            out.push_back(s->title);
            for (auto &b : s->buttonTitles()) out.push_back(b);
        }
        texts(*a, out);
    }
    return out;
}

} // namespace platform::ui

// What one change of the screen costs the screen server: the bytes it sends
// and the main-loop time it takes (the change and the walk that finds it),
// for a short and a long table and a small and a large text view. With the
// costs of a change proportional to the change, the long table and the large
// text cost what the short ones cost. Prints figures; nothing passes or fails.
//   screen_bench [changes]
//   screen_bench --serve   a 5,000-row table and an 8 MiB text view served
//                          for the page-drawing benchmark (screen_draw_bench.mjs)
#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/web/ScreenServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace platform::ui;
using Clock = std::chrono::steady_clock;

namespace {

struct Rows : TableDataSource {
    int count;
    std::vector<std::string> names;
    explicit Rows(int n) : count(n) {
        for (int i = 0; i < n; ++i) names.push_back("Row " + std::to_string(i));
    }
    int numberOfRows(TableView &, int) override { return count; }
    std::shared_ptr<TableViewCell> cellForRow(TableView &t, IndexPath p) override {
        auto c = t.dequeueReusableCell("r");
        if (!c) c = make<TableViewCell>(Rect(0, 0, t.frame().width(), 44), "r");
        c->textLabel().text = names[static_cast<size_t>(p.row)];
        return c;
    }
};

std::string textOf(size_t bytes) {
    std::string line = "The quick brown fox jumps over the lazy dog, 0123456789.\n";
    std::string out;
    out.reserve(bytes + line.size());
    while (out.size() < bytes) out += line;
    out.resize(bytes);
    return out;
}

// A screen with a table of rows rows on top and a text view of textBytes
// below, and the buttons the drawing benchmark taps to change one of them.
struct Scene {
    std::shared_ptr<ViewController> controller = std::make_shared<ViewController>();
    std::shared_ptr<Rows> rows;
    std::shared_ptr<TableView> table;
    std::shared_ptr<TextView> text;
    int changes = 0;

    Scene(int rowCount, size_t textBytes) : rows(std::make_shared<Rows>(rowCount)) {
        auto &v = *controller->view();
        table = make<TableView>(Rect(0, 40, 320, 220));
        table->accessibilityKey = "rows";
        table->dataSource = rows;
        v.addSubview(table);
        table->reloadData();
        text = make<TextView>(Rect(0, 264, 320, 216));
        text->accessibilityKey = "text";
        text->font = Font::system(12);
        text->setText(textOf(textBytes));
        v.addSubview(text);
        auto row = make<Button>(Rect(4, 4, 150, 32));
        row->title = "Change row";
        row->action = [this](Button &) { changeRow(); };
        v.addSubview(row);
        auto edit = make<Button>(Rect(166, 4, 150, 32));
        edit->title = "Edit text";
        edit->action = [this](Button &) { editText(); };
        v.addSubview(edit);
        Application::shared().setRootViewController(controller);
    }
    // A visible row's label changes, as a renamed file's would.
    void changeRow() {
        const auto paths = table->indexPaths();
        const IndexPath p = paths[paths.size() / 2];
        rows->names[static_cast<size_t>(p.row)] = "Changed " + std::to_string(++changes);
        table->cellAt(p)->textLabel().text = rows->names[static_cast<size_t>(p.row)];
    }
    // One character typed near the start of the text, where the page shows
    // it (and where the app moves the most bytes), and typing goes on from
    // there.
    size_t caret = 1000;
    void editText() { text->replaceRange(caret++, 0, "x"); }
    // One row further down; back to the top from the end.
    void scrollRow() {
        const double most = table->contentSize().height - table->frame().height();
        const double y = table->contentOffset().y + 44;
        table->setContentOffset({0, y > most ? 0 : y});
    }
};

struct Figures {
    std::vector<double> micros;
    std::vector<size_t> bytes;
};

template <class T> T percentile(std::vector<T> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

template <class F> Figures measure(web::ScreenServer &server, int n, F change) {
    Figures f;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        change();
        const size_t sent = server.publish();
        const auto t1 = Clock::now();
        f.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        f.bytes.push_back(sent);
    }
    return f;
}

void report(const char *scene, const char *change, size_t whole, const Figures &f) {
    std::printf("%-22s %-18s %11zu %9zu %9zu %10.1f %10.1f\n", scene, change, whole, percentile(f.bytes, 0.5),
                percentile(f.bytes, 0.95), percentile(f.micros, 0.5), percentile(f.micros, 0.95));
}

int serve() {
    Scene scene(5000, 8u << 20);
    web::ScreenServer server({});
    if (server.start() != 0) return 1;
    std::printf("Screen: %s\n", server.url().c_str());
    std::fflush(stdout);
    platform::RunLoop::main().run();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    platform::RunLoop::main().adoptCurrentThread();
    if (argc > 1 && !std::strcmp(argv[1], "--serve")) return serve();
    const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    struct Case {
        const char *name;
        int rows;
        size_t textBytes;
    };
    const Case cases[] = {{"50 rows, 4 KiB", 50, 4096},
                          {"5,000 rows, 4 KiB", 5000, 4096},
                          {"50 rows, 8 MiB", 50, 8u << 20},
                          {"5,000 rows, 8 MiB", 5000, 8u << 20}};
    std::printf("%d changes each; bytes sent and main-loop time (the change and the walk that finds it) per change\n", n);
    std::printf("%-22s %-18s %11s %9s %9s %10s %10s\n", "screen", "change", "whole B", "p50 B", "p95 B", "p50 us",
                "p95 us");
    for (auto &c : cases) {
        Application::shared().reset();
        Scene scene(c.rows, c.textBytes);
        web::ScreenServer server({});
        if (server.start() != 0) return 1;
        const size_t whole = web::ScreenServer::describeScreen().dump().size();
        report(c.name, "row label", whole, measure(server, n, [&] { scene.changeRow(); }));
        report(c.name, "scroll one row", whole, measure(server, n, [&] { scene.scrollRow(); }));
        report(c.name, "one char typed", whole, measure(server, n, [&] { scene.editText(); }));
        server.stop();
        platform::RunLoop::main().runUntilIdle();
    }
    Application::shared().reset();
    return 0;
}

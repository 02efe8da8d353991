#include "platform/ui/web/ScreenServer.h"

#include "platform/core/AtomicFile.h"
#include "platform/core/Bundle.h"
#include "platform/core/Device.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <microhttpd.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/random.h>

#ifndef TARN_WEB_PAGE_DIR
#define TARN_WEB_PAGE_DIR "platform/ui/web/page"
#endif

namespace platform::ui::web {

using nlohmann::json;

namespace {

constexpr size_t kMaxBody = 64 * 1024;

#if MHD_VERSION >= 0x00097002
using HandlerResult = MHD_Result;
#else
using HandlerResult = int;
#endif

HandlerResult dispatch(void *cls, MHD_Connection *connection, const char *url, const char *method, const char *,
                       const char *uploadData, size_t *uploadSize, void **state) {
    return static_cast<HandlerResult>(
        static_cast<ScreenServer *>(cls)->handle(connection, url, method, uploadData, uploadSize, state));
}

void finished(void *, MHD_Connection *, void **state, MHD_RequestTerminationCode) {
    delete static_cast<std::string *>(*state);
    *state = nullptr;
}

int respond(MHD_Connection *c, unsigned status, const std::string &body, const char *type) {
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    int ret = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ret;
}

std::string randomToken() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Runs work on the main run loop and waits for its answer.
template <class F> auto onMain(F work) -> std::optional<decltype(work())> {
    auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
    auto result = task->get_future();
    RunLoop::main().post([task] { (*task)(); });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return result.get();
}

json describeView(const View &v) {
    json out;
    out["id"] = v.objectId();
    out["kind"] = v.kind();
    const Rect &f = v.frame();
    out["frame"] = {f.x() + v.translation.x, f.y() + v.translation.y, f.width(), f.height()};
    if (v.hidden) out["hidden"] = true;
    if (v.alpha != 1.0) out["alpha"] = v.alpha;
    if (v.backgroundColor.a > 0) out["bg"] = v.backgroundColor.css();
    if (!v.backgroundImage.empty()) out["bgImage"] = v.backgroundImage;
    if (v.backgroundCapLeft > 0 || v.backgroundCapTop > 0) out["caps"] = {v.backgroundCapLeft, v.backgroundCapTop};
    if (v.tag) out["tag"] = v.tag;
    if (!v.accessibilityKey.empty()) out["key"] = v.accessibilityKey;
    v.describe(out);
    if (!v.subviews().empty()) {
        json children = json::array();
        for (auto &s : v.subviews()) children.push_back(describeView(*s));
        out["children"] = std::move(children);
    }
    return out;
}

View *findById(View &v, uint64_t id) {
    if (v.objectId() == id) return &v;
    for (auto &s : v.subviews())
        if (View *hit = findById(*s, id)) return hit;
    return nullptr;
}

json describeBarItem(const std::shared_ptr<BarButtonItem> &item) {
    if (!item) return nullptr;
    static const char *systems[] = {"", "Done", "Cancel", "Edit", "Save", "+", "", "Refresh", "Action", "Trash"};
    return {{"title", item->title.empty() ? systems[static_cast<int>(item->system)] : item->title},
            {"enabled", item->enabled}};
}

NavigationController *rootNavigation() {
    return dynamic_cast<NavigationController *>(Application::shared().rootViewController().get());
}

} // namespace

ScreenServer::ScreenServer(Options options) : options_(std::move(options)), token_(randomToken()) {
    if (options_.pageDir.empty()) options_.pageDir = TARN_WEB_PAGE_DIR;
}

ScreenServer::~ScreenServer() { stop(); }

std::string ScreenServer::url() const {
    return "http://" + options_.address + ":" + std::to_string(port_) + "/?token=" + token_;
}

int ScreenServer::start() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    if (::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1) return EINVAL;
    if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127)
        std::fprintf(stderr, "screen server: listening on %s, beyond this machine\n", options_.address.c_str());
    daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ERROR_LOG, 0,
                               nullptr, nullptr, &dispatch, this, MHD_OPTION_SOCK_ADDR, &addr,
                               MHD_OPTION_NOTIFY_COMPLETED, &finished, nullptr, MHD_OPTION_CONNECTION_TIMEOUT,
                               static_cast<unsigned>(options_.longPollSeconds + 30), MHD_OPTION_CONNECTION_LIMIT,
                               64u, MHD_OPTION_END);
    if (!daemon_) return errno ? errno : EADDRINUSE;
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : options_.port;
    watchForChanges();
    watchTimer_ = RunLoop::main().scheduleRepeating(100, [this] { watchForChanges(); });
    return 0;
}

void ScreenServer::stop() {
    if (!daemon_) return;
    stopping_ = true;
    changed_.notify_all();
    if (watchTimer_) RunLoop::main().cancel(watchTimer_);
    watchTimer_ = 0;
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

// On the main loop: a new version whenever what the page would draw changed.
void ScreenServer::watchForChanges() {
    std::string now = describeScreen().dump();
    {
        std::lock_guard lock(mutex_);
        if (now == snapshot_) return;
        snapshot_ = std::move(now);
        ++version_;
    }
    changed_.notify_all();
}

json ScreenServer::describeScreen() {
    auto &app = Application::shared();
    const auto &device = Device::current();
    json out;
    out["format"] = 1;
    out["device"] = {{"idiom", device.idiom() == Idiom::Tablet ? "tablet" : "phone"},
                     {"width", device.screenWidth()},
                     {"height", device.screenHeight()}};
    out["ignoringTouches"] = app.isIgnoringInteractionEvents();
    out["vibrations"] = app.vibrations;
    app.window()->layoutIfNeeded();
    out["window"] = describeView(*app.window());
    if (auto *nav = rootNavigation()) {
        ViewController *top = nav->topViewController();
        out["nav"] = {{"title", top ? (top->navigationItem.title.empty() ? top->title : top->navigationItem.title) : ""},
                      {"back", nav->viewControllers().size() > 1},
                      {"left", top ? describeBarItem(top->navigationItem.leftBarButtonItem) : json()},
                      {"right", top ? describeBarItem(top->navigationItem.rightBarButtonItem) : json()}};
    }
    json modals = json::array();
    for (ViewController *c = app.rootViewController() ? app.rootViewController()->modalViewController() : nullptr; c;
         c = c->modalViewController()) {
        c->view()->layoutIfNeeded();
        modals.push_back(describeView(*c->view()));
    }
    out["modals"] = std::move(modals);
    json alerts = json::array();
    for (auto &a : app.alerts()) {
        a->layoutIfNeeded();
        alerts.push_back(describeView(*a));
    }
    out["alerts"] = std::move(alerts);
    return out;
}

bool ScreenServer::perform(const json &action) {
    auto &app = Application::shared();
    const std::string kind = action.value("kind", "");
    if (kind == "shake") {
        if (app.onShake) app.onShake();
        return true;
    }
    if (auto *nav = rootNavigation(); nav && app.alerts().empty()) {
        ViewController *top = nav->topViewController();
        if (kind == "back") return nav->popViewController(true) != nullptr;
        if ((kind == "navLeft" || kind == "navRight") && top) {
            auto &item = kind == "navLeft" ? top->navigationItem.leftBarButtonItem : top->navigationItem.rightBarButtonItem;
            if (!item || !item->enabled || !item->action) return false;
            item->action();
            return true;
        }
    }
    if (!action.contains("id") || !action["id"].is_number_unsigned()) return false;
    const uint64_t id = action["id"].get<uint64_t>();

    // With an alert up only the top alert takes touches.
    View *target = nullptr;
    if (!app.alerts().empty()) {
        target = findById(*app.alerts().back(), id);
    } else {
        ViewController *top = app.topViewController();
        View *root = top && top->presentingViewController() ? top->view().get() : app.window().get();
        target = findById(*root, id);
    }
    if (!target) return false;
    if (kind == "alert") {
        const int index = action.value("index", -1);
        if (auto *a = dynamic_cast<AlertView *>(target)) {
            a->clickButton(index);
            return true;
        }
        if (auto *s = dynamic_cast<ActionSheet *>(target)) {
            s->clickButton(index);
            return true;
        }
        return false;
    }
    if (app.isIgnoringInteractionEvents() || target->isEffectivelyHidden() || !target->userInteractionEnabled)
        return false;
    if (kind == "tap") {
        auto *b = dynamic_cast<Button *>(target);
        if (!b || !b->enabled) return false;
        if (b->action) b->action(*b);
        return true;
    }
    if (kind == "type" || kind == "return") {
        if (auto *tv = dynamic_cast<TextView *>(target); tv && kind == "type") {
            if (!tv->editable) return false;
            tv->text = action.value("text", "");
            return true;
        }
        auto *f = dynamic_cast<TextField *>(target);
        if (!f) return false;
        if (!f->isFirstResponder() && !f->becomeFirstResponder()) return false;
        if (kind == "type") f->text = action.value("text", "");
        else f->pressReturn();
        return true;
    }
    if (kind == "toggle") {
        auto *s = dynamic_cast<Switch *>(target);
        if (!s) return false;
        s->on = !s->on;
        if (s->action) s->action(*s);
        return true;
    }
    if (kind == "row") {
        auto *cell = dynamic_cast<TableViewCell *>(target);
        auto *table = cell ? dynamic_cast<TableView *>(cell->superview()) : nullptr;
        if (!table) return false;
        for (auto p : table->indexPaths())
            if (table->cellAt(p).get() == cell) {
                table->selectRow(p);
                return true;
            }
    }
    return false;
}

bool ScreenServer::tokenMatches(MHD_Connection *c) const {
    const char *given = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
    if (!given) given = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Tarn-Token");
    if (!given || std::strlen(given) != token_.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < token_.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token_[i]);
    return diff == 0;
}

int ScreenServer::serveFile(MHD_Connection *c, const std::string &path, const char *type, bool substituteToken) {
    std::string body;
    if (readWholeFile(path, body) != 0) return respond(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
    if (substituteToken)
        for (size_t at; (at = body.find("%%TOKEN%%")) != std::string::npos;) body.replace(at, 9, token_);
    return respond(c, MHD_HTTP_OK, body, type);
}

int ScreenServer::serveState(MHD_Connection *c) {
    const char *sinceText = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "since");
    const uint64_t since = sinceText ? std::strtoull(sinceText, nullptr, 10) : 0;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(options_.longPollSeconds),
                      [&] { return version_ != since || stopping_.load(); });
    std::string body = "{\"version\":" + std::to_string(version_) + ",\"screen\":" + snapshot_ + "}";
    lock.unlock();
    return respond(c, MHD_HTTP_OK, body, "application/json");
}

int ScreenServer::serveAction(MHD_Connection *c, const std::string &body) {
    json action = json::parse(body, nullptr, false);
    if (!action.is_object()) return respond(c, MHD_HTTP_BAD_REQUEST, "{\"ok\":false}", "application/json");
    auto done = onMain([this, action] {
        bool ok = perform(action);
        watchForChanges();
        return ok;
    });
    if (!done) return respond(c, MHD_HTTP_SERVICE_UNAVAILABLE, "{\"ok\":false}", "application/json");
    return respond(c, MHD_HTTP_OK, *done ? "{\"ok\":true}" : "{\"ok\":false}", "application/json");
}

int ScreenServer::handle(MHD_Connection *c, const char *url, const char *method, const char *uploadData,
                         size_t *uploadSize, void **state) {
    const std::string path = url ? url : "";
    const bool post = std::strcmp(method, "POST") == 0;
    if (post) {
        // The body arrives in pieces: keep it until the final call.
        if (!*state) {
            *state = new std::string();
            return MHD_YES;
        }
        auto *body = static_cast<std::string *>(*state);
        if (*uploadSize) {
            if (body->size() + *uploadSize > kMaxBody) return MHD_NO;
            body->append(uploadData, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
    }
    if (!tokenMatches(c)) return respond(c, MHD_HTTP_FORBIDDEN, "forbidden\n", "text/plain");
    if (post) {
        if (path == "/api/action") return serveAction(c, *static_cast<std::string *>(*state));
        return respond(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
    }
    if (std::strcmp(method, "GET") != 0) return respond(c, MHD_HTTP_METHOD_NOT_ALLOWED, "no\n", "text/plain");
    if (path == "/" || path == "/index.html") return serveFile(c, options_.pageDir + "/index.html", "text/html; charset=utf-8", true);
    if (path == "/app.js") return serveFile(c, options_.pageDir + "/app.js", "text/javascript; charset=utf-8", false);
    if (path == "/style.css") return serveFile(c, options_.pageDir + "/style.css", "text/css; charset=utf-8", false);
    if (path == "/api/state") return serveState(c);
    if (path.rfind("/res/", 0) == 0) {
        const std::string name = path.substr(5);
        const auto dot = name.rfind('.');
        if (dot == std::string::npos) return respond(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
        auto file = Bundle::main().pathForResource(name.substr(0, dot), name.substr(dot + 1));
        if (!file) return respond(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
        return serveFile(c, *file, name.substr(dot + 1) == "png" ? "image/png" : "application/octet-stream", false);
    }
    return respond(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
}

} // namespace platform::ui::web

#include "platform/ui/web/ScreenServer.h"

#include "platform/core/AtomicFile.h"
#include "platform/core/Bundle.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/ScreenTree.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <algorithm>
#include <sys/random.h>
#include <thread>

#ifndef TARN_WEB_PAGE_DIR
#define TARN_WEB_PAGE_DIR "platform/ui/web/page"
#endif

namespace platform::ui::web {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// One action's body. The page cuts a larger paste into several edits, so a
// text view has no size limit while no single request can take unbounded
// memory.
constexpr size_t kMaxBody = 8 * 1024 * 1024;
// Changes kept for pages that are behind; a page further behind is sent the
// whole screen.
constexpr size_t kLogEntries = 128;
constexpr size_t kLogBytes = 32 * 1024 * 1024;
// The most one poll's answer carries when more is waiting.
constexpr size_t kAnswerBytes = 1024 * 1024;

#if MHD_VERSION >= 0x00097002
using HandlerResult = MHD_Result;
#else
using HandlerResult = int;
#endif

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

bool orientationNamed(const std::string &name, Orientation &o) {
    static const std::pair<const char *, Orientation> names[] = {{"portrait", Orientation::Portrait},
                                                                 {"portraitUpsideDown", Orientation::PortraitUpsideDown},
                                                                 {"landscapeLeft", Orientation::LandscapeLeft},
                                                                 {"landscapeRight", Orientation::LandscapeRight}};
    for (auto &[n, v] : names)
        if (name == n) {
            o = v;
            return true;
        }
    return false;
}

View *findIn(View &v, uint64_t id) {
    if (v.objectId() == id) return &v;
    for (auto &s : v.subviews())
        if (View *hit = findIn(*s, id)) return hit;
    return nullptr;
}

template <class T> T numberOr(const json &j, const char *key, T fallback) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return fallback;
    return it->get<T>();
}

} // namespace

// A request in flight. A parked long poll or an action waiting for the main
// loop is suspended; whoever finishes it stores the answer and resumes it.
struct ScreenServer::Request {
    std::string body;
    MHD_Connection *connection = nullptr;
    bool suspended = false;
    bool answered = false;
    unsigned status = 200;
    std::string answer;
    // Long polls only.
    std::string client;
    uint64_t since = 0;
    Clock::time_point deadline;
};

struct ScreenServer::Shared {
    std::mutex mutex;
    MHD_Daemon *daemon = nullptr;
    bool stopping = false;
    uint64_t version = 0;
    uint64_t logBase = 0; // the version before the first kept change
    std::deque<std::pair<uint64_t, std::string>> log;
    size_t logBytes = 0;
    std::set<std::shared_ptr<Request>> parked;    // long polls waiting for a change
    std::set<std::shared_ptr<Request>> suspended; // every suspended request
    std::condition_variable wake;
    std::thread reaper;
    // Main thread only.
    ScreenDiff diff;
    bool publishPending = false;

    // Caller holds the mutex.
    void finish(const std::shared_ptr<Request> &r, unsigned status, std::string body) {
        if (r->answered) return;
        r->answered = true;
        r->status = status;
        r->answer = std::move(body);
        parked.erase(r);
        if (r->suspended) {
            r->suspended = false;
            suspended.erase(r);
            MHD_resume_connection(r->connection);
        }
    }

    // The changes after since, or nothing when the log no longer reaches
    // back that far. One answer holds the oldest of them up to kAnswerBytes
    // (at least one), with the version of its last: a page that is behind
    // (a text arriving in pieces) asks again at once for the rest, drawing
    // each answer before it parses the next. Caller holds the mutex.
    std::optional<std::string> changesSince(uint64_t since) const {
        if (since < logBase || since > version || since == 0) return std::nullopt;
        std::string patches;
        uint64_t upTo = since;
        for (auto &[v, patch] : log) {
            if (v <= since) continue;
            if (upTo != since && patches.size() + patch.size() > kAnswerBytes) break;
            if (upTo != since) patches += ',';
            patches += patch;
            upTo = v;
        }
        return "{\"version\":" + std::to_string(upTo) + ",\"patches\":[" + patches + "]}";
    }

    void reap() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            wake.wait_for(lock, std::chrono::milliseconds(250));
            const auto now = Clock::now();
            for (auto it = parked.begin(); it != parked.end();) {
                auto r = *it++;
                if (r->deadline <= now) finish(r, 200, "{\"version\":" + std::to_string(version) + ",\"patches\":[]}");
            }
        }
    }
};

namespace {

HandlerResult dispatch(void *cls, MHD_Connection *connection, const char *url, const char *method, const char *,
                       const char *uploadData, size_t *uploadSize, void **state) {
    return static_cast<HandlerResult>(
        static_cast<ScreenServer *>(cls)->handle(connection, url, method, uploadData, uploadSize, state));
}

struct Closing {
    std::weak_ptr<ScreenServer::Shared> shared;
};

void finished(void *cls, MHD_Connection *, void **state, MHD_RequestTerminationCode) {
    auto *held = static_cast<std::shared_ptr<ScreenServer::Request> *>(*state);
    if (!held) return;
    if (auto shared = static_cast<Closing *>(cls)->shared.lock()) {
        std::lock_guard lock(shared->mutex);
        shared->parked.erase(*held);
        shared->suspended.erase(*held);
        (*held)->answered = true;
    }
    delete held;
    *state = nullptr;
}

} // namespace

ScreenServer::ScreenServer(Options options)
    : options_(std::move(options)), token_(randomToken()), shared_(std::make_shared<Shared>()) {
    if (options_.pageDir.empty()) options_.pageDir = TARN_WEB_PAGE_DIR;
}

ScreenServer::~ScreenServer() {
    handOffs_.cancel();
    stop();
}

std::string ScreenServer::url() const {
    return "http://" + options_.address + ":" + std::to_string(port_) + "/?token=" + token_;
}

bool ScreenServer::isStopping() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->stopping;
}

uint64_t ScreenServer::version() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->version;
}

int ScreenServer::start() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    if (::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1) return EINVAL;
    if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127)
        std::fprintf(stderr, "screen server: listening on %s, beyond this machine\n", options_.address.c_str());
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = false; // started again after a stop
    }
    auto *closing = new Closing{shared_};
    // One polling thread: no request blocks it (long polls and actions are
    // suspended while they wait), and a socket costs a slot only while it
    // is open; one that sends nothing is closed after idleSeconds.
    shared_->daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr,
        nullptr, &dispatch, this, MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_NOTIFY_COMPLETED, &finished, closing,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(options_.idleSeconds), MHD_OPTION_CONNECTION_LIMIT, 900u,
        MHD_OPTION_END);
    if (!shared_->daemon) {
        delete closing;
        return errno ? errno : EADDRINUSE;
    }
    closing_ = closing;
    const MHD_DaemonInfo *info = MHD_get_daemon_info(shared_->daemon, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : options_.port;
    shared_->reaper = std::thread([s = shared_.get()] { s->reap(); });
    // Changes of the interface objects schedule one publish on the main loop.
    Revisioned::setChangeListener([this] {
        if (shared_->publishPending) return;
        shared_->publishPending = true;
        RunLoop::main().post(handOffs_, [this] {
            if (!isStopping()) publish();
        });
    });
    publish();
    return 0;
}

void ScreenServer::stop() {
    if (!shared_->daemon) return;
    Revisioned::setChangeListener(nullptr);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        for (auto r : std::set<std::shared_ptr<Request>>(shared_->suspended))
            shared_->finish(r, 503, "{\"ok\":false}");
    }
    shared_->wake.notify_all();
    if (shared_->reaper.joinable()) shared_->reaper.join();
    MHD_stop_daemon(shared_->daemon);
    shared_->daemon = nullptr;
    delete static_cast<Closing *>(closing_);
    closing_ = nullptr;
}

size_t ScreenServer::publish() {
    shared_->publishPending = true; // touches made while walking need no second walk
    json patch = shared_->diff.next();
    shared_->publishPending = false;
    if (ScreenDiff::isEmpty(patch)) return 0;
    std::string text = patch.dump(-1, ' ', false, json::error_handler_t::replace);
    const size_t size = text.size();
    std::lock_guard lock(shared_->mutex);
    auto &s = *shared_;
    ++s.version;
    s.logBytes += text.size();
    s.log.emplace_back(s.version, std::move(text));
    while (s.log.size() > kLogEntries || (s.logBytes > kLogBytes && s.log.size() > 1)) {
        s.logBytes -= s.log.front().second.size();
        s.logBase = s.log.front().first;
        s.log.pop_front();
    }
    for (auto r : std::set<std::shared_ptr<Request>>(s.parked))
        if (auto changes = s.changesSince(r->since)) s.finish(r, 200, std::move(*changes));
    return size;
}

json ScreenServer::describeScreen() { return ScreenDiff::full(); }

std::string ScreenServer::wholeScreenAnswer() {
    // What changed since the last publish goes out as its own version first:
    // the whole screen is then exactly the version it is sent as, and a text
    // view's edit it already holds never reaches this page again on top.
    publish();
    std::string screen = ScreenDiff::full().dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(shared_->mutex);
    return "{\"version\":" + std::to_string(shared_->version) + ",\"full\":true,\"patches\":[" + screen + "]}";
}

bool ScreenServer::perform(const json &action) {
    auto &app = Application::shared();
    if (!action.is_object()) return false;
    const std::string name = action.value("kind", "");
    if (name == "shake") {
        if (app.onShake) app.onShake();
        return true;
    }
    if (name == "rotate") {
        Orientation o;
        return orientationNamed(action.value("orientation", ""), o) && app.rotate(o);
    }
    if (name == "outside") return tapOutsideTopLayer();
    Action a;
    if (!actionKindNamed(name, a.kind)) return false;
    auto id = action.find("id");
    if (id == action.end() || !id->is_number_unsigned()) return false;
    View *target = findIn(*touchableLayer().root, id->get<uint64_t>());
    if (!target) return false;
    a.index = numberOr<int>(action, "index", -1);
    a.x = numberOr<double>(action, "x", 0);
    a.y = numberOr<double>(action, "y", 0);
    a.dx = numberOr<double>(action, "dx", 0);
    a.dy = numberOr<double>(action, "dy", 0);
    a.scale = numberOr<double>(action, "scale", 1);
    a.value = numberOr<double>(action, "value", 0);
    const double at = numberOr<double>(action, "at", 0), del = numberOr<double>(action, "del", 0);
    if (at < 0 || del < 0) return false;
    a.at = static_cast<size_t>(at);
    a.length = del >= 9e15 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(del);
    if (auto t = action.find("text"); t != action.end() && t->is_string()) a.text = t->get<std::string>();
    if (auto o = action.find("origin"); o != action.end() && o->is_string()) a.origin = o->get<std::string>();
    return performAction(*target, a);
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

// A poll from a page that has drawn version since: answered at once when
// something newer exists, else parked until a change or its deadline. A page
// that has nothing (or is too far behind) gets the whole screen from the
// main loop.
int ScreenServer::serveState(MHD_Connection *c, const std::shared_ptr<Request> &r) {
    const char *sinceText = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "since");
    const char *client = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "client");
    r->since = sinceText ? std::strtoull(sinceText, nullptr, 10) : 0;
    r->client = client ? std::string(client).substr(0, 64) : "";
    r->connection = c;
    std::unique_lock lock(shared_->mutex);
    auto &s = *shared_;
    if (s.stopping) return respond(c, MHD_HTTP_SERVICE_UNAVAILABLE, "{}", "application/json");
    if (r->since != s.version) {
        if (auto changes = s.changesSince(r->since)) return respond(c, MHD_HTTP_OK, *changes, "application/json");
        r->suspended = true;
        s.suspended.insert(r);
        MHD_suspend_connection(c);
        lock.unlock();
        RunLoop::main().post(handOffs_, [this, r] {
            if (isStopping()) return;
            std::string answer = wholeScreenAnswer();
            std::lock_guard again(shared_->mutex);
            shared_->finish(r, 200, std::move(answer));
        });
        return MHD_YES;
    }
    // Up to date: wait. Each page has its own small number of waiting polls;
    // its oldest gives way to a newer one.
    std::shared_ptr<Request> oldest;
    int mine = 0;
    for (auto &p : s.parked)
        if (p->client == r->client) {
            ++mine;
            if (!oldest || p->deadline < oldest->deadline) oldest = p;
        }
    if (mine >= options_.pollsPerClient && oldest)
        s.finish(oldest, 200, "{\"version\":" + std::to_string(s.version) + ",\"patches\":[]}");
    if (static_cast<int>(s.parked.size()) >= options_.pollsInAll)
        return respond(c, MHD_HTTP_SERVICE_UNAVAILABLE, "{\"busy\":true}", "application/json");
    r->deadline = Clock::now() + std::chrono::seconds(options_.longPollSeconds);
    r->suspended = true;
    s.parked.insert(r);
    s.suspended.insert(r);
    MHD_suspend_connection(c);
    return MHD_YES;
}

int ScreenServer::serveAction(MHD_Connection *c, const std::shared_ptr<Request> &r) {
    json action = json::parse(r->body, nullptr, false);
    r->body.clear();
    if (!action.is_object()) return respond(c, MHD_HTTP_BAD_REQUEST, "{\"ok\":false}", "application/json");
    r->connection = c;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return respond(c, MHD_HTTP_SERVICE_UNAVAILABLE, "{\"ok\":false}", "application/json");
        r->suspended = true;
        shared_->suspended.insert(r);
        MHD_suspend_connection(c);
    }
    // However long the main loop takes, the action is carried out and
    // answered there, or not at all once the server stops.
    RunLoop::main().post(handOffs_, [this, r, action = std::move(action)] {
        if (isStopping()) return;
        const bool ok = perform(action);
        publish(); // the answer follows the change, so the page's next poll has it
        std::lock_guard lock(shared_->mutex);
        shared_->finish(r, 200, std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"version\":" +
                                    std::to_string(shared_->version) + "}");
    });
    return MHD_YES;
}

namespace {

const char *documentType(const std::string &path) {
    static const std::pair<const char *, const char *> types[] = {
        {".html", "text/html"}, {".htm", "text/html"}, {".css", "text/css"}, {".js", "text/javascript"},
        {".txt", "text/plain; charset=utf-8"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".pdf", "application/pdf"},
        {".mp4", "video/mp4"}, {".m4v", "video/mp4"}, {".mov", "video/quicktime"}, {".3gp", "video/3gpp"},
        {".mp3", "audio/mpeg"}, {".m4a", "audio/mp4"}, {".wav", "audio/wav"}, {".aif", "audio/aiff"}};
    std::string lower;
    for (char ch : path) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (auto &[ext, type] : types)
        if (lower.size() > std::strlen(ext) && lower.compare(lower.size() - std::strlen(ext), std::string::npos, ext) == 0)
            return type;
    return "application/octet-stream";
}

// An HTML document the app shows gets one script element, which hands the
// page's link taps to the app instead of following them (doclinks.js). It
// goes after a leading doctype, so that the document keeps its mode, else
// first of all (after a byte order mark).
constexpr std::string_view kLinkScript = "<script src=\"/doclinks.js\"></script>";

size_t linkScriptPlace(std::string_view head) {
    size_t at = head.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    const size_t p = head.find_first_not_of(" \t\r\n\f", at);
    if (p == std::string_view::npos || head.size() - p < 9) return at;
    std::string start(head.substr(p, 9));
    for (char &ch : start) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (start != "<!doctype") return at;
    const size_t end = head.find('>', p);
    return end == std::string_view::npos ? at : end + 1;
}

bool isHtmlType(const char *type) { return std::strncmp(type, "text/html", 9) == 0; }

// A file streamed with the link script put in at place.
struct ScriptedFile {
    int fd = -1;
    uint64_t size = 0, place = 0;
    ~ScriptedFile() {
        if (fd >= 0) ::close(fd);
    }
};

ssize_t readScriptedFile(void *cls, uint64_t pos, char *buf, size_t max) {
    auto *f = static_cast<ScriptedFile *>(cls);
    const uint64_t tag = kLinkScript.size(), total = f->size + tag;
    if (pos >= total) return MHD_CONTENT_READER_END_OF_STREAM;
    if (pos >= f->place && pos < f->place + tag) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(max, f->place + tag - pos));
        std::memcpy(buf, kLinkScript.data() + (pos - f->place), n);
        return static_cast<ssize_t>(n);
    }
    const uint64_t at = pos < f->place ? pos : pos - tag;
    const uint64_t until = pos < f->place ? f->place : f->size;
    const ssize_t n = ::pread(f->fd, buf, static_cast<size_t>(std::min<uint64_t>(max, until - at)), static_cast<off_t>(at));
    // A file cut short while it is sent ends the answer as broken.
    return n > 0 ? n : MHD_CONTENT_READER_END_WITH_ERROR;
}

void freeScriptedFile(void *cls) { delete static_cast<ScriptedFile *>(cls); }

// A web view's document: "/doc/<id>/<key>/<path below its folder>". It
// needs the load's own key, never the screen's token, and its answer makes
// the browser run it sandboxed with an origin of its own, so its scripts
// cannot reach the screen's page or its API. The key is a path segment so
// that what the document names relative to itself carries it too.
int serveDocument(MHD_Connection *c, const std::string &url) {
    const std::string rest = url.substr(5);
    const auto idEnd = rest.find('/');
    const auto keyEnd = idEnd == std::string::npos ? std::string::npos : rest.find('/', idEnd + 1);
    if (keyEnd == std::string::npos) return respond(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
    std::string path, html;
    const int e = platform::ui::lookupServedDocument(rest.substr(0, idEnd), rest.substr(idEnd + 1, keyEnd - idEnd - 1),
                                                     rest.substr(keyEnd + 1), path, html);
    if (e) return respond(c, e == EACCES ? MHD_HTTP_FORBIDDEN : MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
    MHD_Response *r = nullptr;
    const char *type = "text/html; charset=utf-8";
    if (path.empty()) {
        html.insert(linkScriptPlace(html.substr(0, 1024)), kLinkScript);
        r = MHD_create_response_from_buffer(html.size(), html.data(), MHD_RESPMEM_MUST_COPY);
    } else {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st{};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) ::close(fd);
            return respond(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
        }
        type = documentType(path);
        if (isHtmlType(type)) {
            auto *f = new ScriptedFile;
            f->fd = fd;
            f->size = static_cast<uint64_t>(st.st_size);
            char head[1024];
            const ssize_t n = ::pread(fd, head, sizeof head, 0);
            f->place = linkScriptPlace(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
            r = MHD_create_response_from_callback(f->size + kLinkScript.size(), 16 * 1024, readScriptedFile, f,
                                                  freeScriptedFile);
            if (!r) delete f;
        } else {
            r = MHD_create_response_from_fd(static_cast<size_t>(st.st_size), fd); // takes the descriptor
        }
    }
    if (!r) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Content-Security-Policy", "sandbox allow-scripts");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    int ret = MHD_queue_response(c, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return ret;
}

} // namespace

// A page of another site that has its name resolve to this machine (DNS
// rebinding) reaches the server under that name: only the names a browser
// uses for this server itself are served.
bool ScreenServer::hostMatches(MHD_Connection *c) const {
    const char *given = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    if (!given) return false;
    const std::string host = given;
    const std::string portSuffix = ":" + std::to_string(port_);
    if (host.size() <= portSuffix.size() || host.compare(host.size() - portSuffix.size(), std::string::npos, portSuffix) != 0)
        return false;
    std::string name = host.substr(0, host.size() - portSuffix.size());
    for (char &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "localhost") return true;
    std::string bound = options_.address;
    sockaddr_in any{};
    if (::inet_pton(AF_INET, bound.c_str(), &any.sin_addr) == 1 && any.sin_addr.s_addr == htonl(INADDR_ANY)) {
        // Bound to every address: the one this connection came in on.
        const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        char text[INET_ADDRSTRLEN];
        if (!info || ::getsockname(info->connect_fd, reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
            local.sin_family != AF_INET || !::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
            return false;
        bound = text;
    }
    return name == bound;
}

int ScreenServer::handle(MHD_Connection *c, const char *url, const char *method, const char *uploadData,
                         size_t *uploadSize, void **state) {
    const std::string path = url ? url : "";
    const bool post = std::strcmp(method, "POST") == 0;
    if (!*state && !hostMatches(c)) return respond(c, 421, "misdirected request\n", "text/plain");
    if (!*state && path.rfind("/doc/", 0) == 0 && std::strcmp(method, "GET") == 0) return serveDocument(c, path);
    // The documents' link script holds nothing secret: they load it without the token.
    if (!*state && path == "/doclinks.js" && std::strcmp(method, "GET") == 0)
        return serveFile(c, options_.pageDir + "/doclinks.js", "text/javascript; charset=utf-8", false);
    if (!*state) {
        // The token is checked once the headers are in, before any body is
        // kept or any poll is parked.
        if (!tokenMatches(c)) return respond(c, MHD_HTTP_FORBIDDEN, "forbidden\n", "text/plain");
        *state = new std::shared_ptr<Request>(std::make_shared<Request>());
        if (post) return MHD_YES;
    }
    auto r = *static_cast<std::shared_ptr<Request> *>(*state);
    {
        std::lock_guard lock(shared_->mutex);
        if (r->answered) return respond(c, r->status, r->answer, "application/json");
    }
    if (post) {
        if (*uploadSize) {
            if (r->body.size() + *uploadSize > kMaxBody) return MHD_NO;
            r->body.append(uploadData, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        if (path == "/api/action") return serveAction(c, r);
        return respond(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
    }
    if (std::strcmp(method, "GET") != 0) return respond(c, MHD_HTTP_METHOD_NOT_ALLOWED, "no\n", "text/plain");
    if (path == "/" || path == "/index.html") return serveFile(c, options_.pageDir + "/index.html", "text/html; charset=utf-8", true);
    if (path == "/app.js") return serveFile(c, options_.pageDir + "/app.js", "text/javascript; charset=utf-8", false);
    if (path == "/style.css") return serveFile(c, options_.pageDir + "/style.css", "text/css; charset=utf-8", false);
    if (path == "/api/state") return serveState(c, r);
    if (path.rfind("/pic/", 0) == 0) {
        std::string png;
        if (!platform::ui::lookupServedPicture(path.substr(5), png)) return respond(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
        return respond(c, MHD_HTTP_OK, png, "image/png");
    }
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

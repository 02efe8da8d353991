#pragma once
// The screen server: draws the app's window in a browser. A static page
// draws the screen from nodes (one per view) and keeps them up to date: it
// long-polls with the version it has drawn and gets back only the nodes
// added, changed or removed since; a page far behind gets them over several
// answers of about a megabyte each. Changes are found when views change (they
// tell through their revisions), never by a timer. Gestures and edits come
// back as actions, which each view handles itself.
//
// It listens on loopback unless told otherwise, answers only requests whose
// Host names it (its address or localhost, with its port; 421 otherwise),
// and every request must carry the random token of the URL it prints; a
// long poll is parked only after its token is checked. Secure text fields
// are never sent.

#include "platform/core/PostToken.h"
#include "platform/ui/web/ScreenDiff.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

struct MHD_Connection;

namespace platform::ui::web {

class ScreenServer {
public:
    struct Options {
        std::string address = "127.0.0.1";
        uint16_t port = 0;   // 0: any free port
        std::string pageDir; // empty: the page folder of the build
        int longPollSeconds = 20;
        // A socket that has not sent a whole request in this time is closed.
        int idleSeconds = 10;
        // Long polls parked at once for one page, and for all pages.
        int pollsPerClient = 2;
        int pollsInAll = 64;
    };

    explicit ScreenServer(Options options);
    // Work it has posted to the main loop and that has not run yet is
    // dropped; work running on the main loop is waited for.
    ~ScreenServer();
    ScreenServer(const ScreenServer &) = delete;
    ScreenServer &operator=(const ScreenServer &) = delete;

    // Binds and starts serving; 0 or an errno value. Call on the main thread
    // (it listens for changes of the interface objects there).
    int start();
    void stop();

    uint16_t port() const { return port_; }
    const std::string &token() const { return token_; }
    std::string url() const;
    // The version of the newest change the page can fetch.
    uint64_t version() const;

    // The whole screen as the page's first poll receives it (main thread).
    static nlohmann::json describeScreen();
    // The answer to a page that has nothing or is too far behind: the whole
    // screen with the version it is (main thread).
    std::string wholeScreenAnswer();
    // Carries out one action from the page (main thread only); false when
    // its target is not there or cannot be touched now.
    static bool perform(const nlohmann::json &action);
    // Finds what changed and makes it the next version (main thread). Runs
    // by itself after changes; tests and benchmarks call it to measure.
    // The patch's size in bytes, 0 when nothing changed.
    size_t publish();

    // Serves one request; public for the C callback.
    int handle(MHD_Connection *connection, const char *url, const char *method, const char *uploadData,
               size_t *uploadSize, void **state);

    struct Shared;
    struct Request;

private:
    bool tokenMatches(MHD_Connection *connection) const;
    bool hostMatches(MHD_Connection *connection) const;
    bool isStopping() const;
    int serveFile(MHD_Connection *connection, const std::string &path, const char *type, bool substituteToken);
    int serveState(MHD_Connection *connection, const std::shared_ptr<Request> &request);
    int serveAction(MHD_Connection *connection, const std::shared_ptr<Request> &request);

    Options options_;
    std::string token_;
    uint16_t port_ = 0;
    std::shared_ptr<Shared> shared_;
    void *closing_ = nullptr; // what the completion callback holds
    // Everything posted to the main loop runs under this token. Nothing posted
    // holds a pointer into a request handler's frame: a handler suspends its
    // connection and returns, and the posted work answers it (or finds it
    // answered by stop).
    platform::PostToken handOffs_;
};

} // namespace platform::ui::web

#pragma once
// The screen server: draws the app's window in a browser. It serialises the
// window (the navigation stack, a modal screen, alerts and sheets on top) as
// versioned JSON, serves a static page that draws it inside a device frame,
// and takes taps, text, toggles and shakes back. Changes reach the page by
// long polling.
//
// It listens on loopback unless told otherwise, and every request must carry
// the random token of the URL it prints. Secure text fields are never sent.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

struct MHD_Daemon;
struct MHD_Connection;

namespace platform::ui::web {

class ScreenServer {
public:
    struct Options {
        std::string address = "127.0.0.1";
        uint16_t port = 0;   // 0: any free port
        std::string pageDir; // empty: the page folder of the build
        int longPollSeconds = 20;
    };

    explicit ScreenServer(Options options);
    ~ScreenServer();
    ScreenServer(const ScreenServer &) = delete;
    ScreenServer &operator=(const ScreenServer &) = delete;

    // Binds and starts serving; 0 or an errno value. Call on the main thread
    // (it schedules the change watcher on the main run loop).
    int start();
    void stop();

    uint16_t port() const { return port_; }
    const std::string &token() const { return token_; }
    std::string url() const;

    // The JSON of the window as it is now (main thread only).
    static nlohmann::json describeScreen();
    // Carries out one action from the page (main thread only); false when
    // its target is not there or cannot be touched now.
    static bool perform(const nlohmann::json &action);

    // Serves one request; public for the C callback.
    int handle(MHD_Connection *connection, const char *url, const char *method, const char *uploadData,
               size_t *uploadSize, void **state);

private:
    void watchForChanges();
    bool tokenMatches(MHD_Connection *connection) const;
    int serveFile(MHD_Connection *connection, const std::string &path, const char *type, bool substituteToken);
    int serveState(MHD_Connection *connection);
    int serveAction(MHD_Connection *connection, const std::string &body);

    Options options_;
    std::string token_;
    uint16_t port_ = 0;
    MHD_Daemon *daemon_ = nullptr;
    uint64_t watchTimer_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string snapshot_;
    uint64_t version_ = 0;
    std::atomic<bool> stopping_{false};
};

} // namespace platform::ui::web

#pragma once
// Starting and stopping the web server, which runs on a thread of its own.
// Before every start the configuration is written from the template, the
// node links are made, the lock database is dropped and the access log is
// rotated. The server's callbacks only post notifications; the state they
// change (the connected flag, the restart after a region switch, alerts)
// is changed on the main run loop. Uploaded product archives are unpacked
// on a worker thread.

#include "Classes/ActivityAlerts.h"
#include "Classes/GeneratedPages.h"
#include "Classes/Server/HttpdConf.h"
#include "platform/core/PostToken.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn {

class ServerControl {
public:
    static ServerControl &shared();
    ServerControl();
    ~ServerControl();
    ServerControl(const ServerControl &) = delete;
    ServerControl &operator=(const ServerControl &) = delete;

    // Main thread.
    void pushStartButton();
    void pushStopButton();
    // In the connected state: stop, and start again once stopped.
    void changeToQNServerConnetion();
    bool getConnectionStatus() const { return serverFlag_; }
    bool serverFlag() const { return serverFlag_; }
    // Whether the server thread runs (connected, logging in, or waiting to
    // try again): the start control then offers Stop. It turns false only
    // once the thread has ended and nothing is served any more.
    bool serverRunning() const { return threadRunning_; }
    // The relay-assigned address of the current connection (main thread).
    const std::string &qnIPAddress() const { return qnIPAddress_; }

    // Writes the configuration and links and hands the path to the server.
    // 0, or -1 (a missing Documents folder or node name; a value or a link
    // in the way has been reported by an alert, and nothing was removed).
    int setParamHttpdConf();
    void setParamTopDir();

    // Registers the six server callbacks and the request modules (at launch).
    static void registerCallbacks();
    // Observes the connect, disconnect and upload notifications (at launch).
    void registerObservers();

    // Tests: other ports, and a way to see alerts without a window.
    void setPorts(const HttpdPorts &ports) {
        ports_ = ports;
        setServedPorts(ports);
    }
    const HttpdPorts &ports() const { return ports_; }
    void setAlertHandler(std::function<void(const std::string &title, const std::string &message)> handler) {
        alertHandler_ = std::move(handler);
    }
    // Whether the start checks the internet connection first (the
    // reachability monitor's answer; tests run on loopback only).
    void setInternetCheck(std::function<bool()> check) { internetCheck_ = std::move(check); }
    // Whether the start has Wi-Fi (the reachability monitor's answer); the
    // login page offers the local address only then.
    void setWiFiCheck(std::function<bool()> check) { wifiCheck_ = std::move(check); }
    // Waits until the server thread has ended (after a stop).
    void waitUntilStopped();
    // The end of the app: the server stopped and its thread joined, the
    // observers removed; nothing handed to the main loop runs any more. Also
    // what the destructor does.
    void shutdown();

    // The server callbacks (server threads): each posts a notification.
    static const char *successConnection(const char *address);
    static int successDisconnection(int result);
    static const char *getAccessConnection(const char *uri);
    static int getCloseCallback(int state);
    static void *closeCallback(void *upload);
    static const char *createFileCallback(const char *path);

    // Unpacks an uploaded product archive beside itself and removes it once
    // every entry was written; true then. An entry that could not be written,
    // or whose destination is guarded (isGuardedStoragePath), keeps the
    // archive in place; each such entry is logged and, with failures given,
    // listed there.
    static bool unpackProductArchive(const std::string &path, std::vector<std::string> *failures = nullptr);
    // Whether an uploaded file is a product archive ("Tarnwick_" as written,
    // extension "zip" in any case).
    static bool isProductArchiveName(const std::string &path);

private:
    void alert(const std::string &messageKey, const std::string &detail);
    void startServerThread();
    // The first listener port another program holds, or 0.
    int takenListenerPort() const;
    void onConnected(unsigned linkEvent);
    struct IndexQuestion;
    void askIndexQuestion(const IndexPageValues &values);
    void onDisconnected();
    void onServerThreadEnded();

    // Cancel on the waiting alert: the login may take minutes, and the alert
    // covers the Stop control all that time.
    struct WaitCancel;
    void cancelWaiting(platform::ui::AlertView &alert);

    HttpdPorts ports_;
    std::shared_ptr<WaitCancel> waitCancel_;
    std::function<void(const std::string &, const std::string &)> alertHandler_;
    std::function<bool()> internetCheck_;
    std::function<bool()> wifiCheck_;
    ActivityAlerts alerts_;
    // Main thread only.
    bool serverFlag_ = false;
    std::string qnIPAddress_;
    bool reConnectFlag_ = false;
    bool restartWhenEnded_ = false;
    bool threadRunning_ = false;
    bool stopping_ = false;
    // Counts the connect and disconnect callbacks as they come (server
    // threads): a connection handed on after a later disconnect is stale.
    std::atomic<unsigned> linkEvents_{0};
    std::thread serverThread_;
    std::atomic<bool> serverRunning_{false};
    std::mutex endMutex_;
    std::condition_variable ended_;
    bool observing_ = false;
    std::shared_ptr<IndexQuestion> indexQuestion_;
    // The node of the last start, read by the connection worker.
    std::string startedNode_;
    // Last: hand-offs to the main loop end with this object.
    platform::PostToken handOffs_;
};

// The display-page mode's pages on connect, on workers: the addresses page
// with the relay address given, the gallery, the contacts and the timeline.
void setupDisplayPages(const std::string &qnIPAddress);

} // namespace tarn

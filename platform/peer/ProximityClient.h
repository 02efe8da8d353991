#pragma once
// The proximity data-exchange client. It registers with the service (HTTPS,
// verified against the CA file of its configuration) under the API key and
// the user's name; two devices that shake within a second of each other are
// paired by the service, and each then sends data objects to the other.
// The API key is held only to be sent: it is never logged or shown, and it
// goes only over https: with a service address of any other scheme the client
// sends nothing and its connection fails.
//
// Answers reach the delegate on the main run loop. Main thread only, except
// that the client's own workers wait for the service. A worker keeps the
// client alive until it ends, so nothing on the main loop ever waits for
// one: disconnect() tells the session's worker to stop and returns at once,
// and that worker ends (saying goodbye to the service) when its wait for
// events does. A client let go while connected goes on until disconnect().

#include "platform/net/HttpClient.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace platform::peer {

struct ProximityClientDelegate {
    virtual ~ProximityClientDelegate() = default;
    virtual void bumpDidConnect() {}
    virtual void bumpDidDisconnect(const std::string &) {}
    virtual void bumpConnectionFailed(const std::string &) {}
    virtual void bumpDataReceived(const std::string &) {}
    virtual void bumpSendSuccess() {}
};

struct ProximityConfig {
    std::string serviceURL; // https://host:port
    std::string caFile;     // empty: the system's authorities
};

class ProximityClient : public std::enable_shared_from_this<ProximityClient> {
public:
    // An https address with a host: the only kind the client talks to.
    static bool isSecureServiceURL(std::string_view url);

    static std::shared_ptr<ProximityClient> create(std::weak_ptr<ProximityClientDelegate> delegate,
                                                   ProximityConfig config);
    ~ProximityClient();
    ProximityClient(const ProximityClient &) = delete;
    ProximityClient &operator=(const ProximityClient &) = delete;

    void setDelegate(std::weak_ptr<ProximityClientDelegate> delegate);
    void setAPIKey(const std::string &key);
    void setUserName(const std::string &name);
    // What the service shows the user for the next exchange.
    void setActionMessage(const std::string &message);
    const std::string &actionMessage() const { return actionMessage_; }

    // Registers and waits for a pairing; connected once paired.
    void connect();
    void disconnect();
    // A shake of the device: the service pairs it with another shaken
    // within a second.
    void shake();
    // One data object to the paired device (sent once registered).
    void send(const std::string &data);
    bool isPaired() const { return paired_; }
    // The user name the service gave for the paired device; empty when not
    // paired.
    std::string peerName() const;
    // Workers of any client still running (a process ends only after them:
    // they run on platform::Workers, which the process waits for).
    static size_t liveWorkers();

private:
    // One connection to the service; a later connect() starts a new one
    // while the last may still be ending on its worker.
    struct Session {
        std::atomic<bool> stop{false};
    };
    explicit ProximityClient(ProximityConfig config);
    void run(const Session &session, const std::stop_token &stop);
    void deliver(std::function<void(ProximityClientDelegate &)> call);
    net::HttpResponse post(const std::string &path, const std::string &jsonBody) const;
    net::HttpRequest jsonPost(const std::string &path, const std::string &jsonBody) const;
    void postShake(const std::string &id);
    void postSend(const std::string &id, const std::string &data);
    void handleEvents(const std::string &body);
    std::string clientId() const;

    const ProximityConfig config_;
    net::HttpClient http_;
    std::string apiKey_, userName_, actionMessage_;

    mutable std::mutex mutex_; // guards the fields below
    std::weak_ptr<ProximityClientDelegate> delegate_;
    std::string clientId_, peerName_;
    std::deque<std::string> pendingSends_;
    std::deque<bool> pendingShakes_;

    std::atomic<bool> paired_{false}, running_{false};
    std::shared_ptr<Session> session_; // main thread
    // Runs work on a registered worker that holds this client.
    void startWorker(std::function<void(ProximityClient &, std::stop_token)> work);
};

} // namespace platform::peer

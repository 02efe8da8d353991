/*
 * Registers with an HTTPS service for a client id, then long-polls that service and turns its
 * events into delegate calls on the main run loop. connect() starts one worker in run(), which
 * publishes the id, posts what shake() and send() queued while there was none, and polls until its
 * session is stopped or a poll fails. With an id at hand, shakes and sends skip the queue, and
 * each goes out on its own worker. The mutex covers the id, peer name, delegate and queues, while
 * the paired and running flags are atomic. The key and user name are read as requests are built,
 * so set them before connect().
 */
#include "platform/peer/ProximityClient.h"

#include "platform/core/Base64.h"
#include "platform/core/RunLoop.h"
#include "platform/core/Workers.h"

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace platform::peer {

namespace {
constexpr size_t kMaxReplyBytes = 256 * 1024;
constexpr long kRequestTimeoutMs = 15000;
} // namespace

bool ProximityClient::isSecureServiceURL(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

std::shared_ptr<ProximityClient> ProximityClient::create(std::weak_ptr<ProximityClientDelegate> delegate,
                                                         ProximityConfig config) {
    // The constructor is private, so make_shared cannot reach it. Shared ownership is required:
    // startWorker() and deliver() take their pointers from the object itself.
    std::shared_ptr<ProximityClient> c(new ProximityClient(std::move(config)));
    c->setDelegate(std::move(delegate));
    return c;
}

ProximityClient::ProximityClient(ProximityConfig config) : config_(std::move(config)) {
    if (!config_.caFile.empty()) http_.setCAFile(config_.caFile);
    http_.setDefaultTimeoutMs(kRequestTimeoutMs);
}

// No worker can be running: each holds the client.
ProximityClient::~ProximityClient() = default;

namespace {
std::atomic<size_t> gLiveWorkers{0};
} // namespace

size_t ProximityClient::liveWorkers() { return gLiveWorkers.load(); }

void ProximityClient::startWorker(std::function<void(ProximityClient &, std::stop_token)> work) {
    // Counted on the calling thread before the start, so liveWorkers() includes a worker that has
    // not begun yet.
    ++gLiveWorkers;
    Workers::shared().start([self = shared_from_this(), work = std::move(work)](std::stop_token stop) mutable {
        work(*self, stop);
        // The client may end here, with its last holder.
        work = nullptr;
        self.reset();
        // Counted down after the references are dropped, so at zero no worker still keeps a client
        // alive.
        --gLiveWorkers;
    });
}

void ProximityClient::setDelegate(std::weak_ptr<ProximityClientDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}
void ProximityClient::setAPIKey(const std::string &key) { apiKey_ = key; }
void ProximityClient::setUserName(const std::string &name) { userName_ = name; }
void ProximityClient::setActionMessage(const std::string &message) { actionMessage_ = message; }

std::string ProximityClient::clientId() const {
    std::lock_guard lock(mutex_);
    return clientId_;
}

// The queued call holds the client weakly and is dropped if the client has gone by then. The
// delegate is looked up when the call runs, not when it is posted. The lock is released before the
// call, because a delegate that calls send() or shake() takes the same non-recursive mutex.
void ProximityClient::deliver(std::function<void(ProximityClientDelegate &)> call) {
    RunLoop::main().post(std::function<void()>([weak = weak_from_this(), call = std::move(call)] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<ProximityClientDelegate> d;
        {
            std::lock_guard lock(self->mutex_);
            d = self->delegate_.lock();
        }
        if (d) call(*d);
    }));
}

net::HttpResponse ProximityClient::post(const std::string &path, const std::string &jsonBody) const {
    return http_.send(jsonPost(path, jsonBody));
}

net::HttpRequest ProximityClient::jsonPost(const std::string &path, const std::string &jsonBody) const {
    net::HttpRequest req;
    req.method = "POST";
    req.url = config_.serviceURL + path;
    req.headers = {{"Content-Type", "application/json"}, {"X-Api-Key", apiKey_}};
    req.body = jsonBody;
    req.maxResponseBytes = kMaxReplyBytes;
    return req;
}

void ProximityClient::connect() {
    if (!isSecureServiceURL(config_.serviceURL)) {
        deliver([](ProximityClientDelegate &d) { d.bumpConnectionFailed("the service address is not https"); });
        return;
    }
    // A second connect() while a session is running does nothing.
    if (running_.exchange(true)) return;
    session_ = std::make_shared<Session>();
    // The worker keeps its own pointer to the session, so a later connect() that replaces session_
    // cannot hide the stop flag this worker watches.
    startWorker([session = session_](ProximityClient &self, std::stop_token stop) { self.run(*session, stop); });
}

void ProximityClient::disconnect() {
    if (session_) session_->stop = true;
    session_.reset();
    // Cleared here rather than by the worker, so connect() can start a new session while the old
    // one is still finishing its poll.
    running_ = false;
    paired_ = false;
    deliver([](ProximityClientDelegate &d) { d.bumpDidDisconnect("disconnected"); });
}

void ProximityClient::shake() {
    if (!isSecureServiceURL(config_.serviceURL)) return;
    std::string id;
    {
        std::lock_guard lock(mutex_);
        id = clientId_;
        // The id is tested and the shake queued under one lock. run() stores the id and empties
        // the queue under the same lock, so a shake cannot fall between the two. Unlike send(), a
        // shake without an id does not start a connection.
        if (id.empty()) {
            pendingShakes_.push_back(true);
            return;
        }
    }
    postShake(id);
}

void ProximityClient::send(const std::string &data) {
    if (!isSecureServiceURL(config_.serviceURL)) {
        connect(); // fails, and says so
        return;
    }
    std::string id;
    {
        std::lock_guard lock(mutex_);
        id = clientId_;
        if (id.empty()) pendingSends_.push_back(data);
    }
    if (id.empty()) {
        // The data is already queued, so the registration started here will pick it up.
        if (!running_) connect();
        return;
    }
    postSend(id, data);
}

// Shakes and sends go at once, beside the wait for events: two shakes must
// reach the service within its pairing window.
// On workers of their own (not the HTTP client's, which its destructor
// would wait for), so that letting the client go never waits on the network.
void ProximityClient::postShake(const std::string &id) {
    startWorker([req = jsonPost("/v1/shake", nlohmann::json{{"client", id}}.dump())](ProximityClient &self,
                                                                                      std::stop_token stop) mutable {
        req.onProgress = [&stop](const net::HttpProgress &) { return !stop.stop_requested(); };
        self.http_.send(req);
    });
}

void ProximityClient::postSend(const std::string &id, const std::string &data) {
    // Base64 lets arbitrary bytes travel in a JSON string, which must be valid UTF-8.
    net::HttpRequest req = jsonPost("/v1/send", nlohmann::json{{"client", id}, {"data", base64Encode(data)}}.dump());
    startWorker([req = std::move(req)](ProximityClient &self, std::stop_token stop) mutable {
        req.onProgress = [&stop](const net::HttpProgress &) { return !stop.stop_requested(); };
        const auto r = self.http_.send(req);
        // With exceptions off, a malformed body parses to a discarded value, which is not an
        // object. A send that fails or is not delivered ends here without word to the delegate.
        const auto j = nlohmann::json::parse(r.body, nullptr, false);
        if (r.status != 200 || !j.is_object() || !j.value("delivered", false)) return;
        self.deliver([](ProximityClientDelegate &d) { d.bumpSendSuccess(); });
    });
}

void ProximityClient::run(const Session &session, const std::stop_token &stop) {
    auto reply = post("/v1/connect", nlohmann::json{{"name", userName_}}.dump());
    std::string id;
    if (reply.completed() && reply.status == 200) {
        const auto j = nlohmann::json::parse(reply.body, nullptr, false);
        if (j.is_object() && j.contains("client") && j["client"].is_string()) id = j["client"].get<std::string>();
    }
    // An id of 1 to 128 bytes is accepted. A 200 reply without a usable id fails as "refused
    // (200)".
    if (id.empty() || id.size() > 128) {
        if (session.stop) return; // disconnected meanwhile: a later session owns the state
        // Only the status goes into the reason: the request carried the key.
        const std::string reason = reply.completed() ? "refused (" + std::to_string(reply.status) + ")" : reply.error;
        running_ = false;
        deliver([reason](ProximityClientDelegate &d) { d.bumpConnectionFailed(reason); });
        return;
    }
    std::deque<std::string> sends;
    size_t shakes = 0;
    {
        std::lock_guard lock(mutex_);
        // A session stopped during registration takes nothing from the queues, leaving them for a
        // later one.
        if (!session.stop) {
            clientId_ = id;
            sends.swap(pendingSends_);
            shakes = pendingShakes_.size();
            pendingShakes_.clear();
        }
    }
    for (size_t i = 0; i < shakes; ++i) postShake(id);
    for (const auto &data : sends) postSend(id, data);
    // The wait for events is a long poll: the process's end cuts it short.
    while (!session.stop && !stop.stop_requested()) {
        net::HttpRequest poll;
        poll.url = config_.serviceURL + "/v1/events?client=" + id;
        poll.headers = {{"X-Api-Key", apiKey_}};
        poll.maxResponseBytes = kMaxReplyBytes;
        poll.onProgress = [&stop](const net::HttpProgress &) { return !stop.stop_requested(); };
        const auto r = http_.send(poll);
        // A reply that arrives after disconnect() is discarded, and the delegate, already told,
        // does not hear of the end twice.
        if (session.stop || stop.stop_requested()) break;
        if (!r.completed() || r.status != 200) {
            paired_ = false;
            // Cleared before the delegate hears, so its handler can call connect() again.
            running_ = false;
            const std::string reason = r.completed() ? "the service ended the session" : r.error;
            deliver([reason](ProximityClientDelegate &d) { d.bumpDidDisconnect(reason); });
            std::lock_guard lock(mutex_);
            // A newer session may have stored its own id by now, so only this session's is
            // cleared.
            if (clientId_ == id) clientId_.clear();
            return;
        }
        handleEvents(r.body);
    }
    post("/v1/disconnect", nlohmann::json{{"client", id}}.dump());
    std::lock_guard lock(mutex_);
    if (clientId_ == id) clientId_.clear();
}

// Events are handled in array order, and malformed or unknown ones are skipped. For example, a
// "paired" event with peer "Ann" followed by a "data" event holding "SGk=" gives bumpDidConnect,
// then bumpDataReceived with "Hi".
void ProximityClient::handleEvents(const std::string &body) {
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("events") || !j["events"].is_array()) return;
    for (const auto &e : j["events"]) {
        if (!e.is_object() || !e.contains("type") || !e["type"].is_string()) continue;
        const auto type = e["type"].get<std::string>();
        if (type == "paired") {
            {
                std::lock_guard lock(mutex_);
                peerName_ = e.contains("peer") && e["peer"].is_string() ? e["peer"].get<std::string>() : "";
            }
            // Set after the name is stored, so peerName() cannot see the pairing with the previous
            // name.
            paired_ = true;
            deliver([](ProximityClientDelegate &d) { d.bumpDidConnect(); });
        } else if (type == "unpaired") {
            paired_ = false;
            {
                std::lock_guard lock(mutex_);
                peerName_.clear();
            }
            const std::string reason = e.contains("reason") && e["reason"].is_string() ? e["reason"].get<std::string>() : "";
            deliver([reason](ProximityClientDelegate &d) { d.bumpDidDisconnect(reason); });
        } else if (type == "data" && e.contains("data") && e["data"].is_string()) {
            if (auto data = base64Decode(e["data"].get<std::string>()))
                deliver([data = std::move(*data)](ProximityClientDelegate &d) { d.bumpDataReceived(data); });
        }
    }
}

std::string ProximityClient::peerName() const {
    std::lock_guard lock(mutex_);
    // disconnect() and a failed poll clear only the flag, so the stored name may be out of date.
    return paired_ ? peerName_ : std::string();
}

} // namespace platform::peer

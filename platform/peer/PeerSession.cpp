#include "platform/peer/PeerSession.h"

#include "platform/core/RunLoop.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::peer {

namespace {

// Frame kinds.
constexpr char kHello = 'H';  // connector: session id, peer id, display name
constexpr char kAccept = 'A'; // listener: peer id, display name
constexpr char kRefuse = 'R';
constexpr char kData = 'D';

constexpr std::string_view kAnnounceMagic = "tarnwick-peer 1";
// A peer not heard for this long leaves the list.
constexpr int64_t kPeerExpiryMs = 5000;
constexpr size_t kMaxNameBytes = 255;
// Connections taken in one pass before the waiting ones are looked at.
constexpr size_t kAcceptsPerPass = 64;

int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A count of connections made sinceMs, as it stands at nowMs.
double faded(double count, int64_t sinceMs, int64_t nowMs) {
    return count * std::exp2(-static_cast<double>(nowMs - sinceMs) / static_cast<double>(kArrivalHalfLifeMs));
}

std::string randomPeerId() {
    std::random_device rd;
    std::string id;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) id.push_back(hex[rd() & 15]);
    return id;
}

// Splits "a\nb\nc" into exactly n fields.
std::optional<std::vector<std::string>> fields(std::string_view s, size_t n) {
    std::vector<std::string> out;
    while (out.size() + 1 < n) {
        const auto nl = s.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        out.emplace_back(s.substr(0, nl));
        s.remove_prefix(nl + 1);
    }
    if (s.find('\n') != std::string_view::npos) return std::nullopt;
    out.emplace_back(s);
    return out;
}

bool plainText(std::string_view s) {
    if (s.empty() || s.size() > kMaxNameBytes) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// Links are non-blocking (the session's thread reads them): a full socket is
// waited on, so a frame is never left half-written. A shutdown() from another
// thread ends the wait with an error.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

} // namespace

struct PeerSession::Link {
    enum class Phase { Dialing, AwaitHello, AwaitUser, AwaitAnswer, Connected };
    explicit Link(int f, Phase p) : fd(f), phase(p) {}
    ~Link() { ::close(fd); }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    const int fd;
    // Read by the session's thread without the lock; changed under it.
    std::atomic<Phase> phase;
    std::string peerId, displayName;
    std::string address;         // AwaitHello: where it came from
    int64_t helloDeadlineMs = 0; // AwaitHello; the session's thread only
    PeerFrameReader reader;
    std::mutex sendMutex; // one writer at a time, so frames never interleave
};

PeerSession::PeerSession(std::string sessionId, std::string displayName, PeerConfig config)
    : sessionId_(std::move(sessionId)), displayName_(std::move(displayName)), peerId_(randomPeerId()),
      config_(std::move(config)) {}

PeerSession::~PeerSession() {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(mutex_);
        link_.reset();
    }
    waiting_.clear();
    for (int fd : {udpFd_, listenFd_, wakeRead_, wakeWrite_})
        if (fd >= 0) ::close(fd);
}

std::shared_ptr<PeerSession> PeerSession::create(std::string sessionId, std::string displayName, PeerConfig config) {
    std::shared_ptr<PeerSession> s(new PeerSession(std::move(sessionId), std::move(displayName), std::move(config)));
    if (!s->openSockets()) return nullptr;
    s->start();
    return s;
}

std::pair<std::shared_ptr<PeerSession>, std::shared_ptr<PeerSession>>
PeerSession::makePair(std::string sessionId, std::string nameA, std::string nameB, PeerConfig config) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
    std::shared_ptr<PeerSession> a(new PeerSession(sessionId, std::move(nameA), config));
    std::shared_ptr<PeerSession> b(new PeerSession(sessionId, std::move(nameB), config));
    auto la = std::make_shared<Link>(sv[0], Link::Phase::Connected);
    auto lb = std::make_shared<Link>(sv[1], Link::Phase::Connected);
    la->peerId = b->peerId_, la->displayName = b->displayName_;
    lb->peerId = a->peerId_, lb->displayName = a->displayName_;
    a->link_ = la, b->link_ = lb;
    int pa[2], pb[2];
    if (::pipe2(pa, O_CLOEXEC | O_NONBLOCK) != 0) return {};
    if (::pipe2(pb, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(pa[0]), ::close(pa[1]);
        return {};
    }
    a->wakeRead_ = pa[0], a->wakeWrite_ = pa[1];
    b->wakeRead_ = pb[0], b->wakeWrite_ = pb[1];
    a->start();
    b->start();
    return {a, b};
}

bool PeerSession::openSockets() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    wakeRead_ = p[0], wakeWrite_ = p[1];

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return false;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // A crowd opens its connections in bursts: a short accept queue makes
    // the kernel drop the handshakes behind it, and a peer caught among them
    // is taken long after, its hello still on its way.
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
        ::listen(listenFd_, SOMAXCONN) != 0)
        return false;
    socklen_t len = sizeof any;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&any), &len);
    listenPort_ = ntohs(any.sin_port);

    // Every device on the machine hears the announcements: the port is shared.
    udpFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (udpFd_ < 0) return false;
    const int on = 1;
    ::setsockopt(udpFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(udpFd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in udp{};
    udp.sin_family = AF_INET;
    udp.sin_port = htons(config_.announcePort);
    udp.sin_addr.s_addr = htonl(INADDR_ANY);
    return ::bind(udpFd_, reinterpret_cast<sockaddr *>(&udp), sizeof udp) == 0;
}

void PeerSession::start() {
    thread_ = std::thread([this] { run(); });
}

void PeerSession::wake() {
    if (wakeWrite_ >= 0) {
        const char c = 1;
        [[maybe_unused]] auto n = ::write(wakeWrite_, &c, 1);
    }
}

void PeerSession::setDelegate(std::weak_ptr<PeerSessionDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void PeerSession::setPeersChangedHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    peersChanged_ = std::move(handler);
}

void PeerSession::dispatch(std::function<void(PeerSession &, PeerSessionDelegate &)> call) {
    // The delegate is looked up when the call runs: a delegate set in between
    // (the picker handing the session to the app) hears it.
    auto work = [weak = weak_from_this(), call = std::move(call)] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<PeerSessionDelegate> d;
        {
            std::lock_guard lock(self->mutex_);
            d = self->delegate_.lock();
        }
        if (d) call(*self, *d);
    };
    if (config_.dispatch) config_.dispatch(std::move(work));
    else RunLoop::main().post(std::move(work));
}

void PeerSession::dispatchPeersChanged() {
    auto work = [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> handler;
        {
            std::lock_guard lock(self->mutex_);
            handler = self->peersChanged_;
        }
        if (handler) handler();
    };
    if (config_.dispatch) config_.dispatch(std::move(work));
    else RunLoop::main().post(std::move(work));
}

void PeerSession::setAvailable(bool available) {
    available_ = available;
    wake();
}

std::vector<PeerInfo> PeerSession::availablePeers() const {
    std::lock_guard lock(mutex_);
    std::vector<PeerInfo> out;
    for (const auto &s : peers_) out.push_back(s.info);
    return out;
}

std::string PeerSession::displayNameForPeer(const std::string &peerId) const {
    std::lock_guard lock(mutex_);
    if (link_ && link_->peerId == peerId) return link_->displayName;
    for (const auto &s : peers_)
        if (s.info.peerId == peerId) return s.info.displayName;
    return peerId == lastPeerId_ ? lastPeerName_ : std::string();
}

std::string PeerSession::connectedPeer() const {
    std::lock_guard lock(mutex_);
    return link_ && link_->phase == Link::Phase::Connected ? link_->peerId : std::string();
}

std::string PeerSession::helloBody() const {
    return sessionId_ + "\n" + peerId_ + "\n" + displayName_;
}

void PeerSession::connectToPeer(const std::string &peerId) {
    std::optional<PeerInfo> info;
    {
        std::lock_guard lock(mutex_);
        for (const auto &s : peers_)
            if (s.info.peerId == peerId) info = s.info;
    }
    if (!info) {
        dispatch([peerId](PeerSession &s, PeerSessionDelegate &d) { d.session_connectionWithPeerFailed(s, peerId); });
        return;
    }
    connectToAddress(info->host, info->port);
}

void PeerSession::connectToAddress(const std::string &host, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool ok = fd >= 0 && ::inet_pton(AF_INET, host.c_str(), &to.sin_addr) == 1;
    if (ok) {
        const int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
        ok = rc == 0 || errno == EINPROGRESS;
    }
    std::string target = host + ":" + std::to_string(port);
    {
        std::lock_guard lock(mutex_);
        if (ok && !link_) {
            link_ = std::make_shared<Link>(fd, Link::Phase::Dialing);
            for (const auto &s : peers_)
                if (s.info.host == host && s.info.port == port) target = s.info.peerId;
            link_->peerId = target;
            wake();
            return;
        }
    }
    if (fd >= 0) ::close(fd);
    dispatch([target](PeerSession &s, PeerSessionDelegate &d) { d.session_connectionWithPeerFailed(s, target); });
}

void PeerSession::acceptConnectionFromPeer(const std::string &peerId) {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        if (!link_ || link_->phase != Link::Phase::AwaitUser || link_->peerId != peerId) return;
        link = link_;
        link->phase = Link::Phase::Connected;
    }
    // Connected is posted before the peer hears the answer: its data, or
    // its end, may reach the session's thread at once, and what the thread
    // posts must come after.
    dispatch([peerId](PeerSession &s, PeerSessionDelegate &d) {
        d.session_peer_didChangeState(s, peerId, PeerState::Connected);
    });
    if (!sendFrame(*link, kAccept, peerId_ + "\n" + displayName_))
        ::shutdown(link->fd, SHUT_RDWR); // the thread sees the end and reports it
}

void PeerSession::denyConnectionFromPeer(const std::string &peerId) {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        if (!link_ || link_->phase != Link::Phase::AwaitUser || link_->peerId != peerId) return;
        link = std::move(link_);
    }
    sendFrame(*link, kRefuse, {});
    ::shutdown(link->fd, SHUT_RDWR);
    wake();
}

bool PeerSession::sendData(std::string_view data) {
    if (data.size() > kMaxPeerData) return false;
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        if (!link_ || link_->phase != Link::Phase::Connected) return false;
        link = link_;
    }
    return sendFrame(*link, kData, data);
}

bool PeerSession::sendFrame(Link &link, char kind, std::string_view body) {
    std::string msg(1, kind);
    msg.append(body);
    const auto frame = encodePeerFrame(msg);
    if (!frame) return false;
    std::lock_guard lock(link.sendMutex);
    if (sendAll(link.fd, *frame)) return true;
    // Part of the frame may be out: nothing may follow it. The session's
    // thread sees the end and reports it.
    ::shutdown(link.fd, SHUT_RDWR);
    return false;
}

void PeerSession::disconnectFromAllPeers() {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        link = std::move(link_);
    }
    // A sender blocked in a write wakes up with an error.
    if (link) ::shutdown(link->fd, SHUT_RDWR);
    wake();
}

bool PeerSession::dropWaiting(const std::shared_ptr<Link> &link) {
    const auto it = std::find(waiting_.begin(), waiting_.end(), link);
    if (it == waiting_.end()) return false;
    waiting_.erase(it);
    return true;
}

void PeerSession::dropLink(const std::shared_ptr<Link> &link, bool tell) {
    // One that never said hello goes unheard.
    if (dropWaiting(link)) return;
    Link::Phase phase;
    {
        std::lock_guard lock(mutex_);
        if (link_ != link) return;
        phase = link->phase;
        link_.reset();
    }
    ::shutdown(link->fd, SHUT_RDWR);
    if (!tell) return;
    const std::string peerId = link->peerId;
    if (phase == Link::Phase::Connected)
        dispatch([peerId](PeerSession &s, PeerSessionDelegate &d) {
            d.session_peer_didChangeState(s, peerId, PeerState::Disconnected);
        });
    // A request that ends while its user decides fails too, so a picker
    // does not wait for an answer that can no longer count.
    else if (phase == Link::Phase::Dialing || phase == Link::Phase::AwaitAnswer || phase == Link::Phase::AwaitUser)
        dispatch([peerId](PeerSession &s, PeerSessionDelegate &d) { d.session_connectionWithPeerFailed(s, peerId); });
}

void PeerSession::run() {
    int64_t nextAnnounce = 0;
    while (!stop_) {
        std::shared_ptr<Link> link;
        {
            std::lock_guard lock(mutex_);
            link = link_;
        }
        std::vector<pollfd> fds;
        fds.push_back({wakeRead_, POLLIN, 0});
        const size_t udpAt = fds.size();
        if (udpFd_ >= 0) fds.push_back({udpFd_, POLLIN, 0});
        const size_t listenAt = fds.size();
        if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
        const size_t linkAt = fds.size();
        if (link) fds.push_back({link->fd, static_cast<short>(link->phase == Link::Phase::Dialing ? POLLOUT : POLLIN), 0});
        if (!available_) waiting_.clear();
        const auto waiting = waiting_; // servicing one may close others
        const size_t waitingAt = fds.size();
        for (const auto &w : waiting) fds.push_back({w->fd, POLLIN, 0});

        int timeout = -1;
        if (available_ && udpFd_ >= 0) timeout = static_cast<int>(std::max<int64_t>(0, nextAnnounce - steadyMs()));
        for (const auto &w : waiting) {
            const auto left = static_cast<int>(std::max<int64_t>(0, w->helloDeadlineMs - steadyMs()));
            if (timeout < 0 || timeout > left) timeout = left;
        }
        bool anyPeers;
        {
            std::lock_guard lock(mutex_);
            anyPeers = !peers_.empty();
        }
        // Peers that stop announcing must still expire.
        if (anyPeers && (timeout < 0 || timeout > 1000)) timeout = 1000;
        const int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR) break;
        if (stop_) break;

        if (fds[0].revents) {
            char buf[64];
            while (::read(wakeRead_, buf, sizeof buf) > 0) {
            }
        }
        if (udpFd_ >= 0 && fds[udpAt].revents) hearAnnouncement();
        if (listenFd_ >= 0 && fds[listenAt].revents) acceptIncoming();
        if (link && fds[linkAt].revents) serviceLink(link, fds[linkAt].revents);
        for (size_t i = 0; i < waiting.size(); ++i)
            if (fds[waitingAt + i].revents && std::find(waiting_.begin(), waiting_.end(), waiting[i]) != waiting_.end())
                serviceLink(waiting[i], fds[waitingAt + i].revents);

        const int64_t now = steadyMs();
        // Closed unheard, like any connection that does not say hello.
        std::erase_if(waiting_, [&](const std::shared_ptr<Link> &w) { return now >= w->helloDeadlineMs; });
        if (available_ && udpFd_ >= 0 && now >= nextAnnounce) {
            announce();
            nextAnnounce = now + config_.announceIntervalMs;
        }
        bool expired = false;
        {
            std::lock_guard lock(mutex_);
            const auto before = peers_.size();
            std::erase_if(peers_, [&](const Seen &s) { return now - s.lastHeardMs > kPeerExpiryMs; });
            expired = peers_.size() != before;
        }
        if (expired) dispatchPeersChanged();
    }
}

void PeerSession::announce() {
    const std::string msg = std::string(kAnnounceMagic) + "\n" + sessionId_ + "\n" + peerId_ + "\n" +
                            std::to_string(listenPort_) + "\n" + displayName_;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(config_.announcePort);
    if (::inet_pton(AF_INET, config_.announceHost.c_str(), &to.sin_addr) != 1) return;
    ::sendto(udpFd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

void PeerSession::hearAnnouncement() {
    char buf[1024];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    for (;;) {
        const ssize_t n = ::recvfrom(udpFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) return;
        if (!available_) continue;
        const auto f = fields(std::string_view(buf, static_cast<size_t>(n)), 5);
        if (!f || (*f)[0] != kAnnounceMagic || (*f)[1] != sessionId_ || (*f)[2] == peerId_) continue;
        if (!plainText((*f)[2]) || !plainText((*f)[4])) continue;
        const std::string &portText = (*f)[3];
        if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const unsigned long port = std::stoul(portText);
        if (port == 0 || port > 65535) continue;
        char host[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
        PeerInfo info{(*f)[2], (*f)[4], host, static_cast<uint16_t>(port)};
        bool changed = true;
        {
            std::lock_guard lock(mutex_);
            const int64_t now = steadyMs();
            auto it = std::find_if(peers_.begin(), peers_.end(), [&](const Seen &s) { return s.info.peerId == info.peerId; });
            if (it == peers_.end()) {
                peers_.push_back({info, now});
            } else if (it->info.host != info.host) {
                // The host first heard keeps the id until it goes quiet: a
                // device picked from the list is the one reached.
                changed = false;
            } else {
                changed = it->info.displayName != info.displayName || it->info.host != info.host ||
                          it->info.port != info.port;
                it->info = info;
                it->lastHeardMs = now;
            }
        }
        if (changed) dispatchPeersChanged();
    }
}

void PeerSession::acceptIncoming() {
    // A crowd that opens a connection for each one closed keeps the queue
    // full: the ones waiting are read between passes, or a hello that comes
    // a moment after its connection would wait for the crowd to tire.
    for (size_t taken = 0; taken < kAcceptsPerPass; ++taken) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr *>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        bool held;
        {
            std::lock_guard lock(mutex_);
            held = link_ != nullptr;
        }
        // One peer at a time: while one holds the session, others are closed unheard.
        if (held || !available_) {
            ::close(fd);
            continue;
        }
        auto w = std::make_shared<Link>(fd, Link::Phase::AwaitHello);
        if (from.ss_family == AF_INET) {
            char host[INET_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&from)->sin_addr, host, sizeof host);
            w->address = host;
        }
        const int64_t now = steadyMs();
        noteArrival(w->address, now);
        w->helloDeadlineMs = now + config_.helloTimeoutMs;
        // What it sent while it queued is read first: a hello already here
        // takes the session, and bytes that are no hello end it, before it
        // can cost anyone a place.
        waiting_.push_back(w);
        serviceLink(w, POLLIN);
        if (std::find(waiting_.begin(), waiting_.end(), w) == waiting_.end()) continue;
        // A host that keeps connecting without a word waits on its own
        // connections, not on everyone's.
        if (waitingFrom(w->address) > kMaxHelloWaitsPerAddress) {
            dropWaiting(w); // closes the socket
            continue;
        }
        if (waiting_.size() > kMaxHelloWaits) {
            // A crowd can bring many connections in one wake-up, before the
            // waiting ones are looked at: a peer whose hello is already here
            // must not be pushed out unheard.
            hearWaiting();
            if (waiting_.size() > kMaxHelloWaits) giveWay();
        }
    }
}

void PeerSession::noteArrival(const std::string &address, int64_t nowMs) {
    auto it = arrivals_.find(address);
    if (it == arrivals_.end()) {
        if (arrivals_.size() >= kTrackedAddresses) {
            arrivals_.erase(std::min_element(arrivals_.begin(), arrivals_.end(), [&](const auto &a, const auto &b) {
                return faded(a.second.count, a.second.atMs, nowMs) < faded(b.second.count, b.second.atMs, nowMs);
            }));
        }
        it = arrivals_.emplace(address, Arrivals{0, nowMs}).first;
    }
    it->second = {faded(it->second.count, it->second.atMs, nowMs) + 1, nowMs};
}

int64_t PeerSession::arrivalsFrom(const std::string &address, int64_t nowMs) const {
    const auto it = arrivals_.find(address);
    return it == arrivals_.end() ? 0 : std::lround(faded(it->second.count, it->second.atMs, nowMs));
}

size_t PeerSession::waitingFrom(const std::string &address) const {
    return static_cast<size_t>(std::count_if(waiting_.begin(), waiting_.end(),
                                             [&](const std::shared_ptr<Link> &o) { return o->address == address; }));
}

void PeerSession::hearWaiting() {
    const auto waiting = waiting_; // a hello clears the list, an end shortens it
    for (const auto &w : waiting) {
        if (std::find(waiting_.begin(), waiting_.end(), w) == waiting_.end()) continue;
        serviceLink(w, POLLIN);
    }
}

void PeerSession::giveWay() {
    // The host that has connected the most of late loses one, its oldest: a
    // crowd that keeps opening connections pushes out its own before a peer
    // that comes now and then, however its connections are spread over its
    // hosts. Among equals the one that waited longest goes, so a newcomer
    // always gets its turn.
    const int64_t now = steadyMs();
    auto victim = waiting_.end();
    int64_t most = 0;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        const int64_t n = arrivalsFrom((*it)->address, now);
        if (victim == waiting_.end() || n > most) most = n, victim = it;
    }
    if (victim != waiting_.end()) waiting_.erase(victim);
}

void PeerSession::serviceLink(const std::shared_ptr<Link> &link, short revents) {
    if (link->phase == Link::Phase::Dialing) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(link->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (revents & (POLLERR | POLLHUP))) {
            dropLink(link, true);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            link->phase = Link::Phase::AwaitAnswer;
        }
        if (!sendFrame(*link, kHello, helloBody())) dropLink(link, true);
        return;
    }
    char buf[16384];
    const ssize_t n = ::recv(link->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        dropLink(link, true);
        return;
    }
    link->reader.feed(std::string_view(buf, static_cast<size_t>(n)));
    std::string frame;
    for (;;) {
        const auto status = link->reader.next(frame);
        if (status == PeerFrameReader::Status::NeedMore) return;
        if (status == PeerFrameReader::Status::Broken) {
            dropLink(link, true);
            return;
        }
        handleFrame(link, frame);
        if (std::find(waiting_.begin(), waiting_.end(), link) != waiting_.end()) continue;
        std::lock_guard lock(mutex_);
        if (link_ != link) return;
    }
}

void PeerSession::handleFrame(const std::shared_ptr<Link> &link, std::string &frame) {
    if (frame.empty()) {
        dropLink(link, true);
        return;
    }
    const char kind = frame[0];
    std::string_view body(frame);
    body.remove_prefix(1);
    Link::Phase phase;
    {
        std::lock_guard lock(mutex_);
        phase = link->phase;
    }
    switch (phase) {
    case Link::Phase::AwaitHello: {
        const auto f = fields(body, 3);
        if (kind != kHello || !f || (*f)[0] != sessionId_ || !plainText((*f)[1]) || !plainText((*f)[2])) {
            dropLink(link, false);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // Our own request, made meanwhile, holds the session.
            if (link_) {
                dropWaiting(link);
                return;
            }
            link->peerId = (*f)[1];
            link->displayName = (*f)[2];
            lastPeerId_ = link->peerId, lastPeerName_ = link->displayName;
            link->phase = Link::Phase::AwaitUser;
            link_ = link;
        }
        // The first hello takes the session; the others wait no more.
        waiting_.clear();
        const std::string peerId = link->peerId;
        dispatch([peerId](PeerSession &s, PeerSessionDelegate &d) { d.session_didReceiveConnectionRequestFromPeer(s, peerId); });
        return;
    }
    case Link::Phase::AwaitAnswer: {
        const auto f = fields(body, 2);
        if (kind != kAccept || !f || !plainText((*f)[0]) || !plainText((*f)[1])) {
            dropLink(link, true);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            link->peerId = (*f)[0];
            link->displayName = (*f)[1];
            lastPeerId_ = link->peerId, lastPeerName_ = link->displayName;
            link->phase = Link::Phase::Connected;
        }
        const std::string peerId = link->peerId;
        dispatch([peerId](PeerSession &s, PeerSessionDelegate &d) {
            d.session_peer_didChangeState(s, peerId, PeerState::Connected);
        });
        return;
    }
    case Link::Phase::Connected: {
        if (kind != kData) {
            dropLink(link, true);
            return;
        }
        const std::string peerId = link->peerId;
        dispatch([peerId, data = std::string(body)](PeerSession &s, PeerSessionDelegate &d) mutable {
            d.receiveData_fromPeer(s, std::move(data), peerId);
        });
        return;
    }
    default:
        // Nothing may come while the user decides.
        dropLink(link, true);
        return;
    }
}

} // namespace platform::peer

// The peer channel: its framing, discovery by announcements on a loopback
// broadcast, the connect-and-accept handshake, ordered messages, and what
// happens to a second client, an oversized frame and a lost peer.

#include "platform/peer/PeerFrame.h"
#include "platform/peer/PeerPicker.h"
#include "platform/peer/PeerSession.h"
#include "platform/ui/Application.h"
#include "tests/support/run_loop_wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

using namespace platform::peer;

namespace {

std::string frameHeader(uint32_t n) {
    std::string h(4, '\0');
    h[0] = static_cast<char>(n >> 24), h[1] = static_cast<char>(n >> 16), h[2] = static_cast<char>(n >> 8),
    h[3] = static_cast<char>(n);
    return h;
}

TEST(PeerFrame, EncodeRefusesMoreThanAMessageHolds) {
    EXPECT_TRUE(encodePeerFrame(std::string(kMaxPeerMessage, 'x')));
    EXPECT_FALSE(encodePeerFrame(std::string(kMaxPeerMessage + 1, 'x')));
    EXPECT_EQ(*encodePeerFrame(""), frameHeader(0));
}

TEST(PeerFrame, ReaderCutsStreams) {
    struct Row {
        std::string stream;
        std::vector<std::string> messages;
        bool broken;
        const char *why;
    };
    const std::string big(kMaxPeerMessage, 'b');
    const Row rows[] = {
        {"", {}, false, "nothing yet"},
        {frameHeader(0), {""}, false, "an empty message is a message"},
        {frameHeader(3) + "abc" + frameHeader(1) + "d", {"abc", "d"}, false, "two in one read, in order"},
        {frameHeader(3) + "ab", {}, false, "a short body waits"},
        {frameHeader(kMaxPeerMessage) + big, {big}, false, "the largest message passes"},
        {frameHeader(kMaxPeerMessage + 1), {}, true, "one byte more breaks the stream before any body"},
        {frameHeader(1) + "a" + frameHeader(0xFFFFFFFFu), {"a"}, true, "a huge length after a good message"},
    };
    for (const auto &r : rows) {
        // Fed whole and fed a byte at a time, the answer is the same.
        for (bool bytewise : {false, true}) {
            PeerFrameReader reader;
            std::vector<std::string> got;
            bool broken = false;
            auto drain = [&] {
                std::string m;
                for (;;) {
                    auto s = reader.next(m);
                    if (s == PeerFrameReader::Status::Message) got.push_back(m);
                    else {
                        broken = broken || s == PeerFrameReader::Status::Broken;
                        return;
                    }
                }
            };
            if (bytewise) {
                for (char c : r.stream) {
                    reader.feed(std::string_view(&c, 1));
                    drain();
                }
            } else {
                reader.feed(r.stream);
                drain();
            }
            EXPECT_EQ(got, r.messages) << r.why;
            EXPECT_EQ(broken, r.broken) << r.why;
        }
    }
}

// Records what a session's delegate hears.
struct Recorder : PeerSessionDelegate {
    std::vector<std::string> requests, failed, data;
    std::vector<std::pair<std::string, PeerState>> states;
    bool acceptAll = true;
    void session_didReceiveConnectionRequestFromPeer(PeerSession &s, const std::string &peer) override {
        requests.push_back(peer);
        if (acceptAll) s.acceptConnectionFromPeer(peer);
        else s.denyConnectionFromPeer(peer);
    }
    void session_peer_didChangeState(PeerSession &, const std::string &peer, PeerState st) override {
        states.emplace_back(peer, st);
    }
    void session_connectionWithPeerFailed(PeerSession &, const std::string &peer) override { failed.push_back(peer); }
    void receiveData_fromPeer(PeerSession &, std::string d, const std::string &) override { data.push_back(std::move(d)); }
    bool has(PeerState st) const {
        for (auto &p : states)
            if (p.second == st) return true;
        return false;
    }
};

uint16_t freeUdpPort() {
    std::random_device rd;
    return static_cast<uint16_t>(40000 + rd() % 20000);
}

PeerConfig loopbackConfig(uint16_t port) {
    PeerConfig c;
    c.announceHost = "127.255.255.255";
    c.announcePort = port;
    c.announceIntervalMs = 100;
    return c;
}

struct Pair {
    std::shared_ptr<PeerSession> a, b;
    std::shared_ptr<Recorder> ra = std::make_shared<Recorder>(), rb = std::make_shared<Recorder>();
    // a finds b by its announcements and asks it to connect; b accepts.
    void connect() {
        const auto port = freeUdpPort();
        a = PeerSession::create("tarnwick", "Alice", loopbackConfig(port));
        b = PeerSession::create("tarnwick", "Bob", loopbackConfig(port));
        ASSERT_TRUE(a && b);
        a->setDelegate(ra);
        b->setDelegate(rb);
        a->setAvailable(true);
        b->setAvailable(true);
        ASSERT_TRUE(pumpUntil([&] { return !a->availablePeers().empty(); }));
        const auto peers = a->availablePeers();
        ASSERT_EQ(peers.size(), 1u);
        EXPECT_EQ(peers[0].displayName, "Bob");
        EXPECT_EQ(peers[0].peerId, b->peerID());
        a->connectToPeer(peers[0].peerId);
        ASSERT_TRUE(pumpUntil([&] { return ra->has(PeerState::Connected) && rb->has(PeerState::Connected); }));
        EXPECT_EQ(a->connectedPeer(), b->peerID());
        EXPECT_EQ(b->connectedPeer(), a->peerID());
        EXPECT_EQ(b->displayNameForPeer(a->peerID()), "Alice");
    }
};

TEST(PeerSession, DiscoveredPeersConnectAndCarryMessagesInOrder) {
    Pair p;
    p.connect();
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) sent.push_back(std::string(static_cast<size_t>(i * 97 % 3000), static_cast<char>('a' + i % 26)));
    sent.push_back(std::string(kMaxPeerData, 'z'));
    sent.push_back("");
    for (auto &m : sent) ASSERT_TRUE(p.a->sendData(m));
    EXPECT_FALSE(p.a->sendData(std::string(kMaxPeerData + 1, 'z'))) << "longer than a message may be";
    ASSERT_TRUE(pumpUntil([&] { return p.rb->data.size() == sent.size(); }));
    EXPECT_EQ(p.rb->data, sent);

    ASSERT_TRUE(p.b->sendData("back"));
    ASSERT_TRUE(pumpUntil([&] { return p.ra->data.size() == 1; }));
    EXPECT_EQ(p.ra->data[0], "back");
}

TEST(PeerSession, LostPeerIsReportedAsDisconnected) {
    Pair p;
    p.connect();
    p.a.reset();
    ASSERT_TRUE(pumpUntil([&] { return p.rb->has(PeerState::Disconnected); }));
    EXPECT_EQ(p.b->connectedPeer(), "");
    EXPECT_FALSE(p.b->sendData("x"));
}

TEST(PeerSession, RefusedRequestFailsAtTheAsker) {
    Pair p;
    const auto port = freeUdpPort();
    p.a = PeerSession::create("tarnwick", "Alice", loopbackConfig(port));
    p.b = PeerSession::create("tarnwick", "Bob", loopbackConfig(port));
    p.rb->acceptAll = false;
    p.a->setDelegate(p.ra);
    p.b->setDelegate(p.rb);
    p.b->setAvailable(true);
    p.a->connectToAddress("127.0.0.1", p.b->listeningPort());
    ASSERT_TRUE(pumpUntil([&] { return !p.ra->failed.empty(); }));
    EXPECT_EQ(p.rb->requests.size(), 1u);
    EXPECT_EQ(p.a->connectedPeer(), "");
}

// A raw TCP client speaking the framing by hand.
struct RawClient {
    int fd = -1;
    // from: the loopback address the connection comes from (any 127/8 one).
    explicit RawClient(uint16_t port, const char *from = nullptr) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            EXPECT_EQ(::inet_pton(AF_INET, from, &src.sin_addr), 1);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src), 0);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    }
    ~RawClient() { ::close(fd); }
    // A closed connection may refuse the bytes; what counts is what the
    // session does with them.
    void send(const std::string &bytes) { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void frame(const std::string &body) { send(frameHeader(static_cast<uint32_t>(body.size())) + body); }
    // True when the session has closed the connection by now; reads nothing.
    bool closedYet() const {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    // True when the session closed the connection (reads until the end).
    bool closedByPeer() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
    }
};

TEST(PeerSession, OnlyTheConnectedPeerCounts) {
    const auto port = freeUdpPort();
    auto b = PeerSession::create("tarnwick", "Bob", loopbackConfig(port));
    auto rb = std::make_shared<Recorder>();
    b->setDelegate(rb);
    b->setAvailable(true);
    RawClient first(b->listeningPort());
    first.frame("Hpeer-one-id\n" + std::string("x")); // wrong shape: no session line
    EXPECT_TRUE(first.closedByPeer()) << "a hello of another shape ends the connection";

    RawClient good(b->listeningPort());
    good.frame("Htarnwick\npeer-good\nGood");
    ASSERT_TRUE(pumpUntil([&] { return rb->has(PeerState::Connected); }));
    RawClient second(b->listeningPort());
    second.frame("Htarnwick\npeer-two\nIntruder");
    second.frame("Dfrom the intruder");
    EXPECT_TRUE(second.closedByPeer()) << "a second client is closed unheard";
    good.frame("Dhello");
    ASSERT_TRUE(pumpUntil([&] { return rb->data.size() == 1; }));
    EXPECT_EQ(rb->data[0], "hello");
    EXPECT_EQ(rb->requests, std::vector<std::string>{"peer-good"});
}

// Silent connections, however many and however often they come back, do
// not keep a peer that says hello from the session; the hello limit is long
// here so that none of them would go by it during the test.
TEST(PeerSession, SilentConnectionsDoNotKeepOutAPeerThatSaysHello) {
    struct Row {
        std::vector<std::string> crowd; // one silent connection from each
        const char *why;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 2 * static_cast<int>(kMaxHelloWaits); ++i) many.push_back("127.0.1." + std::to_string(i + 1));
    const Row rows[] = {
        {std::vector<std::string>(3 * kMaxHelloWaitsPerAddress, "127.0.0.2"), "one squatter, more than its share"},
        {many, "a crowd from many addresses, more than the room"},
    };
    for (const auto &r : rows) {
        auto config = loopbackConfig(freeUdpPort());
        config.helloTimeoutMs = 120000;
        auto b = PeerSession::create("tarnwick", "Bob", config);
        auto rb = std::make_shared<Recorder>();
        b->setDelegate(rb);
        b->setAvailable(true);
        std::vector<std::unique_ptr<RawClient>> crowd;
        for (const auto &from : r.crowd) crowd.push_back(std::make_unique<RawClient>(b->listeningPort(), from.c_str()));
        // A squatter that comes back as soon as it is closed.
        for (int i = 0; i < 3; ++i) {
            RawClient again(b->listeningPort(), r.crowd[0].c_str());
            crowd.push_back(std::make_unique<RawClient>(b->listeningPort(), r.crowd[0].c_str()));
        }
        RawClient good(b->listeningPort());
        good.frame("Htarnwick\npeer-good\nGood");
        ASSERT_TRUE(pumpUntil([&] { return rb->has(PeerState::Connected); })) << r.why;
        EXPECT_EQ(rb->requests, std::vector<std::string>{"peer-good"}) << r.why;
        for (auto &c : crowd) EXPECT_TRUE(c->closedByPeer()) << "the rest are closed: " << r.why;
        good.frame("Dhello");
        ASSERT_TRUE(pumpUntil([&] { return rb->data.size() == 1; })) << r.why;
    }
}

// Many hosts on the local network, each holding a few silent connections
// that it closes and opens again together every half second; a peer may be
// let in just before a reopening, so that a wave of the crowd's connections
// comes in right behind it.
class ReopeningCrowd {
public:
    static constexpr int kHosts = 64, kPerHost = 4;

    explicit ReopeningCrowd(uint16_t port) : port_(port), thread_([this] { run(); }) {}
    ~ReopeningCrowd() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        thread_.join();
    }
    // A connection from 127.0.0.1 that sends hello as soon as it is made,
    // made at the start of the next reopening; -1 when it could not be made.
    int peerSayingHello(const std::string &hello) {
        std::unique_lock lock(mutex_);
        hello_ = hello;
        peerFd_.reset();
        made_.wait_for(lock, std::chrono::seconds(60), [&] { return peerFd_.has_value(); });
        return peerFd_.value_or(-1);
    }

private:
    static int dial(uint32_t from, uint16_t port, bool blocking) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
        if (fd < 0) return -1;
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void run() {
        std::vector<int> fds;
        // Bounded whatever the test does.
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stop_ || std::chrono::steady_clock::now() >= end) break;
            }
            for (int fd : fds) ::close(fd);
            fds.clear();
            std::string hello;
            {
                std::lock_guard lock(mutex_);
                hello = std::exchange(hello_, {});
            }
            if (!hello.empty()) {
                const int fd = dial(INADDR_LOOPBACK, port_, true);
                const auto frame = *encodePeerFrame(hello);
                if (fd >= 0) (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
                std::lock_guard lock(mutex_);
                peerFd_ = fd;
                made_.notify_all();
            }
            for (uint32_t host = 0; host < kHosts; ++host)
                for (int i = 0; i < kPerHost; ++i)
                    if (const int fd = dial((127u << 24) | (77u << 16) | (host + 1), port_, false); fd >= 0)
                        fds.push_back(fd);
            // A late round starts at once, and the ones after keep the pace.
            next = std::max(next + std::chrono::milliseconds(500), std::chrono::steady_clock::now());
            std::unique_lock lock(mutex_);
            stopped_.wait_until(lock, next, [&] { return stop_; });
        }
        for (int fd : fds) ::close(fd);
    }

    const uint16_t port_;
    std::mutex mutex_;
    bool stop_ = false;
    std::condition_variable stopped_, made_;
    std::string hello_;
    std::optional<int> peerFd_;
    std::thread thread_;
};

// What the session answered a hello: a refusal (it was heard and the user
// said no), or the end of the connection without a word (it was not heard).
// Pumps the main loop meanwhile, where the user answers.
enum class Answer { Heard, Unheard, None };
Answer answerTo(int fd) {
    std::string got;
    Answer answer = Answer::None;
    pumpUntil([&] {
        char buf[256];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            answer = got.size() > 4 ? Answer::Heard : Answer::Unheard;
            return true;
        }
        if (got.size() > 4) answer = Answer::Heard;
        return answer != Answer::None;
    });
    return answer;
}

TEST(PeerSession, CrowdOfLocalHostsDoesNotKeepOutAPeerThatSaysHelloAtOnce) {
    auto b = PeerSession::create("tarnwick", "Bob", loopbackConfig(freeUdpPort()));
    ASSERT_TRUE(b);
    auto rb = std::make_shared<Recorder>();
    rb->acceptAll = false; // every hello heard is refused, and the next may come
    b->setDelegate(rb);
    b->setAvailable(true);
    ReopeningCrowd crowd(b->listeningPort());
    constexpr int kTries = 10;
    int heard = 0;
    std::string outcomes;
    for (int i = 0; i < kTries; ++i) {
        const std::string id = "peer-real-" + std::to_string(i);
        const int fd = crowd.peerSayingHello("Htarnwick\n" + id + "\nReal");
        ASSERT_GE(fd, 0) << "try " << i;
        const Answer a = answerTo(fd);
        ::close(fd);
        ASSERT_NE(a, Answer::None) << "try " << i << ": neither heard nor closed";
        const bool h = a == Answer::Heard;
        EXPECT_EQ(h, std::find(rb->requests.begin(), rb->requests.end(), id) != rb->requests.end()) << "try " << i;
        heard += h;
        outcomes += h ? "+" : "-";
    }
    EXPECT_GE(heard, 9) << "heard " << heard << " of " << kTries << ": " << outcomes;
}

// A session taking hellos whose waits never end by the hello limit, and what
// it hears.
struct Listening {
    std::shared_ptr<PeerSession> session;
    std::shared_ptr<Recorder> heard = std::make_shared<Recorder>();
};
Listening listenWithoutHelloLimit() {
    auto config = loopbackConfig(freeUdpPort());
    config.helloTimeoutMs = 120000;
    Listening l{PeerSession::create("tarnwick", "Bob", config)};
    if (l.session) {
        l.session->setDelegate(l.heard);
        l.session->setAvailable(true);
    }
    return l;
}

// A peer that connected without a word says its hello once at least
// `closed` of the crowd that came after it are closed (or it is itself): the
// session must hear it, and only it.
void expectHelloHeardPastCrowd(RawClient &peer, const std::vector<std::unique_ptr<RawClient>> &crowd, size_t closed,
                               const Recorder &heard, const std::string &name, const char *why) {
    ASSERT_TRUE(pumpUntil([&] {
        return peer.closedYet() ||
               static_cast<size_t>(std::count_if(crowd.begin(), crowd.end(), [](const auto &c) { return c->closedYet(); })) >=
                   closed;
    })) << why;
    peer.frame("Htarnwick\n" + name + "\nPeer");
    ASSERT_TRUE(pumpUntil([&] { return !heard.requests.empty() || peer.closedYet(); })) << why;
    EXPECT_EQ(heard.requests, std::vector<std::string>{name}) << why;
}

// A peer whose hello comes a moment after its connection was taken, while a
// crowd of hosts that each came before opens one connection each behind it,
// more than the room holds: the crowd gives way, not the peer, however
// evenly its connections are spread over its hosts.
TEST(PeerSession, APeerWhoseHelloComesLateOutlastsACrowdThatCameBefore) {
    struct Row {
        std::string sends; // by each of the crowd's connections
        const char *why;
    };
    const Row rows[] = {
        {"", "silent connections"},
        {frameHeader(40), "the length of a frame and nothing more"},
    };
    constexpr size_t kHosts = 2 * kMaxHelloWaits;
    const auto crowdHost = [](size_t i) { return "127.0.3." + std::to_string(i + 1); };
    for (const auto &r : rows) {
        Listening b = listenWithoutHelloLimit();
        ASSERT_TRUE(b.session);
        const uint16_t port = b.session->listeningPort();
        for (size_t i = 0; i < kHosts; ++i) RawClient(port, crowdHost(i).c_str()).send(r.sends);
        RawClient peer(port);
        std::vector<std::unique_ptr<RawClient>> crowd;
        for (size_t i = 0; i < kHosts; ++i) {
            crowd.push_back(std::make_unique<RawClient>(port, crowdHost(i).c_str()));
            crowd.back()->send(r.sends);
        }
        // Room is made for the last of them before the peer speaks.
        expectHelloHeardPastCrowd(peer, crowd, kHosts + 1 - kMaxHelloWaits, *b.heard, "peer-late", r.why);
    }
}

// An address's connections count less as they grow old: a peer that came
// often a while ago, then waits a moment before its hello, outlasts a crowd
// that comes now a little less often than the peer once did, which it would
// not if its old connections counted in full.
TEST(PeerSession, APeerThatCameOftenAWhileAgoOutlastsACrowdThatComesNow) {
    constexpr size_t kPeerBefore = 12, kPerCrowdHost = 10, kCrowdHosts = kMaxHelloWaits + 1;
    Listening b = listenWithoutHelloLimit();
    ASSERT_TRUE(b.session);
    const uint16_t port = b.session->listeningPort();
    for (size_t i = 0; i < kPeerBefore; ++i) RawClient(port).send("");
    // One half-life: the peer counts half as much (about 7 with this
    // connection), the crowd's hosts 10 each; in full it would count 13.
    std::this_thread::sleep_for(std::chrono::milliseconds(kArrivalHalfLifeMs));
    RawClient peer(port);
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (size_t h = 0; h < kCrowdHosts; ++h)
        for (size_t i = 0; i < kPerCrowdHost; ++i)
            crowd.push_back(std::make_unique<RawClient>(port, ("127.0.4." + std::to_string(h + 1)).c_str()));
    // All but the room's worth of the crowd closed.
    expectHelloHeardPastCrowd(peer, crowd, crowd.size() - (kMaxHelloWaits - 1), *b.heard, "peer-regular",
                              "a crowd that comes now");
}

TEST(PeerSession, OversizedFrameDropsThePeer) {
    const auto port = freeUdpPort();
    auto b = PeerSession::create("tarnwick", "Bob", loopbackConfig(port));
    auto rb = std::make_shared<Recorder>();
    b->setDelegate(rb);
    b->setAvailable(true);
    RawClient c(b->listeningPort());
    c.frame("Htarnwick\npeer-big\nBig");
    ASSERT_TRUE(pumpUntil([&] { return rb->has(PeerState::Connected); }));
    c.send(frameHeader(kMaxPeerMessage + 1) + std::string(100, 'x'));
    ASSERT_TRUE(pumpUntil([&] { return rb->has(PeerState::Disconnected); }));
    EXPECT_TRUE(rb->data.empty());
    EXPECT_TRUE(c.closedByPeer());
    // It never announced itself: its hello named it, and that name is kept
    // for telling who left.
    EXPECT_EQ(b->displayNameForPeer("peer-big"), "Big");
}

TEST(PeerSession, InProcessPairIsConnected) {
    auto [a, b] = PeerSession::makePair("tarnwick", "A", "B");
    ASSERT_TRUE(a && b);
    auto rb = std::make_shared<Recorder>();
    b->setDelegate(rb);
    EXPECT_EQ(a->connectedPeer(), b->peerID());
    ASSERT_TRUE(a->sendData("one"));
    ASSERT_TRUE(a->sendData("two"));
    ASSERT_TRUE(pumpUntil([&] { return rb->data.size() == 2; }));
    EXPECT_EQ(rb->data, (std::vector<std::string>{"one", "two"}));
    a->disconnectFromAllPeers();
    ASSERT_TRUE(pumpUntil([&] { return rb->has(PeerState::Disconnected); }));
}

// An announcement as a session sends it, from a socket bound to host.
void announceFrom(const char *host, uint16_t toPort, const std::string &peerId, uint16_t tcpPort,
                  const std::string &name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &from.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(toPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string msg = "tarnwick-peer 1\ntarnwick\n" + peerId + "\n" + std::to_string(tcpPort) + "\n" + name;
    EXPECT_EQ(::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(msg.size()));
    ::close(fd);
}

// A TCP listener on host that tells whether anyone connected.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(const char *host) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, host, &a.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    // Waits up to a minute for a connection.
    bool connectionCame() {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 60000) == 1;
    }
    bool connectionWaiting() {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
};

TEST(PeerSession, PickedPeerIsReachedWhereItWasFirstHeard) {
    const auto port = freeUdpPort();
    auto s = PeerSession::create("tarnwick", "Alice", loopbackConfig(port));
    ASSERT_TRUE(s);
    auto rec = std::make_shared<Recorder>();
    s->setDelegate(rec);
    s->setAvailable(true);
    Listener real("127.0.0.1"), other("127.0.0.2");
    const auto heard = [&](const std::string &id) {
        for (const auto &p : s->availablePeers())
            if (p.peerId == id) return true;
        return false;
    };
    announceFrom("127.0.0.1", port, "peer-x", real.port, "Xavier");
    ASSERT_TRUE(pumpUntil([&] { return heard("peer-x"); }));
    // Another host claims the same id; a later announcement shows it was read.
    announceFrom("127.0.0.2", port, "peer-x", other.port, "Xavier");
    announceFrom("127.0.0.2", port, "peer-marker", other.port, "Marker");
    ASSERT_TRUE(pumpUntil([&] { return heard("peer-marker"); }));
    for (const auto &p : s->availablePeers()) {
        if (p.peerId != "peer-x") continue;
        EXPECT_EQ(p.host, "127.0.0.1");
        EXPECT_EQ(p.port, real.port);
    }
    s->connectToPeer("peer-x");
    EXPECT_TRUE(real.connectionCame()) << "the pick goes to the host first heard";
    EXPECT_FALSE(other.connectionWaiting());
}

struct PickerOwner : PeerPickerDelegate {
    std::shared_ptr<PeerSession> session;
    int cancelled = 0;
    std::shared_ptr<PeerSession> peerPickerController_sessionForConnectionType(PeerPicker &, int) override {
        return session;
    }
    void peerPickerControllerDidCancel(PeerPicker &) override { ++cancelled; }
};

TEST(PeerPicker, RequestWhosePeerLeavesReturnsToTheList) {
    platform::ui::Application::shared().reset();
    auto owner = std::make_shared<PickerOwner>();
    owner->session = PeerSession::create("tarnwick", "Bob", loopbackConfig(freeUdpPort()));
    auto picker = std::make_shared<PeerPicker>();
    picker->delegate = owner;
    picker->show();
    ASSERT_TRUE(picker->alert());
    EXPECT_EQ(picker->alert()->tag, PeerPicker::kListAlertTag);
    {
        RawClient c(owner->session->listeningPort());
        c.frame("Htarnwick\npeer-gone\nGone");
        ASSERT_TRUE(pumpUntil([&] { return picker->alert() && picker->alert()->tag == PeerPicker::kRequestAlertTag; }));
        EXPECT_EQ(picker->alert()->message, "Gone would like to connect");
    }
    ASSERT_TRUE(pumpUntil([&] { return picker->alert() && picker->alert()->tag == PeerPicker::kListAlertTag; }))
        << "the request went with its peer";
    picker->alert()->clickButton(0);
    EXPECT_EQ(owner->cancelled, 1);
    EXPECT_FALSE(picker->isVisible());
}

} // namespace

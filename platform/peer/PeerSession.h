#pragma once
// A peer-to-peer session between two devices on the local network. A device
// that is available announces itself by UDP datagrams to a configured address
// (the local broadcast; a loopback broadcast in tests) and hears the others'
// announcements; one device asks another to connect over TCP, the other user
// accepts, and from then on the one connection carries the two devices'
// messages in order, each at most kMaxPeerData bytes. A session has at most one
// peer, and only the connected peer's messages count. Connections that have
// not said hello yet do not hold the session: several may wait at once (at
// most kMaxHelloWaitsPerAddress from one address, kMaxHelloWaits in all), the
// first valid hello takes the session and the others are closed; while it is
// held, new connections are closed as they come. A newcomer is read as it is
// taken; when the room is full, what the waiting ones sent is read before one
// gives way (a hello among it takes the session at once), and the one to go
// comes from the address that has opened the most connections of late (a
// count that halves every kArrivalHalfLifeMs). A peer keeps the address it
// was first heard from until it expires: another host announcing the same id
// does not redirect the user's pick.
//
// Threads: the session's own thread does all reading and accepting; the
// delegate and the peer-list observer hear everything on the main run loop
// (or through the dispatcher given in the configuration). sendData may be
// called from any thread.

#include "platform/peer/PeerFrame.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::peer {

// The kind byte of each frame leaves this much for a message's data.
inline constexpr size_t kMaxPeerData = kMaxPeerMessage - 1;
// Connections waiting for their hello: one address may not fill the room.
inline constexpr size_t kMaxHelloWaitsPerAddress = 4;
inline constexpr size_t kMaxHelloWaits = 16;
// Each address's count of the connections it opened, which chooses who
// gives way, halves in this time; at most kTrackedAddresses are counted, the
// faintest forgotten first.
inline constexpr int64_t kArrivalHalfLifeMs = 10000;
inline constexpr size_t kTrackedAddresses = 1024;

enum class PeerState { Available, Unavailable, Connecting, Connected, Disconnected };

struct PeerInfo {
    std::string peerId;
    std::string displayName;
    std::string host; // the address the announcement came from
    uint16_t port = 0;
};

struct PeerConfig {
    std::string announceHost = "255.255.255.255";
    uint16_t announcePort = 47100;
    // How often an available session announces itself, in ms.
    int announceIntervalMs = 1000;
    // How long an accepted connection may take to send its hello, in ms; a
    // connection that says nothing must not hold the listener from the others.
    int helloTimeoutMs = 10000;
    // Runs the delegate's calls; the main run loop when empty.
    std::function<void(std::function<void()>)> dispatch;
};

class PeerSession;

struct PeerSessionDelegate {
    virtual ~PeerSessionDelegate() = default;
    // A peer asks to connect; answer with acceptConnectionFromPeer or
    // denyConnectionFromPeer.
    virtual void session_didReceiveConnectionRequestFromPeer(PeerSession &, const std::string &) {}
    virtual void session_peer_didChangeState(PeerSession &, const std::string &, PeerState) {}
    // Our request to a peer was refused or could not be made.
    virtual void session_connectionWithPeerFailed(PeerSession &, const std::string &) {}
    virtual void receiveData_fromPeer(PeerSession &, std::string, const std::string &) {}
};

class PeerSession : public std::enable_shared_from_this<PeerSession> {
public:
    // Nothing when the sockets cannot be made.
    static std::shared_ptr<PeerSession> create(std::string sessionId, std::string displayName, PeerConfig config = {});
    // Two sessions already connected to each other over a socket pair: the
    // in-process pair for tests.
    static std::pair<std::shared_ptr<PeerSession>, std::shared_ptr<PeerSession>>
    makePair(std::string sessionId, std::string nameA, std::string nameB, PeerConfig config = {});
    ~PeerSession();
    PeerSession(const PeerSession &) = delete;
    PeerSession &operator=(const PeerSession &) = delete;

    const std::string &sessionID() const { return sessionId_; }
    const std::string &displayName() const { return displayName_; }
    const std::string &peerID() const { return peerId_; }
    uint16_t listeningPort() const { return listenPort_; }

    void setDelegate(std::weak_ptr<PeerSessionDelegate> delegate);
    // Called (through the dispatcher) when the list of announced peers changes.
    void setPeersChangedHandler(std::function<void()> handler);

    // Available: announce, hear announcements, take connection requests.
    void setAvailable(bool available);
    bool isAvailable() const { return available_; }
    std::vector<PeerInfo> availablePeers() const;
    std::string displayNameForPeer(const std::string &peerId) const;

    void connectToPeer(const std::string &peerId);
    // Straight to an address, for a peer whose announcement is not awaited.
    void connectToAddress(const std::string &host, uint16_t port);
    void acceptConnectionFromPeer(const std::string &peerId);
    void denyConnectionFromPeer(const std::string &peerId);
    // The connected peer's id, empty when none.
    std::string connectedPeer() const;
    // One message to the connected peer, whole and in order; waits while the
    // peer's socket is full. False when there is none, the message is too
    // long, or the connection failed; a failed send ends the connection, so
    // no part of a message is ever followed by another.
    bool sendData(std::string_view data);
    // Ends the connection (and any request in progress); the delegate hears
    // nothing of it.
    void disconnectFromAllPeers();

private:
    struct Link;
    PeerSession(std::string sessionId, std::string displayName, PeerConfig config);
    bool openSockets();
    void start();
    void run();
    void wake();
    void dispatch(std::function<void(PeerSession &, PeerSessionDelegate &)> call);
    void dispatchPeersChanged();
    void announce();
    void hearAnnouncement();
    void acceptIncoming();
    void serviceLink(const std::shared_ptr<Link> &link, short revents);
    void handleFrame(const std::shared_ptr<Link> &link, std::string &frame);
    void dropLink(const std::shared_ptr<Link> &link, bool tell);
    bool dropWaiting(const std::shared_ptr<Link> &link);
    size_t waitingFrom(const std::string &address) const;
    void noteArrival(const std::string &address, int64_t nowMs);
    // How many connections the address opened of late, to the nearest whole:
    // hosts that came as often are equals.
    int64_t arrivalsFrom(const std::string &address, int64_t nowMs) const;
    // Reads what has arrived on the waiting connections.
    void hearWaiting();
    // Closes one waiting connection unheard to make room.
    void giveWay();
    bool sendFrame(Link &link, char kind, std::string_view body);
    std::string helloBody() const;

    const std::string sessionId_, displayName_, peerId_;
    const PeerConfig config_;
    int udpFd_ = -1, listenFd_ = -1, wakeRead_ = -1, wakeWrite_ = -1;
    uint16_t listenPort_ = 0;
    std::atomic<bool> available_{false}, stop_{false};

    mutable std::mutex mutex_; // guards everything below
    std::weak_ptr<PeerSessionDelegate> delegate_;
    std::function<void()> peersChanged_;
    struct Seen {
        PeerInfo info;
        int64_t lastHeardMs;
    };
    std::vector<Seen> peers_;
    std::shared_ptr<Link> link_;
    // The last peer a link named: its name is still asked for once the link
    // is gone (to say who left), and a peer that connected to us may never
    // have announced itself.
    std::string lastPeerId_, lastPeerName_;
    // Accepted, waiting for their hello, oldest first; the session's thread only.
    std::vector<std::shared_ptr<Link>> waiting_;
    // The connections each address opened, counted as of atMs; the session's
    // thread only.
    struct Arrivals {
        double count;
        int64_t atMs;
    };
    std::unordered_map<std::string, Arrivals> arrivals_;

    std::thread thread_;
};

} // namespace platform::peer

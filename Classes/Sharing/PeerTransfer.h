#pragma once
// The application delegate's peer transfer: the picker, the connection
// alerts, sending one file at a time on a worker and receiving into the
// Received folder. The delegate owns one; tests make two over real sockets.
// Both progress alerts have Cancel, which ends the session. A send that fails
// ends the session with an alert, and so does a file whose sender goes quiet
// for kStallLimitMs (timed on the main run loop's clock). Main thread, except
// the sending worker.

#include "Classes/ActivityAlerts.h"
#include "Classes/Sharing/PeerFileReceiver.h"
#include "platform/core/PostToken.h"
#include "platform/core/RunLoop.h"
#include "platform/peer/PeerPicker.h"
#include "platform/peer/PeerSession.h"
#include "platform/ui/Alert.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace tarn {

class PeerTransfer : public platform::peer::PeerPickerDelegate,
                     public platform::peer::PeerSessionDelegate,
                     public platform::ui::AlertViewDelegate,
                     public std::enable_shared_from_this<PeerTransfer> {
public:
    struct Config {
        std::string receivedDir;     // empty: the app's Received folder
        std::string displayName;     // empty: the device's name
        platform::peer::PeerConfig peer;
        int pauseMs = 10;            // after each message sent
    };
    static std::shared_ptr<PeerTransfer> create(Config config);
    // The app's: the Received folder, the device's name, the announcement
    // address from the defaults "peer_announce_host" and "peer_announce_port".
    static Config appConfig();
    // The application delegate's transfer, for the screens that send a file
    // (nothing until the delegate made one).
    static std::shared_ptr<PeerTransfer> shared();
    static void setShared(const std::shared_ptr<PeerTransfer> &transfer);
    ~PeerTransfer() override;

    static constexpr const char *kSessionId = "tarnwick";
    // No message for this long while a file is half received ends the session.
    static constexpr int64_t kStallLimitMs = 30000;

    void initBluetooth();
    void disconnectBluetooth();
    // Starts sending the file; false (with an alert for a file that cannot
    // go) when it cannot start: no peer, a transfer under way, not a file or
    // too large. The second argument is the reliability mode; every
    // message goes reliably.
    bool sendFileNetworkPacket(const std::string &path, int howtosend = 1);
    bool hasSession() const { return gkSession != nullptr; }

    std::shared_ptr<platform::peer::PeerSession> gkSession;
    std::string gkPeerId;
    std::atomic<int> gkState{0}; // 3 while a file is being sent
    std::string gkReadPath;
    std::shared_ptr<platform::ui::AlertView> connectionAlert;
    std::shared_ptr<platform::peer::PeerPicker> picker;
    ActivityAlerts alerts;
    int gkSendRecvState() const { return receiver_.state(); }
    int64_t gkFileLength() const { return receiver_.fileLength(); }
    const std::string &gkDstPath() const { return receiver_.dstPath(); }

    std::shared_ptr<platform::peer::PeerSession>
    peerPickerController_sessionForConnectionType(platform::peer::PeerPicker &, int) override;
    void peerPickerController_didConnectPeer_toSession(platform::peer::PeerPicker &, const std::string &peerId,
                                                       std::shared_ptr<platform::peer::PeerSession> session) override;
    void peerPickerControllerDidCancel(platform::peer::PeerPicker &) override;
    void session_peer_didChangeState(platform::peer::PeerSession &, const std::string &peerId,
                                     platform::peer::PeerState state) override;
    void receiveData_fromPeer(platform::peer::PeerSession &, std::string data, const std::string &peerId) override;
    void alertView_clickedButtonAtIndex(platform::ui::AlertView &alert, int index) override;

private:
    explicit PeerTransfer(Config config);
    void invalidateSession(const std::shared_ptr<platform::peer::PeerSession> &session);
    void sendingEnded(uint64_t generation, bool sent, const std::shared_ptr<platform::peer::PeerSession> &channel);
    void joinSender();
    // Drops a half-received file, stops a send and lets the peer go.
    void endSession();
    void watchForStall();
    // Shows that the peer is gone, by name; fileCutOff adds that the file
    // coming in was not received.
    void tellLostConnection(bool fileCutOff);
    // Puts title and message on the connected alert when it is still up;
    // false when it is not.
    bool retellConnectionAlert(const std::string &title, const std::string &message);
    // The connected peer's name for the alerts, or words for one without.
    std::string peerLabel() const;

    Config config_;
    std::string peerName_; // the connected peer's display name
    PeerFileReceiver receiver_;
    std::thread sender_;
    std::atomic<bool> stopSending_{false};
    uint64_t sendGeneration_ = 0; // tells a finished worker's report from a later send's
    platform::TimerId stallTimer_ = 0;
    // Last, so that it goes first.
    platform::PostToken handOffs_;
};

// The file screens' send: with no connected peer an alert says to pair
// first ("ErrorPairingiPhone") and nothing is sent; else the transfer starts.
bool sendFileToPeer(const std::string &path);

} // namespace tarn

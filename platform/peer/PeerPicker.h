#pragma once
// The peer picker: an alert listing the nearby devices that announce the
// same session, one button each. Tapping one asks that device to connect;
// its user sees "<name> would like to connect" and accepts or declines. When
// the connection stands, the picker hands the session to its delegate.
// Main thread only.

#include "platform/peer/PeerSession.h"
#include "platform/ui/Alert.h"

#include <memory>
#include <string>
#include <vector>

namespace platform::peer {

class PeerPicker;

struct PeerPickerDelegate {
    virtual ~PeerPickerDelegate() = default;
    // The session the picker connects with; nothing ends the picker.
    virtual std::shared_ptr<PeerSession> peerPickerController_sessionForConnectionType(PeerPicker &, int) = 0;
    virtual void peerPickerController_didConnectPeer_toSession(PeerPicker &, const std::string &,
                                                               std::shared_ptr<PeerSession>) {}
    virtual void peerPickerControllerDidCancel(PeerPicker &) {}
};

class PeerPicker : public PeerSessionDelegate,
                   public ui::AlertViewDelegate,
                   public std::enable_shared_from_this<PeerPicker> {
public:
    static constexpr int kConnectionTypeNearby = 2;
    static constexpr int kListAlertTag = 0x7065; // the device list
    static constexpr int kRequestAlertTag = 0x7066; // another device asks to connect
    static constexpr int kWaitAlertTag = 0x7067; // waiting for the other user

    int connectionTypesMask = kConnectionTypeNearby;
    std::weak_ptr<PeerPickerDelegate> delegate;

    void show();
    // Closes the picker's alert; the session stays as it is.
    void dismiss();
    bool isVisible() const { return visible_; }
    const std::shared_ptr<PeerSession> &session() const { return session_; }
    // The alert on screen now (the list, a request or the wait).
    const std::shared_ptr<ui::AlertView> &alert() const { return alert_; }
    // The peers the list shows, in button order after "Cancel".
    const std::vector<PeerInfo> &listedPeers() const { return listed_; }

    void alertView_clickedButtonAtIndex(ui::AlertView &alert, int index) override;
    void session_didReceiveConnectionRequestFromPeer(PeerSession &s, const std::string &peerId) override;
    void session_peer_didChangeState(PeerSession &s, const std::string &peerId, PeerState state) override;
    void session_connectionWithPeerFailed(PeerSession &s, const std::string &peerId) override;

private:
    void showList();
    void replaceAlert(std::shared_ptr<ui::AlertView> alert, int tag);
    void cancel();

    std::shared_ptr<PeerSession> session_;
    std::shared_ptr<ui::AlertView> alert_;
    std::vector<PeerInfo> listed_;
    std::string requestingPeer_;
    bool visible_ = false;
};

} // namespace platform::peer

/*
 * Runs the connection dialogue as a chain of alerts, one at a time, each with a tag that decides
 * what a tap means. show() obtains the session and registers for its callbacks; from then on taps
 * drive the session, and its callbacks swap or close the alert. It ends through cancel(), which
 * drops the session's link, or through a Connected state, which hands the session over with its
 * link intact.
 */
#include "platform/peer/PeerPicker.h"

namespace platform::peer {

void PeerPicker::show() {
    auto d = delegate.lock();
    if (!d) return;
    if (!session_) session_ = d->peerPickerController_sessionForConnectionType(*this, connectionTypesMask);
    if (!session_) {
        d->peerPickerControllerDidCancel(*this);
        return;
    }
    visible_ = true;
    // The picker must be owned by a shared_ptr: otherwise this weak pointer is empty and no
    // callback arrives.
    session_->setDelegate(weak_from_this());
    session_->setPeersChangedHandler([weak = weak_from_this()] {
        auto self = weak.lock();
        // Only the list is redrawn when peers change; a pending request or wait must stay on
        // screen.
        if (self && self->visible_ && self->alert_ && self->alert_->tag == kListAlertTag) self->showList();
    });
    session_->setAvailable(true);
    showList();
}

void PeerPicker::replaceAlert(std::shared_ptr<ui::AlertView> alert, int tag) {
    if (alert_) alert_->dismissWithClickedButtonIndex(-1, false);
    alert_ = std::move(alert);
    if (!alert_) return;
    alert_->tag = tag;
    alert_->show();
}

void PeerPicker::showList() {
    // Taps are looked up in this copy, not in the session's live peers, so a button keeps meaning
    // the device it was drawn for.
    listed_ = session_->availablePeers();
    std::vector<std::string> names;
    for (const auto &p : listed_) names.push_back(p.displayName);
    const std::string message = listed_.empty() ? "Looking for devices nearby..." : "Choose a device";
    replaceAlert(ui::make<ui::AlertView>("Connect to a device", message, weak_from_this(), "Cancel", names),
                 kListAlertTag);
}

void PeerPicker::dismiss() {
    visible_ = false;
    if (session_) session_->setPeersChangedHandler({});
    replaceAlert(nullptr, 0);
}

void PeerPicker::cancel() {
    // Keeps the picker alive to the end, even if the delegate drops its last reference in the
    // callback.
    auto keep = shared_from_this();
    dismiss();
    if (session_) {
        session_->disconnectFromAllPeers();
        session_->setAvailable(false);
    }
    if (auto d = delegate.lock()) d->peerPickerControllerDidCancel(*this);
}

void PeerPicker::alertView_clickedButtonAtIndex(ui::AlertView &alert, int index) {
    if (&alert != alert_.get()) return;
    alert_.reset(); // the alert closes itself
    switch (alert.tag) {
    case kListAlertTag:
        // With two devices listed, 1 and 2 pick listed_[0] and listed_[1]; 0 is Cancel, and
        // anything else cancels too.
        if (index <= 0 || static_cast<size_t>(index) > listed_.size()) {
            cancel();
            return;
        }
        {
            const PeerInfo peer = listed_[static_cast<size_t>(index) - 1];
            replaceAlert(ui::make<ui::AlertView>("Connecting", "Waiting for " + peer.displayName + "...",
                                                 weak_from_this(), "Cancel"),
                         kWaitAlertTag);
            session_->connectToPeer(peer.peerId);
        }
        return;
    case kWaitAlertTag:
        session_->disconnectFromAllPeers();
        showList();
        return;
    case kRequestAlertTag:
        if (index == 1) {
            // No alert follows: the picker stays visible until session_peer_didChangeState()
            // reports Connected and closes it.
            session_->acceptConnectionFromPeer(requestingPeer_);
        } else {
            session_->denyConnectionFromPeer(requestingPeer_);
            showList();
        }
        return;
    default:
        return;
    }
}

void PeerPicker::session_didReceiveConnectionRequestFromPeer(PeerSession &s, const std::string &peerId) {
    if (!visible_) {
        s.denyConnectionFromPeer(peerId);
        return;
    }
    requestingPeer_ = peerId;
    replaceAlert(ui::make<ui::AlertView>("", s.displayNameForPeer(peerId) + " would like to connect", weak_from_this(),
                                         "Decline", std::vector<std::string>{"Accept"}),
                 kRequestAlertTag);
}

void PeerPicker::session_peer_didChangeState(PeerSession &, const std::string &peerId, PeerState state) {
    if (state != PeerState::Connected || !visible_) return;
    auto keep = shared_from_this();
    dismiss();
    // Stops announcing and taking new peers; the connected link stays up.
    session_->setAvailable(false);
    auto session = session_;
    if (auto d = delegate.lock()) d->peerPickerController_didConnectPeer_toSession(*this, peerId, session);
}

void PeerPicker::session_connectionWithPeerFailed(PeerSession &, const std::string &) {
    if (visible_) showList();
}

} // namespace platform::peer

#include "Classes/Sharing/PeerTransfer.h"

#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/SettingsKeys.h"
#include "Classes/Sharing/PeerFileSender.h"
#include "platform/core/Bundle.h"
#include "platform/core/Defaults.h"
#include "platform/core/Device.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"

#include <mutex>

namespace tarn {

using platform::peer::PeerPicker;
using platform::peer::PeerSession;
using platform::peer::PeerState;
using platform::ui::AlertView;

namespace {

// The first "%@" of format filled with value.
std::string formatWith(std::string format, const std::string &value) {
    if (const auto at = format.find("%@"); at != std::string::npos) format.replace(at, 2, value);
    return format;
}

} // namespace

namespace {
std::mutex sharedMutex;
std::weak_ptr<PeerTransfer> sharedTransfer;
} // namespace

std::shared_ptr<PeerTransfer> PeerTransfer::shared() {
    std::lock_guard lock(sharedMutex);
    return sharedTransfer.lock();
}

void PeerTransfer::setShared(const std::shared_ptr<PeerTransfer> &transfer) {
    std::lock_guard lock(sharedMutex);
    sharedTransfer = transfer;
}

PeerTransfer::Config PeerTransfer::appConfig() {
    Config c;
    auto &defaults = platform::Defaults::standard();
    if (auto host = defaults.stringForKey("peer_announce_host"); host && !host->empty()) c.peer.announceHost = *host;
    if (const auto port = defaults.integerForKey("peer_announce_port"); port > 0 && port < 65536)
        c.peer.announcePort = static_cast<uint16_t>(port);
    return c;
}

bool sendFileToPeer(const std::string &path) {
    auto transfer = PeerTransfer::shared();
    if (!transfer || !transfer->hasSession()) {
        platform::ui::make<AlertView>(localized("ErrorPairingiPhone"), "", std::weak_ptr<platform::ui::AlertViewDelegate>(),
                                      localized("OK"))
            ->show();
        return false;
    }
    return transfer->sendFileNetworkPacket(path, 1);
}

std::shared_ptr<PeerTransfer> PeerTransfer::create(Config config) {
    if (config.receivedDir.empty()) config.receivedDir = getReceivedDirPath();
    if (config.displayName.empty()) config.displayName = platform::Device::current().name();
    auto t = std::shared_ptr<PeerTransfer>(new PeerTransfer(std::move(config)));
    t->alerts.setOwner(t);
    return t;
}

PeerTransfer::PeerTransfer(Config config) : config_(std::move(config)), receiver_(config_.receivedDir) {}

PeerTransfer::~PeerTransfer() {
    stopSending_ = true;
    if (gkSession) gkSession->disconnectFromAllPeers();
    joinSender();
    invalidateSession(gkSession);
    if (picker) picker->dismiss();
}

void PeerTransfer::joinSender() {
    if (sender_.joinable()) sender_.join();
}

void PeerTransfer::initBluetooth() {
    if (picker) picker->dismiss();
    picker = std::make_shared<PeerPicker>();
    picker->connectionTypesMask = PeerPicker::kConnectionTypeNearby;
    picker->delegate = weak_from_this();
    picker->show();
}

std::shared_ptr<PeerSession> PeerTransfer::peerPickerController_sessionForConnectionType(PeerPicker &, int) {
    return PeerSession::create(kSessionId, config_.displayName, config_.peer);
}

void PeerTransfer::peerPickerController_didConnectPeer_toSession(PeerPicker &, const std::string &peerId,
                                                                 std::shared_ptr<PeerSession> session) {
    // A session of an earlier connection goes; only one peer counts.
    if (gkSession && gkSession != session) invalidateSession(gkSession);
    gkPeerId = peerId;
    gkSession = std::move(session);
    gkSession->setDelegate(weak_from_this());
    // Kept now: once the link is gone the session may no longer know the
    // name of a peer that never announced itself (one that connected to us).
    peerName_ = gkSession->displayNameForPeer(peerId);
    picker.reset();
    gkState = 0;
    receiver_.reset();
    connectionAlert = platform::ui::make<AlertView>("", formatWith(localized("SuccessConnection"), peerName_),
                                                    std::weak_ptr<platform::ui::AlertViewDelegate>(), localized("OK"));
    connectionAlert->show();
    platform::NotificationCenter::defaultCenter().post(std::string(kBluetoothConnectionChangedNotification));
}

void PeerTransfer::peerPickerControllerDidCancel(PeerPicker &) {
    picker.reset();
    alerts.dismissProgressAlert();
    invalidateSession(gkSession);
    gkSession.reset();
}

void PeerTransfer::disconnectBluetooth() {
    if (!gkSession) return;
    invalidateSession(gkSession);
    gkSession.reset();
    receiver_.reset();
}

void PeerTransfer::invalidateSession(const std::shared_ptr<PeerSession> &session) {
    if (!session) return;
    session->disconnectFromAllPeers();
    session->setAvailable(false);
    session->setDelegate({});
    session->setPeersChangedHandler({});
}

bool PeerTransfer::sendFileNetworkPacket(const std::string &path, int) {
    if (!gkSession || gkState == 3) return false;
    PeerFileSender::OpenError error;
    std::shared_ptr<PeerFileSender> file = PeerFileSender::open(path, error);
    if (!file) {
        alertMessageView(error == PeerFileSender::OpenError::TooLarge ? localized("FileTooLargeToSend") : localized("CannotSendFile"),
                         localized("Error"));
        return false;
    }
    joinSender();
    alerts.createActivityProgressView(localized("SendingFile"), localized("Cancel"));
    gkReadPath = path;
    gkState = 3;
    stopSending_ = false;
    const uint64_t generation = ++sendGeneration_;
    // The worker keeps its own hold on the channel: a lost peer clearing
    // gkSession on the main thread leaves the worker a session whose sends fail.
    sender_ = std::thread([this, file, generation, channel = gkSession, pauseMs = config_.pauseMs] {
        const bool sent = file->run([&](std::string_view m) { return channel->sendData(m); },
                                    [this](double p) { alerts.setProgress(p); }, stopSending_, pauseMs);
        platform::RunLoop::main().post(handOffs_,
                                       [this, generation, sent, channel] { sendingEnded(generation, sent, channel); });
    });
    return true;
}

void PeerTransfer::sendingEnded(uint64_t generation, bool sent, const std::shared_ptr<PeerSession> &channel) {
    if (generation != sendGeneration_ || gkState != 3) return;
    gkState = 0;
    alerts.dismissProgressAlert();
    gkReadPath.clear();
    // A cancel or a lost peer stopped it and said so already.
    if (sent || stopSending_) return;
    // The receiver holds part of a file that will not be finished. A send
    // that failed because the peer went may end before the session hears
    // of it: the connected alert must not go on saying "Connected".
    if (channel == gkSession) {
        if (connectionAlert && connectionAlert->isVisible()) tellLostConnection(false);
        endSession();
    }
    alertMessageView(localized("PeerSendFailed"), localized("Error"));
}

void PeerTransfer::endSession() {
    alerts.dismissProgressAlert();
    receiver_.reset();
    watchForStall();
    stopSending_ = true;
    gkState = 0;
    gkReadPath.clear();
    auto session = std::move(gkSession);
    invalidateSession(session);
}

void PeerTransfer::watchForStall() {
    auto &loop = platform::RunLoop::main();
    if (stallTimer_) loop.cancel(stallTimer_);
    stallTimer_ = 0;
    if (receiver_.state() == PeerFileReceiver::WaitingForName) return;
    stallTimer_ = loop.postAfter(kStallLimitMs, handOffs_, [this] {
        stallTimer_ = 0;
        if (receiver_.state() == PeerFileReceiver::WaitingForName) return;
        // Ended here, not by the peer, and nothing tried to reconnect: the
        // connected alert still up says why instead of "Connected".
        const std::string stalled = formatWith(localized("PeerTransferStalled"), peerLabel());
        endSession();
        if (!retellConnectionAlert(localized("Error"), stalled)) alertMessageView(stalled, localized("Error"));
    });
}

void PeerTransfer::alertView_clickedButtonAtIndex(AlertView &alert, int) {
    // Only the progress alerts have a button that reaches here: Cancel.
    if (&alert != alerts.progressAlert.get()) return;
    endSession();
}

void PeerTransfer::session_peer_didChangeState(PeerSession &s, const std::string &peerId, PeerState state) {
    if (state != PeerState::Disconnected || &s != gkSession.get() || peerId != gkPeerId) return;
    tellLostConnection(receiver_.state() != PeerFileReceiver::WaitingForName);
    // What a lost peer left half-way is not a file.
    endSession();
}

std::string PeerTransfer::peerLabel() const {
    return peerName_.empty() ? localized("OtherDevice") : peerName_;
}

bool PeerTransfer::retellConnectionAlert(const std::string &title, const std::string &message) {
    // The connected alert still up becomes the news, title and all.
    if (!connectionAlert || !connectionAlert->isVisible()) return false;
    connectionAlert->title = title;
    connectionAlert->message = message;
    // Plain fields: the shown alert is redrawn only when told it changed.
    connectionAlert->touch();
    return true;
}

void PeerTransfer::tellLostConnection(bool fileCutOff) {
    std::string message = formatWith("Could not reconnect with %@.", peerLabel());
    if (fileCutOff) message += " " + localized("PeerFileNotReceived");
    if (retellConnectionAlert(localized("LostConnection"), message)) return;
    connectionAlert = platform::ui::make<AlertView>(localized("LostConnection"), message,
                                                    std::weak_ptr<platform::ui::AlertViewDelegate>(), localized("EndTransfer"));
    connectionAlert->show();
}

void PeerTransfer::receiveData_fromPeer(PeerSession &s, std::string data, const std::string &peerId) {
    if (&s != gkSession.get() || peerId != gkPeerId) return;
    const auto r = receiver_.receive(data);
    watchForStall();
    using Event = PeerFileReceiver::Event;
    switch (r.event) {
    case Event::Started:
        alerts.createActivityProgressView(localized("ReceivingFile"), localized("Cancel"));
        return;
    case Event::Progress:
        alerts.setProgress(r.progress);
        return;
    case Event::Completed:
        alerts.dismissProgressAlert();
        platform::NotificationCenter::defaultCenter().post(std::string(kSuccessReceivedFileNotification));
        alertMessageView(localized("ReceivedBluetooth"), "");
        return;
    case Event::Dropped:
        alerts.dismissProgressAlert();
        return;
    case Event::Sized:
    case Event::Ignored:
        return;
    }
}

} // namespace tarn

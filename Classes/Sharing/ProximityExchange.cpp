/*
 * Trades web links with a paired device through a client object that is made on demand and dropped
 * once it reports a disconnect or a failure. Connecting and sending first check the service
 * address, then create and configure the client if none is held. Received data is unpacked, its
 * link checked and parked in the settings, and an alert offers what to do with it. The alert's
 * answer takes the link back out and passes it to the download notification or to the open
 * callback. The action message is kept outside the client, so it survives a change of client.
 */
#include "Classes/Sharing/ProximityExchange.h"

#include "Classes/ActivityAlerts.h"
#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "Classes/SettingsKeys.h"
#include "platform/core/Bundle.h"
#include "platform/core/Defaults.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/SecureStore.h"

#include <cctype>
#include <cstdio>

namespace tarn {

using platform::ui::AlertView;

namespace {

bool isWebLink(const std::string &url) {
    const auto lower = [&](size_t n) {
        std::string s = url.substr(0, n);
        for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    return (url.size() > 7 && lower(7) == "http://") || (url.size() > 8 && lower(8) == "https://");
}

std::string lastPathComponent(const std::string &url) {
    std::string path = url;
    // The query goes first, since a slash inside it would otherwise be taken for the last path
    // separator.
    if (const auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string extensionOf(const std::string &name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

} // namespace

ProximityExchange::Config ProximityExchange::appConfig() {
    Config c;
    auto &defaults = platform::Defaults::standard();
    c.service.serviceURL = defaults.stringForKey("bump_service_url").value_or("");
    c.service.caFile = defaults.stringForKey("bump_ca_file").value_or("");
    c.apiKey = platform::SecureStore::standard().get("bump_api_key").value_or("");
    c.userName = Settings::shared().stringForKey("yourname_preference").value_or("");
    return c;
}

// The constructor is private, which rules out make_shared. The object has to be owned by a
// shared_ptr, because the client and the link alert get weak_from_this() as their delegate.
std::shared_ptr<ProximityExchange> ProximityExchange::create(Config config) {
    return std::shared_ptr<ProximityExchange>(new ProximityExchange(std::move(config)));
}

ProximityExchange::~ProximityExchange() { dropClient(); }

void ProximityExchange::initBump() {
    bumpObject = platform::peer::ProximityClient::create(weak_from_this(), config_.service);
}

// Safe to repeat on a client that exists: it is kept and merely given the key, name and message
// again.
void ProximityExchange::setupBump() {
    if (!bumpObject) initBump();
    bumpObject->setAPIKey(config_.apiKey);
    bumpObject->setUserName(config_.userName);
    bumpObject->setActionMessage(actionMessage_);
}

bool ProximityExchange::serviceIsSecure(bool sending) const {
    // Turning the exchange on sends nothing: the alert says what did not happen.
    if (config_.service.serviceURL.empty()) {
        // The empty address is tested first so that it gets its own wording instead of being
        // reported as not secure.
        alertMessageView(localized(sending ? "BumpServiceNotSetUp" : "BumpServiceNotSetUpOff"), localized("Error"));
        return false;
    }
    if (platform::peer::ProximityClient::isSecureServiceURL(config_.service.serviceURL)) return true;
    alertMessageView(localized(sending ? "BumpServiceNotSecure" : "BumpServiceNotSecureOff"), localized("Error"));
    return false;
}

void ProximityExchange::connectBump() {
    // Checked before any client is made, so a refused address leaves bumpObject as it was.
    if (!serviceIsSecure(false)) return;
    if (!bumpObject) setupBump();
    bumpObject->connect();
}

// Unlike dropClient, this leaves the delegate set and the client held, so a disconnect report can
// still arrive and do the cleaning up.
void ProximityExchange::disconnectBump() {
    if (bumpObject) bumpObject->disconnect();
}

void ProximityExchange::actionMessageBump(const std::string &message) {
    // Remembered even without a client; setupBump hands it to the next one.
    actionMessage_ = message;
    if (bumpObject) bumpObject->setActionMessage(message);
}

void ProximityExchange::sendBump() {
    if (!serviceIsSecure(true)) return;
    if (!bumpObject) setupBump();
    // The link is packed as it stands at this moment, so setSendBumpURL has to come before this
    // call. If archiving gives nothing, nothing is sent.
    const auto data = platform::archivedDataWithRootObject({{"TarnwickURL", sendBumpURL}});
    if (data) bumpObject->send(*data);
}

void ProximityExchange::shake() {
    if (bumpObject) bumpObject->shake();
}

void ProximityExchange::bumpDidConnect() {
    platform::ui::make<AlertView>(localized("ConnectedBump"), localized("SelectBumpFile"), std::weak_ptr<platform::ui::AlertViewDelegate>(),
                                  localized("OK"))
        ->show();
    platform::NotificationCenter::defaultCenter().post(std::string(kBumpStatusChangedNotification));
}

void ProximityExchange::dropClient() {
    if (!bumpObject) return;
    // The delegate is cleared before disconnecting so that this disconnect is not reported back to
    // an exchange that is dropping the client or being destroyed.
    bumpObject->setDelegate({});
    // Its worker ends on its own; nothing here waits for it.
    bumpObject->disconnect();
    bumpObject.reset();
}

void ProximityExchange::bumpDidDisconnect(const std::string &reason) {
    // The client goes before the notification is posted, so observers that ask isConnected()
    // already get false.
    dropClient();
    std::fprintf(stderr, "tarnwick: proximity exchange disconnected: %s\n", reason.c_str());
    platform::NotificationCenter::defaultCenter().post(std::string(kBumpStatusChangedNotification));
}

void ProximityExchange::bumpConnectionFailed(const std::string &reason) {
    dropClient();
    std::fprintf(stderr, "tarnwick: proximity exchange failed: %s\n", reason.c_str());
    // The user, who turned the exchange on, hears that it is off again (the
    // reason stays in the log: it may name the service's internals).
    alertMessageView(localized("BumpConnectionFailed"), localized("Error"));
}

void ProximityExchange::bumpDataReceived(const std::string &data) {
    // Anything but a strict archive of texts is ignored.
    const auto dict = platform::unarchiveObjectWithData(data);
    if (!dict) return;
    const auto tarnwick = dict->find("TarnwickURL");
    // "TarnwickURL" takes precedence: when it is present, "MyURL" is not looked at, even if the
    // first link is refused.
    if (tarnwick != dict->end()) {
        const std::string &link = tarnwick->second;
        if (!isWebLink(link)) return;
        // The alert carries just a tag and the file name, so the full link waits in the settings
        // until a button is clicked.
        Settings::shared().setString(handleBumpOpenURLKey, link);
        const std::string name = lastPathComponent(link);
        const std::string ext = extensionOf(name);
        const bool picture =
            ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "tiff" || ext == "thm";
        std::vector<std::string> buttons{localized("Save")};
        // "View" is added after "Save", which gives the indexes 0 and 1 that the click handler
        // relies on.
        if (picture) buttons.push_back(localized("View"));
        auto alert = platform::ui::make<AlertView>("Bump", name, weak_from_this(), "", buttons);
        alert->tag = kReceivedLinkAlertTag;
        alert->show();
        return;
    }
    const auto mine = dict->find("MyURL");
    if (mine != dict->end() && isWebLink(mine->second))
        platform::ui::make<AlertView>("Tarnwick URL", mine->second, std::weak_ptr<platform::ui::AlertViewDelegate>(),
                                      "OK")
            ->show();
}

void ProximityExchange::alertView_clickedButtonAtIndex(AlertView &alert, int index) {
    if (alert.tag != kReceivedLinkAlertTag) return;
    auto &settings = Settings::shared();
    const std::string link = settings.stringForKey(handleBumpOpenURLKey).value_or("");
    // Removed before it is acted on, so one stored link is used at most once; a further click
    // reads an empty string and stops at the check below.
    settings.removeObject(handleBumpOpenURLKey);
    if (!isWebLink(link)) return;
    if (index == 0) {
        platform::NotificationCenter::defaultCenter().post(std::string(kBumpFileDownloadNotification), {{"url", link}});
    } else if (index == 1 && openLink) {
        openLink(link, lastPathComponent(link));
    }
}

} // namespace tarn

#pragma once
// The application delegate's proximity exchange: the service client, the
// link the next send carries, and what a received link offers. Payloads are
// keyed archives of {"TarnwickURL": link} ("MyURL" is understood too), read
// strictly; only http and https links are offered to save or view. The API
// key is a runtime setting, handed to the client and never logged or shown;
// a service address that is not https is refused with an alert.
// Main thread.

#include "platform/peer/ProximityClient.h"
#include "platform/ui/Alert.h"

#include <functional>
#include <memory>
#include <string>

namespace tarn {

class ProximityExchange : public platform::peer::ProximityClientDelegate,
                          public platform::ui::AlertViewDelegate,
                          public std::enable_shared_from_this<ProximityExchange> {
public:
    struct Config {
        platform::peer::ProximityConfig service;
        std::string apiKey;
        std::string userName;
    };
    // The service address and CA file from the defaults "bump_service_url"
    // and "bump_ca_file", the key from the secure store's "bump_api_key", the
    // name from "yourname_preference".
    static Config appConfig();
    static std::shared_ptr<ProximityExchange> create(Config config);
    ~ProximityExchange() override;

    static constexpr int kReceivedLinkAlertTag = 4;

    std::shared_ptr<platform::peer::ProximityClient> bumpObject;
    std::string sendBumpURL;
    // How "View" opens a link (url, title); the in-app browser sets it.
    std::function<void(const std::string &, const std::string &)> openLink;

    void initBump();
    void setupBump();
    void connectBump();
    void disconnectBump();
    void actionMessageBump(const std::string &message);
    void setSendBumpURL(const std::string &url) { sendBumpURL = url; }
    void sendBump();
    // A shake of the device, while a client exists.
    void shake();
    // Whether another device is paired now, and its user's name.
    bool isConnected() const { return bumpObject && bumpObject->isPaired(); }
    std::string peerName() const { return bumpObject ? bumpObject->peerName() : std::string(); }

    void bumpDidConnect() override;
    void bumpDidDisconnect(const std::string &reason) override;
    void bumpConnectionFailed(const std::string &reason) override;
    void bumpDataReceived(const std::string &data) override;
    void bumpSendSuccess() override {}
    void alertView_clickedButtonAtIndex(platform::ui::AlertView &alert, int index) override;

private:
    explicit ProximityExchange(Config config) : config_(std::move(config)) {}
    void dropClient();
    // False, after an alert, when no service is set up or it is not
    // reached over https; the alert says whether a send or turning the
    // exchange on was refused.
    bool serviceIsSecure(bool sending) const;
    Config config_;
    std::string actionMessage_;
};

} // namespace tarn

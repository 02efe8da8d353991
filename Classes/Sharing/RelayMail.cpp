/*
 * Publishes files under hashed share names, picks the host for links to them, and posts mail to a
 * relay. The file list reaches the last part through the hooks set at the end: recipients are
 * checked, the sender is read from the settings, and the form is posted. Success, refusal and
 * network failure all come back through the main run loop as one status number, which the hook
 * turns into a result for the screen.
 */
#include "Classes/Sharing/RelayMail.h"

#include "Classes/AccountService.h"
#include "Classes/Endpoints.h"
#include "Classes/InterfaceAddresses.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "Classes/Sharing/PeerTransfer.h"
#include "Classes/TemplateText.h"
#include "platform/core/RunLoop.h"
#include "platform/net/HttpClient.h"
#include "platform/net/Reachability.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace tarn {

// The folder plays no part, so equal file names in different folders share one name. "docs/a.txt"
// gives the 64 hex digits for "a.txt" followed by ".txt".
std::string shareNameForPath(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // High half first: the byte 0xAF becomes "A" (10), then "F" (15).
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    const size_t dot = name.find_last_of('.');
    out += ".";
    // The dot above is added regardless, so "README" ends in a bare "."; so does ".profile", whose
    // leading dot does not start an extension.
    if (dot != std::string::npos && dot > 0) out += name.substr(dot + 1);
    return out;
}

std::string shareLinkPath(const std::string &shareName) { return getSharePath() + "/" + shareName; }

bool shareLinkPathIsFree(const std::string &shareName) {
    struct stat st {};
    // lstat looks at the link itself, so a link whose target has gone still counts as replaceable.
    // An error other than ENOENT, such as a denied folder, counts as not free.
    if (::lstat(shareLinkPath(shareName).c_str(), &st) != 0) return errno == ENOENT;
    return S_ISLNK(st.st_mode);
}

int makeShareLink(const std::string &shareName, const std::string &target) { return placeShareLink(shareName, target); }

std::string mailLinkHost() {
    using platform::net::NetworkStatus;
    std::string host;
    switch (platform::net::Reachability::shared().internetConnectionStatus()) {
    case NetworkStatus::ReachableViaCarrierDataNetwork: host = Endpoints::shared().current("web"); break;
    case NetworkStatus::ReachableViaWiFiNetwork: host = GetIPAddresses().value_or(""); break;
    default: break;
    }
    // An overlong host is dropped, not cut, since a shortened name would point to another machine.
    if (host.size() > 64) host.clear();
    return host;
}

MailLinks mailLinks(const std::string &name, const std::string &linkHost) {
    return shareLinks(name, linkHost, Endpoints::shared().value(false, "redirect"));
}

std::string relayMailForm(const RelayMailRequest &mail) {
    return platform::net::formBody({{"to", mail.to}, {"from", mail.from}, {"body", mail.body}});
}

void sendRelayMail(RelayMailRequest mail, const platform::PostToken &token, std::function<void(int)> done) {
    std::string base = Settings::shared().stringForKey(mail_relay_urlKey).value_or("");
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The guarded callback takes no argument, so the status travels in this shared int. It starts
    // at 0, the value reported when nothing was sent, and must be written before the callback
    // runs.
    auto status = std::make_shared<int>(0);
    auto guarded = std::make_shared<std::function<void()>>(token.guard([done, status] { done(*status); }));
    // The relay carries addresses and links: only over TLS.
    if (base.rfind("https://", 0) != 0 || base.size() <= 8) {
        // Posted instead of called directly, so done does not run inside this call even when the
        // address is refused.
        platform::RunLoop::main().post(*guarded);
        return;
    }
    platform::net::HttpRequest request;
    request.method = "POST";
    request.url = base + "/tarnwick/sendmail.php";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cache-Control", "no-cache"}};
    request.body = relayMailForm(mail);
    request.maxResponseBytes = 64 * 1024;
    platform::net::HttpClient::shared().sendAsync(
        std::move(request),
        [guarded, status](platform::net::HttpResponse r) {
            *status = r.completed() ? r.status : 0;
            if (!r.completed()) std::fprintf(stderr, "relay mail: %s\n", r.error.c_str());
            (*guarded)();
        },
        platform::RunLoop::main());
}

void installSharingSendHooks() {
    auto &hooks = sendingHooks();
    hooks.relayMail = [](const std::string &recipients, const std::string &body, RelayMailDone done) {
        // The hooks outlive every screen: the screens guard their own ends.
        static const platform::PostToken always;
        // Parsing serves as a check here; the recipients go to the relay in the form they were
        // given.
        if (!parseRecipients(recipients)) {
            platform::RunLoop::main().post([done] { done({false, 0, "not an address"}); });
            return;
        }
        RelayMailRequest mail{recipients, Settings::shared().stringForKey(email_preferenceKey).value_or(""), body};
        sendRelayMail(std::move(mail), always, [done](int status) {
            // 204 counts as sent; 302 gives "status 302", and a relay that could not be reached
            // gives "status 0".
            const bool sent = status >= 200 && status < 300;
            done({sent, status, sent ? "" : "status " + std::to_string(status)});
        });
    };
    hooks.sendToPeer = sendFileToPeer;
}

} // namespace tarn

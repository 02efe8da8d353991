#pragma once
// Mail through the maker's relay: one form POST over HTTPS to the address of
// the setting "mail_relay_url" with the path "/tarnwick/sendmail.php", the
// fields to, from and body each form-encoded once. Sent on a worker; the
// answer comes back on the main loop. Only a 2xx answer counts as sent.
//
// Also the share names of files published for mailed links and the links
// themselves.

#include "Classes/ClientFile/FileListSending.h"
#include "platform/core/PostToken.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// Upper-case hex SHA-256 of the last path component's UTF-8 bytes, ".", then
// its extension ("" when it has none).
std::string shareNameForPath(const std::string &path);

// Where share links of that name go: public_html/Share under the web root.
std::string shareLinkPath(const std::string &shareName);
// Makes the share link for target: replaces only a symbolic link of that
// name; EEXIST when a file or folder stands there (it stays), else 0 or errno.
int makeShareLink(const std::string &shareName, const std::string &target);
// True when nothing, or only a symbolic link, stands at the share link path.
bool shareLinkPathIsFree(const std::string &shareName);

// The link host of mailed links: the relay web host on a carrier network,
// the device's address on Wi-Fi, else empty; at most 64 bytes.
std::string mailLinkHost();

using MailLinks = ShareLinks;
// The three links to a file published under name, with every URL part
// percent-encoded once; the redirect page on the production host, as in the
// file list's mail body.
MailLinks mailLinks(const std::string &name, const std::string &linkHost);

struct RelayMailRequest {
    std::string to, from, body;
};
// The relay's POST body: to, from and body, each form-encoded once.
std::string relayMailForm(const RelayMailRequest &mail);
// Posts on a worker; done runs on the main loop (unless token has gone) with
// the answer's status (0 when none came or the relay address is not https).
void sendRelayMail(RelayMailRequest mail, const platform::PostToken &token, std::function<void(int status)> done);

// Puts the relay mail and the peer send into sendingHooks().
void installSharingSendHooks();

} // namespace tarn

#pragma once
// The maker's account service: the relay account behind an e-mail address and
// password, and the calls that change it. Every call is a form POST over
// HTTPS to the account host of the endpoint set in use; the form's values are
// encoded, and neither bodies nor passwords are ever logged.

#include "Classes/AccountReply.h"
#include "platform/net/HttpClient.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// The process's own values (main thread).
RelayAccountValues &relayAccount();

enum class AccountCall { getegid, chloc, cninfo, chpass, chnode, mchk, settoken };

// The call's address in the set in use; empty when that set names no https
// account host, so nothing is ever sent in clear.
std::string accountCallURL(AccountCall call);
// The same in the named set, whatever the settings choose.
std::string accountCallURL(AccountCall call, bool development);
// True for an https URL on the account host (host and port) of the set in
// use, with nothing in it that a URL may not carry: the only place a signup
// completion, which carries the password, is ever posted.
bool isAccountServiceAddress(std::string_view url);
// A host name (letters, digits, "-" and dots) or an IPv4 or IPv6 address
// literal, with nothing else around it.
bool isHostNameOrAddress(std::string_view host);
// "ipad" on a tablet, "iphone" otherwise.
std::string deviceSuffix();

// Sends the fields, in order, as a form to url and waits for the reply; the
// empty text for no reply (a transport failure, or a url that is not https).
std::string sendAccountForm(const std::string &url, const platform::net::HeaderList &fields);
// The same on a worker thread; done runs on the main run loop with the reply,
// or with nothing when no reply came.
void sendAccountFormAsync(const std::string &url, const platform::net::HeaderList &fields,
                          std::function<void(std::optional<std::string>)> done);

std::string getSetDefaultQNBrokerURL();
std::string getQNBrokerURL();

// The account lookup: 0, or -1 with nothing stored in the settings and out
// untouched. When the reply's values could never be used (see
// relayValuesRefusal), refusal (when given) says why, to be shown; it is
// empty after any other failure.
int getQNAccount(const std::string &mail, const std::string &password, RelayAccountValues &out,
                 std::string *refusal = nullptr);
// Why the values cannot be kept, for the user: an account or password that
// the relay login cannot send ("&", "=", CR, LF or NUL), or a NUL in any
// other value; empty when they can be kept.
std::string relayValuesRefusal(const RelayAccountValues &values);

// The push token (32 bytes) for the account; the reply is not acted on.
void setToken(const std::string &mail, const std::string &password, const std::array<uint8_t, 32> &token, bool web);

// A password-file line for user: "user:" and a SHA-512 crypt hash with a
// random salt, then a line feed. Nothing for a user name holding ":", CR, LF
// or NUL (or a password holding NUL), which the file could not carry.
std::optional<std::string> htpasswd(const std::string &user, const std::string &password);
// Writes text as the whole password file (<Documents>/httpd/.htpasswd),
// atomically and readable by the owner only; 0 or an errno value.
int saveHtpasswd(const std::string &text);

} // namespace tarn

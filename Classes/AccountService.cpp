/*
 * Looks up and changes the relay account through form posts, and holds the process's copy of its
 * values. A call's address comes from accountCallURL, which yields the empty text without an https
 * host, and both senders refuse such an address. getQNAccount checks a reply in full before it
 * writes settings or hands the values out. The broker address is read from the settings first,
 * then from the endpoint set, then from the bundle. The rest turns a user and password into the
 * line of the server's password file.
 */
#include "Classes/AccountService.h"

#include "Classes/Endpoints.h"
#include "Classes/NodeName.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "Classes/TemplateText.h"
#include "platform/core/AtomicFile.h"
#include "platform/core/Bundle.h"
#include "platform/core/Device.h"
#include "platform/core/RunLoop.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

namespace tarn {

namespace {

struct CallPaths {
    const char *production;
    const char *development;
};

// settoken has the same path in both sets; it leaves the switch and takes the return at the end,
// which also serves as the function's result for a value outside the enum.
CallPaths pathsOf(AccountCall call) {
    switch (call) {
    case AccountCall::getegid: return {"/lm/lmsd/api/getegid.jsp", "/java/lmsd/api/getegid.jsp"};
    case AccountCall::chloc: return {"/lm/lmsd/api/chloc.jsp", "/java/lmsd/api/chloc.jsp"};
    case AccountCall::cninfo: return {"/lm/lmsd/api/cninfo.jsp", "/java/lmsd/api/cninfo.jsp"};
    case AccountCall::chpass: return {"/lm/lmsd/api/chpass.jsp", "/java/lmsd/api/chpass.jsp"};
    case AccountCall::chnode: return {"/lm/lmsd/api/chnode.jsp", "/java/lmsd/api/chnode.jsp"};
    case AccountCall::mchk: return {"/lm/lmsd/api/mchk.jsp", "/java/lmsd/api/mchk.jsp"};
    case AccountCall::settoken: break;
    }
    return {"/cgi-bin/tarnwick/settoken.cgi", "/cgi-bin/tarnwick/settoken.cgi"};
}

bool isHttps(std::string_view url) { return url.rfind("https://", 0) == 0 && url.size() > 8; }

// An https URL with no blank or control character: the only broker URL that
// is ever stored.
bool isStorableBrokerURL(std::string_view url) {
    if (!isHttps(url)) return false;
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

platform::net::HttpRequest formRequest(const std::string &url, const platform::net::HeaderList &fields) {
    platform::net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = platform::net::formBody(fields);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cache-Control", "no-cache"}};
    request.maxResponseBytes = 64 * 1024;
    return request;
}

// The CA file is set again at each use, so the shared client follows what Endpoints names at that
// moment.
platform::net::HttpClient &client() {
    platform::net::HttpClient &c = platform::net::HttpClient::shared();
    c.setCAFile(Endpoints::shared().caFile());
    return c;
}

} // namespace

// One object for the whole process. getQNAccount may be given it directly as out, since a failed
// lookup leaves out as it was.
RelayAccountValues &relayAccount() {
    static RelayAccountValues values;
    return values;
}

std::string accountCallURL(AccountCall call) { return accountCallURL(call, usesDevelopmentSet()); }

std::string accountCallURL(AccountCall call, bool development) {
    const std::string host = Endpoints::shared().value(development, "account");
    // The empty result needs no check by callers that pass it on: sendAccountForm and
    // sendAccountFormAsync treat it as a URL that is not https and send nothing.
    if (!isHttps(host)) return {};
    const CallPaths paths = pathsOf(call);
    std::string base = host;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + (development ? paths.development : paths.production);
}

bool isAccountServiceAddress(std::string_view url) {
    const auto want = httpsAuthority(Endpoints::shared().current("account"));
    const auto got = httpsAuthority(url);
    // Both must hold a value. Two empty optionals compare equal, so comparing them alone would
    // accept a malformed url whenever no account host is set.
    return want && got && *want == *got;
}

bool isHostNameOrAddress(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    const std::string text(host);
    // Sixteen bytes hold either form: inet_pton writes 4 for IPv4 and 16 for IPv6.
    unsigned char addr[16];
    // Literals are tried before the label rules, because the colons of an IPv6 address would fail
    // there.
    if (::inet_pton(AF_INET, text.c_str(), addr) == 1 || ::inet_pton(AF_INET6, text.c_str(), addr) == 1) return true;
    if (host.front() == '[' && host.back() == ']') {
        const std::string inner(host.substr(1, host.size() - 2));
        return ::inet_pton(AF_INET6, inner.c_str(), addr) == 1;
    }
    size_t start = 0;
    // The "<=" lets a trailing dot be seen: for "a." the second round starts at 2, finds an empty
    // label and refuses the name. For "a.b" start goes 0, 2, 4 and the loop ends.
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        if (dot == std::string_view::npos) dot = host.size();
        const std::string_view label = host.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (unsigned char c : label) {
            if (!std::isalnum(c) && c != '-') return false;
        }
        start = dot + 1;
    }
    return true;
}

std::string deviceSuffix() {
    return platform::Device::current().idiom() == platform::Idiom::Tablet ? "ipad" : "iphone";
}

// Blocks the calling thread until the reply or the failure. The HTTP status is not looked at, so
// callers judge the outcome from the start of the body, such as "success" or "egid=".
std::string sendAccountForm(const std::string &url, const platform::net::HeaderList &fields) {
    if (!isHttps(url)) return {};
    const platform::net::HttpResponse response = client().send(formRequest(url, fields));
    return response.completed() ? response.body : std::string();
}

void sendAccountFormAsync(const std::string &url, const platform::net::HeaderList &fields,
                          std::function<void(std::optional<std::string>)> done) {
    if (!isHttps(url)) {
        // Posted rather than called here, so that done runs after this function has returned, just
        // as it does for a real request.
        platform::RunLoop::main().post([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    client().sendAsync(
        formRequest(url, fields),
        [done = std::move(done)](platform::net::HttpResponse response) {
            // An empty body counts as no reply, as it does for callers of sendAccountForm, who
            // cannot tell the two apart.
            if (response.completed() && !response.body.empty()) {
                done(std::move(response.body));
            } else {
                done(std::nullopt);
            }
        },
        platform::RunLoop::main());
}

// Only reads: nothing is stored here. The endpoint set's broker comes first, and the bundle's
// string for the same set is the fallback.
std::string getSetDefaultQNBrokerURL() {
    const bool development = usesDevelopmentSet();
    std::string url = Endpoints::shared().value(development, "broker");
    if (url.empty()) url = platform::Bundle::main().localizedString(development ? "BrokerDevURL" : "BrokerURL");
    return url;
}

// Each set has its own preference, so switching sets does not carry a broker over. A stored empty
// text counts as not stored.
std::string getQNBrokerURL() {
    const auto stored = Settings::shared().stringForKey(usesDevelopmentSet() ? dev_broker_preferenceKey
                                                                             : broker_preferenceKey);
    if (stored && !stored->empty()) return *stored;
    return getSetDefaultQNBrokerURL();
}

namespace {

// What a relay login value holds that the login cannot send, named without
// showing the value; nothing when it can be sent.
const char *unsendableInRelayLogin(std::string_view value) {
    // Stops at the first such character. The results are string literals, so the pointer stays
    // valid after value is gone.
    for (char c : value) {
        switch (c) {
        case '&': return "\"&\"";
        case '=': return "\"=\"";
        case '\r': return "a carriage return (CR)";
        case '\n': return "a line feed (LF)";
        case '\0': return "a NUL character";
        default: break;
        }
    }
    return nullptr;
}

} // namespace

// Reports the first problem found, account before password before the other values. The message
// names the character, never the account or password itself.
std::string relayValuesRefusal(const RelayAccountValues &v) {
    // The relay login sends the account and password as form fields and as
    // lines of its dialogue: with these characters it can never succeed.
    if (const char *what = unsendableInRelayLogin(v.qnAccount))
        return fillPlaceholders(platform::Bundle::main().localizedString("RelayAccountUnsendable"), {what});
    if (const char *what = unsendableInRelayLogin(v.qnPassword))
        return fillPlaceholders(platform::Bundle::main().localizedString("RelayPasswordUnsendable"), {what});
    // Every value is kept and handed on as NUL-terminated text.
    for (const std::string *value : {&v.lmHost, &v.brokerURL, &v.proxyURL, &v.redirect, &v.location}) {
        if (value->find('\0') != std::string::npos)
            return platform::Bundle::main().localizedString("AccountValueHoldsNul");
    }
    return {};
}

// The reply is read into a local object and every check comes before the first setting is written;
// that order is what keeps settings and out unchanged on -1. The call waits for the network.
int getQNAccount(const std::string &mail, const std::string &password, RelayAccountValues &out, std::string *refusal) {
    if (refusal) refusal->clear();
    const std::string reply =
        sendAccountForm(accountCallURL(AccountCall::getegid),
                        {{"mail_addr", mail}, {"password", password}, {"suffix", deviceSuffix()}});
    // parse_body returns 0 for any text with content, even an error message, so the leading
    // "egid=" is what tells an account reply from other text.
    if (reply.rfind("egid=", 0) != 0) return -1;
    RelayAccountValues values;
    if (parse_body(reply, values) != 0) return -1;
    if (std::string why = relayValuesRefusal(values); !why.empty()) {
        if (refusal) *refusal = std::move(why);
        return -1;
    }
    // The node name goes into links, paths, URLs and the Bonjour name as it is.
    if (!isValidNodeName(values.lmHost)) return -1;
    if (!values.brokerURL.empty() && !isStorableBrokerURL(values.brokerURL)) return -1;

    Settings &settings = Settings::shared();
    const bool development = usesDevelopmentSet();
    // A reply without a broker stores the default, replacing whatever broker was stored before;
    // the brokerURL handed out in that case stays empty.
    const std::string broker = values.brokerURL.empty() ? getSetDefaultQNBrokerURL() : values.brokerURL;
    settings.setString(development ? dev_broker_preferenceKey : broker_preferenceKey, broker);
    settings.setBool(use_redirectKey, values.redirect == "Y");
    static const char *const countries[] = {"JP", "US", "UK", "CN"};
    // The setting is the position in the list, so "UK" stores 2 and the order must not change. An
    // unlisted location leaves the earlier choice in place.
    for (int i = 0; i < 4; ++i) {
        if (values.location == countries[i]) settings.setInteger(connection_countryKey, i);
    }
    out = std::move(values);
    return 0;
}

// The token goes out as 64 lower-case hex digits, high half first: the byte 0xa7 becomes "a7". The
// call waits for the reply before it returns.
void setToken(const std::string &mail, const std::string &password, const std::array<uint8_t, 32> &token, bool web) {
    static const char hex[] = "0123456789abcdef";
    std::string dt;
    for (uint8_t b : token) {
        dt += hex[b >> 4];
        dt += hex[b & 15];
    }
    sendAccountForm(accountCallURL(AccountCall::settoken), {{"mail_addr", mail},
                                                            {"password", password},
                                                            {"suffix", deviceSuffix()},
                                                            {"dt", dt},
                                                            {"web", web ? "1" : "0"}});
}

std::optional<std::string> htpasswd(const std::string &user, const std::string &password) {
    // The length 4 is given because the set contains a NUL, at which a plain C string would end
    // and leave it unchecked.
    if (user.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos) return std::nullopt;
    if (password.find('\0') != std::string::npos) return std::nullopt;
    static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    uint8_t random[16];
    // A short read is refused as well, since the rest of the salt would come from uninitialized
    // bytes.
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return std::nullopt;
    std::string setting = "$6$";
    // 256 is a multiple of 64, so each of the 64 salt characters is equally likely. "$6$" selects
    // SHA-512, and 16 characters is the longest salt it uses.
    for (uint8_t b : random) setting += alphabet[b % 64];
    // crypt_data is large, many kilobytes in common libraries, so it lives on the heap rather than
    // the stack.
    auto data = std::make_unique<crypt_data>();
    const char *hash = ::crypt_r(password.c_str(), setting.c_str(), data.get());
    // crypt_r may report failure by a text starting with "*" instead of a null pointer; a real
    // result repeats the "$6$" of the setting.
    if (!hash || hash[0] != '$') return std::nullopt;
    return user + ":" + hash + "\n";
}

// The file is replaced as a whole, so users that are not in text are gone afterwards.
int saveHtpasswd(const std::string &text) {
    return platform::writeFileAtomically(documentsPath() + "/httpd/.htpasswd", text, 0600);
}

} // namespace tarn

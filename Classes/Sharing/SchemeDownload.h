#pragma once
// The addresses the app is opened with to fetch a file into Received:
//   "tarnwick://?NAME&NODE&HOST"  a file another device shares, fetched from
//                                 http://HOST:8888/NODE/public_html/Share/NAME
//   "twkhttp://REST"              any web address, fetched from http://REST
// and the web links a proximity exchange hands over. The three parts are
// checked (a host name or address, a valid node name, a plain file name) and
// each is percent-encoded once into the address; anything else fetches
// nothing and says why.

#include <optional>
#include <string>
#include <string_view>

namespace tarn {

struct DownloadTarget {
    std::string url;      // what to fetch (http or https)
    std::string fileName; // the name in Received
};

// The longest rest of a scheme address.
inline constexpr size_t kMaxSchemeRest = 127;

// A name a received file may take: one component, valid UTF-8, not "", "."
// or "..", no "/", NUL or control characters.
bool isReceivedFileName(std::string_view name);
// A host name (letters, digits, "-" and "." labels) or an IPv4 or bracketed
// IPv6 address; nothing else ("/", "@", ":" ...).
bool isDownloadHost(std::string_view host);

// The target of a scheme address; nothing when it is not one, with the
// reason's localization key in why.
std::optional<DownloadTarget> parseSchemeAddress(const std::string &address, std::string *why = nullptr);
// The target of a web link: an http(s) address whose last path component
// is a received-file name.
std::optional<DownloadTarget> webLinkTarget(const std::string &url);

} // namespace tarn

/*
 * Slices the file name out of the URL and decodes escapes last, so an escaped "?" or "#" stays
 * part of the name.
 */
#include "Classes/LaunchURL.h"

#include "platform/net/PercentEscapes.h"

namespace tarn {

namespace {

} // namespace

std::string launchFileName(const std::string &url) {
    const std::string scheme = "file://";
    if (url.compare(0, scheme.size(), scheme) != 0) return {};
    const std::string rest = url.substr(scheme.size());
    const size_t slash = rest.find('/'); // after the host, if any
    if (slash == std::string::npos) return {};
    std::string path = rest.substr(slash);
    const size_t end = path.find_first_of("?#");
    if (end != std::string::npos) path.resize(end);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t last = path.rfind('/');
    return platform::net::percentDecodeLenient(path.substr(last + 1));
}

} // namespace tarn

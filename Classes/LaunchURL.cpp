#include "Classes/LaunchURL.h"

namespace tarn {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const int hi = text[i] == '%' && i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        const int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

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
    return percentDecoded(path.substr(last + 1));
}

} // namespace tarn

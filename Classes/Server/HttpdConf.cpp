/*
 * Turns templates and values into the server's configuration text, and decides which paths in the
 * storage writers must keep off. Each text value is escaped before it enters the map, and both
 * templates are filled from that same map. The path check works apart from this, comparing paths
 * after their links are resolved.
 */
#include "Classes/Server/HttpdConf.h"

#include "Classes/NodeName.h"

#include <cstdlib>
#include <utility>
#include <vector>

namespace tarn {

std::optional<std::string> configStringValue(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // The cast makes bytes from 0x80 up compare as large numbers, so UTF-8 text passes and
        // control characters alone are refused.
        if (u < 0x20 || u == 0x7F) return std::nullopt;
        // The parser turns backslash-quote into a quote and keeps every other
        // backslash, so a quote is the one character that needs one.
        if (c == '"') out += '\\';
        out += c;
    }
    if (!value.empty() && value.back() == '\\') return std::nullopt;
    return out;
}

std::string fillTemplate(std::string_view text, const std::map<std::string, std::string> &values) {
    auto isNameChar = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
    std::string out;
    out.reserve(text.size() * 2);
    size_t i = 0;
    while (i < text.size()) {
        // The whole run of name characters is taken: "%%NODE2" looks up "NODE2", not "NODE". On a
        // miss a single "%" is copied, so "%%%NODE" gives "%" followed by the value of NODE.
        if (text.compare(i, 2, "%%") == 0) {
            size_t end = i + 2;
            while (end < text.size() && isNameChar(text[end])) ++end;
            auto found = values.find(std::string(text.substr(i + 2, end - i - 2)));
            if (found != values.end()) {
                out += found->second;
                i = end;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

namespace {

// The path with links resolved along its longest existing beginning; the
// rest (still to be made) appended as written.
std::string resolvedPath(const std::string &path) {
    std::string head = path;
    std::string tail;
    // Moves one component at a time from head to tail until realpath succeeds. With /a/link
    // leading to /b and nothing at /a/link/new, tail becomes "/new" and the result is "/b/new". If
    // nothing resolves, the path is returned as given.
    while (!head.empty()) {
        char *real = ::realpath(head.c_str(), nullptr);
        if (real != nullptr) {
            std::string out = real;
            std::free(real);
            return tail.empty() ? out : (out == "/" ? "" : out) + tail;
        }
        const size_t slash = head.rfind('/');
        if (slash == std::string::npos) break;
        tail = head.substr(slash) + tail;
        head.resize(slash);
    }
    return path;
}

// The test for "/" after the folder keeps "/httpd/.authors" from counting as below "/httpd/.auth".
bool isBelowOrAt(const std::string &path, const std::string &folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

} // namespace

bool isGuardedStoragePath(const std::string &documents, const std::string &path) {
    // The leaf itself is never followed by a writer (nor by the remover):
    // only the folders on the way are resolved.
    const size_t slash = path.rfind('/');
    const std::string real =
        slash == std::string::npos ? path : resolvedPath(path.substr(0, slash)) + path.substr(slash);
    const std::string httpd = resolvedPath(documents + "/httpd");
    if (real == httpd + "/.htpasswd" || isBelowOrAt(real, httpd + "/.auth")) return true;
    // A name beginning ".htpasswd" anywhere below the storage, as the path
    // was given or as it resolves.
    auto namesGuard = [](const std::string &text, const std::string &root) {
        // The search starts at the end of root, so a matching name in the root's own path does not
        // count.
        return isBelowOrAt(text, root) && text.find("/.htpasswd", root.size()) != std::string::npos;
    };
    // The given path is tested as well, since a guarded name in it may vanish once links are
    // resolved.
    return namesGuard(real, httpd) || namesGuard(path, documents);
}

std::string httpdConfPath(const std::string &caches) { return caches + "/twkhttpd.conf"; }
std::string httpdLockDBPath(const std::string &caches) { return caches + "/twkhttpd.webdav_lock.db"; }
std::string httpdAccessLogPath(const std::string &documents) { return documents + "/httpd/MyStorage/access.log"; }

HttpdConfResult buildHttpdConf(std::string_view mainTemplate, std::string_view publicTemplate,
                               const HttpdConfValues &v) {
    HttpdConfResult result;
    if (!isValidNodeName(v.node)) {
        result.error = "node";
        return result;
    }
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"DAVROOT", v.documents + "/davroot"},
        {"HTTPD", v.documents + "/httpd"},
        {"PUBLICHTML", v.documents + "/httpd/public_html"},
        {"ACCESSLOG", httpdAccessLogPath(v.documents)},
        {"HTPASSWD", v.documents + "/httpd/.htpasswd"},
        {"LOCKDB", httpdLockDBPath(v.caches)},
        {"ERRORLOG", v.caches + "/twkhttpd-error.log"},
        // Never made: requests the public port does not offer end there.
        {"CLOSED", v.caches + "/twkhttpd-closed"},
        {"NODE", v.node},
        {"BASEURL", v.baseURL},
        {"LOCALIP", v.localIP},
        {"DELETELABEL", v.deleteLabel},
        {"RELOADLABEL", v.reloadLabel},
        {"UPLOADLABEL", v.uploadLabel},
        {"CONFIRMDELETE", v.confirmDelete},
        {"UPLOADING", v.uploading},
        {"FLASHUPLOADER", v.flashUploader},
    };
    std::map<std::string, std::string> values;
    // The first value that cannot be escaped ends the work, with its placeholder name as the error
    // and no text.
    for (const auto &[name, raw] : texts) {
        auto escaped = configStringValue(raw);
        if (!escaped) {
            result.error = name;
            return result;
        }
        values[name] = *escaped;
    }
    values["IPPORTNUM"] = std::to_string(v.ports.main);
    values["PORTNUM"] = std::to_string(v.ports.upload);
    values["PUBLICPORT"] = std::to_string(v.ports.publicPort);
    // Filled before the main template, because text put in by fillTemplate is not scanned again.
    // It goes in unescaped, being configuration and not the inside of a quoted string. Without
    // public access the placeholder becomes empty.
    values["PUBLICACCESS"] = v.publicAccess ? fillTemplate(publicTemplate, values) : std::string();
    result.text = fillTemplate(mainTemplate, values);
    return result;
}

} // namespace tarn

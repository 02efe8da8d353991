#pragma once
// The web server's configuration, made from the template among the
// resources. The template's placeholders (%%NAME) are replaced in one pass;
// a value is escaped for the quoted configuration string it lands in, and a
// value that string cannot carry stops the making of the whole text.

#include "Classes/ServedPorts.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {


// The text to put between the quotes of a configuration string so that the
// parser reads back exactly value; nothing when it cannot: a control
// character, or a backslash as the last character (it would hide the
// closing quote).
std::optional<std::string> configStringValue(std::string_view value);

// Replaces each "%%NAME" whose NAME (the longest run of A-Z, 0-9 and "_")
// is a key of values by that value, as it stands; everything else is copied.
// Replaced text is never looked at again.
std::string fillTemplate(std::string_view text, const std::map<std::string, std::string> &values);

struct HttpdConfValues {
    std::string documents;   // <Documents>
    std::string caches;      // <Caches>
    std::string node;        // the node name
    std::string baseURL;     // the relay web host of the set in use
    std::string localIP;     // the local network address, or empty
    bool publicAccess = false;
    // The directory page's texts, localized.
    std::string deleteLabel, reloadLabel, uploadLabel, confirmDelete, uploading, flashUploader;
    HttpdPorts ports;
};

struct HttpdConfResult {
    std::string text;  // the configuration, when error is empty
    std::string error; // the name of the value that could not be carried
};

// The configuration from the main template and the public-port block
// template. The node name must be a valid node name.
HttpdConfResult buildHttpdConf(std::string_view mainTemplate, std::string_view publicTemplate,
                               const HttpdConfValues &values);

// Whether a destination path inside the served storage is one that nothing
// a browser or client sends (an upload, a delete, an unpacked archive) may
// write or remove: the password file, a name beginning ".htpasswd", or the
// sign-in support folder <Documents>/httpd/.auth, the names the template
// keeps writers away from. Links are resolved along the part of the path
// that exists.
bool isGuardedStoragePath(const std::string &documents, const std::string &path);

// Where the pieces of the configuration live.
std::string httpdConfPath(const std::string &caches);
std::string httpdLockDBPath(const std::string &caches);
std::string httpdAccessLogPath(const std::string &documents);

} // namespace tarn

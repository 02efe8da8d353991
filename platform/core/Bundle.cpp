/*
 * Finds resource files in one folder and answers lookups from tables read out of it. The
 * constructor and open() fill the tables through load(), which replaces all three together, and
 * lookups read them under mutex_. A file that cannot be read leaves its table empty, so a lookup
 * then gives the key itself or nothing.
 */
#include "platform/core/Bundle.h"

#include "platform/core/AtomicFile.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#ifndef TARN_RESOURCES_DIR
#define TARN_RESOURCES_DIR "resources"
#endif

namespace platform {

Bundle::Bundle(std::string folder, std::string language) : folder_(std::move(folder)), language_(std::move(language)) {
    load();
}

Bundle &Bundle::main() {
    // Built once, on the first call, so a later change of the variable has no effect. An empty
    // variable counts as unset.
    static Bundle bundle([] {
        const char *env = std::getenv("TARN_RESOURCES");
        return std::string(env && *env ? env : TARN_RESOURCES_DIR);
    }());
    return bundle;
}

void Bundle::open(const std::string &folder, const std::string &language) {
    std::lock_guard lock(mutex_);
    folder_ = folder;
    language_ = language;
    load();
}

// Takes no lock: open() already holds mutex_, which is not recursive, and in the constructor no
// other thread can know the object yet.
void Bundle::load() {
    strings_.clear();
    info_.clear();
    localizedInfo_.clear();
    std::string text;
    if (readWholeFile(folder_ + "/" + language_ + ".strings", text) == 0) strings_ = parseStrings(text);
    if (readWholeFile(folder_ + "/" + language_ + ".Info.strings", text) == 0) localizedInfo_ = parseStrings(text);
    if (readWholeFile(folder_ + "/Info.json", text) == 0) {
        // The last argument turns exceptions off. Text that is not JSON gives a discarded value,
        // which is not an object, so info_ stays empty; members that are not strings are left out.
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_object())
            for (auto &[k, v] : j.items())
                if (v.is_string()) info_[k] = v.get<std::string>();
    }
}

std::optional<std::string> Bundle::pathForResource(const std::string &name, const std::string &type) const {
    return pathForResource(name, type, "");
}

std::optional<std::string> Bundle::pathForResource(const std::string &name, const std::string &type,
                                                   const std::string &directory) const {
    // A slash or ".." is refused anywhere in the name, so a name cannot lead out of the folder.
    // This also turns down a plain name such as "a..b".
    if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) return std::nullopt;
    if (directory.find('/') != std::string::npos || directory.find("..") != std::string::npos) return std::nullopt;
    std::string path;
    {
        // Only the read of folder_ needs the lock; the stat below touches the disk after it is
        // released.
        std::lock_guard lock(mutex_);
        path = folder_ + "/" + (directory.empty() ? "" : directory + "/") + name + (type.empty() ? "" : "." + type);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path;
}

std::string Bundle::localizedString(const std::string &key) const {
    std::lock_guard lock(mutex_);
    auto it = strings_.find(key);
    return it == strings_.end() ? key : it->second;
}

std::optional<std::string> Bundle::infoValue(const std::string &key) const {
    std::lock_guard lock(mutex_);
    auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Bundle::localizedInfoValue(const std::string &key) const {
    std::lock_guard lock(mutex_);
    auto it = localizedInfo_.find(key);
    if (it == localizedInfo_.end()) return std::nullopt;
    return it->second;
}

namespace {
// Reads a quoted text at s[i] == '"' with \" \\ \n \t escapes; i ends after
// the closing quote. False when the text is not closed.
bool readQuoted(std::string_view s, size_t &i, std::string &out) {
    out.clear();
    ++i;
    while (i < s.size()) {
        char c = s[i++];
        if (c == '"') return true;
        if (c == '\\' && i < s.size()) {
            char e = s[i++];
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
            out += c;
        }
    }
    return false;
}

void skipSpaceAndComments(std::string_view s, size_t &i) {
    for (;;) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
        if (s.substr(i, 2) == "//") {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (s.substr(i, 2) == "/*") {
            size_t end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? s.size() : end + 2;
        } else {
            return;
        }
    }
}
} // namespace

std::map<std::string, std::string> Bundle::parseStrings(std::string_view s) {
    std::map<std::string, std::string> out;
    size_t i = 0;
    std::string key, value;
    while (i < s.size()) {
        skipSpaceAndComments(s, i);
        if (i >= s.size()) break;
        // Anything that does not start with a quote is skipped up to the next line. A key that is
        // never closed has already moved i to the end, so parsing stops there.
        if (s[i] != '"' || !readQuoted(s, i, key)) {
            size_t nl = s.find('\n', i);
            i = nl == std::string_view::npos ? s.size() : nl + 1;
            continue;
        }
        skipSpaceAndComments(s, i);
        // Scanning goes on from where the pair broke off, not from the next line: in "a" "b" =
        // "c"; the key a is dropped and b is still read.
        if (i >= s.size() || s[i] != '=') continue;
        ++i;
        skipSpaceAndComments(s, i);
        if (i >= s.size() || s[i] != '"' || !readQuoted(s, i, value)) continue;
        skipSpaceAndComments(s, i);
        if (i < s.size() && s[i] == ';') ++i;
        // The closing semicolon may be absent, and of two entries with the same key the later one
        // wins.
        out[key] = value;
    }
    return out;
}

} // namespace platform

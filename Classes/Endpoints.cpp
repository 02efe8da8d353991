/*
 * Keeps one map of names to URLs for production (index 0), one for development (index 1) and the
 * CA path, all behind one mutex. Loading fills local copies and moves them in once every check has
 * passed, so a bad file leaves the stored values alone. Lookups return copies, and the lookup for
 * the current set asks the settings on each call, so a changed preference counts from the next
 * lookup.
 */
#include "Classes/Endpoints.h"

#include "Classes/Settings.h"
#include "platform/core/AtomicFile.h"
#include "platform/net/HttpClient.h"

#include <cerrno>
#include <nlohmann/json.hpp>

namespace tarn {

Endpoints &Endpoints::shared() {
    static Endpoints endpoints;
    return endpoints;
}

int Endpoints::load(const std::string &path) {
    std::string text;
    if (int err = platform::readWholeFile(path, text)) return err;
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends in EINVAL too.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) return EINVAL;
    std::map<std::string, std::string, std::less<>> sets[2];
    const char *const names[2] = {"production", "development"};
    for (int i = 0; i < 2; ++i) {
        const auto it = doc.find(names[i]);
        // A set the file lacks is no error, but it ends up empty: both maps are replaced below,
        // including names added earlier through set().
        if (it == doc.end()) continue;
        if (!it->is_object()) return EINVAL;
        for (const auto &[name, value] : it->items()) {
            if (!value.is_string()) return EINVAL;
            sets[i][name] = value.get<std::string>();
        }
    }
    std::string ca;
    if (const auto it = doc.find("caFile"); it != doc.end()) {
        if (!it->is_string()) return EINVAL;
        ca = it->get<std::string>();
    }
    // Every service, not only those that set it before each call: the posting
    // service, the mail relay and the rest trust the same CA from the start.
    platform::net::HttpClient::shared().setCAFile(ca);
    std::lock_guard lock(mutex_);
    sets_[0] = std::move(sets[0]);
    sets_[1] = std::move(sets[1]);
    caFile_ = std::move(ca);
    return 0;
}

void Endpoints::set(bool development, const std::string &name, const std::string &value) {
    std::lock_guard lock(mutex_);
    sets_[development ? 1 : 0][name] = value;
}

std::string Endpoints::value(bool development, std::string_view name) const {
    std::lock_guard lock(mutex_);
    const auto &set = sets_[development ? 1 : 0];
    const auto it = set.find(name);
    return it == set.end() ? std::string() : it->second;
}

// value() takes the mutex itself, and the mutex is not recursive, so this must not be called with
// it held.
std::string Endpoints::current(std::string_view name) const { return value(usesDevelopmentSet(), name); }

std::string Endpoints::caFile() const {
    std::lock_guard lock(mutex_);
    return caFile_;
}

// Changes the stored path alone; the shared client learns of it when a caller passes it on, as
// getLoginHtmlFile does.
void Endpoints::setCAFile(const std::string &path) {
    std::lock_guard lock(mutex_);
    caFile_ = path;
}

bool usesDevelopmentSet() { return Settings::shared().boolForKey(usedevelopment_preferenceKey); }

bool isUsableBrokerURL(std::string_view url) {
    // The prefix is 8 characters long, so at least one more must follow it.
    if (url.rfind("https://", 0) != 0 || url.size() <= 8) return false;
    // Unsigned, so that bytes from 0x80 up do not turn negative and fail the test for blanks.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

} // namespace tarn

#pragma once
// Where the remote services are, for the production and the development set:
// one JSON file named at start (--endpoints FILE),
//   {"production": {"account": "https://...", "broker": "https://...", ...},
//    "development": {...}, "caFile": "/path/to/ca.pem"}
// Each set is a plain map of names to URLs; the caller that uses a name
// decides what it must look like. "web" (the relay web host) and "redirect"
// (the host of the redirect page) are host names without a port: the app
// adds the ports its server uses. The file's CA is what the app's shared
// HTTP client trusts, from the load on, for every service it reaches.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarn {

class Endpoints {
public:
    static Endpoints &shared();

    // 0, ENOENT and the like, or EINVAL for a file that is not such an object
    // (nothing changes then). A loaded file's CA (none: the system's) goes to
    // the shared HTTP client at once.
    int load(const std::string &path);
    void set(bool development, const std::string &name, const std::string &value);
    // Empty when the set does not name it.
    std::string value(bool development, std::string_view name) const;
    // The set the settings choose ("usedevelopment_preference").
    std::string current(std::string_view name) const;

    std::string caFile() const;
    void setCAFile(const std::string &path);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> sets_[2];
    std::string caFile_;
};

// True when the development set is in use.
bool usesDevelopmentSet();

// An https URL without blanks or control characters: the only broker kept.
bool isUsableBrokerURL(std::string_view url);

} // namespace tarn

/*
 * Holds the device settings behind one mutex and turns locale names into language codes.
 * preferredLanguagesFromEnvironment picks the locale for messages, passes it and the entries of
 * LANGUAGE through languageOfLocale, and collects the results in order without repeats. It only
 * returns the list and leaves the Device settings as they are.
 */
#include "platform/core/Device.h"

#include <algorithm>
#include <cctype>

namespace platform {

Device &Device::current() {
    static Device device;
    return device;
}

Idiom Device::idiom() const {
    std::lock_guard lock(mutex_);
    return idiom_;
}
void Device::setIdiom(Idiom idiom) {
    std::lock_guard lock(mutex_);
    idiom_ = idiom;
}
std::string Device::model() const {
    std::lock_guard lock(mutex_);
    return model_;
}
void Device::setModel(const std::string &model) {
    std::lock_guard lock(mutex_);
    model_ = model;
}
std::string Device::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}
void Device::setName(const std::string &name) {
    std::lock_guard lock(mutex_);
    name_ = name;
}
std::string Device::preferredLanguage() const {
    std::lock_guard lock(mutex_);
    return language_;
}
void Device::setPreferredLanguage(const std::string &language) {
    std::lock_guard lock(mutex_);
    language_ = language;
}

std::string languageOfLocale(const std::string &locale) {
    // "language[_territory][.codeset][@modifier]"
    const std::string name = locale.substr(0, locale.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return {};
    // Both separators are accepted, so "zh_TW" and "zh-Hant" are split alike.
    const auto underscore = name.find_first_of("_-");
    std::string language = name.substr(0, underscore);
    std::string territory = underscore == std::string::npos ? std::string() : name.substr(underscore + 1);
    // A code must have two or three letters; a name such as "english" gives empty text.
    if (language.size() < 2 || language.size() > 3 ||
        !std::all_of(language.begin(), language.end(), [](unsigned char c) { return std::isalpha(c); }))
        return {};
    // The casts matter: the character functions are undefined for negative char values.
    for (char &c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char &c : territory) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Written Chinese differs by script, which the territory decides: "zh_HK.UTF-8" leaves HK and
    // gives "zh-Hant". A bare "zh" matches neither list and is returned as it is.
    if (language == "zh") {
        if (territory == "CN" || territory == "SG" || territory == "HANS") return "zh-Hans";
        if (territory == "TW" || territory == "HK" || territory == "MO" || territory == "HANT") return "zh-Hant";
    }
    return language;
}

std::vector<std::string> preferredLanguagesFromEnvironment(const std::function<const char *(const char *)> &lookup) {
    auto value = [&](const char *name) {
        const char *v = lookup(name);
        return v ? std::string(v) : std::string();
    };
    std::string locale;
    // A variable that is set but empty is passed over like a missing one.
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (locale = value(name); !locale.empty()) break;
    std::vector<std::string> out;
    const std::string own = languageOfLocale(locale);
    if (own.empty()) return out; // the C locale: messages stay untranslated, LANGUAGE is not read
    auto add = [&](const std::string &language) {
        if (!language.empty() && std::find(out.begin(), out.end(), language) == out.end()) out.push_back(language);
    };
    const std::string list = value("LANGUAGE");
    // An empty list or a trailing colon yields an empty last entry, which add() drops. With
    // LANGUAGE "zh_TW:en" and LANG "en_US.UTF-8" the result is "zh-Hant", "en".
    for (size_t start = 0; start <= list.size();) {
        const size_t colon = std::min(list.find(':', start), list.size());
        add(languageOfLocale(list.substr(start, colon - start)));
        start = colon + 1;
    }
    // The locale's own language goes last, and is not repeated if the list already named it.
    add(own);
    return out;
}

} // namespace platform

#pragma once
// What the app asks of the device. These are settings given at start (the
// command line, the user's locale, or the tests), never guesses from the
// host.

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

enum class Idiom { Phone, Tablet };

class Device {
public:
    static Device &current();

    Idiom idiom() const;
    void setIdiom(Idiom idiom);
    // The hardware model string ("hw.machine").
    std::string model() const;
    void setModel(const std::string &model);
    std::string name() const;
    void setName(const std::string &name);
    std::string preferredLanguage() const;
    void setPreferredLanguage(const std::string &language);

    // Points of the screen in portrait for the idiom.
    int screenWidth() const { return idiom() == Idiom::Tablet ? 768 : 320; }
    int screenHeight() const { return idiom() == Idiom::Tablet ? 1024 : 480; }

private:
    mutable std::mutex mutex_;
    Idiom idiom_ = Idiom::Phone;
    std::string model_ = "Phone1,1";
    std::string name_ = "Tarnwick";
    std::string language_ = "en";
};

// The user's preferred languages as the environment names them, most
// preferred first, the way gettext reads it: the locale for messages is the
// first set of LC_ALL, LC_MESSAGES and LANG; unless that locale is C or
// POSIX (or missing), the colon-separated list in LANGUAGE comes before it.
// Each is named as the app's screens compare them: zh_CN and zh_SG are
// "zh-Hans", zh_TW, zh_HK and zh_MO "zh-Hant", any other the language code
// alone ("ja_JP.UTF-8" is "ja"). lookup stands for getenv.
std::vector<std::string> preferredLanguagesFromEnvironment(
    const std::function<const char *(const char *)> &lookup = [](const char *name) { return std::getenv(name); });
// One locale name ("zh_CN.UTF-8@x") as a language; empty for C, POSIX or
// a name that is no language.
std::string languageOfLocale(const std::string &locale);

} // namespace platform

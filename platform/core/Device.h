#pragma once
// What the app asks of the device. These are settings given at start (the
// command line or the tests), never guesses from the host.

#include <mutex>
#include <string>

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

} // namespace platform

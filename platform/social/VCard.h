#pragma once
// vCard text (versions 2.1 to 4.0) read into the fields the app uses. Reading
// is bounded: an unfolded line over kMaxLineBytes is skipped, a picture over
// kMaxPictureBytes dropped, and at most kMaxPeople cards are kept.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::social {

struct Person {
    std::string firstName, lastName, organization;
    std::string firstNamePhonetic, lastNamePhonetic;
    std::vector<std::string> emails, phones;
    std::string picture;  // the photo's bytes (JPEG or PNG), empty when none
    int64_t modified = 0; // REV as seconds since 1970 (UTC), else the file's time
};

struct VCardLimits {
    static constexpr size_t kMaxLineBytes = 4 << 20; // a base64 photo is one long line
    static constexpr size_t kMaxPictureBytes = 2 << 20;
    static constexpr size_t kMaxPeople = 10000;
};

// The cards of one vCard text; fileTime is used when a card has no REV.
std::vector<Person> parseVCards(std::string_view text, int64_t fileTime = 0);

} // namespace platform::social

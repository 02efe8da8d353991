// Feeds arbitrary bytes to the vCard reader: it returns within its limits
// and every card it keeps respects them.

#include "platform/social/VCard.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using platform::social::VCardLimits;
    const auto people = platform::social::parseVCards(std::string_view(reinterpret_cast<const char *>(data), size), 7);
    if (people.size() > VCardLimits::kMaxPeople) std::abort();
    for (const auto &p : people)
        if (p.picture.size() > VCardLimits::kMaxPictureBytes) std::abort();
    return 0;
}

// Feeds arbitrary bytes to the property-list reader (XML or binary): a
// dictionary that comes back writes out again in a form that reads back the
// same.

#include "platform/core/PropertyList.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto dict = platform::parsePropertyList(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!dict) return 0;
    if (auto bin = platform::propertyListBinary(*dict); bin && platform::parsePropertyList(*bin) != dict) std::abort();
    if (auto xml = platform::propertyListXml(*dict); xml && platform::parsePropertyList(*xml) != dict) std::abort();
    return 0;
}

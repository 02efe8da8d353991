// Feeds arbitrary bytes to the strict keyed-archive reader: whatever it
// accepts writes out again and reads back the same.

#include "platform/core/KeyedArchive.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto dict = platform::unarchiveObjectWithData(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!dict) return 0;
    auto again = platform::archivedDataWithRootObject(*dict);
    if (again && platform::unarchiveObjectWithData(*again) != dict) std::abort();
    return 0;
}

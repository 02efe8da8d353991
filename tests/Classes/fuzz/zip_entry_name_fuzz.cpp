// Feeds arbitrary stored entry names to the check that decides where an
// entry lands: an accepted name never has an empty, ".", ".." or NUL-holding
// component, so joining it under the target cannot leave the target.

#include "Classes/ClientFile/ZipArchive.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view name(reinterpret_cast<const char *>(data), size);
    auto where = tarn::ZipArchive::entryPathFromName(name);
    if (!where) return 0;
    if (where->components.empty()) abort();
    for (const auto &c : where->components) {
        if (c.empty() || c == "." || c == ".." || c.find('\0') != std::string::npos) abort();
        if (c.find('/') != std::string::npos || c.find('\\') != std::string::npos) abort();
    }
    return 0;
}

// Feeds arbitrary URLs to the opened file's name: never longer than the URL,
// and without escapes a name never holds a slash (it is one path component).

#include "Classes/LaunchURL.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string url = "file://" + std::string(reinterpret_cast<const char *>(data), size);
    const std::string name = tarn::launchFileName(url);
    if (name.size() > url.size()) std::abort();
    if (url.find('%') == std::string::npos && name.find('/') != std::string::npos) std::abort();
    return 0;
}

// Playlist text from a library folder: any bytes parse without a fault, and
// every entry is a non-empty line of the input.
#include "platform/media/M3uPlaylist.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    auto playlist = platform::media::parseM3u8(text);
    for (const auto &entry : playlist.entries) {
        if (entry.location.empty() || entry.location.find('\n') != std::string::npos) std::abort();
        if (text.find(entry.location) == std::string_view::npos) std::abort();
    }
    return 0;
}

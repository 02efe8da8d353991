// Feeds arbitrary replies to the music-search reader: every song it offers
// yields a save name (when any) that stays one plain component inside the
// music folder.

#include "Classes/Media/MusicSearchReply.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto nodes = tarn::parseSearchReply(text);
    if (!nodes) return 0;
    for (const auto &node : *nodes) {
        (void)tarn::songDisplayName(node);
        const auto address = tarn::songDownloadAddress(node);
        if (!address) continue;
        if (const auto name = tarn::downloadSaveName(*address)) {
            if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos ||
                name->find('\0') != std::string::npos)
                abort();
        }
    }
    return 0;
}

// Feeds arbitrary addresses to the download address checks and the
// shortener's reply check: whatever they accept fetches over http only,
// names one plain file and carries no blank or control character.

#include "Classes/Sharing/SchemeDownload.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool plain(const std::string &s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (const char *prefix : {"tarnwick://?", "twkhttp://", ""}) {
        const auto target = tarn::parseSchemeAddress(prefix + text);
        if (!target) continue;
        if (target->url.rfind("http://", 0) != 0 || !plain(target->url)) std::abort();
        if (!tarn::isReceivedFileName(target->fileName)) std::abort();
    }
    if (const auto link = tarn::webLinkTarget(text)) {
        if (!tarn::isReceivedFileName(link->fileName)) std::abort();
    }
    return 0;
}

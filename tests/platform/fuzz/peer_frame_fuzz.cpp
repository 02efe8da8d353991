// Feeds an arbitrary byte stream, cut at arbitrary points, to the peer frame
// reader: no message it gives is longer than a message may be, and once
// broken it stays broken.

#include "platform/peer/PeerFrame.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the size of the pieces the stream arrives in.
    const size_t piece = data[0] % 64 + 1;
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    platform::peer::PeerFrameReader reader;
    std::string message;
    bool broken = false;
    while (!rest.empty()) {
        const size_t n = std::min(piece, rest.size());
        reader.feed(rest.substr(0, n));
        rest.remove_prefix(n);
        for (;;) {
            const auto s = reader.next(message);
            if (s == platform::peer::PeerFrameReader::Status::Message) {
                if (broken || message.size() > platform::peer::kMaxPeerMessage) std::abort();
                continue;
            }
            if (s == platform::peer::PeerFrameReader::Status::Broken) broken = true;
            else if (broken) std::abort();
            break;
        }
    }
    return 0;
}

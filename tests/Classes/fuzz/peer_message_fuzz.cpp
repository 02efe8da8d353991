// Feeds arbitrary bytes to the peer transfer's size and name checks: a size
// taken is a 31-bit integer written in digits, and a name taken is one
// component without controls that a folder can hold.

#include "Classes/Sharing/PeerMessages.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    if (auto n = tarn::parsePeerFileSize(in)) {
        if (*n < 0 || *n > tarn::kPeerMaxFileSize || in.find_first_not_of("0123456789") != std::string_view::npos)
            std::abort();
    }
    if (auto name = tarn::peerFileName(in)) {
        if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos) std::abort();
        for (unsigned char c : *name)
            if (c < 0x20 || c == 0x7f) std::abort();
    }
    return 0;
}

// Feeds arbitrary bytes to the posting-service reply reader as each kind of
// reply: whatever it accepts has that kind's shape.

#include "platform/social/TwitterReply.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using platform::social::TwitterReplyKind;
    const std::string_view body(reinterpret_cast<const char *>(data), size);
    if (auto r = readTwitterReply(body, TwitterReplyKind::Post); r && !r->is_object()) std::abort();
    if (auto r = readTwitterReply(body, TwitterReplyKind::Statuses); r && !r->is_array()) std::abort();
    if (auto r = readTwitterReply(body, TwitterReplyKind::Search); r && !(*r)["results"].is_array()) std::abort();
    return 0;
}

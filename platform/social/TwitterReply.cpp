/*
 * Parses a reply body and lets it through only when it is within the cap and has the shape its
 * request kind calls for.
 */
#include "platform/social/TwitterReply.h"

#include <nlohmann/json.hpp>

namespace platform::social {

std::optional<nlohmann::json> readTwitterReply(std::string_view body, TwitterReplyKind kind) {
    if (body.size() > kMaxTwitterReplyBytes) return std::nullopt;
    // With exceptions off, malformed text gives a discarded value that is neither object nor
    // array, so the shape test rejects it.
    auto reply = nlohmann::json::parse(body, nullptr, false);
    const bool shaped = kind == TwitterReplyKind::Post       ? reply.is_object()
                        : kind == TwitterReplyKind::Statuses ? reply.is_array()
                                                             : reply.is_object() && reply.contains("results") &&
                                                                   reply["results"].is_array();
    if (!shaped) return std::nullopt;
    return reply;
}

} // namespace platform::social

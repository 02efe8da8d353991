#pragma once
// The posting service's JSON replies, read with a size cap and checked for
// the shape each request kind expects.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::social {

// What a reply of each request kind must be: an object for a post, an array
// of statuses, an object holding a "results" array for a search.
enum class TwitterReplyKind { Post, Statuses, Search };
constexpr size_t kMaxTwitterReplyBytes = 4 << 20;

// The parsed reply when it is within the cap and has its kind's shape.
std::optional<nlohmann::json> readTwitterReply(std::string_view body, TwitterReplyKind kind);

} // namespace platform::social

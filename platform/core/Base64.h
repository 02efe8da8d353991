#pragma once
// Standard base64 with its padding, as the exchange service and vCards
// carry binary data.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string base64Encode(std::string_view bytes);
// Nothing for text that is not strict base64: a length that is not a
// multiple of four, a character outside the alphabet, or padding anywhere
// but at the end.
std::optional<std::string> base64Decode(std::string_view text);

} // namespace platform

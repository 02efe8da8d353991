#pragma once
// The messages of one file sent to a peer, in order: the name, the size, then
// the data in pieces of 1,024 bytes (at least one, so an empty file sends one
// empty piece). Each message starts with a kind byte, so that the receiver
// can tell a new name from data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

inline constexpr char kPeerNameMessage = 'N';
inline constexpr char kPeerSizeMessage = 'S';
inline constexpr char kPeerDataMessage = 'D';
inline constexpr size_t kPeerPieceBytes = 1024;
// Sizes are decimal digits of a 31-bit integer.
inline constexpr int64_t kPeerMaxFileSize = 2147483647;

// The size message's value: decimal digits only (no sign, blank, point or
// exponent), at most kPeerMaxFileSize.
std::optional<int64_t> parsePeerFileSize(std::string_view text);
// The name to store a received file under: the last path component, valid
// UTF-8, not "", "." or "..", no NUL or other control characters.
std::optional<std::string> peerFileName(std::string_view message);

} // namespace tarn
